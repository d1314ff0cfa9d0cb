"""What a careless or hostile client may hold of the bus service: its
subscriptions, the line's queue, its connections, their time and the log,
and a client that sends but does not read."""

import asyncio
import contextlib
import json
import os
import re
import resource
import socket
import subprocess
import sys
import time

import pytest

pytest.importorskip("uvicorn", reason="the bus service needs the 'service' extra")
import httpx  # noqa: E402
import websockets.asyncio.client  # noqa: E402
import websockets.exceptions  # noqa: E402
import websockets.sync.client  # noqa: E402

from test_service import STATE_TIMEOUT_S, emulator, http, serve, wait_for  # noqa: E402,F401

SILENT = 0x0F       # no module: each ask takes the whole 10 ms wait


def metric(client, name):
    match = re.search(rf"^{name} (\S+)$", client.get("/metrics").text, re.MULTILINE)
    assert match, f"no metric {name}"
    return float(match.group(1))


def channel(service, path="/v1/ws", **options):
    return websockets.sync.client.unix_connect(service.url.removeprefix("unix:"), f"ws://service{path}", **options)


def ask_silent(number):
    return json.dumps({"id": number, "op": "askByte", "address": SILENT, "command": 1})


@pytest.mark.parametrize("messages, live_while_open", [
    ([{"subscribe": ["log"]}] * 1000, 1),
    ([{"subscribe": ["value"]}, {"unsubscribe": True}] * 500, 0),
    ([{"subscribe": ["state"]}, {"subscribe": ["nothing"]}] * 500, 1),
])
def test_subscriptions_are_released_when_replaced_cancelled_or_closed(emulator, serve, messages, live_while_open):
    service = serve(emulator)
    with http(service) as client:
        with channel(service) as ws:
            for number, message in enumerate(messages):
                ws.send(json.dumps({"id": number, **message}))
            for number in range(len(messages)):
                assert json.loads(ws.recv(timeout=STATE_TIMEOUT_S))["id"] == number
            assert metric(client, "pyvelk_subscriptions") == live_while_open
        wait_for(lambda: metric(client, "pyvelk_subscriptions") == 0, "the subscriptions released")


def test_the_pages_live_channel_releases_its_subscription(emulator, serve):
    service = serve(emulator)
    with http(service) as client:
        for _ in range(50):
            with channel(service, "/web/live") as page:
                assert "hello" in json.loads(page.recv(timeout=STATE_TIMEOUT_S))
        wait_for(lambda: metric(client, "pyvelk_subscriptions") == 0, "the page's subscription released")


def test_a_closed_websockets_waiting_exchanges_leave_the_queue(emulator, serve):
    service = serve(emulator)
    with http(service) as client:
        with channel(service) as ws:
            for number in range(256):
                ws.send(ask_silent(number))
            wait_for(lambda: client.get("/v1").json()["queue"] > 200, "the asks queued")
        wait_for(lambda: client.get("/v1").json()["queue"] == 0, "the queue emptied")
        # Asked after the closed client's last exchange, answered after it.
        assert client.post("/v1/askWord", json={"address": 5, "command": 16}).json()["result"] == 215
        silent = [entry for entry in client.get("/v1/log", params={"limit": 1000}).json()
                  if entry["address"] == SILENT]
    assert len(silent) < 50


def masked(text):
    """A text frame as a client sends it (masked, with a mask of zeros)."""
    data = text.encode()
    length = bytes([0x80 | len(data)]) if len(data) < 126 else bytes([0x80 | 126]) + len(data).to_bytes(2, "big")
    return b"\x81" + length + bytes(4) + data


def test_a_websocket_gone_before_its_asks_are_taken_gets_none_of_them_to_the_line(emulator, serve):
    """After the handshake, 256 asks and the end of the connection arrive
    at once (corked over TCP, the end goes with the last bytes): the
    service takes at most a turn's messages before it sees the client gone,
    and drops them all before any reaches the line."""
    service = serve(emulator, "--listen", "127.0.0.1:0")
    host, port = service.tcp_urls[0].removeprefix("http://").rsplit(":", 1)
    upgrade = (f"GET /v1/ws HTTP/1.1\r\nHost: {host}:{port}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n").encode()
    with socket.create_connection((host, int(port)), timeout=STATE_TIMEOUT_S) as connection:
        connection.sendall(upgrade)
        assert connection.recv(65536).startswith(b"HTTP/1.1 101 ")
        connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_CORK, 1)
        connection.sendall(b"".join(masked(ask_silent(number)) for number in range(256)))
        connection.shutdown(socket.SHUT_WR)
        read_to_end(connection)
    with http(service) as client:
        wait_for(lambda: metric(client, "pyvelk_websocket_clients") == 0, "the client's end seen")
        assert client.get("/v1").json()["queue"] == 0
        assert client.post("/v1/askWord", json={"address": 5, "command": 16}).json()["result"] == 215
        silent = [entry for entry in client.get("/v1/log", params={"limit": 1000}).json()
                  if entry["address"] == SILENT]
    assert silent == []


