"""The stream as a whole: worked streams for every kind of value, the value
caches on both sides, depth limits, unsupported types, decode errors, and
round trips through both ways the decoder builds objects."""

import collections
import datetime
import decimal
import enum
import gc
import io
import math
import random
import struct
import zlib

import pytest

import vantlo
from helpers import h, pack, packf, uleb, unpack, unpack_error


def full_int(n):
    return (b"\x0a" if n > 0 else b"\x0b") + uleb(abs(n))


# Streams written with protocol version 1 and all limits 0, without the version byte.
STREAMS = [
    (None, "00"),
    (True, "01"),
    (False, "02"),
    (0, "09"),
    (1, "3d"),
    (13, "49"),
    (14, "0a 0e"),
    (15, "4a"),
    (16, "0a 10"),
    (20, "4b"),
    (24, "4c"),
    (50, "4d"),
    (100, "4e"),
    (999, "0a e7 07"),
    (1000, "3c"),
    (1001, "0a e9 07"),
    (-1, "0b 01"),
    (-5, "0b 05"),
    (-15, "0b 0f"),
    (-1000, "0b e8 07"),
    (127, "0a 7f"),
    (128, "0a 80 01"),
    (300, "0a ac 02"),
    (16383, "0a ff 7f"),
    (2**63 - 1, "0a ff ff ff ff ff ff ff ff 7f"),
    (-(2**63 - 1), "0b ff ff ff ff ff ff ff ff 7f"),
    ("abc", "2b 61 62 63"),
    ([], "05"),
    ([1, 2, 3], "53 3d 3e 3f"),
    (list(range(1, 11)), "5a 3d 3e 3f 40 41 42 43 44 45 46"),
    (list(range(1, 12)), "0e 0b 3d 3e 3f 40 41 42 43 44 45 46 47"),
    ([None] * 128, "0e 80 01" + " 00" * 128),
    ((), "06"),
    ((1,), "0f 01 3d"),
    ((1, 2), "38 3d 3e"),
    ((1, 2, 3, 4, 5), "3b 3d 3e 3f 40 41"),
    ((1, 2, 3, 4, 5, 6), "0f 06 3d 3e 3f 40 41 42"),
    (set(), "07"),
    ({7}, "10 01 43"),
    ({}, "08"),
    ({"a": 1}, "11 01 29 61 3d"),
    ({"b": 1, "a": 2}, "11 02 29 62 3d 29 61 3e"),
    ({(1, 2): None}, "11 01 38 3d 3e 00"),
    ({True: False, None: 0}, "11 02 01 02 00 09"),
    ([[1], (2,)], "52 51 3d 0f 01 3e"),
    ([[]], "51 05"),
    ([True, 1], "52 01 3d"),
    # caches
    ([20000, 20000], "52 0a a0 9c 01 27 00"),
    ([16383, 16383], "52 0a ff 7f 0a ff 7f"),
    ([-16384, -16384], "52 0b 80 80 01 27 00"),
    ([100000, -100000, -100000, 100000], "54 0a a0 8d 06 0b a0 8d 06 27 01 27 00"),
    ([16384, 15, 16384], "53 0a 80 80 01 4a 27 00"),
    ({20000: 20000}, "11 01 0a a0 9c 01 27 00"),
    (["abc", "abc"], "52 2b 61 62 63 25 00"),
    ({"a": "a"}, "11 01 29 61 25 00"),
    ([20000, "abc", 20000, "abc"], "54 0a a0 9c 01 2b 61 62 63 27 00 25 00"),
]


@pytest.mark.parametrize("value, stream", STREAMS, ids=[s for _, s in STREAMS])
def test_worked_streams(value, stream, typed):
    data = b"\x01" + h(stream)
    assert pack(value) == data
    assert typed(unpack(data)) == typed(value)


@pytest.mark.parametrize("value", range(1, 14))
def test_small_ints_live_in_the_tag(value):
    assert pack(value) == bytes([1, 60 + value])


@pytest.mark.parametrize("version", [0, 7, 255])
def test_version_byte_comes_first(version):
    assert vantlo.pack(None, version, 0, 0.0, 0) == bytes([version, 0])


