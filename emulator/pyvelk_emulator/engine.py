"""The bus's side of an exchange: request bytes in, answer bytes out.

No I/O here: `Engine.feed` takes what arrived on the line and returns, for
each complete request, the writes to make and when, so that the serving loop
does the timing and tests can check answers without a tty.
"""

import dataclasses
import pickle
import random
import time
import traceback

from . import checks
from . import faults as faultkinds
from .faults import Fault, FaultTrigger
from .modules import (_INSTANCE_ATTRIBUTES, ASK_KINDS, KINDS, HandlerError, Module, StateModule,
                      check_faults, check_modules, checked_answer, pack_value, unpack_argument)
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
    address: int | None = None  # of the module that answers, if any
    command: int | None = None  # the request's second byte
    argument: object = None  # a send's argument (int) or a data block (bytes)
    result: object = None  # what the module answered: a value or a Signal, before any fault
    fault: object = None  # the Fault that was made, if any
    scripted: bool = False  # answered from a script rather than by the module

    @property
    def outlives_next_request(self):
        """Whether the answer still goes out after a newer request to the
        same module: only a late answer, whose point is to come late; any
        other pending answer is dropped, as a module restarts on a new frame."""
        return self.fault is not None and self.fault.kind == "late"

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


def module_rng(seed, address):
    """The generator a module's own noise (`Module.rng`) draws from."""
    return random.Random(f"{seed}/{address}/module")


