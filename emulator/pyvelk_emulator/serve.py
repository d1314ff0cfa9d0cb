"""The emulator on a pseudo-terminal: the serving loop, and `Bus`, which runs it
in a process of its own and can be steered while it runs."""

import collections
import dataclasses
import fcntl
import gc
import heapq
import importlib
import importlib.machinery
import itertools
import math
import multiprocessing
import os
import pickle
import queue
import select
import signal
import sys
import threading
import time
import traceback
import tty
import weakref
from collections.abc import Iterable
from typing import Any, Self, SupportsIndex, TypedDict, Unpack

from . import checks
from .config import load_bus
from .engine import Engine
from .faults import Fault
from .modules import Module, check_faults
from .wire import Signal, hexbytes, terminal_safe

# The emulator asks to be scheduled as a real-time process (SCHED_FIFO) at
# this priority: above every ordinary process, so that a request wakes it at
# once however busy the machine is, and below the kernel's own real-time
# threads (interrupt threads run at 50).
REALTIME_PRIORITY = 10

# Where a real-time policy is not allowed, the nice value asked for instead
# (lower is more urgent; 0 is the default). Under heavy load it is not
# enough to be woken within the host's 10 ms wait.
PRIORITY_NICE = -10

# A delayed write is waited for in poll until this long before it is due and
# then on the clock: poll counts in whole milliseconds and wakes up late by
# the scheduler's delay, the clock does neither. The spin is bounded by this
# (and the millisecond poll rounds down), so a real-time emulator never holds
# a CPU for more than about 2.5 ms at a time.
SPIN_S = 0.0015

# Trace lines held for a reader that has fallen behind; beyond that they are
# dropped and counted, so that a paused reader never stalls the answers.
TRACE_QUEUE_LINES = 1000

# Handler tracebacks the bus process keeps until the test process asks;
# later ones are only counted.
KEPT_FAILURES = 10

# How long `Bus` waits for its process to answer a request or to stop.
ANSWER_TIMEOUT_S = 10.0
STOP_TIMEOUT_S = 5.0


class LinkError(Exception):
    """A link path the emulator may not use; the text names the path."""


class Pty:
    """A pseudo-terminal pair with its slave raw, and optionally a symlink to
    the slave. The slave stays open here as well, so the master never sees a
    hang-up while no client has the tty open.

    A link is guarded by the lock file beside it (PATH.lock), locked for the
    life of the emulator: a link whose lock is free was left by an emulator
    that no longer runs and is replaced; one whose lock is held is refused.
    """

    def __init__(self, link: str | os.PathLike[str] | None = None) -> None:
        self.link: str | None = None
        self.lock_fd = -1
        self.lock_path: str | None = None
        self.master, self.slave = os.openpty()
        try:
            tty.setraw(self.slave)
            os.set_blocking(self.master, False)
            self.tty = os.ttyname(self.slave)
            if link is not None:
                self._take_link(os.fspath(link))
        except BaseException:
            self.close()
            raise

    def _take_link(self, link):
        try:
            if os.path.lexists(link) and not os.path.islink(link):
                raise LinkError(f"{link} exists and is not a symlink")
            self.lock_fd = _lock_beside(link)
            self.lock_path = _lock_path(link)
            if os.path.islink(link):
                os.unlink(link)
            elif os.path.lexists(link):
                raise LinkError(f"{link} exists and is not a symlink")
            os.symlink(self.tty, link)
        except OSError as error:
            raise LinkError(f"{link}: {error.strerror}") from None
        self.link = link

    @property
    def path(self) -> str:
        return self.link or self.tty

    def remove_link(self) -> None:
        """Removes the link (if it still points here) and its lock file; the
        lock itself is held until close."""
        if self.link is not None:
            try:
                if os.readlink(self.link) == self.tty:
                    os.unlink(self.link)
            except OSError:
                pass
        if self.lock_path is not None:
            # Removed while still locked, so that no other emulator can take
            # the lock on a file that is about to go.
            try:
                os.unlink(self.lock_path)
            except OSError:
                pass

    def close(self) -> None:
        self.remove_link()
        if self.lock_fd >= 0:
            os.close(self.lock_fd)
        self.link = self.lock_path = None
        self.lock_fd = -1
        for fd in (self.master, self.slave):
            if fd >= 0:
                os.close(fd)
        self.master = self.slave = -1

    def __enter__(self) -> Self:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()


def _lock_path(link):
    return link + ".lock"


def _lock_beside(link):
    """Descriptor of the locked lock file of link, with this process's id in it."""
    path = _lock_path(link)
    while True:
        fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o644)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            holder = os.read(fd, 32).decode(errors="replace").strip()
            os.close(fd)
            pid = f" (pid {holder})" if holder.isdigit() else ""
            raise LinkError(f"{link} is held by a running emulator{pid}") from None
        except BaseException:
            os.close(fd)
            raise
        # An emulator that stopped meanwhile may have removed the file this
        # lock is on; a lock on a file no longer at the path guards nothing.
        try:
            current = os.stat(path)
        except FileNotFoundError:
            current = None
        locked = os.fstat(fd)
        if current is not None and (current.st_dev, current.st_ino) == (locked.st_dev, locked.st_ino):
            break
        os.close(fd)
    try:
        os.ftruncate(fd, 0)
        os.write(fd, f"{os.getpid()}\n".encode())
    except BaseException:
        os.close(fd)
        raise
    return fd


