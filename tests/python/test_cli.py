"""The `pyvelk` command, run as a user runs it: a process of its own against
the command-line emulator on a pseudo-terminal (under qemu-user, a fork of
this one: see run_python_program)."""

import csv
import grp
import importlib.util
import json
import os
import shutil
import signal
import subprocess
import sys
import time
import tomllib
from pathlib import Path

import pytest

from emulator_process import EMULATOR
from machine_limits import needs_own_command_lines, run_in_fork, run_python_program

BIN = Path(sys.executable).parent
# Charts need the 'plot' extra, which has no wheels on some architectures (i686).
needs_matplotlib = pytest.mark.skipif(importlib.util.find_spec("matplotlib") is None,
                                      reason="charts need matplotlib, the 'plot' extra")
PYVELK = BIN / "pyvelk"
FAKE_PORTS = Path(__file__).with_name("cli_fake_ports.py")
READY_TIMEOUT_S = 20

BUS = """
[[module]]
name = "thermometer"
address = 0x05
state = { temperature = 215, counter = 1000, offset = -5 }

[[module.command]]
id = 0x10
kind = "ask_word"
var = "temperature"

[[module.command]]
id = 0x11
kind = "ask_long"
var = "counter"
step = 1

[[module.command]]
id = 0x12
kind = "ask_data"
value = "TH-100"

[[module.command]]
id = 0x13
kind = "ask_byte"
value = 42

[[module.command]]
id = 0x14
kind = "ask_long"
var = "offset"

[[module]]
name = "heater"
address = 0x07
state = { setpoint = 200, power = 0, mode = 1, label = "", fired = 0 }
data = "label"

[[module.command]]
id = 0x20
kind = "ask_word"
var = "setpoint"

[[module.command]]
id = 0x21
kind = "send_word"
var = "setpoint"

[[module.command]]
id = 0x22
kind = "send_simple"
set = { power = 1 }
reply = "ACY"

[[module.command]]
id = 0x24
kind = "ask_byte"
var = "power"

[[module.command]]
id = 0x25
kind = "send_byte"
var = "mode"

[[module.command]]
id = 0x26
kind = "ask_byte"
var = "mode"

[[module.command]]
id = 0x27
kind = "ask_data"
var = "label"

# An action on command 0xff: the scan probe must not set it off.
[[module.command]]
id = 0xff
kind = "send_simple"
set = { fired = 1 }

[[module.command]]
id = 0x28
kind = "ask_byte"
var = "fired"

[[module]]
name = "pump"
address = 0x09

[[module.command]]
id = 0x30
kind = "send_simple"

[[module.command]]
id = 0x31
kind = "ask_byte"
value = 0

[[module.fault]]
kind = "busy"

[[module]]
name = "valve"
address = 0x0b
state = { position = 3, moved = 0 }

# Every layout at 0xff is an action here, and so is a data block of 3 bytes.
[[module.command]]
id = 0xff
kind = "send_word"
var = "moved"

[[module.command]]
id = 0x40
kind = "ask_byte"
var = "moved"
"""


