"""Record streams (vantlo_io.records): the layout the README documents, round
trips over files, sockets and pushed bytes in any split, and damage named by
record and offset."""

import datetime
import io
import os
import random
import socket
import struct
import threading
import zlib
import zoneinfo

import pytest

import vantlo
from vantlo_io import (
    MAGIC,
    Codec,
    RecordError,
    RecordReader,
    RecordWriter,
    is_record_stream,
    read_records,
    write_records,
)
from vantlo_io.records import BLOCK_BYTES, BLOCK_SLACK

PARIS = zoneinfo.ZoneInfo("Europe/Paris")
UTC_5 = datetime.timezone(datetime.timedelta(hours=-5))

# What JSON and msgpack lose, next to plain values.
VALUES = [
    {"id": 1, "when": datetime.datetime(2024, 3, 31, 12, 30, tzinfo=PARIS), "tags": {"a", "b"}},
    ("tuple", (1, 2), b"\x00\xff"),
    datetime.datetime(2024, 1, 1, 12, tzinfo=UTC_5),
    None, True, 0, -(2**63 - 1), 2.5, "", "Ünïcode " * 40, b"", [], {}, set(), (),
    {(1, 2): "tuple key", None: [None, {1: {2: {3: "deep"}}}]},
]


def many(count, seed=1):
    rng = random.Random(seed)
    return [{"n": i, "text": "x" * rng.randrange(0, 300), "blob": rng.randbytes(rng.randrange(8)),
             "pair": (i, str(i)), "set": {i % 7, "s"}} for i in range(count)]


def sized(length):
    """A string whose stream is ``length`` bytes long."""
    text = "s" * (length - 5)
    while len(vantlo.pack(text, 1, 0, 0.0, 0)) < length:
        text += "s"
    assert len(vantlo.pack(text, 1, 0, 0.0, 0)) == length
    return text


def written(values, **options):
    out = io.BytesIO()
    with RecordWriter(out, **options) as writer:
        writer.write_many(values)
    return out.getvalue()


def read_all(reader):
    """Values and errors of a whole read: iteration goes on after each error
    about one record, and stops at an error about the framing."""
    values, errors = [], []
    while True:
        try:
            for value in reader:
                values.append(value)
            return values, errors
        except RecordError as exc:
            if errors and exc is errors[-1]:
                return values, errors  # raised again: the framing is damaged
            errors.append(exc)


def blocks(data):
    """The documented layout, read independently of the reader:
    [(offset, payload length, stored Adler-32 or None, [checksums...], [streams...])]."""
    assert data[:4] == b"\x89vlr" and data[4] == 1
    checks = data[5] == 1
    pos, out = 6, []
    while pos < len(data):
        size, used = vantlo.decode_varint(data, pos)
        start = pos + used + (4 if checks else 0)
        stored = int.from_bytes(data[pos + used:start]) if checks else None
        payload = data[start:start + size]
        assert len(payload) == size
        items, end = vantlo.unpack(payload, 1, 0)
        assert payload[0] == 1 and end == size and type(items) is list
        assert all(type(x) is bytes for x in items)
        sums = list(struct.unpack(f">{len(items) - 1}I", items[0])) if checks else None
        assert checks or items[0] == b""
        out.append((pos, size, stored, sums, items[1:]))
        pos = start + size
    return out


# --- the format --------------------------------------------------------------

def test_layout_is_the_documented_one(typed):
    values = many(3000)
    codec = Codec(string_length_limit=100)
    data = written(values, codec=codec)
    assert data[:6] == MAGIC + b"\x01\x01"
    found = blocks(data)
    assert len(found) > 1
    streams = [s for *_, block_streams in found for s in block_streams]
    assert streams == [vantlo.pack(v, 1, 0, 268435455.0, 100) for v in values]
    for _, _, stored, sums, block_streams in found:
        assert sums == [vantlo.checksum(s) for s in block_streams]
        assert sum(len(s) + 16 for s in block_streams) <= BLOCK_BYTES
    payloads = [data[pos:] for pos, *_ in found]
    for (pos, size, stored, _, _), rest in zip(found, payloads):
        used = len(vantlo.encode_varint(size))
        assert stored == zlib.adler32(rest[used + 4:used + 4 + size])
    assert [typed(v) for v in read_records(data, codec)] == [typed(v) for v in values]


