"""The bus process seen from the test that runs it: failures that reach the
test, module classes the process cannot import, steering a running bus, the
trace under a reader that stops, and the link that one emulator holds."""

import contextlib
import fcntl
import os
import re
import signal
import subprocess
import sys
import textwrap
import threading
import time
from pathlib import Path

import pytest

import pyvelk
from pyvelk_emulator import (Bus, BusError, CommandSpec, Fault, Module, StateModule, ask_byte,
                             ask_word, data_sink, send_byte, send_simple, send_word)
from pyvelk_emulator.scheduling import raise_priority
from emulator_process import (EMULATOR, READY_TIMEOUT_S, policy_of, running_emulator, start_emulator,
                              stop_emulator)

REPO = Path(__file__).resolve().parents[2]

class Faulty(Module):
    """Handlers that fail in each place a handler runs."""

    level = 7

    @ask_byte(0x01)
    def read_level(self):
        return self.level

    @ask_byte(0x02)
    def unplugged(self):
        raise ValueError("sensor unplugged")

    @send_byte(0x03)
    def stuck(self, value):
        self.level = value
        raise RuntimeError("relay stuck")

    @data_sink
    def full(self, data):
        raise LookupError("no room for the block")

    @send_simple(0x04)
    def leave(self):
        raise SystemExit(3)

    @ask_byte(0x06)
    def interrupted(self):
        raise KeyboardInterrupt

    @ask_byte(0x07)
    def closed(self):
        raise GeneratorExit

    def lookup_command(self, command_id):
        # Not a handler: what raises here ends the serving loop itself.
        if command_id == LEAVING:
            raise SystemExit(3)
        return super().lookup_command(command_id)


LEAVING = 0x08


class Heater(Module):
    """A Python device whose state the tests read and set."""

    def __init__(self, address, **options):
        super().__init__(address, **options)
        self.setpoint = 200

    @ask_word(0x20)
    def read_setpoint(self):
        return self.setpoint

    @send_word(0x21)
    def write_setpoint(self, value):
        self.setpoint = value


FAULTY, HEATER, COUNTER = 0x05, 0x07, 0x09


def counter():
    return StateModule(COUNTER, "counter", state={"count": 3, "label": b"abc"}, commands=[
        CommandSpec(0x10, "ask_byte", var="count"),
        CommandSpec(0x11, "send_byte", var="count"),
        CommandSpec(0x12, "ask_data", var="label")])


@pytest.fixture(scope="module")
def bus():
    with Bus([Faulty(FAULTY), Heater(HEATER), counter()]) as running:
        yield running


@pytest.fixture
def link(bus):
    bus.check()
    for address in (HEATER, COUNTER):
        bus.clear_faults(address)
    bus.set_state(HEATER, setpoint=200)
    bus.set_state(COUNTER, count=3, label=b"abc")
    return pyvelk.RS485(bus.path, 115)


def no_answer(call):
    with pytest.raises(pyvelk.ErrSignal, match="^DSC$"):
        call()


# A request whose handler raises, and the line its traceback ends with.
HANDLER_FAILURES = [
    (lambda link: link.askByte(FAULTY, 0x02), "ValueError: sensor unplugged"),
    (lambda link: link.sendByteCommand(FAULTY, 0x03, 9), "RuntimeError: relay stuck"),
    (lambda link: link.sendData(FAULTY, b"abc"), "LookupError: no room for the block"),
    # Exceptions that are not errors are a handler's failures all the same:
    # the bus process goes on.
    (lambda link: link.sendSimpleCommand(FAULTY, 0x04), "SystemExit: 3"),
    (lambda link: link.askByte(FAULTY, 0x06), "KeyboardInterrupt"),
    (lambda link: link.askByte(FAULTY, 0x07), "GeneratorExit"),
]


