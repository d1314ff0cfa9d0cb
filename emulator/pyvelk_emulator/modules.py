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

An ask handler returns the value (an int, or bytes for ask_data) or a
`Signal` to answer with. A send handler returns None for ACK, or a `Signal`
(ACY, ACW, ...). `StateModule` is the same without code: commands that read
and write named values, as a TOML bus file describes them.
"""

import dataclasses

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

# The most payload a data reply can carry; the host accepts up to 31 bytes.
MAX_REPLY_DATA = 124


@dataclasses.dataclass(frozen=True)
class Command:
    id: int
    kind: str
    name: str


def pack_value(kind, value):
    """Reply payload of an ask: little-endian integers, 24-bit two's complement for longs."""
    if kind == "ask_data":
        data = bytes(value)
        if len(data) > MAX_REPLY_DATA:
            raise ValueError(f"{len(data)} data bytes do not fit a reply (at most {MAX_REPLY_DATA})")
        return data
    width = VALUE_WIDTHS[kind]
    return (int(value) & ((1 << (8 * width)) - 1)).to_bytes(width, "little")


def unpack_argument(kind, argument):
    """Argument of a send command as an unsigned int (None for send_simple)."""
    if kind == "send_simple":
        return None
    return int.from_bytes(argument, "little")


def _check_id(command_id):
    if not 0 <= command_id <= 0xFF:
        raise ValueError(f"command id {command_id} is not a byte")


def _marker(kind):
    def decorator_for(command_id):
        _check_id(command_id)

        def mark(method):
            method._pyvelk_command = (command_id, kind)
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


def data_sink(method):
    """Makes the method take the blocks of sendData: method(self, data: bytes)."""
    method._pyvelk_data_sink = True
    return method


_INSTANCE_ATTRIBUTES = ("address", "name", "faults")


class Module:
    """A module on the bus at one address.

    Commands come from decorated methods (see the module docstring). A module
    takes at most one data sink, since a sendData request carries the block
    length where other requests carry a command id.

    faults: a list of `Fault` that applies to this module's exchanges.
    """

    _commands = {}
    _data_sink = None

    def __init_subclass__(cls, **kwargs):
        super().__init_subclass__(**kwargs)
        commands = dict(cls._commands)
        data_sink_name = cls._data_sink
        own = {}
        for attribute, member in vars(cls).items():
            marked = getattr(member, "_pyvelk_command", None)
            is_data_sink = getattr(member, "_pyvelk_data_sink", False)
            if (marked is not None or is_data_sink) and (
                    hasattr(Module, attribute) or attribute in _INSTANCE_ATTRIBUTES):
                raise TypeError(f"{cls.__name__}.{attribute} would replace Module.{attribute}; "
                                f"give the handler another name")
            if marked is not None:
                command_id, kind = marked
                if command_id in own:
                    raise TypeError(f"{cls.__name__}: {attribute} and {own[command_id]} "
                                    f"both claim command 0x{command_id:02x}")
                own[command_id] = attribute
                commands[command_id] = Command(command_id, kind, attribute)
            if is_data_sink:
                if data_sink_name is not None and data_sink_name in vars(cls):
                    raise TypeError(f"{cls.__name__}: more than one data sink")
                data_sink_name = attribute
        cls._commands = commands
        cls._data_sink = data_sink_name

    def __init__(self, address, name=None, faults=()):
        if not 0 <= address <= 0xFF:
            raise ValueError(f"address {address} is not a byte")
        self.address = address
        self.name = name or type(self).__name__
        self.faults = list(faults)

    def lookup_command(self, command_id):
        """The `Command` with this id, or None."""
        return self._commands.get(command_id)

    def accepts_data(self):
        return self._data_sink is not None

    def run_ask(self, command):
        """Runs an ask command: its value, or a Signal."""
        return getattr(self, command.name)()

    def run_send(self, command, argument):
        """Runs a send command: None (ACK) or a Signal."""
        handler = getattr(self, command.name)
        return handler() if argument is None else handler(argument)

    def run_data(self, data):
        """Runs the data sink: None (ACK) or a Signal."""
        return getattr(self, self._data_sink)(data)

    def describe(self):
        return f"{self.name}@0x{self.address:02x}"


