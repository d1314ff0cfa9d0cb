"""The bus service's MQTT bridge against a real broker (mosquitto started
by the tests on a free loopback port), the service on the emulator, and an
independent client that watches the topics and publishes sets."""

import json
import os
import re
import signal
import socket
import ssl
import subprocess
import threading
import time

import pytest

pytest.importorskip("uvicorn", reason="the bus service needs the 'service' extra")
pytest.importorskip("paho.mqtt", reason="the MQTT bridge needs the 'mqtt' extra")

import httpx

from mqtt_broker import (Broker, Watcher, base_config, make_certificates, make_password_file)
from mqtt_modules import Heater
from pyvelk_emulator import Bus, Fault
from service_process import start_service

BASE = "pyvelk/plant"
WRITES = """
[[mqtt.write]]
name = "setpoint"
address = 7
command = 0x21
kind = "word"
min = 5
max = 30
scale = 0.1
unit = "°C"

[[mqtt.write]]
name = "start"
address = 7
command = 0x22
kind = "simple"
"""
VALUES = """
[[value]]
name = "temperature"
address = 7
command = 0x10
kind = "word"
interval = 0.05
scale = 0.1
unit = "°C"

[[value]]
name = "setpoint"
address = 7
command = 0x20
kind = "word"
interval = {setpoint_interval}
scale = 0.1
unit = "°C"

[[value]]
name = "ghost"
address = 0x0f
command = 1
kind = "byte"
interval = 0.05
"""


@pytest.fixture
def broker(tmp_path):
    running = Broker(tmp_path / "broker").start()
    yield running
    running.stop()


@pytest.fixture
def heater_bus(tmp_path):
    with Bus([Heater(0x07)], link=str(tmp_path / "bus")) as bus:
        yield bus


@pytest.fixture
def serve(tmp_path):
    """Starts services with a config text, and stops each afterwards."""
    started = []

    def start(config_text, device=None, wait=True):
        number = len(started)
        config = tmp_path / f"service{number}.toml"
        config.write_text(config_text)
        arguments = [device or tmp_path / "bus", "--config", config, "--socket", tmp_path / f"s{number}.sock"]
        service = start_service(arguments, tmp_path / f"service{number}.out", wait=wait)
        started.append(service)
        return service

    yield start
    for service in started:
        service.stop()


@pytest.fixture
def watchers(broker):
    """Makes independent clients of the broker, closed afterwards."""
    made = []

    def make(*subscriptions, **options):
        watcher = Watcher(broker, subscriptions or (f"{BASE}/#",), **options)
        made.append(watcher)
        return watcher

    yield make
    for watcher in made:
        watcher.close()


def plant_config(broker, extra_mqtt="", setpoint_interval=0.05):
    return base_config(broker, "plant", extra_mqtt + WRITES, VALUES.format(setpoint_interval=setpoint_interval))


def payload(message):
    return json.loads(message.payload)


def latest(watcher, topic):
    messages = watcher.on(topic)
    return payload(messages[-1]) if messages else None


def http(service):
    return httpx.Client(transport=httpx.HTTPTransport(uds=service.url.removeprefix("unix:")),
                        base_url="http://service", timeout=10)


