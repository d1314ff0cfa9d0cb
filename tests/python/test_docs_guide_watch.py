"""The guide's `pyvelk watch` examples: each says when it ends, and the ones
that end by themselves do so on the example bus, with the files they name."""

import csv
import os
import subprocess
import sys
from pathlib import Path

import pytest

from test_docs_guide import GUIDE_TEXT, example_bus, tool_examples  # noqa: F401 (fixture)

TOOL = Path(sys.executable).with_name("pyvelk")
UNTIL_CTRL_C = "# until Ctrl-C"


def watch_lines():
    return [line.strip() for line in GUIDE_TEXT.splitlines() if line.startswith("    pyvelk watch ")]


def test_every_watch_example_says_when_it_ends():
    assert watch_lines()
    for line in watch_lines():
        assert " --count " in line or line.endswith(UNTIL_CTRL_C), line


@pytest.mark.parametrize("command", [command for command in tool_examples("watch") if "--count" in command],
                         ids=" ".join)
def test_a_counted_watch_example_ends_by_itself(example_bus, command, tmp_path):
    pytest.importorskip("matplotlib", reason="--plot needs the 'plot' extra")
    rounds = int(command[command.index("--count") + 1])
    environment = {**os.environ, "PYVELK_DEVICE": example_bus.path}
    # The example as written, with rounds a hundred times as fast as its own.
    done = subprocess.run([TOOL, *command[1:], "--interval", "0.01"], capture_output=True, text=True,
                          timeout=60, cwd=tmp_path, env=environment)
    assert done.returncode == 0, done.stderr
    if "--csv" in command:
        with open(tmp_path / command[command.index("--csv") + 1], newline="") as file:
            assert len(list(csv.DictReader(file))) == rounds
    if "--plot" in command:
        assert (tmp_path / command[command.index("--plot") + 1]).stat().st_size > 0
