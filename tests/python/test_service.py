"""The bus service on the emulator: its API, its client, polling, fairness,
the token rule, and a device that goes away and comes back."""

import json
import os
import signal
import socket
import time
from pathlib import Path

import pytest

# The service and these tests need the 'service' extra (the 'test' extra has it).
pytest.importorskip("uvicorn", reason="the bus service needs the 'service' extra")
import httpx  # noqa: E402
import websockets.exceptions  # noqa: E402
import websockets.sync.client  # noqa: E402

import pyvelk  # noqa: E402
import pyvelk_service  # noqa: E402
from emulator_process import running_emulator, start_emulator  # noqa: E402
from service_process import start_service  # noqa: E402

EXAMPLE_BUS = Path(__file__).resolve().parents[2] / "examples" / "bus.toml"
# Only stops a broken test from hanging; every wait below ends on a state.
STATE_TIMEOUT_S = 15.0


@pytest.fixture
def emulator(tmp_path):
    """The example bus in the command-line emulator, on a link path."""
    link = tmp_path / "bus"
    with running_emulator(EXAMPLE_BUS, "--link", link):
        yield link


@pytest.fixture
def serve(tmp_path):
    """Starts services (`pyvelk serve ARGUMENTS`) and stops each afterwards."""
    started = []

    def start(*arguments, wait=True, socket_name="bus.sock"):
        output = tmp_path / f"service{len(started)}.out"
        service = start_service([*map(str, arguments), "--socket", tmp_path / socket_name], output, wait=wait)
        started.append(service)
        return service

    yield start
    for service in started:
        service.stop()


def http(service):
    """An HTTP client of the service over its Unix socket."""
    path = service.url.removeprefix("unix:")
    return httpx.Client(transport=httpx.HTTPTransport(uds=path), base_url="http://service", timeout=10)


def wait_for(condition, what):
    deadline = time.monotonic() + STATE_TIMEOUT_S
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(0.02)
    raise AssertionError(f"timed out waiting for {what}")


def test_the_client_gives_what_the_module_gives(emulator, serve):
    service = serve(emulator)
    assert service.lines[-1] == f"ready {service.url}"
    with pyvelk_service.connect(service.url) as bus:
        assert bus.askWord(5, 0x10) == 215
        assert bus.askLong(5, 0x11) in (1000, 1001)
        assert bus.askData(5, 0x12) == b"TH-100"
        assert bus.askRaw(b"\x05\x10") == bytes([215, 0])
        assert bus.sendWordCommand(7, 0x21, 230) == bus.DONE
        assert bus.askWord(7, 0x20) == 230
        assert bus.sendByteCommand(7, 0x25, 3) == pyvelk.RS485.DONE
        assert bus.askByte(7, 0x26) == 3
        assert bus.sendSimpleCommand(9, 0x30) == pyvelk.RS485.BUSY
        assert bus.sendData(7, b"HEAT") == bus.DONE
        assert bus.askData(7, 0x27) == b"HEAT"
        with pytest.raises(pyvelk.ErrSignal, match="^DSC$"):
            bus.askByte(0x0F, 1)
        with pytest.raises(pyvelk.ErrSignal, match="^ACN$"):
            bus.askByte(5, 0x99)


