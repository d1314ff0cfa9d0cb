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
        taken = [await queue.get() for _ in range(5)]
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
