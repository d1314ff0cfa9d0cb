"""The [mqtt] table as the service reads it: what it takes when a key is left
out, what it refuses and why, and the raw argument a declared write gives
for a set's payload; a polled value's payload as published."""

import pytest

pytest.importorskip("uvicorn", reason="the bus service needs the 'service' extra")

from pyvelk_service.config import ConfigError  # noqa: E402
from pyvelk_service.events import ValueUpdate  # noqa: E402
from pyvelk_service.mqtt.bridge import Refusal, parse_set, value_payload  # noqa: E402
from pyvelk_service.mqtt.settings import parse  # noqa: E402

BROKER = {"broker": "mqtt://127.0.0.1"}
WRITE = {"name": "setpoint", "address": 7, "command": 0x21, "kind": "word", "min": 5, "max": 30}


def test_keys_left_out_take_their_documented_defaults():
    settings = parse(dict(BROKER), "/dev/ttyUSB0")
    assert (settings.host, settings.port, settings.tls) == ("127.0.0.1", 1883, False)
    assert (settings.bus, settings.base, settings.client_id) == ("ttyUSB0", "pyvelk/ttyUSB0", "pyvelk-ttyUSB0")
    assert (settings.qos, settings.keepalive, settings.session_expiry) == (1, 30, 600)
    assert (settings.reconnect_min, settings.reconnect_max) == (1, 30)
    assert (settings.discovery, settings.discovery_prefix, settings.writes) == (False, "homeassistant", {})
    assert parse({"broker": "mqtts://broker.example"}, "/dev/ttyUSB0").port == 8883


def _writing(**changes):
    write = {**WRITE, **changes}
    return {**BROKER, "write": [{key: value for key, value in write.items() if value is not None}]}


# Tables the service refuses, and what its message says.
REFUSED = [
    ({}, "broker is missing"),
    ({**BROKER, "write": ["setpoint"]}, "write #1: must be a table"),
    (_writing(step=1), "write #1: unknown key 'step'"),
    (_writing(name=None), "write #1: name is missing"),
    (_writing(kind="long"), "write #1: kind = 'long'; allowed: simple, byte, word"),
    (_writing(unit=5), "write #1: unit = 5; allowed: a string"),
    (_writing(min=31), "write #1: min 31 is above max 30"),
    (_writing(scale=0), "write #1: scale = 0.0; allowed: a number above 0"),
    (_writing(kind="simple", min=None, max=None, scale=0.1), "scale is for byte and word"),
    (_writing(kind="byte", min=0, max=256), "goes beyond what a byte carries (0..255 before scale)"),
    (_writing(kind="word", min=0, max=65536), "goes beyond what a word carries (0..65535 before scale)"),
    ({**BROKER, "write": {"name": "setpoint"}}, "write must be an array of tables"),
    ({**BROKER, "write": [WRITE, {**WRITE, "address": 9}]}, "write name 'setpoint' is given twice"),
    ({**BROKER, "discovery": 1}, "discovery = 1; allowed: true or false"),
    ({**BROKER, "password_file": "/nonexistent/password"}, "password_file needs a username"),
    ({**BROKER, "username": "u", "password_file": "/nonexistent/password"},
     "password_file /nonexistent/password: No such file or directory"),
    ({"broker": "mqtts://broker.example", "ca_file": "/nonexistent/ca.pem"},
     "ca_file = '/nonexistent/ca.pem': no such file"),
]


@pytest.mark.parametrize("section, text", REFUSED, ids=lambda case: case if isinstance(case, str) else None)
def test_a_table_that_cannot_be_used_is_refused_naming_the_key(section, text):
    with pytest.raises(ConfigError) as refused:
        parse(section, "/dev/ttyUSB0")
    assert text in str(refused.value)


def test_an_empty_password_file_is_refused(tmp_path):
    empty = tmp_path / "password"
    empty.touch(mode=0o600)
    with pytest.raises(ConfigError, match="the file is empty"):
        parse({**BROKER, "username": "u", "password_file": str(empty)}, "/dev/ttyUSB0")
    empty.write_text("s3cret\n")
    assert parse({**BROKER, "username": "u", "password_file": str(empty)}, "/dev/ttyUSB0").password == "s3cret"


@pytest.mark.parametrize("kind, high", [("byte", 255), ("word", 65535)])
def test_a_write_may_use_its_kinds_whole_range(kind, high):
    [write] = parse(_writing(kind=kind, min=0, max=high), "/dev/ttyUSB0").writes.values()
    assert (write.raw(0), write.raw(high)) == (0, high)


@pytest.mark.parametrize("payload, given", [
    (b" " * 255 + b"7", 7),
    (b" " * 256 + b"7", "a payload of 257 bytes; at most 256"),
])
def test_a_set_payload_is_taken_up_to_its_size_bound(payload, given):
    [write] = parse(_writing(), "/dev/ttyUSB0").writes.values()
    if isinstance(given, int):
        assert parse_set(write, payload) == given
    else:
        with pytest.raises(Refusal, match=f"^{given}$"):
            parse_set(write, payload)


LONG = "x" * 60


@pytest.mark.parametrize("kind, payload, refusal", [
    ("simple", LONG, f"a simple command takes an empty payload or 'PRESS', not '{LONG[:40]}'"),
    ("word", LONG, f"the payload '{LONG[:40]}' is not a number"),
    ("word", f'"{LONG}"', f"the payload '\"{LONG[:39]}' is not a number (nor {{\"value\": number}})"),
])
def test_a_refused_set_quotes_the_first_40_characters_of_its_payload(kind, payload, refusal):
    simple = {"min": None, "max": None} if kind == "simple" else {}
    [write] = parse(_writing(kind=kind, **simple), "/dev/ttyUSB0").writes.values()
    with pytest.raises(Refusal) as refused:
        parse_set(write, payload.encode())
    assert str(refused.value) == refusal


def test_a_value_is_published_as_utf_8_json():
    update = ValueUpdate("temperature", 1700000000.0, 21.5, 215, "°C", "ok")
    payload = value_payload(update)
    assert payload == ('{"value": 21.5, "unit": "°C", "time": 1700000000.0, "outcome": "ok", "raw": 215}'
                       .encode())


def test_a_bridge_that_has_not_reached_its_broker_is_shown_as_not_connected():
    from pyvelk_service import events
    from pyvelk_service.metrics import Metrics
    from pyvelk_service.mqtt.bridge import Bridge

    class Unstarted:
        metrics = Metrics(lambda: 0, lambda: True)
        values = {}
        state = events.DeviceState("open", 0.0, None)

    service = Unstarted()
    Bridge(service, parse(dict(BROKER), "/dev/ttyUSB0"))
    assert "pyvelk_mqtt_connected 0.0" in service.metrics.exposition().decode().splitlines()
