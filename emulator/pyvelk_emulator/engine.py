"""The bus's side of an exchange: request bytes in, answer bytes out.

No I/O here: `Engine.feed` takes what arrived on the line and returns, for
each complete request, the writes to make and when, so that the serving loop
does the timing and tests can check answers without a tty.
"""

import dataclasses
import traceback

from . import checks
from . import faults as faultkinds
from .faults import FaultTrigger
from .modules import (_INSTANCE_ATTRIBUTES, ASK_KINDS, KINDS, Module, StateModule, check_faults,
                      check_modules, pack_value, unpack_argument)
from .wire import (END, FrameError, Signal, crc8, decode_request, encode_signal,
                   escape, hexbytes)

# A request never exceeds the host's 128-byte frame; far more than that
# without an END is not a request, and is dropped up to the next END.
MAX_REQUEST_BYTES = 256

# Bytes sent for "128 bytes without END": the host gives up at 128.
OVERRUN_BYTES = 128


@dataclasses.dataclass
class Write:
    delay: float  # seconds after the request arrived
    data: bytes


@dataclasses.dataclass
class Exchange:
    request: bytes  # the frame as it arrived, END included
    writes: list
    note: str
    error: str | None = None  # the traceback of a handler that raised

    def answer(self):
        return b"".join(write.data for write in self.writes)

    def trace_line(self, number):
        answer = self.answer()
        shown = hexbytes(answer) if answer else "(nothing)"
        if len(answer) == 2 and answer[1] == END and answer[0] in Signal:
            shown += " " + Signal(answer[0]).name
        return f"#{number} -> {hexbytes(self.request)} | <- {shown} | {self.note}"


def _signal_body(code):
    return bytes([code])


def _data_body(address, command_byte, payload):
    body = bytes([address, command_byte]) + payload
    return body + bytes([crc8(body)])


