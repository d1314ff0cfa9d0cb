"""What a day-one user of `pyvelk` expects beyond the exchanges: answers told
apart, the usual options (--version, -v, -q, PYVELK_DEVICE, completion),
doctor's and scan's fine print, and ports."""

import importlib.metadata
import json
import os
import re
import shutil
import signal
import subprocess
import time

import pytest

from pyvelk_emulator.wire import crc8, encode_frame
from test_cli import (PYVELK, Emulator, bus, checks_of, drop_privilege, one_line_error,  # noqa: F401
                      run, run_json, run_with_terminal_stderr)

# A logger whose data are never ready, one with an empty block, and a heater
# whose word command a byte send gets wrong.
NOD_BUS = """
[[module]]
name = "logger"
address = 0x08

[[module.command]]
id = 0x12
kind = "ask_data"
value = "ok"

[[module.command]]
id = 0x13
kind = "ask_data"
value = ""

[[module.command]]
id = 0x14
kind = "ask_word"
value = 3

[[module.fault]]
kind = "nod"
command = 0x12

[[module]]
name = "queue"
address = 0x09

[[module.command]]
id = 0x12
kind = "ask_data"
value = "ab"

[[module.fault]]
kind = "nod"
every = 3

[[module]]
name = "heater"
address = 0x07
state = { setpoint = 200 }

[[module.command]]
id = 0x21
kind = "send_word"
var = "setpoint"
"""


@pytest.fixture(scope="module")
def nod_bus(tmp_path_factory):
    emulator = Emulator(tmp_path_factory.mktemp("nod"), NOD_BUS)
    yield emulator
    emulator.stop()


def env_with(**variables):
    env = {key: value for key, value in os.environ.items() if key != "PYVELK_DEVICE"}
    env.update(variables)
    return env


# --- answers the user can tell apart -----------------------------------------------------

def test_nod_is_not_an_empty_block(nod_bus):
    result = run("ask", nod_bus.path, "8", "0x12", "--as", "data")
    one_line_error(result, 1, "answered NOD (Required data are not ready) to ask data 0x12",
                   "not ready yet")
    assert result.stdout == ""
    empty = run("ask", nod_bus.path, "8", "0x13", "--as", "data")
    assert (empty.returncode, empty.stdout, empty.stderr) == (0, "(empty)\n", "")


def test_nod_is_counted_apart_from_the_answers(nod_bus):
    result = run("ask", nod_bus.path, "9", "0x12", "--as", "data", "--repeat", "6")
    assert result.returncode == 1
    lines = result.stdout.splitlines()
    assert [line.split("  ")[1] for line in lines[:6]] == ['61 62', '61 62', "NOD (data not ready)"] * 2
    assert lines[6].startswith("6 exchanges: 4 answers, 2 NOD;")
    document = run_json("ask", nod_bus.path, "8", "0x12", "--as", "data", code=1)
    assert document["summary"]["outcomes"] == {"NOD": 1}
    assert (document["exit_code"], document["exchanges"][0]["signal"]) == (1, "NOD")
    assert "NOD" in document["error"]


def test_clone_refuses_a_module_whose_data_are_not_ready(nod_bus, tmp_path):
    copy = tmp_path / "copy.toml"
    result = run("clone", nod_bus.path, "8", "0x14:word", "0x12:data:log", "-o", copy)
    one_line_error(result, 1, "NOD", "ask data 0x12 (log)", "nothing written")
    assert not copy.exists()
    result = run("clone", nod_bus.path, "8", "0x13:data:empty", "-o", copy)
    assert result.returncode == 0, result.stderr
    assert "empty = []" in copy.read_text()
    assert "with 1 command;" in result.stdout


def test_a_nak_after_a_wrong_as_names_it_first(nod_bus):
    result = run("send", nod_bus.path, "7", "0x21", "5", "--as", "byte")
    one_line_error(result, 1, "answered NAK", "refused the request", "wrong --as")
    message = result.stderr
    assert message.index("wrong --as") < message.index("rate and the wiring")


# --- the usual options -------------------------------------------------------------------

def test_version_is_the_installed_distributions():
    result = run("--version")
    assert result.returncode == 0
    assert result.stdout == f"pyvelk {importlib.metadata.version('pyvelk')}\n"
    assert re.fullmatch(r"pyvelk \d+\.\d+\.\d+\n", result.stdout)


