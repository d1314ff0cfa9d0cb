"""An exclusive advisory lock on a bus device.

Every program of this distribution that drives a line (the ``pyvelk`` tool and
the bus service) holds it for its whole run, so that two of them never swap
each other's answers. It is flock(2) on the device's inode, the lock that
pyserial's exclusive mode and miniterm take, so they see it too. The module
``pyvelk`` itself takes no lock.
"""

from __future__ import annotations

import dataclasses
import errno
import fcntl
import os


@dataclasses.dataclass(frozen=True)
class Holder:
    """The process that holds a device's lock."""

    pid: int
    command: str        # its command line, "" when it cannot be read

    def __str__(self) -> str:
        return f"pid {self.pid} ({self.command})" if self.command else f"pid {self.pid}"


class DeviceInUse(Exception):
    """The device is locked by another process."""

    def __init__(self, path: str, holder: Holder | None):
        self.path = path
        self.holder = holder
        by = f" by {holder}" if holder else " by another process"
        super().__init__(f"{path} is in use{by}")


def _command_line(pid: int) -> str:
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as file:
            words = file.read().rstrip(b"\0").split(b"\0")
    except OSError:
        return ""
    if words and words[0]:
        words[0] = os.path.basename(words[0])
    # A console script runs as "python .../bin/pyvelk ask ...": name the script.
    if len(words) > 1 and words[0].startswith(b"python"):
        words = [os.path.basename(words[1]), *words[2:]]
    return b" ".join(words).decode(errors="replace")


def holder(path: str) -> Holder | None:
    """The process holding a flock on the device file, if any.

    Read from /proc/locks, which names a lock's file by the device and inode
    of the file system entry it stands for."""
    try:
        status = os.stat(path)
        with open("/proc/locks", encoding="ascii", errors="replace") as file:
            lines = file.readlines()
    except OSError:
        return None
    wanted = f"{os.major(status.st_dev):02x}:{os.minor(status.st_dev):02x}:{status.st_ino}"
    for line in lines:
        fields = line.split()
        # "1: FLOCK  ADVISORY  WRITE 1234 00:05:87 0 EOF"; blocked waiters start with "->".
        if len(fields) >= 6 and fields[1] == "FLOCK" and fields[5] == wanted:
            pid = int(fields[4])
            return Holder(pid, _command_line(pid))
    return None


class DeviceLock:
    """Holds the device's exclusive lock from construction until close().

    Raises DeviceInUse at once when another process holds it, and OSError
    when the device file cannot be opened."""

    def __init__(self, path: str):
        self.path = path
        # O_NONBLOCK: the open must not wait for a modem's carrier; the
        # descriptor is only ever used for the lock.
        self._fd: int | None = os.open(path, os.O_RDONLY | os.O_NOCTTY | os.O_NONBLOCK | os.O_CLOEXEC)
        try:
            fcntl.flock(self._fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError as error:
            os.close(self._fd)
            self._fd = None
            if error.errno in (errno.EWOULDBLOCK, errno.EAGAIN):
                raise DeviceInUse(path, holder(path)) from None
            raise

    def close(self) -> None:
        if self._fd is not None:
            os.close(self._fd)
            self._fd = None

    def __enter__(self) -> DeviceLock:
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()

    def __del__(self) -> None:
        self.close()
