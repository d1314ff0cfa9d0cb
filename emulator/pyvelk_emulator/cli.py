"""pyvelk-emulator: serve a bus file on a pseudo-terminal.

Exit codes: 0 when stopped by Ctrl-C or SIGTERM, 2 for a bus file or a link
path that cannot be used (and for bad arguments), 1 when serving fails.
"""

import argparse
import signal
import sys

from . import __version__
from .config import ConfigError, load_bus
from .engine import Engine, StopServing
from .serve import LinkError, Pty, Trace, raise_priority, serve
from .wire import terminal_safe


class _Stopped(StopServing):
    pass


def _stop(signum, frame):
    raise _Stopped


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

    # Both are set here: a shell that starts a job in the background has it
    # ignore Ctrl-C, and the emulator is still to stop on SIGINT.
    signal.signal(signal.SIGTERM, _stop)
    signal.signal(signal.SIGINT, _stop)
    scheduling = raise_priority()
    if scheduling.problem is not None:
        print(f"pyvelk-emulator: {scheduling.problem}", file=sys.stderr)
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
            serve(engine, pty.master, trace=trace)
    except _Stopped:
        pass
    except OSError as error:
        print(f"pyvelk-emulator: {terminal_safe(str(error))}", file=sys.stderr)
        return 1
    finally:
        if trace is not None:
            trace.close()
    return 0
