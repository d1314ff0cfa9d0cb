"""The HTTP and WebSocket API, version 1, built by ``create_app(service)``.

Paths (the OpenAPI description at ``/v1/openapi.json`` gives every body):

- ``GET /v1`` the service: version, device, its state, queue length
- ``POST /v1/{operation}`` one exchange: ``/v1/askWord`` with
  ``{"address": 5, "command": 16}``; blocks as hex: ``{"address": 1, "data": "aabb"}``
- ``GET /v1/values``, ``GET /v1/values/{name}`` polled values, latest and history
- ``GET /v1/log?address=&limit=`` the last exchanges
- ``GET /metrics`` Prometheus metrics
- ``WS /v1/ws`` exchanges and live events (below)

An exchange's answer is 200 whether the module returned a result or a
signal: ``{"operation": "askWord", "result": 215}``, ``{"operation":
"askData", "data": "0a0b"}``, ``{"operation": "sendSimpleCommand", "result":
0, "outcome": "DONE"}``, or ``{"operation": ..., "error": {"type":
"ErrSignal", "message": "DSC"}}``. A request the module refuses before
sending (a block too long) is 422 with the same error object; the device
away is 503 with type ErrFatal; a body that is not valid JSON, has unknown
fields, wrong types or values out of range is 422; so is one with NaN or
Infinity, a number beyond a float or of more than 32 digits, a lone
surrogate, nesting more than 32 deep, or bytes that are not UTF-8, each
with a one-line ``{"detail": ...}``; more than 1 MiB, chunked or not, is
413; a missing or wrong token is 401 (``Authorization: Bearer TOKEN``, the
scheme's name in any case); a path it does not serve is 404 whatever the
method.

Over TCP, a Host name the service does not answer to is 400, on every route
and both WebSockets (``HostGuard``: DNS rebinding); over any socket, a
request or a WebSocket whose Origin is not the service's own (the scheme,
host and port it names) nor an allowed one is 403 before anything is read
(``OriginGuard``: another site's page in the user's browser). Clients that
are not browsers send no Origin. No answer carries CORS headers, and every
answer forbids framing and content sniffing (``SECURITY_HEADERS``).

The WebSocket carries JSON text messages. A request is the HTTP body plus
``"op"`` and an ``"id"`` of the client's choosing; its answer is the HTTP
answer plus the same ``"id"`` (and ``"status"`` for the HTTP status it
stands for, when not 200). Requests on one connection may overlap: they are
queued in order and answered as they finish. ``{"subscribe": ["value",
"log", "state"]}`` starts pushing those events (``{"event": "value", ...}``,
see ``pyvelk_service.events``); ``{"unsubscribe": true}`` stops them.

Limits: a connection may have 256 requests waiting, and all clients
together 4,096 exchanges; past either, a request is 429 with a one-line
message (past the total, the newest exchange of the client with the most
waiting gives way first). A client that goes has its waiting exchanges
dropped. A WebSocket's requests wait out of the line's queue while its
client has more than 64 KiB of what it was sent unread. A WebSocket is
closed with 1003 for a binary frame, 1009 for a message nested too deep
and 1008 for a client that does not read: when 512 answers wait for it, or
16 requests while it is behind. One whose client has closed its end is
gone at the next turn of its reading, and what it sent and is not taken
yet is dropped. Connections, their header time and idle time are held by
``pyvelk_service.limits``.

Clients: each WebSocket connection is a client of its own for the line's
turns; HTTP requests are one client per TCP connection, or per name given in
the header ``X-Pyvelk-Client`` (which the exchange log shows), and share one
turn over the Unix socket otherwise.

Extras mount their own routes on the app this returns: ``app.include_router
(router)`` or ``app.mount("/", StaticFiles(...))``; the service object is at
``app.state.service``.
"""

import asyncio
import collections
import contextlib
import email.message
import hmac
import ipaddress
import itertools
import json
import math
import re
from typing import Annotated, Literal
from urllib.parse import parse_qs

import orjson
import pydantic
from fastapi import APIRouter, FastAPI, Query, Request, WebSocket, WebSocketDisconnect
from fastapi.responses import JSONResponse, Response
from starlette.datastructures import Headers
from starlette.middleware.trustedhost import TrustedHostMiddleware

import pyvelk

