"""The ``[mqtt]`` table of the service's config file, checked.

    [mqtt]
    broker = "mqtts://broker.example.net"   # mqtt:// (port 1883) or mqtts:// (8883)
    bus = "boiler-room"          # default: the device file's name (ttyUSB0)
    base = "site1/boiler-room"   # default: pyvelk/<bus>
    client_id = "pyvelk-boiler-room"   # default: pyvelk-<bus>; keep it unique
    username = "pyvelk"
    password_file = "/etc/pyvelk/mqtt-password"   # not readable by every user
    ca_file = "/etc/pyvelk/mqtt-ca.pem"   # mqtts: default the system's CAs
    cert_file = "/etc/pyvelk/mqtt-client.pem"    # a client certificate, with
    key_file = "/etc/pyvelk/mqtt-client.key"     # its key
    qos = 1                      # of the values and the status: 0, 1 or 2
    keepalive = 30               # seconds
    session_expiry = 600         # seconds the broker keeps sets for a service away
    reconnect_min = 1            # backoff between attempts, doubling up to
    reconnect_max = 30           # this many seconds
    discovery = false            # Home Assistant discovery messages
    discovery_prefix = "homeassistant"
    device_class = { humidity = "humidity" }   # by value or write name; see below

    [[mqtt.write]]               # the only commands a set may carry out
    name = "setpoint"            # BASE/setpoint/set
    address = 0x07
    command = 0x21
    kind = "word"                # simple, byte or word (as `pyvelk send --as`)
    min = 5.0                    # allowed range, in the unit shown (after scale);
    max = 30.0                   # required for byte and word
    scale = 0.1                  # optional: the module gets value / scale
    unit = "°C"                  # optional

Names are as a polled value's (letters, digits, '_', '.', '-'), so that each
is one topic level.

Home Assistant's device class of an entity follows from its unit where the
unit names one quantity (°C, °F and K a temperature, V a voltage, A a
current, W a power, kWh an energy, Pa, hPa and bar a pressure; see
``discovery.UNIT_DEVICE_CLASSES``). A percentage may be a humidity, a battery's
charge, a valve's opening...: it gets a device class only when
``device_class`` states one for that name, which also overrides the one a
unit implies. The password is read from its file once, at start, and
never written anywhere.
"""

from __future__ import annotations

import dataclasses
import math
import os
import re
import stat
import urllib.parse

# The service's own config checks, so that both tables word their refusals alike.
from ..config import ConfigError, _integer, _string

_NAME = re.compile(r"^[A-Za-z0-9_.-]{1,64}$")
# Topic levels may hold anything but the wildcards; a base is kept to what a
# person can type in a subscription without quoting.
_BASE = re.compile(r"^[A-Za-z0-9_.-]+(/[A-Za-z0-9_.-]+)*$")
_TOPIC_CHARACTERS = re.compile(r"[^A-Za-z0-9_.-]")
_DEVICE_CLASS = re.compile(r"^[a-z][a-z0-9_]{0,63}$")

# How a write's kind reaches the line, and the raw range of its argument.
WRITE_KINDS = {"simple": ("sendSimpleCommand", None), "byte": ("sendByteCommand", (0, 0xFF)),
               "word": ("sendWordCommand", (0, 0xFFFF))}
# Names under BASE that the bridge itself publishes.
RESERVED_NAMES = {"status"}
DEFAULT_PORTS = {"mqtt": 1883, "mqtts": 8883}


@dataclasses.dataclass(frozen=True)
class DeclaredWrite:
    name: str
    address: int
    command: int
    kind: str
    minimum: float | None = None       # in the unit shown; None for simple
    maximum: float | None = None
    scale: float | None = None
    unit: str | None = None

    @property
    def operation(self) -> str:
        return WRITE_KINDS[self.kind][0]

    def raw(self, value: float) -> int:
        """The argument the module gets for value; raises ValueError naming the range."""
        if not self.minimum <= value <= self.maximum:
            raise ValueError(f"{value:g} is out of range {self.minimum:g}..{self.maximum:g}")
        scaled = value / self.scale if self.scale is not None else value
        raw = round(scaled)
        # A value between two steps of the scale is refused rather than rounded.
        if abs(scaled - raw) > 1e-6 * max(1.0, abs(scaled)):
            step = self.scale if self.scale is not None else 1
            raise ValueError(f"{value:g} is not a multiple of the step {step:g}")
        low, high = WRITE_KINDS[self.kind][1]
        if not low <= raw <= high:
            raise ValueError(f"{value:g} gives {raw}, beyond what a {self.kind} carries ({low}..{high})")
        return raw


