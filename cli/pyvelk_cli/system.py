"""What the machine says about a serial device: sysfs, /dev/serial, /proc.

PYVELK_SYSFS_ROOT, when set, names a directory that stands for / when /sys
and /dev/serial are read. It exists for tests, which lay out a fake tree
there; the device files themselves and /proc are always the real ones.
"""

import dataclasses
import grp
import os
import pwd
import stat

from .stop import STOP

# Latency timers above this make replies miss the host's 10 ms wait.
MAX_LATENCY_MS = 9


def root():
    return os.environ.get("PYVELK_SYSFS_ROOT", "/")


def _under_root(path):
    return os.path.join(root(), path.lstrip("/"))


def kernel_name(device):
    """The tty's kernel name (ttyUSB0) from its device file or a link to it."""
    return os.path.basename(os.path.realpath(device))


def latency_path(name):
    """The latency timer's sysfs path as the system has it."""
    return f"/sys/class/tty/{name}/device/latency_timer"


def latency_timer(name):
    """The adapter's latency timer in ms, or None where the driver has none."""
    try:
        with open(_under_root(latency_path(name))) as file:
            return int(file.read().strip())
    except (OSError, ValueError):
        return None


def driver(name):
    """The kernel driver bound to the tty's device (ftdi_sio, cp210x, 8250, ...), or None."""
    device = _under_root(f"/sys/class/tty/{name}/device")
    # Newer kernels put serial-base port and controller devices between a
    # UART and its driver; the driver that matters sits above them.
    for _ in range(3):
        try:
            target = os.readlink(os.path.join(device, "driver"))
        except OSError:
            return None
        if "/serial-base/" not in target:
            return os.path.basename(target)
        device = os.path.join(device, "..")
    return None


def by_id_names(name):
    """The stable /dev/serial/by-id names that lead to the tty."""
    folder = _under_root("/dev/serial/by-id")
    try:
        entries = sorted(os.listdir(folder))
    except OSError:
        return []
    names = []
    for entry in entries:
        try:
            target = os.readlink(os.path.join(folder, entry))
        except OSError:
            continue
        if os.path.basename(target) == name:
            names.append(f"/dev/serial/by-id/{entry}")
    return names


def may_open(device):
    """Whether this user may read and write the device file."""
    return os.access(device, os.R_OK | os.W_OK)


@dataclasses.dataclass
class Access:
    allowed: bool
    group: str
    mode: str
    user: str
    owner: str
    group_gid: int
    member_now: bool     # the group is among this process's groups
    member_listed: bool  # /etc/group lists the user in it (perhaps since the last login)


def access(device, status):
    try:
        user = pwd.getpwuid(os.geteuid()).pw_name
    except KeyError:        # a uid without a passwd entry, as in many containers
        user = str(os.geteuid())
    try:
        entry = grp.getgrgid(status.st_gid)
        group, members = entry.gr_name, entry.gr_mem
    except KeyError:
        group, members = str(status.st_gid), []
    try:
        owner = pwd.getpwuid(status.st_uid).pw_name
    except KeyError:
        owner = str(status.st_uid)
    groups = set(os.getgroups()) | {os.getegid()}
    return Access(may_open(device), group, stat.filemode(status.st_mode), user, owner, status.st_gid,
                  status.st_gid in groups, user in members)


def ownership(seen):
    return f"owned by user '{seen.owner}' and group '{seen.group}', mode {seen.mode}"


def permission_fix(seen, status):
    """How this user gets in, from the device file's owner, group and mode."""
    group_may = status.st_mode & 0o060 == 0o060
    if group_may and seen.group_gid == 0:
        return ("only root's group may open it; rather than join that group, ask the administrator "
                "for a udev rule with GROUP=\"dialout\", MODE=\"0660\", then join dialout")
    if group_may and seen.member_listed and not seen.member_now:
        return (f"you were added to group '{seen.group}' after this login: log out and in again "
                f"(or run 'newgrp {seen.group}')")
    if group_may and not seen.member_now:
        return f"join the group: sudo usermod -aG {seen.group} {seen.user}, then log out and in again"
    return (f"the mode {seen.mode} lets no group member read and write it; ask the administrator "
            f"for a udev rule with GROUP=\"dialout\", MODE=\"0660\", then join dialout")


def tty_driver(rdev):
    """The /proc/tty/drivers entry for a character device number, or None."""
    major, minor = os.major(rdev), os.minor(rdev)
    try:
        with open("/proc/tty/drivers") as file:
            lines = file.read().splitlines()
    except OSError:
        return None
    for line in lines:
        fields = line.split()
        if len(fields) < 4:
            continue
        try:
            low, _, high = fields[3].partition("-")
            if int(fields[2]) == major and int(low) <= minor <= int(high or low):
                return fields[0]
        except ValueError:
            continue
    return None


PTMX = os.makedev(5, 2)
PTY_SLAVE_MAJORS = range(136, 144)


@dataclasses.dataclass
class Holder:
    pid: int
    name: str
    command: str
    far_end: bool  # holds the master of this pseudo-terminal too: its other side, not a rival


def holders(rdev):
    """Other processes that hold the character device open, and how many
    processes could not be looked into (another user's, without privilege)."""
    found, hidden = [], 0
    own = os.getpid()
    pty_index = os.minor(rdev) if os.major(rdev) in PTY_SLAVE_MAJORS else None
    for entry in os.listdir("/proc"):
        STOP.check()
        if not entry.isdigit() or int(entry) == own:
            continue
        folder = f"/proc/{entry}/fd"
        try:
            descriptors = os.listdir(folder)
        except PermissionError:
            hidden += 1
            continue
        except OSError:
            continue
        holds = far_end = unseen = False
        for descriptor in descriptors:
            try:
                status = os.stat(f"{folder}/{descriptor}")
            except PermissionError:
                # Listed but not to be followed (another user namespace's process).
                unseen = True
                continue
            except OSError:
                continue
            if not stat.S_ISCHR(status.st_mode):
                continue
            if status.st_rdev == rdev:
                holds = True
            elif status.st_rdev == PTMX and pty_index is not None:
                far_end = far_end or _tty_index(f"/proc/{entry}/fdinfo/{descriptor}") == pty_index
        if unseen and not holds:
            hidden += 1
        if holds:
            found.append(Holder(int(entry), _read(f"/proc/{entry}/comm"),
                                _read(f"/proc/{entry}/cmdline").replace("\0", " ").strip(), far_end))
    return found, hidden


def _tty_index(fdinfo):
    for line in _read(fdinfo).splitlines():
        key, _, value = line.partition(":")
        if key == "tty-index":
            return int(value)
    return None


def _read(path):
    try:
        with open(path) as file:
            return file.read().strip()
    except OSError:
        return "?"
