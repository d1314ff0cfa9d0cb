"""The exchange log: each exchange that reached the line, numbered, kept
among the last ones, published to subscribers and counted in the metrics.
An exchange is kept as the values it ended with, and its entry is built
only when something reads it, or at once while anyone subscribes to events."""

from __future__ import annotations

import collections
import itertools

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


def _entry(kept) -> events.LogEntry:
    if type(kept) is not tuple:
        return kept
    sequence, started, client, operation, arguments, result, error, duration = kept
    address, request = _address_and_request(operation, arguments)
    answer = None if result is None else _answer_text(result)
    return events.LogEntry(sequence, started, client, operation, address, request, answer, error, duration)


def _unchanging(arguments: tuple) -> bool:
    """Whether the arguments stay as they are (a caller may change a bytearray it gave after the exchange)."""
    for argument in arguments:
        if type(argument) is not int and type(argument) is not bytes:
            return False
    return True


class LoggedExchanges:
    """The last exchanges as ``LogEntry``s, oldest first: iterated, counted
    with len(), indexed; each entry is built as it is read."""

    def __init__(self, kept: collections.deque) -> None:
        self._kept = kept

    def __len__(self) -> int:
        return len(self._kept)

    def __iter__(self):
        return map(_entry, self._kept)

    def __reversed__(self):
        return map(_entry, reversed(self._kept))

    def __getitem__(self, index: int) -> events.LogEntry:
        return _entry(self._kept[index])

    def last(self, limit: int, address: int | None = None) -> list[events.LogEntry]:
        """The last ``limit`` entries, oldest first, of one address (None: all)."""
        newest_first = reversed(self._kept)
        if address is not None:
            newest_first = (kept for kept in newest_first if _address(kept) == address)
        taken = [_entry(kept) for kept in itertools.islice(newest_first, limit)]
        taken.reverse()
        return taken


def _address(kept) -> int | None:
    if type(kept) is not tuple:
        return kept.address
    return _address_and_request(kept[3], kept[4])[0]


def _address_and_request(operation: str, arguments):
    # Arguments kept as given are a tuple; those that may change were kept
    # as the (address, request) pair found when the exchange ended.
    return _logged_request(operation, arguments) if type(arguments) is tuple else arguments


class ExchangeLog:
    """The last ``length`` exchanges (``entries``) and how many there were (``sequence``)."""

    def __init__(self, length: int, hub: events.EventHub, metrics: Metrics) -> None:
        self._kept: collections.deque = collections.deque(maxlen=length)
        self.entries = LoggedExchanges(self._kept)
        self.sequence = 0
        self._events = hub
        self._metrics = metrics

    def record(self, job: _Job, started: float, duration: float, result, error, outcome) -> None:
        """The exchange into the log, its subscribers and the metrics: its
        result (None when it failed) or its error's text."""
        self.sequence += 1
        # The arguments are kept for the entry to find its address and request
        # in; those that may change, as the pair (a list) found now.
        arguments = job.arguments
        if not _unchanging(arguments):
            arguments = list(_logged_request(job.operation, arguments))
        kept = (self.sequence, started, job.client, job.operation, arguments, result, error, duration)
        if len(self._events):
            kept = _entry(kept)
            self._events.publish(kept)
        self._kept.append(kept)
        self._metrics.count_exchange(job.operation, outcome, duration)
