"""Files: packf into file-like objects (partial, failing and text-mode
writes), unpackf and checksum_file from file descriptors, and checksums."""

import io
import os
import random
import zlib

import pytest

import vantlo
from helpers import file_round_trip, pack, packf

SHORT = [1, 2, 3]
SHORT_STREAM = b"\x01\x53\x3d\x3e\x3f"


def adler32(data):
    a, b = 1, 0
    for byte in data:
        a = (a + byte) % 65521
        b = (b + a) % 65521
    return b << 16 | a


# --- packf: the file-like protocol ---------------------------------------

def test_packf_into_bytesio():
    f = io.BytesIO()
    assert packf(f, SHORT) is None
    assert f.getvalue() == SHORT_STREAM


def test_short_stream_is_one_write_then_one_flush(fake_file):
    f = fake_file()
    packf(f, SHORT)
    assert f.calls == [("write", SHORT_STREAM), ("flush",)]
    assert type(f.calls[0][1]) is bytes


def test_round_trip_through_real_file(tmp_path, typed):
    value = {"a": [1, 2, 3], (1, 2): None}
    decoded, written = file_round_trip(tmp_path / "stream.bin", value)
    assert written == pack(value)
    assert typed(decoded) == typed(value)


NONES_8192 = [None] * 8188        # 01 0e fc 3f + 8188 bytes = exactly one buffer
PAYLOAD = bytes(range(256)) * 78 + bytes(32)   # 20000 bytes


@pytest.mark.parametrize("value, sizes", [
    (NONES_8192, [8192]),
    ([None] * 8189, [8192, 1]),
    ([None] * 20000, [8192, 8192, 3621]),
    # A run of 8192 bytes or more goes straight to write(), after what was buffered.
    ([PAYLOAD], [6, 20000]),
    ([None, PAYLOAD, None], [7, 20000, 1]),
    ([None] * 8190 + [PAYLOAD], [8192, 6, 20000]),
    # A run that exactly fills the buffer is copied; one that overflows it is not split.
    (bytes(8188), [8192]),
    (bytes(8189), [4, 8189]),
    (bytes(8192), [4, 8192]),
], ids=["fill", "fill+1", "three-chunks", "big-run", "big-run-between",
        "full-buffer-then-big-run", "bytes-fill", "bytes-overflow", "bytes-8192"])
def test_chunking(fake_file, value, sizes):
    f = fake_file()
    packf(f, value)
    assert [len(w) for w in f.writes] == sizes
    assert f.calls[-1] == ("flush",) and len(f.calls) == len(sizes) + 1
    assert b"".join(f.writes) == pack(value)


def test_big_payload_is_its_own_run(fake_file):
    f = fake_file()
    packf(f, [None, PAYLOAD, None])
    assert f.writes[1] == PAYLOAD


@pytest.mark.parametrize("step, value", [
    (1, [SHORT, 20000, (20000, -300)]),
    (3, [SHORT, 20000, (20000, -300)]),
    (1000, [None] * 9000 + [PAYLOAD]),
])
def test_partial_writes_resend_the_rest(fake_file, step, value):
    f = fake_file(take=lambda data, n: min(step, len(data)))
    packf(f, value)
    writes = f.writes
    assert b"".join(w[:step] for w in writes) == pack(value)
    # After a partial write the next call starts exactly after the taken bytes.
    for prev, cur in zip(writes, writes[1:]):
        if len(prev) > step:
            assert cur == prev[step:]
    assert f.calls[-1] == ("flush",)


@pytest.mark.parametrize("result, exc_type, message", [
    (None, OSError, "write() returned None, expected number of bytes written"),
    (0, OSError, "failed to write the buffered data"),
    ("5", TypeError, None),
    (1.5, TypeError, None),
    (-1, OverflowError, None),
    (len(SHORT_STREAM) + 1, OSError, None),
])
def test_bad_write_result(fake_file, result, exc_type, message):
    f = fake_file(take=lambda data, n: result)
    with pytest.raises(exc_type) as exc:
        packf(f, SHORT)
    if message is not None:
        assert str(exc.value) == message
    # The failed bytes stay buffered and are offered once more on release; no flush.
    assert f.calls == [("write", SHORT_STREAM), ("write", SHORT_STREAM)]


def test_zero_write_of_direct_run(fake_file):
    f = fake_file(take=lambda data, n: 0 if len(data) >= 8192 else len(data))
    with pytest.raises(OSError) as exc:
        packf(f, [PAYLOAD])
    assert str(exc.value) == "failed to write whole buffer"
    assert ("flush",) not in f.calls


