"""The paths the service benchmarks set side by side, each started on a
bus link and stopped at the end of its block:

- ``service(directory, link)``: the bus service (``pyvelk serve``), its
  Unix socket's URL and its TCP one;
- ``floor(directory, link)``: the service's chain at its floor, the same
  processes and pipes with no web stack: a client process, a server process
  that passes each request to the service's own line process
  (``pyvelk_service.line``) and its answer back, as JSON lines on a Unix
  socket, in a bare epoll loop;
- ``web_floor(directory, link)``: the web stack's floor: a bare WebSocket
  route under uvicorn and Starlette, set up as the service's (uvloop when
  installed, the same WebSocket protocol), that passes each request to the
  service's own line process and its answer back, with no checks, no log
  and no limits; its Unix socket's URL;
- ``line_served(directory, link)``: one process that holds the link and
  serves the service's WebSocket messages itself, between exchanges, its
  Unix socket's URL and its TCP one (see ``serve_line_served``);
- ``open_client(url)``: a client of any of them (``floor:PATH`` for the
  floor), with ``askWord`` as a bus link has it.

``pinned(cpus)`` runs what starts in its block on those CPUs only (the
processes started inherit it), ``machine()`` says how loaded the machine is.

    python bench/service_paths.py floor LINK SOCKET           (the floor's server)
    python bench/service_paths.py web-floor LINK SOCKET       (the web stack's floor)
    python bench/service_paths.py line-served LINK SOCKET     (the line-served server)
"""

import asyncio
import collections
import contextlib
import itertools
import os
import select
import socket
import subprocess
import sys

import orjson
import uvicorn
from starlette.applications import Starlette
from starlette.routing import WebSocketRoute
from starlette.websockets import WebSocketDisconnect
from websockets.frames import Frame, Opcode
from websockets.http11 import Request
from websockets.protocol import State
from websockets.server import ServerProtocol

import pyvelk
import pyvelk_service
from pyvelk_service.bodies import result_answer
from pyvelk_service.core import LINE_DEPTH
from pyvelk_service.line import LineProcess
from pyvelk_service.operations import OPERATIONS

try:
    import uvloop
except ImportError:
    uvloop = None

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
def _server(role: str, link: str, socket_path: str):
    """This file run as role's server on link; yields the words after the
    "ready" it prints once it listens."""
    process = subprocess.Popen([sys.executable, os.path.abspath(__file__), role, link, socket_path],
                               stdout=subprocess.PIPE, text=True)
    try:
        word, *rest = process.stdout.readline().split() or [""]
        if word != "ready":
            raise SystemExit(f"the {role} server did not start")
        yield rest
    finally:
        process.terminate()
        process.wait(timeout=10)


@contextlib.contextmanager
def floor(directory: str, link: str):
    """The floor's server on link; yields its URL (floor:PATH)."""
    socket_path = os.path.join(directory, "floor.sock")
    with _server("floor", link, socket_path):
        yield f"floor:{socket_path}"


@contextlib.contextmanager
def web_floor(directory: str, link: str):
    """The web stack's floor on link; yields its URL (unix:PATH)."""
    socket_path = os.path.join(directory, "web-floor.sock")
    with _server("web-floor", link, socket_path):
        yield f"unix:{socket_path}"


@contextlib.contextmanager
def line_served(directory: str, link: str):
    """The line-served server on link; yields {"unix": URL, "tcp": URL}."""
    with _server("line-served", link, os.path.join(directory, "line-served.sock")) as urls:
        yield dict(zip(("unix", "tcp"), urls))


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
    line = _opened_line(link)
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


def _opened_line(link: str) -> LineProcess:
    line = LineProcess(link, 115)
    if line.request(("open",), ("opened", "refused"))[0] != "opened":
        raise SystemExit(f"the line process cannot open {link}")
    return line


