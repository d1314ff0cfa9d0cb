"""Where a service listens, and how the pyvelk tool finds the service that
holds a device.

The default socket is ``DIR/NAME.sock``, NAME the device file's name
(``ttyUSB0``) and DIR the first of: ``$RUNTIME_DIRECTORY`` (systemd's
``RuntimeDirectory=``), ``/run/pyvelk`` for root, ``$XDG_RUNTIME_DIR/pyvelk``,
``/tmp/pyvelk-UID``.

In the first of those directories the service leaves a note named after
the device's number (``device-188-0.json``): the device's path, the
service's pid and its URLs. ``find_service`` reads the note of a device's
number from each directory and takes it only when its pid is the process
holding the device's lock, so a note left by a service that died is never
taken.

``/tmp`` is everyone's: another user may make ``/tmp/pyvelk-UID`` before the
service does, and plant links in it. So the service makes its directory
with mode 0700 (0755 for ``/run/pyvelk``, whose socket is for a group) and
refuses one that is a symbolic link, another user's, or writable by group
or others; it writes the note under a temporary name it creates itself
(O_EXCL, O_NOFOLLOW) and renames it into place. A reader trusts a note only
from a directory and a file that pass the same checks, and only when the
Unix socket it names is served by the process it names (SO_PEERCRED).
"""

import dataclasses
import json
import os
import socket
import stat
import struct
import urllib.parse

from .devicelock import holder

# Written by group or others: whoever may do that may rewrite the note.
_SHARED_WRITE = stat.S_IWGRP | stat.S_IWOTH
# A note is a few hundred bytes; more is not one.
_NOTE_LIMIT = 1 << 16


class UnsafeDirectory(Exception):
    """The runtime directory could be changed by another user."""


@dataclasses.dataclass(frozen=True)
class Note:
    """What a service's note says: where it listens, and its pid."""

    url: str
    pid: int


def runtime_dirs() -> list[str]:
    found = []
    if os.environ.get("RUNTIME_DIRECTORY"):
        found.append(os.environ["RUNTIME_DIRECTORY"].split(":")[0])
    found.append("/run/pyvelk")
    if os.environ.get("XDG_RUNTIME_DIR"):
        found.append(os.path.join(os.environ["XDG_RUNTIME_DIR"], "pyvelk"))
    found.append(f"/tmp/pyvelk-{os.getuid()}")
    return list(dict.fromkeys(found))


def default_dir() -> str:
    if os.environ.get("RUNTIME_DIRECTORY"):
        return os.environ["RUNTIME_DIRECTORY"].split(":")[0]
    if os.getuid() == 0:
        return "/run/pyvelk"
    if os.environ.get("XDG_RUNTIME_DIR"):
        return os.path.join(os.environ["XDG_RUNTIME_DIR"], "pyvelk")
    return f"/tmp/pyvelk-{os.getuid()}"


def _directory_mode(directory: str) -> int:
    # Clients in the service's group reach its socket in /run/pyvelk; a
    # user's own directory is for that user alone.
    return 0o755 if directory == "/run/pyvelk" else 0o700


def _refusal(path: str, status: os.stat_result, owners: set[int]) -> str | None:
    """Why a directory or note with this status could be another user's doing, or None."""
    if status.st_uid not in owners:
        return f"{path} belongs to another user (uid {status.st_uid})"
    if status.st_mode & _SHARED_WRITE:
        return f"{path} may be written by other users (mode {stat.S_IMODE(status.st_mode):04o})"
    return None


def _open_directory(path: str) -> int:
    # O_NOFOLLOW: a symbolic link is refused, not followed; the checks are
    # then made on the descriptor, so the path cannot be swapped after them.
    return os.open(path, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC)


def service_dir() -> int:
    """The default directory, made if missing and checked, as a descriptor
    (the caller closes it); raises UnsafeDirectory with the reason."""
    directory = default_dir()
    try:
        os.mkdir(directory, _directory_mode(directory))
    except FileExistsError:
        pass
    except OSError as error:
        raise UnsafeDirectory(f"cannot make {directory}: {error.strerror}") from None
    # What the user can do: in sticky /tmp another user's entry is for root to remove.
    elsewhere = "set XDG_RUNTIME_DIR, or have it removed"
    try:
        fd = _open_directory(directory)
    except OSError as error:
        if os.path.islink(directory):
            raise UnsafeDirectory(f"{directory} is a symbolic link; {elsewhere}") from None
        raise UnsafeDirectory(f"{directory}: {error.strerror}") from None
    status = os.fstat(fd)
    reason = _refusal(directory, status, {os.geteuid()})
    if reason:
        os.close(fd)
        remedy = elsewhere if status.st_uid != os.geteuid() else "chmod go-w it, or set XDG_RUNTIME_DIR"
        raise UnsafeDirectory(f"{reason}; {remedy}")
    return fd


def default_socket(device: str) -> str:
    return os.path.join(default_dir(), os.path.basename(device.rstrip("/")) + ".sock")