@pytest.mark.parametrize("request_, last_line", HANDLER_FAILURES)
def test_a_raising_handler_gets_no_answer_and_its_traceback_reaches_the_test(bus, link, request_,
                                                                              last_line):
    no_answer(lambda: request_(link))
    with pytest.raises(BusError, match="a handler raised in the bus process") as caught:
        bus.check()
    assert "Traceback (most recent call last)" in caught.value.bus_traceback
    assert caught.value.bus_traceback.rstrip().endswith(last_line)
    assert last_line in str(caught.value)
    # Reported once; the bus serves on.
    bus.check()
    assert bus.alive
    assert link.askByte(FAULTY, 0x01) == bus.state(FAULTY)["level"]


def test_each_failure_is_reported_and_state_is_as_the_handler_left_it(bus, link):
    no_answer(lambda: link.sendByteCommand(FAULTY, 0x03, 9))
    no_answer(lambda: link.askByte(FAULTY, 0x02))
    with pytest.raises(BusError, match="2 handlers raised") as caught:
        bus.state(FAULTY)
    assert "relay stuck" in caught.value.bus_traceback
    assert "sensor unplugged" in caught.value.bus_traceback
    assert bus.state(FAULTY)["level"] == 9
    bus.set_state(FAULTY, level=7)


def fail_in_with_block():
    with Bus([Faulty(FAULTY)]) as running:
        no_answer(lambda: pyvelk.RS485(running.path, 115).askByte(FAULTY, 0x02))


def fail_then_stop():
    running = Bus([Faulty(FAULTY)]).start()
    try:
        no_answer(lambda: pyvelk.RS485(running.path, 115).askByte(FAULTY, 0x02))
    finally:
        try:
            running.stop()
        finally:
            assert not running.alive


def fail_and_leave_on_the_dsc():
    with Bus([Faulty(FAULTY)]) as running:
        pyvelk.RS485(running.path, 115).askByte(FAULTY, 0x02)


@pytest.mark.parametrize("run, context", [
    (fail_in_with_block, type(None)),
    (fail_then_stop, type(None)),
    # The test's own exception stays in the report as the context.
    (fail_and_leave_on_the_dsc, pyvelk.ErrSignal),
])
def test_a_failure_not_asked_for_is_raised_when_the_bus_stops(run, context):
    with pytest.raises(BusError, match="sensor unplugged") as caught:
        run()
    assert isinstance(caught.value.__context__, context)


def kill_with(signum):
    def kill(running, link):
        os.kill(running.process.pid, signum)
    return kill


def leave_from_the_serving_loop(running, link):
    no_answer(lambda: link.askByte(FAULTY, LEAVING))


@pytest.mark.parametrize("end, how, last_words", [
    (kill_with(signal.SIGKILL), "killed by SIGKILL", None),
    (kill_with(signal.SIGTERM), "killed by SIGTERM", None),
    (leave_from_the_serving_loop, "exit code 3", "SystemExit: 3"),
])
@pytest.mark.parametrize("seen_by", ["call", "with block"])
def test_a_bus_process_that_dies_is_reported(end, how, last_words, seen_by):
    with pytest.raises(BusError, match=f"the bus process died \\({how}\\)") as caught:
        with Bus([Faulty(FAULTY)]) as running:
            end(running, pyvelk.RS485(running.path, 115))
            running.process.join(READY_TIMEOUT_S)
            assert not running.alive
            if seen_by == "call":
                running.state(FAULTY)
                pytest.fail("a call on a dead bus returned")
    if last_words is None:
        assert caught.value.bus_traceback is None
    else:
        assert caught.value.bus_traceback.rstrip().endswith(last_words)
    assert running.process is None
    running.stop()  # already stopped: nothing more to say


def test_a_stopped_bus_refuses_calls():
    running = Bus([Heater(HEATER)])
    with pytest.raises(RuntimeError, match="not running"):
        running.state(HEATER)