@dataclasses.dataclass
class CommandSpec:
    """One command of a `StateModule`.

    An ask reads the state value `var` (or the constant `value`) and then adds
    `step` to it, if given. send_byte and send_word store their argument in
    `var`; every send applies `set` (name -> value) and answers `reply`.
    """

    id: int
    kind: str
    name: str = ""
    var: str | None = None
    value: object = None
    step: int | None = None
    set: dict = dataclasses.field(default_factory=dict)
    reply: Signal = Signal.ACK

    def __post_init__(self):
        _check_id(self.id)
        if self.kind not in KINDS:
            raise ValueError(f"unknown command kind {self.kind!r} (one of {', '.join(KINDS)})")
        self.name = self.name or self.var or ""
        self.reply = Signal(self.reply)
        if self.kind in ASK_KINDS:
            if (self.var is None) == (self.value is None):
                raise ValueError(f"{self.kind} 0x{self.id:02x}: give either var or value")
            if self.set or self.reply != Signal.ACK:
                raise ValueError(f"{self.kind} 0x{self.id:02x}: set and reply are for send commands")
            if self.step is not None and self.kind == "ask_data":
                raise ValueError(f"ask_data 0x{self.id:02x}: step is for numbers")
            if self.value is not None:
                self.value = check_value(self.kind, self.value)
        else:
            if self.value is not None or self.step is not None:
                raise ValueError(f"{self.kind} 0x{self.id:02x}: value and step are for ask commands")
            if self.var is not None and self.kind == "send_simple":
                raise ValueError(f"send_simple 0x{self.id:02x} takes no argument to store; use set")
            if self.reply not in SEND_REPLIES:
                raise ValueError(f"{self.kind} 0x{self.id:02x}: reply is one of ACK, ACY, ACW")


def check_value(kind, value):
    """A literal value for an ask of this kind, range-checked; strings become UTF-8 data."""
    if kind == "ask_data":
        data = value.encode() if isinstance(value, str) else bytes(value)
        if len(data) > MAX_REPLY_DATA:
            raise ValueError(f"{len(data)} data bytes do not fit a reply (at most {MAX_REPLY_DATA})")
        return data
    if isinstance(value, bool) or not isinstance(value, int) or value not in VALUE_RANGES[kind]:
        allowed = VALUE_RANGES[kind]
        raise ValueError(f"{kind} value {value!r} is outside {allowed.start}..{allowed.stop - 1}")
    return value


class StateModule(Module):
    """A module whose commands read and write named values in `state`.

    state: initial values by name (ints, or bytes/str for data).
    commands: `CommandSpec` list.
    data: name of the state value that sendData blocks are stored in, if any;
    data_reply: the signal that answers them.
    """

    def __init__(self, address, name=None, *, state=None, commands=(), data=None,
                 data_reply=Signal.ACK, faults=()):
        super().__init__(address, name, faults)
        self.state = {key: value.encode() if isinstance(value, str) else value
                      for key, value in (state or {}).items()}
        self.specs = {}
        for spec in commands:
            if spec.id in self.specs:
                raise ValueError(f"{self.name}: command 0x{spec.id:02x} given twice")
            used = ([spec.var] if spec.var else []) + list(spec.set)
            for var in used:
                if var not in self.state:
                    raise ValueError(f"{self.name}: command 0x{spec.id:02x} uses {var!r}, "
                                     f"which is not in its state")
            if spec.var is not None:
                self._check_type(spec.var, bytes if spec.kind == "ask_data" else int,
                                 f"command 0x{spec.id:02x} ({spec.kind})")
            self.specs[spec.id] = spec
        if data is not None:
            if data not in self.state:
                raise ValueError(f"{self.name}: data value {data!r} is not in its state")
            self._check_type(data, bytes, "the data sink")
        self.data_var = data
        self.data_reply = Signal(data_reply)
        if self.data_reply not in SEND_REPLIES:
            raise ValueError(f"{self.name}: data_reply is one of ACK, ACY, ACW")

    def _check_type(self, var, wanted, user):
        value = self.state[var]
        if isinstance(value, bool) or not isinstance(value, wanted):
            kind = "a number" if wanted is int else "data (a string or a list of bytes)"
            raise ValueError(f"{self.name}: {user} needs {var!r} to be {kind}")

    def lookup_command(self, command_id):
        spec = self.specs.get(command_id)
        return None if spec is None else Command(spec.id, spec.kind, spec.name)

    def accepts_data(self):
        return self.data_var is not None

    def run_ask(self, command):
        spec = self.specs[command.id]
        if spec.var is None:
            return spec.value
        value = self.state[spec.var]
        if spec.step is not None:
            self.state[spec.var] = value + spec.step
        return value

    def run_send(self, command, argument):
        spec = self.specs[command.id]
        if spec.var is not None:
            self.state[spec.var] = argument
        self.state.update(spec.set)
        return spec.reply

    def run_data(self, data):
        self.state[self.data_var] = bytes(data)
        return self.data_reply
