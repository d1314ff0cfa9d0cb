"""What this machine shows of its ptys and processes, for the tests that
read it: under qemu-user some of it is qemu's own.

- qemu-user translates the terminal settings of the program it runs, and
  its table stops at B460800: 921.6 kbit/s is set, and read back as B0;
- /proc/PID/cmdline of an emulated process is qemu's command line (qemu,
  then the program's path), not the one the program was started with.

The tests that read these skip there; the rest of what they show runs.
"""

import os
import subprocess
import termios
import time

import pytest

# Only stops a broken probe from hanging the tests.
COMMAND_LINE_TIMEOUT_S = 10.0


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


def command_lines_are_the_programs() -> bool:
    """Whether /proc shows a child's command line as it was started."""
    command = ["sleep", "60"]
    child = subprocess.Popen(command)
    try:
        # Popen returns while the kernel is still setting the new program
        # up: its command line reads empty until then.
        deadline = time.monotonic() + COMMAND_LINE_TIMEOUT_S
        shown = b""
        while not shown and time.monotonic() < deadline:
            with open(f"/proc/{child.pid}/cmdline", "rb") as file:
                shown = file.read()
        return shown.rstrip(b"\0").split(b"\0") == [word.encode() for word in command]
    finally:
        child.kill()
        child.wait()


needs_921600 = pytest.mark.skipif(not pty_keeps_speed(termios.B921600),
                                  reason="the terminal settings here read 921.6 kbit/s back as B0 "
                                         "(qemu-user knows no rate above 460.8 kbit/s)")

needs_own_command_lines = pytest.mark.skipif(
    not command_lines_are_the_programs(),
    reason="/proc shows another command line than the program's (qemu-user's, under emulation)")
