"""Two programs on one line: the device lock that the `pyvelk` tool holds for
its whole run, and the lock helper it shares with the bus service."""

import json
import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

from machine_limits import needs_own_command_lines
from pyvelk_service.devicelock import DeviceInUse, DeviceLock, Holder, holder
from test_cli import PYVELK, bus, checks_of, fresh_bus, one_line_error, run, run_json  # noqa: F401 (fixtures)

# Only stops a broken child from hanging a test.
START_TIMEOUT_S = 20

HOLD_SCRIPT = textwrap.dedent("""
    import sys, time
    from pyvelk_service.devicelock import DeviceLock
    lock = DeviceLock(sys.argv[1])
    print("locked", flush=True)
    time.sleep(120)
""")

PYSERIAL_EXCLUSIVE = textwrap.dedent("""
    import sys, time, serial
    port = serial.Serial(sys.argv[1], exclusive=True)
    print("locked", flush=True)
    time.sleep(120)
""")


class Child:
    """A process that holds a lock until the test is done with it."""

    def __init__(self, command):
        self.process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.pid = self.process.pid

    def wait_for_line(self, text):
        line = self.process.stdout.readline()
        assert line == text + "\n", line + self.process.stderr.read()

    def wait_for_lock(self, path):
        deadline = time.monotonic() + START_TIMEOUT_S
        while holder(path) is None or holder(path).pid != self.pid:
            assert self.process.poll() is None, self.process.stderr.read()
            assert time.monotonic() < deadline, "the child never took the lock"
            time.sleep(0.02)

    def stop(self, how=signal.SIGTERM):
        """Ends the child; its output."""
        if self.process.poll() is None:
            self.process.send_signal(how)
        try:
            return self.process.communicate(timeout=30)
        finally:
            if self.process.poll() is None:
                self.process.kill()
                self.process.wait()


@pytest.fixture
def locked_by_script(tmp_path):
    """A pty slave whose lock a plain Python child holds."""
    master, slave = os.openpty()
    path = os.ttyname(slave)
    child = Child([sys.executable, "-c", HOLD_SCRIPT, path])
    try:
        child.wait_for_line("locked")
        yield path, child
    finally:
        child.stop()
        os.close(master)
        os.close(slave)


@pytest.fixture
def watching(bus):
    """`pyvelk watch` running on the shared emulator, holding its lock."""
    child = Child([PYVELK, "watch", bus.path, "5:0x10:word:temperature", "--interval", "0.05"])
    try:
        child.wait_for_lock(bus.path)
        yield child
    finally:
        child.stop()


# --- the lock helper ---------------------------------------------------------------------

@needs_own_command_lines
def test_a_held_lock_names_its_holder(locked_by_script):
    path, child = locked_by_script
    with pytest.raises(DeviceInUse) as caught:
        DeviceLock(path)
    assert caught.value.holder.pid == child.pid
    assert caught.value.holder.command.startswith("-c ")
    assert caught.value.holder.command.endswith(f" {path}") and "\n" not in caught.value.holder.command
    assert str(caught.value).startswith(f"{path} is in use by pid {child.pid} (-c import sys, time ")
    assert holder(path) == caught.value.holder


def test_the_lock_is_free_again_when_its_holder_ends(locked_by_script, tmp_path):
    path, child = locked_by_script
    link = tmp_path / "link"
    link.symlink_to(path)
    # A link to the device is the same device.
    assert holder(str(link)).pid == child.pid
    with pytest.raises(DeviceInUse):
        DeviceLock(str(link))
    child.stop()
    assert holder(path) is None
    with DeviceLock(str(link)) as lock:
        assert lock.locked and holder(path).pid == os.getpid()
        with pytest.raises(DeviceInUse) as caught:
            DeviceLock(path)   # another open file in the same process is another owner
        assert caught.value.holder.pid == os.getpid()
        assert os.fstat(lock.fileno()).st_rdev == os.stat(path).st_rdev
    assert not lock.locked and holder(path) is None
    lock.close()  # a second close does nothing
    with pytest.raises(ValueError):
        lock.fileno()


def test_pyserial_exclusive_mode_and_the_lock_exclude_each_other():
    master, slave = os.openpty()
    path = os.ttyname(slave)
    child = Child([sys.executable, "-c", PYSERIAL_EXCLUSIVE, path])
    try:
        child.wait_for_line("locked")
        with pytest.raises(DeviceInUse) as caught:
            DeviceLock(path)
        assert caught.value.holder.pid == child.pid
    finally:
        child.stop()
        os.close(master)
        os.close(slave)


def test_a_device_that_cannot_be_opened_raises_and_leaves_nothing_behind(tmp_path):
    # Run in a child, where a faulty finaliser would print "Exception ignored".
    code = ("import gc, sys\nfrom pyvelk_service.devicelock import DeviceLock\n"
            "try:\n    DeviceLock(sys.argv[1])\nexcept FileNotFoundError:\n    print('refused')\n"
            "gc.collect()\nimport os\nprint(len(os.listdir('/proc/self/fd')))\n")
    result = subprocess.run([sys.executable, "-c", code, str(tmp_path / "gone")], capture_output=True,
                            text=True, timeout=60)
    assert result.stderr == ""
    refused, descriptors = result.stdout.split()
    assert refused == "refused"
    baseline = subprocess.run([sys.executable, "-c", "import os; print(len(os.listdir('/proc/self/fd')))"],
                              capture_output=True, text=True, timeout=60)
    assert int(descriptors) == int(baseline.stdout)


