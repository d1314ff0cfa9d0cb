"""A fake device on the master side of a pseudo-terminal, in its own process.

The module holds the GIL for a whole exchange, so the device must answer
from another process. Run as a script, this file opens a pty, prints the
slave's path and then follows one command per line on stdin:

    answer <hex>   wait for the next request frame (up to END), write the
                   given bytes back at once (nothing for an empty hex
                   string) and print "got <hex>" with the frame received.
    hangup         wait for the next request frame and for the host to wait
                   for the reply, close the pty, as an adapter that is
                   unplugged does, and print "got <hex>" (x86_64 only).

The peer only ever writes after a request has arrived: by then the module
has put the tty into raw mode, so the answer is neither echoed nor
translated. ScriptedPeer is the test side of it; the frame helpers build
the bytes a request or a reply has on the wire.
"""

import os
import select
import subprocess
import sys
import time

from emulator_process import DEVICE_PYTHON

END = 0xC0
ESC = 0xDB
ESC_END = 0xDC
ESC_ESC = 0xDD

# Generous: the peer answers at once, this only stops a broken test from
# hanging forever.
CONTROL_TIMEOUT_S = 10.0


def crc8(data: bytes) -> int:
    crc = 0
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = ((crc << 1) ^ 0x07) & 0xFF if crc & 0x80 else (crc << 1) & 0xFF
    return crc


def escape(data: bytes) -> bytes:
    return data.replace(bytes([ESC]), bytes([ESC, ESC_ESC])).replace(
        bytes([END]), bytes([ESC, ESC_END])
    )


def request_frame(payload: bytes) -> bytes:
    """The frame the host sends for a request payload."""
    return escape(payload + bytes([crc8(payload)])) + bytes([END])


def data_reply(payload: bytes, header: bytes = b"\x00\x00") -> bytes:
    """A device's data reply carrying payload."""
    body = header + payload
    return escape(body + bytes([crc8(body)])) + bytes([END])


def signal_reply(code: int) -> bytes:
    return bytes([code, END])


class ScriptedPeer:
    """Test side: starts the peer process and scripts its exchanges."""

    def __init__(self) -> None:
        self.process = subprocess.Popen(
            [DEVICE_PYTHON, os.path.abspath(__file__)],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
        )
        self.pending = b""
        try:
            self.slave_path = self._read_line()
            self.scheduling = self._read_line().removeprefix("scheduling ")
        except BaseException:
            self.close()
            raise

    def answer(self, reply: bytes) -> None:
        """Scripts the next exchange: the peer sends reply once the request is in."""
        assert self.process.stdin is not None
        self.process.stdin.write(f"answer {reply.hex()}\n".encode())
        self.process.stdin.flush()

    def hang_up(self) -> None:
        """Scripts the next exchange: the peer closes the pty once the request is in."""
        assert self.process.stdin is not None
        self.process.stdin.write(b"hangup\n")
        self.process.stdin.flush()

    def received(self) -> bytes:
        """The request frame of the scripted exchange, END included."""
        word, _, frame = self._read_line().partition(" ")
        assert word == "got", f"unexpected peer output {word!r}"
        return bytes.fromhex(frame)

    def close(self) -> None:
        """Stops the peer process; safe to call more than once."""
        assert self.process.stdin is not None
        if not self.process.stdin.closed:
            try:
                self.process.stdin.close()
            except BrokenPipeError:
                pass
        try:
            self.process.wait(timeout=CONTROL_TIMEOUT_S)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        assert self.process.stdout is not None
        self.process.stdout.close()

    def __enter__(self) -> "ScriptedPeer":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def _read_line(self) -> str:
        assert self.process.stdout is not None
        fd = self.process.stdout.fileno()
        while b"\n" not in self.pending:
            ready, _, _ = select.select([fd], [], [], CONTROL_TIMEOUT_S)
            if not ready:
                raise TimeoutError("scripted peer did not report")
            chunk = os.read(fd, 4096)
            if not chunk:
                raise EOFError("scripted peer exited")
            self.pending += chunk
        line, _, self.pending = self.pending.partition(b"\n")
        return line.decode()


# System call numbers of poll and ppoll on x86_64, as /proc/PID/syscall shows
# them for a thread blocked in one.
POLL_SYSCALLS = {"7", "271"}


# Between two looks at the host, the peer sleeps this long: as a real-time
# process it must not hold a CPU the host may need.
POLL_CHECK_S = 0.0001


def wait_until_polling(pid: int) -> None:
    """Returns once the main thread of pid is blocked in poll.

    A hang-up is meant to end the host's wait for a reply. Closed any
    earlier, it would make the host's drain of its request fail instead.
    """
    deadline = time.monotonic() + CONTROL_TIMEOUT_S
    while time.monotonic() < deadline:
        with open(f"/proc/{pid}/syscall") as status:
            if status.read().split()[0] in POLL_SYSCALLS:
                return
        time.sleep(POLL_CHECK_S)
    raise SystemExit(f"process {pid} never waited in poll")


# Real-time priority of the peer, as the emulator's: above every ordinary
# process, below the kernel's interrupt threads.
REALTIME_PRIORITY = 10


def be_woken_on_time() -> str:
    """Asks to be run at once when a request comes, however busy the
    machine: a real-time policy where allowed, else the lowest nice value.
    Returns what it got."""
    try:
        os.sched_setscheduler(0, os.SCHED_FIFO | os.SCHED_RESET_ON_FORK,
                              os.sched_param(REALTIME_PRIORITY))
        return f"SCHED_FIFO priority {REALTIME_PRIORITY}"
    except PermissionError:
        pass
    try:
        os.setpriority(os.PRIO_PROCESS, 0, -20)
    except PermissionError:
        pass
    return f"nice {os.getpriority(os.PRIO_PROCESS, 0)}"


def serve() -> None:
    # The host gives up after 10 ms of silence; on a loaded machine the
    # peer must still be the first to run when a request arrives.
    scheduling = be_woken_on_time()
    master, slave = os.openpty()
    # Holding the slave open keeps reads on the master from failing with EIO
    # while the module has not opened it yet, or between two RS485 objects.
    print(os.ttyname(slave), flush=True)
    print(f"scheduling {scheduling}", flush=True)
    commands = b""
    unread = b""
    while True:
        while b"\n" not in commands:
            chunk = os.read(sys.stdin.fileno(), 4096)
            if not chunk:
                return
            commands += chunk
        line, _, commands = commands.partition(b"\n")
        command, _, argument = line.decode().partition(" ")
        if command not in ("answer", "hangup"):
            raise SystemExit(f"unknown command {command!r}")
        while END not in unread:
            # Also watch stdin: a test that gave up closes it, and the peer
            # must not outlive it waiting for a request that never comes.
            ready, _, _ = select.select([master, sys.stdin.fileno()], [], [])
            if master in ready:
                unread += os.read(master, 4096)
            else:
                chunk = os.read(sys.stdin.fileno(), 4096)
                if not chunk:
                    return
                commands += chunk
        frame, _, unread = unread.partition(bytes([END]))
        if command == "hangup":
            wait_until_polling(os.getppid())
            os.close(master)
            os.close(slave)
            print(f"got {(frame + bytes([END])).hex()}", flush=True)
            return
        reply = bytes.fromhex(argument)
        if reply:
            os.write(master, reply)
        print(f"got {(frame + bytes([END])).hex()}", flush=True)


if __name__ == "__main__":
    serve()