def unix_url(path: str) -> str:
    return f"unix:{os.path.abspath(path)}"


def _note_name(rdev: int) -> str:
    return f"device-{os.major(rdev)}-{os.minor(rdev)}.json"


def write_note(device: str, urls: list[str]) -> str:
    """Leaves the note in the default directory; returns its path.

    Raises UnsafeDirectory when the directory fails its checks."""
    rdev = os.stat(device).st_rdev
    name = _note_name(rdev)
    body = json.dumps({"device": device, "realpath": os.path.realpath(device), "rdev": rdev,
                       "pid": os.getpid(), "urls": urls})
    temporary = f"{name}.{os.getpid()}.tmp"
    directory = service_dir()
    try:
        # One left by a process of this pid that died; the directory is ours.
        try:
            os.unlink(temporary, dir_fd=directory)
        except FileNotFoundError:
            pass
        fd = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC,
                     0o644, dir_fd=directory)
        with open(fd, "w", encoding="utf-8") as file:
            file.write(body)
        os.replace(temporary, name, src_dir_fd=directory, dst_dir_fd=directory)
    finally:
        os.close(directory)
    return os.path.join(default_dir(), name)


def _trusted_owners(directory: str, status: os.stat_result) -> set[int]:
    """Who may own a directory the caller reads notes from: the caller and
    root; and whoever root gave it to in a directory only root may change
    (systemd's RuntimeDirectory= in /run). /tmp, which everyone may write,
    is no such directory."""
    owners = {os.geteuid(), 0}
    try:
        parent = os.stat(os.path.dirname(os.path.abspath(directory)))
    except OSError:
        return owners
    if parent.st_uid == 0 and not parent.st_mode & _SHARED_WRITE:
        owners.add(status.st_uid)
    return owners


def _read_note(directory: str, name: str):
    """The note's contents if the directory and the file pass the checks, else None."""
    try:
        directory_fd = _open_directory(directory)
    except OSError:
        return None
    try:
        status = os.fstat(directory_fd)
        owners = _trusted_owners(directory, status)
        if _refusal(directory, status, owners):
            return None
        fd = os.open(name, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC, dir_fd=directory_fd)
        with open(fd, "rb") as file:
            note_status = os.fstat(file.fileno())
            if not stat.S_ISREG(note_status.st_mode) or _refusal(name, note_status, owners):
                return None
            return json.loads(file.read(_NOTE_LIMIT))
    except (OSError, ValueError):
        return None
    finally:
        os.close(directory_fd)


def peer_pid(sock: socket.socket) -> int:
    """The pid of the process serving a connected Unix socket (the one that
    listened on it), as the kernel tells it."""
    credentials = sock.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED, struct.calcsize("3i"))
    return struct.unpack("3i", credentials)[0]


def _served_by(path: str, pid: int) -> bool:
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as probe:
        probe.settimeout(5)
        try:
            probe.connect(path)
            return peer_pid(probe) == pid
        except OSError:
            return False


def find_note(device: str) -> Note | None:
    """The note of the running service that holds device, if one is to be
    trusted: from a directory and a file no other user could have changed,
    naming the process that holds the device's lock. A client connecting
    to note.url checks that its socket is served by note.pid."""
    try:
        rdev = os.stat(device).st_rdev
    except OSError:
        return None
    locker = holder(device)
    if locker is None:
        return None
    for directory in runtime_dirs():
        note = _read_note(directory, _note_name(rdev))
        if not (isinstance(note, dict) and note.get("rdev") == rdev and note.get("pid") == locker.pid):
            continue
        urls = note.get("urls")
        # The first URL is the Unix socket, the one whose server can be told.
        if isinstance(urls, list) and urls and isinstance(urls[0], str) and urls[0].startswith("unix:"):
            try:
                parse_url(urls[0])
            except ValueError:
                continue
            return Note(urls[0], locker.pid)
    return None


def find_service(device: str) -> str | None:
    """The URL of the running service that holds device, if there is one
    whose note is trusted and whose socket that process serves."""
    note = find_note(device)
    if note is None or not _served_by(parse_url(note.url)[1], note.pid):
        return None
    return note.url


def parse_url(url: str) -> tuple[str, str]:
    """("unix", PATH) or ("tcp", "HOST:PORT") from a service URL."""
    if url.startswith("unix:"):
        path = urllib.parse.unquote(url.removeprefix("unix:"))
        if path.startswith("//"):
            path = path[2:]
        if not path:
            raise ValueError(f"{url!r}: a unix: URL names the socket, e.g. unix:/run/pyvelk/ttyUSB0.sock")
        return "unix", path
    parts = urllib.parse.urlsplit(url)
    if parts.scheme in ("http", "ws") and parts.netloc:
        return "tcp", parts.netloc
    raise ValueError(f"{url!r} is not a service URL: give unix:PATH or http://HOST:PORT")


def is_service_url(text: str) -> bool:
    try:
        parse_url(text)
    except ValueError:
        return False
    return True
