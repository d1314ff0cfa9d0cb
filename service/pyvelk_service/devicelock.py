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

# A holder's command line is cut to this many characters in messages.
COMMAND_SHOWN = 80


@dataclasses.dataclass(frozen=True)
class Holder:
    """The process that holds a device's lock."""

    pid: int
    command: str        # its command line, "" when it cannot be read

    def __str__(self) -> str:
        if not self.command:
            return f"pid {self.pid}"
        shown = self.command if len(self.command) <= COMMAND_SHOWN else self.command[:COMMAND_SHOWN - 1] + "…"
        return f"pid {self.pid} ({shown})"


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
    if not words or not words[0]:
        return ""
    words[0] = os.path.basename(words[0])
    # A console script runs as "python .../bin/pyvelk ask ...": name the
    # script; "python -m pyvelk_cli ask ..." names the package.
    if len(words) > 1 and words[0].startswith(b"python"):
        if words[1] == b"-m" and len(words) > 2:
            words = words[2:]
        else:
            words = [os.path.basename(words[1]), *words[2:]]
    # One line, whatever the arguments hold.
    return " ".join(b" ".join(words).decode(errors="replace").split())


def _lock_key(status: os.stat_result) -> str:
    # /proc/locks names a file as MAJOR:MINOR:INODE of the file system
    # entry, in the kernel's "%02x:%02x:%lu".
    return f"{os.major(status.st_dev):02x}:{os.minor(status.st_dev):02x}:{status.st_ino}"


def _holder_of(status: os.stat_result) -> Holder | None:
    try:
        with open("/proc/locks", encoding="ascii", errors="replace") as file:
            lines = file.readlines()
    except OSError:
        return None
    wanted = _lock_key(status)
    for line in lines:
        fields = line.split()
        # "1: FLOCK  ADVISORY  WRITE 1234 00:05:87 0 EOF"; blocked waiters
        # have "->" after the number, so their fields do not line up here.
        if len(fields) >= 6 and fields[1] == "FLOCK" and fields[5] == wanted:
            try:
                pid = int(fields[4])
            except ValueError:
                continue
            # A lock whose owner lies outside this pid namespace shows as -1.
            if pid <= 0:
                return None
            return Holder(pid, _command_line(pid))
    return None


def holder(path: str) -> Holder | None:
    """The process holding a flock on the device file, if any."""
    try:
        status = os.stat(path)
    except OSError:
        return None
    return _holder_of(status)


class DeviceLock:
    """Holds the device's exclusive lock from construction until close().

    Raises DeviceInUse at once when another process holds it, and OSError
    when the device file cannot be opened."""

    def __init__(self, path: str):
        self.path = path
        self._fd: int | None = None
        # O_NONBLOCK: the open must not wait for a modem's carrier; the
        # descriptor is only ever used for the lock.
        fd = os.open(path, os.O_RDONLY | os.O_NOCTTY | os.O_NONBLOCK | os.O_CLOEXEC)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError as error:
            # The holder is looked up through the descriptor, so that a
            # link renamed meanwhile still names the file that was locked.
            status = os.fstat(fd)
            os.close(fd)
            if error.errno in (errno.EWOULDBLOCK, errno.EAGAIN):
                raise DeviceInUse(path, _holder_of(status)) from None
            raise
        self._fd = fd

    @property
    def locked(self) -> bool:
        return self._fd is not None

    def fileno(self) -> int:
        """The locked descriptor (open read-only, only for the lock and fstat)."""
        if self._fd is None:
            raise ValueError("the lock is closed")
        return self._fd

    def close(self) -> None:
        if self._fd is not None:
            fd, self._fd = self._fd, None
            os.close(fd)

    def __enter__(self) -> DeviceLock:
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()

    def __del__(self) -> None:
        self.close()