def test_values_arrive_retained_and_follow_the_bus(broker, heater_bus, serve, watchers):
    watcher = watchers(f"{BASE}/#", "homeassistant/#")
    serve(plant_config(broker))
    watcher.wait(lambda: watcher.on(f"{BASE}/status") and (latest(watcher, f"{BASE}/temperature") or {}).get(
        "outcome") == "ok", "the status and a temperature")
    assert watcher.on(f"{BASE}/status")[-1].payload == b"online"
    temperature = latest(watcher, f"{BASE}/temperature")
    assert temperature["value"] == 21.5 and temperature["raw"] == 215
    assert temperature["unit"] == "°C" and temperature["outcome"] == "ok"
    assert abs(temperature["time"] - time.time()) < 60

    heater_bus.set_state(7, temperature=250)
    watcher.wait(lambda: latest(watcher, f"{BASE}/temperature")["value"] == 25.0, "the new temperature")

    # A failed poll publishes its signal and no value, never the last good one.
    ghost = watcher.wait(lambda: latest(watcher, f"{BASE}/ghost"), "the ghost's failure")
    assert ghost["value"] is None and ghost["outcome"] == "DSC" and ghost["error"] == "DSC"
    assert "raw" not in ghost

    # A client that comes later gets every value from the broker's retained copy.
    late = watchers()
    late.wait(lambda: {m.topic for m in late.messages if m.retain} >= {
        f"{BASE}/status", f"{BASE}/temperature", f"{BASE}/setpoint", f"{BASE}/ghost"}, "the retained state")
    assert payload(late.on(f"{BASE}/temperature")[0])["value"] == 25.0
    # Discovery is off unless asked for.
    assert not [m for m in watcher.messages if m.topic.startswith("homeassistant/")]


def test_a_set_is_carried_out_and_answers_done_with_its_correlation(broker, heater_bus, serve, watchers):
    # Subscribed at QoS 2: each message comes at the QoS it was published with.
    watcher = watchers(qos=2)
    service = serve(plant_config(broker))
    watcher.wait(lambda: watcher.on(f"{BASE}/status"), "the status")
    watcher.publish(f"{BASE}/setpoint/set", "23.5", correlation=b"request-1")
    [result] = watcher.wait(lambda: watcher.on(f"{BASE}/setpoint/result"), "the result")
    assert result.correlation == b"request-1" and not result.retain and result.qos == 1
    assert payload(result)["outcome"] == "DONE" and payload(result)["raw"] == 235
    assert payload(result)["value"] == 23.5
    # A result is for the one who asked, not for whoever subscribes later. The
    # broker sends what it retains in the order of the subscriptions: a kept
    # result would come before the status.
    late = watchers(f"{BASE}/setpoint/result", f"{BASE}/status")
    late.wait(lambda: late.on(f"{BASE}/status"), "the retained status")
    assert late.on(f"{BASE}/setpoint/result") == []
    assert heater_bus.state(7)["writes"] == [235]
    watcher.wait(lambda: latest(watcher, f"{BASE}/setpoint")["value"] == 23.5, "the setpoint read back")

    watcher.publish(f"{BASE}/setpoint/set", '{"value": 6}')
    watcher.wait(lambda: len(watcher.on(f"{BASE}/setpoint/result")) == 2, "the second result")
    assert watcher.on(f"{BASE}/setpoint/result")[1].correlation is None
    # And from the broker's own command-line client, a simple command, as the guide shows it.
    answer = subprocess.run(["mosquitto_rr", "-p", str(broker.port), "-h", "127.0.0.1", "-W", "20",
                             "-t", f"{BASE}/start/set", "-e", f"{BASE}/start/result", "-m", "PRESS"],
                            check=True, timeout=30, capture_output=True)
    assert json.loads(answer.stdout)["outcome"] == "DONE"
    assert heater_bus.state(7)["writes"] == [235, 60] and heater_bus.state(7)["starts"] == 1
    with http(service) as client:
        metrics = client.get("/metrics").text
        bridge = client.get("/v1/mqtt").json()
    assert bridge["broker"] == broker.url and bridge["base"] == BASE and bridge["connected"] is True
    assert [write["name"] for write in bridge["writes"]] == ["setpoint", "start"]
    assert bridge["writes"][0] == {"name": "setpoint", "address": 7, "command": 0x21, "kind": "word",
                                   "min": 5, "max": 30, "scale": 0.1, "unit": "°C"}
    counted = [line for line in metrics.splitlines() if line.startswith(("pyvelk_mqtt_sets_total", "pyvelk_mqtt_conn"))]
    assert 'pyvelk_mqtt_sets_total{outcome="DONE"} 3.0' in counted, counted
    assert "pyvelk_mqtt_connected 1.0" in counted, counted


