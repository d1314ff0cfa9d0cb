"""ask, send, data, raw: one exchange each, or --repeat N of them."""

from . import arguments, values
from .errors import EXIT_DONE, EXIT_INTERRUPTED, EXIT_MODULE, DeviceError, Interrupted, ModuleError, UsageError
from .link import ASK_METHODS, SEND_METHODS, Link, module_error, summary, summary_line
from .stop import STOP
from .values import hex_bytes, hexdump, number, show_data

# The longest block whose request frame fits the 128-byte frame buffer when no
# byte needs escaping; the module says how many fit when some do.
MAX_BLOCK = 124


def _show(value):
    if isinstance(value, bytes):
        return show_data(value)
    return str(value)


def _signal_shown(signal):
    # NOD answers a data ask when the data are not ready: not an empty block.
    return "NOD (data not ready)" if signal == "NOD" else signal


def _run(args, out, request, method, call_arguments, what, address):
    """The exchanges of one subcommand, their lines, summary and JSON document."""
    link = Link(args.device, args.rate, out.trace if args.verbose else None)
    repeating = args.repeat != 1
    outcomes = []
    interrupted = False
    failure = None
    try:
        while args.repeat == 0 or len(outcomes) < args.repeat:
            if outcomes and args.interval:
                STOP.wait(args.interval)
            outcome = link.call(method, *call_arguments)
            outcomes.append(outcome)
            if repeating:
                shown = _show(outcome.value) if outcome.signal is None else _signal_shown(outcome.signal)
                out.line(f"#{len(outcomes)}  {shown}  {outcome.seconds * 1000:.2f} ms")
    except Interrupted:
        interrupted = True
    except DeviceError as error:
        if not outcomes:
            raise
        # What the run got so far is still told, then the failure.
        failure = error

    result = summary(outcomes)
    if failure is not None:
        error, code = failure, failure.code
    elif interrupted:
        error, code = None, EXIT_INTERRUPTED
    else:
        failed = [outcome for outcome in outcomes if not outcome.ok]
        error = None
        if len(outcomes) == 1 and failed:
            error = module_error(failed[0], address, what)
        elif failed:
            error = ModuleError(f"{len(failed)} of {len(outcomes)} exchanges did not give their answer")
        code = EXIT_MODULE if failed else EXIT_DONE
    out.document({
        "command": args.subcommand, "device": args.device, "rate": args.rate,
        **({"address": address} if address is not None else {}),
        **what_json(args),
        "request": hexdump(request), "exchanges": [outcome.as_json() for outcome in outcomes],
        "summary": result, "interrupted": interrupted,
        **({"error": error.message, "exit_code": code} if error is not None else {}),
    })
    if failure is not None:
        out.line(summary_line(result))
        out.error(failure.message)
        return code
    if repeating or interrupted:
        out.line(summary_line(result))
    elif outcomes:
        outcome = outcomes[0]
        if outcome.signal is None:
            out.line(_show(outcome.value))
        if error is not None:
            out.error(error.message)
    return code


def what_json(args):
    fields = {}
    if getattr(args, "command_id", None) is not None:
        fields["id"] = args.command_id
    if getattr(args, "kind", None) is not None:
        fields["as"] = args.kind
    if getattr(args, "argument", None) is not None:
        fields["argument"] = args.argument
    return fields


def ask(args, out):
    request = bytes([args.address, args.command_id])
    what = f"ask {args.kind} 0x{args.command_id:02x}"
    return _run(args, out, request, ASK_METHODS[args.kind], (args.address, args.command_id),
                what, args.address)


def send(args, out):
    if args.kind == "simple":
        if args.argument is not None:
            raise UsageError(f"send --as simple takes no ARGUMENT (got {args.argument!r}); "
                             f"use --as byte or --as word to send one")
        request = bytes([args.address, args.command_id])
        call_arguments = (args.address, args.command_id)
    else:
        if args.argument is None:
            raise UsageError(f"send --as {args.kind} needs an ARGUMENT, for example "
                             f"'pyvelk send DEVICE 7 0x21 250 --as {args.kind}'")
        if args.kind == "byte":
            value = number(args.argument, "ARGUMENT of a byte command", -0x80, 0xFF)
            request = bytes([args.address, args.command_id, value & 0xFF])
        else:
            value = number(args.argument, "ARGUMENT of a word command", -0x8000, 0xFFFF)
            request = bytes([args.address, args.command_id, value & 0xFF, (value >> 8) & 0xFF])
        args.argument = value
        call_arguments = (args.address, args.command_id, value)
    what = f"send {args.kind} 0x{args.command_id:02x}"
    return _run(args, out, request, SEND_METHODS[args.kind], call_arguments, what, args.address)


