"""One line, several users: links that share a device, forked children, and
answers that come after the link has given up on them.

The set-up tests start from a slave in the terminal's default, cooked
settings, as a serial adapter's device file has them before any program
configures it; the emulator makes its slave raw, so they put it back to
cooked first. A slave left cooked echoes what the module sends, so each of
them runs a bus of its own.
"""

import os
import signal
import subprocess
import sys
import termios
import textwrap

import pytest

import pyvelk
from pyvelk_emulator import Bus, CommandSpec, Fault, StateModule
from machine_limits import needs_921600

FIVE, SEVEN, LATE, NOBODY = 0x05, 0x07, 0x21, 0x0F
FIVE_WORD, SEVEN_WORD, LATE_BYTE = 0x1151, 0x2272, 0x42
# A module whose answer goes out 11 ms after the request: 1 ms after the
# host's 10 ms wait has run out, inside the next exchange's wait.
LATE_MS = 11

# Only stops a broken child interpreter from hanging a test.
RUN_TIMEOUT_S = 60


def bus_modules():
    return [
        StateModule(FIVE, "five", commands=[CommandSpec(0x10, "ask_word", value=FIVE_WORD)]),
        StateModule(SEVEN, "seven", commands=[CommandSpec(0x20, "ask_word", value=SEVEN_WORD)]),
        StateModule(LATE, "late", commands=[CommandSpec(0x01, "ask_byte", value=LATE_BYTE)],
                    faults=[Fault("late", delay_ms=LATE_MS)]),
    ]


def cooked(settings):
    """The settings a terminal starts with: canonical input with echo and
    signal characters, CR-NL translation, at 38400 bit/s."""
    iflag, oflag, cflag, lflag, ispeed, ospeed, cc = settings
    cc = list(cc)
    cc[termios.VMIN] = 1
    cc[termios.VTIME] = 0
    return [termios.ICRNL | termios.IXON, termios.OPOST | termios.ONLCR,
            termios.CS8 | termios.CREAD | termios.HUPCL | termios.B38400,
            termios.ISIG | termios.ICANON | termios.ECHO | termios.ECHOE | termios.ECHOK
            | termios.ECHOCTL | termios.ECHOKE | termios.IEXTEN,
            termios.B38400, termios.B38400, cc]


def is_raw(settings):
    lflag = settings[3]
    return lflag & (termios.ICANON | termios.ECHO | termios.ISIG) == 0


class CookedBus:
    """A bus of its own whose slave is cooked; `settings()` reads it."""

    def __init__(self, bus):
        self.bus = bus
        self.path = bus.path
        self.holder = os.open(bus.tty, os.O_RDWR | os.O_NOCTTY)
        termios.tcsetattr(self.holder, termios.TCSANOW, cooked(termios.tcgetattr(self.holder)))
        self.before = self.settings()
        assert not is_raw(self.before)

    def settings(self):
        return termios.tcgetattr(self.holder)


@pytest.fixture
def cooked_bus():
    with Bus(bus_modules()) as bus:
        line = CookedBus(bus)
        try:
            yield line
        finally:
            os.close(line.holder)


@needs_921600
def test_a_second_link_to_the_device_keeps_it_raw_until_the_last_goes(cooked_bus):
    # Re-running a notebook cell: the new object is made before the old goes.
    x = pyvelk.RS485(cooked_bus.path, 115)
    x = pyvelk.RS485(cooked_bus.path, 921)
    assert is_raw(cooked_bus.settings())
    assert cooked_bus.settings()[5] == termios.B921600
    assert x.askWord(FIVE, 0x10) == FIVE_WORD
    del x
    assert cooked_bus.settings() == cooked_bus.before


@needs_921600
def test_when_the_latest_link_goes_the_remaining_ones_settings_come_back(cooked_bus):
    older = pyvelk.RS485(cooked_bus.path, 115)
    at_115 = cooked_bus.settings()
    newer = pyvelk.RS485(cooked_bus.path, 921)
    assert cooked_bus.settings()[5] == termios.B921600
    del newer
    assert cooked_bus.settings() == at_115
    assert older.askWord(SEVEN, 0x20) == SEVEN_WORD
    del older
    assert cooked_bus.settings() == cooked_bus.before


def run_child(script, *arguments):
    """Runs a script in a fresh interpreter; returns its stdout lines."""
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(script), *map(str, arguments)],
                          capture_output=True, text=True, timeout=RUN_TIMEOUT_S)
    assert done.returncode == 0, done.stderr
    return done.stdout.split()


FORK_SCRIPT = """
    import gc, os, sys, termios
    import pyvelk

    path, how = sys.argv[1], sys.argv[2]
    holder = os.open(path, os.O_RDWR | os.O_NOCTTY)
    link = pyvelk.RS485(path, 115)
    raw = termios.tcgetattr(holder)
    child = os.fork()
    if child == 0:
        if how == "del":
            del link
            gc.collect()
        if how == "_exit":
            os._exit(0)
        # Falling off the end: the interpreter's finalisation drops the copy.
    else:
        status = os.waitpid(child, 0)[1]
        print(os.waitstatus_to_exitcode(status), termios.tcgetattr(holder) == raw,
              link.askWord(%d, 0x10))
""" % FIVE