class Scheduling:
    """What `raise_priority` got: `realtime` (woken on time under load) and
    `text`, one line saying which policy and priority the process runs at."""

    def __init__(self, realtime: bool, text: str, problem: str | None = None) -> None:
        self.realtime = realtime
        self.text = text
        self.problem = problem

    def __repr__(self) -> str:
        return f"Scheduling({self.text!r})"


def raise_priority():
    """Asks to be woken on time; returns the `Scheduling` it got.

    Answers are due within 10 ms; on a loaded machine a process of ordinary
    priority that sleeps between requests can wait longer than that for the
    CPU once a request wakes it. A real-time process is run at once. The
    policy is reset in any child the process forks, so nothing started from
    a handler inherits it.
    """
    try:
        os.sched_setscheduler(0, os.SCHED_FIFO | os.SCHED_RESET_ON_FORK,
                              os.sched_param(REALTIME_PRIORITY))
        return Scheduling(True, f"SCHED_FIFO priority {REALTIME_PRIORITY}")
    except OSError as error:
        refused = f"SCHED_FIFO not allowed: {error.strerror}"
    try:
        os.setpriority(os.PRIO_PROCESS, 0, PRIORITY_NICE)
    except OSError as error:
        return Scheduling(False, f"nice {os.getpriority(os.PRIO_PROCESS, 0)}", (
            f"could not raise the scheduling priority ({refused}; nice {PRIORITY_NICE}: "
            f"{error.strerror}); on a loaded machine answers may miss the host's 10 ms wait"))
    return Scheduling(False, f"nice {PRIORITY_NICE}", (
        f"runs at nice {PRIORITY_NICE} ({refused}); on a loaded machine answers may miss "
        f"the host's 10 ms wait"))


class Trace:
    """Writes trace lines to a file descriptor from a thread of its own.

    The serving loop only queues a line; when the reader has stopped reading
    (a paused pager, a full pipe) the queue fills and further lines are
    dropped and counted, and the count is written as soon as there is room.
    """

    def __init__(self, fd=1, capacity=TRACE_QUEUE_LINES):
        self.fd = fd
        self.lines = queue.Queue(capacity)
        self.dropped = 0
        self.thread = threading.Thread(target=self._write_lines, name="pyvelk-trace", daemon=True)
        self.thread.start()

    def __call__(self, line):
        if self.dropped and not self._put(self._dropped_note()):
            self.dropped += 1
            return
        self.dropped = 0
        if not self._put(line):
            self.dropped += 1

    def _dropped_note(self):
        return f"({self.dropped} trace lines dropped: the trace was not read in time)"

    def _put(self, line):
        try:
            self.lines.put_nowait(line)
        except queue.Full:
            return False
        return True

    def _write_lines(self):
        while (line := self.lines.get()) is not None:
            data = (terminal_safe(line) + "\n").encode()
            try:
                while data:
                    data = data[os.write(self.fd, data):]
            except OSError:
                # Nobody will read the trace again (a closed pipe); the
                # lines that follow fill the queue and are dropped.
                return
            finally:
                self.lines.task_done()

    def flush(self, timeout=0.5):
        """Waits (at most timeout) until the lines queued so far are written."""
        deadline = time.monotonic() + timeout
        with self.lines.all_tasks_done:
            while self.lines.unfinished_tasks and time.monotonic() < deadline:
                self.lines.all_tasks_done.wait(max(0.0, deadline - time.monotonic()))

    def close(self, timeout=1.0):
        """Writes what is queued, waiting at most timeout for a slow reader."""
        if self.dropped:
            self._put(self._dropped_note())
        self._put(None)
        self.thread.join(timeout)


@dataclasses.dataclass(frozen=True)
class ExchangeRecord:
    """One exchange as the bus saw it, for `Bus.exchanges`.

    number: its place among all requests the bus has read (from 1).
    address, command: the request's first two bytes (None for a broken request).
    argument: a send's argument (an int) or a data block (bytes), else None.
    result: what the module answered, before any fault spoilt how it
    travelled: a value, or a `Signal` (None if its handler raised).
    fault: the `Fault` that was made, or None; scripted: whether the answer
    came from `Bus.script` rather than from the module.
    request: the frame as it arrived; answer: the bytes meant to go out.
    note: the trace's description; error: the traceback of a handler that raised.
    arrived: when the request was read, on the clock of `time.monotonic()`
    (the same in every process of the machine); sent: seconds after that at
    which each write went out; unsent: why (some of) the answer did not go
    out, or None.
    """

    number: int
    address: int | None
    command: int | None
    argument: object
    result: object
    fault: object
    scripted: bool
    request: bytes
    answer: bytes
    note: str
    error: str | None
    arrived: float
    sent: tuple
    unsent: str | None


