"""Single measurements that need a process of their own.

    probe.py rss TTY COUNT     VmRSS in kB before and after COUNT askWord calls
    probe.py calls TTY COUNT   COUNT askWord calls and nothing else (for callgrind)

Both also print the number of calls not answered in time, which happens only
on an overloaded machine.
"""

import sys

import pyvelk

ADDRESS, COMMAND = 5, 0x10
WARM_UP = 1000


def resident_kb():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS in /proc/self/status")


def unanswered(ask, count):
    failed = 0
    for _ in range(count):
        try:
            ask(ADDRESS, COMMAND)
        except pyvelk.ErrSignal:
            failed += 1
    return failed


def main():
    mode, path, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
    ask = pyvelk.RS485(path, 115).askWord
    if mode == "rss":
        unanswered(ask, WARM_UP)
        before = resident_kb()
        failed = unanswered(ask, count)
        print(before, resident_kb(), failed)
    elif mode == "calls":
        print(unanswered(ask, count))
    else:
        raise SystemExit(f"unknown mode {mode!r}")


if __name__ == "__main__":
    main()
