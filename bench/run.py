"""What one askWord exchange costs: pyvelk against the same exchange written
by hand on pyserial and on os/termios/select, and against the C++ floor that
makes only the exchange's system calls. All of them talk to one fast peer on
a pseudo-terminal, in interleaved rounds. Also reports the emulator's answer
latency, CPU time per exchange, callgrind instruction counts, resident
memory over a long run and the allocation check of the frame path.

    python bench/run.py --build BUILD_DIR

BUILD_DIR holds bench/peer, bench/floor, bench/direct and tests/cpp/test_alloc. Targets are
reported, never asserted.
"""

import argparse
import math
import os
import platform
import re
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import baseline_pyserial  # noqa: E402
import baseline_termios  # noqa: E402
import pyvelk  # noqa: E402

ADDRESS, COMMAND = 5, 0x10
PEER_WORD = 0x1234
VARIANTS = ("pyvelk", "pyserial", "termios", "floor", "direct")
LABELS = {
    "pyvelk": "pyvelk askWord",
    "pyserial": "pyserial by hand",
    "termios": "os/termios/select by hand",
    "floor": "C++ floor (syscalls only)",
    "direct": "pyvelk's C++ askWord, no Python",
}


def percentile(ordered, fraction):
    """Nearest-rank percentile of an ascending list."""
    return ordered[max(1, math.ceil(fraction * len(ordered))) - 1]


def microseconds(ns):
    return ns / 1000.0


def idle_ticks():
    """Idle time of each CPU so far, in clock ticks."""
    ticks = {}
    with open("/proc/stat") as stat:
        for line in stat:
            fields = line.split()
            if fields[0].startswith("cpu") and fields[0] != "cpu":
                ticks[int(fields[0][3:])] = int(fields[4]) + int(fields[5])
    return ticks


class Placement:
    """Keeps the peer and the clients on two fixed CPUs, the two idlest when
    the run starts, so that every variant sees the same wake-up path."""

    def __init__(self):
        cpus = sorted(os.sched_getaffinity(0))
        if len(cpus) < 2:
            self.peer_cpus = self.client_cpus = set(cpus)
            return
        before = idle_ticks()
        time.sleep(0.5)
        after = idle_ticks()
        idlest = sorted(cpus, key=lambda cpu: before.get(cpu, 0) - after.get(cpu, 0))
        self.peer_cpus, self.client_cpus = {idlest[0]}, {idlest[1]}
        os.sched_setaffinity(0, self.client_cpus)

    def describe(self):
        return f"peer on CPU {sorted(self.peer_cpus)}, clients on CPU {sorted(self.client_cpus)}"

    def pin_peer(self):
        os.sched_setaffinity(0, self.peer_cpus)


class Peer:
    """A device process on a pseudo-terminal whose terminal side is `path`.
    The fast peer prints the path and ends when its stdin closes; the
    emulator prints "tty PATH", then "ready", and ends on SIGTERM."""

    def __init__(self, command, placement=None):
        self.process = subprocess.Popen(
            command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
            preexec_fn=placement.pin_peer if placement else None)
        self.path = None
        for line in self.process.stdout:
            words = line.split()
            if len(words) == 1 and self.path is None:
                self.path = words[0]
                break
            if len(words) == 2 and words[0] == "tty":
                self.path = words[1]
            elif words == ["ready"]:
                break
        if self.path is None:
            self.close()
            raise RuntimeError(f"{' '.join(command)} printed no terminal path")

    def close(self):
        self.process.stdin.close()
        self.process.terminate()
        try:
            self.process.wait(timeout=5)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.process.stdout.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def timed_calls(ask, count):
    """Wall time of each of `count` calls in ns, the process's user and
    system CPU seconds over all of them and the number of calls that failed
    (on an overloaded machine a device may miss the 10 ms wait)."""
    elapsed = [0] * count
    failed = 0
    clock = time.perf_counter_ns
    before = resource.getrusage(resource.RUSAGE_SELF)
    for i in range(count):
        start = clock()
        try:
            ask(ADDRESS, COMMAND)
        except Exception:
            failed += 1
        elapsed[i] = clock() - start
    after = resource.getrusage(resource.RUSAGE_SELF)
    return elapsed, after.ru_utime - before.ru_utime, after.ru_stime - before.ru_stime, failed


class BatchProgram:
    """A C++ benchmark program (floor, direct), kept alive across batches."""

    def __init__(self, program, path):
        self.process = subprocess.Popen([program, path], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, text=True)

    def calls(self, count):
        """As timed_calls, with the program's own CPU figures."""
        self.process.stdin.write(f"{count}\n")
        self.process.stdin.flush()
        fields = [int(field) for field in self.process.stdout.readline().split()]
        if len(fields) != count + 3:
            raise RuntimeError(f"{self.process.args[0]} stopped: see its message above")
        user_us, system_us, failed = fields[:3]
        return fields[3:], user_us / 1e6, system_us / 1e6, failed

    def close(self):
        self.process.stdin.close()
        self.process.wait()
        self.process.stdout.close()