INNER_DEVICE = """
    import pyvelk
    from pyvelk_emulator import Bus, Module, ask_byte

    {guard}class Local(Module):
    {indent}    @ask_byte(0x01)
    {indent}    def answer(self):
    {indent}        return 42
"""

INNER_TEST = INNER_DEVICE + """
    def test_bus():
        with Bus([Local(3)]) as bus:
            assert pyvelk.RS485(bus.path, 115).askByte(3, 0x01) == 42
"""

INNER_SCRIPT = INNER_DEVICE + """
        with Bus([Local(3)]) as bus:
            assert pyvelk.RS485(bus.path, 115).askByte(3, 0x01) == 42
"""

WHERE_TO_DEFINE = "define module classes at the top level of a module the bus process can import"


def run_pytest(tmp_path, mode, in_root):
    tests = tmp_path / "tests"
    tests.mkdir()
    (tests / "test_inner.py").write_text(textwrap.dedent(INNER_TEST.format(guard="", indent="")))
    (tmp_path / "pytest.ini").write_text("[pytest]\n")
    # python -m puts the working directory on sys.path.
    cwd = tmp_path if in_root else tests
    return subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider",
                           f"--import-mode={mode}", "--rootdir", tmp_path, tests / "test_inner.py"],
                          cwd=cwd, capture_output=True, text=True, timeout=60)


def run_guarded_script(tmp_path):
    script = tmp_path / "script.py"
    guard = 'if __name__ == "__main__":\n        '
    script.write_text(textwrap.dedent(INNER_SCRIPT.format(guard=guard, indent="    ")))
    return subprocess.run([sys.executable, script], cwd=tmp_path, capture_output=True, text=True,
                          timeout=60)


@pytest.mark.parametrize("run, message", [
    (lambda tmp_path: run_pytest(tmp_path, "prepend", in_root=False), None),
    (lambda tmp_path: run_pytest(tmp_path, "append", in_root=False), None),
    (lambda tmp_path: run_pytest(tmp_path, "importlib", in_root=True), None),
    (lambda tmp_path: run_pytest(tmp_path, "importlib", in_root=False),
     "class tests.test_inner.Local cannot be imported by the bus process: no module 'tests' on sys.path"),
    (run_guarded_script,
     "module #1 (Local@0x03): the bus process cannot import class Local from '__main__'"),
], ids=["prepend", "append", "importlib-root-on-path", "importlib-elsewhere", "main-guard"])
def test_module_classes_the_bus_process_cannot_import(tmp_path, run, message):
    result = run(tmp_path)
    output = result.stdout + result.stderr
    if message is None:
        assert result.returncode == 0, output
        return
    assert result.returncode != 0
    assert "BusError" in output and message in output, output
    assert WHERE_TO_DEFINE in output
    assert "EOFError" not in output


def make_local_class():
    class Local(Module):
        pass
    return Local


class Unpicklable(Module):
    def __init__(self, address):
        super().__init__(address)
        self.callback = lambda: None


@pytest.mark.parametrize("module, message", [
    (make_local_class()(3), "module #1 \\(Local@0x03\\): class .*make_local_class.<locals>.Local "
                            "is defined inside a function"),
    (Unpicklable(3), "module #1 \\(Unpicklable@0x03\\) cannot be sent to the bus process"),
])
def test_start_refuses_modules_it_cannot_send(module, message):
    with pytest.raises(BusError, match=message):
        with Bus([module]):
            pass  # a start that should fail and did not is stopped at once


# The state each kind of module shows, after the host wrote to it.
@pytest.mark.parametrize("write, address, expected", [
    (lambda link: link.sendWordCommand(HEATER, 0x21, 325), HEATER, {"setpoint": 325}),
    (lambda link: link.sendByteCommand(COUNTER, 0x11, 250), COUNTER, {"count": 250, "label": b"abc"}),
])
def test_state_reads_what_the_bus_process_changed(bus, link, write, address, expected):
    assert write(link) == pyvelk.RS485.DONE
    assert bus.state(address) == expected


