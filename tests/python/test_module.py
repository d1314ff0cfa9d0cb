"""The RS485 class against a scripted device on a pseudo-terminal."""

import array
import errno
import gc
import inspect
import os
import pydoc
import select
import termios

import pytest

import pyvelk
from module_docstrings import DOCSTRINGS
from machine_limits import needs_921600
from scripted_peer import data_reply, request_frame, signal_reply

ACK, NOD, ACN, ACY, ACW, NAK = 135, 165, 180, 195, 210, 150

INCOMPATIBLE = "incompatible function arguments"


def call(device, method, arguments, style):
    """Calls method with arguments (a dict in keyword order) by position or by keyword."""
    bound = getattr(device, method)
    if style == "keyword":
        return bound(**arguments)
    return bound(*arguments.values())


def assert_exchange_works(device, peer):
    """The next exchange goes through and is the only thing on the wire."""
    peer.answer(data_reply(b"\x2a"))
    assert device.askByte(7, 8) == 42
    assert peer.received() == request_frame(b"\x07\x08")


WIRE_CASES = [
    # method, arguments, reply on the wire, request payload, result
    ("askByte", {"address": 5, "command": 16}, data_reply(b"\x7f"), "0510", 127),
    ("askByte", {"address": 5, "command": 16}, data_reply(b"\xff", header=b"\x99\x98"), "0510", 255),
    ("askWord", {"address": 5, "command": 16}, data_reply(b"\x02\x01"), "0510", 258),
    ("askWord", {"address": 5, "command": 16}, data_reply(b"\xff\xff"), "0510", 2**16 - 1),
    ("askWord", {"address": 0x1F3, "command": 0x81}, data_reply(b"\x02\x01"), "f381", 258),
    ("askLong", {"address": 5, "command": 16}, data_reply(b"\x00\x00\x80"), "0510", -(2**23)),
    ("askLong", {"address": 5, "command": 16}, data_reply(b"\xff\xff\x7f"), "0510", 2**23 - 1),
    ("askLong", {"address": 5, "command": 16}, data_reply(b"\xff\xff\xff"), "0510", -1),
    ("askLong", {"address": 0xA5, "command": 0x90}, data_reply(b"\x01\x00\x00"), "a590", 1),
    ("askData", {"address": 3, "command": 4}, data_reply(bytes(range(31))), "0304", bytes(range(31))),
    ("askData", {"address": 3, "command": 4}, data_reply(b"\xc0\xdb"), "0304", b"\xc0\xdb"),
    ("askData", {"address": 3, "command": 4}, data_reply(b""), "0304", b""),
    ("askData", {"address": 3, "command": 4}, signal_reply(NOD), "0304", b""),
    ("askData", {"address": 0x83, "command": 0xF4}, data_reply(b"\x05"), "83f4", b"\x05"),
    ("askRaw", {"bytes": b"\x05\x10"}, data_reply(b"abc"), "0510", b"abc"),
    ("askRaw", {"bytes": b""}, data_reply(b""), "", b""),
    ("askRaw", {"bytes": b"\x42"}, data_reply(b"\x07"), "42", b"\x07"),
    # Escaped, these fill the 128-byte frame buffer exactly.
    ("askRaw", {"bytes": b"\xc0" * 63}, data_reply(b"\x01"), "c0" * 63, b"\x01"),
    ("sendSimpleCommand", {"address": 1, "command": 2}, signal_reply(ACK), "0102", pyvelk.RS485.DONE),
    ("sendSimpleCommand", {"address": 1, "command": 2}, signal_reply(ACY), "0102", pyvelk.RS485.DONE),
    ("sendSimpleCommand", {"address": 1, "command": 2}, signal_reply(ACW), "0102", pyvelk.RS485.BUSY),
    ("sendSimpleCommand", {"address": 0xFE, "command": 0x82}, signal_reply(ACK), "fe82", 0),
    ("sendByteCommand", {"address": 1, "command": 2, "argument": 0x7F}, signal_reply(ACK), "01027f", 0),
    ("sendByteCommand", {"address": 1, "command": 2, "argument": 9}, signal_reply(ACW), "010209", 1),
    ("sendWordCommand", {"address": 1, "command": 2, "argument": 258}, signal_reply(ACK), "01020201", 0),
    ("sendWordCommand", {"address": 1, "command": 2, "argument": 258}, signal_reply(ACW), "01020201", 1),
    ("sendWordCommand", {"address": 0x99, "command": 2, "argument": 258}, signal_reply(ACK), "99020201", 0),
    ("sendByteCommand", {"address": 0x80, "command": 2, "argument": 9}, signal_reply(ACK), "800209", 0),
    ("sendData", {"address": 1, "bytes": b"\xaa\xbb\xcc"}, signal_reply(ACK), "0103aabbcc", 0),
    ("sendData", {"address": 1, "bytes": b""}, signal_reply(ACY), "0100", 0),
    ("sendData", {"address": 0xAA, "bytes": b"\x42"}, signal_reply(ACK), "aa0142", 0),
    ("sendData", {"address": 1, "bytes": b"\x01" * 124}, signal_reply(ACW), "017c" + "01" * 124, 1),
]


