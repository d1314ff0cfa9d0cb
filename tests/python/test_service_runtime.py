"""The service's runtime directory, its note and its socket path against
another local user: a directory made beforehand in /tmp, links planted in
it, a note rewritten or a socket replaced, a stale socket left in a sticky
directory; and the token file's checks. The other users are unused uids
that a root test process takes on in forked children."""

import codecs
import json
import os
import pwd
import select
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
from pathlib import Path

import pytest

pytest.importorskip("uvicorn", reason="the bus service needs the 'service' extra")
import pyvelk  # noqa: E402
import pyvelk_service  # noqa: E402
from emulator_process import running_emulator  # noqa: E402
from pyvelk_service import locate, server  # noqa: E402
from service_process import ServiceProcess  # noqa: E402

EXAMPLE_BUS = Path(__file__).resolve().parents[2] / "examples" / "bus.toml"
PYVELK = Path(sys.executable).with_name("pyvelk")
# Only stops a broken test from hanging; each wait ends on an event.
TIMEOUT_S = 30
VICTIM_TEXT = "the victim's own file\n"

SETPRIV = shutil.which("setpriv") or "/usr/bin/setpriv"
# as_user's children may not be able to read the standard library (under
# /root): the codec locate reads /proc/locks with is loaded before they fork.
codecs.lookup("ascii")

needs_root = pytest.mark.skipif(os.geteuid() != 0 or not os.path.exists(SETPRIV),
                                reason="acting as two other users needs root and setpriv (util-linux)")


def free_uids(count):
    """uids no account has, taken here for a victim and an attacker."""
    found = []
    for uid in range(61000, 62000):
        try:
            pwd.getpwuid(uid)
        except KeyError:
            found.append(uid)
            if len(found) == count:
                return found
    pytest.skip("no unused uids")


@pytest.fixture
def users():
    """(victim, attacker) uids, with the victim's /tmp directory removed before and after."""
    victim, attacker = free_uids(2)
    fallback = Path(f"/tmp/pyvelk-{victim}")

    def clear():
        for path in (fallback, Path(f"{fallback}-elsewhere")):
            if path.is_symlink() or path.is_file():
                path.unlink()
            elif path.exists():
                shutil.rmtree(path)

    clear()
    yield victim, attacker
    clear()


@pytest.fixture
def victim_file(users):
    """A file of the victim's, in a directory only the victim may use."""
    home = Path(tempfile.mkdtemp(prefix="pyvelk-victim-"))
    try:
        os.chown(home, users[0], users[0])
        target = home / ".profile"
        target.write_text(VICTIM_TEXT)
        os.chown(target, users[0], users[0])
        yield target
    finally:
        shutil.rmtree(home)


@pytest.fixture
def device(tmp_path, users):
    """The emulator's tty, given to the victim as a serial adapter is."""
    link = tmp_path / "bus"
    with running_emulator(EXAMPLE_BUS, "--link", link):
        tty = os.path.realpath(link)
        os.chown(tty, users[0], -1)
        yield tty


def as_user(uid, action, *arguments):
    """Runs action(*arguments) in a child with uid (and gid uid, no groups);
    returns what it returns (JSON), or raises what it raised, by name."""
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            os.close(read_end)
            os.setgroups([])
            os.setgid(uid)
            os.setuid(uid)
            try:
                outcome = {"value": action(*arguments)}
            except BaseException as error:
                outcome = {"error": type(error).__name__, "text": str(error),
                           "code": getattr(error, "code", None)}
            os.write(write_end, json.dumps(outcome).encode())
        finally:
            os._exit(0)
    os.close(write_end)
    with os.fdopen(read_end, "rb") as pipe:
        outcome = json.loads(pipe.read() or b'{"error": "died"}')
    os.waitpid(pid, 0)
    return outcome


