"""Plain Python calls that once brought the interpreter down end in ordinary exceptions.

Each case runs in a child interpreter, so that a regression shows as a
failed test (with the child's exit status) rather than a dead test run.
"""

import errno
import inspect
import json
import os
import subprocess
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))


def run_child(script, *arguments):
    """Runs script in a fresh interpreter and returns the JSON it prints."""
    completed = subprocess.run(
        [sys.executable, "-c", script, HERE, *arguments],
        capture_output=True, text=True, timeout=60, cwd="/",
    )
    assert completed.returncode == 0, (
        f"child interpreter ended with status {completed.returncode}:\n{completed.stderr}"
    )
    return json.loads(completed.stdout)


# What a child shares: the installed module, the scripted peer beside this
# file, and a call that reports its exception as [class name, text].
PRELUDE = r"""
import json, os, sys
sys.path.insert(0, sys.argv[1])
import pyvelk
from scripted_peer import ScriptedPeer, data_reply, request_frame

def outcome_of(function, *arguments):
    try:
        function(*arguments)
    except Exception as error:
        return [type(error).__name__, str(error)]
    return None

def still_usable(link, peer):
    peer.answer(data_reply(b"\x2a"))
    answer = link.askByte(7, 8)
    return answer == 42 and peer.received() == request_frame(b"\x07\x08")
"""

METHODS = [
    ("askByte", [1, 2]),
    ("askWord", [1, 2]),
    ("askLong", [1, 2]),
    ("askData", [1, 2]),
    ("askRaw", [b"\x01\x02"]),
    ("sendSimpleCommand", [1, 2]),
    ("sendByteCommand", [1, 2, 3]),
    ("sendWordCommand", [1, 2, 3]),
    ("sendData", [1, b"\x01"]),
    ("__reduce__", []),
    ("__reduce_ex__", [2]),
]

UNINITIALISED = PRELUDE + r"""
scenario, method = sys.argv[2], sys.argv[3]
arguments = [bytes.fromhex(a[1:]) if isinstance(a, str) else a for a in json.loads(sys.argv[4])]
before = sorted(os.listdir("/proc/self/fd"))

def call(target):
    return outcome_of(getattr(target, method), *arguments)

if scenario == "never-constructed":
    outcome = call(pyvelk.RS485.__new__(pyvelk.RS485))
elif scenario == "subclass-before-init":
    class Early(pyvelk.RS485):
        def __init__(self):
            global outcome
            outcome = call(self)
            super().__init__("/nonexistent/tty", 115)
    refused = outcome_of(Early)
    assert refused == ["ErrFatal", os.strerror(2)], refused
elif scenario == "init-failed":
    link = pyvelk.RS485.__new__(pyvelk.RS485)
    refused = outcome_of(link.__init__, "/nonexistent/tty", 115)
    assert refused == ["ErrFatal", os.strerror(2)], refused
    outcome = call(link)
print(json.dumps({"outcome": outcome, "opened": sorted(os.listdir("/proc/self/fd")) != before}))
"""


def as_argument(value):
    """JSON for the child: bytes travel as "x" and their hex digits."""
    return "x" + value.hex() if isinstance(value, bytes) else value


@pytest.mark.parametrize("method, arguments", METHODS, ids=[name for name, _ in METHODS])
@pytest.mark.parametrize(
    "scenario, name",
    [
        ("never-constructed", "pyvelk.RS485"),
        ("subclass-before-init", "Early"),
        ("init-failed", "pyvelk.RS485"),
    ],
)
def test_an_object_that_was_never_constructed_refuses_every_method(scenario, name, method, arguments):
    result = run_child(UNINITIALISED, scenario, method, json.dumps([as_argument(a) for a in arguments]))
    assert result == {
        "outcome": ["TypeError", f"'{name}' object is not initialised: RS485.__init__() has not completed"],
        "opened": False,
    }


