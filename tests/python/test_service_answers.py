"""The API's answer to each way an exchange can end: its HTTP status and
the error it names, whichever error class the line gives, as the API's
document describes them."""

import asyncio
import json
import re

import pytest

pytest.importorskip("uvicorn", reason="the bus service needs the 'service' extra")

import pyvelk  # noqa: E402
import pyvelk_service  # noqa: E402
from pyvelk_service.api import AddressCommand, run_exchange  # noqa: E402
from pyvelk_service.core import DeviceUnavailable, Overloaded  # noqa: E402
from pyvelk_service.events import EventHub  # noqa: E402
from pyvelk_service.limits import CONNECTION_EXTENSION  # noqa: E402
from pyvelk_service.metrics import Metrics  # noqa: E402
from pyvelk_service.operations import OPERATIONS  # noqa: E402
from pyvelk_service.websocket import _Connection  # noqa: E402
from test_service import STATE_TIMEOUT_S, http  # noqa: E402
from test_service_clients import shared_service  # noqa: E402,F401
from test_service_line import channel  # noqa: E402


class EndingService:
    """Stands in for the service: its exchange ends with the given error."""

    def __init__(self, error):
        self.error = error
        self.calls = []

    async def exchange(self, operation, *arguments, client):
        self.calls.append((operation, arguments, client))
        raise self.error


ENDINGS = [
    (DeviceUnavailable("device unavailable: /dev/ttyUSB0: gone"), 503, "ErrFatal"),
    (pyvelk.ErrSignal("DSC"), 200, "ErrSignal"),
    (pyvelk.ErrFatal("Input/output error"), 200, "ErrFatal"),
    (pyvelk.ErrDriver("checksum"), 200, "ErrDriver"),
    (ValueError("argument out of range"), 422, "ValueError"),
    (Overloaded("the service has 4096 exchanges waiting"), 429, "RuntimeError"),
    (RuntimeError("the C++ side failed"), 200, "RuntimeError"),
]


def _named(case):
    return type(case).__name__ if isinstance(case, BaseException) else None


@pytest.mark.parametrize("error, status, kind", ENDINGS, ids=_named)
def test_each_ending_of_an_exchange_has_its_status_and_names_its_error(error, status, kind):
    service = EndingService(error)
    body = AddressCommand(address=5, command=0x10)
    given = asyncio.run(run_exchange(service, "askWord", body, "http:tester"))
    assert given == (status, {"operation": "askWord", "error": {"type": kind, "message": str(error)}})
    assert service.calls == [("askWord", (5, 0x10), "http:tester")]


def test_the_api_document_gives_the_refusals_and_the_not_found(shared_service):
    with http(shared_service) as client:
        paths = client.get("/v1/openapi.json").json()["paths"]
    for operation in OPERATIONS:
        responses = paths[f"/v1/{operation}"]["post"]["responses"]
        assert sorted(responses) == ["200", "422", "503"]
        assert responses["422"]["description"] == "a request the API or the module refuses; nothing was sent"
        assert responses["503"]["description"] == "the device is unavailable"
    assert paths["/v1/values/{name}"]["get"]["responses"]["404"] == {"description": "no such value"}
    metrics = paths["/metrics"]["get"]["responses"]
    assert sorted(metrics) == ["200"] and list(metrics["200"]["content"]) == ["text/plain"]


def test_an_extra_finds_the_service_on_the_app_its_section_and_its_own_not_found(tmp_path):
    import httpx
    from fastapi import APIRouter, HTTPException

    from pyvelk_service import config
    from pyvelk_service.api import create_app
    from pyvelk_service.core import Service

    given = []

    class Extra:
        name = "demo"

        def install(self, service, app, section):
            given.append((service, app.state.service, section))
            router = APIRouter()

            @router.get("/demo/{module}")
            async def module(module: str):
                raise HTTPException(404, f"no module named {module}")

            app.include_router(router)

    async def not_found(app):
        async with httpx.AsyncClient(transport=httpx.ASGITransport(app=app), base_url="http://service") as client:
            answer = await client.get("/demo/boiler")
        return answer.status_code, answer.json()

    service = Service(str(tmp_path / "no-device"), 115, config.parse({"demo": {"topic": "bus/1"}}, "demo.toml",
                                                                      {"demo"}))
    try:
        app = create_app(service, extras=[Extra()])
        assert asyncio.run(not_found(app)) == (404, {"detail": "no module named boiler"})
    finally:
        service.device.line.stop()
    assert given == [(service, service, {"topic": "bus/1"})]


