"""doctor: the checks that explain most first failures, each with its fix."""

import os
import stat

from . import arguments, service, system, values
from .errors import EXIT_DEVICE, EXIT_DONE, EXIT_MODULE, CliError, UsageError
from .link import DSC_CAUSES_IN_DOCTOR, SIGNAL_HINTS, Link, is_own_terminal
from .scan import describe, probe, probe_request
from .values import hexdump

UDEV_RULE_FILE = "/etc/udev/rules.d/99-serial-latency.rules"


class Checks:
    def __init__(self, out):
        self.out = out
        self.items = []

    def add(self, name, status, detail, fix=None):
        self.items.append({"check": name, "status": status, "detail": detail, "fix": fix})
        self.out.line(f"{status:<5} {name}: {detail}")
        if fix:
            self.out.line(f"      fix: {fix}")

    def failed(self):
        return any(item["status"] == "FAIL" for item in self.items)


def _permission(checks, device, status):
    seen = system.access(device, status)
    if seen.allowed:
        checks.add("permission", "ok", f"you ({seen.user}) may read and write it")
        return True
    checks.add("permission", "FAIL", f"you ({seen.user}) may not open it: {system.ownership(seen)}",
               system.permission_fix(seen, status))
    return False


# Command lines are shown up to about this long, cut between words.
COMMAND_SHOWN = 120


def shortened(command, limit=COMMAND_SHOWN):
    """A command line cut to about limit characters between its words, never
    inside one: a cut port or path reads as another one."""
    if len(command) <= limit:
        return command
    words = command.split(" ")
    kept = [words[0]]
    for word in words[1:]:
        if len(" ".join(kept)) + 1 + len(word) + 2 > limit:
            break
        kept.append(word)
    return " ".join(kept) + " …"


def _parent(pid):
    """The pid of a process's parent, or None once it has gone."""
    try:
        with open(f"/proc/{pid}/status") as file:
            for line in file:
                if line.startswith("PPid:"):
                    return int(line.split()[1])
    except (OSError, ValueError):
        pass
    return None


def _unchecked(hidden, device):
    """What is said of the processes that could not be looked into, and how to
    look into them too. Root is refused only those of a user namespace it has
    no power in (in a container or under unshare, the host's), which running
    it as root there does not change."""
    if hidden == 1:
        detail = "1 process of another user or namespace could not be looked into and was not checked"
    else:
        detail = (f"{hidden} processes of other users or namespaces could not be looked into "
                  f"and were not checked")
    command = f"sudo env PATH=\"$PATH\" pyvelk doctor {device}"
    if os.geteuid() == 0:
        return detail, (f"to check them too, run it from the host, outside this container or user "
                        f"namespace: {command}")
    return detail, f"to check them too, run it as root: {command}"


def _holders(checks, device, status, service_pid=None):
    """Whether no other program holds the device open. The bus service that
    owns it (service_pid), and its line process, are no rivals."""
    from pyvelk_service.devicelock import holder as lock_holder

    found, hidden = system.holders(status.st_rdev)
    far = "".join(f"; the other side of the pseudo-terminal is pid {holder.pid} {holder.name} "
                  f"({shortened(holder.command)})" for holder in found if holder.far_end)

    def of_service(pid):
        return service_pid is not None and service_pid in (pid, _parent(pid))

    rivals = [f"pid {holder.pid} {holder.name} ({shortened(holder.command)})"
              for holder in found if not holder.far_end and not of_service(holder.pid)]
    # The lock names a holder that another user's process list may hide.
    locker = lock_holder(device)
    if locker is not None and locker.pid != os.getpid() and not of_service(locker.pid) and not any(
            holder.pid == locker.pid for holder in found):
        shown = f" ({shortened(locker.command)})" if locker.command else ""
        rivals.append(f"pid {locker.pid}{shown}, which holds its lock")
    besides = " besides the service" if service_pid is not None else ""
    if rivals:
        checks.add("other processes", "FAIL", f"held open{besides} by {'; '.join(rivals)}{far}",
                   "a second program on the line takes replies away and swaps answers: end that "
                   "program first; a modem manager probes new adapters: sudo systemctl stop "
                   "ModemManager, or keep it off the adapter with a udev rule setting "
                   "ENV{ID_MM_DEVICE_IGNORE}=\"1\"")
        return False
    if hidden:
        detail, fix = _unchecked(hidden, device)
        checks.add("other processes", "skip",
                   f"none of those it could look into holds it open{besides}{far}; {detail}", fix)
        return True
    checks.add("other processes", "ok", f"no other process holds it open{besides}" + far)
    return True


