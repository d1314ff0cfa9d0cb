"""What a test engineer asks of the bus as of a mock: the transcript of the
exchanges, scripted answers, waiting for a request, reset, reproducible
noise; and the rules for answers that outlive their request and for
handlers that hang or outlive the test process."""

import os
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import pyvelk
from pyvelk_emulator import (Bus, BusError, ExchangeRecord, Fault, Module, Signal, ask_byte, ask_word,
                             encode_frame, send_word)
from emulator_process import READY_TIMEOUT_S, policy_of

HEATER, PUMP = 0x07, 0x09


class Heater(Module):
    def __init__(self, address, **options):
        super().__init__(address, **options)
        self.setpoint = 200

    @ask_word(0x20)
    def read_setpoint(self):
        return self.setpoint

    @send_word(0x21)
    def write_setpoint(self, value):
        self.setpoint = value

    @ask_byte(0x22)
    def read_noise(self):
        return self.rng.randrange(256)


class Hanging(Module):
    @ask_byte(0x01)
    def wait_for_ever(self):
        threading.Event().wait()

    @ask_byte(0x02)
    def slow(self):
        time.sleep(0.05)
        return 5

    @ask_byte(0x03)
    def quick(self):
        return 3

    @ask_byte(0x04)
    def compute_for_ever(self):
        while True:
            pass


def outcome(call):
    try:
        return call()
    except pyvelk.ErrSignal as error:
        return str(error)


@pytest.fixture(scope="module")
def bus():
    with Bus([Heater(HEATER), Heater(PUMP, name="pump")], seed=4) as running:
        yield running


@pytest.fixture
def link(bus):
    bus.reset()
    return pyvelk.RS485(bus.path, 115)


def test_the_transcript_holds_each_exchange_in_order(bus, link):
    assert link.sendWordCommand(HEATER, 0x21, 250) == pyvelk.RS485.DONE
    assert link.askWord(HEATER, 0x20) == 250
    assert link.askWord(PUMP, 0x20) == 200
    with pytest.raises(pyvelk.ErrSignal, match="DSC"):
        link.askByte(0x0F, 0x01)  # no module there
    written, read, pumped, nobody = bus.exchanges()
    assert all(isinstance(record, ExchangeRecord) for record in (written, read, pumped, nobody))
    # Numbered as the trace numbers them: among all requests the bus has read.
    first = written.number
    assert [record.number - first for record in (written, read, pumped, nobody)] == [0, 1, 2, 3]
    assert (written.address, written.command, written.argument, written.result) == (HEATER, 0x21, 250, Signal.ACK)
    assert (read.command, read.result, read.fault, read.scripted) == (0x20, 250, None, False)
    assert read.answer == encode_frame(bytes([HEATER, 0x20, 250, 0]))
    assert nobody.address is None and nobody.answer == b"" and "no module at 0x0f" in nobody.note
    # Times on the clock the test process has too.
    assert written.arrived < read.arrived <= time.monotonic()
    assert len(read.sent) == 1 and 0 <= read.sent[0] < 0.010 and read.unsent is None


@pytest.mark.parametrize("address, command, numbers", [
    (HEATER, None, [0, 1, 3]),
    (HEATER, 0x20, [1, 3]),
    (PUMP, 0x20, [2]),
    (PUMP, 0x21, []),
])
def test_the_transcript_is_filtered_by_module_and_command(bus, link, address, command, numbers):
    link.sendWordCommand(HEATER, 0x21, 1)
    link.askWord(HEATER, 0x20)
    link.askWord(PUMP, 0x20)
    link.askWord(HEATER, 0x20)
    first = bus.exchanges()[0].number
    assert [record.number - first for record in bus.exchanges(address, command)] == numbers


def test_reset_puts_back_state_faults_and_their_counting_and_clears_the_transcript(bus, link):
    bus.set_faults(HEATER, [Fault("nak", every=2)])
    link.sendWordCommand(HEATER, 0x21, 250)
    bus.add_fault(PUMP, Fault("busy"))
    bus.script(HEATER, 0x20, [1, 2])
    bus.reset()
    assert bus.exchanges() == []
    assert bus.faults(HEATER) == [] and bus.faults(PUMP) == []
    assert bus.scripted(HEATER) == {}
    assert bus.state(HEATER)["setpoint"] == 200
    # Faults the bus started with count again from the start.
    with Bus([Heater(HEATER, faults=[Fault("nak", every=2)])]) as faulty:
        faulty_link = pyvelk.RS485(faulty.path, 115)
        first = [outcome(lambda: faulty_link.askWord(HEATER, 0x20)) for _ in range(3)]
        faulty.reset()
        assert [outcome(lambda: faulty_link.askWord(HEATER, 0x20)) for _ in range(3)] == first == [200, "NAK", 200]


