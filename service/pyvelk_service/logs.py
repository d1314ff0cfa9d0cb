"""The service's own log: one line per event, through Python's logging, on
standard error.

Formats (``--log-format``):

- ``text``: ``2027-01-02 13:52:45 WARNING device lost: /dev/ttyUSB0: ...``
- ``json``: one JSON object per line, for log collectors: ``time`` (ISO
  8601, UTC), ``level``, ``logger``, ``message``, and the event's own
  fields (``event``, ``device``, ``reason``, ...).
- ``journal``: the message behind its syslog priority, ``<4>device lost:
  ...``, which journald reads as the line's priority (``SyslogLevelPrefix=``,
  on by default) and which carries its own time stamps. Chosen by itself
  when standard error is the journal (systemd's ``JOURNAL_STREAM``).

Events are logged under ``pyvelk_service.*`` at INFO and above; other
libraries' (uvicorn's among them) at WARNING and above.

Refusals that a client can repeat at will (a bad token, too many
connections) go through ``RateLimited``, so that a client cannot flood
the log::

    refusals = logs.RateLimited(logging.getLogger("pyvelk_service.clients"))
    refusals.warning("bad token", "refused %s: the token does not match", client)

The first of each key is logged at once; the same key again within a
minute is only counted, and the next one after it says how many there were.
"""

from __future__ import annotations

import collections
import datetime
import json
import logging
import os
import sys
import time
from collections.abc import Callable, Iterable

FORMATS = ("text", "json", "journal")
# syslog priorities (sd-daemon(3)) of logging's levels.
PRIORITIES = ((logging.CRITICAL, 2), (logging.ERROR, 3), (logging.WARNING, 4), (logging.INFO, 6))
DEBUG_PRIORITY = 7
SUMMARY_INTERVAL_S = 60.0

_STANDARD_ATTRIBUTES = frozenset(vars(logging.LogRecord("", 0, "", 0, "", (), None))) | {"message", "asctime"}


def priority(level: int) -> int:
    return next((number for floor, number in PRIORITIES if level >= floor), DEBUG_PRIORITY)


def fields(record: logging.LogRecord) -> dict:
    """The event's own fields: what the call gave as ``extra``."""
    return {key: value for key, value in vars(record).items() if key not in _STANDARD_ATTRIBUTES}


class JsonFormatter(logging.Formatter):
    def format(self, record: logging.LogRecord) -> str:
        document = {"time": datetime.datetime.fromtimestamp(record.created, datetime.UTC)
                    .isoformat(timespec="milliseconds"),
                    "level": record.levelname.lower(), "logger": record.name, "message": record.getMessage()}
        document.update(fields(record))
        if record.exc_info:
            document["exception"] = self.formatException(record.exc_info)
        return json.dumps(document, ensure_ascii=False, default=str)


class JournalFormatter(logging.Formatter):
    def format(self, record: logging.LogRecord) -> str:
        prefix = f"<{priority(record.levelno)}>"
        # journald takes each line on its own: a traceback's lines keep the priority.
        return "\n".join(prefix + line for line in super().format(record).splitlines())


def stream_is_journal(stream) -> bool:
    """Whether stream is the journal's, as systemd's JOURNAL_STREAM (DEVICE:INODE) names it."""
    device, _, inode = os.environ.get("JOURNAL_STREAM", "").partition(":")
    try:
        status = os.fstat(stream.fileno())
        return (status.st_dev, status.st_ino) == (int(device), int(inode))
    except (ValueError, OSError, AttributeError):
        return False


def formatter(log_format: str) -> logging.Formatter:
    if log_format == "json":
        return JsonFormatter()
    if log_format == "journal":
        return JournalFormatter("%(message)s")
    return logging.Formatter("%(asctime)s %(levelname)s %(message)s", "%Y-%m-%d %H:%M:%S")


class _Handler(logging.StreamHandler):
    """The handler setup() installs, told apart from any other on the root logger."""


def setup(log_format: str | None = None, stream=None) -> str:
    """Sends the log to stream (standard error) in log_format (by default
    journal when stderr is the journal, else text); returns the format."""
    stream = stream or sys.stderr
    log_format = log_format or ("journal" if stream_is_journal(stream) else "text")
    root = logging.getLogger()
    for handler in [handler for handler in root.handlers if isinstance(handler, _Handler)]:
        root.removeHandler(handler)
    handler = _Handler(stream)
    handler.setFormatter(formatter(log_format))
    root.addHandler(handler)
    root.setLevel(logging.WARNING)
    logging.getLogger("pyvelk_service").setLevel(logging.INFO)
    return log_format


def duration(seconds: float) -> str:
    """Seconds as a person reads them: 0.4 s, 12 s, 3 min 5 s, 2 h 10 min."""
    if seconds < 10:
        return f"{seconds:.1f} s"
    whole = round(seconds)
    if whole < 60:
        return f"{whole} s"
    if whole < 3600:
        return f"{whole // 60} min {whole % 60} s"
    return f"{whole // 3600} h {whole % 3600 // 60} min"


