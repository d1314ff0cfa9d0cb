"""The bus service against callers it must not trust: Host names it does not
answer to (DNS rebinding), pages of other origins, bodies with numbers and
strings JSON has no meaning for, oversized chunked bodies, paths it does not
serve, and the token's scheme in any case. Whatever is refused reaches no
module: the emulator's own record of exchanges says so."""

import json
import signal
import socket
import subprocess
import sys
import time
from pathlib import Path

import pytest

pytest.importorskip("uvicorn", reason="the bus service needs the 'service' extra")
import httpx  # noqa: E402
import websockets.exceptions  # noqa: E402
import websockets.sync.client  # noqa: E402

from pyvelk_emulator import Bus  # noqa: E402
from service_process import start_service  # noqa: E402

EXAMPLE_BUS = Path(__file__).resolve().parents[2] / "examples" / "bus.toml"
TOKEN = "a-token-for-the-guard-tests"
# The write a hostile page tries: the heater's setpoint (0x21) to 102.
WRITE = {"address": 7, "command": 0x21, "argument": 0x66}
ASK = {"address": 5, "command": 0x10}

CONFIG = """\
[service]
allowed_hosts = ["*.plant.example"]
allowed_origins = ["https://bus.plant.example"]
"""


@pytest.fixture(scope="module")
def guarded(tmp_path_factory):
    """The example bus and a service on it without a token, on loopback TCP,
    polling nothing: every exchange the bus sees is a test's."""
    folder = tmp_path_factory.mktemp("guard")
    (folder / "service.toml").write_text(CONFIG)
    with Bus.from_toml(str(EXAMPLE_BUS), link=str(folder / "bus")) as bus:
        service = start_service([folder / "bus", "--config", folder / "service.toml",
                                 "--listen", "127.0.0.1:0", "--allow-host", "bus.lan",
                                 "--socket", folder / "bus.sock"], folder / "service.out")
        try:
            yield bus, service
        finally:
            service.stop()


@pytest.fixture
def bus(guarded):
    bus, _ = guarded
    bus.reset()
    return bus


@pytest.fixture
def url(guarded):
    [url] = guarded[1].tcp_urls
    return url


@pytest.fixture
def port(url):
    return int(url.rpartition(":")[2])


def unix_client(service):
    return httpx.Client(transport=httpx.HTTPTransport(uds=service.url.removeprefix("unix:")),
                        base_url="http://service", timeout=10)


def nothing_reached_the_bus(bus):
    return bus.exchanges(7, 0x21) == [] and bus.state(7)["setpoint"] == 200


def refused_handshake(url, **options):
    with pytest.raises(websockets.exceptions.InvalidStatus) as refused:
        websockets.sync.client.connect(url, **options).close()
    return refused.value.response.status_code


@pytest.mark.parametrize("host", ["attacker.example:{port}", "attacker.example", "127.0.0.1.attacker.example",
                                  "localhost.attacker.example:{port}", "plant.example"])
def test_a_host_it_does_not_answer_to_is_refused_on_every_route(bus, url, port, host):
    host = host.format(port=port)
    with httpx.Client(base_url=url, timeout=10, headers={"Host": host}) as client:
        for method, path in [("GET", "/v1"), ("GET", "/v1/values"), ("GET", "/v1/log"), ("GET", "/metrics"),
                             ("GET", "/"), ("GET", "/v1/openapi.json"), ("POST", "/v1/sendWordCommand")]:
            answer = client.request(method, path, json=WRITE if method == "POST" else None)
            assert answer.status_code == 400, (method, path)
            assert "215" not in answer.text and "temperature" not in answer.text
    # A rebound page's WebSocket names the attacker's host as its origin too.
    ws = url.replace("http://", "ws://") + "/v1/ws"
    assert refused_handshake(ws, additional_headers={"Host": host}, origin=f"http://{host}") == 400
    assert nothing_reached_the_bus(bus)