# What an independent client may publish on the set topics that must change
# nothing on the bus, and the reason the result gives.
REFUSED_SETS = [
    ("power", "1", False, "'power' is not a declared write"),
    ("status", "online", False, "'status' is not a declared write"),
    ("setpoint", "30.1", False, "30.1 is out of range 5..30"),
    ("setpoint", "4.9", False, "4.9 is out of range 5..30"),
    ("setpoint", "-65536", False, "out of range"),
    ("setpoint", "23.55", False, "not a multiple of the step 0.1"),
    ("setpoint", "hot", False, "is not a number"),
    ("setpoint", "", False, "is not a number"),
    ("setpoint", "NaN", False, "is not a number"),
    ("setpoint", "true", False, "is not a number"),
    ("setpoint", '"25"', False, "is not a number"),
    ("setpoint", '{"value": 25, "x": 1}', False, "is not a number"),
    ("setpoint", "9" * 300, False, "a payload of 300 bytes"),
    ("setpoint", b"\xff\xfe", False, "not UTF-8"),
    ("start", "now", False, "a simple command takes an empty payload or 'PRESS'"),
    ("setpoint", "25", True, "a retained set would be carried out again"),
    ("größe", "1", False, "'größe' is not a declared write"),
]


def test_sets_that_are_refused_change_nothing_on_the_bus(broker, heater_bus, serve, watchers):
    watcher = watchers()
    service = serve(plant_config(broker))
    watcher.wait(lambda: watcher.on(f"{BASE}/status"), "the status")
    for number, (name, body, retain, reason) in enumerate(REFUSED_SETS):
        correlation = f"refused-{number}".encode()
        watcher.publish(f"{BASE}/{name}/set", body, retain=retain, correlation=correlation)
        [result] = watcher.wait(lambda: [m for m in watcher.on(f"{BASE}/{name}/result")
                                         if m.correlation == correlation], f"the result of {body!r}")
        assert payload(result)["outcome"] == "refused", (name, body)
        assert reason in payload(result)["error"], (name, body, payload(result))
        assert reason.encode() in result.payload     # UTF-8 JSON, not \u escapes
    assert heater_bus.state(7)["writes"] == [] and heater_bus.state(7)["starts"] == 0
    with http(service) as client:
        log = client.get("/v1/log", params={"limit": 1000}).json()
    assert [entry for entry in log if entry["client"] == "mqtt"] == []
    assert service.text().count("mqtt: refused a set on ") == len(REFUSED_SETS)


def test_a_result_topic_up_to_mqtts_bound_is_published_and_one_past_it_does_not_stop_the_bridge(
        broker, heater_bus, serve, watchers):
    watcher = watchers()
    service = serve(plant_config(broker))
    watcher.wait(lambda: watcher.on(f"{BASE}/status"), "the status")
    # The longest topic MQTT carries is 65535 bytes.
    longest, too_long = ("x" * (length - len(f"{BASE}//result")) for length in (65535, 65536))
    for name in (longest, too_long):
        watcher.publish(f"{BASE}/{name}/set", "1")
    watcher.publish(f"{BASE}/setpoint/set", "25", correlation=b"after")
    [result] = watcher.wait(lambda: watcher.on(f"{BASE}/setpoint/result"), "the next set's result")
    assert payload(result)["outcome"] == "DONE" and heater_bus.state(7)["writes"] == [250]
    [refused] = watcher.on(f"{BASE}/{longest}/result")
    assert payload(refused)["error"] == f"{longest!r} is not a declared write"
    assert watcher.on(f"{BASE}/{too_long}/result") == []
    text = service.text()
    assert "mqtt: the bridge stopped" not in text
    assert f"mqtt: refused a set on {BASE}/{too_long}/set: '{too_long}' is not a declared write" in text
    assert text.count(f"mqtt: the result of a set on {BASE}/{'x' * 40}... is not published") == 1