class _Outgoing:
    """An exchange whose answer is being written: what went out and when."""

    def __init__(self, number, exchange, arrived):
        self.number = number
        self.exchange = exchange
        self.arrived = arrived
        self.left = len(exchange.writes)
        self.sent = []  # seconds after the request at which each write went out
        self.problem = None

    def trace_line(self):
        line = self.exchange.trace_line(self.number)
        if self.sent:
            times = ", ".join(f"{seconds * 1000:.2f}" for seconds in self.sent)
            line += f" | sent after {times} ms"
        if self.problem:
            line += f" | {self.problem}"
        return line

    def record(self):
        exchange = self.exchange
        return ExchangeRecord(self.number, exchange.address, exchange.command, exchange.argument,
                              exchange.result, exchange.fault, exchange.scripted, exchange.request,
                              exchange.answer(), exchange.note, exchange.error, self.arrived,
                              tuple(self.sent), self.problem)


def _print_failure(text):
    print(f"pyvelk-emulator: {terminal_safe(text, lines=True)}", file=sys.stderr, flush=True)


def serve(engine, master, *, control=None, trace=None, report=_print_failure, seen=None):
    """Answers requests on master until control says stop (or forever).

    Answers due at once are written as soon as the request is complete, each
    write at once; delayed ones wait in a queue that sets the poll timeout
    and are met on the clock (see SPIN_S). A request drops the answers still
    pending for its module, but a late one (see `Exchange.outlives_next_request`).

    control: an object with fileno(), a list `owed` and handle(readable):
    handle is called when its fd is readable or it owes answers, and no write
    is due within SPIN_S; it returns False to stop serving.
    trace: called with one line per exchange once its answer has been
    written (or was not), with the times the writes went out.
    report: called with the text of each handler failure.
    seen: called with each exchange (an `_Outgoing`) as its request is read.
    """
    poller = select.poll()
    poller.register(master, select.POLLIN)
    if control is not None:
        poller.register(control.fileno(), select.POLLIN)
    due = []  # heap of (time, order, data, outgoing)
    order = itertools.count()
    numbers = itertools.count(1)
    try:
        while True:
            ready = poller.poll(_poll_timeout(due))
            steer = False
            for fd, _events in ready:
                if fd != master:
                    steer = True
                    continue
                data = os.read(master, 4096)
                arrived = time.monotonic()
                for exchange in engine.feed(data):
                    if exchange.error is not None:
                        report(exchange.error)
                    if exchange.address is not None:
                        due = _drop_pending(due, exchange.address, trace)
                    outgoing = _Outgoing(next(numbers), exchange, arrived)
                    if seen is not None:
                        seen(outgoing)
                    if not exchange.writes and trace is not None:
                        trace(outgoing.trace_line())
                    for write in exchange.writes:
                        heapq.heappush(due, (arrived + write.delay, next(order), write.data, outgoing))
            _write_due(due, master, trace)
            if (steer or (control is not None and control.owed)) and not (
                    due and due[0][0] - time.monotonic() < SPIN_S):
                if control.handle(steer) is False:
                    return
    finally:
        for outgoing in {entry[3] for entry in due}:
            unsent = "the rest not sent" if outgoing.sent else "not sent"
            outgoing.problem = f"{unsent}: the bus stopped first"
            if trace is not None:
                trace(outgoing.trace_line())


def _drop_pending(due, address, trace):
    """due without the pending answers of the module at address that a new
    request ends (a real module starts over on a new frame)."""
    dropped = {entry[3] for entry in due if entry[3].exchange.address == address
               and not entry[3].exchange.outlives_next_request}
    if not dropped:
        return due
    for outgoing in dropped:
        unsent = "the rest not sent" if outgoing.sent else "not sent"
        outgoing.problem = f"{unsent}: a newer request to the module came first"
        if trace is not None:
            trace(outgoing.trace_line())
    kept = [entry for entry in due if entry[3] not in dropped]
    heapq.heapify(kept)
    return kept


def _poll_timeout(due):
    """Milliseconds to sleep in poll: none while nothing is due, 0 to spin."""
    if not due:
        return None
    return max(0, math.floor((due[0][0] - time.monotonic() - SPIN_S) * 1000))


def _write_due(due, master, trace):
    while due and due[0][0] <= time.monotonic():
        _, _, data, outgoing = heapq.heappop(due)
        try:
            written = os.write(master, data)
        except BlockingIOError:
            written = 0
        if written:
            outgoing.sent.append(time.monotonic() - outgoing.arrived)
        if written < len(data):
            # Nobody reads the tty and its queue is full; a real line would
            # lose the bytes too.
            outgoing.problem = f"{len(data) - written} bytes not sent: the tty's queue is full"
        outgoing.left -= 1
        if outgoing.left == 0 and trace is not None:
            trace(outgoing.trace_line())


class BusError(RuntimeError):
    """Something went wrong in the bus process: a handler raised, the process
    died, or it could not start. `bus_traceback` holds the bus side's
    traceback text, where there is one."""

    def __init__(self, message: str, bus_traceback: str | None = None) -> None:
        super().__init__(message if bus_traceback is None else f"{message}\n{bus_traceback.rstrip()}")
        self.bus_traceback = bus_traceback


def _class_name(cls):
    return f"{cls.__module__}.{cls.__qualname__}"


