"""The examples of docs/guide.md, run as a reader would run them: the first
session against the emulator started with the guide's own command, the
polling helpers with the results the text promises, and the pytest example
as a suite of its own; and the numbers, texts and limits it states, each
against the module or the emulator. The checks find their text by what it
says, not by where it stands, so sections may be added around them."""

import ast
import doctest
import errno
import os
import re
import shlex
import tomllib
from pathlib import Path

import pytest

import pyvelk
from emulator_process import start_emulator
from pyvelk_emulator import Bus

pytest_plugins = ["pytester"]

REPO = Path(__file__).resolve().parents[2]
GUIDE_TEXT = (REPO / "docs" / "guide.md").read_text(encoding="utf-8")
EXAMPLE_BUS = REPO / "examples" / "bus.toml"


def blocks(language):
    return re.findall(rf"^```{language}\n(.*?)^```$", GUIDE_TEXT, flags=re.S | re.M)


def block(language, containing):
    (found,) = [text for text in blocks(language) if containing in text]
    return found


@pytest.fixture
def example_bus(tmp_path):
    with Bus.from_toml(EXAMPLE_BUS, link=tmp_path / "bus") as bus:
        yield bus


def prose():
    """The guide without its code blocks, lines joined: a sentence broken
    across lines still matches."""
    text = re.sub(r"^```.*?^```$", "", GUIDE_TEXT, flags=re.S | re.M)
    return re.sub(r"\s+", " ", text)


PROSE = prose()


def claim(pattern):
    """The groups of the places in the guide's prose that pattern matches:
    at least one, and all saying the same, so that a section added
    elsewhere may repeat a fact but not contradict it."""
    found = re.findall(pattern, PROSE)
    assert found, f"the guide should say {pattern!r}"
    assert len(set(found)) == 1, f"the guide says {pattern!r} in different ways: {found}"
    return found[0]


def emulator_command():
    """The indented command that starts the emulator for the first session:
    the last one the guide gives before that session."""
    before = GUIDE_TEXT[:GUIDE_TEXT.index(">>> import pyvelk")]
    lines = [line.strip() for line in before.splitlines() if line.startswith("    pyvelk-emulator ")]
    assert lines, "the guide starts no emulator before its first session"
    return shlex.split(lines[-1])


def test_the_first_session(tmp_path):
    session = block("python", ">>> import pyvelk")
    command = emulator_command()
    (opened,) = re.findall(r'pyvelk\.RS485\("([^"]+)"', session)
    # The session opens the link the command serves, whatever it is called.
    link = command.index("--link") + 1
    assert command[link] == opened
    command[link] = str(tmp_path / "bus")
    # The guide waits for the emulator to print a word; so does the test.
    ready = claim(r"once it has printed `(\w+)`")
    process, lines = start_emulator(*command[1:], cwd=REPO)
    try:
        assert lines[-1] == ready
        session = session.replace(f'"{opened}"', repr(command[link]))
        test = doctest.DocTestParser().get_doctest(session, {}, "guide", "guide.md", 0)
        runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS)
        runner.run(test)
        assert runner.failures == 0 and runner.tries == len(test.examples) >= 5
    finally:
        process.terminate()
        process.wait(timeout=10)
        process.stdout.close()
        process.stderr.close()


def example_module(address):
    (module,) = [module for module in tomllib.loads(EXAMPLE_BUS.read_text())["module"]
                 if module["address"] == address]
    return module


def polling_claims():
    """What the text after the polling helpers says each call gives on the
    example bus, read from the text itself."""
    claims = []
    for expression, verdict in re.findall(
            r"`((?:send_when_free|ask_when_ready|poll)\([^`]*\))` "
            r"(is true|stays false|gets the logger's block|gives `[^`]*`)", PROSE):
        if verdict == "is true":
            expected = True
        elif verdict == "stays false":
            expected = False
        elif verdict == "gets the logger's block":
            call = ast.parse(expression, mode="eval").body
            address, command = [ast.literal_eval(argument) for argument in call.args[1:]]
            module = example_module(address)
            assert module["name"] == "logger"
            (ask,) = [entry for entry in module["command"] if entry["id"] == command]
            expected = bytes(ask["value"])
        else:
            expected = ast.literal_eval(verdict[len("gives `"):-1])
        claims.append(pytest.param(expression, expected, id=expression))
    assert len(claims) == 4
    return claims


