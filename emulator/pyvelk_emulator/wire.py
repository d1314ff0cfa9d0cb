"""Frames on the line: CRC-8, SLIP byte stuffing and the signal codes."""

import enum
from collections.abc import Buffer, Iterable
from typing import SupportsIndex

END = 0xC0
ESC = 0xDB
ESC_END = 0xDC
ESC_ESC = 0xDD


class Signal(enum.IntEnum):
    """One-byte answers a module sends instead of data."""

    ACK = 0x87
    NOD = 0xA5
    ACN = 0xB4
    ACY = 0xC3
    ACW = 0xD2
    DSC = 0x84
    NAK = 0x96
    COL = 0x86
    UND = 0x90
    EER = 0x83


def _crc8_table():
    table = []
    for byte in range(256):
        register = byte
        for _ in range(8):
            register = ((register << 1) ^ 0x07) & 0xFF if register & 0x80 else (register << 1) & 0xFF
        table.append(register)
    return bytes(table)


_CRC8_TABLE = _crc8_table()


def crc8(data: Iterable[int]) -> int:
    """CRC-8: poly 0x07, init 0x00, not reflected, xorout 0x00.

    Check value over b"123456789" is 0xF4. A frame followed by its own
    checksum has a CRC of 0 over all its bytes.
    """
    register = 0
    for byte in data:
        register = _CRC8_TABLE[register ^ byte]
    return register


def escape(data):
    """SLIP-stuffs data, without the END."""
    return bytes(data).replace(bytes([ESC]), bytes([ESC, ESC_ESC])).replace(
        bytes([END]), bytes([ESC, ESC_END]))


def encode_frame(payload: Buffer | Iterable[SupportsIndex]) -> bytes:
    """Payload, its checksum, stuffed, then END: a request as the host sends it."""
    payload = bytes(payload)
    return escape(payload + bytes([crc8(payload)])) + bytes([END])


def encode_signal(code):
    """A signal reply: the code alone, then END."""
    return escape(bytes([code])) + bytes([END])


class FrameError(ValueError):
    """A received frame that is not a well-formed request."""


def unescape(raw):
    """Resolves the stuffing of one frame (END already removed).

    Strict: an ESC must be followed by ESC_END or ESC_ESC, so a frame that a
    correct sender could not have made is refused rather than guessed at.
    """
    decoded = bytearray()
    pending_escape = False
    for byte in raw:
        if pending_escape:
            if byte == ESC_END:
                decoded.append(END)
            elif byte == ESC_ESC:
                decoded.append(ESC)
            else:
                raise FrameError(f"ESC followed by {byte:02x}")
            pending_escape = False
        elif byte == ESC:
            pending_escape = True
        else:
            decoded.append(byte)
    if pending_escape:
        raise FrameError("frame ends in ESC")
    return bytes(decoded)


def decode_request(raw):
    """Payload of a request frame (END removed): checks stuffing, length, checksum.

    A request holds at least an address and a command byte before its checksum.
    """
    decoded = unescape(raw)
    if len(decoded) < 3:
        raise FrameError(f"{len(decoded)} bytes is too short for a request")
    if crc8(decoded) != 0:
        raise FrameError("checksum mismatch")
    return decoded[:-1]


def hexbytes(data):
    return " ".join(f"{byte:02x}" for byte in data)


def terminal_safe(text, lines=False):
    """text with what a terminal would act on escaped: control characters,
    and the format characters, such as the bidirectional overrides, that
    make a line read otherwise than it is. The newline is kept only with
    lines (a text of several lines), so that one line stays one line."""
    if text.isprintable():
        return text
    kept = "\n" if lines else ""
    return "".join(char if char.isprintable() or char in kept else _escaped(char) for char in text)


def _escaped(char):
    code = ord(char)
    if code < 0x100:
        return f"\\x{code:02x}"
    return f"\\u{code:04x}" if code < 0x10000 else f"\\U{code:08x}"
