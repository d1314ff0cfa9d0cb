"""ports: the serial devices on this machine."""

from .errors import EXIT_DONE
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


def run(args, out):
    ports = listing()
    out.document({"command": "ports", "ports": ports})
    if not ports:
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
