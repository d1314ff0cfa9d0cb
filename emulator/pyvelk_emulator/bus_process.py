"""The bus process: it loads the modules sent to it, serves them on a
pseudo-terminal and answers the requests of the test process between
exchanges. The other end of its pipe is `Bus`, in bus.py; the messages on
the pipe are pickled tuples, sent with `send`."""

import collections
import gc
import importlib
import importlib.machinery
import os
import pickle
import signal
import sys
import threading
import time
import traceback

from .engine import Engine
from .pty import LinkError, Pty
from .scheduling import raise_priority
from .trace import Trace
from .wire import hexbytes
from .wire_loop import print_failure, serve

# Handler tracebacks the bus process keeps until the test process asks;
# later ones are only counted.
KEPT_FAILURES = 10

# Exchanges the bus keeps for `Bus.exchanges`; older ones are forgotten.
TRANSCRIPT_LIMIT = 10_000

# The host gives up on an answer after this long: a handler still running by
# then is reported with the place it is at.
HOST_WAIT_S = 0.010

# How often the bus process's watcher looks at the running handler, at its
# parent and for SIGTERM.
WATCH_INTERVAL_S = 0.005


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


def pickled_modules(modules):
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


def send(connection, message):
    # Pickled here rather than by Connection.send, whose buffer stays
    # exported in the traceback of a send to a process that has gone.
    connection.send_bytes(pickle.dumps(message))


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
            send(self.connection, message)


# Requests the test process may make besides stop and check: Engine methods,
# or _Steering's own (the method with a leading underscore).
_STEERING = ("state", "set_state", "faults", "set_faults", "add_fault", "script", "scripted",
             "exchanges", "wait_for_request", "reset")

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


def run_bus(pickled, classes, seed, trace, link, connection, parent):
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
        send(connection, ("error", str(error)))
        return
    except (OSError, ValueError, TypeError) as error:
        send(connection, ("error", f"{type(error).__name__}: {error}"))
        return
    scheduling = raise_priority()
    if scheduling.problem is not None:
        print_failure(scheduling.problem)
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
            send(connection, ("ready", pty.tty, pty.link, scheduling.text))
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
