"""The emulator without a tty: request decoding, fault triggers and seeds,
bus files. The answers themselves are checked through pyvelk in
test_emulator.py."""

from pathlib import Path

import pytest

from pyvelk_emulator import (CommandSpec, ConfigError, Engine, Fault, Module, StateModule,
                             ask_byte, ask_word, crc8, load_bus, parse_bus)

EXAMPLE_BUS = Path(__file__).resolve().parents[2] / "examples" / "bus.toml"

NAK = b"\x96\xc0"
ACK = b"\x87\xc0"


@pytest.mark.parametrize("data, checksum", [
    (b"123456789", 0xF4),
    (b"", 0x00),
    (b"\x01\x02\x03", 0x48),
    (b"\xc0\xdb\xdc\xdd", 0x32),
    (b"\x00\x41", 0xC0),
])
def test_crc8_values(data, checksum):
    assert crc8(data) == checksum


def counter_module(faults=()):
    return StateModule(0x05, "counter", state={"count": 0}, faults=faults, commands=[
        CommandSpec(0x10, "send_simple", set={"count": 1}),
        CommandSpec(0x11, "ask_byte", var="count", step=1),
    ])


def answers(engine, data):
    return [exchange.answer() for exchange in engine.feed(data)]


# 05 10 with its checksum: a send_simple request to the counter.
REQUEST = bytes([0x05, 0x10, crc8(b"\x05\x10")]) + b"\xc0"


@pytest.mark.parametrize("line, expected", [
    (REQUEST, [ACK]),
    (b"\xc0\xc0" + REQUEST, [ACK]),                          # idle ENDs ahead
    (REQUEST + REQUEST, [ACK, ACK]),                         # two in one read
    (REQUEST[:-1] + bytes([REQUEST[-2] ^ 1]) + b"\xc0", [NAK]),   # bad checksum
    (b"\x05\x10\xc0", [NAK]),                                # no checksum byte at all
    (b"\x00\xc0", [NAK]),                                    # empty payload
    (b"\x05\xdb\x10\x00\xc0", [NAK]),                        # ESC before a plain byte
    (b"\x05\x10\xdb\xc0", [NAK]),                            # ESC before END
    (bytes(300) + b"\xc0" + REQUEST, [NAK, ACK]),            # over-long, then a good one
    (b"\x09\x10" + bytes([crc8(b"\x09\x10")]) + b"\xc0", [b""]),  # nobody at 0x09
])
def test_request_decoding(line, expected):
    assert answers(Engine([counter_module()]), line) == expected


def test_request_split_across_reads_is_answered_once_complete():
    engine = Engine([counter_module()])
    assert answers(engine, REQUEST[:1]) == []
    assert answers(engine, REQUEST[1:-1]) == []
    assert answers(engine, REQUEST[-1:]) == [ACK]


def test_escaped_request_bytes_are_resolved():
    module = StateModule(0xC0, "framing", state={"word": 0}, commands=[
        CommandSpec(0xDB, "send_word", var="word")])
    payload = b"\xc0\xdb\xdb\xc0"
    checksum = crc8(payload)
    line = b"\xdb\xdc\xdb\xdd\xdb\xdd\xdb\xdc" + bytes([checksum]) + b"\xc0"
    assert checksum not in (0xC0, 0xDB)
    assert answers(Engine([module]), line) == [ACK]
    assert module.state["word"] == 0xC0DB


def fault_pattern(fault, exchanges=24, seed=0):
    """Per exchange, whether the fault (busy) was made."""
    engine = Engine([counter_module([fault])], seed=seed)
    return [engine.feed(REQUEST)[0].answer() == b"\xd2\xc0" for _ in range(exchanges)]


def test_every_nth_exchange():
    assert fault_pattern(Fault("busy", every=3), 9) == [False, False, True] * 3
    assert fault_pattern(Fault("busy"), 3) == [True] * 3


def test_probability_repeats_under_a_seed():
    fault = Fault("busy", probability=0.5)
    first = fault_pattern(fault, 64, seed=7)
    assert fault_pattern(fault, 64, seed=7) == first
    assert fault_pattern(fault, 64, seed=8) != first
    assert 0 < sum(first) < 64
    assert not any(fault_pattern(Fault("busy", probability=0.0), 64))


def test_fault_limited_to_one_command_counts_only_that_command():
    ask = bytes([0x05, 0x11, crc8(b"\x05\x11")]) + b"\xc0"
    engine = Engine([counter_module([Fault("nak", every=2, command=0x11)])])
    outcomes = [engine.feed(frame)[0].answer() for frame in (ask, REQUEST, ask, REQUEST, ask)]
    assert outcomes[1] == outcomes[3] == ACK
    assert outcomes[2] == NAK
    assert outcomes[0] != NAK and outcomes[4] != NAK


def test_first_fired_fault_wins_and_all_count():
    engine = Engine([counter_module([Fault("nak", every=2), Fault("col", every=3)])])
    outcomes = [engine.feed(REQUEST)[0].answer() for _ in range(6)]
    assert outcomes == [ACK, NAK, b"\x86\xc0", NAK, ACK, NAK]


@pytest.mark.parametrize("fault, runs", [("busy", False), ("silence", False), ("nak", False),
                                          ("delay", True), ("echo", True), ("late", True)])
def test_command_runs_only_when_the_fault_spoils_the_answer(fault, runs):
    module = counter_module([Fault(fault)])
    Engine([module]).feed(REQUEST)
    assert module.state["count"] == (1 if runs else 0)


