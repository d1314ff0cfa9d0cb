"""Simulated bus modules: an address and the commands it knows.

Write a device in Python by subclassing `Module` and decorating its methods:

    class Heater(Module):
        def __init__(self, address):
            super().__init__(address)
            self.setpoint = 200

        @ask_word(0x20)
        def read_setpoint(self):
            return self.setpoint

        @send_word(0x21)
        def write_setpoint(self, value):
            self.setpoint = value

An ask handler returns the value (an int in the range of its kind, or at
most 124 bytes for ask_data: the host accepts only 31, and a longer answer
shows what it makes of a module that sends more) or a `Signal` to answer
with. A send handler
returns None for ACK, or a `Signal` (ACY, ACW, ...). Any other answer raises
`HandlerError` instead of reaching the line changed. `StateModule` is the same
without code: commands that read and write named values, as a TOML bus file
describes them.
"""

import contextlib
import dataclasses
import inspect
import operator
import random
from collections.abc import Callable, Iterable
from typing import Any, Protocol, TypeVar

from . import checks
from .faults import Fault
from .wire import Signal

# Request payload length of each command kind: address, command id, argument.
KINDS = {
    "ask_byte": 2,
    "ask_word": 2,
    "ask_long": 2,
    "ask_data": 2,
    "send_simple": 2,
    "send_byte": 3,
    "send_word": 4,
}

ASK_KINDS = ("ask_byte", "ask_word", "ask_long", "ask_data")
SEND_KINDS = ("send_simple", "send_byte", "send_word")
SEND_REPLIES = (Signal.ACK, Signal.ACY, Signal.ACW)

# Values an ask of each integer kind can carry.
VALUE_RANGES = {
    "ask_byte": range(0, 1 << 8),
    "ask_word": range(0, 1 << 16),
    "ask_long": range(-(1 << 23), 1 << 23),
}
VALUE_WIDTHS = {"ask_byte": 1, "ask_word": 2, "ask_long": 3}

# The most data a value written into a bus file or a module definition for
# ask_data may hold: the host refuses longer replies.
MAX_ASK_DATA = 31
DATA_LIMIT_REASON = ", the most the host accepts in a reply"
# The most data an answer can carry in a reply frame. A handler may answer
# more than the host accepts, as a real module can, so that tests can show
# what the host makes of it.
MAX_REPLY_DATA = 124

# Arguments a handler of each kind is called with, after self.
HANDLER_ARGUMENTS = {kind: 0 if length == 2 else 1 for kind, length in KINDS.items()}


class HandlerError(Exception):
    """A module's handler answered with a value that its command cannot carry.

    Raised in the bus process in place of an answer, so that the value is
    never cut or sent as a raw byte.
    """


@dataclasses.dataclass(frozen=True)
class Command:
    id: int
    kind: str
    name: str


def pack_value(kind, value):
    """Reply payload of an answer checked by `checked_answer`: little-endian
    integers, 24-bit two's complement for longs. A value out of its kind's
    range raises OverflowError here too: nothing is cut on the way out."""
    if kind == "ask_data":
        return bytes(value)
    return int.to_bytes(value, VALUE_WIDTHS[kind], "little", signed=kind == "ask_long")


def allowed_answer(kind):
    """What a handler of this kind may return, in words."""
    if kind == "ask_data":
        return f"bytes, at most {MAX_REPLY_DATA}, the most a reply frame carries, or a Signal"
    if kind in VALUE_RANGES:
        values = VALUE_RANGES[kind]
        return f"an integer {values.start}..{values.stop - 1} or a Signal"
    return "None (ACK) or a Signal"


