"""The emulator on a pseudo-terminal: the serving loop, and `Bus`, which runs it
in a process of its own and can be steered while it runs."""

import fcntl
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

from .config import load_bus
from .engine import Engine
from .modules import check_faults

# Nice value the emulator asks for (lower is more urgent; 0 is the default).
PRIORITY_NICE = -10

# A delayed write is waited for in poll until this long before it is due and
# then on the clock: poll counts in whole milliseconds and wakes up late by
# the scheduler's delay, the clock does neither.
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

    def __init__(self, link=None):
        self.link = None
        self.lock_fd = -1
        self.lock_path = None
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
    def path(self):
        return self.link or self.tty

    def close(self):
        if self.link is not None:
            try:
                if os.readlink(self.link) == self.tty:
                    os.unlink(self.link)
            except OSError:
                pass
        if self.lock_fd >= 0:
            # Removed while still locked, so that no other emulator can take
            # the lock on a file that is about to go.
            try:
                os.unlink(self.lock_path)
            except OSError:
                pass
            os.close(self.lock_fd)
        self.link = self.lock_path = None
        self.lock_fd = -1
        for fd in (self.master, self.slave):
            if fd >= 0:
                os.close(fd)
        self.master = self.slave = -1

    def __enter__(self):
        return self

    def __exit__(self, *exc):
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


def raise_priority():
    """Asks for a higher scheduling priority; returns None, or why it could not.

    Answers are due within 10 ms; on a loaded machine an emulator at the
    default priority can wait longer than that for the CPU.
    """
    try:
        os.setpriority(os.PRIO_PROCESS, 0, PRIORITY_NICE)
    except OSError as error:
        return (f"could not raise the scheduling priority to nice {PRIORITY_NICE} "
                f"({error.strerror}); on a loaded machine answers may miss the host's 10 ms wait")
    return None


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
            data = (line + "\n").encode()
            try:
                while data:
                    data = data[os.write(self.fd, data):]
            except OSError:
                # Nobody will read the trace again (a closed pipe); the
                # lines that follow fill the queue and are dropped.
                return

    def close(self, timeout=1.0):
        """Writes what is queued, waiting at most timeout for a slow reader."""
        if self.dropped:
            self._put(self._dropped_note())
        self._put(None)
        self.thread.join(timeout)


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


def _print_failure(text):
    print(f"pyvelk-emulator: {text}", file=sys.stderr, flush=True)


def serve(engine, master, *, control=None, trace=None, report=_print_failure):
    """Answers requests on master until control says stop (or forever).

    Answers due at once are written as soon as the request is complete, each
    write at once; delayed ones wait in a queue that sets the poll timeout
    and are met on the clock (see SPIN_S).

    control: (fd, handle): handle() is called when fd is readable and no
    write is due within SPIN_S; it returns False to stop serving.
    trace: called with one line per exchange once its answer has been
    written (or was not), with the times the writes went out.
    report: called with the text of each handler failure.
    """
    poller = select.poll()
    poller.register(master, select.POLLIN)
    control_fd, handle = control if control is not None else (None, None)
    if control_fd is not None:
        poller.register(control_fd, select.POLLIN)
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
                    outgoing = _Outgoing(next(numbers), exchange, arrived)
                    if not exchange.writes and trace is not None:
                        trace(outgoing.trace_line())
                    for write in exchange.writes:
                        heapq.heappush(due, (arrived + write.delay, next(order), write.data, outgoing))
            _write_due(due, master, trace)
            if steer and not (due and due[0][0] - time.monotonic() < SPIN_S):
                if handle() is False:
                    return
    finally:
        if trace is not None:
            for outgoing in {entry[3] for entry in due}:
                unsent = "the rest not sent" if outgoing.sent else "not sent"
                outgoing.problem = f"{unsent}: the bus stopped first"
                trace(outgoing.trace_line())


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

    def __init__(self, message, bus_traceback=None):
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


class _Steering:
    """The bus process's side of the pipe: requests from the test process,
    answered between exchanges, and the handler failures kept for it."""

    def __init__(self, engine, connection):
        self.engine = engine
        self.connection = connection
        self.failures = []
        self.failed = 0

    def report(self, text):
        # A handler that fails on every exchange is to fill neither the
        # memory nor the pipe: the first tracebacks tell the story.
        self.failed += 1
        if len(self.failures) < KEPT_FAILURES:
            self.failures.append(text)

    def handle(self):
        try:
            request = self.connection.recv()
        except EOFError:
            return False  # the test process has gone
        number, operation, *arguments = request
        if operation in ("stop", "check"):
            self._answer(number, "ok", None)
            return operation != "stop"
        try:
            if operation not in _STEERING:
                raise ValueError(f"unknown request {operation!r}")
            value = getattr(self.engine, operation)(*arguments)
        except (KeyError, TypeError, ValueError) as error:
            self._refuse(number, error)
            return True
        try:
            self._answer(number, "ok", value)
        except Exception as error:
            # Nothing has been sent: the answer is pickled first.
            self._refuse(number, TypeError(f"the answer cannot be sent to the test process: {error}"))
        return True

    def _refuse(self, number, error):
        text = error.args[0] if isinstance(error, KeyError) and error.args else str(error)
        self._answer(number, "refused", (type(error).__name__, str(text)))

    def _answer(self, number, status, value):
        _send(self.connection, (number, status, value, self.failures, self.failed))
        self.failures = []
        self.failed = 0