def test_noise_never_passes_the_checksum():
    # Noise that happened to complete a valid frame would hide the fault.
    for seed in range(200):
        engine = Engine([counter_module([Fault("noise", count=1)])], seed=seed)
        raw = engine.feed(REQUEST)[0].answer()
        assert raw.count(0xC0) == 1 and raw.endswith(b"\xc0")
        assert crc8(raw[:-1]) != 0


def test_timed_faults_schedule_their_writes():
    late = Engine([counter_module([Fault("late", delay_ms=40)])]).feed(REQUEST)[0]
    assert [(write.delay, write.data) for write in late.writes] == [(0.04, ACK)]
    chunks = Engine([counter_module([Fault("chunks", chunks=2, delay_ms=3)])]).feed(REQUEST)[0]
    assert [(write.delay, write.data) for write in chunks.writes] == [(0.0, b"\x87"), (0.003, b"\xc0")]


def test_overrun_is_128_bytes_without_end():
    exchange = Engine([counter_module([Fault("overrun")])]).feed(REQUEST)[0]
    assert len(exchange.answer()) == 128 and 0xC0 not in exchange.answer()


@pytest.mark.parametrize("options, message", [
    ({"kind": "lost"}, "kind = 'lost' .*allowed: silence"),
    ({"kind": "nak", "every": 0}, "allowed: an integer 1 or more"),
    ({"kind": "nak", "every": 2, "probability": 0.5}, "not both"),
    ({"kind": "nak", "probability": 1.5}, "0..1"),
    ({"kind": "chunks", "chunks": 1}, "allowed: an integer 2..128"),
])
def test_fault_options_are_checked(options, message):
    with pytest.raises(ValueError, match=message):
        Fault(**options)


def test_decorated_handlers_must_not_replace_the_module_api():
    with pytest.raises(TypeError, match="would replace Module.name"):
        class Clash(Module):
            @ask_byte(1)
            def name(self):
                return 0
    with pytest.raises(TypeError, match="both claim command 0x01"):
        class Twice(Module):
            @ask_byte(1)
            def first(self):
                return 0

            @ask_word(1)
            def second(self):
                return 0


def test_subclass_inherits_and_overrides_commands():
    class Base(Module):
        @ask_byte(1)
        def one(self):
            return 1

        @ask_byte(2)
        def two(self):
            return 2

    class Derived(Base):
        @ask_word(2)
        def other_two(self):
            return 22

    device = Derived(3)
    assert device.lookup_command(1).name == "one"
    assert device.lookup_command(2).kind == "ask_word"
    assert Base(3).lookup_command(2).kind == "ask_byte"


def test_example_bus_loads():
    config = load_bus(EXAMPLE_BUS)
    by_name = {module.name: module for module in config.modules}
    assert {name: module.address for name, module in by_name.items()} == {
        "thermometer": 0x05, "heater": 0x07, "pump": 0x09, "logger": 0x0B}
    heater = by_name["heater"]
    assert heater.lookup_command(0x21).kind == "send_word"
    assert heater.accepts_data()
    assert [fault.kind for fault in by_name["pump"].faults] == ["busy"]


MODULE = '[[module]]\nname = "m"\naddress = 5\n'


@pytest.mark.parametrize("text, message", [
    ("", "no \\[\\[module\\]\\] given"),
    ("sed = 1\n" + MODULE, "unknown key sed"),
    ("[[module]]\nname = 'm'\n", "address is missing"),
    (MODULE + "[[module.command]]\nid = 1\nkind = 'ask_byte'\nvalue = 256\n", "allowed: an integer 0..255"),
    (MODULE + "[[module.command]]\nid = 1\nkind = 'ask_long'\nvalue = 8388608\n", "allowed: an integer -8388608..8388607"),
    (MODULE + "[[module.command]]\nid = 1\nkind = 'ask_byte'\nvar = 'x'\n", "'x', which is not in its state"),
    (MODULE + "[[module.command]]\nid = 1\nkind = 'ask_byte'\n", "either var or value"),
    (MODULE + "[[module.command]]\nid = 1\nkind = 'ask_float'\nvalue = 1\n", "kind = 'ask_float'"),
    (MODULE + "[[module.command]]\nid = 1\nkind = 'send_simple'\nreply = 'NOD'\n", "ACK, ACY, ACW"),
    (MODULE + "[[module.command]]\nid = 1\nkind = 'send_simple'\nreply = 'YES'\n", "reply = 'YES' \\(a string\\); allowed: ACK, ACY, ACW"),
    (MODULE + "[[module.command]]\nid = 1\nkind = 'ask_byte'\nvalue = 1\n" * 2, "given twice"),
    (MODULE + "[[module.fault]]\nkind = 'nak'\nevry = 2\n", "unknown key evry"),
    (MODULE + MODULE, "share address 0x05"),
    (MODULE + "data = 'buffer'\n", "'buffer', which is not in its state"),
    (MODULE + "state = { n = 1 }\ndata = 'n'\n", "needs 'n' to be data"),
    (MODULE + "state = { s = 'x' }\n[[module.command]]\nid = 1\nkind = 'ask_word'\nvar = 's'\n",
     "needs 's' to be a number"),
])
def test_bad_bus_files_are_refused_with_a_reason(tmp_path, text, message):
    path = tmp_path / "bus.toml"
    path.write_text(text)
    with pytest.raises(ConfigError, match=message):
        load_bus(path)


def test_bus_file_values_become_state():
    config = parse_bus({"seed": 4, "module": [{
        "address": 1, "state": {"label": "abc", "raw": [1, 2]},
        "command": [{"id": 2, "kind": "ask_data", "value": [0xC0, 0xDB]}]}]})
    module = config.modules[0]
    assert config.seed == 4
    assert module.state == {"label": b"abc", "raw": b"\x01\x02"}
    assert module.specs[2].value == b"\xc0\xdb"