def test_a_value_that_is_not_polled_is_not_found(shared_service):
    with http(shared_service) as client:
        answer = client.get("/v1/values/nothing")
    assert (answer.status_code, answer.json()) == (404, {"detail": "no polled value named 'nothing'"})


@pytest.mark.parametrize("query, status", [
    ({"address": 0}, 200), ({"address": 255}, 200), ({"address": 256}, 422), ({"address": -1}, 422),
    ({"limit": 1}, 200), ({"limit": 100_000}, 200), ({"limit": 0}, 422), ({"limit": 100_001}, 422),
])
def test_the_log_takes_an_address_byte_and_a_limit_up_to_100000(shared_service, query, status):
    with http(shared_service) as client:
        assert client.get("/v1/log", params=query).status_code == status


def test_the_log_gives_the_last_100_exchanges_unless_asked_for_more(shared_service):
    with pyvelk_service.connect(shared_service.url) as bus:
        for _ in range(101):
            bus.askWord(5, 0x10)
    with http(shared_service) as client:
        last = client.get("/v1/log").json()
        more = client.get("/v1/log", params={"limit": 101}).json()
    assert len(last) == 100 and len(more) == 101
    assert more[1:] == last


class StalledWebSocket:
    """A WebSocket whose client reads nothing: every send waits."""

    def __init__(self):
        self.sent = []
        self.reading = asyncio.Event()

    async def send_text(self, text):
        await self.reading.wait()
        self.sent.append(text)


def test_a_connection_whose_client_reads_nothing_overflows_one_past_its_bound():
    from pyvelk_service.websocket import _Outbox

    async def scenario():
        websocket = StalledWebSocket()
        box = _Outbox(websocket, 4)
        box.put({"id": 0})              # on its way at once, stalled
        event = asyncio.create_task(box.put_event({"event": "log"}))
        for number in range(1, 5):
            box.put({"id": number})
        await asyncio.sleep(0)
        held = (box.overflowed, box.ended.is_set(), event.done())
        box.put({"id": 5})
        overflowed = box.overflowed
        async with asyncio.timeout(5):
            await event                 # an event waiting for room is let go
            await box.ended.wait()
            websocket.reading.set()
            while not websocket.sent:
                await asyncio.sleep(0)
        for _ in range(3):
            await asyncio.sleep(0)      # where the next would be sent
        return held, overflowed, websocket.sent

    held, overflowed, sent = asyncio.run(scenario())
    assert held == (None, False, False)
    assert overflowed == "more than 4 answers unread"
    assert [json.loads(text) for text in sent] == [{"id": 0}]


def test_events_wait_while_half_the_box_is_full_and_go_in_order_once_it_drains():
    from pyvelk_service.websocket import _Outbox

    async def scenario():
        websocket = StalledWebSocket()
        box = _Outbox(websocket, 4)
        box.put({"id": 0})              # on its way at once, stalled
        box.put({"id": 1})
        box.put({"id": 2})              # half the box
        event = asyncio.create_task(box.put_event({"event": "log"}))
        await asyncio.sleep(0)
        waited = not event.done()
        websocket.reading.set()
        async with asyncio.timeout(5):
            await event
            while len(websocket.sent) < 4:
                await asyncio.sleep(0)
        await box.stop()
        return waited, websocket.sent

    waited, sent = asyncio.run(scenario())
    assert waited
    assert [json.loads(text) for text in sent] == [{"id": 0}, {"id": 1}, {"id": 2}, {"event": "log"}]


# -- the WebSocket's answers ---------------------------------------------------

def _ws_ask(request_id, op="askWord", address=5, command=0x10):
    return {"id": request_id, "op": op, "address": address, "command": command}


def _refused(request_id, message, status=422):
    return {"id": request_id, "status": status, "error": {"type": "ValueError", "message": message}}


LIST_OF_KINDS = "subscribe takes a list of event kinds"

