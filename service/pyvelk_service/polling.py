"""The polled values: each value of the config asked for at its interval
as the client "poll", its latest reading and recent history kept, published
and set in the metrics."""

from __future__ import annotations

import asyncio
import collections
import dataclasses
import time
from collections.abc import Awaitable, Callable

import pyvelk

from . import events
from .config import PolledValue
from .device import DeviceUnavailable
from .metrics import Metrics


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


class Poller:
    """Polls value records through exchange (the service's), one task each."""

    def __init__(self, exchange: Callable[..., Awaitable], hub: events.EventHub, metrics: Metrics) -> None:
        self._exchange = exchange
        self._events = hub
        self._metrics = metrics

    async def poll(self, record: ValueRecord) -> None:
        spec = record.spec
        loop = asyncio.get_running_loop()
        due = loop.time()
        while True:
            error_text = None
            try:
                raw = await self._exchange(spec.operation, spec.address, spec.command, client="poll")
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
        self._metrics.polls.labels(spec.name, outcome).inc()
        if outcome == "ok":
            if not isinstance(value, str):
                self._metrics.value.labels(spec.name, spec.unit or "").set(value)
        else:
            record.failures[outcome] += 1
        self._events.publish(update)