from .config import origin
from .core import MAX_WAITING, DeviceUnavailable, Overloaded, Service
from .limits import CONNECTION_EXTENSION
from .operations import OPERATIONS, RESULT_NAMES

MAX_BODY = 1 << 20
# Requests one WebSocket connection may have waiting for the line.
MAX_IN_FLIGHT = 256
# Messages one WebSocket connection may have waiting to be sent: its answers
# and as many again. A client that lets more pile up is not reading.
MAX_UNSENT = 2 * MAX_IN_FLIGHT
# Requests of all connections together: twice what the line's queue takes,
# so that a burst does not cost a task for each request the queue refuses.
MAX_IN_FLIGHT_ALL = 2 * MAX_WAITING
MAX_ID_LENGTH = 128
# A WebSocket's client is sent no more, and its requests wait out of the
# line's queue, while more than this of what was sent to it is unread: a
# client takes no more of the line than it reads answers of. One that lets
# MAX_IN_FLIGHT_UNREAD requests wait meanwhile, or fills its outbox, does
# not read, and is closed.
MAX_UNREAD_BYTES = 64 << 10
MAX_IN_FLIGHT_UNREAD = 16
UNREAD_CHECK_S = 0.05
# Messages a WebSocket connection takes at one turn of the loop: what
# arrived at once is received without a pause, and a burst of them would
# hold up every other client.
MESSAGES_PER_TURN = 8
# How long a close may wait for room to be sent.
CLOSE_WAIT_S = 2.0

Byte = Annotated[int, pydantic.Field(ge=0, le=0xFF)]
Word = Annotated[int, pydantic.Field(ge=0, le=0xFFFF)]
# Large enough that the module, not the API, refuses an oversized block in its own words.
Hex = Annotated[str, pydantic.Field(pattern=r"^(?:[0-9a-fA-F]{2})*$", max_length=MAX_BODY // 2,
                                    description="bytes in hex, two digits each")]


class _Strict(pydantic.BaseModel):
    model_config = pydantic.ConfigDict(extra="forbid", strict=True)


class AddressCommand(_Strict):
    address: Byte
    command: Byte


class ByteCommand(AddressCommand):
    argument: Byte


class WordCommand(AddressCommand):
    argument: Word


class RawRequest(_Strict):
    data: Hex


class DataRequest(_Strict):
    address: Byte
    data: Hex


BODIES = {"askByte": AddressCommand, "askWord": AddressCommand, "askLong": AddressCommand,
          "askData": AddressCommand, "askRaw": RawRequest, "sendSimpleCommand": AddressCommand,
          "sendByteCommand": ByteCommand, "sendWordCommand": WordCommand, "sendData": DataRequest}


class ErrorInfo(pydantic.BaseModel):
    type: Literal["ErrSignal", "ErrFatal", "ErrDriver", "ValueError", "TypeError", "RuntimeError"]
    message: str


class ExchangeAnswer(pydantic.BaseModel):
    operation: str
    result: int | None = pydantic.Field(None, description="the number asked for, or a send's result code")
    outcome: Literal["DONE", "BUSY", "NONE"] | None = pydantic.Field(None, description="a send's result")
    data: str | None = pydantic.Field(None, description="the block asked for, in hex")
    error: ErrorInfo | None = None


# Each operation's body, field by field: its name and highest value, None
# for a block in hex; in the order of the operation's parameters.
_FIELDS = {name: tuple(("data", None) if parameter == "bytes"
                       else (parameter, (1 << spec.argument_bits) - 1 if parameter == "argument" else 0xFF)
                       for parameter in spec.parameters)
           for name, spec in OPERATIONS.items()}
_HEX = re.compile("(?:[0-9a-fA-F]{2})*")


def _plain_arguments(operation: str, fields: dict) -> tuple | None:
    """The arguments of a body that is plainly right (its fields exactly, each
    an int in range or hex), without building its model; None for any other,
    which the model then checks and names the fault of."""
    shape = _FIELDS[operation]
    if len(fields) != len(shape):
        return None
    arguments = []
    for name, highest in shape:
        value = fields.get(name)
        if highest is None:
            if type(value) is not str or len(value) > MAX_BODY // 2 or not _HEX.fullmatch(value):
                return None
            arguments.append(bytes.fromhex(value))
        elif type(value) is int and 0 <= value <= highest:
            arguments.append(value)
        else:
            return None
    return tuple(arguments)


