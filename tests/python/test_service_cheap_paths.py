"""The service's cheap ways give what the full ones give: an HTTP exchange's
plain body taken without its model, a plain JSON body read without the full
check, the exchange counts kept in plain integers, and the exchange log's
entries built only when read."""

import asyncio
import json

import pytest

pytest.importorskip("uvicorn", reason="the bus service needs the 'service' extra")
import httpx  # noqa: E402
import prometheus_client as prom  # noqa: E402

import pyvelk  # noqa: E402
from pyvelk_service import api, bodycheck, events, exchange_log, metrics  # noqa: E402
from pyvelk_service.config import Config  # noqa: E402
from pyvelk_service.fair_queue import _Job  # noqa: E402
from test_service_fastpaths import BODIES  # noqa: E402


class AnsweringService:
    """Stands in for the service behind the app: records each exchange and
    answers as a module would, or with the error a module address gives."""

    config = Config()
    ERRORS = {7: pyvelk.ErrSignal("DSC"), 8: ValueError("argument out of range")}

    def __init__(self):
        self.calls = []

    async def exchange(self, operation, *arguments, client):
        self.calls.append((operation, arguments, client))
        if arguments and arguments[0] in self.ERRORS:
            raise self.ERRORS[arguments[0]]
        return b"\x0a\x0b" if operation == "askRaw" else 215


JSON = {"content-type": "application/json"}
REQUESTS = [(f"/v1/{operation}", json.dumps(body).encode(), JSON) for operation, body in BODIES] + [
    ("/v1/askWord", b'{"address": 7, "command": 1}', JSON),
    ("/v1/askWord", b'{"address": 8, "command": 1}', {**JSON, "x-pyvelk-client": "café".encode()}),
    ("/v1/askWord", b'{"address": 5, "command": 1}', {"content-type": "application/vnd.bus+json"}),
    ("/v1/askWord", b'{"address": 5, "command": 1}', {}),
    ("/v1/askWord", b'{"address": 5, "command": 1}', {"content-type": "text/plain"}),
    ("/v1/askWord", b'{"address": 5, "command": 1.0}', JSON),
    ("/v1/askWord", b'{"address": 5, "command": 18446744073709551616}', JSON),
    ("/v1/askWord", b'{"address": 5, "command": 1, "address": 6}', JSON),
    ("/v1/askWord", b'{"address": 5, "command": [1]}', JSON),
    ("/v1/askWord", b"[5, 1]", JSON),
    ("/v1/askWord", b"", JSON),
    ("/v1/askWord/", b'{"address": 5, "command": 1}', JSON),
    ("/v1/askNothing", b'{"address": 5, "command": 1}', JSON),
]


def _answers(requests):
    service = AnsweringService()
    app = api.create_app(service)

    async def ask():
        transport = httpx.ASGITransport(app=app, client=("127.0.0.1", 40000))
        async with httpx.AsyncClient(transport=transport, base_url="http://service") as client:
            return [await client.post(path, content=body, headers=headers) for path, body, headers in requests]

    return [(answer.status_code, sorted(answer.headers.multi_items()), answer.content)
            for answer in asyncio.run(ask())], service.calls


def test_an_exchange_answers_alike_whether_its_plain_body_skips_the_model_or_not(monkeypatch):
    plain = []

    def noted(operation, fields):
        arguments = plain_arguments(operation, fields)
        plain.append(arguments is not None)
        return arguments

    plain_arguments = api._plain_arguments
    monkeypatch.setattr(api, "_plain_arguments", noted)
    taken, taken_calls = _answers(REQUESTS)
    assert sum(plain) == 8 + 4   # the 8 bodies of BODIES the model takes, and 4 more JSON ones
    monkeypatch.setattr(api, "_plain_arguments", lambda operation, fields: None)
    modelled, modelled_calls = _answers(REQUESTS)
    assert taken == modelled
    assert taken_calls == modelled_calls
    assert ("askWord", (8, 1), "http:café") in taken_calls


@pytest.mark.parametrize("text", [
    '{"address": 5, "command": 16}', '{"data": "0aff", "address": 1}', '{"a": "\\u00e9\\ud83d\\ude00"}',
    '{"a": -0}', '{"a": 1, "a": 2}', '{"a": 18446744073709551615}', '{"a": 18446744073709551616}',
    '{"a": "' + "9" * 40 + '"}', '{"a": ' + "9" * 32 + "}", '{"a": ' + "9" * 33 + "}", '{"a": 1.5}',
    '{"a": 1e400}', '{"a": NaN}', '{"a": -Infinity}', '{"a": "\\ud800"}', '{"\\udc00": 1}',
    '{"a": null, "b": true}', '{"a": [1, {"b": 2}]}', "[" * 33 + "]" * 33, "[" * 32 + "]" * 32,
    '{"a": 1} x', '{"a": "\x01"}', "\ufeff{}", "{}", "[]", '"text"', "",
])
def test_the_json_check_reads_and_refuses_a_body_as_its_full_check_does(monkeypatch, text):
    def decoded():
        try:
            return "read", repr(bodycheck.decode_json(text))
        except bodycheck.UnfitJson as error:
            return "refused", str(error)

    quick = decoded()
    monkeypatch.setattr(bodycheck, "_plain_document", lambda text: None)
    assert quick == decoded()


