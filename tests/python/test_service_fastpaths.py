"""The service's fast paths give what the slow ones give: the line's frames
however the stream cuts them, the WebSocket's JSON as json reads and writes
it, and a plain body's arguments as its model gives them."""

import json

import pytest

pytest.importorskip("uvicorn", reason="the bus service needs the 'service' extra")
import pydantic  # noqa: E402
from pyvelk_service import api  # noqa: E402
from pyvelk_service.line import Frames, encode_frame  # noqa: E402

MESSAGES = [("exchange", 1, "askWord", (5, 16)), ("done", 1, 215, 0.0001),
            ("exchange", 2, "sendData", (1, b"\x00\xff" * 300)), ("failed", 2, "ErrSignal", "DSC", 0.01),
            ("opened",)]


@pytest.mark.parametrize("cut", [1, 3, 4, 5, 17, 1 << 16])
def test_frames_come_out_whole_and_in_order_however_the_stream_is_cut(cut):
    stream = b"".join(encode_frame(message) for message in MESSAGES)
    frames = Frames()
    taken = []
    for start in range(0, len(stream), cut):
        taken += frames.feed(stream[start:start + cut])
    assert taken == MESSAGES


def test_a_value_a_frame_cannot_carry_is_refused_before_anything_is_sent():
    with pytest.raises(ValueError):
        encode_frame(("exchange", 1, "askRaw", (object(),)))


@pytest.mark.parametrize("text", [
    '{"id": 1, "op": "askWord", "address": 5, "command": 16}',
    '{"id": "\\u00e9t\\u00e9", "op": "askWord"}',
    '{"id": 18446744073709551616, "op": "askWord", "address": 5, "command": 16}',
    '{"id": 1, "address": 18446744073709551617}',
    '{"id": NaN}', '{"id": 1e400}', '{"id": 1.5}', '{"id": "\\ud800"}',
    '{"a": 1, "a": 2}', "[1, 2]", '"text"',
    "[" * 2000 + "]" * 2000,
])
def test_messages_are_read_as_json_reads_them(text):
    assert repr(api._loads(text)) == repr(json.loads(text))


@pytest.mark.parametrize("text", ["{", "[1,]", '{"id": 1} x', "[" * 100_000 + "]" * 100_000])
def test_a_message_json_refuses_is_refused_as_json_refuses_it(text):
    with pytest.raises(Exception) as expected:
        json.loads(text)
    with pytest.raises(type(expected.value)) as given:
        api._loads(text)
    assert str(given.value) == str(expected.value)


@pytest.mark.parametrize("message", [
    {"id": 1, "operation": "askWord", "result": 215},
    {"id": "été", "operation": "askData", "data": "0a0b"},
    {"id": 2**70, "status": 404}, {"id": float("nan")}, {"id": float("inf")}, {"id": 1.5},
    {"id": "\ud800"}, {"event": "value", "time": 1.25, "value": 2.5, "raw": None},
])
def test_answers_are_written_as_json_reads_them_back(message):
    assert repr(json.loads(api._dumps(message))) == repr(json.loads(json.dumps(message)))


BODIES = [
    ("askWord", {"address": 5, "command": 16}), ("askWord", {"address": 0, "command": 255}),
    ("askWord", {"address": 256, "command": 1}), ("askWord", {"address": -1, "command": 1}),
    ("askWord", {"address": True, "command": 1}), ("askWord", {"address": 5.0, "command": 1}),
    ("askWord", {"address": "5", "command": 1}), ("askWord", {"address": 5}),
    ("askWord", {"address": 5, "command": 1, "argument": 1}), ("askWord", {"address": 5, "commands": 1}),
    ("sendByteCommand", {"address": 1, "command": 2, "argument": 255}),
    ("sendByteCommand", {"address": 1, "command": 2, "argument": 256}),
    ("sendWordCommand", {"address": 1, "command": 2, "argument": 65535}),
    ("sendWordCommand", {"address": 1, "command": 2, "argument": 65536}),
    ("askRaw", {"data": "0aFF"}), ("askRaw", {"data": ""}), ("askRaw", {"data": "0a f"}),
    ("askRaw", {"data": "abc"}), ("askRaw", {"data": "0a\n"}), ("askRaw", {"data": "zz"}),
    ("askRaw", {"data": 12}), ("sendData", {"address": 1, "data": "00" * 200}),
    ("sendData", {"data": "00", "address": 1}), ("sendData", {"address": 1, "data": "00", "x": 0}),
]


@pytest.mark.parametrize("operation, body", BODIES)
def test_a_body_the_model_takes_is_taken_without_it_alike_and_one_it_refuses_is_left_to_it(operation, body):
    try:
        expected = api._arguments(operation, api.BODIES[operation].model_validate(body))
    except pydantic.ValidationError:
        expected = None
    plain = api._plain_arguments(operation, dict(body))
    assert plain == expected

