"""The service's config file (TOML).

    [service]                  # every key optional; the command line wins
    socket = "/run/pyvelk/bus.sock"
    listen = ["127.0.0.1:8485"]
    token_file = "/etc/pyvelk/token"
    history = 600              # samples kept per polled value
    log = 1000                 # exchange-log entries kept
    allowed_hosts = ["bus.lan", "*.plant.example"]     # Host names answered besides our own
    allowed_origins = ["https://bus.plant.example"]    # pages that may use the service besides our own

    [[value]]
    name = "temperature"       # unique; names the value in the API and metrics
    address = 0x05
    command = 0x10
    kind = "word"              # byte, word, long or data (as `pyvelk ask --as`)
    interval = 1.0             # seconds between polls
    scale = 0.1                # optional: the value shown is raw * scale
    unit = "°C"                # optional

Any other top-level table belongs to an extra (``[mqtt]``, ``[web]``): it is
kept untouched in ``Config.sections`` for the extra of that name to read and
check, and refused when no installed extra claims it, so that a misspelt
section is not silently ignored.

``allowed_hosts`` adds to the Host names the service answers over TCP (by
default its listen addresses, ``localhost``, the loopback addresses and the
machine's own names, and any IP address when it listens on all of them:
``0.0.0.0`` or ``::``); a name may start with ``*.`` for every name under a
domain, and ``"*"`` turns the check off. ``allowed_origins`` adds to the
origins whose pages may use the service (by default only its own, the
scheme, host and port a request names): ``scheme://host[:port]``, as a
browser sends it in the Origin header.
"""

from __future__ import annotations

import dataclasses
import decimal
import ipaddress
import math
import re
import tomllib
from urllib.parse import urlsplit

from .operations import ASK_KINDS

RATES = (115, 230, 460, 921)
_NAME = re.compile(r"^[A-Za-z0-9_.-]{1,64}$")
_LABEL = r"[a-z0-9_](?:[a-z0-9_-]{0,61}[a-z0-9_])?"
_HOST_NAME = re.compile(rf"^(?:\*\.)?{_LABEL}(?:\.{_LABEL})*$")
_DEFAULT_PORTS = {"http": 80, "https": 443}


# What the refusals of allowed_hosts and allowed_origins say is allowed.
HOST_FORMS = ('host names or addresses without a port ("bus.lan", "*.lan", "192.0.2.7", "[2001:db8::7]"), '
              'or "*" for any')
ORIGIN_FORMS = 'origins as a browser sends them ("https://bus.lan", "http://192.0.2.7:8485")'


class ConfigError(ValueError):
    """A config file that cannot be used; the text names the file and the key."""


def scale_decimals(scale: float) -> int:
    """The decimals a scale gives, as written: 0.1 gives 1, 0.25 gives 2, 10 gives 0."""
    exponent = decimal.Decimal(repr(scale)).normalize().as_tuple().exponent
    return max(0, -exponent)


def apply_scale(raw: int, scale: float | None):
    """raw * scale, rounded to the scale's decimals, so that 217 * 0.1 is 21.7
    and not 21.700000000000003; raw itself without a scale."""
    if scale is None:
        return raw
    return round(raw * scale, scale_decimals(scale))


@dataclasses.dataclass(frozen=True)
class PolledValue:
    name: str
    address: int
    command: int
    kind: str                   # byte, word, long, data
    interval: float
    scale: float | None = None
    unit: str | None = None

    @property
    def operation(self) -> str:
        return ASK_KINDS[self.kind]

    def scaled(self, raw):
        """What the value reads as: raw * scale for numbers (see apply_scale), hex for data."""
        if isinstance(raw, bytes):
            return raw.hex()
        return apply_scale(raw, self.scale)


@dataclasses.dataclass
class Config:
    socket: str | None = None
    listen: list[str] = dataclasses.field(default_factory=list)
    token_file: str | None = None
    history: int = 600
    log: int = 1000
    allowed_hosts: list[str] = dataclasses.field(default_factory=list)
    allowed_origins: list[str] = dataclasses.field(default_factory=list)
    values: list[PolledValue] = dataclasses.field(default_factory=list)
    # The tables of extras, by name, as the file gives them.
    sections: dict[str, dict] = dataclasses.field(default_factory=dict)


def _integer(where, key, value, low, high):
    if type(value) is not int or not low <= value <= high:
        raise ConfigError(f"{where}: {key} = {value!r}; allowed: an integer {low}..{high}")
    return value


def _string(where, key, value):
    if not isinstance(value, str) or not value:
        raise ConfigError(f"{where}: {key} = {value!r}; allowed: a string that is not empty")
    return value


def host_pattern(text: str) -> str | None:
    """A Host name as the service compares it (lower case, an IPv6 address in
    brackets as a Host header gives it), or None for what is no host name."""
    if not isinstance(text, str):
        return None
    text = text.lower()
    if text == "*":
        return text
    try:
        address = ipaddress.ip_address(text[1:-1] if text.startswith("[") and text.endswith("]") else text)
    except ValueError:
        return text if len(text) <= 253 and _HOST_NAME.match(text) else None
    return f"[{address}]" if address.version == 6 else str(address)


