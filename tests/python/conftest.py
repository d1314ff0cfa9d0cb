import os
import sys

import pytest

# The helpers beside this file, whichever import mode pytest runs in.
sys.path.insert(0, os.path.dirname(__file__))

from emulator_process import start_buses_on_device_python  # noqa: E402
from scripted_peer import ScriptedPeer  # noqa: E402

start_buses_on_device_python()


@pytest.fixture
def pty_path():
    """The path of a fresh pseudo-terminal's slave, with no program on its master."""
    master, slave = os.openpty()
    try:
        yield os.ttyname(slave)
    finally:
        os.close(slave)
        os.close(master)


@pytest.fixture
def peer():
    """A scripted fake device on the master side of a fresh pty."""
    scripted = ScriptedPeer()
    yield scripted
    scripted.close()


@pytest.fixture
def device(peer):
    """An RS485 object on the peer's slave at 115 kbit/s."""
    import pyvelk

    link = pyvelk.RS485(peer.slave_path, 115)
    yield link
    del link



# The same tests of the nine operations against a client of the bus service.
from service_link import pyvelk_link, pytest_generate_tests, pytest_pyfunc_call  # noqa: E402,F401


# -- no process outlives the suite -------------------------------------------

import ctypes  # noqa: E402
import signal  # noqa: E402
import time  # noqa: E402

import service_process  # noqa: E402

PR_SET_CHILD_SUBREAPER = 36
# Processes that were stopped just before the end may take this long to go.
LEFTOVER_GRACE_S = 5.0

# Orphans of the suite's children (a line process whose service died) come
# to this process rather than to init, so that the check below sees them.
ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)


def _descendants(pid):
    """(pid, state, command line) of every live descendant of pid, from /proc."""
    found, parents = [], [pid]
    while parents:
        parent = parents.pop()
        try:
            with open(f"/proc/{parent}/task/{parent}/children") as listing:
                children = [int(child) for child in listing.read().split()]
        except OSError:
            continue
        for child in children:
            try:
                with open(f"/proc/{child}/stat") as status:
                    state = status.read().rpartition(")")[2].split()[0]
                with open(f"/proc/{child}/cmdline", "rb") as file:
                    command = file.read().replace(b"\0", b" ").decode(errors="replace").strip()
            except OSError:
                continue        # gone meanwhile
            if state != "Z":
                found.append((child, state, command))
            parents.append(child)
    return found


def _kept_helpers():
    """Children that live as long as this process by design: the service
    zygote, and multiprocessing's resource tracker and fork server (each
    ends when its pipe from here closes)."""
    import multiprocessing.forkserver
    import multiprocessing.resource_tracker

    return {service_process.zygote_pid(), multiprocessing.resource_tracker._resource_tracker._pid,
            multiprocessing.forkserver._forkserver._forkserver_pid}


def _leftovers():
    kept = _kept_helpers()
    return [process for process in _descendants(os.getpid()) if process[0] not in kept]


@pytest.fixture(scope="session", autouse=True)
def no_process_left_behind():
    """Fails the run, naming them, when processes the tests started still run
    after the last test (a service's line process that never ended, say)."""
    yield
    deadline = time.monotonic() + LEFTOVER_GRACE_S
    left = _leftovers()
    while left and time.monotonic() < deadline:
        time.sleep(0.05)
        left = _leftovers()
    for pid, _, _ in left:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    if left:
        pytest.fail(f"{len(left)} processes outlived the tests: "
                    + "; ".join(f"pid {pid} [{state}] {command}" for pid, state, command in left), pytrace=False)
