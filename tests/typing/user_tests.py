"""Type-checked, not run: a user's test file against the emulator, as the
guide writes one, with the fixtures, the marker, Bus and module classes.

scripts/release.sh runs mypy --strict on it against the installed wheel, so
the emulator's py.typed marker must be there and what it marks must check,
its decorators included: assert_type fails where one turns a handler into Any.
"""

from typing import assert_type

import pyvelk
import pytest
from pyvelk_emulator import (Bus, ExchangeRecord, Fault, Module, Signal, ask_data, ask_word,
                             data_sink, send_word)


class Heater(Module):
    def __init__(self, address: int) -> None:
        super().__init__(address)
        self.setpoint = 200
        self.label = b""

    @ask_word(0x20)
    def read_setpoint(self) -> int:
        return self.setpoint

    @send_word(0x21)
    def write_setpoint(self, value: int) -> None:
        self.setpoint = value

    @ask_data(0x27)
    def read_label(self) -> bytes | Signal:
        return self.label or Signal.NOD

    @data_sink
    def take_label(self, data: bytes) -> None:
        self.label = data


def handlers_keep_their_types(heater: Heater) -> None:
    assert_type(heater.read_setpoint(), int)
    assert_type(heater.write_setpoint(250), None)
    assert_type(heater.read_label(), bytes | Signal)
    assert_type(heater.take_label(b"label"), None)


@pytest.mark.pyvelk_bus([Heater(0x07)])
def test_setpoint(pyvelk_bus: str) -> None:
    link = pyvelk.RS485(pyvelk_bus, 115)
    assert link.sendWordCommand(0x07, 0x21, 250) == pyvelk.RS485.DONE
    assert link.askWord(0x07, 0x20) == 250


def test_steering(pyvelk_bus_server: Bus) -> None:
    pyvelk_bus_server.set_faults(0x07, [Fault("busy")])
    assert pyvelk_bus_server.state(0x07)["setpoint"] == 200
    pyvelk_bus_server.add_fault(0x07, Fault("nod", command=0x27))
    pyvelk_bus_server.script(0x07, 0x20, [210, Signal.ACW, Fault("silence")])
    records: list[ExchangeRecord] = pyvelk_bus_server.exchanges(0x07, 0x21)
    assert records[-1].argument == 250
    pyvelk_bus_server.clear_faults(0x07)
    pyvelk_bus_server.reset()


def test_own_bus(tmp_path: str) -> None:
    with Bus([Heater(0x07)], seed=1) as bus:
        # None only while the bus is not running.
        assert bus.path is not None
        link = pyvelk.RS485(bus.path, 115)
        assert link.askWord(0x07, 0x20) == 200
        assert bus.wait_for_request(0x07, 0x20, timeout=1.0).address == 0x07


def exit_code_of_a_run() -> int:
    # The tool's package is typed too.
    from pyvelk_cli.errors import EXIT_DONE

    return EXIT_DONE