@pytest.mark.parametrize("history", ["fresh", "after-another-request"])
@pytest.mark.parametrize("style", ["positional", "keyword"])
@pytest.mark.parametrize("method, arguments, reply, payload, result", WIRE_CASES)
def test_each_method_sends_its_request_and_returns_the_reply(
    device, peer, history, style, method, arguments, reply, payload, result
):
    if history == "after-another-request":
        # Leaves bytes in the link's request buffer that no case sends, so
        # that a request taking any of them over shows on the wire.
        peer.answer(data_reply(b""))
        assert device.askRaw(b"\x5a" * 8) == b""
        assert peer.received() == request_frame(b"\x5a" * 8)
    peer.answer(reply)
    returned = call(device, method, arguments, style)
    assert peer.received() == request_frame(bytes.fromhex(payload))
    assert returned == result
    assert type(returned) is type(result)


@pytest.mark.parametrize(
    "method, arguments",
    [
        ("askByte", (-1, 1)),
        ("askByte", (2**32, 1)),
        ("askByte", (1.0, 1)),
        ("askByte", ("1", 1)),
        ("askByte", (1, 2**31)),
        ("askByte", (1, -(2**31) - 1)),
        ("askWord", (1, 1.5)),
        ("askData", (None, 1)),
        ("askRaw", ("abc",)),
        ("askRaw", (5,)),
        ("askRaw", ([1, 2],)),
        ("sendByteCommand", (1, 2, 2**31)),
        ("sendByteCommand", (1, 2, 1.0)),
        ("sendWordCommand", (1, 2, 2**31)),
        ("sendData", (1, "abc")),
        ("sendData", (-1, b"abc")),
        ("askByte", (1,)),
    ],
)
def test_refused_arguments_raise_type_error_and_send_nothing(device, peer, method, arguments):
    with pytest.raises(TypeError, match=INCOMPATIBLE):
        getattr(device, method)(*arguments)
    assert_exchange_works(device, peer)


@pytest.mark.parametrize(
    "method, arguments, payload",
    [
        ("askByte", (256, 1), "0001"),
        ("askByte", (2**32 - 1, 1), "ff01"),
        ("askByte", (True, 1), "0101"),
        ("askByte", (1, 0x1FF), "01ff"),
        ("askByte", (1, -1), "01ff"),
        ("askByte", (1, -(2**31)), "0100"),
        ("sendSimpleCommand", (0x301, 2), "0102"),
        ("sendByteCommand", (1, 2, 255), "0102ff"),
        ("sendByteCommand", (1, 2, -1), "0102ff"),
        ("sendByteCommand", (1, 2, 256), "010200"),
        ("sendByteCommand", (1, 2, -128), "010280"),
        ("sendByteCommand", (1, 2, 2**31 - 1), "0102ff"),
        ("sendWordCommand", (1, 2, 2**16 - 1), "0102ffff"),
        ("sendWordCommand", (1, 2, -1), "0102ffff"),
        ("sendWordCommand", (1, 2, 2**16), "01020000"),
        ("sendWordCommand", (1, 2, -(2**15)), "01020080"),
    ],
)
def test_integers_reach_the_wire_as_their_low_bits(device, peer, method, arguments, payload):
    reply = data_reply(b"\x01") if method == "askByte" else signal_reply(ACK)
    peer.answer(reply)
    getattr(device, method)(*arguments)
    assert peer.received() == request_frame(bytes.fromhex(payload))


