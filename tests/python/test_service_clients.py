"""The service's clients: the Python client across a restart and with
arguments it must refuse, who counts as a client and under which name, how
clients take turns on the line, and the requests the API refuses."""

import contextlib
import json
import os
import re
import signal

import pytest

pytest.importorskip("uvicorn", reason="the bus service needs the 'service' extra")
import httpx  # noqa: E402
import websockets.sync.client  # noqa: E402

import pyvelk  # noqa: E402
import pyvelk_service  # noqa: E402
from pyvelk_service.core import LINE_DEPTH  # noqa: E402
from test_service import STATE_TIMEOUT_S, emulator, http, serve, wait_for  # noqa: E402,F401
from test_service_line import channel, line_process, stopped  # noqa: E402

TOKEN = "s3cret-token-for-the-test"


def named_channel(service, name):
    return websockets.sync.client.unix_connect(service.url.removeprefix("unix:"), "ws://service/v1/ws",
                                               additional_headers={"X-Pyvelk-Client": name})


def all_in(socket):
    """Returns once the service has taken in every message sent before on
    socket: they are read in order, and this one is answered."""
    socket.send(json.dumps({"id": "barrier", "unsubscribe": True}))
    assert json.loads(socket.recv(timeout=STATE_TIMEOUT_S)) == {"id": "barrier", "subscribed": []}


def queue_lengths(client):
    """The queue's length as /v1 and the metrics give it."""
    [metric] = [line for line in client.get("/metrics").text.splitlines()
                if line.startswith("pyvelk_queue_length ")]
    return client.get("/v1").json()["queue"], float(metric.split()[1])


def ask(socket, number, command, op="askByte", address=5):
    socket.send(json.dumps({"id": number, "op": op, "address": address, "command": command}))


# -- the Python client -------------------------------------------------------


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGKILL], ids=lambda sig: sig.name)
def test_a_client_idle_across_a_restart_carries_on_with_its_next_call(emulator, serve, sig):
    first = serve(emulator)
    with pyvelk_service.connect(first.url) as bus:
        assert bus.askWord(5, 0x10) == 215
        first.stop(sig)
        second = serve(emulator)
        assert second.url == first.url
        assert bus.askWord(5, 0x10) == 215


# Calls that give an argument twice, one the operation does not have, or
# fall short of one.
REFUSED_CALLS = [
    ("askWord", (5,), {"address": 5, "command": 0x10}),
    ("askWord", (5, 0x10), {"command": 0x10}),
    ("askByte", (5, 0x10), {"address": 5}),
    ("sendByteCommand", (7, 0x25, 3), {"argument": 3}),
    ("sendWordCommand", (7, 0x21), {"command": 0x21, "argument": 230}),
    ("sendData", (7, b"HEAT"), {"address": 7}),
    ("askRaw", (b"\x05\x10",), {"bytes": b"\x05\x10"}),
    ("askWord", (5, 0x10), {"register": 1}),
    ("askWord", (5, 0x10, 1), {}),
    ("askWord", (5,), {}),
    ("askByte", (), {"command": 0x10}),
    ("sendByteCommand", (7, 0x25), {}),
    ("sendData", (), {"address": 7}),
    ("askRaw", (), {}),
]


@pytest.fixture(scope="module")
def shared_service(tmp_path_factory):
    """One service on the example bus for the tests that change nothing on it."""
    from emulator_process import running_emulator
    from service_process import start_service
    from test_service import EXAMPLE_BUS

    directory = tmp_path_factory.mktemp("shared")
    with running_emulator(EXAMPLE_BUS, "--link", directory / "bus"):
        service = start_service([directory / "bus", "--socket", directory / "bus.sock",
                                 "--listen", "127.0.0.1:0"], directory / "service.out")
        try:
            yield service
        finally:
            service.stop()


@pytest.mark.parametrize("operation, arguments, keywords", REFUSED_CALLS)
def test_the_client_refuses_the_calls_the_module_refuses_and_sends_nothing(shared_service, operation,
                                                                         arguments, keywords):
    master, slave = os.openpty()
    try:
        direct = pyvelk.RS485(os.ttyname(slave), 115)
        with pytest.raises(TypeError, match=rf"^{operation}\(\): incompatible function arguments"):
            getattr(direct, operation)(*arguments, **keywords)
        del direct
    finally:
        os.close(master)
        os.close(slave)
    with pyvelk_service.connect(shared_service.url) as bus, http(shared_service) as client:
        before = client.get("/v1").json()["exchanges"]
        with pytest.raises(TypeError, match=rf"^{operation}\(\): incompatible function arguments"):
            getattr(bus, operation)(*arguments, **keywords)
        assert bus.askWord(5, 0x10) == 215
        assert client.get("/v1").json()["exchanges"] == before + 1


