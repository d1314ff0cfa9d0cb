"""What one client may hold of the service: connections, time, log lines.

uvicorn's own options cover the idle time between requests
(``timeout_keep_alive``) and the WebSocket pings; they leave a connection
that never completes its request headers open for good, count idle
connections only once they send a request, and close a connection whose
client stops reading only once its buffer drains, which may be never. The
protocols here, uvicorn's h11 and WebSocket protocols with a few additions,
close those:

- a connection's request headers must be in within ``HEADER_TIMEOUT_S`` of
  its opening or of its last response;
- at most ``Limits.cap`` connections are open, half the descriptor limit at
  most; TCP may fill all but an eighth of them, so that a flood over TCP
  leaves room on the Unix socket. A connection over the cap takes the place
  of the one that has waited longest for a request, unless that one was
  answered within ``RECENTLY_ACTIVE_S`` (a client between two of its
  requests); with none to take, it is answered 503 and closed;
- a connection whose client has not read for ``WRITE_STALL_S`` while
  answers wait for it is cut.

``quiet_logs()`` keeps what clients do from flooding the log: one line per
kind of message per ``LOG_INTERVAL_S``, the count of those left out added
to the next, and no traceback for descriptors running out at accept.
"""

from __future__ import annotations

import asyncio
import collections
import contextlib
import fcntl
import functools
import json
import logging
import resource
import select
import socket
import struct
import termios
import time

import h11
from uvicorn.protocols.http.h11_impl import H11Protocol
from uvicorn.protocols.websockets.websockets_sansio_impl import WebSocketsSansIOProtocol

HEADER_TIMEOUT_S = 10.0
IDLE_TIMEOUT_S = 5
WRITE_STALL_S = 15.0
RECENTLY_ACTIVE_S = 5.0
PING_INTERVAL_S = 20.0
PING_TIMEOUT_S = 20.0
MAX_CONNECTIONS = 4096
# Connections taken from a listener at one wake-up, each a descriptor before
# the cap sees it.
ACCEPT_BACKLOG = 128
LOG_INTERVAL_S = 10.0
# Refused connections read to their end before closing: how long, how many at once.
LINGER_S = 1.0
MAX_LINGERING = 64


