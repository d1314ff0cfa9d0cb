"""docs/protocol.md against the code: every table of example frames in it is
read here, each frame is checked against the emulator's codec and, where it
names a call, exchanged with pyvelk over a pseudo-terminal. A table with
frames that no check here knows fails the suite, so an example cannot be
added without being checked. The numbers, bytes, limits and timings of the
prose are read from it by what they say and checked against the module's
behaviour or, where no behaviour shows them, its source."""

import ast
import os
import re
import shlex
import shutil
import subprocess
import termios
import time
from pathlib import Path

import pytest

import pyvelk
from pyvelk_emulator import wire
from scripted_peer import data_reply, request_frame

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
    name, byte, meaning = row
    assert getattr(wire, name) == hex_bytes(byte)[0]
    stands_for = re.fullmatch(r"after ESC: stands for a content byte `([0-9a-f]{2})`", meaning)
    if stands_for:
        assert wire.unescape(bytes([wire.ESC]) + hex_bytes(byte)) == bytes.fromhex(stands_for.group(1))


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


def test_the_reply_examples_answer_the_request_examples():
    """Each reply example answers a call of the request examples, and the
    failing ones fail for the reason the text gives: the only bad checksum
    is a good example with its checksum changed, and a data reply that
    fails with a good checksum has a width the operation does not take."""
    requests = {row[0] for row in rows_of(REQUESTS)}
    rows = rows_of(REPLIES)
    good = {}
    for row in rows:
        assert row[0] in requests, f"{row[0]} answers no request example"
        good.setdefault(row[0], []).append(hex_bytes(row[1]))
    for call, reply, returns in rows:
        raw = hex_bytes(reply).lstrip(bytes([wire.END]))[:-1]
        decoded = wire.unescape(raw)
        if code(returns) != 'ErrSignal "EER"' or len(decoded) == 1 and decoded[0] > 0x80:
            continue
        method, arguments = parse_call(call)
        if method.startswith("send"):
            # A data reply to a command: here the echo of the request.
            assert hex_bytes(reply) == wire.encode_frame(request_payload(method, arguments))
        elif wire.crc8(decoded) != 0:
            assert any(other[:-2] == hex_bytes(reply)[:-2] and other != hex_bytes(reply)
                       for other in good[call]), f"{reply}: a bad checksum on no good example"
        else:
            width = {"askByte": 1, "askWord": 2, "askLong": 3}[method]
            assert len(decoded) - 3 != width


def test_the_header_and_stuffing_the_explanation_names():
    replies = [hex_bytes(row[1]) for row in rows_of(REPLIES)]
    (header,) = claims(r"a reply with `([0-9a-f]{2} [0-9a-f]{2})` in its header is accepted as well, see the examples")
    assert any(reply.startswith(hex_list(header)) for reply in replies)
    (stuffed,) = claims(r"a payload of `([0-9a-f]{2}(?: [0-9a-f]{2})*)`, stuffed")
    assert any(wire.unescape(reply[:-1])[2:-1] == hex_list(stuffed) and wire.ESC in reply for reply in replies)
    end, esc = claim(r"The last two show a checksum that is itself `([0-9a-f]{2})` or `([0-9a-f]{2})`")
    assert [wire.crc8(hex_bytes(row[0])) for row in rows_of(STUFFING)[-2:]] == [byte(end), byte(esc)]
    assert (byte(end), byte(esc)) == (wire.END, wire.ESC)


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
    # The suite's own set-up installs a compiler (scripts/test.sh): a machine
    # without one fails here rather than skipping the example unchecked.
    compiler = shutil.which("cc") or shutil.which("gcc")
    assert compiler is not None, "no C compiler: install gcc to check the C example"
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


# ---- The prose: numbers, bytes and texts, each against the module.

REPO = PROTOCOL.parents[1]
# Without code blocks, whitespace joined: a sentence broken across lines
# still matches, and the tables are read as the rows they are.
PROSE = re.sub(r"\s+", " ", re.sub(r"^```.*?^```$", "", TEXT, flags=re.S | re.M))


def claim(pattern):
    """The groups of the one place in the prose that pattern matches."""
    found = re.findall(pattern, PROSE)
    assert len(found) == 1, f"protocol.md should say {pattern!r} once, found {found}"
    return found[0]