DURATIONS = [0.0, 0.0001, 0.0002, 0.00020001, 0.001, 0.0075, 0.5, 0.50001, 3.0, None, 0.0123456789]


def _without_creation_times(exposition: bytes) -> list[str]:
    return [line for line in exposition.decode().splitlines() if "_created" not in line]


def test_the_exchange_counts_show_as_the_librarys_counter_and_histogram_would():
    counted = metrics.Metrics(lambda: 0, lambda: True)
    reference = prom.CollectorRegistry(auto_describe=True)
    counter = prom.Counter(metrics._ExchangeCounts.counter_name, metrics._ExchangeCounts.counter_help,
                           ["operation", "outcome"], registry=reference)
    histogram = prom.Histogram(metrics._ExchangeCounts.histogram_name, metrics._ExchangeCounts.histogram_help,
                               buckets=metrics.LATENCY_BUCKETS, registry=reference)
    assert _without_creation_times(prom.generate_latest(reference)) == [
        line for line in _without_creation_times(counted.exposition()) if "pyvelk_exchange" in line]
    for number, duration in enumerate(DURATIONS * 3):
        operation, outcome = ("askWord", "askByte")[number % 2], ("ok", "DSC", "BUSY")[number % 3]
        counted.count_exchange(operation, outcome, duration)
        counter.labels(operation, outcome).inc()
        if duration is not None:
            histogram.observe(duration)
    expected = _without_creation_times(prom.generate_latest(reference))
    assert [line for line in _without_creation_times(counted.exposition()) if "pyvelk_exchange" in line] == expected
    created = [line for line in counted.exposition().decode().splitlines() if line.startswith("pyvelk_exchange")
               and "_created" in line]
    assert len(created) == 6 + 1


# Each call: its operation, arguments, result, error and the answer its entry shows.
CALLS = [("askWord", (5, 0x10), 215, None, "215"), ("askWord", (300, -1), None, "ErrSignal: DSC", None),
         ("askRaw", (b"\x01\x02",), b"\x0a\x0b", None, "0a0b"),
         ("sendData", (2, bytearray(b"\xff\x00")), 0, None, "0"),
         ("sendWordCommand", (5, 1, 0x12345), 2, None, "2"), ("askByte", ("5", 1), None, "TypeError: no", None)]


def _recorded(subscribe: bool):
    hub = events.EventHub()
    subscription = hub.subscribe("log") if subscribe else None
    log = exchange_log.ExchangeLog(4, hub, metrics.Metrics(lambda: 0, lambda: True))
    expected = []
    for number, (operation, given, result, error, answer) in enumerate(CALLS):
        arguments = tuple(bytearray(argument) if type(argument) is bytearray else argument for argument in given)
        log.record(_Job(operation, arguments, "ws:1", None), 100.0 + number, 0.001, result, error, "ok")
        address, request = exchange_log._logged_request(operation, arguments)
        expected.append(events.LogEntry(number + 1, 100.0 + number, "ws:1", operation, address, request,
                                        answer, error, 0.001))
        for argument in arguments:
            if type(argument) is bytearray:
                argument[0] ^= 0xFF      # what its caller does with a buffer afterwards is not logged
    return log, expected[-4:], subscription


@pytest.mark.parametrize("subscribe", [False, True])
def test_the_logs_entries_are_those_built_as_each_exchange_ended(subscribe):
    log, expected, subscription = _recorded(subscribe)
    assert list(log.entries) == expected
    assert list(reversed(log.entries)) == expected[::-1]
    assert [log.entries[index] for index in (0, -1)] == [expected[0], expected[-1]]
    assert len(log.entries) == 4
    assert log.entries.last(2) == expected[-2:]
    assert log.entries.last(10, address=5) == [entry for entry in expected if entry.address == 5]
    assert log.entries.last(10, address=None) == expected
    if subscription is not None:
        published = subscription.drain()
        assert published[-4:] == expected
        assert all(given is kept for given, kept in zip(published[-4:], log.entries))
