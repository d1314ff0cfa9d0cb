"""Home Assistant's discovery messages, checked against what its MQTT
integration requires of each component, with the bridge's qos, device
classes from units, display precision from scales and distinct names."""

import json
import types

import pytest

pytest.importorskip("uvicorn", reason="the bus service needs the 'service' extra")

from pyvelk_service import config  # noqa: E402
from pyvelk_service.config import ConfigError  # noqa: E402
from pyvelk_service.mqtt import discovery, settings as mqtt_settings  # noqa: E402

# From Home Assistant's MQTT documentation (the sensor, number and button
# pages, and the device configuration every discovered entity shares): the
# keys each component requires. An entity given with a device must also
# have a unique_id, and the device identifiers (or connections).
REQUIRED = {
    "sensor": {"state_topic"},
    "number": {"command_topic"},
    "button": {"command_topic"},
}
ENTITY_WITH_A_DEVICE = {"unique_id", "device"}
# The documentation's limits on the values of the keys we send.
QOS_LEVELS = {0, 1, 2}
MIN_NUMBER_STEP = 0.001          # "Step value. Smallest value 0.001."
# The sensor device classes and the units each takes, for the units the bridge maps.
DEVICE_CLASS_UNITS = {
    "temperature": {"°C", "°F", "K"},
    "voltage": {"V", "mV", "kV"},
    "current": {"A", "mA"},
    "power": {"W", "kW"},
    "energy": {"Wh", "kWh", "MWh"},
    "pressure": {"Pa", "hPa", "kPa", "bar", "mbar"},
    "humidity": {"%"},
    "battery": {"%"},
    "atmospheric_pressure": {"Pa", "hPa", "kPa", "bar", "mbar"},
}
# Energy is a total; the other classes here are measurements.
STATE_CLASSES = {"energy": {"total", "total_increasing"}}

VALUES = [
    {"name": "temperature", "address": 5, "command": 0x10, "kind": "word", "interval": 1.0,
     "scale": 0.1, "unit": "°C"},
    {"name": "setpoint", "address": 7, "command": 0x20, "kind": "word", "interval": 1.0,
     "scale": 0.1, "unit": "°C"},
    {"name": "humidity", "address": 5, "command": 0x13, "kind": "byte", "interval": 1.0, "unit": "%"},
    {"name": "opening", "address": 9, "command": 0x14, "kind": "byte", "interval": 1.0, "unit": "%"},
    {"name": "pressure", "address": 5, "command": 0x15, "kind": "word", "interval": 1.0,
     "scale": 0.01, "unit": "hPa"},
    {"name": "energy", "address": 8, "command": 0x16, "kind": "long", "interval": 60.0,
     "scale": 0.001, "unit": "kWh"},
    {"name": "starts", "address": 7, "command": 0x17, "kind": "long", "interval": 60.0},
    {"name": "label", "address": 5, "command": 0x12, "kind": "data", "interval": 60.0},
]
WRITES = [
    {"name": "setpoint", "address": 7, "command": 0x21, "kind": "word", "min": 5, "max": 30,
     "scale": 0.1, "unit": "°C"},
    # A step finer than Home Assistant takes.
    {"name": "valve", "address": 9, "command": 0x22, "kind": "word", "min": 0, "max": 5,
     "scale": 0.0001, "unit": "%"},
    {"name": "start", "address": 7, "command": 0x23, "kind": "simple"},
]


def discovered(values=VALUES, writes=WRITES, **mqtt):
    """{(component, name): config} of the discovery messages for a config."""
    service_config = config.parse({"value": values}, "test")
    service = types.SimpleNamespace(values={spec.name: types.SimpleNamespace(spec=spec)
                                            for spec in service_config.values})
    settings = mqtt_settings.parse({"broker": "mqtt://127.0.0.1", "bus": "plant", "discovery": True,
                                    "write": writes, **mqtt}, "/dev/ttyUSB0", list(service.values))
    found = {}
    for topic, payload in discovery.messages(service, settings):
        prefix, component, node, name, last = topic.split("/")
        assert (prefix, node, last) == ("homeassistant", "pyvelk_plant", "config")
        found[component, name] = json.loads(payload)
    return found


