import os
import sys

import pytest

# The helpers beside this file, whichever import mode pytest runs in.
sys.path.insert(0, os.path.dirname(__file__))

from scripted_peer import ScriptedPeer  # noqa: E402


@pytest.fixture
def peer():
    """A scripted fake device on the master side of a fresh pty."""
    scripted = ScriptedPeer()
    yield scripted
    scripted.close()


@pytest.fixture
def device(peer):
    """An RS485 object on the peer's slave at 115 kbit/s."""
    import pyvelk

    link = pyvelk.RS485(peer.slave_path, 115)
    yield link
    del link

