"""Whether this machine's ptys keep a bit rate that is set on them.

qemu-user translates the terminal settings of the program it runs, and its
table stops at B460800: 921.6 kbit/s is set, and read back as B0. The tests
that read that rate back skip there; the rest of what they show runs at the
other rates.
"""

import os
import termios

import pytest


def pty_keeps_speed(speed: int) -> bool:
    """Sets speed on a fresh pty and reads it back."""
    master, slave = os.openpty()
    try:
        settings = termios.tcgetattr(slave)
        settings[4] = settings[5] = speed
        termios.tcsetattr(slave, termios.TCSANOW, settings)
        kept = termios.tcgetattr(slave)
        return kept[4] == kept[5] == speed
    finally:
        os.close(slave)
        os.close(master)


needs_921600 = pytest.mark.skipif(not pty_keeps_speed(termios.B921600),
                                  reason="the terminal settings here read 921.6 kbit/s back as B0 "
                                         "(qemu-user knows no rate above 460.8 kbit/s)")