@pytest.mark.parametrize("how", ["exit", "del", "_exit"])
def test_a_forked_child_leaves_its_parents_link_alone(cooked_bus, how):
    assert run_child(FORK_SCRIPT, cooked_bus.path, how) == ["0", "True", str(FIVE_WORD)]
    # The parent's own link, dropped at its end, gave the cooked settings back.
    assert cooked_bus.settings() == cooked_bus.before


MULTIPROCESSING_SCRIPT = """
    import multiprocessing, os, sys, termios
    import pyvelk

    link = None

    def drop(number):
        # The worker's copy of the parent's link goes here.
        global link
        link = None
        return number

    if __name__ == "__main__":
        path = sys.argv[1]
        holder = os.open(path, os.O_RDWR | os.O_NOCTTY)
        link = pyvelk.RS485(path, 115)
        raw = termios.tcgetattr(holder)
        forking = multiprocessing.get_context("fork")
        with forking.Pool(2) as pool:
            assert pool.map(drop, range(4)) == list(range(4))
        worker = forking.Process(target=drop, args=(0,))
        worker.start()
        worker.join()
        print(worker.exitcode, termios.tcgetattr(holder) == raw, link.askWord(%d, 0x10))
""" % FIVE


def test_multiprocessing_workers_forked_from_the_parent_leave_its_link_alone(cooked_bus):
    assert run_child(MULTIPROCESSING_SCRIPT, cooked_bus.path) == ["0", "True", str(FIVE_WORD)]
    assert cooked_bus.settings() == cooked_bus.before


@pytest.fixture(scope="module")
def bus():
    with Bus(bus_modules()) as running:
        yield running


@pytest.fixture(scope="module")
def link(bus):
    return pyvelk.RS485(bus.path, 115)


def test_a_late_answer_is_not_taken_for_the_next_requests_answer(link):
    # On a loaded machine the host may wake from its wait only after the
    # late answer has come, and then takes it: its own answer.
    try:
        assert link.askByte(LATE, 0x01) == LATE_BYTE
    except pyvelk.ErrSignal as error:
        assert str(error) == "DSC"
    # The late answer comes while the host waits for this one.
    with pytest.raises(pyvelk.ErrSignal, match="^DSC$"):
        link.askByte(NOBODY, 0x01)
    assert link.askWord(SEVEN, 0x20) == SEVEN_WORD
    assert link.askWord(FIVE, 0x10) == FIVE_WORD


# Enough calls that many are cut short by the timer, and that a link which
# stayed failing after one of them would show.
TIMER_CALLS = 1000


def timer_period_s(link):
    """0.5 ms, as a sampling profiler's timer, or a few exchanges long where
    exchanges are slower (a sanitizer build): then calls can still complete
    between signals. Always well under the 10 ms quiet wait, which a signal
    must not end."""
    import time

    durations = []
    for _ in range(50):
        started = time.perf_counter()
        link.askWord(FIVE, 0x10)
        durations.append(time.perf_counter() - started)
    durations.sort()
    return min(0.002, max(0.0005, 4 * durations[len(durations) // 2]))


def test_a_periodic_timer_signal_never_makes_a_call_return_another_modules_value(link):
    wanted = {FIVE: FIVE_WORD, SEVEN: SEVEN_WORD}
    commands = {FIVE: 0x10, SEVEN: 0x20}
    outcomes = []
    period = timer_period_s(link)
    previous = signal.signal(signal.SIGALRM, lambda number, frame: None)
    signal.setitimer(signal.ITIMER_REAL, period, period)
    try:
        for number in range(TIMER_CALLS):
            address = FIVE if number % 2 == 0 else SEVEN
            try:
                got = link.askWord(address, commands[address])
            except (pyvelk.ErrFatal, pyvelk.ErrSignal) as error:
                outcomes.append(str(error))
            else:
                outcomes.append("right" if got == wanted[address] else f"wrong {got:#x}")
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0, 0)
        signal.signal(signal.SIGALRM, previous)
    counts = {outcome: outcomes.count(outcome) for outcome in set(outcomes)}
    print(f"[ figures ] {TIMER_CALLS} calls under a {period * 1000:.2f} ms timer: {counts}")
    assert set(counts) <= {"right", "Interrupted system call", "DSC"}, counts
    # A signal in the wait for a quiet line does not end it, so no failed
    # call makes every later one fail: answers keep coming to the end. How
    # many calls in a row the timer cuts short depends on the machine's
    # load, so that is not bounded here.
    half = TIMER_CALLS // 2
    assert "right" in outcomes[:half] and "right" in outcomes[half:], counts
    assert link.askWord(FIVE, 0x10) == FIVE_WORD