WEBSOCKET_ANSWERS = [
    ("an id of 128 characters", _ws_ask("i" * 128), {"id": "i" * 128, "operation": "askWord", "result": 215}),
    ("an id of 129 characters", _ws_ask("i" * 129),
     _refused(None, "an id is a number or a string of at most 128 characters")),
    ("an error answered with 200", _ws_ask(1, op="askByte", address=0x0F, command=1),
     {"id": 1, "operation": "askByte", "error": {"type": "ErrSignal", "message": "DSC"}}),
    ("an unknown operation", {"id": 2, "op": "askNothing"},
     {"id": 2, "status": 404, "error": {"type": "ValueError", "message": "unknown operation 'askNothing'; known: "
                                        + ", ".join(OPERATIONS)}}),
    ("a subscription to a string", {"id": 3, "subscribe": "log"}, _refused(3, LIST_OF_KINDS)),
    ("a subscription to an object", {"id": 4, "subscribe": {"log": True}}, _refused(4, LIST_OF_KINDS)),
    ("a subscription to a number among the kinds", {"id": 5, "subscribe": ["log", 5]}, _refused(5, LIST_OF_KINDS)),
    ("a subscription to an unknown kind", {"id": 6, "subscribe": ["log", "nothing"]},
     _refused(6, "unknown event kinds ['nothing']; known: value, log, state")),
    ("a subscription", {"id": 7, "subscribe": ["state", "log"]}, {"id": 7, "subscribed": ["log", "state"]}),
]


@pytest.mark.parametrize("message, answer", [row[1:] for row in WEBSOCKET_ANSWERS],
                         ids=[row[0] for row in WEBSOCKET_ANSWERS])
def test_a_websocket_message_gets_exactly_its_answer_with_a_status_only_when_not_200(shared_service, message,
                                                                                     answer):
    with channel(shared_service) as socket:
        socket.send(json.dumps(message))
        assert json.loads(socket.recv(timeout=STATE_TIMEOUT_S)) == answer


class HeldService:
    """Stands in for the service: every exchange it is given waits until the
    test ends it, or is refused at once with refusal."""

    def __init__(self, refusal=None):
        self.metrics = Metrics(lambda: 0, lambda: True)
        self.events = EventHub()
        self.held = []
        self.refusal = refusal

    def submit(self, operation, *arguments, client):
        if self.refusal is not None:
            raise self.refusal
        future = asyncio.get_running_loop().create_future()
        self.held.append(future)
        return future

    def refusals(self, reason):
        text = self.metrics.exposition().decode()
        return float(re.search(rf'^pyvelk_refusals_total{{reason="{reason}"}} (\S+)$', text, re.MULTILINE)[1])


class ScriptedWebSocket:
    """An accepted WebSocket whose client sends what the test puts in and keeps what it is sent."""

    headers = {}
    scope = {}

    def __init__(self):
        self.incoming = asyncio.Queue()
        self.sent = []

    def send_json(self, message):
        self.incoming.put_nowait({"type": "websocket.receive", "text": json.dumps(message)})

    async def receive(self):
        return await self.incoming.get()

    async def send_text(self, text):
        self.sent.append(json.loads(text))

    async def close(self, code=1000, reason=""):
        pass


async def _until(condition):
    async with asyncio.timeout(STATE_TIMEOUT_S):
        while not condition():
            await asyncio.sleep(0)


class Connections:
    """WebSocket connections to one HeldService, served until the block ends."""

    def __init__(self, service):
        self.service = service
        self.served = []

    def open(self, websocket=None):
        websocket = websocket or ScriptedWebSocket()
        self.served.append((websocket, asyncio.create_task(_Connection(self.service, websocket).serve())))
        return websocket

    async def ask(self, websocket, count, first=0):
        """count asks at once; returns once each is held or answered."""
        before = len(self.service.held) + len(websocket.sent)
        for number in range(first, first + count):
            websocket.send_json(_ws_ask(number))
        await _until(lambda: len(self.service.held) + len(websocket.sent) == before + count)

    async def __aenter__(self):
        return self

    async def __aexit__(self, *exc_info):
        for websocket, _ in self.served:
            websocket.incoming.put_nowait({"type": "websocket.disconnect"})
        await asyncio.gather(*(task for _, task in self.served))


def _too_many(request_id, message, kind):
    return {"id": request_id, "operation": "askWord", "status": 429, "error": {"type": kind, "message": message}}


