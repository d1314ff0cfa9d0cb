"""What the open pages are told as it happens, and the scan a page starts.

``Broadcaster`` takes the service's events (values, exchange log, device
state) while at least one page is open, and sends them to every page in
batches: a value or a state goes out at once, or at most
``BATCH_INTERVAL_S`` after the batch before, with whatever came meanwhile;
log entries alone go at most every ``LOG_INTERVAL_S``. Each batch is
encoded once for all pages and keeps only the last ``LOG_PER_BATCH`` log
entries (a page shows no more), so a client asking in a tight loop costs
the service and the pages a few messages a second, not one per exchange.
Once a second the batch carries the service's health (device state,
exchanges per second, queue length, and the service's clock, by which the
page tells how long ago a value was read even when its own clock is off);
a page that hears nothing for a few seconds takes the service for gone.

``Scanner`` probes a range of addresses, one exchange at a time in the
line's turn (client "web:scan"), and tells the pages its progress; one scan
runs at a time, shared by every page, and any page may cancel it.
"""

from __future__ import annotations

import asyncio
import contextlib
import json
import time

import pyvelk

from ..core import DeviceUnavailable, Service
from .signals import SIGNAL_MESSAGES

BATCH_INTERVAL_S = 0.02
LOG_INTERVAL_S = 0.25
SETTLE_S = 0.001
HEALTH_INTERVAL_S = 1.0
LOG_PER_BATCH = 200
# Batches a page may have waiting to be sent before it counts as stuck.
PAGE_BACKLOG = 200

# The scan's probe, as the pyvelk tool's: the command byte 0xFF with three
# argument bytes. No request of the command set has this layout, so a module
# answers it with a signal (ACN, most often) and does nothing.
PROBE_COMMAND = 0xFF
PROBE_ARGUMENTS = bytes(3)
SCAN_CLIENT = "web:scan"
# At most this many progress messages a second while a scan runs.
SCAN_PROGRESS_INTERVAL_S = 0.1


def probe_request(address: int) -> bytes:
    return bytes([address, PROBE_COMMAND]) + PROBE_ARGUMENTS


class Page:
    """One open page: its messages waiting, sent in order by its own task."""

    def __init__(self, send) -> None:
        self._send = send
        self._waiting: asyncio.Queue[str | None] = asyncio.Queue(PAGE_BACKLOG)
        self.stuck = False

    def offer(self, text: str) -> None:
        if self.stuck:
            return
        try:
            self._waiting.put_nowait(text)
        except asyncio.QueueFull:
            # A page that cannot keep up is closed; it reconnects and loads afresh.
            self.stuck = True
            while not self._waiting.empty():
                self._waiting.get_nowait()
            self.close()

    def close(self) -> None:
        """Ends run() once what waits before it is sent."""
        with contextlib.suppress(asyncio.QueueFull):
            self._waiting.put_nowait(None)

    async def run(self) -> None:
        while (text := await self._waiting.get()) is not None:
            await self._send(text)