def checked_answer(module, kind, command_id, handler, result):
    """The result of a handler if its kind can carry it; else HandlerError."""
    if isinstance(result, Signal):
        return result
    if kind == "ask_data":
        if isinstance(result, (bytes, bytearray, memoryview)) and len(bytes(result)) <= MAX_REPLY_DATA:
            return bytes(result)
    elif kind in VALUE_RANGES:
        # Any exact integer (numpy's too, through __index__), but no bool.
        number = None
        if not isinstance(result, bool):
            with contextlib.suppress(TypeError):
                number = operator.index(result)
        if number in VALUE_RANGES[kind]:
            return number
    elif result is None:
        return None
    command = "the data sink" if command_id is None else f"{kind} 0x{command_id:02x}"
    raise HandlerError(f"{module.describe()}: {handler} ({command}) returned {checks.shown(result)}; "
                       f"allowed: {allowed_answer(kind)}")


def unpack_argument(kind, argument):
    """Argument of a send command as an unsigned int (None for send_simple)."""
    if kind == "send_simple":
        return None
    return int.from_bytes(argument, "little")


# A decorated handler keeps its own type: the decorators mark the function
# and return it as it was.
_Handler = TypeVar("_Handler", bound=Callable[..., object])


class CommandDecorator(Protocol):
    """@ask_word(0x20) and the like: the decorator for the command with this id."""

    def __call__(self, command_id: int, /) -> Callable[[_Handler], _Handler]: ...


def _marker(kind: str) -> CommandDecorator:
    def decorator_for(command_id: int) -> Callable[[_Handler], _Handler]:
        if callable(command_id):
            raise TypeError(f"@{kind} needs the command id, as in @{kind}(0x20)")
        checks.integer(f"@{kind} command id", command_id, 0, 0xFF)

        def mark(method: _Handler) -> _Handler:
            _check_handler(f"@{kind}({command_id:#04x})", method)
            method._pyvelk_command = (command_id, kind)  # type: ignore[attr-defined]
            return method

        return mark

    decorator_for.__name__ = kind
    decorator_for.__doc__ = f"Makes the method the module's {kind} command with this id."
    return decorator_for


ask_byte = _marker("ask_byte")
ask_word = _marker("ask_word")
ask_long = _marker("ask_long")
ask_data = _marker("ask_data")
send_simple = _marker("send_simple")
send_byte = _marker("send_byte")
send_word = _marker("send_word")


def data_sink(method: _Handler) -> _Handler:
    """Makes the method take the blocks of sendData: method(self, data: bytes)."""
    if not callable(method) and not isinstance(method, (staticmethod, classmethod, property)):
        raise TypeError(f"@data_sink takes no id: write @data_sink above the method, "
                        f"not @data_sink({method!r})")
    _check_handler("@data_sink", method)
    method._pyvelk_data_sink = True  # type: ignore[attr-defined]
    return method


def _check_handler(decorator: str, method: object) -> None:
    """Refuses what cannot be a handler, where the decorator is written: the
    bus calls a handler as a plain method, on its instance, and takes what
    it returns as the answer."""
    if isinstance(method, (staticmethod, classmethod, property)):
        raise TypeError(f"{decorator} decorates a plain method (def name(self, ...)), not a "
                        f"{type(method).__name__}")
    name = getattr(method, "__qualname__", repr(method))
    if not inspect.isfunction(method):
        raise TypeError(f"{decorator} decorates a plain method (def name(self, ...)), not {method!r}")
    if inspect.iscoroutinefunction(method) or inspect.isasyncgenfunction(method):
        raise TypeError(f"{decorator} {name}: a handler cannot be async; the bus answers from "
                        f"what the method returns")
    if inspect.isgeneratorfunction(method):
        raise TypeError(f"{decorator} {name}: a handler cannot be a generator (it has yield); "
                        f"the bus answers from what the method returns")
    for other in ("_pyvelk_command", "_pyvelk_data_sink"):
        if getattr(method, other, None):
            raise TypeError(f"{decorator} {name}: the method already has a command decorator; "
                            f"one method answers one command")


_INSTANCE_ATTRIBUTES = ("address", "name", "faults")


def _wrapped_handler(member):
    """The marked function inside a staticmethod, classmethod or property, if any."""
    if isinstance(member, (staticmethod, classmethod)):
        inner = member.__func__
    elif isinstance(member, property):
        inner = member.fget
    else:
        return None
    marked = getattr(inner, "_pyvelk_command", None) or getattr(inner, "_pyvelk_data_sink", False)
    return inner if marked else None


