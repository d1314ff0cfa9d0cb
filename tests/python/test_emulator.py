"""The bus emulator seen through pyvelk: each command kind, each fault, the
command-line emulator with the example bus and the demo script."""

import fcntl
import importlib.metadata
import os
import re
import resource
import signal
import struct
import subprocess
import sys
import termios
import time
from pathlib import Path

import pytest

import pyvelk
import pyvelk_emulator
from pyvelk_emulator import (Bus, CommandSpec, Fault, Module, Signal, StateModule, ask_byte,
                             ask_data, ask_long, ask_word, data_sink, send_byte, send_simple,
                             send_word)
from emulator_process import READY_TIMEOUT_S, emulator_command, running_emulator

REPO = Path(__file__).resolve().parents[2]
EXAMPLE_BUS = REPO / "examples" / "bus.toml"
DEMO = REPO / "examples" / "demo.py"


class Recorder(Module):
    """A device written in Python: values that send commands set and asks read."""

    def __init__(self, address, **options):
        super().__init__(address, **options)
        self.level = 7
        self.setpoint = 0x1234
        self.block = b""

    @ask_byte(0x01)
    def read_level(self):
        return self.level

    @ask_word(0x02)
    def read_setpoint(self):
        return self.setpoint

    @ask_long(0x03)
    def read_product(self):
        return self.level * -self.setpoint

    @ask_data(0x04)
    def read_block(self):
        return self.block if self.block else Signal.NOD

    @send_simple(0x10)
    def reset(self):
        self.level = 0

    @send_byte(0x11)
    def write_level(self, value):
        self.level = value

    @send_word(0x12)
    def write_setpoint(self, value):
        self.setpoint = value

    @send_simple(0x13)
    def known(self):
        return Signal.ACY

    @send_simple(0x14)
    def not_now(self):
        return Signal.ACW

    @data_sink
    def take_block(self, data):
        self.block = data


class Probe(Module):
    """A healthy answer of each shape, for the faults to spoil."""

    @ask_byte(0x01)
    def byte(self):
        return 0x2A

    @ask_data(0x02)
    def data(self):
        return bytes(range(0xB0, 0xCF))

    @send_simple(0x03)
    def start(self):
        return None


RECORDER = 0x10
CONSTANTS = 0x11
FRAMING = 0xC0  # address and command ids that must be escaped on the line
NOBODY = 0x0F

LONG_VALUES = [(0x30, -(1 << 23)), (0x31, (1 << 23) - 1), (0x32, -1), (0x33, 1), (0x34, 0)]

FAULT_ADDRESSES = {kind: 0x20 + index for index, kind in enumerate(
    ["silence", "busy", "nod", "nak", "col", "delay", "chunks", "bad_crc", "noise", "echo",
     "overrun", "late"])}


# Far past the host's 10 ms wait, so that the host has given up even when a
# loaded machine wakes it late from that wait.
FAULT_OPTIONS = {"late": {"delay_ms": 100}}


def bus_modules():
    constants = StateModule(CONSTANTS, "constants", commands=[
        CommandSpec(command, "ask_long", value=value) for command, value in LONG_VALUES])
    framing = StateModule(FRAMING, "framing", state={"word": 0, "data": b""}, data="data", commands=[
        CommandSpec(0xDB, "ask_word", var="word"),
        CommandSpec(0xC0, "send_word", var="word"),
        CommandSpec(0xDD, "ask_data", var="data")])
    probes = [Probe(address, name=kind, faults=[Fault(kind, **FAULT_OPTIONS.get(kind, {}))])
              for kind, address in FAULT_ADDRESSES.items()]
    return [Recorder(RECORDER), constants, framing, *probes]


@pytest.fixture(scope="module")
def bus():
    with Bus(bus_modules(), seed=5) as running:
        yield running


@pytest.fixture(scope="module")
def link(bus):
    return pyvelk.RS485(bus.path, 115)


