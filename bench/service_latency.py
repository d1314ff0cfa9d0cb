"""One client's exchange through the bus service against the same exchange
made directly and through the chain's floor, in one run, on the emulator.

    python bench/service_latency.py [--count N] [--rounds R] [--late-ms D] [--no-pinned]

Four settings, side by side: the module answering at once and D ms late
(as a module behind a real line's wire time would), each on all CPUs and
with every process pinned to two. In each setting, a `Bus` (the emulator in
its own process) with one module, then N `askWord(5, 0x10)` on each path:

- direct, on an RS485 link;
- through a service on the same link, over its Unix socket and over TCP on
  loopback (both WebSocket), and once over plain HTTP on the Unix socket;
- through the chain's floor: the same processes and pipes with no web stack
  (bench/service_paths.py), what this design cannot go below;
- through the web stack's floor: the service's web stack and line process
  with nothing of the service's own between them (bench/service_paths.py),
  what no service on this stack goes below;
- against a bare WebSocket echo on the same web stack with no exchange
  (bench/transport_floor.py), what the web stack alone takes;
- through the line-served WebSocket: one process that holds the link and
  serves the same WebSocket messages itself between exchanges, over its
  Unix socket and over TCP on loopback (bench/service_paths.py), what
  dropping the hop to a line process would gain.

Rounds go through every setting in turn, so that the machine's other work
falls on all alike. Prints, per setting, each path's median (its 99th
percentile beside it) and the median as a multiple of direct and of the
floor and of the web stack's floor, and the machine's load. Figures to
read, not a test.
"""

import argparse
import os
import statistics
import tempfile
import time

import httpx

import pyvelk
import pyvelk_service
import service_paths
from pyvelk_emulator import Bus, CommandSpec, Fault, StateModule
from transport_floor import echo_server

ADDRESS, COMMAND, VALUE = 0x05, 0x10, 0x1234
FLOOR, WEB_FLOOR = "chain's floor", "web stack's floor"
PATHS = ("direct", "service, Unix socket", "service, TCP loopback", "HTTP, Unix socket", FLOOR, WEB_FLOOR,
         "WebSocket echo", "line-served WebSocket", "line-served, TCP")


def timed(call, count, failed):
    """Times of the calls that answered; failures (a missed 10 ms wait on a
    loaded machine) are counted in failed, a wrong answer stops the run."""
    times = []
    for _ in range(count):
        started = time.perf_counter()
        try:
            value = call()
        except pyvelk.ErrSignal:
            failed[0] += 1
            continue
        times.append(time.perf_counter() - started)
        if value != VALUE:
            raise SystemExit(f"wrong answer {value!r}")
    return times


def http_ask(client, body):
    answer = client.post("/v1/askWord", json=body).json()
    if "error" in answer:
        raise pyvelk.ErrSignal(answer["error"]["message"])
    return answer["result"]


def one_round(setting, results, count, first):
    late_ms, cpus = setting
    faults = [Fault("delay", delay_ms=late_ms)] if late_ms else []
    module = StateModule(ADDRESS, "bench", commands=[CommandSpec(COMMAND, "ask_word", value=VALUE)],
                         faults=faults)

    def measure(path, call):
        results[setting, path][0].extend(timed(call, count, results[setting, path][1]))

    with tempfile.TemporaryDirectory() as directory, service_paths.pinned(cpus):
        link = os.path.join(directory, "bus")
        with Bus([module], link=link):
            direct = pyvelk.RS485(link, 115)
            measure("direct", lambda: direct.askWord(ADDRESS, COMMAND))
            del direct
            with service_paths.service(directory, link) as urls:
                for path, url in (("service, Unix socket", urls["unix"]), ("service, TCP loopback", urls["tcp"])):
                    with pyvelk_service.connect(url) as bus:
                        measure(path, lambda: bus.askWord(ADDRESS, COMMAND))
                if first:
                    transport = httpx.HTTPTransport(uds=urls["unix"].removeprefix("unix:"))
                    with httpx.Client(transport=transport, base_url="http://bus") as client:
                        body = {"address": ADDRESS, "command": COMMAND}
                        measure("HTTP, Unix socket", lambda: http_ask(client, body))
            with service_paths.floor(directory, link) as url, service_paths.open_client(url) as bus:
                measure(FLOOR, lambda: bus.askWord(ADDRESS, COMMAND))
            with service_paths.web_floor(directory, link) as url, service_paths.open_client(url) as bus:
                measure(WEB_FLOOR, lambda: bus.askWord(ADDRESS, COMMAND))
            with service_paths.line_served(directory, link) as urls:
                for path, url in (("line-served WebSocket", urls["unix"]), ("line-served, TCP", urls["tcp"])):
                    with pyvelk_service.connect(url) as bus:
                        measure(path, lambda: bus.askWord(ADDRESS, COMMAND))
        if not late_ms:
            with echo_server(directory, {ADDRESS: VALUE}) as url, pyvelk_service.connect(url) as bus:
                measure("WebSocket echo", lambda: bus.askWord(ADDRESS, COMMAND))


def describe(setting):
    late_ms, cpus = setting
    return (f"module {late_ms:g} ms late" if late_ms else "module at once") + (", 2 CPUs" if cpus else "")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--count", type=int, default=2000, help="exchanges per path, setting and round")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--late-ms", type=float, default=1.0, help="how late the module answers in the late "
                        "settings (0: no late settings)")
    parser.add_argument("--no-pinned", action="store_true", help="leave out the settings on two CPUs")
    options = parser.parse_args()
    settings = [(late, cpus) for late in ((0.0, options.late_ms) if options.late_ms else (0.0,))
                for cpus in ((None,) if options.no_pinned else (None, frozenset(service_paths.two_cpus())))]
    results = {(setting, path): ([], [0]) for setting in settings for path in PATHS}
    load_before = service_paths.machine()
    for round_number in range(options.rounds):
        for setting in settings:
            one_round(setting, results, options.count, round_number == 0)
    print(f"askWord({ADDRESS}, {COMMAND:#x}) on the emulator, one client, {options.rounds} rounds of "
          f"{options.count} per path and setting, the settings interleaved")
    print(f"machine: {load_before} before, {service_paths.machine()} after")
    for setting in settings:
        medians = {path: statistics.median(results[setting, path][0]) for path in PATHS
                   if results[setting, path][0]}
        print(f"\n{describe(setting)}")
        print(f"  {'path':<24} {'calls':>7} {'median':>10} {'p99':>10}  {'/ direct':>8}  {'/ floor':>8}  "
              f"{'/ web floor':>11}")
        for path in PATHS:
            times, failed = results[setting, path]
            if not times:
                continue
            ordered = sorted(times)
            p99 = ordered[min(len(ordered) - 1, int(len(ordered) * 0.99))]
            ratios = [f"{medians[path] / medians[base]:7.2f}x" if base in medians else f"{'':>8}"
                      for base in ("direct", FLOOR, WEB_FLOOR)]
            shown = f"   ({failed[0]} failed)" if failed[0] else ""
            print(f"  {path:<24} {len(times):>7} {medians[path] * 1e3:7.3f} ms {p99 * 1e3:7.3f} ms  "
                  f"{ratios[0]}  {ratios[1]}  {ratios[2]:>11}{shown}")


if __name__ == "__main__":
    main()
