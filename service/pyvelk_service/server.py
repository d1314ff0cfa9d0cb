"""``python -m pyvelk_service DEVICE`` (and ``pyvelk serve``): the service's
command line, its sockets, its readiness and its URL file.

Readiness: once it serves, the service prints one line ``ready URL`` (the
Unix socket's URL; each TCP listener is printed before it as ``listen
URL``), tells systemd ``READY=1`` when ``NOTIFY_SOCKET`` is set
(``Type=notify``), and leaves a note of its URL for the ``pyvelk`` tool (see
``pyvelk_service.locate``).

Extras: a distribution that adds to the service declares an entry point in
the group ``pyvelk_service.extras``; it names an object (a module, a class
instance) with

    name: str                              # its config section, e.g. "mqtt"
    def install(service, app, section):    # section: its table, or None
        ...

``install`` is called once, before the service starts: it may mount routes
on the FastAPI ``app``, and start its work with ``service.add_task(factory)``
(an async callable run while the service runs, cancelled when it stops). The
service's config may then carry a table of the extra's name; a table that no
installed extra claims is refused.
"""

import argparse
import asyncio
import contextlib
import errno
import importlib.metadata
import ipaddress
import json
import os
import signal
import socket
import stat
import sys

import uvicorn

from . import config as config_file
from . import limits, locate, logs
from .api import MAX_BODY, create_app
from .core import Service, describe_open_failure
from .devicelock import DeviceInUse

EXTRAS_GROUP = "pyvelk_service.extras"

# Exit codes, as the pyvelk tool's: 2 for what the user gave wrong, 3 for a
# device that cannot be had, 1 when serving failed.
EXIT_USAGE, EXIT_DEVICE, EXIT_FAILED = 2, 3, 1


class Refused(Exception):
    def __init__(self, message: str, code: int = EXIT_USAGE):
        super().__init__(message)
        self.code = code


def installed_extras() -> list:
    return [entry.load() for entry in importlib.metadata.entry_points(group=EXTRAS_GROUP)]


def parse_listen(text: str) -> tuple[str, int]:
    host, colon, port = text.rpartition(":")
    if not colon or not port.isdigit() or not host or int(port) > 65535:
        raise Refused(f"--listen {text!r}: give HOST:PORT, e.g. 127.0.0.1:8485 or [::1]:8485")
    return host.strip("[]"), int(port)


def is_loopback(host: str) -> bool:
    try:
        addresses = {info[4][0] for info in socket.getaddrinfo(host, None, type=socket.SOCK_STREAM)}
    except socket.gaierror as error:
        raise Refused(f"--listen: cannot resolve {host!r}: {error.strerror}") from None
    return all(ipaddress.ip_address(address.split("%")[0]).is_loopback for address in addresses)


# A token is one short word; a file much larger is not a token file.
_TOKEN_LIMIT = 4096


def read_token(path: str) -> str:
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
        with open(fd, "rb") as file:
            # The checks are made on the file opened, not on whatever the path names later.
            status = os.fstat(file.fileno())
            if not stat.S_ISREG(status.st_mode):
                raise Refused(f"--token-file {path}: not a regular file")
            content = file.read(_TOKEN_LIMIT + 1)
    except OSError as error:
        raise Refused(f"--token-file {path}: {error.strerror}") from None
    if status.st_mode & (stat.S_IWGRP | stat.S_IWOTH):
        raise Refused(f"--token-file {path}: other users may write it; chmod go-w it")
    if status.st_mode & stat.S_IROTH:
        raise Refused(f"--token-file {path}: readable by every user; chmod o-r it")
    try:
        token = content.decode("utf-8").strip()
    except UnicodeDecodeError:
        raise Refused(f"--token-file {path}: not UTF-8 text") from None
    if len(content) > _TOKEN_LIMIT or len(token) < 16 or any(character.isspace() for character in token):
        raise Refused(f"--token-file {path}: the token must be one word of at least 16 characters")
    return token


def _socket_taken(path: str, reason: str) -> Refused:
    return Refused(f"{path} {reason}; remove it or give another --socket", EXIT_DEVICE)


