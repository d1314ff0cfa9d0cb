"""`pyvelk watch` as a day-one user meets it: lines that survive a pipe,
--jsonl, output files checked before the first exchange, and a chart that
shows the failed polls."""

import csv
import json
import os
import re
import signal
import subprocess
import time
import xml.etree.ElementTree as ElementTree

import pytest

from test_cli import PYVELK, Emulator, needs_matplotlib, one_line_error, run, run_with_terminal_stderr

# A thermometer that misses every fourth poll, a steady flow meter, and a
# logger whose data are not ready every third ask.
FLAKY_BUS = """
[[module]]
name = "thermometer"
address = 0x05
state = { temperature = 215 }

[[module.command]]
id = 0x10
kind = "ask_word"
var = "temperature"

[[module.fault]]
kind = "silence"
every = 4

[[module]]
name = "flow"
address = 0x06

[[module.command]]
id = 0x11
kind = "ask_byte"
value = 17

[[module]]
name = "logger"
address = 0x08

[[module.command]]
id = 0x12
kind = "ask_data"
value = "ok"

[[module.fault]]
kind = "nod"
every = 3
"""

SVG = "{http://www.w3.org/2000/svg}"


@pytest.fixture(scope="module")
def flaky(tmp_path_factory):
    emulator = Emulator(tmp_path_factory.mktemp("flaky"), FLAKY_BUS)
    yield emulator
    emulator.stop()


@pytest.fixture
def fresh_flaky(tmp_path):
    emulator = Emulator(tmp_path, FLAKY_BUS)
    yield emulator
    emulator.stop()


def run_on_terminal(*arguments):
    """Runs pyvelk with stdout and stderr both on one pty, as typed in a terminal."""
    master, slave = os.openpty()
    try:
        process = subprocess.Popen([PYVELK, *map(str, arguments)], stdout=slave, stderr=slave,
                                   env={**os.environ, "COLUMNS": "120"})
        os.close(slave)
        slave = -1
        shown = bytearray()
        while True:
            try:
                chunk = os.read(master, 65536)
            except OSError:  # EIO once the child has closed the pty
                break
            if not chunk:
                break
            shown += chunk
        process.wait(30)
    finally:
        os.close(master)
        if slave >= 0:
            os.close(slave)
    return process.returncode, shown.decode(errors="replace")


# --- where the lines go ------------------------------------------------------------------

def test_lines_go_to_a_pipe_and_a_terminal_keeps_them_off(flaky):
    code, shown = run_on_terminal("watch", flaky.path, "6:0x11:byte:flow", "--interval", "0.05",
                                  "--count", "3")
    assert code == 0
    assert "flow=17" not in shown and "3 rounds, 3 samples" in shown
    # stdout into a file while stderr is the terminal: 'pyvelk watch ... > log'.
    code, out, terminal = run_with_terminal_stderr("watch", flaky.path, "6:0x11:byte:flow",
                                                   "--interval", "0.05", "--count", "3")
    assert code == 0
    assert sum(line.endswith("  flow=17") for line in out.splitlines()) == 3
    assert "flow=17" not in terminal


def test_jsonl_gives_one_object_per_sample_as_it_is_taken(fresh_flaky):
    result = run("watch", fresh_flaky.path, "5:0x10:word:temperature:0.1:°C", "8:0x12:data:log",
                 "--interval", "0", "--count", "4", "--jsonl")
    assert result.returncode == 1, result.stderr     # some polls failed
    records = [json.loads(line) for line in result.stdout.splitlines()]
    assert len(records) == 8
    temperature = [record for record in records if record["label"] == "temperature"]
    log = [record for record in records if record["label"] == "log"]
    assert [record["outcome"] for record in temperature] == ["answer", "answer", "answer", "DSC"]
    assert temperature[0]["value"] == 215 and temperature[0]["scaled"] == pytest.approx(21.5)
    assert temperature[0]["unit"] == "°C" and temperature[3]["ok"] is False
    assert temperature[3]["message"] == "Module doesn't respond"
    assert [record["outcome"] for record in log] == ["answer", "answer", "NOD", "answer"]
    assert log[0]["value"] == "6f 6b"