def test_ask_and_send_round_trip_through_a_python_device(link):
    assert link.sendByteCommand(RECORDER, 0x11, 200) == pyvelk.RS485.DONE
    assert link.askByte(RECORDER, 0x01) == 200
    assert link.sendWordCommand(RECORDER, 0x12, 0xBEEF) == pyvelk.RS485.DONE
    assert link.askWord(RECORDER, 0x02) == 0xBEEF
    assert link.sendWordCommand(RECORDER, 0x12, 0x1234) == pyvelk.RS485.DONE
    assert link.askLong(RECORDER, 0x03) == 200 * -0x1234
    assert link.sendSimpleCommand(RECORDER, 0x10) == pyvelk.RS485.DONE
    assert link.askByte(RECORDER, 0x01) == 0


@pytest.mark.parametrize("command, value", LONG_VALUES)
def test_ask_long_is_24_bit_signed(link, command, value):
    assert link.askLong(CONSTANTS, command) == value


@pytest.mark.parametrize("block", [b"x", bytes(range(31)), b"\xc0\xdb\xc0", b"\xdb"])
def test_send_data_is_stored_and_read_back(link, block):
    assert link.sendData(RECORDER, block) == pyvelk.RS485.DONE
    assert link.askData(RECORDER, 0x04) == block


def test_ask_data_handler_can_answer_not_ready(link):
    # An empty block stored makes the device answer NOD.
    assert link.sendData(RECORDER, b"") == pyvelk.RS485.DONE
    assert link.askData(RECORDER, 0x04) == b""
    with pytest.raises(pyvelk.ErrSignal, match="^NOD$"):
        link.askRaw(bytes([RECORDER, 0x04]))


def test_framing_bytes_are_escaped_both_ways(link):
    assert link.sendWordCommand(FRAMING, 0xC0, 0xDBC0) == pyvelk.RS485.DONE
    assert link.askWord(FRAMING, 0xDB) == 0xDBC0
    assert link.sendData(FRAMING, b"\xc0\xdb\xdc\xdd") == pyvelk.RS485.DONE
    assert link.askData(FRAMING, 0xDD) == b"\xc0\xdb\xdc\xdd"


@pytest.mark.parametrize("command, result", [(0x13, pyvelk.RS485.DONE), (0x14, pyvelk.RS485.BUSY)])
def test_send_reply_acy_is_done_and_acw_is_busy(link, command, result):
    assert link.sendSimpleCommand(RECORDER, command) == result


@pytest.mark.parametrize("request_bytes, signal_name", [
    (bytes([CONSTANTS, 0x7F]), "ACN"),         # no such command
    (bytes([CONSTANTS, 0x30, 0x00]), "NAK"),   # an ask with an argument byte
    (bytes([RECORDER, 0x11]), "NAK"),          # a byte command without its argument
    (bytes([RECORDER]), "NAK"),                # no command byte
    (b"", "NAK"),                              # no address either
    (bytes([NOBODY, 0x01]), "DSC"),            # nobody at that address
    # Second byte = number of bytes after it, no command of that layout:
    # a data block for the module's data sink.
    (bytes([RECORDER, 0x01, 0x00]), "ACK"),
])
def test_requests_that_name_no_command(link, request_bytes, signal_name):
    with pytest.raises(pyvelk.ErrSignal, match=f"^{signal_name}$"):
        link.askRaw(request_bytes)


def test_silent_address_leaves_the_link_usable(link):
    with pytest.raises(pyvelk.ErrSignal, match="^DSC$"):
        link.askByte(NOBODY, 0x01)
    assert link.askLong(CONSTANTS, 0x33) == 1


def ask_byte_outcome(link, address):
    try:
        return link.askByte(address, 0x01)
    except pyvelk.ErrSignal as error:
        return str(error)


def ask_data_outcome(link, address):
    try:
        return link.askData(address, 0x02)
    except pyvelk.ErrSignal as error:
        return str(error)


def send_outcome(link, address):
    try:
        return link.sendSimpleCommand(address, 0x03)
    except pyvelk.ErrSignal as error:
        return str(error)


HEALTHY_DATA = bytes(range(0xB0, 0xCF))