def _arguments(operation: str, body: pydantic.BaseModel) -> tuple:
    values = body.model_dump()
    if "data" in values:
        values["bytes"] = bytes.fromhex(values.pop("data"))
    return tuple(values[name] for name in OPERATIONS[operation].parameters)


async def run_exchange(service: Service, operation: str, body: pydantic.BaseModel,
                       client: str) -> tuple[int, dict]:
    """One exchange for the API: its HTTP status and its answer's JSON."""
    try:
        result = await service.exchange(operation, *_arguments(operation, body), client=client)
    except _ANSWERED_ERRORS as error:
        return failure_answer(operation, error)
    return result_answer(operation, result)


# The exceptions an exchange's answer reports; any other is the service's own fault.
_ANSWERED_ERRORS = (pyvelk.ErrSignal, pyvelk.ErrFatal, pyvelk.ErrDriver, ValueError, RuntimeError)


def failure_answer(operation: str, error: BaseException) -> tuple[int, dict]:
    """The status and answer of an exchange that raised one of _ANSWERED_ERRORS."""
    if isinstance(error, DeviceUnavailable):
        status, kind = 503, "ErrFatal"
    elif isinstance(error, (pyvelk.ErrSignal, pyvelk.ErrFatal, pyvelk.ErrDriver)):
        status, kind = 200, type(error).__name__
    elif isinstance(error, ValueError):
        status, kind = 422, "ValueError"
    elif isinstance(error, Overloaded):
        status, kind = 429, "RuntimeError"
    else:
        status, kind = 200, "RuntimeError"
    return status, {"operation": operation, "error": {"type": kind, "message": str(error)}}


def result_answer(operation: str, result) -> tuple[int, dict]:
    answer: dict = {"operation": operation}
    if isinstance(result, bytes):
        answer["data"] = result.hex()
    else:
        answer["result"] = result
        if OPERATIONS[operation].is_send:
            answer["outcome"] = RESULT_NAMES.get(result)
    return 200, answer


def _http_client(request: Request) -> str:
    named = request.headers.get("x-pyvelk-client")
    if named:
        # Header values arrive as latin-1; a name is taken as the UTF-8 it was sent in.
        return f"http:{named.encode('latin-1').decode('utf-8', 'replace')[:64]}"
    peer = request.client
    return f"http:{peer.host}:{peer.port}" if peer else "http:unix"


def _exchange_route(router: APIRouter, service: Service, operation: str) -> None:
    model = BODIES[operation]

    async def endpoint(body: model, request: Request) -> JSONResponse:  # type: ignore[valid-type]
        status, answer = await run_exchange(service, operation, body, _http_client(request))
        return JSONResponse(answer, status_code=status)

    router.add_api_route(
        f"/{operation}", endpoint, methods=["POST"], response_model=ExchangeAnswer,
        name=operation, summary=f"One {operation} exchange",
        responses={422: {"description": "a request the API or the module refuses; nothing was sent"},
                   503: {"model": ExchangeAnswer, "description": "the device is unavailable"}})


def _router(service: Service) -> APIRouter:
    router = APIRouter(prefix="/v1")

    @router.get("", summary="The service: version, device and its state")
    async def info() -> dict:
        return service.info()

    for operation in OPERATIONS:
        _exchange_route(router, service, operation)

    @router.get("/values", summary="Every polled value with its latest reading")
    async def values() -> list[dict]:
        return [record.as_json() for record in service.values.values()]

    @router.get("/values/{name}", summary="One polled value with its history",
                responses={404: {"description": "no such value"}})
    async def value(name: str):
        record = service.values.get(name)
        if record is None:
            return JSONResponse({"detail": f"no polled value named {name!r}"}, status_code=404)
        return record.as_json(with_history=True)

    @router.get("/log", summary="The last exchanges, oldest first")
    async def log(address: Annotated[int | None, Query(ge=0, le=255)] = None,
                  limit: Annotated[int, Query(ge=1, le=100_000)] = 100) -> list[dict]:
        entries = [entry for entry in service.log if address is None or entry.address == address]
        return [entry.as_json() for entry in entries[-limit:]]

    @router.websocket("/ws")
    async def channel(websocket: WebSocket) -> None:
        await _serve_websocket(service, websocket)

    return router