def measure_variants(args, path):
    link = pyvelk.RS485(path, 115)
    by_pyserial = baseline_pyserial.Device(path)
    by_termios = baseline_termios.Device(path)
    floor = BatchProgram(args.floor, path)
    direct = BatchProgram(args.direct, path)
    calls = {
        "pyvelk": lambda count: timed_calls(link.askWord, count),
        "pyserial": lambda count: timed_calls(by_pyserial.ask_word, count),
        "termios": lambda count: timed_calls(by_termios.ask_word, count),
        "floor": floor.calls,
        "direct": direct.calls,
    }
    for name, ask in (("pyvelk", link.askWord), ("pyserial", by_pyserial.ask_word),
                      ("termios", by_termios.ask_word)):
        value = ask(ADDRESS, COMMAND)
        if value != PEER_WORD:
            raise RuntimeError(f"{name} read {value:#x}, the peer sends {PEER_WORD:#x}")
    for name in VARIANTS:
        calls[name](args.warm_up)

    samples = {name: [] for name in VARIANTS}
    round_medians = {name: [] for name in VARIANTS}
    cpu = {name: [0.0, 0.0] for name in VARIANTS}
    failures = {name: 0 for name in VARIANTS}
    for round_index in range(args.rounds):
        in_round = {name: [] for name in VARIANTS}
        # Short blocks in rotating order: a change in the machine's load
        # during a round then reaches every variant alike.
        for block in range(args.count // args.block):
            shift = (round_index + block) % len(VARIANTS)
            for name in VARIANTS[shift:] + VARIANTS[:shift]:
                elapsed, user, system, failed = calls[name](args.block)
                in_round[name].extend(elapsed)
                cpu[name][0] += user
                cpu[name][1] += system
                failures[name] += failed
        for name in VARIANTS:
            samples[name].extend(in_round[name])
            round_medians[name].append(statistics.median(in_round[name]))

    direct.close()
    floor.close()
    by_termios.close()
    by_pyserial.close()
    return samples, round_medians, cpu, failures


def print_variants(args, samples, round_medians, cpu, failures):
    per_round = args.count // args.block * args.block
    total = args.rounds * per_round
    print(f"\n## Per exchange ({args.rounds} rounds x {per_round} exchanges per variant, "
          f"interleaved in blocks of {args.block})\n")
    print("| variant | median us | p99 us | user CPU us | system CPU us | no answer |")
    print("|---|---:|---:|---:|---:|---:|")
    for name in VARIANTS:
        ordered = sorted(samples[name])
        print(f"| {LABELS[name]} | {microseconds(statistics.median(ordered)):.1f} "
              f"| {microseconds(percentile(ordered, 0.99)):.1f} "
              f"| {cpu[name][0] / total * 1e6:.2f} | {cpu[name][1] / total * 1e6:.2f} "
              f"| {failures[name]} |")

    def ratio(top, bottom):
        return statistics.median(a / b for a, b in zip(round_medians[top], round_medians[bottom]))

    print("\n## Ratios (per round, then the median over rounds)\n")
    print("| ratio | value | target | |")
    print("|---|---:|---|---|")
    for top, bottom, target, met in (
            ("pyvelk", "floor", "<= 1.05", lambda r: r <= 1.05),
            ("pyserial", "pyvelk", ">= 2", lambda r: r >= 2.0),
            ("termios", "pyvelk", ">= 1.4", lambda r: r >= 1.4),
            ("direct", "floor", "the library alone, no Python", None),
            ("pyserial", "floor", "the most pyserial/pyvelk can be", None),
            ("termios", "floor", "the most termios/pyvelk can be", None)):
        value = ratio(top, bottom)
        verdict = "" if met is None else "met" if met(value) else "MISSED"
        print(f"| {top}/{bottom} | {value:.3f} | {target} | {verdict} |")

    def cpu_per_exchange(name):
        return cpu[name][0] + cpu[name][1]

    print("\nCPU time (user + system) per exchange, over the whole run: "
          f"pyserial/pyvelk {cpu_per_exchange('pyserial') / cpu_per_exchange('pyvelk'):.2f}, "
          f"termios/pyvelk {cpu_per_exchange('termios') / cpu_per_exchange('pyvelk'):.2f}, "
          f"pyvelk/floor {cpu_per_exchange('pyvelk') / cpu_per_exchange('floor'):.2f}")
    return statistics.median(samples["pyvelk"])


def emulator_latency(args, placement, fast_peer_median):
    """Wall time of askWord against the emulator; less the same exchange
    against the fast peer, what remains is the emulator's own answer time."""
    print("\n## Emulator answer latency\n")
    found = subprocess.run([sys.executable, "-c", "import pyvelk_emulator"], capture_output=True)
    if found.returncode != 0:
        print("pyvelk_emulator cannot be imported: not measured")
        return
    command = [sys.executable, "-m", "pyvelk_emulator", os.path.join(HERE, "emulator_bus.toml")]
    with Peer(command, placement) as emulator:
        link = pyvelk.RS485(emulator.path, 115)
        ask = link.askWord
        for _ in range(args.warm_up):
            ask(ADDRESS, COMMAND)
        elapsed, _, _, failed = timed_calls(ask, args.emulator_count)
        del link
    ordered = sorted(elapsed)
    median = statistics.median(ordered)
    print(f"askWord against the emulator, {args.emulator_count} exchanges: "
          f"median {microseconds(median):.1f} us, "
          f"p99 {microseconds(percentile(ordered, 0.99)):.1f} us; "
          f"the emulator's share of the median, beyond the fast peer: "
          f"{microseconds(median - fast_peer_median):.1f} us; {failed} not answered in time")


def resident_memory(args, path):
    print("\n## Resident memory of pyvelk\n")
    before, after, failed = map(int, subprocess.run(
        [sys.executable, os.path.join(HERE, "probe.py"), "rss", path, str(args.rss_count)],
        check=True, capture_output=True, text=True).stdout.split())
    growth = after - before
    verdict = "met" if growth < 256 else "MISSED"
    print(f"VmRSS before {before} kB, after {args.rss_count} exchanges {after} kB: "
          f"growth {growth} kB (target < 256 kB: {verdict}); {failed} not answered in time")


def callgrind_total(command, toggle=None, stdin=""):
    with tempfile.TemporaryDirectory() as scratch:
        out = os.path.join(scratch, "callgrind.out")
        options = ["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}"]
        if toggle:
            options.append(f"--toggle-collect={toggle}")
        # A fixed hash seed makes the interpreter's start-up cost the same in
        # the run of N and the run of 0, so that it cancels out.
        subprocess.run(options + command, check=True, input=stdin, text=True,
                       env=dict(os.environ, PYTHONHASHSEED="0"),
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        with open(out) as profile:
            for line in profile:
                found = re.match(r"(?:summary|totals):\s+(\d+)", line)
                if found:
                    return int(found.group(1))
    raise RuntimeError("callgrind wrote no total")


def instruction_counts(args, path):
    print("\n## User-space instructions per exchange (callgrind)\n")
    if shutil.which("valgrind") is None:
        print("valgrind is not installed: not measured")
        return
    n = args.callgrind_count
    probe = [sys.executable, os.path.join(HERE, "probe.py"), "calls", path]
    whole = (callgrind_total(probe + [str(n)]) - callgrind_total(probe + ["0"])) / n
    native = callgrind_total(probe + [str(n)], toggle="BaseRS485::askWord*") / n
    floor = (callgrind_total([args.floor, path], stdin=f"{n}\n")
             - callgrind_total([args.floor, path], stdin="0\n")) / n
    print("Counted in user space only: the kernel's side of the system calls is not in "
          "these figures.\n")
    print("| what | instructions |")
    print("|---|---:|")
    print(f"| pyvelk, whole call from Python (run of {n} minus run of 0) | {whole:.0f} |")
    print(f"| pyvelk, inside BaseRS485::askWord (toggle-collect) | {native:.0f} |")
    print(f"| C++ floor loop (run of {n} minus run of 0) | {floor:.0f} |")


def allocations(args):
    print("\n## Allocations per exchange in the frame path\n")
    if not os.path.exists(args.alloc_check):
        print(f"{args.alloc_check} is not built: not measured")
        return
    run = subprocess.run([args.alloc_check], capture_output=True, text=True)
    for line in run.stdout.splitlines():
        if line.startswith("[ figures  ]"):
            print(line[len("[ figures  ] "):])
    print("check " + ("passed: nothing beyond the log text and the returned vector"
                      if run.returncode == 0 else "FAILED: the frame path allocates"))


def machine():
    model = platform.processor() or "unknown processor"
    try:
        with open("/proc/cpuinfo") as info:
            for line in info:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    return (f"{model}, {os.cpu_count()} cores, Linux {platform.release()}, "
            f"Python {platform.python_version()}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", required=True, help="build directory with the C++ programs")
    parser.add_argument("--rounds", type=int, default=15)
    parser.add_argument("--count", type=int, default=4000, help="exchanges per variant per round")
    parser.add_argument("--block", type=int, default=250,
                        help="exchanges of one variant before the next takes over")
    parser.add_argument("--warm-up", type=int, default=1000)
    parser.add_argument("--emulator-count", type=int, default=5000)
    parser.add_argument("--rss-count", type=int, default=100_000)
    parser.add_argument("--callgrind-count", type=int, default=5000)
    args = parser.parse_args()
    args.peer = os.path.join(args.build, "bench", "peer")
    args.floor = os.path.join(args.build, "bench", "floor")
    args.direct = os.path.join(args.build, "bench", "direct")
    args.alloc_check = os.path.join(args.build, "tests", "cpp", "test_alloc")

    placement = Placement()
    print(f"# askWord benchmark\n\n{machine()}\n{placement.describe()}")
    started = time.monotonic()
    with Peer([args.peer], placement) as peer:
        fast_peer_median = print_variants(args, *measure_variants(args, peer.path))
        resident_memory(args, peer.path)
        instruction_counts(args, peer.path)
    emulator_latency(args, placement, fast_peer_median)
    allocations(args)
    print(f"\n(whole run: {time.monotonic() - started:.0f} s)")


if __name__ == "__main__":
    main()
