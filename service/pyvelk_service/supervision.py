"""The device's supervision: its state (open, unavailable and why), its
loss after a fatal error or a hang-up, and its reopening every second."""

from __future__ import annotations

import asyncio
import contextlib
import time
from collections.abc import Callable

from . import events, logs
from .device import Device, describe_open_failure
from .devicelock import DeviceInUse
from .metrics import Metrics

REOPEN_INTERVAL_S = 1.0


class Supervisor:
    """Keeps the device's state and opens the device again once lost.

    line_busy says whether the line process still owes answers: those come
    before a reopening."""

    def __init__(self, device: Device, hub: events.EventHub, metrics: Metrics,
                 line_busy: Callable[[], bool]) -> None:
        self.device = device
        self._device_log = logs.DeviceLog(device.path)
        self._events = hub
        self._metrics = metrics
        self._line_busy = line_busy
        self.state = events.DeviceState("closed", time.time(), None)

    def open(self) -> None:
        """Opens the device; raises what the open raised (DeviceInUse among them)."""
        self.device.open()
        self._set_state("open", None)

    def _set_state(self, state: str, reason: str | None) -> None:
        self.state = events.DeviceState(state, time.time(), reason)
        self._events.publish(self.state)

    def lose_device(self, reason: str) -> None:
        if not self.device.is_open:
            return
        self.device.close()
        if self.device.line.process.is_alive():
            # A line process on its way out may have closed its end already.
            with contextlib.suppress(OSError):
                self.device.line.send(("close",))
        self._metrics.device_losses.inc()
        self._set_state("unavailable", reason)
        self._device_log.lost(reason)

    async def run(self) -> None:
        """Every second: notice a hang-up on an idle device, or open it again."""
        while True:
            await asyncio.sleep(REOPEN_INTERVAL_S)
            if self.device.is_open:
                if self.device.hung_up():
                    self.lose_device("the device hung up")
                continue
            if self._line_busy():
                continue        # the line process's answers come first
            try:
                self.device.open()
            except (OSError, EOFError, RuntimeError, DeviceInUse) as error:
                # EOFError: the line process died while opening; its reader
                # starts the next one.
                reason = describe_open_failure(error)
                self._device_log.reopen_failed(reason)
                if reason != self.state.reason:
                    self._set_state("unavailable", reason)
            else:
                self._set_state("open", None)
                self._device_log.back()
