"""The module's tests of the nine operations, run once more against a client
of the bus service on the same scripted peer.

test_module.py's tests that take the `device` fixture are parametrized with
`pyvelk_link`: "direct" gives them conftest's RS485 as before; "service"
starts a service on the peer's pty and hands the test a
`pyvelk_service.connect()` client in place of the RS485 (the peer scripts
the same bytes on the wire, and the test checks the same results and
exceptions). conftest.py takes these hooks in with one import.
"""

import importlib.util

import pytest

from service_process import start_service

# Where the service's extra is not installed (the sanitizer builds'
# environments), the tests run against the direct link only.
SERVICE_INSTALLED = all(importlib.util.find_spec(name) for name in ("uvicorn", "fastapi", "websockets"))

# Tests whose subject is what only a local link does.
DIRECT_ONLY = {
    # The service does not stay on a line that hung up: it closes it and
    # opens the device again (tested in test_service.py).
    "test_a_line_that_hangs_up_raises_error_fatal_and_the_object_stays",
}


def pytest_generate_tests(metafunc):
    if (SERVICE_INSTALLED and metafunc.module.__name__.rpartition(".")[2] == "test_module"
            and "device" in metafunc.fixturenames and metafunc.function.__name__ not in DIRECT_ONLY):
        metafunc.parametrize("pyvelk_link", ["direct", "service"], indirect=True)


@pytest.fixture(autouse=True)
def pyvelk_link(request, tmp_path):
    kind = getattr(request, "param", "direct")
    if kind != "service":
        yield kind
        return
    import pyvelk_service

    peer = request.getfixturevalue("peer")
    service = start_service([peer.slave_path, "--socket", tmp_path / "bus.sock"], tmp_path / "service.out")
    try:
        client = pyvelk_service.connect(service.url)
        request.node.stash[_CLIENT] = client
        try:
            yield kind
        finally:
            client.close()
    finally:
        service.stop()


_CLIENT = pytest.StashKey()


@pytest.hookimpl(wrapper=True)
def pytest_pyfunc_call(pyfuncitem):
    client = pyfuncitem.stash.get(_CLIENT, None)
    if client is not None and "device" in pyfuncitem.funcargs:
        pyfuncitem.funcargs["device"] = client
    return (yield)
