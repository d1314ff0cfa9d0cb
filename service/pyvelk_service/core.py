"""The service's core: the device, the line's queue, the polled values and
the exchange log, all on one asyncio event loop.

Running an exchange from inside the service (an extra, a route)::

    value = await service.exchange("askWord", 5, 0x10, client="mqtt")

The arguments are those of the same ``pyvelk.RS485`` method; the result and
the exceptions too (``pyvelk.ErrSignal`` with the signal's name, ...), and
``DeviceUnavailable`` (a ``pyvelk.ErrFatal``) while the device is away, and
``Overloaded`` (a ``RuntimeError``) when ``MAX_WAITING`` exchanges wait for
the line already. Cancelling the call (its client gone) takes the exchange
out of the queue. Call it on the service's loop; from another thread, use
``service.exchange_threadsafe(...)``, which blocks that thread for the result.

The line: exchanges run one at a time, each in full, in the line process
(``pyvelk_service.line``), which owns the one RS485 link; this process takes
in, checks and answers requests meanwhile. Waiting exchanges sit in one
queue per client; the line takes the clients in turn, the first exchange of
each. When every client waits for its answer before asking again, that is
arrival order; a client that sends many at once gets one per round and
cannot starve the others. Polls of the config's values queue as the client
"poll".

The device: opened once at start (the service refuses to start without it),
held with its lock. An exchange that fails with ``pyvelk.ErrFatal`` (EIO,
end of file: the adapter unplugged, the emulator gone; not an interrupted
wait, EINTR), or a hang-up seen on the device while idle, closes it; from
then on every exchange fails at once
with ``DeviceUnavailable`` and the service tries to open the same path again
every second, so a ``/dev/serial/by-id/`` link or the emulator's ``--link``
that comes back pointing at a new tty is picked up by itself. The link
object is otherwise kept for the service's whole run: an exchange that ended
without its answer is followed by the next on the same object, which then
waits for a quiet line before sending (the module's rule against taking a
late answer for the next request's).
"""

from __future__ import annotations

import asyncio
import collections
import contextlib
import dataclasses
import errno
import operator
import os
import select
import time
from collections.abc import Awaitable, Callable

import pyvelk

from . import events, logs
from .config import Config, PolledValue
from .devicelock import DeviceInUse, DeviceLock
from .line import UNAVAILABLE, LineProcess, encode_frame
from .metrics import Metrics
from .operations import OPERATIONS

REOPEN_INTERVAL_S = 1.0
# Exchanges waiting for the line, of all clients together: about 40 s of
# line time at the 10 ms a silent address takes.
MAX_WAITING = 4096
# Exchanges handed to the line process at once: the one on the line and the
# next ones. Measured with 16 clients on the emulator: 4 answers about a
# quarter more than 2, whose line waits whenever the service is late to hand
# the next one on; more holds a newly come client back longer.
LINE_DEPTH = 4


class DeviceUnavailable(pyvelk.ErrFatal):
    """The device is away; the service is trying to open it again."""


def unavailable_text(path: str, reason: str) -> str:
    return f"device unavailable: {path}: {reason}; retrying every second"


class Device:
    """The bus device: its lock and a descriptor to see hang-ups, here; its
    link, in the line process (pyvelk_service.line)."""

    def __init__(self, path: str, rate: int) -> None:
        self.path = path
        self.rate = rate
        self.is_open = False
        self.line = LineProcess(path, rate)
        self._lock: DeviceLock | None = None
        self._watch: select.poll | None = None
        self._watch_fd: int | None = None

    def open(self) -> None:
        """Locks and opens the device; raises DeviceInUse, OSError or the module's error."""
        lock = DeviceLock(self.path)
        try:
            answer = self.line.request(("open",), ("opened", "refused"))
            if answer[0] != "opened":
                raise _error(answer[1], answer[2])
            watch_fd = os.open(self.path, os.O_RDONLY | os.O_NOCTTY | os.O_NONBLOCK | os.O_CLOEXEC)
        except BaseException:
            lock.close()
            raise
        self._lock, self._watch_fd, self.is_open = lock, watch_fd, True
        self._watch = select.poll()
        self._watch.register(watch_fd, select.POLLHUP | select.POLLERR)

    def hung_up(self) -> bool:
        """True once the tty has hung up (an unplugged adapter, a closed pty master)."""
        if self._watch is None:
            return False
        return any(mask & (select.POLLHUP | select.POLLERR | select.POLLNVAL)
                   for _, mask in self._watch.poll(0))

    def restart_line(self) -> None:
        """A new line process, after the last one died."""
        self.line.stop()
        self.line = LineProcess(self.path, self.rate)

    def close(self) -> None:
        """Marks the device closed and lets go of the lock; the line process
        drops its link by itself after a fatal error, or when told to close."""
        self.is_open = False
        if self._watch_fd is not None:
            os.close(self._watch_fd)
            self._watch_fd = None
            self._watch = None
        if self._lock is not None:
            self._lock.close()
            self._lock = None


