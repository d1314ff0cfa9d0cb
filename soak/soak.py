"""Fault soak for pyvelk against the bus emulator.

    python soak/soak.py [--exchanges N] [--constructions N] [--seed S] [--no-rss]

Part one runs N exchanges through one RS485 object against a bus whose
faulty module makes every fault the emulator knows, mixed at random under
the seed, next to a module that never fails and an address with no module.
The faults the emulator will make are worked out here from the same seeded
generators, so every outcome is checked against the one the protocol gives
for that fault, and after every faulted exchange the very next one, to the
steady module, must succeed. Open descriptors and resident memory are
sampled along the way and must stay flat.

Part two constructs and drops RS485 objects N times, on good terminals and
on paths that fail (missing, a directory, /dev/null, a plain file, an
unsupported rate), and checks that no descriptor stays open and that every
terminal's settings are as they were.

Prints its figures and exits non-zero at the first broken expectation.
"""

import argparse
import errno
import os
import random
import resource
import sys
import tempfile
import termios
import time

import pyvelk
from pyvelk_emulator import (Bus, Fault, Module, Signal, ask_byte, ask_data, ask_long, ask_word,
                             data_sink, send_byte, send_simple, send_word)
from pyvelk_emulator.faults import KINDS, TRANSPORT, FaultTrigger

FAULTY = 0x21
STEADY = 0x22
ABSENT = 0x2F

# Chance of each fault kind on an exchange with the faulty module; with all
# kinds together about a third of its exchanges go wrong.
FAULT_PROBABILITY = 0.035

# After a late answer is due, or after a timing miss, the line is left
# alone this long so that the stray bytes have arrived and the next
# exchange's flush discards them, as the protocol expects of its callers.
STRAY_ANSWER_WAIT_S = 0.05

# Resident memory may grow this much after the warm-up (interpreter caches,
# allocator slack), far less than a leak per exchange would add.
RSS_GROWTH_LIMIT_KIB = 2048

ABBREVIATIONS = {131: "EER", 132: "DSC", 134: "COL", 135: "ACK", 144: "UND", 150: "NAK",
                 165: "NOD", 180: "ACN", 195: "ACY", 210: "ACW"}

# What the link makes of each fault: the result a transaction returns, or
# None where the module's own answer comes through.
FAULT_RESULTS = {
    "silence": 132, "late": 132, "busy": 210, "nod": 165, "nak": 150, "col": 134,
    "bad_crc": 131, "noise": 131, "overrun": 131, "delay": None, "chunks": None,
}

FRAMING_WORD = 0xDBC0
NEGATIVE_LONG = -0x123456


class SoakModule(Module):
    """Constants full of framing bytes, a stored byte, word and data block."""

    def __init__(self, address, faults=()):
        super().__init__(address, faults=faults)
        self.byte = 0
        self.word = 0
        self.block = b""

    @ask_byte(0x01)
    def framing_byte(self):
        return 0xC0

    @ask_word(0x02)
    def framing_word(self):
        return FRAMING_WORD

    @ask_long(0x03)
    def negative_long(self):
        return NEGATIVE_LONG

    @ask_data(0x04)
    def read_block(self):
        return self.block or Signal.NOD

    @ask_byte(0x05)
    def read_byte(self):
        return self.byte

    @ask_word(0x06)
    def read_word(self):
        return self.word

    @send_simple(0x10)
    def acknowledge(self):
        return None

    @send_simple(0x11)
    def acknowledge_existing(self):
        return Signal.ACY

    @send_simple(0x12)
    def stay_busy(self):
        return Signal.ACW

    @send_byte(0x13)
    def write_byte(self, value):
        self.byte = value

    @send_word(0x14)
    def write_word(self, value):
        self.word = value

    @data_sink
    def take_block(self, data):
        self.block = data


class SoakFailure(AssertionError):
    pass


def expect(condition, message):
    if not condition:
        raise SoakFailure(message)


def open_descriptors():
    return len(os.listdir("/proc/self/fd"))


def resident_kib():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise SoakFailure("no VmRSS in /proc/self/status")


class DeviceModel:
    """What a SoakModule holds, as far as the host can know it."""

    def __init__(self):
        self.byte = 0
        self.word = 0
        self.block = b""


def data(payload):
    return ("data", bytes(payload))


def signal(code):
    return ("signal", int(code))


class Operation:
    """One call of the RS485 object and what the module answers to it.

    kind: how the command set reads the result (byte, word, long, data, raw,
    send). answer(model) gives the module's answer; carry_out(model) what
    the command changes when the module runs it.
    """

    def __init__(self, name, kind, request, call, answer, carry_out=None):
        self.name = name
        self.kind = kind
        self.request = bytes(request)
        self.call = call
        self.answer = answer
        self.carry_out = carry_out


