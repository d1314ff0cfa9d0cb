"""Bus services for tests, each in a process of its own.

Starting Python and importing the web stack takes most of a second, too
much for a service per test. A zygote process imports the service once;
each ``start_service`` asks it to fork a child that runs the service's
command line with the given arguments. The child is a separate process, as
a service is for its clients (an exchange holds the interpreter lock, so
one in the test process would stall the test). Its output goes to a file,
read up to its "ready URL" line.
"""

import atexit
import json
import os
import signal
import subprocess
import sys
import time

READY_TIMEOUT_S = 20.0


class ServiceProcess:
    def __init__(self, pid: int, output: str):
        self.pid = pid
        self.output = output
        self.lines: list[str] = []
        self.url: str | None = None
        self.tcp_urls: list[str] = []

    def text(self) -> str:
        try:
            with open(self.output, encoding="utf-8", errors="replace") as file:
                return file.read()
        except FileNotFoundError:
            return ""    # the child has not opened it yet

    def wait_ready(self) -> None:
        deadline = time.monotonic() + READY_TIMEOUT_S
        while time.monotonic() < deadline:
            lines = self.text().splitlines()
            for line in lines:
                if line.startswith("listen "):
                    self.tcp_urls.append(line.split()[1])
                if line.startswith("ready "):
                    self.lines, self.url = lines, line.split()[1]
                    return
            if not self.alive():
                raise AssertionError(f"service exited before it was ready: {self.text()}")
            time.sleep(0.005)
        self.stop()
        raise AssertionError(f"service not ready: {self.text()}")

    def alive(self) -> bool:
        try:
            with open(f"/proc/{self.pid}/stat") as status:
                return status.read().rpartition(")")[2].split()[0] != "Z"
        except (FileNotFoundError, ProcessLookupError):
            return False

    def stop(self, sig=signal.SIGTERM, timeout=10.0) -> None:
        try:
            os.kill(self.pid, sig)
        except ProcessLookupError:
            return
        deadline = time.monotonic() + timeout
        while self.alive():
            if time.monotonic() > deadline:
                os.kill(self.pid, signal.SIGKILL)
                deadline = time.monotonic() + timeout
            time.sleep(0.005)


class Zygote:
    def __init__(self) -> None:
        self.process = subprocess.Popen([sys.executable, os.path.abspath(__file__)],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    def fork(self, arguments: list[str], output: str) -> ServiceProcess:
        self.process.stdin.write(json.dumps({"argv": [str(a) for a in arguments], "output": output}) + "\n")
        self.process.stdin.flush()
        line = self.process.stdout.readline()
        if not line:
            raise AssertionError("the service zygote exited")
        return ServiceProcess(int(line), output)

    def close(self) -> None:
        self.process.stdin.close()
        self.process.wait(timeout=10)
        self.process.stdout.close()


_zygote: Zygote | None = None


def start_service(arguments, output: str, wait: bool = True) -> ServiceProcess:
    """A service process running `pyvelk serve ARGUMENTS`, ready unless wait is False."""
    global _zygote
    if _zygote is None or _zygote.process.poll() is not None:
        _zygote = Zygote()
        atexit.register(_zygote.close)
    service = _zygote.fork(list(arguments), str(output))
    if wait:
        service.wait_ready()
    return service


def zygote_pid() -> int | None:
    """The running zygote's process id: a child the suite keeps until it exits."""
    if _zygote is None or _zygote.process.poll() is not None:
        return None
    return _zygote.process.pid


def _serve_forks() -> None:
    import pyvelk_service.server as server

    # Children are reaped by the kernel; the tests watch them through /proc.
    signal.signal(signal.SIGCHLD, signal.SIG_IGN)
    for line in sys.stdin:
        request = json.loads(line)
        pid = os.fork()
        if pid == 0:
            signal.signal(signal.SIGCHLD, signal.SIG_DFL)
            fd = os.open(request["output"], os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
            os.dup2(fd, 1)
            os.dup2(fd, 2)
            os.close(fd)
            # stdin from /dev/null, as systemd gives a service: the descriptors
            # the service opens then lie where they would in production.
            null = os.open(os.devnull, os.O_RDONLY)
            os.dup2(null, 0)
            os.close(null)
            sys.stdout = open(1, "w", closefd=False)
            sys.stderr = open(2, "w", closefd=False)
            code = server.main(request["argv"])
            sys.stdout.flush()
            sys.stderr.flush()
            os._exit(code)
        print(pid, flush=True)


if __name__ == "__main__":
    _serve_forks()
