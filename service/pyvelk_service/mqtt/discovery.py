"""Home Assistant's MQTT discovery: one retained config message per polled
value (a sensor) and per declared write (a number, or a button for a simple
command), all on one device per bus, available while ``BASE/status`` is
``online``.

Topics: ``PREFIX/sensor|number|button/pyvelk_<bus>/<name>/config``; the
unique ids are ``pyvelk_<bus>_<name>``, so a bus keeps its entities when
the service moves to another machine.

Each entity carries the bridge's ``qos``, so that Home Assistant sends its
sets at that QoS (a set at QoS 0 is lost while the bridge is away) and
subscribes to the states at it; the device class its unit implies (or the
one the config states, see ``settings``); a sensor, the decimals of its
scale as ``suggested_display_precision``. A write that shares its name with
a polled value is named "NAME (set)", so that the two entities can be told
apart.
"""

from __future__ import annotations

import json
import re

from ..config import scale_decimals
from .settings import MqttSettings

_ID_CHARACTERS = re.compile(r"[^A-Za-z0-9_-]")

# Units that name one quantity, and Home Assistant's device class for it.
# A percentage is not among them: it may be a humidity, a charge, an opening.
UNIT_DEVICE_CLASSES = {
    "°C": "temperature", "°F": "temperature", "K": "temperature",
    "V": "voltage", "mV": "voltage", "kV": "voltage",
    "A": "current", "mA": "current",
    "W": "power", "kW": "power",
    "Wh": "energy", "kWh": "energy", "MWh": "energy",
    "Pa": "pressure", "hPa": "pressure", "kPa": "pressure", "bar": "pressure", "mbar": "pressure",
}
# An energy reading is a meter's count; Home Assistant takes energy only as a total.
_STATE_CLASSES = {"energy": "total"}
# Home Assistant refuses a number whose step is below this.
MIN_STEP = 0.001


def node_id(settings: MqttSettings) -> str:
    return "pyvelk_" + _ID_CHARACTERS.sub("_", settings.bus)


def object_id(name: str) -> str:
    return _ID_CHARACTERS.sub("_", name)


def device_class(settings: MqttSettings, name: str, unit: str | None) -> str | None:
    """The device class the config states for name, else the one its unit implies."""
    return settings.device_classes.get(name) or UNIT_DEVICE_CLASSES.get(unit or "")


def messages(service, settings: MqttSettings) -> list[tuple[str, bytes]]:
    """The (topic, payload) of every discovery message of this bus."""
    from .. import __version__

    node = node_id(settings)
    base = settings.base
    common = {
        "availability_topic": f"{base}/status",
        "payload_available": "online",
        "payload_not_available": "offline",
        "qos": settings.qos,
        "device": {"identifiers": [node], "name": f"pyvelk {settings.bus}",
                   "model": "pyvelk bus service", "sw_version": __version__},
    }
    found = []
    for record in service.values.values():
        spec = record.spec
        config = {"name": spec.name, "unique_id": f"{node}_{object_id(spec.name)}",
                  "state_topic": f"{base}/{spec.name}", "value_template": "{{ value_json.value }}",
                  "json_attributes_topic": f"{base}/{spec.name}", **common}
        if spec.unit:
            config["unit_of_measurement"] = spec.unit
        kind_of = device_class(settings, spec.name, spec.unit)
        if kind_of:
            config["device_class"] = kind_of
        if spec.kind != "data":
            config["state_class"] = _STATE_CLASSES.get(kind_of, "measurement")
            config["suggested_display_precision"] = scale_decimals(spec.scale) if spec.scale is not None else 0
        found.append(("sensor", spec.name, config))
    for write in settings.writes.values():
        shown = f"{write.name} (set)" if write.name in service.values else write.name
        config = {"name": shown, "unique_id": f"{node}_{object_id(write.name)}_set",
                  "command_topic": f"{base}/{write.name}/set", **common}
        if write.kind == "simple":
            config["payload_press"] = "PRESS"
            found.append(("button", write.name, config))
            continue
        config.update(min=write.minimum, max=write.maximum, step=max(write.scale or 1, MIN_STEP), mode="box")
        if write.unit:
            config["unit_of_measurement"] = write.unit
        kind_of = device_class(settings, write.name, write.unit)
        if kind_of:
            config["device_class"] = kind_of
        if write.name in service.values:
            # A polled value of the same name reads back what the write sets.
            config.update(state_topic=f"{base}/{write.name}", value_template="{{ value_json.value }}")
        found.append(("number", write.name, config))
    prefix = settings.discovery_prefix
    return [(f"{prefix}/{component}/{node}/{object_id(name)}/config",
             json.dumps(config, ensure_ascii=False).encode())
            for component, name, config in found]
