"""The bus service's web page: ``pyvelk serve`` serves it at ``/``.

An extra of the service (the entry point ``web`` in the group
``pyvelk_service.extras``; ``pip install 'pyvelk[web]'``). It adds:

- ``GET /`` the page, and its files under ``/web/static/``; the chart
  library is Chart.js, vendored from Debian's libjs-chart.js (see
  ``static/vendor/chartjs/README.md``). These, and ``/web/signals.json``
  (what each signal means), carry no bus data and are served without the
  token, so that the page can load and ask for it.
- ``WS /web/live`` what the page shows as it changes: a ``hello`` with the
  service's health, every polled value with its history, the last exchanges
  and the scan; then batches of value updates, log entries, device states
  and health, and the scan's progress (``pyvelk_service.web.live``).
- ``POST /web/scan`` ``{"first": 0, "last": 255}`` starts a scan of those
  addresses (409 while one runs), ``POST /web/scan/cancel`` stops it,
  ``GET /web/scan`` its state.

The page makes its exchanges through the service's own API (``POST
/v1/{operation}``), with the token when the service has one. The service
refuses its WebSocket and its requests to a page of another origin, as
every other route's (``pyvelk_service.api.OriginGuard``), and sends with the
page a Content-Security-Policy that lets it load from and connect to the
service alone and be framed by no one.

Its config section, optional::

    [web]
    enabled = false      # serve no page (default true)
"""

from __future__ import annotations

import asyncio
import contextlib
import json
import os
from pathlib import Path
from typing import Annotated

import pydantic
from fastapi import APIRouter, FastAPI, WebSocket, WebSocketDisconnect
from fastapi.responses import FileResponse, JSONResponse
from fastapi.staticfiles import StaticFiles

from ..core import Service
from ..server import Refused
from . import signals
from .live import LOG_PER_BATCH, Broadcaster, Page, Scanner, ScanBusy

name = "web"

STATIC = Path(__file__).with_name("static")
STATIC_PREFIX = "/web/static"

Address = Annotated[int, pydantic.Field(ge=0, le=0xFF)]


class ScanRequest(pydantic.BaseModel):
    model_config = pydantic.ConfigDict(extra="forbid", strict=True)
    first: Address = 0
    last: Address = 0xFF


def _enabled(section: dict | None) -> bool:
    # Refused, as the service refuses its own config's faults: its command
    # line says so in one line and exits 2.
    section = section or {}
    for key, value in section.items():
        if key != "enabled":
            raise Refused(f"the config's [web]: unknown key {key!r}; allowed: enabled")
        if not isinstance(value, bool):
            raise Refused(f"the config's [web]: enabled = {value!r}; allowed: true or false")
    return section.get("enabled", True)


def _static_paths() -> set[str]:
    paths = set()
    for folder, _, files in os.walk(STATIC):
        for file in files:
            relative = Path(folder, file).relative_to(STATIC).as_posix()
            paths.add(f"{STATIC_PREFIX}/{relative}")
    return paths


def install(service: Service, app: FastAPI, section: dict | None) -> None:
    if not _enabled(section):
        return
    broadcaster = Broadcaster(service)
    scanner = Scanner(service, broadcaster)
    service.add_task(broadcaster.run)
    service.add_task(scanner.run)
    app.state.web = broadcaster
    public = getattr(app.state, "public_paths", set())
    public |= {"/", "/web/signals.json"} | _static_paths()
    app.state.public_paths = public
    app.include_router(_router(service, broadcaster, scanner))
    app.mount(STATIC_PREFIX, StaticFiles(directory=STATIC), name="web-static")


def _router(service: Service, broadcaster: Broadcaster, scanner: Scanner) -> APIRouter:
    router = APIRouter(include_in_schema=False)

    @router.get("/")
    async def page() -> FileResponse:
        return FileResponse(STATIC / "index.html", headers={"Cache-Control": "no-cache"})

    @router.get("/web/signals.json")
    async def signal_table() -> dict:
        return signals.table()

    @router.get("/web/scan")
    async def scan_state() -> dict:
        return scanner.state

    @router.post("/web/scan", status_code=202)
    async def scan(request: ScanRequest):
        if request.first > request.last:
            return JSONResponse({"detail": f"first 0x{request.first:02x} lies above last "
                                 f"0x{request.last:02x}: give the lower address first"}, status_code=422)
        try:
            return scanner.start(request.first, request.last)
        except ScanBusy as busy:
            return JSONResponse({"detail": str(busy)}, status_code=409)

    @router.post("/web/scan/cancel")
    async def cancel_scan() -> dict:
        return scanner.cancel()

    @router.websocket("/web/live")
    async def live(websocket: WebSocket) -> None:
        await websocket.accept()
        page = Page(websocket.send_text)
        # Added before the snapshot is taken, so that nothing falls between
        # the two; the page drops what it already has.
        broadcaster.add(page)
        try:
            await websocket.send_text(json.dumps({"hello": _hello(service, broadcaster, scanner)}))
            await _serve_page(websocket, page)
        except (WebSocketDisconnect, RuntimeError):
            pass
        finally:
            broadcaster.remove(page)

    return router


def _hello(service: Service, broadcaster: Broadcaster, scanner: Scanner) -> dict:
    return {"health": broadcaster.health(), "history": service.config.history,
            "values": [record.as_json(with_history=True) for record in service.values.values()],
            "log": [entry.as_json() for entry in list(service.log)[-LOG_PER_BATCH:]],
            "scan": scanner.state}


async def _serve_page(websocket: WebSocket, page: Page) -> None:
    async def until_closed() -> None:
        while True:
            message = await websocket.receive()
            if message["type"] == "websocket.disconnect":
                return

    sender = asyncio.create_task(page.run())
    reader = asyncio.create_task(until_closed())
    try:
        await asyncio.wait({sender, reader}, return_when=asyncio.FIRST_COMPLETED)
    finally:
        sender.cancel()
        reader.cancel()
        await asyncio.gather(sender, reader, return_exceptions=True)
    if page.stuck:
        with contextlib.suppress(RuntimeError):
            await websocket.close(code=1013, reason="the page fell behind; load it again")