class Indexable:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


def test_objects_with_index_are_taken_as_integers(device, peer):
    peer.answer(signal_reply(ACK))
    device.sendByteCommand(Indexable(1), Indexable(2), Indexable(-1))
    assert peer.received() == request_frame(b"\x01\x02\xff")


def non_contiguous():
    return memoryview(b"abcdef")[::2]


def reversed_view():
    return memoryview(b"abcdef")[::-1]


def two_dimensional():
    return memoryview(bytearray(b"abcdef")).cast("B", shape=[2, 3])


def fortran_ordered():
    """A 2x3 array of bytes laid out column by column: its logical (row by
    row) content is b"acebdf", while its memory holds b"abcdef"."""
    testbuffer = pytest.importorskip("_testbuffer")
    return testbuffer.ndarray(list(b"abcdef"), shape=[2, 3], format="B", flags=testbuffer.ND_FORTRAN)


BUFFERS = [
    pytest.param(lambda: b"\x05\x10\xc0", id="bytes"),
    pytest.param(lambda: bytearray(b"\x05\x10\xc0"), id="bytearray"),
    pytest.param(lambda: memoryview(b"\x05\x10\xc0"), id="memoryview"),
    pytest.param(lambda: memoryview(bytearray(b"\x00\x05\x10\xc0"))[1:], id="memoryview-slice"),
    pytest.param(lambda: array.array("B", [5, 16, 0xC0]), id="array-B"),
    pytest.param(lambda: array.array("b", [5, 16, -64]), id="array-b"),
    pytest.param(non_contiguous, id="strided"),
    pytest.param(reversed_view, id="negative-stride"),
    pytest.param(two_dimensional, id="two-dimensional"),
    pytest.param(fortran_ordered, id="fortran-ordered"),
    pytest.param(lambda: array.array("H", [0x0102, 0xC0DB, 0xFFFF]), id="array-H"),
    pytest.param(lambda: memoryview(array.array("i", [1, -2, 3]))[::-2], id="int-strided"),
    pytest.param(lambda: memoryview(b"abcdef").cast("H"), id="cast-H"),
]


@pytest.mark.parametrize("make", BUFFERS)
def test_ask_raw_sends_the_buffer_content_in_logical_order(device, peer, make):
    buffer = make()
    content = bytes(memoryview(buffer))
    if make is fortran_ordered:
        assert content == b"acebdf"
    peer.answer(data_reply(b"\x11"))
    assert device.askRaw(buffer) == b"\x11"
    assert peer.received() == request_frame(content)


@pytest.mark.parametrize("make", BUFFERS)
def test_send_data_counts_the_bytes_it_sends(device, peer, make):
    buffer = make()
    content = bytes(memoryview(buffer))
    peer.answer(signal_reply(ACK))
    assert device.sendData(9, buffer) == pyvelk.RS485.DONE
    assert peer.received() == request_frame(bytes([9, len(content)]) + content)


def test_a_buffer_the_exporter_refuses_raises_its_error(device, peer):
    released = memoryview(b"abc")
    released.release()
    with pytest.raises(ValueError, match="released memoryview"):
        device.askRaw(released)
    with pytest.raises(ValueError, match="released memoryview"):
        device.sendData(1, released)
    assert_exchange_works(device, peer)


