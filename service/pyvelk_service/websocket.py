"""The API's WebSocket: one connection's requests taken in and bounded,
submitted to the line, answered through its outbox with the events it
subscribed to, and closed when its client breaks the rules (see the
``pyvelk_service.api`` docstring for what the client sees)."""

import asyncio
import collections
import contextlib
import itertools
import json

import orjson
import pydantic
from fastapi import WebSocket, WebSocketDisconnect

from .bodies import (_ANSWERED_ERRORS, BODIES, _arguments, _plain_arguments, _validation_text,
                     failure_answer, result_answer)
from .core import MAX_WAITING, Service
from .limits import CONNECTION_EXTENSION
from .operations import OPERATIONS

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

# What a send or a close raises when the client has gone.
_CLIENT_GONE = (WebSocketDisconnect, RuntimeError, OSError)

_connection_numbers = itertools.count(1)
# Requests of all WebSocket connections of each service without their answer
# yet: those waiting for the line and those on it.
_in_flight: collections.Counter = collections.Counter()


class _Outbox:
    """What one WebSocket connection has to send, sent in order as it comes.

    Answers go in at once; when MAX_UNSENT messages wait already the client
    is not reading, and the box drops them all and sets ``overflowed`` (to why).
    Events wait while half the box is full, so that a slow subscriber loses
    its oldest events in its subscription, never answers. Nothing is sent
    while the client has more than MAX_UNREAD_BYTES unread (as unread() says),
    and ``read_up`` is clear meanwhile. ``ended`` is set once the box has
    overflowed or a send has failed (``failure``); stop() ends a send.
    """

    def __init__(self, websocket: WebSocket, limit: int, unread=None) -> None:
        self._websocket = websocket
        self._limit = limit
        self._unread = unread
        self._waiting: collections.deque[str] = collections.deque()
        self._loop = asyncio.get_running_loop()
        self._sender: asyncio.Task | None = None
        self._room = asyncio.Event()
        self.read_up = asyncio.Event()
        self.read_up.set()
        self.ended = asyncio.Event()
        self.overflowed: str | None = None
        self.failure: Exception | None = None

    def put(self, message: dict) -> None:
        if self.overflowed or self.failure:
            return
        if len(self._waiting) >= self._limit:
            self.give_up(f"more than {self._limit} answers unread")
            return
        self._waiting.append(_dumps(message))
        if self._sender is None:
            # Sent at once, in this turn of the loop, unless the send has
            # to wait; then the task goes on with what comes meanwhile.
            sender = asyncio.Task(self._send_waiting(), loop=self._loop, eager_start=True)
            if not sender.done():
                self._sender = sender

    def give_up(self, reason: str) -> None:
        """Drops what waits and sets ``ended``; ``overflowed`` says why."""
        self.overflowed = reason
        self._waiting.clear()
        self._room.set()
        self.ended.set()

    async def stop(self) -> None:
        """Stops the send under way, if any, and waits for it to end."""
        sender, self._sender = self._sender, None
        if sender is not None:
            sender.cancel()
            await asyncio.gather(sender, return_exceptions=True)

    async def put_event(self, message: dict) -> None:
        while len(self._waiting) >= self._limit // 2 and not self.overflowed:
            self._room.clear()
            await self._room.wait()
        self.put(message)

    async def _send_waiting(self) -> None:
        try:
            while self._waiting and not self.overflowed:
                if self._unread is not None and self._unread() > MAX_UNREAD_BYTES:
                    self.read_up.clear()
                    await asyncio.sleep(UNREAD_CHECK_S)
                    continue
                self.read_up.set()
                text = self._waiting.popleft()
                if len(self._waiting) < self._limit // 2:
                    self._room.set()
                await self._websocket.send_text(text)
        except Exception as error:
            self.failure = error
            self._waiting.clear()
            self._room.set()
            self.ended.set()
        finally:
            if self._sender is asyncio.current_task():
                self._sender = None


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
    await _Connection(service, websocket).serve()


