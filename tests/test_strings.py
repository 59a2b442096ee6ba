"""Strings and bytes: short, plain and compressed forms, the string cache,
UTF-8 checks on reading."""

import json
import pathlib
import random
import subprocess
import sys
import zlib

import pytest

import vantlo
from helpers import FLOAT_LIMIT, file_round_trip, h, pack, uleb, unpack, unpack_error

DATA_DIR = pathlib.Path(__file__).resolve().parents[2] / "shared" / "data"


def varint(n):
    return vantlo.encode_varint(n)


def compressed(data, **kwargs):
    """A tag-40 value holding a zlib stream made here, not by the encoder."""
    z = zlib.compress(data, **kwargs)
    return b"\x28" + varint(len(z)) + z


def split_compressed(encoded):
    """Tag 40 value -> (declared length, payload); checks nothing follows."""
    assert encoded[0] == 0x28
    length, size = vantlo.decode_varint(encoded, 1)
    payload = encoded[1 + size :]
    assert len(payload) == length
    return length, payload


@pytest.mark.parametrize(
    "value, prefix",
    [
        ("", "04"),
        (b"", "12"),
        ("a", "29"),
        ("hello", "2d"),
        ("é", "2a"),  # length counts UTF-8 bytes
        ("a\x00b", "2b"),
        ("😀", "2c"),
        ("€" * 5, "37"),  # 15 bytes from 5 characters
        ("x" * 15, "37"),
        ("x" * 16, "0d 10"),
        ("é" * 8, "0d 10"),
        ("€" * 6, "0d 12"),
        ("x" * 300, "0d ac 02"),
        (b"\x01\x02\x03", "13 03"),
        (b"\x00", "13 01"),
        (bytes(range(256)) * 2, "13 80 04"),
    ],
)
def test_written_forms(value, prefix):
    payload = value.encode() if isinstance(value, str) else value
    assert pack(value) == b"\x01" + h(prefix) + payload


def test_bytes_never_cached_or_compressed():
    assert pack([b"ab", b"ab"]) == h("01 52 13 02 61 62 13 02 61 62")
    assert pack(b"a" * 200, string_length_limit=1) == h("01 13 c8 01") + b"a" * 200
    # Equal content as str and bytes: only the str enters the cache.
    assert pack(["ab", b"ab", "ab"]) == h("01 53 2a 61 62 13 02 61 62 25 00")
    assert pack([b"", b""]) == h("01 52 12 12")


def test_lone_surrogate_has_no_utf8_form():
    with pytest.raises(UnicodeEncodeError):
        pack(["ok", "\ud800"])


def test_subclasses_are_not_strings():
    class Name(str):
        pass

    with pytest.raises(AttributeError, match="^Unsupported type-Name$"):
        pack(Name("a"))
    with pytest.raises(AttributeError, match="^Unsupported type-bytearray$"):
        pack(bytearray(b"a"))