@pytest.mark.parametrize("expression, expected", polling_claims())
def test_the_polling_helpers_do_what_the_text_says(example_bus, expression, expected):
    namespace = {}
    exec(compile(block("python", "def poll("), "guide.md", "exec"), namespace)
    namespace["link"] = namespace["pyvelk"].RS485(example_bus.path, 115)
    assert eval(expression, namespace) == expected


def test_the_pytest_example_passes_as_written(pytester):
    tests = block("python", "pyvelk_bus")
    pytester.makefile(".toml", bus=block("toml", "[[module]]"))
    pytester.makepyfile(test_bus=tests)
    result = pytester.runpytest_subprocess("-p", "no:cacheprovider")
    functions = [node.name for node in ast.parse(tests).body
                 if isinstance(node, ast.FunctionDef) and node.name.startswith("test_")]
    result.assert_outcomes(passed=len(functions))


# ---- The numbers and texts of the prose, each against the running system.

def source(path):
    return (REPO / path).read_text(encoding="utf-8")


def reply_wait_ms():
    (wait,) = re.findall(r"constexpr int replyWaitMs = (\d+);", source("exchange/tty.cpp"))
    return int(wait)


def number(text):
    return int(text.replace("−", "-"), 0)


def test_every_wait_the_guide_names_is_the_module_s():
    waits = re.findall(r"(?:silent for|no answer within|well above|longer than the) (\d+) ms", PROSE)
    assert len(waits) >= 4
    assert {int(wait) for wait in waits} == {reply_wait_ms()}


def test_the_adapter_latency_is_the_one_the_module_works_around():
    # The module's own note on why it asks for low-latency mode.
    comments = re.sub(r"\s*\n\s*//\s*", " ", source("exchange/tty.cpp"))
    (held,) = re.findall(r"\((\d+) ms by default", comments)
    assert int(claim(r"holds received bytes for up to (\d+) ms")) == int(held) > reply_wait_ms()
    protocol = re.sub(r"\s+", " ", source("docs/protocol.md"))
    assert re.search(rf"latency timer expires, {held} ms by default", protocol)
    assert [claim(r"set the latency timer to (\d+) ms")] == re.findall(
        r"\(the timer then runs (\d+) ms\)", protocol)


def test_the_rates_select_the_bit_rates_the_guide_gives(pty_path):
    import termios

    rates = [int(rate) for rate in re.split(r", | or ", claim(r"the rate is ([\d, or]+) \(kbit/s"))]
    low, high = claim(r"\(kbit/s: (\d+) to (\d+) bit/s\)")
    speeds = []
    for rate in rates:
        link = pyvelk.RS485(pty_path, rate)
        with open(pty_path, "rb", buffering=0) as tty:
            speeds.append(termios.tcgetattr(tty)[4])
        del link
    # Each rate is the nearest multiple of 115.2 kbit/s.
    assert speeds == [getattr(termios, f"B{round(rate / 115.2) * 115200}") for rate in rates]
    assert (speeds[0], speeds[-1]) == (getattr(termios, f"B{low}"), getattr(termios, f"B{high}"))
    # The tool offers the same rates.
    assert claim(r"`--rate \{([\d,]+)\}`").split(",") == [str(rate) for rate in rates]


OPERATION_RANGES = {
    "askByte": ("0 to 255", [b"\x00", b"\xff"]),
    "askWord": ("0 to 65535", [b"\x00\x00", b"\xff\xff"]),
    "askLong": ("−8388608 to 8388607", [b"\x00\x00\x80", b"\xff\xff\x7f"]),
}


@pytest.mark.parametrize("method", OPERATION_RANGES)
def test_the_value_ranges_of_the_asks(device, peer, method):
    from scripted_peer import data_reply

    low, high = (number(bound) for bound in claim(
        rf"\| `{method}\(address, command\)` \| address, command \| `int` (−?\d+) to (\d+)"))
    values = []
    for payload in OPERATION_RANGES[method][1]:
        peer.answer(data_reply(payload))
        values.append(getattr(device, method)(5, 0x10))
        peer.received()
    assert values == [low, high]