def test_a_kept_session_from_another_base_carries_out_nothing(broker, heater_bus, serve, watchers):
    # The broker keeps a session's subscriptions: the same client id with a
    # new base still gets the old base's set topics.
    watcher = watchers("site/#")
    old = serve(plant_config(broker, 'base = "site/old"\nclient_id = "plant"\n'))
    watcher.wait(lambda: watcher.on("site/old/status"), "the old base online")
    old.stop()
    new = serve(plant_config(broker, 'base = "site/new"\nclient_id = "plant"\n'))
    watcher.wait(lambda: watcher.on("site/new/status"), "the new base online")
    watcher.publish("site/old/setpoint/set", "25")
    watcher.wait(lambda: "refused a message on site/old/setpoint/set: not a set topic of site/new" in new.text(),
                 "the refusal in the log")
    watcher.publish("site/new/setpoint/set", "26")
    watcher.wait(lambda: watcher.on("site/new/setpoint/result"), "the new base's result")
    assert heater_bus.state(7)["writes"] == [260]


# The broker's log of the bridge's last moments: its own "offline" (7 bytes,
# QoS 1, retained) and a clean disconnect, or only the connection's end, on
# which the broker publishes the last will.
SAID_OFFLINE = re.compile(r"Received PUBLISH from pyvelk-plant \(d0, q1, r1, m\d+, 'pyvelk/plant/status', "
                          r"\.\.\. \(7 bytes\)\)")
CLEAN_DISCONNECT = "Received DISCONNECT from pyvelk-plant\n"
CONNECTION_ENDED = "Client pyvelk-plant closed its connection.\n"


@pytest.mark.parametrize("how, sig", [("killed", signal.SIGKILL), ("stopped", signal.SIGTERM)])
def test_a_service_that_ends_is_offline(broker, heater_bus, serve, watchers, how, sig):
    watcher = watchers(qos=2)
    service = serve(plant_config(broker))
    watcher.wait(lambda: watcher.on(f"{BASE}/status"), "online")
    service.stop(sig)
    # Killed, only the broker can say it: the last will.
    watcher.wait(lambda: watcher.on(f"{BASE}/status")[-1].payload == b"offline", f"offline when {how}")
    assert watcher.on(f"{BASE}/status")[-1].qos == 1
    retained = subprocess.run(["mosquitto_sub", "-p", str(broker.port), "-h", "127.0.0.1", "-C", "1",
                               "-W", "10", "-t", f"{BASE}/status"], capture_output=True, timeout=20)
    assert retained.stdout == b"offline\n"
    ending = CLEAN_DISCONNECT if how == "stopped" else CONNECTION_ENDED
    _wait_in_log(broker.log.read_text, ending)
    broker_log = broker.log.read_text()
    if how == "killed":
        assert CLEAN_DISCONNECT not in broker_log and not SAID_OFFLINE.search(broker_log)
        return
    assert CONNECTION_ENDED not in broker_log
    assert SAID_OFFLINE.search(broker_log).start() < broker_log.index(CLEAN_DISCONNECT)
    text = service.text()
    [(total, statuses, values)] = re.findall(r"mqtt: stopped; published (\d+) messages \((\d+) status, "
                                             r"(\d+) value\)\n", text)
    assert int(total) == int(statuses) + int(values) and int(statuses) == 2 and int(values) > 0
    assert "mqtt: lost the broker" not in text