def _latency(checks, name):
    latency = system.latency_timer(name)
    path = system.latency_path(name)
    if latency is None:
        checks.add("latency timer", "ok", "the driver has no latency timer")
        return
    if latency <= system.MAX_LATENCY_MS:
        checks.add("latency timer", "ok", f"{path} is {latency} ms")
        return
    driver = system.driver(name) or "ftdi_sio"
    checks.add("latency timer", "FAIL",
               f"{path} is {latency} ms: replies can miss the 10 ms wait",
               f"for now: echo 1 | sudo tee {path}; for good, put the line "
               f"ACTION==\"add\", SUBSYSTEM==\"usb-serial\", DRIVER==\"{driver}\", "
               f"ATTR{{latency_timer}}=\"1\" into {UDEV_RULE_FILE} and replug the adapter")


def _exchange(checks, args, out):
    address = args.address
    if args.ask is None:
        what = f"the harmless probe {hexdump(probe_request(address))}"
    else:
        what = f"ask {args.kind} 0x{args.ask:02x}"
    try:
        link = Link(args.device, args.rate, out.trace if args.verbose else None)
        outcome = probe(link, address, args.ask, args.kind)
    except CliError as error:
        checks.add("test exchange", "FAIL", error.message)
        return None, error.code
    shown = f"{describe(outcome)} in {outcome.seconds * 1000:.2f} ms"
    document = {"address": address, **({"id": args.ask, "as": args.kind} if args.ask is not None else
                                       {"probe": hexdump(probe_request(address))}),
                **outcome.as_json()}
    if outcome.signal == "DSC":
        checks.add("test exchange", "FAIL", f"no answer from address 0x{address:02x} to {what}",
                   DSC_CAUSES_IN_DOCTOR)
        return document, EXIT_MODULE
    if args.ask is not None and outcome.signal is not None:
        checks.add("test exchange", "FAIL", f"address 0x{address:02x} answered {shown} to {what}",
                   SIGNAL_HINTS.get(outcome.signal))
        return document, EXIT_MODULE
    checks.add("test exchange", "ok", f"address 0x{address:02x} answered {shown} to {what}")
    return document, EXIT_DONE


def _socket_fix(url, error):
    """How this user gets into a service's Unix socket that refused it, or None
    when something else kept the service away."""
    from pyvelk_service.locate import parse_url

    while error is not None and not isinstance(error, PermissionError):
        error = error.__cause__ or error.__context__
    kind, path = parse_url(url)
    if error is None or kind != "unix":
        return None
    try:
        seen = system.access(path, os.stat(path))
    except OSError:
        return None
    if seen.member_listed and not seen.member_now:
        return (f"you were added to group '{seen.group}' after this login: log out and in again "
                f"(or run 'newgrp {seen.group}')")
    return (f"its socket {path} is for user '{seen.owner}' and group '{seen.group}' only: join the "
            f"group: sudo usermod -aG {seen.group} {seen.user}, then log out and in again")


def _service(checks, url):
    """The bus service at url answers and has its device open: whether an
    exchange can go through it."""
    try:
        from pyvelk_service.client import service_info
    except ImportError:
        raise UsageError(service.SERVICE_EXTRA) from None
    try:
        info = service_info(url)
    except Exception as error:     # any failure to reach it is what the check reports
        checks.add("service", "FAIL", f"{url}: {error}", _socket_fix(url, error) or
                   "start it: pyvelk serve DEVICE, or check the URL (and $PYVELK_TOKEN_FILE for a "
                   "service on TCP)")
        return False
    checks.add("service", "ok", f"pyvelk service {info['version']} serving {info['device']} at "
                                f"{info['rate']} kbit/s, {info['exchanges']} exchanges so far")
    state = info["state"]
    if state["state"] != "open":
        checks.add("device", "FAIL", f"{info['device']} is unavailable: {state['reason']}",
                   "check that the adapter is plugged in; the service opens it again every second")
        return False
    checks.add("device", "ok", f"{info['device']} is open")
    return True


def _owner(device):
    """The pid and URL of the bus service that owns the device, known by the
    note it leaves and the lock it holds, or None. Its socket is not asked
    here, so that one this user may not use is still named as the owner's;
    the test exchange checks who serves it."""
    from pyvelk_service.locate import find_note

    note = find_note(device)
    return None if note is None else (note.pid, note.url)