@pytest.mark.parametrize(
    "method, arguments, message",
    [
        ("askRaw", (bytes(129),), "request of 129 bytes exceeds the 128-byte request buffer"),
        ("askRaw", (bytes(4096),), "request of 4096 bytes exceeds the 128-byte request buffer"),
        ("askRaw", (array.array("H", [0] * 65),), "request of 130 bytes exceeds the 128-byte request buffer"),
        ("askRaw", (bytes(128),), "request frame of 130 bytes exceeds the 128-byte frame buffer"),
        ("askRaw", (bytes(127),), "request frame of 129 bytes exceeds the 128-byte frame buffer"),
        ("askRaw", (b"\xc0" * 64,), "request frame of 130 bytes exceeds the 128-byte frame buffer"),
        ("sendData", (1, bytes(127)), "data block of 127 bytes is too long: at most 124 data bytes fit in a request frame"),
        ("sendData", (1, array.array("H", [0] * 64)), "data block of 128 bytes is too long: at most 124 data bytes fit in a request frame"),
        ("sendData", (1, bytes(100_000)), "data block of 100000 bytes is too long: at most 124 data bytes fit in a request frame"),
        ("sendData", (1, bytes(126)), "data block of 126 bytes is too long: at most 124 data bytes fit in a request frame"),
        ("sendData", (1, b"\x01" * 125), "data block of 125 bytes is too long: at most 124 data bytes fit in a request frame"),
        ("sendData", (1, b"\xc0" * 100), "data block of 100 bytes is too long for a request frame once C0 and DB bytes are escaped: the first 62 of them fit"),
    ],
)
def test_oversized_requests_raise_value_error_and_send_nothing(device, peer, method, arguments, message):
    with pytest.raises(ValueError) as raised:
        getattr(device, method)(*arguments)
    assert type(raised.value) is ValueError
    assert str(raised.value) == message
    assert_exchange_works(device, peer)


class WatchedBuffer:
    """Bytes whose buffer view, when it is released, notes whether the
    request has reached the scripted peer by then.

    The peer reports every request it receives. A view released before the
    link call would find no report, however long it waited: the request is
    only sent once the release is over.
    """

    def __init__(self, content, peer):
        self.content = content
        self.peer = peer
        self.requested_before_release = []

    def __buffer__(self, flags):
        return memoryview(self.content)

    def __release_buffer__(self, view):
        reported = b"\n" in self.peer.pending or bool(
            select.select([self.peer.process.stdout], [], [], 2.0)[0]
        )
        self.requested_before_release.append(reported)
        view.release()


@pytest.mark.parametrize(
    "method, address, reply, outcome",
    [
        ("askRaw", None, data_reply(b"\x2a"), b"\x2a"),
        ("askRaw", None, b"", pyvelk.ErrSignal),
        ("sendData", 9, signal_reply(ACK), pyvelk.RS485.DONE),
        ("sendData", 9, signal_reply(NAK), pyvelk.ErrSignal),
    ],
    ids=["ask-raw-returns", "ask-raw-throws", "send-data-returns", "send-data-throws"],
)
def test_the_buffer_view_is_released_after_the_link_call(device, peer, method, address, reply, outcome):
    buffer = WatchedBuffer(b"\x05\x10", peer)
    arguments = (buffer,) if address is None else (address, buffer)
    peer.answer(reply)
    if isinstance(outcome, type):
        with pytest.raises(outcome):
            getattr(device, method)(*arguments)
    else:
        assert getattr(device, method)(*arguments) == outcome
    assert buffer.requested_before_release == [True]
    payload = b"\x05\x10" if address is None else bytes([address, 2]) + b"\x05\x10"
    assert peer.received() == request_frame(payload)


@pytest.mark.parametrize(
    "method, arguments, reply, error, text",
    [
        ("askByte", (5, 16), signal_reply(NAK), pyvelk.ErrSignal, "NAK"),
        ("askByte", (5, 16), signal_reply(NOD), pyvelk.ErrSignal, "NOD"),
        ("askByte", (5, 16), data_reply(b"\x7f\x00"), pyvelk.ErrSignal, "EER"),
        ("askByte", (5, 16), b"\x05\xc0", pyvelk.ErrSignal, "EER"),
        ("askByte", (5, 16), b"", pyvelk.ErrSignal, "DSC"),
        ("askWord", (5, 16), data_reply(b"\x01"), pyvelk.ErrSignal, "EER"),
        ("askLong", (5, 16), signal_reply(ACN), pyvelk.ErrSignal, "ACN"),
        ("askData", (5, 16), data_reply(bytes(32)), pyvelk.ErrSignal, "EER"),
        ("askData", (5, 16), b"\x00\xc0", ValueError, "cannot create std::vector larger than max_size()"),
        ("askRaw", (b"\x05\x10",), signal_reply(NOD), pyvelk.ErrSignal, "NOD"),
        # A signal byte followed by its checksum is a data reply one byte short.
        ("askRaw", (b"\x05\x10",), request_frame(bytes([ACK])), ValueError,
         "cannot create std::vector larger than max_size()"),
        ("sendSimpleCommand", (1, 2), data_reply(b""), pyvelk.ErrSignal, "EER"),
        ("sendByteCommand", (1, 2, 3), signal_reply(NAK), pyvelk.ErrSignal, "NAK"),
        ("sendWordCommand", (1, 2, 3), b"", pyvelk.ErrSignal, "DSC"),
        ("sendData", (1, b"\x01"), signal_reply(NOD), pyvelk.ErrSignal, "NOD"),
    ],
)
def test_refused_replies_raise_their_exception_and_leave_the_object_usable(
    device, peer, method, arguments, reply, error, text
):
    peer.answer(reply)
    with pytest.raises(error) as raised:
        getattr(device, method)(*arguments)
    assert type(raised.value) is error
    assert str(raised.value) == text
    assert raised.value.args == (text,)
    assert raised.value.__cause__ is None
    peer.received()
    assert_exchange_works(device, peer)


