"""The bus device as the service holds it: its lock and a watch for
hang-ups in this process, its link in the line process
(``pyvelk_service.line``), and the line process's errors as this process's
exceptions. ``pyvelk_service.supervision`` keeps it open."""

from __future__ import annotations

import os
import select

import pyvelk

from .devicelock import DeviceInUse, DeviceLock
from .line import LineProcess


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


def describe_open_failure(error: BaseException) -> str:
    if isinstance(error, DeviceInUse):
        return str(error).removeprefix(f"{error.path} ")
    if isinstance(error, OSError):
        return error.strerror or str(error)
    if isinstance(error, EOFError):
        return "the line process exited"
    return str(error)