@pytest.mark.parametrize("host", ["127.0.0.1:{port}", "localhost:{port}", "LOCALHOST", "bus.lan:{port}",
                                  "boiler.plant.example", socket.gethostname(), socket.getfqdn()])
def test_its_own_names_and_the_allowed_ones_are_served(url, port, host):
    with httpx.Client(base_url=url, timeout=10, headers={"Host": host.format(port=port)}) as client:
        assert client.post("/v1/askWord", json=ASK).json()["result"] == 215


def test_the_unix_socket_serves_whatever_host_is_named(guarded):
    with unix_client(guarded[1]) as client:
        answer = client.post("/v1/askWord", json=ASK, headers={"Host": "attacker.example"})
        assert answer.json()["result"] == 215


FOREIGN_ORIGINS = ["http://evil.example", "http://127.0.0.1:{other}", "https://127.0.0.1:{port}",
                   "http://localhost:{port}", "null", "https://bus.plant.example:8443"]


@pytest.mark.parametrize("path", ["/v1/ws", "/web/live"])
@pytest.mark.parametrize("origin", FOREIGN_ORIGINS)
def test_a_websocket_from_a_page_of_another_origin_is_refused_before_a_message(bus, url, port, path, origin):
    origin = origin.format(port=port, other=port + 1)
    assert refused_handshake(url.replace("http://", "ws://") + path, origin=origin) == 403
    assert nothing_reached_the_bus(bus)


@pytest.mark.parametrize("origin", [None, "http://127.0.0.1:{port}", "HTTP://127.0.0.1:{port}",
                                    "https://bus.plant.example"])
def test_a_websocket_without_origin_or_from_our_own_or_an_allowed_one_serves(url, port, origin):
    options = {} if origin is None else {"origin": origin.format(port=port)}
    with websockets.sync.client.connect(url.replace("http://", "ws://") + "/v1/ws", **options) as channel:
        channel.send(json.dumps({"id": 1, "op": "askWord", **ASK}))
        assert json.loads(channel.recv(timeout=10))["result"] == 215


@pytest.mark.parametrize("origin", FOREIGN_ORIGINS)
def test_a_request_from_a_page_of_another_origin_gets_nothing(bus, url, port, origin):
    origin = origin.format(port=port, other=port + 1)
    with httpx.Client(base_url=url, timeout=10, headers={"Origin": origin}) as client:
        write = client.post("/v1/sendWordCommand", json=WRITE)
        assert write.status_code == 403 and "another origin" in write.json()["detail"]
        values = client.get("/v1/values")
        assert values.status_code == 403
        assert "access-control-allow-origin" not in values.headers
    assert nothing_reached_the_bus(bus)


def test_a_websocket_refused_by_a_server_that_cannot_answer_its_handshake_is_closed_with_1008():
    """Without the ASGI extension for an HTTP answer to a handshake, the
    refusal is a close before accepting, which the server answers with 403."""
    import asyncio

    from pyvelk_service.api import OriginGuard

    async def app(scope, receive, send):
        raise AssertionError("the app was called")

    sent = []

    async def send(message):
        sent.append(message)

    scope = {"type": "websocket", "scheme": "ws", "path": "/v1/ws", "server": ("127.0.0.1", 8485),
             "headers": [(b"host", b"127.0.0.1:8485"), (b"origin", b"https://attacker.example")]}
    asyncio.run(OriginGuard(app)(scope, None, send))
    assert sent == [{"type": "websocket.close", "code": 1008}]


def test_a_refused_origin_is_quoted_up_to_100_characters(bus, url):
    origin = "https://" + "o" * 92 + ".example"
    with httpx.Client(base_url=url, timeout=10, headers={"Origin": origin}) as client:
        refused = client.get("/v1")
    assert (refused.status_code, refused.json()) == (403, {
        "detail": f"a page of another origin ({origin[:100]}) may not use this service"})
    assert len(origin) > 100


