"""pyvelk-emulator: serve a bus file on a pseudo-terminal.

Exit codes: 0 when stopped by Ctrl-C or SIGTERM, 2 for a bus file or a link
path that cannot be used (and for bad arguments), 1 when serving fails.
"""

import argparse
import os
import signal
import sys

from . import __version__
from .config import ConfigError, load_bus
from .engine import Engine
from .pty import LinkError, Pty
from .scheduling import raise_priority
from .trace import Trace
from .wire import terminal_safe
from .wire_loop import serve


class _StopSignals:
    """Ctrl-C and SIGTERM as a readable pipe that stops the serving loop
    between exchanges. Raising from the handler instead could land between
    an answer's write and its trace line, and the line would be lost."""

    owed = ()

    def __init__(self):
        self.reader, self.writer = os.pipe2(os.O_NONBLOCK | os.O_CLOEXEC)
        # Both are set here: a shell that starts a job in the background
        # has it ignore Ctrl-C, and the emulator is still to stop on SIGINT.
        self.previous = {signum: signal.signal(signum, self._note)
                         for signum in (signal.SIGTERM, signal.SIGINT)}
        signal.set_wakeup_fd(self.writer, warn_on_full_buffer=False)

    @staticmethod
    def _note(signum, frame):
        pass  # the wakeup fd has the signal; serve reads it from there

    def fileno(self):
        return self.reader

    def handle(self, readable):
        return not readable

    def close(self):
        signal.set_wakeup_fd(-1)
        for signum, handler in self.previous.items():
            signal.signal(signum, handler)
        os.close(self.reader)
        os.close(self.writer)


def _refuse(text):
    print(f"pyvelk-emulator: {terminal_safe(str(text))}", file=sys.stderr)
    return 2


def main(argv=None):
    parser = argparse.ArgumentParser(
        prog="pyvelk-emulator",
        description="Simulate the modules of a bus file on a pseudo-terminal. Prints the tty "
                    "(and the link), then a line 'ready'; serves until Ctrl-C or SIGTERM.")
    parser.add_argument("--version", action="version", version=f"pyvelk-emulator {__version__}")
    parser.add_argument("bus", help="TOML bus file")
    parser.add_argument("--link", metavar="PATH",
                        help="make a symlink to the tty at PATH (removed on exit); refused "
                             "while another emulator holds PATH")
    parser.add_argument("-v", "--verbose", action="store_true",
                        help="print one line per exchange once its answer has been written: "
                             "request and answer in hex, and when it went out")
    parser.add_argument("--seed", type=int,
                        help="seed of the fault generators (default: the file's seed, else 0)")
    args = parser.parse_args(argv)

    try:
        config = load_bus(args.bus)
    except (OSError, ConfigError) as error:
        return _refuse(error)
    engine = Engine(config.modules, config.seed if args.seed is None else args.seed)

    scheduling = raise_priority()
    if scheduling.problem is not None:
        print(f"pyvelk-emulator: {scheduling.problem}", file=sys.stderr)
    stop = _StopSignals()
    trace = None
    try:
        try:
            pty = Pty(args.link)
        except LinkError as error:
            return _refuse(error)
        with pty:
            print(f"tty {pty.tty}")
            if pty.link:
                print(f"link {pty.link}")
            for module in config.modules:
                print(f"module {terminal_safe(module.describe())}")
            print(f"scheduling {scheduling.text}")
            print("ready", flush=True)
            trace = Trace() if args.verbose else None
            serve(engine, pty.master, control=stop, trace=trace)
    except OSError as error:
        print(f"pyvelk-emulator: {terminal_safe(str(error))}", file=sys.stderr)
        return 1
    finally:
        if trace is not None:
            trace.close()
        stop.close()
    return 0