@pytest.mark.skipif(os.uname().machine != "x86_64", reason="the peer reads x86_64 syscall numbers")
def test_a_line_that_hangs_up_raises_error_fatal_and_the_object_stays(device, peer):
    peer.hang_up()
    with pytest.raises(pyvelk.ErrFatal) as raised:
        device.askWord(5, 16)
    assert str(raised.value) == "Unexpected end of file"
    assert peer.received() == request_frame(b"\x05\x10")
    # The line is gone for good: the next exchange fails at once, but the
    # object still answers with an exception rather than a crash.
    with pytest.raises(pyvelk.ErrFatal) as raised:
        device.askWord(5, 16)
    assert str(raised.value) == os.strerror(errno.EIO)


def test_error_signal_is_caught_as_runtime_error_but_not_as_error_fatal(device, peer):
    peer.answer(signal_reply(NAK))
    with pytest.raises(RuntimeError) as raised:
        try:
            device.askByte(1, 2)
        except pyvelk.ErrFatal:
            pytest.fail("ErrSignal caught as ErrFatal")
    assert isinstance(raised.value, pyvelk.ErrSignal)
    peer.received()


@pytest.fixture
def no_collection():
    """Descriptors close only by reference counting while the test runs.

    Objects of earlier tests can linger in reference cycles (a traceback kept
    by pytest.raises holds the test's frame); the collector would close their
    descriptors at some moment during the test.
    """
    gc.collect()
    gc.disable()
    yield
    gc.enable()


def open_fds():
    """What each of this process's descriptors refers to."""
    entries = set()
    for fd in os.listdir("/proc/self/fd"):
        try:
            entries.add((fd, os.readlink(f"/proc/self/fd/{fd}")))
        except FileNotFoundError:
            pass  # the descriptor that listdir used, closed by now
    return entries


@pytest.fixture
def slave_settings(peer):
    """A descriptor of the test's own on the pty slave, for tcgetattr."""
    fd = os.open(peer.slave_path, os.O_RDWR | os.O_NOCTTY)
    yield fd
    os.close(fd)


@needs_921600
def test_dropping_the_last_reference_closes_the_file_and_restores_its_settings(
    peer, slave_settings, no_collection
):
    before_fds = open_fds()
    before = termios.tcgetattr(slave_settings)
    link = pyvelk.RS485(peer.slave_path, 921)
    opened = open_fds() - before_fds
    assert [target for _, target in opened] == [peer.slave_path]
    raw = termios.tcgetattr(slave_settings)
    assert raw[3] & (termios.ICANON | termios.ECHO) == 0
    assert raw[4] == raw[5] == termios.B921600
    second_reference = link
    del link
    assert open_fds() - before_fds == opened
    del second_reference
    assert open_fds() == before_fds
    assert termios.tcgetattr(slave_settings) == before


@pytest.mark.parametrize(
    "rate, speed",
    [(115, termios.B115200), (230, termios.B230400), (460, termios.B460800),
     pytest.param(921, termios.B921600, marks=needs_921600)],
)
def test_each_exchange_rate_selects_its_bit_rate(peer, slave_settings, rate, speed):
    link = pyvelk.RS485(peer.slave_path, rate)
    settings = termios.tcgetattr(slave_settings)
    assert settings[4] == settings[5] == speed
    peer.answer(data_reply(b"\x01"))
    assert link.askByte(1, 1) == 1
    assert peer.received() == request_frame(b"\x01\x01")


