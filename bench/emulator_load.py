"""Whether the emulator answers on time on a machine with more work than CPUs.

    python bench/emulator_load.py [--exchanges N] [--hogs H] [--pause-ms P]

Starts H processes that spin for ever (by default two per CPU: the machine
has twice the work it has CPUs), then, for each case at once, a host process
with a `Bus` of its own. Each host paces its calls as a polling program
does: it sleeps --pause-ms, asks one byte with pyvelk, and notes the outcome
and how long the exchange took. The cases are a module answering at once,
answers delayed by 1..8 ms (all are to arrive within the host's 10 ms wait)
and by 10, 11 and 15 ms (none is to). Prints per case the exchanges made,
the DSC among them (for the delays of 10 ms and more, the answers taken
instead), and the exchange times as the host saw them: p50, p99 and the
largest. The hogs are stopped whatever happens.

These are figures to read, not a test: the rest of the machine moves them.
"""

import argparse
import concurrent.futures
import multiprocessing
import os
import signal
import statistics
import subprocess
import sys
import time

import pyvelk
from pyvelk_emulator import Bus, CommandSpec, Fault, StateModule

ADDRESS = 0x01
COMMAND = 0x01
ANSWER = 0x2A
ON_TIME_DELAYS_MS = (0, 1, 2, 3, 4, 5, 6, 7, 8)
LATE_DELAYS_MS = (10, 11, 15)


def probe(delay_ms):
    faults = [Fault("delay", delay_ms=delay_ms)] if delay_ms else []
    return StateModule(ADDRESS, "probe", faults=faults,
                       commands=[CommandSpec(COMMAND, "ask_byte", value=ANSWER)])


def run_case(delay_ms, exchanges, pause_s):
    """One host against its own bus: (scheduling, outcomes, exchange times
    in ms, times in ms from the host's call to the bus reading the request)."""
    outcomes = {"answered": 0, "DSC": 0, "other": 0}
    times = []
    calls = []
    transfers = []
    with Bus([probe(delay_ms)]) as bus:
        link = pyvelk.RS485(bus.path, 115)
        for _ in range(exchanges):
            time.sleep(pause_s)
            started = time.monotonic()
            try:
                value = link.askByte(ADDRESS, COMMAND)
                outcomes["answered" if value == ANSWER else "other"] += 1
            except pyvelk.ErrSignal as error:
                outcomes["DSC" if str(error) == "DSC" else "other"] += 1
            times.append((time.monotonic() - started) * 1000)
            calls.append(started)
            if len(calls) == TRANSCRIPT_BATCH:
                transfers += request_transfers(bus, calls)
                calls = []
        transfers += request_transfers(bus, calls)
        del link
        return bus.scheduling, outcomes, times, transfers


# Exchanges between two reads of the bus's transcript (which keeps more).
TRANSCRIPT_BATCH = 5_000


def request_transfers(bus, calls):
    """For each call (its start on the monotonic clock, which the bus process
    shares), the ms until the bus read the request; the transcript is reset."""
    if not calls:
        return []
    records = bus.exchanges()
    bus.reset()
    return [(record.arrived - started) * 1000 for started, record in zip(calls, records)]


def start_hogs(count):
    return [subprocess.Popen([sys.executable, "-c", "while 1: pass"]) for _ in range(count)]


def stop_hogs(hogs):
    for hog in hogs:
        hog.kill()
    for hog in hogs:
        hog.wait()


def percentile(values, share):
    return statistics.quantiles(values, n=1000)[int(share * 1000) - 1] if len(values) > 1 else values[0]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--exchanges", type=int, default=100_000, help="per case (default 100000)")
    parser.add_argument("--hogs", type=int, default=2 * os.cpu_count(),
                        help="spinning processes (default two per CPU)")
    parser.add_argument("--pause-ms", type=float, default=2.0, help="between exchanges (default 2)")
    args = parser.parse_args()

    cases = [*ON_TIME_DELAYS_MS, *LATE_DELAYS_MS]
    # Ctrl-C is the main process's: it stops the hogs, the hosts end with it.
    hogs = start_hogs(args.hogs)
    try:
        context = multiprocessing.get_context("spawn")
        with concurrent.futures.ProcessPoolExecutor(len(cases), mp_context=context) as pool:
            started = time.monotonic()
            futures = {delay: pool.submit(run_case, delay, args.exchanges, args.pause_ms / 1000)
                       for delay in cases}
            results = {delay: future.result() for delay, future in futures.items()}
            elapsed = time.monotonic() - started
    finally:
        stop_hogs(hogs)

    schedulings = sorted({result[0] for result in results.values()})
    print(f"{args.hogs} hogs on {os.cpu_count()} CPUs, {args.exchanges} exchanges per case, "
          f"a pause of {args.pause_ms:g} ms before each; {elapsed:.0f} s")
    print(f"emulator scheduling: {', '.join(schedulings)}\n")
    print("Exchange times as the host saw them, and the time from the host's call to the bus "
          "reading the request (the pseudo-terminal's transfer, which the bus cannot shorten), in ms.")
    print("Delays under 10 ms are to give no DSC; delays of 10 ms and more are to be answered never.\n")
    print(f"{'delay_ms':>8} {'exchanges':>10} {'DSC':>7} {'answered':>9} {'other':>6} "
          f"{'p50':>7} {'p99':>7} {'max':>7} {'to bus p50':>11} {'p99':>7} {'max':>7}")
    for delay, (_, outcomes, times, transfers) in results.items():
        print(f"{delay:>8} {len(times):>10} {outcomes['DSC']:>7} {outcomes['answered']:>9} "
              f"{outcomes['other']:>6} {statistics.median(times):7.2f} {percentile(times, 0.99):7.2f} "
              f"{max(times):7.2f} {statistics.median(transfers):11.2f} "
              f"{percentile(transfers, 0.99):7.2f} {max(transfers):7.2f}")


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, signal.default_int_handler)
    main()
