"""The bridge between one bus service and an MQTT broker.

paho-mqtt's network thread owns the connection: it connects, keeps it alive
and reconnects with a doubling backoff. Everything else runs on the
service's event loop: value and state events become publications, and set
messages reach the loop through a queue and are carried out one at a time,
in the order the broker delivered them, as exchanges of the client "mqtt".

A set is acknowledged (PUBACK) only once it has been carried out, so the
broker keeps a set that the bridge has not finished and sends it again
after a reconnect; the session is kept (clean start off, a session expiry),
so sets that arrive while the bridge is away wait at the broker. A
redelivery carries the DUP flag and the packet id of the first delivery:
the bridge remembers the sets it carried out by packet id and content, and
answers a redelivered one with the result it had, without a second
exchange. An acknowledgement due on a connection that has since dropped is
not sent on the new one (where the packet id may name another message):
the broker's redelivery is acknowledged instead.
"""

from __future__ import annotations

import asyncio
import collections
import dataclasses
import json
import logging
import ssl
import sys
import threading
import time

import paho.mqtt.client as paho
import prometheus_client as prom
from paho.mqtt.packettypes import PacketTypes
from paho.mqtt.properties import Properties
from paho.mqtt.subscribeoptions import SubscribeOptions

import pyvelk

from .. import events, logs
from ..config import apply_scale
from ..core import DeviceUnavailable, Overloaded, Service
from . import discovery
from .settings import DeclaredWrite, MqttSettings

log = logging.getLogger("pyvelk_service.mqtt")

# Sets the broker may have in flight to the bridge at once; the memory of
# carried-out sets is kept well beyond it, so a redelivery always finds its
# record.
RECEIVE_MAXIMUM = 64
CARRIED_OUT_KEPT = 1024
MAX_SET_PAYLOAD = 256
MAX_TOPIC_BYTES = 65535
STOP_TIMEOUT_S = 2.0
# Value updates waiting for the broker; a bridge that falls this far behind
# loses the oldest, and counts them.
EVENT_BACKLOG = 10000
PRESS = "PRESS"


class Refusal(Exception):
    """A set that is not carried out; the text says why."""


@dataclasses.dataclass(frozen=True)
class _SetMessage:
    name: str
    payload: bytes
    qos: int
    mid: int
    dup: bool
    retain: bool
    correlation: bytes | None
    generation: int
    foreign: bool = False          # on a topic that is not a set topic of this base

    @property
    def fingerprint(self) -> tuple:
        return self.name, self.payload, self.correlation


def printable(text: str) -> str:
    """A topic's text fit for one log line, whatever a client put in it."""
    return text if text.isprintable() else repr(text)


def value_payload(update: events.ValueUpdate) -> bytes:
    """A polled value as published: the reading, or the failure and no value."""
    body = {"value": update.value if update.outcome == "ok" else None, "unit": update.unit,
            "time": update.time, "outcome": update.outcome}
    if update.outcome == "ok":
        body["raw"] = update.raw
    else:
        body["error"] = update.error
    return json.dumps(body, ensure_ascii=False).encode()


def parse_set(write: DeclaredWrite, payload: bytes) -> int | None:
    """The argument a set payload asks for (None for a simple command); raises Refusal."""
    if len(payload) > MAX_SET_PAYLOAD:
        raise Refusal(f"a payload of {len(payload)} bytes; at most {MAX_SET_PAYLOAD}")
    try:
        text = payload.decode("utf-8").strip()
    except UnicodeDecodeError:
        raise Refusal("the payload is not UTF-8 text") from None
    if write.kind == "simple":
        if text not in ("", PRESS):
            raise Refusal(f"a simple command takes an empty payload or {PRESS!r}, not {text[:40]!r}")
        return None
    try:
        value = json.loads(text, parse_constant=lambda name: None)
    except json.JSONDecodeError:
        raise Refusal(f"the payload {text[:40]!r} is not a number") from None
    if isinstance(value, dict) and set(value) == {"value"}:
        value = value["value"]
    if type(value) not in (int, float):
        raise Refusal(f"the payload {text[:40]!r} is not a number (nor {{\"value\": number}})")
    try:
        return write.raw(value)
    except ValueError as error:
        raise Refusal(str(error)) from None


