"""Where things are printed: people's text on stdout, or one JSON document;
progress and live tables on stderr, and only when it is a terminal."""

import contextlib
import json
import sys

from rich import box
from rich.console import Console
from rich.progress import BarColumn, MofNCompleteColumn, Progress, TextColumn, TimeRemainingColumn
from rich.table import Table as RichTable

from .errors import REPORT


class Output:
    def __init__(self, json_mode, jsonl=False):
        self.json = json_mode
        self.jsonl = jsonl
        self.console = Console(file=sys.stdout, highlight=False, markup=False, emoji=False)
        self.status = Console(file=sys.stderr, highlight=False, markup=False, emoji=False)
        self.live = sys.stderr.isatty() and not REPORT.quiet
        # A terminal reader gets boxes; a pipe or a file gets plain columns.
        self.terminal = sys.stdout.isatty()

    @property
    def machine(self):
        """Whether stdout carries JSON rather than text for people."""
        return self.json or self.jsonl

    def line(self, text=""):
        """A line for people; nothing in JSON mode."""
        if not self.machine:
            print(text, flush=True)

    def table(self, table):
        if self.machine:
            return
        if self.terminal:
            self.console.print(table.rich())
        else:
            print(table.plain(), flush=True)

    def document(self, document):
        """The one JSON document of a run; nothing for people."""
        if self.json:
            print(json.dumps(document, indent=2), flush=True)

    def record(self, document):
        """One JSON object on a line of its own, at once (--jsonl)."""
        if self.jsonl:
            print(json.dumps(document, ensure_ascii=False), flush=True)

    def error(self, message):
        REPORT(message)

    def trace(self, text):
        """A line of the -v wire trace, on stderr."""
        if not REPORT.quiet:
            print(text, file=sys.stderr, flush=True)

    def progress(self, description, total):
        """A progress bar on a terminal's stderr; a no-op elsewhere."""
        if not self.live:
            return _NoProgress()
        progress = Progress(TextColumn("{task.description}"), BarColumn(), MofNCompleteColumn(),
                            TimeRemainingColumn(), console=self.status, transient=True)
        return _Bar(progress, description, total)


class Table:
    """Rows under headers: a rich table on a terminal, plain columns elsewhere."""

    def __init__(self, *columns, title=None):
        self.columns = columns
        self.title = title
        self.rows = []

    def add_row(self, *cells):
        self.rows.append(tuple(cells))

    def rich(self):
        table = RichTable(*self.columns, box=box.SIMPLE_HEAD, title=self.title, title_justify="left",
                          pad_edge=False, show_edge=False)
        for row in self.rows:
            table.add_row(*row)
        return table

    def plain(self):
        widths = [max(len(str(cell)) for cell in column)
                  for column in zip(self.columns, *self.rows)]
        lines = [self.title] if self.title else []
        for row in (self.columns, *self.rows):
            lines.append("  ".join(str(cell).ljust(width) for cell, width in zip(row, widths)).rstrip())
        return "\n".join(lines)


def make_table(*columns, title=None):
    return Table(*columns, title=title)


class _NoProgress(contextlib.AbstractContextManager):
    def show(self, completed, text):
        pass

    def __exit__(self, *exc):
        return None


class _Bar(contextlib.AbstractContextManager):
    def __init__(self, progress, description, total):
        self.progress = progress
        self.description = description
        self.task = None
        self.total = total

    def __enter__(self):
        self.progress.start()
        self.task = self.progress.add_task(self.description, total=self.total)
        return self

    def show(self, completed, text):
        """How far it got and what it does now, in one update so that no
        refresh shows one without the other."""
        self.progress.update(self.task, completed=completed, description=text)

    def __exit__(self, *exc):
        self.progress.stop()
        return None