_connection_numbers = itertools.count(1)
# Requests of all WebSocket connections of each service without their answer
# yet: those waiting for the line and those on it.
_in_flight: collections.Counter = collections.Counter()


class _Outbox:
    """What one WebSocket connection has to send, sent in order by run().

    Answers go in at once; when MAX_UNSENT messages wait already the client
    is not reading, and the box drops them all and sets ``overflowed`` (to why),
    which ends run(). Events wait while half the box is full, so that a slow
    subscriber loses its oldest events in its subscription, never answers.
    Nothing is sent while the client has more than MAX_UNREAD_BYTES unread
    (as unread() says), and ``read_up`` is clear meanwhile.
    """

    def __init__(self, websocket: WebSocket, limit: int, unread=None) -> None:
        self._websocket = websocket
        self._limit = limit
        self._unread = unread
        self._waiting: collections.deque[str] = collections.deque()
        self._wake = asyncio.Event()
        self._room = asyncio.Event()
        self.read_up = asyncio.Event()
        self.read_up.set()
        self.overflowed: str | None = None

    def put(self, message: dict) -> None:
        if self.overflowed:
            return
        if len(self._waiting) >= self._limit:
            self.give_up(f"more than {self._limit} answers unread")
            return
        self._waiting.append(_dumps(message))
        self._wake.set()

    def give_up(self, reason: str) -> None:
        """Drops what waits and ends run(); ``overflowed`` says why."""
        self.overflowed = reason
        self._waiting.clear()
        self._room.set()
        self._wake.set()

    async def put_event(self, message: dict) -> None:
        while len(self._waiting) >= self._limit // 2 and not self.overflowed:
            self._room.clear()
            await self._room.wait()
        self.put(message)

    async def run(self) -> None:
        """Sends what comes until the box overflows (the caller cancels it otherwise)."""
        while not self.overflowed:
            if not self._waiting:
                self._wake.clear()
                await self._wake.wait()
                continue
            if self._unread is not None and self._unread() > MAX_UNREAD_BYTES:
                self.read_up.clear()
                await asyncio.sleep(UNREAD_CHECK_S)
                continue
            self.read_up.set()
            text = self._waiting.popleft()
            if len(self._waiting) < self._limit // 2:
                self._room.set()
            await self._websocket.send_text(text)


def _loads(text: str):
    """json.loads(text), the faster way when the text is plain: orjson, which
    refuses what json takes (NaN, lone surrogates, deep nesting) and reads an
    integer beyond 64 bits as a float, is left to json for those."""
    try:
        document = orjson.loads(text)
    except orjson.JSONDecodeError:
        return json.loads(text)
    if type(document) is dict and any(type(value) is float for value in document.values()):
        return json.loads(text)
    return document


def _dumps(message: dict) -> str:
    """json.dumps(message), the faster way when it can: orjson writes a float
    id's NaN as null and refuses integers beyond 64 bits and lone surrogates."""
    if type(message.get("id")) is not float:
        try:
            return orjson.dumps(message).decode()
        except TypeError:
            pass
    return json.dumps(message)


def _valid_id(value) -> bool:
    return (value is None or isinstance(value, (bool, int, float))
            or (isinstance(value, str) and len(value) <= MAX_ID_LENGTH))