class Engine:
    def __init__(self, modules, seed=0):
        modules = list(modules)
        check_modules(modules)
        self.modules = {}
        self.triggers = {}
        for module in modules:
            self.modules[module.address] = module
            self.triggers[module.address] = [FaultTrigger(fault, seed, module.address, index)
                                              for index, fault in enumerate(module.faults)]
        self.pending = bytearray()
        self.overflowed = False
        self.seed = seed  # for faults given while the bus runs

    def module(self, address):
        """The module at address; KeyError if there is none."""
        try:
            return self.modules[address]
        except KeyError:
            raise KeyError(f"no module at address {address!r}") from None

    def state(self, address):
        """A copy of the state of the module at address: a `StateModule`'s
        named values, or a Python module's public data attributes."""
        module = self.module(address)
        if isinstance(module, StateModule):
            return dict(module.state)
        return {name: getattr(module, name) for name in _data_attributes(module)}

    def set_state(self, address, values):
        """Sets state values of the module at address; only names it has."""
        module = self.module(address)
        known = self.state(address)
        unknown = sorted(set(values) - set(known))
        if unknown:
            raise KeyError(f"{module.describe()} has no state value {', '.join(map(repr, unknown))} "
                           f"(it has {', '.join(map(repr, sorted(known))) or 'none'})")
        if isinstance(module, StateModule):
            converted = {name: _like(known[name], value, f"{module.describe()} state {name!r}")
                         for name, value in values.items()}
            module.state.update(converted)
            return
        for name, value in values.items():
            setattr(module, name, value)

    def faults(self, address):
        """The faults of the module at address."""
        return list(self.module(address).faults)

    def set_faults(self, address, faults):
        """Replaces the faults of the module at address; they count from 0."""
        module = self.module(address)
        module.faults = check_faults(faults)
        self.triggers[address] = [FaultTrigger(fault, self.seed, address, index)
                                  for index, fault in enumerate(module.faults)]

    def feed(self, data):
        """Exchanges for the complete requests in data (partial ones are kept)."""
        exchanges = []
        for byte in data:
            if byte != END:
                if len(self.pending) < MAX_REQUEST_BYTES:
                    self.pending.append(byte)
                else:
                    self.overflowed = True
                continue
            raw = bytes(self.pending)
            overflowed = self.overflowed
            self.pending.clear()
            self.overflowed = False
            if not raw and not overflowed:
                # Lone ENDs are idle line, not requests.
                continue
            if overflowed:
                exchanges.append(Exchange(raw + bytes([END]), [Write(0.0, encode_signal(Signal.NAK))],
                                          f"over {MAX_REQUEST_BYTES} bytes without END"))
            else:
                exchanges.append(self.answer(raw))
        return exchanges

    def answer(self, raw):
        """The exchange for one request frame (raw: its bytes before the END)."""
        request = raw + bytes([END])
        try:
            payload = decode_request(raw)
        except FrameError as error:
            return Exchange(request, [Write(0.0, encode_signal(Signal.NAK))], f"broken request: {error}")

        module = self.modules.get(payload[0])
        if module is None:
            return Exchange(request, [], f"no module at 0x{payload[0]:02x}")

        trigger = self._fired_trigger(module, payload[1])
        fault = None if trigger is None else trigger.fault
        label = module.describe()
        if fault is not None and fault.kind in faultkinds.REPLACING:
            code = faultkinds.REPLACING[fault.kind]
            writes = [] if code is None else [Write(0.0, encode_signal(Signal[code]))]
            return Exchange(request, writes, f"{label} 0x{payload[1]:02x} fault {fault.describe()}")

        try:
            body, what = self._run(module, payload)
        except Exception:
            return Exchange(request, [], f"{label} handler raised, no answer",
                            f"{label} failed on the request {hexbytes(payload)}:\n"
                            f"{traceback.format_exc()}")

        if fault is None:
            return Exchange(request, [Write(0.0, escape(body) + bytes([END]))], f"{label} {what}")
        writes = self._spoil(fault, body, request, trigger.content)
        return Exchange(request, writes, f"{label} {what} fault {fault.describe()}")

    def _fired_trigger(self, module, command_byte):
        # Every fault in scope counts the exchange, whichever of them is made.
        fired = None
        for trigger in self.triggers[module.address]:
            if trigger.applies_to(command_byte) and trigger.fires() and fired is None:
                fired = trigger
        return fired

    def _run(self, module, payload):
        """Decoded answer body and a description of what the request was."""
        command_byte = payload[1]
        argument = payload[2:]
        command = module.lookup_command(command_byte)
        if command is not None and len(payload) == KINDS[command.kind]:
            what = f"{command.kind} 0x{command.id:02x} {command.name}".rstrip()
            if command.kind in ASK_KINDS:
                result = module.run_ask(command)
                if isinstance(result, Signal):
                    return _signal_body(result), what
                return _data_body(module.address, command_byte, pack_value(command.kind, result)), what
            result = module.run_send(command, unpack_argument(command.kind, argument))
            return _signal_body(Signal.ACK if result is None else result), what
        if module.accepts_data() and command_byte == len(argument):
            result = module.run_data(argument)
            return _signal_body(Signal.ACK if result is None else result), f"data {len(argument)} bytes"
        if command is not None:
            return _signal_body(Signal.NAK), (f"{command.kind} 0x{command.id:02x} with "
                                              f"{len(argument)} argument bytes")
        return _signal_body(Signal.ACN), f"unknown command 0x{command_byte:02x}"

    def _spoil(self, fault, body, request, rng):
        answer = escape(body) + bytes([END])
        delay = fault.delay_ms / 1000.0
        if fault.kind in ("delay", "late"):
            return [Write(delay, answer)]
        if fault.kind == "chunks":
            pieces = min(fault.chunks, len(answer))
            size, extra = divmod(len(answer), pieces)
            writes, start = [], 0
            for index in range(pieces):
                end = start + size + (1 if index < extra else 0)
                writes.append(Write(index * delay, answer[start:end]))
                start = end
            return writes
        if fault.kind == "bad_crc":
            # A data reply gets a wrong last byte; a signal gets a wrong
            # checksum appended, which makes it two bytes and no signal.
            spoilt = body[:-1] + bytes([body[-1] ^ 0xFF]) if len(body) > 1 else body + bytes([crc8(body) ^ 0xFF])
            return [Write(0.0, escape(spoilt) + bytes([END]))]
        if fault.kind == "noise":
            # Below END and ESC, so the noise joins the answer's frame as is;
            # a checksum that happened to come out right is spoilt.
            noise = bytearray(rng.randrange(END) for _ in range(fault.count))
            if crc8(noise + body) == 0:
                noise[-1] ^= 0x01
            return [Write(0.0, bytes(noise) + answer)]
        if fault.kind == "echo":
            return [Write(0.0, request + answer)]
        # overrun: the answer is lost in a stream with no END.
        return [Write(0.0, bytes(rng.randrange(END) for _ in range(OVERRUN_BYTES)))]


def _data_attributes(module):
    """Public data attributes of a Python module, its class's defaults included."""
    names = set()
    for cls in type(module).__mro__:
        if cls is Module or cls is object:
            continue
        names.update(name for name, member in vars(cls).items()
                     if not callable(member) and not hasattr(member, "__get__"))
    names.update(vars(module))
    return sorted(name for name in names
                  if not name.startswith("_") and name not in _INSTANCE_ATTRIBUTES)


def _like(current, value, where):
    """value as a state value of current's kind: a number, or data (bytes)."""
    if isinstance(current, int):
        if isinstance(value, bool) or not isinstance(value, int):
            raise TypeError(f"{where} is a number, not {value!r}")
        return value
    if isinstance(value, int):
        raise TypeError(f"{where} is data (bytes, a str or a list of bytes), not {value!r}")
    return checks.data(where, value)