_WHERE_TO_DEFINE = ("define module classes at the top level of a module the bus process can "
                    "import: not under 'if __name__ == \"__main__\":', and not in a test file "
                    "that pytest imports under a name that is not on sys.path "
                    "(--import-mode=importlib); a helper module on sys.path will do, and a "
                    "conftest.py can put its directory there")


def _unimportable(cls):
    """Why a fresh interpreter with this sys.path could not find cls, or None."""
    if "<locals>" in cls.__qualname__:
        return f"class {_class_name(cls)} is defined inside a function"
    if cls.__module__ == "__main__":
        main = sys.modules["__main__"]
        if getattr(main, "__file__", None) is None and getattr(main, "__spec__", None) is None:
            return (f"class {cls.__qualname__} is defined in an interactive __main__, "
                    f"which the bus process does not have")
        return None  # the bus process runs the main file again and checks the rest
    name = ""
    path = None
    for part in cls.__module__.split("."):
        name = f"{name}.{part}" if name else part
        spec = _find_spec(name, path)
        if spec is None:
            return (f"class {_class_name(cls)} cannot be imported by the bus process: "
                    f"no module {name!r} on sys.path")
        path = spec.submodule_search_locations
    return None


def _find_spec(name, path):
    # The finders themselves, not importlib.util.find_spec: that one answers
    # from sys.modules, where pytest's importlib mode puts test files that
    # no fresh interpreter could find.
    if name in sys.builtin_module_names:
        return importlib.machinery.BuiltinImporter.find_spec(name)
    for finder in sys.meta_path:
        find_spec = getattr(finder, "find_spec", None)
        if find_spec is not None and (spec := find_spec(name, path)) is not None:
            return spec
    return None


def _pickled_modules(modules):
    """The modules pickled for the bus process, after a check that it can
    import their classes; raises BusError naming the module and the class."""
    for number, module in enumerate(modules, 1):
        problem = _unimportable(type(module))
        if problem is not None:
            raise BusError(f"module #{number} ({module.describe()}): {problem}; {_WHERE_TO_DEFINE}")
    for number, module in enumerate(modules, 1):
        try:
            pickle.dumps(module)
        except Exception as error:
            raise BusError(f"module #{number} ({module.describe()}) cannot be sent to the bus "
                           f"process: {type(error).__name__}: {error}") from None
    return pickle.dumps(modules)


def _load_modules(pickled, classes):
    """The modules in the bus process; raises BusError naming what it cannot import."""
    for number, (module_name, qualname, description) in enumerate(classes, 1):
        try:
            found = importlib.import_module(module_name)
            for part in qualname.split("."):
                found = getattr(found, part)
        except Exception as error:
            raise BusError(f"module #{number} ({description}): the bus process cannot import "
                           f"class {qualname} from {module_name!r} ({type(error).__name__}: "
                           f"{error}); {_WHERE_TO_DEFINE}") from None
    try:
        return pickle.loads(pickled)
    except Exception:
        raise BusError("the bus process cannot unpickle the modules", traceback.format_exc()) from None


def _failed_handlers(count, kept):
    if count == 1:
        return "a handler raised in the bus process; its request got no answer:"
    shown = "" if kept == count else f" (the first {kept} tracebacks follow)"
    return f"{count} handlers raised in the bus process; their requests got no answer{shown}:"


def _describe_exit(exitcode):
    if exitcode is None:
        return "it does not answer"
    if exitcode < 0:
        return f"killed by {signal.Signals(-exitcode).name}"
    return f"exit code {exitcode}"


def _send(connection, message):
    # Pickled here rather than by Connection.send, whose buffer stays
    # exported in the traceback of a send to a process that has gone.
    connection.send_bytes(pickle.dumps(message))


# Exchanges the bus keeps for `Bus.exchanges`; older ones are forgotten.
TRANSCRIPT_LIMIT = 10_000

# The host gives up on an answer after this long: a handler still running by
# then is reported with the place it is at.
HOST_WAIT_S = 0.010

# How often the bus process's watcher looks at the running handler, at its
# parent and for SIGTERM.
WATCH_INTERVAL_S = 0.005

# Added to a wait for a request: the time the bus process's answer takes
# to come, however loaded the machine.
ROUND_TRIP_S = 0.5

# Told that a handler is stuck, the test process waits this much longer for
# an answer before it ends the bus.
STUCK_GRACE_S = 1.0


