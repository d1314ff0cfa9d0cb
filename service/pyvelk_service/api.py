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

This module holds the routes and builds the app; the rest lives beside it:
``bodies`` (the exchange bodies and answers), ``guards`` (Host, Origin,
token and the security headers), ``bodycheck`` (the HTTP body's size and
JSON) and ``websocket`` (a WebSocket connection, from its intake to its
close).
"""

import contextlib
from typing import Annotated

from fastapi import APIRouter, FastAPI, Query, Request, WebSocket
from fastapi.responses import JSONResponse, Response
from starlette.datastructures import Headers

from .bodycheck import DECODED_BODY, MAX_JSON_DEPTH, MAX_JSON_DIGITS, BodyCheck, UnfitJson, decode_json
from .bodies import (_ANSWERED_ERRORS, BODIES, MAX_BODY, AddressCommand, ByteCommand, DataRequest,
                     ErrorInfo, ExchangeAnswer, RawRequest, WordCommand, _arguments, _plain_arguments,
                     exchange_answer, failure_answer, result_answer, run_exchange)
from .core import Service
from .guards import (SECURITY_HEADERS, HostGuard, OriginGuard, SecurityHeaders, TokenGuard, own_origin)
from .operations import OPERATIONS
from .websocket import (CLOSE_WAIT_S, MAX_ID_LENGTH, MAX_IN_FLIGHT, MAX_IN_FLIGHT_ALL, MAX_IN_FLIGHT_UNREAD,
                        MAX_UNREAD_BYTES, MAX_UNSENT, MESSAGES_PER_TURN, UNREAD_CHECK_S, _dumps, _loads,
                        _serve_websocket)

# Imported from here by the server, extras and tests; each lives in the module named above.
__all__ = ["BODIES", "CLOSE_WAIT_S", "MAX_BODY", "MAX_ID_LENGTH", "MAX_IN_FLIGHT", "MAX_IN_FLIGHT_ALL",
           "MAX_IN_FLIGHT_UNREAD", "MAX_JSON_DEPTH", "MAX_JSON_DIGITS", "MAX_UNREAD_BYTES", "MAX_UNSENT",
           "MESSAGES_PER_TURN", "SECURITY_HEADERS", "UNREAD_CHECK_S", "_ANSWERED_ERRORS", "AddressCommand",
           "BodyCheck", "ByteCommand", "DataRequest", "ErrorInfo", "ExchangeAnswer", "HostGuard", "OriginGuard",
           "RawRequest", "SecurityHeaders", "TokenGuard", "UnfitJson", "WordCommand", "_arguments", "_dumps",
           "_loads", "_plain_arguments", "create_app", "decode_json", "failure_answer", "own_origin",
           "result_answer", "run_exchange"]


def _http_client(scope) -> str:
    named = Headers(scope=scope).get("x-pyvelk-client")
    if named:
        # Header values arrive as latin-1; a name is taken as the UTF-8 it was sent in.
        return f"http:{named.encode('latin-1').decode('utf-8', 'replace')[:64]}"
    peer = scope.get("client")
    return f"http:{peer[0]}:{peer[1]}" if peer else "http:unix"


class PlainExchanges:
    """ASGI middleware, just inside BodyCheck: the POST of an exchange whose
    JSON body is plainly right (see _plain_arguments) runs it and answers as
    its route would, without the route's model and its machinery; any other
    request goes on to the app, whose model writes a wrong body's 422."""

    def __init__(self, app, service: Service) -> None:
        self.app = app
        self.service = service
        self._operations = {f"/v1/{operation}": operation for operation in OPERATIONS}

    async def __call__(self, scope, receive, send) -> None:
        document = scope.get(DECODED_BODY)
        if (type(document) is dict and scope["method"] == "POST" and not scope.get("root_path")
                and scope["path"] in self._operations):
            operation = self._operations[scope["path"]]
            arguments = _plain_arguments(operation, document)
            if arguments is not None:
                status, answer = await exchange_answer(self.service, operation, arguments, _http_client(scope))
                return await JSONResponse(answer, status_code=status)(scope, receive, send)
        await self.app(scope, receive, send)


def _exchange_route(router: APIRouter, service: Service, operation: str) -> None:
    model = BODIES[operation]

    async def endpoint(body: model, request: Request) -> JSONResponse:  # type: ignore[valid-type]
        status, answer = await run_exchange(service, operation, body, _http_client(request.scope))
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
        return [entry.as_json() for entry in service.log.last(limit, address)]

    @router.websocket("/ws")
    async def channel(websocket: WebSocket) -> None:
        await _serve_websocket(service, websocket)

    return router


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
    # missing token are refused before a body is read, and a body is checked
    # before a plain exchange takes it.
    app.add_middleware(PlainExchanges, service=service)
    app.add_middleware(BodyCheck)
    app.add_middleware(TokenGuard, token=token)
    app.add_middleware(OriginGuard, allowed_origins=allowed_origins)
    app.add_middleware(HostGuard, allowed_hosts=allowed_hosts, any_address=any_address)
    app.add_middleware(SecurityHeaders)
    return app