def descriptor_limit() -> int:
    """The soft limit on open descriptors, raised towards what MAX_CONNECTIONS needs
    as far as the hard limit allows (nothing here uses select())."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    wanted = 2 * MAX_CONNECTIONS
    if soft != resource.RLIM_INFINITY and soft < wanted:
        raised = wanted if hard == resource.RLIM_INFINITY else min(wanted, hard)
        if raised > soft:
            try:
                resource.setrlimit(resource.RLIMIT_NOFILE, (raised, hard))
                soft = raised
            except (ValueError, OSError):
                pass
    return wanted if soft == resource.RLIM_INFINITY else soft


def connection_cap(descriptors: int) -> int:
    """Half the descriptors: the rest for the accept backlog, the device, logs and extras."""
    return max(8, min(MAX_CONNECTIONS, descriptors // 2))


class Limits:
    """The connections of one server, and what they may hold.

    ``refused(reason)`` is called for each connection refused or cut, with
    reason one of connection_cap, idle_evicted, header_timeout, write_stalled.
    """

    def __init__(self, cap: int, header_timeout: float = HEADER_TIMEOUT_S,
                 write_stall: float = WRITE_STALL_S, refused=lambda reason: None,
                 recently_active: float = RECENTLY_ACTIVE_S) -> None:
        self.cap = cap
        self.tcp_cap = cap - cap // 8
        self.header_timeout = header_timeout
        self.write_stall = write_stall
        self.recently_active = recently_active
        self.refused = refused
        self.lingering = 0
        self.log = logging.getLogger("uvicorn.error")
        self._open: dict[asyncio.BaseTransport, bool] = {}      # transport: over TCP
        self._tcp_open = 0
        # Connections waiting for a request, oldest first.
        self._waiting: collections.OrderedDict[asyncio.BaseTransport, LimitedH11Protocol] = \
            collections.OrderedDict()
        body = json.dumps({"detail": f"the service has its {cap} connections open: try again later"}).encode()
        self.refusal = (b"HTTP/1.1 503 Service Unavailable\r\ncontent-type: application/json\r\n"
                        b"connection: close\r\ncontent-length: " + str(len(body)).encode() + b"\r\n\r\n" + body)

    @property
    def open(self) -> int:
        return len(self._open)

    def admit(self, transport: asyncio.BaseTransport, over_tcp: bool) -> bool:
        """Counts a new connection in, making room if it must; False: refuse it."""
        while len(self._open) >= self.cap or (over_tcp and self._tcp_open >= self.tcp_cap):
            if not self._evict(tcp_only=len(self._open) < self.cap):
                self.refused("connection_cap")
                self.log.warning("refused a connection: %d connections open, the most the service takes", self.cap)
                return False
        self._open[transport] = over_tcp
        self._tcp_open += over_tcp
        return True

    def _evict(self, tcp_only: bool) -> bool:
        active_since = time.monotonic() - self.recently_active
        for transport, protocol in self._waiting.items():
            if protocol.answered_at is not None and protocol.answered_at > active_since:
                continue
            # One still sending its last answer is not idle yet.
            if (not tcp_only or self._open.get(transport)) and not transport.get_write_buffer_size():
                self.refused("idle_evicted")
                protocol.end()
                return True
        return False

    def forget(self, transport: asyncio.BaseTransport) -> None:
        self._waiting.pop(transport, None)
        if transport in self._open:
            self._tcp_open -= self._open.pop(transport)

    def waiting(self, protocol: LimitedH11Protocol) -> None:
        self._waiting[protocol.transport] = protocol
        self._waiting.move_to_end(protocol.transport)

    def busy(self, protocol: LimitedH11Protocol) -> None:
        self._waiting.pop(protocol.transport, None)


class _StallWatch:
    """Cuts the connection when its client reads nothing for the limits'
    write_stall: while its writes are paused (the buffer full), or while a
    close waits for what is left to be sent."""

    limits: Limits
    transport: asyncio.Transport
    _stall: asyncio.TimerHandle | None = None
    _paused = False
    _left = 0

    def pause_writing(self) -> None:
        super().pause_writing()
        self._paused = True
        self._watch()

    def resume_writing(self) -> None:
        super().resume_writing()
        self._paused = False
        self._unwatch()

    def _close_when_sent(self) -> None:
        self.transport.close()
        if self.transport.get_write_buffer_size():
            self._watch()

    def _watch(self) -> None:
        if self._stall is None:
            self._left = self.transport.get_write_buffer_size()
            self._stall = asyncio.get_running_loop().call_later(self.limits.write_stall, self._stalled)

    def _unwatch(self) -> None:
        if self._stall is not None:
            self._stall.cancel()
            self._stall = None

    def _stalled(self) -> None:
        self._stall = None
        left = self.transport.get_write_buffer_size()
        if not left:
            return
        if not self._paused and left < self._left:
            self._watch()       # closing, and the client takes it, slowly
            return
        self.limits.refused("write_stalled")
        self.limits.log.warning("cut a connection whose client read nothing for %.0f s", self.limits.write_stall)
        # A reset, so that what the kernel still holds for the client goes too.
        sock = self.transport.get_extra_info("socket")
        if sock is not None:
            with contextlib.suppress(OSError):
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.transport.abort()


class LimitedH11Protocol(_StallWatch, H11Protocol):
    """uvicorn's HTTP/1.1 protocol under the server's Limits."""

    # When its last response was sent (time.monotonic()), if ever.
    answered_at: float | None = None

    def __init__(self, *args, limits: Limits, **kwargs) -> None:
        super().__init__(*args, **kwargs)
        self.limits = limits
        self._refused = self._lingers = False
        self._header_timer: asyncio.TimerHandle | None = None

    def connection_made(self, transport: asyncio.Transport) -> None:
        sock = transport.get_extra_info("socket")
        over_tcp = sock is not None and sock.family != socket.AF_UNIX
        if not self.limits.admit(transport, over_tcp):
            self._refuse(transport)
            return
        super().connection_made(transport)
        self._wait_for_request()

    def _refuse(self, transport: asyncio.Transport) -> None:
        self._refused = True
        self.transport = transport
        transport.write(self.limits.refusal)
        if self.limits.lingering >= MAX_LINGERING:
            transport.abort()
            return
        # Closed at once, the socket would answer the request still on its
        # way with a reset, which may cost the client the 503. So the
        # refusal is followed by an end of file, and the request is read and
        # dropped until the client closes, for a moment at most.
        self._lingers = True
        self.limits.lingering += 1
        transport.write_eof()
        self._header_timer = self.loop.call_later(LINGER_S, transport.abort)

    def connection_lost(self, exc: Exception | None) -> None:
        self._unwatch()
        self._stop_header_timer()
        if self._refused:
            self.limits.lingering -= self._lingers
            return
        self.limits.forget(self.transport)
        super().connection_lost(exc)

    def data_received(self, data: bytes) -> None:
        if self._refused:
            return
        super().data_received(data)
        self._follow()

    def on_response_complete(self) -> None:
        self.answered_at = time.monotonic()
        super().on_response_complete()
        self._follow()

    def _follow(self) -> None:
        """Times the wait for a request's headers; a request in progress, or
        an upgrade to a WebSocket, stops the clock (bytes alone do not)."""
        if self.transport.is_closing():
            return
        if self.transport.get_protocol() is self and self.conn.their_state is h11.IDLE:
            if self._header_timer is None:
                self._wait_for_request()
        else:
            self._stop_header_timer()
            self.limits.busy(self)

    def _wait_for_request(self) -> None:
        self.limits.waiting(self)
        self._stop_header_timer()
        self._header_timer = self.loop.call_later(self.limits.header_timeout, self._header_timeout)

    def _stop_header_timer(self) -> None:
        if self._header_timer is not None:
            self._header_timer.cancel()
            self._header_timer = None

    def _header_timeout(self) -> None:
        self._header_timer = None
        if self.conn.their_state is h11.IDLE and not self.transport.is_closing():
            self.limits.refused("header_timeout")
            self.end()

    def end(self) -> None:
        """Closes a connection that has no request in progress (after what
        it still has to send)."""
        self._stop_header_timer()
        if self.transport.get_write_buffer_size():
            self.limits.busy(self)      # counted until it is gone
        else:
            self.limits.forget(self.transport)      # gone with the next turn of the loop
        self._close_when_sent()

    def timeout_keep_alive_handler(self) -> None:
        if not self.transport.is_closing():
            self.conn.send(h11.ConnectionClosed())
            self._close_when_sent()


def unread_bytes(transport: asyncio.BaseTransport) -> int:
    """What was sent to a connection's client and it has not read yet: what
    the transport holds, and over TCP what the kernel holds unacknowledged
    (SIOCOUTQ), which on loopback may be megabytes. A Unix socket's kernel
    buffer is small, and counted in its own units (a few hundred bytes a
    message), so there the transport's part stands for it."""
    held = transport.get_write_buffer_size()
    sock = transport.get_extra_info("socket")
    if sock is None or sock.family == socket.AF_UNIX or transport.is_closing():
        return held
    try:
        queued = fcntl.ioctl(sock.fileno(), termios.TIOCOUTQ, bytes(4))
    except OSError:
        return held
    return held + struct.unpack("i", queued)[0]


