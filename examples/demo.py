"""A tour of pyvelk against the example bus (examples/bus.toml).

    pyvelk-emulator examples/bus.toml --link /tmp/bus &
    python examples/demo.py /tmp/bus

Reads values, writes a setpoint and reads it back, sends commands and a data
block, and shows how a busy module, data that is not ready and a silent
address come back to the caller. Exits with 1 if the bus does not answer as
the example bus file says it should.
"""

import sys

import pyvelk

THERMOMETER, HEATER, PUMP, LOGGER = 0x05, 0x07, 0x09, 0x0B
NOBODY = 0x0F

failures = []


def code(result):
    """A send operation's result code by name."""
    names = {pyvelk.RS485.DONE: "DONE", pyvelk.RS485.BUSY: "BUSY", pyvelk.RS485.NONE: "NONE"}
    return names.get(result, result)


def show(what, value, expected=None):
    mark = ""
    if expected is not None and value != expected:
        mark = f"   <-- expected {expected!r}"
        failures.append(what)
    shown = value if isinstance(value, str) else repr(value)
    print(f"  {what:<44} {shown}{mark}")


def main(path):
    bus = pyvelk.RS485(path, 115)
    print(f"pyvelk demo on {path}")

    print("\nReading values from the thermometer (0x05):")
    temperature = bus.askWord(THERMOMETER, 0x10)
    show("askWord(0x05, 0x10)  temperature, 0.1 degC", temperature, 215)
    first = bus.askLong(THERMOMETER, 0x11)
    show("askLong(0x05, 0x11)  read counter", first)
    show("askLong(0x05, 0x11)  again: one more", bus.askLong(THERMOMETER, 0x11), first + 1)
    show("askData(0x05, 0x12)  model", bus.askData(THERMOMETER, 0x12), b"TH-100")

    print("\nWriting the heater's (0x07) setpoint and reading it back:")
    show("askWord(0x07, 0x20)  setpoint before", bus.askWord(HEATER, 0x20), 200)
    show("sendWordCommand(0x07, 0x21, 325)", code(bus.sendWordCommand(HEATER, 0x21, 325)), "DONE")
    show("askWord(0x07, 0x20)  setpoint after", bus.askWord(HEATER, 0x20), 325)

    print("\nSending commands to the heater:")
    show("sendSimpleCommand(0x07, 0x22)  on", code(bus.sendSimpleCommand(HEATER, 0x22)), "DONE")
    show("askByte(0x07, 0x24)  power", bus.askByte(HEATER, 0x24), 1)
    show("sendByteCommand(0x07, 0x25, 3)  mode", code(bus.sendByteCommand(HEATER, 0x25, 3)), "DONE")
    show("askByte(0x07, 0x26)  mode", bus.askByte(HEATER, 0x26), 3)
    show("sendData(0x07, b'kitchen')  label", code(bus.sendData(HEATER, b"kitchen")), "DONE")
    show("askData(0x07, 0x27)  label", bus.askData(HEATER, 0x27), b"kitchen")
    show("sendSimpleCommand(0x07, 0x23)  off", code(bus.sendSimpleCommand(HEATER, 0x23)), "DONE")

    print("\nThe pump (0x09) is busy: a send returns BUSY, an ask raises ACW:")
    result = code(bus.sendSimpleCommand(PUMP, 0x30))
    show("sendSimpleCommand(0x09, 0x30)  start", result, "BUSY")
    if result == "BUSY":
        print("  -> BUSY: the pump cannot start now; the caller decides whether to try later")
    try:
        bus.askByte(PUMP, 0x31)
        show("askByte(0x09, 0x31)", "no error", "ErrSignal ACW")
    except pyvelk.ErrSignal as error:
        show("askByte(0x09, 0x31)  raises ErrSignal", str(error), "ACW")

    print("\nThe logger (0x0b) has its data ready on every second read only:")
    show("askData(0x0b, 0x40)", bus.askData(LOGGER, 0x40), b"\x01\x02\x03\x04")
    show("askData(0x0b, 0x40)  not ready (NOD)", bus.askData(LOGGER, 0x40), b"")

    print(f"\nNo module answers at 0x{NOBODY:02x}:")
    try:
        bus.askByte(NOBODY, 0x01)
        show("askByte(0x0f, 0x01)", "an answer", "ErrSignal DSC")
    except pyvelk.ErrSignal as error:
        show("askByte(0x0f, 0x01)  raises ErrSignal", str(error), "DSC")
    show("askWord(0x05, 0x10)  the bus still works", bus.askWord(THERMOMETER, 0x10), 215)

    if failures:
        print(f"\ndemo FAILED: {len(failures)} unexpected result(s): {', '.join(failures)}")
        return 1
    print("\ndemo done: every answer as expected")
    return 0


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(f"usage: {sys.argv[0]} TTY")
    sys.exit(main(sys.argv[1]))