def bind_unix(path: str) -> socket.socket:
    """A listening Unix socket at path, group-usable; refuses one still served."""
    # The note goes to the runtime directory wherever the socket is: a
    # directory another user could change is refused before anything is bound.
    try:
        os.close(locate.service_dir())
    except locate.UnsafeDirectory as error:
        raise Refused(str(error), EXIT_DEVICE) from None
    os.makedirs(os.path.dirname(path) or ".", mode=0o755, exist_ok=True)
    try:
        status = os.lstat(path)
    except FileNotFoundError:
        status = None
    except OSError as error:
        raise Refused(f"{path}: {error.strerror}", EXIT_FAILED) from None
    if status is not None:
        # lstat: a link, dangling or not, is not taken for what it names.
        if stat.S_ISLNK(status.st_mode):
            raise _socket_taken(path, "is a symbolic link")
        if not stat.S_ISSOCK(status.st_mode):
            raise _socket_taken(path, "exists and is not a socket")
        owner = f"uid {status.st_uid}'s" if status.st_uid != os.geteuid() else "a"
        probe = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            probe.connect(path)
        except OSError as error:
            # Only a socket that nothing listens on is stale; one that cannot
            # be reached may still be another user's service.
            if error.errno != errno.ECONNREFUSED:
                raise _socket_taken(path, f"is {owner} socket, which cannot be tried ({error.strerror})") from None
            try:
                os.unlink(path)      # left by a service that died
            except OSError as error:
                # In a sticky directory (/tmp) another user's file stays theirs.
                raise _socket_taken(path, f"is {owner} stale socket that cannot be removed "
                                          f"({error.strerror})") from None
        else:
            raise Refused(f"{path} is served by a running service", EXIT_DEVICE)
        finally:
            probe.close()
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    mask = os.umask(0o117)
    try:
        listener.bind(path)
    except OSError as error:
        listener.close()
        raise Refused(f"--socket {path}: {error.strerror}", EXIT_FAILED) from None
    finally:
        os.umask(mask)
    listener.listen(128)
    return listener


def bind_tcp(host: str, port: int) -> socket.socket:
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    listener = socket.socket(family, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
        listener.bind((host, port))
    except OSError as error:
        listener.close()
        raise Refused(f"--listen {host}:{port}: {error.strerror}", EXIT_FAILED) from None
    listener.listen(128)
    return listener


def tcp_url(listener: socket.socket) -> str:
    host, port = listener.getsockname()[:2]
    return f"http://[{host}]:{port}" if ":" in host else f"http://{host}:{port}"


def sd_notify(message: str) -> None:
    """Tells systemd (Type=notify) about the service, when it runs under it."""
    address = os.environ.get("NOTIFY_SOCKET")
    if not address:
        return
    if address.startswith("@"):
        address = "\0" + address[1:]
    with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as notify:
        with contextlib.suppress(OSError):
            notify.sendto(message.encode(), address)


_STOPPING = json.dumps({"detail": "the service is stopping"}).encode()


class _AnsweredWhenStopping:
    """ASGI middleware: a request that is still waiting (for the line) when the
    grace period after SIGTERM ends is cancelled by uvicorn; it gets 503 and
    the log stays quiet, instead of a CancelledError traceback per request."""

    def __init__(self, app, server: uvicorn.Server):
        self.app = app
        self.server = server

    async def __call__(self, scope, receive, send):
        if scope["type"] != "http":
            # A WebSocket is closed by uvicorn itself; lifespan is not cut short.
            try:
                return await self.app(scope, receive, send)
            except asyncio.CancelledError:
                if scope["type"] == "lifespan" or not self.server.should_exit:
                    raise
                return
        started = False

        async def tracked(message):
            nonlocal started
            started = started or message["type"] == "http.response.start"
            await send(message)

        try:
            await self.app(scope, receive, tracked)
        except asyncio.CancelledError:
            if not self.server.should_exit:
                raise
            if not started:
                with contextlib.suppress(asyncio.CancelledError):
                    await send({"type": "http.response.start", "status": 503,
                                "headers": [(b"content-type", b"application/json"),
                                            (b"content-length", str(len(_STOPPING)).encode())]})
                    await send({"type": "http.response.body", "body": _STOPPING})


class _Server(uvicorn.Server):
    """uvicorn's server, stopping on SIGINT/SIGTERM with exit 0 (no re-raise)."""

    async def startup(self, sockets=None) -> None:
        self.config.loaded_app = _AnsweredWhenStopping(self.config.loaded_app, self)
        await super().startup(sockets)

    @contextlib.contextmanager
    def capture_signals(self):
        loop = asyncio.get_running_loop()
        for number in (signal.SIGINT, signal.SIGTERM):
            loop.add_signal_handler(number, self._stop)
        try:
            yield
        finally:
            for number in (signal.SIGINT, signal.SIGTERM):
                loop.remove_signal_handler(number)

    def _stop(self) -> None:
        if self.should_exit:
            self.force_exit = True
        self.should_exit = True


def build_parser(prog: str = "pyvelk serve") -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog=prog, description="Serve one bus device to every program and machine that shares it.")
    parser.add_argument("device", metavar="DEVICE", help="the serial device file, e.g. /dev/ttyUSB0")
    parser.add_argument("--rate", type=int, choices=config_file.RATES, default=115,
                        help="exchange rate in kbit/s (default 115)")
    parser.add_argument("--config", metavar="FILE", help="TOML file: polled values, service settings, extras")
    parser.add_argument("--socket", metavar="PATH",
                        help=f"the Unix socket (default {locate.default_socket('DEVICE')})")
    parser.add_argument("--listen", action="append", default=None, metavar="HOST:PORT",
                        help="also listen on TCP (repeatable); port 0 picks a free port")
    parser.add_argument("--token-file", metavar="FILE",
                        help="the token TCP clients must send; required to listen beyond loopback")
    parser.add_argument("--log-format", choices=logs.FORMATS, default=None,
                        help="the log on standard error: text, json (one object a line) or journal "
                             "(default: journal under systemd, else text)")
    parser.add_argument("--allow-host", action="append", default=[], metavar="NAME",
                        help="a Host name TCP clients may use besides the listen addresses, localhost "
                             "and the machine's names (repeatable; '*.DOMAIN' for all under it)")
    parser.add_argument("--loop", choices=LOOPS, default="auto",
                        help="the event loop: uvloop, asyncio's own, or auto (uvloop when installed)")
    return parser


