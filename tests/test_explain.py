"""The explain report's frame: its opening and closing lines, value headers
and arguments in explains(), and explain() from a file descriptor into a
file-like object. The trace of each kind of value is in test_explain_scalars
and test_explain_containers."""

import io
import os

import pytest

import vantlo
from helpers import h, uleb
from report_lines import ERR, report


# ---------------------------------------------------------------- frame


@pytest.mark.parametrize("data, offset, expected", [
    pytest.param(b"", 0, ["Parsing started at offset 0, total length 0",
                          "No data at offset 0", ERR + "No data at offset 0"],
                 id="empty"),
    pytest.param(h("01 00"), 2, ["Parsing started at offset 2, total length 2",
                                 "No data at offset 2", ERR + "No data at offset 2"],
                 id="offset-at-end"),
    pytest.param(h("01 00"), 7, ["Parsing started at offset 7, total length 2",
                                 "No data at offset 7", ERR + "No data at offset 7"],
                 id="offset-past-end"),
    pytest.param(h("00"), 0, ["Parsing started at offset 0, total length 1",
                              "-------------- [Offset 0] [Tag 0 / 0x0] [Nesting level 1]---------------",
                              "None object parsed.", "Parsing stopped at offset 1"],
                 id="single-none"),
    pytest.param(h("00 00"), 0, [
        "Parsing started at offset 0, total length 2",
        "-------------- [Offset 0] [Tag 0 / 0x0] [Nesting level 1]---------------",
        "None object parsed.", "Parsing stopped at offset 1",
        "[ERROR] Corrupt data, finished at offset 1, but still have 1 bytes unparsed, "
        "total data length 2"], id="one-trailing-byte"),
    # The start byte of a packed stream read as a tag: version 1 is True.
    pytest.param(h("01 00"), 0, [
        "Parsing started at offset 0, total length 2",
        "-------------- [Offset 0] [Tag 1 / 0x1] [Nesting level 1]---------------",
        "Boolean True parsed.", "Parsing stopped at offset 1",
        "[ERROR] Corrupt data, finished at offset 1, but still have 1 bytes unparsed, "
        "total data length 2"], id="start-byte-as-tag"),
])
def test_frame(data, offset, expected):
    assert report(data, offset) == expected


def test_trailing_bytes_are_not_parsed():
    # Garbage after a complete value is reported, never decoded.
    lines = report(h("01 53 3D 3E 3F FF 4F"))
    assert lines[-2:] == [
        "Parsing stopped at offset 5",
        "[ERROR] Corrupt data, finished at offset 5, but still have 2 bytes unparsed, "
        "total data length 7"]
    assert not any("Unknown tag" in line for line in lines)


@pytest.mark.parametrize("data, header", [
    (h("00"), "-------------- [Offset 0] [Tag 0 / 0x0] [Nesting level 1]---------------"),
    (h("01 0A 00"), "-------------- [Offset 1] [Tag 10 / 0xA] [Nesting level 1]---------------"),
    (h("01 3C"), "-------------- [Offset 1] [Tag 60 / 0x3C] [Nesting level 1]---------------"),
    (h("01 FF"), "-------------- [Offset 1] [Tag 255 / 0xFF] [Nesting level 1]---------------"),
])
def test_header_format(data, header):
    offset = 0 if len(data) == 1 else 1
    assert report(data, offset)[1] == header


@pytest.mark.parametrize("buffer", [
    h("01 53 3D 3E 3F"), bytearray(h("01 53 3D 3E 3F")),
    memoryview(h("01 53 3D 3E 3F")), [1, 0x53, 0x3D, 0x3E, 0x3F]],
    ids=["bytes", "bytearray", "memoryview", "list"])
def test_buffer_kinds_give_the_same_report(buffer):
    expected = vantlo.explains(h("01 53 3D 3E 3F"), 1, 0)
    assert vantlo.explains(buffer, 1, 0) == expected
    assert vantlo.explains(buffer=buffer, offset=1, max_depth=0) == expected


def test_argument_errors():
    with pytest.raises(TypeError):
        vantlo.explains("\x01\x00", 1, 0)
    with pytest.raises(OverflowError):
        vantlo.explains(h("01 00"), -1, 0)