class _Steering:
    """The bus process's side of the pipe: requests from the test process,
    answered between exchanges, the handler failures kept for it, and the
    transcript of the exchanges."""

    def __init__(self, engine, connection, trace=None):
        self.engine = engine
        self.connection = connection
        self.trace = trace
        # The failures and the pipe are shared with the watcher thread.
        self.lock = threading.Lock()
        self.failures = []
        self.failed = 0
        self.transcript = collections.deque(maxlen=TRANSCRIPT_LIMIT)
        self.waiters = []  # [request number, address, command, matches still to come, deadline]
        self.owed = []  # (request number, record): waits that are over, answered between exchanges

    def fileno(self):
        return self.connection.fileno()

    def report(self, text):
        # A handler that fails on every exchange is to fill neither the
        # memory nor the pipe: the first tracebacks tell the story.
        with self.lock:
            self.failed += 1
            if len(self.failures) < KEPT_FAILURES:
                self.failures.append(text)

    def seen(self, outgoing):
        self.transcript.append(outgoing)
        if not self.waiters:
            return
        exchange = outgoing.exchange
        now = time.monotonic()
        waiting = []
        for waiter in self.waiters:
            number, address, command, left, deadline = waiter
            if deadline < now:
                continue  # the test process has stopped waiting
            if exchange.address == address and command in (None, exchange.command):
                waiter[3] = left = left - 1
                if left == 0:
                    self.owed.append((number, outgoing))
                    continue
            waiting.append(waiter)
        self.waiters = waiting

    def handle(self, readable):
        """Answers the waits that are over and, if readable, the request on
        the pipe; False to stop serving."""
        while self.owed:
            number, outgoing = self.owed.pop(0)
            self._answer(number, "ok", outgoing.record())
        if not readable:
            return True
        try:
            request = self.connection.recv()
        except EOFError:
            return False  # the test process has gone
        number, operation, *arguments = request
        if operation in ("stop", "check"):
            if self.trace is not None:
                self.trace.flush()
            self._answer(number, "ok", None)
            return operation != "stop"
        try:
            if operation not in _STEERING:
                raise ValueError(f"unknown request {operation!r}")
            value = getattr(self, f"_{operation}", None)
            value = value(number, *arguments) if value is not None \
                else getattr(self.engine, operation)(*arguments)
        except (KeyError, TypeError, ValueError) as error:
            self._refuse(number, error)
            return True
        if value is _WAITING:
            return True
        try:
            self._answer(number, "ok", value)
        except Exception as error:
            # Nothing has been sent: the answer is pickled first.
            self._refuse(number, TypeError(f"the answer cannot be sent to the test process: {error}"))
        return True

    def _exchanges(self, number, address, command):
        if address is not None:
            self.engine.module(address)
        return [outgoing.record() for outgoing in self.transcript
                if (address is None or outgoing.exchange.address == address)
                and (command is None or outgoing.exchange.command == command)]

    def _wait_for_request(self, number, address, command, count, timeout):
        self.engine.module(address)
        found = [outgoing for outgoing in self.transcript
                 if outgoing.exchange.address == address and command in (None, outgoing.exchange.command)]
        if len(found) >= count:
            return found[count - 1].record()
        self.waiters.append([number, address, command, count - len(found), time.monotonic() + timeout])
        return _WAITING

    def _reset(self, number):
        self.engine.reset()
        self.transcript.clear()
        self.waiters = []

    def _refuse(self, number, error):
        text = error.args[0] if isinstance(error, KeyError) and error.args else str(error)
        self._answer(number, "refused", (type(error).__name__, str(text)))

    def _answer(self, number, status, value):
        message = pickle.dumps((number, status, value, self.failures, self.failed))
        with self.lock:
            self.connection.send_bytes(message)
            self.failures = []
            self.failed = 0

    def note(self, message):
        """Sends a message of the bus process's own (not an answer) to the test process."""
        with self.lock:
            _send(self.connection, message)


# Requests the test process may make besides stop and check: Engine methods,
# or _Steering's own (the method with a leading underscore).
_STEERING = ("state", "set_state", "faults", "set_faults", "add_fault", "script", "scripted",
             "exchanges", "wait_for_request", "reset")
_REFUSALS = {"KeyError": KeyError, "TypeError": TypeError, "ValueError": ValueError}

# A request whose answer comes later (a wait for a request).
_WAITING = object()


class _Watcher:
    """A thread of the bus process that acts when its main thread cannot:
    a handler still running after the host's wait is reported with its stack
    (once), and on SIGTERM or once the parent has died the process removes
    its link and lock and ends, even while a handler hangs."""

    def __init__(self, engine, steering, pty, parent):
        self.engine = engine
        self.steering = steering
        self.pty = pty
        self.parent = parent
        self.main = threading.main_thread().ident
        self.main_tid = threading.main_thread().native_id
        self.thread = threading.Thread(target=self._watch, name="pyvelk-watcher", daemon=True)

    def start(self):
        self.thread.start()

    def _watch(self):
        reported = None
        orphaned_since = None
        demoted = None
        while True:
            if signal.sigtimedwait([signal.SIGTERM], WATCH_INTERVAL_S) is not None:
                self._end(signal.SIGTERM)
            running = self.engine.running
            now = time.monotonic()
            if running is not None and running is not reported and now - running[0] > HOST_WAIT_S:
                reported = running
                self._report_stuck(running, now)
                demoted = self._demote()
            if demoted is not None and running is not reported:
                # The handler has returned: answers are to be on time again.
                self._restore(demoted)
                demoted = None
            if os.getppid() != self.parent:
                # The main thread ends the bus itself once it sees the pipe
                # close; this is for a main thread held up in a handler.
                orphaned_since = orphaned_since or now
                if running is not None or now - orphaned_since > 1.0:
                    self._end()

    def _report_stuck(self, running, now):
        started, label, payload = running
        frame = sys._current_frames().get(self.main)
        stack = "".join(traceback.format_stack(frame)) if frame is not None else "(no stack)\n"
        text = (f"{label}: the handler of the request {hexbytes(payload)} was still running "
                f"{(now - started) * 1000:.0f} ms after the request, past the host's "
                f"{HOST_WAIT_S * 1000:.0f} ms wait; it was at:\n{stack}")
        self.steering.report(text)
        try:
            self.steering.note(("stuck", text))
        except OSError:
            pass

    def _demote(self):
        """Puts the main thread, held up in a handler, at the ordinary policy
        (a handler that computes for ever is not to keep a CPU from every
        ordinary process); returns what to restore, or None."""
        try:
            policy = os.sched_getscheduler(self.main_tid)
            if policy & ~os.SCHED_RESET_ON_FORK == os.SCHED_OTHER:
                return None
            parameters = os.sched_getparam(self.main_tid)
            os.sched_setscheduler(self.main_tid, os.SCHED_OTHER, os.sched_param(0))
        except OSError:
            return None
        return policy, parameters

    def _restore(self, demoted):
        try:
            os.sched_setscheduler(self.main_tid, *demoted)
        except OSError:
            pass  # it keeps the ordinary policy

    def _end(self, signum=None):
        self.pty.remove_link()
        if signum is not None:
            # Ended by the signal after all, as its sender expects: sent
            # again and let through to this thread, with its default action.
            os.kill(os.getpid(), signum)
            signal.pthread_sigmask(signal.SIG_UNBLOCK, [signum])
        os._exit(0)