LOOPS = ("auto", "uvloop", "asyncio")


def loop_factory(name: str):
    """What makes the event loop named (None: asyncio's own); uvloop takes a
    quarter less work per request than asyncio's loop."""
    if name == "asyncio":
        return None
    try:
        import uvloop
    except ImportError:
        if name == "uvloop":
            raise Refused("--loop uvloop: uvloop is not installed", EXIT_USAGE) from None
        return None
    return uvloop.new_event_loop


# Host names every TCP listener answers to, besides its own address.
LOCAL_HOSTS = ("localhost", "127.0.0.1", "::1", "[::1]")


def is_unspecified(host: str) -> bool:
    """Whether host is 0.0.0.0 or ::, a listener on all the machine's addresses."""
    try:
        return ipaddress.ip_address(host).is_unspecified
    except ValueError:
        return False


def allowed_hosts(addresses, extra) -> list[str]:
    """The Host names the service answers over TCP: its listen addresses,
    localhost, the loopback literals, the machine's own names, and extra."""
    names = [host for host, _ in addresses] + list(LOCAL_HOSTS)
    names += [socket.gethostname(), socket.getfqdn()]
    patterns = []
    for name in names:
        pattern = config_file.host_pattern(name)
        if pattern is not None and pattern != "*" and pattern not in patterns:
            patterns.append(pattern)
    for name in extra:
        pattern = config_file.host_pattern(name)
        if pattern is None:
            raise Refused(f"--allow-host {name!r}: give {config_file.HOST_FORMS}")
        patterns.append(pattern)
    return patterns