@pytest.mark.parametrize("method", ["askData", "askRaw"])
def test_the_longest_block_an_ask_returns(device, peer, method):
    from scripted_peer import data_reply

    (longest,) = re.findall(rf"\| `{method}\([^)]*\)` \|[^|]*\| `bytes`, 0 to (\d+) bytes", PROSE)
    call = (lambda: device.askRaw(b"\x05\x12")) if method == "askRaw" else (lambda: device.askData(5, 0x12))
    peer.answer(data_reply(bytes(int(longest))))
    assert call() == bytes(int(longest))
    peer.received()
    peer.answer(data_reply(bytes(int(longest) + 1)))
    with pytest.raises(pyvelk.ErrSignal):
        call()
    peer.received()


@pytest.mark.parametrize("method, width", [("sendByteCommand", 1), ("sendWordCommand", 2)])
def test_arguments_that_send_the_same_bytes(device, peer, method, width):
    from scripted_peer import signal_reply

    count, top, negative = claim(
        rf"\| `{method}\(address, command, argument\)` \| address, command, (\d+) bytes?[^(]*"
        r"\((\d+) and (−\d+) send the same")
    assert int(count) == width
    sent = []
    for argument in (number(top), number(negative)):
        peer.answer(signal_reply(0x87))
        getattr(device, method)(7, 0x21, argument)
        sent.append(peer.received())
    assert sent[0] == sent[1]
    assert int(top) == 256 ** width - 1


def test_the_largest_block_sendData_takes(device, peer):
    from scripted_peer import signal_reply

    largest = int(claim(r"the block \(at most (\d+) bytes[,)]"))
    peer.answer(signal_reply(0x87))
    assert device.sendData(7, bytes(largest)) == pyvelk.RS485.DONE
    peer.received()
    with pytest.raises(ValueError):
        device.sendData(7, bytes(largest + 1))


def test_the_request_frame_limit(device, peer):
    frame, payload, end, escape = claim(
        r"would not fit (\d+) bytes \(askRaw: more than (\d+) payload bytes;[^)]*fewer for both when bytes "
        r"`(0x[0-9A-F]{2})` or `(0x[0-9A-F]{2})` need escaping\)")
    from pyvelk_emulator import wire

    assert (number(end), number(escape)) == (wire.END, wire.ESC)
    longest = bytes(int(payload) - 1) + b"\x01"
    assert len(wire.encode_frame(longest)) == int(frame)
    peer.answer(b"")
    with pytest.raises(pyvelk.ErrSignal, match="^DSC$"):
        device.askRaw(longest)
    assert len(peer.received()) == int(frame)
    for too_long in (longest + b"\x01", bytes([number(end)]) + longest[1:], bytes([number(escape)]) + longest[1:]):
        with pytest.raises(ValueError):
            device.askRaw(too_long)


def test_the_result_codes():
    for name, value in re.findall(r"`RS485\.(DONE|BUSY|NONE)`(?: is |\s*\()(\d+)", PROSE):
        assert getattr(pyvelk.RS485, name) == int(value)
    assert len(re.findall(r"`RS485\.(DONE|BUSY|NONE)`(?: is |\s*\()(\d+)", PROSE)) == 3


def test_the_failure_texts_are_the_module_s(pty_path, tmp_path):
    missing = tmp_path / "missing"
    with pytest.raises(pyvelk.ErrFatal) as raised:
        pyvelk.RS485(str(missing), 115)
    assert claim(r'\(the system\'s message, such as "([^"]+)"\)') == str(raised.value) == os.strerror(errno.ENOENT)
    with pytest.raises(pyvelk.ErrFatal) as raised:
        pyvelk.RS485(pty_path, 1)
    assert claim(r'an unsupported rate \("([^"]+)"\)') == str(raised.value)
    with pytest.raises(RuntimeError) as raised:
        pyvelk.RS485("/dev/null", 115)
    assert claim(r'the file opened is not a terminal \("([^"]+)"\)') == str(raised.value)
    (end_of_file,) = re.findall(r'"(Unexpected end of file)"', PROSE)
    assert f'throw ErrFatal("{end_of_file}")' in source("exchange/tty.cpp")
    for name in ("ErrSignal", "ErrFatal", "ErrDriver"):
        assert issubclass(getattr(pyvelk, name), RuntimeError)


