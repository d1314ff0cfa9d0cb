"""The API's answer to each way an exchange can end: its HTTP status and
the error it names, whichever error class the line gives, as the API's
document describes them."""

import asyncio
import json

import pytest

pytest.importorskip("uvicorn", reason="the bus service needs the 'service' extra")

import pyvelk  # noqa: E402
import pyvelk_service  # noqa: E402
from pyvelk_service.api import AddressCommand, run_exchange  # noqa: E402
from pyvelk_service.core import DeviceUnavailable, Overloaded  # noqa: E402
from test_service import http  # noqa: E402
from test_service_clients import shared_service  # noqa: E402,F401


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
    from pyvelk_service.operations import OPERATIONS

    with http(shared_service) as client:
        paths = client.get("/v1/openapi.json").json()["paths"]
    for operation in OPERATIONS:
        responses = paths[f"/v1/{operation}"]["post"]["responses"]
        assert sorted(responses) == ["200", "422", "503"]
        assert responses["422"]["description"] == "a request the API or the module refuses; nothing was sent"
        assert responses["503"]["description"] == "the device is unavailable"
    assert paths["/v1/values/{name}"]["get"]["responses"]["404"] == {"description": "no such value"}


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
        sender = asyncio.create_task(box.run())
        box.put({"id": 0})
        await asyncio.sleep(0)          # the first is on its way, stalled
        event = asyncio.create_task(box.put_event({"event": "log"}))
        for number in range(1, 5):
            box.put({"id": number})
        await asyncio.sleep(0)
        held = (box.overflowed, event.done())
        box.put({"id": 5})
        overflowed = box.overflowed
        async with asyncio.timeout(5):
            await event                 # an event waiting for room is let go
            websocket.reading.set()
            await sender                # and the sender stops after the one under way
        return held, overflowed, websocket.sent

    held, overflowed, sent = asyncio.run(scenario())
    assert held == (None, False)
    assert overflowed == "more than 4 answers unread"
    assert [json.loads(text) for text in sent] == [{"id": 0}]


def test_events_wait_while_half_the_box_is_full_and_go_in_order_once_it_drains():
    from pyvelk_service.websocket import _Outbox

    async def scenario():
        websocket = StalledWebSocket()
        box = _Outbox(websocket, 4)
        sender = asyncio.create_task(box.run())
        box.put({"id": 0})
        await asyncio.sleep(0)          # the first is on its way, stalled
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
        sender.cancel()
        return waited, websocket.sent

    waited, sent = asyncio.run(scenario())
    assert waited
    assert [json.loads(text) for text in sent] == [{"id": 0}, {"id": 1}, {"id": 2}, {"event": "log"}]
