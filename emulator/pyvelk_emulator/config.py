"""Bus files: the modules of a bus described in TOML.

    seed = 1                      # optional, seeds the fault generators

    [[module]]
    name = "heater"
    address = 0x07
    state = { setpoint = 200, label = "" }
    data = "label"                # sendData blocks go to state "label"

    [[module.command]]
    id = 0x20
    kind = "ask_word"             # ask_byte ask_word ask_long ask_data
    var = "setpoint"              # or value = 42 for a constant

    [[module.command]]
    id = 0x21
    kind = "send_word"            # send_simple send_byte send_word
    var = "setpoint"              # where the argument is stored
    reply = "ACK"                 # ACK (default), ACY or ACW

    [[module.fault]]
    kind = "nak"
    every = 3                     # or probability = 0.1
    command = 0x20                # optional: only this command
"""

import contextlib
import dataclasses
import os
import tomllib
from typing import Any

from . import checks
from .faults import KINDS as FAULT_KINDS, OPTION_KINDS, Fault
from .modules import SEND_KINDS, SEND_REPLIES, CommandSpec, Module, StateModule, check_modules
from .wire import Signal


class ConfigError(ValueError):
    """A bus file that cannot be used; the text says where and why."""


@dataclasses.dataclass
class BusConfig:
    modules: list[Module]
    seed: int = 0


BUS_KEYS = {"seed", "module"}
MODULE_KEYS = {"name", "address", "state", "data", "data_reply", "command", "fault"}
COMMAND_KEYS = {"id", "kind", "name", "var", "value", "step", "set", "reply"}
FAULT_KEYS = {"kind", "every", "probability", "command", "delay_ms", "chunks", "count"}

REPLY_NAMES = tuple(signal.name for signal in SEND_REPLIES)

UTF8_BOM = b"\xef\xbb\xbf"


def load_bus(path: str | os.PathLike[str]) -> BusConfig:
    """Reads a bus file; raises ConfigError (or OSError) naming the problem.

    Every value is checked when the file is loaded: a message names the file,
    the module ("module #1 (heater)"), the command or fault, the key, the
    value given and what is allowed.
    """
    with open(path, "rb") as file:
        text = file.read()
    if text.startswith(UTF8_BOM):
        raise ConfigError(f"{path}: starts with a byte-order mark (bytes ef bb bf), which TOML does "
                          f"not allow; save the file as UTF-8 without one")
    try:
        document = tomllib.loads(text.decode())
        return parse_bus(document, str(path))
    except tomllib.TOMLDecodeError as error:
        raise ConfigError(f"{path}: {error}") from None
    except UnicodeDecodeError as error:
        raise ConfigError(f"{path}: not UTF-8 text (byte {error.start}: {error.reason})") from None
    except RecursionError:
        raise ConfigError(f"{path}: arrays or tables nested too deeply") from None


@contextlib.contextmanager
def _located(where):
    # The checks of the module classes say what is wrong; here it is said where.
    try:
        yield
    except ConfigError:
        raise
    except (TypeError, ValueError) as error:
        raise ConfigError(f"{where}: {error}") from None


def parse_bus(document: dict[str, Any], source: str = "bus") -> BusConfig:
    _check_keys(document, BUS_KEYS, source)
    seed = document.get("seed", 0)
    if isinstance(seed, bool) or not isinstance(seed, int):
        raise ConfigError(f"{source}: seed = {checks.shown(seed)}; allowed: an integer")
    entries = document.get("module", [])
    if not isinstance(entries, list):
        raise ConfigError(f"{source}: module = {checks.shown(entries)}; allowed: [[module]] tables")
    if not entries:
        raise ConfigError(f"{source}: no [[module]] given")
    # A clash of addresses is refused at the first module that has one,
    # before the tables after it are read.
    first = {}
    for number, entry in enumerate(entries, 1):
        address = entry.get("address") if isinstance(entry, dict) else None
        if isinstance(address, int) and not isinstance(address, bool) and 0 <= address <= 0xFF:
            if address in first:
                earlier = first[address]
                raise ConfigError(f"{source}: {_numbered(earlier, entries[earlier - 1])} and "
                                  f"{_numbered(number, entry)} share address 0x{address:02x}")
            first[address] = number
    modules = [_parse_module(entry, source, number) for number, entry in enumerate(entries, 1)]
    with _located(source):
        check_modules(modules)
    return BusConfig(modules, seed)