def test_a_websocket_past_256_requests_waiting_is_refused_each_time_and_counted():
    async def scenario():
        service = HeldService()
        async with Connections(service) as connections:
            websocket = connections.open()
            await connections.ask(websocket, 258)
            held, refused, counted = len(service.held), list(websocket.sent), service.refusals("client_queue_full")
            service.held[0].set_result(215)             # one answered makes room for one
            await _until(lambda: len(websocket.sent) == 3)
            await connections.ask(websocket, 2, first=258)
            return held, refused, counted, websocket.sent[2:], service.refusals("client_queue_full")

    held, refused, counted, then, counted_then = asyncio.run(scenario())
    assert held == 256
    assert refused == [_too_many(number, "more than 256 requests waiting", "ValueError") for number in (256, 257)]
    assert counted == 2
    assert then == [{"id": 0, "operation": "askWord", "result": 215},
                    _too_many(259, "more than 256 requests waiting", "ValueError")]
    assert counted_then == 3


def test_requests_of_all_websockets_are_refused_exactly_past_8192_waiting():
    """32 connections hold 8,190 requests between them. One more client's
    second request is the 8,192nd, taken; its third is refused. A client
    with none waiting is still taken (the line's queue makes room for it).
    Once two are answered, there is room for one more again, and no more."""

    async def scenario():
        service = HeldService()
        async with Connections(service) as connections:
            for _ in range(31):
                await connections.ask(connections.open(), 256)
            await connections.ask(connections.open(), 254)
            probe = connections.open()
            for number in range(3):
                await connections.ask(probe, 1, first=number)
            newcomer = connections.open()
            await connections.ask(newcomer, 2)
            held = len(service.held)
            for future in service.held[:2]:             # two answered make room for one more
                future.set_result(215)
            first = connections.served[0][0]
            await _until(lambda: len(first.sent) == 2)
            for number in (3, 4):
                await connections.ask(probe, 1, first=number)
            return (held, len(service.held), probe.sent, newcomer.sent, service.refusals("requests_full"),
                    service.refusals("client_queue_full"))

    held, held_then, probe, newcomer, refused, per_client = asyncio.run(scenario())
    full = "the service has 8192 requests waiting: try again later"
    assert (held, held_then) == (8192 + 1, 8192 + 2)
    assert probe == [_too_many(2, full, "RuntimeError"), _too_many(4, full, "RuntimeError")]
    assert newcomer == [_too_many(1, full, "RuntimeError")]
    assert (refused, per_client) == (3, 0)


@pytest.mark.parametrize("error, status, kind", ENDINGS, ids=_named)
@pytest.mark.parametrize("when", ["at once", "on the line"])
def test_each_ending_of_an_exchange_over_the_websocket_has_the_http_status_when_not_200(error, status, kind,
                                                                                       when):
    async def scenario():
        service = HeldService(error if when == "at once" else None)
        async with Connections(service) as connections:
            websocket = connections.open()
            await connections.ask(websocket, 1, first=9)
            if when == "on the line":
                service.held[0].set_exception(error)
                await _until(lambda: websocket.sent)
            return websocket.sent

    answer = {"id": 9, "operation": "askWord", "error": {"type": kind, "message": str(error)}}
    if status != 200:
        answer["status"] = status
    assert asyncio.run(scenario()) == [answer]


@pytest.mark.parametrize("messages, forwarding", [
    ([{"subscribe": ["log"]}, {"unsubscribe": True}], 0),
    ([{"subscribe": ["log"]}, {"subscribe": ["state"]}], 1),
    ([{"subscribe": ["log"]}, {"subscribe": ["state"]}, {"unsubscribe": True}], 0),
])
def test_a_replaced_or_ended_subscription_leaves_no_task_forwarding_it(messages, forwarding):
    async def scenario():
        service = HeldService()
        async with Connections(service) as connections:
            websocket = connections.open()
            await _until(lambda: len(asyncio.all_tasks()) == 4)     # this, serve, its reader and outbox
            for number, message in enumerate(messages):
                websocket.send_json({"id": number, **message})
            await _until(lambda: len(websocket.sent) == len(messages))
            await asyncio.sleep(0)                                  # a cancelled forwarder ends
            return len(asyncio.all_tasks()) - 4, len(service.events)

    assert asyncio.run(scenario()) == (forwarding, forwarding)


def test_an_error_that_has_no_answer_goes_to_the_loops_handler_not_to_the_client():
    async def scenario():
        reported = []
        asyncio.get_running_loop().set_exception_handler(lambda loop, context: reported.append(context))
        service = HeldService()
        async with Connections(service) as connections:
            websocket = connections.open()
            await connections.ask(websocket, 1)
            service.held[0].set_exception(KeyError("no such register"))
            await _until(lambda: reported)
        return [context.get("exception") for context in reported], websocket.sent

    errors, sent = asyncio.run(scenario())
    assert [repr(error) for error in errors] == [repr(KeyError("no such register"))]
    assert sent == []