class TestStringCache:
    @pytest.mark.parametrize(
        "value, expected",
        [
            (["a", "a"], "01 52 29 61 25 00"),
            ({"a": "a"}, "01 11 01 29 61 25 00"),
            ({"k": "v", "v": "k"}, "01 11 02 29 6b 29 76 25 01 25 00"),
            (["", "", "a", "a"], "01 54 04 04 29 61 25 00"),
            (("abc", ["abc", {"abc": "abd"}]), "01 38 2b 61 62 63 52 25 00 11 01 25 00 2b 61 62 64"),
        ],
    )
    def test_references(self, value, expected):
        stream = pack(value)
        assert stream == h(expected)
        assert unpack(stream) == value

    @pytest.mark.parametrize(
        "text, cached",
        [
            ("x" * 250, True),
            ("x" * 251, False),
            ("é" * 125, True),  # 250 bytes
            ("é" * 126, False),  # 252 bytes although only 126 characters
        ],
    )
    def test_length_bound(self, text, cached):
        full = b"\x0d" + varint(len(text.encode())) + text.encode()
        second = h("25 00") if cached else full
        stream = pack([text, text])
        assert stream == b"\x01\x52" + full + second
        assert unpack(stream) == [text, text]

    def test_full_cache(self):
        firsts = [f"s{i:03d}" for i in range(255)]
        values = firsts + ["zzz", "s000", "s254", "zzz"]
        stream = pack(values)
        assert stream.endswith(h("2b 7a 7a 7a 25 00 25 fe 2b 7a 7a 7a"))
        assert unpack(stream) == values

    def test_kinds_count_separately(self):
        values = [20000, "abc", 2.5, 20000, "abc", 2.5]
        stream = pack(values, float_limit=FLOAT_LIMIT)
        assert stream == h("01 56 0a a0 9c 01 2b 61 62 63 15 19 27 00 25 00 26 00")
        assert unpack(stream) == values

    def test_full_int_cache_leaves_strings_alone(self):
        ints = [20000 + i for i in range(256)]
        values = ints + ["abc", "abc", ints[0], ints[255]]
        stream = pack(values)
        assert stream.endswith(h("2b 61 62 63 25 00 27 00 0a") + varint(ints[255]))
        assert unpack(stream) == values

    @pytest.mark.parametrize(
        "stream, message",
        [
            ("01 25 00", "[CACHE] Unexpected string cache fail: nothing at index 0"),
            ("01 25", "[CACHE] No string cache index at offset 2"),
            ("01 52 29 61 25 01", "[CACHE] Unexpected string cache fail: nothing at index 1"),
            ("01 52 29 61 25 ff", "[CACHE] Unexpected string cache fail: nothing at index 255"),
            # Empty strings and bytes never enter the cache on reading.
            ("01 52 04 25 00", "[CACHE] Unexpected string cache fail: nothing at index 0"),
            ("01 52 13 01 61 25 00", "[CACHE] Unexpected string cache fail: nothing at index 0"),
        ],
    )
    def test_reader_errors(self, stream, message):
        assert str(unpack_error(h(stream))) == message

    def test_reader_admits_what_it_reads_in_full(self):
        assert unpack(h("01 52 0d 01 61 25 00")) == ["a", "a"]
        long_text = b"y" * 251
        stream = h("01 53 0d fb 01") + long_text + h("29 61 25 00")
        assert unpack(stream) == ["y" * 251, "a", "a"]
        # A full repeat is admitted again: entries 0 and 1 both hold "a".
        assert unpack(h("01 53 29 61 29 61 25 01")) == ["a"] * 3


