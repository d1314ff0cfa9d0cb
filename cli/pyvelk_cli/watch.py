"""watch: poll values at an interval, show them, log them, chart them."""

import contextlib
import csv
import datetime
import importlib.util
import os
import sys
import time

from .errors import EXIT_DONE, EXIT_INTERRUPTED, EXIT_MODULE, DeviceError, Interrupted, UsageError
from .link import ASK_METHODS, Link
from .stop import STOP
from .output import make_table
from .values import hexdump, show_data

CSV_COLUMNS = ("time", "elapsed_s", "label", "address", "command", "kind", "value", "outcome", "rtt_ms")


class Series:
    """What one SPEC gave: counts, the latest value and, for the chart, the samples."""

    def __init__(self, spec, keep):
        self.spec = spec
        self.samples = 0
        self.answers = 0
        self.errors = {}
        self.last = None
        self.low = None
        self.high = None
        self.points = [] if keep else None

    @property
    def numeric(self):
        return self.spec.kind != "data"

    def add(self, elapsed, outcome):
        self.samples += 1
        if outcome.signal is not None:
            self.errors[outcome.signal] = self.errors.get(outcome.signal, 0) + 1
            return
        self.answers += 1
        self.last = outcome.value
        if self.numeric:
            self.low = outcome.value if self.low is None else min(self.low, outcome.value)
            self.high = outcome.value if self.high is None else max(self.high, outcome.value)
            if self.points is not None:
                self.points.append((elapsed, outcome.value))

    def shown_last(self):
        if self.last is None:
            return "-"
        return show_data(self.last) if isinstance(self.last, bytes) else str(self.last)

    def shown_errors(self):
        return ", ".join(f"{name} {count}" for name, count in sorted(self.errors.items())) or "0"

    def as_json(self):
        last = hexdump(self.last) if isinstance(self.last, bytes) else self.last
        return {"label": self.spec.label, "address": self.spec.address, "id": self.spec.command,
                "as": self.spec.kind, "samples": self.samples, "answers": self.answers,
                "errors": self.errors, "last": last, "min": self.low, "max": self.high}


def _table(series, title=None):
    table = make_table("label", "address", "id", "as", "last", "samples", "errors", "min", "max",
                       title=title)
    for one in series:
        spec = one.spec
        table.add_row(spec.label, f"0x{spec.address:02x}", f"0x{spec.command:02x}", spec.kind,
                      one.shown_last(), str(one.samples), one.shown_errors(),
                      "-" if one.low is None else str(one.low), "-" if one.high is None else str(one.high))
    return table


def _open_csv(path):
    try:
        file = open(path, "a", newline="", encoding="utf-8")
    except OSError as error:
        raise UsageError(f"--csv {path}: {error.strerror}; give a file you may write") from None
    writer = csv.writer(file)
    if file.tell() == 0:
        writer.writerow(CSV_COLUMNS)
        file.flush()
    return file, writer


def _plot(path, series, device, started):
    import matplotlib

    matplotlib.use("Agg")
    from matplotlib import pyplot

    numeric = [one for one in series if one.numeric]
    figure, axes = pyplot.subplots(len(numeric), 1, sharex=True, squeeze=False,
                                   figsize=(9, 2.2 + 1.8 * len(numeric)))
    for axis, one in zip(axes[:, 0], numeric):
        if one.points:
            times, values = zip(*one.points)
            axis.plot(times, values, marker=".", linewidth=1)
        else:
            axis.text(0.5, 0.5, "no answers", ha="center", va="center", transform=axis.transAxes)
        axis.set_ylabel(one.spec.label)
        axis.grid(True, alpha=0.3)
    axes[-1, 0].set_xlabel("seconds since the start")
    figure.suptitle(f"pyvelk watch {device}, from {started:%Y-%m-%d %H:%M:%S}")
    figure.tight_layout()
    try:
        figure.savefig(path, format="png")
    except OSError as error:
        raise UsageError(f"--plot {path}: {error.strerror}; give a file you may write") from None
    finally:
        pyplot.close(figure)


def run(args, out):
    if args.plot is not None:
        if importlib.util.find_spec("matplotlib") is None:
            raise UsageError("--plot needs matplotlib: pip install 'pyvelk[plot]'")
        if not any(spec.kind != "data" for spec in args.specs):
            raise UsageError("--plot draws numbers: give at least one byte, word or long SPEC")
    link = Link(args.device, args.rate)
    series = [Series(spec, keep=args.plot is not None) for spec in args.specs]
    file, writer = _open_csv(args.csv) if args.csv else (None, None)
    started = datetime.datetime.now().astimezone()
    start = time.monotonic()
    rounds = 0
    interrupted = False
    failure = None
    live = None
    if out.live and not out.json:
        from rich.live import Live

        live = Live(_table(series), console=out.status, refresh_per_second=4, transient=True)
    try:
        with live if live is not None else contextlib.nullcontext():
            due = start
            while args.count == 0 or rounds < args.count:
                if rounds:
                    STOP.wait(max(0.0, due - time.monotonic()))
                shown = []
                for one in series:
                    spec = one.spec
                    outcome = link.call(ASK_METHODS[spec.kind], spec.address, spec.command)
                    now = datetime.datetime.now().astimezone()
                    elapsed = time.monotonic() - start
                    one.add(elapsed, outcome)
                    if writer is not None:
                        value = outcome.value if outcome.signal is None else ""
                        writer.writerow((now.isoformat(timespec="milliseconds"), f"{elapsed:.3f}",
                                         spec.label, spec.address, spec.command, spec.kind,
                                         hexdump(value) if isinstance(value, bytes) else value,
                                         outcome.label, f"{outcome.seconds * 1000:.3f}"))
                        file.flush()
                    shown.append(f"{spec.label}={one.shown_last() if outcome.signal is None else outcome.signal}")
                rounds += 1
                if live is not None:
                    live.update(_table(series))
                elif not out.json:
                    out.line(f"{datetime.datetime.now():%H:%M:%S.%f}"[:-3] + "  " + "  ".join(shown))
                due = max(due + args.interval, time.monotonic())
    except Interrupted:
        interrupted = True
    except DeviceError as error:
        # An adapter pulled out during a long watch: what was taken is kept,
        # drawn and summed up, then the failure is told.
        failure = error
    finally:
        if file is not None:
            file.close()

    duration = time.monotonic() - start
    if args.plot is not None:
        _plot(args.plot, series, args.device, started)
    samples = sum(one.samples for one in series)
    out.document({"command": "watch", "device": args.device, "rate": args.rate,
                  "interval": args.interval, "rounds": rounds, "samples": samples,
                  "interrupted": interrupted, "csv": args.csv, "plot": args.plot,
                  "specs": [one.as_json() for one in series],
                  **({"error": failure.message} if failure else {})})
    out.table(_table(series, title=f"{rounds} rounds, {samples} samples in "
                                   f"{duration:.1f} s"
                                   + (" (interrupted)" if interrupted else "")
                                   + (" (the device failed)" if failure else "")))
    if args.csv:
        out.line(f"samples appended to {os.path.abspath(args.csv)}")
    if args.plot:
        out.line(f"chart drawn into {os.path.abspath(args.plot)}")
    if failure is not None:
        print(f"pyvelk: {failure.message}", file=sys.stderr, flush=True)
        return failure.code
    if interrupted:
        return EXIT_INTERRUPTED
    return EXIT_DONE if all(one.answers == one.samples for one in series) else EXIT_MODULE
