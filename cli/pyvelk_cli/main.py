"""The `pyvelk` command: argument parsing, dispatch, errors and exit codes."""

import argparse
import difflib
import importlib.metadata
import json
import os
import re
import signal
import sys

from . import arguments, values
from .arguments import DEVICE_VARIABLE, wrap
from .errors import EXIT_CODES_HELP, EXIT_DONE, EXIT_INTERRUPTED, REPORT, CliError, Interrupted, UsageError
from .stop import STOP
from .output import Output

_INVALID_CHOICE = re.compile(r"invalid choice: '(?P<given>[^']*)' \(choose from (?P<choices>.*)\)")


class Parser(argparse.ArgumentParser):
    """Usage errors as one line with the exit code 2, never a usage dump."""

    def error(self, message):
        wrong = _INVALID_CHOICE.search(message)
        if wrong:
            choices = [choice.strip(" '") for choice in wrong["choices"].split(",")]
            close = difflib.get_close_matches(wrong["given"].lower(), choices, n=1)
            if close:
                raise UsageError(f"{message}; did you mean '{close[0]}'? See '{self.prog} --help'")
        if "the following arguments are required: DEVICE" in message:
            message = (f"give DEVICE, the adapter's device file (for example /dev/ttyUSB0), or set "
                       f"{DEVICE_VARIABLE}")
        raise UsageError(f"{message}; see '{self.prog} --help'")


def version():
    """The installed distribution's version, which CMakeLists.txt sets."""
    try:
        return importlib.metadata.version("pyvelk")
    except importlib.metadata.PackageNotFoundError:
        return "unknown (not installed)"


def build_parser():
    reporting = arguments.reporting_options()
    exchanging = arguments.exchange_options(reporting)
    parser = Parser(prog="pyvelk", formatter_class=arguments.formatter,
                    description=wrap("Talk to the modules on an RS-485 bus behind a serial adapter: "
                                     "find the adapter, check it, scan the bus, ask and send, watch "
                                     "values, and copy a module into a bus file for pyvelk-emulator."),
                    epilog="example:\n  pyvelk ports\n  pyvelk doctor /dev/ttyUSB0\n"
                           "  pyvelk scan /dev/ttyUSB0\n  pyvelk ask /dev/ttyUSB0 5 0x10 --as word\n\n"
                           + wrap(f"DEVICE may be left out when {DEVICE_VARIABLE} names it "
                                  f"(export {DEVICE_VARIABLE}=/dev/ttyUSB0). Numbers are decimal "
                                  f"or 0x hex. Shell completion: 'pyvelk completion --help'. ")
                           + "\n\n" + wrap(EXIT_CODES_HELP))
    parser.add_argument("--version", action="version", version=f"pyvelk {version()}")
    parser.add_argument("--rate", type=values.rate, default=115, metavar="{115,230,460,921}",
                        help="exchange rate in kbit/s (default 115)")
    parser.add_argument("--json", action="store_true", default=False,
                        help="print one JSON document on stdout instead of text")
    parser.add_argument("-q", "--quiet", action="store_true", default=False,
                        help="print nothing; the exit code tells the outcome")
    parser.add_argument("-v", "--verbose", action="store_true", default=False,
                        help="trace every exchange on stderr")
    subcommands = arguments.Subcommands(
        parser.add_subparsers(dest="subcommand", metavar="SUBCOMMAND", parser_class=Parser),
        reporting, exchanging)

    # Each subcommand's module declares its own parser; the help lists them in this order.
    from . import clone, completion, doctor, exchange, ports, scan, service, watch

    for module in (ports, doctor, scan, exchange, watch, clone, service, completion):
        module.add_parsers(subcommands)
    return parser


def _wants_json(argv):
    return "--json" in argv[:argv.index("--")] if "--" in argv else "--json" in argv


def _looks_like_device(text):
    return "/" in text or os.path.exists(text)


def with_default_device(parser, argv):
    """argv with $PYVELK_DEVICE put in as DEVICE where the command line leaves it out.

    DEVICE is the first word after the subcommand that is no option or option
    value; it is taken as given when it names a file or holds a '/'."""
    default = os.environ.get(DEVICE_VARIABLE)
    if not default:
        return argv
    subcommands = parser._subparsers._group_actions[0].choices
    takes_value = {option for option, action in parser._option_string_actions.items() if action.nargs != 0}
    index = 0
    while index < len(argv) and argv[index].startswith("-"):
        index += 2 if argv[index] in takes_value else 1
    if index >= len(argv) or argv[index] not in subcommands:
        return argv
    sub = subcommands[argv[index]]
    if not any(action.dest == "device" for action in sub._actions):
        return argv
    takes_value = {option for option, action in sub._option_string_actions.items() if action.nargs != 0}
    position = index + 1
    while position < len(argv):
        word = argv[position]
        if word == "--":
            position += 1
            break
        if word.startswith("-") and not values.is_number(word):
            position += 1 if "=" in word or word not in takes_value else 2
            continue
        break
    if position < len(argv) and _looks_like_device(argv[position]):
        return argv
    return [*argv[:index + 1], default, *argv[index + 1:]]


def main(argv=None):
    argv = sys.argv[1:] if argv is None else list(argv)
    parser = build_parser()
    try:
        import argcomplete
    except ImportError:
        pass
    else:
        # Answers the shell's completion request and exits; nothing otherwise.
        argcomplete.autocomplete(parser)
    try:
        STOP.install()
        if not argv:
            parser.print_help()
            return EXIT_DONE
        args = parser.parse_args(with_default_device(parser, argv))
        if args.subcommand is None:
            raise UsageError("give a SUBCOMMAND, for example 'pyvelk ports'")
        REPORT.quiet = args.quiet
        if args.quiet:
            sys.stdout = open(os.devnull, "w")
        if hasattr(args, "ask") and (args.ask is None) != (getattr(args, "kind", None) is None):
            raise UsageError("--ask and --as go together: give both, for example --ask 0x10 --as word")
        jsonl = getattr(args, "jsonl", False)
        if args.json and jsonl:
            raise UsageError("--json and --jsonl do not go together: --json gives one document at "
                             "the end, --jsonl a line per sample")
        return args.run(args, Output(args.json, jsonl))
    except CliError as error:
        REPORT(error.message, error.code)
        if _wants_json(argv) and not REPORT.quiet:
            print(json.dumps({"error": error.message, "exit_code": error.code}, indent=2), flush=True)
        return error.code
    except (Interrupted, KeyboardInterrupt):
        REPORT("interrupted")
        return EXIT_INTERRUPTED
    except BrokenPipeError:
        # Whoever read stdout has gone (say, head); the interpreter's last
        # flush at exit would fail again.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 128 + signal.SIGPIPE