@pytest.mark.parametrize("address, values, read, expected", [
    (HEATER, {"setpoint": 0xBEEF}, lambda link: link.askWord(HEATER, 0x20), 0xBEEF),
    (COUNTER, {"count": 17}, lambda link: link.askByte(COUNTER, 0x10), 17),
    (COUNTER, {"label": "xyz"}, lambda link: link.askData(COUNTER, 0x12), b"xyz"),
    (COUNTER, {"label": [0xC0, 0xDB]}, lambda link: link.askData(COUNTER, 0x12), b"\xc0\xdb"),
])
def test_set_state_changes_what_the_host_reads(bus, link, address, values, read, expected):
    bus.set_state(address, **values)
    assert read(link) == expected


@pytest.mark.parametrize("address, values, error, message", [
    (HEATER, {"setpont": 1}, KeyError, "Heater@0x07 has no state value 'setpont' \\(it has 'setpoint'\\)"),
    (COUNTER, {"count": "many"}, TypeError, "counter@0x09 state 'count' is a number, not 'many'"),
    (COUNTER, {"count": True}, TypeError, "is a number, not True"),
    (COUNTER, {"label": 5}, TypeError, "state 'label' is data"),
    (0x33, {"count": 1}, KeyError, "no module at address 51"),
])
def test_set_state_refuses_what_the_module_cannot_hold(bus, link, address, values, error, message):
    with pytest.raises(error, match=message):
        bus.set_state(address, **values)
    assert bus.state(COUNTER) == {"count": 3, "label": b"abc"}
    assert bus.state(HEATER) == {"setpoint": 200}


def outcome(call):
    try:
        return call()
    except pyvelk.ErrSignal as error:
        return str(error)


def test_faults_are_added_changed_and_cleared_on_a_running_bus(bus, link):
    def send(value):
        return outcome(lambda: link.sendWordCommand(HEATER, 0x21, value))

    def ask():
        return outcome(lambda: link.askWord(HEATER, 0x20))

    assert send(300) == pyvelk.RS485.DONE
    bus.set_faults(HEATER, [Fault("busy", command=0x21)])
    assert (send(301), ask()) == (pyvelk.RS485.BUSY, 300)
    bus.set_faults(HEATER, [Fault("nak", command=0x21)])
    assert (send(302), ask()) == ("NAK", 300)
    bus.set_faults(HEATER, bus.faults(HEATER) + [Fault("nod", command=0x20)])
    assert [fault.kind for fault in bus.faults(HEATER)] == ["nak", "nod"]
    assert (send(303), ask()) == ("NAK", "NOD")
    bus.clear_faults(HEATER)
    assert bus.faults(HEATER) == []
    assert (send(304), ask()) == (pyvelk.RS485.DONE, 304)


def test_new_faults_count_from_the_start(bus, link):
    pattern = []
    for _ in range(2):
        bus.set_faults(HEATER, [Fault("busy", every=2)])
        pattern += [outcome(lambda: link.sendWordCommand(HEATER, 0x21, 1)) for _ in range(3)]
    assert pattern == [pyvelk.RS485.DONE, pyvelk.RS485.BUSY, pyvelk.RS485.DONE] * 2


@pytest.mark.parametrize("faults, error, message", [
    (["busy"], TypeError, "faults[0] = 'busy' (a string); allowed: a Fault"),
    ([Fault("busy")], KeyError, "no module at address 51"),
])
def test_set_faults_refuses(bus, link, faults, error, message):
    address = HEATER if error is TypeError else 0x33
    with pytest.raises(error, match=re.escape(message)):
        bus.set_faults(address, faults)
    assert bus.faults(HEATER) == []


