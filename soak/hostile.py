"""Hostile clients against the bus service, while a good client polls.

    python soak/hostile.py [--connections 1000] [--seconds 60] [--service-nofile 1024]
                           [--kinds "never reading,queue and close"]

Starts a `Bus` and a service on it (its Unix socket and a loopback TCP
port, its soft descriptor limit at systemd's default), then for SECONDS
opens CONNECTIONS hostile connections, in turn of six kinds: idle (connects,
sends nothing), slow headers (a header byte every two seconds), never
reading (a WebSocket that subscribes and asks but reads nothing),
subscribe floods (a thousand subscribes on one WebSocket), queue-and-close
(256 asks to a silent address, then gone) and other origins (a WebSocket
from a foreign Origin that tries a write, and a request with a foreign
Host); --kinds picks some of them, to see what each costs. The hostile
clients' process runs at a lower priority. Meanwhile one good client over
TCP and one over the Unix socket ask every 20 ms, every answer checked.

Prints the good clients' p50/p99 and wrong answers and refusals, what the
hostile connections got, the service's RSS and descriptors (its process and
its line process) before and after, and its stderr's size and whether it
holds a traceback. Loopback only, bounded in count and time; everything it
starts is stopped on the way out. Figures to read, not a test.
"""

import argparse
import asyncio
import base64
import collections
import json
import logging
import multiprocessing
import os
import resource
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import time

import pyvelk
import pyvelk_service
from pyvelk_emulator import Bus, CommandSpec, StateModule

ADDRESS, COMMAND, VALUE = 0x05, 0x10, 0x1234
WRITABLE, WRITE_COMMAND = 0x07, 0x21
SILENT = 0x0F
POLL_INTERVAL_S = 0.02
KINDS = ("idle", "slow headers", "never reading", "subscribe flood", "queue and close", "other origin")
HOSTILE_NICENESS = 10
# After the hostile clients are gone, the service is given this long to let go of them.
SETTLE_S = 10.0


def rss_kb(pid):
    """0 for a process that has gone (a line process the service replaced)."""
    try:
        with open(f"/proc/{pid}/status") as status:
            for line in status:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except FileNotFoundError:
        pass
    return 0


def descriptors(pid):
    try:
        return len(os.listdir(f"/proc/{pid}/fd"))
    except FileNotFoundError:
        return 0


def children(pid):
    with open(f"/proc/{pid}/task/{pid}/children") as listing:
        return [int(word) for word in listing.read().split()]


def good_client(url, seconds, results):
    """Asks every POLL_INTERVAL_S for seconds; (latencies, wrong, refusals by reason)."""
    latencies, wrong, refusals = [], 0, collections.Counter()
    link = None
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        started = time.perf_counter()
        try:
            if link is None:
                link = pyvelk_service.connect(url, timeout=10)
            answer = link.askWord(ADDRESS, COMMAND)
        except (pyvelk.ErrFatal, pyvelk.ErrSignal, OSError) as error:
            refusals[str(error)[:100]] += 1
            link = None
        else:
            latencies.append(time.perf_counter() - started)
            wrong += answer != VALUE
        time.sleep(max(0.0, POLL_INTERVAL_S - (time.perf_counter() - started)))
    if link is not None:
        link.close()
    results.put((url, latencies, wrong, dict(refusals)))


def frame(message: dict) -> bytes:
    """A masked text frame, as a client sends."""
    data = json.dumps(message).encode()
    mask = os.urandom(4)
    if len(data) < 126:
        head = bytes([0x81, 0x80 | len(data)])
    else:
        head = bytes([0x81, 0x80 | 126]) + struct.pack("!H", len(data))
    return head + mask + bytes(byte ^ mask[index % 4] for index, byte in enumerate(data))


def upgrade(host: str, origin: str | None = None) -> bytes:
    key = base64.b64encode(os.urandom(16)).decode()
    lines = ["GET /v1/ws HTTP/1.1", f"Host: {host}", "Upgrade: websocket", "Connection: Upgrade",
             f"Sec-WebSocket-Key: {key}", "Sec-WebSocket-Version: 13"]
    if origin:
        lines.append(f"Origin: {origin}")
    return ("\r\n".join(lines) + "\r\n\r\n").encode()


