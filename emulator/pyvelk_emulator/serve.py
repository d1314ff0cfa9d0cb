"""The emulator on a pseudo-terminal: the serving loop, and `Bus`, which runs it
in a process of its own."""

import heapq
import itertools
import math
import multiprocessing
import os
import select
import signal
import time
import tty

from .config import load_bus
from .engine import Engine

# Nice value the emulator asks for (lower is more urgent; 0 is the default).
PRIORITY_NICE = -10


class Pty:
    """A pseudo-terminal pair with its slave raw, and optionally a symlink to
    the slave. The slave stays open here as well, so the master never sees a
    hang-up while no client has the tty open."""

    def __init__(self, link=None):
        self.link = None
        self.master, self.slave = os.openpty()
        try:
            tty.setraw(self.slave)
            os.set_blocking(self.master, False)
            self.tty = os.ttyname(self.slave)
            if link is not None:
                self._make_link(os.fspath(link))
        except BaseException:
            self.close()
            raise

    def _make_link(self, link):
        # A link left by an emulator that was killed is replaced; anything
        # else at that path is not ours to remove.
        if os.path.islink(link):
            os.unlink(link)
        elif os.path.lexists(link):
            raise FileExistsError(f"{link} exists and is not a symlink")
        os.symlink(self.tty, link)
        self.link = link

    @property
    def path(self):
        return self.link or self.tty

    def close(self):
        if self.link is not None:
            try:
                if os.readlink(self.link) == self.tty:
                    os.unlink(self.link)
            except OSError:
                pass
            self.link = None
        for fd in (self.master, self.slave):
            if fd >= 0:
                os.close(fd)
        self.master = self.slave = -1

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def raise_priority():
    """Asks for a higher scheduling priority where that is allowed.

    Answers are due within 10 ms; on a loaded machine an emulator at the
    default priority can wait longer than that for the CPU. Without the
    privilege it keeps the priority it has.
    """
    try:
        os.setpriority(os.PRIO_PROCESS, 0, PRIORITY_NICE)
    except OSError:
        pass


def serve(engine, master, stop_fd=None, trace=None):
    """Answers requests on master until stop_fd becomes readable (or forever).

    Answers due at once are written as soon as the request is complete, each
    in one write; delayed ones wait in a queue that sets the poll timeout.
    trace, if given, is called with one line per exchange after its
    immediate answer has gone out.
    """
    poller = select.poll()
    poller.register(master, select.POLLIN)
    if stop_fd is not None:
        poller.register(stop_fd, select.POLLIN)
    queue = []
    order = itertools.count()
    numbers = itertools.count(1)
    while True:
        timeout = None
        if queue:
            timeout = max(0, math.ceil((queue[0][0] - time.monotonic()) * 1000))
        lines = []
        for fd, _events in poller.poll(timeout):
            if fd == stop_fd:
                return
            data = os.read(master, 4096)
            arrived = time.monotonic()
            for exchange in engine.feed(data):
                for write in exchange.writes:
                    heapq.heappush(queue, (arrived + write.delay, next(order), write.data))
                if trace is not None:
                    lines.append(exchange.trace_line(next(numbers)))
        now = time.monotonic()
        while queue and queue[0][0] <= now:
            _, _, data = heapq.heappop(queue)
            _write(master, data)
        for line in lines:
            trace(line)


def _write(master, data):
    try:
        os.write(master, data)
    except BlockingIOError:
        # Nobody reads the tty and its queue is full; a real line would lose
        # the bytes too.
        pass


def _print_line(line):
    print(line, flush=True)


def _run_bus(modules, seed, trace, link, connection):
    # Ctrl-C belongs to the parent, which stops the bus by closing the pipe.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    try:
        engine = Engine(modules, seed)
        pty = Pty(link)
    except Exception as error:
        connection.send(("error", f"{type(error).__name__}: {error}"))
        return
    raise_priority()
    with pty:
        connection.send(("ready", pty.tty, pty.link))
        serve(engine, pty.master, stop_fd=connection.fileno(),
              trace=_print_line if trace else None)


class Bus:
    """A simulated bus on a pseudo-terminal, served by a separate process.

    The emulator must not run in a thread of the process that calls pyvelk:
    pyvelk holds the interpreter lock for a whole exchange, so such a thread
    could never answer. Modules are sent to the process by pickling, so
    their classes must be importable (defined at module level).

        with Bus([Heater(7)], seed=1) as bus:
            link = pyvelk.RS485(bus.path, 115)

    modules: `Module` objects, at distinct addresses.
    seed: seeds the fault generators.
    trace: print one line per exchange on stdout.
    link: path of a symlink to the tty, removed when the bus stops.
    """

    def __init__(self, modules, *, seed=0, trace=False, link=None, start_timeout=10.0):
        self.modules = list(modules)
        Engine(self.modules, seed)  # refuses clashing addresses here, not in the child
        self.seed = seed
        self.trace = trace
        self.link_request = None if link is None else os.fspath(link)
        self.start_timeout = start_timeout
        self.process = None
        self.connection = None
        self.tty = None
        self.link = None

    @classmethod
    def from_toml(cls, path, *, seed=None, **options):
        """A bus from a TOML bus file; seed overrides the file's."""
        config = load_bus(path)
        return cls(config.modules, seed=config.seed if seed is None else seed, **options)

    @property
    def path(self):
        """The path a client opens: the link if one was asked for, else the tty."""
        return self.link or self.tty

    def start(self):
        if self.process is not None:
            raise RuntimeError("the bus is already running")
        context = multiprocessing.get_context("spawn")
        connection, child_end = context.Pipe()
        process = context.Process(
            target=_run_bus, name="pyvelk-emulator", daemon=True,
            args=(self.modules, self.seed, self.trace, self.link_request, child_end))
        try:
            process.start()
        finally:
            child_end.close()
        self.connection, self.process = connection, process
        try:
            if not self.connection.poll(self.start_timeout):
                raise RuntimeError(f"the bus did not get ready within {self.start_timeout} s")
            message = self.connection.recv()
        except BaseException:
            self.stop()
            raise
        if message[0] != "ready":
            self.stop()
            raise RuntimeError(f"the bus did not start: {message[1]}")
        _, self.tty, self.link = message
        return self

    def stop(self):
        """Stops the process; it removes its link on the way out."""
        if self.process is None:
            return
        self.connection.close()
        self.process.join(5.0)
        if self.process.is_alive():
            self.process.terminate()
            self.process.join()
        self.process = self.connection = None
        self.tty = self.link = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