def trace_lines(result):
    return [line for line in result.stderr.splitlines() if line.startswith(("-> ", "<- "))]


def test_verbose_traces_the_request_frame_and_the_reply(bus):
    result = run("ask", bus.path, "5", "0x10", "--as", "word", "-v")
    assert (result.returncode, result.stdout) == (0, "215\n")
    sent, received = trace_lines(result)
    payload = bytes([0x05, 0x10])
    frame = " ".join(f"{byte:02x}" for byte in encode_frame(payload))
    assert sent == (f"-> {frame}  request 05 10: address 0x05, ask word 0x10; checksum "
                    f"{crc8(payload):02x}, END c0")
    assert received.startswith("<- hh hh d7 00 cc c0  data reply, payload d7 00 = 215, after ")
    # The frame traced is the frame the bus received.
    assert "-> 05 10" in bus.trace()


@pytest.mark.parametrize("arguments, reply", [
    (("ask", "{bus}", "5", "0x99", "--as", "word"), "<- b4 c0  signal ACN (This command does not exist)"),
    (("ask", "{bus}", "0x0f", "1", "--as", "byte"), "<- (nothing)  no reply within the 10 ms wait: DSC"),
    (("ask", "{bus}", "5", "0x10", "--as", "byte"), "<- (unreadable)  EER"),
    (("send", "{bus}", "9", "0x30", "--as", "simple"), "<- d2 c0  signal ACW (Command can't be executed now): BUSY"),
    (("data", "{bus}", "7", "48"), "<- 87 c0 or c3 c0  signal ACK or ACY: DONE"),
    (("ask", "{bus}", "5", "0x12", "--as", "data"), '<- hh hh 54 48 2d 31 30 30 cc c0  data reply, payload '
                                                   '54 48 2d 31 30 30 = 54 48 2d 31 30 30  "TH-100"'),
    (("raw", "{bus}", "05 12"), '<- hh hh 54 48 2d 31 30 30 cc c0  data reply, payload 54 48 2d 31 30 30 = '
                                '54 48 2d 31 30 30  "TH-100"'),
])
def test_verbose_tells_what_each_reply_meant(bus, arguments, reply):
    result = run(*[argument.format(bus=bus.path) for argument in arguments], "--verbose")
    [received] = [line for line in trace_lines(result) if line.startswith("<- ")]
    assert received.startswith(reply), received


def test_verbose_names_a_data_ask_as_such(bus):
    result = run("ask", bus.path, "5", "0x12", "--as", "data", "-v")
    [sent] = [line for line in trace_lines(result) if line.startswith("-> ")]
    assert "request 05 12: address 0x05, ask data 0x12;" in sent


def test_verbose_shows_the_stuffing_of_a_request(bus):
    result = run("raw", bus.path, "05 c0 db", "-v")
    [sent] = [line for line in trace_lines(result) if line.startswith("-> ")]
    assert sent.startswith("-> 05 db dc db dd ")
    assert sent.endswith(f"checksum {crc8(bytes([5, 0xC0, 0xDB])):02x}, END c0")


@pytest.mark.parametrize("arguments, exchanges", [
    (("doctor", "{bus}", "--address", "5"), 1),
    (("scan", "{bus}", "--from", "4", "--to", "6"), 3),
    (("watch", "{bus}", "5:0x10:word", "5:0x13:byte", "--count", "2", "--interval", "0"), 4),
    (("clone", "{bus}", "5", "0x13:byte", "-o", "{dir}/c.toml"), 1),
    (("ask", "{bus}", "5", "0x10", "--as", "word", "--repeat", "3"), 3),
])
def test_every_exchange_subcommand_traces_each_exchange(bus, tmp_path, arguments, exchanges):
    result = run(*[argument.format(bus=bus.path, dir=tmp_path) for argument in arguments], "-v")
    lines = trace_lines(result)
    assert [line[:2] for line in lines] == ["->", "<-"] * exchanges, result.stderr
    assert not any(line.startswith(("-> ", "<- ")) for line in result.stdout.splitlines())


