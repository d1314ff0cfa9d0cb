"""docs/protocol.md against the code: every table of example frames in it is
read here, each frame is checked against the emulator's codec and, where it
names a call, exchanged with pyvelk over a pseudo-terminal. A table with
frames that no check here knows fails the suite, so an example cannot be
added without being checked."""

import ast
import re
import shutil
import subprocess
from pathlib import Path

import pytest

import pyvelk
from pyvelk_emulator import wire
from scripted_peer import request_frame

PROTOCOL = Path(__file__).resolve().parents[2] / "docs" / "protocol.md"
TEXT = PROTOCOL.read_text(encoding="utf-8")

HEX = re.compile(r"^[0-9a-f]{2}( [0-9a-f]{2})*$")
CODE = re.compile(r"`([^`]*)`")


def tables(text):
    """Each Markdown table as (header cells, rows of cells, line number)."""
    found = []
    lines = text.splitlines()
    number = 0
    while number < len(lines):
        if lines[number].startswith("|") and number + 1 < len(lines) and \
                re.fullmatch(r"\|(\s*:?-+:?\s*\|)+", lines[number + 1]):
            header = cells(lines[number])
            start = number
            number += 2
            rows = []
            while number < len(lines) and lines[number].startswith("|"):
                rows.append(cells(lines[number]))
                number += 1
            found.append((tuple(header), rows, start + 1))
        else:
            number += 1
    return found


def cells(line):
    return [cell.strip() for cell in line.strip().strip("|").split("|")]


def code(cell):
    """The text of the one code span in a cell."""
    spans = CODE.findall(cell)
    assert len(spans) == 1, f"expected one code span in {cell!r}"
    return spans[0]


def hex_bytes(cell):
    """Bytes of a cell: hex in a code span, an ASCII text in quotes, or (none)."""
    if cell == "(none)":
        return b""
    text = code(cell)
    if text.startswith('"'):
        return ast.literal_eval(text).encode("ascii")
    assert HEX.match(text), f"not hex bytes: {text!r}"
    return bytes.fromhex(text)


def parse_call(cell):
    call = ast.parse(code(cell), mode="eval").body
    assert isinstance(call, ast.Call) and isinstance(call.func, ast.Name)
    return call.func.id, [ast.literal_eval(argument) for argument in call.args]


def outcome(text):
    """What a table says a call gives: a value, a result code or an exception."""
    if text in ("DONE", "BUSY"):
        return ("returns", getattr(pyvelk.RS485, text))
    if text == "ValueError":
        return ("raises", ValueError, None)
    match = re.fullmatch(r'ErrSignal "([A-Z]{3})"', text)
    if match:
        return ("raises", pyvelk.ErrSignal, match.group(1))
    return ("returns", ast.literal_eval(text))


def assert_outcome(device, method, arguments, expected):
    call = getattr(device, method)
    if expected[0] == "raises":
        with pytest.raises(expected[1]) as raised:
            call(*arguments)
        if expected[2] is not None:
            assert str(raised.value) == expected[2]
    else:
        result = call(*arguments)
        assert result == expected[1] and type(result) is type(expected[1])


def request_payload(method, arguments):
    """The payload of a call, laid out independently of the module."""
    if method == "askRaw":
        return bytes(arguments[0])
    address, second, *rest = arguments
    if method == "sendData":
        return bytes([address, len(second)]) + bytes(second)
    payload = bytes([address & 0xFF, second & 0xFF])
    if method == "sendByteCommand":
        payload += bytes([rest[0] & 0xFF])
    elif method == "sendWordCommand":
        payload += (rest[0] & 0xFFFF).to_bytes(2, "little")
    return payload


FRAMING = ("Name", "Byte", "Meaning")
STUFFING = ("Payload", "Frame on the wire")
CHECKSUMS = ("Bytes", "Checksum")
PARAMETERS = ("Parameter", "Value")
REQUESTS = ("Call", "Payload", "Frame on the wire")
REPLIES = ("Call", "Reply on the wire", "The call returns")
SIGNAL_OPERATIONS = ("askByte, askWord, askLong, askRaw", "askData",
                     "sendSimpleCommand, sendByteCommand, sendWordCommand, sendData")
SIGNALS = ("Code", "Name", "Meaning") + SIGNAL_OPERATIONS

CHECKED = {FRAMING, STUFFING, CHECKSUMS, PARAMETERS, REQUESTS, REPLIES, SIGNALS}
TABLES = tables(TEXT)


def rows_of(header):
    rows = [row for found, table, _ in TABLES if found == header for row in table]
    assert rows, f"protocol.md has no table {header}"
    return rows


def params(header):
    return [pytest.param(row, id="|".join(row)[:48]) for row in rows_of(header)]


def test_every_table_with_frames_is_checked():
    for header, rows, line in TABLES:
        if header in CHECKED:
            continue
        for row in rows:
            for cell in row:
                for span in CODE.findall(cell):
                    assert not HEX.match(span), (
                        f"line {line}: table {header} shows bytes {span!r} that no test checks")


@pytest.mark.parametrize("row", params(FRAMING))
def test_framing_bytes(row):
    name, byte, _ = row
    assert getattr(wire, name) == hex_bytes(byte)[0]


@pytest.mark.parametrize("row", params(CHECKSUMS))
def test_checksum_worked_values(row):
    data, checksum = row
    assert bytes([wire.crc8(hex_bytes(data))]) == hex_bytes(checksum)


