"""Where things are printed: people's text on stdout, or one JSON document;
progress and live tables on stderr, and only when it is a terminal."""

import contextlib
import json
import sys

from rich import box
from rich.console import Console
from rich.progress import BarColumn, MofNCompleteColumn, Progress, TextColumn, TimeRemainingColumn
from rich.table import Table


class Output:
    def __init__(self, json_mode):
        self.json = json_mode
        self.console = Console(file=sys.stdout, highlight=False, markup=False, emoji=False)
        self.status = Console(file=sys.stderr, highlight=False, markup=False, emoji=False)
        self.live = sys.stderr.isatty()

    def line(self, text=""):
        """A line for people; nothing in JSON mode."""
        if not self.json:
            print(text, flush=True)

    def table(self, table):
        if not self.json:
            self.console.print(table)

    def document(self, document):
        """The one JSON document of a run; nothing for people."""
        if self.json:
            print(json.dumps(document, indent=2), flush=True)

    def progress(self, description, total):
        """A progress bar on a terminal's stderr; a no-op elsewhere."""
        if not self.live:
            return _NoProgress()
        progress = Progress(TextColumn("{task.description}"), BarColumn(), MofNCompleteColumn(),
                            TimeRemainingColumn(), console=self.status, transient=True)
        return _Bar(progress, description, total)


def make_table(*columns, title=None):
    return Table(*columns, box=box.SIMPLE_HEAD, title=title, title_justify="left", pad_edge=False,
                 show_edge=False)


class _NoProgress(contextlib.AbstractContextManager):
    def advance(self, text=None):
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

    def advance(self, text=None):
        self.progress.update(self.task, advance=1,
                             description=self.description if text is None else text)

    def __exit__(self, *exc):
        self.progress.stop()
        return None
