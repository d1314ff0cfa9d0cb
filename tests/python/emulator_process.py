"""The command-line emulator as a child process, for tests that run it as a
user does, and the interpreter that every fake device runs on."""

import contextlib
import json
import multiprocessing
import multiprocessing.spawn
import os
import signal
import subprocess
import sys
import time
from pathlib import Path

# Where the tests' interpreter is emulated (qemu-user), the fake devices (the
# command-line emulator, a Bus's process, the scripted peer) may run on the
# build machine's own interpreter instead, with its own installed copy of
# the packages: this variable names it, and its console scripts are beside
# it. They serve the same ptys, and keep their timing, which an emulated
# interpreter would not.
DEVICE_PYTHON = os.environ.get("PYVELK_TEST_DEVICE_PYTHON") or sys.executable

# The console script that pip installs beside the interpreter.
EMULATOR = Path(DEVICE_PYTHON).with_name("pyvelk-emulator")

# Only stops a broken emulator from hanging a test.
READY_TIMEOUT_S = 10.0


def policy_of(pid):
    """The scheduling a process runs at, read from the kernel, in the words
    the emulator prints on its 'scheduling' line."""
    policy = os.sched_getscheduler(pid) & ~os.SCHED_RESET_ON_FORK
    if policy == os.SCHED_FIFO:
        return f"SCHED_FIFO priority {os.sched_getparam(pid).sched_priority}"
    return f"nice {os.getpriority(os.PRIO_PROCESS, pid)}"


def emulator_command(*arguments):
    return [EMULATOR, *map(str, arguments)]


def start_emulator(*arguments, wrapper=(), **options):
    """Starts the command-line emulator (under the wrapper command, if any)
    and reads its lines up to 'ready'. The caller stops it whatever happens
    (`running_emulator` does)."""
    process = subprocess.Popen([*wrapper, *emulator_command(*arguments)], stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True, **options)
    lines = []
    deadline = time.monotonic() + READY_TIMEOUT_S
    try:
        while time.monotonic() < deadline:
            line = process.stdout.readline()
            if not line:
                break
            lines.append(line.rstrip("\n"))
            if lines[-1] == "ready":
                return process, lines
        raise AssertionError(f"no ready line: {lines} {process.stderr.read()}")
    except BaseException:
        end(process)
        raise


def end(process):
    """Makes sure process has ended (killed if it still runs) and its pipes are closed."""
    if process.poll() is None:
        process.kill()
    try:
        process.communicate(timeout=READY_TIMEOUT_S)
    except (ValueError, OSError):
        process.wait()  # the pipes were already read to their end and closed


def stop_emulator(process):
    """Stops the emulator as a user does (SIGTERM); its output, and its exit code 0."""
    process.send_signal(signal.SIGTERM)
    output, errors = process.communicate(timeout=READY_TIMEOUT_S)
    assert process.returncode == 0, errors
    return output, errors


def start_buses_on_device_python():
    """Makes a Bus's process (multiprocessing's spawn) run on DEVICE_PYTHON,
    with that interpreter's own module path in front of the tests' folders:
    a spawned child otherwise takes its parent's whole path, standard
    library and installed packages of the other architecture included."""
    if DEVICE_PYTHON == sys.executable:
        return
    device_path = json.loads(subprocess.run(
        [DEVICE_PYTHON, "-c", "import json, sys; print(json.dumps(sys.path))"],
        capture_output=True, text=True, check=True, timeout=READY_TIMEOUT_S).stdout)
    installations = (sys.prefix, sys.base_prefix)
    tests_path = [entry for entry in sys.path if entry and not entry.startswith(installations)]
    prepared = multiprocessing.spawn.get_preparation_data

    def preparation_data(name):
        data = prepared(name)
        data["sys_path"] = [entry for entry in device_path if entry] + tests_path
        return data

    multiprocessing.set_executable(DEVICE_PYTHON)
    multiprocessing.spawn.get_preparation_data = preparation_data


@contextlib.contextmanager
def running_emulator(*arguments, **options):
    """The emulator from start_emulator, ended on the way out whatever happened."""
    process, lines = start_emulator(*arguments, **options)
    try:
        yield process, lines
    finally:
        end(process)