def test_a_dropped_http_connections_exchange_leaves_the_queue(emulator, serve):
    service = serve(emulator)
    path = service.url.removeprefix("unix:")
    body = json.dumps({"address": SILENT, "command": 1}).encode()
    request = (b"POST /v1/askByte HTTP/1.1\r\nHost: service\r\nContent-Type: application/json\r\n"
               b"Content-Length: " + str(len(body)).encode() + b"\r\n\r\n" + body)
    connections = []
    with http(service) as client:
        try:
            for _ in range(100):
                connection = socket.socket(socket.AF_UNIX)
                connections.append(connection)
                connection.connect(path)
                connection.sendall(request)
            wait_for(lambda: client.get("/v1").json()["queue"] > 90, "the asks queued")
        finally:
            for connection in connections:
                connection.close()
        wait_for(lambda: client.get("/v1").json()["queue"] == 0, "the queue emptied")
        assert client.post("/v1/askWord", json={"address": 5, "command": 16}).json()["result"] == 215
        silent = [entry for entry in client.get("/v1/log", params={"limit": 1000}).json()
                  if entry["address"] == SILENT]
    assert len(silent) < 50


def test_the_waiting_exchanges_of_all_clients_are_bounded_and_fairly(emulator, serve):
    """17 connections queue 256 asks each, more than the 4,096 the line
    takes: the last of the greediest are refused with 429, and a client
    asking once still gets its turn."""
    service = serve(emulator)
    with http(service) as client, contextlib.ExitStack() as stack:
        greedy = [stack.enter_context(channel(service, max_queue=None)) for _ in range(17)]
        for ws in greedy:
            for number in range(256):
                ws.send(ask_silent(number))
        wait_for(lambda: client.get("/v1").json()["queue"] >= 4000, "the queue full")
        modest = client.post("/v1/askWord", json={"address": 7, "command": 0x20})
        assert modest.status_code == 200 and modest.json()["result"] == 200
        assert client.get("/v1").json()["queue"] <= 4096
        # The first connection's last asks made room for the later ones.
        while (answer := json.loads(greedy[0].recv(timeout=STATE_TIMEOUT_S))).get("status") != 429:
            assert answer["error"]["message"] == "DSC"
        assert answer["error"] == {"type": "RuntimeError", "message":
                                   "the service has 4096 exchanges waiting for the line: try again later"}
        assert metric(client, 'pyvelk_refusals_total{reason="queue_full"}') >= 17 * 256 - 4096 - 100
        for ws in greedy:
            ws.close()
        wait_for(lambda: client.get("/v1").json()["queue"] == 0, "the closed clients' asks dropped")


def test_a_flood_past_what_the_service_holds_is_refused_at_once(emulator, serve):
    """40 connections send 256 asks each, 10,240 in all: what the queue
    cannot take is refused, either before it costs a task (past 8,192 in
    flight, when the readers outrun the tasks) or by the queue's shedding,
    which of the two depends on scheduling; the queue never grows past its
    bound, and one ask from a client with nothing waiting still gets through."""
    service = serve(emulator)
    refused = ('pyvelk_refusals_total{reason="requests_full"}', 'pyvelk_refusals_total{reason="queue_full"}')
    with http(service) as client, contextlib.ExitStack() as stack:
        greedy = [stack.enter_context(channel(service, max_queue=None)) for _ in range(40)]
        for ws in greedy:
            for number in range(256):
                ws.send(ask_silent(number))
        wait_for(lambda: sum(metric(client, name) for name in refused) >= 40 * 256 - 2 * 4096,
                 "the flood refused")
        assert client.post("/v1/askWord", json={"address": 7, "command": 0x20}).json()["result"] == 200
        assert client.get("/v1").json()["queue"] <= 4096
        for ws in greedy:
            ws.close()
        wait_for(lambda: client.get("/v1").json()["queue"] == 0, "the closed clients' asks dropped")


