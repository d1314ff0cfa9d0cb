"""The exchange log: each exchange that reached the line, numbered, kept
among the last ones, published to subscribers and counted in the metrics."""

from __future__ import annotations

import collections

from . import events
from .fair_queue import _Job
from .metrics import Metrics
from .operations import OPERATIONS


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


class ExchangeLog:
    """The last ``length`` exchanges (``entries``) and how many there were (``sequence``)."""

    def __init__(self, length: int, hub: events.EventHub, metrics: Metrics) -> None:
        self.entries: collections.deque[events.LogEntry] = collections.deque(maxlen=length)
        self.sequence = 0
        self._events = hub
        self._metrics = metrics

    def record(self, job: _Job, started: float, duration: float, answer, error, outcome) -> None:
        """The exchange into the log, its subscribers and the metrics."""
        self.sequence += 1
        address, request = _logged_request(job.operation, job.arguments)
        entry = events.LogEntry(self.sequence, started, job.client, job.operation,
                                address, request, answer, error, duration)
        self.entries.append(entry)
        self._events.publish(entry)
        self._metrics.count_exchange(job.operation, outcome, duration)