class Spawned:
    """python -m pyvelk_service ARGS as uid, its pid known before it runs."""

    def __init__(self, uid, arguments, output: Path, env, own_group=False):
        self.output = output
        fd = os.open(output, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        gate_read, self._gate = os.pipe()
        self.pid = os.fork()
        if self.pid == 0:
            try:
                os.close(self._gate)
                os.read(gate_read, 1)
                if own_group:
                    os.setpgid(0, 0)
                os.dup2(fd, 1)
                os.dup2(fd, 2)
                os.chdir("/")
                command = [sys.executable, "-m", "pyvelk_service", *map(str, arguments)]
                if uid != os.geteuid():
                    # The interpreter may live where only root may look
                    # (/root): the other user is given the right to read
                    # and search, and no other.
                    command = [SETPRIV, f"--reuid={uid}", f"--regid={uid}", "--clear-groups",
                               "--inh-caps=+dac_read_search", "--ambient-caps=+dac_read_search", "--", *command]
                os.execve(command[0], command, env)
            except BaseException as error:
                os.write(2, f"cannot run the service as uid {uid}: {error!r}\n".encode())
            finally:
                os._exit(127)
        os.close(fd)
        os.close(gate_read)
        self._pidfd = os.pidfd_open(self.pid)
        self.code = None

    def release(self):
        os.write(self._gate, b"x")
        os.close(self._gate)

    def wait(self, timeout=TIMEOUT_S):
        """Its exit code; a service still running after timeout is killed and fails the test."""
        if not select.select([self._pidfd], [], [], timeout)[0]:
            os.kill(self.pid, signal.SIGKILL)
            os.waitpid(self.pid, 0)
            raise AssertionError(f"still running: {self.output.read_text()}")
        self.code = os.waitstatus_to_exitcode(os.waitpid(self.pid, 0)[1])
        os.close(self._pidfd)
        return self.code

    def stop(self):
        if self.code is None:
            os.kill(self.pid, signal.SIGTERM)
            self.wait()


def user_env(home):
    """An environment without XDG_RUNTIME_DIR or RUNTIME_DIRECTORY: /tmp is the fallback."""
    return {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": str(home)}


def plant_inside(directory, link_names, target):
    for name in link_names:
        os.symlink(target, os.path.join(directory, name))


def make_open_directory(path, mode):
    os.mkdir(path)
    os.chmod(path, mode)


def attackers_own_directory(users, fallback, names, target):
    as_user(users[1], make_open_directory, str(fallback), 0o777)
    as_user(users[1], plant_inside, str(fallback), names, str(target))


def attackers_closed_directory(users, fallback, names, target):
    as_user(users[1], make_open_directory, str(fallback), 0o755)


def link_to_attackers_directory(users, fallback, names, target):
    elsewhere = f"{fallback}-elsewhere"
    as_user(users[1], make_open_directory, elsewhere, 0o777)
    as_user(users[1], plant_inside, elsewhere, names, str(target))
    as_user(users[1], os.symlink, elsewhere, str(fallback))


def victims_directory_open_to_all(users, fallback, names, target):
    os.mkdir(fallback)
    os.chown(fallback, users[0], users[0])
    os.chmod(fallback, 0o777)
    as_user(users[1], plant_inside, str(fallback), names, str(target))


@needs_root
@pytest.mark.parametrize("plant, reason", [
    (attackers_own_directory, "belongs to another user"),
    (attackers_closed_directory, "belongs to another user"),
    (link_to_attackers_directory, "is a symbolic link"),
    (victims_directory_open_to_all, "may be written by other users (mode 0777)"),
])
def test_a_runtime_directory_another_user_prepared_is_refused_and_nothing_is_written_through_it(
        users, device, victim_file, tmp_path, plant, reason):
    victim, _ = users
    fallback = Path(f"/tmp/pyvelk-{victim}")
    note = f"device-{os.major(os.stat(device).st_rdev)}-{os.minor(os.stat(device).st_rdev)}.json"
    service = Spawned(victim, [device], tmp_path / "service.out", user_env(victim_file.parent))
    try:
        # The links wait at the note's name and at its temporary name, which
        # holds the service's pid.
        plant(users, fallback, [note, f"{note}.{service.pid}.tmp"], victim_file)
        service.release()
        code = service.wait()
    finally:
        service.stop()
    errors = service.output.read_text()
    assert code == 3, errors
    assert errors.count("\n") == 1 and reason in errors and str(fallback) in errors, errors
    assert victim_file.read_text() == VICTIM_TEXT
    assert not (fallback / f"{os.path.basename(device)}.sock").exists()


def find_service_url(device):
    return locate.find_service(device)


@needs_root
def test_the_fallback_directory_is_made_private_and_its_note_found(users, device, victim_file, tmp_path):
    victim, _ = users
    service = Spawned(victim, [device], tmp_path / "service.out", user_env(victim_file.parent))
    service.release()
    try:
        process = ServiceProcess(service.pid, str(service.output))
        process.wait_ready()
        fallback = os.lstat(f"/tmp/pyvelk-{victim}")
        assert (stat.S_ISDIR(fallback.st_mode), fallback.st_uid, stat.S_IMODE(fallback.st_mode)) == (
            True, victim, 0o700)
        assert as_user(victim, find_service_url, device) == {"value": process.url}
    finally:
        service.stop()
    assert service.code == 0, service.output.read_text()


@needs_root
def test_a_note_is_written_under_a_new_name_and_never_through_a_link(tmp_path, monkeypatch, users):
    runtime = tmp_path / "run"
    runtime.mkdir(mode=0o700)
    monkeypatch.setenv("RUNTIME_DIRECTORY", str(runtime))
    victim = tmp_path / "victim"
    victim.write_text(VICTIM_TEXT)
    rdev = os.stat("/dev/null").st_rdev
    name = f"device-{os.major(rdev)}-{os.minor(rdev)}.json"
    (runtime / f"{name}.{os.getpid()}.tmp").symlink_to(victim)
    note = locate.write_note("/dev/null", ["unix:/nowhere.sock"])
    assert victim.read_text() == VICTIM_TEXT
    assert os.listdir(runtime) == [name] and note == str(runtime / name)
    status = os.lstat(note)
    assert stat.S_ISREG(status.st_mode) and stat.S_IMODE(status.st_mode) == 0o644
    assert json.loads(Path(note).read_text())["pid"] == os.getpid()


@pytest.fixture
def shared():
    """A directory every user may write, sticky, as /tmp is (and in /tmp,
    where every user may reach it)."""
    directory = Path(tempfile.mkdtemp(prefix="pyvelk-shared-"))
    try:
        directory.chmod(0o1777)
        yield directory
    finally:
        shutil.rmtree(directory)


@pytest.fixture
def served(tmp_path, shared, users):
    """A service (as root) on the emulator, its note in shared/run, its socket
    in shared; yields (device link, the service's pid, its URL, the note)."""
    runtime = shared / "run"
    runtime.mkdir(mode=0o755)
    link = tmp_path / "bus"
    with running_emulator(EXAMPLE_BUS, "--link", link):
        env = {**os.environ, "RUNTIME_DIRECTORY": str(runtime)}
        env.pop("XDG_RUNTIME_DIR", None)
        service = Spawned(os.geteuid(), [link, "--socket", shared / "bus.sock"], tmp_path / "service.out", env)
        service.release()
        try:
            process = ServiceProcess(service.pid, str(service.output))
            process.wait_ready()
            (note,) = runtime.glob("device-*.json")
            yield link, service.pid, process.url, note
        finally:
            service.stop()


def note_open_to_all(note, users):
    note.chmod(0o666)


def note_of_another_user(note, users):
    os.chown(note, users[1], users[1])


def directory_open_to_all(note, users):
    note.parent.chmod(0o777)


def directory_of_another_user_in_a_shared_directory(note, users):
    os.chown(note.parent, users[1], users[1])


def directory_behind_a_link(note, users):
    moved = note.parent.with_name("moved")
    note.parent.rename(moved)
    moved.with_name("run").symlink_to(moved)


def note_behind_a_link(note, users):
    moved = note.with_name("moved.json")
    note.rename(moved)
    note.symlink_to(moved)


@needs_root
@pytest.mark.parametrize("tamper", [note_open_to_all, note_of_another_user, directory_open_to_all,
                                    directory_of_another_user_in_a_shared_directory, directory_behind_a_link,
                                    note_behind_a_link])
def test_a_note_that_another_user_could_have_written_is_not_trusted(served, monkeypatch, users, tamper):
    link, _, url, note = served
    monkeypatch.setenv("RUNTIME_DIRECTORY", str(note.parent))
    assert locate.find_service(str(link)) == url
    tamper(note, users)
    assert locate.find_service(str(link)) is None
    assert locate.find_note(str(link)) is None


@needs_root
def test_a_socket_served_by_another_process_than_the_notes_is_not_trusted(served, monkeypatch):
    link, pid, url, note = served
    monkeypatch.setenv("RUNTIME_DIRECTORY", str(note.parent))
    env = {**os.environ, "RUNTIME_DIRECTORY": str(note.parent)}
    path = url.removeprefix("unix:")
    os.unlink(path)
    # Another process now serves the path the note names.
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as impostor:
        impostor.bind(path)
        impostor.listen(16)
        assert locate.find_note(str(link)) == locate.Note(url, pid)
        assert locate.find_service(str(link)) is None
        with pytest.raises(pyvelk.ErrFatal, match=f"not served by pid {pid}"):
            pyvelk_service.connect(url, server_pid=pid, timeout=5)
        answer = subprocess.run([PYVELK, "ask", str(link), "5", "0x10", "--as", "word"], capture_output=True,
                                text=True, env=env, timeout=TIMEOUT_S)
        assert answer.returncode == 3 and f"not served by pid {pid}" in answer.stderr, answer.stderr
        impostor.setblocking(False)
        heard = []
        while select.select([impostor], [], [], 0)[0]:
            connection, _ = impostor.accept()
            with connection:
                connection.settimeout(5)
                heard.append(connection.recv(4096))
    assert heard and set(heard) == {b""}, "the impostor was sent a request"


def stale_socket(path, mode):
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as left:
        left.bind(path)
    os.chmod(path, mode)


def bind_refusal(path):
    os.environ.pop("XDG_RUNTIME_DIR", None)
    os.environ.pop("RUNTIME_DIRECTORY", None)
    server.bind_unix(path).close()


def dangling_link(users, path):
    os.symlink(path + ".gone", path)
    return 0


def another_users_stale_socket(users, path):
    as_user(users[1], stale_socket, path, 0o755)
    return users[0]


def another_users_stale_socket_open_to_all(users, path):
    as_user(users[1], stale_socket, path, 0o777)
    return users[0]


@needs_root
@pytest.mark.parametrize("plant, reason", [
    (dangling_link, "is a symbolic link"),
    (another_users_stale_socket, "socket, which cannot be tried (Permission denied)"),
    (another_users_stale_socket_open_to_all, "stale socket that cannot be removed (Operation not permitted)"),
])
def test_a_socket_path_that_cannot_be_had_is_one_line_and_exit_3(users, shared, plant, reason):
    path = str(shared / "bus.sock")
    uid = plant(users, path)
    outcome = as_user(uid, bind_refusal, path)
    assert outcome["error"] == "Refused" and outcome["code"] == 3, outcome
    assert outcome["text"].startswith(path) and "\n" not in outcome["text"]
    assert reason in outcome["text"]


@pytest.mark.parametrize("content, mode, reason", [
    (b"\xffs3cret-token-for-the-test\n", 0o600, "not UTF-8 text"),
    (b"s3cret-token-for-the-test\n", 0o620, "other users may write it"),
    (b"s3cret-token-for-the-test\n", 0o602, "other users may write it"),
])
def test_a_token_file_that_cannot_be_trusted_is_refused_in_one_line(tmp_path, capsys, content, mode, reason):
    token = tmp_path / "token"
    token.write_bytes(content)
    token.chmod(mode)
    code = server.main([str(tmp_path / "no-device"), "--token-file", str(token)])
    errors = capsys.readouterr().err
    assert code == 2
    assert errors.startswith(f"pyvelk serve: --token-file {token}: {reason}") and errors.count("\n") == 1


def queue_exchanges_and_keep_them_waiting(url, count):
    """count exchanges with a silent address, each from a connection of its
    own (so they take turns on the line), none of them read; the sockets."""
    path = url.removeprefix("unix:")
    body = b'{"address": 15, "command": 1}'
    request = (b"POST /v1/askByte HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
               b"Content-Length: %d\r\n\r\n%s" % (len(body), body))
    sockets = []
    for _ in range(count):
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        sock.connect(path)
        sock.sendall(request)
        sockets.append(sock)
    return sockets


@pytest.mark.parametrize("kill", [os.kill, os.killpg], ids=["the service", "its process group"])
def test_sigterm_with_exchanges_waiting_ends_with_exit_0_and_no_traceback(tmp_path, kill):
    link = tmp_path / "bus"
    with running_emulator(EXAMPLE_BUS, "--link", link):
        env = {**os.environ, "RUNTIME_DIRECTORY": str(tmp_path)}
        service = Spawned(os.geteuid(), [link, "--socket", tmp_path / "bus.sock"], tmp_path / "service.out", env,
                          own_group=True)
        service.release()
        waiting = []
        try:
            process = ServiceProcess(service.pid, str(service.output))
            process.wait_ready()
            # Longer than the service's grace period on the line, with one on it when SIGTERM comes.
            waiting = queue_exchanges_and_keep_them_waiting(process.url, 300)
            with pyvelk_service.connect(process.url) as bus, pytest.raises(pyvelk.ErrSignal):
                bus.askByte(15, 1)
            kill(service.pid, signal.SIGTERM)
            code = service.wait()
        finally:
            service.stop()
            for sock in waiting:
                sock.close()
    output = service.output.read_text()
    assert code == 0 and "Traceback" not in output and "Error" not in output, output
