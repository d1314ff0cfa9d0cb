"""The MQTT bridge's sets from delivery to acknowledgement: the outcome a
result reports, a broker connection that drops while a set is carried out,
the write settings it refuses, and retained sets at the broker."""

import asyncio
import logging
import types

import pytest

pytest.importorskip("uvicorn", reason="the bus service needs the 'service' extra")
pytest.importorskip("paho.mqtt", reason="the MQTT bridge needs the 'mqtt' extra")

import json  # noqa: E402

import paho.mqtt.client as paho  # noqa: E402

import pyvelk  # noqa: E402
from pyvelk_service import events  # noqa: E402
from pyvelk_service.config import ConfigError  # noqa: E402
from pyvelk_service.core import DeviceUnavailable, Overloaded  # noqa: E402
from pyvelk_service.mqtt.bridge import Bridge  # noqa: E402
from pyvelk_service.mqtt.settings import parse  # noqa: E402
from test_mqtt import BASE, broker, heater_bus, payload, plant_config, serve, watchers  # noqa: E402,F401
from test_mqtt_sets import FakeService  # noqa: E402

WAIT_S = 10.0
SETPOINT = {"name": "setpoint", "address": 7, "command": 0x21, "kind": "word", "min": 5, "max": 30, "scale": 0.1}


class FakeBroker:
    """paho's client as the bridge uses it: what it publishes and acknowledges."""

    def __init__(self):
        self.published = []
        self.acknowledged = []
        self.changed = asyncio.Event()

    def publish(self, topic, body, qos=0, retain=False, properties=None):
        self.published.append((topic, body))
        self.changed.set()
        return types.SimpleNamespace(rc=paho.MQTT_ERR_SUCCESS)

    def subscribe(self, topic, options=None):
        pass

    def ack(self, mid, qos):
        self.acknowledged.append((mid, qos))

    def results(self):
        return [json.loads(body) for topic, body in self.published if topic == f"{BASE}/setpoint/result"]

    async def wait(self, condition):
        async with asyncio.timeout(WAIT_S):
            while not condition():
                self.changed.clear()
                await self.changed.wait()


class GatedService(FakeService):
    """A service whose exchanges end as told, once let through."""

    def __init__(self, outcome=pyvelk.RS485.DONE):
        super().__init__()
        self.outcome = outcome
        self.gate = asyncio.Event()
        self.gate.set()
        self.started = asyncio.Event()

    async def exchange(self, operation, *arguments, client):
        self.exchanges.append((operation, arguments, client))
        self.started.set()
        await self.gate.wait()
        if isinstance(self.outcome, BaseException):
            raise self.outcome
        return self.outcome


def _connected(session_present):
    return types.SimpleNamespace(session_present=session_present), types.SimpleNamespace(is_failure=False)


def _set_message(mid, body=b"21.5", dup=False):
    return types.SimpleNamespace(topic=f"{BASE}/setpoint/set", payload=body, qos=1, mid=mid, dup=dup,
                                 retain=False, properties=None)


async def _running_bridge(service):
    """A bridge on this loop, connected to a FakeBroker, carrying out sets."""
    settings = parse({"broker": "mqtt://127.0.0.1", "bus": "plant", "write": [SETPOINT]}, "/dev/ttyUSB0")
    bridge = Bridge(service, settings)
    broker = FakeBroker()
    bridge._loop, bridge._inbox, bridge._client = asyncio.get_running_loop(), asyncio.Queue(), broker
    bridge._on_connect(broker, None, *_connected(False), None)
    return bridge, broker, asyncio.create_task(bridge._carry_out_sets())


@pytest.mark.parametrize("outcome, reported", [
    (pyvelk.RS485.DONE, "DONE"),
    (pyvelk.RS485.BUSY, "BUSY"),
    (pyvelk.ErrSignal("NAK"), "NAK"),
    (DeviceUnavailable("device unavailable: /dev/ttyUSB0: the device hung up; retrying every second"),
     "unavailable"),
    (pyvelk.ErrFatal("Input/output error"), "fatal"),
    (Overloaded("the service has 4096 exchanges waiting for the line: try again later"), "overloaded"),
], ids=["DONE", "BUSY", "signal", "unavailable", "fatal", "overloaded"])
def test_a_sets_result_reports_what_the_module_answered(outcome, reported):
    async def scenario():
        service = GatedService(outcome)
        bridge, broker, task = await _running_bridge(service)
        try:
            bridge._on_message(broker, None, _set_message(3))
            await broker.wait(lambda: broker.results())
            await broker.wait(lambda: broker.acknowledged)
        finally:
            task.cancel()
        return service, bridge, broker

    service, bridge, broker = asyncio.run(scenario())
    [result] = broker.results()
    assert result["outcome"] == reported and (result["value"], result["raw"]) == (21.5, 215)
    assert service.exchanges == [("sendWordCommand", (7, 0x21, 215), "mqtt")]
    assert broker.acknowledged == [(3, 1)]
    exposition = service.metrics.exposition().decode()
    assert f'pyvelk_mqtt_sets_total{{outcome="{reported}"}} 1.0' in exposition