@pytest.mark.parametrize("answers, seen", [
    ([250, 251], [250, 251, 200]),
    ([Signal.NOD, Signal.ACW], ["NOD", "ACW", 200]),
    ([Fault("silence"), Fault("delay", delay_ms=1)], ["DSC", 200, 200]),
])
def test_scripted_answers_stand_in_for_the_next_requests(bus, link, answers, seen):
    bus.script(HEATER, 0x20, answers)
    assert [outcome(lambda: link.askWord(HEATER, 0x20)) for _ in seen] == seen
    records = bus.exchanges(HEATER)
    assert [record.scripted for record in records] == [True, True, False]
    assert bus.scripted(HEATER) == {}


def test_a_scripted_send_answer_does_not_run_the_handler(bus, link):
    bus.script(HEATER, 0x21, [Signal.ACW, None])
    assert link.sendWordCommand(HEATER, 0x21, 250) == pyvelk.RS485.BUSY
    assert link.sendWordCommand(HEATER, 0x21, 251) == pyvelk.RS485.DONE
    assert bus.state(HEATER)["setpoint"] == 200
    assert [record.argument for record in bus.exchanges(HEATER, 0x21)] == [250, 251]


@pytest.mark.parametrize("command, answers, error, message", [
    (0x30, [1], KeyError, "Heater@0x07 has no command 0x30"),
    (0x20, [70000], ValueError, r"answers\[0\]: .*returned 70000 \(an integer\); allowed: an integer 0..65535"),
    (0x20, 5, TypeError, "answers = 5"),
    (0x21, [7], ValueError, r"answers\[0\]: .*allowed: None \(ACK\) or a Signal"),
])
def test_a_script_the_command_cannot_answer_is_refused(bus, link, command, answers, error, message):
    with pytest.raises(error, match=message):
        bus.script(HEATER, command, answers)
    assert bus.scripted(HEATER) == {}


def test_add_fault_keeps_the_others_counting(bus, link):
    bus.set_faults(HEATER, [Fault("nak", every=2)])
    assert outcome(lambda: link.askWord(HEATER, 0x20)) == 200
    bus.add_fault(HEATER, Fault("busy", every=2))
    # The first fault is at its second exchange, the new one at its first.
    assert outcome(lambda: link.askWord(HEATER, 0x20)) == "NAK"
    assert outcome(lambda: link.askWord(HEATER, 0x20)) == "ACW"
    assert bus.faults(HEATER) == [Fault("nak", every=2), Fault("busy", every=2)]
    with pytest.raises(TypeError, match="a Fault"):
        bus.add_fault(HEATER, "busy")


def test_wait_for_request_syncs_with_host_code_in_a_thread(bus, link):
    def host():
        time.sleep(0.2)
        link.sendWordCommand(HEATER, 0x21, 300)
        link.sendWordCommand(HEATER, 0x21, 301)

    thread = threading.Thread(target=host)
    thread.start()
    try:
        record = bus.wait_for_request(HEATER, 0x21, timeout=READY_TIMEOUT_S, count=2)
    finally:
        thread.join()
    assert record.argument == 301
    # Requests already seen are found at once.
    assert bus.wait_for_request(HEATER, 0x21, timeout=0).argument == 300


def test_wait_for_request_times_out(bus, link):
    started = time.monotonic()
    with pytest.raises(TimeoutError, match="no request command 0x20 to 0x09 within 0.2 s"):
        bus.wait_for_request(PUMP, 0x20, timeout=0.2)
    assert time.monotonic() - started < 2
    # The bus serves on, and the wait given up on answers nothing later.
    assert link.askWord(PUMP, 0x20) == 200
    assert bus.state(PUMP)["setpoint"] == 200


def noise(seed):
    with Bus([Heater(HEATER)], seed=seed) as running:
        noisy = pyvelk.RS485(running.path, 115)
        first = [noisy.askByte(HEATER, 0x22) for _ in range(8)]
        running.reset()
        assert [noisy.askByte(HEATER, 0x22) for _ in range(8)] == first
        return first


def test_the_bus_seed_reaches_module_rng():
    assert noise(1) == noise(1)
    assert noise(1) != noise(2)


def test_rng_is_not_state(bus, link):
    assert sorted(bus.state(HEATER)) == ["setpoint"]


# Answers that outlive their request.

@pytest.mark.parametrize("first, kept", [
    (Fault("delay", delay_ms=30), False),
    (Fault("chunks", chunks=3, delay_ms=30), False),
    (Fault("late", delay_ms=30), True),
])
def test_a_new_request_drops_the_answer_still_pending_but_a_late_one(bus, link, first, kept):
    bus.script(HEATER, 0x20, [first])
    assert outcome(lambda: link.askWord(HEATER, 0x20)) == "DSC"
    # The next requests at once: answered whole, no piece of the first between.
    assert [link.askWord(HEATER, 0x20) for _ in range(5)] == [200] * 5
    time.sleep(0.05)
    dropped = bus.exchanges(HEATER)[0]
    if kept:
        assert dropped.unsent is None and len(dropped.sent) == 1 and dropped.sent[0] >= 0.030
    else:
        assert dropped.unsent.endswith("not sent: a newer request to the module came first")
        # Of chunks, the first piece went out at once, and not all of them.
        assert 1 <= len(dropped.sent) < 3 if first.kind == "chunks" else dropped.sent == ()


