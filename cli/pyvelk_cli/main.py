"""The `pyvelk` command: argument parsing, dispatch, errors and exit codes."""

import argparse
import difflib
import importlib.metadata
import json
import os
import re
import signal
import sys
import textwrap

from . import values
from .errors import EXIT_CODES_HELP, EXIT_DONE, EXIT_INTERRUPTED, REPORT, CliError, Interrupted, UsageError
from .stop import STOP
from .output import Output

PROBE_HELP = (
    "Without --ask each address gets the probe request ADDRESS ff 00 00 00 (sent as a raw "
    "request): command byte 0xff followed by three argument bytes. No operation of the "
    "command set has that layout (asks and simple commands carry no argument byte, byte "
    "commands one, word commands two, and a data block would need 0x03 where 0xff stands), "
    "so no module can take it as a command: a module answers it with a signal (ACN or NAK) "
    "and does nothing. Give --ask ID --as KIND to send a request you know is a read instead.")


DEVICE_VARIABLE = "PYVELK_DEVICE"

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


def _formatter(prog):
    return argparse.RawDescriptionHelpFormatter(prog, max_help_position=32)


def _wrap(text):
    # Descriptions and epilogs are laid out here, so that the examples keep their lines.
    return textwrap.fill(text, 79)


def build_parser():
    # The shared options are taken before the subcommand and after it; in the
    # subcommands they default to nothing so as not to undo the first.
    reporting = argparse.ArgumentParser(add_help=False)
    reporting.add_argument("--json", action="store_true", default=argparse.SUPPRESS,
                           help="print one JSON document on stdout instead of text")
    reporting.add_argument("-q", "--quiet", action="store_true", default=argparse.SUPPRESS,
                           help="print nothing; the exit code tells the outcome (usage errors "
                                "are still told)")
    shared = argparse.ArgumentParser(add_help=False, parents=[reporting])
    shared.add_argument("--rate", type=values.rate, default=argparse.SUPPRESS, metavar="{115,230,460,921}",
                        help="exchange rate in kbit/s (default 115)")
    shared.add_argument("-v", "--verbose", action="store_true", default=argparse.SUPPRESS,
                        help="trace every exchange on stderr: the request frame and the reply, "
                             "in hex with their meaning")

    parser = Parser(prog="pyvelk", formatter_class=_formatter,
                    description=_wrap("Talk to the modules on an RS-485 bus behind a serial adapter: "
                                      "find the adapter, check it, scan the bus, ask and send, watch "
                                      "values, and copy a module into a bus file for pyvelk-emulator."),
                    epilog="example:\n  pyvelk ports\n  pyvelk doctor /dev/ttyUSB0\n"
                           "  pyvelk scan /dev/ttyUSB0\n  pyvelk ask /dev/ttyUSB0 5 0x10 --as word\n\n"
                           + _wrap(f"DEVICE may be left out when {DEVICE_VARIABLE} names it "
                                   f"(export {DEVICE_VARIABLE}=/dev/ttyUSB0). Numbers are decimal "
                                   f"or 0x hex. Shell completion: 'pyvelk completion --help'. ")
                           + "\n\n" + _wrap(EXIT_CODES_HELP))
    parser.add_argument("--version", action="version", version=f"pyvelk {version()}")
    parser.add_argument("--rate", type=values.rate, default=115, metavar="{115,230,460,921}",
                        help="exchange rate in kbit/s (default 115)")
    parser.add_argument("--json", action="store_true", default=False,
                        help="print one JSON document on stdout instead of text")
    parser.add_argument("-q", "--quiet", action="store_true", default=False,
                        help="print nothing; the exit code tells the outcome")
    parser.add_argument("-v", "--verbose", action="store_true", default=False,
                        help="trace every exchange on stderr")
    commands = parser.add_subparsers(dest="subcommand", metavar="SUBCOMMAND", parser_class=Parser)

    def add(name, summary, examples, run, description=None, parents=(shared,)):
        sub = commands.add_parser(
            name, parents=list(parents), help=summary, formatter_class=_formatter,
            description=_wrap(description or summary),
            epilog="example:\n" + "".join(f"  {line}\n" for line in examples) + "\n" + _wrap(EXIT_CODES_HELP))
        sub.set_defaults(run=run)
        return sub

    def device(sub):
        sub.add_argument("device", metavar="DEVICE",
                         help=f"the serial device file, e.g. /dev/ttyUSB0, or a bus service's URL "
                              f"(unix:PATH, http://HOST:PORT) (default: ${DEVICE_VARIABLE})")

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

    from . import clone, doctor, exchange, ports, scan, service, watch

    sub = add("ports", "list the serial devices on this machine",
              ["pyvelk ports", "pyvelk ports usb", "pyvelk ports --json"], ports.run,
              "List the serial devices: USB adapters with vendor and product, on-board UARTs that "
              "exist, and the links of running pyvelk-emulator buses; the driver, the stable "
              "/dev/serial/by-id name, the latency timer where the driver has one, and whether "
              "you may open the device. FILTER keeps the devices any of whose names, "
              "description, vendor, product or serial number holds it (case ignored).",
              parents=(reporting,))
    sub.add_argument("filter", nargs="?", metavar="FILTER", help="keep the devices that match this text")

    sub = add("doctor", "check a device file for the usual first failures",
              ["pyvelk doctor /dev/ttyUSB0", "pyvelk doctor /dev/ttyUSB0 --address 5",
               "pyvelk doctor /dev/ttyUSB0 --address 5 --ask 0x10 --as word"], doctor.run,
              "Check that the device file exists and is a terminal, that you may open it, that "
              "no other process holds it open, and that the adapter's latency timer is at most "
              "9 ms; each failed check says how to fix it. With --address one test exchange is "
              "made (the only time the device is opened): the harmless probe of 'pyvelk scan', "
              "or --ask ID --as KIND. Exits with 3 when a check of the device fails, 1 when "
              "the test exchange gets no answer.")
    device(sub)
    sub.add_argument("--address", type=values.address, metavar="A",
                     help="make one test exchange with this address")
    ask_option(sub, "in the test exchange,")

    sub = add("scan", "find the addresses that answer", [
        "pyvelk scan /dev/ttyUSB0", "pyvelk scan /dev/ttyUSB0 --from 1 --to 31",
        "pyvelk scan /dev/ttyUSB0 --ask 0x10 --as word"], scan.run,
        "Send one request to each address from --from to --to and list those that answer. "
        "A silent address costs the full 10 ms wait. " + PROBE_HELP
        + " Exits with 1 when no address answered.")
    device(sub)
    sub.add_argument("--from", dest="first", type=values.address, default=0, metavar="A",
                     help="first address (default 0)")
    sub.add_argument("--to", dest="last", type=values.address, default=0xFF, metavar="B",
                     help="last address (default 255)")
    ask_option(sub, "at each address,")

    sub = add("ask", "ask a module for a value", [
        "pyvelk ask /dev/ttyUSB0 5 0x10 --as word",
        "pyvelk ask /dev/ttyUSB0 5 0x12 --as data --repeat 10 --interval 0.5"], exchange.ask,
        "Ask the module at ADDRESS for the value of COMMAND: a byte, a 16-bit word, a 24-bit "
        "signed long or a data block of up to 31 bytes.")
    device(sub)
    sub.add_argument("address", type=values.address, metavar="ADDRESS", help="module address, 0 to 255")
    sub.add_argument("command_id", type=values.command_id, metavar="COMMAND", help="command id, 0 to 255")
    sub.add_argument("--as", dest="kind", type=str.lower, choices=values.ASK_KINDS, required=True, metavar="KIND",
                     help="byte, word, long or data")
    repeat(sub)

    sub = add("send", "send a module a command", [
        "pyvelk send /dev/ttyUSB0 7 0x22 --as simple",
        "pyvelk send /dev/ttyUSB0 7 0x21 250 --as word"], exchange.send,
        "Send the module at ADDRESS the command COMMAND, without argument (simple), with a "
        "byte (-128 to 255) or with a word (-32768 to 65535). Prints DONE or BUSY; BUSY "
        "exits with 1, since the command was not carried out.")
    device(sub)
    sub.add_argument("address", type=values.address, metavar="ADDRESS", help="module address, 0 to 255")
    sub.add_argument("command_id", type=values.command_id, metavar="COMMAND", help="command id, 0 to 255")
    sub.add_argument("argument", nargs="?", metavar="ARGUMENT", help="the argument of a byte or word command")
    sub.add_argument("--as", dest="kind", type=str.lower, choices=values.SEND_KINDS, required=True, metavar="KIND",
                     help="simple, byte or word")
    repeat(sub)

    sub = add("data", "send a module a data block", [
        "pyvelk data /dev/ttyUSB0 7 '48 45 41 54'", "pyvelk data /dev/ttyUSB0 7 --file label.bin"],
        exchange.data,
        "Send the module at ADDRESS a block of data (at most 124 bytes), given in hex or read "
        "from a file. Prints DONE or BUSY.")
    device(sub)
    sub.add_argument("address", type=values.address, metavar="ADDRESS", help="module address, 0 to 255")
    sub.add_argument("hex", nargs="?", metavar="HEX", help="the block in hex, e.g. '48 45 41 54'")
    sub.add_argument("--file", metavar="PATH", help="read the block from this file")
    repeat(sub)

    sub = add("raw", "send a request payload given in hex", [
        "pyvelk raw /dev/ttyUSB0 '05 10'"], exchange.raw,
        "Send HEX as the request payload (address, command id, arguments; the link adds "
        "the checksum and the framing) and print the reply's data block.")
    device(sub)
    sub.add_argument("hex", metavar="HEX", help="the request payload in hex, e.g. '05 10'")
    repeat(sub)

    sub = add("watch", "poll values, show them live, log them to CSV, chart them", [
        "pyvelk watch /dev/ttyUSB0 5:0x10:word:temperature:0.1:°C 5:0x11:long:counter",
        "pyvelk watch /dev/ttyUSB0 5:0x10:word:temperature --interval 10 --csv t.csv --plot t.png",
        "pyvelk watch /dev/ttyUSB0 5:0x10:word:temperature --jsonl | jq .value"],
        watch.run,
        "Ask each SPEC (ADDRESS:ID:KIND[:LABEL[:SCALE[:UNIT]]], KIND byte, word, long or data) "
        "once per interval; SCALE multiplies a reading and UNIT names it, for the lines, the "
        "CSV and the chart's axis. On a terminal a live table on stderr shows the latest values "
        "and the error counts; wherever stdout is not a terminal (a file, a pipe, tee) a line "
        "per round goes there. --jsonl prints one JSON object per sample instead, at once. "
        "--csv appends every sample with its time, --plot draws the series when the watch ends "
        "(PNG, SVG or PDF by the name's extension; needs the 'plot' extra: pip install "
        "'pyvelk[plot]'): a failed poll breaks the line and leaves a red mark at the bottom of "
        "its panel. Both files are checked before the first exchange. Ctrl-C ends it cleanly "
        "(exit code 130).")
    device(sub)
    sub.add_argument("specs", type=values.watch_spec, nargs="+", metavar="SPEC",
                     help="ADDRESS:ID:KIND[:LABEL[:SCALE[:UNIT]]], e.g. 5:0x10:word:temperature:0.1:°C")
    sub.add_argument("--interval", type=values.seconds, default=1.0, metavar="S",
                     help="seconds between rounds (default 1)")
    sub.add_argument("--count", type=values.rounds, default=0, metavar="N",
                     help="stop after N rounds (default: until Ctrl-C)")
    sub.add_argument("--csv", metavar="FILE", help="append every sample to this CSV file")
    sub.add_argument("--plot", metavar="FILE.png", help="draw the series into this chart at the end")
    sub.add_argument("--jsonl", action="store_true",
                     help="print one JSON object per sample on stdout, flushed, for other programs")

    sub = add("clone", "copy a module's values into a bus file for pyvelk-emulator", [
        "pyvelk clone /dev/ttyUSB0 5 0x10:word:temperature 0x12:data:model -o bus.toml",
        "pyvelk-emulator bus.toml --link /tmp/bus"], clone.run,
        "Ask the module at ADDRESS for each SPEC (ID:KIND[:NAME], KIND byte, word, long or "
        "data) and write a bus file in which an emulated module at the same address answers "
        "those commands with the values read. Nothing is written unless every command answered.")
    device(sub)
    sub.add_argument("address", type=values.address, metavar="ADDRESS", help="module address, 0 to 255")
    sub.add_argument("specs", type=values.clone_spec, nargs="+", metavar="SPEC",
                     help="ID:KIND[:NAME], e.g. 0x10:word:temperature")
    sub.add_argument("-o", "--output", required=True, metavar="FILE", help="the bus file to write")
    sub.add_argument("--name", default=None, metavar="NAME",
                     help="the module's name in the bus file (default clone_ADDRESS)")
    sub.add_argument("--force", action="store_true", help="replace FILE if it exists")

    sub = add("serve", "share the device with every program and machine: the bus service", [
        "pyvelk serve /dev/ttyUSB0 --config bus-service.toml",
        "pyvelk serve /dev/ttyUSB0 --listen 0.0.0.0:8485 --token-file /etc/pyvelk/token"],
        service.serve,
        "Open DEVICE, hold it, and serve its exchanges to any number of clients over HTTP, "
        "WebSocket and the Python client pyvelk_service.connect(URL), one at a time on the "
        "line, clients in turn. Prints 'ready URL' once it serves. Every other subcommand "
        "takes the URL in place of DEVICE, and finds the service by itself when given the "
        "device file it holds. Needs the 'service' extra: pip install 'pyvelk[service]'. "
        "docs/guide.md tells the rest (polled values, metrics, systemd).", parents=())
    service.add_arguments(sub)

    sub = add("completion", "print the shell code that completes pyvelk's arguments", [
        "eval \"$(pyvelk completion bash)\"      # in ~/.bashrc",
        "eval \"$(pyvelk completion zsh)\"       # in ~/.zshrc, after compinit"], completion,
        "Print the code that makes bash or zsh complete pyvelk's subcommands, options and "
        "choices with the Tab key. Put the eval line of your shell into its start-up file.",
        parents=())
    sub.add_argument("shell", choices=("bash", "zsh"), metavar="SHELL", help="bash or zsh")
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


def completion(args, out):
    try:
        import argcomplete
    except ImportError:
        raise UsageError("completion needs argcomplete, which pyvelk installs with itself: "
                         "pip install argcomplete") from None

    print(argcomplete.shellcode(["pyvelk"], shell=args.shell), end="")
    return EXIT_DONE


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