def test_quiet_prints_nothing_and_keeps_the_exit_code(bus):
    for arguments, code in [(("5", "0x10", "--as", "word"), 0), (("0x0f", "1", "--as", "byte"), 1),
                            (("5", "0x99", "--as", "word", "--json"), 1)]:
        result = run("ask", bus.path, *arguments, "-q")
        assert (result.returncode, result.stdout, result.stderr) == (code, "", "")
    result = run("-q", "ask", "/nonexistent/tty", "5", "1", "--as", "byte")
    assert (result.returncode, result.stdout, result.stderr) == (3, "", "")
    # A usage error is still told: the command never ran.
    one_line_error(run("ask", bus.path, "5", "0x10", "--as", "dword", "--quiet"), 2, "invalid choice")


def test_pyvelk_device_stands_in_for_a_left_out_device(bus, tmp_path):
    env = env_with(PYVELK_DEVICE=bus.path)
    for arguments, printed in [(("ask", "5", "0x10", "--as", "word"), "215\n"),
                               (("--rate", "115", "ask", "5", "0x13", "--as", "byte"), "42\n"),
                               (("ask", "--as", "word", "5", "0x10"), "215\n")]:
        result = run(*arguments, env=env)
        assert (result.returncode, result.stdout) == (0, printed), result.stderr
    document = json.loads(run("watch", "5:0x13:byte", "--count", "1", "--json", env=env).stdout)
    assert document["device"] == bus.path and document["specs"][0]["last"] == 42
    assert json.loads(run("scan", "--from", "5", "--to", "5", "--json", env=env).stdout)["scanned"] == 1
    # A DEVICE given still wins over the variable.
    result = run("ask", "/nonexistent/tty", "5", "0x10", "--as", "word", env=env)
    one_line_error(result, 3, "/nonexistent/tty: no such device file")


def test_without_device_or_variable_it_says_how_to_give_one(bus):
    one_line_error(run("scan", env=env_with()), 2, "give DEVICE", "PYVELK_DEVICE")


def test_bare_pyvelk_prints_the_help():
    result = run()
    assert result.returncode == 0
    assert result.stdout.startswith("usage: pyvelk ") and "SUBCOMMAND" in result.stdout
    assert "PYVELK_DEVICE" in result.stdout and result.stderr == ""


@pytest.mark.parametrize("arguments, suggestion", [
    (("scna",), "did you mean 'scan'?"),
    (("wath",), "did you mean 'watch'?"),
    (("ask", "/dev/null", "5", "1", "--as", "wrod"), "did you mean 'word'?"),
])
def test_a_mistyped_word_gets_did_you_mean(arguments, suggestion):
    one_line_error(run(*arguments), 2, "invalid choice", suggestion)


def test_kinds_ignore_case_everywhere(bus):
    assert run("ask", bus.path, "5", "0x10", "--as", "Word").stdout == "215\n"
    assert run("scan", bus.path, "--from", "5", "--to", "5", "--ask", "0x10", "--as", "WORD").returncode == 0


@pytest.fixture
def argcomplete():
    """Completion comes from argcomplete, a dependency of the distribution;
    environments that install the dependencies by hand may lack it."""
    return pytest.importorskip("argcomplete")


def completions(line, tmp_path):
    out = tmp_path / "completions"
    env = {**os.environ, "_ARGCOMPLETE": "1", "COMP_LINE": line, "COMP_POINT": str(len(line)),
           "_ARGCOMPLETE_STDOUT_FILENAME": str(out), "_ARGCOMPLETE_IFS": "\n"}
    result = run(env=env)
    assert result.returncode == 0, result.stderr
    return [word.strip() for word in out.read_text().split("\n")]


def test_completion_offers_subcommands_options_and_choices(argcomplete, tmp_path):
    assert "scan" in completions("pyvelk sc", tmp_path)
    assert set(completions("pyvelk ask /dev/ttyUSB0 5 1 --as ", tmp_path)) >= {"byte", "word", "long", "data"}
    assert "--interval" in completions("pyvelk watch /dev/ttyUSB0 --int", tmp_path)


