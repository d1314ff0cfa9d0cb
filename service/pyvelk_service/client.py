"""The Python client: ``pyvelk_service.connect(url)``.

    with pyvelk_service.connect("unix:/run/pyvelk/ttyUSB0.sock") as bus:
        bus.askWord(5, 0x10)

The object has the nine operations of ``pyvelk.RS485`` with the same
parameters, argument conversions (an address is any unsigned 32-bit
integer and its low byte goes out, ...), results, ``DONE``/``BUSY``/``NONE``
and exceptions (``pyvelk.ErrSignal`` with the signal's name, ``pyvelk.
ErrFatal``, ``ValueError``, ``TypeError`` for arguments the module would
refuse), so a program written for ``RS485`` runs unchanged against it. The
device being away is ``pyvelk.ErrFatal`` ("device unavailable: ..."), and so
is a lost connection to the service; the next call then connects again.

URLs: ``unix:PATH`` (the service's socket), ``http://HOST:PORT`` (TCP). The
token for TCP comes from ``token=`` or from the file named by ``token_file=``
or by ``$PYVELK_TOKEN_FILE``. Exchanges go over one WebSocket, one at a time
per client object (calls from several threads take turns); ``timeout`` (s)
bounds the wait for the service, not the exchange's own time on the line.
"""

import collections
import errno
import json
import operator
import os
import select
import socket
import struct
import threading

import orjson
import websockets.exceptions
from websockets.client import ClientProtocol
from websockets.frames import Frame, Opcode
from websockets.protocol import State
from websockets.uri import parse_uri

import pyvelk

from .locate import parse_url, peer_pid
from .operations import OPERATIONS

_ERRORS = {"ErrSignal": pyvelk.ErrSignal, "ErrFatal": pyvelk.ErrFatal, "ErrDriver": pyvelk.ErrDriver,
           "ValueError": ValueError, "TypeError": TypeError, "RuntimeError": RuntimeError}

_UINT32 = (0, 2**32 - 1)
_INT32 = (-(2**31), 2**31 - 1)
_SIGNATURES = {
    "askByte": "address: int, command: int) -> int",
    "askWord": "address: int, command: int) -> int",
    "askLong": "address: int, command: int) -> int",
    "askData": "address: int, command: int) -> bytes",
    "askRaw": "bytes: Buffer) -> bytes",
    "sendSimpleCommand": "address: int, command: int) -> int",
    "sendByteCommand": "address: int, command: int, argument: int) -> int",
    "sendWordCommand": "address: int, command: int, argument: int) -> int",
    "sendData": "address: int, bytes: Buffer) -> int",
}


class _Refused(Exception):
    """An argument the module's own conversion would refuse."""


def _integer(value, low: int, high: int) -> int:
    """An integer argument as the module converts it: no floats, __index__
    (or __int__) taken, within the C type's range."""
    if isinstance(value, float):
        raise _Refused
    try:
        number = operator.index(value)
    except TypeError:
        # Only __int__ counts: int() would also read a plain string's digits.
        if not hasattr(type(value), "__int__"):
            raise _Refused from None
        try:
            number = int(value)
        except (TypeError, ValueError, OverflowError):
            raise _Refused from None
    if not low <= number <= high:
        raise _Refused
    return number


def _refusal(name: str, client, arguments, keywords) -> TypeError:
    shown = ", ".join([repr(client), *map(repr, arguments), *(f"{k}={v!r}" for k, v in keywords.items())])
    return TypeError(f"{name}(): incompatible function arguments. The following argument types are "
                     f"supported:\n    1. (self: pyvelk_service.Client, {_SIGNATURES[name]}\n\n"
                     f"Invoked with: {shown}")


def _bind(name: str, arguments: tuple, keywords: dict) -> dict:
    parameters = OPERATIONS[name].parameters
    if len(arguments) > len(parameters):
        raise _Refused
    bound = dict(zip(parameters, arguments))
    for key, value in keywords.items():
        if key not in parameters or key in bound:
            raise _Refused
        bound[key] = value
    if len(bound) != len(parameters):
        raise _Refused
    return bound