# Requests the test process may make besides stop and check: Engine methods.
_STEERING = ("state", "set_state", "faults", "set_faults")
_REFUSALS = {"KeyError": KeyError, "TypeError": TypeError, "ValueError": ValueError}


def _run_bus(pickled, classes, seed, trace, link, connection):
    # Ctrl-C belongs to the parent, which stops the bus through the pipe.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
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
    problem = raise_priority()
    if problem is not None:
        _print_failure(problem)
    writer = Trace() if trace else None
    steering = _Steering(engine, connection)
    try:
        with pty:
            _send(connection, ("ready", pty.tty, pty.link))
            serve(engine, pty.master, control=(connection.fileno(), steering.handle),
                  trace=writer, report=steering.report)
    except BaseException:
        try:
            _send(connection, ("crashed", traceback.format_exc()))
        except OSError:
            pass
        raise
    finally:
        if writer is not None:
            writer.close()


class Bus:
    """A simulated bus on a pseudo-terminal, served by a separate process.

    The emulator must not run in a thread of the process that calls pyvelk:
    pyvelk holds the interpreter lock for a whole exchange, so such a thread
    could never answer. Modules are sent to the process by pickling, so
    their classes must be importable there (defined at the top level of a
    module); the modules given here are copies, the running ones live in the
    bus process and are read and changed through `state`, `set_state`,
    `faults`, `set_faults` and `clear_faults`.

        with Bus([Heater(7)], seed=1) as bus:
            link = pyvelk.RS485(bus.path, 115)
            bus.set_faults(7, [Fault("busy")])

    A handler that raises gets no answer on the line (the host sees DSC);
    its traceback is raised as `BusError` by the next call on the bus, at
    the latest by `stop()`. A bus process that dies is reported the same way.

    modules: `Module` objects, at distinct addresses.
    seed: seeds the fault generators.
    trace: print one line per exchange on stdout.
    link: path of a symlink to the tty, removed when the bus stops.
    """

    def __init__(self, modules, *, seed=0, trace=False, link=None, start_timeout=10.0):
        self.modules = list(modules)
        Engine(self.modules, seed)  # refuses clashing addresses here, not in the child
        self.seed = seed
        self.trace = trace
        self.link_request = None if link is None else os.fspath(link)
        self.start_timeout = start_timeout
        self.process = None
        self.connection = None
        self.requests = None
        self.tty = None
        self.link = None

    @classmethod
    def from_toml(cls, path, *, seed=None, **options):
        """A bus from a TOML bus file; seed overrides the file's."""
        config = load_bus(path)
        return cls(config.modules, seed=config.seed if seed is None else seed, **options)

    @property
    def path(self):
        """The path a client opens: the link if one was asked for, else the tty."""
        return self.link or self.tty

    @property
    def alive(self):
        """Whether the bus process is running."""
        return self.process is not None and self.process.is_alive()

    def start(self):
        if self.process is not None:
            raise RuntimeError("the bus is already running")
        pickled = _pickled_modules(self.modules)
        classes = [(type(module).__module__, type(module).__qualname__, module.describe())
                   for module in self.modules]
        context = multiprocessing.get_context("spawn")
        connection, child_end = context.Pipe()
        process = context.Process(
            target=_run_bus, name="pyvelk-emulator", daemon=True,
            args=(pickled, classes, self.seed, self.trace, self.link_request, child_end))
        try:
            process.start()
        finally:
            child_end.close()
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
        _, self.tty, self.link = message
        return self

    def state(self, address):
        """The state of the module at address, as the bus process has it: a
        `StateModule`'s state, or a Python module's public instance attributes."""
        return self._call("state", address)

    def set_state(self, address, **values):
        """Sets state values (names the module already has) of a running module."""
        self._call("set_state", address, values)

    def faults(self, address):
        """The faults of the module at address."""
        return self._call("faults", address)

    def set_faults(self, address, faults):
        """Replaces the faults of the module at address; their counting starts
        afresh, as if the bus had started with them."""
        self._call("set_faults", address, check_faults(faults))

    def clear_faults(self, address):
        """Takes all faults off the module at address."""
        self._call("set_faults", address, [])

    def check(self):
        """Raises `BusError` if a handler has failed or the process has died."""
        self._call("check")

    def _call(self, operation, *arguments):
        if self.process is None:
            raise RuntimeError("the bus is not running")
        number = next(self.requests)
        failures = []
        failed = 0
        try:
            _send(self.connection, (number, operation, *arguments))
            while True:
                answered = self.connection.poll(ANSWER_TIMEOUT_S)
                message = self.connection.recv() if answered else None
                if message is None or message[0] == "crashed":
                    break
                # An answer to an earlier request, one that was interrupted
                # (Ctrl-C) while it waited, is passed over; not its failures.
                answer_number, status, value, more, more_failed = message
                failures += more
                failed += more_failed
                if answer_number == number:
                    break
        except (EOFError, OSError):
            self._died()
        if message is None:
            self._end()
            raise BusError(f"the bus process did not answer within {ANSWER_TIMEOUT_S} s")
        if message[0] == "crashed":
            self._died(message[1])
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

    def stop(self):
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

    def _end(self):
        self.connection.close()
        self.process.join(STOP_TIMEOUT_S)
        if self.process.is_alive():
            self.process.terminate()
            self.process.join()
        self.process = self.connection = None
        self.tty = self.link = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
