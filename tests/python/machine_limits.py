"""What this machine shows of its ptys and processes, for the tests that
read it: under qemu-user some of it is qemu's own.

- qemu-user translates the terminal settings of the program it runs, and
  its table stops at B460800: 921.6 kbit/s is set, and read back as B0;
- /proc/PID/cmdline of an emulated process is qemu's command line (qemu,
  then the program's path), not the one the program was started with.

The tests that read these skip there; the rest of what they show runs.

Starting a Python program under qemu-user costs seconds (the interpreter
and its imports are translated afresh each time), so there the tests that
run the tool as a program a hundred times over fork this process instead
(run_python_program): the program still runs in a process of its own, with
its own arguments, environment, descriptors and exit code, only without
exec. Natively it is started as a user starts it.
"""

import contextlib
import faulthandler
import functools
import importlib
import io
import os
import runpy
import select
import signal
import subprocess
import sys
import tempfile
import termios
import time
import traceback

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


PROBE_COMMAND = ["sleep", "60"]


@functools.cache
def child_command_line() -> tuple[str, ...]:
    """The command line /proc shows for a child started as PROBE_COMMAND."""
    child = subprocess.Popen(PROBE_COMMAND)
    try:
        # Popen returns while the kernel is still setting the new program
        # up: its command line reads empty until then.
        deadline = time.monotonic() + COMMAND_LINE_TIMEOUT_S
        shown = b""
        while not shown and time.monotonic() < deadline:
            with open(f"/proc/{child.pid}/cmdline", "rb") as file:
                shown = file.read()
        return tuple(word.decode(errors="replace") for word in shown.rstrip(b"\0").split(b"\0"))
    finally:
        child.kill()
        child.wait()


def command_lines_are_the_programs() -> bool:
    """Whether /proc shows a child's command line as it was started."""
    return list(child_command_line()) == PROBE_COMMAND


def programs_run_under_qemu() -> bool:
    """Whether the programs started here run under qemu-user: /proc then
    shows qemu as the program a child runs."""
    shown = child_command_line()
    return bool(shown) and os.path.basename(shown[0]).startswith("qemu-")


needs_921600 = pytest.mark.skipif(not pty_keeps_speed(termios.B921600),
                                  reason="the terminal settings here read 921.6 kbit/s back as B0 "
                                         "(qemu-user knows no rate above 460.8 kbit/s)")

needs_own_command_lines = pytest.mark.skipif(
    not command_lines_are_the_programs(),
    reason="/proc shows another command line than the program's (qemu-user's, under emulation)")


TOOL_PACKAGE = "pyvelk_cli"

# The directory of these helpers, which the test run puts on sys.path; a
# program started afresh would not have it.
TESTS_DIR = os.path.dirname(os.path.abspath(__file__))


def run_python_program(command, *, env=None, timeout):
    """subprocess.run(command, capture_output=True, text=True, env=env,
    timeout=timeout) for a Python program: a console script and its
    arguments, or sys.executable, a script and its arguments.

    Under qemu-user, a fork of this process runs the script instead of a
    fresh interpreter: one with its own descriptors (0 as here, 1 and 2 to
    files read afterwards, no others), its own environment, sys.argv and
    standard streams, the modules of the tool's package imported afresh,
    and the exit code the interpreter would give. The other modules that a
    run imported are imported here afterwards, so that the next runs find
    them loaded, as they would find them cached on disk."""
    if not programs_run_under_qemu():
        return subprocess.run(command, capture_output=True, text=True, env=env, timeout=timeout)
    return run_in_fork(command, env=env, timeout=timeout)


def run_in_fork(command, *, env=None, timeout):
    """run_python_program's run under qemu-user, on any machine."""
    script_argv = list(map(str, command[1:] if str(command[0]) == sys.executable else command))
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as errors, \
            tempfile.TemporaryFile() as imported:
        # What this process still holds in its buffers would otherwise be
        # written again by the child, into its own output.
        for stream in {sys.stdout, sys.stderr, sys.__stdout__, sys.__stderr__}:
            stream.flush()
        pid = os.fork()
        if pid == 0:
            _run_forked(script_argv, env, out.fileno(), errors.fileno(), imported.fileno())
        waiting = os.pidfd_open(pid)
        try:
            if not select.select([waiting], [], [], timeout)[0]:
                os.kill(pid, signal.SIGKILL)
                os.waitpid(pid, 0)
                raise subprocess.TimeoutExpired(command, timeout)
            _, status = os.waitpid(pid, 0)
        finally:
            os.close(waiting)
        shown = []
        for file in (out, errors):
            file.seek(0)
            shown.append(io.TextIOWrapper(io.BytesIO(file.read())).read())
        imported.seek(0)
        for name in imported.read().decode().split():
            if name.partition(".")[0] != TOOL_PACKAGE:
                # Only a head start for the next runs: a module that does not
                # import here is imported by the run that needs it.
                with contextlib.suppress(ImportError):
                    importlib.import_module(name)
    return subprocess.CompletedProcess(command, os.waitstatus_to_exitcode(status), *shown)


def _run_forked(script_argv, env, out, errors, imported):
    """The forked child's part: runs the script as __main__, writes the
    names of the modules it imported to the descriptor imported, and ends
    the process with its exit code, never returning into the tests."""
    code = 1
    try:
        os.dup2(out, 1)
        os.dup2(errors, 2)
        os.closerange(3, imported)
        os.closerange(imported + 1, os.sysconf("SC_OPEN_MAX"))
        loaded_before = set(sys.modules)
        faulthandler.disable()
        signal.signal(signal.SIGINT, signal.default_int_handler)
        if env is not None:
            os.environ.clear()
            os.environ.update(env)
        # The streams a fresh interpreter makes of its descriptors.
        sys.stdin = sys.__stdin__ = open(0, closefd=False)
        sys.stdout = sys.__stdout__ = open(1, "w", closefd=False)
        sys.stderr = sys.__stderr__ = open(2, "w", buffering=1, errors="backslashreplace", closefd=False)
        # The tool's module state (Ctrl-C's wakeup pipe among it) is the
        # process's own, as in a fresh interpreter.
        for name in [name for name in sys.modules if name.partition(".")[0] == TOOL_PACKAGE]:
            del sys.modules[name]
        script = os.path.abspath(script_argv[0])
        sys.path[:] = [os.path.dirname(script), *(entry for entry in sys.path if entry != TESTS_DIR)]
        sys.argv = script_argv
        try:
            runpy.run_path(script, run_name="__main__")
            code = 0
        except SystemExit as ended:
            if ended.code is None or isinstance(ended.code, int):
                code = ended.code or 0
            else:
                print(ended.code, file=sys.stderr)
        except BaseException:
            traceback.print_exc()
        sys.stdout.flush()
        sys.stderr.flush()
        # Parents before their submodules.
        os.write(imported, "\n".join(sorted(set(sys.modules) - loaded_before, key=lambda name: name.count(".")))
                 .encode())
    finally:
        os._exit(code)
