"""The paths the service benchmarks set side by side, each started on a
bus link and stopped at the end of its block:

- ``service(directory, link)``: the bus service (``pyvelk serve``), its
  Unix socket's URL and its TCP one;
- ``floor(directory, link)``: the service's chain at its floor, the same
  processes and pipes with no web stack: a client process, a server process
  that passes each request to the service's own line process
  (``pyvelk_service.line``) and its answer back, as JSON lines on a Unix
  socket, in a bare epoll loop;
- ``open_client(url)``: a client of either (``floor:PATH`` for the floor),
  with ``askWord`` as a bus link has it.

``pinned(cpus)`` runs what starts in its block on those CPUs only (the
processes started inherit it), ``machine()`` says how loaded the machine is.

    python bench/service_paths.py floor LINK SOCKET     (the floor's server)
"""

import collections
import contextlib
import os
import select
import socket
import subprocess
import sys

import orjson

import pyvelk
import pyvelk_service
from pyvelk_service.core import LINE_DEPTH
from pyvelk_service.line import LineProcess

START_TIMEOUT_S = 30


@contextlib.contextmanager
def service(directory: str, link: str, name: str = "bench"):
    """A service on link; yields {"unix": URL, "tcp": URL}."""
    socket_path = os.path.join(directory, f"{name}.sock")
    process = subprocess.Popen([sys.executable, "-m", "pyvelk_service", link, "--socket", socket_path,
                                "--listen", "127.0.0.1:0"], stdout=subprocess.PIPE, text=True)
    try:
        urls = {}
        for line in process.stdout:
            word, _, url = line.strip().partition(" ")
            urls["tcp" if word == "listen" else "unix"] = url
            if word == "ready":
                break
        else:
            raise SystemExit("the service did not start")
        yield urls
    finally:
        process.terminate()
        process.wait(timeout=10)


@contextlib.contextmanager
def floor(directory: str, link: str):
    """The floor's server on link; yields its URL (floor:PATH)."""
    socket_path = os.path.join(directory, "floor.sock")
    process = subprocess.Popen([sys.executable, os.path.abspath(__file__), "floor", link, socket_path],
                               stdout=subprocess.PIPE, text=True)
    try:
        if process.stdout.readline().strip() != "ready":
            raise SystemExit("the floor's server did not start")
        yield f"floor:{socket_path}"
    finally:
        process.terminate()
        process.wait(timeout=10)


class FloorClient:
    """A client of the floor's server: one request at a time, as the service's client."""

    def __init__(self, path: str) -> None:
        self._socket = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self._socket.connect(path)
        self._buffer = b""
        self._next_id = 0

    def askWord(self, address: int, command: int) -> int:
        self._next_id += 1
        self._socket.sendall(orjson.dumps({"id": self._next_id, "op": "askWord", "address": address,
                                           "command": command}) + b"\n")
        while b"\n" not in self._buffer:
            data = self._socket.recv(1 << 16)
            if not data:
                raise pyvelk.ErrFatal("the floor's server closed the connection")
            self._buffer += data
        line, _, self._buffer = self._buffer.partition(b"\n")
        answer = orjson.loads(line)
        if "error" in answer:
            raise pyvelk.ErrSignal(answer["error"])
        return answer["result"]

    def close(self) -> None:
        self._socket.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc_info) -> None:
        self.close()


def open_client(url: str, name: str | None = None):
    if url.startswith("floor:"):
        return FloorClient(url.removeprefix("floor:"))
    return pyvelk_service.connect(url, name=name)


def serve_floor(link: str, socket_path: str) -> None:
    """Requests from any number of clients, in arrival order, LINE_DEPTH of
    them handed to the line process at once, as the service does."""
    line = LineProcess(link, 115)
    if line.request(("open",), ("opened", "refused"))[0] != "opened":
        raise SystemExit(f"the floor's line process cannot open {link}")
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(socket_path)
    listener.listen(128)
    listener.setblocking(False)
    poller = select.epoll()
    poller.register(listener.fileno(), select.EPOLLIN)
    poller.register(line.fileno(), select.EPOLLIN)
    clients: dict[int, list] = {}                   # descriptor: [socket, what it has sent so far]
    waiting: collections.deque = collections.deque()
    in_flight: dict[int, tuple] = {}
    number = 0

    def hand_on():
        nonlocal number
        while waiting and len(in_flight) < LINE_DEPTH:
            descriptor, request = waiting.popleft()
            number += 1
            in_flight[number] = descriptor, request["id"]
            line.send(("exchange", number, request["op"], (request["address"], request["command"])))

    print("ready", flush=True)
    while True:
        for descriptor, _ in poller.poll():
            if descriptor == listener.fileno():
                connection, _ = listener.accept()
                clients[connection.fileno()] = [connection, b""]
                poller.register(connection.fileno(), select.EPOLLIN)
            elif descriptor == line.fileno():
                for message in line.receive():
                    client, request_id = in_flight.pop(message[1])
                    if client not in clients:
                        continue
                    answer = ({"id": request_id, "result": message[2]} if message[0] == "done"
                              else {"id": request_id, "error": message[3]})
                    clients[client][0].sendall(orjson.dumps(answer) + b"\n")
                hand_on()
            else:
                entry = clients[descriptor]
                data = entry[0].recv(1 << 16)
                if not data:
                    poller.unregister(descriptor)
                    entry[0].close()
                    del clients[descriptor]
                    continue
                *lines, entry[1] = (entry[1] + data).split(b"\n")
                waiting.extend((descriptor, orjson.loads(text)) for text in lines)
                hand_on()


@contextlib.contextmanager
def pinned(cpus: set[int] | None):
    """Processes started in the block run on cpus only (None: on all)."""
    if cpus is None:
        yield
        return
    before = os.sched_getaffinity(0)
    os.sched_setaffinity(0, cpus)
    try:
        yield
    finally:
        os.sched_setaffinity(0, before)


def two_cpus() -> set[int]:
    return set(sorted(os.sched_getaffinity(0))[:2])


def machine() -> str:
    """The machine's CPUs and its load averages, for the figures' heading."""
    one, five, fifteen = os.getloadavg()
    return f"{os.cpu_count()} CPUs, load {one:.2f} {five:.2f} {fifteen:.2f} (1, 5, 15 min)"


if __name__ == "__main__":
    if sys.argv[1:2] == ["floor"] and len(sys.argv) == 4:
        serve_floor(sys.argv[2], sys.argv[3])
    else:
        raise SystemExit(__doc__)