@pytest.mark.parametrize("command, shown", [
    ("pyvelk watch /dev/ttyUSB0 5:0x10:word", "pid 7 (pyvelk watch /dev/ttyUSB0 5:0x10:word)"),
    ("", "pid 7"),
    ("x" * 100, "pid 7 (" + "x" * 79 + "…)"),
])
def test_a_holder_reads_as_pid_and_command(command, shown):
    assert str(Holder(7, command)) == shown


# --- the tool ----------------------------------------------------------------------------

@needs_own_command_lines
@pytest.mark.parametrize("arguments", [
    ("ask", "{bus}", "5", "0x13", "--as", "byte"),
    ("send", "{bus}", "7", "0x25", "3", "--as", "byte"),
    ("data", "{bus}", "7", "48 45"),
    ("raw", "{bus}", "05 13"),
    ("scan", "{bus}", "--from", "5", "--to", "6"),
    ("watch", "{bus}", "5:0x13:byte", "--count", "1"),
    ("clone", "{bus}", "5", "0x13:byte", "-o", "{dir}/c.toml"),
])
def test_a_second_command_on_a_held_device_exits_3_and_sends_nothing(bus, watching, tmp_path, arguments):
    before = bus.trace()
    filled = [argument.format(bus=bus.path, dir=tmp_path) for argument in arguments]
    result = run(*filled)
    one_line_error(result, 3, f"{bus.path} is in use by pid {watching.pid} (pyvelk watch {bus.path} ")
    assert result.stdout == ""
    # The watch asks 05 10 only: nothing of the second command reached the bus.
    new = bus.trace()[len(before):]
    assert all(line.startswith("-> 05 10 ") for line in new.splitlines() if line.startswith("->")), new
    assert not (tmp_path / "c.toml").exists()


def test_the_holder_goes_on_untouched_and_the_device_is_free_after_it(bus, watching):
    for _ in range(3):
        assert run("ask", bus.path, "5", "0x13", "--as", "byte").returncode == 3
    out, errors = watching.stop(signal.SIGINT)
    assert watching.process.returncode == 130, errors
    # Every sample of the watch was its own module's answer.
    samples = [line for line in out.splitlines() if "temperature" in line and "=" in line]
    assert samples and all(line.endswith("  temperature=215") for line in samples), out
    assert errors == "" and "(interrupted)" in out and "DSC" not in out
    assert run("ask", bus.path, "5", "0x13", "--as", "byte").stdout == "42\n"


def test_doctor_fails_when_another_pyvelk_holds_the_device(bus, watching):
    result = run("doctor", bus.path, "--address", "5", "--json")
    assert result.returncode == 3, result.stdout + result.stderr
    document = json.loads(result.stdout)
    check = checks_of(document)["other processes"]
    assert check["status"] == "FAIL"
    assert f"pid {watching.pid} " in check["detail"] and "watch" in check["detail"]
    assert "end that program" in check["fix"]
    assert checks_of(document)["test exchange"]["status"] == "skip"
    assert document["exchange"] is None and document["ok"] is False


def test_doctor_names_a_lock_holder_whose_descriptors_it_cannot_see(locked_by_script):
    path, child = locked_by_script
    result = run_json("doctor", path, code=3)
    check = checks_of(result)["other processes"]
    # The child holds the slave open and locked; it is named once.
    assert check["status"] == "FAIL"
    assert check["detail"].count(f"pid {child.pid}") == 1


def test_a_device_failure_names_a_program_that_holds_the_device_too(fresh_bus, tmp_path):
    # A program that takes no lock (a terminal program, a script on the same line).
    descriptor = os.open(fresh_bus.tty, os.O_RDWR | os.O_NOCTTY)
    try:
        rival = subprocess.Popen(["sleep", "60"], stdin=descriptor)
    finally:
        os.close(descriptor)
    table = tmp_path / "w.csv"
    watch = subprocess.Popen([PYVELK, "watch", fresh_bus.path, "5:0x13:byte", "--interval", "0.01", "--csv", table],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        deadline = time.monotonic() + START_TIMEOUT_S
        while not table.exists() or len(table.read_text().splitlines()) < 3:
            assert watch.poll() is None and time.monotonic() < deadline
            time.sleep(0.02)
        fresh_bus.stop()   # the line fails while the rival holds the device too
        out, errors = watch.communicate(timeout=30)
    finally:
        for process in (watch, rival):
            if process.poll() is None:
                process.kill()
                process.wait()
    assert watch.returncode == 3
    assert "failed during the exchange" in errors
    assert f"pid {rival.pid} sleep holds it open too" in errors
