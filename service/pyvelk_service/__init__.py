"""The bus service: one process owns a bus device and serves its exchanges to
every program and machine that shares the line.

Run it with ``pyvelk serve DEVICE`` or ``python -m pyvelk_service DEVICE``
(``pyvelk_service.server``); reach it with ``pyvelk_service.connect(url)``
(``pyvelk_service.client``), which has the nine operations of
``pyvelk.RS485``, or over HTTP and WebSocket (``pyvelk_service.api``).

For an extra that builds on the service (a web page, an MQTT bridge), the
internal interfaces are:

- ``pyvelk_service.server``: how an extra is found (the entry-point group
  ``pyvelk_service.extras``) and installed: ``install(service, app,
  section)`` mounts routes on the FastAPI app and starts tasks with
  ``service.add_task``.
- ``pyvelk_service.core``: the ``Service``: ``await service.exchange(...)``
  runs an exchange in its turn; ``service.values`` (latest reading and
  history of each polled value), ``service.log`` (the last exchanges),
  ``service.state`` (the device's state), ``service.info()``.
- ``pyvelk_service.events``: ``service.events.subscribe("value", "log",
  "state")`` for value updates, exchange-log entries and device-state
  changes as they happen.
- ``pyvelk_service.config``: the TOML config; an extra's own table
  (``[mqtt]``, ``[web]``) arrives as ``service.config.sections[NAME]``.
- ``pyvelk_service.api``: ``create_app(service, token, extras)``, the app
  factory, and the JSON the API and the WebSocket carry.

The service's dependencies are the ``service`` extra: ``pip install
'pyvelk[service]'``; ``import pyvelk`` needs none of them.
"""

import importlib.metadata

try:
    __version__ = importlib.metadata.version("pyvelk")
except importlib.metadata.PackageNotFoundError:
    __version__ = "0"


def connect(url: str, **options):
    """A client of the service at url with the nine operations of pyvelk.RS485.

    See pyvelk_service.client.connect for the options (token, token_file,
    timeout, name)."""
    from .client import connect as _connect

    return _connect(url, **options)


def main(argv=None) -> int:
    """Runs the service from a command line (without the program's name)."""
    from .server import main as _main

    return _main(argv)