@pytest.mark.parametrize("content_type", ["text/plain", "application/x-www-form-urlencoded", None])
def test_a_cross_site_form_post_runs_no_exchange(bus, url, content_type):
    """What a page may send across origins without asking first: a form's
    body types, or none; none is read as JSON."""
    headers = {"content-type": content_type} if content_type else {}
    with httpx.Client(base_url=url, timeout=10) as client:
        request = client.build_request("POST", "/v1/sendWordCommand", content=json.dumps(WRITE).encode(),
                                       headers=headers)
        assert request.headers.get("content-type") == content_type
        answer = client.send(request)
    assert answer.status_code == 422
    assert nothing_reached_the_bus(bus)


NAN_TO_UTF8 = [
    (b'{"address": 7, "command": 33, "argument": NaN}', "NaN, which is no JSON number"),
    (b'{"address": 7, "command": 33, "argument": Infinity}', "Infinity, which is no JSON number"),
    (b'{"address": 7, "command": 33, "argument": -Infinity}', "-Infinity, which is no JSON number"),
    (b'{"address": 7, "command": 33, "argument": 1e999}', "beyond what a number can hold"),
    (b'{"address": 7, "command": "\\ud800", "argument": 1}', "a lone surrogate"),
    (b'{"address": 7, "command": 33, "argument": {"\\udfff": 1}}', "a lone surrogate"),
    (b'{"address": 7, "command": 33, "argument": ' + b"[" * 100_000 + b"]" * 100_000 + b"}",
     "nested more than 32 deep"),
    (b'{"address": 7, "command": 33, "argument": ' + b"[" * 40 + b"]" * 40 + b"}", "nested more than 32 deep"),
    (b'{"address": 7, "command": 33, "argument": ' + b"9" * 5000 + b"}", "more than 32 digits"),
    (b'{"address": 7, "command": 33, "argument": 102, "x": "\xff"}', "not UTF-8 (at byte 53)"),
    (b'{"address": 7, "command": 33, "argument": 102', "JSON decode error"),
]


@pytest.mark.parametrize("body, reason", NAN_TO_UTF8)
def test_json_the_api_cannot_take_is_422_in_one_line_with_no_traceback(guarded, bus, url, body, reason):
    _, service = guarded
    logged = len(service.text())
    with httpx.Client(base_url=url, timeout=10) as client:
        answer = client.post("/v1/sendWordCommand", content=body, headers={"content-type": "application/json"})
        assert answer.status_code == 422
        detail = answer.json()["detail"]
        assert isinstance(detail, str) and "\n" not in detail and reason in detail
        assert client.post("/v1/askWord", json=ASK).json()["result"] == 215
    assert service.text()[logged:] == ""
    assert nothing_reached_the_bus(bus)


def test_a_chunked_body_over_the_limit_is_413(bus, url):
    def chunks():
        yield b'{"address": 7, "data": "'
        for _ in range(9):
            yield b"00" * (64 << 10)
        yield b'"}'

    with httpx.Client(base_url=url, timeout=10) as client:
        answer = client.post("/v1/sendData", content=chunks(), headers={"content-type": "application/json"})
        assert "content-length" not in answer.request.headers
        assert answer.status_code == 413 and answer.json()["detail"] == "request body over 1048576 bytes"
    assert bus.exchanges(7) == []


@pytest.mark.parametrize("method, path, status", [
    ("GET", "/v1/health", 404), ("GET", "/v1/nothing", 404), ("GET", "/v1/mqtt", 404),
    ("DELETE", "/v1/nothing", 404), ("GET", "/v1/values/x/y", 404), ("POST", "/v1/a/b", 404),
    ("POST", "/nothing", 404), ("GET", "/v1/askWord", 405), ("POST", "/v1/values", 405),
])
def test_a_path_it_does_not_serve_is_404_and_a_wrong_method_405(url, method, path, status):
    with httpx.Client(base_url=url, timeout=10) as client:
        answer = client.request(method, path)
    detail = {404: "Not Found", 405: "Method Not Allowed"}[status]
    assert (answer.status_code, answer.json()) == (status, {"detail": detail})


