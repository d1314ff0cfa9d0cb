"""What the emulator tells of its exchanges: the trace lines, written from a
thread of their own, the `ExchangeRecord` of each exchange for the
transcript, and the copier that brings the bus process's trace to the test
process's stdout."""

import dataclasses
import os
import queue
import select
import sys
import threading
import time

from .wire import terminal_safe

# Trace lines held for a reader that has fallen behind; beyond that they are
# dropped and counted, so that a paused reader never stalls the answers.
TRACE_QUEUE_LINES = 1000


class Trace:
    """Writes trace lines to a file descriptor from a thread of its own.

    The serving loop only queues a line; when the reader has stopped reading
    (a paused pager, a full pipe) the queue fills and further lines are
    dropped and counted, and the count is written as soon as there is room.
    """

    def __init__(self, fd=1, capacity=TRACE_QUEUE_LINES):
        self.fd = fd
        self.lines = queue.Queue(capacity)
        self.dropped = 0
        self.thread = threading.Thread(target=self._write_lines, name="pyvelk-trace", daemon=True)
        self.thread.start()

    def __call__(self, line):
        if self.dropped and not self._put(self._dropped_note()):
            self.dropped += 1
            return
        self.dropped = 0
        if not self._put(line):
            self.dropped += 1

    def _dropped_note(self):
        return f"({self.dropped} trace lines dropped: the trace was not read in time)"

    def _put(self, line):
        try:
            self.lines.put_nowait(line)
        except queue.Full:
            return False
        return True

    def _write_lines(self):
        while (line := self.lines.get()) is not None:
            data = (terminal_safe(line) + "\n").encode()
            try:
                while data:
                    data = data[os.write(self.fd, data):]
            except OSError:
                # Nobody will read the trace again (a closed pipe); the
                # lines that follow fill the queue and are dropped.
                return
            finally:
                self.lines.task_done()

    def flush(self, timeout=0.5):
        """Waits (at most timeout) until the lines queued so far are written."""
        deadline = time.monotonic() + timeout
        with self.lines.all_tasks_done:
            while self.lines.unfinished_tasks and time.monotonic() < deadline:
                self.lines.all_tasks_done.wait(max(0.0, deadline - time.monotonic()))

    def close(self, timeout=1.0):
        """Writes what is queued, waiting at most timeout for a slow reader."""
        if self.dropped:
            self._put(self._dropped_note())
        self._put(None)
        self.thread.join(timeout)


@dataclasses.dataclass(frozen=True)
class ExchangeRecord:
    """One exchange as the bus saw it, for `Bus.exchanges`.

    number: its place among all requests the bus has read (from 1).
    address, command: the request's first two bytes (None for a broken request).
    argument: a send's argument (an int) or a data block (bytes), else None.
    result: what the module answered, before any fault spoilt how it
    travelled: a value, or a `Signal` (None if its handler raised).
    fault: the `Fault` that was made, or None; scripted: whether the answer
    came from `Bus.script` rather than from the module.
    request: the frame as it arrived; answer: the bytes meant to go out.
    note: the trace's description; error: the traceback of a handler that raised.
    arrived: when the request was read, on the clock of `time.monotonic()`
    (the same in every process of the machine); sent: seconds after that at
    which each write went out; unsent: why (some of) the answer did not go
    out, or None.
    """

    number: int
    address: int | None
    command: int | None
    argument: object
    result: object
    fault: object
    scripted: bool
    request: bytes
    answer: bytes
    note: str
    error: str | None
    arrived: float
    sent: tuple
    unsent: str | None


class TraceCopier:
    """Copies the bus process's trace lines to this process's stdout as they
    come, so that each line lands where stdout goes at that moment (under
    pytest, the output of the test that is running)."""

    def __init__(self, reader):
        self.reader = reader
        self.lock = threading.Lock()
        self.pending = b""
        self.closed = False
        self.thread = threading.Thread(target=self._copy, name="pyvelk-trace-copier", daemon=True)
        self.thread.start()

    @classmethod
    def open(cls, context):
        """The copier, and the end of its pipe for the bus process."""
        reader, writer = context.Pipe(duplex=False)
        os.set_blocking(reader.fileno(), False)
        return cls(reader), writer

    def _copy(self):
        while not self.closed:
            try:
                ready, _, _ = select.select([self.reader.fileno()], [], [], 0.1)
            except (OSError, ValueError):
                return
            if ready and not self.drain():
                return

    def drain(self):
        """Copies what has come; False once the bus process has closed its end."""
        with self.lock:
            while True:
                try:
                    data = os.read(self.reader.fileno(), 65536)
                except BlockingIOError:
                    return True
                except (OSError, ValueError):
                    return False
                if not data:
                    self._write(self.pending)
                    self.pending = b""
                    return False
                lines, _, self.pending = (self.pending + data).rpartition(b"\n")
                if lines:
                    self._write(lines + b"\n")

    @staticmethod
    def _write(data):
        if data:
            sys.stdout.write(data.decode(errors="replace"))
            sys.stdout.flush()

    def close(self):
        self.drain()
        self.closed = True
        self.thread.join(1.0)
        self.reader.close()
