"""What a late answer and a periodic timer signal do to the exchanges, and
what the wait for a quiet line after an unanswered exchange costs.

    python bench/late_answers.py [--calls N] [--late-runs N] [--scans N]

Against a `Bus` of three modules (5 and 7 answer askWord, 0x21 answers
askByte 12 ms late), from this process:

- N alternating askWord(5, 0x10) / askWord(7, 0x20) calls with a 0.5 ms
  interval timer (ITIMER_REAL, a SIGALRM handler that does nothing), as
  sampling profilers and watchdogs run: how many returned the right value,
  how many the other module's or any other wrong value, how many raised
  and what;
- after each askByte to the late module, what the next call (to an address
  nobody has, whose wait the late answer falls into) and the call after it
  (to module 7) gave;
- the time of a scan of all 256 addresses with the scan's harmless probe
  (address, ff 00 00 00) on a bus with no module at any of them.

The module is whichever `import pyvelk` finds (printed first), so the same
script measures an older build put first on PYTHONPATH. These are figures to
read, not a test: other work on the machine moves the timings.
"""

import argparse
import collections
import signal
import statistics
import time

import pyvelk
from pyvelk_emulator import Bus, CommandSpec, Fault, StateModule

FIVE, SEVEN, LATE, NOBODY = 0x05, 0x07, 0x21, 0x0F
WORDS = {FIVE: (0x10, 0x1151), SEVEN: (0x20, 0x2272)}
LATE_BYTE = 0x42
LATE_MS = 12
TIMER_PERIOD_S = 0.0005


def modules():
    return [
        StateModule(FIVE, "five", commands=[CommandSpec(WORDS[FIVE][0], "ask_word",
                                                        value=WORDS[FIVE][1])]),
        StateModule(SEVEN, "seven", commands=[CommandSpec(WORDS[SEVEN][0], "ask_word",
                                                          value=WORDS[SEVEN][1])]),
        StateModule(LATE, "late", commands=[CommandSpec(0x01, "ask_byte", value=LATE_BYTE)],
                    faults=[Fault("late", delay_ms=LATE_MS)]),
    ]


def outcome(call):
    try:
        return f"value {call():#x}"
    except (pyvelk.ErrFatal, pyvelk.ErrSignal) as error:
        return f"{type(error).__name__} {error}"


def under_timer(link, calls):
    tally = collections.Counter()
    previous = signal.signal(signal.SIGALRM, lambda number, frame: None)
    signal.setitimer(signal.ITIMER_REAL, TIMER_PERIOD_S, TIMER_PERIOD_S)
    started = time.perf_counter()
    try:
        for number in range(calls):
            address = FIVE if number % 2 == 0 else SEVEN
            command, wanted = WORDS[address]
            try:
                got = link.askWord(address, command)
            except (pyvelk.ErrFatal, pyvelk.ErrSignal) as error:
                tally[f"raised {type(error).__name__} {error}"] += 1
            else:
                other = WORDS[SEVEN if address == FIVE else FIVE][1]
                tally["right" if got == wanted
                      else "wrong: the other module's value" if got == other
                      else "wrong: another value"] += 1
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0, 0)
        signal.signal(signal.SIGALRM, previous)
    elapsed = time.perf_counter() - started
    print(f"{calls} alternating askWord calls under a {TIMER_PERIOD_S * 1000:g} ms timer, "
          f"{elapsed:.1f} s:")
    for name in sorted(tally):
        print(f"  {name}: {tally[name]}")
    wrong = sum(count for name, count in tally.items() if name.startswith("wrong"))
    print(f"  wrong values in all: {wrong}")


def after_late(link, runs):
    firsts, nexts, afters = collections.Counter(), collections.Counter(), collections.Counter()
    for _ in range(runs):
        firsts[outcome(lambda: link.askByte(LATE, 0x01))] += 1
        nexts[outcome(lambda: link.askByte(NOBODY, 0x01))] += 1
        afters[outcome(lambda: link.askWord(SEVEN, WORDS[SEVEN][0]))] += 1
    print(f"{runs} runs of askByte to a module answering {LATE_MS} ms late "
          f"({LATE_BYTE:#x}), then the next call and the one after:")
    print(f"  the late module: {dict(firsts)}")
    print(f"  next, askByte to {NOBODY:#04x} where nobody answers: {dict(nexts)}")
    print(f"  after, askWord to {SEVEN:#04x} ({WORDS[SEVEN][1]:#x}): {dict(afters)}")


def scans(path, count):
    link = pyvelk.RS485(path, 115)
    times = []
    for _ in range(count):
        answered = 0
        started = time.perf_counter()
        for address in range(256):
            try:
                link.askRaw(bytes([address, 0xFF, 0, 0, 0]))
                answered += 1
            except pyvelk.ErrSignal:
                pass
        times.append(time.perf_counter() - started)
    print(f"scan of 256 silent addresses ({answered} answered), {count} scans: "
          f"median {statistics.median(times):.2f} s, min {min(times):.2f} s, "
          f"max {max(times):.2f} s")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--calls", type=int, default=10000)
    parser.add_argument("--late-runs", type=int, default=50)
    parser.add_argument("--scans", type=int, default=3)
    options = parser.parse_args()
    print(f"module: {pyvelk.__file__}")
    with Bus(modules()) as bus:
        link = pyvelk.RS485(bus.path, 115)
        under_timer(link, options.calls)
        after_late(link, options.late_runs)
        del link
    # No module at all: every address is silent.
    with Bus([]) as empty:
        scans(empty.path, options.scans)


if __name__ == "__main__":
    main()