class Client:
    """A bus link through a running service; see the module's docstring."""

    __slots__ = ("url", "_connect", "_socket", "_lock", "_next_id", "__weakref__")

    DONE = pyvelk.RS485.DONE
    BUSY = pyvelk.RS485.BUSY
    NONE = pyvelk.RS485.NONE

    def __init__(self, url: str, token: str | None = None, timeout: float | None = 30.0,
                 name: str | None = None, server_pid: int | None = None) -> None:
        self._socket = None
        self.url = url
        self._connect = _connector(url, token, timeout, name, server_pid)
        self._lock = threading.Lock()
        self._next_id = 0
        self._socket = self._open()

    def _open(self):
        try:
            return self._connect()
        except (OSError, websockets.exceptions.WebSocketException) as error:
            raise pyvelk.ErrFatal(f"service unavailable at {self.url}: {_reason(error)}") from None

    def _call(self, name: str, values: dict):
        with self._lock:
            # A connection the service closed while this client was idle (its
            # pings unanswered) is replaced before anything is sent on it.
            if self._socket is not None and not self._socket.usable():
                self._drop()
            if self._socket is None:
                self._socket = self._open()
            self._next_id += 1
            request = {"id": self._next_id, "op": name, **values}
            try:
                self._socket.send(orjson.dumps(request))
                while True:
                    answer = _loads(self._socket.recv())
                    if answer.get("id") == self._next_id:
                        break
            except (OSError, TimeoutError, websockets.exceptions.WebSocketException) as error:
                self._drop()
                raise pyvelk.ErrFatal(f"service unavailable at {self.url}: {_reason(error)}") from None
        error = answer.get("error")
        if error:
            raise _ERRORS.get(error.get("type"), RuntimeError)(error.get("message", ""))
        if "data" in answer:
            return bytes.fromhex(answer["data"])
        return answer["result"]

    def _drop(self) -> None:
        if self._socket is not None:
            self._socket.close()
            self._socket = None

    def close(self) -> None:
        """Closes the connection; a call after it connects again."""
        with self._lock:
            self._drop()

    def __enter__(self):
        return self

    def __exit__(self, *exc_info) -> None:
        self.close()

    def __del__(self) -> None:
        self._drop()

    def __repr__(self) -> str:
        return f"<pyvelk_service.Client {self.url}>"

    def __reduce_ex__(self, protocol):
        raise TypeError("cannot pickle or copy a pyvelk_service.Client: connect() again instead")

    def __copy__(self):
        raise TypeError("cannot copy a pyvelk_service.Client: connect() again instead")

    def __deepcopy__(self, memo):
        raise TypeError("cannot copy a pyvelk_service.Client: connect() again instead")

    def _integers(self, name: str, arguments, keywords):
        try:
            bound = _bind(name, arguments, keywords)
            values = {"address": _integer(bound["address"], *_UINT32) & 0xFF}
            if "command" in bound:
                values["command"] = _integer(bound["command"], *_INT32) & 0xFF
            if "argument" in bound:
                values["argument"] = _integer(bound["argument"], *_INT32) & (
                    (1 << OPERATIONS[name].argument_bits) - 1)
        except _Refused:
            raise _refusal(name, self, arguments, keywords) from None
        return bound, values

    def _ask(self, name, arguments, keywords):
        return self._call(name, self._integers(name, arguments, keywords)[1])

    def _with_block(self, name, arguments, keywords):
        try:
            bound = _bind(name, arguments, keywords)
            values = {}
            if "address" in bound:
                values["address"] = _integer(bound["address"], *_UINT32) & 0xFF
            block = bound["bytes"]
            if isinstance(block, str):
                raise _Refused
            try:
                view = memoryview(block)
            except TypeError:
                raise _Refused from None
        except _Refused:
            raise _refusal(name, self, arguments, keywords) from None
        # The view is held until the answer is back, as the module holds it
        # for the whole exchange.
        with view:
            values["data"] = view.tobytes().hex()
            return self._call(name, values)

    def askByte(self, *arguments, **keywords) -> int:
        """Ask the device for a byte of data (see pyvelk.RS485.askByte)."""
        return self._ask("askByte", arguments, keywords)

    def askWord(self, *arguments, **keywords) -> int:
        """Ask the device for a word of data (see pyvelk.RS485.askWord)."""
        return self._ask("askWord", arguments, keywords)

    def askLong(self, *arguments, **keywords) -> int:
        """Ask the device for a double word of data (see pyvelk.RS485.askLong)."""
        return self._ask("askLong", arguments, keywords)

    def askData(self, *arguments, **keywords) -> bytes:
        """Ask the device for a variable length data (see pyvelk.RS485.askData)."""
        return self._ask("askData", arguments, keywords)

    def askRaw(self, *arguments, **keywords) -> bytes:
        """Ask the device with a raw encoded command (see pyvelk.RS485.askRaw)."""
        return self._with_block("askRaw", arguments, keywords)

    def sendSimpleCommand(self, *arguments, **keywords) -> int:
        """Send a nullary command to the device (see pyvelk.RS485.sendSimpleCommand)."""
        return self._ask("sendSimpleCommand", arguments, keywords)

    def sendByteCommand(self, *arguments, **keywords) -> int:
        """Send an unary command to the device (see pyvelk.RS485.sendByteCommand)."""
        return self._ask("sendByteCommand", arguments, keywords)

    def sendWordCommand(self, *arguments, **keywords) -> int:
        """Send an unary command to the device (see pyvelk.RS485.sendWordCommand)."""
        return self._ask("sendWordCommand", arguments, keywords)

    def sendData(self, *arguments, **keywords) -> int:
        """Send variable length data to the device (see pyvelk.RS485.sendData)."""
        return self._with_block("sendData", arguments, keywords)


