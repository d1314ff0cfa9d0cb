"""The bus service from the tool: `pyvelk serve`, and a service in place of
DEVICE: its URL given instead of the device file, or found by itself when a
running service holds the device file given."""

from .errors import DeviceError, UsageError

SERVICE_EXTRA = "the bus service needs the 'service' extra: pip install 'pyvelk[service]'"


def is_url(text):
    from pyvelk_service.locate import is_service_url

    return is_service_url(text)


def remote_link(device):
    """A client of the service for DEVICE, or None when the tool is to open it
    itself: DEVICE is a service's URL, or a device file a running service
    holds (which leaves a note of its URL for this)."""
    from pyvelk_service.locate import find_note

    if is_url(device):
        url, server_pid = device, None
    else:
        note = find_note(device)
        if note is None:
            return None
        url, server_pid = note.url, note.pid
    try:
        from pyvelk_service.client import connect
    except ImportError:
        raise UsageError(SERVICE_EXTRA) from None
    import pyvelk

    try:
        return connect(url, name="pyvelk", server_pid=server_pid)
    except pyvelk.ErrFatal as error:
        raise DeviceError(f"{error}; is 'pyvelk serve' running there?") from None


def serve(args, out):
    """`pyvelk serve DEVICE`: runs the service until Ctrl-C or SIGTERM."""
    try:
        from pyvelk_service.server import main
    except ImportError:
        raise UsageError(SERVICE_EXTRA) from None
    if is_url(args.device):
        raise UsageError(f"{args.device} is a service's URL: serve takes the device file, "
                         "for example /dev/ttyUSB0")
    argv = [args.device, "--rate", str(args.rate)]
    for option in ("config", "socket", "token_file"):
        if getattr(args, option) is not None:
            argv += [f"--{option.replace('_', '-')}", getattr(args, option)]
    for address in args.listen or ():
        argv += ["--listen", address]
    for name in args.allow_host or ():
        argv += ["--allow-host", name]
    return main(argv, prog="pyvelk serve")


def add_parsers(subcommands):
    import argparse

    from pyvelk_service.locate import default_socket

    from . import values

    sub = subcommands.add(
        "serve", "share the device with every program and machine: the bus service", [
            "pyvelk serve /dev/ttyUSB0 --config bus-service.toml",
            "pyvelk serve /dev/ttyUSB0 --listen 0.0.0.0:8485 --token-file /etc/pyvelk/token"],
        serve,
        "Open DEVICE, hold it, and serve its exchanges to any number of clients over HTTP, "
        "WebSocket and the Python client pyvelk_service.connect(URL), one at a time on the "
        "line, clients in turn. Prints 'ready URL' once it serves. Every other subcommand "
        "takes the URL in place of DEVICE, and finds the service by itself when given the "
        "device file it holds. Needs the 'service' extra: pip install 'pyvelk[service]'. "
        "docs/guide.md tells the rest (polled values, metrics, systemd).", parents=())
    sub.add_argument("device", metavar="DEVICE", help="the serial device file, e.g. /dev/ttyUSB0")
    sub.add_argument("--rate", type=values.rate, default=argparse.SUPPRESS, metavar="{115,230,460,921}",
                     help="exchange rate in kbit/s (default 115)")
    sub.add_argument("--config", metavar="FILE",
                     help="TOML file: values to poll, service settings, sections of extras")
    sub.add_argument("--socket", metavar="PATH",
                     help=f"the Unix socket (default {default_socket('DEVICE')})")
    sub.add_argument("--listen", action="append", metavar="HOST:PORT",
                     help="also listen on TCP (repeatable); beyond loopback only with --token-file")
    sub.add_argument("--token-file", dest="token_file", metavar="FILE",
                     help="the token every TCP request must carry (Authorization: Bearer TOKEN)")
    sub.add_argument("--allow-host", dest="allow_host", action="append", metavar="NAME",
                     help="a Host name TCP clients may use besides the listen addresses, localhost and "
                          "the machine's names (repeatable; '*.DOMAIN' for all under it)")

