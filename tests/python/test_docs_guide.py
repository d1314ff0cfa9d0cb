"""The examples of docs/guide.md, run as a reader would run them: the first
session against the example bus, the polling helpers with the results the
text promises, and the pytest example as a suite of its own."""

import ast
import doctest
import re
from pathlib import Path

import pytest

from pyvelk_emulator import Bus

pytest_plugins = ["pytester"]

REPO = Path(__file__).resolve().parents[2]
GUIDE_TEXT = (REPO / "docs" / "guide.md").read_text(encoding="utf-8")
EXAMPLE_BUS = REPO / "examples" / "bus.toml"


def blocks(language):
    return re.findall(rf"^```{language}\n(.*?)^```$", GUIDE_TEXT, flags=re.S | re.M)


def block(language, containing):
    (found,) = [text for text in blocks(language) if containing in text]
    return found


@pytest.fixture
def example_bus(tmp_path):
    with Bus.from_toml(EXAMPLE_BUS, link=tmp_path / "bus") as bus:
        yield bus


def test_the_first_session(example_bus):
    session = block("python", ">>> import pyvelk")
    # The guide's emulator serves the example bus at /tmp/bus.
    assert 'pyvelk-emulator examples/bus.toml --link /tmp/bus' in GUIDE_TEXT
    session = session.replace('"/tmp/bus"', repr(example_bus.path))
    test = doctest.DocTestParser().get_doctest(session, {}, "guide", "guide.md", 0)
    runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS)
    runner.run(test)
    assert runner.failures == 0 and runner.tries == len(test.examples) >= 5


# What the text after the polling helpers says each call gives on the
# example bus.
POLLING_CLAIMS = [
    ("send_when_free(link.sendWordCommand, 0x07, 0x21, 250)", True),
    ("send_when_free(link.sendSimpleCommand, 0x09, 0x30)", False),
    ("ask_when_ready(link, 0x0B, 0x40)", b"\x01\x02\x03\x04"),
    ("poll(link, [0x05, 0x0F], 0x10)", {5: 215, 15: None}),
]


@pytest.mark.parametrize("expression, expected", POLLING_CLAIMS)
def test_the_polling_helpers_do_what_the_text_says(example_bus, expression, expected):
    assert f"`{expression}`" in GUIDE_TEXT
    namespace = {}
    exec(compile(block("python", "def poll("), "guide.md", "exec"), namespace)
    namespace["link"] = namespace["pyvelk"].RS485(example_bus.path, 115)
    assert eval(expression, namespace) == expected


def test_the_pytest_example_passes_as_written(pytester):
    tests = block("python", "pyvelk_bus")
    pytester.makefile(".toml", bus=block("toml", "[[module]]"))
    pytester.makepyfile(test_bus=tests)
    result = pytester.runpytest_subprocess("-p", "no:cacheprovider")
    functions = [node.name for node in ast.parse(tests).body
                 if isinstance(node, ast.FunctionDef) and node.name.startswith("test_")]
    result.assert_outcomes(passed=len(functions))
