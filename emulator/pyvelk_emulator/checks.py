"""Checks of the values that describe modules and faults.

A refused value is reported with its key, the value as given with its type,
and what is allowed, so that a mistake in a bus file or a module class is
caught where it was made rather than on the line:

    every = 2.5 (a float); allowed: an integer 1 or more
"""

import math

_TYPE_WORDS = {
    bool: "a boolean",
    int: "an integer",
    float: "a float",
    str: "a string",
    list: "a list",
    dict: "a table",
    type(None): "None",
}

# Longer renderings are shortened; the type word and the length still say
# what was given.
_SHOWN_CHARS = 40


def type_word(value):
    if isinstance(value, (bytes, bytearray, memoryview)):
        size = len(bytes(value))
        return "1 byte" if size == 1 else f"{size} bytes"
    name = type(value).__name__
    return _TYPE_WORDS.get(type(value), f"{'an' if name[0] in 'aeiouAEIOU' else 'a'} {name}")


def _short_repr(value):
    text = repr(value)
    if len(text) <= _SHOWN_CHARS:
        return text
    if isinstance(value, (str, bytes, bytearray)):
        # Cut the value rather than its rendering, so that no escape is split.
        for size in range(min(len(value), _SHOWN_CHARS), 0, -1):
            text = repr(value[:size])
            if len(text) <= _SHOWN_CHARS - 3:
                return text + "..."
    return text[:_SHOWN_CHARS - 3] + "..."


def shown(value):
    """The value as given, with its type: "5.0 (a float)"."""
    return f"{_short_repr(value)} ({type_word(value)})"


def refuse(key, value, allowed, error=ValueError):
    raise error(f"{key} = {shown(value)}; allowed: {allowed}")


def meaningless(key, value, where):
    """A key given where it has no effect: refused rather than ignored."""
    raise ValueError(f"{key} = {value!r} means nothing {where}")


def integer_range(low, high):
    if high is None:
        return f"an integer {low} or more"
    return f"an integer {low}..{high}"


def integer(key, value, low, high=None):
    """An int (not a bool) in low..high (high None: no upper bound)."""
    if isinstance(value, bool) or not isinstance(value, int):
        refuse(key, value, integer_range(low, high), TypeError)
    if value < low or (high is not None and value > high):
        refuse(key, value, integer_range(low, high))
    return value


def number(key, value, low, high, unit=""):
    """An int or a float (not a bool, not nan or inf) in low..high, as a float."""
    allowed = f"a number {low:g}..{high:g}{unit}"
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        refuse(key, value, allowed, TypeError)
    if not math.isfinite(value) or not low <= value <= high:
        refuse(key, value, allowed)
    return float(value)


def text(key, value):
    """A non-empty str."""
    if not isinstance(value, str):
        refuse(key, value, "a string", TypeError)
    if not value:
        refuse(key, value, "a string that is not empty")
    return value


def choice(key, value, allowed):
    """One of the strings in allowed."""
    if not isinstance(value, str):
        refuse(key, value, ", ".join(allowed), TypeError)
    if value not in allowed:
        refuse(key, value, ", ".join(allowed))
    return value


DATA = "a string (stored as UTF-8), bytes or a list of integers 0..255"


def data(key, value, limit=None, reason=""):
    """A block of bytes from a str (UTF-8), bytes or a list of byte values."""
    if isinstance(value, str):
        block = value.encode()
    elif isinstance(value, (bytes, bytearray, memoryview)):
        block = bytes(value)
    elif isinstance(value, list):
        if not all(isinstance(item, int) and not isinstance(item, bool) and 0 <= item <= 0xFF
                   for item in value):
            refuse(key, value, DATA, TypeError)
        block = bytes(value)
    else:
        refuse(key, value, DATA, TypeError)
    if limit is not None and len(block) > limit:
        raise ValueError(f"{key} = {shown(value)} is {len(block)} bytes long; "
                         f"allowed: at most {limit} bytes{reason}")
    return block