def test_http_exchanges_answer_results_and_signals(emulator, serve):
    service = serve(emulator)
    with http(service) as client:
        assert client.post("/v1/askWord", json={"address": 5, "command": 16}).json() == {
            "operation": "askWord", "result": 215}
        assert client.post("/v1/askData", json={"address": 5, "command": 0x12}).json()["data"] == b"TH-100".hex()
        assert client.post("/v1/sendSimpleCommand", json={"address": 9, "command": 0x30}).json() == {
            "operation": "sendSimpleCommand", "result": 1, "outcome": "BUSY"}
        silent = client.post("/v1/askByte", json={"address": 15, "command": 1})
        assert silent.status_code == 200
        assert silent.json()["error"] == {"type": "ErrSignal", "message": "DSC"}
        info = client.get("/v1").json()
        assert info["state"]["state"] == "open" and info["device"] == str(emulator)
        log = client.get("/v1/log", params={"address": 15}).json()
        assert [(entry["request"], entry["error"]) for entry in log] == [("0f01", "ErrSignal: DSC")]
        metrics = client.get("/metrics").text
        for line in ('pyvelk_exchanges_total{operation="askByte",outcome="DSC"} 1.0',
                     'pyvelk_exchanges_total{operation="sendSimpleCommand",outcome="BUSY"} 1.0',
                     'pyvelk_exchanges_total{operation="askWord",outcome="ok"} 1.0',
                     "pyvelk_exchange_duration_seconds_count 4.0", "pyvelk_queue_length 0.0",
                     "pyvelk_device_open 1.0"):
            assert line in metrics.splitlines()
        schema = client.get("/v1/openapi.json").json()
        assert "/v1/askWord" in schema["paths"] and schema["info"]["version"] == pyvelk_service.__version__


@pytest.mark.parametrize("path, body, status, text", [
    ("/v1/askWord", b'{"address": 5, "command":', 422, "JSON decode error"),
    ("/v1/askWord", b'[1, 2]', 422, "valid dictionary"),
    ("/v1/askWord", b'{"address": "5", "command": 16}', 422, "valid integer"),
    ("/v1/askWord", b'{"address": 5.0, "command": 16}', 422, "valid integer"),
    ("/v1/askWord", b'{"address": true, "command": 16}', 422, "valid integer"),
    ("/v1/askWord", b'{"address": 256, "command": 16}', 422, "less than or equal to 255"),
    ("/v1/askWord", b'{"address": -1, "command": 16}', 422, "greater than or equal to 0"),
    ("/v1/askWord", b'{"address": 5}', 422, "Field required"),
    ("/v1/askWord", b'{"address": 5, "command": 16, "x": 1}', 422, "Extra inputs"),
    ("/v1/sendWordCommand", b'{"address": 5, "command": 16, "argument": 65536}', 422, "65535"),
    ("/v1/sendData", b'{"address": 5, "data": "abc"}', 422, "pattern"),
    ("/v1/sendData", json.dumps({"address": 1, "data": "00" * 127}).encode(), 422,
     "data block of 127 bytes is too long"),
    ("/v1/askRaw", json.dumps({"data": "00" * 129}).encode(), 422, "request of 129 bytes exceeds"),
    ("/v1/askNothing", b'{}', 404, "unknown operation 'askNothing'"),
    ("/v1/askWord", b'{"data": "' + b"0" * (1 << 20) + b'"}', 413, "over 1048576 bytes"),
])
def test_bad_requests_get_a_4xx_with_a_reason_and_the_service_keeps_serving(
        emulator, serve, path, body, status, text):
    service = serve(emulator)
    with http(service) as client:
        answer = client.post(path, content=body, headers={"content-type": "application/json"})
        assert answer.status_code == status
        assert text in answer.text
        assert client.post("/v1/askWord", json={"address": 5, "command": 16}).json()["result"] == 215


def test_a_websocket_carries_overlapping_requests_and_malformed_ones(emulator, serve):
    service = serve(emulator)
    path = service.url.removeprefix("unix:")
    with websockets.sync.client.unix_connect(path, "ws://service/v1/ws") as channel:
        channel.send("{not json")
        assert json.loads(channel.recv(timeout=10))["status"] == 400
        channel.send(json.dumps({"id": "x", "op": "askWord", "address": 5, "command": "16"}))
        refused = json.loads(channel.recv(timeout=10))
        assert (refused["id"], refused["status"], refused["error"]["type"]) == ("x", 422, "TypeError")
        for number in range(20):
            channel.send(json.dumps({"id": number, "op": "askWord", "address": 5, "command": 16}))
        answers = [json.loads(channel.recv(timeout=10)) for _ in range(20)]
        assert [answer["id"] for answer in answers] == list(range(20))
        assert {answer["result"] for answer in answers} == {215}


