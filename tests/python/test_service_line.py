"""The service's line process and its device: requests waiting when either
goes, what the line process lets go of, and how soon the device is back."""

import contextlib
import json
import os
import shutil
import signal
import subprocess
import sys
import termios
import time

import pytest

pytest.importorskip("uvicorn", reason="the bus service needs the 'service' extra")
import httpx  # noqa: E402
import websockets.sync.client  # noqa: E402

import pyvelk_service  # noqa: E402
from pyvelk_service.core import LINE_DEPTH, REOPEN_INTERVAL_S  # noqa: E402
from emulator_process import end, start_emulator  # noqa: E402
from scripted_peer import data_reply  # noqa: E402
from test_service import EXAMPLE_BUS, STATE_TIMEOUT_S, http, serve, wait_for  # noqa: E402,F401

# Well past what the right behaviour takes (a few ms, or one 1 s reopen
# tick) on a busy machine, and well short of the broken one (for ever, or a
# 10 s tick).
PROMPT_S = 5.0


class Emulator:
    """The example bus in the command-line emulator on a link path, which a
    test kills and starts again."""

    def __init__(self, link):
        self.link = link
        self.process = None

    def start(self):
        """Starts it; returns the time (time.time()) it was ready."""
        self.process, _ = start_emulator(EXAMPLE_BUS, "--link", self.link)
        return time.time()

    def kill(self):
        """Kills it as an adapter goes when unplugged, and takes its link away
        (left dangling, the link would name whichever pty gets the number next)."""
        end(self.process)
        self.process = None
        self.link.unlink()


@pytest.fixture
def emulator(tmp_path):
    running = Emulator(tmp_path / "bus")
    running.start()
    try:
        yield running
    finally:
        if running.process is not None:
            end(running.process)


def channel(service):
    return websockets.sync.client.unix_connect(service.url.removeprefix("unix:"), "ws://service/v1/ws")


def subscribe_to_states(events):
    events.send(json.dumps({"id": 0, "subscribe": ["state"]}))
    assert json.loads(events.recv(timeout=STATE_TIMEOUT_S))["subscribed"] == ["state"]


def line_process(service):
    with open(f"/proc/{service.pid}/task/{service.pid}/children") as listing:
        [pid] = [int(child) for child in listing.read().split()]
    return pid


@contextlib.contextmanager
def stopped(pid):
    """The process held still (SIGSTOP) inside the block, whatever happens in it."""
    os.kill(pid, signal.SIGSTOP)
    try:
        yield
    finally:
        with contextlib.suppress(ProcessLookupError):
            os.kill(pid, signal.SIGCONT)


def state(client):
    return client.get("/v1").json()["state"]


def losses(client):
    [line] = [line for line in client.get("/metrics").text.splitlines()
              if line.startswith("pyvelk_device_losses_total ")]
    return float(line.split()[1])


def descriptors(pid, above=-1):
    """What each open descriptor of pid (above that number) names: a path,
    socket:[inode], pipe:[inode]."""
    targets = []
    for fd in os.listdir(f"/proc/{pid}/fd"):
        if int(fd) <= above:
            continue
        with contextlib.suppress(FileNotFoundError):
            targets.append(os.readlink(f"/proc/{pid}/fd/{fd}"))
    return targets


def send_requests(socket, count, address=5, command=0x10):
    for number in range(count):
        socket.send(json.dumps({"id": number, "op": "askWord", "address": address, "command": command}))


@contextlib.contextmanager
def requests_held_at_the_line(service, client, socket, count):
    """count requests sent while the line process is held still, inside the
    block: its pipe full and the rest queued."""
    with stopped(line_process(service)):
        send_requests(socket, count)
        wait_for(lambda: client.get("/v1").json()["queue"] >= 1, "requests in the line's pipe and queued")
        yield


