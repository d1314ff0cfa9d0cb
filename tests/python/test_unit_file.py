"""The systemd unit of the bus service and the guide's steps that install it:
the unit as systemd-analyze rates and checks it, its restart rule against
the service's exit codes, and the steps run as the guide writes them in a
scratch root (an overlay of this machine's root, in a mount namespace of
their own), where systemd-analyze verifies the units they enabled and the
unit's command line runs as the unit's user."""

import os
import re
import shlex
import shutil
import stat
import subprocess
import sys
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]
UNIT = REPO / "examples" / "pyvelk@.service"
GUIDE = (REPO / "docs" / "guide.md").read_text(encoding="utf-8")
PYVELK = Path(sys.executable).with_name("pyvelk")
TIMEOUT_S = 60

# The rating the unit must keep: systemd-analyze calls 3.0 and below "OK".
MOST_EXPOSURE = 3.0

needs_systemd_analyze = pytest.mark.skipif(shutil.which("systemd-analyze") is None,
                                           reason="systemd-analyze is not installed")


def settings(text):
    """The unit's [Service] settings, each key with all its values in order."""
    found, section = {}, None
    for line in text.splitlines():
        line = line.strip()
        if not line or line.startswith(("#", ";")):
            continue
        if line.startswith("["):
            section = line.strip("[]")
        elif section == "Service":
            key, _, value = line.partition("=")
            found.setdefault(key, []).append(value)
    return found


SERVICE = settings(UNIT.read_text(encoding="utf-8"))


@needs_systemd_analyze
def test_systemd_analyze_rates_the_unit_ok():
    done = subprocess.run(["systemd-analyze", "security", "--offline=yes", "--no-pager", UNIT],
                          capture_output=True, text=True, timeout=TIMEOUT_S)
    (rating,) = re.findall(r"Overall exposure level for \S+: (\d+\.\d+) (\w+)", done.stdout)
    exposure, word = float(rating[0]), rating[1]
    print(f"systemd-analyze security: {exposure} {word}")
    assert exposure <= MOST_EXPOSURE and word == "OK", done.stdout


def service_exit(*arguments):
    done = subprocess.run([PYVELK, "serve", *map(str, arguments)], capture_output=True, text=True,
                          timeout=TIMEOUT_S)
    return done.returncode, done.stderr


def test_a_wrong_config_is_not_restarted_and_a_missing_device_is(tmp_path):
    pytest.importorskip("uvicorn", reason="the bus service needs the 'service' extra")
    empty = tmp_path / "empty.toml"
    empty.write_text("")
    missing_config, _ = service_exit(tmp_path / "ttyUSB0", "--config", tmp_path / "none.toml")
    missing_device, said = service_exit(tmp_path / "ttyUSB0", "--config", empty)
    assert missing_device != missing_config, said
    assert SERVICE["Restart"] == ["on-failure"]
    prevented = {int(code) for value in SERVICE["RestartPreventExitStatus"] for code in value.split()}
    assert prevented == {missing_config}


def test_the_unit_lets_the_service_open_the_device_it_is_given():
    """DevicePolicy=closed refuses every device not allowed by name; the
    instance's own must be, whatever its driver's major."""
    (device,) = [word for word in command_line() if word.startswith("/dev/")]
    assert SERVICE["DevicePolicy"] == ["closed"]
    assert f"{device} rw" in SERVICE["DeviceAllow"]


def indented_block(containing):
    """The guide's indented command block that holds the text given, as lines."""
    found = [block for block in re.findall(r"(?:^    \S.*\n)+", GUIDE, flags=re.M) if containing in block]
    assert len(found) == 1, f"the guide should have one block with {containing!r}"
    return [line[4:] for line in found[0].splitlines()]


VENV_STEP = "python3.13 -m venv "

# No service manager runs in the scratch root: --now enables the unit and
# notes the instance it would start, for the test to start as systemd would.
STARTED = "/var/tmp/started-instances"
SYSTEMCTL_WITHOUT_MANAGER = f"""
systemctl() {{
    if [ "$1 $2" = "enable --now" ]; then
        shift 2
        command systemctl enable "$@"
        printf '%s\\n' "$@" >> {STARTED}
    else
        command systemctl "$@"
    fi
}}
"""


# What the steps and the service need of /dev.
DEVICE_NODES = ("null", "zero", "random", "urandom")


class ScratchRoot:
    """This machine's root seen through an overlay: whatever the steps
    change lands in upper, and each run mounts it afresh in a mount
    namespace of its own, with a /dev and a /proc of its own."""

    def __init__(self, folder):
        self.upper, self.work, self.merged = folder / "upper", folder / "work", folder / "merged"
        for directory in (self.upper, self.work, self.merged):
            directory.mkdir()
        # The checkout and the interpreter may live on other file systems than
        # /, which the overlay does not reach; they are mounted in read-only.
        root_device = os.stat("/").st_dev
        self.binds = [path for path in dict.fromkeys(
            os.path.realpath(path) for path in (REPO, sys.prefix, sys.base_prefix))
            if os.stat(path).st_dev != root_device]

    def run(self, script):
        merged = shlex.quote(str(self.merged))
        mounts = [f"mount -t overlay overlay -o lowerdir=/,upperdir={shlex.quote(str(self.upper))},"
                  f"workdir={shlex.quote(str(self.work))} {merged}"]
        for path in self.binds:
            inside = shlex.quote(f"{self.merged}{path}")
            mounts += [f"mkdir -p {inside}", f"mount --rbind {shlex.quote(path)} {inside}",
                       f"mount -o remount,bind,ro {inside}"]
        # A /dev with no serial device, whatever this machine has plugged in.
        mounts.append(f"mount -t tmpfs -o mode=755 tmpfs {merged}/dev")
        for node in DEVICE_NODES:
            mounts += [f"touch {merged}/dev/{node}", f"mount --bind /dev/{node} {merged}/dev/{node}"]
        mounts.append(f"mount -t proc proc {merged}/proc")
        inner = "set -euo pipefail\n" + script
        outer = " && ".join(mounts) + f" && exec chroot {merged} bash -c {shlex.quote(inner)}"
        return subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-c", outer],
                              capture_output=True, text=True, timeout=TIMEOUT_S * 3, cwd="/")


