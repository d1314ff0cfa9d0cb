"""Many clients on one bus service: every answer checked, and the total rate.

    python bench/service_load.py [--clients 16] [--count 2000] [--delay-ms D]

Starts a `Bus` with one module per client, each answering askWord(A, 0x10)
with a word that names its address, then measures one direct client (an
RS485 link in a tight loop) and, through a service on the same link, CLIENTS
client processes asking their own module COUNT times each at once. Prints
the wrong answers (must be 0), the failures by kind, the total exchange
rate through the service against the direct rate, each client's median
round trip, and the round trips of one more client that asks once every
0.25 s meanwhile (it waits for one exchange per busy client, not for them
all). Then the same clients against a bare WebSocket echo on the same web
stack with no exchange (bench/transport_floor.py): the most any service on
this stack can answer. With --delay-ms the modules answer D ms late, as
behind a real line's wire time. Figures to read, not a test.
"""

import argparse
import multiprocessing
import os
import statistics
import subprocess
import sys
import tempfile
import time

import pyvelk
import pyvelk_service
from pyvelk_emulator import Bus, CommandSpec, Fault, StateModule
from transport_floor import echo_server

COMMAND = 0x10


def answer_of(address):
    return 0xA500 | address


def client(url, address, count, start, results):
    link = pyvelk_service.connect(url, name=f"bench-{address}")
    start.wait()
    wrong, failures, times = 0, {}, []
    began = time.perf_counter()
    for _ in range(count):
        started = time.perf_counter()
        try:
            value = link.askWord(address, COMMAND)
        except (pyvelk.ErrSignal, pyvelk.ErrFatal) as error:
            failures[str(error)[:40]] = failures.get(str(error)[:40], 0) + 1
            continue
        times.append(time.perf_counter() - started)
        wrong += value != answer_of(address)
    results.put((address, wrong, failures, statistics.median(times) if times else 0.0,
                 began, time.perf_counter()))
    link.close()


def occasional(url, address, stop, results):
    """A client asking once every 0.25 s while the others ask flat out."""
    times = []
    with pyvelk_service.connect(url, name="occasional") as link:
        while not stop.is_set():
            started = time.perf_counter()
            try:
                link.askWord(address, COMMAND)
                times.append(time.perf_counter() - started)
            except pyvelk.ErrSignal:
                pass
            stop.wait(0.25)
    results.put(times)


def run_clients(url, addresses, count):
    """CLIENTS processes asking COUNT times each at once, and the occasional
    client meanwhile; their reports and the occasional client's times."""
    context = multiprocessing.get_context("fork")
    start, results = context.Event(), context.Queue()
    workers = [context.Process(target=client, args=(url, address, count, start, results))
               for address in addresses]
    stop, slow_results = context.Event(), context.Queue()
    slow = context.Process(target=occasional, args=(url, addresses[0], stop, slow_results))
    for worker in workers:
        worker.start()
    time.sleep(1.0)       # every client connected and waiting
    start.set()
    slow.start()
    reports = [results.get(timeout=600) for _ in workers]
    stop.set()
    slow_times = sorted(slow_results.get(timeout=60))
    for worker in [*workers, slow]:
        worker.join()
    return reports, slow_times


def summary(name, reports, slow_times, count, direct_rate):
    wall = max(report[5] for report in reports) - min(report[4] for report in reports)
    total = len(reports) * count
    wrong = sum(report[1] for report in reports)
    failures = {}
    for report in reports:
        for text, number in report[2].items():
            failures[text] = failures.get(text, 0) + number
    answered = total - sum(failures.values())
    rate = answered / wall
    print(f"{name}, {len(reports)} clients x {count}: {rate:8.0f} exchanges/s answered "
          f"({answered} of {total} in {wall:.1f} s), {rate / direct_rate:.2f}x the direct rate")
    print(f"  wrong answers: {wrong}; failures: {failures or 'none'}")
    medians = sorted(report[3] * 1e3 for report in reports)
    print(f"  per-client median round trip: {medians[0]:.2f} .. {medians[-1]:.2f} ms "
          f"(spread shows how evenly the line was shared)")
    if slow_times:
        print(f"  a client asking every 0.25 s meanwhile: {len(slow_times)} answers, median "
              f"{statistics.median(slow_times) * 1e3:.2f} ms, worst {slow_times[-1] * 1e3:.2f} ms")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--clients", type=int, default=16)
    parser.add_argument("--count", type=int, default=2000)
    parser.add_argument("--delay-ms", type=float, default=0.0,
                        help="the modules answer this late (default: at once)")
    options = parser.parse_args()
    addresses = range(1, options.clients + 1)
    faults = [Fault("delay", delay_ms=options.delay_ms)] if options.delay_ms else []
    modules = [StateModule(address, f"m{address}", faults=faults, commands=[
        CommandSpec(COMMAND, "ask_word", value=answer_of(address))]) for address in addresses]
    with tempfile.TemporaryDirectory() as directory, Bus(modules, link=os.path.join(directory, "bus")) as bus:
        direct = pyvelk.RS485(bus.path, 115)
        began = time.perf_counter()
        direct_failures = 0
        for number in range(options.count):
            address = addresses[number % len(addresses)]
            try:
                assert direct.askWord(address, COMMAND) == answer_of(address)
            except pyvelk.ErrSignal:
                direct_failures += 1
        direct_rate = options.count / (time.perf_counter() - began)
        del direct

        socket_path = os.path.join(directory, "load.sock")
        service = subprocess.Popen([sys.executable, "-m", "pyvelk_service", bus.path, "--socket", socket_path],
                                   stdout=subprocess.PIPE, text=True)
        try:
            url = service.stdout.readline().split()[1]
            through_service = run_clients(url, addresses, options.count)
        finally:
            service.terminate()
            service.wait(timeout=10)
        with echo_server(directory, {address: answer_of(address) for address in addresses}) as url:
            through_echo = run_clients(url, addresses, options.count)
    late = f", the modules {options.delay_ms:g} ms late" if options.delay_ms else ""
    print(f"direct, one client{late}: {direct_rate:8.0f} exchanges/s ({direct_failures} failed of {options.count})")
    summary("service", *through_service, options.count, direct_rate)
    summary("WebSocket echo, no exchange", *through_echo, options.count, direct_rate)


if __name__ == "__main__":
    main()