def test_a_client_asking_in_a_tight_loop_does_not_hold_up_another(emulator, serve):
    """One connection queues 200 requests at once, to an address nobody has
    (each takes the 10 ms wait); a second client's single request waits for
    at most one exchange per other client, not for all 200."""
    service = serve(emulator)
    path = service.url.removeprefix("unix:")
    with websockets.sync.client.unix_connect(path, "ws://service/v1/ws") as greedy, \
            pyvelk_service.connect(service.url) as modest, http(service) as client:
        for number in range(200):
            greedy.send(json.dumps({"id": number, "op": "askWord", "address": 0x0F, "command": 16}))
        wait_for(lambda: client.get("/v1").json()["exchanges"] > 0, "the greedy client's first exchange")
        assert modest.askWord(7, 0x20) == 200
        for _ in range(200):
            assert json.loads(greedy.recv(timeout=10))["error"]["message"] == "DSC"
        log = client.get("/v1/log", params={"limit": 1000}).json()
    heater = [entry["sequence"] for entry in log if entry["address"] == 7]
    greedy_sequences = [entry["sequence"] for entry in log if entry["address"] == 0x0F]
    assert len(heater) == 1 and len(greedy_sequences) == 200
    assert heater[0] < greedy_sequences[-1] - 150


def test_polled_values_follow_the_bus_and_are_pushed(tmp_path, serve):
    from pyvelk_emulator import Bus

    config = tmp_path / "service.toml"
    config.write_text('[service]\nhistory = 5\n\n[[value]]\nname = "temperature"\naddress = 5\n'
                      'command = 0x10\nkind = "word"\ninterval = 0.05\nscale = 0.1\nunit = "°C"\n\n'
                      '[[value]]\nname = "ghost"\naddress = 0x0f\ncommand = 1\nkind = "byte"\ninterval = 0.05\n')
    with Bus.from_toml(str(EXAMPLE_BUS), link=str(tmp_path / "bus")) as bus:
        service = serve(tmp_path / "bus", "--config", config)
        path = service.url.removeprefix("unix:")
        with websockets.sync.client.unix_connect(path, "ws://service/v1/ws") as channel, http(service) as client:
            channel.send(json.dumps({"id": 1, "subscribe": ["value"]}))
            assert json.loads(channel.recv(timeout=10)) == {"id": 1, "subscribed": ["value"]}
            bus.set_state(5, temperature=250)

            def pushed_25():
                event = json.loads(channel.recv(timeout=10))
                return event["event"] == "value" and event["name"] == "temperature" and event["value"] == 25.0

            wait_for(pushed_25, "the new temperature pushed")
            temperature = client.get("/v1/values/temperature").json()
            assert temperature["latest"]["raw"] == 250 and temperature["unit"] == "°C"
            assert len(temperature["history"]) <= 5
            ghost = wait_for(lambda: client.get("/v1/values/ghost").json()["failures"].get("DSC", 0) >= 2,
                             "failed polls of the ghost")
            assert ghost
            ghost = client.get("/v1/values/ghost").json()
            assert ghost["latest"]["value"] is None and ghost["latest"]["outcome"] == "DSC"
            metrics = client.get("/metrics").text
            assert 'pyvelk_value{name="temperature",unit="°C"} 25.0' in metrics
            assert 'pyvelk_polls_total{name="ghost",outcome="DSC"}' in metrics
            assert client.get("/v1/values/nothing").status_code == 404


