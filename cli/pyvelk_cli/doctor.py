"""doctor: the checks that explain most first failures, each with its fix."""

import os
import stat

from . import service, system
from .errors import EXIT_DEVICE, EXIT_DONE, EXIT_MODULE, CliError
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


def _holders(checks, device, status):
    from pyvelk_service.devicelock import holder as lock_holder

    found, hidden = system.holders(status.st_rdev)
    far = "".join(f"; the other side of the pseudo-terminal is pid {holder.pid} {holder.name} "
                  f"({holder.command[:120]})" for holder in found if holder.far_end)
    rivals = [f"pid {holder.pid} {holder.name} ({holder.command[:120]})"
              for holder in found if not holder.far_end]
    # The lock names a holder that another user's process list may hide.
    locker = lock_holder(device)
    if locker is not None and locker.pid != os.getpid() and not any(
            holder.pid == locker.pid for holder in found):
        rivals.append(f"{locker}, which holds its lock")
    if rivals:
        checks.add("other processes", "FAIL", f"held open by {'; '.join(rivals)}{far}",
                   "a second program on the line takes replies away and swaps answers: end that "
                   "program first; a modem manager probes new adapters: sudo systemctl stop "
                   "ModemManager, or keep it off the adapter with a udev rule setting "
                   "ENV{ID_MM_DEVICE_IGNORE}=\"1\"")
        return False
    if hidden:
        checks.add("other processes", "skip",
                   f"none of those it could look into holds it open{far}; "
                   + (f"{hidden} process of another user or namespace could not be looked into and "
                      f"was not checked" if hidden == 1 else
                      f"{hidden} processes of other users or namespaces could not be looked into "
                      f"and were not checked"),
                   f"to check them too, run it as root: sudo env PATH=\"$PATH\" pyvelk doctor {device}")
        return True
    checks.add("other processes", "ok", "no other process holds it open" + far)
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


def run(args, out):
    device = args.device
    checks = Checks(out)
    if service.is_url(device):
        return service.doctor(args, out, checks, _exchange)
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
            permitted = _permission(checks, device, status)
            alone = _holders(checks, device, status)
            _latency(checks, system.kernel_name(device))
            if args.address is not None:
                if not permitted:
                    checks.add("test exchange", "skip", "not made: the device cannot be opened")
                elif not alone:
                    checks.add("test exchange", "skip", "not made: another program holds the device")
                else:
                    exchange, code = _exchange(checks, args, out)
    # A fault of the device file outweighs what the test exchange found.
    if any(item["status"] == "FAIL" and item["check"] != "test exchange" for item in checks.items):
        code = EXIT_DEVICE
    out.document({"command": "doctor", "device": device, "resolved": resolved,
                  "checks": checks.items, "exchange": exchange, "ok": not checks.failed()})
    if not checks.failed():
        unchecked = [item["check"] for item in checks.items if item["status"] == "skip"]
        out.line("no problem found" + (f" (not fully checked: {', '.join(unchecked)})" if unchecked else ""))
    return code