def test_an_unknown_operation_still_names_the_known_ones(url):
    with httpx.Client(base_url=url, timeout=10) as client:
        answer = client.post("/v1/askNothing", json={})
    assert answer.status_code == 404 and "unknown operation 'askNothing'; known: askByte" in answer.text


@pytest.mark.parametrize("path", ["/", "/web/static/app.js", "/v1", "/v1/values", "/v1/nothing"])
def test_every_answer_forbids_framing_and_sniffing_and_keeps_to_the_service(url, path):
    with httpx.Client(base_url=url, timeout=10) as client:
        headers = client.get(path).headers
    policy = [directive.strip() for directive in headers["content-security-policy"].split(";")]
    assert "frame-ancestors 'none'" in policy and "default-src 'self'" in policy
    assert headers["x-content-type-options"] == "nosniff"


@pytest.fixture(scope="module")
def with_token(tmp_path_factory):
    folder = tmp_path_factory.mktemp("token")
    token_file = folder / "token"
    token_file.write_text(TOKEN + "\n")
    token_file.chmod(0o600)
    with Bus.from_toml(str(EXAMPLE_BUS), link=str(folder / "bus")):
        service = start_service([folder / "bus", "--listen", "127.0.0.1:0", "--token-file", token_file,
                                 "--socket", folder / "bus.sock"], folder / "service.out")
        try:
            [url] = service.tcp_urls
            yield url
        finally:
            service.stop()


@pytest.mark.parametrize("authorization, status", [
    (f"Bearer {TOKEN}", 200), (f"bearer {TOKEN}", 200), (f"BEARER {TOKEN}", 200), (f"Bearer  {TOKEN}", 200),
    (f"bearer {TOKEN}x", 401), (f"Basic {TOKEN}", 401), (TOKEN, 401), ("bearer", 401),
])
def test_the_token_schemes_name_is_taken_in_any_case(with_token, authorization, status):
    with httpx.Client(base_url=with_token, timeout=10) as client:
        answer = client.post("/v1/askWord", json=ASK, headers={"Authorization": authorization})
    assert answer.status_code == status


@pytest.mark.parametrize("method, path, status", [
    ("GET", "/", 200), ("GET", "/web/signals.json", 200), ("POST", "/", 401), ("GET", "/v1", 401),
    ("POST", "/v1/askWord", 401),
])
def test_over_tcp_only_the_pages_own_files_are_read_without_the_token(with_token, method, path, status):
    with httpx.Client(base_url=with_token, timeout=10) as client:
        answer = client.request(method, path, json=ASK if method == "POST" else None)
    assert answer.status_code == status


@pytest.mark.parametrize("section, arguments, text", [
    ('allowed_hosts = "bus.lan"', [], 'allowed_hosts = \'bus.lan\'; allowed: a list of host names'),
    ('allowed_hosts = ["bus.lan:8485"]', [], "allowed_hosts holds 'bus.lan:8485'; allowed: host names"),
    ('allowed_hosts = ["bus lan"]', [], "allowed_hosts holds 'bus lan'"),
    ('allowed_origins = ["bus.lan"]', [], "allowed_origins holds 'bus.lan'; allowed: origins as a browser"),
    ('allowed_origins = ["https://bus.lan/page"]', [], "allowed_origins holds 'https://bus.lan/page'"),
    ('allowed_origins = ["null"]', [], "allowed_origins holds 'null'"),
    ("", ["--allow-host", "a/b"], "--allow-host 'a/b': give host names or addresses without a port"),
])
def test_allowed_hosts_and_origins_that_cannot_be_used_are_refused(tmp_path, section, arguments, text):
    config = tmp_path / "service.toml"
    config.write_text(f"[service]\n{section}\n")
    service = start_service([tmp_path / "no-such-device", "--config", config, *arguments,
                             "--socket", tmp_path / "bus.sock"], tmp_path / "service.out", wait=False)
    try:
        deadline = time.monotonic() + 15
        while service.alive() and time.monotonic() < deadline:
            time.sleep(0.01)
        assert not service.alive()
        output = service.text().strip()
        assert text in output and len(output.splitlines()) == 1
    finally:
        service.stop()


