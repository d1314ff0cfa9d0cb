"""The Python client's calls as the module's: keywords it takes, integer
bounds it keeps, and a service that cannot be reached."""

import os
import signal
import sys
import time

import pytest

pytest.importorskip("uvicorn", reason="the bus service needs the 'service' extra")

import pyvelk  # noqa: E402
import pyvelk_service  # noqa: E402
from test_service import emulator, http, serve, wait_for  # noqa: E402,F401
from test_service_clients import TOKEN, guarded, shared_service  # noqa: E402,F401
from test_service_line import line_process, stopped  # noqa: E402


class OnlyInt:
    """A number with __int__ and no __index__."""

    def __int__(self):
        return 5


class DigitsWithInt(str):
    """A string that is also a number (__int__), as pybind11 takes it."""

    def __int__(self):
        return 5


class FailingInt:
    """A number whose __int__ raises."""

    def __int__(self):
        raise ValueError("not today")


# Calls of the example bus that name some or all of their arguments, and their results.
KEYWORD_CALLS = [
    ("askWord", (5,), {"command": 0x10}, 215),
    ("askWord", (), {"command": 0x10, "address": 5}, 215),
    ("askData", (), {"address": 5, "command": 0x12}, b"TH-100"),
    ("askRaw", (), {"bytes": b"\x05\x10"}, bytes([215, 0])),
    ("sendByteCommand", (7, 0x25), {"argument": 3}, pyvelk.RS485.DONE),
    ("sendData", (7,), {"bytes": b"HEAT"}, pyvelk.RS485.DONE),
]


@pytest.mark.parametrize("operation, arguments, keywords, result", KEYWORD_CALLS)
def test_the_client_takes_arguments_by_keyword_as_the_module_does(shared_service, operation, arguments,
                                                                  keywords, result):
    with pyvelk_service.connect(shared_service.url) as bus:
        assert getattr(bus, operation)(*arguments, **keywords) == result


# (address, command): taken by the module (its low bits go out) or refused with TypeError.
BOUNDS = [
    ((0, 0x10), "taken"),
    ((2**32 - 1, 0x10), "taken"),
    ((2**32, 0x10), "refused"),
    ((-1, 0x10), "refused"),
    ((5, 2**31 - 1), "taken"),
    ((5, 2**31), "refused"),
    ((5, -(2**31)), "taken"),
    ((5, -(2**31) - 1), "refused"),
    ((OnlyInt(), 0x10), "taken"),
    ((5, OnlyInt()), "taken"),
    ((DigitsWithInt("5"), 0x10), "taken"),
    ((FailingInt(), 0x10), "refused"),
    ((5, FailingInt()), "refused"),
    ((5.0, 0x10), "refused"),
    (("5", 0x10), "refused"),
]


@pytest.mark.parametrize("arguments, expected", BOUNDS)
def test_the_client_keeps_the_modules_integer_bounds(shared_service, arguments, expected):
    """Both answer with a signal (the pty answers nothing; the emulator's
    modules do not have these addresses and commands), or both refuse."""
    master, slave = os.openpty()
    try:
        direct = pyvelk.RS485(os.ttyname(slave), 115)
        outcomes = []
        with pyvelk_service.connect(shared_service.url) as bus:
            for link in (direct, bus):
                try:
                    link.askByte(*arguments)
                except pyvelk.ErrSignal:
                    outcomes.append("taken")
                except TypeError as error:
                    assert str(error).startswith("askByte(): incompatible function arguments")
                    outcomes.append("refused")
        del direct
    finally:
        os.close(master)
        os.close(slave)
    assert outcomes == [expected, expected]


def test_connecting_to_no_service_raises_error_fatal_at_once_and_leaves_nothing_behind(tmp_path, monkeypatch):
    unraisable = []
    monkeypatch.setattr(sys, "unraisablehook", unraisable.append)
    url = f"unix:{tmp_path / 'nobody.sock'}"
    with pytest.raises(pyvelk.ErrFatal, match=f"^service unavailable at {url}: No such file or directory$"):
        pyvelk_service.connect(url)
    import gc

    gc.collect()
    assert unraisable == []


