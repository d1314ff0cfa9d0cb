"""How the MQTT bridge decides on a set, without a broker: the payloads a
declared write takes, and which deliveries are carried out, answered from
memory, or refused, for every order in which a broker may deliver them."""

import asyncio
import logging

import pytest

pytest.importorskip("uvicorn", reason="the bus service needs the 'service' extra")
pytest.importorskip("paho.mqtt", reason="the MQTT bridge needs the 'mqtt' extra")

import pyvelk
from pyvelk_service import events
from pyvelk_service.metrics import Metrics
from pyvelk_service.mqtt.bridge import Bridge, Refusal, _SetMessage, parse_set
from pyvelk_service.mqtt.settings import DeclaredWrite, parse

SETPOINT = DeclaredWrite("setpoint", 7, 0x21, "word", 5.0, 30.0, 0.1, "°C")
MODE = DeclaredWrite("mode", 7, 0x25, "byte", 0, 3)
START = DeclaredWrite("start", 7, 0x22, "simple")


@pytest.mark.parametrize("write, body, raw", [
    (SETPOINT, b"21.5", 215),
    (SETPOINT, b" 21.5\n", 215),
    (SETPOINT, b"5", 50),
    (SETPOINT, b"30", 300),
    (SETPOINT, b"0.3e2", 300),
    (SETPOINT, b'{"value": 6}', 60),
    (SETPOINT, b"20.3", 203),          # 20.3 / 0.1 is 202.99999999999997 in binary
    (MODE, b"3", 3),
    (MODE, b"0", 0),
    (START, b"", None),
    (START, b"PRESS", None),
])
def test_the_payloads_a_write_takes(write, body, raw):
    assert parse_set(write, body) == raw


@pytest.mark.parametrize("write, body, reason", [
    (SETPOINT, b"30.05", "out of range 5..30"),
    (SETPOINT, b"21.55", "not a multiple of the step 0.1"),
    (SETPOINT, b"Infinity", "is not a number"),
    (SETPOINT, b"[21.5]", "is not a number"),
    (SETPOINT, b"null", "is not a number"),
    (MODE, b"4", "out of range 0..3"),
    (MODE, b"1.5", "not a multiple of the step 1"),
    (START, b"1", "a simple command takes an empty payload"),
])
def test_the_payloads_a_write_refuses(write, body, reason):
    with pytest.raises(Refusal, match=reason):
        parse_set(write, body)


class FakeService:
    """What the bridge uses of a service; counts the exchanges it is asked for."""

    def __init__(self):
        self.metrics = Metrics(lambda: 0, lambda: True)
        self.values = {}
        self.state = events.DeviceState("open", 0.0, None)
        self.exchanges = []

    async def exchange(self, operation, *arguments, client):
        self.exchanges.append((operation, arguments, client))
        return pyvelk.RS485.DONE


def message(mid, body=b"21.5", dup=False, generation=1, qos=1, correlation=None):
    return _SetMessage("setpoint", body, qos, mid, dup, False, correlation, generation)


# Deliveries in the order a broker makes them, and what each one gives:
# "done" (an exchange), "duplicate" (the earlier result, no exchange) or
# "refused" (no exchange). Connection 1 is the process's first; "inherited"
# when the broker resumed there a session that an earlier process had.
DELIVERIES = {
    "a redelivery of a set carried out": (
        [message(5), message(5, dup=True, generation=2)], ["done", "duplicate"], False),
    "the same packet id, other content (the first delivery never arrived)": (
        [message(5), message(5, b"22", dup=True, generation=2)], ["done", "done"], False),
    "a redelivery whose first delivery never arrived": (
        [message(5, dup=True, generation=2)], ["done"], True),
    "the packet id used again once acknowledged": (
        [message(5), message(5)], ["done", "done"], False),
    "QoS 0 has no redelivery: each is a set of its own": (
        [message(0, qos=0), message(0, qos=0)], ["done", "done"], False),
    "a redelivery in a session an earlier process had": (
        [message(9, dup=True), message(10)], ["refused", "done"], True),
}


def _setpoint_bridge(service):
    return Bridge(service, parse({"broker": "mqtt://127.0.0.1", "write": [
        {"name": "setpoint", "address": 7, "command": 0x21, "kind": "word", "min": 5, "max": 30,
         "scale": 0.1}]}, "/dev/ttyUSB0"))