def test_polls_missed_while_the_line_is_held_are_skipped_and_each_failure_is_counted(tmp_path, emulator, serve):
    """The line process held still for a second: the poll on the line waits
    for it, and the points of the interval's grid passed meanwhile are not
    made up in a burst afterwards. Counted by the service's own times of the
    readings: after the hold, at most one per interval (and the one that
    waited)."""
    interval, held_s = 0.05, 1.0
    config = tmp_path / "service.toml"
    config.write_text(f'[service]\nhistory = 1000\n\n[[value]]\nname = "temperature"\naddress = 5\n'
                      f'command = 0x10\nkind = "word"\ninterval = {interval}\n\n'
                      f'[[value]]\nname = "ghost"\naddress = 0x0f\ncommand = 1\nkind = "byte"\n'
                      f'interval = {interval}\n')
    service = serve(emulator, "--config", config)
    with http(service) as client:
        def read_at():
            return [update["time"] for update in client.get("/v1/values/temperature").json()["history"]]

        wait_for(lambda: len(read_at()) >= 3, "the first polls")
        [line] = _children(service.pid)
        os.kill(line, signal.SIGSTOP)
        try:
            time.sleep(held_s)
        finally:
            os.kill(line, signal.SIGCONT)

        def after_the_hold():
            times = read_at()
            resumed = next((later for earlier, later in zip(times, times[1:]) if later - earlier > held_s / 2), None)
            after = [time_ for time_ in times if resumed is not None and time_ >= resumed]
            return after if after and after[-1] - after[0] >= 10 * interval else None

        after = wait_for(after_the_hold, "half a second of polls after the hold")
        assert len(after) <= (after[-1] - after[0]) / interval + 2, after
        # One failure counted for each failed poll, and a list of values without their histories.
        ghost = client.get("/v1/values/ghost").json()
        assert ghost["failures"] == {"DSC": len(ghost["history"])}
        assert {update["outcome"] for update in ghost["history"]} == {"DSC"}
        assert [sorted(record) for record in client.get("/v1/values").json()] == [
            sorted(set(ghost) - {"history"})] * 2


def test_the_device_goes_and_comes_back_without_clients_reconnecting(emulator, serve):
    service = serve(emulator)
    path = service.url.removeprefix("unix:")
    with pyvelk_service.connect(service.url) as bus, http(service) as client, \
            websockets.sync.client.unix_connect(path, "ws://service/v1/ws") as channel:
        channel.send(json.dumps({"id": 1, "subscribe": ["state"]}))
        assert json.loads(channel.recv(timeout=10))["subscribed"] == ["state"]
        assert bus.askWord(5, 0x10) == 215
        holder = [p for p in os.listdir("/proc") if p.isdigit() and _is_emulator_of(p, emulator)]
        assert len(holder) == 1
        os.kill(int(holder[0]), signal.SIGKILL)
        wait_for(lambda: client.get("/v1").json()["state"]["state"] == "unavailable", "the device lost")
        with pytest.raises(pyvelk.ErrFatal, match="^device unavailable: "):
            bus.askWord(5, 0x10)
        answer = client.post("/v1/askWord", json={"address": 5, "command": 16})
        assert answer.status_code == 503 and answer.json()["error"]["type"] == "ErrFatal"
        process, _ = start_emulator(EXAMPLE_BUS, "--link", emulator)
        try:
            wait_for(lambda: client.get("/v1").json()["state"]["state"] == "open", "the device back")
            assert bus.askWord(5, 0x10) == 215
            assert "pyvelk_device_losses_total 1.0" in client.get("/metrics").text
            # Pushed as it happened: unavailable (again for each new reason
            # while it was away), then open.
            states = []
            while not states or states[-1] != "open":
                event = json.loads(channel.recv(timeout=10))
                assert event["event"] == "state"
                states.append(event["state"])
            assert states[0] == "unavailable" and set(states[:-1]) == {"unavailable"}
        finally:
            process.terminate()
            process.wait(timeout=10)


def test_a_line_process_that_dies_is_replaced_and_clients_carry_on(emulator, serve):
    service = serve(emulator)
    with pyvelk_service.connect(service.url) as bus, http(service) as client:
        assert bus.askWord(5, 0x10) == 215
        line = _children(service.pid)
        assert len(line) == 1
        os.kill(line[0], signal.SIGKILL)
        wait_for(lambda: client.get("/v1").json()["state"]["state"] == "unavailable", "the line lost")
        wait_for(lambda: client.get("/v1").json()["state"]["state"] == "open", "the device reopened")
        replacement = _children(service.pid)
        assert len(replacement) == 1 and replacement != line
        # The same client object, no reconnect, and the link behaves as before.
        assert bus.askWord(5, 0x10) == 215
        with pytest.raises(pyvelk.ErrSignal, match="^DSC$"):
            bus.askByte(0x42, 0x01)
        assert "pyvelk_device_losses_total 1.0" in client.get("/metrics").text