def test_requests_waiting_when_the_line_process_dies_fail_at_once_and_the_device_comes_back(emulator, serve):
    service = serve(emulator.link)
    with http(service) as client, channel(service) as socket:
        line = line_process(service)
        with stopped(line):
            # A few go into the line process's pipe, the others wait in the queue.
            send_requests(socket, 12)
            wait_for(lambda: client.get("/v1").json()["queue"] >= 11 - LINE_DEPTH, "the requests queued")
            os.kill(line, signal.SIGKILL)
            killed = time.monotonic()
        answers = [json.loads(socket.recv(timeout=STATE_TIMEOUT_S)) for _ in range(12)]
        waited = time.monotonic() - killed
        assert sorted(answer["id"] for answer in answers) == list(range(12))
        for answer in answers:
            assert answer["status"] == 503, answer
            assert answer["error"]["type"] == "ErrFatal"
            assert answer["error"]["message"].startswith(f"device unavailable: {emulator.link}: ")
        assert waited < PROMPT_S
        wait_for(lambda: state(client)["state"] == "open", "the device opened again")
        socket.send(json.dumps({"id": "after", "op": "askWord", "address": 5, "command": 0x10}))
        assert json.loads(socket.recv(timeout=STATE_TIMEOUT_S)) == {"id": "after", "operation": "askWord",
                                                                     "result": 215}
        assert client.get("/v1").json()["queue"] == 0
        assert losses(client) == 1


def sockets_left_open_by_their_peer(pid):
    """pid's connected Unix sockets whose other end has been closed (ss shows peer 0)."""
    listing = subprocess.run(["ss", "-xpnH", "state", "established"], capture_output=True, text=True,
                             check=True).stdout
    return [line for line in listing.splitlines() if f"pid={pid}," in line and line.split()[6] == "0"]


def test_a_line_process_that_dies_leaves_the_service_no_socket_to_it(emulator, serve):
    """Each replacement would otherwise keep one descriptor until the service exits."""
    if shutil.which("ss") is None:
        pytest.skip("needs ss (iproute2) to see the sockets' peers")
    service = serve(emulator.link)
    with http(service) as client:
        for lost in (1, 2):
            line = line_process(service)
            os.kill(line, signal.SIGKILL)
            wait_for(lambda: losses(client) == lost and state(client)["state"] == "open", "the device opened again")
            assert line_process(service) != line
        assert sockets_left_open_by_their_peer(service.pid) == []


def test_a_fatal_error_without_a_hang_up_makes_the_device_unavailable_at_once(peer, serve):
    """An end of file on a tty that has not hung up (the device's own line
    discipline reads EOF): the supervisor's hang-up watch never sees it, so
    only the exchange's own error can close the device. The exchanges
    already sent behind it get 'unavailable', not a run on the dead link."""
    service = serve(peer.slave_path)
    with http(service) as client, channel(service) as events, channel(service) as socket:
        subscribe_to_states(events)
        sent = LINE_DEPTH + 2
        with requests_held_at_the_line(service, client, socket, sent):
            # Canonical mode makes the peer's ^D an end of file for the reader.
            tty = os.open(peer.slave_path, os.O_RDWR | os.O_NOCTTY)
            try:
                settings = termios.tcgetattr(tty)
                settings[3] |= termios.ICANON
                termios.tcsetattr(tty, termios.TCSANOW, settings)
            finally:
                os.close(tty)
            peer.answer(b"\x04")
        answers = {answer["id"]: answer for answer in
                   (json.loads(socket.recv(timeout=STATE_TIMEOUT_S)) for _ in range(sent))}
        assert answers[0]["error"] == {"type": "ErrFatal", "message": "Unexpected end of file"}
        assert "status" not in answers[0]
        for number in range(1, sent):
            assert answers[number]["status"] == 503 and answers[number]["error"]["type"] == "ErrFatal"
        lost = json.loads(events.recv(timeout=STATE_TIMEOUT_S))
        assert (lost["event"], lost["state"], lost["reason"]) == ("state", "unavailable", "Unexpected end of file")
        back = json.loads(events.recv(timeout=STATE_TIMEOUT_S))
        assert back["state"] == "open"
        peer.answer(data_reply(b"\x2a"))
        socket.send(json.dumps({"id": "after", "op": "askByte", "address": 5, "command": 1}))
        assert json.loads(socket.recv(timeout=STATE_TIMEOUT_S))["result"] == 0x2a
        assert losses(client) == 1


