"""The nine operations of a bus link, as the service and its client both see
them: their parameters, the width each integer has on the wire, and the
request payload each one sends.

The HTTP and WebSocket API carry wire values only (an address 0..255, an
argument within its width, blocks as hex), so a request out of range is
refused before it reaches the line. The client narrows Python's integers to
those values the way the module does (the low bits of each).
"""

from __future__ import annotations

import dataclasses


@dataclasses.dataclass(frozen=True)
class Operation:
    name: str
    parameters: tuple[str, ...]        # in call order
    returns: str                      # "int" or "bytes"
    argument_bits: int = 0            # width of "argument", for the two send commands

    @property
    def is_send(self) -> bool:
        return self.name.startswith("send")

    def payload(self, values: dict) -> bytes:
        """The request payload this call puts on the line (before its checksum)."""
        if self.name == "askRaw":
            return values["bytes"]
        if self.name == "sendData":
            return bytes([values["address"], len(values["bytes"])]) + values["bytes"]
        head = bytes([values["address"], values["command"]])
        if self.argument_bits:
            return head + values["argument"].to_bytes(self.argument_bits // 8, "little")
        return head


OPERATIONS: dict[str, Operation] = {op.name: op for op in (
    Operation("askByte", ("address", "command"), "int"),
    Operation("askWord", ("address", "command"), "int"),
    Operation("askLong", ("address", "command"), "int"),
    Operation("askData", ("address", "command"), "bytes"),
    Operation("askRaw", ("bytes",), "bytes"),
    Operation("sendSimpleCommand", ("address", "command"), "int"),
    Operation("sendByteCommand", ("address", "command", "argument"), "int", 8),
    Operation("sendWordCommand", ("address", "command", "argument"), "int", 16),
    Operation("sendData", ("address", "bytes"), "int"),
)}

# What a send's result code means, for people reading the API's answers.
RESULT_NAMES = {0: "DONE", 1: "BUSY", 2: "NONE"}

# Polled values name their kind as the pyvelk tool's --as does.
ASK_KINDS = {"byte": "askByte", "word": "askWord", "long": "askLong", "data": "askData"}
