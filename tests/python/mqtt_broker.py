"""A real MQTT broker for tests (Debian's mosquitto) and an independent
client that watches and publishes, for the tests and benchmarks of the bus
service's MQTT bridge.

``Broker`` runs mosquitto on a free loopback port with persistence on, so
that stopping it (SIGTERM saves its state) and starting it again keeps the
sessions, the retained messages and the messages queued for a session, as a
broker run for a fleet does. Optionally with a password file and TLS; the
certificates are made at test time with openssl.
"""

from __future__ import annotations

import dataclasses
import shutil
import signal
import socket
import subprocess
import threading
import time
from pathlib import Path

import paho.mqtt.client as paho
from paho.mqtt.packettypes import PacketTypes
from paho.mqtt.properties import Properties

MOSQUITTO = shutil.which("mosquitto") or "/usr/sbin/mosquitto"
# Only stops a broken broker or test from hanging; every wait ends on a state.
READY_TIMEOUT_S = 10.0
WAIT_TIMEOUT_S = 20.0


def free_port() -> int:
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def make_certificates(directory: Path) -> dict[str, Path]:
    """A test CA, a certificate for localhost and 127.0.0.1 and a client's certificate, signed by it."""
    directory.mkdir(parents=True, exist_ok=True)
    files = {name: directory / name for name in ("ca.pem", "ca.key", "server.pem", "server.key",
                                                  "server.csr", "server.ext", "client.pem", "client.key",
                                                  "client.csr", "client.ext")}
    curve = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    run = lambda *arguments: subprocess.run(["openssl", *map(str, arguments)], check=True,  # noqa: E731
                                            capture_output=True)
    run("req", "-x509", *curve, "-keyout", files["ca.key"], "-out", files["ca.pem"], "-days", "2",
        "-subj", "/CN=pyvelk test CA", "-addext", "basicConstraints=critical,CA:TRUE",
        "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    run("req", *curve, "-keyout", files["server.key"], "-out", files["server.csr"], "-subj", "/CN=localhost")
    files["server.ext"].write_text(
        "basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\n"
        "extendedKeyUsage=serverAuth\nsubjectAltName=DNS:localhost,IP:127.0.0.1\n"
        "authorityKeyIdentifier=keyid\nsubjectKeyIdentifier=hash\n")
    run("x509", "-req", "-in", files["server.csr"], "-CA", files["ca.pem"], "-CAkey", files["ca.key"],
        "-CAcreateserial", "-out", files["server.pem"], "-days", "2", "-extfile", files["server.ext"])
    run("req", *curve, "-keyout", files["client.key"], "-out", files["client.csr"], "-subj", "/CN=pyvelk bridge")
    files["client.ext"].write_text("basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\n"
                                   "extendedKeyUsage=clientAuth\n")
    run("x509", "-req", "-in", files["client.csr"], "-CA", files["ca.pem"], "-CAkey", files["ca.key"],
        "-CAcreateserial", "-out", files["client.pem"], "-days", "2", "-extfile", files["client.ext"])
    return files


def make_password_file(path: Path, user: str, password: str) -> Path:
    path.touch(mode=0o600)
    subprocess.run(["mosquitto_passwd", "-b", str(path), user, password], check=True, capture_output=True)
    return path


class Broker:
    """mosquitto on 127.0.0.1:port; start(), stop(), and stop() again at the end."""

    def __init__(self, directory: Path, passwords: Path | None = None, certificates: dict | None = None,
                 extra: str = "", tls_version: str = "tlsv1.2", environment: dict | None = None):
        self.directory = Path(directory)
        self.directory.mkdir(parents=True, exist_ok=True)
        self.port = free_port()
        self.tls = certificates is not None
        self.log = self.directory / "mosquitto.log"
        lines = [f"listener {self.port} 127.0.0.1",
                 # As root, mosquitto would change to its own user, which cannot read a test's files.
                 "user root",
                 "persistence true", f"persistence_location {self.directory}/",
                 f"log_dest file {self.log}", "log_type all", "sys_interval 1",
                 "max_queued_messages 100000"]
        if passwords is not None:
            lines += ["allow_anonymous false", f"password_file {passwords}"]
        else:
            lines += ["allow_anonymous true"]
        if certificates is not None:
            lines += [f"cafile {certificates['ca.pem']}", f"certfile {certificates['server.pem']}",
                      f"keyfile {certificates['server.key']}", f"tls_version {tls_version}"]
        self.config = self.directory / "mosquitto.conf"
        self.config.write_text("\n".join(lines) + "\n" + extra)
        self.environment = environment
        self.process: subprocess.Popen | None = None

    @property
    def url(self) -> str:
        return f"{'mqtts' if self.tls else 'mqtt'}://127.0.0.1:{self.port}"

    def start(self) -> Broker:
        self.process = subprocess.Popen([MOSQUITTO, "-c", str(self.config)], stdout=subprocess.DEVNULL,
                                        stderr=subprocess.PIPE, env=self.environment)
        deadline = time.monotonic() + READY_TIMEOUT_S
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                raise AssertionError(f"mosquitto exited: {self.process.stderr.read().decode()} "
                                     f"{self.log.read_text() if self.log.exists() else ''}")
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return self
            except OSError:
                time.sleep(0.01)
        self.stop()
        raise AssertionError("mosquitto did not listen")

    def stop(self) -> None:
        """Stops it (it saves its state on SIGTERM); nothing when it is not running."""
        if self.process is None:
            return
        process, self.process = self.process, None
        if process.poll() is None:
            process.send_signal(signal.SIGTERM)
            try:
                process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
        process.stderr.close()


@dataclasses.dataclass(frozen=True)
class Received:
    topic: str
    payload: bytes
    retain: bool
    correlation: bytes | None
    at: float              # time.monotonic() at arrival
    qos: int


class Watcher:
    """An MQTT 5 client of its own: keeps every message it gets, publishes sets.

    With session_expiry it keeps a session at the broker, so that what is
    published while it is away (a broker restart) reaches it afterwards."""

    def __init__(self, broker: Broker, subscriptions=("#",), client_id=None, session_expiry=0,
                 username=None, password=None, ca_file=None, qos=1):
        self.messages: list[Received] = []
        self._changed = threading.Condition()
        self.client = paho.Client(paho.CallbackAPIVersion.VERSION2, client_id=client_id or "",
                                  protocol=paho.MQTTv5)
        if username:
            self.client.username_pw_set(username, password)
        if ca_file:
            self.client.tls_set(ca_certs=str(ca_file))
        self.connected = threading.Event()
        self._subscriptions = subscriptions

        def on_connect(client, userdata, flags, reason_code, properties):
            if not reason_code.is_failure:
                with self._changed:
                    self.subscribed = 0
                for topic in self._subscriptions:
                    client.subscribe(topic, qos=qos)
                self.connected.set()

        def on_disconnect(client, userdata, flags, reason_code, properties):
            self.connected.clear()

        def on_message(client, userdata, message):
            correlation = getattr(message.properties, "CorrelationData", None) if message.properties else None
            with self._changed:
                self.messages.append(Received(message.topic, bytes(message.payload), bool(message.retain),
                                              correlation, time.monotonic(), message.qos))
                self._changed.notify_all()

        def on_subscribe(client, userdata, mid, reason_codes, properties):
            with self._changed:
                self.subscribed += 1
                self._changed.notify_all()

        self.subscribed = 0
        self.client.on_connect = on_connect
        self.client.on_message = on_message
        self.client.on_disconnect = on_disconnect
        self.client.on_subscribe = on_subscribe
        self.client.reconnect_delay_set(1, 1)
        properties = Properties(PacketTypes.CONNECT)
        properties.SessionExpiryInterval = session_expiry
        self.client.connect_async("127.0.0.1", broker.port, 30, clean_start=session_expiry == 0,
                                  properties=properties)
        self.client.loop_start()
        self.wait_subscribed()

    def wait_subscribed(self):
        """Waits until connected with every subscription in place (again, after a broker restart)."""
        self.wait(lambda: self.connected.is_set() and self.subscribed >= len(self._subscriptions),
                  "the watcher's subscriptions")

    def wait(self, condition, what, timeout=WAIT_TIMEOUT_S):
        """Waits until condition() is true (under the lock); returns its value."""
        deadline = time.monotonic() + timeout
        with self._changed:
            while True:
                value = condition()
                if value:
                    return value
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    raise AssertionError(f"timed out waiting for {what}; got "
                                         f"{[(m.topic, m.payload[:80]) for m in self.messages[-10:]]}")
                self._changed.wait(remaining)

    def on(self, topic: str) -> list[Received]:
        with self._changed:
            return [message for message in self.messages if message.topic == topic]

    def publish(self, topic, payload, qos=1, retain=False, correlation=None):
        properties = None
        if correlation is not None:
            properties = Properties(PacketTypes.PUBLISH)
            properties.CorrelationData = correlation
        info = self.client.publish(topic, payload, qos=qos, retain=retain, properties=properties)
        info.wait_for_publish(WAIT_TIMEOUT_S)
        return info

    def close(self):
        self.client.disconnect()
        self.client.loop_stop()


def base_config(broker: Broker, bus: str, extra_mqtt: str = "", values: str = "") -> str:
    """A service config with a [mqtt] table for broker."""
    return f'[mqtt]\nbroker = "{broker.url}"\nbus = "{bus}"\nreconnect_max = 1\n{extra_mqtt}\n{values}'

