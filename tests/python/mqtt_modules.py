"""Bus modules for the MQTT bridge's tests, at the top of a helper module so
that the emulator's process can import them."""

from pyvelk_emulator import Module, ask_word, send_simple, send_word


class Heater(Module):
    """A heater that keeps every setpoint written to it, in order, so that a
    test sees a set carried out twice or not at all."""

    def __init__(self, address, **options):
        super().__init__(address, **options)
        self.temperature = 215
        self.setpoint = 200
        self.writes = []
        self.starts = 0

    @ask_word(0x10)
    def read_temperature(self):
        return self.temperature

    @ask_word(0x20)
    def read_setpoint(self):
        return self.setpoint

    @send_word(0x21)
    def write_setpoint(self, value):
        self.setpoint = value
        self.writes.append(value)

    @send_simple(0x22)
    def start(self):
        self.starts += 1
