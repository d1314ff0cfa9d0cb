"""The pyvelk tool and the bus service: `pyvelk serve`, a service's URL in
place of DEVICE, and a device held by a service reached through it."""

import os
import signal
import subprocess
import sys
from pathlib import Path

import pytest

pytest.importorskip("uvicorn", reason="the bus service needs the 'service' extra")
from emulator_process import running_emulator  # noqa: E402

EXAMPLE_BUS = Path(__file__).resolve().parents[2] / "examples" / "bus.toml"
PYVELK = Path(sys.executable).with_name("pyvelk")
TIMEOUT_S = 30


@pytest.fixture
def runtime(tmp_path):
    """The directory the service and the tool share for sockets and notes."""
    directory = tmp_path / "run"
    directory.mkdir()
    return {**os.environ, "RUNTIME_DIRECTORY": str(directory)}


@pytest.fixture
def emulator(tmp_path):
    link = tmp_path / "bus"
    with running_emulator(EXAMPLE_BUS, "--link", link):
        yield link


@pytest.fixture
def served(emulator, runtime):
    """`pyvelk serve` on the emulator's link, with its URL."""
    process = subprocess.Popen([PYVELK, "serve", str(emulator)], stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True, env=runtime)
    try:
        line = process.stdout.readline()
        assert line.startswith("ready unix:"), line + process.stderr.read()
        yield process, line.split()[1]
    finally:
        process.send_signal(signal.SIGINT)
        try:
            process.wait(timeout=10)
        finally:
            process.kill()
            process.wait()


def pyvelk(*arguments, env):
    return subprocess.run([PYVELK, *map(str, arguments)], capture_output=True, text=True, env=env,
                          timeout=TIMEOUT_S)


def test_serve_prints_its_url_and_stops_cleanly_on_ctrl_c(emulator, runtime):
    process = subprocess.Popen([PYVELK, "serve", str(emulator), "--rate", "115"], stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True, env=runtime)
    try:
        socket_path = Path(runtime["RUNTIME_DIRECTORY"]) / "bus.sock"
        assert process.stdout.readline() == f"ready unix:{socket_path}\n"
        process.send_signal(signal.SIGINT)
        assert process.wait(timeout=10) == 0
        assert not socket_path.exists()
        assert os.listdir(runtime["RUNTIME_DIRECTORY"]) == []     # the note went with it
    finally:
        process.kill()
        process.wait()


@pytest.mark.parametrize("through", ["url", "device"])
def test_ask_goes_through_the_service_by_its_url_or_by_the_device_it_holds(served, emulator, runtime, through):
    _, url = served
    target = url if through == "url" else emulator
    answer = pyvelk("ask", target, 5, "0x10", "--as", "word", env=runtime)
    assert (answer.returncode, answer.stdout, answer.stderr) == (0, "215\n", "")
    sent = pyvelk("send", target, 7, "0x21", 230, "--as", "word", env=runtime)
    assert sent.returncode == 0, sent.stderr
    assert pyvelk("ask", target, 7, "0x20", "--as", "word", env=runtime).stdout == "230\n"
    silent = pyvelk("ask", target, "0x0f", 1, "--as", "byte", env=runtime)
    assert silent.returncode == 1 and "DSC" in silent.stderr


def test_scan_and_doctor_take_the_url(served, runtime):
    _, url = served
    scan = pyvelk("scan", url, "--from", 4, "--to", 8, env=runtime)
    assert scan.returncode == 0
    assert [line.split()[0] for line in scan.stdout.splitlines()[1:3]] == ["0x05", "0x07"]
    doctor = pyvelk("doctor", url, "--address", 5, env=runtime)
    assert doctor.returncode == 0, doctor.stdout
    assert "ok    service: pyvelk service" in doctor.stdout and "no problem found" in doctor.stdout


def test_a_url_where_no_service_runs_is_a_device_failure(tmp_path, runtime):
    answer = pyvelk("ask", f"unix:{tmp_path}/none.sock", 5, "0x10", "--as", "word", env=runtime)
    assert answer.returncode == 3
    assert "service unavailable at unix:" in answer.stderr and "pyvelk serve" in answer.stderr


def test_a_device_held_by_another_program_is_still_refused(emulator, runtime):
    holder = subprocess.Popen([PYVELK, "watch", str(emulator), "5:0x10:word", "--interval", "0.2"],
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=runtime)
    try:
        holder.stdout.readline()      # its first round: it holds the device
        answer = pyvelk("ask", emulator, 5, "0x10", "--as", "word", env=runtime)
        assert answer.returncode == 3 and "is in use by pid" in answer.stderr
    finally:
        holder.terminate()
        holder.wait(timeout=10)