def _check_signature(cls, attribute, member, kind, arguments):
    # A handler that cannot take its arguments would fail on the first
    # exchange, far from the class that made the mistake.
    try:
        signature = inspect.signature(member)
    except (TypeError, ValueError):
        return
    try:
        signature.bind(None, *([b""] * arguments))
    except TypeError:
        called = "(self, data)" if kind == "data_sink" else "(self, value)" if arguments else "(self)"
        raise TypeError(f"{cls.__name__}.{attribute}{signature} cannot take what {kind} gives: "
                        f"it is called as {attribute}{called}") from None


def numbered(number, module):
    """How messages name the module at this place (from 1) of a bus:
    "module #2 (heater)", or "module #2" for one named after its class."""
    if module.name == type(module).__name__:
        return f"module #{number}"
    return f"module #{number} ({module.name})"


def check_modules(modules):
    """Refuses anything but Module objects, and two modules at one address."""
    first = {}
    for number, module in enumerate(modules, 1):
        if not isinstance(module, Module):
            checks.refuse(f"module #{number}", module, "a Module object, as in Heater(0x07)", TypeError)
        if not all(hasattr(module, attribute) for attribute in _INSTANCE_ATTRIBUTES):
            raise TypeError(f"module #{number} ({type(module).__name__}) has no address, name or faults: "
                            f"its __init__ must call super().__init__(address)")
        if module.address in first:
            earlier = first[module.address]
            raise ValueError(f"{numbered(earlier, modules[earlier - 1])} and {numbered(number, module)} "
                             f"share address 0x{module.address:02x}")
        first[module.address] = number


def check_faults(faults):
    """A module's faults as a list, refused unless each is a `Fault`."""
    if isinstance(faults, (str, bytes, Fault)) or not hasattr(faults, "__iter__"):
        checks.refuse("faults", faults, "a list of Fault", TypeError)
    faults = list(faults)
    for index, fault in enumerate(faults):
        if not isinstance(fault, Fault):
            checks.refuse(f"faults[{index}]", fault, "a Fault, as in Fault('busy')", TypeError)
    return faults


