"""Mistakes in bus files and module classes are refused where they are made:
at load or construction, with the key, the value given and what is allowed,
and a handler's answer that its command cannot carry raises HandlerError
instead of going out changed."""

import dataclasses
import subprocess
import textwrap
import tomllib

import pytest

import pyvelk
from pyvelk_emulator import (CommandSpec, ConfigError, Engine, Fault, Module, Signal, StateModule,
                             ask_byte, ask_data, ask_long, ask_word, data_sink, encode_frame,
                             load_bus, parse_bus, send_byte, send_simple, send_word)
from pyvelk_emulator.modules import HandlerError
from emulator_process import EMULATOR, running_emulator, stop_emulator



def module(**keys):
    """A [[module]] table; keys are TOML literals, None leaves a key out."""
    fields = {"name": '"heater"', "address": "0x07",
              "state": '{ setpoint = 200, power = 0, label = "" }'} | keys
    return "[[module]]\n" + "".join(f"{key} = {value}\n" for key, value in fields.items()
                                    if value is not None)


def command(*lines):
    return "[[module.command]]\n" + "".join(line + "\n" for line in lines)


def fault(*lines):
    return "[[module.fault]]\n" + "".join(line + "\n" for line in lines)


ASK_SETPOINT = ('id = 0x20', 'kind = "ask_word"', 'var = "setpoint"')
SEND_SETPOINT = ('id = 0x21', 'kind = "send_word"', 'var = "setpoint"')
HEATER = "module #1 (heater)"
ASK = f"{HEATER}: command 0x20"
SEND = f"{HEATER}: command 0x21"
NAK_FAULT = f"{HEATER}: fault #1 (nak)"
FAULT_KINDS = "silence, busy, nod, nak, col, delay, chunks, bad_crc, noise, echo, overrun, late"
DATA = "a string (stored as UTF-8), bytes or a list of integers 0..255"
VAR_OR_VALUE = "give either var or value (a state value to read or a constant)"
HOST_LIMIT = "at most 31 bytes, the most the host accepts in a reply"

ADDRESS_TRUE = (module(address="true"), f"{HEATER}: address = True (a boolean); allowed: an integer 0..255")
CHUNKS_FLOAT = (module() + fault('kind = "chunks"', 'chunks = 2.5'),
                f"{HEATER}: fault #1 (chunks): chunks = 2.5 (a float); allowed: an integer 2..128")