def _run_bus(pickled, classes, seed, trace, link, connection, parent):
    # Ctrl-C belongs to the parent, which stops the bus through the pipe; a
    # SIGTERM is taken by the watcher thread (blocked here, before any
    # thread starts, so that every thread has it blocked).
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    signal.pthread_sigmask(signal.SIG_BLOCK, [signal.SIGTERM])
    try:
        modules = _load_modules(pickled, classes)
        engine = Engine(modules, seed)
        pty = Pty(link)
    except (BusError, LinkError) as error:
        _send(connection, ("error", str(error)))
        return
    except (OSError, ValueError, TypeError) as error:
        _send(connection, ("error", f"{type(error).__name__}: {error}"))
        return
    scheduling = raise_priority()
    if scheduling.problem is not None:
        _print_failure(scheduling.problem)
    # What is made from here on lives as long as the bus: no collection need
    # look at it again.
    gc.collect()
    gc.freeze()
    writer = Trace(trace.fileno()) if trace is not None else None
    steering = _Steering(engine, connection, writer)
    watcher = _Watcher(engine, steering, pty, parent)
    try:
        with pty:
            watcher.start()
            _send(connection, ("ready", pty.tty, pty.link, scheduling.text))
            serve(engine, pty.master, control=steering, trace=writer, report=steering.report,
                  seen=steering.seen)
    except BaseException:
        try:
            steering.note(("crashed", traceback.format_exc()))
        except OSError:
            pass
        raise
    finally:
        if writer is not None:
            writer.close()


# What `Bus.script` takes for one request: an answer of the command's kind
# (an integer, data, None for ACK) or a Signal, or a Fault to make.
ScriptedAnswer = SupportsIndex | bytes | bytearray | memoryview | Signal | Fault | None


class BusOptions(TypedDict, total=False):
    """The keywords of `Bus` that `Bus.from_toml` passes on."""

    trace: bool
    link: str | os.PathLike[str] | None
    start_timeout: float