def test_a_set_that_fails_unexpectedly_is_answered_as_an_error_and_logged(caplog):
    async def scenario():
        service = GatedService(RuntimeError("the module's own failure"))
        bridge, broker, task = await _running_bridge(service)
        try:
            bridge._on_message(broker, None, _set_message(3))
            await broker.wait(lambda: broker.acknowledged)
        finally:
            task.cancel()
        return service, broker

    with caplog.at_level(logging.ERROR, logger="pyvelk_service.mqtt"):
        service, broker = asyncio.run(scenario())
    [result] = broker.results()
    assert (result["outcome"], result["error"]) == ("error", "RuntimeError: the module's own failure")
    assert broker.acknowledged == [(3, 1)]
    [failed] = [record for record in caplog.records if record.getMessage() == "mqtt: set setpoint failed"]
    assert failed.exc_info[0] is RuntimeError
    assert 'pyvelk_mqtt_sets_total{outcome="error"} 1.0' in service.metrics.exposition().decode()


@pytest.mark.parametrize("back_before_it_ends", [True, False], ids=["back-before-it-ends", "back-after-it-ends"])
def test_a_set_whose_connection_drops_before_it_ends_is_carried_out_once_and_acknowledged_on_redelivery(
        back_before_it_ends):
    """The broker's packet id names another message on the new connection:
    the first delivery's acknowledgement never goes out; the redelivery's,
    answered from memory, does."""
    async def scenario():
        service = GatedService()
        service.gate.clear()
        bridge, broker, task = await _running_bridge(service)
        try:
            bridge._on_message(broker, None, _set_message(5))
            await asyncio.wait_for(service.started.wait(), WAIT_S)
            bridge._on_disconnect(broker, None, None, "connection lost", None)
            if back_before_it_ends:
                bridge._on_connect(broker, None, *_connected(True), None)
            service.gate.set()
            await broker.wait(lambda: len(broker.results()) == 1)
            acknowledged_while_it_ran = list(broker.acknowledged)
            if not back_before_it_ends:
                bridge._on_connect(broker, None, *_connected(True), None)
            bridge._on_message(broker, None, _set_message(5, dup=True))
            await broker.wait(lambda: len(broker.results()) == 2)
            await broker.wait(lambda: broker.acknowledged)
        finally:
            task.cancel()
        return service, broker, acknowledged_while_it_ran

    service, broker, acknowledged_while_it_ran = asyncio.run(scenario())
    assert acknowledged_while_it_ran == []
    assert len(service.exchanges) == 1
    first, again = broker.results()
    assert first["outcome"] == again["outcome"] == "DONE" and again["duplicate"] is True
    assert broker.acknowledged == [(5, 1)]


# What the broker does, in turn: "lost" the connection, connect again with
# the session "resumed" or as a "new" one (the session expired meanwhile),
# or deliver a set (packet id, DUP). Each set delivered must be carried out:
# none of them was carried out in the session it comes in.
CONNECTIONS = {
    "a redelivery on a resumed session whose first delivery never arrived": [
        "lost", "resumed", (7, True)],
    "a session the broker lost takes the memory of carried-out sets with it": [
        (5, False), "lost", "new", "lost", "resumed", (5, True)],
}


