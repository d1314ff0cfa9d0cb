"""The service's own log: the line's events (the device lost, the attempts
to reopen it, back), the config at start and the MQTT broker's comings and
goings, one line each, in text, JSON or the journal's priorities."""

import io
import json
import logging
import os
import re
import signal
import subprocess
import sys
import time

import pytest

pytest.importorskip("uvicorn", reason="the bus service needs the 'service' extra")

from emulator_process import end, start_emulator  # noqa: E402
from pyvelk_service import logs  # noqa: E402
from service_process import start_service  # noqa: E402
from test_service import EXAMPLE_BUS, wait_for  # noqa: E402

CONFIG = """
[[value]]
name = "temperature"
address = 0x05
command = 0x10
kind = "word"
interval = 0.2
scale = 0.1
unit = "°C"
"""
# Long enough for a few of the service's attempts (one a second) to fail.
OUTAGE_S = 3.5


@pytest.fixture
def root_logging():
    """Puts the root logger back as it was after a test that sets it up."""
    root = logging.getLogger()
    handlers, level = root.handlers[:], root.level
    ours = logging.getLogger("pyvelk_service")
    our_level = ours.level
    yield
    root.handlers[:] = handlers
    root.setLevel(level)
    ours.setLevel(our_level)


class Clock:
    def __init__(self):
        self.now = 1000.0

    def __call__(self):
        return self.now


def lines_of(stream):
    return stream.getvalue().splitlines()