class TestCompression:
    def test_streams_do_not_depend_on_earlier_calls(self):
        # The deflate and inflate states are kept from one call to the next:
        # each text must come out as from a process that compressed nothing
        # before, whatever came before it here (texts long and short,
        # compressed and not, a damaged stream, one inflated in pieces).
        texts = ["the quick brown fox " * 8, "é" * 150, "ab" * 70_000, "x" * 101]
        fresh = [
            bytes.fromhex(subprocess.run(
                [sys.executable, "-c", "import sys, vantlo;"
                 " print(vantlo.pack(sys.stdin.read(), 1, 0, 0.0, 100).hex())"],
                input=text, capture_output=True, text=True, encoding="utf-8",
                check=True).stdout.strip())
            for text in texts
        ]
        damaged = zlib.compress(b"hello " * 40)[:-4]
        unpack_error(b"\x01\x28" + varint(len(damaged)) + damaged, OSError)
        for _ in range(2):
            for text, expected in zip(texts, fresh):
                stream = pack(text, string_length_limit=100)
                assert stream == expected
                assert unpack(stream) == text
                assert pack([text, "y" * 300], string_length_limit=100)[2:len(stream) + 1] == stream[1:]

    def test_texts_in_a_row_come_out_whatever_came_before(self):
        # Texts that share words, from 16 bytes to 9 KB: had the deflate
        # state kept anything of one text, the next would find matches in it
        # that a fresh state cannot, and come out otherwise in another order.
        rng = random.Random(18)
        words = ["drill", "battery", "charger", "belt clip", "chuck", "torque", "LED", "abcd", "é"]
        texts = []
        for size in [16, 40, 150, 150, 300, 1000, 4000, 4100, 9000] * 4:
            text = ""
            while len(text) < size:
                text += rng.choice(words) + rng.choice(" ,-")
            texts.append(text)
        forward = [pack(text, string_length_limit=1) for text in texts]
        backward = [pack(text, string_length_limit=1) for text in reversed(texts)]
        assert forward == backward[::-1]

    def test_long_string_is_compressed(self):
        text = "a" * 200
        stream = pack(text, string_length_limit=100)
        length, payload = split_compressed(stream[1:])
        assert length < 200 + 3
        assert zlib.decompress(payload) == text.encode()
        assert unpack(stream) == text

    def test_compressed_string_takes_next_cache_index(self):
        text = "a" * 200
        values = ["x", text, text, "x", {text: 1}]
        stream = pack(values, string_length_limit=100)
        encoded = pack(text, string_length_limit=100)[1:]
        assert stream == h("01 55 29 78") + encoded + h("25 01 25 00 11 01 25 01 3d")
        assert unpack(stream) == values

    @pytest.mark.parametrize(
        "text, limit",
        [
            ("a" * 200, 100),
            ("a" * 200, 199),
            ("a" * 16, 15),
            ("é" * 100, 150),  # 200 bytes, above the limit although 100 characters
            ("the quick brown fox " * 50, 1),
            # Compresses to about one byte more than the text: still taken.
            ("abcdefghiabcdefghi", 1),
        ],
        ids=["200-100", "200-199", "16-15", "utf8-bytes", "text", "slightly-longer"],
    )
    def test_compressed(self, text, limit):
        stream = pack(text, string_length_limit=limit)
        length, payload = split_compressed(stream[1:])
        assert length < len(text.encode()) + 3
        assert zlib.decompress(payload) == text.encode()
        assert unpack(stream) == text

    @pytest.mark.parametrize(
        "text, limit",
        [
            ("a" * 200, 200),  # not above the limit
            ("a" * 200, 0),
            ("a" * 200, -1),
            ("a" * 16, 16),
            ("abcdefghijklmnop", 1),  # no deflate stream of it is below 19 bytes
        ],
        ids=["200-200", "200-0", "200-negative", "16-16", "incompressible"],
    )
    def test_plain(self, text, limit):
        data = text.encode()
        assert pack(text, string_length_limit=limit) == b"\x01\x0d" + varint(len(data)) + data

    def test_short_strings_never_compressed(self):
        assert pack("a" * 15, string_length_limit=1) == b"\x01\x37" + b"a" * 15

    @pytest.mark.parametrize(
        "text, options",
        [
            ("hello " * 40, {}),
            ("hello " * 40, {"level": 0}),
            ("hello " * 40, {"level": 9}),
            ("hello " * 40, {"wbits": 9}),
            ("hi", {}),
            ("", {}),
            ("żółw 🐢 " * 30, {"level": 1}),
        ],
        ids=["default", "stored", "best", "small-window", "short", "empty", "unicode"],
    )
    def test_reader_accepts_any_zlib_stream(self, text, options):
        assert unpack(b"\x01" + compressed(text.encode(), **options)) == text

    def test_reader_caches_inflated_text(self):
        text = "hello " * 10
        stream = b"\x01\x53" + compressed(text.encode()) + h("25 00 29 61")
        assert unpack(stream) == [text, text, "a"]

    @pytest.mark.parametrize(
        "payload, message",
        [
            (b"\x01\x02\x03", "corrupt deflate stream"),
            (zlib.compress(b"hello " * 40)[:-4], "corrupt deflate stream"),
            (zlib.compress(b"hello " * 40)[:6], "corrupt deflate stream"),
            (zlib.compress(b"hello " * 40) + b"xx", "failed to write whole buffer"),
        ],
        ids=["not-zlib", "no-trailer", "cut-short", "trailing-bytes"],
    )
    def test_reader_refuses_damaged_stream(self, payload, message):
        stream = h("01 28") + varint(len(payload)) + payload
        error = unpack_error(stream, OSError)
        assert str(error) == message

    def test_inflated_text_must_be_utf8(self):
        data = b"abc\xffdef" * 3
        error = unpack_error(b"\x01" + compressed(data), UnicodeDecodeError)
        assert (error.encoding, error.object, error.start, error.end) == ("utf-8", data, 3, 4)
        assert error.reason == "invalid utf-8"