class Module:
    """A module on the bus at one address.

    Commands come from decorated methods (see the module docstring). A module
    takes at most one data sink, since a sendData request carries the block
    length where other requests carry a command id.

    faults: a list of `Fault` that applies to this module's exchanges.

    `self.rng` is a `random.Random` seeded from the bus seed and the address
    when the bus starts (and when it is reset), for noise that repeats under
    the same seed.
    """

    _commands: dict[int, Command] = {}
    _data_sink: str | None = None

    def __init_subclass__(cls, **kwargs: Any) -> None:
        super().__init_subclass__(**kwargs)
        commands = dict(cls._commands)
        data_sink_name = cls._data_sink
        own = {}
        for attribute, member in vars(cls).items():
            wrapped = _wrapped_handler(member)
            if wrapped is not None:
                raise TypeError(f"{cls.__name__}.{attribute}: a {type(member).__name__} over a "
                                f"command decorator; the bus calls a handler as a plain method, "
                                f"so write no @{type(member).__name__} on it")
            marked = getattr(member, "_pyvelk_command", None)
            is_data_sink = getattr(member, "_pyvelk_data_sink", False)
            if (marked is not None or is_data_sink) and (
                    hasattr(Module, attribute) or attribute in _INSTANCE_ATTRIBUTES):
                raise TypeError(f"{cls.__name__}.{attribute} would replace Module.{attribute}; "
                                f"give the handler another name")
            if marked is not None:
                command_id, kind = marked
                _check_signature(cls, attribute, member, kind, HANDLER_ARGUMENTS[kind])
                if command_id in own:
                    raise TypeError(f"{cls.__name__}: {attribute} and {own[command_id]} "
                                    f"both claim command 0x{command_id:02x}")
                own[command_id] = attribute
                commands[command_id] = Command(command_id, kind, attribute)
            if is_data_sink:
                _check_signature(cls, attribute, member, "data_sink", 1)
                if data_sink_name is not None and data_sink_name in vars(cls):
                    raise TypeError(f"{cls.__name__}: more than one data sink")
                data_sink_name = attribute
        cls._commands = commands
        cls._data_sink = data_sink_name

    def __init__(self, address: int, name: str | None = None, faults: Iterable[Fault] = ()) -> None:
        self.address: int = checks.integer("address", address, 0, 0xFF)
        self.name: str = type(self).__name__ if name is None else checks.text("name", name)
        self.faults: list[Fault] = check_faults(faults)
        self.rng = random.Random(f"0/{self.address}/module")

    def lookup_command(self, command_id: int) -> Command | None:
        """The `Command` with this id, or None."""
        return self._commands.get(command_id)

    def accepts_data(self) -> bool:
        return self._data_sink is not None

    def run_ask(self, command: Command) -> int | bytes | Signal:
        """Runs an ask command: its value, or a Signal (HandlerError for anything else)."""
        return checked_answer(self, command.kind, command.id, command.name,
                              getattr(self, command.name)())

    def run_send(self, command: Command, argument: int | None) -> Signal | None:
        """Runs a send command: None (ACK) or a Signal (HandlerError for anything else)."""
        handler = getattr(self, command.name)
        result = handler() if argument is None else handler(argument)
        return checked_answer(self, command.kind, command.id, command.name, result)

    def run_data(self, data: bytes) -> Signal | None:
        """Runs the data sink: None (ACK) or a Signal (HandlerError for anything else)."""
        return checked_answer(self, "data_sink", None, self._data_sink,
                              getattr(self, self._data_sink)(data))

    def describe(self) -> str:
        return f"{self.name}@0x{self.address:02x}"


@dataclasses.dataclass
class CommandSpec:
    """One command of a `StateModule`.

    An ask reads the state value `var` (or the constant `value`) and then adds
    `step` to it, if given. send_byte and send_word store their argument in
    `var`; every send applies `set` (name -> value) and answers `reply` (ACK,
    ACY or ACW; ACK when not given). A key given to a kind it means nothing
    for is refused.
    """

    id: int
    kind: str
    name: str = ""
    var: str | None = None
    value: object = None
    step: int | None = None
    set: dict[str, Any] = dataclasses.field(default_factory=dict)
    reply: Signal | None = None

    def __post_init__(self):
        checks.integer("id", self.id, 0, 0xFF)
        checks.choice("kind", self.kind, tuple(KINDS))
        if not isinstance(self.name, str):
            checks.refuse("name", self.name, "a string", TypeError)
        if self.var is not None:
            checks.text("var", self.var)
        self.name = self.name or self.var or ""
        if not isinstance(self.set, dict):
            checks.refuse("set", self.set, "a table of state name = value", TypeError)
        if self.kind in ASK_KINDS:
            self._check_ask()
        else:
            self._check_send()

    def _check_ask(self):
        kind = self.kind
        if (self.var is None) == (self.value is None):
            raise ValueError("give either var or value (a state value to read or a constant)")
        if self.set:
            checks.meaningless("set", self.set, f"for {kind} (only for send commands)")
        if self.reply is not None:
            checks.meaningless("reply", self.reply, f"for {kind} (only for send commands)")
        if self.step is not None:
            if kind == "ask_data":
                checks.meaningless("step", self.step, "for ask_data (only for ask_byte, ask_word, ask_long)")
            if self.var is None:
                checks.meaningless("step", self.step, "with a constant value (only with var)")
            limit = (1 << (8 * VALUE_WIDTHS[kind])) - 1
            checks.integer("step", self.step, -limit, limit)
        if self.value is not None:
            self.value = check_value(kind, self.value)

    def _check_send(self):
        kind = self.kind
        for key in ("value", "step"):
            if getattr(self, key) is not None:
                checks.meaningless(key, getattr(self, key), f"for {kind} (only for ask commands)")
        if self.var is not None and kind == "send_simple":
            checks.meaningless("var", self.var, "for send_simple, which takes no argument to store; use set")
        for var, value in self.set.items():
            checks.text("set name", var)
            state_value(f"set {var}", value)
        if self.reply is None:
            self.reply = Signal.ACK
        self.reply = check_reply("reply", self.reply)