def _loads(message: bytes):
    try:
        return orjson.loads(message)
    except orjson.JSONDecodeError:
        return json.loads(message)      # what only json reads: the service's answer to an odd id


def _reason(error: BaseException) -> str:
    if isinstance(error, OSError) and error.strerror:
        return error.strerror
    return str(error) or type(error).__name__


def _token(token: str | None) -> str | None:
    if token is not None:
        return token
    path = os.environ.get("PYVELK_TOKEN_FILE")
    if path:
        with open(path, encoding="utf-8") as file:
            return file.read().strip()
    return None


class _Channel:
    """One WebSocket connection on a blocking socket of the calling thread.

    The handshake and the framing are the websockets library's (its
    sans-I/O protocol); this only moves the bytes, so that an exchange
    costs no hand-over to a reader thread.
    """

    def __init__(self, sock: socket.socket, uri: str, headers: dict, timeout: float | None):
        self._socket = sock
        self._protocol = ClientProtocol(parse_uri(uri), max_size=1 << 20)
        self._messages: collections.deque[bytes] = collections.deque()
        self._fragments: list[bytes] = []
        sock.settimeout(timeout)
        request = self._protocol.connect()
        for key, value in headers.items():
            request.headers[key] = value
        self._protocol.send_request(request)
        self._flush()
        try:
            while self._protocol.state is State.CONNECTING:
                self._read()
        except ConnectionError:
            # A refusal (401 for a wrong token) ends the connection with its
            # answer; the answer says why, not the end.
            if self._protocol.handshake_exc is None:
                raise
        if self._protocol.handshake_exc is not None:
            raise self._protocol.handshake_exc

    def _flush(self) -> None:
        for data in self._protocol.data_to_send():
            if data:
                self._socket.sendall(data)
            else:
                self._socket.shutdown(socket.SHUT_WR)

    def _read(self) -> None:
        data = self._socket.recv(1 << 16)
        if data:
            self._protocol.receive_data(data)
        else:
            self._protocol.receive_eof()
        self._flush()
        for event in self._protocol.events_received():
            if isinstance(event, Frame) and event.opcode in (Opcode.TEXT, Opcode.CONT):
                self._fragments.append(event.data)
                if event.fin:
                    self._messages.append(b"".join(self._fragments))
                    self._fragments.clear()
        if not data or self._protocol.state is State.CLOSED:
            if not self._messages:
                raise ConnectionError("the service closed the connection")

    def usable(self) -> bool:
        """Takes in what came while the client was idle (the service's pings,
        answered here; its close); False when the connection has ended."""
        try:
            while select.select([self._socket], [], [], 0)[0]:
                self._read()
        except (OSError, websockets.exceptions.WebSocketException):
            return False
        return self._protocol.state is State.OPEN

    def send(self, text: bytes) -> None:
        """Sends a text message, given as its UTF-8."""
        self._protocol.send_text(text)
        self._flush()

    def recv(self) -> bytes:
        """The next text message, as its UTF-8."""
        while not self._messages:
            self._read()
        return self._messages.popleft()

    def close(self) -> None:
        try:
            if self._protocol.state is State.OPEN:
                self._protocol.send_close()
                self._flush()
        except OSError:
            pass
        finally:
            self._socket.close()