def _children(pid):
    with open(f"/proc/{pid}/task/{pid}/children") as listing:
        return [int(child) for child in listing.read().split()]


def _is_emulator_of(pid, link):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as file:
            words = file.read().split(b"\0")
    except OSError:
        return False
    return os.fsencode(str(link)) in words and any(b"pyvelk-emulator" in word for word in words)


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def test_tcp_beyond_loopback_needs_a_token_and_every_request_carries_it(emulator, serve, tmp_path):
    refused = serve(emulator, "--listen", "0.0.0.0:0", wait=False)
    wait_for(lambda: not refused.alive(), "the refusal")
    assert "is not a loopback address: give --token-file" in refused.text()
    token_file = tmp_path / "token"
    token_file.write_text("s3cret-token-for-the-test\n")
    token_file.chmod(0o600)
    service = serve(emulator, "--listen", "127.0.0.1:0", "--token-file", token_file, socket_name="b.sock")
    [url] = service.tcp_urls
    with httpx.Client(base_url=url, timeout=10) as client:
        body = {"address": 5, "command": 16}
        assert client.post("/v1/askWord", json=body).status_code == 401
        wrong = client.post("/v1/askWord", json=body, headers={"Authorization": "Bearer nope"})
        assert wrong.status_code == 401 and "token" in wrong.json()["detail"]
        right = client.post("/v1/askWord", json=body,
                            headers={"Authorization": "Bearer s3cret-token-for-the-test"})
        assert right.json()["result"] == 215
    with pytest.raises(pyvelk.ErrFatal, match="service unavailable"):
        pyvelk_service.connect(url)
    address = url.removeprefix("http://")
    with pytest.raises(websockets.exceptions.InvalidStatus, match="401"):
        websockets.sync.client.connect(f"ws://{address}/v1/ws?token=nope").close()
    # A browser cannot set the header: a WebSocket may give the token in its URL.
    with websockets.sync.client.connect(f"ws://{address}/v1/ws?token=s3cret-token-for-the-test") as channel:
        channel.send(json.dumps({"id": 1, "op": "askWord", "address": 5, "command": 16}))
        assert json.loads(channel.recv(timeout=10))["result"] == 215
    with pyvelk_service.connect(url, token_file=str(token_file)) as bus:
        assert bus.askWord(5, 0x10) == 215
    with pyvelk_service.connect(service.url) as local:   # the Unix socket needs none
        assert local.askWord(5, 0x10) == 215


@pytest.mark.parametrize("document, text", [
    ("[weather]\nstation = 'x'\n", "[weather] belongs to no installed extra"),
    ("[[value]]\nname = 't'\naddress = 5\ncommand = 16\nkind = 'float'\ninterval = 1\n", "kind = 'float'"),
    ("[[value]]\nname = 't'\naddress = 300\ncommand = 16\nkind = 'word'\ninterval = 1\n", "address = 300"),
    ("[service]\nrate = 230\n", "unknown key 'rate'"),
    ("[service]\nlisten = '1.2.3.4:5'\n", "listen = "),
    ("[[value]]\nname = 't'\naddress = 5\ncommand = 16\nkind = 'data'\ninterval = 1\nscale = 2\n", "scale"),
    ("nonsense = 1\n", "unknown key 'nonsense'"),
    ("[[value]\n", "(at line 1, column 8)"),
])
def test_a_config_that_cannot_be_used_is_refused_with_its_reason(emulator, serve, tmp_path, document, text):
    config = tmp_path / "bad.toml"
    config.write_text(document)
    service = serve(emulator, "--config", config, wait=False)
    wait_for(lambda: not service.alive(), "the refusal")
    assert str(config) in service.text() and text in service.text()


