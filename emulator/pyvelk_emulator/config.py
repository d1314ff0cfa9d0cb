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

import dataclasses
import tomllib

from .faults import Fault
from .modules import CommandSpec, StateModule
from .wire import Signal


class ConfigError(ValueError):
    """A bus file that cannot be used; the text says where and why."""


@dataclasses.dataclass
class BusConfig:
    modules: list
    seed: int = 0


BUS_KEYS = {"seed", "module"}
MODULE_KEYS = {"name", "address", "state", "data", "data_reply", "command", "fault"}
COMMAND_KEYS = {"id", "kind", "name", "var", "value", "step", "set", "reply"}
FAULT_KEYS = {"kind", "every", "probability", "command", "delay_ms", "chunks", "count"}


def load_bus(path):
    """Reads a bus file; raises ConfigError (or OSError) naming the problem."""
    with open(path, "rb") as file:
        try:
            document = tomllib.load(file)
        except tomllib.TOMLDecodeError as error:
            raise ConfigError(f"{path}: {error}") from None
    return parse_bus(document, str(path))


def parse_bus(document, source="bus"):
    _check_keys(document, BUS_KEYS, source)
    seed = document.get("seed", 0)
    if not isinstance(seed, int) or isinstance(seed, bool):
        raise ConfigError(f"{source}: seed must be an integer")
    entries = document.get("module", [])
    if not isinstance(entries, list) or not entries:
        raise ConfigError(f"{source}: no [[module]] given")
    modules = []
    addresses = {}
    for index, entry in enumerate(entries):
        module = _parse_module(entry, f"{source}: module #{index + 1}")
        if module.address in addresses:
            raise ConfigError(f"{source}: {module.name} and {addresses[module.address]} "
                              f"share address 0x{module.address:02x}")
        addresses[module.address] = module.name
        modules.append(module)
    return BusConfig(modules, seed)


def _check_keys(table, allowed, where):
    if not isinstance(table, dict):
        raise ConfigError(f"{where}: expected a table")
    unknown = sorted(set(table) - allowed)
    if unknown:
        raise ConfigError(f"{where}: unknown key {', '.join(unknown)} (allowed: {', '.join(sorted(allowed))})")


def _state_value(value, where):
    if isinstance(value, bool) or not isinstance(value, (int, str, list)):
        raise ConfigError(f"{where}: a state value is an integer, a string or a list of bytes")
    if isinstance(value, list):
        try:
            return bytes(value)
        except (TypeError, ValueError):
            raise ConfigError(f"{where}: a list value holds integers 0..255") from None
    return value


def _parse_module(entry, where):
    _check_keys(entry, MODULE_KEYS, where)
    if "address" not in entry:
        raise ConfigError(f"{where}: address is missing")
    name = entry.get("name")
    if name is not None:
        where = f"{where} ({name})"
    state_table = entry.get("state", {})
    if not isinstance(state_table, dict):
        raise ConfigError(f"{where}: state is a table of name = value")
    state = {key: _state_value(value, f"{where} state {key}") for key, value in state_table.items()}
    try:
        commands = [_parse_command(command, f"{where} command #{index + 1}")
                    for index, command in enumerate(entry.get("command", []))]
        faults = [_parse_fault(fault, f"{where} fault #{index + 1}")
                  for index, fault in enumerate(entry.get("fault", []))]
        return StateModule(entry["address"], name, state=state, commands=commands,
                           data=entry.get("data"),
                           data_reply=_signal(entry.get("data_reply", "ACK"), where),
                           faults=faults)
    except ConfigError:
        raise
    except (TypeError, ValueError) as error:
        raise ConfigError(f"{where}: {error}") from None


def _signal(name, where):
    try:
        return Signal[name]
    except (KeyError, TypeError):
        raise ConfigError(f"{where}: {name!r} is not a signal name") from None


def _parse_command(entry, where):
    _check_keys(entry, COMMAND_KEYS, where)
    for key in ("id", "kind"):
        if key not in entry:
            raise ConfigError(f"{where}: {key} is missing")
    fields = dict(entry)
    if "reply" in fields:
        fields["reply"] = _signal(fields["reply"], where)
    if isinstance(fields.get("value"), list):
        fields["value"] = _state_value(fields["value"], where)
    if "set" in fields:
        if not isinstance(fields["set"], dict):
            raise ConfigError(f"{where}: set is a table of name = value")
        fields["set"] = {key: _state_value(value, f"{where} set {key}") for key, value in fields["set"].items()}
    try:
        return CommandSpec(**fields)
    except (TypeError, ValueError) as error:
        raise ConfigError(f"{where}: {error}") from None


def _parse_fault(entry, where):
    _check_keys(entry, FAULT_KEYS, where)
    if "kind" not in entry:
        raise ConfigError(f"{where}: kind is missing")
    try:
        return Fault(**entry)
    except (TypeError, ValueError) as error:
        raise ConfigError(f"{where}: {error}") from None