def generic_crc(data, width, polynomial, initial, reflected, final_xor):
    """A CRC from its catalogue parameters, bit by bit (no reflection support
    needed beyond refusing it)."""
    assert not reflected
    top, mask = 1 << (width - 1), (1 << width) - 1
    register = initial
    for byte in data:
        register ^= byte << (width - 8)
        for _ in range(8):
            register = ((register << 1) ^ polynomial) & mask if register & top else (register << 1) & mask
    return register ^ final_xor


def test_the_checksum_parameters_describe_the_codec():
    parameters = dict(rows_of(PARAMETERS))
    width = int(parameters["width"].split()[0])
    polynomial = int(parameters["polynomial"].split()[0], 16)
    initial = int(parameters["initial value"], 16)
    reflected = {"no (most significant bit first)": False}[parameters["input and output reflected"]]
    final_xor = int(parameters["final XOR"], 16)
    (check_key,) = [key for key in parameters if key.startswith("check value")]
    check_input = re.search(r'"([^"]*)"', check_key).group(1).encode("ascii")
    assert generic_crc(check_input, width, polynomial, initial, reflected, final_xor) == \
        int(parameters[check_key], 16) == wire.crc8(check_input)
    for data in (b"", b"\x05\x10", b"TH-100", bytes(range(256))):
        crc = generic_crc(data, width, polynomial, initial, reflected, final_xor)
        assert crc == wire.crc8(data)
        # Over a frame with its own checksum the CRC is 0, as the text says.
        assert wire.crc8(data + bytes([crc])) == 0


@pytest.mark.parametrize("row", params(STUFFING))
def test_stuffing_examples(row):
    payload, frame = row
    assert wire.encode_frame(hex_bytes(payload)) == hex_bytes(frame)
    assert request_frame(hex_bytes(payload)) == hex_bytes(frame)


@pytest.mark.parametrize("row", params(REQUESTS))
def test_request_examples_are_what_pyvelk_sends(device, peer, row):
    method, arguments = parse_call(row[0])
    payload, frame = hex_bytes(row[1]), hex_bytes(row[2])
    assert request_payload(method, arguments) == payload
    assert wire.encode_frame(payload) == frame
    assert wire.decode_request(frame[:-1]) == payload
    peer.answer(b"")
    with pytest.raises(pyvelk.ErrSignal, match="^DSC$"):
        getattr(device, method)(*arguments)
    assert peer.received() == frame


@pytest.mark.parametrize("row", params(REPLIES))
def test_reply_examples_give_what_the_table_says(device, peer, row):
    method, arguments = parse_call(row[0])
    reply = hex_bytes(row[1])
    peer.answer(reply)
    assert_outcome(device, method, arguments, outcome(code(row[2])))
    assert peer.received() == wire.encode_frame(request_payload(method, arguments))


SIGNAL_CALLS = {
    SIGNAL_OPERATIONS[0]: [("askByte", (5, 0x10)), ("askWord", (5, 0x10)),
                           ("askLong", (5, 0x11)), ("askRaw", (b"\x05\x10",))],
    SIGNAL_OPERATIONS[1]: [("askData", (5, 0x12))],
    SIGNAL_OPERATIONS[2]: [("sendSimpleCommand", (7, 0x22)), ("sendByteCommand", (7, 0x25, 2)),
                           ("sendWordCommand", (7, 0x21, 700)), ("sendData", (7, b"abc"))],
}


@pytest.mark.parametrize("row", params(SIGNALS))
def test_signal_codes_and_what_each_operation_makes_of_them(device, peer, row):
    signal, name = hex_bytes(row[0]), row[1]
    assert len(signal) == 1 and 0x81 <= signal[0] <= 0xFF
    if name == "(none)":
        assert signal[0] not in set(wire.Signal)
    else:
        assert wire.Signal[name] == signal[0]
    for column, expected in zip(SIGNAL_OPERATIONS, row[3:]):
        for method, arguments in SIGNAL_CALLS[column]:
            peer.answer(wire.encode_signal(signal[0]))
            assert_outcome(device, method, arguments, outcome(code(expected)))
            peer.received()


def test_every_tabled_signal_is_listed():
    listed = {hex_bytes(row[0])[0] for row in rows_of(SIGNALS)}
    assert set(wire.Signal) <= listed


def c_blocks(text):
    return re.findall(r"^```c\n(.*?)^```$", text, flags=re.S | re.M)


def test_the_c_checksum_gives_the_worked_values(tmp_path):
    compiler = shutil.which("cc") or shutil.which("gcc")
    if compiler is None:
        pytest.skip("no C compiler on this machine")
    (source,) = c_blocks(TEXT)
    cases = [hex_bytes(row[0]) for row in rows_of(CHECKSUMS)]
    harness = source + "\n#include <stdio.h>\nint main(void)\n{\n"
    for number, data in enumerate(cases):
        array = ", ".join(f"0x{byte:02x}" for byte in data) or "0"
        harness += f"    static const uint8_t case{number}[] = {{{array}}};\n"
        harness += f'    printf("%02x\\n", crc8(case{number}, {len(data)}));\n'
    harness += "    return 0;\n}\n"
    (tmp_path / "crc8.c").write_text(harness)
    subprocess.run([compiler, "-std=c99", "-Wall", "-Wextra", "-Werror", "-o", str(tmp_path / "crc8"),
                    str(tmp_path / "crc8.c")], check=True, capture_output=True)
    printed = subprocess.run([str(tmp_path / "crc8")], check=True, capture_output=True, text=True).stdout
    assert printed.split() == [f"{wire.crc8(data):02x}" for data in cases]