def test_the_fair_queue_sheds_the_greediest_and_drops_what_its_client_gave_up():
    from pyvelk_service.core import FairQueue, Overloaded, _Job

    async def scenario():
        loop = asyncio.get_running_loop()
        queue = FairQueue(limit=6)

        def job(client):
            return _Job("askByte", (1, 1), client, loop.create_future())

        greedy = [job("greedy") for _ in range(5)]
        for each in greedy:
            queue.put(each)
        other = job("other")
        queue.put(other)
        with pytest.raises(Overloaded):
            queue.put(job("greedy"))             # the greediest itself: refused
        late = job("late")
        queue.put(late)                          # takes the greediest's last place
        assert isinstance(greedy[-1].future.exception(), Overloaded)
        assert queue.length == 6
        queue.discard(greedy[0])
        queue.discard(greedy[0])                 # twice: no effect
        assert queue.length == 5
        taken = [queue.take() for _ in range(5)]
        assert taken == [greedy[1], other, late, greedy[2], greedy[3]]
        assert queue.length == 0

    asyncio.run(scenario())


@pytest.mark.parametrize("frame, code", [
    (b"\x00\x01binary", 1003),
    ("[" * 100_000 + "]" * 100_000, 1009),
    ('{"id": ' + "[" * 100_000 + "]" * 100_000 + "}", 1009),
])
def test_a_message_the_service_cannot_take_closes_with_a_code_and_no_traceback(emulator, serve, frame, code):
    service = serve(emulator)
    with channel(service) as ws:
        ws.send(frame)
        with pytest.raises(websockets.exceptions.ConnectionClosed) as closed:
            ws.recv(timeout=STATE_TIMEOUT_S)
    assert closed.value.rcvd.code == code
    with channel(service) as ws:
        ws.send(json.dumps({"id": 1, "op": "askWord", "address": 5, "command": 16}))
        assert json.loads(ws.recv(timeout=STATE_TIMEOUT_S))["result"] == 215
    assert "Traceback" not in service.text()


def test_an_id_too_long_to_echo_is_refused(emulator, serve):
    service = serve(emulator)
    with channel(service) as ws:
        ws.send(json.dumps({"id": "x" * 100_000, "op": "askWord", "address": 5, "command": 16}))
        answer = json.loads(ws.recv(timeout=STATE_TIMEOUT_S))
    assert answer["id"] is None and answer["status"] == 422 and "at most 128" in answer["error"]["message"]


def test_a_client_that_sends_but_does_not_read_is_closed_with_1008(emulator, serve):
    """It sends 4,000 requests, each answered at once, and reads nothing
    until it has sent them all: far more answers than its connection
    holds unsent. It finds some, then the close."""
    service = serve(emulator)

    async def scenario():
        async with websockets.asyncio.client.unix_connect(
                service.url.removeprefix("unix:"), "ws://service/v1/ws", max_queue=4) as ws:
            for number in range(4000):
                await ws.send(json.dumps({"id": number, "op": "noSuchOperation"}))
            answers = 0
            with pytest.raises(websockets.exceptions.ConnectionClosed) as closed:
                while True:
                    await ws.recv()
                    answers += 1
            return answers, closed.value.rcvd

    answers, close = asyncio.run(asyncio.wait_for(scenario(), STATE_TIMEOUT_S))
    assert close.code == 1008 and "unread" in close.reason
    assert 0 < answers < 4000
    with http(service) as client:
        assert metric(client, 'pyvelk_refusals_total{reason="not_reading"}') == 1
        assert client.post("/v1/askWord", json={"address": 5, "command": 16}).json()["result"] == 215


