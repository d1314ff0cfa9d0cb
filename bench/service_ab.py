"""Two copies of the service's code side by side on one emulator link: the
service process's CPU time per exchange, one client's median round trip
(WebSocket and plain HTTP, both on the Unix socket) and many clients' rate,
in interleaved rounds, so that the machine's other work falls on both alike.

    python bench/service_ab.py BASE_DIR TRIED_DIR [--count N] [--clients C]
                               [--client-count M] [--rounds R] [--http-count H]

Each DIR holds a ``pyvelk_service`` package (``git archive COMMIT service |
tar -x -C DIR`` gives one as it was at COMMIT: then name DIR/service); it is
put first on the service's PYTHONPATH, and the rest (pyvelk, the web stack)
comes from this interpreter. CPU time is read from /proc for the service
process and its line process, and from this process for the client, over
the N exchanges of one client. Prints each variant's figures per round and
their medians over the rounds, and the machine's load. Figures to read,
not a test.
"""

import argparse
import contextlib
import os
import statistics
import subprocess
import sys
import tempfile
import time

import httpx

import pyvelk_service
import service_load
import service_paths
from pyvelk_emulator import Bus, CommandSpec, StateModule

ADDRESS, COMMAND = 0x01, 0x10
TICK = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid: int) -> float:
    """User and system CPU time of a process so far."""
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rpartition(")")[2].split()
    return (int(fields[11]) + int(fields[12])) / TICK


def children(pid: int) -> list[int]:
    found = []
    for task in os.listdir(f"/proc/{pid}/task"):
        with open(f"/proc/{pid}/task/{task}/children") as listed:
            found += [int(child) for child in listed.read().split()]
    return found


@contextlib.contextmanager
def service(directory: str, link: str, code: str):
    """The service of the code in directory code on link; yields (its Unix URL, its pid)."""
    socket_path = os.path.join(directory, "ab.sock")
    environment = dict(os.environ, PYTHONPATH=os.pathsep.join([code, *filter(None, [os.environ.get(
        "PYTHONPATH")])]))
    process = subprocess.Popen([sys.executable, "-m", "pyvelk_service", link, "--socket", socket_path],
                               stdout=subprocess.PIPE, text=True, env=environment)
    try:
        for line in process.stdout:
            if line.startswith("ready"):
                break
        else:
            raise SystemExit(f"the service from {code} did not start")
        yield f"unix:{socket_path}", process.pid
    finally:
        process.terminate()
        process.wait(timeout=10)


def one_client(url: str, pid: int, count: int, http_count: int) -> dict:
    line_pid = children(pid)[0]
    figures = {}
    with pyvelk_service.connect(url) as bus:
        for _ in range(200):
            bus.askWord(ADDRESS, COMMAND)
        times = []
        served, lined, own = cpu_seconds(pid), cpu_seconds(line_pid), time.process_time()
        for _ in range(count):
            started = time.perf_counter()
            bus.askWord(ADDRESS, COMMAND)
            times.append(time.perf_counter() - started)
        figures["ws cpu µs"] = (cpu_seconds(pid) - served) / count * 1e6
        figures["line cpu µs"] = (cpu_seconds(line_pid) - lined) / count * 1e6
        figures["client cpu µs"] = (time.process_time() - own) / count * 1e6
        figures["ws median ms"] = statistics.median(times) * 1e3
    transport = httpx.HTTPTransport(uds=url.removeprefix("unix:"))
    body = {"address": ADDRESS, "command": COMMAND}
    with httpx.Client(transport=transport, base_url="http://bus") as client:
        for _ in range(50):
            client.post("/v1/askWord", json=body)
        times = []
        served = cpu_seconds(pid)
        for _ in range(http_count):
            started = time.perf_counter()
            answer = client.post("/v1/askWord", json=body).json()
            times.append(time.perf_counter() - started)
            if "result" not in answer:
                raise SystemExit(f"HTTP answered {answer}")
        figures["http cpu µs"] = (cpu_seconds(pid) - served) / http_count * 1e6
        figures["http median ms"] = statistics.median(times) * 1e3
    return figures


def one_round(variants: dict, results: dict, options) -> None:
    addresses = list(range(1, options.clients + 1))
    modules = [StateModule(address, f"m{address}", commands=[
        CommandSpec(COMMAND, "ask_word", value=service_load.answer_of(address))]) for address in addresses]
    with tempfile.TemporaryDirectory() as directory, Bus(modules, link=os.path.join(directory, "bus")) as bus:
        for name, code in variants.items():
            with service(directory, bus.path, code) as (url, pid):
                figures = one_client(url, pid, options.count, options.http_count)
                served = cpu_seconds(pid)
                run = service_load.run_clients(url, addresses, options.client_count)
                figures[f"{options.clients} clients /s"] = run["answered"] / run["seconds"]
                figures[f"{options.clients} clients cpu µs"] = (cpu_seconds(pid) - served) / run["answered"] * 1e6
                if run["wrong"]:
                    raise SystemExit(f"{name}: {run['wrong']} wrong answers")
            results[name].append(figures)
            print(f"  {name:<6} " + "  ".join(f"{key} {value:.3f}" if value < 10 else f"{key} {value:.0f}"
                                            for key, value in figures.items()), flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("base")
    parser.add_argument("tried")
    parser.add_argument("--count", type=int, default=3000, help="one client's exchanges per round")
    parser.add_argument("--http-count", type=int, default=500, help="one HTTP client's exchanges per round")
    parser.add_argument("--clients", type=int, default=16)
    parser.add_argument("--client-count", type=int, default=1000, help="each of the many clients' exchanges")
    parser.add_argument("--rounds", type=int, default=4)
    options = parser.parse_args()
    variants = {"base": os.path.abspath(options.base), "tried": os.path.abspath(options.tried)}
    results = {name: [] for name in variants}
    print(f"machine: {service_paths.machine()}", flush=True)
    for number in range(options.rounds):
        # Every other round starts with the other variant.
        order = dict(reversed(variants.items())) if number % 2 else variants
        print(f"round {number + 1}", flush=True)
        one_round(order, results, options)
    print(f"machine: {service_paths.machine()}")
    print(f"\nmedians over {options.rounds} rounds")
    for key in results["base"][0]:
        base = statistics.median(figures[key] for figures in results["base"])
        tried = statistics.median(figures[key] for figures in results["tried"])
        print(f"  {key:<22} base {base:10.3f}  tried {tried:10.3f}  ({tried / base - 1:+.1%})")


if __name__ == "__main__":
    main()
