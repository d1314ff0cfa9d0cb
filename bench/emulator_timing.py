"""How close the emulator keeps to the delays it is told to make.

    python bench/emulator_timing.py [--runs N]

Starts a `Bus` whose modules answer with a `delay` fault or in `chunks`, sends
each request from this process on the raw tty and spins on a non-blocking
read, so that the time each piece of the answer arrives is seen within a few
microseconds. Prints, per delay, how much later than asked the answer (or
each later piece) arrived: median, 90th and 99th percentile and the largest
of all runs; then the same as the emulator itself has it, from the
moment it read the request to the moment each write returned, which leaves
out the pseudo-terminal's transfer both ways and the wake-up on the request.
These are figures to read, not a test: other work on the machine moves them.
"""

import argparse
import itertools
import os
import statistics
import termios
import time
import tty

from pyvelk_emulator import Bus, CommandSpec, Engine, Fault, StateModule, encode_frame
from pyvelk_emulator.scheduling import PRIORITY_NICE

COMMAND = 0x01
DELAYS_MS = (0.3, 1.0, 2.0, 5.0, 9.2)
CHUNK_GAPS_MS = (1.0, 3.0, 9.2)
# Give up on an answer after this long; the emulator answers far sooner.
ANSWER_TIMEOUT_S = 1.0


def probe(address, fault):
    return StateModule(address, f"probe{address}", faults=[fault],
                       commands=[CommandSpec(COMMAND, "ask_byte", value=0x2A)])


def cases():
    yield "no fault (at once)", 0.0, Fault("delay", delay_ms=0)
    for delay in DELAYS_MS:
        yield f"delay {delay:g} ms", delay, Fault("delay", delay_ms=delay)
    for gap in CHUNK_GAPS_MS:
        yield f"chunks 3, gaps {gap:g} ms", gap, Fault("chunks", chunks=3, delay_ms=gap)


def arrivals(fd, request, starts):
    """Times after the request was written at which the answer bytes at the
    offsets in starts (the first byte of each piece) arrived."""
    termios.tcflush(fd, termios.TCIFLUSH)
    os.write(fd, request)
    sent = time.perf_counter()
    times = []
    received = 0
    while len(times) < len(starts):
        try:
            received += len(os.read(fd, 256))
        except BlockingIOError:
            pass
        now = time.perf_counter()
        while len(times) < len(starts) and received > starts[len(times)]:
            times.append(now - sent)
        if now - sent > ANSWER_TIMEOUT_S:
            raise RuntimeError("the emulator did not answer")
    return times


def piece_starts(fault, request):
    """Offsets in the answer at which the emulator starts a new write."""
    writes = Engine([probe(1, fault)]).feed(request)[0].writes
    return list(itertools.accumulate((len(write.data) for write in writes[:-1]), initial=0))


def lateness(fd, address, fault, nominal_ms, runs):
    """Per run, how much later than nominal the measured waits were, in ms."""
    request = encode_frame(bytes([address, COMMAND]))
    starts = piece_starts(fault, encode_frame(bytes([1, COMMAND])))
    late = []
    for _ in range(runs):
        late += late_by(arrivals(fd, request, starts), nominal_ms / 1000)
        time.sleep(0.002)
    return late


def late_by(times, nominal):
    """How much later than nominal (in ms) the answer began, or, for an
    answer in pieces, each gap between two pieces was."""
    if len(times) == 1:
        return [(times[0] - nominal) * 1000]
    return [(later - earlier - nominal) * 1000 for earlier, later in zip(times, times[1:])]


def emulator_view(records, table):
    """Per case, the lateness the emulator's own transcript shows: the times
    after the request was read at which each write had gone out."""
    late = {label: [] for label, _, _ in table}
    for record in records:
        label, nominal, _ = table[record.address - 1]
        late[label] += late_by(record.sent, nominal / 1000)
    return late


def print_table(title, late_by_case):
    print(f"{title:<24} {'median':>8} {'p90':>8} {'p99':>8} {'max':>8}")
    for label, late in late_by_case.items():
        percentiles = statistics.quantiles(late, n=100)
        print(f"{label:<24} {statistics.median(late):8.3f} {percentiles[89]:8.3f} "
              f"{percentiles[98]:8.3f} {max(late):8.3f}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--runs", type=int, default=300, help="requests per case (default 300)")
    args = parser.parse_args()

    # The measuring side is to wait for the CPU no longer than it can help.
    # Not a real-time policy, as the emulator has: it spins on its reads, and
    # a real-time process that spins keeps everything else off its CPU.
    try:
        os.setpriority(os.PRIO_PROCESS, 0, PRIORITY_NICE)
    except PermissionError:
        pass
    table = list(cases())
    modules = [probe(index + 1, fault) for index, (_, _, fault) in enumerate(table)]
    with Bus(modules) as bus:
        fd = os.open(bus.tty, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        try:
            tty.setraw(fd)
            seen = {label: lateness(fd, index + 1, fault, nominal, args.runs)
                    for index, (label, nominal, fault) in enumerate(table)}
        finally:
            os.close(fd)
        records = bus.exchanges()

    print(f"Late by, in ms, over {args.runs} requests per case.\n")
    print_table("at the other end", seen)
    print()
    print_table("in the emulator", emulator_view(records, table))


if __name__ == "__main__":
    main()