def test_a_client_that_reads_nothing_gets_little_of_the_line_and_is_closed_with_1008(emulator, serve):
    """Subscribed to the log, it asks 1,000 times over TCP and reads nothing
    until the service closes it: once 64 KiB of what it was sent is unread,
    its asks wait out of the line's queue, and when 16 wait it is closed.
    Most of its asks never reach the line; then it reads what it was sent."""
    service = serve(emulator, "--listen", "127.0.0.1:0")
    host, port = service.tcp_urls[0].removeprefix("http://").rsplit(":", 1)
    connection = socket.socket()
    connection.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    connection.connect((host, int(port)))
    asks = 1000
    with websockets.sync.client.connect(f"ws://{host}:{port}/v1/ws", sock=connection, max_queue=1) as ws:
        ws.send(json.dumps({"subscribe": ["log"]}))
        with pytest.raises(websockets.exceptions.ConnectionClosed) as closed:
            for number in range(asks):
                ws.send(json.dumps({"id": number, "op": "askWord", "address": 5, "command": 16}))
                if number % 10 == 0:
                    time.sleep(0.02)    # slower than the line answers: none would wait for it
            while True:
                ws.recv(timeout=STATE_TIMEOUT_S)
    assert closed.value.rcvd.code == 1008 and "unread" in closed.value.rcvd.reason
    with http(service) as client:
        assert metric(client, 'pyvelk_refusals_total{reason="not_reading"}') == 1
        assert metric(client, 'pyvelk_exchanges_total{operation="askWord",outcome="ok"}') < asks // 2
        assert client.post("/v1/askWord", json={"address": 5, "command": 16}).json()["result"] == 215


# -- connections -------------------------------------------------------------

HOLD = "/hold"      # a request the test server answers only when told
SLOW = "/slow"      # one it answers after twice the header time limit


@pytest.fixture
def limited_server(tmp_path):
    """Starts uvicorn with the service's connection protocols under the
    given limits, on loopback TCP and a Unix socket, in a thread (its app
    makes no exchange, so the interpreter lock is no matter); stops it."""
    import threading

    import uvicorn

    from pyvelk_service import limits

    started = []

    def start(cap, header_timeout=limits.HEADER_TIMEOUT_S, write_stall=limits.WRITE_STALL_S,
              recently_active=limits.RECENTLY_ACTIVE_S):
        refusals, holding = [], []
        release = threading.Event()

        async def app(scope, receive, send):
            if scope["type"] == "websocket":
                await receive()
                await send({"type": "websocket.accept"})
                with contextlib.suppress(OSError):
                    while True:
                        await send({"type": "websocket.send", "bytes": bytes(1 << 16)})
                return
            if scope["path"] == HOLD:
                holding.append(scope["client"])
                await asyncio.to_thread(release.wait)
            elif scope["path"] == SLOW:
                await asyncio.sleep(2 * header_timeout)
            await send({"type": "http.response.start", "status": 200, "headers": [(b"content-length", b"2")]})
            await send({"type": "http.response.body", "body": b"ok"})

        tcp = socket.create_server(("127.0.0.1", 0))
        unix = socket.socket(socket.AF_UNIX)
        unix.bind(str(tmp_path / f"server{len(started)}.sock"))
        unix.listen(128)
        chosen = limits.Limits(cap, header_timeout=header_timeout, write_stall=write_stall,
                               refused=refusals.append, recently_active=recently_active)
        # log_config=None: the process's loggers are left as the other tests expect them.
        server = uvicorn.Server(uvicorn.Config(app, lifespan="off", log_config=None,
                                               **limits.protocols(chosen)))
        thread = threading.Thread(target=server.run, kwargs={"sockets": [tcp, unix]})
        started.append((server, thread, release, tcp, unix))
        thread.start()
        wait_for(lambda: server.started, "the server started")
        return tcp.getsockname(), unix.getsockname(), refusals, holding

    yield start
    for server, thread, release, tcp, unix in started:
        release.set()
        server.should_exit = True
        thread.join(STATE_TIMEOUT_S)
        tcp.close()
        unix.close()


def get(address, path="/"):
    family = socket.AF_UNIX if isinstance(address, str) else socket.AF_INET
    with socket.socket(family) as connection:
        connection.settimeout(STATE_TIMEOUT_S)
        connection.connect(address)
        connection.sendall(f"GET {path} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n".encode())
        return read_to_end(connection)


def get_kept_open(connection):
    """A request on a connection that stays open; its answer, or what came before the end."""
    connection.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
    received = b""
    while not received.endswith(b"ok") and (chunk := connection.recv(65536)):
        received += chunk
    return received


def read_to_end(connection):
    received = b""
    while chunk := connection.recv(65536):
        received += chunk
    return received


def test_request_headers_must_be_in_within_their_time_limit(limited_server):
    import time

    tcp, _, refusals, _ = limited_server(cap=20, header_timeout=0.5)
    with socket.create_connection(tcp, timeout=STATE_TIMEOUT_S) as slow:
        opened = time.monotonic()
        slow.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n")
        # A byte now and then does not restart the clock.
        while (chunk := _recv_or_none(slow, 0.1)) is None:
            slow.sendall(b"X")
        closed_after = time.monotonic() - opened
    assert chunk == b"" and 0.4 < closed_after < STATE_TIMEOUT_S
    assert refusals == ["header_timeout"]
    # A request whose answer takes longer than the limit is not cut.
    assert get(tcp, SLOW).endswith(b"ok")
    assert refusals == ["header_timeout"]