# -- who is a client, and its name -------------------------------------------


def _log_clients(client, count):
    return [entry["client"] for entry in client.get("/v1/log", params={"limit": count}).json()]


def test_each_http_connection_from_one_host_is_a_client_of_its_own(shared_service):
    [url] = shared_service.tcp_urls
    body = {"address": 5, "command": 0x10}
    with httpx.Client(base_url=url, timeout=10) as one, httpx.Client(base_url=url, timeout=10) as other:
        for connection in (one, other, one, other):
            assert connection.post("/v1/askWord", json=body).json()["result"] == 215
        clients = _log_clients(one, 4)
    assert all(re.fullmatch(r"http:127\.0\.0\.1:\d+", name) for name in clients), clients
    assert clients[0] == clients[2] and clients[1] == clients[3] and clients[0] != clients[1]


NAME = "boiler-room-controller." + "x" * 41          # 64 characters: the most a name keeps


@pytest.mark.parametrize("name, shown", [(NAME, NAME), (NAME + "yz", NAME), ("chaufferie-süd", "chaufferie-süd")],
                         ids=["64", "66", "utf-8"])
@pytest.mark.parametrize("how", ["client", "http"])
def test_client_names_are_shown_whole_in_the_log_up_to_their_bound(shared_service, how, name, shown):
    assert len(NAME) == 64
    with http(shared_service) as client:
        if how == "client":
            with pyvelk_service.connect(shared_service.url, name=name) as bus:
                assert bus.askWord(5, 0x10) == 215
            [logged] = _log_clients(client, 1)
            assert re.fullmatch(r"ws:\d+:(.*)", logged).group(1) == shown
        else:
            answer = client.post("/v1/askWord", json={"address": 5, "command": 0x10},
                                 headers={"X-Pyvelk-Client": name.encode()})
            assert answer.json()["result"] == 215
            assert _log_clients(client, 1) == [f"http:{shown}"]


# -- taking turns --------------------------------------------------------------

def test_no_more_exchanges_than_the_line_depth_are_handed_to_the_line_at_once(emulator, serve):
    service = serve(emulator)
    sent = LINE_DEPTH + 4
    with http(service) as client, channel(service) as socket:
        with stopped(line_process(service)):
            for number in range(sent):
                ask(socket, number, 0x10, op="askWord")
            all_in(socket)
            assert queue_lengths(client) == (sent - LINE_DEPTH, float(sent - LINE_DEPTH))
        answers = [json.loads(socket.recv(timeout=STATE_TIMEOUT_S)) for _ in range(sent)]
        assert [answer["result"] for answer in answers] == [215] * sent
        assert queue_lengths(client) == (0, 0.0)


def _round_robin(*queues):
    """The order clients with waiting exchanges take turns in: each its first, in order of arrival."""
    order, queues = [], [list(queue) for queue in queues]
    while any(queues):
        for queue in queues:
            if queue:
                order.append(queue.pop(0))
    return order


def test_clients_with_several_requests_waiting_take_turns_in_order(emulator, serve):
    """Three clients each queue eight requests while the line is held still;
    once it runs, each client's go in its own order, and the clients take
    turns in the order they first came."""
    service = serve(emulator)
    names = ("first", "second", "third")
    with http(service) as client, contextlib.ExitStack() as stack:
        sockets = [stack.enter_context(named_channel(service, name)) for name in names]
        with stopped(line_process(service)):
            waiting = []
            for index, socket in enumerate(sockets):
                for number in range(8):
                    ask(socket, number, 0x40 + 8 * index + number)
                all_in(socket)
                waiting.append(queue_lengths(client)[0])
            assert 24 - waiting[-1] <= LINE_DEPTH + 1
            assert waiting[1] - waiting[0] == waiting[2] - waiting[1] == 8
        for socket in sockets:
            answers = [json.loads(socket.recv(timeout=STATE_TIMEOUT_S)) for _ in range(8)]
            assert [answer["id"] for answer in answers] == list(range(8))
        log = client.get("/v1/log", params={"limit": 24}).json()
        assert queue_lengths(client) == (0, 0.0)
    ran = [(entry["client"].rpartition(":")[2], int(entry["request"][2:], 16) - 0x40) for entry in log]
    requests = [[(name, 8 * index + number) for number in range(8)] for index, name in enumerate(names)]
    straight = 8 - waiting[0]        # handed to the line before any had to wait
    assert ran == requests[0][:straight] + _round_robin(requests[0][straight:], *requests[1:])


# -- requests the API refuses --------------------------------------------------