def _numbered(number, entry):
    name = entry.get("name")
    return f"module #{number} ({name})" if isinstance(name, str) and name else f"module #{number}"


def _check_keys(table, allowed, where):
    if not isinstance(table, dict):
        raise ConfigError(f"{where}: expected a table")
    unknown = sorted(set(table) - allowed)
    if unknown:
        raise ConfigError(f"{where}: unknown key {', '.join(unknown)} (allowed: {', '.join(sorted(allowed))})")


def _tables(entry, key, where):
    tables = entry.get(key, [])
    if not isinstance(tables, list) or not all(isinstance(table, dict) for table in tables):
        raise ConfigError(f"{where}: {key} = {checks.shown(tables)}; allowed: [[module.{key}]] tables")
    return tables


def _reply(key, name):
    return Signal[checks.choice(key, name, REPLY_NAMES)]


def _parse_module(entry, source, number):
    where = f"{source}: module #{number}"
    if not isinstance(entry, dict):
        raise ConfigError(f"{where}: expected a table")
    name = entry.get("name")
    with _located(where):
        if name is not None:
            checks.text("name", name)
            where = f"{where} ({name})"
    _check_keys(entry, MODULE_KEYS, where)
    if "address" not in entry:
        raise ConfigError(f"{where}: address is missing")
    with _located(where):
        checks.integer("address", entry["address"], 0, 0xFF)
    commands = [_parse_command(command, where, index)
                for index, command in enumerate(_tables(entry, "command", where), 1)]
    faults = [_parse_fault(fault, where, index)
              for index, fault in enumerate(_tables(entry, "fault", where), 1)]
    with _located(where):
        data_reply = None
        if "data_reply" in entry:
            if "data" not in entry:
                checks.meaningless("data_reply", entry["data_reply"], "without data (a data sink)")
            data_reply = _reply("data_reply", entry["data_reply"])
        return StateModule(entry["address"], name, state=entry.get("state", {}), commands=commands,
                           data=entry.get("data"), data_reply=data_reply, faults=faults)


def _parse_command(entry, where, number):
    command_id = entry.get("id")
    if isinstance(command_id, int) and not isinstance(command_id, bool) and 0 <= command_id <= 0xFF:
        where = f"{where}: command 0x{command_id:02x}"
    else:
        where = f"{where}: command #{number}"
    _check_keys(entry, COMMAND_KEYS, where)
    for key in ("id", "kind"):
        if key not in entry:
            raise ConfigError(f"{where}: {key} is missing")
    fields = dict(entry)
    with _located(where):
        # An ask's reply is refused by CommandSpec as given, not as a signal.
        if "reply" in fields and fields["kind"] in SEND_KINDS:
            fields["reply"] = _reply("reply", fields["reply"])
        return CommandSpec(**fields)


def _parse_fault(entry, where, number):
    kind = entry.get("kind")
    where = f"{where}: fault #{number}" + (f" ({kind})" if isinstance(kind, str) else "")
    _check_keys(entry, FAULT_KEYS, where)
    if "kind" not in entry:
        raise ConfigError(f"{where}: kind is missing")
    with _located(where):
        if kind in FAULT_KINDS:
            # Given at all, even as the default, an option for another kind
            # is a mistake in the file.
            for option, kinds in OPTION_KINDS.items():
                if option in entry and kind not in kinds:
                    checks.meaningless(option, entry[option],
                                       f"for a {kind} fault (only for {', '.join(kinds)})")
        return Fault(**entry)