def test_a_device_held_by_another_service_is_refused(emulator, serve):
    first = serve(emulator)
    second = serve(emulator, wait=False, socket_name="second.sock")
    wait_for(lambda: not second.alive(), "the refusal")
    assert f"is in use by pid {first.pid}" in second.text()


def test_the_tool_finds_the_service_holding_a_device(emulator, serve):
    from pyvelk_service.locate import find_service

    assert find_service(str(emulator)) is None
    service = serve(emulator)
    assert find_service(str(emulator)) == service.url


def test_a_late_answer_is_never_taken_for_another_clients_reply(tmp_path, serve):
    from pyvelk_emulator import Bus, CommandSpec, Fault, StateModule

    late = StateModule(0x03, "late", commands=[CommandSpec(0x01, "ask_byte", value=0x11)],
                       faults=[Fault("late", delay_ms=12)])
    prompt = StateModule(0x04, "prompt", commands=[CommandSpec(0x01, "ask_byte", value=0x22)])
    with Bus([late, prompt], link=str(tmp_path / "bus")):
        service = serve(tmp_path / "bus")
        with pyvelk_service.connect(service.url) as first, pyvelk_service.connect(service.url) as second:
            for _ in range(10):
                # Its own answer, when the line process woke late enough to
                # see it come in; never another module's.
                try:
                    assert first.askByte(0x03, 0x01) == 0x11
                except pyvelk.ErrSignal as error:
                    assert str(error) == "DSC"
                assert second.askByte(0x04, 0x01) == 0x22


def test_readiness_goes_to_systemd_and_sigterm_ends_cleanly(emulator, tmp_path):
    import subprocess
    import sys

    notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    notify.bind(str(tmp_path / "notify"))
    notify.settimeout(STATE_TIMEOUT_S)
    socket_path = tmp_path / "bus.sock"
    process = subprocess.Popen([sys.executable, "-m", "pyvelk_service", str(emulator), "--socket", str(socket_path)],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                               env={**os.environ, "NOTIFY_SOCKET": str(tmp_path / "notify")})
    try:
        assert process.stdout.readline() == f"ready unix:{socket_path}\n"
        assert notify.recv(4096).decode().startswith("READY=1\n")
        process.send_signal(signal.SIGTERM)
        assert process.wait(timeout=STATE_TIMEOUT_S) == 0
        assert notify.recv(4096) == b"STOPPING=1"
        assert not socket_path.exists()
        assert process.stderr.read() == ""
    finally:
        process.kill()
        process.wait()
        notify.close()


def test_the_example_config_and_unit_fit_together():
    from pyvelk_service import config

    example = config.load(str(EXAMPLE_BUS.with_name("service.toml")))
    assert [value.name for value in example.values] == ["temperature", "setpoint", "heater_power"]
    unit = EXAMPLE_BUS.with_name("pyvelk@.service").read_text()
    users = EXAMPLE_BUS.with_name("pyvelk.sysusers").read_text()
    assert "Type=notify" in unit and "User=pyvelk" in unit and "RuntimeDirectory=pyvelk" in unit
    assert "\nu pyvelk " in users and "\nm pyvelk dialout" in users