class Boom(Exception):
    pass


def test_write_exception_passes_through_unchanged(fake_file):
    raised = []

    def take(data, n):
        raised.append(Boom(n))
        raise raised[-1]

    f = fake_file(take=take)
    with pytest.raises(Boom) as exc:
        packf(f, SHORT)
    # The failure on release is ignored: the caller sees the first one.
    assert exc.value is raised[0]
    assert f.calls == [("write", SHORT_STREAM), ("write", SHORT_STREAM)]


def test_write_failure_mid_stream_stops_encoding(fake_file):
    def take(data, n):
        raise Boom()

    f = fake_file(take=take)
    with pytest.raises(Boom):
        packf(f, [None] * 20000)
    first = pack([None] * 20000)[:8192]
    assert f.calls == [("write", first), ("write", first)]


def test_encode_failure_hands_over_buffered_bytes(fake_file):
    f = fake_file()
    with pytest.raises(AttributeError) as exc:
        packf(f, [1, None, bytearray()])
    assert str(exc.value) == "Unsupported type-bytearray"
    assert f.calls == [("write", bytes.fromhex("01 53 3d 00"))]


@pytest.mark.parametrize("target", [object(), None, 5])
def test_object_without_write(target):
    with pytest.raises(TypeError) as exc:
        packf(target, None)
    assert str(exc.value) == "Object does not have a .write() method."


def test_write_lookup_error_passes_through():
    class Odd:
        @property
        def write(self):
            raise Boom()

    with pytest.raises(Boom):
        packf(Odd(), None)


def test_missing_flush():
    class NoFlush:
        def __init__(self):
            self.data = b""

        def write(self, data):
            self.data += data
            return len(data)

    f = NoFlush()
    with pytest.raises(AttributeError):
        packf(f, SHORT)
    assert f.data == SHORT_STREAM


def test_flush_exception_passes_through(fake_file):
    class F(fake_file):
        def flush(self):
            super().flush()
            raise Boom()

    f = F()
    with pytest.raises(Boom):
        packf(f, SHORT)
    assert f.calls == [("write", SHORT_STREAM), ("flush",)]


# --- text-mode objects ---------------------------------------------------

class TextRecorder(io.TextIOBase):
    def __init__(self, step=None):
        self.chunks = []
        self.flushes = 0
        self.step = step

    def write(self, s):
        self.chunks.append(s)
        return len(s) if self.step is None else min(self.step, len(s))

    def flush(self):
        self.flushes += 1


def test_text_mode_gets_str():
    f = io.StringIO()
    packf(f, SHORT)
    assert f.getvalue() == SHORT_STREAM.decode("ascii")


def test_text_mode_counts_characters():
    # 21699 has the varint c3 a9 01, which is valid UTF-8 ("é\x01").
    stream = pack([21699, 1])
    assert stream == bytes.fromhex("01 52 0a c3 a9 01 3d")
    f = TextRecorder(step=1)
    packf(f, [21699, 1])
    text = stream.decode("utf-8")
    assert all(type(c) is str for c in f.chunks)
    # Each call takes one character, so the next call starts one character on.
    assert f.chunks == [text[i:] for i in range(len(text))]
    assert f.flushes == 1


def test_text_mode_full_stream_arrives_once():
    f = io.StringIO()
    packf(f, [21699] * 3)
    assert f.getvalue().encode("utf-8") == pack([21699] * 3)


def test_text_mode_non_utf8():
    f = io.StringIO()
    with pytest.raises(ValueError) as exc:
        packf(f, 300)
    assert str(exc.value) == "Tried to write non-utf8 data to a TextIO object."


def test_text_mode_write_reports_too_much():
    class Greedy(TextRecorder):
        def write(self, s):
            super().write(s)
            return len(s) + 1

    with pytest.raises(OSError):
        packf(Greedy(), SHORT)


# --- unpackf --------------------------------------------------------------

@pytest.fixture
def stream_file(tmp_path):
    def make(content):
        path = tmp_path / "data.bin"
        path.write_bytes(content)
        return path
    return make


@pytest.fixture
def open_fd():
    fds = []

    def opener(path, flags=os.O_RDONLY):
        fd = os.open(path, flags)
        fds.append(fd)
        return fd

    yield opener
    for fd in fds:
        try:
            os.close(fd)
        except OSError:
            pass