# Each wait of the host's is 10 ms: an answer that starts late fails, one
# whose pieces come less than 10 ms apart is read whole however long it takes.
@pytest.mark.parametrize("fault, answered", [
    (Fault("delay", delay_ms=3), True),
    (Fault("delay", delay_ms=30), False),
    (Fault("chunks", chunks=3, delay_ms=3), True),
    (Fault("chunks", chunks=5, delay_ms=5), True),     # 20 ms in all
    (Fault("chunks", chunks=2, delay_ms=30), False),
])
def test_delays_against_the_hosts_wait(fault, answered):
    with Bus([Heater(HEATER, faults=[fault])]) as running:
        result = outcome(lambda: pyvelk.RS485(running.path, 115).askWord(HEATER, 0x20))
    assert result == (200 if answered else "DSC")


def refuse(*arguments):
    raise PermissionError(1, "Operation not permitted")


@pytest.mark.parametrize("realtime, nice, text, problem", [
    (True, True, "SCHED_FIFO priority 10", None),
    (False, True, "nice -10", "runs at nice -10 (SCHED_FIFO not allowed: Operation not permitted); "
                              "on a loaded machine answers may miss the host's 10 ms wait"),
    (False, False, "nice 0", "could not raise the scheduling priority (SCHED_FIFO not allowed: "
                             "Operation not permitted; nice -10: Operation not permitted); on a "
                             "loaded machine answers may miss the host's 10 ms wait"),
])
def test_the_priority_got_is_said(monkeypatch, realtime, nice, text, problem):
    asked = []
    # Recorded, never made: the test process itself stays as it is.
    monkeypatch.setattr(os, "sched_setscheduler",
                        (lambda *arguments: asked.append(arguments)) if realtime else refuse)
    monkeypatch.setattr(os, "setpriority", (lambda *arguments: asked.append(arguments)) if nice else refuse)
    monkeypatch.setattr(os, "getpriority", lambda *arguments: 0)
    scheduling = raise_priority()
    assert (scheduling.realtime, scheduling.text, scheduling.problem) == (realtime, text, problem)
    if realtime:
        [(pid, policy, parameters)] = asked
        assert pid == 0 and policy == os.SCHED_FIFO | os.SCHED_RESET_ON_FORK
        assert parameters.sched_priority == 10


def test_the_bus_process_runs_at_the_priority_it_says():
    with Bus([Heater(HEATER)]) as running:
        assert running.scheduling == policy_of(running.process.pid)


def test_the_command_line_emulator_says_its_priority(tmp_path):
    with running_emulator(write_bus(tmp_path, ONE_MODULE)) as (process, lines):
        assert lines[-2] == f"scheduling {policy_of(process.pid)}"
        stop_emulator(process)


def write_bus(tmp_path, text):
    path = tmp_path / "bus.toml"
    path.write_text(textwrap.dedent(text))
    return path


ONE_MODULE = """
    [[module]]
    name = "probe"
    address = 3
    [[module.command]]
    id = 1
    kind = "ask_byte"
    value = 42
"""

TIMED_BUS = ONE_MODULE + """
    [[module.command]]
    id = 2
    kind = "ask_byte"
    value = 43
    [[module.command]]
    id = 3
    kind = "ask_byte"
    value = 44
    [[module.fault]]
    kind = "late"
    command = 1
    delay_ms = 300
    [[module.fault]]
    kind = "late"
    command = 2
    delay_ms = 10000
"""


def test_trace_lines_come_when_the_answer_went_out(tmp_path):
    with running_emulator(write_bus(tmp_path, TIMED_BUS), "-v") as (process, lines):
        link = pyvelk.RS485(lines[0].removeprefix("tty "), 115)
        no_answer(lambda: link.askByte(3, 2))          # #1: still due when the emulator stops
        no_answer(lambda: link.askByte(3, 1))          # #2: answered after 300 ms
        assert link.askByte(3, 3) == 44                # #3: answered at once, before #2
        # Long enough for #2's answer to go out before the emulator is stopped.
        time.sleep(0.6)
        del link
        output, _errors = stop_emulator(process)
    lines = output.splitlines()
    numbered = {line.split()[0]: line for line in lines}
    assert numbered["#3"].startswith("#3 -> 03 03 ") and "| sent after " in numbered["#3"]
    late = numbered["#2"]
    assert "fault late 300ms | sent after " in late
    assert float(late.rsplit("sent after ", 1)[1].removesuffix(" ms")) >= 300
    assert lines.index(numbered["#3"]) < lines.index(late)
    assert numbered["#1"].endswith("fault late 10000ms | not sent: the bus stopped first")


