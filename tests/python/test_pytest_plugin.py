"""The emulator's pytest plugin, as a user's test suite meets it: each case
runs a small suite in a pytest of its own (pytester) with the installed
distribution and nothing else."""

import importlib.metadata
import json
import os

import pytest

pytest_plugins = ["pytester"]

THERMOMETER = """
[[module]]
name = "thermometer"
address = 0x05
state = {{ temperature = {temperature} }}

[[module.command]]
id = 0x10
kind = "ask_word"
var = "temperature"
"""

HEATER_MODULE = """
import pyvelk
import pytest
from pyvelk_emulator import Module, ask_word, send_word


class Heater(Module):
    def __init__(self, address):
        super().__init__(address)
        self.setpoint = 200

    @ask_word(0x20)
    def read_setpoint(self):
        return self.setpoint

    @send_word(0x21)
    def write_setpoint(self, value):
        self.setpoint = value
"""


def run(pytester, *arguments):
    # A pytest of its own: the suite's Module classes are pickled into the
    # bus process by module name, as in a user's run.
    return pytester.runpytest_subprocess("-p", "no:cacheprovider", *arguments)


def test_the_distribution_registers_the_plugin():
    plugins = {entry.name: entry.value for entry in importlib.metadata.entry_points(group="pytest11")}
    assert plugins.get("pyvelk_emulator") == "pyvelk_emulator.pytest_plugin"


def test_the_marker_is_registered(pytester):
    result = run(pytester, "--markers")
    result.stdout.fnmatch_lines(["@pytest.mark.pyvelk_bus(bus, *, seed=None, trace=False, link=None, scope='function'):*"])
    assert result.ret == 0


def test_the_plugin_can_be_turned_off(pytester):
    pytester.makepyfile(test_off="def test_x(pyvelk_bus): pass\n")
    result = run(pytester, "-p", "no:pyvelk_emulator")
    result.assert_outcomes(errors=1)
    result.stdout.fnmatch_lines(["*fixture 'pyvelk_bus' not found*"])


def test_a_bus_file_named_by_the_marker_is_served(pytester):
    pytester.mkdir("buses")
    (pytester.path / "buses" / "bus.toml").write_text(THERMOMETER.format(temperature=215))
    pytester.makepyfile(test_reads="""
        import pyvelk
        import pytest

        @pytest.mark.pyvelk_bus("buses/bus.toml")
        def test_temperature(pyvelk_bus):
            assert pyvelk.RS485(pyvelk_bus, 115).askWord(0x05, 0x10) == 215
    """)
    # From another directory: the bus file is found beside the test file.
    result = run(pytester, "--rootdir", str(pytester.path), str(pytester.path / "test_reads.py"))
    result.assert_outcomes(passed=1)


def test_modules_named_by_a_module_level_marker_are_served(pytester):
    pytester.makepyfile(test_heater=HEATER_MODULE + """
pytestmark = pytest.mark.pyvelk_bus([Heater(0x07)], seed=4)


def test_setpoint(pyvelk_bus):
    link = pyvelk.RS485(pyvelk_bus, 115)
    assert link.sendWordCommand(0x07, 0x21, 250) == pyvelk.RS485.DONE
    assert link.askWord(0x07, 0x20) == 250


def test_every_test_gets_a_fresh_bus(pyvelk_bus):
    assert pyvelk.RS485(pyvelk_bus, 115).askWord(0x07, 0x20) == 200
""")
    result = run(pytester)
    result.assert_outcomes(passed=2)


def test_the_closest_marker_wins_and_a_parameter_overrides_it(pytester):
    for name, temperature in [("cold", 100), ("warm", 250), ("hot", 900)]:
        pytester.makefile(".toml", **{name: THERMOMETER.format(temperature=temperature)})
    pytester.makepyfile(test_choice="""
        import pyvelk
        import pytest

        pytestmark = pytest.mark.pyvelk_bus("cold.toml")

        def read(path):
            return pyvelk.RS485(path, 115).askWord(0x05, 0x10)

        def test_module_marker(pyvelk_bus):
            assert read(pyvelk_bus) == 100

        @pytest.mark.pyvelk_bus("warm.toml")
        def test_own_marker(pyvelk_bus):
            assert read(pyvelk_bus) == 250

        @pytest.mark.parametrize("pyvelk_bus, expected",
                                 [("warm.toml", 250), ("hot.toml", 900)], indirect=["pyvelk_bus"])
        def test_parameter(pyvelk_bus, expected):
            assert read(pyvelk_bus) == expected
    """)
    result = run(pytester, "-v")
    result.assert_outcomes(passed=4)


@pytest.mark.parametrize("outcome", ["passes", "fails"])
def test_the_bus_is_stopped_after_the_test(pytester, tmp_path, outcome):
    link = tmp_path / "bus"
    record = tmp_path / "bus.json"
    pytester.makefile(".toml", bus=THERMOMETER.format(temperature=215))
    pytester.makepyfile(test_stop=f"""
        import json
        import os
        import pyvelk
        import pytest

        @pytest.mark.pyvelk_bus("bus.toml", link={str(link)!r})
        def test_uses_the_bus(pyvelk_bus, pyvelk_bus_server):
            with open({str(record)!r}, "w") as out:
                json.dump({{"path": pyvelk_bus, "pid": pyvelk_bus_server.process.pid,
                           "tty": pyvelk_bus_server.tty}}, out)
            assert pyvelk.RS485(pyvelk_bus, 115).askWord(0x05, 0x10) == 215
            assert {outcome == "passes"}
    """)
    result = run(pytester)
    if outcome == "passes":
        result.assert_outcomes(passed=1)
    else:
        result.assert_outcomes(failed=1)
    served = json.loads(record.read_text())
    assert served["path"] == str(link)
    assert not os.path.lexists(link)
    with pytest.raises(ProcessLookupError):
        os.kill(served["pid"], 0)


@pytest.mark.parametrize("use, message", [
    ("def test_x(pyvelk_bus): pass",
     "*the pyvelk_bus fixture needs a bus: mark the test with @pytest.mark.pyvelk_bus(bus)*"),
    ("@pytest.mark.pyvelk_bus('bus.toml', speed=9)\ndef test_x(pyvelk_bus): pass",
     "*@pytest.mark.pyvelk_bus does not know speed; it takes seed, trace, link*"),
    ("@pytest.mark.pyvelk_bus('bus.toml', 'other.toml')\ndef test_x(pyvelk_bus): pass",
     "*@pytest.mark.pyvelk_bus takes one bus (a bus file or a list of modules), got 2 positional*"),
])
def test_a_test_that_asks_wrongly_errors_with_the_reason(pytester, use, message):
    pytester.makefile(".toml", bus=THERMOMETER.format(temperature=215))
    pytester.makepyfile(test_wrong="import pytest\n\n" + use + "\n")
    result = run(pytester)
    result.assert_outcomes(errors=1)
    result.stdout.fnmatch_lines([message])


def test_a_bus_file_that_cannot_be_used_errors_the_test(pytester):
    pytester.makefile(".toml", bus="[[module]]\naddress = 0x05\ncolour = 'red'\n")
    pytester.makepyfile(test_bad="""
        import pytest

        @pytest.mark.pyvelk_bus("bus.toml")
        def test_x(pyvelk_bus):
            pass
    """)
    result = run(pytester)
    result.assert_outcomes(errors=1)
    result.stdout.fnmatch_lines(["*colour*"])