def test_unpackf_reads_from_byte_zero_and_keeps_position(stream_file, open_fd):
    value = [None] * 9000 + [20000, 20000]
    fd = open_fd(stream_file(pack(value)))
    os.lseek(fd, 7, os.SEEK_SET)
    assert vantlo.unpackf(fd, 1, 0) == (value, len(pack(value)))
    assert os.lseek(fd, 0, os.SEEK_CUR) == 7


def test_unpackf_sees_current_contents(stream_file, open_fd):
    path = stream_file(pack(None))
    fd = open_fd(path)
    assert vantlo.unpackf(fd, 1, 0) == (None, 2)
    path.write_bytes(pack(SHORT))
    assert vantlo.unpackf(fd, 1, 0) == (SHORT, 5)


@pytest.mark.parametrize("content, offset, max_depth, message", [
    (b"", 0, 0, "[DATA] Data corrupted at offset 0"),
    (b"", 1, 0, "[DATA] Data corrupted at offset 1"),
    (b"\x01\x00", 0, 0,
     "[UNPARSED] Corrupt data, finished at offset 1, but still have 1 bytes unparsed, "
     "total data length 2\n"),
    (SHORT_STREAM + b"\x00\x00", 1, 0,
     "[UNPARSED] Corrupt data, finished at offset 5, but still have 2 bytes unparsed, "
     "total data length 7\n"),
    (b"\x01\x51\x51\x00", 1, 2, "[DEPTH] Nesting depth exceeded maximum of 2"),
    (b"\x01\x4f", 1, 0, "[TAG] Unknown tag 79"),
])
def test_unpackf_errors(stream_file, open_fd, content, offset, max_depth, message):
    fd = open_fd(stream_file(content))
    with pytest.raises(ValueError) as exc:
        vantlo.unpackf(fd, offset, max_depth)
    assert str(exc.value) == message


# --- descriptors shared by unpackf and checksum_file ----------------------

FD_FUNCTIONS = {
    "unpackf": lambda fd: vantlo.unpackf(fd, 1, 0),
    "checksum_file": vantlo.checksum_file,
}


@pytest.fixture(params=sorted(FD_FUNCTIONS))
def fd_function(request):
    return FD_FUNCTIONS[request.param]


def test_fd_minus_one(fd_function):
    with pytest.raises(ValueError) as exc:
        fd_function(-1)
    assert str(exc.value) == "fd != -1"


def test_closed_fd(fd_function, stream_file):
    fd = os.open(stream_file(SHORT_STREAM), os.O_RDONLY)
    os.close(fd)
    with pytest.raises(OSError) as exc:
        fd_function(fd)
    assert "(os error 9)" in str(exc.value)


def test_write_only_fd(fd_function, stream_file, open_fd):
    fd = open_fd(stream_file(SHORT_STREAM), os.O_WRONLY)
    with pytest.raises(OSError):
        fd_function(fd)


def test_directory_fd(fd_function, tmp_path, open_fd):
    fd = open_fd(tmp_path, os.O_RDONLY | os.O_DIRECTORY)
    with pytest.raises(IsADirectoryError):
        fd_function(fd)


# --- checksums -----------------------------------------------------------

@pytest.mark.parametrize("data, expected", [
    (b"", 1),
    (b"abc", 38600999),
    (b"\x00", 65537),
    (b"\xff" * 5552, None),
    (b"\xff" * 5553, None),
    (b"\xff" * 100_000, None),
])
def test_checksum_values(data, expected):
    if expected is None:
        expected = adler32(data)
    assert vantlo.checksum(data) == expected


@pytest.mark.parametrize("size", [1, 15, 16, 5551, 5552, 5553, 65536 + 7, 1 << 20])
def test_checksum_agrees_with_zlib(size):
    data = random.Random(size).randbytes(size)
    assert vantlo.checksum(data) == zlib.adler32(data)


@pytest.mark.parametrize("content", [b"", b"abc", bytes(range(256)) * 400])
def test_checksum_file(stream_file, open_fd, content):
    fd = open_fd(stream_file(content))
    os.read(fd, 1 << 20)  # at end of file: the whole file is still summed
    before = os.lseek(fd, 0, os.SEEK_CUR)
    assert vantlo.checksum_file(fd) == zlib.adler32(content)
    assert os.lseek(fd, 0, os.SEEK_CUR) == before


def test_checksum_of_packed_file(tmp_path):
    value = [None] * 9000 + [SHORT]
    path = tmp_path / "s.bin"
    with open(path, "wb") as f:
        packf(f, value)
    with open(path, "rb") as f:
        assert vantlo.checksum_file(f.fileno()) == vantlo.checksum(pack(value))