def claims(pattern, at_least=1):
    found = re.findall(pattern, PROSE)
    assert len(found) >= at_least, f"protocol.md should say {pattern!r}, found {found}"
    return found


def source(path, joined=False):
    text = (REPO / path).read_text(encoding="utf-8")
    # Comments broken across lines read as one sentence.
    return re.sub(r"\s*\n\s*//\s*", " ", text) if joined else text


def reply_wait_ms():
    (wait,) = re.findall(r"constexpr int replyWaitMs = (\d+);", source("exchange/tty.cpp"))
    return int(wait)


def buffer_size():
    (size,) = re.findall(r"constexpr unsigned bufferSize = (\d+);", source("exchange/exchange.h"))
    return int(size)


def byte(text):
    return int(text, 16)


def hex_list(text):
    return bytes.fromhex(text)


def source_signals():
    """Code, name and message of each entry of the module's signal table."""
    return {int(code): (name, message) for code, name, message in re.findall(
        r'\{(\d+), Signl\(\d, "([A-Z]{3})", "([^"]*)"\)\}', source("exchange/exchange.cpp"))}


def signal_code(name):
    (code,) = [code for code, (known, _) in source_signals().items() if known == name]
    return code


def line_rates():
    found = claim(r"(\d+) data bits, no parity, at one of (\d+), (\d+), (\d+) or (\d+) bit/s "
                  r"\(pyvelk's rate (\d+), (\d+), (\d+) or (\d+)\)")
    data_bits, numbers = int(found[0]), [int(value) for value in found[1:]]
    return data_bits, list(zip(numbers[:4], numbers[4:]))


@pytest.fixture
def pty_pair():
    master, slave = os.openpty()
    try:
        yield master, slave
    finally:
        os.close(slave)
        os.close(master)


def test_the_address_range(device, peer):
    bits, low, high = claim(r"Every module has an (\d+)-bit address, (0x[0-9A-F]{2}) to (0x[0-9A-F]{2})")
    assert (int(low, 16), int(high, 16)) == (0, 2 ** int(bits) - 1)
    for address in (int(low, 16), int(high, 16)):
        peer.answer(b"")
        with pytest.raises(pyvelk.ErrSignal):
            device.askByte(address, 0x10)
        assert peer.received()[0] == address
    # One more than the highest goes out as the lowest: no wider address exists.
    peer.answer(b"")
    with pytest.raises(pyvelk.ErrSignal):
        device.askByte(int(high, 16) + 1, 0x10)
    assert peer.received()[0] == int(low, 16)


def test_the_line_settings(pty_pair):
    data_bits, rates = line_rates()
    master, slave = pty_pair
    path = os.ttyname(slave)
    for bit_rate, rate in rates:
        link = pyvelk.RS485(path, rate)
        flags, speed = termios.tcgetattr(slave)[2], termios.tcgetattr(slave)[4]
        del link
        assert speed == getattr(termios, f"B{bit_rate}")
        # The rate is the bit rate in kbit/s, as the module documents it.
        assert rate == bit_rate // 1000
        assert flags & termios.CSIZE == getattr(termios, f"CS{data_bits}")
        assert not flags & termios.PARENB


def test_stop_bits_and_flow_control_stay_as_the_port_had_them(pty_pair):
    assert "the number of stop bits and hardware flow control (CRTSCTS) stay as the port had them" in PROSE
    master, slave = pty_pair
    path = os.ttyname(slave)
    fresh = termios.tcgetattr(slave)
    # "A port fresh from the kernel has one stop bit and no flow control".
    assert "A port fresh from the kernel has one stop bit and no flow control" in PROSE
    assert not fresh[2] & (termios.CSTOPB | termios.CRTSCTS)
    set_up = list(fresh)
    set_up[2] |= termios.CSTOPB | termios.CRTSCTS
    termios.tcsetattr(slave, termios.TCSANOW, set_up)
    link = pyvelk.RS485(path, 115)
    assert termios.tcgetattr(slave)[2] & (termios.CSTOPB | termios.CRTSCTS) == termios.CSTOPB | termios.CRTSCTS
    del link
    assert termios.tcgetattr(slave)[2] == set_up[2]
    # The reset the text gives clears both.
    command = shlex.split(claim(r"`(stty -F /dev/ttyUSB0 [^`]*)`").replace("/dev/ttyUSB0", path))
    subprocess.run(command, check=True)
    assert not termios.tcgetattr(slave)[2] & (termios.CSTOPB | termios.CRTSCTS)