def check_value(kind, value, key="value"):
    """A literal value for an ask of this kind, range-checked; data becomes bytes."""
    if kind == "ask_data":
        return checks.data(key, value, MAX_ASK_DATA, DATA_LIMIT_REASON)
    values = VALUE_RANGES[kind]
    return checks.integer(key, value, values.start, values.stop - 1)


def check_reply(key, reply):
    """The answer of a send or a data sink: ACK, ACY or ACW."""
    allowed = ", ".join(f"Signal.{signal.name}" for signal in SEND_REPLIES)
    if not isinstance(reply, Signal):
        checks.refuse(key, reply, allowed, TypeError)
    if reply not in SEND_REPLIES:
        checks.refuse(key, reply, allowed)
    return reply


def state_value(key, value):
    """A state value: an int, or data (str as UTF-8, bytes, a list of byte values) as bytes."""
    if isinstance(value, int) and not isinstance(value, bool):
        return value
    if isinstance(value, (str, bytes, bytearray, memoryview, list)):
        return checks.data(key, value)
    checks.refuse(key, value, "an integer or " + checks.DATA, TypeError)


def _cut(kind, value):
    # A value that a send or a step has taken outside the ask's width is cut
    # to it, as a device register of that width would hold it.
    if kind == "ask_data":
        return value
    bits = 8 * VALUE_WIDTHS[kind]
    if kind == "ask_long":
        return (value + (1 << (bits - 1))) % (1 << bits) - (1 << (bits - 1))
    return value % (1 << bits)


# What a StateModule's state may start with; a TypeVar rather than the union
# itself, so that a dict of ints alone is taken as well.
_StateValue = TypeVar("_StateValue", bound=int | str | bytes | bytearray | memoryview | list[int])