def test_an_extra_mounts_a_route_runs_a_task_and_reads_its_own_section(tmp_path):
    """The interfaces a web page or an MQTT bridge builds on, used in-process
    (the link's exchanges run in the line process, so this one stays free)."""
    import asyncio

    from fastapi import APIRouter

    from pyvelk_emulator import Bus
    from pyvelk_service import config
    from pyvelk_service.api import create_app
    from pyvelk_service.core import Service

    seen = {"log": [], "state": []}

    class Extra:
        name = "demo"

        def install(self, service, app, section):
            seen["section"] = section
            router = APIRouter()

            @router.get("/demo/temperature")
            async def temperature():
                return {"raw": await service.exchange("askWord", 5, 0x10, client="demo")}

            app.include_router(router)

            async def follow():
                with service.events.subscribe("log", "state") as subscription:
                    async for event in subscription:
                        seen[event.kind].append(event.client if event.kind == "log" else event.state)

            service.add_task(follow)

    with Bus.from_toml(str(EXAMPLE_BUS), link=str(tmp_path / "bus")):
        settings = config.parse({"demo": {"topic": "bus/1"}}, "demo.toml", {"demo"})
        service = Service(str(tmp_path / "bus"), 115, settings)
        service.open()
        app = create_app(service, extras=[Extra()])

        async def scenario():
            async with app.router.lifespan_context(app), httpx.AsyncClient(
                    transport=httpx.ASGITransport(app=app), base_url="http://service") as client:
                assert (await client.get("/demo/temperature")).json() == {"raw": 215}
                answer = await client.post("/v1/askWord", json={"address": 5, "command": 16},
                                           headers={"X-Pyvelk-Client": "page"})
                assert answer.json()["result"] == 215
                while len(seen["log"]) < 2:
                    await asyncio.sleep(0.01)

        asyncio.run(asyncio.wait_for(scenario(), STATE_TIMEOUT_S))
    assert seen["section"] == {"topic": "bus/1"}
    assert seen["log"] == ["demo", "http:page"]


def test_a_task_added_after_start_runs_and_every_task_has_ended_when_stop_returns(tmp_path):
    """An extra may add its work once the service runs; stop() returns once
    each task has finished its cancellation, and has let go of the device."""
    import asyncio

    from pyvelk_emulator import Bus
    from pyvelk_service.core import Service
    from pyvelk_service.devicelock import DeviceLock

    running, ended = [], []

    async def work(name):
        running.append(name)
        try:
            await asyncio.Event().wait()
        finally:
            ended.append(name)

    with Bus.from_toml(str(EXAMPLE_BUS), link=str(tmp_path / "bus")):
        service = Service(str(tmp_path / "bus"), 115)
        service.open()
        service.add_task(lambda: work("added before start"))

        async def scenario():
            await service.start()
            service.add_task(lambda: work("added after start"))
            while len(running) < 2:
                await asyncio.sleep(0.01)
            await service.stop()
            assert sorted(ended) == ["added after start", "added before start"]

        asyncio.run(asyncio.wait_for(scenario(), STATE_TIMEOUT_S))
        DeviceLock(str(tmp_path / "bus")).close()


def test_exchange_threadsafe_gives_a_blocking_thread_the_line_in_its_turn(tmp_path):
    """What a thread of an extra (a blocking library's callback) uses: the
    result or the module's exception, while the loop goes on serving."""
    import asyncio

    from pyvelk_emulator import Bus
    from pyvelk_service.core import Service

    with Bus.from_toml(str(EXAMPLE_BUS), link=str(tmp_path / "bus")):
        direct = pyvelk.RS485(str(tmp_path / "bus"), 115)
        with pytest.raises(pyvelk.ErrSignal) as expected:
            direct.askByte(0x42, 0x01)
        del direct
        service = Service(str(tmp_path / "bus"), 115)
        service.open()

        def from_a_thread():
            value = service.exchange_threadsafe("askWord", 5, 0x10, client="thread", timeout=STATE_TIMEOUT_S)
            with pytest.raises(pyvelk.ErrSignal) as raised:
                service.exchange_threadsafe("askByte", 0x42, 0x01, client="thread", timeout=STATE_TIMEOUT_S)
            return value, str(raised.value)

        async def scenario():
            await service.start()
            try:
                thread = asyncio.create_task(asyncio.to_thread(from_a_thread))
                # The loop is free meanwhile: its own exchanges still run.
                assert await service.exchange("askWord", 5, 0x10, client="loop") == 215
                return await thread
            finally:
                await service.stop()

        value, text = asyncio.run(asyncio.wait_for(scenario(), STATE_TIMEOUT_S))
    assert (value, text) == (215, str(expected.value))
    assert [entry.client for entry in service.log].count("thread") == 2
