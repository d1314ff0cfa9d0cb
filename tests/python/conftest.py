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



# The same tests of the nine operations against a client of the bus service.
from service_link import pyvelk_link, pytest_generate_tests, pytest_pyfunc_call  # noqa: E402,F401