def test_xon_and_xoff_are_data(pty_pair, peer, device):
    xon, xoff = claim(r"the bytes `([0-9a-f]{2})` and `([0-9a-f]{2})` in a reply are ordinary data")
    master, slave = pty_pair
    link = pyvelk.RS485(os.ttyname(slave), 115)
    settings = termios.tcgetattr(slave)
    del link
    assert not settings[0] & termios.IXON
    assert (settings[6][termios.VSTART], settings[6][termios.VSTOP]) == (bytes([byte(xon)]), bytes([byte(xoff)]))
    peer.answer(data_reply(bytes([byte(xon), byte(xoff)])))
    assert device.askData(5, 0x12) == bytes([byte(xon), byte(xoff)])


def test_the_sender_rules_are_what_the_host_sends(device, peer):
    end, end_pair, esc, esc_pair, plain_a, plain_b = claim(
        r"Write every byte `([0-9a-f]{2})` as `([0-9a-f]{2} [0-9a-f]{2})` and every byte `([0-9a-f]{2})` "
        r"as `([0-9a-f]{2} [0-9a-f]{2})`\. All other values go as they are, `([0-9a-f]{2})` and "
        r"`([0-9a-f]{2})` included\.")
    (terminator,) = claims(r"Write END \(`([0-9a-f]{2})`\)")
    # The two named are the second bytes of the pairs, which a reader might
    # think need escaping too.
    assert (byte(plain_a), byte(plain_b)) == (wire.ESC_END, wire.ESC_ESC)
    for payload, wire_bytes in ((byte(end), hex_list(end_pair)), (byte(esc), hex_list(esc_pair)),
                               (byte(plain_a), bytes([byte(plain_a)])), (byte(plain_b), bytes([byte(plain_b)]))):
        peer.answer(b"")
        with pytest.raises(pyvelk.ErrSignal):
            device.askRaw(bytes([0x05, payload, 0x01]))
        sent = peer.received()
        assert sent[1:1 + len(wire_bytes)] == wire_bytes
        assert sent[-1] == byte(terminator)


def reply_decoding_to(content):
    """A reply whose bytes before the checksum are given raw (stuffing and
    all), with the checksum of the content the host should decode."""
    raw, decoded = content
    checksum = wire.crc8(decoded)
    return raw + wire.escape(bytes([checksum])) + bytes([wire.END])


def test_the_host_keeps_an_escape_pending(device, peer):
    pair_end, pair_esc, again_end, again_esc, becomes_end, becomes_esc = claim(
        r"keeps an ESC pending until the next `([0-9a-f]{2})` or `([0-9a-f]{2})`: the bytes in between are "
        r"taken as they are, and the `([0-9a-f]{2})` or `([0-9a-f]{2})` then becomes `([0-9a-f]{2})` or `([0-9a-f]{2})`")
    assert (byte(pair_end), byte(pair_esc)) == (byte(again_end), byte(again_esc)) == (wire.ESC_END, wire.ESC_ESC)
    raw, reads_as = claim(r"So `([0-9a-f]{2}(?: [0-9a-f]{2})*)` reads as `([0-9a-f]{2}(?: [0-9a-f]{2})*)`")
    cases = [
        (hex_list(raw), hex_list(reads_as)),
        (bytes([wire.ESC, 0x41, byte(pair_esc)]), bytes([0x41, byte(becomes_esc)])),
        (bytes([wire.ESC, 0x41, byte(pair_end)]), bytes([0x41, byte(becomes_end)])),
        # A second ESC while one is pending changes nothing.
        (bytes([wire.ESC, wire.ESC, byte(pair_esc)]), bytes([byte(becomes_esc)])),
    ]
    for stuffed, payload in cases:
        peer.answer(reply_decoding_to((b"\x05\x12" + stuffed, b"\x05\x12" + payload)))
        assert device.askData(5, 0x12) == payload
        peer.received()
    # An ESC right before END is dropped.
    content = b"\x05\x12\x41"
    peer.answer(content + bytes([wire.crc8(content), wire.ESC, wire.END]))
    assert device.askData(5, 0x12) == b"\x41"
    peer.received()