def origin(text: str) -> str | None:
    """An origin as a browser serializes it: ``scheme://host[:port]``, in
    lower case and without the scheme's default port; None for anything
    else (a path beyond "/", a query, user info, another scheme, "null")."""
    if not isinstance(text, str):
        return None
    try:
        parts = urlsplit(text)
        port = parts.port
    except ValueError:
        return None
    if (parts.scheme not in _DEFAULT_PORTS or not parts.hostname or parts.path not in ("", "/") or parts.query
            or parts.fragment or "@" in parts.netloc):
        return None
    host = parts.hostname
    if host_pattern(host) in (None, "*") or host.startswith("*"):
        return None
    if ":" in host:
        host = f"[{host}]"
    shown_port = "" if port in (None, _DEFAULT_PORTS[parts.scheme]) else f":{port}"
    return f"{parts.scheme}://{host}{shown_port}"


def _list(where, key, value, normal, allowed):
    if not isinstance(value, list):
        raise ConfigError(f"{where}: {key} = {value!r}; allowed: a list of {allowed}")
    items = []
    for item in value:
        normalized = normal(item)
        if normalized is None:
            raise ConfigError(f"{where}: {key} holds {item!r}; allowed: {allowed}")
        items.append(normalized)
    return items


def _polled_value(where, table) -> PolledValue:
    if not isinstance(table, dict):
        raise ConfigError(f"{where}: must be a table")
    known = {"name", "address", "command", "kind", "interval", "scale", "unit"}
    for key in table:
        if key not in known:
            raise ConfigError(f"{where}: unknown key {key!r}; allowed: {', '.join(sorted(known))}")
    for key in ("name", "address", "command", "kind", "interval"):
        if key not in table:
            raise ConfigError(f"{where}: {key} is missing")
    name = _string(where, "name", table["name"])
    if not _NAME.match(name):
        raise ConfigError(f"{where}: name = {name!r}; allowed: 1 to 64 letters, digits, '_', '.', '-'")
    kind = table["kind"]
    if kind not in ASK_KINDS:
        raise ConfigError(f"{where}: kind = {kind!r}; allowed: {', '.join(ASK_KINDS)}")
    interval = table["interval"]
    if type(interval) not in (int, float) or not math.isfinite(interval) or not 0.01 <= interval <= 86400:
        raise ConfigError(f"{where}: interval = {interval!r}; allowed: seconds, 0.01..86400")
    scale = table.get("scale")
    if scale is not None:
        if kind == "data":
            raise ConfigError(f"{where}: scale is for numbers; a data value has none")
        if type(scale) not in (int, float) or not math.isfinite(scale):
            raise ConfigError(f"{where}: scale = {scale!r}; allowed: a number")
    unit = table.get("unit")
    if unit is not None and not isinstance(unit, str):
        raise ConfigError(f"{where}: unit = {unit!r}; allowed: a string")
    return PolledValue(name, _integer(where, "address", table["address"], 0, 255),
                       _integer(where, "command", table["command"], 0, 255), kind,
                       float(interval), None if scale is None else float(scale), unit)


def parse(document: dict, source: str, extras: set[str] = frozenset()) -> Config:
    """A Config from a TOML document; extras names the sections extras may claim."""
    config = Config()
    for key, value in document.items():
        if key == "service":
            _service_section(config, f"{source}: [service]", value)
        elif key == "value":
            if not isinstance(value, list):
                raise ConfigError(f"{source}: value must be an array of tables ([[value]])")
            config.values = [_polled_value(f"{source}: value #{n + 1}", table)
                             for n, table in enumerate(value)]
        elif isinstance(value, dict) and key in extras:
            config.sections[key] = value
        elif isinstance(value, dict):
            claimed = ", ".join(sorted(extras)) or "none installed"
            raise ConfigError(f"{source}: [{key}] belongs to no installed extra (extras: {claimed})")
        else:
            raise ConfigError(f"{source}: unknown key {key!r} at the top; allowed: [service], [[value]]"
                              " and the sections of installed extras")
    names = [value.name for value in config.values]
    for name in names:
        if names.count(name) > 1:
            raise ConfigError(f"{source}: value name {name!r} is given twice")
    return config


def _service_section(config: Config, where: str, table) -> None:
    if not isinstance(table, dict):
        raise ConfigError(f"{where}: must be a table")
    for key, value in table.items():
        if key in ("socket", "token_file"):
            setattr(config, key, _string(where, key, value))
        elif key == "listen":
            if not isinstance(value, list) or not all(isinstance(item, str) for item in value):
                raise ConfigError(f"{where}: listen = {value!r}; allowed: a list of \"HOST:PORT\" strings")
            config.listen = list(value)
        elif key == "history":
            config.history = _integer(where, key, value, 1, 1_000_000)
        elif key == "log":
            config.log = _integer(where, key, value, 1, 1_000_000)
        elif key == "allowed_hosts":
            config.allowed_hosts = _list(where, key, value, host_pattern, HOST_FORMS)
        elif key == "allowed_origins":
            config.allowed_origins = _list(where, key, value, origin, ORIGIN_FORMS)
        else:
            raise ConfigError(f"{where}: unknown key {key!r}; allowed: socket, listen, token_file, history, "
                              "log, allowed_hosts, allowed_origins (the rate is the command line's --rate)")


def load(path: str, extras: set[str] = frozenset()) -> Config:
    try:
        with open(path, "rb") as file:
            document = tomllib.load(file)
    except OSError as error:
        raise ConfigError(f"{path}: {error.strerror}") from None
    except tomllib.TOMLDecodeError as error:
        raise ConfigError(f"{path}: {error}") from None
    return parse(document, path, extras)
