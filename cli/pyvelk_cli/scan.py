"""scan: which addresses answer, with a progress bar and a table."""

import time

from . import arguments, values
from .errors import EXIT_DONE, EXIT_INTERRUPTED, EXIT_MODULE, Interrupted, UsageError
from .link import ASK_METHODS, DSC_CAUSES, SIGNAL_MESSAGES, Link
from .output import make_table
from .stop import STOP
from .values import hexdump, show_data

# Command byte of the probe: with three argument bytes after it, no request of
# the command set has this layout, and as a data block length it would
# promise 255 bytes where three follow.
PROBE_COMMAND = 0xFF
PROBE_ARGUMENTS = bytes(3)

# After an exchange that ended without its answer the link lets the line go
# quiet this long, counted from that end, before it sends again, so that a
# late answer is not taken for the next one (exchange.h: quietTime). The scan
# waits it out itself, so that the round trips it shows are the exchanges'
# own, and tells the waits apart.
QUIET_LINE_MS = 10
UNANSWERED = ("DSC", "EER")


def probe_request(address):
    return bytes([address, PROBE_COMMAND]) + PROBE_ARGUMENTS


def probe(link, address, ask=None, kind=None):
    """One request to address: the harmless probe, or the ask the user named."""
    if ask is None:
        return link.call("askRaw", probe_request(address))
    return link.call(ASK_METHODS[kind], address, ask)


def describe(outcome):
    if outcome.signal is not None:
        return f"{outcome.signal} ({SIGNAL_MESSAGES.get(outcome.signal, '').rstrip()})"
    if isinstance(outcome.value, bytes):
        return "data " + show_data(outcome.value)
    return str(outcome.value)


PROBE_HELP = (
    "Without --ask each address gets the probe request ADDRESS ff 00 00 00 (sent as a raw "
    "request): command byte 0xff followed by three argument bytes. No operation of the "
    "command set has that layout (asks and simple commands carry no argument byte, byte "
    "commands one, word commands two, and a data block would need 0x03 where 0xff stands), "
    "so no module can take it as a command: a module answers it with a signal (ACN or NAK) "
    "and does nothing. Give --ask ID --as KIND to send a request you know is a read instead.")


def add_parsers(subcommands):
    sub = subcommands.add(
        "scan", "find the addresses that answer", [
            "pyvelk scan /dev/ttyUSB0", "pyvelk scan /dev/ttyUSB0 --from 1 --to 31",
            "pyvelk scan /dev/ttyUSB0 --ask 0x10 --as word"], run,
        "Send one request to each address from --from to --to and list those that answer. "
        "A silent address costs the full 10 ms wait. " + PROBE_HELP
        + " Exits with 1 when no address answered.")
    arguments.device(sub)
    sub.add_argument("--from", dest="first", type=values.address, default=0, metavar="A",
                     help="first address (default 0)")
    sub.add_argument("--to", dest="last", type=values.address, default=0xFF, metavar="B",
                     help="last address (default 255)")
    arguments.ask_option(sub, "at each address,")


def run(args, out):
    if args.first > args.last:
        raise UsageError(f"--from 0x{args.first:02x} lies above --to 0x{args.last:02x}: give the "
                         f"lower address first")
    link = Link(args.device, args.rate, out.trace if args.verbose else None)
    found = []
    scanned = 0
    interrupted = False
    waits, waited = 0, 0.0
    unanswered_at = None
    addresses = range(args.first, args.last + 1)
    try:
        with out.progress("scanning", len(addresses)) as bar:
            for address in addresses:
                # The address being asked, not the one before it.
                bar.show(scanned, f"scanning 0x{address:02x}, {len(found)} found")
                if unanswered_at is not None:
                    start = time.perf_counter()
                    STOP.wait(unanswered_at + QUIET_LINE_MS / 1000 - start)
                    waits, waited = waits + 1, waited + time.perf_counter() - start
                outcome = probe(link, address, args.ask, args.kind)
                unanswered_at = time.perf_counter() if outcome.signal in UNANSWERED else None
                scanned += 1
                if outcome.signal != "DSC":
                    found.append((address, outcome))
            bar.show(scanned, f"scanned to 0x{args.last:02x}, {len(found)} found")
    except Interrupted:
        interrupted = True

    if args.ask is None:
        sent = {"probe": "raw", "request": "ADDRESS " + hexdump(bytes([PROBE_COMMAND]) + PROBE_ARGUMENTS)}
    else:
        sent = {"probe": "ask", "id": args.ask, "as": args.kind}
    out.document({
        "command": "scan", "device": args.device, "rate": args.rate, "from": args.first,
        "to": args.last, **sent, "scanned": scanned,
        "scanned_to": args.first + scanned - 1 if scanned else None, "interrupted": interrupted,
        "found": [{"address": address, **outcome.as_json()} for address, outcome in found],
        "quiet_waits": waits, "quiet_wait_ms": round(waited * 1000, 3),
        **({"error": "no address answered", "exit_code": EXIT_MODULE}
           if not found and not interrupted else {}),
    })
    # After Ctrl-C only the addresses asked so far were covered.
    covered_to = args.first + scanned - 1
    span = f"0x{args.first:02x} to 0x{covered_to:02x}" if scanned else "none"
    if interrupted:
        span += f" of 0x{args.first:02x} to 0x{args.last:02x}"
    if found:
        table = make_table("address", "answer", "round trip")
        for address, outcome in found:
            table.add_row(f"0x{address:02x} ({address})", describe(outcome), f"{outcome.seconds * 1000:.2f} ms")
        out.table(table)
        if waits:
            exchanges = "1 exchange" if waits == 1 else f"{waits} exchanges"
            out.line(f"{exchanges} after an unanswered one first waited {QUIET_LINE_MS} ms for a quiet line "
                     f"({waited * 1000:.1f} ms in all, not in the round trips)")
        out.line(f"{len(found)} of {scanned} addresses answered ({span})")
    else:
        out.line(f"no address answered ({scanned} scanned, {span}); {DSC_CAUSES}")
    if interrupted:
        out.line(f"interrupted after {scanned} addresses")
        return EXIT_INTERRUPTED
    return EXIT_DONE if found else EXIT_MODULE
