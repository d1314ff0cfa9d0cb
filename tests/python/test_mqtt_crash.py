"""The bridge when one side dies: a set the service took from the broker and
did not finish before it died is still held by the broker for the
service's session, and the next service answers it, without carrying it
out again; a broker that goes is shown as gone until it is back."""

import contextlib
import json
import os
import re
import signal
import time

import pytest

pytest.importorskip("uvicorn", reason="the bus service needs the 'service' extra")
pytest.importorskip("paho.mqtt", reason="the MQTT bridge needs the 'mqtt' extra")

from mqtt_modules import Heater  # noqa: E402
from pyvelk_emulator import Bus, Fault  # noqa: E402
from test_mqtt import BASE, broker, heater_bus, http, plant_config, serve, watchers  # noqa: E402,F401
from test_service import wait_for  # noqa: E402
from test_service_line import line_process  # noqa: E402

STATE_TIMEOUT_S = 15.0


# Published at QoS 2, a set still reaches the bridge at QoS 1, the QoS it
# subscribes with: at QoS 2 the broker would take the set as received before
# it was carried out, and give the next service only its release.
@pytest.mark.parametrize("qos", [1, 2])
def test_a_set_cut_short_by_the_services_death_is_answered_by_the_next_and_not_repeated(
        tmp_path, broker, serve, watchers, qos):
    # The setpoint's write takes long enough on the line for the service to die in it.
    heater = Heater(0x07, faults=[Fault("delay", command=0x21, delay_ms=1000)])
    with Bus([heater], link=str(tmp_path / "bus")) as bus:
        watcher = watchers()
        first = serve(plant_config(broker, setpoint_interval=60))
        watcher.wait(lambda: watcher.on(f"{BASE}/status"), "online")
        line = line_process(first)
        watcher.publish(f"{BASE}/setpoint/set", "12.5", qos=qos, correlation=b"cut-short")
        bus.wait_for_request(0x07, 0x21, timeout=STATE_TIMEOUT_S)
        first.stop(signal.SIGKILL)
        os.kill(line, signal.SIGKILL)
        with contextlib.suppress(ChildProcessError):
            os.waitpid(line, 0)      # an orphan comes to this process, the suite's subreaper
        assert not watcher.on(f"{BASE}/setpoint/result")
        writes = list(bus.state(7)["writes"])
        serve(plant_config(broker, setpoint_interval=60))
        [result] = watcher.wait(lambda: watcher.on(f"{BASE}/setpoint/result"), "the result from the next service")
        assert bus.state(7)["writes"] == writes
    assert result.correlation == b"cut-short"
    assert json.loads(result.payload)["outcome"] == "refused"
    assert json.loads(result.payload)["error"].startswith("redelivered from before the service started")
    assert abs(json.loads(result.payload)["time"] - time.time()) < STATE_TIMEOUT_S


def test_a_broker_that_goes_is_shown_as_gone_until_it_is_back(broker, heater_bus, serve):
    """In /v1/mqtt, the metrics and the log, which says how long it was away."""
    service = serve(plant_config(broker))
    with http(service) as client:
        def connected():
            return client.get("/v1/mqtt").json()["connected"]

        def counted(name):
            lines = [line for line in client.get("/metrics").text.splitlines() if line.startswith(name + " ")]
            return float(lines[0].split()[1]) if lines else 0.0

        wait_for(connected, "the first connection")
        assert counted("pyvelk_mqtt_connects_total") == 1
        stopped_at = time.monotonic()
        broker.stop()
        wait_for(lambda: not connected(), "the broker seen gone")
        assert counted("pyvelk_mqtt_connected") == 0
        # The values polled meanwhile are not published, and counted as such.
        wait_for(lambda: counted('pyvelk_mqtt_skipped_total{reason="disconnected"}') > 0, "a value skipped")
        broker.start()
        wait_for(connected, "the broker seen back")
        seen_back_after = time.monotonic() - stopped_at
        assert counted("pyvelk_mqtt_connects_total") == 2
        # "online" at each connection, counted alike in both places (the values go on meanwhile)
        published = client.get("/v1/mqtt").json()["published"]
        assert published["status"] >= 2 and published["value"] >= 1
        assert counted('pyvelk_mqtt_messages_total{kind="status"}') == published["status"]
    text = service.text()
    assert len(re.findall(rf"mqtt: connected to {broker.url} as pyvelk-plant \(session new\)", text)) == 1
    assert len(re.findall(rf"mqtt: lost the broker at {broker.url} ", text)) == 1
    [away] = re.findall(rf"mqtt: back on the broker at {broker.url} after (\d+\.\d) s away", text)
    assert 0 < float(away) <= seen_back_after + 0.05
