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


FAILING_HEATER = HEATER_MODULE + """

class Failing(Heater):
    @send_word(0x22)
    def break_down(self, value):
        raise RuntimeError("heater element burnt out")
"""

SHARED_BUS_TESTS = """

def test_a_breaks_the_heater(link):
    with pytest.raises(pyvelk.ErrSignal, match="DSC"):
        link.sendWordCommand(0x07, 0x22, 1)


def test_b_writes(link):
    assert link.sendWordCommand(0x07, 0x21, 250) == pyvelk.RS485.DONE


def test_c_reads(link):
    assert link.askWord(0x07, 0x20) == {expected}
"""


@pytest.mark.parametrize("how, expected", [
    # The marker's scope: one bus for the module, reset before each test.
    ("""
pytestmark = pytest.mark.pyvelk_bus([Failing(0x07)], scope="{scope}")


@pytest.fixture
def link(pyvelk_bus):
    return pyvelk.RS485(pyvelk_bus, 115)
""", 200),
    # The suite's own fixture: the bus is checked after each test all the same.
    ("""
@pytest.fixture(scope="{scope}")
def bus():
    from pyvelk_emulator import Bus
    with Bus([Failing(0x07)]) as running:
        yield running


@pytest.fixture
def link(bus):
    return pyvelk.RS485(bus.path, 115)
""", 250),
])
@pytest.mark.parametrize("scope", ["module", "session"])
def test_a_shared_bus_reports_a_failure_in_the_test_that_made_it(pytester, how, expected, scope):
    pytester.makepyfile(test_shared=FAILING_HEATER + how.format(scope=scope)
                        + SHARED_BUS_TESTS.format(expected=expected))
    result = run(pytester, "-v")
    result.assert_outcomes(passed=2, failed=1)
    result.stdout.fnmatch_lines(["*test_a_breaks_the_heater FAILED*", "*test_b_writes PASSED*",
                                 "*test_c_reads PASSED*"])
    result.stdout.fnmatch_lines(["*BusError: a handler raised in the bus process*",
                                 "*RuntimeError: heater element burnt out*"])


def test_tests_of_two_modules_share_a_session_bus(pytester, tmp_path):
    record = tmp_path / "pids"
    for name in ("test_one", "test_two"):
        pytester.makepyfile(**{name: HEATER_MODULE.replace("class Heater", "class Unused") + f"""
from heater import Heater

pytestmark = pytest.mark.pyvelk_bus("bus.toml", scope="session")


def test_pid(pyvelk_bus_server):
    with open({str(record)!r}, "a") as out:
        out.write(f"{{pyvelk_bus_server.process.pid}}\\n")
"""})
    pytester.makepyfile(heater=HEATER_MODULE)
    pytester.makefile(".toml", bus=THERMOMETER.format(temperature=215))
    result = run(pytester)
    result.assert_outcomes(passed=2)
    pids = record.read_text().split()
    assert len(pids) == 2 and pids[0] == pids[1]


def test_an_unknown_scope_errors_the_test(pytester):
    pytester.makefile(".toml", bus=THERMOMETER.format(temperature=215))
    pytester.makepyfile(test_scope="""
        import pytest

        @pytest.mark.pyvelk_bus("bus.toml", scope="class")
        def test_x(pyvelk_bus):
            pass
    """)
    result = run(pytester)
    result.assert_outcomes(errors=1)
    result.stdout.fnmatch_lines(["*scope = 'class'; allowed: function, module, session*"])


def test_the_plugin_imports_the_emulator_only_for_a_test_that_asks(pytester):
    bus_modules = ("pyvelk_emulator.bus", "pyvelk_emulator.bus_process", "pyvelk_emulator.serve")
    heavy = ("multiprocessing", "tomllib", "termios", *bus_modules)
    pytester.makeconftest(f"""
import sys

def pytest_sessionfinish(session):
    print("loaded:", [name for name in {heavy!r} if name in sys.modules])
""")
    pytester.makepyfile(test_plain="def test_x():\n    pass\n")

    def loaded(*arguments):
        result = run(pytester, "-s", *arguments)
        result.assert_outcomes(passed=1)
        (line,) = [line for line in result.outlines if "loaded:" in line]
        return result, line

    # Other installed plugins may import some of these themselves: the plugin
    # must add none of them to what a run without it loads.
    without, baseline = loaded("-p", "no:pyvelk_emulator")
    result, with_plugin = loaded()
    result.stdout.fnmatch_lines(["plugins:*pyvelk*"])
    assert not [line for line in without.outlines if line.startswith("plugins:") and "pyvelk" in line]
    assert with_plugin == baseline
    assert not [name for name in bus_modules if name in with_plugin]


def test_trace_lines_show_with_the_test_whose_exchange_they_trace(pytester):
    pytester.makepyfile(test_traced=HEATER_MODULE + """
from pyvelk_emulator import Bus


@pytest.fixture(scope="module")
def link():
    with Bus([Heater(0x07)], trace=True) as running:
        yield pyvelk.RS485(running.path, 115)


def test_first(link):
    assert link.sendWordCommand(0x07, 0x21, 111) == pyvelk.RS485.DONE


def test_second(link):
    assert link.sendWordCommand(0x07, 0x21, 222) == pyvelk.RS485.DONE
""")
    result = run(pytester, "-rP")
    result.assert_outcomes(passed=2)
    output = result.stdout.str()
    first = output[output.index("_ test_first _"):output.index("_ test_second _")]
    second = output[output.index("_ test_second _"):]
    assert "07 21 6f 00" in first and "07 21 de 00" not in first
    assert "07 21 de 00" in second and "07 21 6f 00" not in second