PICKLING = PRELUDE + r"""
import copy, pickle
how, kind = sys.argv[2], sys.argv[3]

class Named(pyvelk.RS485):
    pass

peer = ScriptedPeer()
link = (Named if kind == "subclass" else pyvelk.RS485)(peer.slave_path, 115)
before = sorted(os.listdir("/proc/self/fd"))
if how.startswith("protocol-"):
    outcome = outcome_of(pickle.dumps, link, int(how[len("protocol-"):]))
elif how.startswith("python-pickler-"):
    outcome = outcome_of(pickle._dumps, link, int(how[len("python-pickler-"):]))
elif how == "copy":
    outcome = outcome_of(copy.copy, link)
elif how == "deepcopy":
    outcome = outcome_of(copy.deepcopy, link)
elif how == "reduce":
    outcome = outcome_of(link.__reduce__)
elif how == "reduce-ex-keyword":
    outcome = outcome_of(lambda: link.__reduce_ex__(protocol=2))
elif how.startswith("reduce-ex-"):
    outcome = outcome_of(link.__reduce_ex__, int(how[len("reduce-ex-"):]))
same_files = sorted(os.listdir("/proc/self/fd")) == before
print(json.dumps({"outcome": outcome, "same_files": same_files, "usable": still_usable(link, peer)}))
peer.close()
"""

PICKLING_WAYS = (
    [f"protocol-{protocol}" for protocol in range(6)]
    + ["python-pickler-0", "python-pickler-1", "copy", "deepcopy", "reduce", "reduce-ex-0", "reduce-ex-1",
       "reduce-ex-keyword"]
)


@pytest.mark.parametrize("how", PICKLING_WAYS)
@pytest.mark.parametrize("kind, name", [("plain", "pyvelk.RS485"), ("subclass", "Named")])
def test_pickling_and_copying_raise_type_error_and_leave_the_object(how, kind, name):
    result = run_child(PICKLING, how, kind)
    assert result == {
        "outcome": ["TypeError", f"cannot pickle '{name}' object"],
        "same_files": True,
        "usable": True,
    }


# A view of unreadable memory: copying even one byte of it would end the
# child with SIGSEGV, and a copy of its full size could not be allocated.
OVERSIZED = PRELUDE + r"""
import mmap
method, size, step = sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
PROT_NONE = 0  # the mmap module names only PROT_READ, PROT_WRITE and PROT_EXEC
area = mmap.mmap(-1, size, flags=mmap.MAP_PRIVATE | mmap.MAP_NORESERVE, prot=PROT_NONE)
view = memoryview(area)[::step]
peer = ScriptedPeer()
link = pyvelk.RS485(peer.slave_path, 115)
arguments = (view,) if method == "askRaw" else (1, view)
outcome = outcome_of(getattr(link, method), *arguments)
print(json.dumps({"outcome": outcome, "usable": still_usable(link, peer)}))
view.release()
peer.close()
"""


# Buffers of 4 GiB and more cannot exist in a 32-bit process, so the rows that
# guard against a size cut to 32 bits run in 64-bit processes only.
larger_than_a_process = pytest.mark.skipif(sys.maxsize < 2**32, reason="a 32-bit process has no such buffers")


