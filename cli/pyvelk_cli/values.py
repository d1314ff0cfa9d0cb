"""Reading what the command line gives: numbers, hex blocks, specs."""

import dataclasses
import decimal
import re

from .errors import UsageError

RATES = (115, 230, 460, 921)
ASK_KINDS = ("byte", "word", "long", "data")
SEND_KINDS = ("simple", "byte", "word")

# Names that clone writes into a bus file as TOML bare keys.
_NAME = re.compile(r"^[A-Za-z0-9_-]+$")


def number(text, what, low, high):
    """An integer in decimal or 0x hex, within low..high."""
    body = text.strip()
    negative = body.startswith("-")
    if negative:
        body = body[1:]
    try:
        if body[:2].lower() == "0x":
            if not re.fullmatch(r"[0-9a-fA-F]+", body[2:]):
                raise ValueError
            value = int(body[2:], 16)
        else:
            if not re.fullmatch(r"[0-9]+", body):
                raise ValueError
            value = int(body, 10)
    except ValueError:
        raise UsageError(f"{what} {text!r} is not a number: give it in decimal or as 0x hex "
                         f"(for example 16 or 0x10)") from None
    if len(body) > 1 and body.startswith("0") and body[:2].lower() != "0x":
        # Octal to some, decimal to others: neither is guessed.
        raise UsageError(f"{what} {text!r} has a leading 0: give {int(body)} for decimal, or "
                         f"0x{body.lstrip('0') or '0'} for hex")
    value = -value if negative else value
    if not low <= value <= high:
        raise UsageError(f"{what} {text} is out of range: give {low} to {high}"
                         + (f" (0x{low:02x} to 0x{high:02x})" if 0 <= low and high <= 0xFFFF else ""))
    return value


def address(text):
    return number(text, "address", 0, 0xFF)


def command_id(text):
    return number(text, "command id", 0, 0xFF)


def rate(text):
    value = number(text, "rate", 0, 1 << 31)
    if value not in RATES:
        raise UsageError(f"rate {text} is not supported: give 115, 230, 460 or 921 (kbit/s, "
                         f"for 115200 to 921600 bit/s)")
    return value


MAX_COUNT = (1 << 31) - 1


def count(text, what="--repeat"):
    if text.strip().startswith("-"):
        raise UsageError(f"{what} {text} is negative: give 0 (until Ctrl-C) or a count from 1 "
                         f"to {MAX_COUNT}")
    return number(text, what, 0, MAX_COUNT)


def rounds(text):
    return count(text, "--count")


def seconds(text, what="--interval"):
    try:
        value = float(text)
    except ValueError:
        value = float("nan")
    if not 0 <= value <= 86400:
        raise UsageError(f"{what} {text!r} is not a time: give seconds from 0 to 86400, "
                         f"for example 0.5")
    return value


def hex_bytes(text, what="HEX"):
    """Bytes from hex: '05 10', '0510', '05:10' or '0x05 0x10'."""
    digits = []
    for token in re.split(r"[\s:,]+", text.strip()):
        if token[:2].lower() == "0x":
            token = token[2:]
        digits.append(token)
    joined = "".join(digits)
    if not re.fullmatch(r"[0-9a-fA-F]*", joined) or len(joined) % 2:
        raise UsageError(f"{what} {text!r} is not hex bytes: give two hex digits per byte, "
                         f"for example '05 10'")
    return bytes.fromhex(joined)


def hexdump(data):
    """Bytes as spaced lowercase hex, the way exchanges are shown."""
    return " ".join(f"{byte:02x}" for byte in data)


def show_data(data):
    """Data for people: hex, and the text when it is all printable ASCII."""
    if not data:
        return "(empty)"
    shown = hexdump(data)
    if all(0x20 <= byte < 0x7F for byte in data):
        shown += f'  "{data.decode("ascii")}"'
    return shown


@dataclasses.dataclass(frozen=True)
class WatchSpec:
    address: int
    command: int
    kind: str
    label: str
    scale: float = 1.0
    unit: str = ""
    decimals: int = 0     # shown after the point: as many as SCALE has

    @property
    def scaled(self):
        return self.scale != 1.0 or self.decimals != 0

    def value(self, raw):
        """The number shown, logged and charted: the raw reading times SCALE,
        to SCALE's decimals (217 times 0.1 is 21.7, not 21.700000000000003)."""
        return round(raw * self.scale, self.decimals) if self.scaled else raw

    def show(self, raw):
        text = f"{self.value(raw):.{self.decimals}f}" if self.scaled else str(raw)
        return f"{text} {self.unit}" if self.unit else text


@dataclasses.dataclass(frozen=True)
class CloneSpec:
    command: int
    kind: str
    name: str


def _kind(text, spec):
    kind = text.strip().lower()
    if kind not in ASK_KINDS:
        raise UsageError(f"SPEC {spec!r}: kind {text!r} is not one of byte, word, long, data")
    return kind


def _scale(text, spec):
    try:
        scale = decimal.Decimal(text.strip())
    except decimal.InvalidOperation:
        scale = None
    if scale is None or not scale.is_finite() or scale == 0:
        raise UsageError(f"SPEC {spec!r}: SCALE {text!r} is not a number other than 0: give for "
                         f"example 0.1 (the reading times 0.1)")
    exponent = scale.normalize().as_tuple().exponent
    return float(scale), max(0, -exponent)


def watch_spec(text):
    """ADDRESS:ID:KIND[:LABEL[:SCALE[:UNIT]]], for example 5:0x10:word:temperature:0.1:°C."""
    parts = text.split(":", 5)
    if len(parts) < 3:
        raise UsageError(f"SPEC {text!r} is not ADDRESS:ID:KIND[:LABEL[:SCALE[:UNIT]]]: give for "
                         f"example 5:0x10:word:temperature or 5:0x10:word:temperature:0.1:°C")
    where = number(parts[0], f"SPEC {text!r}: address", 0, 0xFF)
    command = number(parts[1], f"SPEC {text!r}: command id", 0, 0xFF)
    kind = _kind(parts[2], text)
    label = parts[3].strip() if len(parts) >= 4 and parts[3].strip() else f"0x{where:02x}:0x{command:02x}"
    scale, decimals = 1.0, 0
    if len(parts) >= 5 and parts[4].strip():
        scale, decimals = _scale(parts[4], text)
    unit = parts[5].strip() if len(parts) == 6 else ""
    if kind == "data" and (len(parts) >= 5 and parts[4].strip() or unit):
        raise UsageError(f"SPEC {text!r}: a data block has no SCALE or UNIT; give them to byte, "
                         f"word or long")
    return WatchSpec(where, command, kind, label, scale, unit, decimals)


def clone_spec(text):
    """ID:KIND[:NAME], for example 0x10:word:temperature."""
    parts = text.split(":", 2)
    if len(parts) < 2:
        raise UsageError(f"SPEC {text!r} is not ID:KIND[:NAME]: give for example "
                         f"0x10:word:temperature")
    command = number(parts[0], f"SPEC {text!r}: command id", 0, 0xFF)
    kind = _kind(parts[1], text)
    name = parts[2].strip() if len(parts) == 3 and parts[2].strip() else f"cmd_{command:02x}"
    if not _NAME.match(name):
        raise UsageError(f"SPEC {text!r}: name {name!r} may hold only letters, digits, _ and -")
    return CloneSpec(command, kind, name)


def is_number(text):
    """Whether text reads as a number (so '-1' is an argument, not an option)."""
    return re.fullmatch(r"-?(0[xX][0-9a-fA-F]+|[0-9]+(\.[0-9]*)?)", text) is not None