# The file's text, and the message after "<path>: ".
BAD_BUS_FILES = [
    ADDRESS_TRUE,
    CHUNKS_FLOAT,
    # The bus
    ("seed = 1.5\n" + module(), "seed = 1.5 (a float); allowed: an integer"),
    ("seed = true\n" + module(), "seed = True (a boolean); allowed: an integer"),
    ("module = 5\n", "module = 5 (an integer); allowed: [[module]] tables"),
    # The module
    (module(address="5.0"), f"{HEATER}: address = 5.0 (a float); allowed: an integer 0..255"),
    (module(address='"5"'), f"{HEATER}: address = '5' (a string); allowed: an integer 0..255"),
    (module(address="256"), f"{HEATER}: address = 256 (an integer); allowed: an integer 0..255"),
    (module(address="-1"), f"{HEATER}: address = -1 (an integer); allowed: an integer 0..255"),
    (module(address=None), f"{HEATER}: address is missing"),
    (module(name="5"), "module #1: name = 5 (an integer); allowed: a string"),
    (module(name='""'), "module #1: name = '' (a string); allowed: a string that is not empty"),
    (module(name=None, adress="5"),
     "module #1: unknown key adress (allowed: address, command, data, data_reply, fault, name, state)"),
    (module(state="5"), f"{HEATER}: state = 5 (an integer); allowed: a table of name = value"),
    (module(state="{ power = true }"),
     f"{HEATER}: state power = True (a boolean); allowed: an integer or {DATA}"),
    (module(state="{ power = 1.5 }"),
     f"{HEATER}: state power = 1.5 (a float); allowed: an integer or {DATA}"),
    (module(state="{ raw = [1, 300] }"), f"{HEATER}: state raw = [1, 300] (a list); allowed: {DATA}"),
    (module(state='{ raw = [1, "a"] }'), f"{HEATER}: state raw = [1, 'a'] (a list); allowed: {DATA}"),
    (module(state="{ power = { on = 1 } }"),
     f"{HEATER}: state power = {{'on': 1}} (a table); allowed: an integer or {DATA}"),
    (module(data="5"), f"{HEATER}: data = 5 (an integer); allowed: a string"),
    (module(data='"buffer"'), f"{HEATER}: the data sink: data names 'buffer', which is not in its state "
                              "(it holds label, power, setpoint)"),
    (module(data='"power"'), f"{HEATER}: the data sink: data needs 'power' to be data (a string or a "
                             "list of bytes); it is 0 (an integer)"),
    (module(data_reply='"ACK"'), f"{HEATER}: data_reply = 'ACK' means nothing without data (a data sink)"),
    (module(data='"label"', data_reply='"NOD"'),
     f"{HEATER}: data_reply = 'NOD' (a string); allowed: ACK, ACY, ACW"),
    (module(command="5"), f"{HEATER}: command = 5 (an integer); allowed: [[module.command]] tables"),
    (module(fault='"busy"'), f"{HEATER}: fault = 'busy' (a string); allowed: [[module.fault]] tables"),
    (module() + module(name='"pump"'),
     "module #1 (heater) and module #2 (pump) share address 0x07"),
    (module(name=None) + module(name=None), "module #1 and module #2 share address 0x07"),
    # A command
    (module() + command('id = true', 'kind = "ask_byte"', 'value = 1'),
     f"{HEATER}: command #1: id = True (a boolean); allowed: an integer 0..255"),
    (module() + command('id = 1.0', 'kind = "ask_byte"', 'value = 1'),
     f"{HEATER}: command #1: id = 1.0 (a float); allowed: an integer 0..255"),
    (module() + command('id = "1"', 'kind = "ask_byte"', 'value = 1'),
     f"{HEATER}: command #1: id = '1' (a string); allowed: an integer 0..255"),
    (module() + command('id = 256', 'kind = "ask_byte"', 'value = 1'),
     f"{HEATER}: command #1: id = 256 (an integer); allowed: an integer 0..255"),
    (module() + command('kind = "ask_byte"', 'value = 1'), f"{HEATER}: command #1: id is missing"),
    (module() + command('id = 0x20', 'kind = 5', 'value = 1'),
     f"{ASK}: kind = 5 (an integer); allowed: ask_byte, ask_word, ask_long, ask_data, send_simple, "
     "send_byte, send_word"),
    (module() + command(*ASK_SETPOINT, 'name = 5'), f"{ASK}: name = 5 (an integer); allowed: a string"),
    (module() + command('id = 0x20', 'kind = "ask_word"', 'var = 5'),
     f"{ASK}: var = 5 (an integer); allowed: a string"),
    (module() + command('id = 0x20', 'kind = "ask_word"', 'var = "temperature"'),
     f"{HEATER}: command 0x20 (ask_word): var names 'temperature', which is not in its state "
     "(it holds label, power, setpoint)"),
    (module() + command('id = 0x20', 'kind = "ask_word"', 'var = "label"'),
     f"{HEATER}: command 0x20 (ask_word): var needs 'label' to be a number; it is '' (a string)"),
    (module() + command('id = 0x20', 'kind = "ask_data"', 'var = "power"'),
     f"{HEATER}: command 0x20 (ask_data): var needs 'power' to be data (a string or a list of bytes); "
     "it is 0 (an integer)"),
    (module() + command('id = 0x20', 'kind = "ask_word"'), f"{ASK}: {VAR_OR_VALUE}"),
    (module() + command(*ASK_SETPOINT, 'value = 1'), f"{ASK}: {VAR_OR_VALUE}"),
    # value, against the ask's kind
    (module() + command('id = 0x20', 'kind = "ask_byte"', 'value = true'),
     f"{ASK}: value = True (a boolean); allowed: an integer 0..255"),
    (module() + command('id = 0x20', 'kind = "ask_byte"', 'value = 2.5'),
     f"{ASK}: value = 2.5 (a float); allowed: an integer 0..255"),
    (module() + command('id = 0x20', 'kind = "ask_word"', 'value = "7"'),
     f"{ASK}: value = '7' (a string); allowed: an integer 0..65535"),
    (module() + command('id = 0x20', 'kind = "ask_word"', 'value = 65536'),
     f"{ASK}: value = 65536 (an integer); allowed: an integer 0..65535"),
    (module() + command('id = 0x20', 'kind = "ask_word"', 'value = -1'),
     f"{ASK}: value = -1 (an integer); allowed: an integer 0..65535"),
    (module() + command('id = 0x20', 'kind = "ask_long"', 'value = -8388609'),
     f"{ASK}: value = -8388609 (an integer); allowed: an integer -8388608..8388607"),
    (module() + command('id = 0x20', 'kind = "ask_data"', 'value = 5'),
     f"{ASK}: value = 5 (an integer); allowed: {DATA}"),
    (module() + command('id = 0x20', 'kind = "ask_data"', 'value = [1, 256]'),
     f"{ASK}: value = [1, 256] (a list); allowed: {DATA}"),
    (module() + command('id = 0x20', 'kind = "ask_data"', f'value = "{"x" * 32}"'),
     f"{ASK}: value = '{'x' * 32}' (a string) is 32 bytes long; allowed: {HOST_LIMIT}"),
    (module() + command('id = 0x20', 'kind = "ask_data"', 'value = "' + "é" * 16 + '"'),
     f"{ASK}: value = '{'é' * 16}' (a string) is 32 bytes long; allowed: {HOST_LIMIT}"),
    # step
    (module() + command(*ASK_SETPOINT, 'step = "1"'),
     f"{ASK}: step = '1' (a string); allowed: an integer -65535..65535"),
    (module() + command(*ASK_SETPOINT, 'step = 0.5'),
     f"{ASK}: step = 0.5 (a float); allowed: an integer -65535..65535"),
    (module() + command(*ASK_SETPOINT, 'step = true'),
     f"{ASK}: step = True (a boolean); allowed: an integer -65535..65535"),
    (module() + command('id = 0x20', 'kind = "ask_byte"', 'var = "power"', 'step = 256'),
     f"{ASK}: step = 256 (an integer); allowed: an integer -255..255"),
    (module() + command('id = 0x20', 'kind = "ask_word"', 'value = 1', 'step = 1'),
     f"{ASK}: step = 1 means nothing with a constant value (only with var)"),
    (module() + command('id = 0x20', 'kind = "ask_data"', 'var = "label"', 'step = 1'),
     f"{ASK}: step = 1 means nothing for ask_data (only for ask_byte, ask_word, ask_long)"),
    (module() + command(*SEND_SETPOINT, 'step = 1'),
     f"{SEND}: step = 1 means nothing for send_word (only for ask commands)"),
    (module() + command(*SEND_SETPOINT, 'value = 1'),
     f"{SEND}: value = 1 means nothing for send_word (only for ask commands)"),
    # state values, against the asks that read them
    (module(state="{ setpoint = 70000 }") + command(*ASK_SETPOINT),
     f"{HEATER}: state setpoint = 70000 (an integer); allowed: an integer 0..65535, "
     "as ask_word 0x20 reads it"),
    (module(state="{ power = -1 }") + command('id = 0x24', 'kind = "ask_byte"', 'var = "power"'),
     f"{HEATER}: state power = -1 (an integer); allowed: an integer 0..255, as ask_byte 0x24 reads it"),
    (module(state=f'{{ label = "{"x" * 40}" }}') + command('id = 0x27', 'kind = "ask_data"', 'var = "label"'),
     f"{HEATER}: state label = '{'x' * 35}'... (a string), 40 bytes long; allowed: {HOST_LIMIT}, "
     "as ask_data 0x27 reads it"),
    # set and reply
    (module() + command(*SEND_SETPOINT, 'set = 5'),
     f"{SEND}: set = 5 (an integer); allowed: a table of state name = value"),
    (module() + command(*SEND_SETPOINT, 'set = { power = true }'),
     f"{SEND}: set power = True (a boolean); allowed: an integer or {DATA}"),
    (module() + command(*SEND_SETPOINT, 'set = { setpoint = "hot" }'),
     f"{HEATER}: command 0x21 (send_word): set setpoint needs 'setpoint' to be a number; "
     "it is 'hot' (a string)"),
    (module() + command(*SEND_SETPOINT, 'set = { label = 1 }'),
     f"{HEATER}: command 0x21 (send_word): set label needs 'label' to be data (a string or a list of "
     "bytes); it is 1 (an integer)"),
    (module() + command(*SEND_SETPOINT, 'set = { heat = 1 }'),
     f"{HEATER}: command 0x21 (send_word): set names 'heat', which is not in its state "
     "(it holds label, power, setpoint)"),
    (module() + command('id = 0x24', 'kind = "ask_byte"', 'var = "power"')
     + command(*SEND_SETPOINT, 'set = { power = 256 }'),
     f"{HEATER}: command 0x21 (send_word): set power = 256 (an integer); allowed: an integer 0..255, "
     "as ask_byte 0x24 reads it"),
    (module() + command('id = 0x27', 'kind = "ask_data"', 'var = "label"')
     + command(*SEND_SETPOINT, f'set = {{ label = "{"x" * 32}" }}'),
     f"{HEATER}: command 0x21 (send_word): set label = '{'x' * 32}' (a string), 32 bytes long; "
     f"allowed: {HOST_LIMIT}, as ask_data 0x27 reads it"),
    (module() + command(*ASK_SETPOINT, 'set = { power = 1 }'),
     f"{ASK}: set = {{'power': 1}} means nothing for ask_word (only for send commands)"),
    (module() + command(*ASK_SETPOINT, 'reply = "ACK"'),
     f"{ASK}: reply = 'ACK' means nothing for ask_word (only for send commands)"),
    (module() + command(*SEND_SETPOINT, 'reply = 135'),
     f"{SEND}: reply = 135 (an integer); allowed: ACK, ACY, ACW"),
    (module() + command(*SEND_SETPOINT, 'reply = "NOD"'),
     f"{SEND}: reply = 'NOD' (a string); allowed: ACK, ACY, ACW"),
    (module() + command('id = 0x22', 'kind = "send_simple"', 'var = "power"'),
     f"{HEATER}: command 0x22: var = 'power' means nothing for send_simple, which takes no argument "
     "to store; use set"),
    (module() + command(*ASK_SETPOINT) + command(*ASK_SETPOINT),
     f"{HEATER}: command 0x20 given twice"),
    # A fault
    (module() + fault('every = 2'), f"{HEATER}: fault #1: kind is missing"),
    (module() + fault('kind = 5'), f"{HEATER}: fault #1: kind = 5 (an integer); allowed: {FAULT_KINDS}"),
    (module() + fault('kind = "lost"'),
     f"{HEATER}: fault #1 (lost): kind = 'lost' (a string); allowed: {FAULT_KINDS}"),
    (module() + fault('kind = "nak"', 'evry = 2'),
     f"{NAK_FAULT}: unknown key evry (allowed: chunks, command, count, delay_ms, every, kind, "
     "probability)"),
    (module() + fault('kind = "nak"', 'every = 2.5'),
     f"{NAK_FAULT}: every = 2.5 (a float); allowed: an integer 1 or more"),
    (module() + fault('kind = "nak"', 'every = true'),
     f"{NAK_FAULT}: every = True (a boolean); allowed: an integer 1 or more"),
    (module() + fault('kind = "nak"', 'every = "2"'),
     f"{NAK_FAULT}: every = '2' (a string); allowed: an integer 1 or more"),
    (module() + fault('kind = "nak"', 'every = 0'),
     f"{NAK_FAULT}: every = 0 (an integer); allowed: an integer 1 or more"),
    (module() + fault('kind = "nak"', 'every = 2', 'probability = 0.5'),
     f"{NAK_FAULT}: give every or probability, not both"),
    (module() + fault('kind = "nak"', 'probability = 1.5'),
     f"{NAK_FAULT}: probability = 1.5 (a float); allowed: a number 0..1"),
    (module() + fault('kind = "nak"', 'probability = true'),
     f"{NAK_FAULT}: probability = True (a boolean); allowed: a number 0..1"),
    (module() + fault('kind = "nak"', 'probability = "0.5"'),
     f"{NAK_FAULT}: probability = '0.5' (a string); allowed: a number 0..1"),
    (module() + fault('kind = "nak"', 'probability = nan'),
     f"{NAK_FAULT}: probability = nan (a float); allowed: a number 0..1"),
    (module() + fault('kind = "nak"', 'command = 256'),
     f"{NAK_FAULT}: command = 256 (an integer); allowed: an integer 0..255"),
    (module() + fault('kind = "nak"', 'command = 32.0'),
     f"{NAK_FAULT}: command = 32.0 (a float); allowed: an integer 0..255"),
    (module() + fault('kind = "nak"', 'command = true'),
     f"{NAK_FAULT}: command = True (a boolean); allowed: an integer 0..255"),
    (module() + fault('kind = "nak"', 'delay_ms = 5'),
     f"{NAK_FAULT}: delay_ms = 5 means nothing for a nak fault (only for delay, chunks, late)"),
    (module() + fault('kind = "nak"', 'delay_ms = 0'),
     f"{NAK_FAULT}: delay_ms = 0 means nothing for a nak fault (only for delay, chunks, late)"),
    (module() + fault('kind = "delay"', 'chunks = 2'),
     f"{HEATER}: fault #1 (delay): chunks = 2 means nothing for a delay fault (only for chunks)"),
    (module() + fault('kind = "chunks"', 'count = 2'),
     f"{HEATER}: fault #1 (chunks): count = 2 means nothing for a chunks fault (only for noise)"),
    (module() + fault('kind = "delay"', 'delay_ms = -1'),
     f"{HEATER}: fault #1 (delay): delay_ms = -1 (an integer); allowed: a number 0..10000 ms"),
    (module() + fault('kind = "delay"', 'delay_ms = "5"'),
     f"{HEATER}: fault #1 (delay): delay_ms = '5' (a string); allowed: a number 0..10000 ms"),
    (module() + fault('kind = "delay"', 'delay_ms = true'),
     f"{HEATER}: fault #1 (delay): delay_ms = True (a boolean); allowed: a number 0..10000 ms"),
    (module() + fault('kind = "late"', 'delay_ms = inf'),
     f"{HEATER}: fault #1 (late): delay_ms = inf (a float); allowed: a number 0..10000 ms"),
    (module() + fault('kind = "late"', 'delay_ms = 10000.5'),
     f"{HEATER}: fault #1 (late): delay_ms = 10000.5 (a float); allowed: a number 0..10000 ms"),
    (module() + fault('kind = "chunks"', 'chunks = 1'),
     f"{HEATER}: fault #1 (chunks): chunks = 1 (an integer); allowed: an integer 2..128"),
    (module() + fault('kind = "chunks"', 'chunks = true'),
     f"{HEATER}: fault #1 (chunks): chunks = True (a boolean); allowed: an integer 2..128"),
    (module() + fault('kind = "noise"', 'count = 0'),
     f"{HEATER}: fault #1 (noise): count = 0 (an integer); allowed: an integer 1..128"),
    (module() + fault('kind = "noise"', 'count = 1.5'),
     f"{HEATER}: fault #1 (noise): count = 1.5 (a float); allowed: an integer 1..128"),
    (module() + fault('kind = "busy"') + fault('kind = "nak"', 'every = 0'),
     f"{HEATER}: fault #2 (nak): every = 0 (an integer); allowed: an integer 1 or more"),
    (module() + module(name='"pump"', address="0x09") + fault('kind = "nak"', 'every = 0'),
     "module #2 (pump): fault #1 (nak): every = 0 (an integer); allowed: an integer 1 or more"),
]


