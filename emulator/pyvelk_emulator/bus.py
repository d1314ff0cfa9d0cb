"""The test's side of an emulated bus: `Bus` starts the bus process (see
bus_process.py), steers it through a pipe while it runs, and raises its
failures as `BusError`."""

import itertools
import math
import multiprocessing
import os
import signal
import time
import weakref
from collections.abc import Iterable
from typing import Any, Self, SupportsIndex, TypedDict, Unpack

from . import checks
from .bus_process import BusError, pickled_modules, run_bus, send
from .config import load_bus
from .engine import Engine
from .faults import Fault
from .modules import Module, check_faults
from .scheduling import Scheduling
from .trace import ExchangeRecord, TraceCopier
from .wire import Signal

# How long `Bus` waits for its process to answer a request or to stop.
ANSWER_TIMEOUT_S = 10.0
STOP_TIMEOUT_S = 5.0

# Added to a wait for a request: the time the bus process's answer takes
# to come, however loaded the machine.
ROUND_TRIP_S = 0.5

# Told that a handler is stuck, the test process waits this much longer for
# an answer before it ends the bus.
STUCK_GRACE_S = 1.0


# The errors the bus process refuses a request with, by name, raised here again.
_REFUSALS = {"KeyError": KeyError, "TypeError": TypeError, "ValueError": ValueError}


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
        pickled = pickled_modules(self.modules)
        classes = [(type(module).__module__, type(module).__qualname__, module.describe())
                   for module in self.modules]
        context = multiprocessing.get_context("spawn")
        connection, child_end = context.Pipe()
        trace_end = None
        if self.trace:
            self._trace_copier, trace_end = TraceCopier.open(context)
        process = context.Process(
            target=run_bus, name="pyvelk-emulator", daemon=True,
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
            send(self.connection, (number, operation, *arguments))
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
