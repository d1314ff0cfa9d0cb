"""What the subcommands' parsers share: the options taken before and after the
subcommand, DEVICE, --repeat, --ask, and the layout of the help texts. Each
subcommand's module declares its own parser in its `add_parsers`, through
`Subcommands.add`; main.py collects them."""

import argparse
import textwrap

from . import values
from .errors import EXIT_CODES_HELP

DEVICE_VARIABLE = "PYVELK_DEVICE"


def formatter(prog):
    return argparse.RawDescriptionHelpFormatter(prog, max_help_position=32)


def wrap(text):
    # Descriptions and epilogs are laid out here, so that the examples keep their lines.
    return textwrap.fill(text, 79)


def reporting_options():
    """--json and --quiet, for the subcommands that make no exchange."""
    # Taken before the subcommand and after it; in the subcommands they
    # default to nothing so as not to undo the first.
    reporting = argparse.ArgumentParser(add_help=False)
    reporting.add_argument("--json", action="store_true", default=argparse.SUPPRESS,
                           help="print one JSON document on stdout instead of text")
    reporting.add_argument("-q", "--quiet", action="store_true", default=argparse.SUPPRESS,
                           help="print nothing; the exit code tells the outcome (usage errors "
                                "are still told)")
    return reporting


def exchange_options(reporting):
    """The reporting options with --rate and --verbose, for the subcommands that exchange."""
    shared = argparse.ArgumentParser(add_help=False, parents=[reporting])
    shared.add_argument("--rate", type=values.rate, default=argparse.SUPPRESS, metavar="{115,230,460,921}",
                        help="exchange rate in kbit/s (default 115)")
    shared.add_argument("-v", "--verbose", action="store_true", default=argparse.SUPPRESS,
                        help="trace every exchange on stderr: the request frame and the reply, "
                             "in hex with their meaning")
    return shared


class Subcommands:
    """The subcommands of the top parser, as their modules add them.

    reporting, exchanging: the parents that give a subcommand the shared
    options (see `reporting_options` and `exchange_options`)."""

    def __init__(self, commands, reporting, exchanging):
        self.commands = commands
        self.reporting = reporting
        self.exchanging = exchanging

    def add(self, name, summary, examples, run, description=None, parents=None):
        """The parser of one subcommand, which runs run(args, out); parents
        default to the exchanging options."""
        sub = self.commands.add_parser(
            name, parents=[self.exchanging] if parents is None else list(parents), help=summary,
            formatter_class=formatter, description=wrap(description or summary),
            epilog="example:\n" + "".join(f"  {line}\n" for line in examples) + "\n" + wrap(EXIT_CODES_HELP))
        sub.set_defaults(run=run)
        return sub


def device(sub):
    sub.add_argument("device", metavar="DEVICE",
                     help=f"the serial device file, e.g. /dev/ttyUSB0, or a bus service's URL "
                          f"(unix:PATH, http://HOST:PORT) (default: ${DEVICE_VARIABLE})")


def address(sub):
    sub.add_argument("address", type=values.address, metavar="ADDRESS", help="module address, 0 to 255")


def command_id(sub):
    sub.add_argument("command_id", type=values.command_id, metavar="COMMAND", help="command id, 0 to 255")


def repeat(sub):
    sub.add_argument("--repeat", type=values.count, default=1, metavar="N",
                     help="make N exchanges, a line each, then a summary (0: until Ctrl-C)")
    sub.add_argument("--interval", type=values.seconds, default=0.0, metavar="S",
                     help="seconds between exchanges (default 0)")


def ask_option(sub, what):
    sub.add_argument("--ask", type=values.command_id, metavar="ID",
                     help=f"{what} ask this command id instead (needs --as)")
    sub.add_argument("--as", dest="kind", type=str.lower, choices=values.ASK_KINDS, metavar="KIND",
                     help="what --ask reads: byte, word, long or data")