def test_an_answer_pending_for_another_module_still_goes_out(bus, link):
    bus.script(HEATER, 0x20, [Fault("delay", delay_ms=30)])
    assert outcome(lambda: link.askWord(HEATER, 0x20)) == "DSC"
    assert link.askWord(PUMP, 0x20) == 200
    time.sleep(0.05)
    delayed = bus.exchanges(HEATER)[0]
    assert delayed.unsent is None and delayed.sent[0] >= 0.030


# Handlers that hang, and a bus whose test process has gone.

def test_a_slow_handler_is_reported_with_where_it_was():
    with Bus([Hanging(1)]) as running:
        slow_link = pyvelk.RS485(running.path, 115)
        assert outcome(lambda: slow_link.askByte(1, 0x02)) == "DSC"
        with pytest.raises(BusError, match="was still running .* ms after the request, past the host's 10 ms wait") as caught:
            running.check()
        assert "in slow" in caught.value.bus_traceback
        assert "time.sleep(0.05)" in caught.value.bus_traceback
        # It did return: the bus serves on, at the priority it started with.
        assert slow_link.askByte(1, 0x03) == 3
        # The watcher gives the priority back on its next look.
        deadline = time.monotonic() + READY_TIMEOUT_S
        while policy_of(running.process.pid) != running.scheduling and time.monotonic() < deadline:
            time.sleep(0.01)
        assert policy_of(running.process.pid) == running.scheduling


def test_a_handler_that_computes_for_ever_does_not_keep_its_real_time_priority():
    with pytest.raises(BusError, match="a handler is stuck in the bus process") as caught:
        with Bus([Hanging(1)]) as running:
            if not running.scheduling.startswith("SCHED_FIFO"):
                pytest.skip("the bus process has no real-time policy here")
            assert outcome(lambda: pyvelk.RS485(running.path, 115).askByte(1, 0x04)) == "DSC"
            deadline = time.monotonic() + READY_TIMEOUT_S
            while policy_of(running.process.pid).startswith("SCHED_FIFO") and time.monotonic() < deadline:
                time.sleep(0.01)
            assert policy_of(running.process.pid) == "nice 0"
    assert "in compute_for_ever" in caught.value.bus_traceback


def test_a_handler_that_hangs_is_reported_at_once_and_the_bus_ended(tmp_path):
    link_path = tmp_path / "bus"
    running = Bus([Hanging(1)], link=link_path).start()
    try:
        assert outcome(lambda: pyvelk.RS485(running.path, 115).askByte(1, 0x01)) == "DSC"
        started = time.monotonic()
        with pytest.raises(BusError, match="a handler is stuck in the bus process") as caught:
            running.state(1)
        assert time.monotonic() - started < 3
        assert "in wait_for_ever" in caught.value.bus_traceback
        assert not running.alive
    finally:
        running.stop()
    assert not os.path.lexists(link_path)
    assert not os.path.lexists(f"{link_path}.lock")


ORPHAN = """
import sys
import pyvelk
sys.path.insert(0, {tests!r})
from test_emulator_mock import Hanging, outcome
from pyvelk_emulator import Bus

if __name__ == "__main__":
    bus = Bus([Hanging(1)], link={link!r}).start()
    if {hang}:
        assert outcome(lambda: pyvelk.RS485(bus.path, 115).askByte(1, 0x01)) == "DSC"
    print(bus.process.pid, flush=True)
    sys.stdin.read()
"""


def gone(pid):
    try:
        with open(f"/proc/{pid}/stat") as status:
            return status.read().split()[2] == "Z"
    except FileNotFoundError:
        return True


@pytest.mark.parametrize("hang", [False, True])
def test_a_bus_whose_test_process_was_killed_stops_and_removes_its_link(tmp_path, hang):
    link_path = tmp_path / "bus"
    script = tmp_path / "orphan.py"
    script.write_text(ORPHAN.format(tests=os.path.dirname(__file__), link=str(link_path), hang=hang))
    parent = subprocess.Popen([sys.executable, script], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              text=True)
    bus_pid = None
    try:
        bus_pid = int(parent.stdout.readline())
        assert os.path.lexists(link_path)
        parent.kill()
        parent.wait()
        deadline = time.monotonic() + READY_TIMEOUT_S
        while not gone(bus_pid) and time.monotonic() < deadline:
            time.sleep(0.02)
        assert gone(bus_pid)
        assert not os.path.lexists(link_path)
        assert not os.path.lexists(f"{link_path}.lock")
    finally:
        parent.kill()
        parent.wait()
        parent.stdout.close()
        parent.stdin.close()
        if bus_pid is not None and not gone(bus_pid):
            os.kill(bus_pid, signal.SIGKILL)
