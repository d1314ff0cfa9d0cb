"""The service's core: the device, the line's queue, the polled values and
the exchange log, all on one asyncio event loop. ``Service`` wires them
together; each lives in a module of its own: ``device`` (the device and its
errors), ``supervision`` (its loss and reopening), ``fair_queue`` (the
waiting exchanges), ``turns`` (the line's turns and the line process's
answers), ``polling`` (the polled values), ``exchange_log`` (the record of
each exchange).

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
import time
from collections.abc import Awaitable, Callable

from . import events
from .config import Config
from .device import Device, DeviceUnavailable, describe_open_failure, unavailable_text
from .exchange_log import ExchangeLog, LoggedExchanges
from .fair_queue import FairQueue, Overloaded, _Job, overloaded_text
from .metrics import Metrics
from .polling import Poller, ValueRecord
from .supervision import REOPEN_INTERVAL_S, Supervisor
from .turns import LINE_DEPTH, MAX_WAITING, Turns

# Imported from here by the service's other modules, its extras and tests.
__all__ = ["LINE_DEPTH", "MAX_WAITING", "REOPEN_INTERVAL_S", "Device", "DeviceUnavailable", "FairQueue",
           "Overloaded", "Service", "ValueRecord", "_Job", "describe_open_failure", "overloaded_text",
           "unavailable_text"]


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
        self.events = events.EventHub()
        self.values = {spec.name: ValueRecord(spec, collections.deque(maxlen=self.config.history))
                       for spec in self.config.values}
        self.metrics = Metrics(self.queue_length,
                               lambda: self.device.is_open, lambda: len(self.events))
        self._exchange_log = ExchangeLog(self.config.log, self.events, self.metrics)
        self.log: LoggedExchanges = self._exchange_log.entries
        self._supervisor = Supervisor(self.device, self.events, self.metrics, lambda: self._turns.busy())
        self._turns = Turns(self.device, self._supervisor, self.metrics, self._exchange_log)
        self._poller = Poller(self.exchange, self.events, self.metrics)
        self.started_at = time.time()
        self.urls: list[str] = []                 # where clients reach it, set by main
        self._loop: asyncio.AbstractEventLoop | None = None
        self._task_factories: list[Callable[[], Awaitable[None]]] = []
        self._tasks: list[asyncio.Task] = []

    @property
    def state(self) -> events.DeviceState:
        """The device's state, as last published."""
        return self._supervisor.state

    def open(self) -> None:
        """Opens the device; raises what the open raised (DeviceInUse among them)."""
        self._supervisor.open()

    def queue_length(self) -> int:
        return self._turns.queue_length()

    async def exchange(self, operation: str, *arguments, client: str = "internal"):
        """Runs one exchange in its turn and returns its result (see the module's docstring)."""
        return await self.submit(operation, *arguments, client=client)

    def submit(self, operation: str, *arguments, client: str = "internal") -> asyncio.Future:
        """exchange() without a task of its own: the future of its result.
        Raises at once what is known at once (ValueError, DeviceUnavailable,
        Overloaded); cancelling the future takes the exchange out of the queue."""
        return self._turns.submit(operation, *arguments, client=client)

    def exchange_threadsafe(self, operation: str, *arguments, client: str = "internal", timeout=None):
        """exchange() for a thread other than the service's loop; blocks it for the result."""
        return asyncio.run_coroutine_threadsafe(
            self.exchange(operation, *arguments, client=client), self._loop).result(timeout)

    # -- start and stop --------------------------------------------------

    def add_task(self, factory: Callable[[], Awaitable[None]]) -> None:
        """Runs factory() as a task from start() until stop() (for extras)."""
        self._task_factories.append(factory)
        if self._loop is not None:
            self._tasks.append(self._loop.create_task(factory()))

    async def start(self) -> None:
        self._loop = asyncio.get_running_loop()
        self._turns.start(self._loop)
        coroutines = [self._supervisor.run()]
        coroutines += [self._poller.poll(record) for record in self.values.values()]
        coroutines += [factory() for factory in self._task_factories]
        self._tasks = [self._loop.create_task(coroutine) for coroutine in coroutines]

    async def stop(self) -> None:
        for task in self._tasks:
            task.cancel()
        await asyncio.gather(*self._tasks, return_exceptions=True)
        self._tasks = []
        self._turns.stop()
        self.device.close()
        self.device.line.stop()
        self._loop = None

    def info(self) -> dict:
        from . import __version__

        return {"version": __version__, "device": self.device.path, "rate": self.device.rate,
                "state": self.state.as_json(), "queue": self.queue_length(),
                "exchanges": self._exchange_log.sequence, "started": self.started_at, "urls": self.urls}