@pytest.mark.parametrize(
    "method, size, step, message",
    [
        ("askRaw", 129, 1, "request of 129 bytes exceeds the 128-byte request buffer"),
        pytest.param("askRaw", 2**32 + 3, 1, "request of 4294967299 bytes exceeds the 128-byte request buffer",
                     marks=larger_than_a_process),
        pytest.param("askRaw", 2**40, 1, "request of 1099511627776 bytes exceeds the 128-byte request buffer",
                     marks=larger_than_a_process),
        pytest.param("askRaw", 2**40, 3, "request of 366503875926 bytes exceeds the 128-byte request buffer",
                     marks=larger_than_a_process),
        ("sendData", 127, 1, "data block of 127 bytes is too long: at most 124 data bytes fit in a request frame"),
        # Cut to 32 bits, this count would pass the limit as 3.
        pytest.param("sendData", 2**32 + 3, 1, "data block of 4294967299 bytes is too long: at most 124 data bytes fit in a request frame",
                     marks=larger_than_a_process),
        pytest.param("sendData", 2**40, 1, "data block of 1099511627776 bytes is too long: at most 124 data bytes fit in a request frame",
                     marks=larger_than_a_process),
        pytest.param("sendData", 2**40 + 7, 2, "data block of 549755813892 bytes is too long: at most 124 data bytes fit in a request frame",
                     marks=larger_than_a_process),
    ],
)
def test_an_oversized_buffer_is_refused_before_any_byte_is_copied(method, size, step, message):
    result = run_child(OVERSIZED, method, str(size), str(step))
    assert result == {"outcome": ["ValueError", message], "usable": True}


# Sends SIGINT to a process once its main thread is blocked writing to the
# given descriptor (x86_64 system call numbers: 1 is write, 16 ioctl, as in
# tcdrain).
INTERRUPTER = r"""
import os, signal, sys, time
pid, fd = int(sys.argv[1]), int(sys.argv[2])
deadline = time.monotonic() + 30
while time.monotonic() < deadline:
    with open(f"/proc/{pid}/syscall") as status:
        fields = status.read().split()
    if fields[0] in ("1", "16") and int(fields[1], 16) == fd:
        os.kill(pid, signal.SIGINT)
        sys.exit(0)
sys.exit("the exchange never blocked on the line")
"""

INTERRUPTED = PRELUDE + r"""
import signal, subprocess, time
# As in an interactive session, whatever the test runner left set.
signal.signal(signal.SIGINT, signal.default_int_handler)

def descriptors_of(path):
    found = set()
    for fd in os.listdir("/proc/self/fd"):
        try:
            if os.readlink(f"/proc/self/fd/{fd}") == path:
                found.add(fd)
        except FileNotFoundError:
            pass
    return found

peer = ScriptedPeer()
before = descriptors_of(peer.slave_path)
link = pyvelk.RS485(peer.slave_path, 115)
(line,) = descriptors_of(peer.slave_path) - before

# Until it is told to answer, the peer reads nothing: once the line's output
# queue is full, the request cannot leave and the call blocks for good. The
# pty passes written bytes on in the background, so the queue is full once
# a pause makes no more room.
filler = os.open(peer.slave_path, os.O_WRONLY | os.O_NOCTTY | os.O_NONBLOCK)
queued = 0
while True:
    added = 0
    try:
        while True:
            added += os.write(filler, b"\x55" * 256)
    except BlockingIOError:
        pass
    if not added:
        break
    queued += added
    time.sleep(0.05)
os.close(filler)

interrupter = subprocess.Popen([sys.executable, "-c", sys.argv[2], str(os.getpid()), line])
fatal = None
interrupted = False
try:
    try:
        link.askByte(7, 8)
    except pyvelk.ErrFatal as error:
        fatal = error
    # The interrupt is raised at the interpreter's next check for signals.
    while True:
        pass
except KeyboardInterrupt:
    interrupted = True
sent = interrupter.wait() == 0

# The peer now drains the queue and answers the next request.
peer.answer(data_reply(b"\x2a"))
answer = link.askByte(7, 8)
received = peer.received()
peer.close()
print(json.dumps({
    "sent": sent,
    "fatal": None if fatal is None else [type(fatal).__name__, str(fatal)],
    "interrupted": interrupted,
    "usable": answer == 42 and received == b"\x55" * queued + request_frame(b"\x07\x08"),
}))
"""


