"""The pseudo-terminal the emulator serves on, and the lock that guards its link."""

import fcntl
import os
import tty
from typing import Self


class LinkError(Exception):
    """A link path the emulator may not use; the text names the path."""


class Pty:
    """A pseudo-terminal pair with its slave raw, and optionally a symlink to
    the slave. The slave stays open here as well, so the master never sees a
    hang-up while no client has the tty open.

    A link is guarded by the lock file beside it (PATH.lock), locked for the
    life of the emulator: a link whose lock is free was left by an emulator
    that no longer runs and is replaced; one whose lock is held is refused.
    """

    def __init__(self, link: str | os.PathLike[str] | None = None) -> None:
        self.link: str | None = None
        self.lock_fd = -1
        self.lock_path: str | None = None
        self.master, self.slave = os.openpty()
        try:
            tty.setraw(self.slave)
            os.set_blocking(self.master, False)
            self.tty = os.ttyname(self.slave)
            if link is not None:
                self._take_link(os.fspath(link))
        except BaseException:
            self.close()
            raise

    def _take_link(self, link):
        try:
            if os.path.lexists(link) and not os.path.islink(link):
                raise LinkError(f"{link} exists and is not a symlink")
            self.lock_fd = _lock_beside(link)
            self.lock_path = _lock_path(link)
            if os.path.islink(link):
                os.unlink(link)
            elif os.path.lexists(link):
                raise LinkError(f"{link} exists and is not a symlink")
            os.symlink(self.tty, link)
        except OSError as error:
            raise LinkError(f"{link}: {error.strerror}") from None
        self.link = link

    @property
    def path(self) -> str:
        return self.link or self.tty

    def remove_link(self) -> None:
        """Removes the link (if it still points here) and its lock file; the
        lock itself is held until close."""
        if self.link is not None:
            try:
                if os.readlink(self.link) == self.tty:
                    os.unlink(self.link)
            except OSError:
                pass
        if self.lock_path is not None:
            # Removed while still locked, so that no other emulator can take
            # the lock on a file that is about to go.
            try:
                os.unlink(self.lock_path)
            except OSError:
                pass

    def close(self) -> None:
        self.remove_link()
        if self.lock_fd >= 0:
            os.close(self.lock_fd)
        self.link = self.lock_path = None
        self.lock_fd = -1
        for fd in (self.master, self.slave):
            if fd >= 0:
                os.close(fd)
        self.master = self.slave = -1

    def __enter__(self) -> Self:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()


def _lock_path(link):
    return link + ".lock"


def _lock_beside(link):
    """Descriptor of the locked lock file of link, with this process's id in it."""
    path = _lock_path(link)
    while True:
        fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o644)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            holder = os.read(fd, 32).decode(errors="replace").strip()
            os.close(fd)
            pid = f" (pid {holder})" if holder.isdigit() else ""
            raise LinkError(f"{link} is held by a running emulator{pid}") from None
        except BaseException:
            os.close(fd)
            raise
        # An emulator that stopped meanwhile may have removed the file this
        # lock is on; a lock on a file no longer at the path guards nothing.
        try:
            current = os.stat(path)
        except FileNotFoundError:
            current = None
        locked = os.fstat(fd)
        if current is not None and (current.st_dev, current.st_ino) == (locked.st_dev, locked.st_ino):
            break
        os.close(fd)
    try:
        os.ftruncate(fd, 0)
        os.write(fd, f"{os.getpid()}\n".encode())
    except BaseException:
        os.close(fd)
        raise
    return fd
