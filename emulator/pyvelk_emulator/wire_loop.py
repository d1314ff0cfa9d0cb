"""The serving loop on the wire: reads requests from the pseudo-terminal and
writes each answer when it is due."""

import heapq
import itertools
import math
import os
import select
import sys
import time

from .trace import ExchangeRecord
from .wire import terminal_safe

# A delayed write is waited for in poll until this long before it is due and
# then on the clock: poll counts in whole milliseconds and wakes up late by
# the scheduler's delay, the clock does neither. The spin is bounded by this
# (and the millisecond poll rounds down), so a real-time emulator never holds
# a CPU for more than about 2.5 ms at a time.
SPIN_S = 0.0015


class Outgoing:
    """An exchange whose answer is being written: what went out and when."""

    def __init__(self, number, exchange, arrived):
        self.number = number
        self.exchange = exchange
        self.arrived = arrived
        self.left = len(exchange.writes)
        self.sent = []  # seconds after the request at which each write went out
        self.problem = None

    def trace_line(self):
        line = self.exchange.trace_line(self.number)
        if self.sent:
            times = ", ".join(f"{seconds * 1000:.2f}" for seconds in self.sent)
            line += f" | sent after {times} ms"
        if self.problem:
            line += f" | {self.problem}"
        return line

    def record(self):
        exchange = self.exchange
        return ExchangeRecord(self.number, exchange.address, exchange.command, exchange.argument,
                              exchange.result, exchange.fault, exchange.scripted, exchange.request,
                              exchange.answer(), exchange.note, exchange.error, self.arrived,
                              tuple(self.sent), self.problem)


def print_failure(text):
    print(f"pyvelk-emulator: {terminal_safe(text, lines=True)}", file=sys.stderr, flush=True)


def serve(engine, master, *, control=None, trace=None, report=print_failure, seen=None):
    """Answers requests on master until control says stop (or forever).

    Answers due at once are written as soon as the request is complete, each
    write at once; delayed ones wait in a queue that sets the poll timeout
    and are met on the clock (see SPIN_S). A request drops the answers still
    pending for its module, but a late one (see `Exchange.outlives_next_request`).

    control: an object with fileno(), a list `owed` and handle(readable):
    handle is called when its fd is readable or it owes answers, and no write
    is due within SPIN_S; it returns False to stop serving.
    trace: called with one line per exchange once its answer has been
    written (or was not), with the times the writes went out.
    report: called with the text of each handler failure.
    seen: called with each exchange (an `Outgoing`) as its request is read.
    """
    poller = select.poll()
    poller.register(master, select.POLLIN)
    if control is not None:
        poller.register(control.fileno(), select.POLLIN)
    due = []  # heap of (time, order, data, outgoing)
    order = itertools.count()
    numbers = itertools.count(1)
    try:
        while True:
            ready = poller.poll(_poll_timeout(due))
            steer = False
            for fd, _events in ready:
                if fd != master:
                    steer = True
                    continue
                data = os.read(master, 4096)
                arrived = time.monotonic()
                for exchange in engine.feed(data):
                    if exchange.error is not None:
                        report(exchange.error)
                    if exchange.address is not None:
                        due = _drop_pending(due, exchange.address, trace)
                    outgoing = Outgoing(next(numbers), exchange, arrived)
                    if seen is not None:
                        seen(outgoing)
                    if not exchange.writes and trace is not None:
                        trace(outgoing.trace_line())
                    for write in exchange.writes:
                        heapq.heappush(due, (arrived + write.delay, next(order), write.data, outgoing))
            _write_due(due, master, trace)
            if (steer or (control is not None and control.owed)) and not (
                    due and due[0][0] - time.monotonic() < SPIN_S):
                if control.handle(steer) is False:
                    return
    finally:
        for outgoing in {entry[3] for entry in due}:
            unsent = "the rest not sent" if outgoing.sent else "not sent"
            outgoing.problem = f"{unsent}: the bus stopped first"
            if trace is not None:
                trace(outgoing.trace_line())


def _drop_pending(due, address, trace):
    """due without the pending answers of the module at address that a new
    request ends (a real module starts over on a new frame)."""
    dropped = {entry[3] for entry in due if entry[3].exchange.address == address
               and not entry[3].exchange.outlives_next_request}
    if not dropped:
        return due
    for outgoing in dropped:
        unsent = "the rest not sent" if outgoing.sent else "not sent"
        outgoing.problem = f"{unsent}: a newer request to the module came first"
        if trace is not None:
            trace(outgoing.trace_line())
    kept = [entry for entry in due if entry[3] not in dropped]
    heapq.heapify(kept)
    return kept


def _poll_timeout(due):
    """Milliseconds to sleep in poll: none while nothing is due, 0 to spin."""
    if not due:
        return None
    return max(0, math.floor((due[0][0] - time.monotonic() - SPIN_S) * 1000))


def _write_due(due, master, trace):
    while due and due[0][0] <= time.monotonic():
        _, _, data, outgoing = heapq.heappop(due)
        try:
            written = os.write(master, data)
        except BlockingIOError:
            written = 0
        if written:
            outgoing.sent.append(time.monotonic() - outgoing.arrived)
        if written < len(data):
            # Nobody reads the tty and its queue is full; a real line would
            # lose the bytes too.
            outgoing.problem = f"{len(data) - written} bytes not sent: the tty's queue is full"
        outgoing.left -= 1
        if outgoing.left == 0 and trace is not None:
            trace(outgoing.trace_line())