@pytest.mark.skipif(os.uname().machine != "x86_64", reason="the interrupter reads x86_64 syscall numbers")
def test_ctrl_c_during_an_exchange_is_error_fatal_then_keyboard_interrupt():
    result = run_child(INTERRUPTED, INTERRUPTER)
    assert result == {
        "sent": True,
        "fatal": ["ErrFatal", os.strerror(errno.EINTR)],
        "interrupted": True,
        "usable": True,
    }


# pybind11's base class, RS485.__base__, has no C++ type behind it: asked
# for an instance of it directly, or by copyreg while pickling with
# protocol 0 or 1, pybind11 once threw through C code and aborted.
BARE_BASE = PRELUDE + r"""
import copyreg, pickle
case = sys.argv[2]
peer = ScriptedPeer()
link = pyvelk.RS485(peer.slave_path, 115)
Base = pyvelk.RS485.__base__

class ObjectPickling(pyvelk.RS485):
    __reduce_ex__ = object.__reduce_ex__
    __reduce__ = object.__reduce__

class OwnBase(Base):
    pass

if case == "call":
    outcome = outcome_of(Base)
elif case == "new":
    outcome = outcome_of(pyvelk.RS485.__new__, Base)
elif case == "subclass-of-base":
    outcome = outcome_of(OwnBase)
elif case == "pickle-subclass-with-object-reduce":
    pickled = ObjectPickling(peer.slave_path, 115)
    outcome = outcome_of(pickle.dumps, pickled, 0)
elif case == "copyreg":
    outcome = outcome_of(copyreg._reduce_ex, link, 1)
print(json.dumps({"outcome": outcome, "usable": still_usable(link, peer)}))
peer.close()
"""


@pytest.mark.parametrize(
    "case, name",
    [
        ("call", "pybind11_object"),
        ("new", "pybind11_object"),
        ("subclass-of-base", "OwnBase"),
        ("pickle-subclass-with-object-reduce", "pybind11_object"),
        ("copyreg", "pybind11_object"),
    ],
)
def test_an_instance_of_the_bare_base_is_refused_with_type_error(case, name):
    result = run_child(BARE_BASE, case)
    assert result == {"outcome": ["TypeError", f"cannot create '{name}' instances"], "usable": True}


# Turned into an instance of pybind11's base, an RS485 object once crashed
# the interpreter when it went.
CLASS_ASSIGNMENT = PRELUDE + r"""
case = sys.argv[2]
peer = ScriptedPeer()
before = sorted(os.listdir("/proc/self/fd"))
link = pyvelk.RS485(peer.slave_path, 115)
Base = pyvelk.RS485.__base__

class OwnBase(Base):
    pass

target = OwnBase if case == "subclass-of-base" else Base
if case == "object-setter":
    outcome = outcome_of(object.__dict__["__class__"].__set__, link, target)
else:
    outcome = outcome_of(setattr, link, "__class__", target)
kept = type(link) is pyvelk.RS485 and still_usable(link, peer)
del link
print(json.dumps({"outcome": outcome, "kept": kept, "closed": sorted(os.listdir("/proc/self/fd")) == before}))
peer.close()
"""


@pytest.mark.parametrize(
    "case, name",
    [("base", "pybind11_object"), ("object-setter", "pybind11_object"), ("subclass-of-base", "OwnBase")],
)
def test_class_assignment_to_the_base_is_refused(case, name):
    result = run_child(CLASS_ASSIGNMENT, case)
    assert result == {
        "outcome": ["TypeError", f"__class__ assignment: '{name}' deallocator differs from 'pyvelk.RS485'"],
        "kept": True,
        "closed": True,
    }