@pytest.mark.parametrize(
    "path, rate, error, text",
    [
        ("/nonexistent/ttyUSB0", 115, pyvelk.ErrFatal, os.strerror(errno.ENOENT)),
        ("/dev/null", 115, RuntimeError, "Device file is neither tty nor legacy rs485 device"),
        (None, 300, pyvelk.ErrFatal, "Unsupported exchange rate"),
        (None, 0, pyvelk.ErrFatal, "Unsupported exchange rate"),
        (None, -115, pyvelk.ErrFatal, "Unsupported exchange rate"),
    ],
)
def test_construction_failures_raise_and_leave_no_descriptor_open(
    peer, slave_settings, no_collection, path, rate, error, text
):
    before_fds = open_fds()
    before = termios.tcgetattr(slave_settings)
    with pytest.raises(RuntimeError) as raised:
        pyvelk.RS485(path or peer.slave_path, rate)
    assert type(raised.value) is error
    assert str(raised.value) == text
    assert open_fds() == before_fds
    assert termios.tcgetattr(slave_settings) == before


@pytest.mark.parametrize(
    "path",
    [
        lambda slave: slave + "\0/anything",
        lambda slave: "\0" + slave,
        lambda slave: os.fsencode(slave) + b"\0",
        lambda slave: bytearray(os.fsencode(slave) + b"\0/anything"),
    ],
    ids=["str-inside", "str-leading", "bytes-trailing", "bytearray-inside"],
)
def test_a_nul_in_the_path_is_refused_before_opening_anything(peer, slave_settings, no_collection, path):
    named = path(peer.slave_path)
    # Python's own os.open refuses such a path in the same words, behind
    # its function name.
    with pytest.raises(ValueError) as refused_by_os:
        os.open(bytes(named) if isinstance(named, bytearray) else named, os.O_RDWR | os.O_NOCTTY)
    before_fds = open_fds()
    before = termios.tcgetattr(slave_settings)
    with pytest.raises(ValueError) as raised:
        pyvelk.RS485(named, 115)
    assert type(raised.value) is ValueError
    assert str(raised.value) == "embedded null character in path"
    assert str(refused_by_os.value) == "open: embedded null character in path"
    assert open_fds() == before_fds
    assert termios.tcgetattr(slave_settings) == before


@pytest.mark.parametrize(
    "make",
    [
        lambda path: pyvelk.RS485(filename=path, baudrate=115),
        lambda path: pyvelk.RS485(baudrate=115, filename=path),
        lambda path: pyvelk.RS485(path, baudrate=230),
        lambda path: pyvelk.RS485(os.fsencode(path), 115),
    ],
    ids=["keywords", "keywords-reversed", "mixed", "bytes-path"],
)
def test_constructor_forms(peer, make):
    link = make(peer.slave_path)
    peer.answer(data_reply(b"\x05"))
    assert link.askByte(1, 1) == 5
    assert peer.received() == request_frame(b"\x01\x01")


@pytest.mark.parametrize(
    "arguments, keywords",
    [
        ((), {"filenames": "/dev/null", "baudrate": 115}),
        (("/dev/null",), {}),
        (("/dev/null", 115.0), {}),
        ((None, 115), {}),
        (("/dev/null", 115, 1), {}),
    ],
)
def test_constructor_refuses_wrong_arguments_before_opening_anything(no_collection, arguments, keywords):
    before_fds = open_fds()
    with pytest.raises(TypeError, match="incompatible constructor arguments"):
        pyvelk.RS485(*arguments, **keywords)
    assert open_fds() == before_fds


def test_exception_classes():
    classes = [pyvelk.ErrFatal, pyvelk.ErrDriver, pyvelk.ErrSignal]
    for cls in classes:
        assert issubclass(cls, RuntimeError)
        assert cls.__module__ == "pyvelk"
        assert cls.__name__ == cls.__qualname__
        assert getattr(pyvelk, cls.__name__) is cls
        for other in classes:
            assert issubclass(cls, other) == (cls is other)
    assert [cls.__name__ for cls in classes] == ["ErrFatal", "ErrDriver", "ErrSignal"]


