"""One device file, its exchanges, and what their outcomes mean for people."""

import dataclasses
import errno
import os
import stat
import statistics
import time

from pyvelk_service.signals import SIGNAL_MESSAGES

from .errors import DeviceError, ModuleError, UsageError
from .stop import STOP
from .values import hexdump, show_data

# Doctor gives these as its own fix, so only the others send the user to it.
DSC_CAUSES_IN_DOCTOR = ("likely causes: no module at that address, another rate (--rate 115, 230, "
                        "460 or 921), wiring (A and B swapped, no common ground, no termination), "
                        "or the adapter's latency timer over 9 ms")
DSC_CAUSES = DSC_CAUSES_IN_DOCTOR + " ('pyvelk doctor DEVICE' checks it)"

SIGNAL_HINTS = {
    "DSC": DSC_CAUSES,
    "ACN": "the module knows no such command: check the command id",
    "NAK": ("the module refused the request as a broken packet; the likeliest cause is a "
            "wrong --as: the command takes another number of argument bytes (a word command "
            "sent as a byte command, say); otherwise check the rate and the wiring"),
    "NOD": "the data are not ready yet: ask again later",
    "ACW": "the module cannot do it now: try again later",
    "COL": "a collision or a transmission error: two modules at one address, or noise on the line",
    "EER": ("the answer was unreadable: a reply of another width (check --as), another rate, "
            "or noise on the line"),
    "UND": "the module sent data where a signal was due",
    "ACK": "the module took the request as a command: is this id a send command?",
    "ACY": "the module took the request as a command: is this id a send command?",
}

# /dev/tty, which stands for whichever terminal controls the process.
CONTROLLING_TTY = os.makedev(5, 0)

# What askData and askRaw raise for a reply shorter than its header and checksum.
_DEGENERATE_REPLY = "cannot create std::vector larger than max_size()"

ASK_METHODS = {"byte": "askByte", "word": "askWord", "long": "askLong", "data": "askData"}
SEND_METHODS = {"simple": "sendSimpleCommand", "byte": "sendByteCommand", "word": "sendWordCommand"}


TRACE_NAMES = {"askByte": "ask byte", "askWord": "ask word", "askLong": "ask long", "askData": "ask data",
               "sendSimpleCommand": "send simple", "sendByteCommand": "send byte",
               "sendWordCommand": "send word"}

# The reply payload behind a returned number, least significant byte first.
REPLY_WIDTH = {
    "askByte": lambda value: bytes([value & 0xFF]) if value is not None else b"",
    "askWord": lambda value: (value & 0xFFFF).to_bytes(2, "little") if value is not None else b"",
    "askLong": lambda value: (value & 0xFFFFFF).to_bytes(3, "little") if value is not None else b"",
}


def signal_text(abbrev):
    return f"{abbrev} ({SIGNAL_MESSAGES.get(abbrev, 'unknown signal').rstrip()})"


@dataclasses.dataclass
class Outcome:
    """One exchange: the value taken, or the signal that ended it."""

    value: object = None      # int, bytes, or "DONE" / "BUSY" for sends
    signal: str | None = None
    seconds: float = 0.0
    raw: object = None        # what the module's call returned
    reply_bytes: bytes = b""  # the reply payload behind a number

    @property
    def ok(self):
        return self.signal is None and self.value != "BUSY"

    @property
    def label(self):
        """The outcome's name in summaries: answer, DONE, BUSY or the signal."""
        if self.signal is not None:
            return self.signal
        return self.value if isinstance(self.value, str) else "answer"

    def as_json(self):
        document = {"ok": self.ok, "outcome": self.label}
        if self.signal is None:
            document["value"] = self.value.hex(" ") if isinstance(self.value, bytes) else self.value
        else:
            document["signal"] = self.signal
            document["message"] = SIGNAL_MESSAGES.get(self.signal, "").rstrip()
        document["rtt_ms"] = round(self.seconds * 1000, 3)
        return document


def summary(outcomes):
    """Counts of each outcome and the round-trip times, for the end of a run."""
    counts = {}
    for outcome in outcomes:
        counts[outcome.label] = counts.get(outcome.label, 0) + 1
    times = [outcome.seconds * 1000 for outcome in outcomes]
    document = {"exchanges": len(outcomes), "outcomes": counts}
    if times:
        document["rtt_ms"] = {"min": round(min(times), 3), "median": round(statistics.median(times), 3),
                              "max": round(max(times), 3)}
    return document


def summary_line(document):
    counts = ", ".join(f"{number} {name if name != 'answer' or number == 1 else 'answers'}"
                       for name, number in document["outcomes"].items())
    line = f"{document['exchanges']} exchanges" + (f": {counts}" if counts else "")
    if "rtt_ms" in document:
        rtt = document["rtt_ms"]
        line += f"; round trip min {rtt['min']:.2f} ms, median {rtt['median']:.2f} ms, max {rtt['max']:.2f} ms"
    return line


