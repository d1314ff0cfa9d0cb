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
keywords go to `Bus` (seed, trace, link), but scope: "function" (the
default) starts a bus for the test and stops it when the test is done,
whatever its outcome; "module" and "session" share one bus among the tests
of the module (or of the run) that ask for the same bus, and `reset()` it
before each of them, so that every test starts from the bus's initial state
and faults. `pyvelk_bus` yields the path to open; `pyvelk_bus_server` yields
the running `Bus` itself.

After each test, every bus still running in the test process (one of these
fixtures', or one a fixture of the suite's own holds) is checked: a handler
that failed, or a bus process that died, fails that test, not a later one.

The emulator package is imported only once a test asks for a bus, so the
plugin costs nothing to a pytest run that does not use it.
"""

from __future__ import annotations

import os
import sys
from collections.abc import Generator, Iterator
from typing import TYPE_CHECKING, Any, cast

import pytest

if TYPE_CHECKING:
    from .modules import Module
    from .bus import Bus

    # A bus as a test asks for it: a bus file, or a list of modules.
    BusRequest = str | os.PathLike[str] | list[Module]

MARKER = "pyvelk_bus"
BUS_OPTIONS = ("seed", "trace", "link", "scope")
SCOPES = ("function", "module", "session")

_SHARED: pytest.StashKey[dict[tuple[object, ...], Bus]] = pytest.StashKey()


def pytest_configure(config: pytest.Config) -> None:
    config.addinivalue_line(
        "markers",
        f"{MARKER}(bus, *, seed=None, trace=False, link=None, scope='function'): the emulated "
        "bus that the pyvelk_bus fixture serves: a bus file or a list of pyvelk_emulator.Module "
        "objects; scope 'module' or 'session' shares one bus, reset before each test")
    config.stash[_SHARED] = {}


@pytest.hookimpl(wrapper=True)
def pytest_runtest_call(item: pytest.Item) -> Generator[None, object, object]:
    try:
        return (yield)
    finally:
        _check_running_buses()


def _check_running_buses() -> None:
    # A bus can only run if its module has been imported; no need to import it here.
    buses = sys.modules.get("pyvelk_emulator.bus")
    if buses is None:
        return
    for bus in buses.running_buses():
        if bus.process is not None:
            bus.check()


def _requested_bus(request: pytest.FixtureRequest) -> tuple[BusRequest, dict[str, Any], str]:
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
    scope = options.pop("scope", "function")
    if scope not in SCOPES:
        pytest.fail(f"@pytest.mark.{MARKER}: scope = {scope!r}; allowed: {', '.join(SCOPES)}",
                    pytrace=False)
    return bus, options, scope


def _make_bus(bus: BusRequest, options: dict[str, Any], test_dir: str) -> Bus:
    from .bus import Bus

    if isinstance(bus, (str, os.PathLike)):
        path = os.path.join(test_dir, os.fspath(bus))
        return Bus.from_toml(path, **options)
    if options.get("seed") is None:
        options.pop("seed", None)
    return Bus(bus, **options)


def _shared_bus(request: pytest.FixtureRequest, bus: BusRequest, options: dict[str, Any],
                scope: str) -> Bus:
    """The bus the tests of this module (or of this run) share, started by the
    first of them and stopped when the module (or the run) is done."""
    owner = request.node.getparent(pytest.Module) if scope == "module" else request.session
    test_dir = os.path.dirname(request.node.path)
    # A bus file by its path; a list of modules by the list itself (written
    # once, in a marker that the tests share).
    what = os.path.abspath(os.path.join(test_dir, os.fspath(bus))) \
        if isinstance(bus, (str, os.PathLike)) else id(bus)
    key = (owner.nodeid, scope, what, tuple(sorted(options.items(), key=lambda item: item[0])))
    shared = request.config.stash[_SHARED]
    server = shared.get(key)
    if server is None:
        server = _make_bus(bus, options, test_dir).start()
        shared[key] = server

        def stop() -> None:
            del shared[key]
            server.stop()

        owner.addfinalizer(stop)
    else:
        server.reset()
    return server


@pytest.fixture
def pyvelk_bus_server(request: pytest.FixtureRequest) -> Iterator[Bus]:
    """The running emulated bus (a `pyvelk_emulator.Bus`) the test asked for."""
    bus, options, scope = _requested_bus(request)
    if scope != "function":
        yield _shared_bus(request, bus, options, scope)
        return
    with _make_bus(bus, options, os.path.dirname(request.node.path)) as server:
        yield server


@pytest.fixture
def pyvelk_bus(pyvelk_bus_server: Bus) -> str:
    """The path to open with pyvelk.RS485 for the emulated bus the test asked for."""
    # A running bus always has its path.
    return cast(str, pyvelk_bus_server.path)