# ------------------------------------------------------------ explain(fd)


class Recorder:
    """Binary file-like object; takes at most `take` bytes per write."""

    def __init__(self, take=None):
        self.chunks = []
        self.received = bytearray()
        self.flushes = 0
        self.take = take

    def write(self, chunk):
        self.chunks.append(chunk)
        n = len(chunk) if self.take is None else min(self.take, len(chunk))
        self.received += chunk[:n]
        return n

    def flush(self):
        self.flushes += 1


class ChoppyText(io.TextIOBase):
    """Text-mode object that takes at most 37 characters per write."""

    def __init__(self):
        self.parts = []

    def writable(self):
        return True

    def write(self, text):
        assert type(text) is str
        self.parts.append(text[:37])
        return len(self.parts[-1])


def big_stream():
    # Many report lines with two-byte characters, and one line (the zone)
    # longer than the writer's 8192-byte buffer.
    zone = ("Zoné/" + "é" * 6000).encode()
    items = ([h("2A C3 A9")] + [h("25 00")] * 1500
             + [h("1D 03 0D") + uleb(len(zone)) + zone])
    return h("01 0E") + uleb(len(items)) + b"".join(items)


@pytest.fixture
def open_stream(tmp_path):
    opened = []

    def open_stream(data):
        path = tmp_path / f"stream{len(opened)}.bin"
        path.write_bytes(data)
        fd = os.open(path, os.O_RDONLY)
        opened.append(fd)
        return fd

    yield open_stream
    for fd in opened:
        os.close(fd)


def received_text(sink):
    if isinstance(sink, io.BytesIO):
        return sink.getvalue().decode()
    if isinstance(sink, io.StringIO):
        return sink.getvalue()
    if isinstance(sink, ChoppyText):
        return "".join(sink.parts)
    return bytes(sink.received).decode()


@pytest.mark.parametrize("make_sink", [
    io.BytesIO, io.StringIO, lambda: Recorder(take=100), ChoppyText],
    ids=["bytesio", "stringio", "partial-binary-writes", "partial-text-writes"])
@pytest.mark.parametrize("data", [
    h("01 53 3D 3E 3F"), big_stream(), h("01 0E") + uleb(3000) + bytes(3000)],
    ids=["small", "big", "big-ascii"])
def test_explain_writes_the_explains_report(open_stream, make_sink, data):
    fd = open_stream(data)
    os.lseek(fd, 5, os.SEEK_SET)
    sink = make_sink()
    assert vantlo.explain(fd, sink, 1, 0) is None
    assert received_text(sink) == vantlo.explains(data, 1, 0)
    # The descriptor is borrowed: still open, not moved.
    assert os.lseek(fd, 0, os.SEEK_CUR) == 5
    assert os.fstat(fd).st_size == len(data)


def test_explain_small_report_is_one_write_then_flush(open_stream):
    data = h("01 11 01 29 61 3D")
    sink = Recorder()
    vantlo.explain(open_stream(data), sink, 1, 0)
    assert sink.chunks == [vantlo.explains(data, 1, 0).encode()]
    assert type(sink.chunks[0]) is bytes
    assert sink.flushes == 1


@pytest.mark.parametrize("data, offset, max_depth, last", [
    pytest.param(b"", 0, 0, ERR + "No data at offset 0", id="empty-file"),
    pytest.param(h("01 53 3D"), 1, 0, ERR + "No data at offset 3", id="damaged"),
    pytest.param(h("01 4F"), 1, 0, ERR + "Unknown tag 79", id="unknown-tag"),
    pytest.param(h("01 51 3D"), 1, 1,
                 ERR + "Nesting depth 2 exceeded maximum of 1 at offset 2", id="depth"),
    pytest.param(h("01 00 00"), 1, 0,
                 "[ERROR] Corrupt data, finished at offset 2, but still have 1 bytes "
                 "unparsed, total data length 3", id="trailing-bytes"),
    pytest.param(h("01 00 00"), 0, 0,
                 "[ERROR] Corrupt data, finished at offset 1, but still have 2 bytes "
                 "unparsed, total data length 3", id="offset-0"),
])
def test_explain_file_reports(open_stream, data, offset, max_depth, last):
    sink = io.BytesIO()
    assert vantlo.explain(open_stream(data), sink, offset, max_depth) is None
    text = sink.getvalue().decode()
    assert text == vantlo.explains(data, offset, max_depth)
    assert text.split("\n")[-2] == last