@pytest.mark.parametrize("name", ["ErrFatal", "ErrDriver", "ErrSignal"])
def test_each_exception_class_is_a_plain_runtime_error(name):
    cls = getattr(pyvelk, name)
    assert cls.__bases__ == (RuntimeError,)
    assert type(cls) is type
    assert cls.__doc__ is None
    # Nothing of its own beyond what every class made by PyErr_NewException
    # has: RuntimeError's construction, text and arguments are untouched.
    assert sorted(vars(cls)) == ["__doc__", "__module__", "__weakref__"]
    error = cls("text")
    assert error.args == ("text",)
    assert str(error) == "text"
    assert error.__cause__ is None and error.__context__ is None


def test_module_contents_in_order():
    public = [name for name in vars(pyvelk) if not name.startswith("__")]
    assert public == ["ErrFatal", "ErrDriver", "ErrSignal", "RS485"]
    assert pyvelk.__doc__ is None
    assert pyvelk.RS485.__module__ == "pyvelk"
    assert pyvelk.RS485.__qualname__ == "RS485"


def test_result_codes_through_class_and_instance(device):
    for name, value in [("DONE", 0), ("BUSY", 1), ("NONE", 2)]:
        assert type(getattr(pyvelk.RS485, name)) is int
        assert getattr(pyvelk.RS485, name) == value
        assert getattr(device, name) == value


def test_instances_take_no_new_attributes(device):
    assert not hasattr(device, "__dict__")
    with pytest.raises(AttributeError):
        device.extra = 1
    with pytest.raises(AttributeError):
        device.DONE = 5
    assert pyvelk.RS485.DONE == 0


def test_an_object_cannot_be_copied(device):
    import copy

    with pytest.raises(TypeError):
        copy.copy(device)
    with pytest.raises(TypeError):
        copy.deepcopy(device)


def test_python_subclasses_work(peer):
    class Named(pyvelk.RS485):
        pass

    link = Named(peer.slave_path, 115)
    peer.answer(data_reply(b"\x03"))
    assert link.askByte(1, 1) == 3
    peer.received()


SIGNATURES = {
    "__init__": "__init__(self: pyvelk.RS485, filename: str, baudrate: int) -> None",
    "askByte": "askByte(self: pyvelk.RS485, address: int, command: int) -> int",
    "askWord": "askWord(self: pyvelk.RS485, address: int, command: int) -> int",
    "askLong": "askLong(self: pyvelk.RS485, address: int, command: int) -> int",
    "askData": "askData(self: pyvelk.RS485, address: int, command: int) -> bytes",
    "askRaw": "askRaw(self: pyvelk.RS485, bytes: Buffer) -> bytes",
    "sendSimpleCommand": "sendSimpleCommand(self: pyvelk.RS485, address: int, command: int) -> int",
    "sendByteCommand": "sendByteCommand(self: pyvelk.RS485, address: int, command: int, argument: int) -> int",
    "sendWordCommand": "sendWordCommand(self: pyvelk.RS485, address: int, command: int, argument: int) -> int",
    "sendData": "sendData(self: pyvelk.RS485, address: int, bytes: Buffer) -> int",
}


def test_the_class_docstring_is_the_text_itself():
    assert pyvelk.RS485.__doc__ == DOCSTRINGS["RS485"]


@pytest.mark.parametrize("method, signature", SIGNATURES.items())
def test_help_shows_the_signature_line_then_the_docstring(method, signature):
    bound = getattr(pyvelk.RS485, method)
    assert bound.__doc__ == f"{signature}\n\n{DOCSTRINGS[method]}\n"
    # help() shows every line of it, in order, under the method's name.
    shown = pydoc.plain(pydoc.render_doc(bound)).splitlines()
    body = shown[shown.index(f"{method}(...)") + 1:]
    assert [line.strip() for line in body] == [
        line.strip() for line in inspect.cleandoc(bound.__doc__).expandtabs().splitlines()
    ]
    assert body[0].strip() == signature


def test_methods_are_defined_in_order():
    defined = [name for name, value in vars(pyvelk.RS485).items() if callable(value) and name in SIGNATURES]
    assert defined == list(SIGNATURES)