def _set_send_timeout(sock: socket.socket, seconds: float) -> None:
    whole = int(seconds)
    micro = int((seconds - whole) * 1e6)
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_SNDTIMEO, struct.pack("ll", whole, micro))
    except OSError as error:
        # A 32-bit ABI whose time_t is 64 bits wide (Debian's armhf) takes
        # two 64-bit fields and refuses two longs.
        if error.errno != errno.EINVAL or struct.calcsize("l") == struct.calcsize("q"):
            raise
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_SNDTIMEO, struct.pack("qq", whole, micro))


def _connector(url: str, token: str | None, timeout: float | None, name: str | None,
               server_pid: int | None = None):
    kind, where = parse_url(url)
    headers = {}
    token = _token(token) if kind == "tcp" else None
    if token:
        headers["Authorization"] = f"Bearer {token}"
    if name:
        headers["X-Pyvelk-Client"] = name

    def connect() -> _Channel:
        if kind == "unix":
            sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            try:
                # A connect to a Unix socket whose accept backlog is full (a
                # burst of clients) waits for room only while the socket
                # blocks, up to its send timeout; with Python's timeout it
                # would fail at once.
                if timeout:
                    _set_send_timeout(sock, timeout)
                sock.connect(where)
                sock.settimeout(timeout)
                # A socket found through a note must be served by the
                # process the note names, not by whoever bound that path since.
                if server_pid is not None and peer_pid(sock) != server_pid:
                    raise ConnectionRefusedError(errno.ECONNREFUSED,
                                                 f"not served by pid {server_pid}, as its note says")
            except BaseException:
                sock.close()
                raise
            uri = "ws://localhost/v1/ws"
        else:
            host, _, port = where.rpartition(":")
            sock = socket.create_connection((host.strip("[]"), int(port)), timeout=timeout)
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            uri = f"ws://{where}/v1/ws"
        try:
            return _Channel(sock, uri, headers, timeout)
        except BaseException:
            sock.close()
            raise

    return connect


def connect(url: str, *, token: str | None = None, token_file: str | None = None,
            timeout: float | None = 30.0, name: str | None = None, server_pid: int | None = None) -> Client:
    """A Client of the service at url; raises pyvelk.ErrFatal when it cannot be reached.

    server_pid (a Unix socket's URL from ``locate.find_note``): the process
    that must be serving the socket, as the kernel tells it (SO_PEERCRED)."""
    if token is None and token_file is not None:
        with open(token_file, encoding="utf-8") as file:
            token = file.read().strip()
    return Client(url, token, timeout, name, server_pid)


def service_info(url: str, *, token: str | None = None, timeout: float = 10.0) -> dict:
    """What the service at url says of itself (GET /v1): version, device, state.

    Raises OSError (or httpx's errors) when it cannot be reached."""
    import httpx

    kind, where = parse_url(url)
    headers = {}
    token = _token(token) if kind == "tcp" else None
    if token:
        headers["Authorization"] = f"Bearer {token}"
    if kind == "unix":
        client = httpx.Client(transport=httpx.HTTPTransport(uds=where), base_url="http://service",
                              timeout=timeout, headers=headers)
    else:
        client = httpx.Client(base_url=f"http://{where}", timeout=timeout, headers=headers)
    with client:
        answer = client.get("/v1")
        answer.raise_for_status()
        return answer.json()
