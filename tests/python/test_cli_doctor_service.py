"""`pyvelk doctor DEVICE` beside the bus service that owns the device: the
service is named as the owner and the checks go through it, a program
holding the device besides it is still a rival, and what doctor says of the
processes it could not look into fits the user it runs as."""

import json
import os
import re
import subprocess
import sys

import pytest

pytest.importorskip("uvicorn", reason="the bus service needs the 'service' extra")
from machine_limits import needs_own_command_lines  # noqa: E402
from test_cli import checks_of, drop_privilege, foreign_group, run  # noqa: E402
from test_service_cli import emulator, pyvelk, runtime, served  # noqa: E402,F401 (fixtures)


def doctor(device, *arguments, env, code):
    result = pyvelk("doctor", device, *arguments, "--json", env=env)
    assert result.returncode == code, result.stdout + result.stderr
    return json.loads(result.stdout)


def test_doctor_names_the_service_as_the_owner_and_goes_through_it(served, emulator, runtime):
    from pyvelk_service.client import service_info

    process, url = served
    before = service_info(url)["exchanges"]
    document = doctor(emulator, "--address", 5, env=runtime, code=0)
    checks = checks_of(document)
    assert checks["owner"]["status"] == "ok"
    assert f"pid {process.pid}" in checks["owner"]["detail"] and url in checks["owner"]["detail"]
    assert checks["service"]["status"] == checks["device"]["status"] == "ok"
    # Neither the service nor its line process is taken for a rival.
    assert checks["other processes"]["status"] in ("ok", "skip"), checks["other processes"]
    assert checks["test exchange"]["status"] == "ok"
    assert document["exchange"]["signal"] == "ACN"
    # The test exchange was the service's to make.
    assert service_info(url)["exchanges"] == before + 1


@needs_own_command_lines
def test_a_program_besides_the_service_is_a_rival_shown_in_whole_words(served, emulator, runtime):
    process, _ = served
    # A command line longer than doctor shows, with a word across the cut.
    words = ["--listen", "127.0.0.1:8485", "--socket", "/run/pyvelk/" + "a" * 30 + "/ttyUSB0.sock"] * 3
    descriptor = os.open(os.readlink(emulator), os.O_RDWR | os.O_NOCTTY)
    try:
        rival = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(60)", *words],
                                 stdin=descriptor)
    finally:
        os.close(descriptor)
    try:
        document = doctor(emulator, "--address", 5, env=runtime, code=3)
    finally:
        rival.kill()
        rival.wait()
    checks = checks_of(document)
    assert checks["owner"]["status"] == "ok"
    detail = checks["other processes"]["detail"]
    assert checks["other processes"]["status"] == "FAIL"
    assert detail.startswith(f"held open besides the service by pid {rival.pid} ")
    assert f"pid {process.pid} " not in detail
    (shown,) = re.findall(rf"by pid {rival.pid} \S+ \((.*? …)\)", detail)
    whole = {sys.executable, "-c", "import", "time;", "time.sleep(60)", *words}
    assert set(shown.removesuffix(" …").split(" ")) <= whole, shown
    assert checks["test exchange"]["status"] == "skip"


def test_a_socket_the_user_may_not_use_says_which_group_to_join(served, emulator, runtime):
    import grp

    _, url = served
    gid = foreign_group()
    if gid is None:
        pytest.skip("needs root to give the socket a group this user is not in")
    socket_path = url.removeprefix("unix:")
    os.chown(socket_path, 65534, gid)
    result = run("doctor", emulator, "--json", env=runtime, prefix=drop_privilege())
    assert result.returncode == 3, result.stdout + result.stderr
    check = checks_of(json.loads(result.stdout))["service"]
    assert check["status"] == "FAIL"
    assert f"join the group: sudo usermod -aG {grp.getgrgid(gid).gr_name} " in check["fix"]


@pytest.fixture
def unlooked_process(monkeypatch):
    """One process that doctor could not look into, whoever runs it."""
    from pyvelk_cli import system

    monkeypatch.setattr(system, "holders", lambda rdev: ([], 1))


@pytest.mark.parametrize("euid, advice", [
    (0, "run it from the host, outside this container or user namespace: sudo env PATH="),
    (1000, "run it as root: sudo env PATH=\"$PATH\" pyvelk doctor "),
])
def test_what_doctor_says_of_processes_it_could_not_look_into(unlooked_process, monkeypatch, capsys, pty_path,
                                                              euid, advice):
    from pyvelk_cli.main import build_parser
    from pyvelk_cli.output import Output

    monkeypatch.setattr(os, "geteuid", lambda: euid)
    args = build_parser().parse_args(["doctor", pty_path, "--json"])
    assert args.run(args, Output(True)) == 0
    check = checks_of(json.loads(capsys.readouterr().out))["other processes"]
    assert check["status"] == "skip"
    assert advice in check["fix"]
    if euid == 0:
        assert "as root" not in check["fix"]


@pytest.mark.parametrize("command, limit, shown", [
    ("pyvelk serve /dev/ttyUSB0", 120, "pyvelk serve /dev/ttyUSB0"),
    ("pyvelk serve /dev/ttyUSB0 --listen 127.0.0.1:8485", 35, "pyvelk serve /dev/ttyUSB0 …"),
    ("pyvelk serve /dev/ttyUSB0 --listen 127.0.0.1:8485", 46, "pyvelk serve /dev/ttyUSB0 --listen …"),
    ("/opt/pyvelk/bin/pyvelk-with-a-long-name serve", 20, "/opt/pyvelk/bin/pyvelk-with-a-long-name …"),
])
def test_a_command_line_is_cut_between_words(command, limit, shown):
    from pyvelk_cli.doctor import shortened

    assert shortened(command, limit) == shown