def test_a_device_lost_while_the_line_process_owes_answers_is_opened_again_once_they_have_come(emulator, serve):
    """The device hangs up while the line process, held still, has exchanges
    to answer: the supervisor's ticks pass over the reopen until they are
    answered, then open the device that is back meanwhile."""
    service = serve(emulator.link)
    with http(service) as client, channel(service) as events, channel(service) as socket:
        subscribe_to_states(events)
        sent = LINE_DEPTH + 1
        with requests_held_at_the_line(service, client, socket, sent):
            emulator.kill()
            lost = json.loads(events.recv(timeout=STATE_TIMEOUT_S))
            assert (lost["state"], lost["reason"]) == ("unavailable", "the device hung up")
            emulator.start()
            # A tick or two pass while the answers are owed (by the service's clock).
            wait_for(lambda: time.time() > lost["time"] + 2 * REOPEN_INTERVAL_S, "the ticks after the loss")
            assert state(client)["state"] == "unavailable"
        answers = [json.loads(socket.recv(timeout=STATE_TIMEOUT_S)) for _ in range(sent)]
        assert sorted(answer["id"] for answer in answers) == list(range(sent))
        assert all(answer["error"]["type"] == "ErrFatal" for answer in answers), answers
        wait_for(lambda: state(client)["state"] == "open", "the device opened again")
        socket.send(json.dumps({"id": "after", "op": "askWord", "address": 5, "command": 0x10}))
        assert json.loads(socket.recv(timeout=STATE_TIMEOUT_S))["result"] == 215
        assert losses(client) == 1


def test_after_a_loss_neither_the_service_nor_its_line_process_holds_the_tty(emulator, serve):
    """The link in the line process; the lock and the hang-up watch in the service."""
    service = serve(emulator.link)
    tty = os.path.realpath(emulator.link)
    line = line_process(service)

    def holding(pid):
        # A pty that has gone shows as "/dev/pts/N (deleted)" while held.
        return [target for target in descriptors(pid) if target.split(" ")[0] == tty]

    assert len(holding(line)) == 1 and len(holding(service.pid)) == 2
    with http(service) as client:
        emulator.kill()
        wait_for(lambda: state(client)["state"] == "unavailable", "the device lost")
        assert holding(service.pid) == []
        wait_for(lambda: not holding(line), f"the line process closing {tty}")
        assert line_process(service) == line


def test_while_the_device_is_away_the_reason_follows_why_it_cannot_be_opened(emulator, serve, tmp_path):
    from pyvelk_service.devicelock import DeviceLock

    service = serve(emulator.link)
    with http(service) as client:
        emulator.kill()
        wait_for(lambda: state(client)["reason"] == "No such file or directory", "the dangling link's reason")
        emulator.link.write_text("not a tty")
        wait_for(lambda: state(client)["reason"] == "Device file is neither tty nor legacy rs485 device",
                 "a plain file's reason")
        emulator.link.unlink()
        emulator.start()
        held = DeviceLock(str(emulator.link))
        try:
            wait_for(lambda: (state(client)["reason"] or "").startswith(f"is in use by pid {os.getpid()} "),
                     "the lock's holder named")
        finally:
            held.close()
        wait_for(lambda: state(client)["state"] == "open", "the device back once let go")
        assert state(client)["reason"] is None


@pytest.mark.parametrize("loop", ["asyncio", "uvloop"])
def test_under_either_event_loop_a_lost_device_fails_requests_and_serves_them_again_once_back(
        emulator, serve, loop):
    """uvloop makes the line process's socket non-blocking; the reopen's
    wait for its answer must not take that for a failure."""
    if loop == "uvloop":
        pytest.importorskip("uvloop")
    service = serve(emulator.link, "--loop", loop)
    ask = {"op": "askWord", "address": 5, "command": 0x10}
    with http(service) as client, channel(service) as socket:
        socket.send(json.dumps({"id": "before", **ask}))
        assert json.loads(socket.recv(timeout=STATE_TIMEOUT_S))["result"] == 215
        emulator.kill()
        wait_for(lambda: state(client)["state"] == "unavailable", "the device lost")
        socket.send(json.dumps({"id": "away", **ask}))
        away = json.loads(socket.recv(timeout=STATE_TIMEOUT_S))
        assert (away["status"], away["error"]["type"]) == (503, "ErrFatal")
        emulator.start()
        wait_for(lambda: state(client)["state"] == "open", "the device opened again")
        socket.send(json.dumps({"id": "back", **ask}))
        assert json.loads(socket.recv(timeout=STATE_TIMEOUT_S)) == {"id": "back", "operation": "askWord",
                                                                    "result": 215}
        assert losses(client) == 1


