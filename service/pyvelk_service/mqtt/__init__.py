"""The bus service's MQTT bridge: a fleet of buses as topics on one broker.

An extra of the service (entry point ``mqtt`` in ``pyvelk_service.extras``),
active when the service's config has a ``[mqtt]`` table (see
``pyvelk_service.mqtt.settings`` for its keys); it needs the ``mqtt`` extra
(``pip install 'pyvelk[mqtt]'``, paho-mqtt). Topics, under BASE
(``pyvelk/<bus>`` unless the config says otherwise):

- ``BASE/<value>``: each polled value, retained, as JSON: ``value``,
  ``unit``, ``time`` (seconds since the epoch), ``outcome`` ("ok" and the
  ``raw`` reading; else the signal's name, "unavailable" or "error", the
  ``error`` text and ``value`` null: a failed poll never shows a stale value).
- ``BASE/status``: ``online`` while the service runs with the device open,
  ``offline`` while the device is unavailable, when the service stops, and
  from the broker (the last will) when the service dies.
- ``BASE/<write>/set``: a declared write (``[[mqtt.write]]``) carried out
  once; the payload is a number in the write's unit (``25.5`` or
  ``{"value": 25.5}``), empty or ``PRESS`` for a simple command. Its result
  goes to ``BASE/<write>/result`` with the set's correlation data:
  ``{"outcome": "DONE"}``, "BUSY", the signal's name, "unavailable" (the
  device is away), "fatal" (it went during the exchange), or
  "refused" with the reason, for a set that names no declared write, is
  retained, or carries a value that is not a number or is out of range;
  nothing is sent on the line for those, and each is logged.
- ``homeassistant/.../config``: discovery, when ``discovery = true``.

The service's API shows the bridge at ``GET /v1/mqtt``.
"""

from __future__ import annotations

name = "mqtt"


def install(service, app, section) -> None:
    """Starts the bridge with the service when the config has a [mqtt] table."""
    if section is None:
        return
    from ..config import ConfigError
    from ..server import Refused
    from . import settings as mqtt_settings

    try:
        settings = mqtt_settings.parse(section, service.device.path, list(service.values))
    except ConfigError as error:
        raise Refused(str(error)) from None
    try:
        from .bridge import Bridge
    except ImportError as error:
        raise Refused(f"[mqtt] needs the mqtt extra ({error.name} is missing): "
                      "pip install 'pyvelk[mqtt]'") from None
    bridge = Bridge(service, settings)
    service.add_task(bridge.run)

    @app.get("/v1/mqtt", summary="The MQTT bridge: its broker, base, connection and declared writes")
    async def mqtt_bridge() -> dict:
        return bridge.info()