def config_loaded(path: str, values: Iterable) -> None:
    """The config's line at start: the file and the values it polls."""
    values = list(values)
    polled = "; ".join(f"{value.name} ({value.kind} at 0x{value.address:02x}/0x{value.command:02x} "
                       f"every {value.interval:g} s)" for value in values)
    logging.getLogger("pyvelk_service.config").info(
        "config %s loaded: %s", path,
        f"polls {len(values)} value{'s' if len(values) != 1 else ''}: {polled}" if values else "polls no values",
        extra={"event": "config_loaded", "config": path, "values": [value.name for value in values]})


class DeviceLog:
    """The device's comings and goings as log lines: lost (with the reason),
    the first failed reopen, then at most one summary a minute while it
    stays away, and back (with how long it was away)."""

    def __init__(self, path: str, clock: Callable[[], float] = time.monotonic,
                 interval: float = SUMMARY_INTERVAL_S) -> None:
        self.path = path
        self._clock = clock
        self._interval = interval
        self._log = logging.getLogger("pyvelk_service.device")
        self._lost_at: float | None = None
        self._attempts = 0
        self._summarised_at: float | None = None
        self._since_summary: collections.Counter[str] = collections.Counter()

    def lost(self, reason: str) -> None:
        self._lost_at = self._clock()
        self._attempts, self._summarised_at = 0, None
        self._since_summary.clear()
        self._log.warning("device lost: %s: %s; trying to open it again every second", self.path, reason,
                          extra={"event": "device_lost", "device": self.path, "reason": reason})

    def reopen_failed(self, reason: str) -> None:
        if self._lost_at is None:
            return
        self._attempts += 1
        now = self._clock()
        if self._summarised_at is None:
            self._summarised_at = now
            self._log.warning("device: cannot open %s again: %s; still trying every second", self.path, reason,
                              extra={"event": "device_reopen_failed", "device": self.path, "reason": reason,
                                     "attempts": self._attempts})
            return
        self._since_summary[reason] += 1
        if now - self._summarised_at < self._interval:
            return
        failures = sum(self._since_summary.values())
        reasons = ", ".join(f"{text} ×{count}" for text, count in self._since_summary.most_common())
        self._log.warning("device still unavailable: %s, away %s; %d attempts to open it in the last %s "
                          "failed (%s)", self.path, duration(now - self._lost_at), failures,
                          duration(now - self._summarised_at), reasons,
                          extra={"event": "device_still_unavailable", "device": self.path,
                                 "away_s": round(now - self._lost_at, 3), "attempts": self._attempts,
                                 "reasons": dict(self._since_summary)})
        self._summarised_at = now
        self._since_summary.clear()

    def back(self) -> None:
        if self._lost_at is None:
            return
        away = self._clock() - self._lost_at
        self._log.info("device back: %s after %s away (%d failed attempts to open it)",
                       self.path, duration(away), self._attempts,
                       extra={"event": "device_back", "device": self.path, "away_s": round(away, 3),
                              "attempts": self._attempts})
        self._lost_at = None


class RateLimited:
    """A logger's lines, at most one per key a minute (see the module's docstring)."""

    KEYS_KEPT = 256     # keys come from clients' doings: their number is bounded

    def __init__(self, logger: logging.Logger, interval: float = SUMMARY_INTERVAL_S,
                 clock: Callable[[], float] = time.monotonic) -> None:
        self.logger = logger
        self._interval = interval
        self._clock = clock
        # key -> (when it was last logged, how many since were not)
        self._keys: collections.OrderedDict[str, list] = collections.OrderedDict()

    def log(self, level: int, key: str, message: str, *arguments, **options) -> bool:
        """Logs message (as logger.log does) unless key was logged within the
        interval; returns whether it was logged."""
        now = self._clock()
        entry = self._keys.get(key)
        if entry is not None and now - entry[0] < self._interval:
            entry[1] += 1
            return False
        suppressed = entry[1] if entry is not None else 0
        self._keys[key] = [now, 0]
        self._keys.move_to_end(key)
        while len(self._keys) > self.KEYS_KEPT:
            self._keys.popitem(last=False)
        if suppressed:
            message += f" (and {suppressed} more like it in the last {duration(now - entry[0])}, not logged)"
        extra = dict(options.pop("extra", None) or {}, suppressed=suppressed)
        self.logger.log(level, message, *arguments, extra=extra, **options)
        return True

    def warning(self, key: str, message: str, *arguments, **options) -> bool:
        return self.log(logging.WARNING, key, message, *arguments, **options)

    def info(self, key: str, message: str, *arguments, **options) -> bool:
        return self.log(logging.INFO, key, message, *arguments, **options)
