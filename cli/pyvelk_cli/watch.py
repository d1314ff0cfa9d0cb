"""watch: poll values at an interval, show them, log them, chart them."""

import contextlib
import csv
import datetime
import importlib.util
import os
import time

from . import arguments, values
from .errors import EXIT_DONE, EXIT_INTERRUPTED, EXIT_MODULE, DeviceError, Interrupted, UsageError
from .link import ASK_METHODS, SIGNAL_MESSAGES, Link
from .stop import STOP
from .output import make_table
from .values import hexdump, show_data

CSV_COLUMNS = ("time", "elapsed_s", "label", "address", "command", "kind", "value", "outcome", "rtt_ms",
               "scaled", "unit")

# Runs longer than this get clock time on the chart's x axis. The variable
# exists for tests, which cannot watch for minutes.
def clock_axis_after_s():
    return float(os.environ.get("PYVELK_CLOCK_AXIS_AFTER_S", 300))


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
        # (when, seconds since the start, value or None for a failed poll)
        self.points = [] if keep else None

    @property
    def numeric(self):
        return self.spec.kind != "data"

    @property
    def failures(self):
        return self.samples - self.answers

    def add(self, when, elapsed, outcome):
        self.samples += 1
        if outcome.signal is not None:
            self.errors[outcome.signal] = self.errors.get(outcome.signal, 0) + 1
            if self.points is not None:
                self.points.append((when, elapsed, None))
            return
        self.answers += 1
        self.last = outcome.value
        if self.numeric:
            self.low = outcome.value if self.low is None else min(self.low, outcome.value)
            self.high = outcome.value if self.high is None else max(self.high, outcome.value)
            if self.points is not None:
                self.points.append((when, elapsed, self.spec.value(outcome.value)))

    def show(self, raw):
        if raw is None:
            return "-"
        return show_data(raw) if isinstance(raw, bytes) else self.spec.show(raw)

    def shown_errors(self):
        return ", ".join(f"{name} {count}" for name, count in sorted(self.errors.items())) or "0"

    def as_json(self):
        spec = self.spec
        last = hexdump(self.last) if isinstance(self.last, bytes) else self.last
        document = {"label": spec.label, "address": spec.address, "id": spec.command, "as": spec.kind,
                    "samples": self.samples, "answers": self.answers, "errors": self.errors,
                    "last": last, "min": self.low, "max": self.high}
        if spec.scaled or spec.unit:
            document.update(scale=spec.scale, unit=spec.unit,
                            **{f"{key}_scaled": None if raw is None else spec.value(raw)
                               for key, raw in (("last", self.last), ("min", self.low), ("max", self.high))})
        return document


def _table(series, title=None):
    table = make_table("label", "address", "id", "as", "last", "samples", "errors", "min", "max",
                       title=title)
    for one in series:
        spec = one.spec
        table.add_row(spec.label, f"0x{spec.address:02x}", f"0x{spec.command:02x}", spec.kind,
                      one.show(one.last), str(one.samples), one.shown_errors(),
                      one.show(one.low), one.show(one.high))
    return table


def _open_csv(path):
    """The CSV file to append to, checked before the first exchange."""
    try:
        file = open(path, "a+", newline="", encoding="utf-8")
    except OSError as error:
        raise UsageError(f"--csv {path}: {error.strerror}; give a file you may write") from None
    writer = csv.writer(file)
    if file.tell() == 0:
        writer.writerow(CSV_COLUMNS)
        file.flush()
        return file, writer
    file.seek(0)
    header = next(csv.reader(file), None)
    file.seek(0, os.SEEK_END)
    if tuple(header or ()) != CSV_COLUMNS:
        file.close()
        raise UsageError(f"--csv {path} holds other columns ({', '.join(header or ['none'])}); "
                         f"give a new file, so that every row has the same columns")
    return file, writer


def _check_plot(path, specs):
    """Refuses a chart that could not be drawn, before the first exchange."""
    if importlib.util.find_spec("matplotlib") is None:
        raise UsageError("--plot needs matplotlib: pip install 'pyvelk[plot]'")
    if not any(spec.kind != "data" for spec in specs):
        raise UsageError("--plot draws numbers: give at least one byte, word or long SPEC")
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.figure import Figure

    if os.path.isdir(path):
        raise UsageError(f"--plot {path} is a folder; give a file name, for example chart.png")
    formats = FigureCanvasAgg(Figure()).get_supported_filetypes()
    extension = os.path.splitext(path)[1].lstrip(".").lower()
    if extension not in formats:
        others = ", ".join("." + name for name in sorted(formats) if name not in ("png", "svg", "pdf"))
        given = f"ends in .{extension}, which is no chart format" if extension else "has no extension"
        raise UsageError(f"--plot {path} {given}: give a name ending in .png, .svg or .pdf "
                         f"(or {others})")
    folder = os.path.dirname(os.path.abspath(path))
    if not os.path.isdir(folder):
        raise UsageError(f"--plot {path}: the folder {folder} does not exist; create it or give "
                         f"another file")
    if not os.access(folder, os.W_OK) or (os.path.exists(path) and not os.access(path, os.W_OK)):
        raise UsageError(f"--plot {path}: permission denied; give a file you may write")
    return extension