# fault: what askByte, askData and sendSimpleCommand give with it.
FAULT_OUTCOMES = [
    ("silence", "DSC", "DSC", "DSC"),
    ("busy", "ACW", "ACW", pyvelk.RS485.BUSY),
    ("nod", "NOD", b"", "NOD"),
    ("nak", "NAK", "NAK", "NAK"),
    ("col", "COL", "COL", "COL"),
    ("delay", 0x2A, HEALTHY_DATA, pyvelk.RS485.DONE),
    ("chunks", 0x2A, HEALTHY_DATA, pyvelk.RS485.DONE),
    ("bad_crc", "EER", "EER", "EER"),
    ("noise", "EER", "EER", "EER"),
    # The echoed request passes as a data reply with an empty payload.
    ("echo", "EER", b"", "EER"),
    ("overrun", "EER", "EER", "EER"),
]


@pytest.mark.parametrize("fault, byte_outcome, data_outcome, send_result", FAULT_OUTCOMES)
def test_fault_outcomes(link, fault, byte_outcome, data_outcome, send_result):
    address = FAULT_ADDRESSES[fault]
    assert ask_byte_outcome(link, address) == byte_outcome
    assert ask_data_outcome(link, address) == data_outcome
    assert send_outcome(link, address) == send_result
    # Whatever the fault left on the line, the next exchange is clean.
    assert link.askLong(CONSTANTS, 0x31) == (1 << 23) - 1


def waiting_input(fd):
    return struct.unpack("i", fcntl.ioctl(fd, termios.TIOCINQ, b"\0\0\0\0"))[0]