# __init__ on an object that already owns its link: pybind11 alone would
# return None and leave everything as it was, as if a device had opened.
SECOND_INIT = PRELUDE + r"""
case = sys.argv[2]
peer = ScriptedPeer()
other = ScriptedPeer()

class Named(pyvelk.RS485):
    pass

link = (Named if case == "subclass" else pyvelk.RS485)(peer.slave_path, 115)
before = sorted(os.listdir("/proc/self/fd"))
if case == "through-the-class":
    outcome = outcome_of(pyvelk.RS485.__init__, link, other.slave_path, 921)
elif case == "by-keyword":
    outcome = outcome_of(lambda: link.__init__(filename=other.slave_path, baudrate=921))
elif case == "same-arguments":
    outcome = outcome_of(link.__init__, peer.slave_path, 115)
elif case == "subclass":
    outcome = outcome_of(super(Named, link).__init__, other.slave_path, 921)
same_files = sorted(os.listdir("/proc/self/fd")) == before
print(json.dumps({"outcome": outcome, "same_files": same_files, "usable": still_usable(link, peer)}))
peer.close()
other.close()
"""


@pytest.mark.parametrize(
    "case, name",
    [
        ("through-the-class", "pyvelk.RS485"),
        ("by-keyword", "pyvelk.RS485"),
        ("same-arguments", "pyvelk.RS485"),
        ("subclass", "Named"),
    ],
)
def test_init_on_a_live_object_raises_type_error_and_leaves_the_link(case, name):
    result = run_child(SECOND_INIT, case)
    assert result == {
        "outcome": ["TypeError", f"'{name}' object is already initialised: RS485.__init__() cannot run again on it"],
        "same_files": True,
        "usable": True,
    }


# A subinterpreter would share the types, the translators and pybind11's
# registry with the main interpreter; importing there is refused, and the
# main interpreter's module goes on working.
SUBINTERPRETER = PRELUDE + r"""
import _interpreters
config, main_first = sys.argv[2], sys.argv[3] == "main-first"
if not main_first:
    del sys.modules["pyvelk"]
interpreter = _interpreters.create(_interpreters.new_config(config))
try:
    failure = _interpreters.exec(interpreter, "import pyvelk")
finally:
    _interpreters.destroy(interpreter)
import pyvelk
peer = ScriptedPeer()
link = pyvelk.RS485(peer.slave_path, 115)
print(json.dumps({
    "outcome": None if failure is None else [failure.type.__name__, failure.msg],
    "usable": still_usable(link, peer),
}))
peer.close()
"""

REFUSED_HERE = (
    "pyvelk can only be imported in the main interpreter: its types and "
    "exception translators are shared by the whole process"
)


@pytest.mark.parametrize(
    "config, order, message",
    [
        ("legacy", "main-first", REFUSED_HERE),
        ("legacy", "subinterpreter-first", REFUSED_HERE),
        ("isolated", "main-first", "module pyvelk does not support loading in subinterpreters"),
        ("isolated", "subinterpreter-first", "module pyvelk does not support loading in subinterpreters"),
    ],
)
def test_a_subinterpreter_gets_import_error(config, order, message):
    result = run_child(SUBINTERPRETER, config, order)
    assert result == {"outcome": ["ImportError", message], "usable": True}


# Importing the module again in the main interpreter gives the same module,
# whose classes the translators still raise.
REIMPORT = PRELUDE + r"""
from scripted_peer import signal_reply
first = pyvelk
del sys.modules["pyvelk"]
import pyvelk
peer = ScriptedPeer()
link = pyvelk.RS485(peer.slave_path, 115)
peer.answer(signal_reply(0x96))  # NAK
try:
    link.askByte(7, 8)
    caught = None
except first.ErrSignal as error:
    caught = str(error)
peer.received()
print(json.dumps({"same": pyvelk is first, "caught": caught, "usable": still_usable(link, peer)}))
peer.close()
"""


def test_a_second_import_in_the_main_interpreter_gives_the_same_module():
    assert run_child(REIMPORT) == {"same": True, "caught": "NAK", "usable": True}