@dataclasses.dataclass(frozen=True)
class MqttSettings:
    host: str
    port: int
    tls: bool
    bus: str
    base: str
    client_id: str
    username: str | None = None
    password: str | None = dataclasses.field(default=None, repr=False)
    ca_file: str | None = None
    cert_file: str | None = None
    key_file: str | None = None
    qos: int = 1
    keepalive: int = 30
    session_expiry: int = 600
    reconnect_min: int = 1
    reconnect_max: int = 30
    discovery: bool = False
    discovery_prefix: str = "homeassistant"
    device_classes: dict[str, str] = dataclasses.field(default_factory=dict)
    writes: dict[str, DeclaredWrite] = dataclasses.field(default_factory=dict)

    @property
    def url(self) -> str:
        """The broker's URL, for messages (never with the credentials)."""
        return f"{'mqtts' if self.tls else 'mqtt'}://{self.host}:{self.port}"


def topic_level(text: str) -> str:
    """text made fit for one topic level (a device file's name, say)."""
    return _TOPIC_CHARACTERS.sub("_", text).strip("_") or "bus"


def _number(where, key, value):
    if type(value) not in (int, float) or not math.isfinite(value):
        raise ConfigError(f"{where}: {key} = {value!r}; allowed: a number")
    return float(value)


def _readable_file(where, key, path):
    _string(where, key, path)
    if not os.path.isfile(path):
        raise ConfigError(f"{where}: {key} = {path!r}: no such file")
    return path


def read_password(where: str, path: str) -> str:
    try:
        status = os.stat(path)
        with open(path, encoding="utf-8") as file:
            password = file.read().rstrip("\r\n")
    except OSError as error:
        raise ConfigError(f"{where}: password_file {path}: {error.strerror}") from None
    if status.st_mode & stat.S_IROTH:
        raise ConfigError(f"{where}: password_file {path}: readable by every user; chmod o-r it")
    if not password:
        raise ConfigError(f"{where}: password_file {path}: the file is empty")
    return password


def _write(where, table) -> DeclaredWrite:
    if not isinstance(table, dict):
        raise ConfigError(f"{where}: must be a table")
    known = {"name", "address", "command", "kind", "min", "max", "scale", "unit"}
    for key in table:
        if key not in known:
            raise ConfigError(f"{where}: unknown key {key!r}; allowed: {', '.join(sorted(known))}")
    for key in ("name", "address", "command", "kind"):
        if key not in table:
            raise ConfigError(f"{where}: {key} is missing")
    name = _string(where, "name", table["name"])
    if not _NAME.match(name) or name in RESERVED_NAMES:
        raise ConfigError(f"{where}: name = {name!r}; allowed: 1 to 64 letters, digits, '_', '.', '-', "
                          f"other than {', '.join(sorted(RESERVED_NAMES))}")
    kind = table["kind"]
    if kind not in WRITE_KINDS:
        raise ConfigError(f"{where}: kind = {kind!r}; allowed: {', '.join(WRITE_KINDS)}")
    address = _integer(where, "address", table["address"], 0, 255)
    command = _integer(where, "command", table["command"], 0, 255)
    unit = table.get("unit")
    if unit is not None and not isinstance(unit, str):
        raise ConfigError(f"{where}: unit = {unit!r}; allowed: a string")
    if kind == "simple":
        for key in ("min", "max", "scale"):
            if key in table:
                raise ConfigError(f"{where}: {key} is for byte and word; a simple command carries no value")
        return DeclaredWrite(name, address, command, kind, unit=unit)
    for key in ("min", "max"):
        if key not in table:
            raise ConfigError(f"{where}: {key} is missing; a {kind} write needs its allowed range")
    minimum, maximum = _number(where, "min", table["min"]), _number(where, "max", table["max"])
    if minimum > maximum:
        raise ConfigError(f"{where}: min {minimum:g} is above max {maximum:g}")
    scale = table.get("scale")
    if scale is not None:
        scale = _number(where, "scale", scale)
        if scale <= 0:
            raise ConfigError(f"{where}: scale = {scale!r}; allowed: a number above 0")
    write = DeclaredWrite(name, address, command, kind, minimum, maximum, scale, unit)
    low, high = WRITE_KINDS[kind][1]
    for bound in (minimum, maximum):
        raw = bound / scale if scale is not None else bound
        if not low <= raw <= high:
            raise ConfigError(f"{where}: the range {minimum:g}..{maximum:g} goes beyond what a {kind} "
                              f"carries ({low}..{high} before scale)")
    return write


def _device_classes(where, table, names) -> dict[str, str]:
    if not isinstance(table, dict):
        raise ConfigError(f"{where}: device_class = {table!r}; allowed: a table of value or write names, "
                          "e.g. device_class = { humidity = \"humidity\" }")
    for name, device_class in table.items():
        if name not in names:
            raise ConfigError(f"{where}: device_class names {name!r}, which is no polled value or declared write")
        if not isinstance(device_class, str) or not _DEVICE_CLASS.match(device_class):
            raise ConfigError(f"{where}: device_class.{name} = {device_class!r}; allowed: a Home Assistant "
                              "device class, e.g. \"humidity\"")
    return dict(table)