def write_bus(tmp_path, text):
    path = tmp_path / "bus.toml"
    path.write_text(text, encoding="utf-8")
    return path


@pytest.mark.parametrize("text, message", BAD_BUS_FILES)
def test_bad_bus_file_value_is_refused_with_its_place(tmp_path, text, message):
    path = write_bus(tmp_path, text)
    with pytest.raises(ConfigError) as refused:
        load_bus(path)
    assert str(refused.value) == f"{path}: {message}"


def test_syntax_error_keeps_its_line_number(tmp_path):
    path = write_bus(tmp_path, module() + "address = \n")
    with pytest.raises(ConfigError, match=r"\(at line 5, column 11\)$"):
        load_bus(path)


def test_file_that_is_not_utf8_is_refused(tmp_path):
    path = tmp_path / "bus.toml"
    path.write_bytes(module().encode() + b"# \xff\n")
    with pytest.raises(ConfigError, match=r"bus.toml: not UTF-8 text \(byte \d+: invalid start byte\)$"):
        load_bus(path)


@pytest.mark.parametrize("text, message", [
    ADDRESS_TRUE,
    CHUNKS_FLOAT,
    (module() + "address = \n", "Invalid value (at line 5, column 11)"),
    ("x = " + "[" * 5000 + "1" + "]" * 5000 + "\n", "arrays or tables nested too deeply"),
    ("\ufeff" + module(), "starts with a byte-order mark (bytes ef bb bf), which TOML does not "
                          "allow; save the file as UTF-8 without one"),
])
def test_command_line_exits_2_with_one_line(tmp_path, text, message):
    path = write_bus(tmp_path, text)
    result = subprocess.run([EMULATOR, path], capture_output=True, text=True, timeout=30)
    assert result.returncode == 2
    assert result.stdout == ""
    assert result.stderr == f"pyvelk-emulator: {path}: {message}\n"


