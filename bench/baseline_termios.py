"""askWord written by hand on os, termios and select."""

import os
import select
import termios
import tty

from userframe import END, check_reply, decode_frame, encode_frame

END_BYTE = bytes((END,))
REPLY_WAIT = 0.01


class Device:
    def __init__(self, path):
        self.fd = os.open(path, os.O_RDWR | os.O_NOCTTY)
        try:
            attributes = termios.tcgetattr(self.fd)
            tty.cfmakeraw(attributes)
            attributes[2] |= termios.CLOCAL | termios.CREAD
            attributes[4] = attributes[5] = termios.B115200
            attributes[6][termios.VMIN] = 0
            attributes[6][termios.VTIME] = 0
            termios.tcsetattr(self.fd, termios.TCSANOW, attributes)
        except BaseException:
            os.close(self.fd)
            raise

    def close(self):
        os.close(self.fd)

    def exchange(self, payload):
        """Sends one request; returns the reply payload, or raises."""
        termios.tcflush(self.fd, termios.TCIFLUSH)
        os.write(self.fd, encode_frame(payload))
        termios.tcdrain(self.fd)
        raw = b""
        while END not in raw:
            if len(raw) >= 128:
                raise RuntimeError("reply without END")
            readable, _, _ = select.select([self.fd], [], [], REPLY_WAIT)
            if not readable:
                raise TimeoutError("no answer")
            chunk = os.read(self.fd, 128 - len(raw))
            if not chunk:
                raise EOFError("the line hung up")
            raw = (raw + chunk).lstrip(END_BYTE)
        return check_reply(decode_frame(raw))

    def ask_word(self, address, command):
        value = self.exchange(bytes((address & 0xFF, command & 0xFF)))
        if len(value) != 2:
            raise RuntimeError("unexpected reply length")
        return int.from_bytes(value, "little")