def _plot(path, extension, series, device, started, duration):
    import matplotlib

    matplotlib.use("Agg")
    from matplotlib import dates, pyplot, transforms

    numeric = [one for one in series if one.numeric]
    clock = duration > clock_axis_after_s()
    figure, axes = pyplot.subplots(len(numeric), 1, sharex=True, squeeze=False,
                                   figsize=(9, 2.2 + 1.8 * len(numeric)))
    for axis, one in zip(axes[:, 0], numeric):
        spec = one.spec
        where = [when if clock else elapsed for when, elapsed, _ in one.points]
        # A failed poll is a NaN: the line breaks there instead of bridging it.
        shown = [float("nan") if value is None else value for _, _, value in one.points]
        if one.answers:
            axis.plot(where, shown, marker=".", linewidth=1, gid=f"series-{spec.label}")
        else:
            axis.text(0.5, 0.5, "no answers", ha="center", va="center", transform=axis.transAxes)
        failed = [x for x, (_, _, value) in zip(where, one.points) if value is None]
        if failed:
            # Marks at the bottom edge of the panel, whatever the values' range.
            bottom = transforms.blended_transform_factory(axis.transData, axis.transAxes)
            axis.plot(failed, [0.02] * len(failed), linestyle="none", marker="x", color="tab:red",
                      transform=bottom, clip_on=False, gid=f"failed-{spec.label}")
        title = f"{spec.label}: address 0x{spec.address:02x}, {spec.kind} 0x{spec.command:02x}"
        if one.failures:
            kinds = ", ".join(f"{name} {count}" for name, count in sorted(one.errors.items()))
            title += f"; {one.failures} of {one.samples} polls failed ({kinds}), marked x"
        else:
            title += f"; {one.samples} polls, none failed"
        axis.set_title(title, fontsize="medium", loc="left",
                       color="tab:red" if one.failures else "black")
        axis.set_ylabel(f"{spec.label} ({spec.unit})" if spec.unit else spec.label)
        axis.grid(True, alpha=0.3)
    if clock:
        locator = dates.AutoDateLocator(tz=started.tzinfo)
        axes[-1, 0].xaxis.set_major_locator(locator)
        axes[-1, 0].xaxis.set_major_formatter(dates.ConciseDateFormatter(locator, tz=started.tzinfo))
        axes[-1, 0].set_xlabel(f"clock time ({started:%Z})")
    else:
        axes[-1, 0].set_xlabel("seconds since the start")
    figure.suptitle(f"pyvelk watch {device}, from {started:%Y-%m-%d %H:%M:%S}")
    figure.tight_layout()
    try:
        figure.savefig(path, format=extension)
    except OSError as error:
        raise UsageError(f"--plot {path}: {error.strerror}; give a file you may write") from None
    finally:
        pyplot.close(figure)


def _csv_row(now, elapsed, spec, outcome):
    value = outcome.value if outcome.signal is None else ""
    scaled = spec.value(value) if isinstance(value, int) and (spec.scaled or spec.unit) else ""
    return (now.isoformat(timespec="milliseconds"), f"{elapsed:.3f}", spec.label, f"0x{spec.address:02x}",
            f"0x{spec.command:02x}", spec.kind, hexdump(value) if isinstance(value, bytes) else value,
            outcome.label, f"{outcome.seconds * 1000:.3f}",
            f"{scaled:.{spec.decimals}f}" if scaled != "" else "", spec.unit)


def _record(now, elapsed, spec, outcome):
    """A sample as one --jsonl object."""
    document = {"time": now.isoformat(timespec="milliseconds"), "elapsed_s": round(elapsed, 3),
                "label": spec.label, "address": spec.address, "id": spec.command, "as": spec.kind,
                "ok": outcome.signal is None, "outcome": outcome.label,
                "rtt_ms": round(outcome.seconds * 1000, 3)}
    if outcome.signal is None:
        value = outcome.value
        document["value"] = hexdump(value) if isinstance(value, bytes) else value
        if isinstance(value, int) and (spec.scaled or spec.unit):
            document["scaled"] = spec.value(value)
            document["unit"] = spec.unit
    else:
        document["signal"] = outcome.signal
        document["message"] = SIGNAL_MESSAGES.get(outcome.signal, "").rstrip()
    return document