# Streams whose length crosses where the in-memory writer moves from its
# first block to a larger one, a byte at a time or in one write.
@pytest.mark.parametrize("length", [509, 510, 511, 512, 513, 514, 600, 4095, 4096, 4097, 9000])
@pytest.mark.parametrize("shape", ["ints", "bytes"])
def test_streams_across_the_first_blocks(length, shape):
    if shape == "ints":
        # 01, the list tag and its count, then one byte per element.
        count = length - 2 - len(uleb(length))
        count += length - (2 + len(uleb(count)) + count)
        value, expected = [1] * count, b"\x01\x0e" + uleb(count) + b"\x3d" * count
    else:
        size = length - 2 - len(uleb(length))
        size += length - (2 + len(uleb(size)) + size)
        payload = bytes(range(256)) * (size // 256) + bytes(size % 256)
        value, expected = payload, b"\x01\x13" + uleb(size) + payload
    assert len(expected) == length
    assert pack(value) == expected
    f = io.BytesIO()
    packf(f, value)
    assert f.getvalue() == expected


def test_done_when_round_trip(typed):
    value = {"a": [1, 2, 3], (1, 2): None}
    stream = pack(value)
    assert typed(unpack(stream)) == typed(value)


def test_int_cache_holds_255_entries():
    distinct = [20000 + i for i in range(256)]
    value = distinct + [20255, 20000, 20254, "abc", "abc"]
    expected = b"\x01\x0e" + uleb(len(value)) + b"".join(full_int(v) for v in distinct)
    # The 256th value was not admitted, so it is written in full again;
    # the first and the 255th are still references, and other caches are unaffected.
    expected += full_int(20255) + b"\x27\x00" + b"\x27\xfe" + h("2b 61 62 63 25 00")
    stream = pack(value)
    assert stream == expected
    assert unpack(stream) == value


def _expected_list(values, full, ref_tag, eligible=lambda v: True):
    """The stream of a list of values of one kind, by an independent model
    of the writer's cache: entries in order of first appearance, at most
    255, only eligible values."""
    index, out = {}, b""
    for v in values:
        if v in index:
            out += bytes([ref_tag, index[v]])
            continue
        if eligible(v) and len(index) < 255:
            index[v] = len(index)
        out += full(v)
    n = len(values)
    return b"\x01" + (bytes([80 + n]) if n <= 10 else b"\x0e" + uleb(n)) + out


def _short_text(s):
    data = s.encode()
    return bytes([40 + len(data)]) + data if len(data) <= 15 else b"\x0d" + uleb(len(data)) + data


def _float64(x):
    return b"\x0c" + struct.pack(">d", x)


# Repeats right after a value, and after 15, 16, 17, 31, 32, 33 and more
# values: the writer's cache takes entries lazily and grows in steps, and a
# repeat found at any point must be the same reference. Without interleaved
# repeats, long runs of new values fill the cache before any lookup finds one.
@pytest.mark.parametrize("count", [1, 15, 16, 17, 31, 32, 33, 64, 65, 200, 255, 300])
@pytest.mark.parametrize("kind", ["str", "int", "float"])
@pytest.mark.parametrize("interleaved", [True, False])
def test_writer_cache_references_at_every_size(count, kind, interleaved):
    if kind == "str":
        distinct = [f"t{i}" * (1 + i % 9) for i in range(count)]
        full, ref = _short_text, 0x25
    elif kind == "int":
        distinct = [20000 + 7 * i for i in range(count)]
        full, ref = full_int, 0x27
    else:
        distinct = [0.1 + i for i in range(count)]
        full, ref = _float64, 0x26
    values = []
    for i, v in enumerate(distinct):
        values.append(v)
        if interleaved and i % 5 == 0:
            values.append(v)  # at once
        if interleaved and i % 7 == 3:
            values.append(distinct[i // 2])  # an older one
    values += distinct[::-1]
    stream = pack(values)
    assert stream == _expected_list(values, full, ref)
    assert unpack(stream) == values


def test_reader_cache_cap_and_index_255():
    body = b"".join(full_int(20000 + i) for i in range(256))
    ok = b"\x01\x0e" + uleb(257) + body + b"\x27\xfe"
    assert unpack(ok)[-1] == 20254
    error = unpack_error(b"\x01\x0e" + uleb(257) + body + b"\x27\xff")
    assert str(error) == "[CACHE] Unexpected integer cache fail: nothing at index 255"


@pytest.mark.parametrize("stream, expected", [
    # the reader admits repeats without a duplicate check
    ("01 53 0a a0 9c 01 0a a0 9c 01 27 01", [20000, 20000, 20000]),
    ("01 52 0b 80 80 01 27 00", [-16384, -16384]),
    ("01 0e 03 3d 3e 3f", [1, 2, 3]),
    ("01 0e 00", []),
    ("01 0f 00", ()),
    ("01 0f 01 3d", (1,)),
    ("01 0f 02 3d 3e", (1, 2)),
    ("01 10 00", set()),
    ("01 11 00", {}),
    ("01 5a 00 00 00 00 00 00 00 00 00 00", [None] * 10),
    ("01 0a ff ff ff ff ff ff ff ff ff 01", -1),
    ("01 0b 80 80 80 80 80 80 80 80 80 01", -2**63),
    ("01 0b 00", 0),
    ("01 0a 80 00", 0),
    ("01 3c", 1000),
    ("01 4e", 100),
    ("01 10 02 3d 01", {1}),
    ("01 11 02 3d 3e 3d 3f", {1: 3}),
    ("01 11 02 3d 3e 01 3f", {1: 3}),
    ("ff ff 53 3d 3e 3f", [1, 2, 3]),
])
def test_decode_accepts(stream, expected, typed):
    data = h(stream)
    offset = 2 if data[0] == 0xFF else 1
    assert typed(unpack(data, offset=offset)) == typed(expected)


# Every kind of scalar, from the tag families and the payload forms, of a
# kind the caches keep or not, compressed or not.
LONE_SCALARS = [
    (None, 0), (True, 0), (False, 0), (b"", 0), (b"\x00\xff", 0), (0, 0), (7, 0),
    (20000, 0), (-16384, 0), (2**63 - 1, 0), (-2**63 + 1, 0),
    (0.0, 0), (-0.0, 0), (2.5, 0), (1e300, 0), (float("inf"), 0),
    ("", 0), ("a", 0), ("\xe9", 0), ("order-created", 0), ("\u20ac" * 40, 0),
    ("x" * 300, 0), ("y" * 300, 100), ("\U0001f600" * 90, 100),
]


# A value alone at the top is made without the converter of containers.
@pytest.mark.parametrize("value, limit", LONE_SCALARS)
def test_lone_scalars(value, limit, typed):
    stream = pack(value, float_limit=268435455.0, string_length_limit=limit)
    assert typed(unpack(stream)) == typed(value)


# A value alone is written without caches, a container's elements with
# them: the first element of a list is written as the same value alone.
@pytest.mark.parametrize("value, limit", LONE_SCALARS)
def test_lone_scalar_written_as_a_first_element(value, limit):
    alone = pack(value, float_limit=268435455.0, string_length_limit=limit)
    listed = pack([value], float_limit=268435455.0, string_length_limit=limit)
    assert listed == b"\x01\x51" + alone[1:]


# Texts of 2 to 17 bytes with one non-ASCII character at every place: the
# reader tells them from ASCII ones by a few reads that must see each byte.
@pytest.mark.parametrize("size", range(2, 18))
def test_short_text_with_one_non_ascii_character(size):
    texts = ["x" * at + "\xe9" + "x" * (size - 2 - at) for at in range(size - 1)]
    texts += ["x" * at + "\u20ac" + "x" * (size - 3 - at) for at in range(size - 2)]
    assert unpack(pack(texts)) == texts


# Ints around the ones made once per interpreter, as elements and values,
# from a stream's kept nodes and from a second walk over a long one.
@pytest.mark.parametrize("count", [1, 3000], ids=["from-kept-nodes", "second-walk"])
def test_ints_near_the_shared_small_ones(count, typed):
    edges = [-7, -6, -5, -4, -1, 0, 1, 127, 128, 255, 256, 257, 258, 2**63 - 1, -(2**63 - 1)]
    value = [{"edges": edges, "tuple": tuple(edges), "v": v} for v in edges] * count
    assert typed(unpack(pack(value))) == typed(value)


# The end position, around the ints made once per interpreter.
@pytest.mark.parametrize("length", [2, 255, 256, 257, 258, 70000])
def test_end_position_is_the_length(length):
    # None, or bytes with a header of 2 to 5 bytes: a stream of this length.
    value = next(v for v in [None] + [b"x" * n for n in range(length - 5, length - 2)]
                 if len(pack(v)) == length)
    assert vantlo.unpack(pack(value), 1, 0) == (value, length)


def test_lone_nan():
    assert math.isnan(unpack(pack(float("nan"))))


# Scalars at the top and the same bytes as the one element of a list, read
# as part of a container: every scalar tag, whole, damaged, and followed by
# bytes, with the references that cannot refer to anything yet.
LONE_OR_LISTED = [
    "00", "01", "02", "03", "04", "09", "12", "3c", "3d", "49", "4a", "4e",
    "0a 7f", "0a ac 02", "0a 80 00", "0a ff ff ff ff ff ff ff ff ff 01", "0b 05", "0b 00",
    "0b 80 80 80 80 80 80 80 80 80 01", "0a a0 9c 01",
    "0c 3f f8 00 00 00 00 00 00", "0c 7f f8 00 00 00 00 00 01", "0c 80 00 00 00 00 00 00 00",
    "14 0f", "15 0f", "1a 01", "1e 0c", "1f 05", "20 e1 01", "24 ff ff ff ff ff ff ff ff ff 01",
    "0d 00", "0d 01 61", "0d 02 c3 a9", "0d 10" + " 61" * 16, "29 61", "2a c3 a9",
    "37" + " 62" * 15, "2c f0 9f 98 80", "13 00", "13 03 01 02 03", "1b 03", "1c 03 09",
    b"\x28" + uleb(len(zlib.compress(b"x" * 40))) + zlib.compress(b"x" * 40),
    # damaged
    "0a", "0a 80", "0b", "0a ff ff ff ff ff ff ff ff ff ff", "0c", "0c 01 02 03", "14", "14 80",
    "1f ff ff ff ff ff ff ff ff ff 7f", "0d", "0d 05 61 62 63 64",
    "0d ff ff ff ff ff ff ff ff ff 01", "2d 61 62", "29", "29 ff", "2b 61 e2 82", "0d 02 c0 80",
    "2a ed a0", "13", "13 02 01", "13 ff ff ff ff ff ff ff ff ff 01", "28 03 01 02 03",
    "25 00", "26 ff", "27 00", "27", "4f", "50", "5b", "ff",
    # bytes after the value
    "00 00", "3d 3d", "0a 01 00", "29 61 61", "0c 3f f8 00 00 00 00 00 00 00", "13 01 01 01",
    "14 0f 0f", "04 ff",
]


def read_outcome(data, offset, max_depth=0):
    """What unpack makes of the stream: the value (floats by their bits) and
    the end, or the exception as far as it can be told apart."""
    try:
        value, end = vantlo.unpack(data, offset, max_depth)
    except UnicodeDecodeError as error:
        return type(error), str(error), error.object, error.start, error.end
    except Exception as error:
        return type(error), str(error)
    if type(value) is list:
        value = value[0]
    return type(value), struct.pack(">d", value) if type(value) is float else value, end


@pytest.mark.parametrize("stream", LONE_OR_LISTED)
def test_lone_scalar_read_as_an_element_is(stream):
    body = h(stream) if isinstance(stream, str) else stream
    # The scalar at position 2 of both, so that every offset reported agrees;
    # at the top, a depth limit of 1 changes nothing.
    lone = read_outcome(b"\x01\x00" + body, 2)
    assert read_outcome(b"\x01\x51" + body, 1) == lone
    assert read_outcome(b"\x01\x00" + body, 2, max_depth=1) == lone


def unparsed(end, length):
    return (f"[UNPARSED] Corrupt data, finished at offset {end}, but still have "
            f"{length - end} bytes unparsed, total data length {length}\n")


@pytest.mark.parametrize("stream, offset, max_depth, message", [
    ("01", 1, 0, "[DATA] Data corrupted at offset 1"),
    ("", 0, 0, "[DATA] Data corrupted at offset 0"),
    ("01 00", 2, 0, "[DATA] Data corrupted at offset 2"),
    ("01 00", 5, 0, "[DATA] Data corrupted at offset 5"),
    ("01 00", 2**64 - 1, 0, f"[DATA] Data corrupted at offset {2**64 - 1}"),
    ("01 53 3d", 1, 0, "[DATA] Data corrupted at offset 3"),
    ("01 0e 05 00", 1, 0, "[DATA] Data corrupted at offset 4"),
    ("01 11 01 3d", 1, 0, "[DATA] Data corrupted at offset 4"),
    ("01 11 02 3d 3e 3f", 1, 0, "[DATA] Data corrupted at offset 6"),
    ("01 4f", 1, 0, "[TAG] Unknown tag 79"),
    ("01 50", 1, 0, "[TAG] Unknown tag 80"),
    ("01 5b", 1, 0, "[TAG] Unknown tag 91"),
    ("01 ff", 1, 0, "[TAG] Unknown tag 255"),
    ("01 52 3d 50 3d", 1, 0, "[TAG] Unknown tag 80"),
    ("01 0a", 1, 0, "[END] Nothing to read at offset: 2"),
    ("01 0b 80", 1, 0, "[END] Nothing to read at offset: 3"),
    ("01 0e", 1, 0, "[END] Nothing to read at offset: 2"),
    ("01 0f 80", 1, 0, "[END] Nothing to read at offset: 3"),
    ("01 10", 1, 0, "[END] Nothing to read at offset: 2"),
    ("01 11", 1, 0, "[END] Nothing to read at offset: 2"),
    ("01 0a ff ff ff ff ff ff ff ff ff ff", 1, 0,
     "[END] Int is too long or data corrupted, offset: 12"),
    ("01 00", 0, 0, unparsed(1, 2)),
    ("01 00 00", 1, 0, unparsed(2, 3)),
    ("01 3d 0a ac 02", 1, 0, unparsed(2, 5)),
    ("01 52 3d 3e 3f", 1, 0, unparsed(4, 5)),
    ("01 27 00", 1, 0, "[CACHE] Unexpected integer cache fail: nothing at index 0"),
    ("01 27", 1, 0, "[CACHE] No integer cache index at offset 2"),
    ("01 52 3d 27", 1, 0, "[CACHE] No integer cache index at offset 4"),
    ("01 26 ff", 1, 0, "[CACHE] Unexpected float cache fail: nothing at index 255"),
    ("01 26", 1, 0, "[CACHE] No float cache index at offset 2"),
    ("01 25 00", 1, 0, "[CACHE] Unexpected string cache fail: nothing at index 0"),
    ("01 25", 1, 0, "[CACHE] No string cache index at offset 2"),
    # values the reader must not admit: below 16384, tag-only, and -2**63
    ("01 52 0a ff 7f 27 00", 1, 0, "[CACHE] Unexpected integer cache fail: nothing at index 0"),
    ("01 52 4e 27 00", 1, 0, "[CACHE] Unexpected integer cache fail: nothing at index 0"),
    ("01 52 0b 80 80 80 80 80 80 80 80 80 01 27 00", 1, 0,
     "[CACHE] Unexpected integer cache fail: nothing at index 0"),
    # the depth check comes before the end and tag checks
    ("01 51 3d", 1, 1, "[DEPTH] Nesting depth exceeded maximum of 1"),
    ("01 51", 1, 1, "[DEPTH] Nesting depth exceeded maximum of 1"),
    ("01 51 ff", 1, 1, "[DEPTH] Nesting depth exceeded maximum of 1"),
    ("01 11 01 3d 3d", 1, 1, "[DEPTH] Nesting depth exceeded maximum of 1"),
    ("01 51 51 3d", 1, 2, "[DEPTH] Nesting depth exceeded maximum of 2"),
])
def test_decode_errors(stream, offset, max_depth, message):
    assert str(unpack_error(h(stream), offset=offset, max_depth=max_depth)) == message


@pytest.mark.parametrize("stream, max_depth", [
    ("01 09", 1), ("01 05", 1), ("01 08", 1), ("01 51 05", 2), ("01 51 3d", 2),
    ("01 51 51 3d", -1), ("01 51 51 3d", 0),
])
def test_decode_depth_limit_admits(stream, max_depth):
    unpack(h(stream), max_depth=max_depth)  # checks that the whole stream is read


@pytest.mark.parametrize("stream", [
    "01 11 01 05 00",        # list as a dict key
    "01 10 01 05",           # list in a set
    "01 10 01 38 3d 05",     # tuple holding a list in a set
    "01 52 3d 10 01 11 00",  # nested below a list
])
def test_unhashable_decoded_keys(stream):
    unpack_error(h(stream), TypeError)


def _dict_stream(pairs, second_walk):
    """A dict written pair by pair as given, repeats included, every key and
    value in full; after 70,000 values when second_walk, so that the second
    walk builds it."""
    body = b"\x11" + uleb(len(pairs)) + b"".join(
        (_short_text(k) if isinstance(k, str) else full_int(k)) + full_int(v) for k, v in pairs)
    if second_walk:
        body = b"\x52\x0e" + uleb(70000) + b"\x00" * 70000 + body
    return b"\x01" + body


@pytest.mark.parametrize("second_walk", [False, True], ids=["from-kept-nodes", "second-walk"])
@pytest.mark.parametrize("keys", [
    ["a", "b", "a"],                     # a repeat: its value replaces, its place stays
    ["k" * 100, "b", "k" * 100],         # the same, the texts read into two objects
    ["a", 7000, "b", "a", 7000],         # a key of another type on the way
    [f"key {i}" for i in range(200)],    # two-byte index slots
    [f"key {i}" for i in range(45000)],  # four-byte index slots
], ids=["repeat", "repeat-apart", "other-type", "200", "45000"])
def test_decoded_dicts_are_the_interpreters_own(keys, second_walk):
    pairs = [(k, 1000 + i) for i, k in enumerate(keys)]
    expected = {}
    for k, v in pairs:
        expected[k] = v
    got = unpack(_dict_stream(pairs, second_walk))
    if second_walk:
        got = got[1]
    assert type(got) is dict and list(got.items()) == list(expected.items())
    # Found by equal keys made apart, then changed as any dict is.
    for k, v in expected.items():
        assert got[(k + "!")[:-1] if isinstance(k, str) else k] == v
    for d in (got, expected):
        for i in range(50):
            d[f"new {i}"] = i
        for k in list(d)[::3]:
            del d[k]
    assert list(got.items()) == list(expected.items())


@pytest.mark.parametrize("second_walk", [False, True], ids=["from-kept-nodes", "second-walk"])
@pytest.mark.parametrize("value", [
    {"a": 1, "b": "x", "c": 2.5, "d": None}, {"a": 1, "b": [2]}, {"a": {"b": 1}}, {"a": {1, 2}},
])
def test_decoded_dicts_tracked_by_the_collector_as_the_interpreters_own(value, second_walk):
    got = unpack(pack([None] * 70000 + [value]))[-1] if second_walk else unpack(pack(value))
    expected = {}
    for k, v in value.items():
        expected[k] = v
    assert got == value and gc.is_tracked(got) == gc.is_tracked(expected)


@pytest.mark.parametrize("value", [2**63, -2**63 - 1, 2**64, [1, 2**70]])
def test_int_outside_64_bits(value):
    with pytest.raises(OverflowError) as exc:
        pack(value)
    assert "[MIN]" not in str(exc.value)


@pytest.mark.parametrize("value", [-2**63, [1, -2**63], {-2**63: 1}])
def test_int_min_refused(value):
    with pytest.raises(OverflowError) as exc:
        pack(value)
    assert str(exc.value) == "[MIN] Integer is out of bounds"


class Color(enum.IntEnum):
    RED = 1


class MyStr(str):
    pass


class MyInt(int):
    pass


class MyBytes(bytes):
    pass


class MyList(list):
    pass


class MyDict(dict):
    pass


class Holder:
    class Inner:
        pass


@pytest.mark.parametrize("value, name", [
    (bytearray(b"x"), "bytearray"),
    (frozenset(), "frozenset"),
    (collections.OrderedDict(), "OrderedDict"),
    (Color.RED, "Color"),
    (MyStr("a"), "MyStr"),
    (MyInt(1), "MyInt"),
    (MyBytes(b"x"), "MyBytes"),
    (MyList(), "MyList"),
    (MyDict(), "MyDict"),
    (decimal.Decimal(1), "Decimal"),
    (datetime.date(2020, 1, 1), "date"),
    (1j, "complex"),
    (object(), "object"),
    (Holder.Inner(), "Inner"),
    ([1, bytearray()], "bytearray"),
    ({1: frozenset()}, "frozenset"),
    ({frozenset(): 1}, "frozenset"),
    ((1, {2: [3, Color.RED]}), "Color"),
])
def test_unsupported_types(value, name):
    with pytest.raises(AttributeError) as exc:
        pack(value)
    assert str(exc.value) == f"Unsupported type-{name}"


def nested(levels):
    value = []
    for _ in range(levels):
        value = [value]
    return value


@pytest.mark.parametrize("value, max_depth, stream", [
    (5, 1, "01 41"),
    ([], 1, "01 05"),
    ((), 1, "01 06"),
    (set(), 1, "01 07"),
    ({}, 1, "01 08"),
    ([[]], 2, "01 51 05"),
    (nested(50), 51, "01" + " 51" * 50 + " 05"),
])
def test_encode_depth_limit_admits(value, max_depth, stream):
    assert pack(value, max_depth=max_depth) == h(stream)


@pytest.mark.parametrize("value, max_depth", [
    ([1], 1),
    ((1, 2), 1),
    ({7}, 1),
    ({1: 2}, 1),
    ([[1]], 2),
    ({1: [2]}, 2),
    (nested(50), 10),
    (nested(50), 50),
    ([bytearray()], 1),     # depth is checked before the type
])
def test_encode_depth_limit_refuses(value, max_depth):
    with pytest.raises(ValueError) as exc:
        pack(value, max_depth=max_depth)
    assert str(exc.value) == "Depth exceeded maximum"


def test_depth_failure_point_in_stream():
    # {1: [2]} at depth 2 fails at the element 2, after the key and the list header.
    f = io.BytesIO()
    with pytest.raises(ValueError):
        packf(f, {1: [2]}, max_depth=2)
    assert f.getvalue() == h("01 11 01 3d 51")


def random_value(rng, pool, depth=0):
    kind = rng.randrange(10 if depth < 4 else 4)
    if kind == 0:
        return rng.choice([None, True, False])
    if kind in (1, 2, 3):
        return rng.choice(pool)
    if kind == 4:
        return [random_value(rng, pool, depth + 1) for _ in range(rng.choice([0, 1, 3, 10, 11, 40]))]
    if kind == 5:
        return tuple(random_value(rng, pool, depth + 1) for _ in range(rng.randrange(8)))
    if kind == 6:
        return {rng.choice(pool) for _ in range(rng.randrange(5))}
    if kind == 7:
        keys = [rng.choice(pool), (rng.choice(pool), None), rng.choice([None, True, False])]
        return {k: random_value(rng, pool, depth + 1) for k in rng.sample(keys, rng.randrange(4))}
    return [rng.choice(pool) for _ in range(rng.randrange(30))]


def test_random_trees_round_trip(typed):
    rng = random.Random(1234)
    edges = [0, 1, 13, 14, 15, 16, 100, 1000, 16383, 16384, -16383, -16384,
             2**63 - 1, -(2**63 - 1), 2**31, -2**31]
    # Enough distinct cacheable ints to run past the 255-entry cap.
    pool = edges + [rng.choice([1, -1]) * rng.randrange(16384, 2**40) for _ in range(400)]
    for _ in range(200):
        value = random_value(rng, pool)
        assert typed(unpack(pack(value))) == typed(value)


def _every_kind(i):
    """A record of every kind of value, some of them repeated from record to
    record (cache entries and references), some new each time."""
    zone = datetime.timezone(datetime.timedelta(hours=i % 3 - 1))
    return {
        "id": 16384 + i, "small": i % 13, "ratio": i / 3.0, "score": (i % 97) * 0.25,
        "name": f"user{i % 300}", "text": "é" * (i % 5) + "x" * 120, "empty": "",
        "raw": bytes([i % 256]) * (i % 4), "none": None, "flag": i % 2 == 0,
        "tags": ["a", str(i % 7)], "pair": (i, "p"), "set": {i % 5, "s"},
        (i % 4, "k"): [], 2.5: {}, "naive": datetime.datetime(2020, 1, 1 + i % 28),
        "aware": datetime.datetime(2021, 6, 1, i % 24, tzinfo=zone),
    }


# A stream of a few values is built from the nodes kept while it was
# checked; one of thousands, by walking it a second time, which must fill
# the caches and find the inflated texts just as the first walk did. Up to
# 64 KiB the first walk keeps nodes until they overflow; past that it keeps
# none.
BUILDS = {"from-kept-nodes": 3, "second-walk-after-overflow": 600, "second-walk": 1500}


@pytest.mark.parametrize("count", BUILDS.values(), ids=BUILDS.keys())
@pytest.mark.parametrize("limit", [0, 100], ids=["plain", "compressed"])
def test_both_builds_read_back_every_kind(count, limit, typed):
    value = [_every_kind(i) for i in range(count)]
    back = unpack(pack(value, float_limit=268435455.0, string_length_limit=limit))
    assert typed(back) == typed(value)
    # Repeated cached strings come back as one object.
    assert back[0]["tags"][0] is back[-1]["tags"][0]


# The kept nodes run out at 4096. A date-time with a zone key is kept as
# two nodes, its own and its key's, and the components read between them
# are not: the two last to fit, the date-time last with its key left over,
# or both left over, each come back whole (the latter two from the second
# walk).
@pytest.mark.parametrize("ones", [4093, 4094, 4095])
@pytest.mark.parametrize("zone", ["offset", "key"])
def test_date_time_where_kept_nodes_run_out(ones, zone, typed):
    if zone == "key":
        zoneinfo = pytest.importorskip("zoneinfo")
        try:
            tz = zoneinfo.ZoneInfo("Europe/Paris")
        except zoneinfo.ZoneInfoNotFoundError:
            pytest.skip("no time zone data")
    else:
        tz = datetime.timezone(datetime.timedelta(hours=2))
    value = [1] * ones + [datetime.datetime(2021, 6, 1, 12, tzinfo=tz), "after"]
    assert typed(unpack(pack(value))) == typed(value)


@pytest.mark.parametrize("count", [3, 5000, 20000],
                         ids=["from-kept-nodes", "second-walk-after-overflow", "second-walk"])
def test_damage_at_the_end_of_a_stream_fails_whole(count):
    stream = pack([[i, "x" * (i % 3)] for i in range(count)])
    for cut in (1, 2):
        unpack_error(stream[:-cut])
    unpack_error(stream + b"\x00")


# A long stream is checked whole by a walk that builds nothing and reads
# only what acceptance and the cache indexes depend on. Damage beside 70000
# bytes of padding, first or last in a list, fails as it would in a short
# stream; {} is the damaged value's offset plus the row's shift.
_PADDING = pack(b"x" * 70000)[1:]


@pytest.mark.parametrize("where", ["first", "last"])
@pytest.mark.parametrize("value, shift, message", [
    # scaled floats, whose varint ends in the next eight bytes or not
    ("15 ff ff ff ff ff ff ff ff ff ff 01", 11,
     "[END] Int is too long or data corrupted, offset: {}"),
    ("1f ff ff ff ff ff ff ff ff ff 81 01", 11,
     "[END] Int is too long or data corrupted, offset: {}"),
    # a scaled zero is admitted, a NaN is not, a reference is not again
    ("53 14 00 1f 00 26 02", 0, "[CACHE] Unexpected float cache fail: nothing at index 2"),
    ("52 0c 7f f8 00 00 00 00 00 00 26 00", 0,
     "[CACHE] Unexpected float cache fail: nothing at index 0"),
    ("53 15 19 26 00 26 01", 0, "[CACHE] Unexpected float cache fail: nothing at index 1"),
    ("52 0a ff 7f 27 00", 0, "[CACHE] Unexpected integer cache fail: nothing at index 0"),
    ("53 0b 80 80 01 27 00 27 01", 0,
     "[CACHE] Unexpected integer cache fail: nothing at index 1"),
    ("53 2b 61 62 63 25 00 25 01", 0,
     "[CACHE] Unexpected string cache fail: nothing at index 1"),
    ("1b 27 00", 0, "[CACHE] Unexpected integer cache fail: nothing at index 0"),
    # a date-time's components are told apart by their kinds alone
    ("1b 3d", 0, "Unexpected type while parsing DateTime, expected Float"),
    ("1c 15 19 26 00", 0, "Unexpected type while parsing DateTime, expected Int"),
    ("1d 14 01 3d", 0, "Unexpected type while parsing DateTimeIana, expected String"),
])
def test_long_stream_damage_fails_as_a_short_one(where, value, shift, message):
    damaged = h(value)
    at = 2 if where == "first" else 2 + len(_PADDING)
    parts = [damaged, _PADDING] if where == "first" else [_PADDING, damaged]
    stream = h("01 52") + b"".join(parts)
    assert str(unpack_error(stream)) == message.format(at + shift)


@pytest.mark.parametrize("value, shift, message", [
    ("15 80", 2, "[END] Nothing to read at offset: {}"),
    ("1f ff ff ff ff ff ff ff ff", 9, "[END] Nothing to read at offset: {}"),
    ("52 15 19 26", 4, "[CACHE] No float cache index at offset {}"),
])
def test_long_stream_cut_short_fails_as_a_short_one(value, shift, message):
    stream = h("01 52") + _PADDING + h(value)
    assert str(unpack_error(stream)) == message.format(2 + len(_PADDING) + shift)


# Short lists and tuples within lists, as a long stream's check reads them
# (points of coordinates), meet the depth limit as every value does.
@pytest.mark.parametrize("value, max_depth", [
    ("52 3d 3d", 2), ("52 3d 51 3d", 3), ("38 3d 52 3d 3d", 3), ("0e 01 52 3d 3d", 3),
    ("51 51 51 3d", 4),
])
def test_long_stream_nested_short_sequences_meet_the_depth_limit(value, max_depth):
    stream = h("01 52") + _PADDING + h(value)
    unpack(stream, max_depth=max_depth + 1)
    message = f"[DEPTH] Nesting depth exceeded maximum of {max_depth}"
    assert str(unpack_error(stream, max_depth=max_depth)) == message


@pytest.mark.parametrize("value, expected", [
    ("53 14 00 1f 00 26 01", [0.0, -0.0, -0.0]),
    ("53 1e ff ff ff ff ff ff ff ff ff 01 0a 80 80 01 27 00", [-float(2**64 - 1), 16384, 16384]),
])
def test_long_stream_values_read_by_both_walks(value, expected):
    back = unpack(h("01 52") + _PADDING + h(value))
    assert back[1] == expected and str(back[1]) == str(expected)


def _instance_dict():
    class Point:
        def __init__(self):
            self.x, self.y, self.label = 1, 2.5, "p"

    Point()  # the second instance shares the class's key table
    return Point().__dict__


def _holed(keys):
    d = {k: i for i, k in enumerate(keys)}
    for k in keys[::3]:
        del d[k]
    return d


@pytest.mark.parametrize("d", [
    _instance_dict(),
    _holed([f"k{i}" for i in range(300)]),
    _holed([i * 7 + 16384 for i in range(300)]),
    _holed(["a", 1, (2, "b"), None, "c", 3.5, "d"]),
], ids=["shared-keys", "str-keys-with-holes", "int-keys-with-holes", "mixed-keys-with-holes"])
def test_dict_tables_write_their_pairs_in_order(d):
    # Every kind of table the interpreter builds writes what a fresh copy of
    # the dict writes.
    assert pack(d) == pack(dict(d.items()))
    assert list(unpack(pack(d)).items()) == list(d.items())


def test_keys_beyond_the_cache_that_differ_in_one_byte():
    # Past the stream's 255 cached strings, keys are written in full and
    # the reader shares one object per text: texts of every length up to 64
    # that differ in a single byte must stay apart.
    filler = [f"f{i}" for i in range(255)]
    keys = []
    for n in range(1, 65):
        base = "k" * n
        keys += [base] + [base[:i] + "x" + base[i + 1:] for i in range(n)]
    value = [filler, {k: i for i, k in enumerate(keys)}, {k: -i for i, k in enumerate(keys)}]
    back = unpack(pack(value))
    assert back == value
    assert list(back[1]) == keys and list(back[2]) == keys


def test_keys_that_read_as_one_word_stay_apart():
    # Short keys are told apart by their bytes read as one word and their
    # length: keys that differ only in trailing NULs read as the same word.
    # Read twice, so that the second call finds the first call's keys.
    keys = ["k" + "\0" * n for n in range(10)] + ["\0" * n for n in range(1, 10)]
    value = {k: i for i, k in enumerate(keys)}
    for _ in range(2):
        back = unpack(pack(value))
        assert back == value and list(back) == keys


def test_keys_kept_between_calls_stay_apart():
    # The reader keeps short keys from one call to the next; more keys than
    # it keeps, read again and again in changing order, with texts that
    # differ in one byte, at its length limit and past it, as keys and as
    # values, must each come back as themselves.
    keys = [f"key{i}" for i in range(3000)]
    keys += ["k" * 63 + c for c in "abc"] + ["k" * 64 + c for c in "abc"]
    keys += ["a", "b", "é", "ключ", "", "x" * 64]
    for round_ in range(3):
        shuffled = random.Random(round_).sample(keys, len(keys))
        for start in range(0, len(shuffled), 500):
            chunk = shuffled[start:start + 500]
            value = {k: [k, i] for i, k in enumerate(chunk)}
            back = unpack(pack(value))
            assert back == value and list(back) == chunk
            assert all(back[k][0] == k and hash(k) == hash(str(k)) for k in back)