@pytest.mark.parametrize("steps", CONNECTIONS.values(), ids=CONNECTIONS.keys())
def test_a_set_carried_out_in_no_earlier_connection_of_its_session_is_carried_out(steps):
    async def scenario():
        service = GatedService()
        bridge, broker, task = await _running_bridge(service)
        try:
            for step in steps:
                if step == "lost":
                    bridge._on_disconnect(broker, None, None, "connection lost", None)
                elif step in ("resumed", "new"):
                    bridge._on_connect(broker, None, *_connected(step == "resumed"), None)
                else:
                    delivered = len(broker.results())
                    bridge._on_message(broker, None, _set_message(step[0], dup=step[1]))
                    await broker.wait(lambda: len(broker.results()) > delivered)
        finally:
            task.cancel()
        return service, broker

    service, broker = asyncio.run(scenario())
    sets = [step for step in steps if isinstance(step, tuple)]
    assert broker.results() and [result["outcome"] for result in broker.results()] == ["DONE"] * len(sets)
    assert not any(result.get("duplicate") for result in broker.results())
    assert len(service.exchanges) == len(sets)


def _values(broker):
    return [json.loads(body)["value"] for topic, body in broker.published if topic == f"{BASE}/temperature"]


def test_value_updates_past_the_bridges_backlog_are_counted_as_skipped():
    backlog = 10000

    async def scenario():
        service = GatedService()
        service.events = events.EventHub()
        bridge, broker, task = await _running_bridge(service)
        forwarder = asyncio.create_task(bridge._forward_events())
        try:
            await asyncio.sleep(0)             # subscribed
            forwarded = 0
            # Each burst comes while the loop is held: the bridge takes the newest backlog of it.
            for burst in (backlog + 5, backlog + 3):
                for number in range(burst):
                    service.events.publish(events.ValueUpdate("temperature", 0.0, number, number, None, "ok"))
                forwarded += backlog
                await broker.wait(lambda: len(_values(broker)) >= forwarded)
        finally:
            forwarder.cancel()
            task.cancel()
        return service, broker

    service, broker = asyncio.run(scenario())
    values = _values(broker)
    assert len(values) == 2 * backlog
    assert (values[0], values[backlog - 1], values[backlog], values[-1]) == (5, backlog + 4, 3, backlog + 2)
    exposition = service.metrics.exposition().decode()
    assert 'pyvelk_mqtt_skipped_total{reason="backlog"} 8.0' in exposition


def _write(**keys):
    return {"name": "w", "address": 7, "command": 0x21, **keys}


@pytest.mark.parametrize("write, reason", [
    (_write(kind="word", min=30, max=5), "min 30 is above max 5"),
    (_write(kind="byte", min=1, max=0.5), "min 1 is above max 0.5"),
    (_write(kind="word", min=5, max=30, scale=0), "scale = 0.0; allowed: a number above 0"),
    (_write(kind="word", min=5, max=30, scale=-0.1), "scale = -0.1; allowed: a number above 0"),
    (_write(kind="simple", min=0), "min is for byte and word"),
    (_write(kind="simple", max=1), "max is for byte and word"),
    (_write(kind="simple", scale=0.1), "scale is for byte and word"),
])
def test_write_settings_that_cannot_work_are_refused(write, reason):
    with pytest.raises(ConfigError, match=f"write #1: {reason}"):
        parse({"broker": "mqtt://127.0.0.1", "write": [write]}, "/dev/ttyUSB0")


@pytest.mark.parametrize("write, value, raw", [
    (_write(kind="word", min=20, max=20), 20, 20),           # one allowed value
    (_write(kind="word", min=5, max=30, scale=0.5), 6.5, 13),
    (_write(kind="byte", min=0, max=255), 255, 255),
])
def test_write_settings_at_their_bounds_are_taken(write, value, raw):
    settings = parse({"broker": "mqtt://127.0.0.1", "write": [write]}, "/dev/ttyUSB0")
    assert settings.writes["w"].raw(value) == raw


def test_a_retained_set_at_the_broker_is_not_delivered_on_subscribe(broker, heater_bus, serve, watchers):
    watcher = watchers()
    # Left at the broker before the service subscribes (by a client that
    # should not have retained it).
    watcher.publish(f"{BASE}/setpoint/set", "25", retain=True)
    for number in range(2):          # a first subscription, and one after a restart
        service = serve(plant_config(broker))
        watcher.wait(lambda: [m for m in watcher.on(f"{BASE}/status") if m.payload == b"online"][number:],
                     "the service online")
        correlation = f"after-{number}".encode()
        watcher.publish(f"{BASE}/setpoint/set", f"{20 + number}", correlation=correlation)
        watcher.wait(lambda: [m for m in watcher.on(f"{BASE}/setpoint/result") if m.correlation == correlation],
                     "the plain set's result")
        service.stop()
    # Sets are handled in the order delivered: had the retained one come, its
    # result would be in before the plain set's.
    results = watcher.on(f"{BASE}/setpoint/result")
    assert [result.correlation for result in results] == [b"after-0", b"after-1"]
    assert [payload(result)["outcome"] for result in results] == ["DONE", "DONE"]
    assert heater_bus.state(7)["writes"] == [200, 210]
    assert "refused" not in service.text()


