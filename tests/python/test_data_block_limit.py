"""The longest data block is the one every text states, and it goes out."""

import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

from scripted_peer import request_frame, signal_reply

REPO = Path(__file__).resolve().parents[2]
ACK = 0x87


@pytest.fixture(scope="module")
def limit():
    """The number of data bytes that the module's refusal says fit."""
    import pyvelk
    from scripted_peer import ScriptedPeer

    peer = ScriptedPeer()
    try:
        link = pyvelk.RS485(peer.slave_path, 115)
        with pytest.raises(ValueError) as refused:
            link.sendData(1, bytes(200))
        del link
    finally:
        peer.close()
    (stated,) = re.findall(r"at most (\d+) data bytes fit", str(refused.value))
    return int(stated)


def test_a_block_of_the_stated_length_is_sent_and_one_more_byte_is_refused(device, peer, limit):
    block = bytes(range(1, limit + 1))
    peer.answer(signal_reply(ACK))
    assert device.sendData(7, block) == 0
    assert peer.received() == request_frame(bytes([7, limit]) + block)
    with pytest.raises(ValueError, match=f"data block of {limit + 1} bytes is too long: at most {limit} "):
        device.sendData(7, block + b"\x01")


def test_the_guide_states_the_limit(limit):
    guide = (REPO / "docs" / "guide.md").read_text(encoding="utf-8")
    (row,) = [line for line in guide.splitlines() if line.startswith("| `sendData(")]
    assert re.findall(r"at most (\d+) bytes", row) == [str(limit)]


def test_the_data_commands_help_states_the_limit(limit):
    completed = subprocess.run(
        [sys.executable, "-m", "pyvelk_cli", "data", "--help"],
        capture_output=True, text=True, timeout=60, env={**os.environ, "COLUMNS": "1000"},
    )
    assert completed.returncode == 0, completed.stderr
    assert re.findall(r"at most (\d+) bytes", completed.stdout) == [str(limit)]