class Engine:
    def __init__(self, modules, seed=0):
        modules = list(modules)
        check_modules(modules)
        self.seed = seed  # for faults given while the bus runs
        try:
            self._initial = pickle.dumps(modules)
        except Exception:
            self._initial = None  # such a bus cannot be reset
        self._set_up(modules)
        self._script_content = random.Random(f"{seed}/script")
        self.pending = bytearray()
        self.overflowed = False
        # (started, module description, request payload) while a handler runs,
        # so that a watcher in another thread can tell a handler that hangs.
        self.running = None

    def _set_up(self, modules):
        self.modules = {}
        self.triggers = {}
        self.scripts = {}  # (address, command) -> list of answers still to give
        for module in modules:
            self.modules[module.address] = module
            module.rng = module_rng(self.seed, module.address)
            self.triggers[module.address] = [FaultTrigger(fault, self.seed, module.address, index)
                                              for index, fault in enumerate(module.faults)]

    def reset(self):
        """Puts every module back as it was given: state, faults and their
        counting, the generators, and no scripted answers."""
        if self._initial is None:
            raise TypeError("the modules cannot be copied (pickled), so the bus cannot reset them")
        self._set_up(pickle.loads(self._initial))
        self._script_content = random.Random(f"{self.seed}/script")
        self.pending.clear()
        self.overflowed = False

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
            converted = {name: module.checked_state(name, _like(known[name], value,
                                                                f"{module.describe()} state {name!r}"))
                         for name, value in values.items()}
            module.state.update(converted)
            return
        for name, value in values.items():
            setattr(module, name, value)

    def faults(self, address):
        """The faults of the module at address."""
        return list(self.module(address).faults)

    def add_fault(self, address, fault):
        """Adds a fault after the module's others; it counts from 0, they go on counting."""
        module = self.module(address)
        [fault] = check_faults([fault])
        module.faults = [*module.faults, fault]
        self.triggers[address].append(FaultTrigger(fault, self.seed, address, len(module.faults) - 1))

    def script(self, address, command, answers):
        """Answers for the next requests of one command, one each, in order:
        a value or a Signal (answered without running the handler) or a Fault
        (made as on that exchange alone). The module's faults neither fire nor
        count on a scripted exchange; once the script is used up, the module
        answers again."""
        module = self.module(address)
        checks.integer("command", command, 0, 0xFF)
        found = module.lookup_command(command)
        if found is None:
            raise KeyError(f"{module.describe()} has no command 0x{command:02x}")
        if isinstance(answers, (str, bytes, bytearray)) or not hasattr(answers, "__iter__"):
            checks.refuse("answers", answers, "a list of values, Signals or Faults", TypeError)
        checked = []
        for index, answer in enumerate(answers):
            if isinstance(answer, Fault):
                checked.append(answer)
                continue
            try:
                checked.append(checked_answer(module, found.kind, found.id, found.name, answer))
            except HandlerError as error:
                raise ValueError(f"answers[{index}]: {error}") from None
        self.scripts.setdefault((address, command), []).extend(checked)

    def scripted(self, address):
        """The answers still scripted for the module at address, by command."""
        self.module(address)
        return {command: list(answers) for (at, command), answers in self.scripts.items()
                if at == address and answers}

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

        address, command_byte = payload[0], payload[1]
        module = self.modules.get(address)
        if module is None:
            return Exchange(request, [], f"no module at 0x{address:02x}", command=command_byte)
        exchange = Exchange(request, [], "", address=address, command=command_byte)
        label = module.describe()

        scripted = self._scripted_answer(module, payload)
        if scripted is _NOT_SCRIPTED or isinstance(scripted, Fault):
            exchange.scripted = scripted is not _NOT_SCRIPTED
            if exchange.scripted:
                fault, content = scripted, self._script_content
            else:
                trigger = self._fired_trigger(module, command_byte)
                fault = None if trigger is None else trigger.fault
                content = None if trigger is None else trigger.content
            scripted = _NOT_SCRIPTED
        else:
            exchange.scripted = True
            fault = content = None
        exchange.fault = fault
        how = " (scripted)" if exchange.scripted else ""
        if fault is not None and fault.kind in faultkinds.REPLACING:
            code = faultkinds.REPLACING[fault.kind]
            if code is not None:
                exchange.writes = [Write(0.0, encode_signal(Signal[code]))]
            exchange.note = f"{label} 0x{command_byte:02x} fault {fault.describe()}{how}"
            return exchange

        try:
            body, what = self._run(module, payload, exchange, scripted)
        except BaseException:
            # Any exception, SystemExit and KeyboardInterrupt included, is
            # the handler's failure: the bus answers nothing and goes on.
            exchange.fault = None
            exchange.note = f"{label} handler raised, no answer"
            exchange.error = (f"{label} failed on the request {hexbytes(payload)}:\n"
                              f"{traceback.format_exc()}")
            return exchange

        if fault is None:
            exchange.writes = [Write(0.0, escape(body) + bytes([END]))]
            exchange.note = f"{label} {what}{how}"
            return exchange
        exchange.writes = self._spoil(fault, body, request, content)
        exchange.note = f"{label} {what} fault {_made(fault, exchange.writes)}{how}"
        return exchange

    def _scripted_answer(self, module, payload):
        """The next scripted answer for this request, or _NOT_SCRIPTED."""
        script = self.scripts.get((module.address, payload[1]))
        command = module.lookup_command(payload[1])
        if not script or command is None or len(payload) != KINDS[command.kind]:
            return _NOT_SCRIPTED
        return script.pop(0)

    def _fired_trigger(self, module, command_byte):
        # Every fault in scope counts the exchange, whichever of them is made.
        fired = None
        for trigger in self.triggers[module.address]:
            if trigger.applies_to(command_byte) and trigger.fires() and fired is None:
                fired = trigger
        return fired

    def _run(self, module, payload, exchange, scripted):
        """Decoded answer body and a description of what the request was; the
        handler's answer and the argument go into exchange."""
        command_byte = payload[1]
        argument = payload[2:]
        command = module.lookup_command(command_byte)
        if command is not None and len(payload) == KINDS[command.kind]:
            what = f"{command.kind} 0x{command.id:02x} {command.name}".rstrip()
            if command.kind in ASK_KINDS:
                result = self._handle(module, payload, module.run_ask, command) \
                    if scripted is _NOT_SCRIPTED else scripted
                exchange.result = result
                if isinstance(result, Signal):
                    return _signal_body(result), what
                return _data_body(module.address, command_byte, pack_value(command.kind, result)), what
            exchange.argument = unpack_argument(command.kind, argument)
            result = self._handle(module, payload, module.run_send, command, exchange.argument) \
                if scripted is _NOT_SCRIPTED else scripted
            exchange.result = Signal.ACK if result is None else result
            return _signal_body(exchange.result), what
        if module.accepts_data() and command_byte == len(argument):
            exchange.argument = bytes(argument)
            result = self._handle(module, payload, module.run_data, exchange.argument)
            exchange.result = Signal.ACK if result is None else result
            return _signal_body(exchange.result), f"data {len(argument)} bytes"
        if command is not None:
            exchange.result = Signal.NAK
            return _signal_body(Signal.NAK), (f"{command.kind} 0x{command.id:02x} with "
                                              f"{len(argument)} argument bytes")
        exchange.result = Signal.ACN
        return _signal_body(Signal.ACN), f"unknown command 0x{command_byte:02x}"

    def _handle(self, module, payload, run, *arguments):
        self.running = (time.monotonic(), module.describe(), payload)
        try:
            return run(*arguments)
        finally:
            self.running = None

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


# No scripted answer for a request (None is one: ACK for a send).
_NOT_SCRIPTED = object()


def _made(fault, writes):
    """The fault as the trace names it: a `chunks` fault in as many pieces as
    were made, since an answer shorter than the pieces asked for is cut into
    single bytes."""
    if fault.kind == "chunks" and len(writes) != fault.chunks:
        return (f"chunks {len(writes)}x{fault.delay_ms:g}ms ({fault.chunks} asked for, "
                f"the answer has {len(writes)} bytes)")
    return fault.describe()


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
                  if not name.startswith("_") and name not in (*_INSTANCE_ATTRIBUTES, "rng"))


def _like(current, value, where):
    """value as a state value of current's kind: a number, or data (bytes)."""
    if isinstance(current, int):
        if isinstance(value, bool) or not isinstance(value, int):
            raise TypeError(f"{where} is a number, not {value!r}")
        return value
    if isinstance(value, int):
        raise TypeError(f"{where} is data (bytes, a str or a list of bytes), not {value!r}")
    return checks.data(where, value)
