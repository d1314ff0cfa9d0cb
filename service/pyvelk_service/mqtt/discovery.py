"""Home Assistant's MQTT discovery: one retained config message per polled
value (a sensor) and per declared write (a number, or a button for a simple
command), all on one device per bus, available while ``BASE/status`` is
``online``.

Topics: ``PREFIX/sensor|number|button/pyvelk_<bus>/<name>/config``; the
unique ids are ``pyvelk_<bus>_<name>``, so a bus keeps its entities when
the service moves to another machine.
"""

from __future__ import annotations

import json
import re

from .settings import MqttSettings

_ID_CHARACTERS = re.compile(r"[^A-Za-z0-9_-]")


def node_id(settings: MqttSettings) -> str:
    return "pyvelk_" + _ID_CHARACTERS.sub("_", settings.bus)


def object_id(name: str) -> str:
    return _ID_CHARACTERS.sub("_", name)


def messages(service, settings: MqttSettings) -> list[tuple[str, bytes]]:
    """The (topic, payload) of every discovery message of this bus."""
    from .. import __version__

    node = node_id(settings)
    base = settings.base
    common = {
        "availability_topic": f"{base}/status",
        "payload_available": "online",
        "payload_not_available": "offline",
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
        if spec.kind != "data":
            config["state_class"] = "measurement"
        found.append(("sensor", spec.name, config))
    for write in settings.writes.values():
        config = {"name": write.name, "unique_id": f"{node}_{object_id(write.name)}_set",
                  "command_topic": f"{base}/{write.name}/set", **common}
        if write.kind == "simple":
            config["payload_press"] = "PRESS"
            found.append(("button", write.name, config))
            continue
        config.update(min=write.minimum, max=write.maximum, step=write.scale or 1, mode="box")
        if write.unit:
            config["unit_of_measurement"] = write.unit
        if write.name in service.values:
            # A polled value of the same name reads back what the write sets.
            config.update(state_topic=f"{base}/{write.name}", value_template="{{ value_json.value }}")
        found.append(("number", write.name, config))
    prefix = settings.discovery_prefix
    return [(f"{prefix}/{component}/{node}/{object_id(name)}/config",
             json.dumps(config, ensure_ascii=False).encode())
            for component, name, config in found]
