"""pytest plugin: an emulated bus per test, served while the test runs.

Installed with the distribution (entry point ``pytest11``), so a test suite
needs no conftest for it. Pick the bus with a marker:

    @pytest.mark.pyvelk_bus("bus.toml", seed=3)
    def test_temperature(pyvelk_bus):
        link = pyvelk.RS485(pyvelk_bus, 115)
        assert link.askWord(0x05, 0x10) == 215

or with indirect parametrization (of either fixture), one bus per parameter:

    @pytest.mark.parametrize("pyvelk_bus", ["quiet.toml", "noisy.toml"], indirect=True)
    def test_reads(pyvelk_bus): ...

A bus is a bus file (a str or os.PathLike; a relative path is taken from
the directory of the test file) or a list of `Module` objects. The marker's
keywords go to `Bus`: seed, trace, link. `pyvelk_bus` yields the path to
open; `pyvelk_bus_server` yields the running `Bus` itself. The bus is
stopped when the test is done, whatever its outcome.
"""

import os

import pytest

from .serve import Bus

MARKER = "pyvelk_bus"
BUS_OPTIONS = ("seed", "trace", "link")


def pytest_configure(config):
    config.addinivalue_line(
        "markers",
        f"{MARKER}(bus, *, seed=None, trace=False, link=None): the emulated bus that the "
        "pyvelk_bus fixture serves: a bus file or a list of pyvelk_emulator.Module objects")


def _requested_bus(request):
    """The bus and the Bus options the test asks for: parameter first, then marker."""
    marker = request.node.get_closest_marker(MARKER)
    options = {}
    bus = None
    if marker is not None:
        if len(marker.args) != 1:
            pytest.fail(
                f"@pytest.mark.{MARKER} takes one bus (a bus file or a list of modules), "
                f"got {len(marker.args)} positional arguments", pytrace=False)
        unknown = sorted(set(marker.kwargs) - set(BUS_OPTIONS))
        if unknown:
            pytest.fail(
                f"@pytest.mark.{MARKER} does not know {', '.join(unknown)}; "
                f"it takes {', '.join(BUS_OPTIONS)}", pytrace=False)
        bus = marker.args[0]
        options = dict(marker.kwargs)
    # Either fixture may be parametrized indirectly; pyvelk_bus only passes
    # the server on, so the parameter is looked up on the test itself.
    callspec = getattr(request.node, "callspec", None)
    parameters = callspec.params if callspec is not None else {}
    for name in ("pyvelk_bus", "pyvelk_bus_server"):
        if name in parameters:
            bus = parameters[name]
    if bus is None:
        pytest.fail(
            f"the {MARKER} fixture needs a bus: mark the test with "
            f"@pytest.mark.{MARKER}(bus) or parametrize the fixture indirectly", pytrace=False)
    return bus, options


def _make_bus(bus, options, test_dir):
    if isinstance(bus, (str, os.PathLike)):
        path = os.path.join(test_dir, os.fspath(bus))
        return Bus.from_toml(path, **options)
    if options.get("seed") is None:
        options.pop("seed", None)
    return Bus(bus, **options)


@pytest.fixture
def pyvelk_bus_server(request):
    """The running emulated bus (a `pyvelk_emulator.Bus`) the test asked for."""
    bus, options = _requested_bus(request)
    with _make_bus(bus, options, os.path.dirname(request.node.path)) as server:
        yield server


@pytest.fixture
def pyvelk_bus(pyvelk_bus_server):
    """The path to open with pyvelk.RS485 for the emulated bus the test asked for."""
    return pyvelk_bus_server.path