def test_a_trace_reader_that_stops_does_not_stall_the_bus(tmp_path):
    with running_emulator(write_bus(tmp_path, ONE_MODULE), "-v") as (process, lines):
        # The smallest pipe, so that the reader's pause fills it soon.
        fcntl.fcntl(process.stdout.fileno(), fcntl.F_SETPIPE_SZ, 4096)
        link = pyvelk.RS485(lines[0].removeprefix("tty "), 115)
        exchanges = 3000
        answers = [link.askByte(3, 1) for _ in range(exchanges)]
        assert answers == [42] * exchanges

        # The reader comes back; the next line after the drained queue says what was lost.
        collected = []
        reader = threading.Thread(target=lambda: collected.extend(process.stdout))
        reader.start()
        try:
            deadline = time.monotonic() + READY_TIMEOUT_S
            while not any("dropped" in line for line in collected) and time.monotonic() < deadline:
                assert link.askByte(3, 1) == 42
                exchanges += 1
                time.sleep(0.01)
            del link
            process.send_signal(signal.SIGTERM)
            assert process.wait(timeout=READY_TIMEOUT_S) == 0
        finally:
            process.kill()
            reader.join()
    notes = [line.rstrip("\n") for line in collected if "dropped" in line]
    assert notes, "no line said that trace lines were dropped"
    dropped = sum(int(note.split()[0].lstrip("(")) for note in notes)
    traced = sum(1 for line in collected if line.startswith("#"))
    assert dropped > 0
    assert traced + dropped == exchanges
    assert notes[0].endswith("trace lines dropped: the trace was not read in time)")


@pytest.mark.parametrize("prepare, refusal", [
    ("running emulator", "{link} is held by a running emulator (pid {pid})"),
    ("regular file", "{link} exists and is not a symlink"),
    ("missing directory", "{link}: No such file or directory"),
])
def test_a_link_path_that_cannot_be_used_is_refused(tmp_path, prepare, refusal):
    link = tmp_path / "bus"
    bus_file = write_bus(tmp_path, ONE_MODULE)
    with contextlib.ExitStack() as stack:
        first = None
        if prepare == "running emulator":
            first, first_lines = stack.enter_context(running_emulator(bus_file, "--link", link))
        elif prepare == "regular file":
            link.write_text("not a link")
        else:
            link = tmp_path / "nowhere" / "bus"
        second = subprocess.run([EMULATOR, bus_file, "--link", link], capture_output=True,
                                text=True, timeout=60)
        assert second.returncode == 2
        pid = first.pid if first else None
        assert second.stderr == f"pyvelk-emulator: {refusal.format(link=link, pid=pid)}\n"
        assert second.stdout == ""
        if first is not None:
            # The first emulator keeps its link and serves on it.
            assert os.readlink(link) == first_lines[0].removeprefix("tty ")
            assert pyvelk.RS485(str(link), 115).askByte(3, 1) == 42
            stop_emulator(first)
    if prepare == "regular file":
        assert link.read_text() == "not a link"
    assert not os.path.lexists(link) or prepare == "regular file"
    assert not os.path.lexists(f"{link}.lock")


