"""What happens in the service, pushed to whoever listens in-process.

Three kinds of event, each a frozen dataclass with a ``kind`` and ``as_json()``:

- ``ValueUpdate`` ("value"): a polled value was read, or its poll failed.
- ``LogEntry`` ("log"): an exchange ended, whoever asked for it.
- ``DeviceState`` ("state"): the device was opened, or became unavailable.

Subscribe through ``Service.events``::

    with service.events.subscribe("value", "state") as subscription:
        async for event in subscription:
            ...

A subscription holds a bounded queue: a subscriber that falls behind loses
its oldest events, never holds up the line, and ``subscription.dropped``
counts what it lost. Publishing never blocks and never raises. A
subscription stays registered until it is closed (``close()``, or the end of
its ``with``), whether or not anything iterates it; ``len(service.events)``
counts those registered.
"""

from __future__ import annotations

import asyncio
import collections
import dataclasses

KINDS = ("value", "log", "state")


@dataclasses.dataclass(frozen=True)
class ValueUpdate:
    name: str
    time: float                  # seconds since the epoch
    value: float | int | str | None   # scaled; hex for data; None when the poll failed
    raw: int | str | None        # as the module answered (hex for data)
    unit: str | None
    outcome: str                 # "ok", a signal's name ("DSC"), "unavailable" or "error"
    error: str | None = None     # the failure's text when outcome is not "ok"
    kind: str = dataclasses.field(default="value", init=False)

    def as_json(self) -> dict:
        return dataclasses.asdict(self)


@dataclasses.dataclass(frozen=True)
class LogEntry:
    sequence: int                # counts every exchange since the service started
    time: float                  # when the exchange started
    client: str
    operation: str
    address: int | None          # None for askRaw
    request: str                 # the payload in hex, as the line carries it before its checksum
    answer: str | None           # the result (a number, or hex for blocks), None when it failed
    error: str | None            # "ErrSignal: DSC", "ErrFatal: ...", None when it succeeded
    duration: float              # seconds on the line
    kind: str = dataclasses.field(default="log", init=False)

    def as_json(self) -> dict:
        return dataclasses.asdict(self)


@dataclasses.dataclass(frozen=True)
class DeviceState:
    state: str                   # "open" or "unavailable"
    time: float
    reason: str | None           # why it is unavailable
    kind: str = dataclasses.field(default="state", init=False)

    def as_json(self) -> dict:
        return dataclasses.asdict(self)


Event = ValueUpdate | LogEntry | DeviceState


class Subscription:
    """Events of the chosen kinds, oldest first; iterate it with async for."""

    def __init__(self, hub: EventHub, kinds: frozenset[str], limit: int):
        self._hub = hub
        self.kinds = kinds
        self._queue: collections.deque[Event] = collections.deque(maxlen=limit)
        self._waiter = asyncio.Event()
        self.dropped = 0

    def _offer(self, event: Event) -> None:
        if len(self._queue) == self._queue.maxlen:
            self.dropped += 1
        self._queue.append(event)
        self._waiter.set()

    async def get(self) -> Event:
        while not self._queue:
            self._waiter.clear()
            await self._waiter.wait()
        return self._queue.popleft()

    def drain(self) -> list[Event]:
        """Every event waiting now, oldest first, without waiting for more."""
        taken = list(self._queue)
        self._queue.clear()
        return taken

    def __aiter__(self):
        return self

    async def __anext__(self) -> Event:
        return await self.get()

    def close(self) -> None:
        """Unregisters it; closing it again does nothing."""
        self._hub._subscriptions.discard(self)

    def __enter__(self) -> Subscription:
        return self

    def __exit__(self, *exc_info) -> None:
        self.close()


class EventHub:
    def __init__(self) -> None:
        self._subscriptions: set[Subscription] = set()

    def __len__(self) -> int:
        return len(self._subscriptions)

    def subscribe(self, *kinds: str, limit: int = 1000) -> Subscription:
        """A new subscription to the given kinds (all when none is given)."""
        unknown = set(kinds) - set(KINDS)
        if unknown:
            raise ValueError(f"unknown event kinds {sorted(unknown)}; known: {', '.join(KINDS)}")
        subscription = Subscription(self, frozenset(kinds or KINDS), limit)
        self._subscriptions.add(subscription)
        return subscription

    def publish(self, event: Event) -> None:
        for subscription in tuple(self._subscriptions):
            if event.kind in subscription.kinds:
                subscription._offer(event)
