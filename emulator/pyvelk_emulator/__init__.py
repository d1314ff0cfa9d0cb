"""A bus emulator for pyvelk: simulated bus modules on a pseudo-terminal.

    from pyvelk_emulator import Bus, Module, ask_word, send_word

    class Heater(Module):
        setpoint = 200

        @ask_word(0x20)
        def read_setpoint(self):
            return self.setpoint

        @send_word(0x21)
        def write_setpoint(self, value):
            self.setpoint = value

    with Bus([Heater(0x07)]) as bus:
        link = pyvelk.RS485(bus.path, 115)
        bus.set_faults(0x07, [Fault("busy")])   # steered while it runs
        assert bus.state(0x07)["setpoint"] == 200

A handler that raises, or a bus process that dies, is raised as `BusError`
in the test process by the next call on the bus (at the latest by `stop()`).
"""

import importlib

# Where each public name lives. They are imported when first used, so that
# importing the package (as pytest does for the plugin, in every run) costs
# next to nothing.
_NAMES = {
    "config": ("BusConfig", "ConfigError", "load_bus", "parse_bus"),
    "engine": ("Engine",),
    "faults": ("Fault",),
    "modules": ("CommandSpec", "HandlerError", "Module", "StateModule", "ask_byte", "ask_data",
                "ask_long", "ask_word", "data_sink", "send_byte", "send_simple", "send_word"),
    "bus": ("Bus",),
    "bus_process": ("BusError",),
    "pty": ("LinkError", "Pty"),
    "trace": ("ExchangeRecord",),
    "wire_loop": ("serve",),
    "wire": ("Signal", "crc8", "encode_frame"),
}
_HOMES = {name: module for module, names in _NAMES.items() for name in names}

__all__ = sorted([*_HOMES, "__version__"])

# A type checker reads the names from their homes; at run time they are
# imported by __getattr__ (no import of typing either, for the same cost).
TYPE_CHECKING = False
if TYPE_CHECKING:
    from .config import BusConfig as BusConfig, ConfigError as ConfigError
    from .config import load_bus as load_bus, parse_bus as parse_bus
    from .engine import Engine as Engine
    from .faults import Fault as Fault
    from .modules import CommandSpec as CommandSpec, HandlerError as HandlerError
    from .modules import Module as Module, StateModule as StateModule
    from .modules import ask_byte as ask_byte, ask_data as ask_data, ask_long as ask_long
    from .modules import ask_word as ask_word, data_sink as data_sink, send_byte as send_byte
    from .modules import send_simple as send_simple, send_word as send_word
    from .bus import Bus as Bus
    from .bus_process import BusError as BusError
    from .pty import LinkError as LinkError, Pty as Pty
    from .trace import ExchangeRecord as ExchangeRecord
    from .wire_loop import serve as serve
    from .wire import Signal as Signal, crc8 as crc8, encode_frame as encode_frame

    __version__: str
else:
    def __getattr__(name):
        if name == "__version__":
            from importlib.metadata import version

            value = version("pyvelk")
        elif name in _HOMES:
            value = getattr(importlib.import_module(f".{_HOMES[name]}", __name__), name)
        else:
            raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
        globals()[name] = value
        return value


def __dir__() -> list[str]:
    return sorted({*globals(), *__all__})