def prepare(argv, prog: str = "pyvelk serve"):
    """The service and its listeners from the command line; raises Refused."""
    options = build_parser(prog).parse_args(argv)
    extras = installed_extras()
    try:
        settings = (config_file.load(options.config, {extra.name for extra in extras})
                    if options.config else config_file.Config())
    except config_file.ConfigError as error:
        raise Refused(str(error)) from None
    rate = options.rate
    listen = options.listen if options.listen is not None else settings.listen
    token_path = options.token_file or settings.token_file
    token = read_token(token_path) if token_path else None
    addresses = [parse_listen(text) for text in listen]
    for host, port in addresses:
        if token is None and not is_loopback(host):
            raise Refused(f"--listen {host}:{port} is not a loopback address: give --token-file "
                          "so that only clients with the token are served")
    hosts = allowed_hosts(addresses, settings.allowed_hosts + options.allow_host)
    socket_path = options.socket or settings.socket or locate.default_socket(options.device)
    service = Service(options.device, rate, settings)
    try:
        service.open()
    except DeviceInUse as error:
        raise Refused(str(error), EXIT_DEVICE) from None
    except (OSError, RuntimeError) as error:
        raise Refused(f"{options.device}: {describe_open_failure(error)}", EXIT_DEVICE) from None
    listeners = []
    try:
        listeners.append(bind_unix(socket_path))
        for host, port in addresses:
            listeners.append(bind_tcp(host, port))
    except BaseException:
        for listener in listeners:
            listener.close()
        service.device.close()
        raise
    app = create_app(service, token, extras, allowed_hosts=hosts, allowed_origins=settings.allowed_origins,
                     any_address=any(is_unspecified(host) for host, _ in addresses))
    return service, app, listeners, socket_path


async def serve(service: Service, app, listeners: list[socket.socket], socket_path: str, out=None) -> None:
    out = out or sys.stdout
    loud_logs = limits.quiet_logs(asyncio.get_running_loop())
    connection_limits = limits.Limits(limits.connection_cap(limits.descriptor_limit()),
                                      refused=lambda reason: service.metrics.refusals.labels(reason).inc())
    service.metrics.connections.set_function(lambda: connection_limits.open)
    config = uvicorn.Config(limits.CancelOnDisconnect(app), log_config=None, log_level="warning",
                            access_log=False, lifespan="on", ws_max_size=MAX_BODY,
                            ws_per_message_deflate=False, timeout_graceful_shutdown=2,
                            timeout_keep_alive=limits.IDLE_TIMEOUT_S, ws_ping_interval=limits.PING_INTERVAL_S,
                            ws_ping_timeout=limits.PING_TIMEOUT_S, backlog=limits.ACCEPT_BACKLOG,
                            **limits.protocols(connection_limits))
    server = _Server(config)
    urls = [locate.unix_url(socket_path)] + [tcp_url(listener) for listener in listeners[1:]]
    service.urls = urls
    task = asyncio.create_task(server.serve(sockets=listeners))
    while not server.started:
        if task.done():
            await task
            raise Refused("the server did not start", EXIT_FAILED)
        await asyncio.sleep(0.01)
    note = locate.write_note(service.device.path, urls)
    try:
        for url in urls[1:]:
            print(f"listen {url}", file=out)
        print(f"ready {urls[0]}", file=out, flush=True)
        sd_notify("READY=1\nSTATUS=serving " + " ".join(urls))
        await task
    finally:
        sd_notify("STOPPING=1")
        with contextlib.suppress(OSError):
            os.unlink(note)
        with contextlib.suppress(OSError):
            os.unlink(socket_path)
        loud_logs()


def main(argv=None, prog: str = "pyvelk serve") -> int:
    """Runs the service until SIGINT or SIGTERM; returns the exit code."""
    argv = sys.argv[1:] if argv is None else argv
    options = build_parser(prog).parse_args(argv)
    logs.setup(options.log_format)
    try:
        service, app, listeners, socket_path = prepare(argv, prog)
    except Refused as refused:
        print(f"{prog}: {refused}", file=sys.stderr)
        return refused.code
    if options.config:
        logs.config_loaded(options.config, service.config.values)
    try:
        asyncio.run(serve(service, app, listeners, socket_path), loop_factory=loop_factory(options.loop))
    except Refused as refused:
        print(f"{prog}: {refused}", file=sys.stderr)
        return refused.code
    except locate.UnsafeDirectory as error:
        print(f"{prog}: {error}", file=sys.stderr)
        return EXIT_DEVICE
    finally:
        service.device.close()
        for listener in listeners:
            listener.close()
    return 0