@pytest.fixture
def scratch_root(tmp_path):
    if os.geteuid() != 0:
        pytest.skip("a scratch root needs root (mount namespace, overlay, chroot)")
    for tool in ("unshare", "chroot", "runuser", "useradd", "systemd-sysusers", "systemd-analyze",
                 "systemd-escape", "systemctl"):
        if shutil.which(tool) is None:
            pytest.skip(f"{tool} is not installed")
    root = ScratchRoot(tmp_path)
    probe = root.run("true")
    if probe.returncode != 0:
        pytest.skip(f"no scratch root here: {probe.stderr.strip()}")
    # A fresh machine: nothing of pyvelk on it yet, and a user alice who is to
    # use the bus.
    fresh = root.run("""
        for unit in /etc/systemd/system/pyvelk@*; do rm -f "$unit"; done
        rm -rf /etc/pyvelk /opt/pyvelk /usr/share/doc/pyvelk /usr/lib/sysusers.d/pyvelk.conf
        if getent passwd pyvelk >/dev/null; then userdel pyvelk; fi
        if getent group pyvelk >/dev/null; then groupdel pyvelk; fi
        getent passwd alice >/dev/null || useradd --no-create-home alice
    """)
    assert fresh.returncode == 0, fresh.stderr
    return root


def command_line():
    """The unit's ExecStart, split into words as systemd splits it."""
    (line,) = SERVICE["ExecStart"]
    return shlex.split(line)


def install_steps():
    """The guide's steps with its own venv step stood in for by this test's
    venv, which has the same package: the steps install from an index that
    this machine may not reach."""
    steps = indented_block("systemctl enable --now pyvelk@")
    (venv_step,) = [line for line in steps if line.startswith(VENV_STEP)]
    prefix = venv_step.split()[3]
    assert command_line()[0] == f"{prefix}/bin/pyvelk"
    stand_in = f"ln -s {shlex.quote(sys.prefix)} {prefix}"
    # The service's user must reach the interpreter, as it does one in /opt.
    for path in {sys.prefix, os.path.realpath(sys.executable)}:
        for parent in Path(path).parents:
            if not os.stat(parent).st_mode & stat.S_IXOTH:
                stand_in += f"\nchmod o+x {shlex.quote(str(parent))}"
    return [stand_in if line == venv_step else line for line in steps]


def test_the_guide_s_install_steps_run_on_a_fresh_machine(scratch_root):
    pytest.importorskip("uvicorn", reason="the bus service needs the 'service' extra")
    # The unit's steps, then the ones for a by-id link.
    steps = "\n".join(install_steps() + indented_block("systemd-escape"))
    done = scratch_root.run(f"cd {shlex.quote(str(REPO))}\n{SYSTEMCTL_WITHOUT_MANAGER}\n{steps}")
    assert done.returncode == 0, done.stdout + done.stderr
    started = (scratch_root.upper / STARTED.lstrip("/")).read_text().split()
    assert started[0] == "pyvelk@ttyUSB0" and started[1].startswith("pyvelk@serial-by\\x2did-")
    (user,), (group,) = SERVICE["User"], SERVICE["Group"]
    supplementary = ",".join(" ".join(SERVICE.get("SupplementaryGroups", [])).split())
    checks = []
    for unit in started:
        instance = unit.removeprefix("pyvelk@").removesuffix(".service")
        name = shlex.quote(f"pyvelk@{instance}.service")
        # %i is the instance as the unit's name has it, %I unescaped.
        unescaped = subprocess.run(["systemd-escape", "--unescape", instance], capture_output=True,
                                   text=True, check=True).stdout.strip()
        words = shlex.join(word.replace("%i", instance).replace("%I", unescaped) for word in command_line())
        checks.append(f"""
            systemd-analyze verify {name}
            test -L /etc/systemd/system/multi-user.target.wants/{name}
            code=0
            runuser -u {user} -g {group} {f'-G {supplementary}' if supplementary else ''} -- {words} \\
                2>>/var/tmp/service-errors || code=$?
            echo "{instance} $code"
        """)
    (documentation,) = re.findall(r"^Documentation=file://(\S+)$", UNIT.read_text(), flags=re.M)
    checks.append(f"test -f {shlex.quote(documentation)}")
    checks.append(f"id -nG alice | grep -qw {group}")
    for member_of in filter(None, supplementary.split(",")):
        checks.append(f"id -nG {user} | tr ' ' '\\n' | grep -qx {member_of}")
    done = scratch_root.run("\n".join(checks))
    assert done.returncode == 0, done.stdout + done.stderr
    errors = (scratch_root.upper / "var/tmp/service-errors").read_text()
    # With the config the steps made, the service gets as far as the device,
    # which this machine does not have: the exit that systemd tries again.
    from pyvelk_service.server import EXIT_DEVICE

    assert [line.split()[-1] for line in done.stdout.splitlines()] == [str(EXIT_DEVICE)] * 2, errors
    assert "/dev/ttyUSB0" in errors and "/dev/serial/by-id/usb-" in errors
