"""pyvelk-emulator: serve a bus file on a pseudo-terminal."""

import argparse
import signal
import sys

from .config import ConfigError, load_bus
from .engine import Engine
from .serve import Pty, raise_priority, serve


class _Stopped(Exception):
    pass


def _stop(signum, frame):
    raise _Stopped


def main(argv=None):
    parser = argparse.ArgumentParser(
        prog="pyvelk-emulator",
        description="Simulate the modules of a bus file on a pseudo-terminal. Prints the tty "
                    "(and the link), then a line 'ready'; serves until Ctrl-C or SIGTERM.")
    parser.add_argument("bus", help="TOML bus file")
    parser.add_argument("--link", metavar="PATH",
                        help="make a symlink to the tty at PATH (removed on exit)")
    parser.add_argument("-v", "--verbose", action="store_true",
                        help="print one line per exchange: request and answer in hex")
    parser.add_argument("--seed", type=int,
                        help="seed of the fault generators (default: the file's seed, else 0)")
    args = parser.parse_args(argv)

    try:
        config = load_bus(args.bus)
    except (OSError, ConfigError) as error:
        parser.exit(2, f"pyvelk-emulator: {error}\n")
    engine = Engine(config.modules, config.seed if args.seed is None else args.seed)

    signal.signal(signal.SIGTERM, _stop)
    raise_priority()
    try:
        with Pty(args.link) as pty:
            print(f"tty {pty.tty}")
            if pty.link:
                print(f"link {pty.link}")
            for module in config.modules:
                print(f"module {module.describe()}")
            print("ready", flush=True)
            serve(engine, pty.master, trace=_print_line if args.verbose else None)
    except (KeyboardInterrupt, _Stopped):
        pass
    except OSError as error:
        print(f"pyvelk-emulator: {error}", file=sys.stderr)
        return 1
    return 0


def _print_line(line):
    print(line, flush=True)