def test_a_module_takes_a_bad_escape_for_a_broken_frame():
    pair_end, pair_esc = claim(
        r"A module \(reading a request\) should take an ESC followed by anything other than "
        r"`([0-9a-f]{2})` or `([0-9a-f]{2})`, or an ESC right before END, as a broken frame")
    # The emulator reads requests as the text asks of a module.
    for after in range(256):
        if after == wire.END:
            continue
        raw = bytes([0x05, 0x10, wire.ESC, after])
        raw += bytes([wire.crc8(wire.unescape(raw))]) if after in (wire.ESC_END, wire.ESC_ESC) else b"\x00"
        if after in (byte(pair_end), byte(pair_esc)):
            wire.decode_request(wire.escape(wire.unescape(raw[:-1]) + raw[-1:]))
        else:
            with pytest.raises(wire.FrameError):
                wire.decode_request(raw)
    with pytest.raises(wire.FrameError):
        wire.decode_request(b"\x05\x10\x31" + bytes([wire.ESC]))


# The catalogue entry the text names, as catalogues of CRC parameters list it.
CRC_CATALOGUE = {"CRC-8/SMBUS": {"width": 8, "polynomial": 0x07, "initial value": 0x00,
                                 "reflected": False, "final XOR": 0x00, "check": 0xF4}}


def test_the_checksum_is_the_catalogue_entry_it_names():
    (name,) = claims(r"catalogues list as (CRC-\d+/[A-Z0-9-]+)")
    entry = CRC_CATALOGUE[name]
    parameters = dict(rows_of(PARAMETERS))
    assert int(parameters["width"].split()[0]) == entry["width"]
    assert int(parameters["polynomial"].split()[0], 16) == entry["polynomial"]
    assert int(parameters["initial value"], 16) == entry["initial value"]
    assert int(parameters["final XOR"], 16) == entry["final XOR"]
    (check_key,) = [key for key in parameters if key.startswith("check value")]
    assert int(parameters[check_key], 16) == entry["check"]
    # The polynomial as powers of x, the top one being the width.
    powers = parameters["polynomial"].split("(")[1].rstrip(")")
    terms = [term.strip() for term in powers.split("+")]
    assert terms[-1] == "1" and terms[-2] == "x"
    value = sum(1 << int(term[2:]) for term in terms if term.startswith("x^")) | 0b11
    assert value == (1 << entry["width"]) | entry["polynomial"]
    assert {int(width) for width in claims(r"\bCRC-(\d+)\b", at_least=3)} == {entry["width"]}
    assert int(claim(r"Because the final XOR is (\d+),")) == entry["final XOR"]
    # The texts named in the worked values are those of the table.
    tabled = [row[0] for row in rows_of(CHECKSUMS) if row[0].startswith('`"')]
    named = claim(r"\((`\"[^`]*\"`) and (`\"[^`]*\"`) are the ASCII bytes of the text\.\)")
    assert list(named) == tabled
    (intact,) = claims(r"checksum included, is (0x[0-9A-F]{2}) when the frame is intact")
    assert all(wire.crc8(data + bytes([wire.crc8(data)])) == int(intact, 16) for data in (b"", b"\x05\x10", b"abc"))


def test_the_length_byte_does_not_count_the_checksum():
    payload, checksum, count, length = claim(
        r"\(`([0-9a-f]{2}(?: [0-9a-f]{2})+)`, then the checksum `([0-9a-f]{2})`: (\w+) bytes follow the "
        r"`([0-9a-f]{2})`\)")
    payload = hex_list(payload)
    assert wire.crc8(payload) == byte(checksum)
    assert payload[1] == byte(length) == len(payload) - 2
    assert {"one": 1, "two": 2, "three": 3, "four": 4, "five": 5}[count] == payload[1]
    assert request_payload("sendData", [payload[0], payload[2:]]) == payload