def serve_web_floor(link: str, socket_path: str) -> None:
    """Each connection's requests, one at a time, handed to the line process
    in arrival order, LINE_DEPTH of them at once, as the service does; each
    answer is awaited in the connection's own loop and sent back."""
    line = _opened_line(link)
    waiting: collections.deque = collections.deque()
    in_flight: dict[int, asyncio.Future] = {}
    numbers = itertools.count(1)

    def hand_on():
        while waiting and len(in_flight) < LINE_DEPTH:
            future, request = waiting.popleft()
            number = next(numbers)
            in_flight[number] = future
            line.send(("exchange", number, request["op"], (request["address"], request["command"])))

    def answers():
        for message in line.receive():
            in_flight.pop(message[1]).set_result(message)
        hand_on()

    async def channel(websocket):
        await websocket.accept()
        loop = asyncio.get_running_loop()
        try:
            while True:
                request = orjson.loads(await websocket.receive_text())
                future = loop.create_future()
                waiting.append((future, request))
                hand_on()
                message = await future
                answer = ({"id": request["id"], "result": message[2]} if message[0] == "done"
                          else {"id": request["id"], "error": {"type": message[2], "message": message[3]}})
                await websocket.send_text(orjson.dumps(answer).decode())
        except WebSocketDisconnect:
            pass

    async def serve(listener):
        asyncio.get_running_loop().add_reader(line.fileno(), answers)
        config = uvicorn.Config(Starlette(routes=[WebSocketRoute("/v1/ws", channel)]), log_level="warning",
                                ws="websockets-sansio", ws_per_message_deflate=False, lifespan="off")
        server = uvicorn.Server(config)
        task = asyncio.create_task(server.serve(sockets=[listener]))
        while not server.started:
            await asyncio.sleep(0.01)
        print("ready", flush=True)
        await task

    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    with contextlib.suppress(FileNotFoundError):
        os.unlink(socket_path)      # left by an earlier one: uvicorn ends on the signal it was stopped with
    listener.bind(socket_path)
    asyncio.run(serve(listener), loop_factory=uvloop.new_event_loop if uvloop else None)


class WebSocketPeer:
    """One client of the line-served server: its socket, its WebSocket
    (websockets' sans-I/O protocol), its requests not on the line yet, and
    what is still to be sent to it."""

    def __init__(self, connection: socket.socket) -> None:
        self.socket = connection
        self.descriptor = connection.fileno()
        self.protocol = ServerProtocol(max_size=1 << 20)
        self.requests: collections.deque = collections.deque()
        self.fragments: list[bytes] = []
        self.unsent = bytearray()
        self.closing = False            # its protocol has ended: closed once unsent is out
        self.watching_writable = False

    def take_in(self, data: bytes) -> list[bytes]:
        """The text messages completed by data (b"": the client's end)."""
        if data:
            self.protocol.receive_data(data)
        else:
            self.protocol.receive_eof()
        messages = []
        for event in self.protocol.events_received():
            if isinstance(event, Request):
                self.protocol.send_response(self.protocol.accept(event))
            elif isinstance(event, Frame) and event.opcode in (Opcode.TEXT, Opcode.CONT):
                self.fragments.append(event.data)
                if event.fin:
                    messages.append(b"".join(self.fragments))
                    self.fragments.clear()
        return messages

    def send_text(self, message: bytes) -> None:
        self.protocol.send_text(message)

    def flush(self) -> None:
        """Sends what the protocol has ready, as far as the socket takes it now."""
        for data in self.protocol.data_to_send():
            if data:
                self.unsent += data
            else:
                self.closing = True
        if self.unsent:
            try:
                del self.unsent[:self.socket.send(self.unsent)]
            except BlockingIOError:
                pass
            except OSError:                 # the client has gone without waiting for our close
                self.unsent.clear()
                self.closing = True

    def done(self) -> bool:
        return self.protocol.state is State.CLOSED or (self.closing and not self.unsent)


def request_of(message: bytes) -> tuple:
    """(id, operation, arguments) of a WebSocket request, or (id, None, why) for
    one that is not a request (its id None when even that cannot be read)."""
    request_id = None
    try:
        request = orjson.loads(message)
        request_id = request.get("id")
        operation = request["op"]
        return request_id, operation, tuple(bytes.fromhex(request["data"]) if name == "bytes" else request[name]
                                            for name in OPERATIONS[operation].parameters)
    except (ValueError, KeyError, TypeError, AttributeError) as error:
        return request_id, None, f"not a request: {error!r:.200}"