_ERROR_CLASSES = {"ErrSignal": pyvelk.ErrSignal, "ErrFatal": pyvelk.ErrFatal, "ErrDriver": pyvelk.ErrDriver,
                  "ValueError": ValueError, "TypeError": TypeError, "OverflowError": OverflowError,
                  "MemoryError": MemoryError}


def _error(name: str, text: str) -> BaseException:
    """The line process's exception, as the same class here."""
    return _ERROR_CLASSES.get(name, RuntimeError)(text)


def _plain(argument):
    """An argument the pipe can carry: buffers as bytes, integers as int."""
    if isinstance(argument, int):
        return int(argument)
    if hasattr(type(argument), "__index__"):
        return operator.index(argument)
    try:
        with memoryview(argument) as view:
            return view.tobytes()
    except TypeError:
        return argument


def describe_open_failure(error: BaseException) -> str:
    if isinstance(error, DeviceInUse):
        return str(error).removeprefix(f"{error.path} ")
    if isinstance(error, OSError):
        return error.strerror or str(error)
    if isinstance(error, EOFError):
        return "the line process exited"
    return str(error)


@dataclasses.dataclass
class _Job:
    operation: str
    arguments: tuple
    client: str
    future: asyncio.Future


class Overloaded(RuntimeError):
    """The line has as many exchanges waiting as the service takes."""


def overloaded_text(limit: int) -> str:
    return f"the service has {limit} exchanges waiting for the line: try again later"


class FairQueue:
    """Exchanges waiting for the line: per client in order, clients in turn.

    At most ``limit`` wait in all. When full, a client's new exchange takes
    the place of the last one of the client with the most waiting, which
    fails with Overloaded; a client that has the most itself is refused with
    Overloaded. So one client filling the queue does not lock the others out.
    """

    def __init__(self, limit: int) -> None:
        self._clients: dict[str, collections.deque[_Job]] = {}
        self._ready = asyncio.Event()
        self.limit = limit
        self.length = 0

    def put(self, job: _Job) -> None:
        waiting = self._clients.get(job.client)
        if self.length >= self.limit:
            self._make_room(len(waiting) if waiting else 0)
        if waiting is None:
            self._clients[job.client] = collections.deque((job,))
        else:
            waiting.append(job)
        self.length += 1
        self._ready.set()

    def _make_room(self, own: int) -> None:
        greediest = max(self._clients.values(), key=len)
        if len(greediest) <= own + 1:
            raise Overloaded(overloaded_text(self.limit))
        shed = greediest.pop()
        self.length -= 1
        if not shed.future.done():
            shed.future.set_exception(Overloaded(overloaded_text(self.limit)))

    def discard(self, job: _Job) -> None:
        """Takes job out if it still waits (its client gave up on it)."""
        waiting = self._clients.get(job.client)
        if waiting is None:
            return
        try:
            waiting.remove(job)
        except ValueError:
            return
        self.length -= 1
        if not waiting:
            del self._clients[job.client]

    async def wait(self) -> None:
        """Returns once an exchange is waiting."""
        while not self._clients:
            self._ready.clear()
            await self._ready.wait()

    async def get(self) -> _Job:
        await self.wait()
        return self.take()

    def take(self) -> _Job:
        """The next exchange in turn, out of a queue that is not empty."""
        client = next(iter(self._clients))
        waiting = self._clients.pop(client)
        job = waiting.popleft()
        if waiting:
            self._clients[client] = waiting   # to the back of the round
        self.length -= 1
        return job


@dataclasses.dataclass
class ValueRecord:
    """A polled value: its config, its latest reading and its recent history."""

    spec: PolledValue
    history: collections.deque[events.ValueUpdate]
    latest: events.ValueUpdate | None = None
    failures: collections.Counter = dataclasses.field(default_factory=collections.Counter)

    def as_json(self, with_history: bool = False) -> dict:
        body = {"name": self.spec.name, "address": self.spec.address, "command": self.spec.command,
                "kind": self.spec.kind, "interval": self.spec.interval, "scale": self.spec.scale,
                "unit": self.spec.unit, "latest": self.latest.as_json() if self.latest else None,
                "failures": dict(self.failures)}
        if with_history:
            body["history"] = [update.as_json() for update in self.history]
        return body