def test_the_device_is_open_again_within_a_second_of_coming_back(emulator, serve):
    """The supervisor sees the hang-up at one of its ticks; the emulator is
    back well before the next, so the reopen comes at that tick: about a
    second after the loss, never a whole slower interval."""
    service = serve(emulator.link)
    with http(service) as client, channel(service) as events:
        subscribe_to_states(events)
        emulator.kill()
        lost = json.loads(events.recv(timeout=STATE_TIMEOUT_S))
        assert lost["state"] == "unavailable"
        ready = emulator.start()
        back = json.loads(events.recv(timeout=STATE_TIMEOUT_S))
        while back["state"] != "open":
            back = json.loads(events.recv(timeout=STATE_TIMEOUT_S))
        reopened = back["time"] - ready
        print(f"reopened {reopened:.3f} s after the emulator was ready, "
              f"{back['time'] - lost['time']:.3f} s after the loss")
        assert reopened < PROMPT_S
        assert losses(client) == 1


@pytest.mark.parametrize("how, reason", [("before it reads the request", "Connection reset by peer"),
                                         ("after it read the request", "the line process exited")])
def test_a_line_process_that_dies_while_the_device_is_reopened_does_not_end_the_supervisor(
        emulator, serve, how, reason):
    """The reopen asks the line process to open the device and waits for its
    answer; the line process dies in that wait: killed while held still with
    the request unread (the service reads a reset), or killed by strace as it
    opens the device (the service reads an end of file). The supervisor goes
    on: the device opens with the next line process, and the loss still
    counts once."""
    if how == "after it read the request" and shutil.which("strace") is None:
        pytest.skip("needs strace to kill the line process at its open (scripts/test.sh installs it)")
    service = serve(emulator.link)
    with http(service) as client, channel(service) as events, contextlib.ExitStack() as stack:
        subscribe_to_states(events)
        emulator.kill()
        wait_for(lambda: state(client)["state"] == "unavailable", "the device lost")
        line = line_process(service)
        if how == "before it reads the request":
            stack.enter_context(stopped(line))
            emulator.start()

            def service_waits_on_the_line():
                # The open blocks the service's loop until the line process answers.
                try:
                    with http(service) as probe:
                        probe.get("/v1", timeout=0.5)
                except httpx.TimeoutException:
                    return True
                return False

            wait_for(service_waits_on_the_line, "the reopen waiting on the held line process")
            os.kill(line, signal.SIGKILL)
        else:
            tracer = subprocess.Popen(["strace", "-p", str(line), "-e", "trace=openat", "-e",
                                       "inject=openat:signal=SIGKILL", "-o", os.devnull],
                                      stderr=subprocess.PIPE, text=True)
            stack.callback(tracer.stderr.close)
            stack.callback(tracer.wait, timeout=STATE_TIMEOUT_S)
            stack.callback(tracer.kill)
            assert "attached" in tracer.stderr.readline()
            emulator.start()
        reasons = []
        while not reasons or reasons[-1] is not None:
            event = json.loads(events.recv(timeout=STATE_TIMEOUT_S))
            reasons.append(event["reason"])
        # Lost, away, the reopen's failure, then open with the next line process.
        assert reasons[-2:] == [reason, None], reasons
        assert line_process(service) != line
        with pyvelk_service.connect(service.url) as bus:
            assert bus.askWord(5, 0x10) == 215
        assert losses(client) == 1


@pytest.fixture
def held_tty(peer):
    """The peer's tty held open with settings unlike the link's own (cooked,
    9600 baud): the descriptor, and those settings as read back."""
    holder = os.open(peer.slave_path, os.O_RDWR | os.O_NOCTTY)
    try:
        settings = termios.tcgetattr(holder)
        settings[3] |= termios.ICANON | termios.ECHO
        settings[4] = settings[5] = termios.B9600
        termios.tcsetattr(holder, termios.TCSANOW, settings)
        yield holder, termios.tcgetattr(holder)
    finally:
        os.close(holder)


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT, signal.SIGKILL], ids=lambda sig: sig.name)
def test_after_the_service_exits_the_tty_has_its_settings_back(peer, held_tty, serve, sig):
    holder, before = held_tty
    service = serve(peer.slave_path)
    line = line_process(service)
    assert termios.tcgetattr(holder) != before
    service.stop(sig)
    wait_for(lambda: not os.path.exists(f"/proc/{line}") or _is_zombie(line), "the line process ended")
    assert termios.tcgetattr(holder) == before