def serve_line_served(path: str, socket_path: str) -> None:
    """The line and its WebSocket clients in one process, for the benchmarks.

    A prototype, to measure what this design would gain over a line process
    behind the service: it holds the RS485 link itself and, between
    exchanges, reads and writes its clients' sockets in a bare epoll loop,
    with websockets' sans-I/O protocol for the handshake and the framing.
    It speaks the service's /v1/ws messages (a request's id, op and fields;
    the answer's id, operation, result or data, or error), so the service's
    own client talks to it unchanged. It has no token, no limits on
    requests, message sizes or unread answers, no events and no metrics: an
    untrusted client could hold the line's process up or fill its memory.
    Requests wait per client, and each turn takes one request from the
    next client that has one, as the service's queue does; the exchange
    then blocks this whole process until the line has answered. A link lost
    (ErrFatal) is opened again at the next request.
    """
    link = pyvelk.RS485(path, 115)
    unix_listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    unix_listener.bind(socket_path)
    unix_listener.listen(128)
    tcp_listener = socket.create_server(("127.0.0.1", 0), backlog=128)
    listeners = {listener.fileno(): listener for listener in (unix_listener, tcp_listener)}
    poller = select.epoll()
    for descriptor, listener in listeners.items():
        listener.setblocking(False)
        poller.register(descriptor, select.EPOLLIN)
    peers: dict[int, WebSocketPeer] = {}
    turns: collections.deque[WebSocketPeer] = collections.deque()     # the peers with a request waiting

    def send(peer: WebSocketPeer, answer: dict) -> None:
        if peer.protocol.state is State.OPEN:       # not once its client has begun to close
            peer.send_text(orjson.dumps(answer))
        settle(peer)

    def settle(peer: WebSocketPeer) -> None:
        """Sends what peer has ready; closes it once its protocol has ended and all is out."""
        if peers.get(peer.descriptor) is not peer:
            return                          # closed already
        peer.flush()
        if peer.done():
            poller.unregister(peer.descriptor)
            peer.socket.close()
            peer.requests.clear()
            del peers[peer.descriptor]
        elif bool(peer.unsent) != peer.watching_writable:
            peer.watching_writable = bool(peer.unsent)
            poller.modify(peer.descriptor, select.EPOLLIN | (select.EPOLLOUT if peer.unsent else 0))

    def read(peer: WebSocketPeer) -> None:
        try:
            data = peer.socket.recv(1 << 16)
        except BlockingIOError:
            return
        except ConnectionError:
            data = b""
        for message in peer.take_in(data):
            request_id, operation, arguments = request = request_of(message)
            if operation is None:
                send(peer, {"id": request_id, "status": 400,
                            "error": {"type": "ValueError", "message": arguments}})
                continue
            if not peer.requests:
                turns.append(peer)
            peer.requests.append(request)
        settle(peer)

    def exchange(request_id, operation: str, arguments: tuple) -> dict:
        nonlocal link
        try:
            if link is None:
                link = pyvelk.RS485(path, 115)
            result = getattr(link, operation)(*arguments)
        except (pyvelk.ErrSignal, pyvelk.ErrFatal, pyvelk.ErrDriver, ValueError, TypeError) as error:
            if isinstance(error, pyvelk.ErrFatal):
                link = None
            return {"id": request_id, "operation": operation,
                    "error": {"type": type(error).__name__, "message": str(error)}}
        answer = result_answer(operation, result)[1]
        answer["id"] = request_id
        return answer

    print(f"ready unix:{socket_path} http://127.0.0.1:{tcp_listener.getsockname()[1]}", flush=True)
    while True:
        # While requests wait, only what has come already is taken in before the next exchange.
        for descriptor, events in poller.poll(0 if turns else -1):
            if descriptor in listeners:
                connection, _ = listeners[descriptor].accept()
                connection.setblocking(False)
                if connection.family == socket.AF_INET:
                    connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                peer = WebSocketPeer(connection)
                peers[peer.descriptor] = peer
                poller.register(peer.descriptor, select.EPOLLIN)
            elif descriptor in peers:
                if events & select.EPOLLOUT:
                    settle(peers[descriptor])
                if descriptor in peers and events & (select.EPOLLIN | select.EPOLLHUP | select.EPOLLERR):
                    read(peers[descriptor])
        if turns:
            peer = turns.popleft()
            if not peer.requests:
                continue                    # closed since its request came
            answer = exchange(*peer.requests.popleft())
            if peer.requests:
                turns.append(peer)
            send(peer, answer)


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
    elif sys.argv[1:2] == ["web-floor"] and len(sys.argv) == 4:
        serve_web_floor(sys.argv[2], sys.argv[3])
    elif sys.argv[1:2] == ["line-served"] and len(sys.argv) == 4:
        serve_line_served(sys.argv[2], sys.argv[3])
    else:
        raise SystemExit(__doc__)