def test_the_status_follows_the_device(broker, tmp_path, serve, watchers):
    watcher = watchers()
    link = str(tmp_path / "bus")
    with Bus([Heater(0x07)], link=link):
        serve(plant_config(broker))
        watcher.wait(lambda: watcher.on(f"{BASE}/status"), "online")
    watcher.wait(lambda: watcher.on(f"{BASE}/status")[-1].payload == b"offline", "offline without the device")
    watcher.wait(lambda: latest(watcher, f"{BASE}/temperature")["outcome"] == "unavailable",
                 "the value's failure")
    assert latest(watcher, f"{BASE}/temperature")["value"] is None
    with Bus([Heater(0x07)], link=link):
        watcher.wait(lambda: watcher.on(f"{BASE}/status")[-1].payload == b"online", "online again")
        watcher.wait(lambda: latest(watcher, f"{BASE}/temperature")["value"] == 21.5, "the value again")


def test_a_broker_restart_loses_no_set_and_does_none_twice(tmp_path, serve, watchers, broker):
    # Each set takes a few ms on the line, so that the broker stops with sets
    # in flight to the bridge and sets queued for it.
    link = str(tmp_path / "bus")
    with Bus([Heater(0x07, faults=[Fault("delay", command=0x21, delay_ms=4)])], link=link) as bus:
        # Kept at the broker across its restart: sees what the bridge publishes after it.
        watcher = watchers(client_id="restart-watcher", session_expiry=300)
        # The setpoint is polled once a minute: after the restart it arrives only if republished.
        serve(plant_config(broker, setpoint_interval=60))
        watcher.wait(lambda: watcher.on(f"{BASE}/setpoint") and watcher.on(f"{BASE}/status"), "the first values")
        requester = watchers(f"{BASE}/+/result")
        wanted = list(range(100, 140))
        for raw in wanted:
            requester.publish(f"{BASE}/setpoint/set", f"{raw / 10:.1f}")   # each acknowledged by the broker
        carried_out_before = len(bus.state(7)["writes"])
        broker.stop()
        seen = len(watcher.messages)
        broker.start()
        watcher.wait(lambda: any(m.topic == f"{BASE}/setpoint" for m in watcher.messages[seen:])
                     and any(m.topic == f"{BASE}/status" and m.payload == b"online"
                             for m in watcher.messages[seen:]), "the state republished after the restart")
        # Sets are carried out in order: once the last one's result is in, every
        # redelivery has been handled.
        requester.wait_subscribed()
        requester.publish(f"{BASE}/setpoint/set", "14.0", correlation=b"last")
        requester.wait(lambda: [m for m in requester.messages if m.correlation == b"last"], "the last set's result")
        assert bus.state(7)["writes"] == wanted + [140], f"{carried_out_before} carried out before the stop"


def test_a_broker_that_comes_after_the_service(tmp_path, heater_bus, serve):
    broker = Broker(tmp_path / "late-broker")
    try:
        service = serve(plant_config(broker))
        deadline = time.monotonic() + 20
        while "Connection refused" not in service.text() and time.monotonic() < deadline:
            time.sleep(0.05)
        assert f"mqtt: cannot connect to the broker at {broker.url}: [Errno 111] Connection refused" in service.text()
        broker.start()
        watcher = Watcher(broker, (f"{BASE}/#",))
        try:
            watcher.wait(lambda: latest(watcher, f"{BASE}/temperature"), "a value once the broker is there")
            assert watcher.on(f"{BASE}/status")[-1].payload == b"online"
        finally:
            watcher.close()
        # Once connected, the same failure is news again.
        broker.stop()
        refused = f"mqtt: cannot connect to the broker at {broker.url}: [Errno 111] Connection refused"
        deadline = time.monotonic() + 20
        while service.text().count(refused) < 2 and time.monotonic() < deadline:
            time.sleep(0.05)
        assert service.text().count(refused) == 2
    finally:
        broker.stop()


