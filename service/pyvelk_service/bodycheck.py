"""The HTTP body's check, ASGI middleware: read whole and bounded, and
JSON the API takes from no one (NaN, huge numbers, lone surrogates, deep
nesting, bytes that are not UTF-8) refused before any route parses it."""

import email.message
import functools
import json
import math
import re

import orjson
from starlette.datastructures import Headers

from .bodies import MAX_BODY
from .guards import _refuse


# A body nests no deeper, and its integers have no more digits, than this:
# the API's bodies are flat and their numbers small, and a deeper or longer
# one would only cost the service time before it is refused.
MAX_JSON_DEPTH = 32
MAX_JSON_DIGITS = 32
# Where BodyCheck leaves a JSON body's document in the request's scope, for
# a route that takes it without reading it again.
DECODED_BODY = "pyvelk.decoded_body"


class UnfitJson(ValueError):
    """A text that is not JSON the API takes; the message says why in one line."""


def _refuse_constant(name: str):
    raise UnfitJson(f"{name}, which is no JSON number")


def _bounded_integer(digits: str) -> int:
    if len(digits) > MAX_JSON_DIGITS + digits.startswith("-"):
        raise UnfitJson(f"an integer of more than {MAX_JSON_DIGITS} digits")
    return int(digits)


def _finite_float(text: str) -> float:
    value = float(text)
    if not math.isfinite(value):
        raise UnfitJson(f"{text[:40]}, which is beyond what a number can hold")
    return value


def _fault_within(document) -> str | None:
    waiting = [(document, 1)]
    while waiting:
        value, depth = waiting.pop()
        if isinstance(value, str):
            if not value.isascii() and _SURROGATE.search(value):
                return "a lone surrogate (an escape such as \\ud800 that is no character)"
        elif isinstance(value, (list, dict)):
            if depth > MAX_JSON_DEPTH:
                return f"values nested more than {MAX_JSON_DEPTH} deep"
            items = [*value.keys(), *value.values()] if isinstance(value, dict) else value
            waiting.extend((item, depth + 1) for item in items)
    return None


_SURROGATE = re.compile("[\ud800-\udfff]")


def _plain_document(text: str):
    """The document of a flat object of integers and strings, as json reads
    it, the fast way (orjson refuses NaN, lone surrogates and infinite floats,
    and gives an integer beyond 64 bits as a float); None for any other."""
    try:
        document = orjson.loads(text)
    except orjson.JSONDecodeError:
        return None
    if type(document) is not dict:
        return None
    for value in document.values():
        if type(value) is not int and type(value) is not str:
            return None
    return document


def decode_json(text: str):
    """The document in text, or UnfitJson for what JSON has no value for or
    the API takes from no one: NaN and Infinity, numbers beyond a float's
    range or of more than MAX_JSON_DIGITS digits, lone surrogates, nesting
    deeper than MAX_JSON_DEPTH, and syntax errors."""
    document = _plain_document(text)
    if document is not None:
        return document
    try:
        document = json.loads(text, parse_constant=_refuse_constant, parse_int=_bounded_integer,
                              parse_float=_finite_float)
    except UnfitJson as error:
        raise UnfitJson(f"the JSON holds {error}") from None
    except RecursionError:
        raise UnfitJson(f"the JSON holds values nested more than {MAX_JSON_DEPTH} deep") from None
    except json.JSONDecodeError as error:
        raise UnfitJson(f"JSON decode error: {error}") from None
    fault = _fault_within(document)
    if fault:
        raise UnfitJson(f"the JSON holds {fault}")
    return document


@functools.lru_cache(maxsize=32)
def _is_json(content_type: str | None) -> bool:
    # As FastAPI decides which bodies it reads as JSON; clients send few kinds.
    if not content_type:
        return False
    message = email.message.Message()
    message["content-type"] = content_type
    subtype = message.get_content_subtype()
    return message.get_content_maintype() == "application" and (subtype == "json"
                                                                 or subtype.endswith("+json"))


class BodyCheck:
    """ASGI middleware: reads an HTTP body whole before the app sees it, and
    refuses one over the limit with 413 (declared or not, chunked or not),
    and a JSON body that is not UTF-8 or that decode_json refuses with 422,
    each with a one-line reason. A JSON body's document is left in the
    scope under DECODED_BODY."""

    def __init__(self, app, limit: int = MAX_BODY) -> None:
        self.app = app
        self.limit = limit

    async def __call__(self, scope, receive, send) -> None:
        if scope["type"] != "http":
            return await self.app(scope, receive, send)
        headers = Headers(scope=scope)
        declared = headers.get("content-length")
        if declared is not None and declared.isdigit() and int(declared) > self.limit:
            return await self._too_large(scope, send)
        chunks = []
        seen = 0
        while True:
            message = await receive()
            if message["type"] == "http.disconnect":
                return
            chunks.append(message.get("body", b""))
            seen += len(chunks[-1])
            if seen > self.limit:
                return await self._too_large(scope, send)
            if not message.get("more_body", False):
                break
        body = b"".join(chunks)
        if body and _is_json(headers.get("content-type")):
            try:
                scope[DECODED_BODY] = decode_json(body.decode("utf-8"))
            except UnicodeDecodeError as error:
                return await _refuse(scope, send, 422, f"the body is not UTF-8 (at byte {error.start})")
            except UnfitJson as error:
                return await _refuse(scope, send, 422, str(error))
        replayed = False

        async def replay():
            nonlocal replayed
            if replayed:
                return await receive()
            replayed = True
            return {"type": "http.request", "body": body, "more_body": False}

        await self.app(scope, replay, send)

    async def _too_large(self, scope, send) -> None:
        await _refuse(scope, send, 413, f"request body over {self.limit} bytes")
