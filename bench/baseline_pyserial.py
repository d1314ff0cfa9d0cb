"""askWord written by hand on pyserial, the way a user of the bus would."""

import serial

from userframe import END, check_reply, decode_frame, encode_frame

END_BYTE = bytes((END,))


class Device:
    def __init__(self, path, baudrate=115200):
        self.port = serial.Serial(path, baudrate, timeout=0.01)

    def close(self):
        self.port.close()

    def exchange(self, payload):
        """Sends one request; returns the reply payload, or raises."""
        self.port.reset_input_buffer()
        self.port.write(encode_frame(payload))
        self.port.flush()
        raw = END_BYTE
        while raw == END_BYTE:  # an END alone only separates frames
            raw = self.port.read_until(END_BYTE)
        if not raw.endswith(END_BYTE):
            raise TimeoutError("no answer")
        return check_reply(decode_frame(raw))

    def ask_word(self, address, command):
        value = self.exchange(bytes((address & 0xFF, command & 0xFF)))
        if len(value) != 2:
            raise RuntimeError("unexpected reply length")
        return int.from_bytes(value, "little")
