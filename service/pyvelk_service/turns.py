"""The line's turns: exchanges go straight to the line process while
nobody waits, into the fair queue otherwise, and out of it one client after
another, at most LINE_DEPTH at a time; the line process's answers come back
to their callers, into the exchange log, and a fatal one loses the device."""

from __future__ import annotations

import asyncio
import errno
import operator
import os
import time

import pyvelk

from .device import Device, DeviceUnavailable, _error, unavailable_text
from .exchange_log import ExchangeLog, _unchanging
from .fair_queue import FairQueue, Overloaded, _Job
from .line import UNAVAILABLE, encode_frame
from .metrics import Metrics
from .operations import OPERATIONS
from .supervision import Supervisor

# Exchanges waiting for the line, of all clients together: about 40 s of
# line time at the 10 ms a silent address takes.
MAX_WAITING = 4096
# Exchanges handed to the line process at once: the one on the line and the
# next ones. Measured with 16 clients on the emulator: 4 answers about a
# quarter more than 2, whose line waits whenever the service is late to hand
# the next one on; more holds a newly come client back longer.
LINE_DEPTH = 4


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


class Turns:
    """The queue of one device's line and the exchanges handed to its line
    process, all in callbacks on the event loop between start() and stop()."""

    def __init__(self, device: Device, supervisor: Supervisor, metrics: Metrics,
                 exchange_log: ExchangeLog) -> None:
        self.device = device
        self._supervisor = supervisor
        self._metrics = metrics
        self._exchange_log = exchange_log
        self._queue: FairQueue | None = None
        self._in_flight: dict[int, tuple[_Job, float]] = {}
        self._number = 0
        self._loop: asyncio.AbstractEventLoop | None = None

    def start(self, loop: asyncio.AbstractEventLoop) -> None:
        self._loop = loop
        self._queue = FairQueue(MAX_WAITING)
        self._loop.add_reader(self.device.line.fileno(), self._receive)

    def stop(self) -> None:
        self._loop.remove_reader(self.device.line.fileno())
        self._loop = None

    def queue_length(self) -> int:
        return self._queue.length if self._queue else 0

    def busy(self) -> bool:
        """Whether the line process has exchanges to answer still."""
        return bool(self._in_flight)

    def submit(self, operation: str, *arguments, client: str = "internal") -> asyncio.Future:
        """See Service.submit."""
        if operation not in OPERATIONS:
            raise ValueError(f"unknown operation {operation!r}")
        if not self.device.is_open:
            raise DeviceUnavailable(unavailable_text(self.device.path, self._supervisor.state.reason or "closed"))
        future = self._loop.create_future()
        job = _Job(operation, arguments, client, future)
        if not self._queue.length and len(self._in_flight) < LINE_DEPTH:
            self._dispatch(job)        # nobody waits: straight to the line
            return future
        try:
            self._queue.put(job)
        except Overloaded:
            self._metrics.refusals.labels("queue_full").inc()
            raise
        future.add_done_callback(lambda _: self._settled_in_queue(job))
        return future

    def _settled_in_queue(self, job: _Job) -> None:
        if job.future.cancelled():
            # The client has gone: its exchange leaves the queue. One already
            # handed to the line process runs, and its answer is dropped.
            self._queue.discard(job)
        elif isinstance(job.future.exception(), Overloaded):
            self._metrics.refusals.labels("queue_full").inc()    # shed for another client's

    def _hand_on(self) -> None:
        """Fills the line process's free places from the queue, so that the
        next exchange waits in its pipe while the current one runs. Called as
        answers come: while the queue was empty, others may have gone
        straight to the line, and a new one queued behind them meanwhile."""
        while self._queue.length and len(self._in_flight) < LINE_DEPTH:
            self._dispatch(self._queue.take())

    def _dispatch(self, job: _Job) -> None:
        if job.future.cancelled():
            return
        if not self.device.is_open:
            self._fail_unavailable(job)
            return
        arguments = job.arguments
        if not _unchanging(arguments):      # integers and bytes the pipe carries as they are
            try:
                arguments = tuple(_plain(argument) for argument in arguments)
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
            DeviceUnavailable(unavailable_text(self.device.path, self._supervisor.state.reason or "closed")))
        self._metrics.count_exchange(job.operation, "unavailable")

    def _receive(self) -> None:
        """The line process's answers, as they come (a reader on its pipe)."""
        try:
            messages = self.device.line.receive()
        except (EOFError, OSError):
            self._line_lost("the line process exited")
            return
        for message in messages:
            self._take(message)
        self._hand_on()

    def _take(self, message: tuple) -> None:
        kind = message[0]
        if kind not in ("done", "failed"):
            return              # the answer to a close sent after a hang-up
        job, started = self._in_flight.pop(message[1])
        if kind == "done":
            _, _, result, seconds = message
            outcome = "BUSY" if OPERATIONS[job.operation].is_send and result == pyvelk.RS485.BUSY else "ok"
            self._exchange_log.record(job, started, seconds, result, None, outcome)
            if not job.future.cancelled():
                job.future.set_result(result)
            return
        _, _, name, text, seconds = message
        if name == UNAVAILABLE:
            self._fail_unavailable(job)
            return
        error = _error(name, text)
        outcome = "fatal" if name == "ErrFatal" else text if name == "ErrSignal" else "error"
        self._exchange_log.record(job, started, seconds, None, f"{name}: {text}", outcome)
        if not job.future.cancelled():
            job.future.set_exception(error)
        # An interrupted wait is the caller's signal, not the device's failure.
        if name == "ErrFatal" and text != os.strerror(errno.EINTR):
            self._supervisor.lose_device(text)

    def _line_lost(self, reason: str) -> None:
        loop = asyncio.get_running_loop()
        loop.remove_reader(self.device.line.fileno())
        self._supervisor.lose_device(reason)
        for job, _ in self._in_flight.values():
            if not job.future.done():
                job.future.set_exception(DeviceUnavailable(unavailable_text(self.device.path, reason)))
        self._in_flight.clear()
        self.device.restart_line()
        loop.add_reader(self.device.line.fileno(), self._receive)
        self._hand_on()         # what waits now fails at once, the device being away