class StateModule(Module):
    """A module whose commands read and write named values in `state`.

    state: initial values by name (ints, or str/bytes/lists of bytes for data).
    commands: `CommandSpec` list.
    data: name of the state value that sendData blocks are stored in, if any;
    data_reply: the signal that answers them (ACK when not given).

    Every value is checked against the commands that use it: a number read by
    an ask must lie in its range, data read by ask_data holds at most 31
    bytes, and `set` gives a name the type it has in `state`.
    """

    def __init__(self, address: int, name: str | None = None, *,
                 state: dict[str, _StateValue] | None = None, commands: Iterable[CommandSpec] = (),
                 data: str | None = None, data_reply: Signal | None = None,
                 faults: Iterable[Fault] = ()) -> None:
        super().__init__(address, name, faults)
        state = {} if state is None else state
        if not isinstance(state, dict):
            checks.refuse("state", state, "a table of name = value", TypeError)
        self.state = {}
        for key, value in state.items():
            checks.text("state name", key)
            self.state[key] = state_value(f"state {key}", value)
        if isinstance(commands, (str, bytes, CommandSpec)) or not hasattr(commands, "__iter__"):
            checks.refuse("commands", commands, "a list of CommandSpec", TypeError)
        self.specs = {}
        for index, spec in enumerate(commands):
            if not isinstance(spec, CommandSpec):
                checks.refuse(f"commands[{index}]", spec, "a CommandSpec", TypeError)
            if spec.id in self.specs:
                raise ValueError(f"command 0x{spec.id:02x} given twice")
            self.specs[spec.id] = spec
        self.updates = {spec.id: self._check_spec(spec, state) for spec in self.specs.values()}
        self._check_data(data, data_reply)

    def _check_spec(self, spec, given):
        """Checks the state names and values a command uses; its `set`, as state values."""
        where = f"command 0x{spec.id:02x} ({spec.kind})"
        if spec.var is not None:
            self._check_name(where, "var", spec.var)
            self._check_type(where, "var", spec.var, given[spec.var], spec.kind == "ask_data")
            if spec.kind in ASK_KINDS:
                self._check_read(None, f"state {spec.var}", given[spec.var], spec)
        updates = {}
        for var, value in spec.set.items():
            self._check_name(where, "set", var)
            self._check_type(where, f"set {var}", var, value, isinstance(self.state[var], bytes))
            for reader in self.specs.values():
                if reader.var == var and reader.kind in ASK_KINDS:
                    self._check_read(where, f"set {var}", value, reader)
            updates[var] = state_value(f"set {var}", value)
        return updates

    def _check_name(self, where, key, var):
        if var not in self.state:
            held = f"it holds {', '.join(sorted(self.state))}" if self.state else "it is empty"
            raise ValueError(f"{where}: {key} names {var!r}, which is not in its state ({held})")

    def _check_type(self, where, key, var, value, wants_data):
        converted = state_value(key, value)
        if isinstance(converted, bytes) != wants_data:
            wanted = "data (a string or a list of bytes)" if wants_data else "a number"
            raise ValueError(f"{where}: {key} needs {var!r} to be {wanted}; "
                             f"it is {checks.shown(value)}")

    def _check_read(self, where, key, value, reader):
        """A value that the ask `reader` will answer with must fit it."""
        kind = reader.kind
        block = state_value(key, value)
        if kind == "ask_data":
            if len(block) <= MAX_ASK_DATA:
                return
            allowed = f"at most {MAX_ASK_DATA} bytes{DATA_LIMIT_REASON}"
            given = f"{checks.shown(value)}, {len(block)} bytes long"
        else:
            if block in VALUE_RANGES[kind]:
                return
            allowed = checks.integer_range(VALUE_RANGES[kind].start, VALUE_RANGES[kind].stop - 1)
            given = checks.shown(value)
        prefix = "" if where is None else f"{where}: "
        raise ValueError(f"{prefix}{key} = {given}; allowed: {allowed}, "
                         f"as {kind} 0x{reader.id:02x} reads it")

    def _check_data(self, data, data_reply):
        if data is None:
            if data_reply is not None:
                checks.meaningless("data_reply", data_reply, "without data (a data sink)")
            self.data_var = None
            self.data_reply = None
            return
        checks.text("data", data)
        self._check_name("the data sink", "data", data)
        if not isinstance(self.state[data], bytes):
            raise ValueError(f"the data sink: data needs {data!r} to be data (a string or a list "
                             f"of bytes); it is {checks.shown(self.state[data])}")
        self.data_var = data
        self.data_reply = check_reply("data_reply", Signal.ACK if data_reply is None else data_reply)

    def checked_state(self, name, value):
        """value for the state value name, checked as a bus file's: it must
        fit each ask that reads it."""
        for reader in self.specs.values():
            if reader.var == name and reader.kind in ASK_KINDS:
                self._check_read(self.describe(), f"state {name}", value, reader)
        return value

    def lookup_command(self, command_id):
        spec = self.specs.get(command_id)
        return None if spec is None else Command(spec.id, spec.kind, spec.name)

    def accepts_data(self):
        return self.data_var is not None

    def run_ask(self, command):
        spec = self.specs[command.id]
        if spec.var is None:
            value = spec.value
        else:
            value = self.state[spec.var]
            if spec.step is not None:
                self.state[spec.var] = value + spec.step
            value = _cut(spec.kind, value)
        return checked_answer(self, spec.kind, spec.id, spec.name or "value", value)

    def run_send(self, command, argument):
        spec = self.specs[command.id]
        if spec.var is not None:
            self.state[spec.var] = argument
        self.state.update(self.updates[spec.id])
        return spec.reply

    def run_data(self, data):
        self.state[self.data_var] = bytes(data)
        return self.data_reply