@pytest.mark.parametrize("qos", [0, 1, 2])
def test_every_entity_has_what_home_assistant_requires_and_the_bridges_qos(qos):
    found = discovered(qos=qos, device_class={"humidity": "humidity"})
    assert set(found) == {("sensor", value["name"]) for value in VALUES} | {
        ("number", "setpoint"), ("number", "valve"), ("button", "start")}
    for (component, name), entity in found.items():
        missing = (REQUIRED[component] | ENTITY_WITH_A_DEVICE) - set(entity)
        assert not missing, f"{component} {name} lacks {missing}"
        assert entity["device"]["identifiers"] == ["pyvelk_plant"]
        assert entity["qos"] in QOS_LEVELS and entity["qos"] == qos
        if component == "number":
            assert entity["min"] <= entity["max"] and entity["step"] >= MIN_NUMBER_STEP
        if "device_class" in entity:
            assert entity.get("unit_of_measurement") in DEVICE_CLASS_UNITS[entity["device_class"]]
        if "state_class" in entity:
            assert entity["state_class"] in STATE_CLASSES.get(entity.get("device_class"), {"measurement"})
        precision = entity.get("suggested_display_precision")
        assert precision is None or (type(precision) is int and precision >= 0)
    assert len({entity["unique_id"] for entity in found.values()}) == len(found)
    assert len({entity["name"] for entity in found.values()}) == len(found)


@pytest.mark.parametrize("unit, stated, expected", [
    ("°C", None, "temperature"),
    ("°F", None, "temperature"),
    ("K", None, "temperature"),
    ("V", None, "voltage"),
    ("A", None, "current"),
    ("W", None, "power"),
    ("kWh", None, "energy"),
    ("Pa", None, "pressure"),
    ("hPa", None, "pressure"),
    ("bar", None, "pressure"),
    ("%", None, None),                  # a humidity? a charge? an opening?
    ("%", "humidity", "humidity"),
    ("%", "battery", "battery"),
    ("bar", "atmospheric_pressure", "atmospheric_pressure"),
    ("rpm", None, None),
    (None, None, None),
])
def test_the_device_class_follows_the_unit_or_what_the_config_states(unit, stated, expected):
    value = {"name": "reading", "address": 5, "command": 0x10, "kind": "word", "interval": 1.0}
    write = {"name": "reading", "address": 5, "command": 0x11, "kind": "word", "min": 0, "max": 100}
    if unit is not None:
        value["unit"] = write["unit"] = unit
    found = discovered([value], [write], **({"device_class": {"reading": stated}} if stated else {}))
    for component in ("sensor", "number"):
        assert found[component, "reading"].get("device_class") == expected


@pytest.mark.parametrize("kind, scale, precision", [
    ("word", 0.1, 1), ("word", 0.01, 2), ("word", 0.5, 1), ("word", 0.25, 2), ("long", 0.001, 3),
    ("word", 10, 0), ("word", None, 0), ("data", None, None),
])
def test_the_display_precision_is_the_scales_decimals(kind, scale, precision):
    value = {"name": "reading", "address": 5, "command": 0x10, "kind": kind, "interval": 1.0}
    if scale is not None:
        value["scale"] = scale
    sensor = discovered([value], [])["sensor", "reading"]
    assert sensor.get("suggested_display_precision") == precision


def test_a_value_and_a_write_of_one_name_are_told_apart():
    found = discovered()
    assert found["sensor", "setpoint"]["name"] == "setpoint"
    assert found["number", "setpoint"]["name"] == "setpoint (set)"
    # Named as given where no polled value shares the name.
    assert (found["number", "valve"]["name"], found["button", "start"]["name"]) == ("valve", "start")


@pytest.mark.parametrize("device_class, text", [
    ({"ghost": "humidity"}, "device_class names 'ghost', which is no polled value or declared write"),
    ({"humidity": "Humidity"}, "device_class.humidity = 'Humidity'; allowed: a Home Assistant device class"),
    ({"humidity": 1}, "device_class.humidity = 1"),
    ("humidity", "device_class = 'humidity'; allowed: a table of value or write names"),
])
def test_a_device_class_table_that_cannot_be_used_is_refused(device_class, text):
    with pytest.raises(ConfigError, match=f"^\\[mqtt\\]: {text}".replace("(", r"\(").replace(")", r"\)")):
        discovered(device_class=device_class)