@pytest.mark.parametrize("argument, status", [(255, 200), (256, 422), (-1, 422)])
@pytest.mark.parametrize("how", ["http", "websocket"])
def test_send_byte_command_takes_a_byte_argument_only(shared_service, how, argument, status):
    body = {"address": 7, "command": 0x25, "argument": argument}
    with http(shared_service) as client:
        before = client.get("/v1").json()["exchanges"]
        if how == "http":
            answer = client.post("/v1/sendByteCommand", json=body)
            got, reply = answer.status_code, answer.json()
        else:
            with channel(shared_service) as socket:
                socket.send(json.dumps({"id": 1, "op": "sendByteCommand", **body}))
                reply = json.loads(socket.recv(timeout=STATE_TIMEOUT_S))
            got = reply.get("status", 200)
        assert got == status, reply
        assert client.get("/v1").json()["exchanges"] == before + (status == 200)
        if status == 200:
            assert reply["outcome"] == "DONE"
        else:
            assert "argument" in json.dumps(reply)


@pytest.mark.parametrize("text", ["[1, 2]", "5", "null", '"askWord"', "true", "{}"])
def test_a_websocket_message_that_is_not_a_request_object_gets_400_and_the_connection_stays(
        shared_service, text):
    with channel(shared_service) as socket:
        socket.send(text)
        refused = json.loads(socket.recv(timeout=STATE_TIMEOUT_S))
        if text == "{}":
            assert refused["status"] == 404      # an object, but naming no operation
        else:
            assert refused["status"] == 400 and "a message must be a JSON object" in refused["error"]["message"]
        ask(socket, "after", 0x10, op="askWord")
        assert json.loads(socket.recv(timeout=STATE_TIMEOUT_S))["result"] == 215


def test_one_connection_may_have_256_requests_waiting_and_the_next_gets_429(emulator, serve):
    from pyvelk_service.api import MAX_IN_FLIGHT

    service = serve(emulator)
    with channel(service) as socket:
        with stopped(line_process(service)):
            for number in range(MAX_IN_FLIGHT + 1):
                ask(socket, number, 0x10, op="askWord")
            # The one past the bound is answered at once; the others wait for the line.
            refused = json.loads(socket.recv(timeout=STATE_TIMEOUT_S))
            assert (refused["id"], refused["status"]) == (MAX_IN_FLIGHT, 429)
            all_in(socket)
        answers = [json.loads(socket.recv(timeout=STATE_TIMEOUT_S)) for _ in range(MAX_IN_FLIGHT)]
        assert sorted(answer["id"] for answer in answers) == list(range(MAX_IN_FLIGHT))
        assert {answer["result"] for answer in answers} == {215}
        ask(socket, "after", 0x10, op="askWord")
        assert json.loads(socket.recv(timeout=STATE_TIMEOUT_S))["result"] == 215


@pytest.fixture
def guarded(emulator, serve, tmp_path):
    """A service on loopback TCP with a token; its base URL."""
    token_file = tmp_path / "token"
    token_file.write_text(TOKEN + "\n")
    token_file.chmod(0o600)
    service = serve(emulator, "--listen", "127.0.0.1:0", "--token-file", token_file)
    [url] = service.tcp_urls
    return url


@pytest.mark.parametrize("method, path, body", [
    ("POST", "/v1/askWord", {"address": 5, "command": 0x10}),
    ("GET", "/v1", None),
    ("GET", "/v1/log", None),
    ("GET", "/metrics", None),
])
def test_a_token_in_the_url_is_refused_on_plain_http(guarded, method, path, body):
    with httpx.Client(base_url=guarded, timeout=10) as client:
        answer = client.request(method, path, params={"token": TOKEN}, json=body)
        assert answer.status_code == 401
        right = client.request(method, path, json=body, headers={"Authorization": f"Bearer {TOKEN}"})
        assert right.status_code == 200


@pytest.mark.parametrize("size, status", [(1 << 20, 422), ((1 << 20) + 1, 413), (4 << 20, 413)])
def test_a_streamed_body_is_held_to_the_size_limit(shared_service, size, status):
    """A body sent in chunks, with no length declared up front."""
    def chunks():
        text = b'{"data": "' + b"0" * (size - 12) + b'"}'
        for start in range(0, len(text), 1 << 16):
            yield text[start:start + (1 << 16)]

    with http(shared_service) as client:
        answer = client.post("/v1/askRaw", content=chunks(), headers={"content-type": "application/json"})
        assert answer.status_code == status, answer.text[:200]
        if status == 413:
            assert "over 1048576 bytes" in answer.text
        assert client.post("/v1/askWord", json={"address": 5, "command": 0x10}).json()["result"] == 215