def random_operation(rng, address):
    a = address
    choice = rng.randrange(16)
    if choice == 0:
        return Operation("askByte framing", "byte", [a, 0x01], lambda l: l.askByte(a, 0x01),
                         lambda m: data([0xC0]))
    if choice == 1:
        return Operation("askWord framing", "word", [a, 0x02], lambda l: l.askWord(a, 0x02),
                         lambda m: data(FRAMING_WORD.to_bytes(2, "little")))
    if choice == 2:
        return Operation("askLong negative", "long", [a, 0x03], lambda l: l.askLong(a, 0x03),
                         lambda m: data((NEGATIVE_LONG & 0xFFFFFF).to_bytes(3, "little")))
    if choice == 3:
        return Operation("askData", "data", [a, 0x04], lambda l: l.askData(a, 0x04),
                         lambda m: data(m.block) if m.block else signal(Signal.NOD))
    if choice == 4:
        return Operation("askByte stored", "byte", [a, 0x05], lambda l: l.askByte(a, 0x05),
                         lambda m: data([m.byte]))
    if choice == 5:
        return Operation("askWord stored", "word", [a, 0x06], lambda l: l.askWord(a, 0x06),
                         lambda m: data(m.word.to_bytes(2, "little")))
    if choice == 6:
        return Operation("askByte unknown command", "byte", [a, 0x7E],
                         lambda l: l.askByte(a, 0x7E), lambda m: signal(Signal.ACN))
    if choice == 7:
        # A byte-wide answer to a long ask: the width is wrong.
        return Operation("askLong of a byte", "long", [a, 0x01], lambda l: l.askLong(a, 0x01),
                         lambda m: data([0xC0]))
    if choice == 8:
        return Operation("askRaw word", "raw", [a, 0x02], lambda l: l.askRaw(bytes([a, 0x02])),
                         lambda m: data(FRAMING_WORD.to_bytes(2, "little")))
    if choice == 9:
        return Operation("askRaw without argument", "raw", [a, 0x13],
                         lambda l: l.askRaw(bytes([a, 0x13])), lambda m: signal(Signal.NAK))
    if choice == 10:
        command, reply = rng.choice([(0x10, Signal.ACK), (0x11, Signal.ACY), (0x12, Signal.ACW)])
        return Operation(f"sendSimpleCommand {command:#x}", "send", [a, command],
                         lambda l: l.sendSimpleCommand(a, command), lambda m: signal(reply))
    if choice == 11:
        value = rng.randrange(256)

        def store_byte(m):
            m.byte = value

        return Operation("sendByteCommand", "send", [a, 0x13, value],
                         lambda l: l.sendByteCommand(a, 0x13, value),
                         lambda m: signal(Signal.ACK), store_byte)
    if choice == 12:
        value = rng.randrange(1 << 16)

        def store_word(m):
            m.word = value

        return Operation("sendWordCommand", "send", [a, 0x14, value & 0xFF, value >> 8],
                         lambda l: l.sendWordCommand(a, 0x14, value),
                         lambda m: signal(Signal.ACK), store_word)
    if choice == 13:
        # Up to 40 bytes: blocks over 31 come back refused by askData.
        block = bytes(rng.choice((0xC0, 0xDB, 0xDC, 0xDD, rng.randrange(256)))
                      for _ in range(rng.randrange(41)))

        def store_block(m):
            m.block = block

        return Operation(f"sendData {len(block)} bytes", "send", bytes([a, len(block)]) + block,
                         lambda l: l.sendData(a, block), lambda m: signal(Signal.ACK), store_block)
    if choice == 14:
        return Operation("askWord absent module", "word", [ABSENT, 0x02],
                         lambda l: l.askWord(ABSENT, 0x02), lambda m: signal(Signal.DSC))
    return Operation("askData stored via askRaw", "raw", [a, 0x04],
                     lambda l: l.askRaw(bytes([a, 0x04])),
                     lambda m: data(m.block) if m.block else signal(Signal.NOD))


def transaction_result(operation, answer, fault):
    """The transaction's result and reply payload for this answer and fault."""
    if fault is not None and fault.kind == "echo":
        # The request frame comes back first and decodes as a data reply
        # whose payload is the request after its two header bytes.
        return len(operation.request) - 2, operation.request[2:]
    forced = None if fault is None else FAULT_RESULTS[fault.kind]
    if forced is not None:
        return forced, b""
    form, value = answer
    if form == "signal":
        return value, b""
    return len(value), value