def test_completion_code_for_bash_and_zsh_registers_pyvelk(argcomplete):
    bash = run("completion", "bash")
    assert bash.returncode == 0
    registered = subprocess.run(["bash", "-c", 'eval "$(' + str(PYVELK) + ' completion bash)"; complete -p pyvelk'],
                                capture_output=True, text=True, timeout=60)
    assert registered.returncode == 0, registered.stderr
    assert "pyvelk" in registered.stdout and "-F " in registered.stdout
    zsh = run("completion", "zsh")
    assert zsh.returncode == 0 and zsh.stdout.startswith("#compdef pyvelk")
    one_line_error(run("completion", "fish"), 2, "invalid choice: 'fish'")


# --- doctor ------------------------------------------------------------------------------

def outside_looking_in():
    """A prefix that runs the command in a user namespace of its own, from
    which the descriptors of this machine's other processes cannot be followed."""
    unshare = shutil.which("unshare")
    if unshare is None:
        pytest.skip("needs unshare to hide the other processes")
    probe = subprocess.run([unshare, "--user", "--map-root-user", "true"], capture_output=True, timeout=60)
    if probe.returncode != 0:
        pytest.skip("user namespaces are not allowed here")
    return (unshare, "--user", "--map-root-user")


def test_doctor_says_which_processes_it_could_not_check(bus):
    result = run("doctor", bus.path, "--json", prefix=outside_looking_in())
    assert result.returncode == 0, result.stdout + result.stderr
    check = checks_of(json.loads(result.stdout))["other processes"]
    assert check["status"] == "skip"
    assert re.search(r"(1 process of another user or namespace could not be looked into and was|"
                     r"\d+ processes of other users or namespaces could not be looked into and were) "
                     r"not checked", check["detail"]), check["detail"]
    assert "sudo" in check["fix"] and f"pyvelk doctor {bus.path}" in check["fix"]
    text = run("doctor", bus.path, prefix=outside_looking_in()).stdout
    assert text.splitlines()[-1] == "no problem found (not fully checked: other processes)"


def test_doctor_dsc_fix_does_not_send_the_user_to_doctor(bus):
    document = run_json("doctor", bus.path, "--address", "0x0f", code=1)
    fix = checks_of(document)["test exchange"]["fix"]
    assert "wiring" in fix and "pyvelk doctor" not in fix


def test_doctor_names_the_gone_target_of_a_link(tmp_path):
    link = tmp_path / "bus"
    link.symlink_to("/dev/pts/4093")
    document = run_json("doctor", link, code=3)
    check = checks_of(document)["exists"]
    assert check["detail"] == f"{link} is a link to /dev/pts/4093, which is gone"
    assert "has ended" in check["fix"]


def test_the_terminal_one_types_in_is_no_bus(bus):
    document = run_json("doctor", "/dev/tty", code=3)
    assert checks_of(document)["terminal"]["detail"] == "the terminal you type in, not a bus adapter"
    one_line_error(run("ask", "/dev/tty", "5", "1", "--as", "byte"), 2,
                   "/dev/tty is the terminal you type in", "/dev/ttyUSB0")
    # The terminal behind the command's own stderr, named by another path.
    code, out, shown = run_with_terminal_stderr("ask", "/proc/self/fd/2", "5", "1", "--as", "byte")
    assert code == 2 and "/proc/self/fd/2 is the terminal you type in" in shown


def test_permission_advice_follows_the_files_owner_and_mode():
    master, slave = os.openpty()
    path = os.ttyname(slave)
    status = os.stat(path)
    try:
        if os.geteuid() == 0:
            os.chown(path, 65534, 0)
        os.chmod(path, 0o600)
        prefix = drop_privilege()
        result = run("ask", path, "5", "1", "--as", "byte", prefix=prefix)
        doctor = json.loads(run("doctor", path, "--json", prefix=prefix).stdout)
    finally:
        os.chown(path, status.st_uid, status.st_gid)
        os.chmod(path, status.st_mode & 0o7777)
        os.close(master)
        os.close(slave)
    owner = "nobody" if os.geteuid() == 0 else None
    one_line_error(result, 3, "permission denied", "mode crw-------", "lets no group member", "udev rule")
    assert "usermod" not in result.stderr
    if owner:
        assert f"owned by user '{owner}' and group 'root'" in result.stderr
    assert "lets no group member" in checks_of(doctor)["permission"]["fix"]


# --- scan --------------------------------------------------------------------------------