async def _serve_websocket(service: Service, websocket: WebSocket) -> None:
    await websocket.accept()
    client = f"ws:{next(_connection_numbers)}"
    named = websocket.headers.get("x-pyvelk-client")
    if named:
        client += f":{named[:64]}"
    connection = websocket.scope.get("extensions", {}).get(CONNECTION_EXTENSION, {})
    peer_gone = connection.get("peer_gone")
    outbox = _Outbox(websocket, MAX_UNSENT, connection.get("unread_bytes"))
    pending: set[asyncio.Future] = set()
    # Requests taken in this turn of the loop, submitted once the reader
    # yields: a client seen gone at the end of its turn's messages then gets
    # none of them to the line.
    starting: list[tuple] = []
    gone = False
    loop = asyncio.get_running_loop()
    subscription = None
    forwarder: asyncio.Task | None = None
    service.metrics.clients.inc()

    def reply(request_id, status: int, answer: dict) -> None:
        answer["id"] = request_id
        if status != 200:
            answer["status"] = status
        outbox.put(answer)

    async def forward(events) -> None:
        async for event in events:
            await outbox.put_event({"event": event.kind, **event.as_json()})

    def unsubscribe() -> None:
        # The subscription is closed here, not by the forwarder: a forwarder
        # cancelled before it ran would leave it registered for good.
        nonlocal subscription, forwarder
        if forwarder:
            forwarder.cancel()
            forwarder = None
        if subscription:
            subscription.close()
            subscription = None

    def take(message: dict) -> None:
        nonlocal subscription, forwarder
        request_id = message.pop("id", None)
        if not _valid_id(request_id):
            outbox.put({"id": None, "status": 422, "error": {
                "type": "ValueError",
                "message": f"an id is a number or a string of at most {MAX_ID_LENGTH} characters"}})
            return
        if "subscribe" in message:
            kinds = message["subscribe"]
            try:
                if not isinstance(kinds, list) or not all(isinstance(kind, str) for kind in kinds):
                    raise ValueError("subscribe takes a list of event kinds")
                replacement = service.events.subscribe(*kinds)
            except ValueError as error:
                outbox.put({"id": request_id, "status": 422,
                            "error": {"type": "ValueError", "message": str(error)}})
                return
            unsubscribe()
            subscription = replacement
            forwarder = asyncio.create_task(forward(subscription))
            outbox.put({"id": request_id, "subscribed": sorted(subscription.kinds)})
            return
        if "unsubscribe" in message:
            unsubscribe()
            outbox.put({"id": request_id, "subscribed": []})
            return
        operation = message.pop("op", None)
        model = BODIES.get(operation) if isinstance(operation, str) else None
        if model is None:
            outbox.put({"id": request_id, "status": 404, "error": {
                "type": "ValueError",
                "message": f"unknown operation {operation!r:.80}; known: {', '.join(OPERATIONS)}"}})
            return
        arguments = _plain_arguments(operation, message)
        if arguments is None:
            try:
                arguments = _arguments(operation, model.model_validate(message))
            except pydantic.ValidationError as error:
                outbox.put({"id": request_id, "operation": operation, "status": 422,
                            "error": {"type": "TypeError", "message": _validation_text(error)}})
                return
        waiting = len(pending) + len(starting)
        if waiting >= MAX_IN_FLIGHT_UNREAD and not outbox.read_up.is_set():
            outbox.give_up(f"{MAX_IN_FLIGHT_UNREAD} requests waiting while answers go unread")
            return
        if waiting >= MAX_IN_FLIGHT:
            service.metrics.refusals.labels("client_queue_full").inc()
            outbox.put({"id": request_id, "operation": operation, "status": 429, "error": {
                "type": "ValueError", "message": f"more than {MAX_IN_FLIGHT} requests waiting"}})
            return
        if waiting and _in_flight[service] >= MAX_IN_FLIGHT_ALL:
            # A client with nothing waiting is never refused here; the line's
            # queue sheds the greediest to make room for it.
            service.metrics.refusals.labels("requests_full").inc()
            outbox.put({"id": request_id, "operation": operation, "status": 429, "error": {
                "type": "RuntimeError",
                "message": f"the service has {MAX_IN_FLIGHT_ALL} requests waiting: try again later"}})
            return
        if not starting:
            loop.call_soon(start_taken)
        starting.append((request_id, operation, arguments))

    def start_taken() -> None:
        taken = starting.copy()
        starting.clear()
        if not gone:
            for request_id, operation, arguments in taken:
                start(request_id, operation, arguments)

    def start(request_id, operation: str, arguments: tuple) -> None:
        if outbox.read_up.is_set():
            try:
                future = service.submit(operation, *arguments, client=client)
            except _ANSWERED_ERRORS as error:
                reply(request_id, *failure_answer(operation, error))
                return
        else:
            future = asyncio.ensure_future(submit_when_read_up(operation, arguments))
        pending.add(future)
        _in_flight[service] += 1
        future.add_done_callback(lambda done: finished(done, request_id, operation))

    async def submit_when_read_up(operation: str, arguments: tuple):
        # A client behind with its reading: its request waits here, out of
        # the line's queue, until it has caught up.
        await outbox.read_up.wait()
        return await service.submit(operation, *arguments, client=client)

    def finished(future: asyncio.Future, request_id, operation: str) -> None:
        pending.discard(future)
        _in_flight[service] -= 1
        if future.cancelled():
            return
        error = future.exception()
        if error is None:
            reply(request_id, *result_answer(operation, future.result()))
        elif isinstance(error, _ANSWERED_ERRORS):
            reply(request_id, *failure_answer(operation, error))
        else:
            raise error

    async def read() -> tuple[int, str] | None:
        """Takes messages until the client goes (None) or breaks the rules (the close to send)."""
        nonlocal gone
        for count in itertools.count(1):
            if count % MESSAGES_PER_TURN == 0:
                # A client that has closed its end is gone: what it sent
                # and is not taken yet is dropped with its waiting requests.
                if peer_gone is not None and peer_gone():
                    gone = True
                    for future in pending:
                        future.cancel()     # those still queued never reach the line
                    return None
                await asyncio.sleep(0)
            message = await websocket.receive()
            if message["type"] == "websocket.disconnect":
                return None
            text = message.get("text")
            if text is None:
                return 1003, "binary messages are not taken: send JSON text"
            try:
                message = _loads(text)
                if not isinstance(message, dict):
                    raise ValueError("a message must be a JSON object")
            except RecursionError:
                return 1009, "JSON nested too deep"
            except ValueError as error:
                outbox.put({"id": None, "status": 400,
                            "error": {"type": "ValueError", "message": f"malformed message: {error}"}})
                continue
            take(message)

    sender = asyncio.create_task(outbox.run())
    reader = asyncio.create_task(read())
    close = None
    try:
        await asyncio.wait({sender, reader}, return_when=asyncio.FIRST_COMPLETED)
        if reader.done() and not reader.cancelled():
            close = reader.result()
        elif outbox.overflowed:
            service.metrics.refusals.labels("not_reading").inc()
            close = 1008, outbox.overflowed
    except (WebSocketDisconnect, RuntimeError, OSError):
        pass
    finally:
        gone = True
        service.metrics.clients.dec()
        unsubscribe()
        # The client's waiting exchanges leave the queue; one on the line
        # finishes, with no one to tell.
        for task in (sender, reader, *pending):
            task.cancel()
        await asyncio.gather(sender, reader, *pending, return_exceptions=True)
    if close is not None:
        # Bounded: a client that does not read cannot take the close either.
        with contextlib.suppress(WebSocketDisconnect, RuntimeError, OSError, TimeoutError):
            async with asyncio.timeout(CLOSE_WAIT_S):
                await websocket.close(*close)