class Broadcaster:
    def __init__(self, service: Service) -> None:
        self.service = service
        self.pages: set[Page] = set()
        self._someone = asyncio.Event()
        self._health_at = 0.0
        self._sent_at = 0.0
        self._exchanges_at = (time.monotonic(), 0)
        self.exchange_rate = 0.0

    def add(self, page: Page) -> None:
        self.pages.add(page)
        self._someone.set()

    def remove(self, page: Page) -> None:
        self.pages.discard(page)
        page.close()

    def publish(self, message: dict) -> None:
        """Sends message to every open page."""
        if not self.pages:
            return
        text = json.dumps(message)
        for page in tuple(self.pages):
            page.offer(text)

    def health(self) -> dict:
        info = self.service.info()
        now = time.monotonic()
        then, count = self._exchanges_at
        if now - then >= HEALTH_INTERVAL_S / 5:
            self.exchange_rate = (info["exchanges"] - count) / (now - then)
            self._exchanges_at = (now, info["exchanges"])
        return {"version": info["version"], "device": info["device"], "rate": info["rate"],
                "state": info["state"], "queue": info["queue"], "exchanges": info["exchanges"],
                "exchanges_per_s": round(self.exchange_rate, 1), "time": round(time.time(), 3)}

    async def run(self) -> None:
        """The service task: subscribed only while a page is open."""
        while True:
            await self._someone.wait()
            with self.service.events.subscribe(limit=100_000) as subscription:
                while self.pages:
                    await self._one_batch(subscription)
            self._someone.clear()

    async def _one_batch(self, subscription) -> None:
        events = []
        with contextlib.suppress(TimeoutError):
            events.append(await asyncio.wait_for(subscription.get(), HEALTH_INTERVAL_S))
            # An exchange's log entry comes just before the value its poll
            # stores: a moment's wait lets both go in one batch.
            await asyncio.sleep(SETTLE_S)
        events += subscription.drain()
        # Log entries alone wait for their turn, or for a value to go with.
        loop = asyncio.get_running_loop()
        log_due = self._sent_at + LOG_INTERVAL_S
        news = _news(events)
        while events and not news and loop.time() < log_due:
            more = []
            with contextlib.suppress(TimeoutError):
                more.append(await asyncio.wait_for(subscription.get(), log_due - loop.time()))
                await asyncio.sleep(SETTLE_S)
            more += subscription.drain()
            news = _news(more)
            events += more
        batch: dict = {"values": [], "log": [], "states": []}
        logged = 0
        for event in events:
            if event.kind == "value":
                batch["values"].append(event.as_json())
            elif event.kind == "state":
                batch["states"].append(event.as_json())
            else:
                logged += 1
        if logged:
            recent = [event for event in events if event.kind == "log"][-LOG_PER_BATCH:]
            batch["log"] = [event.as_json() for event in recent]
            batch["log_skipped"] = logged - len(recent)
        now = time.monotonic()
        if now - self._health_at >= HEALTH_INTERVAL_S or batch["states"]:
            self._health_at = now
            batch["health"] = self.health()
        if events or "health" in batch:
            self.publish({"batch": batch})
            self._sent_at = asyncio.get_running_loop().time()
        # What happens meanwhile goes in the next batch.
        await asyncio.sleep(BATCH_INTERVAL_S)


def _news(events) -> bool:
    """Whether events hold more than log entries."""
    return any(event.kind != "log" for event in events)


class ScanBusy(Exception):
    pass


class Scanner:
    def __init__(self, service: Service, broadcaster: Broadcaster) -> None:
        self.service = service
        self.broadcaster = broadcaster
        self.state: dict = {"running": False, "first": None, "last": None, "scanned": 0, "total": 0,
                            "found": [], "cancelled": False, "error": None, "started": None,
                            "finished": None}
        self._requests: asyncio.Queue[tuple[int, int]] = asyncio.Queue()

    def start(self, first: int, last: int) -> dict:
        if self.state["running"]:
            raise ScanBusy(f"a scan of 0x{self.state['first']:02x}..0x{self.state['last']:02x} "
                           f"is running: cancel it first")
        self.state = {"running": True, "first": first, "last": last, "scanned": 0,
                      "total": last - first + 1, "found": [], "cancelled": False, "error": None,
                      "started": time.time(), "finished": None}
        self._requests.put_nowait((first, last))
        self._tell()
        return self.state

    def cancel(self) -> dict:
        if self.state["running"]:
            self.state["cancelled"] = True
        return self.state

    async def run(self) -> None:
        """The service task that makes the scans asked for."""
        while True:
            first, last = await self._requests.get()
            await self._scan(first, last)

    def _tell(self) -> None:
        self.broadcaster.publish({"scan": self.state})

    async def _scan(self, first: int, last: int) -> None:
        told = time.monotonic()
        try:
            for address in range(first, last + 1):
                if self.state["cancelled"]:
                    break
                found = await self._probe(address)
                self.state["scanned"] += 1
                if found:
                    self.state["found"].append(found)
                now = time.monotonic()
                if found or now - told >= SCAN_PROGRESS_INTERVAL_S:
                    told = now
                    self._tell()
        except DeviceUnavailable as error:
            self.state["error"] = str(error)
        finally:
            self.state["running"] = False
            self.state["finished"] = time.time()
            self._tell()

    async def _probe(self, address: int) -> dict | None:
        """What the address answered, or None for silence (DSC)."""
        try:
            reply = await self.service.exchange("askRaw", probe_request(address), client=SCAN_CLIENT)
        except pyvelk.ErrSignal as error:
            signal = str(error)
            if signal == "DSC":
                return None
            return {"address": address, "signal": signal, "message": SIGNAL_MESSAGES.get(signal, "")}
        except DeviceUnavailable:
            raise
        except (pyvelk.ErrFatal, pyvelk.ErrDriver, ValueError, RuntimeError) as error:
            return {"address": address, "error": f"{type(error).__name__}: {error}"}
        return {"address": address, "answer": reply.hex()}