def test_the_signal_names_in_the_exceptions_table_are_signals():
    from pyvelk_emulator import wire

    row = claim(r"\| `pyvelk\.ErrSignal` \|([^|]*)\|")
    names = re.findall(r'"([A-Z]{3})"', row)
    assert len(names) >= 8 and set(names) <= {signal.name for signal in wire.Signal}
    assert re.search(rf'`"DSC"` no answer within {reply_wait_ms()} ms', row)


def test_the_example_addresses_are_the_example_bus():
    (name, address) = claim(r"ask its (\w+) \(address (0x[0-9A-F]{2})\)")
    assert example_module(number(address))["name"] == name
    assert [module["address"] for module in tomllib.loads(EXAMPLE_BUS.read_text())["module"]
            if module["name"] == "pump"] == [number(claim(r"send_when_free\(link\.sendSimpleCommand, (0x[0-9A-F]{2}), "))]


def test_the_value_a_word_cannot_carry():
    from pyvelk_emulator import Module, ask_word
    from pyvelk_emulator.modules import HandlerError

    too_big = int(claim(r"\((\d+) from an `ask_word`\)"))

    class Counter(Module):
        @ask_word(0x10)
        def read(self):
            return too_big

    counter = Counter(5)
    with pytest.raises(HandlerError):
        counter.run_ask(counter.lookup_command(0x10))
    # Any value above the word's range would do; the example must be one.
    too_big = 0xFFFF
    assert Counter(5).run_ask(counter.lookup_command(0x10)) == 0xFFFF


def test_the_bus_keywords_the_marker_takes():
    import inspect

    names = re.findall(r"`(\w+)`", claim(r"The marker takes the keywords (`\w+`, `\w+` and `\w+`) of"))
    assert set(names) <= set(inspect.signature(Bus).parameters)


def test_the_tool_s_exit_codes():
    from pyvelk_cli import errors

    sentence = claim(r"Exit codes: ([^.]+)\.")
    codes = dict((meaning.strip(), int(code)) for code, meaning in re.findall(r"(\d+) ([^,]+)", sentence))
    assert codes == {"done": errors.EXIT_DONE, "a signal or no answer": errors.EXIT_MODULE,
                     "bad usage": errors.EXIT_USAGE, "the device file failed or is in use": errors.EXIT_DEVICE,
                     "interrupted by Ctrl-C": errors.EXIT_INTERRUPTED}


def release_setting(name):
    (value,) = re.findall(rf"^{name}=(\S+)$", source("scripts/release.sh"), flags=re.M)
    return value


# The glibc of each distribution release the guide may name.
DISTRIBUTION_GLIBC = {"RHEL 7": (2, 17), "Debian 8": (2, 19), "Ubuntu 14.04": (2, 19), "RHEL 8": (2, 28),
                      "Debian 10": (2, 28), "Debian 11": (2, 31), "Ubuntu 20.04": (2, 31),
                      "Debian 12": (2, 36), "Ubuntu 22.04": (2, 35), "RHEL 9": (2, 34)}


def test_the_wheel_the_guide_installs():
    name = claim(r"`pip install (pyvelk-\S+\.whl)`")
    version, python, abi, platform = re.fullmatch(r"pyvelk-([\d.]+)-(cp\d+)-(cp\d+)-(\S+)\.whl", name).groups()
    (cmake_version,) = re.findall(r"project\(pyvelk VERSION ([\d.]+)", source("CMakeLists.txt"))
    assert version == cmake_version
    (requires,) = re.findall(r'requires-python = ">=(\d+)\.(\d+),', source("pyproject.toml"))
    assert python == abi == f"cp{requires[0]}{requires[1]}"
    assert set(claims_in_guide(r"(?:CPython|Python) (\d+\.\d+)")) == {".".join(requires)}
    policy = release_setting("WHEEL_POLICY")
    assert policy in platform.split(".")
    glibc = claim(r"any distribution with glibc ([\d.]+) or newer")
    assert glibc == release_setting("WHEEL_GLIBC") and policy == f"manylinux_{glibc.replace('.', '_')}_x86_64"
    named = claim(r"glibc [\d.]+ or newer \(([^)]*) and later\)")
    releases = [release.strip() for release in named.split(",")]
    oldest = tuple(int(part) for part in glibc.split("."))
    assert all(DISTRIBUTION_GLIBC[release] >= oldest for release in releases)
    assert DISTRIBUTION_GLIBC[releases[0]] == oldest
    # Built for the machines the guide names: the first by release.sh, the
    # others by the script it calls.
    first, *others = re.findall(r"`(\w+)`", claim(r"made for four machines, as `uname -m` names them: ([^;]*);"))
    assert policy.endswith(first) and f'"{first}-linux-gnu.$WHEEL_GLIBC"' in source("scripts/release.sh")
    assert others == re.findall(r'^    "(\w+) ', source("scripts/wheels-cross.sh"), flags=re.M)
    (standard,) = re.findall(r"set\(CMAKE_CXX_STANDARD (\d+)\)", source("CMakeLists.txt"))
    assert claim(r"needs g\+\+ \(C\+\+(\d+)\)") == standard