def test_values_that_fit_load():
    text = (module(state='{ setpoint = 65535, power = 255, label = "' + "x" * 31 + '", n = -8388608 }',
                   data='"label"', data_reply='"ACW"')
            + command(*ASK_SETPOINT, 'step = -65535')
            + command('id = 0x24', 'kind = "ask_byte"', 'var = "power"', 'step = 255')
            + command('id = 0x25', 'kind = "ask_long"', 'var = "n"')
            + command('id = 0x27', 'kind = "ask_data"', 'var = "label"')
            + command('id = 0x28', 'kind = "ask_data"', 'value = [' + ", ".join(["255"] * 31) + ']')
            + command(*SEND_SETPOINT, 'set = { power = 0, label = "" }', 'reply = "ACY"')
            + fault('kind = "chunks"', 'chunks = 128', 'delay_ms = 10000', 'probability = 1')
            + fault('kind = "noise"', 'count = 128', 'command = 255', 'every = 1'))
    heater = parse_bus(tomllib.loads(text)).modules[0]
    assert heater.data_reply == Signal.ACW
    assert heater.specs[0x21].reply == Signal.ACY
    assert heater.specs[0x28].value == b"\xff" * 31
    assert [(f.kind, f.chunks, f.count, f.delay_ms) for f in heater.faults] == [
        ("chunks", 128, None, 10000.0), ("noise", None, 128, 0.0)]