def _narrow(operation: str, arguments: tuple) -> dict:
    """The wire values of a call's arguments, for the log (the module's low bits)."""
    spec = OPERATIONS[operation]
    values = dict(zip(spec.parameters, arguments))
    for key, bits in (("address", 8), ("command", 8), ("argument", spec.argument_bits)):
        if key in values:
            values[key] = int(values[key]) & ((1 << bits) - 1)
    if "bytes" in values:
        values["bytes"] = bytes(memoryview(values["bytes"]))
    return values


_ADDRESS_COMMAND = ("address", "command")


def _logged_request(operation: str, arguments: tuple) -> tuple[int | None, str]:
    """The address and request payload (hex) of a call, for the log."""
    if (len(arguments) == 2 and type(arguments[0]) is int and type(arguments[1]) is int
            and 0 <= arguments[0] <= 0xFF and 0 <= arguments[1] <= 0xFF
            and OPERATIONS[operation].parameters == _ADDRESS_COMMAND):
        return arguments[0], bytes(arguments).hex()     # wire values already, as the API gives them
    try:
        values = _narrow(operation, arguments)
        return values.get("address"), OPERATIONS[operation].payload(values).hex()
    except (TypeError, ValueError):
        return None, ""


def _answer_text(result) -> str:
    return result.hex() if isinstance(result, bytes) else str(result)