async def status_line(reader) -> str:
    head = await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), 10)
    return head.split(b"\r\n", 1)[0].decode(errors="replace")


class Hostile:
    """The hostile connections and what they got."""

    def __init__(self, host: str, port: int, unix_path: str, end: float, kinds=KINDS):
        self.host, self.port, self.unix_path, self.end = host, port, unix_path, end
        self.kinds = kinds
        self.outcomes = collections.Counter()

    async def connect(self, over_unix=False):
        if over_unix:
            return await asyncio.wait_for(asyncio.open_unix_connection(self.unix_path), 10)
        return await asyncio.wait_for(asyncio.open_connection(self.host, self.port), 10)

    async def hold(self, reader):
        """Until the service closes the connection, or the run ends: how long the service kept it."""
        opened = time.monotonic()
        try:
            await asyncio.wait_for(reader.read(), max(0.0, self.end - time.monotonic()))
            return f"closed by the service after {int(time.monotonic() - opened) // 5 * 5}+ s"
        except TimeoutError:
            return "still open at the end"

    async def idle(self, index):
        reader, writer = await self.connect(over_unix=index % 4 == 0)
        self.outcomes[f"idle: {await self.hold(reader)}"] += 1
        writer.close()

    async def slow_headers(self, index):
        reader, writer = await self.connect()
        writer.write(f"GET /v1 HTTP/1.1\r\nHost: {self.host}\r\n".encode())
        for byte in b"X-Slow: " + b"a" * 100:
            if reader.at_eof() or time.monotonic() > self.end:
                break
            writer.write(bytes([byte]))
            try:
                await asyncio.wait_for(reader.read(1 << 16), 2.0)
            except TimeoutError:
                continue
            else:
                break
        self.outcomes[f"slow headers: {await self.hold(reader)}"] += 1
        writer.close()

    async def never_reading(self, index):
        reader, writer = await self.connect()
        sock = writer.get_extra_info("socket")
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        writer.write(upgrade(f"{self.host}:{self.port}"))
        answer = await status_line(reader)
        if " 101 " not in answer + " ":
            self.outcomes[f"never reading: refused ({answer})"] += 1
            writer.close()
            return
        writer.write(frame({"subscribe": ["value", "log", "state"]}))
        # Asks as long as the service takes them in, reading nothing.
        number = 0
        while time.monotonic() < self.end and not reader.at_eof():
            for _ in range(50):
                number += 1
                writer.write(frame({"id": number, "op": "askWord", "address": ADDRESS, "command": COMMAND}))
            try:
                await asyncio.wait_for(writer.drain(), max(0.0, self.end - time.monotonic()))
            except (TimeoutError, ConnectionError):
                break
            await asyncio.sleep(0.1)
        self.outcomes[f"never reading: {'closed by the service' if reader.at_eof() else 'ended'}"] += 1
        writer.close()

    async def subscribe_flood(self, index):
        reader, writer = await self.connect()
        writer.write(upgrade(f"{self.host}:{self.port}"))
        answer = await status_line(reader)
        if " 101 " not in answer + " ":
            self.outcomes[f"subscribe flood: refused ({answer})"] += 1
            writer.close()
            return
        for _ in range(1000):
            writer.write(frame({"subscribe": ["value", "log", "state"]}))
        await writer.drain()
        writer.close()
        self.outcomes["subscribe flood: sent 1000 subscribes"] += 1

    async def queue_and_close(self, index):
        reader, writer = await self.connect(over_unix=index % 2 == 0)
        writer.write(upgrade("localhost" if index % 2 == 0 else f"{self.host}:{self.port}"))
        answer = await status_line(reader)
        if " 101 " not in answer + " ":
            self.outcomes[f"queue and close: refused ({answer})"] += 1
            writer.close()
            return
        writer.write(b"".join(frame({"id": number, "op": "askByte", "address": SILENT, "command": 1})
                              for number in range(256)))
        await writer.drain()
        writer.close()
        self.outcomes["queue and close: queued 256 and closed"] += 1

    async def other_origin(self, index):
        reader, writer = await self.connect()
        if index % 2:
            # DNS rebinding: a foreign name in Host.
            writer.write(f"GET /v1/values HTTP/1.1\r\nHost: attacker.example:{self.port}\r\n"
                         "Connection: close\r\n\r\n".encode())
            answer = await status_line(reader)
            self.outcomes[f"foreign Host: {answer.partition(' ')[2]}"] += 1
        else:
            writer.write(upgrade(f"{self.host}:{self.port}", origin="http://attacker.example"))
            answer = await status_line(reader)
            if " 101 " in answer + " ":
                writer.write(frame({"id": 1, "op": "sendWordCommand", "address": WRITABLE,
                                    "command": WRITE_COMMAND, "argument": 0x66}))
                await writer.drain()
                self.outcomes["foreign Origin: upgraded, and a write sent"] += 1
            else:
                self.outcomes[f"foreign Origin: {answer.partition(' ')[2]}"] += 1
        writer.close()

    async def one(self, index):
        kind = self.kinds[index % len(self.kinds)]
        try:
            # The kind's own count, to vary each kind's variants in turn.
            await getattr(self, kind.replace(" ", "_"))(index // len(self.kinds))
        except (OSError, TimeoutError, asyncio.IncompleteReadError) as error:
            self.outcomes[f"{kind}: {type(error).__name__}"] += 1

    async def run(self, count, spread_s):
        tasks = []
        for index in range(count):
            tasks.append(asyncio.create_task(self.one(index)))
            await asyncio.sleep(spread_s / count)
        if tasks:       # none with --connections 0: the good clients alone
            await asyncio.wait(tasks, timeout=max(1.0, self.end - time.monotonic() + 15))
        for task in tasks:
            task.cancel()
        await asyncio.gather(*tasks, return_exceptions=True)


def hostile_clients(host, port, unix_path, count, seconds, kinds, results):
    # Writes to a connection the service dropped are what these clients do; asyncio's warnings of them are not news.
    logging.getLogger("asyncio").setLevel(logging.ERROR)
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    # Hostile clients run on machines of their own: here, where they share
    # the CPUs, their own work gives way to the service and the emulated bus.
    os.nice(HOSTILE_NICENESS)
    hostile = Hostile(host, port, unix_path, time.monotonic() + seconds, kinds)
    asyncio.run(hostile.run(count, seconds * 2 / 3))
    results.put(dict(hostile.outcomes))


def sample(pids):
    return ([rss_kb(pid) for pid in pids], [descriptors(pid) for pid in pids])


def show(label, figures):
    rss, fds = figures
    print(f"{label:>7}: RSS {' + '.join(map(str, rss))} kB, descriptors {' + '.join(map(str, fds))}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--connections", type=int, default=1000)
    parser.add_argument("--seconds", type=float, default=60.0)
    parser.add_argument("--service-nofile", type=int, default=1024,
                        help="the service's soft descriptor limit (systemd's default is 1024)")
    parser.add_argument("--kinds", type=lambda text: text.split(","), default=list(KINDS),
                        help=f"the hostile kinds, comma-separated, of: {', '.join(KINDS)}")
    options = parser.parse_args()
    unknown = set(options.kinds) - set(KINDS)
    if unknown:
        parser.error(f"no such kind: {', '.join(sorted(unknown))}")
    modules = [StateModule(ADDRESS, "polled", commands=[CommandSpec(COMMAND, "ask_word", value=VALUE)]),
               StateModule(WRITABLE, "writable", commands=[CommandSpec(WRITE_COMMAND, "send_word")])]
    context = multiprocessing.get_context("fork")
    started = []
    with tempfile.TemporaryDirectory() as directory, Bus(modules, link=os.path.join(directory, "bus")) as bus:
        errors_path = os.path.join(directory, "service.err")

        def limit():
            hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
            resource.setrlimit(resource.RLIMIT_NOFILE, (min(options.service_nofile, hard), hard))

        with open(errors_path, "wb") as errors:
            service = subprocess.Popen(
                [sys.executable, "-m", "pyvelk_service", bus.path, "--socket", os.path.join(directory, "s.sock"),
                 "--listen", "127.0.0.1:0"],
                stdout=subprocess.PIPE, stderr=errors, text=True, preexec_fn=limit,
                env={**os.environ, "RUNTIME_DIRECTORY": directory})
        try:
            tcp_url = service.stdout.readline().split()[1]
            unix_url = service.stdout.readline().split()[1]
            host, _, port = tcp_url.removeprefix("http://").rpartition(":")
            pids = [service.pid, *children(service.pid)]
            with pyvelk_service.connect(unix_url) as warm:
                for _ in range(200):
                    warm.askWord(ADDRESS, COMMAND)
            before = sample(pids)
            results = context.Queue()
            good = [context.Process(target=good_client, args=(url, options.seconds, results))
                    for url in (tcp_url, unix_url)]
            hostile = context.Process(target=hostile_clients, args=(
                host, int(port), unix_url.removeprefix("unix:"), options.connections, options.seconds,
                options.kinds, results))
            started = [*good, hostile]
            for process in started:
                process.start()
            during = []
            while any(process.is_alive() for process in good):
                time.sleep(5)
                during.append(sample(pids))
            reports = [results.get(timeout=options.seconds + 60) for _ in started]
            for process in started:
                process.join(timeout=30)
            # The hostile connections are closed by now; the service lets go of them.
            settle_end = time.monotonic() + SETTLE_S
            after = sample(pids)
            while time.monotonic() < settle_end and after[1][0] > before[1][0] + 10:
                time.sleep(0.5)
                after = sample(pids)
            with pyvelk_service.connect(unix_url) as probe:
                healthy = probe.askWord(ADDRESS, COMMAND) == VALUE
        finally:
            for process in started:
                if process.is_alive():
                    process.kill()
                    process.join()
            service.terminate()
            try:
                code = service.wait(timeout=15)
            except subprocess.TimeoutExpired:
                service.kill()
                code = service.wait()
        with open(errors_path, "rb") as errors:
            stderr = errors.read()
    print(f"{options.connections} hostile connections over {options.seconds:.0f} s; "
          f"service soft descriptor limit {options.service_nofile}")
    for url, latencies, wrong, refusals in (report for report in reports if isinstance(report, tuple)):
        ms = sorted(1000 * seconds for seconds in latencies)
        p50 = statistics.median(ms) if ms else float("nan")
        p99 = ms[min(len(ms) - 1, int(len(ms) * 0.99))] if ms else float("nan")
        print(f"good client {url}: {len(ms)} answers, p50 {p50:.1f} ms, p99 {p99:.1f} ms, max "
              f"{(ms[-1] if ms else float('nan')):.1f} ms, wrong {wrong}, refusals {sum(refusals.values())}")
        for reason, count in sorted(refusals.items(), key=lambda item: -item[1])[:5]:
            print(f"    {count} x {reason}")
    (outcomes,) = [report for report in reports if isinstance(report, dict)]
    print("hostile connections:")
    for outcome, count in sorted(outcomes.items()):
        print(f"    {count:5} {outcome}")
    show("before", before)
    if during:
        show("peak", ([max(figures[0][n] for figures in during) for n in range(len(pids))],
                      [max(figures[1][n] for figures in during) for n in range(len(pids))]))
    show("after", after)
    print(f"still answering afterwards: {healthy}; exit code on SIGTERM: {code}")
    print(f"service stderr: {len(stderr)} bytes, traceback: {b'Traceback' in stderr}")
    lines = stderr.decode(errors="replace").splitlines()
    if lines:
        print("first lines: " + " | ".join(lines[:3])[:300])
    # Each traceback's last line names what was raised.
    raised = collections.Counter()
    for index, line in enumerate(lines):
        if line.startswith("Traceback"):
            ending = next((later for later in lines[index + 1:] if later and not later.startswith(" ")), "?")
            raised[ending[:120]] += 1
    for ending, count in raised.most_common(5):
        print(f"    {count} traceback(s) ending {ending}")


if __name__ == "__main__":
    main()
