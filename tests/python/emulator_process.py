"""The command-line emulator as a child process, for tests that run it as a
user does."""

import subprocess
import sys
import time
from pathlib import Path

# The console script that pip installs beside the interpreter.
EMULATOR = Path(sys.executable).with_name("pyvelk-emulator")

# Only stops a broken emulator from hanging a test.
READY_TIMEOUT_S = 10.0


def emulator_command(*arguments):
    return [EMULATOR, *map(str, arguments)]


def start_emulator(*arguments, **options):
    """Starts the command-line emulator and reads its lines up to 'ready'."""
    process = subprocess.Popen(emulator_command(*arguments), stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True, **options)
    lines = []
    deadline = time.monotonic() + READY_TIMEOUT_S
    while time.monotonic() < deadline:
        line = process.stdout.readline()
        if not line:
            break
        lines.append(line.rstrip("\n"))
        if lines[-1] == "ready":
            return process, lines
    process.kill()
    raise AssertionError(f"no ready line: {lines} {process.stderr.read()}")