def describe_open_failure(device, text):
    """One line for a device file that could not be opened."""
    if text == os.strerror(errno.ENOENT):
        return f"{device}: no such device file; 'pyvelk ports' lists the serial devices on this machine"
    if text == os.strerror(errno.EACCES) or text == os.strerror(errno.EPERM):
        from . import system

        try:
            status = os.stat(device)
        except OSError:
            return f"{device}: permission denied ('pyvelk doctor {device}' says why)"
        seen = system.access(device, status)
        return (f"{device}: permission denied: {system.ownership(seen)}; "
                f"{system.permission_fix(seen, status)} ('pyvelk doctor {device}' checks)")
    if text == os.strerror(errno.EBUSY):
        return f"{device}: device busy; another program holds it ('pyvelk doctor {device}' names it)"
    if text == os.strerror(errno.EISDIR):
        return f"{device}: is a directory; give the adapter's device file, for example /dev/ttyUSB0"
    return f"{device}: {text}; check that the adapter is plugged in ('pyvelk doctor {device}')"


def is_own_terminal(status):
    """Whether a device file is the terminal this tool runs in: /dev/tty, or
    the terminal behind its standard input, output or error."""
    if not stat.S_ISCHR(status.st_mode):
        return False
    if status.st_rdev == CONTROLLING_TTY:
        return True
    for descriptor in (0, 1, 2):
        try:
            if os.isatty(descriptor) and os.fstat(descriptor).st_rdev == status.st_rdev:
                return True
        except OSError:
            continue
    return False


def own_terminal_error(device):
    return (f"{device} is the terminal you type in, not a bus adapter; give the adapter's "
            f"device file, for example /dev/ttyUSB0 ('pyvelk ports' lists them)")


def lock_device(device):
    """The device's exclusive lock, taken for the rest of the run.

    Two programs on one line take each other's answers; the second one
    stops here, before it has sent anything."""
    from pyvelk_service.devicelock import DeviceInUse, DeviceLock

    try:
        return DeviceLock(device)
    except DeviceInUse as error:
        raise DeviceError(f"{error}; wait for it to end or stop it, then try again") from None
    except OSError as error:
        raise DeviceError(describe_open_failure(device, error.strerror)) from None
    except ValueError as error:
        raise UsageError(f"{device!r} cannot be used as a device file name ({error})") from None


def request_payload(method, arguments):
    """The payload a method sends, as the link builds it (low 8 bits of each field)."""
    if method == "askRaw":
        return bytes(arguments[0])
    if method == "sendData":
        address, block = arguments
        return bytes([address & 0xFF, len(block) & 0xFF]) + bytes(block)
    address, command, *rest = arguments
    payload = bytes([address & 0xFF, command & 0xFF])
    if method == "sendByteCommand":
        payload += bytes([rest[0] & 0xFF])
    elif method == "sendWordCommand":
        payload += bytes([rest[0] & 0xFF, (rest[0] >> 8) & 0xFF])
    return payload


def _trace_request(method, arguments):
    from pyvelk_emulator.wire import crc8, encode_frame

    payload = request_payload(method, arguments)
    frame = encode_frame(payload)
    if method == "askRaw":
        meaning = "raw request"
    elif method == "sendData":
        meaning = f"address 0x{payload[0]:02x}, data block of {payload[1]} bytes"
    else:
        meaning = f"address 0x{payload[0]:02x}, {TRACE_NAMES[method]} 0x{payload[1]:02x}"
    return (f"-> {hexdump(frame)}  request {hexdump(payload) or '(empty)'}: {meaning}; "
            f"checksum {crc8(payload):02x}, END c0")


def _trace_reply(outcome):
    from pyvelk_emulator.wire import Signal, encode_signal

    took = f"{outcome.seconds * 1000:.2f} ms"
    if outcome.signal == "DSC":
        return f"<- (nothing)  no reply within the 10 ms wait: DSC, after {took}"
    if outcome.signal == "EER":
        return (f"<- (unreadable)  EER: a reply that failed its checksum, ran past 127 bytes, or "
                f"had another width than asked for, after {took}")
    if outcome.signal is not None:
        code = Signal[outcome.signal] if outcome.signal in Signal.__members__ else None
        frame = hexdump(encode_signal(code)) if code is not None else "?? c0"
        return f"<- {frame}  signal {signal_text(outcome.signal)}, after {took}"
    if outcome.value == "DONE":
        return f"<- 87 c0 or c3 c0  signal ACK or ACY: DONE, after {took}"
    if outcome.value == "BUSY":
        return f"<- d2 c0  signal {signal_text('ACW')}: BUSY, after {took}"
    value = outcome.raw
    if isinstance(value, bytes):
        payload, meaning = value, show_data(value)
    else:
        payload, meaning = outcome.reply_bytes, str(value)
    return (f"<- hh hh {hexdump(payload) + ' ' if payload else ''}cc c0  data reply, payload "
            f"{hexdump(payload) or '(empty)'} = {meaning}, after {took} (the link hands up the "
            f"payload only: hh the header, cc the checksum it verified)")