def test_no_vantlo_stream_starts_like_a_record_stream():
    # The second byte of the magic is not a tag, so tools can tell the two apart.
    with pytest.raises(ValueError, match=r"\[TAG\] Unknown tag 118"):
        vantlo.unpack(MAGIC + b"\x01\x01", 1, 0)
    assert is_record_stream(written([1]))
    assert not is_record_stream(vantlo.pack([1], 1, 0, 0.0, 0))
    assert not is_record_stream(b"")


@pytest.mark.parametrize("data", [
    b"", b"\x00", b"\xff" * 5552 + b"\x01" * 7, bytes(range(256)) * 300,
    random.Random(5).randbytes(100_003)])
def test_zlib_adler32_is_the_modules_checksum(data):
    # The reader may check with either: they agree on every input.
    assert zlib.adler32(data) == vantlo.checksum(data) == zlib.adler32(memoryview(data))


def test_without_checksums_the_header_says_so_and_blocks_carry_none():
    data = written(many(50), checksums=False)
    assert data[5] == 0
    assert all(stored is None for _, _, stored, _, _ in blocks(data))
    assert list(RecordReader(data)) == many(50)


def test_records_larger_than_a_block_travel_alone():
    big = "y" * (BLOCK_BYTES * 2)
    values = [1, big, 2, 3, big, big, 4]
    found = blocks(written(values))
    assert [len(b[4]) for b in found] == [1, 1, 2, 1, 1, 1]
    assert list(read_records(written(values))) == values


@pytest.mark.parametrize("buffer_size, sizes", [(0, [1, 1, 1, 1]), (BLOCK_BYTES, [4])])
def test_buffer_size_decides_when_records_are_handed_over(buffer_size, sizes):
    handed = []
    with RecordWriter(handed.append, buffer_size=buffer_size) as writer:
        for i in range(4):
            writer.write(i)
            assert writer.records == i + 1
    assert writer.position == sum(map(len, handed))
    data = b"".join(handed)
    assert [len(b[4]) for b in blocks(data)] == sizes
    assert handed[0].startswith(MAGIC)
    assert list(read_records(data)) == [0, 1, 2, 3]


@pytest.mark.parametrize("buffer_size", [0, 300, 5000, BLOCK_BYTES])
@pytest.mark.parametrize("checksums", [True, False])
def test_one_call_per_record_cuts_blocks_as_write_many(buffer_size, checksums):
    # Records near, at and past the block's size, between small ones; first,
    # two that fill a block to its last byte.
    values = many(400)
    for at, length in [(3, buffer_size), (50, BLOCK_BYTES - 20), (51, BLOCK_BYTES), (300, 9000)]:
        values.insert(at, "z" * length)
    if buffer_size >= 200:
        values[:0] = [sized(100), sized(buffer_size - 116 - 16)]
    one_by_one = io.BytesIO()
    with RecordWriter(one_by_one, checksums=checksums, buffer_size=buffer_size) as writer:
        for value in values:
            writer.write(value)
    data = one_by_one.getvalue()
    assert data == written(values, checksums=checksums, buffer_size=buffer_size)
    for *_, streams in blocks(data):
        assert len(streams) == 1 or sum(len(s) + 16 for s in streams) <= buffer_size
    assert list(read_records(data)) == values


# --- round trips ----------------------------------------------------------------

def test_round_trip_keeps_types_zones_and_order(typed):
    back = list(read_records(written(VALUES)))
    assert [typed(v) for v in back] == [typed(v) for v in VALUES]
    assert back[0]["when"].tzinfo is PARIS
    assert back[2].utcoffset() == datetime.timedelta(hours=-5)