class _Connection:
    """One accepted WebSocket: a client of its own for the line's turns.

    serve() runs its outbox and its reader until the client goes, breaks the
    rules or stops reading; then ends its subscription and its waiting
    exchanges, and sends the close it has earned."""

    def __init__(self, service: Service, websocket: WebSocket) -> None:
        self.service = service
        self.websocket = websocket
        self.client = f"ws:{next(_connection_numbers)}"
        named = websocket.headers.get("x-pyvelk-client")
        if named:
            self.client += f":{named[:64]}"
        connection = websocket.scope.get("extensions", {}).get(CONNECTION_EXTENSION, {})
        self.peer_gone = connection.get("peer_gone")
        self.outbox = _Outbox(websocket, MAX_UNSENT, connection.get("unread_bytes"))
        self.pending: set[asyncio.Future] = set()
        # Requests taken in this turn of the loop, submitted once the reader
        # yields: a client seen gone at the end of its turn's messages then gets
        # none of them to the line. A request with none before it waiting goes
        # at once, unless its client has gone already.
        self.starting: list[tuple] = []
        self.gone = False
        self.loop = asyncio.get_running_loop()
        self.subscription = None
        self.forwarder: asyncio.Task | None = None
        service.metrics.clients.inc()

    # -- what is sent ----------------------------------------------------

    def _reply(self, request_id, status: int, answer: dict) -> None:
        answer["id"] = request_id
        if status != 200:
            answer["status"] = status
        self.outbox.put(answer)

    async def _forward(self, events) -> None:
        async for event in events:
            await self.outbox.put_event({"event": event.kind, **event.as_json()})

    def _unsubscribe(self) -> None:
        # The subscription is closed here, not by the forwarder: a forwarder
        # cancelled before it ran would leave it registered for good.
        if self.forwarder:
            self.forwarder.cancel()
            self.forwarder = None
        if self.subscription:
            self.subscription.close()
            self.subscription = None

    # -- the requests' intake --------------------------------------------

    def _take(self, message: dict) -> None:
        if self.gone:
            return
        request_id = message.pop("id", None)
        if not _valid_id(request_id):
            self.outbox.put({"id": None, "status": 422, "error": {
                "type": "ValueError",
                "message": f"an id is a number or a string of at most {MAX_ID_LENGTH} characters"}})
            return
        if "subscribe" in message:
            self._subscribe(request_id, message["subscribe"])
            return
        if "unsubscribe" in message:
            self._unsubscribe()
            self.outbox.put({"id": request_id, "subscribed": []})
            return
        self._take_exchange(request_id, message)

    def _subscribe(self, request_id, kinds) -> None:
        try:
            if not isinstance(kinds, list) or not all(isinstance(kind, str) for kind in kinds):
                raise ValueError("subscribe takes a list of event kinds")
            replacement = self.service.events.subscribe(*kinds)
        except ValueError as error:
            self.outbox.put({"id": request_id, "status": 422,
                             "error": {"type": "ValueError", "message": str(error)}})
            return
        self._unsubscribe()
        self.subscription = replacement
        self.forwarder = asyncio.create_task(self._forward(self.subscription))
        self.outbox.put({"id": request_id, "subscribed": sorted(self.subscription.kinds)})

    def _take_exchange(self, request_id, message: dict) -> None:
        operation = message.pop("op", None)
        model = BODIES.get(operation) if isinstance(operation, str) else None
        if model is None:
            self.outbox.put({"id": request_id, "status": 404, "error": {
                "type": "ValueError",
                "message": f"unknown operation {operation!r:.80}; known: {', '.join(OPERATIONS)}"}})
            return
        arguments = _plain_arguments(operation, message)
        if arguments is None:
            try:
                arguments = _arguments(operation, model.model_validate(message))
            except pydantic.ValidationError as error:
                self.outbox.put({"id": request_id, "operation": operation, "status": 422,
                                 "error": {"type": "TypeError", "message": _validation_text(error)}})
                return
        if not self._within_bounds(request_id, operation):
            return
        if not self.starting and not self.pending and not (self.peer_gone is not None and self.peer_gone()):
            self._start(request_id, operation, arguments)      # a client's one request at a time
            return
        if not self.starting:
            self.loop.call_soon(self._start_taken)
        self.starting.append((request_id, operation, arguments))

    def _within_bounds(self, request_id, operation: str) -> bool:
        """Whether one more request may wait; answers or closes for one that may not."""
        waiting = len(self.pending) + len(self.starting)
        if waiting >= MAX_IN_FLIGHT_UNREAD and not self.outbox.read_up.is_set():
            self.outbox.give_up(f"{MAX_IN_FLIGHT_UNREAD} requests waiting while answers go unread")
            return False
        if waiting >= MAX_IN_FLIGHT:
            self.service.metrics.refusals.labels("client_queue_full").inc()
            self.outbox.put({"id": request_id, "operation": operation, "status": 429, "error": {
                "type": "ValueError", "message": f"more than {MAX_IN_FLIGHT} requests waiting"}})
            return False
        if waiting and _in_flight[self.service] >= MAX_IN_FLIGHT_ALL:
            # A client with nothing waiting is never refused here; the line's
            # queue sheds the greediest to make room for it.
            self.service.metrics.refusals.labels("requests_full").inc()
            self.outbox.put({"id": request_id, "operation": operation, "status": 429, "error": {
                "type": "RuntimeError",
                "message": f"the service has {MAX_IN_FLIGHT_ALL} requests waiting: try again later"}})
            return False
        return True

    # -- the requests' way to the line -----------------------------------

    def _start_taken(self) -> None:
        taken, self.starting = self.starting, []
        if not self.gone:
            for request_id, operation, arguments in taken:
                self._start(request_id, operation, arguments)

    def _start(self, request_id, operation: str, arguments: tuple) -> None:
        if self.outbox.read_up.is_set():
            try:
                future = self.service.submit(operation, *arguments, client=self.client)
            except _ANSWERED_ERRORS as error:
                self._reply(request_id, *failure_answer(operation, error))
                return
        else:
            future = asyncio.ensure_future(self._submit_when_read_up(operation, arguments))
        self.pending.add(future)
        _in_flight[self.service] += 1
        future.add_done_callback(lambda done: self._finished(done, request_id, operation))

    async def _submit_when_read_up(self, operation: str, arguments: tuple):
        # A client behind with its reading: its request waits here, out of
        # the line's queue, until it has caught up.
        await self.outbox.read_up.wait()
        return await self.service.submit(operation, *arguments, client=self.client)

    def _finished(self, future: asyncio.Future, request_id, operation: str) -> None:
        self.pending.discard(future)
        _in_flight[self.service] -= 1
        if future.cancelled():
            return
        error = future.exception()
        if error is None:
            self._reply(request_id, *result_answer(operation, future.result()))
        elif isinstance(error, _ANSWERED_ERRORS):
            self._reply(request_id, *failure_answer(operation, error))
        else:
            raise error

    # -- the reader's turns ----------------------------------------------

    async def _read(self) -> tuple[int, str] | None:
        """Takes messages until the client goes (None) or breaks the rules (the close to send)."""
        for count in itertools.count(1):
            if count % MESSAGES_PER_TURN == 0:
                # A client that has closed its end is gone: what it sent
                # and is not taken yet is dropped with its waiting requests.
                if self.peer_gone is not None and self.peer_gone():
                    self.gone = True
                    for future in self.pending:
                        future.cancel()     # those still queued never reach the line
                    return None
                await asyncio.sleep(0)
            message = await self.websocket.receive()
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
                self.outbox.put({"id": None, "status": 400,
                                 "error": {"type": "ValueError", "message": f"malformed message: {error}"}})
                continue
            self._take(message)

    # -- the connection's run and its end --------------------------------

    async def serve(self) -> None:
        reader = asyncio.create_task(self._read())
        ended = asyncio.create_task(self.outbox.ended.wait())
        close = None
        try:
            await asyncio.wait({ended, reader}, return_when=asyncio.FIRST_COMPLETED)
            if reader.done() and not reader.cancelled():
                close = reader.result()
            elif self.outbox.overflowed:
                self.service.metrics.refusals.labels("not_reading").inc()
                close = 1008, self.outbox.overflowed
        except _CLIENT_GONE:
            pass
        finally:
            ended.cancel()
            await self._end(reader, close)
        if self.outbox.failure is not None and not isinstance(self.outbox.failure, _CLIENT_GONE):
            raise self.outbox.failure

    async def _end(self, reader: asyncio.Task, close: tuple[int, str] | None) -> None:
        self.gone = True
        self.service.metrics.clients.dec()
        self._unsubscribe()
        # The client's waiting exchanges leave the queue; one on the line
        # finishes, with no one to tell.
        for task in self.pending:
            task.cancel()
        await self.outbox.stop()
        await asyncio.gather(*self.pending, return_exceptions=True)
        try:
            if close is not None:
                # Bounded: a client that does not read cannot take the close
                # either. The reader meanwhile drops what comes: a client
                # blocked in sending would never get to read the close.
                with contextlib.suppress(*_CLIENT_GONE, TimeoutError):
                    async with asyncio.timeout(CLOSE_WAIT_S):
                        await self.websocket.close(*close)
        finally:
            reader.cancel()
            await asyncio.gather(reader, return_exceptions=True)