# Module classes and objects

def bare_decorator():
    class Bare(Module):
        @ask_word
        def read(self):
            return 0


def float_id():
    class FloatId(Module):
        @ask_word(2.0)
        def read(self):
            return 0


def bool_id():
    class BoolId(Module):
        @send_byte(True)
        def write(self, value):
            pass


def wide_id():
    class WideId(Module):
        @ask_byte(0x100)
        def read(self):
            return 0


def data_sink_with_id():
    class SinkWithId(Module):
        @data_sink(5)
        def take(self, data):
            pass


def send_without_argument():
    class NoArgument(Module):
        @send_word(0x21)
        def write(self):
            pass


def ask_with_argument():
    class Argument(Module):
        @ask_byte(0x20)
        def read(self, register):
            return register


def sink_without_data():
    class NoData(Module):
        @data_sink
        def take(self):
            pass


class Plain(Module):
    @ask_byte(0x01)
    def read(self):
        return 0


class NotSetUp(Module):
    def __init__(self, address):
        self.level = address


FAULT_OBJECT_HINT = "allowed: a Fault, as in Fault('busy')"

BAD_DEFINITIONS = [
    (lambda: Plain(True), TypeError, "address = True (a boolean); allowed: an integer 0..255"),
    (lambda: Plain(5.0), TypeError, "address = 5.0 (a float); allowed: an integer 0..255"),
    (lambda: Plain("5"), TypeError, "address = '5' (a string); allowed: an integer 0..255"),
    (lambda: Plain(256), ValueError, "address = 256 (an integer); allowed: an integer 0..255"),
    (lambda: Plain(5, name=5), TypeError, "name = 5 (an integer); allowed: a string"),
    (lambda: Plain(5, name=""), ValueError, "name = '' (a string); allowed: a string that is not empty"),
    (lambda: Plain(5, faults=["busy"]), TypeError, f"faults[0] = 'busy' (a string); {FAULT_OBJECT_HINT}"),
    (lambda: Plain(5, faults=[Fault("nak"), None]), TypeError,
     f"faults[1] = None (None); {FAULT_OBJECT_HINT}"),
    (lambda: Plain(5, faults="busy"), TypeError, "faults = 'busy' (a string); allowed: a list of Fault"),
    (lambda: Plain(5, faults=Fault("busy")), TypeError,
     "faults = Fault(kind='busy', every=1, probabili... (a Fault); allowed: a list of Fault"),
    (lambda: Plain(5, faults=5), TypeError, "faults = 5 (an integer); allowed: a list of Fault"),
    (bare_decorator, TypeError, "@ask_word needs the command id, as in @ask_word(0x20)"),
    (float_id, TypeError, "@ask_word command id = 2.0 (a float); allowed: an integer 0..255"),
    (bool_id, TypeError, "@send_byte command id = True (a boolean); allowed: an integer 0..255"),
    (wide_id, ValueError, "@ask_byte command id = 256 (an integer); allowed: an integer 0..255"),
    (data_sink_with_id, TypeError, "@data_sink takes no id: write @data_sink above the method, "
                                   "not @data_sink(5)"),
    (send_without_argument, TypeError, "NoArgument.write(self) cannot take what send_word gives: "
                                       "it is called as write(self, value)"),
    (ask_with_argument, TypeError, "Argument.read(self, register) cannot take what ask_byte gives: "
                                   "it is called as read(self)"),
    (sink_without_data, TypeError, "NoData.take(self) cannot take what data_sink gives: "
                                   "it is called as take(self, data)"),
    (lambda: Fault("nak", delay_ms=5), ValueError,
     "delay_ms = 5 means nothing for a nak fault (only for delay, chunks, late)"),
    (lambda: Fault("busy", count=2), ValueError, "count = 2 means nothing for a busy fault (only for noise)"),
    (lambda: Fault("nak", every=2.5), TypeError, "every = 2.5 (a float); allowed: an integer 1 or more"),
    (lambda: Fault("chunks", chunks=2.5), TypeError, "chunks = 2.5 (a float); allowed: an integer 2..128"),
    (lambda: Fault("late", delay_ms=float("nan")), ValueError,
     "delay_ms = nan (a float); allowed: a number 0..10000 ms"),
    (lambda: Fault(None), TypeError, f"kind = None (None); allowed: {FAULT_KINDS}"),
    (lambda: CommandSpec(0x20, "ask_byte", value=True), TypeError,
     "value = True (a boolean); allowed: an integer 0..255"),
    (lambda: CommandSpec(0x20, "ask_data", value=5), TypeError, f"value = 5 (an integer); allowed: {DATA}"),
    (lambda: CommandSpec(0x21, "send_word", reply=0x87), TypeError,
     "reply = 135 (an integer); allowed: Signal.ACK, Signal.ACY, Signal.ACW"),
    (lambda: CommandSpec(0x21, "send_word", reply=Signal.NOD), ValueError,
     "reply = <Signal.NOD: 165> (a Signal); allowed: Signal.ACK, Signal.ACY, Signal.ACW"),
    (lambda: StateModule(5, state={"level": 1.5}), TypeError,
     f"state level = 1.5 (a float); allowed: an integer or {DATA}"),
    (lambda: StateModule(5, commands=[0x20]), TypeError,
     "commands[0] = 32 (an integer); allowed: a CommandSpec"),
    (lambda: StateModule(5, data_reply=Signal.ACY), ValueError,
     "data_reply = <Signal.ACY: 195> means nothing without data (a data sink)"),
    (lambda: StateModule(5, state={"level": 300}, commands=[CommandSpec(0x20, "ask_byte", var="level")]),
     ValueError, "state level = 300 (an integer); allowed: an integer 0..255, as ask_byte 0x20 reads it"),
    (lambda: Engine([Plain(1), Plain(2, name="pump"), Plain(1)]), ValueError,
     "module #1 and module #3 share address 0x01"),
    (lambda: Engine([Plain(2, name="pump"), Plain(1), Plain(2, name="pump")]), ValueError,
     "module #1 (pump) and module #3 (pump) share address 0x02"),
    (lambda: Engine([Plain(1), "Plain(2)"]), TypeError,
     "module #2 = 'Plain(2)' (a string); allowed: a Module object, as in Heater(0x07)"),
    (lambda: Engine([Plain(1), NotSetUp(2)]), TypeError,
     "module #2 (NotSetUp) has no address, name or faults: its __init__ must call "
     "super().__init__(address)"),
]