class Bus:
    """A simulated bus on a pseudo-terminal, served by a separate process.

    The emulator must not run in a thread of the process that calls pyvelk:
    pyvelk holds the interpreter lock for a whole exchange, so such a thread
    could never answer. Modules are sent to the process by pickling, so
    their classes must be importable there (defined at the top level of a
    module); the modules given here are copies, the running ones live in the
    bus process and are read and changed through `state`, `set_state`,
    `faults`, `set_faults`, `add_fault`, `clear_faults`, `script` and `reset`.

        with Bus([Heater(7)], seed=1) as bus:
            link = pyvelk.RS485(bus.path, 115)
            bus.set_faults(7, [Fault("busy")])

    A handler that raises gets no answer on the line (the host sees DSC);
    its traceback is raised as `BusError` by the next call on the bus, at
    the latest by `stop()`. A bus process that dies is reported the same way.

    modules: `Module` objects, at distinct addresses.
    seed: seeds the fault generators and each module's `rng`.
    trace: print one line per exchange on stdout (this process's, as it is
    when the line comes, so that under pytest a line shows with its test).
    link: path of a symlink to the tty, removed when the bus stops.
    """

    def __init__(self, modules: Iterable[Module], *, seed: int = 0, trace: bool = False,
                 link: str | os.PathLike[str] | None = None, start_timeout: float = 10.0) -> None:
        self.modules = list(modules)
        Engine(self.modules, seed)  # refuses clashing addresses here, not in the child
        self.seed = seed
        self.trace = trace
        self.link_request = None if link is None else os.fspath(link)
        self.start_timeout = start_timeout
        self.process = None
        self.connection = None
        self.requests = None
        self.tty: str | None = None
        self.link: str | None = None
        self.scheduling: Scheduling | None = None
        self._trace_copier = None

    @classmethod
    def from_toml(cls, path: str | os.PathLike[str], *, seed: int | None = None,
                  **options: Unpack[BusOptions]) -> Self:
        """A bus from a TOML bus file; seed overrides the file's."""
        config = load_bus(path)
        return cls(config.modules, seed=config.seed if seed is None else seed, **options)

    @property
    def path(self) -> str | None:
        """The path a client opens: the link if one was asked for, else the tty."""
        return self.link or self.tty

    @property
    def alive(self) -> bool:
        """Whether the bus process is running."""
        return self.process is not None and self.process.is_alive()

    def start(self) -> Self:
        if self.process is not None:
            raise RuntimeError("the bus is already running")
        pickled = _pickled_modules(self.modules)
        classes = [(type(module).__module__, type(module).__qualname__, module.describe())
                   for module in self.modules]
        context = multiprocessing.get_context("spawn")
        connection, child_end = context.Pipe()
        trace_end = None
        if self.trace:
            self._trace_copier, trace_end = _TraceCopier.open(context)
        process = context.Process(
            target=_run_bus, name="pyvelk-emulator", daemon=True,
            args=(pickled, classes, self.seed, trace_end, self.link_request, child_end, os.getpid()))
        try:
            process.start()
        finally:
            child_end.close()
            if trace_end is not None:
                trace_end.close()
        self.connection, self.process = connection, process
        self.requests = itertools.count(1)
        try:
            if not self.connection.poll(self.start_timeout):
                raise BusError(f"the bus did not get ready within {self.start_timeout} s")
            message = self.connection.recv()
        except EOFError:
            self._end()
            raise BusError(f"the bus process ended before it was ready "
                           f"({_describe_exit(process.exitcode)})") from None
        except BaseException:
            self._end()
            raise
        if message[0] != "ready":
            self._end()
            raise BusError(f"the bus did not start: {message[1]}")
        _, self.tty, self.link, self.scheduling = message
        _running.add(self)
        return self

    def state(self, address: int) -> dict[str, Any]:
        """The state of the module at address, as the bus process has it: a
        `StateModule`'s state, or a Python module's public instance attributes."""
        return self._call("state", address)

    def set_state(self, address: int, **values: object) -> None:
        """Sets state values (names the module already has) of a running module;
        a `StateModule` checks them as a bus file's."""
        self._call("set_state", address, values)

    def faults(self, address: int) -> list[Fault]:
        """The faults of the module at address."""
        return self._call("faults", address)

    def set_faults(self, address: int, faults: Iterable[Fault]) -> None:
        """Replaces the faults of the module at address; their counting starts
        afresh, as if the bus had started with them."""
        self._call("set_faults", address, check_faults(faults))

    def add_fault(self, address: int, fault: Fault) -> None:
        """Adds one fault after the module's others; it counts from the next
        exchange, the others go on counting."""
        self._call("add_fault", address, check_faults([fault])[0])

    def clear_faults(self, address: int) -> None:
        """Takes all faults off the module at address."""
        self._call("set_faults", address, [])

    def script(self, address: int, command: int, answers: Iterable[ScriptedAnswer]) -> None:
        """Answers for the next requests of one command, one per request, in
        order (as `side_effect` of `unittest.mock`): a value or a `Signal`,
        answered without running the handler, or a `Fault`, made on that
        exchange alone. Added after what is still scripted; once the script
        is used up, the module answers again."""
        if isinstance(answers, (str, bytes, bytearray)) or not hasattr(answers, "__iter__"):
            checks.refuse("answers", answers, "a list of values, Signals or Faults", TypeError)
        self._call("script", address, command, list(answers))

    def scripted(self, address: int) -> dict[int, list[int | bytes | Signal | Fault | None]]:
        """The scripted answers not yet given, by command id."""
        return self._call("scripted", address)

    def exchanges(self, address: int | None = None, command: int | None = None) -> list[ExchangeRecord]:
        """The exchanges since the start or the last `reset` (the last 10,000),
        as `ExchangeRecord` objects, oldest first; only those of one module,
        and of one command of it, if given."""
        return self._call("exchanges", address, command)

    def wait_for_request(self, address: int, command: int | None = None, timeout: float = 5.0, *,
                         count: int = 1) -> ExchangeRecord:
        """Waits until the bus has read count requests to the module at address
        (of that command, if given) since the start or the last `reset`, and
        returns the `ExchangeRecord` of the count-th; at once if they have
        come. TimeoutError after timeout seconds."""
        checks.integer("count", count, 1)
        timeout = checks.number("timeout", timeout, 0, math.inf)
        try:
            # The bus process answers at once what it has seen; the time
            # for the answer to come is added to the wait.
            return self._call("wait_for_request", address, command, count, timeout,
                              waiting=timeout + ROUND_TRIP_S)
        except _NoAnswer:
            what = "" if command is None else f" command 0x{command:02x}"
            raise TimeoutError(f"no request{what} to 0x{address:02x} within {timeout:g} s "
                               f"(count {count})") from None

    def reset(self) -> None:
        """Puts every module back as the bus started it: state, faults and their
        counting, generators; drops scripted answers and the transcript."""
        self._call("reset")

    def check(self) -> None:
        """Raises `BusError` if a handler has failed or the process has died."""
        self._call("check")

    def _call(self, operation, *arguments, waiting=None):
        """The bus process's answer to a request. waiting: seconds the request
        itself may wait for (a wait for a request), _NoAnswer after that."""
        if self.process is None:
            raise RuntimeError("the bus is not running")
        number = next(self.requests)
        failures = []
        failed = 0
        stuck = None
        wait = ANSWER_TIMEOUT_S if waiting is None else waiting
        deadline = time.monotonic() + wait
        message = None
        try:
            _send(self.connection, (number, operation, *arguments))
            while True:
                left = deadline - time.monotonic()
                message = self.connection.recv() if self.connection.poll(max(0.0, left)) else None
                if message is None or message[0] == "crashed":
                    break
                if message[0] == "stuck":
                    # The handler may yet return; if it does not soon, the
                    # bus is ended with the stack of where it is stuck.
                    stuck = message[1]
                    deadline = min(deadline, time.monotonic() + STUCK_GRACE_S)
                    message = None
                    continue
                # An answer to an earlier request, one that was interrupted
                # (Ctrl-C) or gave up while it waited, is passed over; not its failures.
                answer_number, status, value, more, more_failed = message
                failures += more
                failed += more_failed
                if answer_number == number:
                    break
        except (EOFError, OSError):
            self._died()
        if message is None and stuck is not None:
            self._end(at_once=True)
            raise BusError("a handler is stuck in the bus process; the bus has been ended", stuck)
        if message is None and waiting is not None and self.process.is_alive():
            if failed:
                raise BusError(_failed_handlers(failed, len(failures)), "\n".join(failures))
            raise _NoAnswer
        if message is None:
            self._end()
            raise BusError(f"the bus process did not answer within {wait} s")
        if message[0] == "crashed":
            self._died(message[1])
        if self._trace_copier is not None:
            self._trace_copier.drain()
        if failed:
            raise BusError(_failed_handlers(failed, len(failures)), "\n".join(failures))
        if status == "refused":
            kind, text = value
            raise _REFUSALS[kind](text)
        return value

    def _died(self, last_words=None):
        """Ends a bus whose process has failed and raises BusError with its last words."""
        try:
            while self.connection.poll(0):
                message = self.connection.recv()
                if message[0] == "crashed":
                    last_words = message[1]
        except (EOFError, OSError):
            pass
        self.process.join(STOP_TIMEOUT_S)
        exitcode = self.process.exitcode
        self._end()
        raise BusError(f"the bus process died ({_describe_exit(exitcode)})", last_words) from None

    def stop(self) -> None:
        """Stops the process; it removes its link on the way out. Raises
        BusError for handler failures not yet reported, or when the
        process had died."""
        if self.process is None:
            return
        try:
            self._call("stop")
        finally:
            if self.process is not None:
                self._end()

    def _end(self, at_once=False):
        _running.discard(self)
        self.connection.close()
        if at_once:
            self.process.terminate()
        self.process.join(STOP_TIMEOUT_S)
        if self.process.is_alive():
            self.process.terminate()
            self.process.join(STOP_TIMEOUT_S)
        if self.process.is_alive():
            self.process.kill()
            self.process.join()
        if self._trace_copier is not None:
            self._trace_copier.close()
            self._trace_copier = None
        self.process = self.connection = None
        self.tty = self.link = None

    def __enter__(self) -> Self:
        return self.start()

    def __exit__(self, *exc: object) -> None:
        self.stop()