class Bridge:
    def __init__(self, service: Service, settings: MqttSettings) -> None:
        self.service = service
        self.settings = settings
        self.base = settings.base
        self.status_topic = f"{self.base}/status"
        self._loop: asyncio.AbstractEventLoop | None = None
        self._client: paho.Client | None = None
        self._inbox: asyncio.Queue[_SetMessage] | None = None
        # The connection's number, counted on every connect and disconnect;
        # guards acknowledgements against a connection that has gone.
        self._lock = threading.Lock()
        self._generation = 0
        self._connected = False
        self._inherited_generation: int | None = None
        self._ever_connected = False
        self._carried_out: collections.OrderedDict[int, tuple[tuple, dict]] = collections.OrderedDict()
        self._last_failure: str | None = None
        self._lost_at: float | None = None       # monotonic; for "back after ..."
        self._stopping = False                   # the disconnect is ours: not a lost broker
        self.published_count: collections.Counter[str] = collections.Counter()
        registry = service.metrics.registry
        self.published = prom.Counter("pyvelk_mqtt_messages", "Messages published to the broker, by kind",
                                      ["kind"], registry=registry)
        self.sets = prom.Counter("pyvelk_mqtt_sets", "Set messages by outcome (DONE, BUSY, a signal's "
                                 "name, duplicate, refused, unavailable, overloaded, fatal, error)",
                                 ["outcome"], registry=registry)
        self.connects = prom.Counter("pyvelk_mqtt_connects", "Connections made to the broker",
                                     registry=registry)
        connected = prom.Gauge("pyvelk_mqtt_connected", "1 while connected to the broker",
                               registry=registry)
        connected.set_function(lambda: 1.0 if self._connected else 0.0)
        self.skipped = prom.Counter("pyvelk_mqtt_skipped", "Value updates not published: broker away "
                                    "(republished on connect) or a backlog overrun", ["reason"],
                                    registry=registry)

    # -- the client, on paho's thread ------------------------------------

    def _make_client(self) -> paho.Client:
        settings = self.settings
        client = paho.Client(paho.CallbackAPIVersion.VERSION2, client_id=settings.client_id,
                             protocol=paho.MQTTv5)
        client.manual_ack_set(True)
        if settings.username is not None:
            client.username_pw_set(settings.username, settings.password)
        if settings.tls:
            context = ssl.create_default_context(cafile=settings.ca_file)
            context.minimum_version = ssl.TLSVersion.TLSv1_2
            if settings.cert_file:
                context.load_cert_chain(settings.cert_file, settings.key_file)
            client.tls_set_context(context)
        client.will_set(self.status_topic, "offline", qos=1, retain=True)
        client.reconnect_delay_set(settings.reconnect_min, settings.reconnect_max)
        client.on_connect = self._on_connect
        client.on_connect_fail = self._on_connect_fail
        client.on_disconnect = self._on_disconnect
        client.on_message = self._on_message
        return client

    def _connect_properties(self) -> Properties:
        properties = Properties(PacketTypes.CONNECT)
        properties.SessionExpiryInterval = self.settings.session_expiry
        properties.ReceiveMaximum = RECEIVE_MAXIMUM
        return properties

    def _on_connect(self, client, userdata, flags, reason_code, properties) -> None:
        if reason_code.is_failure:
            self._note_failure(f"the broker refused the connection: {reason_code}")
            return
        with self._lock:
            self._generation += 1
            self._connected = True
            generation = self._generation
            if not self._ever_connected and flags.session_present:
                self._inherited_generation = generation
            self._ever_connected = True
        self._last_failure = None
        self.connects.inc()
        session = "resumed" if flags.session_present else "new"
        if self._lost_at is None:
            log.info("mqtt: connected to %s as %s (session %s)", self.settings.url, self.settings.client_id,
                     session, extra={"event": "mqtt_connected", "broker": self.settings.url})
        else:
            away = time.monotonic() - self._lost_at
            self._lost_at = None
            log.info("mqtt: back on the broker at %s after %s away (session %s)", self.settings.url,
                     logs.duration(away), session,
                     extra={"event": "mqtt_back", "broker": self.settings.url, "away_s": round(away, 3)})
        # Retained sets are refused: one would be carried out again at every new
        # subscription. The broker is asked to show the flag as published, and
        # to send none of those it holds.
        options = SubscribeOptions(qos=1, retainAsPublished=True,
                                   retainHandling=SubscribeOptions.RETAIN_DO_NOT_SEND)
        client.subscribe(f"{self.base}/+/set", options=options)
        self._loop.call_soon_threadsafe(self._connected_on_loop, flags.session_present)

    def _on_connect_fail(self, client, userdata) -> None:
        # paho calls this while it handles the error: the error says why
        # (refused, unreachable, a certificate that does not verify).
        error = sys.exc_info()[1]
        self._note_failure(f"cannot connect to the broker at {self.settings.url}"
                           + (f": {error}" if error is not None else ""))

    def _note_failure(self, text: str) -> None:
        # Said once, not on every attempt of the backoff.
        if text != self._last_failure:
            self._last_failure = text
            log.warning("mqtt: %s; trying again with backoff up to %d s", text, self.settings.reconnect_max,
                        extra={"event": "mqtt_connect_failed", "broker": self.settings.url})

    def _on_disconnect(self, client, userdata, flags, reason_code, properties) -> None:
        with self._lock:
            was_connected = self._connected
            self._generation += 1
            self._connected = False
        if was_connected and not self._stopping:
            self._lost_at = time.monotonic()
            log.warning("mqtt: lost the broker at %s (%s); reconnecting", self.settings.url, reason_code,
                        extra={"event": "mqtt_lost", "broker": self.settings.url, "reason": str(reason_code)})

    def _on_message(self, client, userdata, message) -> None:
        with self._lock:
            generation = self._generation
        name = message.topic.removeprefix(f"{self.base}/").removesuffix("/set")
        # A subscription the kept session may still have from another base.
        foreign = not (message.topic.startswith(f"{self.base}/") and message.topic.endswith("/set")
                       and "/" not in name)
        correlation = getattr(message.properties, "CorrelationData", None) if message.properties else None
        item = _SetMessage(message.topic if foreign else name, bytes(message.payload), message.qos,
                           message.mid, bool(message.dup), bool(message.retain), correlation, generation,
                           foreign)
        self._loop.call_soon_threadsafe(self._inbox.put_nowait, item)

    def _acknowledge(self, message: _SetMessage) -> None:
        if message.qos == 0:
            return
        with self._lock:
            if message.generation == self._generation and self._connected:
                self._client.ack(message.mid, message.qos)

    # -- on the service's loop -------------------------------------------

    def _publish(self, kind: str, topic: str, payload, qos: int, retain: bool, properties=None):
        info = self._client.publish(topic, payload, qos=qos, retain=retain, properties=properties)
        if info.rc == paho.MQTT_ERR_SUCCESS:
            self.published.labels(kind).inc()
            self.published_count[kind] += 1
        return info

    def _status_text(self) -> str:
        return "online" if self.service.state.state == "open" else "offline"

    def _connected_on_loop(self, session_present: bool) -> None:
        if not session_present:
            # The broker kept nothing of an earlier session: no set can come back.
            self._carried_out.clear()
        self._publish_status()
        for record in self.service.values.values():
            if record.latest is not None:
                self._publish_value(record.latest)
        if self.settings.discovery:
            for topic, payload in discovery.messages(self.service, self.settings):
                self._publish("discovery", topic, payload, 1, True)

    def _publish_status(self) -> None:
        if self._connected:
            self._publish("status", self.status_topic, self._status_text(), 1, True)

    def _publish_value(self, update: events.ValueUpdate) -> None:
        if not self._connected:
            self.skipped.labels("disconnected").inc()
            return
        self._publish("value", f"{self.base}/{update.name}", value_payload(update), self.settings.qos, True)

    async def _forward_events(self) -> None:
        with self.service.events.subscribe("value", "state", limit=EVENT_BACKLOG) as subscription:
            dropped = 0
            async for event in subscription:
                if subscription.dropped != dropped:
                    self.skipped.labels("backlog").inc(subscription.dropped - dropped)
                    dropped = subscription.dropped
                if isinstance(event, events.ValueUpdate):
                    self._publish_value(event)
                else:
                    self._publish_status()

    async def _carry_out_sets(self) -> None:
        while True:
            message = await self._inbox.get()
            try:
                result = await self._handle(message)
            except Exception as error:     # one bad set must not end the bridge
                log.exception("mqtt: set %s failed", printable(message.name))
                result = {"outcome": "error", "error": f"{type(error).__name__}: {error}"}
            result["time"] = time.time()
            self.sets.labels("duplicate" if result.get("duplicate") else result["outcome"]).inc()
            if not message.foreign:
                self._publish_result(message, result)
            # Acknowledged in the order the broker delivered them, as MQTT asks.
            self._acknowledge(message)

    def _publish_result(self, message: _SetMessage, result: dict) -> None:
        topic = f"{self.base}/{message.name}/result"
        if len(topic.encode()) > MAX_TOPIC_BYTES:
            # A set topic at MQTT's bound, so no declared write's: paho would refuse it with an exception.
            log.warning("mqtt: the result of a set on %s/%s... is not published: its topic would be longer "
                        "than MQTT's %d bytes", self.base, printable(message.name[:40]), MAX_TOPIC_BYTES)
            return
        properties = None
        if message.correlation is not None:
            properties = Properties(PacketTypes.PUBLISH)
            properties.CorrelationData = message.correlation
        self._publish("result", topic, json.dumps(result, ensure_ascii=False), 1, False, properties)

    async def _handle(self, message: _SetMessage) -> dict:
        if message.foreign:
            reason = f"not a set topic of {self.base}"
            log.warning("mqtt: refused a message on %s: %s", printable(message.name), reason)
            return {"outcome": "refused", "error": reason}
        if message.qos and message.dup:
            earlier = self._carried_out.get(message.mid)
            if earlier is not None and earlier[0] == message.fingerprint:
                log.warning("mqtt: set %s redelivered by the broker; carried out once already",
                            printable(message.name))
                return dict(earlier[1], duplicate=True)
            if message.generation == self._inherited_generation:
                return self._refuse(message, "redelivered from before the service started; it may have "
                                    "been carried out already, so it is not carried out again")
        write = self.settings.writes.get(message.name)
        if write is None:
            return self._refuse(message, f"{message.name!r} is not a declared write")
        if message.retain:
            return self._refuse(message, "a retained set would be carried out again at every "
                                "subscription; publish sets without retain")
        try:
            argument = parse_set(write, message.payload)
        except Refusal as refusal:
            return self._refuse(message, str(refusal))
        arguments = (write.address, write.command) if argument is None else (
            write.address, write.command, argument)
        result: dict = {"outcome": None}
        if argument is not None:
            result["value"] = apply_scale(argument, write.scale)
            result["raw"] = argument
        try:
            answer = await self.service.exchange(write.operation, *arguments, client="mqtt")
        except DeviceUnavailable as error:
            result.update(outcome="unavailable", error=str(error))
        except Overloaded as error:
            # Nothing was sent: the line has as many exchanges waiting as it takes.
            result.update(outcome="overloaded", error=str(error))
        except pyvelk.ErrFatal as error:
            # The device went during the exchange: whether the module took it is unknown.
            result.update(outcome="fatal", error=str(error))
        except pyvelk.ErrSignal as error:
            result.update(outcome=str(error), error=str(error))
        else:
            result["outcome"] = "BUSY" if answer == pyvelk.RS485.BUSY else "DONE"
        if message.qos:
            self._carried_out[message.mid] = (message.fingerprint, result)
            self._carried_out.move_to_end(message.mid)
            while len(self._carried_out) > CARRIED_OUT_KEPT:
                self._carried_out.popitem(last=False)
        return result

    def _refuse(self, message: _SetMessage, reason: str) -> dict:
        log.warning("mqtt: refused a set on %s/%s/set: %s", self.base, printable(message.name), reason)
        return {"outcome": "refused", "error": reason}

    def info(self) -> dict:
        """The bridge as the API shows it (never the credentials)."""
        settings = self.settings
        return {"broker": settings.url, "client_id": settings.client_id, "base": self.base,
                "connected": self._connected, "qos": settings.qos, "discovery": settings.discovery,
                "published": dict(self.published_count),
                "writes": [{"name": write.name, "address": write.address, "command": write.command,
                            "kind": write.kind, "min": write.minimum, "max": write.maximum,
                            "scale": write.scale, "unit": write.unit} for write in settings.writes.values()]}

    # -- the task --------------------------------------------------------

    async def run(self) -> None:
        """Runs the bridge until cancelled; then says offline and disconnects."""
        self._loop = asyncio.get_running_loop()
        self._inbox = asyncio.Queue()
        self._client = self._make_client()
        self._client.connect_async(self.settings.host, self.settings.port, self.settings.keepalive,
                                   clean_start=False, properties=self._connect_properties())
        self._client.loop_start()
        try:
            async with asyncio.TaskGroup() as group:
                group.create_task(self._forward_events())
                group.create_task(self._carry_out_sets())
        except Exception:
            # The service goes on for its other clients; the log says why MQTT went.
            log.exception("mqtt: the bridge stopped")
        finally:
            await asyncio.to_thread(self._close)

    def _close(self) -> None:
        if self._connected:
            info = self._publish("status", self.status_topic, "offline", 1, True)
            try:
                info.wait_for_publish(STOP_TIMEOUT_S)
            except (RuntimeError, ValueError):
                pass     # the connection went while stopping; the last will says offline
        self._stopping = True
        self._client.disconnect()
        self._client.loop_stop()
        counts = ", ".join(f"{count} {kind}" for kind, count in sorted(self.published_count.items()))
        log.info("mqtt: stopped; published %d messages (%s)", sum(self.published_count.values()),
                 counts or "none")
