"""The line process: the one RS485 link, in a process of its own.

An exchange holds the interpreter lock from start to end, so in the
service's own process it would stop everything else while it waits on the
line: requests could only be read, checked and answered between exchanges,
and the line would stand idle meanwhile. In a child process the link works
while the service takes in the next requests; the service hands it the next
exchanges before the current one ends, so the line never waits for them.

The service forks it once at start, before any thread exists, and talks to
it over a socket pair in frames: a 4-byte length, then a marshalled tuple.
Frames that arrive together are taken in one read, on both ends.

    ("open",)                      -> ("opened",) or ("refused", class name, text)
    ("close",)                     -> ("closed",)
    ("exchange", n, operation, arguments)
                                   -> ("done", n, result, seconds)
                                      or ("failed", n, class name, text, seconds)

An exchange that fails with ErrFatal drops the link (the device is gone);
the service then asks for "open" again when the device is back. Exchanges
sent while there is no link fail with ("failed", n, "Unavailable", ...).
"""

import atexit
import errno
import gc
import marshal
import multiprocessing
import os
import select
import signal
import socket
import struct
import time

import pyvelk

UNAVAILABLE = "Unavailable"
# How long a line process has to end by itself once its socket is closed.
STOP_GRACE_S = 5.0
_LENGTH = struct.Struct("<I")
_READ_SIZE = 1 << 16


def encode_frame(message: tuple) -> bytes:
    """The frame of a message; ValueError for a value marshal cannot carry."""
    body = marshal.dumps(message)
    return _LENGTH.pack(len(body)) + body


class Frames:
    """The messages in a byte stream, as its chunks come."""

    def __init__(self) -> None:
        self._buffer = bytearray()

    def feed(self, data: bytes) -> list[tuple]:
        buffer = self._buffer
        buffer += data
        messages = []
        start = 0
        end = len(buffer)
        while end - start >= 4:
            (length,) = _LENGTH.unpack_from(buffer, start)
            if end - start - 4 < length:
                break
            messages.append(marshal.loads(memoryview(buffer)[start + 4:start + 4 + length]))
            start += 4 + length
        del buffer[:start]
        return messages


def _serve(connection: socket.socket, service_end: socket.socket, path: str, rate: int) -> None:
    # The service stops this process; a Ctrl-C or a systemd stop meant for
    # the service (both signal the whole group) must not end an exchange
    # half-way.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
    # Its end of the pair must close here, or the stream never ends for us.
    service_end.close()
    # Whatever else the service had open when it forked (after a restart:
    # its sockets, its clients' connections) is not ours to hold. The
    # collector stays off so that no copy of the service's objects closes a
    # descriptor number that is ours by then.
    gc.disable()
    _let_go_of_inherited(keep=connection.fileno())
    try:
        _answer(connection, path, rate)
    except (BrokenPipeError, ConnectionResetError):
        return              # the service stopped while an exchange was on the line


def _let_go_of_inherited(keep: int) -> None:
    """Points every inherited descriptor but 0-2 and keep at /dev/null. They
    are not closed: their numbers stay taken, so the tty never gets one that
    something in this process still writes to unawares (the interpreter's
    perf map under -X perf, a C library's stream), which would put its
    bytes on the line."""
    null = os.open(os.devnull, os.O_RDWR | os.O_CLOEXEC)
    for name in os.listdir("/proc/self/fd"):
        descriptor = int(name)
        if descriptor <= 2 or descriptor in (keep, null):
            continue
        try:
            os.fstat(descriptor)
        except OSError:
            continue            # the listing's own, closed by now
        os.dup2(null, descriptor, inheritable=False)
    os.close(null)


def _answer(connection: socket.socket, path: str, rate: int) -> None:
    link = None
    frames = Frames()
    send = connection.sendall
    while True:
        data = connection.recv(_READ_SIZE)
        if not data:
            return          # the service has gone
        for message in frames.feed(data):
            kind = message[0]
            if kind == "exchange":
                _, number, operation, arguments = message
                if link is None:
                    send(encode_frame(("failed", number, UNAVAILABLE, "no link", 0.0)))
                    continue
                started = time.perf_counter()
                try:
                    result = getattr(link, operation)(*arguments)
                except Exception as error:
                    seconds = time.perf_counter() - started
                    if isinstance(error, pyvelk.ErrFatal) and str(error) != os.strerror(errno.EINTR):
                        link = None
                    send(encode_frame(("failed", number, type(error).__name__, str(error), seconds)))
                else:
                    send(encode_frame(("done", number, result, time.perf_counter() - started)))
            elif kind == "open":
                link = None
                try:
                    link = pyvelk.RS485(path, rate)
                except Exception as error:
                    send(encode_frame(("refused", type(error).__name__, str(error))))
                else:
                    send(encode_frame(("opened",)))
            elif kind == "close":
                link = None
                send(encode_frame(("closed",)))


class LineProcess:
    """The service's side of the line process.

    Its socket may be non-blocking (an event loop such as uvloop makes the
    descriptors it watches so), so every read and write here waits for the
    socket to be ready rather than relying on a blocking call.
    """

    def __init__(self, path: str, rate: int) -> None:
        context = multiprocessing.get_context("fork")
        self.connection, child_end = socket.socketpair(socket.AF_UNIX, socket.SOCK_STREAM)
        self.process = context.Process(target=_serve, args=(child_end, self.connection, path, rate),
                                       name="pyvelk line", daemon=True)
        self.process.start()
        child_end.close()
        # It ignores SIGTERM, which multiprocessing sends its children at
        # exit before joining them: on an exit that skipped stop() (the
        # device in use, say), the end of its socket ends it.
        atexit.register(self.connection.close)
        self.connection.setblocking(False)
        self._frames = Frames()
        self._ready = select.poll()
        self._ready.register(self.connection.fileno(), select.POLLIN)
        self._writable = select.poll()
        self._writable.register(self.connection.fileno(), select.POLLOUT)

    def fileno(self) -> int:
        return self.connection.fileno()

    def send(self, message: tuple) -> None:
        """Sends one message; ValueError (before anything is sent) for a value
        the frame cannot carry, OSError once the line process is gone."""
        self.send_frame(encode_frame(message))

    def send_frame(self, frame: bytes) -> None:
        view = memoryview(frame)
        while view:
            try:
                view = view[self.connection.send(view):]
            except BlockingIOError:
                self._writable.poll()

    def receive(self) -> list[tuple]:
        """The messages that have come, in one read; EOFError once the line process is gone."""
        try:
            data = self.connection.recv(_READ_SIZE)
        except BlockingIOError:
            data = None
        if data == b"":
            raise EOFError("the line process exited")
        return self._frames.feed(data) if data else []

    def request(self, message: tuple, answers: tuple[str, ...]) -> tuple:
        """A control message and its answer; only while no exchange is on its way
        (an earlier close's answer, still on its way, is passed over)."""
        self.send(message)
        while True:
            self._ready.poll()
            for answer in self.receive():
                if answer[0] in answers:
                    return answer

    def stop(self) -> None:
        atexit.unregister(self.connection.close)
        self.connection.close()
        # It closed multiprocessing's sentinel with the rest of what it
        # inherited, so join(timeout) would wait for ever on one that is
        # stuck: its exit status is polled instead.
        deadline = time.monotonic() + STOP_GRACE_S
        while self.process.exitcode is None and time.monotonic() < deadline:
            time.sleep(0.005)
        if self.process.exitcode is None:
            os.kill(self.process.pid, signal.SIGKILL)
            self.process.join()
