"""The bus service over many exchanges: its memory and descriptors, and
clients killed in the middle of a request.

    python bench/service_soak.py [--exchanges 100000] [--clients 4]

Starts a `Bus` and a service on it; CLIENTS client processes share the
EXCHANGES askWord calls (every answer checked) while, every 50 ms, one more
process connects, sends a request (WebSocket or HTTP, in turn) and is killed
with SIGKILL before its answer comes. Prints the service's RSS and open
descriptors (its own process and its line process) as the count grows, then
whether it still answers. Figures to read, not a test.
"""

import argparse
import json
import multiprocessing
import os
import signal
import socket
import subprocess
import sys
import tempfile
import time

import pyvelk
import pyvelk_service
from pyvelk_emulator import Bus, CommandSpec, StateModule

ADDRESS, COMMAND, VALUE = 0x05, 0x10, 0x1234


def rss_kb(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def children(pid):
    with open(f"/proc/{pid}/task/{pid}/children") as listing:
        return [int(word) for word in listing.read().split()]


def worker(url, count, results):
    wrong = failed = 0
    with pyvelk_service.connect(url) as link:
        for _ in range(count):
            try:
                wrong += link.askWord(ADDRESS, COMMAND) != VALUE
            except pyvelk.ErrSignal:
                failed += 1
    results.put((wrong, failed))


def killed_mid_request(url, over_http):
    path = url.removeprefix("unix:")
    if over_http:
        body = json.dumps({"address": ADDRESS, "command": COMMAND}).encode()
        connection = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        connection.connect(path)
        connection.sendall(b"POST /v1/askWord HTTP/1.1\r\nHost: bus\r\nContent-Type: application/json\r\n"
                           b"Content-Length: %d\r\n\r\n%s" % (len(body), body))
    else:
        link = pyvelk_service.connect(url)
        link._socket.send(json.dumps({"id": 1, "op": "askWord", "address": ADDRESS, "command": COMMAND}))
    os.kill(os.getpid(), signal.SIGKILL)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--exchanges", type=int, default=100_000)
    parser.add_argument("--clients", type=int, default=4)
    options = parser.parse_args()
    module = StateModule(ADDRESS, "soak", commands=[CommandSpec(COMMAND, "ask_word", value=VALUE)])
    context = multiprocessing.get_context("fork")
    with tempfile.TemporaryDirectory() as directory, Bus([module], link=os.path.join(directory, "bus")) as bus:
        socket_path = os.path.join(directory, "soak.sock")
        service = subprocess.Popen([sys.executable, "-m", "pyvelk_service", bus.path, "--socket", socket_path],
                                   stdout=subprocess.PIPE, text=True)
        try:
            url = service.stdout.readline().split()[1]
            pids = [service.pid, *children(service.pid)]
            results = context.Queue()
            share = options.exchanges // options.clients
            workers = [context.Process(target=worker, args=(url, share, results)) for _ in range(options.clients)]
            started = time.monotonic()
            for process in workers:
                process.start()
            print(f"{'seconds':>8} {'exchanges':>10} {'RSS kB (service + line)':>24} {'descriptors':>12} "
                  f"{'killed clients':>15}")
            killed = 0
            next_sample = 0.0
            with pyvelk_service.connect(url) as probe:
                while any(process.is_alive() for process in workers):
                    victim = context.Process(target=killed_mid_request, args=(url, killed % 2 == 1))
                    victim.start()
                    victim.join()
                    killed += 1
                    if time.monotonic() - started >= next_sample:
                        next_sample += 5.0
                        done = _exchanges(socket_path)
                        print(f"{time.monotonic() - started:8.1f} {done:>10} "
                              f"{' + '.join(str(rss_kb(pid)) for pid in pids):>24} "
                              f"{' + '.join(str(descriptors(pid)) for pid in pids):>12} {killed:>15}")
                    time.sleep(0.05)
                reports = [results.get(timeout=60) for _ in workers]
                for process in workers:
                    process.join()
                time.sleep(1.0)      # the killed clients' connections closed
                done = _exchanges(socket_path)
                print(f"{time.monotonic() - started:8.1f} {done:>10} "
                      f"{' + '.join(str(rss_kb(pid)) for pid in pids):>24} "
                      f"{' + '.join(str(descriptors(pid)) for pid in pids):>12} {killed:>15}")
                healthy = probe.askWord(ADDRESS, COMMAND) == VALUE
        finally:
            service.terminate()
            code = service.wait(timeout=10)
    print(f"wrong answers: {sum(r[0] for r in reports)}; failed (signals): {sum(r[1] for r in reports)}; "
          f"clients killed mid-request: {killed}; still answering afterwards: {healthy}; "
          f"exit code on SIGTERM: {code}")


def _exchanges(socket_path):
    import httpx

    transport = httpx.HTTPTransport(uds=socket_path)
    with httpx.Client(transport=transport, base_url="http://bus", timeout=10) as client:
        return client.get("/v1").json()["exchanges"]


if __name__ == "__main__":
    main()