def peer_gone_check(transport: asyncio.BaseTransport):
    """A function that says whether the client has closed its end, or the
    connection is closing, though messages it sent before may still wait
    to be taken."""
    sock = transport.get_extra_info("socket")
    poller = None
    if sock is not None:
        poller = select.poll()
        poller.register(sock.fileno(), select.POLLRDHUP)

    def peer_gone() -> bool:
        return transport.is_closing() or (poller is not None and bool(poller.poll(0)))
    return peer_gone


# The ASGI scope's extension through which a WebSocket app asks after its
# connection: scope["extensions"][CONNECTION_EXTENSION]["unread_bytes"]()
# and ["peer_gone"]().
CONNECTION_EXTENSION = "pyvelk.connection"


class LimitedWebSocketProtocol(_StallWatch, WebSocketsSansIOProtocol):
    """uvicorn's WebSocket protocol under the server's Limits: a close that
    the client does not answer, or a ping it does not, cuts the connection
    even when unsent data is left. The app may ask what its client has left
    unread and whether it has gone (CONNECTION_EXTENSION)."""

    def __init__(self, *args, limits: Limits, **kwargs) -> None:
        super().__init__(*args, **kwargs)
        self.limits = limits

    def handle_connect(self, event) -> None:
        super().handle_connect(event)
        scope = getattr(self, "scope", None)
        if scope is not None:
            scope["extensions"][CONNECTION_EXTENSION] = {"unread_bytes": lambda: unread_bytes(self.transport),
                                                         "peer_gone": peer_gone_check(self.transport)}

    def connection_lost(self, exc: Exception | None) -> None:
        self._unwatch()
        self.limits.forget(self.transport)
        super().connection_lost(exc)

    def keepalive_timeout(self) -> None:
        super().keepalive_timeout()
        self.transport.abort()

    async def send(self, message) -> None:
        await super().send(message)
        if self.close_timer is not None and message.get("type") == "websocket.close":
            self.close_timer.cancel()
            self.close_timer = self.loop.call_later(self.close_timeout, self.transport.abort)