def _validation_text(error: pydantic.ValidationError) -> str:
    return "; ".join(f"{'.'.join(map(str, item['loc'])) or 'body'}: {item['msg']}" for item in error.errors())


def _over_tcp(scope) -> bool:
    # uvicorn names no port for a Unix socket's connections.
    server = scope.get("server")
    return bool(server) and server[1] is not None


async def _refuse(scope, send, status: int, detail: str, headers=()) -> None:
    """Answers an HTTP request, or refuses a WebSocket's handshake, with
    status and a JSON body {"detail": ...}; the app is never called."""
    body = json.dumps({"detail": detail}).encode()
    headers = [(b"content-type", b"application/json"), *headers]
    prefix = ""
    if scope["type"] == "websocket":
        if "websocket.http.response" not in scope.get("extensions", {}):
            await send({"type": "websocket.close", "code": 1008})    # the server answers 403
            return
        prefix = "websocket."
    await send({"type": prefix + "http.response.start", "status": status, "headers": headers})
    await send({"type": prefix + "http.response.body", "body": body})


# Sent with every HTTP answer: the page and its files come from the service
# alone (its empty icon is a data: URL), and no other site may frame it.
SECURITY_HEADERS = [
    (b"content-security-policy", b"default-src 'self'; img-src 'self' data:; object-src 'none'; "
                                 b"base-uri 'none'; form-action 'self'; frame-ancestors 'none'"),
    (b"x-content-type-options", b"nosniff"),
]