def test_the_request_limits(device, peer):
    frame, payload = claim(r"A request frame is at most (\d+) bytes on the wire, END included, so a "
                           r"payload holds at most (\d+) bytes")
    (block,) = claims(r"a sendData block at most (\d+)")
    (receive,) = claims(r"A receive buffer of (\d+) bytes is enough")
    longest = bytes(int(payload) - 1) + b"\x01"
    peer.answer(b"")
    with pytest.raises(pyvelk.ErrSignal, match="^DSC$"):
        device.askRaw(longest)
    assert len(peer.received()) == int(frame) == int(receive)
    with pytest.raises(ValueError):
        device.askRaw(longest + b"\x01")
    peer.answer(wire.encode_signal(signal_code("ACK")))
    assert device.sendData(7, bytes(int(block))) == pyvelk.RS485.DONE
    peer.received()
    with pytest.raises(ValueError):
        device.sendData(7, bytes(int(block) + 1))


def test_every_signal_named_with_its_byte_is_that_signal():
    names = {name for name, _ in source_signals().values()}
    named = [(name, code) for name, code in claims(r"\b([A-Z]{3}) \(`([0-9a-f]{2})`\)") if name in names]
    assert len(named) >= 2
    for name, code in named:
        assert signal_code(name) == byte(code) == wire.Signal[name]


def test_the_signal_meanings_are_the_module_s_texts():
    known = source_signals()
    for row in rows_of(SIGNALS):
        if row[1] == "(none)":
            continue
        code = hex_bytes(row[0])[0]
        assert known[code] == (row[1], ast.literal_eval(row[2]))
    assert {hex_bytes(row[0])[0] for row in rows_of(SIGNALS) if row[1] != "(none)"} == set(known)


def test_the_range_of_signal_bytes():
    (threshold,) = re.findall(r"m == 1 && decoded\[0\] > (0x[0-9A-F]{2})", source("exchange/frame.cpp"))
    low, high = claim(r"\*\*Signal reply\*\*: one byte from `([0-9a-f]{2})` to `([0-9a-f]{2})`, then END")
    assert (byte(low), byte(high)) == (int(threshold, 16) + 1, 0xFF)
    other_low, other_high = claim(r"any other code from `([0-9a-f]{2})` to `([0-9a-f]{2})`")
    assert (other_low, other_high) == (low, high)
    (lone,) = claims(r"a lone byte `([0-9a-f]{2})` or lower")
    assert byte(lone) == int(threshold, 16)
    not_signals = claim(r"No signal code is `([0-9a-f]{2})` or `([0-9a-f]{2})`")
    assert {byte(value) for value in not_signals} == {wire.END, wire.ESC}
    assert not set(source_signals()) & {wire.END, wire.ESC}


def test_a_header_the_host_accepts(device, peer):
    (header,) = claims(r"a reply with `([0-9a-f]{2} [0-9a-f]{2})` in its header is accepted")
    peer.answer(data_reply(b"\xd7\x00", header=hex_list(header)))
    assert device.askWord(5, 0x10) == 215
    value, little_endian = claim(r"\((\d+) = `([0-9a-f]{2} [0-9a-f]{2})`\)")
    assert int.from_bytes(hex_list(little_endian), "little") == int(value)


ACCEPTING_CALLS = {
    "askByte": lambda device: device.askByte(5, 0x10),
    "askWord": lambda device: device.askWord(5, 0x10),
    "askLong": lambda device: device.askLong(5, 0x11),
    "askData": lambda device: device.askData(5, 0x12),
    "askRaw": lambda device: device.askRaw(b"\x05\x13"),
}
ACCEPTED = ("Operation", "Reply the host accepts", "The call returns")


def accepted_rows():
    return {row[0]: row[1:] for row in rows_of(ACCEPTED)}


@pytest.mark.parametrize("operation", list(ACCEPTING_CALLS))
def test_the_data_replies_each_ask_accepts(device, peer, operation):
    accepts, returns = accepted_rows()[operation]
    widths = re.match(r"data reply, (\d+)(?: to (\d+))? payload bytes?", accepts).groups()
    low, high = int(widths[0]), int(widths[1] or widths[0])
    call = ACCEPTING_CALLS[operation]
    for width in sorted({max(low - 1, 0), low, high, high + 1}):
        peer.answer(data_reply(bytes(range(1, width + 1)), header=b"\x05\x10"))
        if low <= width <= high:
            assert len(call(device)) == width if operation in ("askData", "askRaw") else call(device) >= 0
        else:
            with pytest.raises(pyvelk.ErrSignal, match="^EER$"):
                call(device)
        peer.received()
    bounds = re.search(r"(−?\d+) to (\d+)", returns)
    if operation not in ("askData", "askRaw"):
        smallest, largest = (int(bound.replace("−", "-")) for bound in bounds.groups())
        signed = smallest < 0
        for value in (smallest, largest):
            peer.answer(data_reply(value.to_bytes(high, "little", signed=signed)))
            assert call(device) == value
            peer.received()
        # The width holds no other values.
        assert largest - smallest + 1 == 256 ** high