@pytest.mark.parametrize("make, error, message", BAD_DEFINITIONS)
def test_bad_module_definition_is_refused_at_once(make, error, message):
    with pytest.raises(error) as refused:
        make()
    assert str(refused.value) == message


def test_a_fault_can_be_copied_with_a_change():
    # Copies pass every field, the defaults filled in included.
    assert dataclasses.replace(Fault("nak"), command=3).command == 3
    assert dataclasses.replace(Fault("chunks"), delay_ms=4).chunks == 3
    assert dataclasses.replace(Fault("noise", count=9), every=2).count == 9


# Handler answers

class Answering(Module):
    """Every handler answers with `answer`, whatever it is."""

    def __init__(self, address, **options):
        super().__init__(address, **options)
        self.answer = None

    @ask_byte(0x10)
    def read_byte(self):
        return self.answer

    @ask_word(0x20)
    def read_word(self):
        return self.answer

    @ask_long(0x30)
    def read_long(self):
        return self.answer

    @ask_data(0x40)
    def read_data(self):
        return self.answer

    @send_simple(0x50)
    def start(self):
        return self.answer

    @send_byte(0x51)
    def write_byte(self, value):
        return self.answer

    @send_word(0x52)
    def write_word(self, value):
        return self.answer

    @data_sink
    def take(self, data):
        return self.answer


ADDRESS = 0x07
# Request payload after the address, for each command id (0x02: a block of two bytes).
REQUESTS = {0x10: b"\x10", 0x20: b"\x20", 0x30: b"\x30", 0x40: b"\x40", 0x50: b"\x50",
            0x51: b"\x51\x05", 0x52: b"\x52\x05\x00", None: b"\x02\xaa\xbb"}


def run(module, command_id):
    """What the engine asks of the module for this command."""
    if command_id is None:
        return module.run_data(b"\xaa\xbb")
    command = module.lookup_command(command_id)
    if command.kind.startswith("ask"):
        return module.run_ask(command)
    argument = REQUESTS[command_id][1:]
    return module.run_send(command, int.from_bytes(argument, "little") if argument else None)


ASK_WORD = "an integer 0..65535 or a Signal"
ASK_LONG = "an integer -8388608..8388607 or a Signal"
ASK_DATA = "bytes, at most 124, the most a reply frame carries, or a Signal"
SEND = "None (ACK) or a Signal"

