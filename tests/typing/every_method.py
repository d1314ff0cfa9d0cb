"""Type-checked, not run: every name of pyvelk used as a program would.

scripts/release.sh runs mypy --strict on this file against the installed
wheel, so the stub it ships must be found and must describe each method.
"""

import array

import pyvelk


def poll(path: str) -> list[int | bytes]:
    link: pyvelk.RS485 = pyvelk.RS485(path, 115)
    link = pyvelk.RS485(filename=path, baudrate=921)
    values: list[int | bytes] = []
    byte: int = link.askByte(5, 0x10)
    word: int = link.askWord(address=5, command=0x11)
    long: int = link.askLong(5, 0x12)
    block: bytes = link.askData(5, 0x13)
    raw: bytes = link.askRaw(b"\x05\x14")
    raw = link.askRaw(bytearray(b"\x05\x14"))
    raw = link.askRaw(memoryview(b"\x05\x14"))
    values += [byte, word, long, block, raw]
    codes = [
        link.sendSimpleCommand(7, 0x22),
        link.sendByteCommand(7, 0x25, 1),
        link.sendWordCommand(7, 0x21, argument=250),
        link.sendData(7, b"label"),
        link.sendData(7, array.array("B", [1, 2, 3])),
    ]
    for code in codes:
        if code == pyvelk.RS485.BUSY:
            values.append(code)
        elif code not in (link.DONE, pyvelk.RS485.NONE):
            raise AssertionError(code)
    return values


def outcome(path: str) -> str:
    try:
        poll(path)
    except pyvelk.ErrSignal as signal:
        return str(signal)
    except (pyvelk.ErrFatal, pyvelk.ErrDriver) as failure:
        message: str = failure.args[0]
        return message
    return "done"