def test_the_signals_each_operation_accepts(device, peer):
    rows = accepted_rows()
    (nod,) = re.findall(r"or the signal ([A-Z]{3})", rows["askData"][0])
    sends = [operation for operation in rows if operation.startswith("sendSimpleCommand")]
    (send_row,) = sends
    done_a, done_b, busy = re.fullmatch(r"the signal ([A-Z]{3}) or ([A-Z]{3}); the signal ([A-Z]{3})",
                                        rows[send_row][0]).groups()
    assert rows[send_row][1] == "`RS485.DONE`; `RS485.BUSY`"
    cases = [(lambda: device.askData(5, 0x12), nod, b"")]
    send = lambda: device.sendSimpleCommand(7, 0x22)  # noqa: E731
    cases += [(send, done_a, pyvelk.RS485.DONE), (send, done_b, pyvelk.RS485.DONE),
              (send, busy, pyvelk.RS485.BUSY)]
    for call, name, expected in cases:
        peer.answer(wire.encode_signal(signal_code(name)))
        assert call() == expected
        peer.received()
    # Every other tabled signal is refused by the send operations.
    for code, (name, _) in source_signals().items():
        if name in (done_a, done_b, busy):
            continue
        peer.answer(wire.encode_signal(code))
        with pytest.raises(pyvelk.ErrSignal, match=f"^{name}$"):
            send()
        peer.received()


def test_the_longest_reply(device, peer):
    longest, overflow = claim(r"A reply frame may hold at most (\d+) bytes on the wire before its END; "
                              r"after (\d+) bytes without an END the host stops listening and reports EER")
    assert int(overflow) == int(longest) + 1 == buffer_size()
    peer.answer(bytes([0x01]) * int(longest))
    with pytest.raises(pyvelk.ErrSignal, match="^DSC$"):
        device.askData(5, 0x12)
    peer.received()
    peer.answer(bytes([0x01]) * int(overflow))
    with pytest.raises(pyvelk.ErrSignal, match="^EER$"):
        device.askData(5, 0x12)


def test_every_wait_the_text_names_is_the_module_s(device, peer):
    waits = [int(wait) for wait in claims(
        r"(?:polls of|within|The|Share of the|longer than|missed the|\(the) (\d+) ms"
        r"(?: of the end of the drain| are the host's| wait| on the line| window| of Timing|:)", at_least=6)]
    assert set(waits) == {reply_wait_ms()}
    peer.answer(b"")
    started = time.monotonic()
    with pytest.raises(pyvelk.ErrSignal, match="^DSC$"):
        device.askByte(5, 0x10)
    assert time.monotonic() - started >= reply_wait_ms() / 1000
    peer.received()


def test_the_adapter_latency():
    (held,) = re.findall(r"\((\d+) ms by default", source("exchange/tty.cpp", joined=True))
    assert claim(r"latency timer expires, (\d+) ms by default") == held
    assert int(held) > reply_wait_ms()
    guide = re.sub(r"\s+", " ", (REPO / "docs" / "guide.md").read_text(encoding="utf-8"))
    assert re.findall(r"set the latency timer to (\d+) ms", guide) == [claim(r"\(the timer then runs (\d+) ms\)")]


def test_the_turnaround_budget_adds_up():
    shares = {row[0]: int(row[1].removesuffix(" ms")) for row in rows_of(("Share of the 10 ms wait", "Time"))}
    assert sum(shares.values()) == reply_wait_ms()
    (module,) = [time_ms for share, time_ms in shares.items() if share.startswith("the module")]
    assert int(claim(r"\*\*At the latest (\d+) ms\*\* after the END")) == module
    assert int(claim(r"\*\*No gap of more than (\d+) ms between two bytes")) == module
    earliest, rate = claim(r"\*\*At the earliest (\d+) µs\*\* after the END \(about one character at (\d+) bit/s\)")
    character_bits = int(claim(r"\((\d+) bits a byte: start, \d+ data, stop\)"))
    assert int(rate) == min(bit_rate for bit_rate, _ in line_rates()[1])
    assert round(character_bits * 1e6 / int(rate), -2) == int(earliest)


