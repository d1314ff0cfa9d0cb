"""Ctrl-C as a request to stop that long runs take at points of their choosing."""

import os
import select
import signal
import time

from .errors import Interrupted


class Stop:
    """Ctrl-C as a request to stop, taken between exchanges.

    SIGINT sets a flag instead of raising at an arbitrary point, so that a
    row being written, a table being drawn or an exchange in progress is
    finished or dropped whole. The wakeup pipe cuts a wait short.
    """

    def __init__(self):
        self.requested = False
        self._signals = 0
        self._read, self._write = os.pipe()
        os.set_blocking(self._read, False)
        os.set_blocking(self._write, False)

    def install(self):
        signal.signal(signal.SIGINT, self._handler)
        signal.set_wakeup_fd(self._write, warn_on_full_buffer=False)

    def _handler(self, signum, frame):
        self.requested = True
        self._signals += 1
        # A second Ctrl-C does not wait for the clean end.
        if self._signals > 1:
            raise KeyboardInterrupt

    def _drain(self):
        # The wakeup pipe is written at the moment the signal arrives, before
        # the Python handler has had its turn.
        try:
            if signal.SIGINT in os.read(self._read, 512):
                self.requested = True
        except BlockingIOError:
            pass

    def check(self):
        self._drain()
        if self.requested:
            raise Interrupted

    def wait(self, seconds):
        """Sleeps for seconds; raises Interrupted when Ctrl-C came first or meanwhile."""
        self.check()
        deadline = time.monotonic() + seconds
        while (left := deadline - time.monotonic()) > 0:
            select.select([self._read], [], [], left)
            self.check()


STOP = Stop()