@pytest.mark.parametrize("given, works", [
    ({"env": "right"}, True),
    ({"env": "wrong"}, False),
    ({"env": "wrong", "token": "right"}, True),
    ({"env": "wrong", "token_file": "right"}, True),
    ({}, False),
])
def test_the_token_comes_from_the_call_then_from_pyvelk_token_file(guarded, tmp_path, monkeypatch, given, works):
    files = {}
    for name, token in (("right", TOKEN), ("wrong", "not-the-token")):
        files[name] = tmp_path / f"{name}-token"
        files[name].write_text(token + "\n")
    monkeypatch.delenv("PYVELK_TOKEN_FILE", raising=False)
    if "env" in given:
        monkeypatch.setenv("PYVELK_TOKEN_FILE", str(files[given["env"]]))
    options = {}
    if "token" in given:
        options["token"] = TOKEN
    if "token_file" in given:
        options["token_file"] = str(files[given["token_file"]])
    if works:
        with pyvelk_service.connect(guarded, **options) as bus:
            assert bus.askWord(5, 0x10) == 215
    else:
        with pytest.raises(pyvelk.ErrFatal, match=f"^service unavailable at {guarded}: .*401"):
            pyvelk_service.connect(guarded, **options)


def websocket_clients(client):
    [metric] = [line for line in client.get("/metrics").text.splitlines()
                if line.startswith("pyvelk_websocket_clients ")]
    return float(metric.split()[1])


@pytest.mark.parametrize("how", ["close", "with"])
def test_closing_a_client_that_is_still_referenced_ends_its_connection_and_a_call_after_connects_again(
        emulator, serve, how):
    service = serve(emulator)
    with http(service) as client:
        bus = pyvelk_service.connect(service.url)
        with bus:
            assert bus.askWord(5, 0x10) == 215
            assert websocket_clients(client) == 1
            if how == "close":
                bus.close()
        wait_for(lambda: websocket_clients(client) == 0, "the service to see the connection end")
        assert bus.askWord(5, 0x10) == 215
        assert websocket_clients(client) == 1
        bus.close()
        wait_for(lambda: websocket_clients(client) == 0, "the second connection to end")


@pytest.mark.parametrize("operation, address, command, error", [("askWord", 5, 0x10, None),
                                                               ("askByte", 0x42, 0x01, "ErrSignal")])
def test_the_log_gives_each_exchange_its_start_and_its_time_on_the_line(shared_service, operation, address, command,
                                                                        error):
    """Within the time the client waited for it, answered or not."""
    with http(shared_service) as client, pyvelk_service.connect(shared_service.url, name=f"timed-{address}") as bus:
        before = time.time()
        try:
            getattr(bus, operation)(address, command)
        except pyvelk.ErrSignal:
            assert error == "ErrSignal"
        after = time.time()
        [entry] = [entry for entry in client.get("/v1/log", params={"limit": 20}).json()
                   if entry["client"].endswith(f"timed-{address}")]
    assert entry["operation"] == operation
    assert (entry["error"] or "").partition(":")[0] == (error or "")
    assert before <= entry["time"] <= after
    assert 0 < entry["duration"] <= after - entry["time"]


def test_a_call_the_service_does_not_answer_in_time_is_error_fatal_and_the_next_call_works(emulator, serve):
    service = serve(emulator)
    with pyvelk_service.connect(service.url, timeout=0.5) as bus:
        with stopped(line_process(service)):
            with pytest.raises(pyvelk.ErrFatal, match=f"^service unavailable at {service.url}: timed out$"):
                bus.askWord(5, 0x10)
        assert bus.askWord(5, 0x10) == 215


class Interrupted(Exception):
    """Raised by a signal handler in the middle of a call, as KeyboardInterrupt is."""


def test_after_a_call_cut_short_by_a_signal_the_next_call_gets_its_own_answer(emulator, serve):
    """The connection stays; the late answer of the call cut short comes on
    it first and is passed over."""

    def interrupt(number, frame):
        raise Interrupted

    service = serve(emulator)
    previous = signal.signal(signal.SIGALRM, interrupt)
    try:
        with pyvelk_service.connect(service.url) as bus:
            with stopped(line_process(service)):
                signal.setitimer(signal.ITIMER_REAL, 0.3)
                with pytest.raises(Interrupted):
                    bus.askData(5, 0x12)
            assert bus.askWord(5, 0x10) == 215
            assert bus.askData(5, 0x12) == b"TH-100"
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
