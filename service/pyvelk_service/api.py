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
fields, wrong types or values out of range is 422; more than 1 MiB is 413; a
missing or wrong token is 401.

The WebSocket carries JSON text messages. A request is the HTTP body plus
``"op"`` and an ``"id"`` of the client's choosing; its answer is the HTTP
answer plus the same ``"id"`` (and ``"status"`` for the HTTP status it
stands for, when not 200). Requests on one connection may overlap: they are
queued in order and answered as they finish. ``{"subscribe": ["value",
"log", "state"]}`` starts pushing those events (``{"event": "value", ...}``,
see ``pyvelk_service.events``); ``{"unsubscribe": true}`` stops them.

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
import hmac
import itertools
import json
from typing import Annotated, Literal

import pydantic
from fastapi import APIRouter, FastAPI, Query, Request, WebSocket, WebSocketDisconnect
from fastapi.responses import JSONResponse, Response

import pyvelk

from .core import MAX_WAITING, DeviceUnavailable, Overloaded, Service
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


def _arguments(operation: str, body: pydantic.BaseModel) -> tuple:
    values = body.model_dump()
    if "data" in values:
        values["bytes"] = bytes.fromhex(values.pop("data"))
    return tuple(values[name] for name in OPERATIONS[operation].parameters)


async def run_exchange(service: Service, operation: str, body: pydantic.BaseModel,
                       client: str) -> tuple[int, dict]:
    """One exchange for the API: its HTTP status and its answer's JSON."""
    answer: dict = {"operation": operation}
    try:
        result = await service.exchange(operation, *_arguments(operation, body), client=client)
    except DeviceUnavailable as error:
        answer["error"] = {"type": "ErrFatal", "message": str(error)}
        return 503, answer
    except (pyvelk.ErrSignal, pyvelk.ErrFatal, pyvelk.ErrDriver) as error:
        answer["error"] = {"type": type(error).__name__, "message": str(error)}
        return 200, answer
    except ValueError as error:
        answer["error"] = {"type": "ValueError", "message": str(error)}
        return 422, answer
    except Overloaded as error:
        answer["error"] = {"type": "RuntimeError", "message": str(error)}
        return 429, answer
    except RuntimeError as error:
        answer["error"] = {"type": "RuntimeError", "message": str(error)}
        return 200, answer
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
        return f"http:{named[:64]}"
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

    @router.post("/{operation}", include_in_schema=False)
    async def unknown_operation(operation: str) -> JSONResponse:
        return JSONResponse({"detail": f"unknown operation {operation!r}; known: {', '.join(OPERATIONS)}"},
                            status_code=404)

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
# Requests of all WebSocket connections of each service with a task of their
# own: those waiting for the line and those about to join it.
_in_flight: collections.Counter = collections.Counter()


class _Outbox:
    """What one WebSocket connection has to send, sent in order by run().

    Answers go in at once; when MAX_UNSENT messages wait already the client
    is not reading, and the box drops them all and sets ``overflowed``,
    which ends run(). Events wait while half the box is full, so that a slow
    subscriber loses its oldest events in its subscription, never answers.
    """

    def __init__(self, websocket: WebSocket, limit: int) -> None:
        self._websocket = websocket
        self._limit = limit
        self._waiting: collections.deque[str] = collections.deque()
        self._wake = asyncio.Event()
        self._room = asyncio.Event()
        self.overflowed = False

    def put(self, message: dict) -> None:
        if self.overflowed:
            return
        if len(self._waiting) >= self._limit:
            self.overflowed = True
            self._waiting.clear()
            self._room.set()
            self._wake.set()
            return
        self._waiting.append(json.dumps(message))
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
            text = self._waiting.popleft()
            if len(self._waiting) < self._limit // 2:
                self._room.set()
            await self._websocket.send_text(text)


def _valid_id(value) -> bool:
    return (value is None or isinstance(value, (bool, int, float))
            or (isinstance(value, str) and len(value) <= MAX_ID_LENGTH))