BROKER = {"broker": "mqtt://127.0.0.1"}


@pytest.mark.parametrize("section, reason", [
    ({"write": [_write(kind="simple", address=256)]}, "write #1: address = 256; allowed: an integer 0..255"),
    ({"write": [_write(kind="simple", address=-1)]}, "write #1: address = -1; allowed: an integer 0..255"),
    ({"write": [_write(kind="simple", command=256)]}, "write #1: command = 256; allowed: an integer 0..255"),
    ({"write": [_write(kind="simple", command=-1)]}, "write #1: command = -1; allowed: an integer 0..255"),
    ({"write": [_write(kind="word", min=float("nan"), max=5)]}, "write #1: min = nan; allowed: a number"),
    ({"write": [_write(kind="word", min=0, max=float("inf"))]}, "write #1: max = inf; allowed: a number"),
    ({"write": [_write(kind="word", min="0", max=5)]}, "write #1: min = '0'; allowed: a number"),
    ({"reconnect_min": 0}, "reconnect_min = 0; allowed: an integer 1..3600"),
    ({"reconnect_max": 3601}, "reconnect_max = 3601; allowed: an integer 1..3600"),
    ({"reconnect_min": 5, "reconnect_max": 2}, "reconnect_min 5 is above reconnect_max 2"),
    ({"keepalive": 4}, "keepalive = 4; allowed: an integer 5..3600"),
    ({"keepalive": 3601}, "keepalive = 3601; allowed: an integer 5..3600"),
    ({"session_expiry": -1}, "session_expiry = -1; allowed: an integer 0..4294967294"),
    ({"qos": -1}, "qos = -1; allowed: an integer 0..2"),
    ({"client_id": "x" * 65536}, "client_id is too long"),
    ({"username": 5}, "username = 5; allowed: a string"),
    ({"bus": 5}, "bus = 5; allowed"),
    ({"bus": "a/b"}, "bus = 'a/b'; allowed"),
    ({"discovery_prefix": 5}, "discovery_prefix = 5; allowed"),
    ({"discovery_prefix": "a/#"}, "discovery_prefix = 'a/#'; allowed"),
    ({"broker": "mqtt://:pw@127.0.0.1"}, "broker: give no credentials in the URL"),
    ({"broker": "mqtt://user@127.0.0.1"}, "broker: give no credentials in the URL"),
    ({"broker": "mqtts://127.0.0.1", "ca_file": 5}, "ca_file = 5; allowed: a string"),
    ({"broker": "mqtts://127.0.0.1", "key_file": "/etc/hostname"}, "key_file needs its cert_file"),
])
def test_mqtt_settings_out_of_their_bounds_are_refused(section, reason):
    with pytest.raises(ConfigError, match=f"^\\[mqtt\\]: {reason}"):
        parse({**BROKER, **section}, "/dev/ttyUSB0")


def test_mqtt_settings_at_their_bounds_and_by_default():
    defaults = parse(dict(BROKER), "/dev/ttyUSB0")
    assert (defaults.bus, defaults.base, defaults.client_id) == ("ttyUSB0", "pyvelk/ttyUSB0", "pyvelk-ttyUSB0")
    assert (defaults.qos, defaults.keepalive, defaults.session_expiry) == (1, 30, 600)
    assert (defaults.reconnect_min, defaults.reconnect_max, defaults.discovery) == (1, 30, False)
    widest = parse({**BROKER, "reconnect_min": 3600, "reconnect_max": 3600, "keepalive": 3600,
                    "client_id": "x" * 65535, "write": [_write(kind="simple", address=255, command=255),
                                                        {**_write(kind="simple", address=0, command=0),
                                                         "name": "v"}]}, "/dev/ttyUSB0")
    assert (widest.reconnect_min, widest.keepalive, len(widest.client_id)) == (3600, 3600, 65535)
    assert [(write.address, write.command) for write in widest.writes.values()] == [(255, 255), (0, 0)]
    # A device name with nothing fit for a topic level still gives one.
    assert parse(dict(BROKER), "/dev/ü").bus == "bus"