def claims_in_guide(pattern):
    found = re.findall(pattern, PROSE)
    assert found, f"the guide should say {pattern!r}"
    return found


def test_the_low_bits_of_an_address_go_on_the_line(device, peer):
    bits = int(claim(r"integers whose low (\d+) bits go on the line"))
    peer.answer(b"")
    with pytest.raises(pyvelk.ErrSignal):
        device.askByte((1 << bits) + 5, 0x10)
    assert peer.received()[:2] == b"\x05\x10"
    # And no fewer: the top one of them goes on the line as it is.
    top = (1 << (bits - 1)) | 5
    peer.answer(b"")
    with pytest.raises(pyvelk.ErrSignal):
        device.askByte(top, 0x10)
    assert peer.received()[0] == top


def test_the_width_of_a_long():
    low, high, bits = claim(r"`int` (−\d+) to (\d+) \((\d+)-bit signed\)")
    assert (number(low), number(high)) == (-(1 << (int(bits) - 1)), (1 << (int(bits) - 1)) - 1)


def test_the_steering_calls_work_on_the_example_bus(example_bus):
    from pyvelk_emulator import Fault

    section = claim(r"The fixture `pyvelk_bus_server` gives the running `Bus` itself ([^-]*?)so one bus can serve")
    calls = re.findall(r"`(bus\.\w+\([^`]*\))`", section)
    assert [call.split("(")[0] for call in calls] == ["bus.state", "bus.set_state", "bus.set_faults",
                                                      "bus.clear_faults"]
    for call in calls:
        eval(call, {"bus": example_bus, "Fault": Fault})
    changed = re.search(r"bus\.set_state\((0x[0-9A-F]{2}), (\w+)=(\d+)\)", section)
    address, name, value = number(changed.group(1)), changed.group(2), int(changed.group(3))
    example_bus.set_state(address, **{name: value})
    assert example_bus.state(address)[name] == value


def test_the_latency_command_sets_the_timer_the_text_names():
    (value,) = re.findall(r"^\s*`?echo (\d+) \| sudo tee /sys/bus/usb-serial/devices/\w+/latency_timer`?",
                          GUIDE_TEXT, flags=re.M)
    assert value == claim(r"set the latency timer to (\d+) ms")


def test_the_bus_standard_is_the_package_s():
    (standard,) = re.findall(r'^description = ".*?(RS-\d+)', source("pyproject.toml"), flags=re.M)
    assert set(claims_in_guide(r"RS-\d+")) == {standard}


def tool_examples(subcommand):
    return [shlex.split(line.strip()) for line in GUIDE_TEXT.splitlines()
            if line.startswith(f"    pyvelk {subcommand} ")]


def test_the_guide_shows_the_tool_asking_and_cloning():
    assert tool_examples("ask") and tool_examples("clone")


@pytest.mark.parametrize("command", tool_examples("ask") + tool_examples("clone"), ids=" ".join)
def test_the_tool_s_examples_answer_on_the_example_bus(example_bus, command, tmp_path):
    import subprocess
    import sys

    tool = Path(sys.executable).with_name("pyvelk")
    # The examples leave DEVICE out and take it from PYVELK_DEVICE, as the guide sets it.
    environment = {**os.environ, "PYVELK_DEVICE": example_bus.path}
    # A file the example writes goes to the test's own folder.
    done = subprocess.run([tool, *command[1:]], capture_output=True, text=True, timeout=60, cwd=tmp_path,
                          env=environment)
    assert done.returncode == 0, done.stderr