def parse(section: dict, device: str, value_names=(), source: str = "[mqtt]") -> MqttSettings:
    """MqttSettings from the [mqtt] table; raises ConfigError naming the key."""
    where = source
    known = {"broker", "bus", "base", "client_id", "username", "password_file", "ca_file", "cert_file",
             "key_file", "qos", "keepalive", "session_expiry", "reconnect_min", "reconnect_max",
             "discovery", "discovery_prefix", "device_class", "write"}
    for key in section:
        if key not in known:
            raise ConfigError(f"{where}: unknown key {key!r}; allowed: {', '.join(sorted(known))}")
    if "broker" not in section:
        raise ConfigError(f"{where}: broker is missing; give e.g. broker = \"mqtt://127.0.0.1\"")
    broker = _string(where, "broker", section["broker"])
    url = urllib.parse.urlsplit(broker)
    if url.scheme not in DEFAULT_PORTS or not url.hostname or url.path not in ("", "/") or url.query:
        raise ConfigError(f"{where}: broker = {broker!r}; allowed: mqtt://HOST[:PORT] or mqtts://HOST[:PORT]")
    if url.username or url.password:
        raise ConfigError(f"{where}: broker: give no credentials in the URL; use username and password_file")
    try:
        port = url.port or DEFAULT_PORTS[url.scheme]
    except ValueError:
        raise ConfigError(f"{where}: broker = {broker!r}: the port is not a number 1..65535") from None
    tls = url.scheme == "mqtts"

    if "bus" in section:
        bus = section["bus"]
        if not isinstance(bus, str) or not _NAME.match(bus):
            raise ConfigError(f"{where}: bus = {bus!r}; allowed: 1 to 64 letters, digits, '_', '.', '-'")
    else:
        # A /dev/serial/by-id/ name may be long; it is still one topic level.
        bus = topic_level(os.path.basename(device))
    base = section.get("base", f"pyvelk/{bus}")
    if not isinstance(base, str) or not _BASE.match(base):
        raise ConfigError(f"{where}: base = {base!r}; allowed: topic levels of letters, digits, '_', '.', "
                          "'-' joined by '/', no wildcards, no leading or trailing '/'")
    client_id = _string(where, "client_id", section.get("client_id", f"pyvelk-{bus}"))
    if len(client_id.encode()) > 65535:
        raise ConfigError(f"{where}: client_id is too long")

    username = section.get("username")
    if username is not None:
        _string(where, "username", username)
    password = None
    if "password_file" in section:
        if username is None:
            raise ConfigError(f"{where}: password_file needs a username")
        password = read_password(where, _string(where, "password_file", section["password_file"]))

    files = {}
    for key in ("ca_file", "cert_file", "key_file"):
        if key in section:
            if not tls:
                raise ConfigError(f"{where}: {key} is for a mqtts:// broker")
            files[key] = _readable_file(where, key, section[key])
    if "key_file" in files and "cert_file" not in files:
        raise ConfigError(f"{where}: key_file needs its cert_file")

    discovery = section.get("discovery", False)
    if type(discovery) is not bool:
        raise ConfigError(f"{where}: discovery = {discovery!r}; allowed: true or false")
    prefix = section.get("discovery_prefix", "homeassistant")
    if not isinstance(prefix, str) or not _BASE.match(prefix):
        raise ConfigError(f"{where}: discovery_prefix = {prefix!r}; allowed: topic levels without wildcards")

    writes_table = section.get("write", [])
    if not isinstance(writes_table, list):
        raise ConfigError(f"{where}: write must be an array of tables ([[mqtt.write]])")
    writes: dict[str, DeclaredWrite] = {}
    for number, table in enumerate(writes_table):
        write = _write(f"{where}: write #{number + 1}", table)
        if write.name in writes:
            raise ConfigError(f"{where}: write name {write.name!r} is given twice")
        writes[write.name] = write
    device_classes = _device_classes(where, section.get("device_class", {}), set(writes) | set(value_names))
    for name in value_names:
        if name in RESERVED_NAMES:
            raise ConfigError(f"{where}: a polled value named {name!r} would take the topic {base}/{name}, "
                              "which the bridge keeps for its own; rename the value")

    reconnect_min = _integer(where, "reconnect_min", section.get("reconnect_min", 1), 1, 3600)
    reconnect_max = _integer(where, "reconnect_max", section.get("reconnect_max", 30), 1, 3600)
    if reconnect_min > reconnect_max:
        raise ConfigError(f"{where}: reconnect_min {reconnect_min} is above reconnect_max {reconnect_max}")
    return MqttSettings(
        host=url.hostname, port=port, tls=tls, bus=bus, base=base, client_id=client_id,
        username=username, password=password, **files,
        qos=_integer(where, "qos", section.get("qos", 1), 0, 2),
        keepalive=_integer(where, "keepalive", section.get("keepalive", 30), 5, 3600),
        session_expiry=_integer(where, "session_expiry", section.get("session_expiry", 600), 0, 0xFFFFFFFE),
        reconnect_min=reconnect_min, reconnect_max=reconnect_max,
        discovery=discovery, discovery_prefix=prefix, device_classes=device_classes, writes=writes)
