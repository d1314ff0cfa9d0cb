"""One client's exchange through the bus service against the same exchange
made directly, in one run, on the emulator.

    python bench/service_latency.py [--count N] [--rounds R] [--delay-ms D]

Starts a `Bus` (the emulator in its own process) with one module (which
answers D ms late with --delay-ms, as a module behind a real line's wire
time would), then in rounds: N `askWord(5, 0x10)` directly on an RS485 link, then a service on
the same link and N through its client over the Unix socket and N over TCP
on loopback (both WebSocket), then one round of N over plain HTTP on the
Unix socket for comparison, and one round of N against a bare WebSocket
echo on the same web stack with no exchange at all (bench/transport_floor.py:
the least any service on this stack can take). Rounds alternate so that the machine's other
work falls on every path alike. Prints the median and the 99th percentile of
each path and its median as a multiple of the direct median. Figures to
read, not a test.
"""

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

import httpx

import pyvelk
import pyvelk_service
from pyvelk_emulator import Bus, CommandSpec, Fault, StateModule
from transport_floor import echo_server

ADDRESS, COMMAND, VALUE = 0x05, 0x10, 0x1234


FAILED = {}


def timed(name, call, count):
    """Times of the calls that answered; failures (a missed 10 ms wait on a
    loaded machine) are counted apart, a wrong answer stops the run."""
    times = []
    for _ in range(count):
        started = time.perf_counter()
        try:
            value = call()
        except pyvelk.ErrSignal:
            FAILED[name] = FAILED.get(name, 0) + 1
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


def start_service(link, directory):
    socket_path = os.path.join(directory, "bench.sock")
    process = subprocess.Popen([sys.executable, "-m", "pyvelk_service", link, "--socket", socket_path,
                                "--listen", "127.0.0.1:0"], stdout=subprocess.PIPE, text=True)
    urls = {}
    for line in process.stdout:
        word, _, url = line.strip().partition(" ")
        urls["tcp" if word == "listen" else "unix"] = url
        if word == "ready":
            return process, urls
    raise SystemExit("the service did not start")


def stop(process):
    process.terminate()
    process.wait(timeout=10)


def summary(name, times, direct_median):
    ordered = sorted(times)
    median = statistics.median(ordered)
    p99 = ordered[min(len(ordered) - 1, int(len(ordered) * 0.99))]
    ratio = f"{median / direct_median:5.2f}x" if direct_median else ""
    failed = f"   ({FAILED[name]} failed)" if name in FAILED else ""
    print(f"{name:<28} {len(times):>7} {median * 1e3:9.3f} ms {p99 * 1e3:9.3f} ms   {ratio}{failed}")
    return median


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--count", type=int, default=2000)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--delay-ms", type=float, default=0.0,
                        help="the module answers this late (default: at once)")
    options = parser.parse_args()
    faults = [Fault("delay", delay_ms=options.delay_ms)] if options.delay_ms else []
    module = StateModule(ADDRESS, "bench", commands=[CommandSpec(COMMAND, "ask_word", value=VALUE)],
                         faults=faults)
    results = {"direct": [], "service, Unix socket": [], "service, TCP loopback": [], "HTTP, Unix socket": [],
               "WebSocket echo, no exchange": []}
    with tempfile.TemporaryDirectory() as directory:
        link = os.path.join(directory, "bus")
        with Bus([module], link=link):
            for round_number in range(options.rounds):
                direct = pyvelk.RS485(link, 115)
                results["direct"] += timed("direct", lambda: direct.askWord(ADDRESS, COMMAND), options.count)
                del direct
                process, urls = start_service(link, directory)
                try:
                    with pyvelk_service.connect(urls["unix"]) as bus:
                        results["service, Unix socket"] += timed(
                            "service, Unix socket", lambda: bus.askWord(ADDRESS, COMMAND), options.count)
                    with pyvelk_service.connect(urls["tcp"]) as bus:
                        results["service, TCP loopback"] += timed(
                            "service, TCP loopback", lambda: bus.askWord(ADDRESS, COMMAND), options.count)
                    if round_number == 0:
                        transport = httpx.HTTPTransport(uds=urls["unix"].removeprefix("unix:"))
                        with httpx.Client(transport=transport, base_url="http://bus") as client:
                            body = {"address": ADDRESS, "command": COMMAND}
                            results["HTTP, Unix socket"] += timed(
                                "HTTP, Unix socket", lambda: http_ask(client, body), options.count)
                finally:
                    stop(process)
            with echo_server(directory, {ADDRESS: VALUE}) as url, pyvelk_service.connect(url) as bus:
                results["WebSocket echo, no exchange"] += timed(
                    "WebSocket echo, no exchange", lambda: bus.askWord(ADDRESS, COMMAND), options.count)
    late = f", the module {options.delay_ms:g} ms late" if options.delay_ms else ""
    print(f"askWord({ADDRESS}, {COMMAND:#x}) on the emulator{late}, {options.rounds} rounds of {options.count}")
    print(f"{'path':<28} {'calls':>7} {'median':>12} {'p99':>12}   median / direct")
    direct_median = summary("direct", results["direct"], 0)
    for name, times in results.items():
        if name != "direct" and times:
            summary(name, times, direct_median)


if __name__ == "__main__":
    main()