BAD_ANSWERS = [
    (0x20, "read_word", 70000, "70000 (an integer)", ASK_WORD),
    (0x20, "read_word", -1, "-1 (an integer)", ASK_WORD),
    (0x20, "read_word", 3.7, "3.7 (a float)", ASK_WORD),
    (0x20, "read_word", True, "True (a boolean)", ASK_WORD),
    (0x20, "read_word", "7", "'7' (a string)", ASK_WORD),
    (0x20, "read_word", None, "None (None)", ASK_WORD),
    (0x10, "read_byte", 256, "256 (an integer)", "an integer 0..255 or a Signal"),
    (0x30, "read_long", 1 << 23, "8388608 (an integer)", ASK_LONG),
    (0x30, "read_long", -(1 << 23) - 1, "-8388609 (an integer)", ASK_LONG),
    (0x40, "read_data", "abc", "'abc' (a string)", ASK_DATA),
    (0x40, "read_data", bytes(125), "b'" + "\\x00" * 8 + "'... (125 bytes)", ASK_DATA),
    (0x40, "read_data", [1, 2], "[1, 2] (a list)", ASK_DATA),
    (0x40, "read_data", 5, "5 (an integer)", ASK_DATA),
    (0x50, "start", 5, "5 (an integer)", SEND),
    (0x51, "write_byte", True, "True (a boolean)", SEND),
    (0x52, "write_word", 0x87, "135 (an integer)", SEND),
    (0x52, "write_word", "ACK", "'ACK' (a string)", SEND),
]


def command_label(command_id):
    if command_id is None:
        return "the data sink"
    kind = Answering(1).lookup_command(command_id).kind
    return f"{kind} 0x{command_id:02x}"


@pytest.mark.parametrize("command_id, handler, answer, shown, allowed",
                         [*BAD_ANSWERS, (None, "take", 5, "5 (an integer)", SEND)])
def test_answer_outside_its_kind_is_the_handlers_error(command_id, handler, answer, shown, allowed):
    device = Answering(ADDRESS, name="heater")
    device.answer = answer
    with pytest.raises(HandlerError) as raised:
        run(device, command_id)
    assert str(raised.value) == (f"heater@0x07: {handler} ({command_label(command_id)}) returned "
                                 f"{shown}; allowed: {allowed}")


@pytest.mark.parametrize("command_id, answer", [(row[0], row[2]) for row in BAD_ANSWERS])
def test_answer_outside_its_kind_never_reaches_the_line(command_id, answer, capsys):
    device = Answering(ADDRESS)
    device.answer = answer
    engine = Engine([device])
    try:
        exchanges = engine.feed(encode_frame(bytes([ADDRESS]) + REQUESTS[command_id]))
    except HandlerError:
        exchanges = []
    # Whatever else becomes of the error, nothing is written in its place.
    assert all(exchange.writes == [] for exchange in exchanges)


class Register:
    """An exact integer that is not an int, as numpy's are."""

    def __index__(self):
        return 0x1234


def data_reply(command_id, payload):
    return encode_frame(bytes([ADDRESS, command_id]) + payload)


@pytest.mark.parametrize("command_id, answer, line", [
    (0x10, 255, data_reply(0x10, b"\xff")),
    (0x20, 0, data_reply(0x20, b"\x00\x00")),
    (0x20, 65535, data_reply(0x20, b"\xff\xff")),
    (0x20, Register(), data_reply(0x20, b"\x34\x12")),
    (0x30, -1, data_reply(0x30, b"\xff\xff\xff")),
    (0x30, -(1 << 23), data_reply(0x30, b"\x00\x00\x80")),
    (0x30, (1 << 23) - 1, data_reply(0x30, b"\xff\xff\x7f")),
    (0x40, bytes(range(31)), data_reply(0x40, bytes(range(31)))),
    (0x40, bytearray(b"ab"), data_reply(0x40, b"ab")),
    (0x40, b"", data_reply(0x40, b"")),
    (0x40, Signal.NOD, b"\xa5\xc0"),
    (0x20, Signal.ACN, b"\xb4\xc0"),
    (0x50, None, b"\x87\xc0"),
    (0x51, Signal.ACY, b"\xc3\xc0"),
    (0x52, Signal.ACW, b"\xd2\xc0"),
    (None, Signal.NAK, b"\x96\xc0"),
])
def test_answer_within_its_kind_goes_out_exactly(command_id, answer, line):
    device = Answering(ADDRESS)
    device.answer = answer
    [exchange] = Engine([device]).feed(encode_frame(bytes([ADDRESS]) + REQUESTS[command_id]))
    assert exchange.answer() == line


def test_state_module_cuts_a_stored_value_to_the_ask_that_reads_it():
    # A register written wider than it is read, and a counter past its top,
    # hold what a register of the ask's width would.
    device = StateModule(ADDRESS, state={"mode": 0, "count": 255, "long": (1 << 23) - 1}, commands=[
        CommandSpec(0x10, "ask_byte", var="mode"),
        CommandSpec(0x11, "ask_byte", var="count", step=1),
        CommandSpec(0x12, "ask_long", var="long", step=1),
        CommandSpec(0x20, "send_word", var="mode")])
    engine = Engine([device])

    def ask(command_id):
        [exchange] = engine.feed(encode_frame(bytes([ADDRESS, command_id])))
        return exchange.answer()

    engine.feed(encode_frame(bytes([ADDRESS, 0x20, 0x2C, 0x01])))
    assert ask(0x10) == data_reply(0x10, b"\x2c")
    assert [ask(0x11), ask(0x11)] == [data_reply(0x11, b"\xff"), data_reply(0x11, b"\x00")]
    assert [ask(0x12), ask(0x12)] == [data_reply(0x12, b"\xff\xff\x7f"), data_reply(0x12, b"\x00\x00\x80")]