def test_a_line_process_slow_to_end_is_given_time_to_put_the_tty_back(peer, held_tty, serve):
    """Held still while the service stops, and let go half a second after
    the service has let go of the tty (its last step before closing the line
    process's socket): well within the grace, it ends by itself and restores
    the tty's settings, which a kill at once would leave as the link set them."""
    holder, before = held_tty
    service = serve(peer.slave_path)
    line = line_process(service)

    def let_go_of_the_tty():
        try:
            return peer.slave_path not in descriptors(service.pid)
        except FileNotFoundError:
            return True         # it has ended, without waiting

    with stopped(line):
        os.kill(service.pid, signal.SIGTERM)
        wait_for(let_go_of_the_tty, "the service letting go of the tty")
        time.sleep(0.5)
        assert service.alive(), "the service did not wait for its line process"
    wait_for(lambda: not service.alive(), "the service ended")
    assert termios.tcgetattr(holder) == before


def _is_zombie(pid):
    try:
        with open(f"/proc/{pid}/stat") as status:
            return status.read().rpartition(")")[2].split()[0] == "Z"
    except FileNotFoundError:
        return True


def test_a_restarted_line_process_holds_none_of_the_services_sockets(emulator, serve):
    """The line process is replaced while the device is away and clients
    have connected since: their sockets took the numbers the device's lock
    and watch let go of, below the new line process's own pipe."""
    service = serve(emulator.link, "--listen", "127.0.0.1:0")
    with http(service) as client, contextlib.ExitStack() as stack:
        emulator.kill()
        wait_for(lambda: state(client)["state"] == "unavailable", "the device lost")
        sockets = [stack.enter_context(channel(service)) for _ in range(3)]
        first = line_process(service)
        os.kill(first, signal.SIGKILL)
        wait_for(lambda: _children(service.pid) not in ([], [first]), "the next line process")
        emulator.start()
        wait_for(lambda: state(client)["state"] == "open", "the device reopened")
        line = line_process(service)
        for number, socket in enumerate(sockets):
            socket.send(json.dumps({"id": number, "op": "askWord", "address": 5, "command": 0x10}))
            assert json.loads(socket.recv(timeout=STATE_TIMEOUT_S))["result"] == 215
        service_sockets = {target for target in descriptors(service.pid) if target.startswith("socket:")}
        line_sockets = {target for target in descriptors(line) if target.startswith("socket:")}
        # The service listens (Unix, TCP) and has its clients' connections.
        assert len(service_sockets) >= 6
        assert len(line_sockets) == 1        # its end of the pipe to the service
        assert not service_sockets & line_sockets
        # Beyond stdin, stdout and stderr: that pipe and the tty, and /dev/null
        # where the service's descriptors were.
        held = [target for target in descriptors(line, above=2) if target != os.devnull]
        assert sorted(held) == sorted([*line_sockets, os.path.realpath(emulator.link)])


def _remove_perf_maps(pids):
    for pid in pids:
        with contextlib.suppress(FileNotFoundError):
            os.unlink(f"/tmp/perf-{pid}.map")


def _writes_perf_maps():
    probe = subprocess.run([sys.executable, "-X", "perf", "-c",
                            "import os, sys; print(sys.is_stack_trampoline_active(), os.getpid())"],
                           capture_output=True, text=True, check=True)
    active, pid = probe.stdout.split()
    _remove_perf_maps([pid])
    return active == "True"


def test_what_the_interpreter_writes_to_its_perf_map_never_reaches_the_line(tmp_path):
    """Under -X perf the interpreter writes a line to its perf map for each
    function it first runs. The line process's map is opened as it forks,
    before it lets go of the descriptors it came with: none of it may land
    on the tty."""
    if not _writes_perf_maps():
        pytest.skip("this interpreter writes no perf maps on this machine")
    from pyvelk_emulator import Bus, CommandSpec, StateModule

    module = StateModule(0x05, "word", commands=[CommandSpec(0x10, "ask_word", value=0xA505)])
    socket_path = tmp_path / "bus.sock"
    with Bus([module], link=str(tmp_path / "bus")) as bus:
        service = subprocess.Popen([sys.executable, "-X", "perf", "-m", "pyvelk_service", bus.path,
                                    "--socket", str(socket_path)], stdout=subprocess.PIPE, text=True)
        mapped = [service.pid]
        try:
            assert service.stdout.readline() == f"ready unix:{socket_path}\n"
            mapped = [service.pid, *_children(service.pid)]
            with pyvelk_service.connect(f"unix:{socket_path}") as client:
                answers = [client.askWord(0x05, 0x10) for _ in range(20)]
            assert answers == [0xA505] * 20
        finally:
            service.terminate()
            service.wait(timeout=STATE_TIMEOUT_S)
            service.stdout.close()
            _remove_perf_maps(mapped)