# A second copy of the module file, loaded under another path in the same
# process, fails; its exception translators must not stay behind and catch
# the live module's errors as the orphan's classes.
SECOND_COPY = PRELUDE + r"""
import importlib.util, shutil, tempfile
from scripted_peer import signal_reply
copy = os.path.join(tempfile.mkdtemp(), os.path.basename(pyvelk.__file__))
shutil.copy(pyvelk.__file__, copy)
try:
    importlib.util.module_from_spec(importlib.util.spec_from_file_location("pyvelk", copy))
    refused = None
except ImportError as error:
    refused = str(error)
finally:
    os.unlink(copy)
    os.rmdir(os.path.dirname(copy))
peer = ScriptedPeer()
link = pyvelk.RS485(peer.slave_path, 115)

def raised_by(call):
    try:
        call()
    except Exception as error:
        return [type(error).__module__, type(error).__name__, type(error) is getattr(pyvelk, type(error).__name__, None)]
    return None

peer.answer(signal_reply(0x96))  # NAK
signal = raised_by(lambda: link.askByte(7, 8))
peer.received()
print(json.dumps({
    "refused": refused,
    "signal": signal,
    "fatal": raised_by(lambda: pyvelk.RS485("/nonexistent/tty", 115)),
    "usable": still_usable(link, peer),
}))
peer.close()
"""


def test_a_failed_import_of_a_second_copy_leaves_the_live_translators():
    assert run_child(SECOND_COPY) == {
        "refused": 'generic_type: type "RS485" is already registered!',
        "signal": ["pyvelk", "ErrSignal", True],
        "fatal": ["pyvelk", "ErrFatal", True],
        "usable": True,
    }


# An exporter that notes the flags it is asked for.
BUFFER_FLAGS = PRELUDE + r"""
from scripted_peer import signal_reply
method = sys.argv[2]

class Exporter:
    def __init__(self):
        self.flags = []
    def __buffer__(self, flags):
        self.flags.append(flags)
        return memoryview(b"\x07\x08")

peer = ScriptedPeer()
link = pyvelk.RS485(peer.slave_path, 115)
exporter = Exporter()
peer.answer(data_reply(b"") if method == "askRaw" else signal_reply(0x87))  # ACK
getattr(link, method)(*((exporter,) if method == "askRaw" else (5, exporter)))
frame = peer.received()
expected = request_frame(b"\x07\x08" if method == "askRaw" else b"\x05\x02\x07\x08")
print(json.dumps({
    "flags": exporter.flags,
    "sent": frame == expected,
}))
peer.close()
"""


@pytest.mark.parametrize("method", ["askRaw", "sendData"])
def test_the_buffer_is_asked_for_strides_and_format_read_only(method):
    # STRIDES includes ND; WRITABLE is not asked for.
    asked = int(inspect.BufferFlags.STRIDES | inspect.BufferFlags.FORMAT)
    assert run_child(BUFFER_FLAGS, method) == {"flags": [asked], "sent": True}


# A strided view is gathered through the interpreter, which allocates: when
# that fails, the MemoryError is raised and nothing goes out.
GATHER_FAILS = PRELUDE + r"""
import _testcapi
method = sys.argv[2]
peer = ScriptedPeer()
link = pyvelk.RS485(peer.slave_path, 115)
call = getattr(link, method)
view = memoryview(bytes(range(1, 41)))[::2]
arguments = (view,) if method == "askRaw" else (1, view)
# From here every allocation through the interpreter fails, so nothing is
# done until the hooks are gone but the call and keeping what it raised.
_testcapi.set_nomemory(0, 0)
try:
    call(*arguments)
    raised = None
except BaseException as error:
    raised = error
finally:
    _testcapi.remove_mem_hooks()
outcome = None if raised is None else type(raised).__name__
print(json.dumps({"outcome": outcome, "usable": still_usable(link, peer)}))
peer.close()
"""


@pytest.mark.parametrize("method", ["askRaw", "sendData"])
def test_a_failed_gather_raises_memory_error_and_sends_nothing(method):
    assert run_child(GATHER_FAILS, method) == {"outcome": "MemoryError", "usable": True}