class _NoAnswer(Exception):
    """A wait for a request that ran out (the bus is fine)."""


# The buses started in this process and not yet stopped, so that the pytest
# plugin can check each after every test.
_running = weakref.WeakSet()


def running_buses() -> list[Bus]:
    """The buses this process has started and not stopped."""
    return list(_running)


class _TraceCopier:
    """Copies the bus process's trace lines to this process's stdout as they
    come, so that each line lands where stdout goes at that moment (under
    pytest, the output of the test that is running)."""

    def __init__(self, reader):
        self.reader = reader
        self.lock = threading.Lock()
        self.pending = b""
        self.closed = False
        self.thread = threading.Thread(target=self._copy, name="pyvelk-trace-copier", daemon=True)
        self.thread.start()

    @classmethod
    def open(cls, context):
        """The copier, and the end of its pipe for the bus process."""
        reader, writer = context.Pipe(duplex=False)
        os.set_blocking(reader.fileno(), False)
        return cls(reader), writer

    def _copy(self):
        while not self.closed:
            try:
                ready, _, _ = select.select([self.reader.fileno()], [], [], 0.1)
            except (OSError, ValueError):
                return
            if ready and not self.drain():
                return

    def drain(self):
        """Copies what has come; False once the bus process has closed its end."""
        with self.lock:
            while True:
                try:
                    data = os.read(self.reader.fileno(), 65536)
                except BlockingIOError:
                    return True
                except (OSError, ValueError):
                    return False
                if not data:
                    self._write(self.pending)
                    self.pending = b""
                    return False
                lines, _, self.pending = (self.pending + data).rpartition(b"\n")
                if lines:
                    self._write(lines + b"\n")

    @staticmethod
    def _write(data):
        if data:
            sys.stdout.write(data.decode(errors="replace"))
            sys.stdout.flush()

    def close(self):
        self.drain()
        self.closed = True
        self.thread.join(1.0)
        self.reader.close()
