"""clone: a module's values read into a bus file that pyvelk-emulator serves."""

import datetime
import os
import tempfile

from . import arguments, values
from .errors import EXIT_DONE, UsageError
from .link import ASK_METHODS, Link, module_error
from .output import make_table
from .values import hexdump, show_data


def _check(specs):
    ids, names = {}, {}
    for spec in specs:
        if spec.command in ids:
            raise UsageError(f"command id 0x{spec.command:02x} is given twice; give each once")
        if spec.name in names:
            raise UsageError(f"name {spec.name!r} is given twice (0x{names[spec.name]:02x} and "
                             f"0x{spec.command:02x}); give each command its own NAME")
        ids[spec.command] = spec.name
        names[spec.name] = spec.command


def _toml_value(value):
    # Data go out as a list of bytes: a string would have to be UTF-8.
    if isinstance(value, bytes):
        return "[" + ", ".join(f"0x{byte:02x}" for byte in value) + "]"
    return str(value)


def bus_file(device, address, name, readings, when):
    """The text of a bus file with one module that answers the values read."""
    lines = [f"# Cloned from {device}, address 0x{address:02x}, at {when:%Y-%m-%d %H:%M:%S %z}.",
             "# Serve it with: pyvelk-emulator FILE --link PATH", "",
             "[[module]]", f'name = "{name}"', f"address = 0x{address:02x}", "", "[module.state]"]
    for spec, value in readings:
        text = f"  # {value.decode('ascii')!r}" if isinstance(value, bytes) and value and all(
            0x20 <= byte < 0x7F for byte in value) else ""
        lines.append(f"{spec.name} = {_toml_value(value)}{text}")
    for spec, _ in readings:
        lines += ["", "[[module.command]]", f"id = 0x{spec.command:02x}", f'kind = "ask_{spec.kind}"',
                  f'var = "{spec.name}"']
    return "\n".join(lines) + "\n"


def _write(path, text):
    folder = os.path.dirname(os.path.abspath(path))
    try:
        handle, temporary = tempfile.mkstemp(dir=folder, prefix=".pyvelk-clone-", suffix=".toml")
    except OSError as error:
        raise UsageError(f"-o {path}: {error.strerror}; give a file in a folder you may write") from None
    try:
        with os.fdopen(handle, "w", encoding="utf-8") as file:
            file.write(text)
        os.chmod(temporary, 0o644)
        os.replace(temporary, path)
    except OSError as error:
        os.unlink(temporary)
        raise UsageError(f"-o {path}: {error.strerror}; give a file you may write") from None


def add_parsers(subcommands):
    sub = subcommands.add(
        "clone", "copy a module's values into a bus file for pyvelk-emulator", [
            "pyvelk clone /dev/ttyUSB0 5 0x10:word:temperature 0x12:data:model -o bus.toml",
            "pyvelk-emulator bus.toml --link /tmp/bus"], run,
        "Ask the module at ADDRESS for each SPEC (ID:KIND[:NAME], KIND byte, word, long or "
        "data) and write a bus file in which an emulated module at the same address answers "
        "those commands with the values read. Nothing is written unless every command answered.")
    arguments.device(sub)
    arguments.address(sub)
    sub.add_argument("specs", type=values.clone_spec, nargs="+", metavar="SPEC",
                     help="ID:KIND[:NAME], e.g. 0x10:word:temperature")
    sub.add_argument("-o", "--output", required=True, metavar="FILE", help="the bus file to write")
    sub.add_argument("--name", default=None, metavar="NAME",
                     help="the module's name in the bus file (default clone_ADDRESS)")
    sub.add_argument("--force", action="store_true", help="replace FILE if it exists")


def run(args, out):
    _check(args.specs)
    name = args.name or f"clone_{args.address:02x}"
    if not name.strip() or '"' in name or "\\" in name or not name.isprintable():
        raise UsageError(f"--name {name!r}: give a plain name without quotes or backslashes")
    if os.path.lexists(args.output) and not args.force:
        raise UsageError(f"-o {args.output} exists; give another file or --force to replace it")
    link = Link(args.device, args.rate, out.trace if args.verbose else None)
    readings = []
    for spec in args.specs:
        outcome = link.call(ASK_METHODS[spec.kind], args.address, spec.command)
        if not outcome.ok:
            error = module_error(outcome, args.address, f"ask {spec.kind} 0x{spec.command:02x} ({spec.name})")
            error.message += f"; nothing written to {args.output}"
            raise error
        readings.append((spec, outcome.value))
    text = bus_file(args.device, args.address, name, readings, datetime.datetime.now().astimezone())
    _write(args.output, text)

    out.document({"command": "clone", "device": args.device, "rate": args.rate,
                  "address": args.address, "name": name, "output": args.output,
                  "commands": [{"id": spec.command, "as": spec.kind, "name": spec.name,
                                "value": hexdump(value) if isinstance(value, bytes) else value}
                               for spec, value in readings]})
    table = make_table("id", "as", "name", "value")
    for spec, value in readings:
        table.add_row(f"0x{spec.command:02x}", spec.kind, spec.name,
                      show_data(value) if isinstance(value, bytes) else str(value))
    out.table(table)
    commands = "command" if len(readings) == 1 else "commands"
    out.line(f"wrote {args.output}: module {name} at 0x{args.address:02x} with {len(readings)} "
             f"{commands}; serve it with: pyvelk-emulator {args.output} --link PATH")
    return EXIT_DONE