async def _serve_websocket(service: Service, websocket: WebSocket) -> None:
    await websocket.accept()
    client = f"ws:{next(_connection_numbers)}"
    named = websocket.headers.get("x-pyvelk-client")
    if named:
        client += f":{named[:64]}"
    outbox = _Outbox(websocket, MAX_UNSENT)
    pending: set[asyncio.Task] = set()
    subscription = None
    forwarder: asyncio.Task | None = None
    service.metrics.clients.inc()

    async def answer(request_id, operation: str, body: pydantic.BaseModel) -> None:
        status, reply = await run_exchange(service, operation, body, client)
        reply["id"] = request_id
        if status != 200:
            reply["status"] = status
        outbox.put(reply)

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
        try:
            body = model.model_validate(message)
        except pydantic.ValidationError as error:
            outbox.put({"id": request_id, "operation": operation, "status": 422,
                        "error": {"type": "TypeError", "message": _validation_text(error)}})
            return
        if len(pending) >= MAX_IN_FLIGHT:
            service.metrics.refusals.labels("client_queue_full").inc()
            outbox.put({"id": request_id, "operation": operation, "status": 429, "error": {
                "type": "ValueError", "message": f"more than {MAX_IN_FLIGHT} requests waiting"}})
            return
        if pending and _in_flight[service] >= MAX_IN_FLIGHT_ALL:
            # A client with nothing waiting is never refused here; the line's
            # queue sheds the greediest to make room for it.
            service.metrics.refusals.labels("requests_full").inc()
            outbox.put({"id": request_id, "operation": operation, "status": 429, "error": {
                "type": "RuntimeError",
                "message": f"the service has {MAX_IN_FLIGHT_ALL} requests waiting: try again later"}})
            return
        task = asyncio.create_task(answer(request_id, operation, body))
        pending.add(task)
        _in_flight[service] += 1
        task.add_done_callback(finished)

    def finished(task: asyncio.Task) -> None:
        pending.discard(task)
        _in_flight[service] -= 1

    async def read() -> tuple[int, str] | None:
        """Takes messages until the client goes (None) or breaks the rules (the close to send)."""
        while True:
            message = await websocket.receive()
            if message["type"] == "websocket.disconnect":
                return None
            text = message.get("text")
            if text is None:
                return 1003, "binary messages are not taken: send JSON text"
            try:
                message = json.loads(text)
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
            close = 1008, f"more than {MAX_UNSENT} answers unread"
    except (WebSocketDisconnect, RuntimeError, OSError):
        pass
    finally:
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


class TokenGuard:
    """ASGI middleware: requests over TCP must carry the token.

    Requests over the Unix socket pass: its file permissions decide who may
    connect. The token goes in ``Authorization: Bearer TOKEN``; a WebSocket
    may give it as ``?token=`` instead, as a browser cannot set the header.

    An extra may name paths that GET and HEAD reach without the token in
    ``app.state.public_paths`` (a set): a page's own files, which carry no
    bus data and ask for the token themselves.
    """

    def __init__(self, app, token: str | None) -> None:
        self.app = app
        self.expected = f"Bearer {token}".encode() if token else None

    async def __call__(self, scope, receive, send) -> None:
        if (self.expected is None or scope["type"] not in ("http", "websocket")
                or not scope.get("server") or scope["server"][1] is None):
            return await self.app(scope, receive, send)
        if (scope["type"] == "http" and scope["method"] in ("GET", "HEAD")
                and scope["path"] in getattr(scope["app"].state, "public_paths", ())):
            return await self.app(scope, receive, send)
        given = dict(scope.get("headers") or ()).get(b"authorization", b"")
        if scope["type"] == "websocket" and not given:
            from urllib.parse import parse_qs

            token = parse_qs(scope.get("query_string", b"").decode(errors="replace")).get("token")
            given = f"Bearer {token[0]}".encode() if token else b""
        if hmac.compare_digest(given, self.expected):
            return await self.app(scope, receive, send)
        body = json.dumps({"detail": "missing or wrong token: send the header "
                           "'Authorization: Bearer TOKEN' with the service's token"}).encode()
        headers = [(b"content-type", b"application/json"), (b"www-authenticate", b"Bearer")]
        if scope["type"] == "websocket":
            if "websocket.http.response" not in scope.get("extensions", {}):
                await send({"type": "websocket.close", "code": 1008})
                return
            await send({"type": "websocket.http.response.start", "status": 401, "headers": headers})
            await send({"type": "websocket.http.response.body", "body": body})
            return
        await send({"type": "http.response.start", "status": 401, "headers": headers})
        await send({"type": "http.response.body", "body": body})


class BodyLimit:
    """ASGI middleware: refuses an HTTP body over the limit with 413."""

    def __init__(self, app, limit: int = MAX_BODY) -> None:
        self.app = app
        self.limit = limit

    async def __call__(self, scope, receive, send) -> None:
        if scope["type"] != "http":
            return await self.app(scope, receive, send)
        declared = dict(scope.get("headers") or ()).get(b"content-length")
        if declared is not None and declared.isdigit() and int(declared) > self.limit:
            return await self._refuse(send)
        seen = 0
        refused = False

        async def limited_receive():
            nonlocal seen, refused
            message = await receive()
            if message["type"] == "http.request":
                seen += len(message.get("body", b""))
                if seen > self.limit:
                    refused = True
                    raise _TooLarge
            return message

        started = False

        async def tracked_send(message):
            nonlocal started
            started = started or message["type"] == "http.response.start"
            await send(message)

        try:
            await self.app(scope, limited_receive, tracked_send)
        except _TooLarge:
            if not started:
                await self._refuse(send)

    async def _refuse(self, send) -> None:
        body = json.dumps({"detail": f"request body over {self.limit} bytes"}).encode()
        await send({"type": "http.response.start", "status": 413,
                    "headers": [(b"content-type", b"application/json")]})
        await send({"type": "http.response.body", "body": body})


class _TooLarge(Exception):
    pass


def create_app(service: Service, token: str | None = None, extras=()) -> FastAPI:
    """The service's ASGI app; extras get ``install(service, app, section)`` each.

    Its lifespan starts the service (``service.start()``) and stops it.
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
    app.add_middleware(BodyLimit)
    app.add_middleware(TokenGuard, token=token)
    return app