def test_empty_stream_is_the_header_alone():
    data = written([])
    assert data == MAGIC + b"\x01\x01"
    assert list(read_records(data)) == []


@pytest.mark.parametrize("seed", range(4))
def test_pushed_bytes_in_any_split(seed):
    values = many(700, seed)
    data = written(values)
    rng = random.Random(seed)
    reader = RecordReader()
    got = []
    pos = 0
    while pos < len(data):
        step = rng.choice([1, 2, 7, 100, 5000, 70000])
        reader.feed(data[pos:pos + step])
        pos += step
        got.extend(reader)
        assert len(reader.leftover) < len(data)
    assert reader.leftover == b""
    reader.feed_eof()
    got.extend(reader)
    assert got == values


def test_one_byte_feeds_and_next():
    values = many(40)
    data = written(values, buffer_size=200)
    reader = RecordReader()
    got = []
    for byte in data:
        reader.feed(bytes((byte,)))
        while True:
            try:
                got.append(next(reader))
            except StopIteration:
                break
    assert got == values and reader.leftover == b""


def test_leftover_holds_an_incomplete_block_and_feed_eof_names_it():
    data = written(many(10)) + written(many(3), header=False)[:-5]
    reader = RecordReader()
    reader.feed(data)
    assert list(reader) == many(10)
    first_of_second = len(written(many(10)))
    assert reader.leftover == data[first_of_second:]
    assert reader.position == first_of_second
    reader.feed_eof()
    with pytest.raises(RecordError, match=r"^record 10 at offset \d+: the input ends inside the "
                                          r"block holding it") as info:
        list(reader)
    assert (info.value.index, info.value.offset) == (10, first_of_second)
    with pytest.raises(RecordError):  # and again: it cannot go on
        next(reader)
    with pytest.raises(ValueError, match="feed after the end"):
        reader.feed(b"x")


def test_appending_without_a_header():
    data = written(many(5)) + written(many(5, seed=2), header=False)
    assert list(read_records(data)) == many(5) + many(5, seed=2)
    headerless = written(many(5), header=False)
    assert list(RecordReader(headerless, header=False, checksums=True)) == many(5)
    with pytest.raises(TypeError, match="checksums=True or False"):
        RecordReader(headerless, header=False)


def test_from_files_in_small_reads(tmp_path):
    values = many(2000) + ["z" * 300_000]
    path = tmp_path / "records.vlr"
    with open(path, "wb") as f:
        assert write_records(f, values) == len(values)
    with open(path, "rb") as f:
        assert list(RecordReader(f, chunk_size=1000)) == values
    with open(path, "rb", buffering=0) as f:  # raw file: read, no read1
        assert list(RecordReader(f)) == values
    chunks = iter([path.read_bytes()[i:i + 333] for i in range(0, path.stat().st_size, 333)])
    assert list(RecordReader(lambda: next(chunks, b""))) == values


def test_over_a_socketpair_with_random_splits():
    values = many(1500, seed=9)
    data = written(values)
    left, right = socket.socketpair()
    rng = random.Random(3)

    def send():
        with left:
            pos = 0
            while pos < len(data):
                step = rng.choice([1, 3, 512, 4096, 100_000])
                left.sendall(data[pos:pos + step])
                pos += step

    sender = threading.Thread(target=send)
    sender.start()
    with right:
        got = list(RecordReader(right, chunk_size=777))
    sender.join(timeout=60)
    assert got == values


def test_over_loopback_tcp_record_by_record():
    # The writer hands each record over at once; the reader takes each as it comes.
    values = many(200, seed=4)
    server = socket.create_server(("127.0.0.1", 0))
    port = server.getsockname()[1]
    received = []

    def serve():
        conn, _ = server.accept()
        with conn:
            for value in RecordReader(conn):
                received.append(value)
                conn.sendall(b"k")  # acknowledged one by one: no record waits for a block

    thread = threading.Thread(target=serve)
    thread.start()
    with socket.create_connection(("127.0.0.1", port), timeout=60) as client:
        with RecordWriter(client, buffer_size=0) as writer:
            for value in values:
                writer.write(value)
                assert client.recv(1) == b"k"
        client.shutdown(socket.SHUT_WR)
        thread.join(timeout=60)
    server.close()
    assert received == values