def test_jsonl_lines_arrive_while_the_watch_runs(flaky):
    process = subprocess.Popen([PYVELK, "watch", flaky.path, "6:0x11:byte:flow", "--interval", "0.05",
                                "--jsonl"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        first = json.loads(process.stdout.readline())
        second = json.loads(process.stdout.readline())
    finally:
        process.kill()
        process.communicate(timeout=30)
    assert (first["value"], second["value"]) == (17, 17)
    assert second["elapsed_s"] > first["elapsed_s"]


# --- files checked before the first exchange ---------------------------------------------

@pytest.mark.parametrize("option, name, fragments", [
    pytest.param("--plot", "nope/x.png", ("the folder", "does not exist"), marks=needs_matplotlib),
    pytest.param("--plot", "x.bmpx", ("ends in .bmpx, which is no chart format", ".png, .svg or .pdf"), marks=needs_matplotlib),
    pytest.param("--plot", "x", ("has no extension",), marks=needs_matplotlib),
    pytest.param("--plot", ".", ("is a folder",), marks=needs_matplotlib),
    ("--csv", "nope/x.csv", ("--csv", "No such file or directory")),
])
def test_an_unwritable_output_is_refused_before_any_exchange(fresh_flaky, tmp_path, option, name, fragments):
    before = fresh_flaky.trace().count("\n->")
    result = run("watch", fresh_flaky.path, "6:0x11:byte", "--count", "3", option, tmp_path / name)
    one_line_error(result, 2, *fragments)
    assert fresh_flaky.trace().count("\n->") == before


def test_a_csv_with_other_columns_is_not_appended_to(flaky, tmp_path):
    table = tmp_path / "old.csv"
    table.write_text("time,value\n2026-01-01,5\n")
    one_line_error(run("watch", flaky.path, "6:0x11:byte", "--count", "1", "--csv", table), 2,
                   "holds other columns (time, value)", "give a new file")
    assert table.read_text() == "time,value\n2026-01-01,5\n"


def test_the_csv_has_hex_ids_scaled_values_and_units(fresh_flaky, tmp_path):
    table = tmp_path / "w.csv"
    run("watch", fresh_flaky.path, "5:0x10:word:temperature:0.1:°C", "--interval", "0", "--count", "4",
        "--csv", table)
    with open(table, newline="", encoding="utf-8") as file:
        rows = list(csv.DictReader(file))
    assert [(row["address"], row["command"]) for row in rows] == [("0x05", "0x10")] * 4
    assert [(row["value"], row["scaled"], row["unit"], row["outcome"]) for row in rows] == [
        ("215", "21.5", "°C", "answer")] * 3 + [("", "", "°C", "DSC")]


@pytest.mark.parametrize("spec, fragment", [
    ("5:0x10:word:t:x:°C", "SCALE 'x' is not a number"),
    ("5:0x10:word:t:0", "SCALE '0' is not a number other than 0"),
    ("5:0x12:data:m:2", "a data block has no SCALE or UNIT"),
])
def test_bad_scales_are_refused(flaky, spec, fragment):
    one_line_error(run("watch", flaky.path, spec, "--count", "1"), 2, fragment)


def test_lines_and_the_table_show_scaled_values_with_their_unit(fresh_flaky):
    result = run("watch", fresh_flaky.path, "5:0x10:word:temperature:0.1:°C", "--interval", "0", "--count", "2")
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert sum(line.endswith("  temperature=21.5 °C") for line in lines) == 2
    assert re.search(r"^temperature +0x05 +0x10 +word +21\.5 °C +2 +0 +21\.5 °C +21\.5 °C$", result.stdout,
                     re.MULTILINE), result.stdout


# --- the chart ---------------------------------------------------------------------------

def chart_of(path):
    return ElementTree.parse(path).getroot()


def group(root, gid):
    found = root.find(f".//{SVG}g[@id='{gid}']")
    assert found is not None, gid
    return found


@needs_matplotlib
def test_the_chart_shows_each_failed_poll_as_a_gap_and_a_mark(fresh_flaky, tmp_path):
    chart = tmp_path / "w.svg"
    result = run("watch", fresh_flaky.path, "5:0x10:word:temperature:0.1:°C", "6:0x11:byte:flow",
                 "--interval", "0", "--count", "12", "--plot", chart)
    assert result.returncode == 1, result.stderr
    root = chart_of(chart)
    text = chart.read_text()
    # Every fourth poll of the thermometer failed: 3 of 12, each a mark, and the
    # line is cut into 3 pieces of 3 answers (a moveto starts each piece).
    assert "temperature: address 0x05, word 0x10; 3 of 12 polls failed (DSC 3), marked x" in text
    assert "flow: address 0x06, byte 0x11; 12 polls, none failed" in text
    assert len(group(root, "failed-temperature").findall(f".//{SVG}use")) == 3
    line = group(root, "series-temperature").find(f".//{SVG}path").get("d")
    assert line.count("M") == 3
    assert group(root, "series-flow").find(f".//{SVG}path").get("d").count("M") == 1
    assert root.find(f".//{SVG}g[@id='failed-flow']") is None
    assert "temperature (°C)" in text


@needs_matplotlib
def test_a_long_run_has_clock_time_on_the_x_axis(flaky, tmp_path):
    chart = tmp_path / "w.svg"
    env = {**os.environ, "PYVELK_CLOCK_AXIS_AFTER_S": "0"}
    result = subprocess.run([PYVELK, "watch", flaky.path, "6:0x11:byte:flow", "--interval", "0", "--count", "3",
                             "--plot", chart], capture_output=True, text=True, timeout=60, env=env)
    assert result.returncode == 0, result.stderr
    assert "clock time (" in chart.read_text() and "seconds since the start" not in chart.read_text()
    result = run("watch", flaky.path, "6:0x11:byte:flow", "--interval", "0", "--count", "3", "--plot", chart)
    assert "seconds since the start" in chart.read_text()


@needs_matplotlib
def test_a_chart_that_fails_at_the_end_still_leaves_the_summary(flaky, tmp_path):
    table, folder = tmp_path / "w.csv", tmp_path / "charts"
    folder.mkdir()
    process = subprocess.Popen([PYVELK, "watch", flaky.path, "6:0x11:byte:flow", "--interval", "0.01",
                                "--csv", table, "--plot", folder / "w.png"],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        deadline = time.monotonic() + 30
        while not table.exists() or len(table.read_text().splitlines()) < 4:
            assert process.poll() is None and time.monotonic() < deadline
            time.sleep(0.02)
        folder.rmdir()   # the folder goes away while the watch runs
        process.send_signal(signal.SIGINT)
        out, errors = process.communicate(timeout=30)
    finally:
        if process.poll() is None:
            process.kill()
    assert process.returncode == 2
    assert "rounds" in out and "samples appended to" in out and "chart drawn" not in out
    assert errors.count("\n") == 1 and errors.startswith(f"pyvelk: --plot {folder / 'w.png'}: ")