def test_the_tool_passes_allow_host_on_to_the_service(tmp_path):
    tool = Path(sys.executable).with_name("pyvelk")
    with Bus.from_toml(str(EXAMPLE_BUS), link=str(tmp_path / "bus")):
        process = subprocess.Popen([tool, "serve", tmp_path / "bus", "--listen", "127.0.0.1:0",
                                    "--allow-host", "bus.lan", "--socket", tmp_path / "bus.sock"],
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            line = process.stdout.readline()
            assert line.startswith("listen http://"), line + process.stderr.read()
            url = line.split()[1]
            with httpx.Client(base_url=url, timeout=10) as client:
                assert client.post("/v1/askWord", json=ASK, headers={"Host": "bus.lan"}).status_code == 200
                assert client.post("/v1/askWord", json=ASK, headers={"Host": "bus.lan.example"}).status_code == 400
        finally:
            process.send_signal(signal.SIGINT)
            try:
                process.wait(timeout=10)
            finally:
                process.kill()
                process.communicate()


@pytest.mark.parametrize("any_address, host, status", [
    (False, "192.0.2.7:8485", 400), (True, "192.0.2.7:8485", 200), (True, "[2001:db8::7]:8485", 200),
    (True, "bus.lan", 200), (True, "attacker.example:8485", 400), (True, "192.0.2.7.attacker.example", 400),
    (True, "[::1]", 200), (True, "[::1]:8", 200), (True, "[::1]:x", 400), (True, "[::1]x", 400),
    (True, "192.0.2.7:x", 400), (True, "", 400), (None, "192.0.2.7:8485", 400),
])
def test_a_listener_on_every_address_answers_any_address_but_no_other_name(any_address, host, status):
    """Reached by the machine's own addresses, whatever they are: an address
    in the Host header is what the browser connected to, no rebound name.
    In-process, since no test listens beyond loopback. None: not said."""
    import asyncio

    from starlette.responses import PlainTextResponse

    from pyvelk_service.api import HostGuard

    said = {} if any_address is None else {"any_address": any_address}
    app = HostGuard(PlainTextResponse("bus data"), allowed_hosts=["bus.lan"], **said)

    async def status_for_host():
        # A port in the URL, so that the request comes over TCP as the guard sees it.
        transport = httpx.ASGITransport(app=app)
        async with httpx.AsyncClient(transport=transport, base_url="http://service:8485") as client:
            return (await client.get("/v1/values", headers={"Host": host})).status_code

    assert asyncio.run(status_for_host()) == status


def test_an_app_not_said_to_listen_on_every_address_refuses_a_host_that_is_an_address(tmp_path):
    import asyncio

    from pyvelk_service.api import create_app
    from pyvelk_service.core import Service

    async def status_for(app, host):
        transport = httpx.ASGITransport(app=app)
        async with httpx.AsyncClient(transport=transport, base_url="http://service:8485") as client:
            return (await client.get("/v1/nothing", headers={"Host": host})).status_code

    service = Service(str(tmp_path / "no-device"))
    try:
        app = create_app(service, allowed_hosts=["bus.lan"])
        assert (asyncio.run(status_for(app, "192.0.2.7:8485")), asyncio.run(status_for(app, "bus.lan"))) == (400, 404)
    finally:
        service.device.line.stop()