@pytest.mark.parametrize("leftover", ["symlink", "killed emulator"])
def test_a_stale_link_is_replaced(tmp_path, leftover):
    link = tmp_path / "bus"
    bus_file = write_bus(tmp_path, ONE_MODULE)
    if leftover == "symlink":
        link.symlink_to("/dev/pts/nonexistent")
    else:
        with running_emulator(bus_file, "--link", link) as (killed, _):
            killed.kill()
            killed.communicate(timeout=READY_TIMEOUT_S)
        assert os.path.lexists(link) and os.path.exists(f"{link}.lock")
    with running_emulator(bus_file, "--link", link) as (process, lines):
        assert os.readlink(link) == lines[0].removeprefix("tty ")
        assert pyvelk.RS485(str(link), 115).askByte(3, 1) == 42
        stop_emulator(process)
    assert not os.path.lexists(link)
    assert not os.path.lexists(f"{link}.lock")


def test_bus_refuses_a_link_another_bus_holds(tmp_path):
    link = tmp_path / "bus"
    with Bus([Heater(HEATER)], link=link) as first:
        with pytest.raises(BusError, match=f"{link} is held by a running emulator"):
            with Bus([Heater(HEATER)], link=link):
                pass  # a start that should fail and did not is stopped at once
        assert os.readlink(link) == first.tty
        assert pyvelk.RS485(str(link), 115).askWord(HEATER, 0x20) == 200


def test_a_handler_that_fails_every_time_is_counted_beyond_the_tracebacks_kept(bus, link):
    for _ in range(25):
        no_answer(lambda: link.askByte(FAULTY, 0x02))
    kept = "\\(the first 10 tracebacks follow\\)"
    with pytest.raises(BusError, match=f"25 handlers raised .*{kept}") as caught:
        bus.check()
    assert caught.value.bus_traceback.count("ValueError: sensor unplugged") == 10


# Where each name that pyvelk_emulator.serve held lives now.
SERVE_NAMES = {
    "bus": ("ANSWER_TIMEOUT_S", "ROUND_TRIP_S", "STOP_TIMEOUT_S", "STUCK_GRACE_S", "Bus", "BusOptions",
            "ScriptedAnswer", "running_buses"),
    "bus_process": ("HOST_WAIT_S", "KEPT_FAILURES", "TRANSCRIPT_LIMIT", "WATCH_INTERVAL_S", "BusError"),
    "pty": ("LinkError", "Pty"),
    "scheduling": ("PRIORITY_NICE", "REALTIME_PRIORITY", "Scheduling", "raise_priority"),
    "trace": ("TRACE_QUEUE_LINES", "ExchangeRecord", "Trace"),
    "wire_loop": ("SPIN_S", "serve"),
}


def test_the_old_import_path_gives_each_name_itself():
    # In a process of its own: importing the old module makes it the
    # package's attribute `serve`, in place of the serving loop.
    check = textwrap.dedent(f"""
        import importlib
        import pyvelk_emulator.serve as old
        for home, names in {SERVE_NAMES!r}.items():
            module = importlib.import_module("pyvelk_emulator." + home)
            for name in names:
                assert getattr(old, name) is getattr(module, name), name
        assert sorted(old.__all__) == sorted(name for names in {SERVE_NAMES!r}.values() for name in names)
        print("same")
    """)
    done = subprocess.run([sys.executable, "-c", check], capture_output=True, text=True, timeout=60)
    assert (done.returncode, done.stdout, done.stderr) == (0, "same\n", "")


def test_a_record_pickled_under_the_old_path_loads():
    import pickle

    from pyvelk_emulator import ExchangeRecord

    record = ExchangeRecord(1, 0x05, 0x10, None, 215, None, False, b"\x05\x10", b"\xd7\x00", "ask word",
                            None, 12.5, (0.0004,), None)
    pickled = pickle.dumps(record, protocol=0)
    old = pickled.replace(b"pyvelk_emulator.trace\nExchangeRecord", b"pyvelk_emulator.serve\nExchangeRecord")
    assert old != pickled
    assert pickle.loads(old) == record