def _recv_or_none(connection, timeout):
    connection.settimeout(timeout)
    try:
        return connection.recv(1)
    except TimeoutError:
        return None
    finally:
        connection.settimeout(STATE_TIMEOUT_S)


def test_idle_connections_over_the_cap_make_room_for_new_clients(limited_server):
    tcp, unix, refusals, _ = limited_server(cap=16)
    idle = [socket.create_connection(tcp) for _ in range(40)]
    try:
        assert get(tcp).endswith(b"ok") and get(unix).endswith(b"ok")
        # The oldest idle connections went first.
        assert all(read_to_end(connection) == b"" for connection in idle[:20])
    finally:
        for connection in idle:
            connection.close()
    assert "idle_evicted" in refusals and "connection_cap" not in refusals


@pytest.mark.parametrize("recently_active, kept", [(600.0, True), (0.0, False)])
def test_a_keep_alive_connection_answered_recently_is_not_evicted_for_a_newcomer(limited_server,
                                                                                   recently_active, kept):
    """A client between two requests on one connection keeps it while idle
    connections make room, however long they have been open; once its last
    answer is older than the limit, it is idle like them."""
    tcp, _, refusals, _ = limited_server(cap=16, recently_active=recently_active)
    idle = [socket.create_connection(tcp, timeout=STATE_TIMEOUT_S) for _ in range(4)]
    keep_alive = socket.create_connection(tcp, timeout=STATE_TIMEOUT_S)
    newcomers = []
    try:
        assert get_kept_open(keep_alive).endswith(b"ok")
        # The keep-alive connection now waits longer than any newcomer.
        newcomers = [socket.create_connection(tcp, timeout=STATE_TIMEOUT_S) for _ in range(14)]
        assert get(tcp).endswith(b"ok")
        assert all(read_to_end(connection) == b"" for connection in idle)
        if kept:
            assert get_kept_open(keep_alive).endswith(b"ok")
        else:
            assert read_to_end(keep_alive) == b""
    finally:
        for connection in [*idle, keep_alive, *newcomers]:
            connection.close()
    assert "idle_evicted" in refusals and "connection_cap" not in refusals