# --- damage ----------------------------------------------------------------------

def record_offsets(data):
    frames = list(RecordReader(data).frames())
    return [(f.offset, len(f.stream)) for f in frames]


@pytest.mark.parametrize("length", [100, 30, 1])
def test_zeroed_bytes_inside_a_record_name_that_record(length):
    values = [{"title": "t" * 200, "n": i} for i in range(20)]
    data = bytearray(written(values))
    offset, size = record_offsets(bytes(data))[7]
    data[offset + 10:offset + 10 + length] = bytes(length)
    got, errors = read_all(RecordReader(bytes(data)))
    assert [e.index for e in errors] == [7]
    assert errors[0].offset == offset
    assert str(errors[0]).startswith(f"record 7 at offset {offset}: damaged: its {size} bytes give")
    assert got == values[:7] + values[8:]


def test_every_flipped_byte_is_caught_never_decoded_as_garbage():
    values = [{"k": "abc", "v": [1, 2.5, None]}, ("x", b"\x01"), "end" * 30]
    data = written(values)
    spans = [(f.index, f.offset, f.offset + len(f.stream)) for f in RecordReader(data).frames()]
    for position in range(len(data)):
        damaged = bytearray(data)
        damaged[position] ^= 0x41
        got, errors = read_all(RecordReader(bytes(damaged)))
        # Whatever is read is a record as written, in order; what is not read
        # is reported.
        it = iter(values)
        assert all(any(v == w for w in it) for v in got), (position, got)
        assert errors or got == values, position
        for index, start, end in spans:
            if start <= position < end:  # inside a record: that one is named
                assert [(e.index, e.offset) for e in errors] == [(index, start)], position
                assert got == values[:index] + values[index + 1:]
        for error in errors:
            assert str(error).startswith(("record ", "offset ")), error


def test_record_that_does_not_decode_without_checksums():
    codec_values = [1, 2, 3]
    data = bytearray(written(codec_values, checksums=False))
    offset, size = record_offsets(bytes(data))[1]
    data[offset + 1] = 200  # not a tag
    got, errors = read_all(RecordReader(bytes(data)))
    assert got == [1, 3]
    assert [(e.index, e.offset) for e in errors] == [(1, offset)]
    assert "cannot decode: ValueError: [TAG] Unknown tag 200" in str(errors[0])
    assert isinstance(errors[0].__cause__, ValueError)


@pytest.mark.parametrize("cut", [1, 5, 7, 20, -1])
def test_truncated_stream_is_named_at_the_end(cut):
    values = many(30)
    data = written(values)
    short = data[:cut] if cut > 0 else data[:cut]
    got, errors = read_all(RecordReader(short))
    assert len(errors) == 1
    assert "the input ends inside" in str(errors[0])
    assert got == values[:len(got)]
    assert list(read_records(data[:6])) == []  # the header alone: no record


@pytest.mark.parametrize("data, expected", [
    (vantlo.pack([1, 2], 1, 0, 0.0, 0),
     r"^offset 0: not a record stream: .* \(a single vantlo stream\? read it with vantlo.unpack"),
    (b"PK\x03\x04zip", r"^offset 0: not a record stream"),
    (MAGIC + b"\x02\x01", r"^offset 4: record stream format version 2 is not supported"),
    (MAGIC + b"\x01\x03", r"^offset 5: unknown flags 0x03"),
    (b"", r"^offset 0: empty input"),
    (MAGIC[:3], r"^offset 0: the input ends inside the header \(3 of 6 bytes\)"),
    (MAGIC + b"\x01\x01" + b"\xff" * 11, r"^record 0 at offset 6: the length of its block is a "
                                         r"varint longer than 10 bytes"),
    (MAGIC + b"\x01\x01\x00\x00\x00\x00\x01", r"^record 0 at offset 6: its block is damaged"),
])
def test_not_a_record_stream_or_damaged_framing(data, expected):
    reader = RecordReader(data)
    with pytest.raises(RecordError, match=expected):
        list(reader)


