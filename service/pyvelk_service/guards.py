"""The API's guards, ASGI middleware before any route: the security headers
on every answer, the Host names over TCP (DNS rebinding), the Origin of
another site's page, and the token over TCP."""

import hmac
import ipaddress
import json
from urllib.parse import parse_qs

from starlette.datastructures import Headers
from starlette.middleware.trustedhost import TrustedHostMiddleware

from .config import origin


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