def data(args, out):
    if (args.hex is None) == (args.file is None):
        raise UsageError("data takes the block either as HEX or with --file PATH, not both "
                         "and not neither")
    if args.file is not None:
        try:
            with open(args.file, "rb") as file:
                block = file.read(MAX_BLOCK + 1)
        except OSError as error:
            raise UsageError(f"--file {args.file}: {error.strerror}; give a readable file") from None
        if len(block) > MAX_BLOCK:
            raise UsageError(f"--file {args.file} holds more than {MAX_BLOCK} bytes, the most a "
                             f"data block holds")
    else:
        block = hex_bytes(args.hex)
        if len(block) > MAX_BLOCK:
            raise UsageError(f"HEX holds {len(block)} bytes: a data block holds at most {MAX_BLOCK}")
    request = bytes([args.address, len(block) & 0xFF]) + block
    what = f"data block of {len(block)} bytes"
    return _run(args, out, request, "sendData", (args.address, block), what, args.address)


def raw(args, out):
    request = hex_bytes(args.hex)
    if not request:
        raise UsageError("HEX is empty: give the request payload, at least the address and the "
                         "command id, for example '05 10'")
    what = f"raw request {hexdump(request) or '(empty)'}"
    return _run(args, out, request, "askRaw", (request,), what, request[0] if request else None)


def add_parsers(subcommands):
    sub = subcommands.add(
        "ask", "ask a module for a value", [
            "pyvelk ask /dev/ttyUSB0 5 0x10 --as word",
            "pyvelk ask /dev/ttyUSB0 5 0x12 --as data --repeat 10 --interval 0.5"], ask,
        "Ask the module at ADDRESS for the value of COMMAND: a byte, a 16-bit word, a 24-bit "
        "signed long or a data block of up to 31 bytes.")
    arguments.device(sub)
    arguments.address(sub)
    arguments.command_id(sub)
    sub.add_argument("--as", dest="kind", type=str.lower, choices=values.ASK_KINDS, required=True, metavar="KIND",
                     help="byte, word, long or data")
    arguments.repeat(sub)

    sub = subcommands.add(
        "send", "send a module a command", [
            "pyvelk send /dev/ttyUSB0 7 0x22 --as simple",
            "pyvelk send /dev/ttyUSB0 7 0x21 250 --as word"], send,
        "Send the module at ADDRESS the command COMMAND, without argument (simple), with a "
        "byte (-128 to 255) or with a word (-32768 to 65535). Prints DONE or BUSY; BUSY "
        "exits with 1, since the command was not carried out.")
    arguments.device(sub)
    arguments.address(sub)
    arguments.command_id(sub)
    sub.add_argument("argument", nargs="?", metavar="ARGUMENT", help="the argument of a byte or word command")
    sub.add_argument("--as", dest="kind", type=str.lower, choices=values.SEND_KINDS, required=True, metavar="KIND",
                     help="simple, byte or word")
    arguments.repeat(sub)

    sub = subcommands.add(
        "data", "send a module a data block", [
            "pyvelk data /dev/ttyUSB0 7 '48 45 41 54'", "pyvelk data /dev/ttyUSB0 7 --file label.bin"],
        data,
        "Send the module at ADDRESS a block of data (at most 124 bytes), given in hex or read "
        "from a file. Prints DONE or BUSY.")
    arguments.device(sub)
    arguments.address(sub)
    sub.add_argument("hex", nargs="?", metavar="HEX", help="the block in hex, e.g. '48 45 41 54'")
    sub.add_argument("--file", metavar="PATH", help="read the block from this file")
    arguments.repeat(sub)

    sub = subcommands.add(
        "raw", "send a request payload given in hex", ["pyvelk raw /dev/ttyUSB0 '05 10'"], raw,
        "Send HEX as the request payload (address, command id, arguments; the link adds "
        "the checksum and the framing) and print the reply's data block.")
    arguments.device(sub)
    sub.add_argument("hex", metavar="HEX", help="the request payload in hex, e.g. '05 10'")
    arguments.repeat(sub)
