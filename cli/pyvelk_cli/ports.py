"""ports: the serial devices on this machine, and the emulators' links."""

import os

from .errors import EXIT_DONE
from .stop import STOP
from .system import MAX_LATENCY_MS, by_id_names, driver, latency_timer, may_open

# Buses of UARTs on the board itself (the serial-base devices of newer
# kernels stand between such a UART and its tty).
ON_BOARD_SUBSYSTEMS = ("pnp", "platform", "serial-base", "amba")


def listing():
    """Ports as pyserial lists them, with what sysfs adds for this tool."""
    from serial.tools import list_ports

    ports = []
    for port in sorted(list_ports.comports(), key=lambda port: port.device):
        name = port.name or port.device.rsplit("/", 1)[-1]
        usb = port.vid is not None
        if usb:
            kind = "usb"
        elif port.subsystem in ON_BOARD_SUBSYSTEMS:
            kind = "uart"
        else:
            kind = port.subsystem or "other"
        ports.append({
            "device": port.device,
            "name": name,
            "description": None if port.description in (None, "n/a") else port.description,
            "kind": kind,
            "vid": None if not usb else f"{port.vid:04x}",
            "pid": None if port.pid is None else f"{port.pid:04x}",
            "manufacturer": port.manufacturer,
            "product": port.product,
            "serial_number": port.serial_number,
            "location": port.location,
            "driver": driver(name),
            "by_id": by_id_names(name),
            "latency_timer_ms": latency_timer(name),
            "may_open": may_open(port.device),
        })
    return ports


def emulator_links():
    """The links of running emulators: each holds PATH.lock open beside its
    link PATH, a symlink to the pseudo-terminal it serves."""
    links = {}
    for entry in os.listdir("/proc"):
        STOP.check()
        if not entry.isdigit():
            continue
        try:
            descriptors = os.listdir(f"/proc/{entry}/fd")
        except OSError:
            continue
        for descriptor in descriptors:
            try:
                target = os.readlink(f"/proc/{entry}/fd/{descriptor}")
            except OSError:
                continue
            if not target.endswith(".lock"):
                continue
            link = target[:-len(".lock")]
            try:
                tty = os.readlink(link)
            except OSError:
                continue
            if tty.startswith("/dev/pts/") and os.path.exists(tty):
                links[link] = (tty, int(entry))
    ports = []
    for link, (tty, pid) in sorted(links.items()):
        ports.append({
            "device": link, "name": tty.removeprefix("/dev/"),
            "description": f"pyvelk-emulator bus on {tty} (pid {pid})", "kind": "emulator",
            "vid": None, "pid": None, "manufacturer": None, "product": None, "serial_number": None,
            "location": None, "driver": "pty", "by_id": [], "latency_timer_ms": None,
            "may_open": may_open(link), "emulator_pid": pid,
        })
    return ports


def matches(port, text):
    wanted = text.lower()
    fields = [port["device"], port["name"], port["description"], port["kind"], port["manufacturer"],
              port["product"], port["serial_number"], port["driver"], *port["by_id"]]
    if port["vid"]:
        fields.append(f"{port['vid']}:{port['pid']}")
    return any(wanted in str(field).lower() for field in fields if field)


def add_parsers(subcommands):
    sub = subcommands.add(
        "ports", "list the serial devices on this machine",
        ["pyvelk ports", "pyvelk ports usb", "pyvelk ports --json"], run,
        "List the serial devices: USB adapters with vendor and product, on-board UARTs that "
        "exist, and the links of running pyvelk-emulator buses; the driver, the stable "
        "/dev/serial/by-id name, the latency timer where the driver has one, and whether "
        "you may open the device. FILTER keeps the devices any of whose names, "
        "description, vendor, product or serial number holds it (case ignored).",
        parents=(subcommands.reporting,))
    sub.add_argument("filter", nargs="?", metavar="FILTER", help="keep the devices that match this text")


def run(args, out):
    ports = listing() + emulator_links()
    if args.filter:
        ports = [port for port in ports if matches(port, args.filter)]
    out.document({"command": "ports", "ports": ports})
    if not ports and args.filter:
        out.line(f"no serial device matches {args.filter!r}; 'pyvelk ports' lists them all")
    elif not ports:
        out.line("no serial devices found; plug the adapter in and look again (dmesg shows "
                 "whether the kernel saw it)")
    for port in ports:
        out.line(f"{port['device']}  {port['description']}" if port["description"] else port["device"])
        if port["kind"] == "usb":
            parts = [f"{port['vid']}:{port['pid']}", port["manufacturer"], port["product"]]
            if port["serial_number"]:
                parts.append(f"serial {port['serial_number']}")
            out.line(f"  usb       {'  '.join(part for part in parts if part)}")
        elif port["kind"] == "uart":
            out.line("  uart      on-board serial port")
        elif port["kind"] == "emulator":
            out.line(f"  emulator  pid {port['emulator_pid']}")
        else:
            out.line(f"  bus       {port['kind']}")
        out.line(f"  driver    {port['driver'] or 'unknown'}")
        for name in port["by_id"]:
            out.line(f"  by-id     {name}")
        latency = port["latency_timer_ms"]
        if latency is not None:
            note = (f": over {MAX_LATENCY_MS} ms, replies can miss the 10 ms wait "
                    f"('pyvelk doctor {port['device']}' shows the fix)") if latency > MAX_LATENCY_MS else ""
            out.line(f"  latency   {latency} ms{note}")
        out.line(f"  may open  {'yes' if port['may_open'] else 'no (pyvelk doctor ' + port['device'] + ' says why)'}")
    return EXIT_DONE