class Link:
    """An open device file, locked for the run, and the exchanges made on it."""

    def __init__(self, device, rate, trace=None):
        import pyvelk

        self.device = device
        self.pyvelk = pyvelk
        self.trace = trace
        if not device:
            raise UsageError("DEVICE is empty: give the adapter's device file, for example "
                             "/dev/ttyUSB0 ('pyvelk ports' lists them)")
        from .service import remote_link

        remote = remote_link(device)
        if remote is not None:     # the bus service's client stands in for the link
            self.lock, self.rdev, self.rs485 = None, None, remote
            return
        try:
            if is_own_terminal(os.stat(device)):
                raise UsageError(own_terminal_error(device))
        except (OSError, ValueError):
            pass  # the lock's open says what is wrong with it
        self.lock = lock_device(device)
        # Kept, since a failing device's file may be gone when it is wanted.
        self.rdev = os.fstat(self.lock.fileno()).st_rdev
        try:
            self.rs485 = pyvelk.RS485(device, rate)
        except pyvelk.ErrFatal as error:
            raise DeviceError(describe_open_failure(device, str(error))) from None
        except RuntimeError:
            raise DeviceError(f"{device}: not a terminal; give the adapter's device file, for "
                              f"example /dev/ttyUSB0 ('pyvelk ports' lists them)") from None
        except (TypeError, ValueError) as error:
            raise UsageError(f"{device}: cannot be used as a device file name ({error})") from None

    def call(self, method, *arguments):
        """One exchange through an RS485 method, timed; signals become Outcomes.

        A data ask goes out as the same request through askRaw, which tells
        NOD ("data not ready") from an empty block where askData would not."""
        STOP.check()
        traced = method
        if self.trace is not None:
            self.trace(_trace_request(traced, arguments))
        if method == "askData":
            method, arguments = "askRaw", (bytes([arguments[0] & 0xFF, arguments[1] & 0xFF]),)
        operation = getattr(self.rs485, method)
        start = time.perf_counter()
        try:
            result = operation(*arguments)
            outcome = Outcome(value=result)
        except self.pyvelk.ErrSignal as error:
            outcome = Outcome(signal=str(error))
        except self.pyvelk.ErrFatal as error:
            # Ctrl-C during the wait interrupts the poll: that is the stop, not a fault.
            if str(error) == os.strerror(errno.EINTR):
                STOP.check()
            raise DeviceError(f"{self.device} failed during the exchange: {error}; check that "
                              f"the adapter is still plugged in{self._rivals()}") from None
        except ValueError as error:
            if str(error) != _DEGENERATE_REPLY:
                raise UsageError(f"the request does not fit: {error}; send a shorter block") from None
            outcome = Outcome(signal="EER")
        outcome.seconds = time.perf_counter() - start
        outcome.raw = outcome.value
        outcome.reply_bytes = REPLY_WIDTH[traced](outcome.value) if traced in REPLY_WIDTH else b""
        if method.startswith("send") and outcome.signal is None:
            outcome.value = "DONE" if outcome.value == self.rs485.DONE else "BUSY"
        if self.trace is not None:
            self.trace(_trace_reply(outcome))
        return outcome


    def _rivals(self):
        """Other programs holding the device open, which a failure may owe to."""
        from . import system

        if self.rdev is None:
            return ""
        found, _ = system.holders(self.rdev)
        rivals = [f"pid {holder.pid} {holder.name}" for holder in found if not holder.far_end]
        if not rivals:
            return ""
        return (f"; {', '.join(rivals)} {'holds' if len(rivals) == 1 else 'hold'} it open too, and a "
                f"second program on the line takes replies away")


def module_error(outcome, address, what):
    """The one-line error for an exchange that did not give its answer."""
    who = "the bus" if address is None else f"address 0x{address:02x}"
    if outcome.signal is None:
        return ModuleError(f"{who} is busy (ACW) for {what}: the command was not "
                           f"carried out; try again later")
    if outcome.signal == "DSC":
        return ModuleError(f"no answer from {who} to {what} (DSC); {DSC_CAUSES}")
    hint = SIGNAL_HINTS.get(outcome.signal, "the module answered with a signal")
    return ModuleError(f"{who} answered {signal_text(outcome.signal)} to {what}; {hint}")
