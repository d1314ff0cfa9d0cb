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
    from pyvelk_service.locate import find_service

    url = device if is_url(device) else find_service(device)
    if url is None:
        return None
    try:
        from pyvelk_service.client import connect
    except ImportError:
        raise UsageError(SERVICE_EXTRA) from None
    import pyvelk

    try:
        return connect(url, name="pyvelk")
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


def add_arguments(sub):
    import argparse

    from pyvelk_service.locate import default_socket

    from . import values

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


def doctor(args, out, checks, exchange):
    """`pyvelk doctor URL`: the service, its device, and the test exchange through it."""
    from .errors import EXIT_DEVICE, EXIT_DONE

    try:
        from pyvelk_service.client import service_info
    except ImportError:
        raise UsageError(SERVICE_EXTRA) from None
    url = args.device
    out.line(f"doctor {url}")
    code, document = EXIT_DONE, None
    try:
        info = service_info(url)
    except Exception as error:     # any failure to reach it is what the check reports
        checks.add("service", "FAIL", f"{url}: {error}", "start it: pyvelk serve DEVICE, or check the URL "
                   "(and $PYVELK_TOKEN_FILE for a service on TCP)")
        code = EXIT_DEVICE
    else:
        checks.add("service", "ok", f"pyvelk service {info['version']} serving {info['device']} at "
                                    f"{info['rate']} kbit/s, {info['exchanges']} exchanges so far")
        state = info["state"]
        if state["state"] == "open":
            checks.add("device", "ok", f"{info['device']} is open")
            if args.address is not None:
                document, code = exchange(checks, args, out)
        else:
            checks.add("device", "FAIL", f"{info['device']} is unavailable: {state['reason']}",
                       "check that the adapter is plugged in; the service opens it again every second")
            code = EXIT_DEVICE
    out.document({"command": "doctor", "device": url, "checks": checks.items, "exchange": document,
                  "ok": not checks.failed()})
    if not checks.failed():
        out.line("no problem found")
    return code