def add_parsers(subcommands):
    sub = subcommands.add(
        "watch", "poll values, show them live, log them to CSV, chart them", [
            "pyvelk watch /dev/ttyUSB0 5:0x10:word:temperature:0.1:°C 5:0x11:long:counter",
            "pyvelk watch /dev/ttyUSB0 5:0x10:word:temperature --interval 10 --csv t.csv --plot t.png",
            "pyvelk watch /dev/ttyUSB0 5:0x10:word:temperature --jsonl | jq .value"],
        run,
        "Ask each SPEC (ADDRESS:ID:KIND[:LABEL[:SCALE[:UNIT]]], KIND byte, word, long or data) "
        "once per interval; SCALE multiplies a reading and UNIT names it, for the lines, the "
        "CSV and the chart's axis. On a terminal a live table on stderr shows the latest values "
        "and the error counts; wherever stdout is not a terminal (a file, a pipe, tee) a line "
        "per round goes there. --jsonl prints one JSON object per sample instead, at once. "
        "--csv appends every sample with its time, --plot draws the series when the watch ends "
        "(PNG, SVG or PDF by the name's extension; needs the 'plot' extra: pip install "
        "'pyvelk[plot]'): a failed poll breaks the line and leaves a red mark at the bottom of "
        "its panel. Both files are checked before the first exchange. Ctrl-C ends it cleanly "
        "(exit code 130).")
    arguments.device(sub)
    sub.add_argument("specs", type=values.watch_spec, nargs="+", metavar="SPEC",
                     help="ADDRESS:ID:KIND[:LABEL[:SCALE[:UNIT]]], e.g. 5:0x10:word:temperature:0.1:°C")
    sub.add_argument("--interval", type=values.seconds, default=1.0, metavar="S",
                     help="seconds between rounds (default 1)")
    sub.add_argument("--count", type=values.rounds, default=0, metavar="N",
                     help="stop after N rounds (default: until Ctrl-C)")
    sub.add_argument("--csv", metavar="FILE", help="append every sample to this CSV file")
    sub.add_argument("--plot", metavar="FILE.png", help="draw the series into this chart at the end")
    sub.add_argument("--jsonl", action="store_true",
                     help="print one JSON object per sample on stdout, flushed, for other programs")


def run(args, out):
    extension = _check_plot(args.plot, args.specs) if args.plot is not None else None
    link = Link(args.device, args.rate, out.trace if args.verbose else None)
    file, writer = _open_csv(args.csv) if args.csv else (None, None)
    series = [Series(spec, keep=args.plot is not None) for spec in args.specs]
    started = datetime.datetime.now().astimezone()
    start = time.monotonic()
    rounds = 0
    interrupted = False
    failure = None
    live = None
    if out.live and not out.machine:
        from rich.live import Live

        # Live would take over stdout's lines; they go to their own file.
        live = Live(_table(series).rich(), console=out.status, refresh_per_second=4, transient=True,
                    redirect_stdout=False, redirect_stderr=False)
    # A line per round wherever stdout is not the terminal the live table is on.
    lines = not out.machine and (live is None or not out.terminal)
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
                    one.add(now, elapsed, outcome)
                    if writer is not None:
                        writer.writerow(_csv_row(now, elapsed, spec, outcome))
                        file.flush()
                    out.record(_record(now, elapsed, spec, outcome))
                    shown.append(f"{spec.label}={one.show(outcome.value) if outcome.signal is None else outcome.signal}")
                rounds += 1
                if live is not None:
                    live.update(_table(series).rich())
                if lines:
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
    plot_failure = None
    if args.plot is not None:
        try:
            _plot(args.plot, extension, series, args.device, started, duration)
        except UsageError as error:
            # The summary is still told; the chart's failure after it.
            plot_failure = error
    samples = sum(one.samples for one in series)
    failed = sum(one.failures for one in series)
    if failure is not None:
        error = {"error": failure.message, "exit_code": failure.code}
    elif plot_failure is not None:
        error = {"error": plot_failure.message, "exit_code": plot_failure.code}
    elif failed and not interrupted:
        error = {"error": f"{failed} of {samples} samples did not give their answer",
                 "exit_code": EXIT_MODULE}
    else:
        error = {}
    out.document({"command": "watch", "device": args.device, "rate": args.rate,
                  "interval": args.interval, "rounds": rounds, "samples": samples,
                  "interrupted": interrupted, "csv": args.csv, "plot": args.plot,
                  "specs": [one.as_json() for one in series], **error})
    out.table(_table(series, title=f"{rounds} rounds, {samples} samples in "
                                   f"{duration:.1f} s"
                                   + (" (interrupted)" if interrupted else "")
                                   + (" (the device failed)" if failure else "")))
    if args.csv:
        out.line(f"samples appended to {os.path.abspath(args.csv)}")
    if args.plot and plot_failure is None:
        out.line(f"chart drawn into {os.path.abspath(args.plot)}")
    if plot_failure is not None:
        out.error(plot_failure.message)
        return plot_failure.code
    if failure is not None:
        out.error(failure.message)
        return failure.code
    if interrupted:
        return EXIT_INTERRUPTED
    return EXIT_DONE if all(one.answers == one.samples for one in series) else EXIT_MODULE