def _finish(out, checks, code, document):
    out.document({"command": "doctor", **document, "checks": checks.items, "ok": not checks.failed()})
    if not checks.failed():
        unchecked = [item["check"] for item in checks.items if item["status"] == "skip"]
        out.line("no problem found" + (f" (not fully checked: {', '.join(unchecked)})" if unchecked else ""))
    return code


def _run_on_url(args, out, checks):
    out.line(f"doctor {args.device}")
    code, exchange = EXIT_DEVICE, None
    if _service(checks, args.device):
        code = EXIT_DONE
        if args.address is not None:
            exchange, code = _exchange(checks, args, out)
    return _finish(out, checks, code, {"device": args.device, "exchange": exchange})


def add_parsers(subcommands):
    sub = subcommands.add(
        "doctor", "check a device file for the usual first failures",
        ["pyvelk doctor /dev/ttyUSB0", "pyvelk doctor /dev/ttyUSB0 --address 5",
         "pyvelk doctor /dev/ttyUSB0 --address 5 --ask 0x10 --as word"], run,
        "Check that the device file exists and is a terminal, that you may open it, that "
        "no other process holds it open, and that the adapter's latency timer is at most "
        "9 ms; each failed check says how to fix it. With --address one test exchange is "
        "made (the only time the device is opened): the harmless probe of 'pyvelk scan', "
        "or --ask ID --as KIND. Exits with 3 when a check of the device fails, 1 when "
        "the test exchange gets no answer.")
    arguments.device(sub)
    sub.add_argument("--address", type=values.address, metavar="A",
                     help="make one test exchange with this address")
    arguments.ask_option(sub, "in the test exchange,")


def run(args, out):
    device = args.device
    checks = Checks(out)
    if service.is_url(device):
        return _run_on_url(args, out, checks)
    resolved = os.path.realpath(device)
    code = EXIT_DONE
    exchange = None
    out.line(f"doctor {device}" + (f" -> {resolved}" if resolved != os.path.abspath(device) else ""))
    try:
        status = os.stat(device)
    except FileNotFoundError:
        status = None
        if os.path.islink(device):
            checks.add("exists", "FAIL", f"{device} is a link to {os.readlink(device)}, which is gone",
                       "the program that made the link (an emulator, say) has ended: start it "
                       "again, or give the adapter's device file ('pyvelk ports' lists them)")
        else:
            checks.add("exists", "FAIL", f"{device} does not exist",
                       "check the name; 'pyvelk ports' lists the serial devices on this machine")
    except OSError as error:
        status = None
        checks.add("exists", "FAIL", f"{device}: {error.strerror}", "give the adapter's device file")
    if status is not None:
        checks.add("exists", "ok", device + (f" -> {resolved}" if resolved != device else ""))
        driver = system.tty_driver(status.st_rdev) if stat.S_ISCHR(status.st_mode) else None
        if is_own_terminal(status):
            checks.add("terminal", "FAIL", "the terminal you type in, not a bus adapter",
                       "give the adapter's device file, for example /dev/ttyUSB0 ('pyvelk ports' lists them)")
        elif driver is None:
            what = "a character device" if stat.S_ISCHR(status.st_mode) else "not a device file"
            checks.add("terminal", "FAIL", f"{what}, not a terminal",
                       "give the adapter's device file, for example /dev/ttyUSB0 ('pyvelk ports' lists them)")
        else:
            checks.add("terminal", "ok", f"character device {os.major(status.st_rdev)}:"
                                         f"{os.minor(status.st_rdev)} of the tty driver {driver}")
            owner = _owner(device)
            if owner is None:
                permitted = _permission(checks, device, status)
                alone = _holders(checks, device, status)
            else:
                # The service opens the device; this user needs only its socket.
                pid, url = owner
                checks.add("owner", "ok", f"the bus service, pid {pid}, owns it and serves it at {url}; "
                                          f"the checks go through it")
                permitted = _service(checks, url)
                alone = _holders(checks, device, status, service_pid=pid)
            _latency(checks, system.kernel_name(device))
            if args.address is not None:
                if not permitted:
                    checks.add("test exchange", "skip", "not made: the device cannot be opened" if owner is None
                               else "not made: the service cannot make it")
                elif not alone:
                    checks.add("test exchange", "skip", "not made: another program holds the device")
                else:
                    exchange, code = _exchange(checks, args, out)
    # A fault of the device file outweighs what the test exchange found.
    if any(item["status"] == "FAIL" and item["check"] != "test exchange" for item in checks.items):
        code = EXIT_DEVICE
    return _finish(out, checks, code, {"device": device, "resolved": resolved, "exchange": exchange})