class TestReader:
    @pytest.mark.parametrize(
        "stream, expected",
        [
            ("01 0d 00", ""),
            ("01 0d 01 61", "a"),
            ("01 0d 81 00 61", "a"),  # redundant varint group
            ("01 13 00", b""),
            ("01 13 01 ff", b"\xff"),
            ("01 12", b""),
            ("01 04", ""),
            ("01 2a c3 a9", "é"),
            ("01 0d 05 61 62 63 64 65", "abcde"),
        ],
    )
    def test_long_forms_for_any_length(self, stream, expected):
        value = unpack(h(stream))
        assert value == expected and type(value) is type(expected)

    @pytest.mark.parametrize(
        "text",
        [
            "\x7f\x80",  # the first code point beyond ASCII
            "caf\xe9 \xff",  # one byte a code point
            "\u0100" + "a" * 20,  # the first beyond one byte, then ASCII
            "Tokyo \u6771\u4eac \uffff \u00e9",  # two bytes, the last code point of the plane
            "\U00010000 \U0010ffff \xe9 \u20ac a",  # four bytes with every narrower width
            "\u00e9" * 300,  # beyond the cache's text limit
        ],
        ids=["ucs1-low", "ucs1", "ucs2-low", "ucs2", "ucs4", "long"],
    )
    def test_text_read_back_in_its_narrowest_storage(self, text):
        value = unpack(pack(text))
        # Equality with the interpreter's own str also proves the storage:
        # strs of different widths never compare equal.
        assert value == text and len(value) == len(text)
        assert value.encode() == text.encode()

    @pytest.mark.parametrize(
        "stream, message",
        [
            ("01 2d 61 62", "[STRING] Not enough bytes, need 5, but have only 2 bytes left"),
            ("01 37", "[STRING] Not enough bytes, need 15, but have only 0 bytes left"),
            ("01 0d 05 61 62 63 64", "[STRING] Not enough bytes, need 5, but have only 4 bytes left at offset 3"),
            ("01 28 05 78 9c", "[STRING] Not enough bytes, need 5, but have only 2 bytes left at offset 3"),
            ("01 13 05 61 62 63 64", "[BYTES] Not enough bytes, need 5, but have only 4 bytes left at offset 3"),
            ("01 52 13 81 01 00", "[BYTES] Not enough bytes, need 129, but have only 1 bytes left at offset 5"),
            ("01 0d", "[END] Nothing to read at offset: 2"),
            ("01 28", "[END] Nothing to read at offset: 2"),
            ("01 13 80", "[END] Nothing to read at offset: 3"),
            ("01 13 ff ff ff ff ff ff ff ff ff ff", "[END] Int is too long or data corrupted, offset: 12"),
        ],
    )
    def test_truncated(self, stream, message):
        assert str(unpack_error(h(stream))) == message

    @pytest.mark.parametrize("tag, topic", [(0x0D, "STRING"), (0x28, "STRING"), (0x13, "BYTES")])
    @pytest.mark.parametrize("declared", [2**32, 2**63, 2**64 - 1])
    def test_huge_declared_length(self, tag, topic, declared):
        head = bytes([1, tag]) + varint(declared)
        error = unpack_error(head + b"abc")
        assert str(error) == (
            f"[{topic}] Not enough bytes, need {declared}, "
            f"but have only 3 bytes left at offset {len(head)}"
        )

    @pytest.mark.parametrize(
        "data, start, end",
        [
            (b"\xff", 0, 1),
            (b"\x80", 0, 1),
            (b"ab\xc3", 2, 3),  # input stops inside a sequence
            (b"\xe2\x82", 0, 2),
            (b"a\xe2\x82b", 1, 3),
            (b"\xc0\x80", 0, 1),  # overlong
            (b"\xe0\x80\x80", 0, 1),
            (b"\xed\xa0\x80", 0, 1),  # surrogate
            (b"\xf4\x90\x80\x80", 0, 1),  # above U+10FFFF
            (b"\xf5", 0, 1),
            (b"ok\xf0\x9f\x98", 2, 5),
            (b"\xf0\x9f\x98a", 0, 3),
            ("valid é then ".encode() + b"\xff", 14, 15),
            (b"x" * 20 + b"\xff", 20, 21),
            # A sequence begun at the end of one eight-byte run of the text,
            # found broken in the next, or cut short by the end.
            ("é".encode() + b"abcde\xe2\x82X", 7, 9),
            ("é".encode() + b"abcde\xf0\x9f\x98x" + b"y" * 8, 7, 10),
            ("é".encode() + b"abcde\xf0\x9f", 7, 9),
        ],
    )
    def test_invalid_utf8(self, data, start, end):
        if len(data) <= 15:
            forms = [bytes([0x28 + len(data)]) + data, b"\x0d" + varint(len(data)) + data]
        else:
            forms = [b"\x0d" + varint(len(data)) + data]
        for form in forms:
            error = unpack_error(b"\x01\x52\x29\x61" + form, UnicodeDecodeError)
            assert error.encoding == "utf-8"
            assert error.object == data
            assert (error.start, error.end) == (start, end)
            assert error.reason == "invalid utf-8"