class RefusingBroker:
    """A listener on loopback that answers every MQTT 5 connect with "Not authorized", noting when each came."""

    NOT_AUTHORIZED = bytes([0x20, 3, 0, 0x87, 0])     # CONNACK: no session, reason 0x87, no properties

    def __init__(self):
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.listener.settimeout(0.05)
        self.url = f"mqtt://127.0.0.1:{self.listener.getsockname()[1]}"
        self.attempts: list[float] = []
        self._closing = threading.Event()
        self._thread = threading.Thread(target=self._serve)
        self._thread.start()

    def _serve(self):
        while not self._closing.is_set():
            try:
                connection, _ = self.listener.accept()
            except TimeoutError:
                continue
            with connection:
                self.attempts.append(time.monotonic())
                connection.settimeout(5)
                try:
                    connection.recv(4096)
                    connection.sendall(self.NOT_AUTHORIZED)
                except OSError:
                    pass

    def close(self):
        self._closing.set()
        self._thread.join()
        self.listener.close()


def test_a_refused_connection_is_tried_again_within_the_configured_backoff_and_said_once(heater_bus, serve):
    refusing = RefusingBroker()
    try:
        service = serve(plant_config(refusing))          # reconnect_max = 1
        deadline = time.monotonic() + 20
        while len(refusing.attempts) < 4 and time.monotonic() < deadline:
            time.sleep(0.02)
        attempts = list(refusing.attempts)
    finally:
        refusing.close()
    assert len(attempts) >= 4
    # paho's own backoff, from 1 s doubling up to 120 s, would wait 4 s before the fourth attempt.
    gaps = [later - earlier for earlier, later in zip(attempts, attempts[1:4])]
    assert 0.9 < min(gaps) and max(gaps) < 3.0, gaps
    assert service.text().count("mqtt: the broker refused the connection: Not authorized; trying again "
                                "with backoff up to 1 s") == 1


def test_a_set_sent_while_the_service_is_away_is_carried_out_when_it_is_back(broker, heater_bus, serve, watchers):
    watcher = watchers()
    first = serve(plant_config(broker))
    watcher.wait(lambda: watcher.on(f"{BASE}/status"), "online")
    first.stop()
    watcher.wait(lambda: watcher.on(f"{BASE}/status")[-1].payload == b"offline", "offline")
    # The broker takes it for the service's kept session.
    watcher.publish(f"{BASE}/setpoint/set", "12.5", correlation=b"while-away")
    assert heater_bus.state(7)["writes"] == []
    serve(plant_config(broker))
    [result] = watcher.wait(lambda: watcher.on(f"{BASE}/setpoint/result"), "the result once back")
    assert result.correlation == b"while-away" and payload(result)["outcome"] == "DONE"
    assert heater_bus.state(7)["writes"] == [125]


def test_tls_and_a_password(tmp_path, heater_bus, serve):
    certificates = make_certificates(tmp_path / "tls")
    passwords = make_password_file(tmp_path / "passwords", "plant", "pl4nt-secret")
    broker = Broker(tmp_path / "broker", passwords=passwords, certificates=certificates).start()
    try:
        secret = tmp_path / "mqtt-password"
        secret.write_text("pl4nt-secret\n")
        secret.chmod(0o600)
        tls = f'username = "plant"\npassword_file = "{secret}"\nca_file = "{certificates["ca.pem"]}"\n'
        watcher = Watcher(broker, (f"{BASE}/#",), username="plant", password="pl4nt-secret",
                          ca_file=certificates["ca.pem"])
        try:
            service = serve(plant_config(broker, tls))
            watcher.wait(lambda: latest(watcher, f"{BASE}/temperature"), "a value over TLS")
            watcher.publish(f"{BASE}/setpoint/set", "25")
            watcher.wait(lambda: watcher.on(f"{BASE}/setpoint/result"), "the set's result")
            assert heater_bus.state(7)["writes"] == [250]
            service.stop()

            untrusted = serve(plant_config(broker, tls.replace(f'ca_file = "{certificates["ca.pem"]}"\n', "")))
            deadline = time.monotonic() + 20
            while "certificate verify failed" not in untrusted.text() and time.monotonic() < deadline:
                time.sleep(0.05)
            assert f"cannot connect to the broker at {broker.url}: [SSL: CERTIFICATE_VERIFY_FAILED]" in untrusted.text()
            untrusted.stop()

            wrong = tmp_path / "wrong-password"
            wrong.write_text("not-the-pl4nt-secret\n")
            wrong.chmod(0o600)
            refused = serve(plant_config(broker, tls.replace(str(secret), str(wrong))))
        finally:
            watcher.close()
        deadline = time.monotonic() + 20
        while "the broker refused the connection" not in refused.text() and time.monotonic() < deadline:
            time.sleep(0.05)
        assert "the broker refused the connection: Not authorized" in refused.text()
        with http(refused) as client:
            shown = client.get("/v1/mqtt").text + client.get("/metrics").text + client.get("/v1").text
        for text in (service.text(), refused.text(), shown):
            assert "pl4nt-secret" not in text
    finally:
        broker.stop()


