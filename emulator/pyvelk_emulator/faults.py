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

from . import checks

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

# The fault kinds each option is for; given to any other kind, it is refused
# rather than ignored.
OPTION_KINDS = {
    "delay_ms": tuple(DEFAULT_DELAY_MS),
    "chunks": ("chunks",),
    "count": ("noise",),
}
DEFAULT_CHUNKS = 3
DEFAULT_COUNT = 4

# Upper bounds: a delay far past any wait of the host, and pieces and noise
# bytes up to the host's 128-byte frame.
MAX_DELAY_MS = 10_000
MAX_CHUNKS = 128
MAX_COUNT = 128


@dataclasses.dataclass
class Fault:
    """kind: one of KINDS.

    every / probability: when it fires (see the module docstring).
    command: limit it to one command byte.
    delay_ms: wait before the answer (delay, late) or between chunks (chunks).
    chunks: number of pieces the answer is cut into (chunks; default 3).
    count: number of noise bytes ahead of the answer (noise; default 4).
    Each of the three is for the kinds named and refused on any other.
    """

    kind: str
    every: int | None = None
    probability: float | None = None
    command: int | None = None
    delay_ms: float | None = None
    chunks: int | None = None
    count: int | None = None

    def __post_init__(self):
        checks.choice("kind", self.kind, KINDS)
        for option, kinds in OPTION_KINDS.items():
            value = getattr(self, option)
            # A delay of 0 is what every other kind has, so a copy of such a
            # fault (dataclasses.replace) is still accepted.
            if self.kind not in kinds and value is not None and not (option == "delay_ms" and value == 0):
                checks.meaningless(option, value, f"for a {self.kind} fault (only for {', '.join(kinds)})")
        if self.every is not None and self.probability is not None:
            raise ValueError("give every or probability, not both")
        if self.every is None and self.probability is None:
            self.every = 1
        if self.every is not None:
            checks.integer("every", self.every, 1)
        if self.probability is not None:
            self.probability = checks.number("probability", self.probability, 0, 1)
        if self.command is not None:
            checks.integer("command", self.command, 0, 0xFF)
        if self.delay_ms is None:
            self.delay_ms = DEFAULT_DELAY_MS.get(self.kind, 0.0)
        self.delay_ms = checks.number("delay_ms", self.delay_ms, 0, MAX_DELAY_MS, " ms")
        if self.kind == "chunks":
            self.chunks = checks.integer("chunks", DEFAULT_CHUNKS if self.chunks is None else self.chunks,
                                         2, MAX_CHUNKS)
        if self.kind == "noise":
            self.count = checks.integer("count", DEFAULT_COUNT if self.count is None else self.count,
                                        1, MAX_COUNT)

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