def test_an_interrupted_scan_tells_the_range_it_covered(bus):
    process = subprocess.Popen([PYVELK, "scan", bus.path, "--from", "0x10", "--to", "0xff"],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        # Interrupt once the scan is under way (address 0x14 asked), far from its end.
        deadline = time.monotonic() + 30
        while "-> 14 ff 00 00 00" not in bus.trace():
            assert process.poll() is None and time.monotonic() < deadline
            time.sleep(0.01)
        process.send_signal(signal.SIGINT)
        out, errors = process.communicate(timeout=30)
    finally:
        if process.poll() is None:
            process.kill()
    assert process.returncode == 130, errors
    match = re.search(r"no address answered \((\d+) scanned, 0x10 to 0x([0-9a-f]{2}) of 0x10 to 0xff\)", out)
    assert match, out
    scanned, last = int(match[1]), int(match[2], 16)
    assert 0 < scanned < 0xF0 and last == 0x10 + scanned - 1


def test_the_progress_names_the_address_being_asked(bus):
    code, out, shown = run_with_terminal_stderr("scan", bus.path, "--from", "0x20", "--to", "0x9f")
    assert code == 1
    frames = re.findall(r"scanning 0x([0-9a-f]{2}), \d+ found.*?(\d+)/128", shown)
    assert len(frames) > 2, shown
    assert all(int(address, 16) == 0x20 + int(done) for address, done in frames), frames


# --- ports -------------------------------------------------------------------------------

def test_ports_lists_an_emulators_link_and_filters(bus):
    name = bus.path
    document = run_json("ports", name)
    [port] = document["ports"]
    assert (port["device"], port["kind"], port["emulator_pid"]) == (bus.path, "emulator", bus.process.pid)
    assert port["name"] == bus.tty.removeprefix("/dev/")
    text = run("ports", name).stdout
    assert text.startswith(f"{bus.path}  pyvelk-emulator bus on {bus.tty} (pid {bus.process.pid})")
    result = run("ports", "no-such-port-anywhere")
    assert result.returncode == 0 and "no serial device matches 'no-such-port-anywhere'" in result.stdout
    one_line_error(run("ports", "--rate", "115"), 2, "unrecognized arguments: --rate")


# --- small things ------------------------------------------------------------------------

@pytest.mark.parametrize("arguments, fragments", [
    (("ask", "{bus}", "010", "1", "--as", "byte"), ("address '010' has a leading 0", "give 10 for decimal, or 0x10")),
    (("ask", "{bus}", "5", "1", "--as", "byte", "--repeat", "-1"), ("--repeat -1 is negative", "give 0 (until Ctrl-C)")),
    (("ask", "", "5", "1", "--as", "byte"), ("DEVICE is empty",)),
    (("raw", "{bus}", ""), ("HEX is empty",)),
    (("raw", "{bus}", " "), ("HEX is empty",)),
    (("watch", "{bus}", "5:1:byte", "--json", "--jsonl"), ("--json and --jsonl do not go together",)),
])
def test_small_inconsistencies_are_usage_errors(bus, arguments, fragments):
    result = run(*[argument.format(bus=bus.path) for argument in arguments])
    one_line_error(result, 2, *fragments)
    assert "0x80000000" not in result.stderr


def test_piped_tables_are_plain_columns(bus):
    result = run("scan", bus.path, "--from", "4", "--to", "7")
    lines = result.stdout.splitlines()
    assert lines[0].split() == ["address", "answer", "round", "trip"]
    assert not any(character in result.stdout for character in "─━│┃")
    assert all(line == line.rstrip() for line in lines)
    assert lines[1].startswith("0x05 (5)  ")


def test_a_module_failure_in_json_has_error_and_exit_code(bus):
    for arguments in [("ask", bus.path, "0x0f", "1", "--as", "byte"),
                      ("ask", bus.path, "0x0f", "1", "--as", "byte", "--repeat", "2"),
                      ("scan", bus.path, "--from", "0x20", "--to", "0x21"),
                      ("watch", bus.path, "0x0f:1:byte", "--count", "1")]:
        document = run_json(*arguments, code=1)
        assert document["exit_code"] == 1 and document["error"], arguments
    assert "error" not in run_json("ask", bus.path, "5", "0x10", "--as", "word")
