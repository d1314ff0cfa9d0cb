"""The line process: the one RS485 link, in a process of its own.

An exchange holds the interpreter lock from start to end, so in the
service's own process it would stop everything else while it waits on the
line: requests could only be read, checked and answered between exchanges,
and the line would stand idle meanwhile. In a child process the link works
while the service takes in the next requests; the service hands it the next
exchange before the current one ends, so the line never waits for it.

The service forks it once at start, before any thread exists, and talks to
it over a pipe (multiprocessing.Connection) in messages of plain tuples:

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
import multiprocessing
import os
import select
import signal
import time

import pyvelk

UNAVAILABLE = "Unavailable"
# How long a line process has to end by itself once its pipe is closed.
STOP_GRACE_S = 5.0


def _serve(connection, service_end, path: str, rate: int) -> None:
    # The service stops this process; a Ctrl-C or a systemd stop meant for
    # the service (both signal the whole group) must not end an exchange
    # half-way.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
    # Its end of the pipe must close here, or the pipe never ends for us.
    service_end.close()
    # Whatever else the service had open when it forked (after a restart:
    # its sockets, its clients' connections) is not ours to hold. The
    # collector stays off so that no copy of the service's objects closes a
    # descriptor number that is ours by then.
    gc.disable()
    keep = connection.fileno()
    os.closerange(3, keep)
    os.closerange(keep + 1, os.sysconf("SC_OPEN_MAX"))
    try:
        _answer(connection, path, rate)
    except BrokenPipeError:
        return              # the service stopped while an exchange was on the line


def _answer(connection, path: str, rate: int) -> None:
    link = None
    while True:
        try:
            message = connection.recv()
        except EOFError:
            return          # the service has gone
        kind = message[0]
        if kind == "exchange":
            _, number, operation, arguments = message
            if link is None:
                connection.send(("failed", number, UNAVAILABLE, "no link", 0.0))
                continue
            started = time.perf_counter()
            try:
                result = getattr(link, operation)(*arguments)
            except Exception as error:
                seconds = time.perf_counter() - started
                if isinstance(error, pyvelk.ErrFatal) and str(error) != os.strerror(errno.EINTR):
                    link = None
                connection.send(("failed", number, type(error).__name__, str(error), seconds))
            else:
                connection.send(("done", number, result, time.perf_counter() - started))
        elif kind == "open":
            link = None
            try:
                link = pyvelk.RS485(path, rate)
            except Exception as error:
                connection.send(("refused", type(error).__name__, str(error)))
            else:
                connection.send(("opened",))
        elif kind == "close":
            link = None
            connection.send(("closed",))


class LineProcess:
    """The service's side of the line process."""

    def __init__(self, path: str, rate: int) -> None:
        context = multiprocessing.get_context("fork")
        self.connection, child_end = context.Pipe()
        self.process = context.Process(target=_serve, args=(child_end, self.connection, path, rate),
                                       name="pyvelk line", daemon=True)
        self.process.start()
        child_end.close()
        # It ignores SIGTERM, which multiprocessing sends its children at
        # exit before joining them: on an exit that skipped stop() (the
        # device in use, say), the end of its pipe ends it.
        atexit.register(self.connection.close)
        # Connection.poll() builds a selector on every call; the service asks
        # after every answer whether another is waiting, so it keeps one.
        self._readable = select.poll()
        self._readable.register(self.connection.fileno(), select.POLLIN)

    def has_answer(self) -> bool:
        """True when the next message (or the pipe's end) can be read without waiting."""
        return bool(self._readable.poll(0))

    def request(self, message: tuple, answers: tuple[str, ...]) -> tuple:
        """A control message and its answer; only while no exchange is on its way
        (an earlier close's answer, still in the pipe, is passed over)."""
        self.connection.send(message)
        while True:
            answer = self.connection.recv()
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