class CancelOnDisconnect:
    """ASGI middleware: an HTTP request whose client goes before it is
    answered is cancelled, and with it the exchange it waits for."""

    def __init__(self, app) -> None:
        self.app = app

    async def __call__(self, scope, receive, send) -> None:
        if scope["type"] != "http":
            return await self.app(scope, receive, send)
        body_read = asyncio.Event()
        answering = gone = False

        async def watched_receive():
            message = await receive()
            if message["type"] != "http.request" or not message.get("more_body", False):
                body_read.set()
            return message

        async def watched_send(message) -> None:
            nonlocal answering
            answering = True
            await send(message)

        async def watch() -> None:
            # Once the body is in, the server's receive() waits for the
            # response to end or the client to go.
            nonlocal gone
            await body_read.wait()
            if (await receive())["type"] == "http.disconnect" and not answering:
                gone = True
                handler.cancel()

        handler = asyncio.ensure_future(self.app(scope, watched_receive, watched_send))
        watcher = asyncio.ensure_future(watch())
        try:
            await asyncio.wait({handler})
        finally:
            watcher.cancel()
            handler.cancel()
        if not (gone and handler.cancelled()):
            handler.result()


def protocols(limits: Limits) -> dict:
    """uvicorn.Config's http and ws arguments for these limits."""
    return {"http": functools.partial(LimitedH11Protocol, limits=limits),
            "ws": functools.partial(LimitedWebSocketProtocol, limits=limits)}


class OncePerInterval(logging.Filter):
    """Lets one record of each kind (logger and message) through per interval."""

    def __init__(self, interval: float = LOG_INTERVAL_S, clock=time.monotonic) -> None:
        super().__init__()
        self.interval = interval
        self.clock = clock
        self._last: dict[tuple[str, str], float] = {}
        self._left_out: collections.Counter = collections.Counter()

    def filter(self, record: logging.LogRecord) -> bool:
        kind = (record.name, str(record.msg))
        now = self.clock()
        if now - self._last.get(kind, -self.interval) < self.interval:
            self._left_out[kind] += 1
            return False
        self._last[kind] = now
        left_out = self._left_out.pop(kind, 0)
        if left_out:
            record.msg = f"{record.getMessage()} ({left_out} more like it in the last {self.interval:.0f} s)"
            record.args = None
        if len(self._last) > 1000:       # kinds are few; a bound all the same
            self._last.clear()
            self._left_out.clear()
        return True


_ACCEPT_FAILED = "socket.accept() out of system resource"


def quiet_logs(loop: asyncio.AbstractEventLoop, once: logging.Filter | None = None):
    """Rate-limits uvicorn's and asyncio's log lines (through once, a
    OncePerInterval), and words the loop's accept failures in one line
    without a traceback; returns the function that undoes it, for a server
    that stops in a process that goes on."""
    once = once or OncePerInterval()
    loggers = [logging.getLogger(name) for name in ("uvicorn.error", "asyncio")]
    for logger in loggers:
        logger.addFilter(once)
    asyncio_log = logging.getLogger("asyncio")

    def handle(loop, context) -> None:
        if context.get("message") == _ACCEPT_FAILED:
            error = context.get("exception")
            asyncio_log.warning("not accepting connections for a second: %s",
                                getattr(error, "strerror", None) or error)
            return
        loop.default_exception_handler(context)

    loop.set_exception_handler(handle)

    def undo() -> None:
        for logger in loggers:
            logger.removeFilter(once)
        loop.set_exception_handler(None)

    return undo