STRING_SAMPLES = [
    "",
    "a",
    "x" * 15,
    "x" * 16,
    "y" * 250,
    "y" * 251,
    "é" * 126,
    "a\x00b",
    "😀 emoji and 中文 and עברית",
    "the quick brown fox " * 20,
    "z" * 20000,
    "the quick brown fox " * 20,
    "a",
]


def nested_strings():
    return {
        "list": STRING_SAMPLES,
        "tuple": tuple(STRING_SAMPLES[:6]),
        "set": {"a", "b", "é" * 20, "the quick brown fox " * 20},
        "keys": {"é" * 8: 1, "y" * 250: ["y" * 250], "": "", "😀": "😀"},
        "bytes": [b"", b"\x00\xff", bytes(range(256)) * 100, b"\x00\xff"],
        "mixed": [20000, 2.5, None, True, False, (1, "a", b"a"), -20000, 2.5, 20000],
    }


@pytest.mark.parametrize("limit", [0, 1, 100, 100000])
def test_round_trip_in_containers(limit, typed):
    value = nested_strings()
    stream = pack(value, float_limit=FLOAT_LIMIT, string_length_limit=limit)
    assert typed(unpack(stream)) == typed(value)


def test_round_trip_through_file(tmp_path, typed):
    value = nested_strings()
    limits = {"float_limit": FLOAT_LIMIT, "string_length_limit": 100}
    result, written = file_round_trip(tmp_path / "strings.bin", value, **limits)
    assert written == pack(value, **limits)
    assert typed(result) == typed(value)


@pytest.mark.parametrize("name", ["twitter.json", "citm_catalog.json"])
def test_round_trip_corpus(tmp_path, name, typed):
    path = DATA_DIR / name
    if not path.exists():
        pytest.skip("corpus not available")
    value = json.loads(path.read_text(encoding="utf-8"))
    for limit in (0, 100):
        stream = pack(value, float_limit=FLOAT_LIMIT, string_length_limit=limit)
        assert typed(unpack(stream)) == typed(value)
    limits = {"float_limit": FLOAT_LIMIT, "string_length_limit": 100}
    result, written = file_round_trip(tmp_path / "corpus.bin", value, **limits)
    assert written == stream
    assert typed(result) == typed(value)


def test_utf8_check_agrees_with_python_on_random_texts():
    """Well-formed and broken sequences mixed at random: the text reads back
    exactly when Python decodes it, and a failure names the same span."""
    import random

    rng = random.Random(3)
    pieces = [b"a", b"\x7f", "é".encode(), "日".encode(), "😀".encode(), b"\xed\x9f\xbf",
              b"\xed\xa0\x80", b"\xe0\xa0\x80", b"\xe0\x9f\xbf", b"\xf0\x90\x80\x80",
              b"\xf4\x8f\xbf\xbf", b"\xf4\x90\x80\x80", b"\xc0\x80", b"\xc2", b"\xe3\x81", b"\x80",
              b"\xff", b"\xef\xbf\xbf"]
    for _ in range(20000):
        data = b"".join(rng.choice(pieces) for _ in range(rng.randint(0, 12)))
        stream = b"\x01\x0d" + uleb(len(data)) + data
        try:
            want = ("ok", data.decode("utf-8"))
        except UnicodeDecodeError as e:
            want = ("error", e.start, e.end)
        try:
            got = ("ok", vantlo.unpack(stream, 1, 0)[0])
        except UnicodeDecodeError as e:
            got = ("error", e.start, e.end)
        assert got == want, data