def _wait_in_log(read, text):
    deadline = time.monotonic() + 20
    while text not in read() and time.monotonic() < deadline:
        time.sleep(0.05)
    assert text in read()


def test_the_bridge_presents_its_client_certificate(tmp_path, heater_bus, serve):
    certificates = make_certificates(tmp_path / "tls")
    broker = Broker(tmp_path / "broker", certificates=certificates, extra="require_certificate true\n").start()
    try:
        trusted = f'ca_file = "{certificates["ca.pem"]}"\n'
        # The broker takes no client without one: the bridge given none gets nowhere.
        anonymous = serve(plant_config(broker, trusted))
        _wait_in_log(broker.log.read_text, "peer did not return a certificate")
        assert "mqtt: connected" not in anonymous.text()
        anonymous.stop()

        identified = serve(plant_config(broker, trusted + f'cert_file = "{certificates["client.pem"]}"\n'
                                                          f'key_file = "{certificates["client.key"]}"\n'))
        _wait_in_log(identified.text, f"mqtt: connected to {broker.url} as pyvelk-plant")
        assert "cannot connect" not in identified.text()
    finally:
        broker.stop()


@pytest.mark.filterwarnings("ignore:ssl.TLSVersion.TLSv1_1 is deprecated:DeprecationWarning")
def test_a_broker_that_offers_only_tls_1_1_is_refused(tmp_path, heater_bus, serve):
    # OpenSSL is made to offer no more than TLS 1.1, at the security level that still allows it.
    certificates = make_certificates(tmp_path / "tls")
    openssl_config = tmp_path / "openssl.cnf"
    openssl_config.write_text("openssl_conf = init\n[init]\nssl_conf = ssl\n[ssl]\nsystem_default = old\n"
                              "[old]\nMaxProtocol = TLSv1.1\nCipherString = DEFAULT:@SECLEVEL=0\n")
    broker = Broker(tmp_path / "broker", certificates=certificates, tls_version="tlsv1.1",
                    extra="ciphers DEFAULT:@SECLEVEL=0\n",
                    environment={**os.environ, "OPENSSL_CONF": str(openssl_config)}).start()
    try:
        # A client that still takes TLS 1.1 gets it: the broker is there, and that old.
        old_client = ssl.create_default_context(cafile=certificates["ca.pem"])
        old_client.minimum_version = ssl.TLSVersion.TLSv1_1
        old_client.set_ciphers("DEFAULT:@SECLEVEL=0")
        with socket.create_connection(("127.0.0.1", broker.port), timeout=10) as connection, \
                old_client.wrap_socket(connection, server_hostname="localhost") as tls:
            assert tls.version() == "TLSv1.1"
        service = serve(plant_config(broker, f'ca_file = "{certificates["ca.pem"]}"\n'))
        _wait_in_log(service.text, f"cannot connect to the broker at {broker.url}: [SSL: TLSV1_ALERT_PROTOCOL_VERSION]")
        assert "mqtt: connected" not in service.text()
    finally:
        broker.stop()