def _outcomes(bridge, deliveries):
    async def deliver():
        return [await bridge._handle(delivery) for delivery in deliveries]

    results = asyncio.run(deliver())
    return results, ["refused" if result["outcome"] == "refused" else
                     "duplicate" if result.get("duplicate") else "done" for result in results]


@pytest.mark.parametrize("deliveries, outcomes, inherited", DELIVERIES.values(), ids=DELIVERIES.keys())
def test_each_set_is_carried_out_at_most_once(deliveries, outcomes, inherited, caplog):
    service = FakeService()
    bridge = _setpoint_bridge(service)
    bridge._inherited_generation = 1 if inherited else None

    with caplog.at_level(logging.WARNING, logger="pyvelk_service.mqtt"):
        results, seen = _outcomes(bridge, deliveries)
    assert seen == outcomes
    redelivered = [record.getMessage() for record in caplog.records if "redelivered by the broker" in record.message]
    assert redelivered == ["mqtt: set setpoint redelivered by the broker; carried out once already"] * outcomes.count(
        "duplicate")
    carried_out = [delivery for delivery, outcome in zip(deliveries, outcomes) if outcome == "done"]
    assert service.exchanges == [("sendWordCommand", (7, 0x21, parse_set(SETPOINT, delivery.payload)), "mqtt")
                                 for delivery in carried_out]
    assert all(result["outcome"] == "DONE" for result, outcome in zip(results, outcomes) if outcome != "refused")


def _sets(mids, body=b"21.5"):
    return [message(mid, body) for mid in mids]


# The memory of carried-out sets keeps the 1024 newest by packet id; a packet
# id used again counts as new. Each case: the deliveries first, then the
# redeliveries, and what those give (a forgotten one, carried out again, is
# remembered as the newest: it comes last).
KEPT = 1024
MEMORY = {
    "the newest 1024 kept, the oldest forgotten": (
        _sets(range(1, KEPT + 2)),
        [message(2, dup=True), message(KEPT + 1, dup=True), message(1, dup=True)],
        ["duplicate", "duplicate", "done"]),
    "exactly 1024: none forgotten": (
        _sets(range(1, KEPT + 1)),
        [message(1, dup=True), message(KEPT, dup=True)],
        ["duplicate", "duplicate"]),
    "a packet id used again is the newest": (
        _sets([1]) + _sets(range(2, KEPT + 1)) + _sets([1], b"22") + _sets([KEPT + 1]),
        [message(1, b"22", dup=True), message(2, dup=True)],
        ["duplicate", "done"]),
}


@pytest.mark.parametrize("deliveries, redeliveries, outcomes", MEMORY.values(), ids=MEMORY.keys())
def test_the_memory_of_carried_out_sets_forgets_the_oldest_past_its_bound(deliveries, redeliveries, outcomes):
    service = FakeService()
    bridge = _setpoint_bridge(service)
    _, seen = _outcomes(bridge, deliveries + redeliveries)
    assert seen == ["done"] * len(deliveries) + outcomes


def test_the_guides_example_config_is_taken_as_it_says(tmp_path):
    import re
    import tomllib
    from pathlib import Path

    from pyvelk_service import config

    guide = (Path(__file__).resolve().parents[2] / "docs" / "guide.md").read_text(encoding="utf-8")
    [example] = [text for text in re.findall(r"^```toml\n(.*?)^```$", guide, flags=re.S | re.M)
                 if "[mqtt]" in text]
    password, ca = tmp_path / "password", tmp_path / "ca.pem"
    password.write_text("secret\n")
    password.chmod(0o600)
    ca.write_text("")
    example = example.replace("/etc/pyvelk/mqtt-password", str(password)).replace("/etc/pyvelk/mqtt-ca.pem", str(ca))
    service_config = config.parse(tomllib.loads(example), "guide", {"mqtt"})
    settings = parse(service_config.sections["mqtt"], "/dev/ttyUSB0", [v.name for v in service_config.values])
    assert (settings.host, settings.port, settings.tls) == ("broker.example.net", 8883, True)
    assert (settings.base, settings.client_id) == ("pyvelk/boiler-room", "pyvelk-boiler-room")
    assert settings.password == "secret" and "secret" not in repr(settings)
    assert settings.writes["setpoint"].raw(21.5) == 215
    assert settings.writes["heater-on"].operation == "sendSimpleCommand"
