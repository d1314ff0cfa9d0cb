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

from .config import BusConfig, ConfigError, load_bus, parse_bus
from .engine import Engine
from .faults import Fault
from .modules import (CommandSpec, HandlerError, Module, StateModule, ask_byte, ask_data, ask_long,
                      ask_word, data_sink, send_byte, send_simple, send_word)
from .serve import Bus, BusError, LinkError, Pty, serve
from .wire import Signal, crc8, encode_frame

__all__ = [
    "Bus", "BusConfig", "BusError", "CommandSpec", "ConfigError", "Engine", "Fault", "HandlerError", "LinkError",
    "Module", "Pty", "Signal", "StateModule", "ask_byte", "ask_data", "ask_long", "ask_word",
    "crc8", "data_sink", "encode_frame", "load_bus", "parse_bus", "send_byte", "send_simple",
    "send_word", "serve",
]