def test_a_length_beyond_the_limit_fails_before_buffering():
    reader = RecordReader(max_record_size=1000)
    reader.feed(MAGIC + b"\x01\x01" + vantlo.encode_varint(1000 + BLOCK_SLACK + 1))
    with pytest.raises(RecordError, match=r"record 0 at offset 6: its block is 1,049,577 bytes, "
                                          r"more than the reader accepts"):
        list(reader)


def test_max_record_size_names_the_record_and_goes_on():
    values = ["a" * 50, "b" * 5000, "c" * 50]
    data = written(values)
    got, errors = read_all(RecordReader(data, max_record_size=1000))
    assert got == ["a" * 50, "c" * 50]
    assert [e.index for e in errors] == [1]
    assert "5,004 bytes, more than max_record_size (1,000)" in str(errors[0])


def test_max_depth_of_the_codec_applies_to_each_record():
    values = [[1], [[[[1]]]], [2]]
    got, errors = read_all(RecordReader(written(values), Codec(max_depth=3)))
    assert got == [[1], [2]] and [e.index for e in errors] == [1]
    assert "[DEPTH]" in str(errors[0])


def test_frames_give_each_stream_with_its_offset():
    values = many(100)
    data = written(values)
    for i, frame in enumerate(RecordReader(data).frames()):
        assert frame.index == i and frame.intact
        assert data[frame.offset:frame.offset + len(frame.stream)] == frame.stream
        assert vantlo.unpack(frame.stream, 1, 0)[0] == values[i]
        assert frame.stored == vantlo.checksum(frame.stream)


# --- the writer ------------------------------------------------------------------

def test_unsupported_value_is_refused_and_the_writer_goes_on():
    out = io.BytesIO()
    with RecordWriter(out) as writer:
        writer.write(1)
        with pytest.raises(AttributeError, match="Unsupported type-frozenset"):
            writer.write(frozenset())
        with pytest.raises(AttributeError, match="Unsupported type-bytearray"):
            writer.write_many([2, 3, bytearray(), 4])
        writer.write(5)
        assert writer.records == 4
    assert list(read_records(out.getvalue())) == [1, 2, 3, 5]
    with pytest.raises(ValueError, match="closed"):
        writer.write(6)


def test_writes_are_complete_on_raw_files_and_pipes():
    read_fd, write_fd = os.pipe()
    values = many(300)
    got = []
    reader = threading.Thread(target=lambda: got.extend(read_records(os.fdopen(read_fd, "rb"))))
    reader.start()
    with os.fdopen(write_fd, "wb", buffering=0) as pipe:  # raw writes may take part of a chunk
        write_records(pipe, values)
    reader.join(timeout=60)
    assert got == values


@pytest.mark.parametrize("bad, error", [
    ({"protocol_version": 256}, ValueError), ({"max_depth": 2**31}, ValueError),
    ({"float_limit": "1"}, TypeError), ({"string_length_limit": 1.5}, TypeError),
])
def test_codec_checks_its_arguments_once(bad, error):
    with pytest.raises(error, match=next(iter(bad))):
        Codec(**bad)


@pytest.mark.parametrize("target", [object(), 42])
def test_writer_and_reader_refuse_what_is_neither_file_nor_socket(target):
    with pytest.raises(TypeError, match="cannot write records"):
        RecordWriter(target)
    with pytest.raises(TypeError, match="cannot read records"):
        RecordReader(target)


def test_text_mode_source_is_refused_clearly(tmp_path):
    path = tmp_path / "r.vlr"
    path.write_bytes(written([1]))
    with open(path, encoding="latin-1") as f, pytest.raises(TypeError, match="binary mode"):
        list(RecordReader(f))