class Emulator:
    """pyvelk-emulator on a bus file, in its own process, with its trace in a file."""

    def __init__(self, folder, text=BUS):
        self.folder = Path(folder)
        self.bus_file = self.folder / "bus.toml"
        self.bus_file.write_text(text)
        self.path = str(self.folder / "bus")
        self.trace_file = self.folder / "trace.txt"
        with open(self.trace_file, "w") as trace:
            self.process = subprocess.Popen([EMULATOR, self.bus_file, "--link", self.path, "-v"],
                                            stdout=trace, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + READY_TIMEOUT_S
        while "ready\n" not in self.trace():
            if time.monotonic() > deadline or self.process.poll() is not None:
                self.stop()
                raise AssertionError(f"the emulator did not get ready: {self.trace()}")
            time.sleep(0.02)
        self.tty = os.readlink(self.path)

    def trace(self):
        return self.trace_file.read_text()

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            self.process.wait(10)


@pytest.fixture(scope="module")
def bus(tmp_path_factory):
    """An emulator shared by the tests that only read."""
    emulator = Emulator(tmp_path_factory.mktemp("bus"))
    yield emulator
    emulator.stop()


@pytest.fixture
def fresh_bus(tmp_path):
    """An emulator of one's own, for tests that change module state."""
    emulator = Emulator(tmp_path)
    yield emulator
    emulator.stop()


def run(*arguments, env=None, prefix=(), timeout=60):
    command = [PYVELK, *map(str, arguments)]
    if prefix:
        return subprocess.run([*prefix, *command], capture_output=True, text=True, timeout=timeout, env=env)
    return run_python_program(command, env=env, timeout=timeout)


def run_json(*arguments, code=0):
    result = run(*arguments, "--json")
    assert result.returncode == code, result.stdout + result.stderr
    return json.loads(result.stdout)


def one_line_error(result, code, *fragments):
    """A failure told in one line on stderr, with the exit code and no traceback."""
    assert result.returncode == code, result.stdout + result.stderr
    lines = result.stderr.splitlines()
    assert len(lines) == 1, result.stderr
    assert lines[0].startswith("pyvelk: ")
    assert "Traceback" not in result.stderr + result.stdout
    for fragment in fragments:
        assert fragment in lines[0], lines[0]


# --- ask, send, data, raw -----------------------------------------------------------------

@pytest.mark.parametrize("arguments, printed", [
    (("5", "0x10", "--as", "word"), "215"),
    (("5", "0x13", "--as", "byte"), "42"),
    (("5", "0x14", "--as", "long"), "-5"),
    (("0x05", "18", "--as", "data"), '54 48 2d 31 30 30  "TH-100"'),
    (("7", "0x27", "--as", "data"), "(empty)"),
])
def test_ask_prints_the_value(bus, arguments, printed):
    result = run("ask", bus.path, *arguments)
    assert result.returncode == 0, result.stderr
    assert result.stdout == printed + "\n"
    assert result.stderr == ""


def test_ask_json_is_one_document_with_the_request_and_outcome(bus):
    document = run_json("ask", bus.path, "5", "0x10", "--as", "word")
    assert document["command"] == "ask"
    assert (document["address"], document["id"], document["as"]) == (5, 0x10, "word")
    assert document["request"] == "05 10"
    assert document["rate"] == 115
    [exchange] = document["exchanges"]
    assert exchange["ok"] is True and exchange["value"] == 215
    assert exchange["rtt_ms"] > 0
    assert document["summary"]["outcomes"] == {"answer": 1}


def test_ask_data_json_gives_hex(bus):
    document = run_json("ask", bus.path, "5", "0x12", "--as", "data")
    assert document["exchanges"][0]["value"] == "54 48 2d 31 30 30"


@pytest.mark.parametrize("before, after", [
    (("--rate", "230", "--json"), ()),
    ((), ("--rate", "230", "--json")),
    (("--json",), ("--rate", "230")),
])
def test_global_options_go_before_or_after_the_subcommand(bus, before, after):
    result = run(*before, "ask", bus.path, "5", "0x10", "--as", "word", *after)
    assert result.returncode == 0, result.stderr
    document = json.loads(result.stdout)
    assert document["rate"] == 230
    assert document["exchanges"][0]["value"] == 215


def test_send_word_then_ask_reads_it_back(fresh_bus):
    result = run("send", fresh_bus.path, "7", "0x21", "0x1f4", "--as", "word")
    assert (result.returncode, result.stdout) == (0, "DONE\n"), result.stderr
    assert run("ask", fresh_bus.path, "7", "0x20", "--as", "word").stdout == "500\n"


def test_send_byte_takes_negative_arguments_as_their_byte(fresh_bus):
    document = run_json("send", fresh_bus.path, "7", "0x25", "-1", "--as", "byte")
    assert document["request"] == "07 25 ff"
    assert document["exchanges"][0]["value"] == "DONE"
    assert run("ask", fresh_bus.path, "7", "0x26", "--as", "byte").stdout == "255\n"


def test_send_simple_acy_is_done(fresh_bus):
    result = run("send", fresh_bus.path, "7", "0x22", "--as", "simple")
    assert (result.returncode, result.stdout) == (0, "DONE\n")
    assert run("ask", fresh_bus.path, "7", "0x24", "--as", "byte").stdout == "1\n"


def test_send_busy_prints_busy_and_exits_1(bus):
    result = run("send", bus.path, "9", "0x30", "--as", "simple")
    assert result.stdout == "BUSY\n"
    one_line_error(result, 1, "address 0x09 is busy (ACW)", "not carried out")


@pytest.mark.parametrize("source", ["hex", "file"])
def test_data_sends_a_block_from_hex_or_file(fresh_bus, tmp_path, source):
    if source == "hex":
        arguments = ["48 45:41,54"]
    else:
        block = tmp_path / "label.bin"
        block.write_bytes(b"HEAT")
        arguments = ["--file", block]
    document = run_json("data", fresh_bus.path, "7", *arguments)
    assert document["request"] == "07 04 48 45 41 54"
    assert document["exchanges"][0]["value"] == "DONE"
    assert run("ask", fresh_bus.path, "7", "0x27", "--as", "data").stdout == '48 45 41 54  "HEAT"\n'


def test_raw_sends_the_payload_and_prints_the_reply(bus):
    result = run("raw", bus.path, "0x05 0x10")
    assert (result.returncode, result.stdout) == (0, "d7 00\n"), result.stderr
    assert run_json("raw", bus.path, "0510")["exchanges"][0]["value"] == "d7 00"


def test_raw_signal_is_a_module_error(bus):
    one_line_error(run("raw", bus.path, "05 10 00"), 1, "raw request 05 10 00", "NAK")


def test_repeat_prints_a_line_each_and_a_summary(bus):
    result = run("ask", bus.path, "5", "0x11", "--as", "long", "--repeat", "3", "--interval", "0.01")
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert len(lines) == 4
    values = [int(line.split()[1]) for line in lines[:3]]
    assert values[1] == values[0] + 1 and values[2] == values[0] + 2
    assert all(line.startswith(f"#{n + 1}  ") and line.endswith(" ms") for n, line in enumerate(lines[:3]))
    assert lines[3].startswith("3 exchanges: 3 answers; round trip min ")


def test_repeat_summary_counts_each_outcome(bus):
    document = run_json("send", bus.path, "9", "0x30", "--as", "simple", "--repeat", "2", code=1)
    assert document["summary"]["outcomes"] == {"BUSY": 2}
    document = run_json("ask", bus.path, "0x0f", "1", "--as", "byte", "--repeat", "2", code=1)
    assert document["summary"]["outcomes"] == {"DSC": 2}
    assert document["exchanges"][0]["message"] == "Module doesn't respond"
    assert document["summary"]["rtt_ms"]["min"] >= 10


def test_a_silent_address_names_the_likely_causes(bus):
    one_line_error(run("ask", bus.path, "0x0f", "1", "--as", "byte"), 1,
                   "no answer from address 0x0f", "(DSC)", "address", "rate", "wiring", "latency timer")


@pytest.mark.parametrize("arguments, signal_name", [
    (("ask", "5", "0x99", "--as", "word"), "ACN"),
    (("ask", "5", "0x10", "--as", "byte"), "EER"),     # a word read as a byte
    (("ask", "9", "0x31", "--as", "byte"), "ACW"),
])
def test_signals_end_with_exit_1_and_their_name(bus, arguments, signal_name):
    command, *rest = arguments
    result = run(command, bus.path, *rest)
    one_line_error(result, 1, f"answered {signal_name} (")
    assert result.stdout == ""


# --- errors for people ------------------------------------------------------------------

@pytest.fixture
def regular_file(tmp_path):
    path = tmp_path / "notatty"
    path.write_text("")
    return path


@pytest.mark.parametrize("arguments, code, fragments", [
    (("ask", "/nonexistent/ttyUSB9", "5", "1", "--as", "byte"), 3,
     ("/nonexistent/ttyUSB9: no such device file", "pyvelk ports")),
    (("ask", "{file}", "5", "1", "--as", "byte"), 3, ("not a terminal", "/dev/ttyUSB0")),
    (("ask", "{dir}", "5", "1", "--as", "byte"), 3, ("is a directory",)),
    (("--rate", "300", "ask", "{bus}", "5", "1", "--as", "byte"), 2, ("rate 300", "115, 230, 460 or 921")),
    (("ask", "{bus}", "5", "1", "--as", "byte", "--rate", "fast"), 2, ("rate 'fast' is not a number",)),
    (("ask", "{bus}", "256", "1", "--as", "byte"), 2, ("address 256 is out of range", "0 to 255")),
    (("ask", "{bus}", "-1", "1", "--as", "byte"), 2, ("address -1 is out of range",)),
    (("ask", "{bus}", "5", "0x100", "--as", "byte"), 2, ("command id 0x100 is out of range",)),
    (("ask", "{bus}", "5", "0x1g", "--as", "byte"), 2, ("command id '0x1g' is not a number", "0x hex")),
    (("ask", "{bus}", "5", "1", "--as", "dword"), 2, ("invalid choice: 'dword'", "pyvelk ask --help")),
    (("ask", "{bus}", "5", "1"), 2, ("--as",)),
    (("ask", "{bus}", "5", "1", "--as", "byte", "--repeat", "x"), 2, ("--repeat 'x'",)),
    (("ask", "{bus}", "5", "1", "--as", "byte", "--interval", "-1"), 2, ("--interval '-1'",)),
    (("raw", "{bus}", "05 1"), 2, ("HEX '05 1' is not hex bytes", "two hex digits")),
    (("raw", "{bus}", "zz"), 2, ("HEX 'zz' is not hex bytes",)),
    (("raw", "{bus}", " ".join(["00"] * 129)), 2, ("does not fit", "128-byte")),
    (("data", "{bus}", "7", "4g"), 2, ("HEX '4g'",)),
    (("data", "{bus}", "7"), 2, ("either as HEX or with --file",)),
    (("data", "{bus}", "7", "00", "--file", "{file}"), 2, ("either as HEX or with --file",)),
    (("data", "{bus}", "7", "--file", "/nonexistent/block"), 2, ("--file /nonexistent/block",)),
    (("data", "{bus}", "7", " ".join(["00"] * 125)), 2, ("HEX holds 125 bytes", "at most 124")),
    (("data", "{bus}", "7", "--file", "/dev/zero"), 2, ("--file /dev/zero holds more than 124 bytes",)),
    (("send", "{bus}", "7", "0x21", "--as", "word"), 2, ("needs an ARGUMENT",)),
    (("send", "{bus}", "7", "0x22", "1", "--as", "simple"), 2, ("takes no ARGUMENT",)),
    (("send", "{bus}", "7", "0x25", "256", "--as", "byte"), 2, ("out of range: give -128 to 255",)),
    (("send", "{bus}", "7", "0x21", "65536", "--as", "word"), 2, ("give -32768 to 65535",)),
    (("scan", "{bus}", "--ask", "0x10"), 2, ("--ask and --as go together",)),
    (("scan", "{bus}", "--from", "9", "--to", "8"), 2, ("--from 0x09 lies above --to 0x08",)),
    (("watch", "{bus}", "5:0x10"), 2, ("SPEC '5:0x10' is not ADDRESS:ID:KIND",)),
    (("watch", "{bus}", "5:0x10:float"), 2, ("kind 'float'",)),
    (("watch", "{bus}", "300:0x10:word"), 2, ("address 300 is out of range",)),
    pytest.param(("watch", "{bus}", "5:0x12:data", "--plot", "{dir}/x.png"), 2, ("--plot draws numbers",),
                 marks=needs_matplotlib),
    (("clone", "{bus}", "5", "0x10:word:t", "0x13:byte:t", "-o", "{dir}/c.toml"), 2, ("name 't' is given twice",)),
    (("clone", "{bus}", "5", "0x10:word:a b", "-o", "{dir}/c.toml"), 2, ("may hold only letters",)),
    (("clone", "{bus}", "5", "0x10:word", "-o", "{file}"), 2, ("exists", "--force")),
    (("bogus",), 2, ("invalid choice: 'bogus'",)),
])
def test_errors_are_one_line_with_their_exit_code(bus, regular_file, tmp_path, arguments, code, fragments):
    filled = [argument.format(bus=bus.path, file=regular_file, dir=tmp_path) for argument in arguments]
    one_line_error(run(*filled), code, *fragments)


def test_json_errors_are_one_document(tmp_path):
    result = run("--json", "ask", "/nonexistent/ttyUSB9", "5", "1", "--as", "byte")
    assert result.returncode == 3
    document = json.loads(result.stdout)
    assert document["exit_code"] == 3
    assert "no such device file" in document["error"]


def drop_privilege():
    """A prefix that takes root's power to ignore file modes away (for root's test runs)."""
    if os.geteuid() != 0:
        return ()
    setpriv = shutil.which("setpriv")
    if setpriv is None:
        pytest.skip("running as root without setpriv, so a permission cannot be refused")
    return (setpriv, "--bounding-set", "-dac_override,-dac_read_search", "--")


def foreign_group():
    """A group this process is not in, or None where it cannot give a file one."""
    if os.geteuid() != 0:
        return None
    for name in ("dialout", "nogroup"):
        try:
            gid = grp.getgrnam(name).gr_gid
        except KeyError:
            continue
        if gid not in os.getgroups() and gid != os.getegid():
            return gid
    return None


@pytest.fixture
def forbidden_tty():
    """A pty slave that only members of its group may open, and not this user."""
    master, slave = os.openpty()
    path = os.ttyname(slave)
    status = os.stat(path)
    gid = foreign_group()
    if gid is not None:
        os.chown(path, -1, gid)
    os.chmod(path, 0o060 if gid is not None else 0)
    yield path
    os.chown(path, -1, status.st_gid)
    os.chmod(path, status.st_mode & 0o7777)
    os.close(master)
    os.close(slave)


def test_permission_denied_says_how_to_join_the_group(forbidden_tty):
    result = run("ask", forbidden_tty, "5", "1", "--as", "byte", prefix=drop_privilege())
    status = os.stat(forbidden_tty)
    group = grp.getgrgid(status.st_gid).gr_name
    # The message says what the file allows, and the way in that follows from it.
    advice = f"sudo usermod -aG {group}" if foreign_group() is not None else "lets no group member"
    one_line_error(result, 3, "permission denied", f"group '{group}', mode c", advice, "pyvelk doctor")


# --- help --------------------------------------------------------------------------------

@pytest.mark.parametrize("subcommand", [
    "ports", "doctor", "scan", "ask", "send", "data", "raw", "watch", "clone"])
def test_every_subcommand_has_help_with_an_example_and_the_exit_codes(subcommand):
    result = run(subcommand, "--help")
    assert result.returncode == 0
    assert f"  pyvelk {subcommand}" in result.stdout.split("example:", 1)[1]
    assert "130 interrupted" in result.stdout
    assert "--json" in result.stdout and "--quiet" in result.stdout
    # ports opens no device, so it has no rate and nothing to trace.
    assert ("--rate" in result.stdout) == ("--verbose" in result.stdout) == (subcommand != "ports")


def test_scan_help_says_what_the_probe_sends_and_why_it_is_harmless():
    text = " ".join(run("scan", "--help").stdout.split())
    assert "ADDRESS ff 00 00 00" in text
    assert "no module can take it as a command" in text
    assert "--ask ID --as KIND" in text


# --- scan --------------------------------------------------------------------------------

def test_scan_lists_the_addresses_that_answer(bus):
    result = run("scan", bus.path, "--from", "0", "--to", "0x10")
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    rows = [line for line in lines if line.startswith("0x")]
    assert [row.split()[0] for row in rows] == ["0x05", "0x07", "0x09", "0x0b"]
    assert "ACW" in rows[2]
    assert lines[-1] == "4 of 17 addresses answered (0x00 to 0x10)"


def test_scan_probe_sets_off_no_action(fresh_bus):
    document = run_json("scan", fresh_bus.path, "--from", "5", "--to", "0x0c")
    assert [found["address"] for found in document["found"]] == [5, 7, 9, 11]
    # The probe reaches modules whose command 0xff is an action, and they refuse it.
    by_address = {found["address"]: found for found in document["found"]}
    assert by_address[7]["signal"] == "NAK" and by_address[11]["signal"] == "NAK"
    assert by_address[5]["signal"] == "ACN"
    assert "-> 07 ff 00 00 00" in fresh_bus.trace()
    assert run("ask", fresh_bus.path, "7", "0x28", "--as", "byte").stdout == "0\n"
    assert run("ask", fresh_bus.path, "0x0b", "0x40", "--as", "byte").stdout == "0\n"


def test_scan_with_ask_shows_the_values(bus):
    document = run_json("scan", bus.path, "--from", "4", "--to", "8", "--ask", "0x10", "--as", "word")
    assert (document["probe"], document["id"], document["as"]) == ("ask", 0x10, "word")
    assert [(found["address"], found["outcome"]) for found in document["found"]] == [(5, "answer"), (7, "ACN")]
    assert document["found"][0]["value"] == 215
    assert document["scanned"] == 5


def test_scan_with_no_answer_exits_1_with_the_causes(bus):
    result = run("scan", bus.path, "--from", "0x20", "--to", "0x22")
    assert result.returncode == 1
    assert "no address answered (3 scanned, 0x20 to 0x22)" in result.stdout
    assert "wiring" in result.stdout


def run_with_terminal_stderr(*arguments):
    """Runs pyvelk with stderr on a pty, as in a terminal; stdout stays a pipe."""
    master, slave = os.openpty()
    try:
        process = subprocess.Popen([PYVELK, *map(str, arguments)], stdout=subprocess.PIPE,
                                   stderr=slave, text=True, env={**os.environ, "COLUMNS": "120"})
        os.close(slave)
        slave = -1
        shown = bytearray()
        while True:
            try:
                chunk = os.read(master, 65536)
            except OSError:  # EIO once the child has closed the pty
                break
            if not chunk:
                break
            shown += chunk
        out = process.stdout.read()
        process.wait(30)
    finally:
        os.close(master)
        if slave >= 0:
            os.close(slave)
    return process.returncode, out, shown.decode(errors="replace")


def test_scan_shows_progress_on_a_terminal_and_keeps_stdout_plain(bus):
    code, out, terminal = run_with_terminal_stderr("scan", bus.path, "--from", "0", "--to", "0x10")
    assert code == 0
    assert "scanning" in terminal
    assert "\x1b" not in out and "scanning" not in out
    assert out.splitlines()[-1] == "4 of 17 addresses answered (0x00 to 0x10)"


def test_watch_shows_a_live_table_on_a_terminal(bus):
    code, out, terminal = run_with_terminal_stderr("watch", bus.path, "5:0x10:word:temperature",
                                                   "--interval", "0.05", "--count", "4")
    assert code == 0
    assert "temperature" in terminal and "215" in terminal
    # The live table is on the terminal; the round lines go to stdout, a pipe
    # here as in 'pyvelk watch ... > log', and only there.
    assert "temperature=215" not in terminal
    assert sum(line.endswith("  temperature=215") for line in out.splitlines()) == 4
    assert "4 rounds, 4 samples" in out


# --- doctor ------------------------------------------------------------------------------

def checks_of(document):
    return {check["check"]: check for check in document["checks"]}


def uncheckable_processes():
    """Processes whose open files this test cannot see (another user's, another namespace's)."""
    count = 0
    for entry in filter(str.isdigit, os.listdir("/proc")):
        try:
            descriptors = os.listdir(f"/proc/{entry}/fd")
            for descriptor in descriptors:
                try:
                    os.stat(f"/proc/{entry}/fd/{descriptor}")
                except FileNotFoundError:
                    continue
        except PermissionError:
            count += 1
        except FileNotFoundError:
            continue
    return count


def test_doctor_against_the_emulator(bus):
    document = run_json("doctor", bus.path, "--address", "5")
    checks = checks_of(document)
    assert document["resolved"] == bus.tty
    for name in ("exists", "terminal", "permission", "latency timer", "test exchange"):
        assert checks[name]["status"] == "ok", checks[name]
    assert "pty_slave" in checks["terminal"]["detail"]
    # The emulator holds the slave open too, but as the pty's other side it is no rival;
    # a process whose descriptors cannot be looked into leaves the check undone.
    assert checks["other processes"]["status"] == ("skip" if uncheckable_processes() else "ok")
    assert (f"the other side of the pseudo-terminal is pid {bus.process.pid} "
            in checks["other processes"]["detail"])
    assert "pyvelk-emulator" in checks["other processes"]["detail"]
    assert document["exchange"]["probe"] == "05 ff 00 00 00"
    assert document["exchange"]["signal"] == "ACN"


def test_doctor_human_output_has_a_line_per_check(bus):
    result = run("doctor", bus.path, "--address", "5", "--ask", "0x10", "--as", "word")
    assert result.returncode == 0, result.stdout
    lines = result.stdout.splitlines()
    assert lines[0] == f"doctor {bus.path} -> {bus.tty}"
    assert any(line.startswith("ok    test exchange: address 0x05 answered 215 ") for line in lines)
    assert lines[-1] == "no problem found" + (" (not fully checked: other processes)"
                                              if uncheckable_processes() else "")


def test_doctor_without_address_makes_no_exchange(fresh_bus):
    before = fresh_bus.trace().count("\n#")
    document = run_json("doctor", fresh_bus.path)
    assert "test exchange" not in checks_of(document)
    assert document["exchange"] is None
    assert fresh_bus.trace().count("\n#") == before


@needs_own_command_lines
def test_doctor_fails_when_another_process_holds_the_device_open(bus):
    descriptor = os.open(bus.tty, os.O_RDWR | os.O_NOCTTY)
    try:
        rival = subprocess.Popen(["sleep", "60"], stdin=descriptor)
    finally:
        os.close(descriptor)
    try:
        document = run_json("doctor", bus.path, "--address", "5", code=3)
    finally:
        rival.kill()
        rival.wait()
    check = checks_of(document)["other processes"]
    assert check["status"] == "FAIL"
    assert f"held open by pid {rival.pid} sleep (sleep 60)" in check["detail"]
    assert "ModemManager" in check["fix"]
    # A rival on the line would take the test exchange's reply: none is made.
    assert checks_of(document)["test exchange"]["status"] == "skip"
    assert document["ok"] is False


def test_doctor_silent_address_exits_1(bus):
    document = run_json("doctor", bus.path, "--address", "0x0f", code=1)
    check = checks_of(document)["test exchange"]
    assert check["status"] == "FAIL"
    assert "latency timer" in check["fix"] and "wiring" in check["fix"]


def test_doctor_shows_a_slow_latency_timer_and_its_udev_rule(bus, tmp_path):
    name = os.path.basename(bus.tty)
    device = tmp_path / "sys" / "class" / "tty" / name / "device"
    device.mkdir(parents=True)
    (device / "latency_timer").write_text("16\n")
    drivers = tmp_path / "sys" / "bus" / "usb-serial" / "drivers" / "ftdi_sio"
    drivers.mkdir(parents=True)
    (device / "driver").symlink_to(drivers)
    env = {**os.environ, "PYVELK_SYSFS_ROOT": str(tmp_path)}
    result = run("doctor", bus.path, env=env)
    assert result.returncode == 3, result.stdout
    text = result.stdout
    assert f"FAIL  latency timer: /sys/class/tty/{name}/device/latency_timer is 16 ms" in text
    assert f"echo 1 | sudo tee /sys/class/tty/{name}/device/latency_timer" in text
    assert 'SUBSYSTEM=="usb-serial", DRIVER=="ftdi_sio", ATTR{latency_timer}="1"' in text
    assert "/etc/udev/rules.d/" in text


@pytest.mark.parametrize("device, failed, detail", [
    ("/nonexistent/ttyUSB9", "exists", "does not exist"),
    ("{file}", "terminal", "not a device file, not a terminal"),
    ("/dev/null", "terminal", "a character device, not a terminal"),
])
def test_doctor_device_checks_fail_with_exit_3(regular_file, device, failed, detail):
    document = run_json("doctor", device.format(file=regular_file), code=3)
    check = checks_of(document)[failed]
    assert check["status"] == "FAIL" and detail in check["detail"]
    assert check["fix"]


def test_doctor_names_the_group_to_join(forbidden_tty):
    result = run("doctor", forbidden_tty, "--address", "5", "--json", prefix=drop_privilege())
    assert result.returncode == 3, result.stdout + result.stderr
    checks = checks_of(json.loads(result.stdout))
    group = grp.getgrgid(os.stat(forbidden_tty).st_gid).gr_name
    assert checks["permission"]["status"] == "FAIL"
    assert f"group '{group}'" in checks["permission"]["detail"]
    if foreign_group() is not None:
        assert f"join the group: sudo usermod -aG {group} " in checks["permission"]["fix"]
    assert checks["test exchange"]["status"] == "skip"


# --- ports -------------------------------------------------------------------------------

@pytest.fixture
def fake_machine(tmp_path):
    """A listing of two ports and the sysfs and /dev/serial entries for them."""
    root = tmp_path / "root"
    usb = root / "sys" / "class" / "tty" / "ttyUSB0" / "device"
    usb.mkdir(parents=True)
    (usb / "latency_timer").write_text("16\n")
    ftdi = root / "sys" / "bus" / "usb-serial" / "drivers" / "ftdi_sio"
    ftdi.mkdir(parents=True)
    (usb / "driver").symlink_to(ftdi)
    # An on-board UART behind the serial-base devices of newer kernels.
    uart = root / "sys" / "devices" / "pnp0" / "00:00" / "00:00:0" / "00:00:0.0"
    uart.mkdir(parents=True)
    for where, driver in ((uart, "bus/serial-base/drivers/port"), (uart.parent, "bus/serial-base/drivers/ctrl"),
                          (uart.parent.parent, "bus/pnp/drivers/serial")):
        (root / "sys" / driver).mkdir(parents=True)
        (where / "driver").symlink_to(root / "sys" / driver)
    (root / "sys" / "class" / "tty" / "ttyS0").mkdir()
    (root / "sys" / "class" / "tty" / "ttyS0" / "device").symlink_to(uart)
    by_id = root / "dev" / "serial" / "by-id"
    by_id.mkdir(parents=True)
    (by_id / "usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0").symlink_to("../../ttyUSB0")
    adapter = tmp_path / "ttyUSB0"
    adapter.write_text("")
    listing = tmp_path / "ports.json"
    listing.write_text(json.dumps([
        {"device": str(adapter), "name": "ttyUSB0", "description": "FT232R USB UART - FT232R USB UART",
         "vid": 0x0403, "pid": 0x6001, "manufacturer": "FTDI", "product": "FT232R USB UART",
         "serial_number": "A50285BI", "location": "1-1:1.0", "subsystem": "usb-serial"},
        {"device": "/nonexistent/ttyS0", "name": "ttyS0", "description": "n/a", "subsystem": "serial-base"},
    ]))
    return root, listing


def run_ports(fake_machine, *arguments):
    root, listing = fake_machine
    env = {**os.environ, "PYVELK_SYSFS_ROOT": str(root)}
    return run_python_program([sys.executable, FAKE_PORTS, listing, "ports", *arguments], env=env, timeout=60)


def test_ports_json_lists_adapters_and_uarts(fake_machine):
    result = run_ports(fake_machine, "--json")
    assert result.returncode == 0, result.stderr
    uart, usb = json.loads(result.stdout)["ports"]
    assert (usb["name"], usb["kind"], usb["vid"], usb["pid"]) == ("ttyUSB0", "usb", "0403", "6001")
    assert (usb["manufacturer"], usb["product"], usb["serial_number"]) == ("FTDI", "FT232R USB UART", "A50285BI")
    assert usb["driver"] == "ftdi_sio"
    assert usb["by_id"] == ["/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0"]
    assert usb["latency_timer_ms"] == 16
    assert usb["may_open"] is True
    assert (uart["name"], uart["kind"], uart["driver"]) == ("ttyS0", "uart", "serial")
    assert uart["latency_timer_ms"] is None and uart["by_id"] == []
    assert uart["may_open"] is False


def test_ports_for_people(fake_machine):
    result = run_ports(fake_machine)
    assert result.returncode == 0, result.stderr
    text = result.stdout
    assert "  usb       0403:6001  FTDI  FT232R USB UART  serial A50285BI" in text
    assert "  driver    ftdi_sio" in text
    assert "  by-id     /dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0" in text
    assert "  latency   16 ms: over 9 ms, replies can miss the 10 ms wait" in text
    assert "  may open  no (pyvelk doctor /nonexistent/ttyS0 says why)" in text


def test_ports_with_the_real_listing(bus):
    document = run_json("ports")
    ports = {port["device"]: port for port in document["ports"]}
    own = ports[bus.path]
    assert (own["kind"], own["name"], own["emulator_pid"], own["may_open"]) == (
        "emulator", bus.tty.removeprefix("/dev/"), bus.process.pid, True)
    for port in ports.values():
        # Other emulators on the machine may come and go while this runs;
        # the devices under /dev stay.
        if port["kind"] != "emulator":
            assert port["device"].startswith("/dev/")
            assert port["may_open"] == os.access(port["device"], os.R_OK | os.W_OK)


# --- watch -------------------------------------------------------------------------------

def read_csv(path):
    with open(path, newline="") as file:
        return list(csv.reader(file))


PNG_MAGIC = b"\x89PNG\r\n\x1a\n"


@needs_matplotlib
def test_watch_polls_logs_and_charts(bus, tmp_path):
    table, chart = tmp_path / "w.csv", tmp_path / "w.png"
    result = run("watch", bus.path, "5:0x10:word:temperature", "5:0x12:data:model", "--interval", "0.02",
                 "--count", "3", "--csv", table, "--plot", chart)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert sum("temperature=215  model=54 48" in line for line in lines) == 3
    assert "3 rounds, 6 samples" in result.stdout
    rows = read_csv(table)
    assert rows[0] == ["time", "elapsed_s", "label", "address", "command", "kind", "value", "outcome", "rtt_ms",
                       "scaled", "unit"]
    assert len(rows) == 7
    assert rows[1][2:8] == ["temperature", "0x05", "0x10", "word", "215", "answer"]
    assert rows[2][2:8] == ["model", "0x05", "0x12", "data", "54 48 2d 31 30 30", "answer"]
    assert chart.read_bytes().startswith(PNG_MAGIC)


def test_watch_counts_errors_and_appends_to_the_csv(bus, tmp_path):
    table = tmp_path / "w.csv"
    for _ in range(2):
        document = run_json("watch", bus.path, "0x0f:1:byte:ghost", "5:0x13:byte", "--interval", "0",
                            "--count", "2", "--csv", table, code=1)
    ghost, answer = document["specs"]
    assert (ghost["samples"], ghost["answers"], ghost["errors"]) == (2, 0, {"DSC": 2})
    assert (answer["label"], answer["last"], answer["min"], answer["max"]) == ("0x05:0x13", 42, 42, 42)
    rows = read_csv(table)
    assert [row[0] for row in rows].count("time") == 1
    assert len(rows) == 1 + 2 * 4
    assert rows[1][6:8] == ["", "DSC"]


@pytest.mark.parametrize("command", [pytest.param("watch", marks=needs_matplotlib), "ask"])
def test_ctrl_c_ends_cleanly_with_exit_130(bus, tmp_path, command):
    table, chart = tmp_path / "w.csv", tmp_path / "w.png"
    if command == "watch":
        arguments = ["watch", bus.path, "5:0x11:long:counter", "0x0f:1:byte:ghost", "--interval", "0.005",
                     "--csv", table, "--plot", chart, "--json"]
    else:
        arguments = ["ask", bus.path, "5", "0x10", "--as", "word", "--repeat", "0", "--interval", "0.005",
                     "--json"]
    asked_before = bus.trace().count("-> 05 10 ")
    process = subprocess.Popen([PYVELK, *map(str, arguments)], stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True)
    try:
        deadline = time.monotonic() + 30
        # Wait for some samples, then interrupt while exchanges are going on.
        while command == "watch" and (not table.exists() or len(read_csv(table)) < 20):
            assert process.poll() is None and time.monotonic() < deadline
            time.sleep(0.02)
        while command == "ask" and bus.trace().count("-> 05 10 ") < asked_before + 20:
            assert process.poll() is None and time.monotonic() < deadline
            time.sleep(0.02)
        process.send_signal(signal.SIGINT)
        out, errors = process.communicate(timeout=30)
    finally:
        if process.poll() is None:
            process.kill()
    assert process.returncode == 130, errors
    assert "Traceback" not in errors
    document = json.loads(out)
    assert document["interrupted"] is True
    if command == "ask":
        assert document["summary"]["exchanges"] == len(document["exchanges"]) > 0
        return
    rows = read_csv(table)
    assert all(len(row) == 11 for row in rows)
    assert len(rows) - 1 == document["samples"] == sum(spec["samples"] for spec in document["specs"])
    counter = [int(row[6]) for row in rows[1:] if row[2] == "counter"]
    assert counter == list(range(counter[0], counter[0] + len(counter)))
    assert chart.read_bytes().startswith(PNG_MAGIC)


@needs_matplotlib
def test_a_device_failing_during_watch_keeps_the_samples_and_exits_3(fresh_bus, tmp_path):
    table, chart = tmp_path / "w.csv", tmp_path / "w.png"
    process = subprocess.Popen([PYVELK, "watch", fresh_bus.path, "5:0x11:long:counter", "--interval", "0.005",
                                "--csv", table, "--plot", chart, "--json"],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        deadline = time.monotonic() + 30
        while not table.exists() or len(read_csv(table)) < 10:
            assert process.poll() is None and time.monotonic() < deadline
            time.sleep(0.02)
        fresh_bus.stop()  # the line goes away, as an adapter pulled out
        out, errors = process.communicate(timeout=30)
    finally:
        if process.poll() is None:
            process.kill()
    assert process.returncode == 3
    assert errors.count("\n") == 1 and "failed during the exchange" in errors
    document = json.loads(out)
    assert "failed during the exchange" in document["error"]
    assert len(read_csv(table)) - 1 == document["samples"] > 0
    assert chart.read_bytes().startswith(PNG_MAGIC)


# --- clone -------------------------------------------------------------------------------

def test_a_clone_served_again_answers_the_same_values(bus, tmp_path):
    copy = tmp_path / "copy.toml"
    specs = ["0x10:word:temperature", "0x11:long:counter", "0x12:data:model", "0x13:byte", "0x14:long:offset"]
    document = run_json("clone", bus.path, "5", *specs, "-o", copy)
    values = {command["name"]: command["value"] for command in document["commands"]}
    assert values["temperature"] == 215 and values["cmd_13"] == 42 and values["offset"] == -5
    assert values["model"] == "54 48 2d 31 30 30"

    parsed = tomllib.loads(copy.read_text())
    [module] = parsed["module"]
    assert module["address"] == 5
    assert module["state"]["model"] == list(b"TH-100")
    assert {command["kind"] for command in module["command"]} == {"ask_word", "ask_long", "ask_data", "ask_byte"}

    (tmp_path / "served").mkdir()
    served = Emulator(tmp_path / "served", copy.read_text())
    try:
        for spec in specs:
            command, kind, *_ = spec.split(":")
            again = run("ask", served.path, "5", command, "--as", kind)
            original = run("ask", bus.path, "5", command, "--as", kind)
            assert again.returncode == 0, again.stderr
            if command == "0x11":
                # The original counts its reads; the copy keeps the value read.
                assert int(again.stdout) == values["counter"] < int(original.stdout)
            else:
                assert again.stdout == original.stdout
    finally:
        served.stop()


def test_clone_writes_nothing_when_a_command_fails(bus, tmp_path):
    copy = tmp_path / "copy.toml"
    result = run("clone", bus.path, "9", "0x31:byte:level", "-o", copy)
    one_line_error(result, 1, "ACW", "nothing written")
    assert not copy.exists()
    result = run("clone", bus.path, "5", "0x10:word", "0x99:byte", "-o", copy)
    one_line_error(result, 1, "ACN")
    assert not copy.exists()


def test_clone_replaces_a_file_only_with_force(bus, tmp_path):
    copy = tmp_path / "copy.toml"
    copy.write_text("old")
    assert run("clone", bus.path, "5", "0x13:byte", "-o", copy).returncode == 2
    assert copy.read_text() == "old"
    result = run("clone", bus.path, "5", "0x13:byte:level", "-o", copy, "--force", "--name", "probe")
    assert result.returncode == 0, result.stderr
    assert "wrote " in result.stdout
    assert tomllib.loads(copy.read_text())["module"][0]["name"] == "probe"


# --- the package -------------------------------------------------------------------------

@pytest.mark.parametrize("arguments, device", [
    (("--help",), None),
    (("ask", "{bus}", "5", "0x13", "--as", "byte"), None),
    (("ask", "5", "0x99", "--as", "word"), "{bus}"),
    (("-q", "raw", "{bus}", "05 10 00"), None),
    (("bogus",), None),
])
def test_a_forked_run_gives_what_a_started_one_gives(bus, arguments, device):
    """Under qemu-user the tests run the tool in a fork (run_in_fork): its
    output and exit code must be the started program's."""
    command = [PYVELK, *(argument.format(bus=bus.path) for argument in arguments)]
    env = {**os.environ, "PYVELK_DEVICE": device.format(bus=bus.path)} if device else None
    started = subprocess.run(command, capture_output=True, text=True, timeout=60, env=env)
    forked = run_in_fork(command, env=env, timeout=60)
    assert (forked.returncode, forked.stdout, forked.stderr) == (started.returncode, started.stdout, started.stderr)
    assert started.stdout or started.stderr or started.returncode



def test_import_pyvelk_pulls_in_none_of_the_tool_dependencies():
    code = ("import sys, pyvelk; "
            "print(sorted(m for m in ('rich', 'serial', 'matplotlib', 'pyvelk_cli') if m in sys.modules))")
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert result.stdout == "[]\n", result.stderr


def test_the_package_runs_with_python_m():
    result = subprocess.run([sys.executable, "-m", "pyvelk_cli", "--help"], capture_output=True, text=True,
                            timeout=60)
    assert result.returncode == 0 and "usage: pyvelk" in result.stdout