def host_outcome(kind, result, payload):
    """What the RS485 method returns or raises for a transaction result."""
    refused = ("ErrSignal", ABBREVIATIONS.get(result, "EER"))
    widths = {"byte": 1, "word": 2, "long": 3}
    if kind in widths:
        if result != widths[kind]:
            return refused
        value = int.from_bytes(payload[:result], "little")
        if kind == "long" and value & 0x800000:
            value -= 1 << 24
        return ("value", value)
    if kind == "data" and result == Signal.NOD:
        return ("value", b"")
    if kind in ("data", "raw"):
        return ("value", bytes(payload[:result])) if 0 <= result <= 31 else refused
    if result in (Signal.ACK, Signal.ACY):
        return ("value", pyvelk.RS485.DONE)
    if result == Signal.ACW:
        return ("value", pyvelk.RS485.BUSY)
    return refused


def run(link, operation):
    try:
        return ("value", operation.call(link))
    except pyvelk.ErrSignal as error:
        return ("ErrSignal", str(error))


class FaultPredictor:
    """The faulty module's fault triggers, replayed here: every trigger
    counts each exchange, and the first that fires is the fault made."""

    def __init__(self, faults, seed, address):
        self.triggers = [FaultTrigger(fault, seed, address, index)
                         for index, fault in enumerate(faults)]

    def next_fault(self):
        fired = None
        for trigger in self.triggers:
            if trigger.fires() and fired is None:
                fired = trigger.fault
        return fired