class FailingWebSocket(ScriptedWebSocket):
    def __init__(self, error):
        super().__init__()
        self.error = error

    async def send_text(self, text):
        raise self.error


@pytest.mark.parametrize("error, raised", [
    (OSError("client gone"), None),
    (RuntimeError('Cannot call "send" once a close message has been sent.'), None),
    (TypeError("a fault of our own"), TypeError),
], ids=["gone", "closed", "fault"])
def test_a_failed_send_ends_the_connection_and_only_a_fault_of_our_own_is_raised(error, raised):
    async def scenario():
        service = HeldService()
        websocket = FailingWebSocket(error)
        served = asyncio.create_task(_Connection(service, websocket).serve())
        websocket.send_json({"id": 1, "op": "askNothing"})      # answered at once, and the send fails
        async with asyncio.timeout(STATE_TIMEOUT_S):
            await asyncio.wait({served})
        return served.exception()

    outcome = asyncio.run(scenario())
    assert (type(outcome) if outcome else None) is raised


def test_a_burst_from_one_websocket_lets_the_loop_turn_every_8_messages():
    async def scenario():
        service = HeldService()
        turns = 0

        async def other_client():
            nonlocal turns
            while True:
                turns += 1
                await asyncio.sleep(0)

        async with Connections(service) as connections:
            websocket = connections.open()
            other = asyncio.create_task(other_client())
            await connections.ask(websocket, 200)
            other.cancel()
        return turns

    assert asyncio.run(scenario()) >= 200 // 8


class UnreadWebSocket(ScriptedWebSocket):
    """A client far slower to read than to send, whose close waits until the test lets it go."""

    def __init__(self):
        super().__init__()
        self.closing = asyncio.Event()
        self.closed = asyncio.Event()

    async def send_text(self, text):
        await asyncio.sleep(0.01)

    async def close(self, code=1000, reason=""):
        self.closing.set()
        self.sent.append((code, reason))
        await self.closed.wait()


def test_what_a_websocket_sends_while_it_is_closed_for_not_reading_reaches_no_line():
    async def scenario():
        service = HeldService()
        websocket = UnreadWebSocket()
        served = asyncio.create_task(_Connection(service, websocket).serve())
        for number in range(600):
            websocket.send_json({"id": number, "op": "askNothing"})
        async with asyncio.timeout(STATE_TIMEOUT_S):
            await websocket.closing.wait()
        websocket.send_json(_ws_ask("late"))
        await _until(websocket.incoming.empty)
        for _ in range(3):
            await asyncio.sleep(0)                  # where a taken request would start
        websocket.closed.set()
        async with asyncio.timeout(STATE_TIMEOUT_S):
            await served
        return websocket.sent, len(service.held)

    sent, held = asyncio.run(scenario())
    assert sent == [(1008, "more than 512 answers unread")]
    assert held == 0


class BehindWebSocket(ScriptedWebSocket):
    """A client with more than 64 KiB of what it was sent unread, as its
    connection reports each time the service looks (every 50 ms while it is behind)."""

    def __init__(self):
        super().__init__()
        self.looked = 0
        self.closes = []
        self.scope = {"extensions": {CONNECTION_EXTENSION: {"unread_bytes": self.unread}}}

    def unread(self):
        self.looked += 1
        return 1 << 20

    async def close(self, code=1000, reason=""):
        self.closes.append((code, reason))


@pytest.mark.parametrize("asks, closed", [(16, False), (17, True)])
def test_a_websocket_behind_with_its_reading_is_closed_at_its_17th_request_waiting(asks, closed):
    async def scenario():
        service = HeldService()
        async with Connections(service) as connections:
            websocket = connections.open(BehindWebSocket())
            websocket.send_json({"id": "first", "op": "askNothing"})
            await _until(lambda: websocket.looked)              # its answer waits: the client is behind
            for number in range(asks):
                websocket.send_json(_ws_ask(number))
            await _until(websocket.incoming.empty)
            # Looked twice more: the sender has seen whatever the asks did.
            looked = websocket.looked
            await _until(lambda: websocket.closes or websocket.looked >= looked + 2)
            closes = list(websocket.closes)
        return closes, len(service.held)

    closes, held = asyncio.run(scenario())
    assert closes == ([(1008, "16 requests waiting while answers go unread")] if closed else [])
    assert held == 0
