"""Runs `pyvelk` with a made-up serial port listing, for tests of `ports`.

    python cli_fake_ports.py LISTING.json ARGS...

LISTING.json is a list of objects with the fields of pyserial's
ListPortInfo (device, name, description, vid, pid, manufacturer, product,
serial_number, location, subsystem). pyserial's listing is replaced with it
before the tool runs; sysfs and /dev/serial come from PYVELK_SYSFS_ROOT.
The links of emulators running on this machine are left out, so that the
listing is the made-up one alone.
"""

import json
import sys

from serial.tools import list_ports
from serial.tools.list_ports_common import ListPortInfo


def fake_listing(path):
    with open(path) as file:
        entries = json.load(file)
    ports = []
    for entry in entries:
        port = ListPortInfo(entry["device"], skip_link_detection=True)
        for key, value in entry.items():
            setattr(port, key, value)
        ports.append(port)
    return ports


if __name__ == "__main__":
    ports = fake_listing(sys.argv[1])
    list_ports.comports = lambda include_links=False: ports

    from pyvelk_cli import ports as ports_command
    from pyvelk_cli.main import main

    ports_command.emulator_links = lambda: []

    sys.exit(main(sys.argv[2:]))