def test_busy_connections_over_the_cap_are_refused_with_503_and_the_unix_socket_keeps_room(limited_server):
    tcp, unix, refusals, holding = limited_server(cap=16)
    held = []
    try:
        for _ in range(14):        # TCP takes all but an eighth of the 16
            connection = socket.create_connection(tcp)
            connection.sendall(f"GET {HOLD} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
            held.append(connection)
        wait_for(lambda: len(holding) == 14, "the requests held")
        refused = get(tcp)
        assert refused.startswith(b"HTTP/1.1 503 ")
        assert b'"the service has its 16 connections open: try again later"' in refused
        assert get(unix).endswith(b"ok")
    finally:
        for connection in held:
            connection.close()
    assert refusals.count("connection_cap") == 1


def test_a_client_that_stops_reading_is_cut_after_the_write_stall(limited_server):
    import time

    tcp, _, refusals, _ = limited_server(cap=16, write_stall=0.5)
    with socket.create_connection(tcp, timeout=STATE_TIMEOUT_S) as reader:
        reader.sendall(b"GET /ws HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                       b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")
        started = time.monotonic()
        wait_for(lambda: refusals, "the stalled connection cut")
        assert refusals == ["write_stalled"] and time.monotonic() - started > 0.4
        # Cut with a reset: what was on its way is gone with it.
        with pytest.raises(ConnectionResetError):
            read_to_end(reader)


def test_1100_idle_connections_under_1024_descriptors_lock_no_client_out(emulator, tmp_path):
    """As under systemd's default soft limit: the service keeps its
    connections well below it, serves new clients over TCP and the Unix
    socket, and writes no traceback."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < 1300:
        if hard != resource.RLIM_INFINITY and hard < 1300:
            pytest.skip("the test needs 1300 descriptors of its own")
        resource.setrlimit(resource.RLIMIT_NOFILE, (1300, hard))
    socket_path = tmp_path / "bus.sock"
    errors = tmp_path / "service.err"

    def limited():
        resource.setrlimit(resource.RLIMIT_NOFILE, (1024, 1024))

    with open(errors, "w") as stderr:
        process = subprocess.Popen(
            [sys.executable, "-m", "pyvelk_service", str(emulator), "--socket", str(socket_path),
             "--listen", "127.0.0.1:0"], stdout=subprocess.PIPE, stderr=stderr, text=True, preexec_fn=limited)
    idle = []
    try:
        listen = process.stdout.readline().split()
        assert listen[0] == "listen" and process.stdout.readline().startswith("ready ")
        host, port = listen[1].removeprefix("http://").rsplit(":", 1)
        for _ in range(1100):
            idle.append(socket.create_connection((host, int(port))))
        with httpx.Client(base_url=listen[1], timeout=STATE_TIMEOUT_S) as client:
            assert client.post("/v1/askWord", json={"address": 5, "command": 16}).json()["result"] == 215
            evicted = metric(client, 'pyvelk_refusals_total{reason="idle_evicted"}')
            assert evicted >= 1100 - 512
        with httpx.Client(transport=httpx.HTTPTransport(uds=str(socket_path)), base_url="http://service",
                          timeout=STATE_TIMEOUT_S) as local:
            assert local.post("/v1/askWord", json={"address": 5, "command": 16}).json()["result"] == 215
            assert metric(local, "pyvelk_connections") <= 512
        opened = len(os.listdir(f"/proc/{process.pid}/fd"))
        assert opened < 1024 - 128
    finally:
        for connection in idle:
            connection.close()
        process.terminate()
        process.wait(STATE_TIMEOUT_S)
        process.stdout.close()
    text = errors.read_text()
    assert "Traceback" not in text and len(text) < 10_000


def test_log_lines_of_one_kind_come_once_per_interval_with_the_count_left_out(caplog):
    import logging

    from pyvelk_service import limits

    now = [0.0]
    once = limits.OncePerInterval(interval=10, clock=lambda: now[0])
    log = logging.getLogger("test.limits")
    log.addFilter(once)
    try:
        with caplog.at_level(logging.WARNING, logger="test.limits"):
            for number in range(1000):
                log.warning("refused connection %d", number)
            log.warning("another kind")
            now[0] = 10.0
            log.warning("refused connection %d", 1000)
    finally:
        log.removeFilter(once)
    assert [record.getMessage() for record in caplog.records] == [
        "refused connection 0", "another kind",
        "refused connection 1000 (999 more like it in the last 10 s)"]


def test_descriptors_running_out_at_accept_is_one_line_without_a_traceback(caplog):
    import errno
    import logging

    from pyvelk_service import limits

    async def scenario():
        loop = asyncio.get_running_loop()
        loud_logs = limits.quiet_logs(loop, limits.OncePerInterval(interval=10))
        for _ in range(100):
            loop.call_exception_handler({"message": "socket.accept() out of system resource",
                                         "exception": OSError(errno.EMFILE, os.strerror(errno.EMFILE))})
        loud_logs()

    with caplog.at_level(logging.WARNING, logger="asyncio"):
        asyncio.run(scenario())
    assert not any(logging.getLogger(name).filters for name in ("uvicorn.error", "asyncio"))
    assert [(record.getMessage(), record.exc_info) for record in caplog.records] == [
        ("not accepting connections for a second: Too many open files", None)]


def test_the_guides_figures_of_what_one_client_may_hold_are_the_services():
    import pathlib

    from pyvelk_service import api, limits

    guide = (pathlib.Path(__file__).parents[2] / "docs" / "guide.md").read_text()
    section = " ".join(guide.partition("**What one client may hold.**")[2].partition("\n\n")[0].split())
    figures = [f"within {limits.HEADER_TIMEOUT_S:.0f} s", f"idle for {limits.IDLE_TIMEOUT_S} s",
               f"{limits.MAX_CONNECTIONS:,} at most", f"in the last {limits.RECENTLY_ACTIVE_S:.0f} s",
               f"{api.MAX_UNREAD_BYTES >> 10} KiB", f"lets {api.MAX_IN_FLIGHT_UNREAD} requests wait",
               f"or {api.MAX_UNSENT} messages", f"unanswered for {limits.PING_TIMEOUT_S:.0f} s",
               f"once per kind in {limits.LOG_INTERVAL_S:.0f} s"]
    assert [figure for figure in figures if figure not in section] == []