def test_explain_empty_file_report(open_stream):
    sink = io.StringIO()
    vantlo.explain(open_stream(b""), sink, 0, 0)
    assert sink.getvalue() == ("Parsing started at offset 0, total length 0\n"
                               "No data at offset 0\n"
                               "[ERROR] Parsing stopped: No data at offset 0\n")


def test_explain_refuses_object_without_write(open_stream):
    fd = open_stream(h("01 00"))
    with pytest.raises(TypeError, match=r"^Object does not have a \.write\(\) method\.$"):
        vantlo.explain(fd, object(), 1, 0)
    # The object is checked before the descriptor.
    with pytest.raises(TypeError, match=r"\.write\(\)"):
        vantlo.explain(-1, object(), 1, 0)


def closed_fd(tmp_path):
    fd = os.open(tmp_path / "closed.bin", os.O_RDONLY | os.O_CREAT)
    os.close(fd)
    return fd


def write_only_fd(tmp_path):
    path = tmp_path / "write-only.bin"
    path.write_bytes(h("01 00"))
    return os.open(path, os.O_WRONLY)


def directory_fd(tmp_path):
    return os.open(tmp_path, os.O_RDONLY)


def test_explain_descriptor_minus_one():
    sink = io.BytesIO()
    with pytest.raises(ValueError, match=r"^fd != -1$"):
        vantlo.explain(-1, sink, 1, 0)
    assert sink.getvalue() == b""


@pytest.mark.parametrize("make_fd", [closed_fd, write_only_fd, directory_fd],
                         ids=["closed", "write-only", "directory"])
def test_explain_unreadable_descriptor(tmp_path, make_fd):
    fd = make_fd(tmp_path)
    sink = io.BytesIO()
    try:
        with pytest.raises(OSError):
            vantlo.explain(fd, sink, 1, 0)
    finally:
        if make_fd is not closed_fd:
            os.close(fd)
    assert sink.getvalue() == b""


class Raising(Recorder):
    def write(self, chunk):
        raise RuntimeError("write refused")


class ReturnsNone(Recorder):
    def write(self, chunk):
        super().write(chunk)


class FlushRaising(Recorder):
    def flush(self):
        raise RuntimeError("flush refused")


class NoFlush:
    def __init__(self):
        self.received = bytearray()

    def write(self, chunk):
        self.received += chunk
        return len(chunk)


@pytest.mark.parametrize("sink_class, error, message", [
    (Raising, RuntimeError, "^write refused$"),
    (ReturnsNone, OSError, r"^write\(\) returned None, expected number of bytes written$"),
    (FlushRaising, RuntimeError, "^flush refused$"),
    (NoFlush, AttributeError, "flush"),
], ids=["write-raises", "write-returns-none", "flush-raises", "no-flush"])
def test_explain_file_object_failures(open_stream, sink_class, error, message):
    data = h("01 53 3D 3E 3F")
    sink = sink_class()
    with pytest.raises(error, match=message):
        vantlo.explain(open_stream(data), sink, 1, 0)
    if isinstance(sink, (FlushRaising, NoFlush)):
        # flush comes last: the whole report has been handed over.
        assert bytes(sink.received).decode() == vantlo.explains(data, 1, 0)


class FailsOnce(Recorder):
    def write(self, chunk):
        if not self.chunks:
            self.chunks.append(None)
            raise OSError("disk full")
        return super().write(chunk)


def test_write_failure_mid_report_ends_the_report(open_stream):
    # A write that fails while values are decoded ends decoding like a
    # decoding error; its text becomes the final line, which still goes out.
    data = big_stream()
    sink = FailsOnce()
    assert vantlo.explain(open_stream(data), sink, 1, 0) is None
    lines = bytes(sink.received).decode().split("\n")[:-1]
    full = vantlo.explains(data, 1, 0).split("\n")[:-1]
    assert lines[-1] == ERR + "disk full"
    assert lines[:-1] == full[:len(lines) - 1]
    assert len(lines) < len(full)
    assert sink.flushes == 1
