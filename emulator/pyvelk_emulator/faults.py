"""Faults a module can be told to make, and when it makes them.

A fault applies to every exchange addressed to its module, or, with
`command`, to the requests whose command byte (the block length, for
sendData) is that value. It fires on every `every`-th exchange in its scope
(1, the default, is every time), or with a `probability` drawn from a
generator seeded by the bus seed, the module address and the fault's place in
the list, so a run repeats exactly under the same seed and the same traffic.
Of several faults that fire on one exchange, the first in the list is made.
"""

import dataclasses
import random

# Faults that replace the answer; the command is not carried out.
REPLACING = {
    "silence": None,
    "busy": "ACW",
    "nod": "NOD",
    "nak": "NAK",
    "col": "COL",
}

# Faults that spoil how the answer travels; the command is carried out.
TRANSPORT = ("delay", "chunks", "bad_crc", "noise", "echo", "overrun", "late")

KINDS = (*REPLACING, *TRANSPORT)

# Defaults, in milliseconds: a delay and chunk gaps the host's 10 ms wait
# absorbs, and a late answer well past it.
DEFAULT_DELAY_MS = {"delay": 2.0, "chunks": 2.0, "late": 30.0}


@dataclasses.dataclass
class Fault:
    """kind: one of KINDS.

    every / probability: when it fires (see the module docstring).
    command: limit it to one command byte.
    delay_ms: wait before the answer (delay, late) or between chunks (chunks).
    chunks: number of pieces the answer is cut into (chunks).
    count: number of noise bytes ahead of the answer (noise).
    """

    kind: str
    every: int | None = None
    probability: float | None = None
    command: int | None = None
    delay_ms: float | None = None
    chunks: int = 3
    count: int = 4

    def __post_init__(self):
        if self.kind not in KINDS:
            raise ValueError(f"unknown fault {self.kind!r} (one of {', '.join(KINDS)})")
        if self.every is not None and self.probability is not None:
            raise ValueError(f"fault {self.kind}: give every or probability, not both")
        if self.every is None and self.probability is None:
            self.every = 1
        if self.every is not None and (isinstance(self.every, bool) or self.every < 1):
            raise ValueError(f"fault {self.kind}: every must be 1 or more")
        if self.probability is not None and not 0.0 <= self.probability <= 1.0:
            raise ValueError(f"fault {self.kind}: probability must lie in 0..1")
        if self.command is not None and not 0 <= self.command <= 0xFF:
            raise ValueError(f"fault {self.kind}: command {self.command} is not a byte")
        if self.delay_ms is None:
            self.delay_ms = DEFAULT_DELAY_MS.get(self.kind, 0.0)
        if self.delay_ms < 0:
            raise ValueError(f"fault {self.kind}: delay_ms must not be negative")
        if self.chunks < 2:
            raise ValueError(f"fault {self.kind}: chunks must be 2 or more")
        if self.count < 1:
            raise ValueError(f"fault {self.kind}: count must be 1 or more")

    def describe(self):
        if self.kind in ("delay", "late"):
            return f"{self.kind} {self.delay_ms:g}ms"
        if self.kind == "chunks":
            return f"chunks {self.chunks}x{self.delay_ms:g}ms"
        if self.kind == "noise":
            return f"noise {self.count}"
        return self.kind


class FaultTrigger:
    """The running state of one fault: its exchange counter and its generators.

    When it fires and the bytes it makes (noise, overrun) come from separate
    generators, so that when it fires can be replayed from the seed alone.
    """

    def __init__(self, fault, seed, address, index):
        self.fault = fault
        self.seen = 0
        self.firing = random.Random(f"{seed}/{address}/{index}")
        self.content = random.Random(f"{seed}/{address}/{index}/content")

    def applies_to(self, command_byte):
        return self.fault.command is None or self.fault.command == command_byte

    def fires(self):
        self.seen += 1
        if self.fault.probability is not None:
            return self.firing.random() < self.fault.probability
        return self.seen % self.fault.every == 0