def test_the_byte_times():
    bits, data_bits = claim(r"\((\d+) bits a byte: start, (\d+) data, stop\)")
    assert int(bits) == int(data_bits) + 2 and int(data_bits) == line_rates()[0]
    (header,) = [header for header, _, _ in TABLES if header[0] == "Rate (bit/s)"]
    (longest,) = re.fullmatch(r"A (\d+)-byte reply", header[2]).groups()
    assert int(longest) == buffer_size() - 1
    rows = rows_of(header)
    assert [int(row[0]) for row in rows] == [bit_rate for bit_rate, _ in line_rates()[1]]
    for rate, one, whole in rows:
        assert int(one.removesuffix(" µs")) == round(int(bits) * 1e6 / int(rate))
        assert float(whole.removesuffix(" ms")) == round(int(longest) * int(bits) * 1e3 / int(rate), 1)


def test_the_stream_frame_layout():
    code = source("exchange/tty.cpp")
    (mask,) = re.findall(r"tag = replyBuf\[0\] & (0x[0-9A-F]+);", code)
    shift, sequence_mask = re.findall(r"\(replyBuf\[0\] >> (\d+)\) & (0x[0-9A-F]+);", code)[0]
    (modulus,) = re.findall(r"frameCount \+= \(sequence \+ (\d+) - lastSequence\) % \1;", code)
    low, high, tag_low, tag_high = claim(r"\| 0, bits (\d+) to (\d+) \| tag, (\d+) to (\d+),")
    assert (int(low), int(tag_low)) == (0, 0)
    assert (1 << (int(high) + 1)) - 1 == int(mask, 16) == int(tag_high)
    first, second, sequence_low, sequence_high, counter_modulus = claim(
        r"\| 0, bits (\d+) and (\d+) \| sequence number, (\d+) to (\d+): the module's frame counter modulo (\d+)")
    assert int(first) == int(shift) == int(high) + 1 and int(second) == int(first) + 1
    assert (int(sequence_low), int(sequence_high)) == (0, int(sequence_mask, 16))
    assert int(counter_modulus) == int(modulus) == int(sequence_mask, 16) + 1
    unread_bit, unread_byte = claim(r"\| 0, bit (\d+), and byte (\d+) \| not read")
    assert int(unread_bit) == int(second) + 1 == 7 and int(unread_byte) == 1
    sample_bits = int(claim(r"samples, (\d+)-bit unsigned, little-endian"))
    assert "unsigned short* samples" in code and sample_bits == 16
    step, lost = claim(r"a step of (\d+) means one frame was lost, and more than (\w+) lost in a row cannot be seen")
    assert int(step) == 2
    assert {"two": 2, "three": 3, "four": 4}[lost] == int(modulus) - 1
    assert int(claim(r"so are (\d+) bytes without an END")) == buffer_size()


def test_the_emulator_answers_every_broken_frame_nak():
    from pyvelk_emulator.engine import MAX_REQUEST_BYTES, Engine

    assert int(claim(r"More than (\d+) bytes without an END are answered NAK")) == MAX_REQUEST_BYTES
    engine = Engine([])
    nak = wire.encode_signal(wire.Signal.NAK)
    for broken in (b"\x05\x10\x00", bytes([0x05, 0x10, wire.ESC, 0x41, 0x00]), b"\x05",
                   bytes(MAX_REQUEST_BYTES + 1)):
        (exchange,) = engine.feed(broken + bytes([wire.END]))
        assert [write.data for write in exchange.writes] == [nak]
    # A good request to an address without a module: no answer.
    (exchange,) = engine.feed(wire.encode_frame(b"\x05\x10"))
    assert exchange.writes == []


def test_the_widths_the_layouts_name():
    (argument,) = claims(r"\| sendByteCommand \| address, command id, argument \((\d+) byte\) \|")
    (call,) = [row for row in rows_of(REQUESTS) if row[0].startswith("`sendByteCommand")]
    assert len(hex_bytes(call[1])) == 2 + int(argument)
    # askLong's value: as many bits as the bytes the host accepts for it.
    (long_width,) = re.match(r"data reply, (\d+) payload bytes", accepted_rows()["askLong"][0]).groups()
    assert {int(bits) for bits in claims(r"(\d+)-bit values?", at_least=2)} == {8 * int(long_width)}


