"""Many clients on one bus service: every answer checked, and the total rate
set beside the direct rate and the chain's floor, in one run.

    python bench/service_load.py [--clients 16] [--count 2000] [--late-count 250]
                                 [--rounds R] [--late-ms D] [--no-pinned]

Four settings, side by side: the modules answering at once and D ms late
(as behind a real line's wire time), each on all CPUs and with every
process pinned to two. In each, a `Bus` with one module per client, each
answering askWord(A, 0x10) with a word that names its address, then:

- direct: one RS485 link in a tight loop over the addresses;
- through a service on the same link: CLIENTS client processes asking their
  own module COUNT times each at once (LATE_COUNT in the late settings),
  and one more client asking once every 0.25 s meanwhile (it waits for one
  exchange per busy client, not for them all);
- the same clients through the chain's floor: the same processes and pipes
  with no web stack (bench/service_paths.py);
- the same clients through the web stack's floor: the service's web stack
  and line process with nothing of the service's own between them
  (bench/service_paths.py);
- the same clients against a bare WebSocket echo with no exchange
  (bench/transport_floor.py): the most any service on this web stack answers;
- the same clients through the line-served WebSocket: one process that holds
  the link and serves them itself between exchanges (bench/service_paths.py).

Rounds go through every setting in turn. Prints, per setting, each path's
rate (answered exchanges per second, over all rounds) against direct, the
floor and the web stack's floor, the wrong answers (must be 0) and failures by kind, the spread of
the clients' median round trips and the occasional client's round trips,
and the machine's load. Figures to read, not a test.
"""

import argparse
import multiprocessing
import os
import statistics
import tempfile
import time

import pyvelk
import service_paths
from pyvelk_emulator import Bus, CommandSpec, Fault, StateModule
from transport_floor import echo_server

COMMAND = 0x10
FLOOR = "chain's floor"
WEB_FLOOR = "web stack's floor"
LINE_SERVED = "line-served WebSocket"
PATHS = ("direct", "service", FLOOR, WEB_FLOOR, "WebSocket echo", LINE_SERVED)


def answer_of(address):
    return 0xA500 | address