def test_state_module_answers_data_longer_than_the_host_takes_as_it_holds_it():
    device = StateModule(ADDRESS, "logger", state={"label": b""}, data="label",
                         commands=[CommandSpec(0x27, "ask_data", var="label")])
    engine = Engine([device])
    engine.feed(encode_frame(bytes([ADDRESS, 40]) + bytes(40)))
    assert device.state["label"] == bytes(40)
    [exchange] = engine.feed(encode_frame(bytes([ADDRESS, 0x27])))
    assert exchange.answer() == data_reply(0x27, bytes(40))


# What a terminal would act on, in a name and in a key.
HOSTILE_TOML = r'"he\u001b[2Jat\u202eer"'
HOSTILE_NAME_SHOWN = "he\\x1b[2Jat\\u202eer"


def test_names_and_keys_reach_the_terminal_escaped(tmp_path):
    bad = write_bus(tmp_path, module(name=HOSTILE_TOML) + r'"col\u001bour" = 1' + "\n")
    refused = subprocess.run([EMULATOR, bad], capture_output=True, text=True, timeout=30)
    assert refused.returncode == 2
    assert refused.stderr == (f"pyvelk-emulator: {bad}: module #1 ({HOSTILE_NAME_SHOWN}): unknown key "
                              f"col\\x1bour (allowed: address, command, data, data_reply, fault, name, "
                              f"state)\n")
    good = tmp_path / "good.toml"
    good.write_text(module(name=HOSTILE_TOML) + command('id = 0x20', 'kind = "ask_word"',
                                                               'var = "setpoint"'))
    with running_emulator(good, "-v") as (process, lines):
        assert f"module {HOSTILE_NAME_SHOWN}@0x07" in lines
        assert pyvelk.RS485(lines[0].removeprefix("tty "), 115).askWord(0x07, 0x20) == 200
        output, _ = stop_emulator(process)
    [line] = [line for line in output.splitlines() if line.startswith("#1 ")]
    assert f"| {HOSTILE_NAME_SHOWN}@0x07 ask_word 0x20 setpoint |" in line
    assert "\x1b" not in output + "".join(lines) and "\u202e" not in output


def test_a_clash_of_addresses_is_refused_before_the_modules_after_it_are_read():
    modules = [{"name": "first", "address": 7}, {"address": 7}, {"address": 7, "colour": "red"}]
    modules += [{"address": 7}] * 500_000
    with pytest.raises(ConfigError, match="^bus: module #1 \\(first\\) and module #2 share address 0x07$"):
        parse_bus({"module": modules})


def handler_class(decorate):
    namespace = {}
    exec("from pyvelk_emulator import *\n"
         "class Device(Module):\n" + textwrap.indent(decorate, "    "), namespace)
    return namespace["Device"]


@pytest.mark.parametrize("decorate, message", [
    ("@staticmethod\n@ask_byte(1)\ndef read():\n    return 1\n",
     "Device.read: a staticmethod over a command decorator"),
    ("@ask_byte(1)\n@staticmethod\ndef read():\n    return 1\n",
     "@ask_byte\\(0x01\\) decorates a plain method .*not a staticmethod"),
    ("@classmethod\n@data_sink\ndef take(cls, data):\n    pass\n",
     "Device.take: a classmethod over a command decorator"),
    ("@property\n@ask_byte(1)\ndef read(self):\n    return 1\n",
     "Device.read: a property over a command decorator"),
    ("@ask_byte(1)\n@property\ndef read(self):\n    return 1\n",
     "not a property"),
    ("@ask_byte(1)\n@ask_word(2)\ndef read(self):\n    return 1\n",
     "already has a command decorator; one method answers one command"),
    ("@data_sink\n@send_byte(2)\ndef take(self, value):\n    pass\n",
     "already has a command decorator"),
    ("@ask_byte(1)\nasync def read(self):\n    return 1\n", "a handler cannot be async"),
    ("@ask_byte(1)\ndef read(self):\n    yield 1\n", "a handler cannot be a generator"),
])
def test_what_cannot_be_a_handler_is_refused_with_the_class(decorate, message):
    with pytest.raises(TypeError, match=message):
        handler_class(decorate)


def level_module():
    return StateModule(0x05, "tank", state={"level": 3, "label": b"ab"}, commands=[
        CommandSpec(0x01, "ask_byte", var="level"), CommandSpec(0x02, "ask_data", var="label")])


@pytest.mark.parametrize("values, message", [
    ({"level": 300}, "tank@0x05: state level = 300 \\(an integer\\); allowed: an integer 0..255, "
                     "as ask_byte 0x01 reads it"),
    ({"label": b"x" * 32}, "state label = .*32 bytes long; allowed: at most 31 bytes"),
])
def test_set_state_refuses_what_a_bus_file_would(values, message):
    engine = Engine([level_module()])
    with pytest.raises(ValueError, match=message):
        engine.set_state(0x05, values)
    assert engine.state(0x05) == {"level": 3, "label": b"ab"}


def test_the_chunks_trace_names_the_pieces_made():
    engine = Engine([StateModule(0x05, "valve", commands=[CommandSpec(0x03, "send_simple")],
                                 faults=[Fault("chunks", chunks=5)])])
    [exchange] = engine.feed(encode_frame(bytes([0x05, 0x03])))
    assert len(exchange.writes) == 2
    assert exchange.note.endswith("fault chunks 2x2ms (5 asked for, the answer has 2 bytes)")