def test_the_bus_standard_is_the_package_s():
    (description,) = re.findall(r'^description = "([^"]*)"', (REPO / "pyproject.toml").read_text(), flags=re.M)
    (standard,) = re.findall(r"RS-\d+", description)
    assert set(claims(r"RS-\d+", at_least=3)) == {standard}


def test_the_other_codes_start_where_the_signals_do():
    (other,) = [row for row in rows_of(SIGNALS) if row[1] == "(none)"]
    low, _ = claim(r"any other code from `([0-9a-f]{2})` to `([0-9a-f]{2})`")
    assert code(other[0]) == low
    assert int(claim(r"a lone byte `[0-9a-f]{2}` or lower, or (\d+) bytes without END\)")) == buffer_size()


def test_where_the_samples_start():
    start, before_checksum = claim(r"\| (\d+) to m−(\d+) \| samples")
    (copied_from,) = re.findall(r"std::memcpy\(samples, replyBuf \+ (\d+), copied\);", source("exchange/tty.cpp"))
    assert int(start) == int(copied_from) and int(before_checksum) == 2
    (checksum_last, checksum_over) = claim(r"\| m−(\d+) \| checksum over bytes 0 to m−(\d+) \|")
    assert (int(checksum_last), int(checksum_over)) == (1, 2)


def test_the_emulator_s_escape_rule():
    pair_end, pair_esc = claim(r"An ESC not followed by `([0-9a-f]{2})` or `([0-9a-f]{2})`, or right before END, "
                               r"makes the frame broken")
    for after in range(256):
        raw = bytes([0x05, 0x10, wire.ESC, after])
        if after in (byte(pair_end), byte(pair_esc)):
            assert wire.unescape(raw)[-1] in (wire.END, wire.ESC)
        elif after != wire.END:
            with pytest.raises(wire.FrameError):
                wire.unescape(raw)


def late_answer_setting(name):
    found = re.findall(rf"std::chrono::milliseconds {name}\{{(\d+)\}};", source("exchange/exchange.h"))
    if not found:
        pytest.skip(f"this tree's link has no {name}: the late-answer rule is not in it")
    return int(found[0])


def test_the_late_answer_rule_is_the_link_s():
    quiet, limit = late_answer_setting("quietTime"), late_answer_setting("quietLimit")
    section = PROSE[PROSE.index("## Late answers"):PROSE.index("## Releasing the line")]
    assert {int(value) for value in re.findall(r"quiet for (\d+) ms", section)} == {quiet}
    assert int(re.search(r"quiet for \d+ ms within (\d+) ms \(a module", section).group(1)) == limit
    assert int(re.search(r"by up to (\d+) ms and then makes it fail", section).group(1)) == limit
    assert int(re.search(r"starts up to (\d+) ms later", section).group(1)) == quiet
    assert int(re.search(r"if the program spent those (\d+) ms elsewhere", section).group(1)) == quiet
    within, later = re.search(r"An answer that arrives within (\d+) ms of the host giving up is discarded, but "
                              r"one that starts later than that, (\d+) ms or more after the request's END",
                              section).groups()
    assert int(within) == quiet and int(later) == reply_wait_ms() + quiet
    wait, then_quiet = re.search(r"each costs its (\d+) ms wait and then (\d+) ms of quiet", section).groups()
    assert (int(wait), int(then_quiet)) == (reply_wait_ms(), quiet)
    factor = {"twice": 2, "three times": 3}[re.search(r"takes about (twice|three times) as long", section).group(1)]
    assert factor * reply_wait_ms() == reply_wait_ms() + quiet
    assert int(re.search(r"at the earliest (\d+) ms after the host gave up", section).group(1)) == quiet


def test_every_count_of_bytes_without_an_end_is_the_buffer():
    # The emulator's own limit is the one "More than" names.
    counts = claims(r"(?<!More than )\b(\d+) bytes without (?:an )?END", at_least=4)
    assert {int(count) for count in counts} == {buffer_size()}