def test_late_answer_is_silence_and_is_flushed_by_the_next_exchange(bus, link):
    observer = os.open(bus.tty, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    try:
        with pytest.raises(pyvelk.ErrSignal, match="^DSC$"):
            link.askByte(FAULT_ADDRESSES["late"], 0x01)
        deadline = time.monotonic() + READY_TIMEOUT_S
        while waiting_input(observer) == 0 and time.monotonic() < deadline:
            time.sleep(0.001)
        # The whole late reply, 2b 01 2a + checksum + END, waits in the queue.
        assert waiting_input(observer) == 5
    finally:
        os.close(observer)
    assert link.askLong(CONSTANTS, 0x30) == -(1 << 23)


def test_replacing_fault_does_not_run_the_command():
    busy_every_second = Recorder(RECORDER, faults=[Fault("busy", every=2, command=0x12)])
    with Bus([busy_every_second]) as running:
        client = pyvelk.RS485(running.path, 115)
        assert client.sendWordCommand(RECORDER, 0x12, 1) == pyvelk.RS485.DONE
        assert client.sendWordCommand(RECORDER, 0x12, 2) == pyvelk.RS485.BUSY
        assert client.askWord(RECORDER, 0x02) == 1
        assert client.sendWordCommand(RECORDER, 0x12, 3) == pyvelk.RS485.DONE
        assert client.askWord(RECORDER, 0x02) == 3
        del client


def test_bus_makes_and_removes_its_link(tmp_path):
    path = tmp_path / "bus"
    with Bus([Probe(1)], link=path) as running:
        assert running.path == str(path)
        assert os.readlink(path) == running.tty
        client = pyvelk.RS485(str(path), 115)
        assert client.askByte(1, 0x01) == 0x2A
        del client
    assert not os.path.lexists(path)


def test_bus_reports_a_failed_start(tmp_path):
    occupied = tmp_path / "occupied"
    occupied.write_text("not a link")
    with pytest.raises(RuntimeError, match="exists and is not a symlink"):
        with Bus([Probe(1)], link=occupied):
            pass  # a start that should fail and did not is stopped at once
    assert occupied.read_text() == "not a link"


def test_bus_refuses_modules_sharing_an_address():
    with pytest.raises(ValueError, match="share address 0x01"):
        Bus([Probe(1), Recorder(1)])


@pytest.mark.parametrize("stop_signal", [signal.SIGTERM, signal.SIGINT])
def test_demo_runs_against_the_example_bus(tmp_path, stop_signal):
    link_path = tmp_path / "bus"
    with running_emulator(EXAMPLE_BUS, "--link", link_path, "-v", "--seed", "3") as (process, lines):
        try:
            assert lines[0].startswith("tty /dev/pts/")
            assert lines[1] == f"link {link_path}"
            assert os.readlink(link_path) == lines[0].removeprefix("tty ")
            demo = subprocess.run([sys.executable, DEMO, link_path], capture_output=True, text=True,
                                  timeout=60)
            assert demo.returncode == 0, demo.stdout + demo.stderr
            assert "demo done" in demo.stdout
        finally:
            process.send_signal(stop_signal)
            trace, errors = process.communicate(timeout=10)
    assert process.returncode == 0, errors
    assert not os.path.lexists(link_path)
    # One line per exchange, hex both ways, signals named.
    assert "-> 09 30 2d c0 | <- d2 c0 ACW | pump@0x09 0x30 fault busy" in trace
    assert "-> 0f 01 c4 c0 | <- (nothing) | no module at 0x0f" in trace
    assert "-> 07 20 8b c0 | <- 07 20 45 01" in trace
    assert errors == ""


def on_one_cpu_at_the_ordinary_policy(cpu):
    # Without a real-time policy the emulator can be preempted by the client
    # its answer wakes, so a stop can arrive just after the answer's write.
    os.sched_setaffinity(0, {cpu})
    resource.setrlimit(resource.RLIMIT_RTPRIO, (0, 0))


def test_a_stop_just_after_an_answer_keeps_its_trace_line():
    cpu = min(os.sched_getaffinity(0))
    # root ignores RLIMIT_RTPRIO: its right to real-time scheduling goes instead
    wrapper = ["setpriv", "--bounding-set", "-sys_nice", "--inh-caps", "-sys_nice"] \
        if os.geteuid() == 0 else []
    # The client waits, asleep, while the emulator starts on their shared CPU:
    # the scheduler then favours it when the answer wakes it, and it sends
    # the stop while the emulator is between the answer and its trace line.
    # It waits for the answer however late it comes, as no host would: the
    # emulator runs at the ordinary policy here, and a busy CPU may delay it.
    client = ("import os, signal, sys, tty\n"
              "print('waiting', flush=True)\n"
              "path, pid = sys.stdin.readline().split()\n"
              "line = os.open(path, os.O_RDWR | os.O_NOCTTY)\n"
              "tty.setraw(line)\n"
              "os.write(line, bytes.fromhex('07208bc0'))\n"
              "answer = b''\n"
              "while not answer.endswith(b'\\xc0'):\n"
              "    answer += os.read(line, 64)\n"
              "os.kill(int(pid), signal.SIGTERM)\n")
    for _ in range(20):
        with subprocess.Popen([sys.executable, "-c", client], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                              preexec_fn=lambda: os.sched_setaffinity(0, {cpu})) as asking:
            assert asking.stdout.readline() == "waiting\n"
            with running_emulator(EXAMPLE_BUS, "-v", wrapper=wrapper,
                                  preexec_fn=lambda: on_one_cpu_at_the_ordinary_policy(cpu)) as (
                    process, lines):
                assert not any(line.startswith("scheduling SCHED_FIFO") for line in lines)
                asking.stdin.write(f"{lines[0].removeprefix('tty ')} {process.pid}\n")
                _, asking_errors = asking.communicate(timeout=60)
                assert asking.returncode == 0, asking_errors
                trace, errors = process.communicate(timeout=READY_TIMEOUT_S)
        assert process.returncode == 0, errors
        assert "-> 07 20 8b c0 | <- 07 20 " in trace


def test_demo_fails_on_a_bus_that_answers_otherwise():
    with Bus([Probe(0x05)]) as running:
        demo = subprocess.run([sys.executable, DEMO, running.path], capture_output=True, text=True,
                              timeout=60)
    assert demo.returncode != 0
    assert "demo done" not in demo.stdout


def test_emulator_refuses_a_bad_bus_file(tmp_path):
    bad = tmp_path / "bad.toml"
    bad.write_text("[[module]]\naddress = 5\nsped = 1\n")
    result = subprocess.run(emulator_command(bad), capture_output=True, text=True, timeout=30)
    assert result.returncode == 2
    assert "unknown key sped" in result.stderr


def test_the_version_is_the_distributions():
    version = re.search(r"project\(pyvelk VERSION ([0-9.]+)", (REPO / "CMakeLists.txt").read_text())[1]
    assert pyvelk_emulator.__version__ == importlib.metadata.version("pyvelk") == version
    result = subprocess.run(emulator_command("--version"), capture_output=True, text=True, timeout=30)
    assert (result.returncode, result.stdout, result.stderr) == (0, f"pyvelk-emulator {version}\n", "")