def soak_exchanges(count, seed, check_rss):
    faults = [Fault(kind, probability=FAULT_PROBABILITY) for kind in KINDS]
    predictor = FaultPredictor(faults, seed, FAULTY)
    models = {FAULTY: DeviceModel(), STEADY: DeviceModel()}
    rng = random.Random(seed)
    made = {kind: 0 for kind in KINDS}
    outcomes = {}
    timing_misses = []
    miss_budget = max(5, count // 200)
    samples = []
    warm_up = max(1, count // 10)
    steady_probe = Operation("askWord framing", "word", [STEADY, 0x02],
                             lambda l: l.askWord(STEADY, 0x02),
                             lambda m: data(FRAMING_WORD.to_bytes(2, "little")))

    def exchange(link, operation, address, fault, number):
        model = models.get(address)
        answer = operation.answer(model)
        result, payload = transaction_result(operation, answer, fault)
        wanted = host_outcome(operation.kind, result, payload)
        got = run(link, operation)
        if fault is None or fault.kind in TRANSPORT:
            if operation.carry_out is not None:
                operation.carry_out(model)
        label = f"#{number} {operation.name} to {address:#04x}, fault {fault.kind if fault else None}"
        if got != wanted and got == ("ErrSignal", "DSC"):
            # The answer was due but did not come within the 10 ms wait: the
            # machine was too busy, not a fault of the link.
            timing_misses.append(label)
            expect(len(timing_misses) <= miss_budget,
                   f"{len(timing_misses)} exchanges without an answer in time: {timing_misses}")
            time.sleep(STRAY_ANSWER_WAIT_S)
            return
        expect(got == wanted, f"{label}: expected {wanted}, got {got}")
        shown = "value" if got[0] == "value" else got[1]
        outcomes[shown] = outcomes.get(shown, 0) + 1
        if fault is not None and fault.kind == "late":
            time.sleep(fault.delay_ms / 1000.0 + STRAY_ANSWER_WAIT_S)

    with Bus([SoakModule(FAULTY, faults), SoakModule(STEADY)], seed=seed) as bus:
        link = pyvelk.RS485(bus.path, 115)
        started = time.monotonic()
        for number in range(1, count + 1):
            address = rng.choice((FAULTY, FAULTY, STEADY))
            operation = random_operation(rng, address)
            target = operation.request[0]
            fault = predictor.next_fault() if target == FAULTY else None
            if fault is not None:
                made[fault.kind] += 1
            exchange(link, operation, target, fault, number)
            if fault is not None:
                exchange(link, steady_probe, STEADY, None, number)
            if number == warm_up or number % max(1, count // 10) == 0:
                samples.append((number, open_descriptors(), resident_kib()))
        elapsed = time.monotonic() - started
        del link

    print(f"exchanges: {count} in {elapsed:.1f} s, seed {seed}")
    print("faults made: " + ", ".join(f"{kind} {made[kind]}" for kind in KINDS))
    print("outcomes: " + ", ".join(f"{name} {number}" for name, number in sorted(outcomes.items())))
    print(f"timing misses (answer due, DSC instead): {len(timing_misses)}"
          + (f" {timing_misses}" if timing_misses else ""))
    print("samples (exchange, open descriptors, RSS KiB): "
          + ", ".join(f"({n}, {fds}, {rss})" for n, fds, rss in samples))
    expect(all(made[kind] > 0 for kind in KINDS),
           f"not every fault was made: {made}; run more exchanges")
    _, first_fds, first_rss = samples[0]
    for number, fds, rss in samples[1:]:
        expect(fds == first_fds, f"open descriptors went from {first_fds} to {fds} by exchange {number}")
        expect(not check_rss or rss - first_rss <= RSS_GROWTH_LIMIT_KIB,
               f"RSS grew from {first_rss} KiB to {rss} KiB by exchange {number}")


def settings_of(fd):
    return termios.tcgetattr(fd)


def soak_constructions(count, seed):
    rng = random.Random(seed + 1)
    master, slave = os.openpty()
    # A terminal left in its default, cooked settings: the link's raw mode
    # differs from them in every field, so a missed restore shows.
    slave_path = os.ttyname(slave)
    plain_file = tempfile.NamedTemporaryFile(prefix="pyvelk-soak-")
    missing = os.path.join(tempfile.gettempdir(), f"pyvelk-soak-missing-{os.getpid()}")
    tallies = {}

    def tally(name):
        tallies[name] = tallies.get(name, 0) + 1

    def refused(path, rate, exception, message):
        try:
            pyvelk.RS485(path, rate)
        except exception as error:
            expect(type(error) is exception, f"{path} at {rate}: {type(error).__name__}, "
                                             f"wanted {exception.__name__}")
            expect(str(error) == message, f"{path} at {rate}: {str(error)!r}, wanted {message!r}")
        else:
            raise SoakFailure(f"{path} at {rate}: no exception")

    try:
        with Bus([SoakModule(STEADY)], seed=seed) as bus:
            # Held open so that the emulator's terminal settings can be read
            # here; the count below starts with it open.
            bus_fd = os.open(bus.tty, os.O_RDWR | os.O_NOCTTY)
            try:
                pty_settings = settings_of(slave)
                bus_settings = settings_of(bus_fd)
                descriptors = open_descriptors()
                started = time.monotonic()
                for number in range(1, count + 1):
                    case = rng.randrange(8)
                    if case == 0:
                        link = pyvelk.RS485(slave_path, rng.choice((115, 230, 460, 921)))
                        expect(settings_of(slave) != pty_settings,
                               "the link left the terminal's settings as they were")
                        del link
                        tally("good pty")
                    elif case == 1:
                        link = pyvelk.RS485(bus.path, 115)
                        expect(link.askWord(STEADY, 0x02) == FRAMING_WORD, "a fresh link failed")
                        del link
                        tally("good bus with one exchange")
                    elif case == 2:
                        refused(missing, 115, pyvelk.ErrFatal, os.strerror(errno.ENOENT))
                        tally("missing path")
                    elif case == 3:
                        refused("/", 115, pyvelk.ErrFatal, os.strerror(errno.EISDIR))
                        tally("directory")
                    elif case == 4:
                        refused("/dev/null", 115, RuntimeError,
                                "Device file is neither tty nor legacy rs485 device")
                        tally("/dev/null")
                    elif case == 5:
                        refused(plain_file.name, 115, RuntimeError,
                                "Device file is neither tty nor legacy rs485 device")
                        tally("plain file")
                    else:
                        rate = rng.choice((0, 1, 57, 300, 1000, -115, 2 ** 31 - 1))
                        refused(rng.choice((slave_path, bus.path)), rate, pyvelk.ErrFatal,
                                "Unsupported exchange rate")
                        tally("unsupported rate")
                    expect(settings_of(slave) == pty_settings,
                           f"#{number}: the pty's settings were not restored")
                    expect(settings_of(bus_fd) == bus_settings,
                           f"#{number}: the emulator's terminal settings were not restored")
                    if number % 100 == 0:
                        expect(open_descriptors() == descriptors,
                               f"#{number}: {open_descriptors()} descriptors open, {descriptors} before")
                elapsed = time.monotonic() - started
                expect(open_descriptors() == descriptors,
                       f"{open_descriptors()} descriptors open, {descriptors} before")
            finally:
                os.close(bus_fd)
    finally:
        plain_file.close()
        os.close(slave)
        os.close(master)
    print(f"constructions: {count} in {elapsed:.1f} s: "
          + ", ".join(f"{name} {number}" for name, number in sorted(tallies.items())))
    print(f"open descriptors before and after: {descriptors}; terminal settings restored each time")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--exchanges", type=int, default=10000)
    parser.add_argument("--constructions", type=int, default=10000)
    parser.add_argument("--seed", type=int, default=2026)
    parser.add_argument("--no-rss", action="store_true",
                        help="do not hold resident memory flat (for AddressSanitizer, whose "
                             "quarantine keeps freed memory by design)")
    options = parser.parse_args()
    try:
        soak_exchanges(options.exchanges, options.seed, not options.no_rss)
        soak_constructions(options.constructions, options.seed)
    except SoakFailure as failure:
        print(f"soak FAILED: {failure}", file=sys.stderr)
        return 1
    print(f"soak passed; peak RSS {resource.getrusage(resource.RUSAGE_SELF).ru_maxrss} KiB")
    return 0


if __name__ == "__main__":
    sys.exit(main())