class Service:
    """One bus device and everything the service does with it.

    Built by ``main`` (or a test) with the device path, the rate and a
    Config; ``open()`` takes the device, then ``start()`` on the event loop
    starts the line, the device's supervisor, the pollers and every task an
    extra added with ``add_task``; ``stop()`` ends them and closes the
    device. Extras read ``service.config.sections[NAME]`` for their own
    config section.
    """

    def __init__(self, device: str, rate: int = 115, config: Config | None = None) -> None:
        self.config = config or Config()
        self.device = Device(device, rate)
        self._device_log = logs.DeviceLog(device)
        self.events = events.EventHub()
        self.log: collections.deque[events.LogEntry] = collections.deque(maxlen=self.config.log)
        self.values = {spec.name: ValueRecord(spec, collections.deque(maxlen=self.config.history))
                       for spec in self.config.values}
        self.metrics = Metrics(self.queue_length,
                               lambda: self.device.is_open, lambda: len(self.events))
        self.state = events.DeviceState("closed", time.time(), None)
        self.started_at = time.time()
        self.urls: list[str] = []                 # where clients reach it, set by main
        self._queue: FairQueue | None = None
        self._in_flight: dict[int, tuple[_Job, float]] = {}
        self._slot: asyncio.Event | None = None
        self._number = 0
        self._loop: asyncio.AbstractEventLoop | None = None
        self._task_factories: list[Callable[[], Awaitable[None]]] = []
        self._tasks: list[asyncio.Task] = []
        self._sequence = 0

    # -- the device ------------------------------------------------------

    def open(self) -> None:
        """Opens the device; raises what the open raised (DeviceInUse among them)."""
        self.device.open()
        self._set_state("open", None)

    def _set_state(self, state: str, reason: str | None) -> None:
        self.state = events.DeviceState(state, time.time(), reason)
        self.events.publish(self.state)

    def _lose_device(self, reason: str) -> None:
        if not self.device.is_open:
            return
        self.device.close()
        if self.device.line.process.is_alive():
            # A line process on its way out may have closed its end already.
            with contextlib.suppress(OSError):
                self.device.line.send(("close",))
        self.metrics.device_losses.inc()
        self._set_state("unavailable", reason)
        self._device_log.lost(reason)

    async def _supervise(self) -> None:
        """Every second: notice a hang-up on an idle device, or open it again."""
        while True:
            await asyncio.sleep(REOPEN_INTERVAL_S)
            if self.device.is_open:
                if self.device.hung_up():
                    self._lose_device("the device hung up")
                continue
            if self._in_flight:
                continue        # the line process's answers come first
            try:
                self.device.open()
            except (OSError, EOFError, RuntimeError, DeviceInUse) as error:
                # EOFError: the line process died while opening; its reader
                # starts the next one.
                reason = describe_open_failure(error)
                self._device_log.reopen_failed(reason)
                if reason != self.state.reason:
                    self._set_state("unavailable", reason)
            else:
                self._set_state("open", None)
                self._device_log.back()

    # -- the line --------------------------------------------------------

    def queue_length(self) -> int:
        return self._queue.length if self._queue else 0

    async def exchange(self, operation: str, *arguments, client: str = "internal"):
        """Runs one exchange in its turn and returns its result (see the module's docstring)."""
        return await self.submit(operation, *arguments, client=client)

    def submit(self, operation: str, *arguments, client: str = "internal") -> asyncio.Future:
        """exchange() without a task of its own: the future of its result.
        Raises at once what is known at once (ValueError, DeviceUnavailable,
        Overloaded); cancelling the future takes the exchange out of the queue."""
        if operation not in OPERATIONS:
            raise ValueError(f"unknown operation {operation!r}")
        if not self.device.is_open:
            raise DeviceUnavailable(unavailable_text(self.device.path, self.state.reason or "closed"))
        future = self._loop.create_future()
        job = _Job(operation, arguments, client, future)
        if self.queue_length() == 0 and len(self._in_flight) < LINE_DEPTH:
            self._dispatch(job)        # nobody waits: straight to the line
            return future
        try:
            self._queue.put(job)
        except Overloaded:
            self.metrics.refusals.labels("queue_full").inc()
            raise
        future.add_done_callback(lambda _: self._settled_in_queue(job))
        return future

    def _settled_in_queue(self, job: _Job) -> None:
        if job.future.cancelled():
            # The client has gone: its exchange leaves the queue. One already
            # handed to the line process runs, and its answer is dropped.
            self._queue.discard(job)
        elif isinstance(job.future.exception(), Overloaded):
            self.metrics.refusals.labels("queue_full").inc()    # shed for another client's

    def exchange_threadsafe(self, operation: str, *arguments, client: str = "internal", timeout=None):
        """exchange() for a thread other than the service's loop; blocks it for the result."""
        return asyncio.run_coroutine_threadsafe(
            self.exchange(operation, *arguments, client=client), self._loop).result(timeout)

    async def _line(self) -> None:
        """Hands the line process one exchange after another, keeping the
        next one waiting in its pipe while the current one runs."""
        while True:
            await self._queue.wait()
            # The exchange stays in the queue, in its turn, until a slot is
            # free: while the queue was empty, others may have gone straight
            # to the line, and a new one queues behind it meanwhile.
            while len(self._in_flight) >= LINE_DEPTH:
                self._slot.clear()
                await self._slot.wait()
            if self._queue.length:      # unless its client has gone meanwhile
                self._dispatch(self._queue.take())

    def _dispatch(self, job: _Job) -> None:
        if job.future.cancelled():
            return
        if not self.device.is_open:
            self._fail_unavailable(job)
            return
        try:
            arguments = tuple(_plain(argument) for argument in job.arguments)
        except Exception as error:      # a buffer its exporter refuses, as the module would say
            job.future.set_exception(error)
            return
        try:
            frame = encode_frame(("exchange", self._number + 1, job.operation, arguments))
        except Exception as error:        # an argument the frame cannot carry
            job.future.set_exception(TypeError(f"{job.operation}: {error}"))
            return
        self._number += 1
        self._in_flight[self._number] = (job, time.time())
        try:
            self.device.line.send_frame(frame)
        except OSError as error:
            self._line_lost(f"the line process is gone ({error})")

    def _fail_unavailable(self, job: _Job) -> None:
        if job.future.done():
            return
        job.future.set_exception(
            DeviceUnavailable(unavailable_text(self.device.path, self.state.reason or "closed")))
        self.metrics.count_exchange(job.operation, "unavailable")

    def _receive(self) -> None:
        """The line process's answers, as they come (a reader on its pipe)."""
        try:
            messages = self.device.line.receive()
        except (EOFError, OSError):
            self._line_lost("the line process exited")
            return
        for message in messages:
            self._take(message)

    def _take(self, message: tuple) -> None:
        kind = message[0]
        if kind not in ("done", "failed"):
            return              # the answer to a close sent after a hang-up
        job, started = self._in_flight.pop(message[1])
        self._slot.set()
        if kind == "done":
            _, _, result, seconds = message
            outcome = "BUSY" if OPERATIONS[job.operation].is_send and result == pyvelk.RS485.BUSY else "ok"
            self._record(job, started, seconds, _answer_text(result), None, outcome)
            if not job.future.cancelled():
                job.future.set_result(result)
            return
        _, _, name, text, seconds = message
        if name == UNAVAILABLE:
            self._fail_unavailable(job)
            return
        error = _error(name, text)
        outcome = "fatal" if name == "ErrFatal" else text if name == "ErrSignal" else "error"
        self._record(job, started, seconds, None, f"{name}: {text}", outcome)
        if not job.future.cancelled():
            job.future.set_exception(error)
        # An interrupted wait is the caller's signal, not the device's failure.
        if name == "ErrFatal" and text != os.strerror(errno.EINTR):
            self._lose_device(text)

    def _line_lost(self, reason: str) -> None:
        loop = asyncio.get_running_loop()
        loop.remove_reader(self.device.line.fileno())
        self._lose_device(reason)
        for job, _ in self._in_flight.values():
            if not job.future.done():
                job.future.set_exception(DeviceUnavailable(unavailable_text(self.device.path, reason)))
        self._in_flight.clear()
        self._slot.set()
        self.device.restart_line()
        loop.add_reader(self.device.line.fileno(), self._receive)

    def _record(self, job: _Job, started: float, duration: float, answer, error, outcome) -> None:
        """The exchange into the log, its subscribers and the metrics."""
        self._sequence += 1
        address, request = _logged_request(job.operation, job.arguments)
        entry = events.LogEntry(self._sequence, started, job.client, job.operation,
                                address, request, answer, error, duration)
        self.log.append(entry)
        self.events.publish(entry)
        self.metrics.count_exchange(job.operation, outcome, duration)

    # -- polled values ---------------------------------------------------

    async def _poll(self, record: ValueRecord) -> None:
        spec = record.spec
        loop = asyncio.get_running_loop()
        due = loop.time()
        while True:
            error_text = None
            try:
                raw = await self.exchange(spec.operation, spec.address, spec.command, client="poll")
            except DeviceUnavailable as error:
                raw, outcome, error_text = None, "unavailable", str(error)
            except pyvelk.ErrSignal as error:
                raw, outcome, error_text = None, str(error), str(error)
            except Exception as error:   # an unreadable reply or a lost device, as the module says
                raw, outcome, error_text = None, "error", f"{type(error).__name__}: {error}"
            else:
                outcome = "ok"
            self._store(record, raw, outcome, error_text)
            # Keeps to the interval's grid; polls missed while the line was busy are skipped.
            due += spec.interval
            now = loop.time()
            if due < now:
                due = now + spec.interval - (now - due) % spec.interval
            await asyncio.sleep(due - now)

    def _store(self, record: ValueRecord, raw, outcome: str, error_text: str | None) -> None:
        spec = record.spec
        value = spec.scaled(raw) if raw is not None else None
        update = events.ValueUpdate(spec.name, time.time(), value,
                                    raw.hex() if isinstance(raw, bytes) else raw, spec.unit, outcome, error_text)
        record.latest = update
        record.history.append(update)
        self.metrics.polls.labels(spec.name, outcome).inc()
        if outcome == "ok":
            if not isinstance(value, str):
                self.metrics.value.labels(spec.name, spec.unit or "").set(value)
        else:
            record.failures[outcome] += 1
        self.events.publish(update)

    # -- start and stop --------------------------------------------------

    def add_task(self, factory: Callable[[], Awaitable[None]]) -> None:
        """Runs factory() as a task from start() until stop() (for extras)."""
        self._task_factories.append(factory)
        if self._loop is not None:
            self._tasks.append(self._loop.create_task(factory()))

    async def start(self) -> None:
        self._loop = asyncio.get_running_loop()
        self._queue = FairQueue(MAX_WAITING)
        self._slot = asyncio.Event()
        self._loop.add_reader(self.device.line.fileno(), self._receive)
        coroutines = [self._line(), self._supervise()]
        coroutines += [self._poll(record) for record in self.values.values()]
        coroutines += [factory() for factory in self._task_factories]
        self._tasks = [self._loop.create_task(coroutine) for coroutine in coroutines]

    async def stop(self) -> None:
        for task in self._tasks:
            task.cancel()
        await asyncio.gather(*self._tasks, return_exceptions=True)
        self._tasks = []
        self._loop.remove_reader(self.device.line.fileno())
        self.device.close()
        self.device.line.stop()
        self._loop = None

    def info(self) -> dict:
        from . import __version__

        return {"version": __version__, "device": self.device.path, "rate": self.device.rate,
                "state": self.state.as_json(), "queue": self.queue_length(),
                "exchanges": self._sequence, "started": self.started_at, "urls": self.urls}

