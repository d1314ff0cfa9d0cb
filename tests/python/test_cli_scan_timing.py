"""`pyvelk scan`'s round trips are the exchanges' own: after a silent
address the link lets the line go quiet before it sends again, and that wait
is told apart, not added to the round trip of the module that follows."""

import re
import statistics
from pathlib import Path

import pytest

from test_cli import Emulator, run, run_json

REPO = Path(__file__).resolve().parents[2]

# Pairs of modules with a silent address before each pair: the first of a
# pair follows an unanswered exchange, the second an answered one.
PAIRS = [(0x05, 0x06), (0x09, 0x0A), (0x0D, 0x0E), (0x11, 0x12), (0x15, 0x16), (0x19, 0x1A)]
FIRST, LAST = 0x04, 0x1A
PRESENT = {address for pair in PAIRS for address in pair}
# Every exchange after a silent address waits first.
WAITS = sum(1 for address in range(FIRST + 1, LAST + 1) if address - 1 not in PRESENT)

# Far below the quiet time, far above what scheduling on a busy machine
# adds to the median of six exchanges.
MARGIN_MS = 5


def module(address):
    return f"""
[[module]]
name = "m{address:02x}"
address = 0x{address:02x}

[[module.command]]
id = 0x10
kind = "ask_byte"
value = 1
"""


@pytest.fixture(scope="module")
def paired_bus(tmp_path_factory):
    emulator = Emulator(tmp_path_factory.mktemp("pairs"), "".join(module(a) for pair in PAIRS for a in pair))
    yield emulator
    emulator.stop()


def quiet_time_ms():
    """The link's own quiet time after an unanswered exchange."""
    (quiet,) = re.findall(r"quietTime\{(\d+)\}", (REPO / "exchange" / "exchange.h").read_text())
    return int(quiet)


def test_the_scan_waits_as_long_as_the_link_would():
    from pyvelk_cli.scan import QUIET_LINE_MS

    assert QUIET_LINE_MS == quiet_time_ms()


def test_a_module_after_a_silent_address_shows_its_own_round_trip(paired_bus):
    document = run_json("scan", paired_bus.path, "--from", FIRST, "--to", LAST)
    rtt = {found["address"]: found["rtt_ms"] for found in document["found"]}
    assert set(rtt) == PRESENT
    after_silence = statistics.median(rtt[first] for first, _ in PAIRS)
    after_answer = statistics.median(rtt[second] for _, second in PAIRS)
    print(f"median round trip after a silent address {after_silence:.3f} ms, "
          f"after an answered one {after_answer:.3f} ms")
    assert after_silence < after_answer + MARGIN_MS
    # The wait is still made, after each silent address, and told apart.
    assert document["quiet_waits"] == WAITS
    assert document["quiet_wait_ms"] >= document["quiet_waits"] * quiet_time_ms() * 0.9


def test_the_summary_tells_the_waits_apart(paired_bus):
    lines = run("scan", paired_bus.path, "--from", FIRST, "--to", LAST).stdout.splitlines()
    assert re.fullmatch(rf"{WAITS} exchanges after an unanswered one first waited {quiet_time_ms()} ms for a "
                        rf"quiet line \(\d+\.\d ms in all, not in the round trips\)", lines[-2]), lines[-2]
    assert lines[-1] == f"{len(PRESENT)} of {LAST - FIRST + 1} addresses answered (0x04 to 0x1a)"
