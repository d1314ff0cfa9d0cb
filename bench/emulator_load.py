"""Whether the emulator answers on time on a machine with more work than CPUs.

    python bench/emulator_load.py [--exchanges N] [--late-exchanges N] [--hogs H] [--pause-ms P]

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
    outcomes = {"answered": 0, "DSC": 0, "other": 0, "early": 0}
    times = []
    calls = []
    transfers = []
    with Bus([probe(delay_ms)]) as bus:
        link = pyvelk.RS485(bus.path, 115)
        answered = True  # whether the exchange before was
        for _ in range(exchanges):
            time.sleep(pause_s)
            started = time.monotonic()
            # After an exchange without its answer the host first waits for
            # a quiet line: not part of the transfer.
            calls.append((started, answered))
            try:
                value = link.askByte(ADDRESS, COMMAND)
                answered = value == ANSWER
                outcomes["answered" if answered else "other"] += 1
            except pyvelk.ErrSignal as error:
                answered = False
                outcomes["DSC" if str(error) == "DSC" else "other"] += 1
            times.append((time.monotonic() - started) * 1000)
            if len(calls) == TRANSCRIPT_BATCH:
                more, early = request_transfers(bus, calls)
                transfers += more
                outcomes["early"] += early
                calls = []
        more, early = request_transfers(bus, calls)
        transfers += more
        outcomes["early"] += early
        del link
        return bus.scheduling, outcomes, times, transfers


# Exchanges between two reads of the bus's transcript (which keeps more).
TRANSCRIPT_BATCH = 5_000


def request_transfers(bus, calls):
    """For the calls made since the last time, from the bus's transcript:
    (the ms from each call to the bus reading its request, for the calls
    whose start is not None; how many answers the bus wrote less than the
    host's 10 ms wait after the call began). The transcript is reset."""
    if not calls:
        return [], 0
    records = bus.exchanges()
    bus.reset()
    transfers = []
    early = 0
    for (started, clean), record in zip(calls, records):
        if clean:
            transfers.append((record.arrived - started) * 1000)
        if record.sent and record.arrived + record.sent[0] - started < HOST_WAIT_S:
            early += 1
    return transfers, early


HOST_WAIT_S = 0.010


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
    parser.add_argument("--late-exchanges", type=int,
                        help="per case of 10 ms and more, each of which takes over 20 ms "
                             "(default: as --exchanges)")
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
            late_exchanges = args.exchanges if args.late_exchanges is None else args.late_exchanges
            futures = {delay: pool.submit(run_case, delay,
                                          late_exchanges if delay in LATE_DELAYS_MS else args.exchanges,
                                          args.pause_ms / 1000)
                       for delay in cases}
            results = {delay: future.result() for delay, future in futures.items()}
            elapsed = time.monotonic() - started
    finally:
        stop_hogs(hogs)

    schedulings = sorted({result[0] for result in results.values()})
    print(f"{args.hogs} hogs on {os.cpu_count()} CPUs, a pause of {args.pause_ms:g} ms before "
          f"each exchange; {elapsed:.0f} s")
    print(f"emulator scheduling: {', '.join(schedulings)}\n")
    print("Exchange times as the host saw them, and the time from the host's call to the bus "
          "reading the request (the pseudo-terminal's transfer, which the bus cannot shorten; "
          "calls after a miss, which first wait for a quiet line, left out), in ms.")
    print("Delays under 10 ms are to give no DSC; of delays of 10 ms and more no answer is to go "
          "out within the host's wait ('in wait': written by the bus less than 10 ms after the "
          "host's call began). 'answered' counts the answers the host took: a host that looks "
          "late, its own wake-up delayed, takes an answer that came after its wait.\n")
    print(f"{'delay_ms':>8} {'exchanges':>10} {'DSC':>7} {'answered':>9} {'in wait':>8} {'other':>6} "
          f"{'p50':>7} {'p99':>7} {'max':>7} {'to bus p50':>11} {'p99':>7} {'max':>7}")
    for delay, (_, outcomes, times, transfers) in results.items():
        transfer = (f"{statistics.median(transfers):11.2f} {percentile(transfers, 0.99):7.2f} "
                    f"{max(transfers):7.2f}" if transfers else f"{'-':>11} {'-':>7} {'-':>7}")
        print(f"{delay:>8} {len(times):>10} {outcomes['DSC']:>7} {outcomes['answered']:>9} "
              f"{outcomes['early']:>8} {outcomes['other']:>6} {statistics.median(times):7.2f} {percentile(times, 0.99):7.2f} "
              f"{max(times):7.2f} {transfer}")


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, signal.default_int_handler)
    main()