def client(url, address, count, start, results):
    link = service_paths.open_client(url, name=f"bench-{address}")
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
    with service_paths.open_client(url, name="occasional") as link:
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
    client meanwhile; a summary of their reports."""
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
    slow_times = slow_results.get(timeout=60)
    for worker in [*workers, slow]:
        worker.join()
    failures = {}
    for report in reports:
        for text, number in report[2].items():
            failures[text] = failures.get(text, 0) + number
    return {"answered": len(reports) * count - sum(failures.values()),
            "seconds": max(report[5] for report in reports) - min(report[4] for report in reports),
            "wrong": sum(report[1] for report in reports), "failures": failures,
            "medians": [report[3] for report in reports], "slow": slow_times}


def run_direct(link, addresses, count):
    direct = pyvelk.RS485(link, 115)
    failures = 0
    began = time.perf_counter()
    for number in range(count):
        address = addresses[number % len(addresses)]
        try:
            if direct.askWord(address, COMMAND) != answer_of(address):
                raise SystemExit("wrong answer on the direct link")
        except pyvelk.ErrSignal:
            failures += 1
    return {"answered": count - failures, "seconds": time.perf_counter() - began, "wrong": 0,
            "failures": {"failed": failures} if failures else {}, "medians": [], "slow": []}


def one_round(setting, results, options):
    late_ms, cpus = setting
    addresses = list(range(1, options.clients + 1))
    count = options.late_count if late_ms else options.count
    faults = [Fault("delay", delay_ms=late_ms)] if late_ms else []
    modules = [StateModule(address, f"m{address}", faults=faults, commands=[
        CommandSpec(COMMAND, "ask_word", value=answer_of(address))]) for address in addresses]
    with tempfile.TemporaryDirectory() as directory, service_paths.pinned(cpus):
        with Bus(modules, link=os.path.join(directory, "bus")) as bus:
            results[setting, "direct"].append(run_direct(bus.path, addresses, count))
            with service_paths.service(directory, bus.path) as urls:
                results[setting, "service"].append(run_clients(urls["unix"], addresses, count))
            with service_paths.floor(directory, bus.path) as url:
                results[setting, FLOOR].append(run_clients(url, addresses, count))
            with service_paths.web_floor(directory, bus.path) as url:
                results[setting, WEB_FLOOR].append(run_clients(url, addresses, count))
            with service_paths.line_served(directory, bus.path) as urls:
                results[setting, LINE_SERVED].append(run_clients(urls["unix"], addresses, count))
        if not late_ms:
            with echo_server(directory, {address: answer_of(address) for address in addresses}) as url:
                results[setting, "WebSocket echo"].append(run_clients(url, addresses, count))


def describe(setting):
    late_ms, cpus = setting
    return (f"modules {late_ms:g} ms late" if late_ms else "modules at once") + (", 2 CPUs" if cpus else "")


def rate(runs):
    return sum(run["answered"] for run in runs) / sum(run["seconds"] for run in runs)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--clients", type=int, default=16)
    parser.add_argument("--count", type=int, default=2000, help="exchanges per client and round")
    parser.add_argument("--late-count", type=int, default=250,
                        help="exchanges per client and round in the late settings")
    parser.add_argument("--rounds", type=int, default=2)
    parser.add_argument("--late-ms", type=float, default=1.0, help="how late the modules answer in the late "
                        "settings (0: no late settings)")
    parser.add_argument("--no-pinned", action="store_true", help="leave out the settings on two CPUs")
    options = parser.parse_args()
    settings = [(late, cpus) for late in ((0.0, options.late_ms) if options.late_ms else (0.0,))
                for cpus in ((None,) if options.no_pinned else (None, frozenset(service_paths.two_cpus())))]
    results = {(setting, path): [] for setting in settings for path in PATHS}
    load_before = service_paths.machine()
    for _ in range(options.rounds):
        for setting in settings:
            one_round(setting, results, options)
    print(f"{options.clients} clients asking at once, askWord on the emulator, {options.rounds} rounds, "
          f"the settings interleaved")
    print(f"machine: {load_before} before, {service_paths.machine()} after")
    for setting in settings:
        rates = {path: rate(results[setting, path]) for path in PATHS if results[setting, path]}
        print(f"\n{describe(setting)}")
        print(f"  {'path':<21} {'exchanges/s':>11}  {'/ direct':>8}  {'/ floor':>8}  {'/ web floor':>11}  "
              f"wrong  failures")
        for path in PATHS:
            runs = results[setting, path]
            if not runs:
                continue
            failures = {}
            for run in runs:
                for text, number in run["failures"].items():
                    failures[text] = failures.get(text, 0) + number
            print(f"  {path:<21} {rates[path]:11.0f}  {rates[path] / rates['direct']:7.2f}x  "
                  f"{rates[path] / rates[FLOOR]:7.2f}x  {rates[path] / rates[WEB_FLOOR]:10.2f}x  "
                  f"{sum(run['wrong'] for run in runs):5}  {failures or 'none'}")
        for path in ("service", FLOOR, WEB_FLOOR, LINE_SERVED):
            medians = sorted(median * 1e3 for run in results[setting, path] for median in run["medians"])
            slow = sorted(time * 1e3 for run in results[setting, path] for time in run["slow"])
            line = f"  {path}: clients' median round trips {medians[0]:.2f} .. {medians[-1]:.2f} ms"
            if slow:
                line += (f"; one asking every 0.25 s meanwhile: median {statistics.median(slow):.2f} ms, "
                         f"worst {slow[-1]:.2f} ms")
            print(line)


if __name__ == "__main__":
    main()
