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
"""

import json
import os
import urllib.parse

from .devicelock import holder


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


def default_socket(device: str) -> str:
    return os.path.join(default_dir(), os.path.basename(device.rstrip("/")) + ".sock")


def unix_url(path: str) -> str:
    return f"unix:{os.path.abspath(path)}"


def _note_name(rdev: int) -> str:
    return f"device-{os.major(rdev)}-{os.minor(rdev)}.json"


def write_note(device: str, urls: list[str]) -> str:
    """Leaves the note in the default directory; returns its path."""
    rdev = os.stat(device).st_rdev
    directory = default_dir()
    os.makedirs(directory, mode=0o755, exist_ok=True)
    note = os.path.join(directory, _note_name(rdev))
    body = {"device": device, "realpath": os.path.realpath(device), "rdev": rdev,
            "pid": os.getpid(), "urls": urls}
    temporary = f"{note}.{os.getpid()}.tmp"
    with open(temporary, "w", encoding="utf-8") as file:
        json.dump(body, file)
    os.replace(temporary, note)
    return note


def find_service(device: str) -> str | None:
    """The URL of the running service that holds device, if there is one."""
    try:
        rdev = os.stat(device).st_rdev
    except OSError:
        return None
    locker = holder(device)
    if locker is None:
        return None
    for directory in runtime_dirs():
        try:
            with open(os.path.join(directory, _note_name(rdev)), encoding="utf-8") as file:
                note = json.load(file)
        except (OSError, ValueError):
            continue
        if isinstance(note, dict) and note.get("rdev") == rdev and note.get("pid") == locker.pid \
                and note.get("urls"):
            return note["urls"][0]
    return None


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