class SecurityHeaders:
    """ASGI middleware: adds SECURITY_HEADERS to every HTTP answer."""

    def __init__(self, app) -> None:
        self.app = app

    async def __call__(self, scope, receive, send) -> None:
        if scope["type"] != "http":
            return await self.app(scope, receive, send)

        async def send_with_headers(message):
            if message["type"] == "http.response.start":
                message = {**message, "headers": [*message.get("headers", ()), *SECURITY_HEADERS]}
            await send(message)

        await self.app(scope, receive, send_with_headers)


class HostGuard:
    """ASGI middleware: over TCP, only the allowed Host names are answered
    (400 otherwise), HTTP and WebSocket alike.

    Keeps a page whose own name an attacker's DNS points at 127.0.0.1 (DNS
    rebinding) from reading the bus as a page of the same origin. The Unix
    socket is not reached by browsers: its requests pass whatever Host they
    name. allowed_hosts holds Starlette's TrustedHostMiddleware patterns
    (names, ``*.domain``, or ``*`` for any); None checks nothing. With
    any_address (a listener on all of the machine's addresses), a Host that
    is an IP address passes too: no name is rebound in it."""

    def __init__(self, app, allowed_hosts=None, any_address: bool = False) -> None:
        self.app = app
        self.checked = (TrustedHostMiddleware(app, allowed_hosts=list(allowed_hosts), www_redirect=False)
                        if allowed_hosts is not None else app)
        self.any_address = any_address

    async def __call__(self, scope, receive, send) -> None:
        if scope["type"] not in ("http", "websocket") or not _over_tcp(scope):
            return await self.app(scope, receive, send)
        if self.any_address and _is_address(Headers(scope=scope).get("host")):
            return await self.app(scope, receive, send)
        await self.checked(scope, receive, send)


def _is_address(host: str | None) -> bool:
    """Whether a Host header names an IP address (with or without a port)."""
    if not host:
        return False
    if host.startswith("["):
        literal, _, rest = host[1:].partition("]")
        if rest and not (rest.startswith(":") and rest[1:].isdigit()):
            return False
    else:
        literal, _, port = host.partition(":")
        if port and not port.isdigit():
            return False
    try:
        ipaddress.ip_address(literal)
    except ValueError:
        return False
    return True


def own_origin(scope) -> str | None:
    """The origin a request names for itself: its scheme, Host and port."""
    scheme = {"ws": "http", "wss": "https"}.get(scope.get("scheme"), scope.get("scheme"))
    host = Headers(scope=scope).get("host")
    return origin(f"{scheme}://{host}") if host else None


class OriginGuard:
    """ASGI middleware: a page of another origin gets nothing (403), over a
    WebSocket or over HTTP, before any of its messages is read.

    A browser names the page behind every WebSocket and every request it
    sends across origins in the Origin header, and any page the user opens
    may aim at the service on loopback. Only the service's own origin (see
    own_origin) and allowed_origins may use it. Clients that are not
    browsers send no Origin, and pass."""

    def __init__(self, app, allowed_origins=()) -> None:
        self.app = app
        self.allowed = frozenset(allowed_origins)

    def allows(self, scope, given: str) -> bool:
        named = origin(given)
        return named is not None and (named in self.allowed or named == own_origin(scope))

    async def __call__(self, scope, receive, send) -> None:
        if scope["type"] in ("http", "websocket"):
            for name, value in scope.get("headers") or ():
                if name == b"origin" and not self.allows(scope, value.decode("latin-1")):
                    return await _refuse(scope, send, 403, f"a page of another origin "
                                         f"({value.decode('latin-1')[:100]}) may not use this service")
        await self.app(scope, receive, send)