@pytest.mark.parametrize("log_format, level, expected", [
    ("text", logging.WARNING, r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d WARNING device lost: /dev/ttyUSB0: gone"),
    ("text", logging.INFO, r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d INFO device lost: /dev/ttyUSB0: gone"),
    ("journal", logging.ERROR, r"<3>device lost: /dev/ttyUSB0: gone"),
    ("journal", logging.WARNING, r"<4>device lost: /dev/ttyUSB0: gone"),
    ("journal", logging.INFO, r"<6>device lost: /dev/ttyUSB0: gone"),
])
def test_each_format_gives_one_line_per_event(root_logging, log_format, level, expected):
    stream = io.StringIO()
    logs.setup(log_format, stream)
    logging.getLogger("pyvelk_service.device").log(level, "device lost: %s: %s", "/dev/ttyUSB0", "gone",
                                                   extra={"event": "device_lost"})
    assert re.fullmatch(expected, stream.getvalue().rstrip("\n"))


def test_json_gives_one_object_per_line_with_the_events_fields(root_logging):
    stream = io.StringIO()
    logs.setup("json", stream)
    log = logging.getLogger("pyvelk_service.device")
    log.warning("device lost: %s\nwith a second line", "/dev/ttyUSB0",
                extra={"event": "device_lost", "device": "/dev/ttyUSB0", "reason": "gone"})
    try:
        raise OSError("a traceback stays inside its line")
    except OSError:
        log.exception("failed")
    first, second = [json.loads(line) for line in lines_of(stream)]
    assert first["level"] == "warning" and first["logger"] == "pyvelk_service.device"
    assert first["message"] == "device lost: /dev/ttyUSB0\nwith a second line"
    assert (first["event"], first["device"], first["reason"]) == ("device_lost", "/dev/ttyUSB0", "gone")
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}\+00:00", first["time"])
    assert "a traceback stays inside its line" in second["exception"] and second["level"] == "error"


def test_other_libraries_log_warnings_only_and_ours_from_info(root_logging):
    stream = io.StringIO()
    logs.setup("text", stream)
    logging.getLogger("uvicorn.error").info("Started server process")
    logging.getLogger("uvicorn.error").warning("Invalid HTTP request received.")
    logging.getLogger("pyvelk_service.config").info("config loaded")
    assert [line.split(" ", 2)[2] for line in lines_of(stream)] == [
        "WARNING Invalid HTTP request received.", "INFO config loaded"]


@pytest.mark.parametrize("journal_stream, expected", [
    ("the stream's own", "journal"),
    ("another file's", "text"),
    ("not a number", "text"),
    (None, "text"),
])
def test_the_journal_format_is_chosen_when_stderr_is_the_journal(root_logging, monkeypatch, tmp_path,
                                                                   journal_stream, expected):
    own, other = open(tmp_path / "own", "w"), open(tmp_path / "other", "w")
    try:
        values = {"the stream's own": own, "another file's": other}
        if journal_stream in values:
            status = os.fstat(values[journal_stream].fileno())
            monkeypatch.setenv("JOURNAL_STREAM", f"{status.st_dev}:{status.st_ino}")
        elif journal_stream is not None:
            monkeypatch.setenv("JOURNAL_STREAM", "8:x")
        else:
            monkeypatch.delenv("JOURNAL_STREAM", raising=False)
        assert logs.setup(None, own) == expected
    finally:
        own.close()
        other.close()


@pytest.mark.parametrize("outage_s, summaries", [(3, 0), (59, 0), (61, 1), (125, 2), (3600, 59)])
def test_reopen_attempts_give_the_first_failure_then_a_summary_a_minute(caplog, outage_s, summaries):
    clock = Clock()
    device = logs.DeviceLog("/dev/ttyUSB0", clock)
    with caplog.at_level(logging.INFO, logger="pyvelk_service.device"):
        device.lost("Input/output error")
        for _ in range(outage_s):          # one attempt a second, as the service makes them
            clock.now += 1
            device.reopen_failed("No such file or directory")
        clock.now += 1
        device.back()
    events = [record.event for record in caplog.records]
    assert events == (["device_lost", "device_reopen_failed"] + ["device_still_unavailable"] * summaries
                      + ["device_back"])
    assert caplog.records[0].levelno == logging.WARNING and caplog.records[-1].levelno == logging.INFO
    assert caplog.records[0].getMessage() == ("device lost: /dev/ttyUSB0: Input/output error; "
                                              "trying to open it again every second")
    back = caplog.records[-1]
    assert (back.away_s, back.attempts) == (outage_s + 1, outage_s)
    assert f"after {logs.duration(outage_s + 1)} away ({outage_s} failed attempts" in back.getMessage()
    for record in caplog.records[2:-1]:
        assert "attempts to open it in the last 1 min 0 s failed (No such file or directory ×60)" in \
            record.getMessage()


def test_refusals_are_logged_once_a_minute_per_key_with_a_count(caplog):
    clock = Clock()
    limited = logs.RateLimited(logging.getLogger("pyvelk_service.clients"), clock=clock)
    with caplog.at_level(logging.INFO, logger="pyvelk_service.clients"):
        for second in range(120):
            clock.now += 1
            limited.warning("bad token", "refused %s: the token does not match", f"tcp:127.0.0.1:{second}")
            limited.warning("too many", "refused a client: too many connections")
    assert [record.getMessage() for record in caplog.records] == [
        "refused tcp:127.0.0.1:0: the token does not match",
        "refused a client: too many connections",
        "refused tcp:127.0.0.1:60: the token does not match (and 59 more like it in the last 1 min 0 s, "
        "not logged)",
        "refused a client: too many connections (and 59 more like it in the last 1 min 0 s, not logged)"]
    assert [record.suppressed for record in caplog.records] == [0, 0, 59, 59]


def test_the_keys_kept_are_bounded(caplog):
    limited = logs.RateLimited(logging.getLogger("pyvelk_service.clients"), clock=Clock())
    with caplog.at_level(logging.INFO, logger="pyvelk_service.clients"):
        for number in range(10 * logs.RateLimited.KEYS_KEPT):
            limited.warning(f"key {number}", "refused")
    assert len(limited._keys) == logs.RateLimited.KEYS_KEPT


def test_the_device_going_and_coming_back_is_in_the_log(tmp_path):
    link = tmp_path / "bus"
    config = tmp_path / "service.toml"
    config.write_text(CONFIG)
    emulator, _ = start_emulator(EXAMPLE_BUS, "--link", link)
    service = None
    try:
        service = start_service([link, "--config", config, "--socket", tmp_path / "bus.sock",
                                 "--log-format", "json"], tmp_path / "service.out")

        def logged(event):
            return [record for record in map(json.loads, (line for line in service.text().splitlines()
                                                          if line.startswith("{")))
                    if record.get("event") == event]

        emulator.kill()
        end(emulator)
        # As udev takes an unplugged adapter's link away. Left in place, the
        # link would point at a pty number that another program may get next.
        link.unlink()
        wait_for(lambda: logged("device_reopen_failed"), "the first failed reopen")
        time.sleep(OUTAGE_S)   # the device stays away
        emulator, _ = start_emulator(EXAMPLE_BUS, "--link", link)
        wait_for(lambda: logged("device_back"), "the device back")
    finally:
        if service is not None:
            service.stop()
        end(emulator)
    lines = service.text().splitlines()
    records = [json.loads(line) for line in lines if not line.startswith(("ready ", "listen "))]
    assert [record["event"] for record in records] == [
        "config_loaded", "device_lost", "device_reopen_failed", "device_back"]
    loaded, lost, failed, back = records
    assert loaded["level"] == "info" and loaded["values"] == ["temperature"] and loaded["config"] == str(config)
    assert "temperature (word at 0x05/0x10 every 0.2 s)" in loaded["message"]
    assert lost["level"] == "warning" and lost["device"] == str(link) and lost["reason"]
    assert failed["level"] == "warning" and failed["reason"]
    # One line for the attempts, however many there were.
    assert back["level"] == "info" and back["attempts"] >= 2 and back["away_s"] >= OUTAGE_S


def test_under_systemd_the_lines_carry_journal_priorities(tmp_path):
    link = tmp_path / "bus"
    config = tmp_path / "service.toml"
    config.write_text(CONFIG)
    with open(tmp_path / "stderr", "w") as stderr:
        status = os.fstat(stderr.fileno())
        emulator, _ = start_emulator(EXAMPLE_BUS, "--link", link)
        try:
            process = subprocess.Popen(
                [sys.executable, "-m", "pyvelk_service", str(link), "--config", str(config),
                 "--socket", str(tmp_path / "bus.sock")], stdout=subprocess.PIPE, stderr=stderr, text=True,
                env={**os.environ, "JOURNAL_STREAM": f"{status.st_dev}:{status.st_ino}"})
            try:
                assert process.stdout.readline().startswith("ready ")
                process.send_signal(signal.SIGTERM)
                assert process.wait(timeout=20) == 0
            finally:
                process.kill()
                process.wait()
                process.stdout.close()
        finally:
            end(emulator)
    assert (tmp_path / "stderr").read_text().splitlines() == [
        f"<6>config {config} loaded: polls 1 value: temperature (word at 0x05/0x10 every 0.2 s)"]


def test_the_broker_lost_and_back_and_a_clean_stop_that_loses_nothing(tmp_path):
    pytest.importorskip("paho.mqtt", reason="the MQTT bridge needs the 'mqtt' extra")
    from mqtt_broker import Broker, base_config
    from mqtt_modules import Heater
    from pyvelk_emulator import Bus

    broker = Broker(tmp_path / "broker").start()
    config = tmp_path / "service.toml"
    config.write_text(base_config(broker, "plant"))
    service = None
    try:
        with Bus([Heater(0x07)], link=str(tmp_path / "bus")):
            service = start_service([tmp_path / "bus", "--config", config, "--socket", tmp_path / "bus.sock"],
                                    tmp_path / "service.out")
            wait_for(lambda: "mqtt: connected to" in service.text(), "the first connection")
            broker.stop()
            wait_for(lambda: "mqtt: lost the broker" in service.text(), "the broker lost")
            broker.start()
            wait_for(lambda: "mqtt: back on the broker" in service.text(), "the broker back")
            service.stop()
    finally:
        if service is not None:
            service.stop()
        broker.stop()
    said = [line.split(" ", 2)[2] for line in service.text().splitlines() if not line.startswith("ready ")]
    assert [line.split(" ", 3)[:3] for line in said] == [
        ["INFO", "config", str(config)], ["INFO", "mqtt:", "connected"], ["WARNING", "mqtt:", "lost"],
        ["INFO", "mqtt:", "back"], ["INFO", "mqtt:", "stopped;"]]
    assert re.fullmatch(rf"INFO mqtt: back on the broker at {broker.url} after [0-9.]+ s away \(session resumed\)",
                        said[3])