@pytest.mark.parametrize("mqtt, text", [
    ('broker = "http://127.0.0.1"\n', "allowed: mqtt://HOST[:PORT] or mqtts://HOST[:PORT]"),
    ('broker = "mqtt://user:pw@127.0.0.1"\n', "give no credentials in the URL"),
    ('broker = "mqtt://127.0.0.1:99999"\n', "the port is not a number"),
    ('broker = "mqtt://127.0.0.1"\nbase = "a/#"\n', "base = 'a/#'"),
    ('broker = "mqtt://127.0.0.1"\nqos = 3\n', "qos = 3"),
    ('broker = "mqtt://127.0.0.1"\nca_file = "/etc/hostname"\n', "ca_file is for a mqtts:// broker"),
    ('broker = "mqtt://127.0.0.1"\nusername = "u"\npassword_file = "/etc/passwd"\n', "readable by every user"),
    ('broker = "mqtt://127.0.0.1"\npassword = "x"\n', "unknown key 'password'"),
    ('broker = "mqtt://127.0.0.1"\n[[mqtt.write]]\nname = "s"\naddress = 7\ncommand = 1\nkind = "word"\n',
     "min is missing"),
    ('broker = "mqtt://127.0.0.1"\n[[mqtt.write]]\nname = "s"\naddress = 7\ncommand = 1\nkind = "byte"\n'
     'min = 0\nmax = 300\n', "goes beyond what a byte carries"),
    ('broker = "mqtt://127.0.0.1"\n[[mqtt.write]]\nname = "status"\naddress = 7\ncommand = 1\n'
     'kind = "simple"\n', "name = 'status'"),
    ('broker = "mqtt://127.0.0.1"\n[[value]]\nname = "status"\naddress = 7\ncommand = 1\nkind = "byte"\n'
     'interval = 1\n', "would take the topic pyvelk/bus/status"),
])
def test_a_mqtt_table_that_cannot_be_used_is_refused(heater_bus, serve, mqtt, text):
    service = serve(f"[mqtt]\n{mqtt}", wait=False)
    deadline = time.monotonic() + 20
    while service.alive() and time.monotonic() < deadline:
        time.sleep(0.02)
    assert not service.alive()
    assert text in service.text()


def test_home_assistant_discovery(broker, heater_bus, serve, watchers):
    watcher = watchers("homeassistant/#", qos=2)
    serve(plant_config(broker, "discovery = true\n"))
    prefix = "homeassistant/{}/pyvelk_plant/{}/config"
    topics = {prefix.format("sensor", "temperature"), prefix.format("sensor", "setpoint"),
              prefix.format("sensor", "ghost"), prefix.format("number", "setpoint"),
              prefix.format("button", "start")}
    watcher.wait(lambda: {m.topic for m in watcher.messages} >= topics, "the discovery messages")
    assert len({m.topic for m in watcher.messages}) == len(topics)
    assert {m.qos for m in watcher.messages} == {1}
    # Home Assistant started later still finds them: the broker keeps them.
    late = watchers("homeassistant/#")
    late.wait(lambda: {m.topic for m in late.messages if m.retain} >= topics, "the retained discovery messages")
    sensor = payload(watcher.on(prefix.format("sensor", "temperature"))[0])
    assert sensor["state_topic"] == f"{BASE}/temperature" and sensor["unit_of_measurement"] == "°C"
    assert sensor["availability_topic"] == f"{BASE}/status" and sensor["unique_id"] == "pyvelk_plant_temperature"
    number = payload(watcher.on(prefix.format("number", "setpoint"))[0])
    assert number["command_topic"] == f"{BASE}/setpoint/set" and number["state_topic"] == f"{BASE}/setpoint"
    assert (number["min"], number["max"], number["step"]) == (5, 30, 0.1)
    button = payload(watcher.on(prefix.format("button", "start"))[0])
    assert button["command_topic"] == f"{BASE}/start/set" and button["payload_press"] == "PRESS"
    assert sensor["device"] == number["device"] == button["device"]