class TokenGuard:
    """ASGI middleware: requests over TCP must carry the token.

    Requests over the Unix socket pass: its file permissions decide who may
    connect. The token goes in ``Authorization: Bearer TOKEN`` (the scheme's
    name in any case); a WebSocket may give it as ``?token=`` instead, as a
    browser cannot set the header.

    An extra may name paths that GET and HEAD reach without the token in
    ``app.state.public_paths`` (a set): a page's own files, which carry no
    bus data and ask for the token themselves.
    """

    def __init__(self, app, token: str | None) -> None:
        self.app = app
        self.expected = token.encode() if token else None

    async def __call__(self, scope, receive, send) -> None:
        if self.expected is None or scope["type"] not in ("http", "websocket") or not _over_tcp(scope):
            return await self.app(scope, receive, send)
        if (scope["type"] == "http" and scope["method"] in ("GET", "HEAD")
                and scope["path"] in getattr(scope["app"].state, "public_paths", ())):
            return await self.app(scope, receive, send)
        scheme, _, given = dict(scope.get("headers") or ()).get(b"authorization", b"").partition(b" ")
        if scope["type"] == "websocket" and not scheme:
            token = parse_qs(scope.get("query_string", b"").decode(errors="replace")).get("token")
            scheme, given = b"bearer", token[0].encode() if token else b""
        # The token is compared in constant time, whatever the scheme said.
        matches = hmac.compare_digest(given.strip(b" \t"), self.expected)
        if matches and scheme.lower() == b"bearer":
            return await self.app(scope, receive, send)
        await _refuse(scope, send, 401, "missing or wrong token: send the header "
                      "'Authorization: Bearer TOKEN' with the service's token",
                      [(b"www-authenticate", b"Bearer")])


# A body nests no deeper, and its integers have no more digits, than this:
# the API's bodies are flat and their numbers small, and a deeper or longer
# one would only cost the service time before it is refused.
MAX_JSON_DEPTH = 32
MAX_JSON_DIGITS = 32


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


def decode_json(text: str):
    """The document in text, or UnfitJson for what JSON has no value for or
    the API takes from no one: NaN and Infinity, numbers beyond a float's
    range or of more than MAX_JSON_DIGITS digits, lone surrogates, nesting
    deeper than MAX_JSON_DEPTH, and syntax errors."""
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


def _is_json(content_type: str | None) -> bool:
    # As FastAPI decides which bodies it reads as JSON.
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
    each with a one-line reason."""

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
                decode_json(body.decode("utf-8"))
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


async def _not_found(request: Request, exc) -> JSONResponse:
    # Every path the app does not serve is 404, whatever the method; an
    # exchange of a name the API does not know says which it knows.
    name = request.url.path.removeprefix("/v1/")
    if request.method == "POST" and request.url.path.startswith("/v1/") and "/" not in name:
        return JSONResponse({"detail": f"unknown operation {name!r}; known: {', '.join(OPERATIONS)}"},
                            status_code=404)
    return JSONResponse({"detail": getattr(exc, "detail", None) or "Not Found"}, status_code=404)


def create_app(service: Service, token: str | None = None, extras=(), allowed_hosts=None,
               allowed_origins=(), any_address: bool = False) -> FastAPI:
    """The service's ASGI app; extras get ``install(service, app, section)`` each.

    Its lifespan starts the service (``service.start()``) and stops it.
    token: what TCP requests must carry (None: nothing); allowed_hosts: the
    Host names TCP requests may name (None: any; the command line always
    gives a list); allowed_origins: the origins besides its own whose pages
    may use it; any_address: a listener is on all addresses, and a Host that
    is an IP address passes (see HostGuard).
    """

    @contextlib.asynccontextmanager
    async def lifespan(app: FastAPI):
        await service.start()
        try:
            yield
        finally:
            await service.stop()

    from . import __version__

    app = FastAPI(title="pyvelk bus service", version=__version__, lifespan=lifespan,
                  openapi_url="/v1/openapi.json", docs_url=None, redoc_url=None,
                  description="Exchanges with the modules of one RS-485 bus, shared by every client.")
    app.state.service = service
    app.include_router(_router(service))

    @app.get("/metrics", summary="Prometheus metrics", response_class=Response,
             responses={200: {"content": {"text/plain": {}}}})
    async def metrics() -> Response:
        return Response(service.metrics.exposition(), media_type=service.metrics.content_type)

    for extra in extras:
        extra.install(service, app, service.config.sections.get(extra.name))
    app.add_exception_handler(404, _not_found)
    # The last added runs first: a wrong Host, then a foreign page, then a
    # missing token are refused before a body is read.
    app.add_middleware(BodyCheck)
    app.add_middleware(TokenGuard, token=token)
    app.add_middleware(OriginGuard, allowed_origins=allowed_origins)
    app.add_middleware(HostGuard, allowed_hosts=allowed_hosts, any_address=any_address)
    app.add_middleware(SecurityHeaders)
    return app