def _children(pid):
    with open(f"/proc/{pid}/task/{pid}/children") as listing:
        return [int(child) for child in listing.read().split()]


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM], ids=lambda sig: sig.name)
def test_a_stop_signal_to_the_process_group_does_not_cut_an_exchange_short(tmp_path, sig):
    """Ctrl-C at a terminal, and systemd's stop, signal the service and its
    line process alike; the exchange on the line then is finished, and
    answered, before the service stops."""
    from pyvelk_emulator import Bus, CommandSpec, Fault, StateModule

    block = bytes(range(31))
    # Its answer comes in pieces, each within the host's wait: the exchange
    # takes the better part of a second after the request is in.
    slow = StateModule(0x05, "slow", commands=[CommandSpec(0x12, "ask_data", value=block)],
                       faults=[Fault("chunks", chunks=31, delay_ms=8)])
    socket_path = tmp_path / "bus.sock"
    with Bus([slow], link=str(tmp_path / "bus")) as bus:
        service = subprocess.Popen([sys.executable, "-m", "pyvelk_service", str(tmp_path / "bus"),
                                    "--socket", str(socket_path)], stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, text=True, start_new_session=True)
        try:
            assert service.stdout.readline() == f"ready unix:{socket_path}\n"
            client = httpx.Client(transport=httpx.HTTPTransport(uds=str(socket_path)),
                                  base_url="http://service", timeout=STATE_TIMEOUT_S)
            with client, contextlib.ExitStack() as stack:
                import concurrent.futures

                pool = stack.enter_context(concurrent.futures.ThreadPoolExecutor(1))
                answer = pool.submit(client.post, "/v1/askData", json={"address": 5, "command": 0x12})
                bus.wait_for_request(0x05, 0x12, timeout=STATE_TIMEOUT_S)
                os.killpg(service.pid, sig)
                reply = answer.result(timeout=STATE_TIMEOUT_S)
            assert reply.status_code == 200 and reply.json() == {"operation": "askData", "data": block.hex()}
            assert service.wait(timeout=STATE_TIMEOUT_S) == 0
        finally:
            with contextlib.suppress(ProcessLookupError):
                os.killpg(service.pid, signal.SIGKILL)
            service.wait()
            service.stdout.close()
            service.stderr.close()


def test_a_line_process_that_does_not_end_is_killed_when_the_service_stops(emulator, serve):
    """Held still (as one stuck in a driver would be), it cannot see its pipe
    end: the service, on its way out, kills it rather than leave it behind."""
    service = serve(emulator.link)
    line = line_process(service)
    os.kill(line, signal.SIGSTOP)
    try:
        service.stop()
        assert _is_zombie(line)
    finally:
        if not _is_zombie(line):
            os.kill(line, signal.SIGKILL)
        with contextlib.suppress(ChildProcessError):
            os.waitpid(line, 0)      # come to this process, the suite's subreaper, when left behind


def test_a_service_refused_its_device_exits_at_once(emulator, serve, tmp_path):
    """As its own program, not forked by the tests: its interpreter's exit
    must end the line process it made before it found the device taken."""
    first = serve(emulator.link)
    second = subprocess.Popen([sys.executable, "-m", "pyvelk_service", str(emulator.link),
                               "--socket", str(tmp_path / "second.sock")],
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, start_new_session=True)
    try:
        _, errors = second.communicate(timeout=STATE_TIMEOUT_S)
        assert second.returncode == 3 and f"is in use by pid {first.pid}" in errors
    finally:
        with contextlib.suppress(ProcessLookupError):
            os.killpg(second.pid, signal.SIGKILL)
        second.wait()
