"""What each signal means, for the page's answers and failure counts.

The messages are the system's signal table (pyvelk_service.signals), which
the ``pyvelk`` tool prints too; the hints say what to check, as the tool's
do, in words for someone at the page rather than at the tool's command line.
"""

from ..signals import SIGNAL_MESSAGES as _SYSTEM_MESSAGES

SIGNAL_MESSAGES = {name: text.rstrip() for name, text in _SYSTEM_MESSAGES.items()}

SIGNAL_HINTS = {
    "DSC": ("likely causes: no module at that address, another rate (115, 230, 460 or 921 "
            "kbit/s), wiring (A and B swapped, no common ground, no termination), or the "
            "adapter's latency timer over 9 ms ('pyvelk doctor DEVICE' checks it)"),
    "ACN": "the module knows no such command: check the command id",
    "NAK": "the module received a broken packet: check the rate and the wiring",
    "NOD": "the data are not ready yet: ask again later",
    "ACW": "the module cannot do it now: try again later",
    "COL": "a collision or a transmission error: two modules at one address, or noise on the line",
    "EER": ("the answer was unreadable: a reply of another width (check the kind), another rate, "
            "or noise on the line"),
    "UND": "the module sent data where a signal was due",
    "ACK": "the module took the request as a command: is this id a send command?",
    "ACY": "the module took the request as a command: is this id a send command?",
}

# Outcomes of a poll that are not signals (see pyvelk_service.events.ValueUpdate).
OTHER_OUTCOMES = {
    "unavailable": "the device is unavailable; the service opens it again every second",
    "error": ("the exchange failed without a signal from the module: the device file failed "
              "(a read or write error) or the answer could not be used"),
}


def table() -> dict:
    """The page's copy, as JSON."""
    return {"messages": SIGNAL_MESSAGES, "hints": SIGNAL_HINTS, "other": OTHER_OUTCOMES}
