"""Scaled values as their scale gives them: 217 × 0.1 is 21.7 wherever it is
written (MQTT, the API, the metrics, pyvelk watch's CSV and JSONL), and the
raw reading stays as the module gave it."""

import asyncio
import csv
import datetime
import io
import json

import pytest

from pyvelk_cli.link import Outcome
from pyvelk_cli.values import watch_spec
from pyvelk_cli.watch import _csv_row, _record
from test_cli import Emulator, run

# scale, raw, the value as written. Several products are not the nearest
# float to the decimal: 217 * 0.1 == 21.700000000000003, 3 * 0.7 == 2.0999999999999996.
SCALES = [
    (0.1, 217, "21.7"),
    (0.1, 3, "0.3"),
    (0.7, 3, "2.1"),
    (0.01, 2917, "29.17"),
    (0.25, 7, "1.75"),
    (0.5, 65535, "32767.5"),
    (0.001, 4294967295, "4294967.295"),
    (2.5e-05, 3, "7.5e-05"),
    (10.0, 7, "70.0"),
    (1.0, 215, "215.0"),
]


@pytest.mark.parametrize("scale, raw, shown", SCALES)
def test_a_polled_value_is_written_to_its_scales_decimals(scale, raw, shown):
    pytest.importorskip("prometheus_client", reason="the bus service needs the 'service' extra")
    from pyvelk_service import config, events
    from pyvelk_service.metrics import Metrics

    spec = config.parse({"value": [{"name": "setpoint", "address": 7, "command": 0x20, "kind": "long",
                                    "interval": 1.0, "scale": scale, "unit": "°C"}]}, "test").values[0]
    value = spec.scaled(raw)
    assert repr(value) == shown
    update = events.ValueUpdate("setpoint", 0.0, value, raw, "°C", "ok")
    # The API and the WebSocket carry as_json(); the MQTT state topic its own payload.
    assert json.dumps(update.as_json()).count(f'"value": {shown},') == 1
    assert f'"raw": {raw}' in json.dumps(update.as_json())
    metrics = Metrics(lambda: 0, lambda: True)
    metrics.value.labels("setpoint", "°C").set(value)
    # Prometheus's text writes large numbers with an exponent: compared as numbers.
    [line] = [line for line in metrics.exposition().decode().splitlines() if line.startswith("pyvelk_value{")]
    assert float(line.rpartition(" ")[2]) == float(shown)


class FakeService:
    """What the bridge uses of a service, answering every exchange DONE."""

    def __init__(self):
        from pyvelk_service import events
        from pyvelk_service.metrics import Metrics

        self.metrics = Metrics(lambda: 0, lambda: True)
        self.values = {}
        self.state = events.DeviceState("open", 0.0, None)

    async def exchange(self, operation, *arguments, client):
        return 0


@pytest.mark.parametrize("scale, raw, shown", [case for case in SCALES if case[1] <= 0xFFFF])
def test_a_sets_result_carries_the_scales_decimals(scale, raw, shown):
    pytest.importorskip("paho.mqtt", reason="the MQTT bridge needs the 'mqtt' extra")
    from pyvelk_service.mqtt.bridge import Bridge, _SetMessage
    from pyvelk_service.mqtt.settings import parse

    settings = parse({"broker": "mqtt://127.0.0.1", "write": [
        {"name": "setpoint", "address": 7, "command": 0x21, "kind": "word", "min": 0, "max": float(shown),
         "scale": scale}]}, "/dev/ttyUSB0")
    bridge = Bridge(FakeService(), settings)
    result = asyncio.run(bridge._handle(_SetMessage("setpoint", shown.encode(), 1, 1, False, False, None, 1)))
    assert result["outcome"] == "DONE" and result["raw"] == raw
    assert f'"value": {shown},' in json.dumps(result)


def test_a_set_of_21_7_reads_21_7_on_every_writer(tmp_path):
    """The set as Home Assistant sends it, and the value polled back: on the
    result and state topics, in /v1/values and in the metrics."""
    pytest.importorskip("paho.mqtt", reason="the MQTT bridge needs the 'mqtt' extra")
    from mqtt_broker import Broker, Watcher, base_config
    from mqtt_modules import Heater
    from pyvelk_emulator import Bus
    from service_process import start_service
    from test_service import http

    values = """
[[value]]
name = "setpoint"
address = 7
command = 0x20
kind = "word"
interval = 0.05
scale = 0.1
unit = "°C"
"""
    writes = """
[[mqtt.write]]
name = "setpoint"
address = 7
command = 0x21
kind = "word"
min = 5
max = 30
scale = 0.1
unit = "°C"
"""
    broker = Broker(tmp_path / "broker").start()
    service = watcher = None
    try:
        with Bus([Heater(0x07)], link=str(tmp_path / "bus")):
            config = tmp_path / "service.toml"
            config.write_text(base_config(broker, "plant", writes, values))
            service = start_service([tmp_path / "bus", "--config", config, "--socket", tmp_path / "bus.sock"],
                                    tmp_path / "service.out")
            watcher = Watcher(broker, ("pyvelk/plant/#",))
            watcher.publish("pyvelk/plant/setpoint/set", "21.7")
            [result] = watcher.wait(lambda: watcher.on("pyvelk/plant/setpoint/result"), "the result")
            assert b'"value": 21.7,' in result.payload and b'"raw": 217' in result.payload
            watcher.wait(lambda: b'"value": 21.7,' in watcher.on("pyvelk/plant/setpoint")[-1].payload,
                         "the value polled back")
            with http(service) as client:
                assert '"value":21.7,' in client.get("/v1/values").text
                assert 'pyvelk_value{name="setpoint",unit="°C"} 21.7\n' in client.get("/metrics").text
    finally:
        if watcher is not None:
            watcher.close()
        if service is not None:
            service.stop()
        broker.stop()


# A SCALE of 1 leaves the reading an integer, as before.
@pytest.mark.parametrize("scale, raw, shown", [case for case in SCALES if case[0] != 1.0])
def test_pyvelk_watch_writes_the_scales_decimals(scale, raw, shown):
    spec = watch_spec(f"5:0x10:long:setpoint:{scale!r}:°C")
    outcome = Outcome(value=raw, seconds=0.001)
    record = _record(datetime.datetime.now(), 0.5, spec, outcome)
    assert json.dumps(record).count(f'"scaled": {shown},') == 1 and record["value"] == raw
    row = _csv_row(datetime.datetime.now(), 0.5, spec, outcome)
    assert float(row[9]) == float(shown) and row[6] == raw


THERMOMETER = """
[[module]]
name = "thermometer"
address = 0x05
state = { temperature = 217 }

[[module.command]]
id = 0x10
kind = "ask_word"
var = "temperature"
"""


def test_pyvelk_watch_jsonl_and_csv_from_the_bus(tmp_path):
    emulator = Emulator(tmp_path, THERMOMETER)
    try:
        result = run("watch", emulator.path, "5:0x10:word:temperature:0.1:°C", "--interval", "0",
                     "--count", "1", "--jsonl", "--csv", tmp_path / "log.csv")
    finally:
        emulator.stop()
    assert result.returncode == 0, result.stderr
    assert '"value": 217, "scaled": 21.7, "unit": "°C"' in result.stdout
    [row] = csv.DictReader(io.StringIO((tmp_path / "log.csv").read_text()))
    assert (row["value"], row["scaled"]) == ("217", "21.7")
