"""Float forms: zero, scaled integers, 8-byte IEEE values, the float cache."""

import json
import math
import pathlib
import random
import struct

import pytest

import vantlo
from helpers import FLOAT_LIMIT, file_round_trip, h, pack, unpack, unpack_error

DATA_DIR = pathlib.Path(__file__).resolve().parents[2] / "shared" / "data"


def raw(x):
    """Tag 12 and the big-endian bit pattern of x."""
    return b"\x0c" + struct.pack(">d", x)


def same_float(a, b):
    """Bitwise equality, so that -0.0 and NaN payloads count."""
    return type(a) is float and struct.pack(">d", a) == struct.pack(">d", b)


@pytest.mark.parametrize(
    "value, expected",
    [
        (0.0, "03"),
        (-0.0, "03"),
        (1.5, "15 0f"),
        (-0.5, "1f 05"),
        (0.1, "15 01"),
        (0.3, "15 03"),
        (-2.25, "20 e1 01"),
        (100.0, "14 64"),
        (1e-6, "1a 01"),
        (1234.5678, "18 ce c2 f1 05"),
        (123456.789, "17 95 9a ef 3a"),
        (12.0, "14 0c"),
        (-12.0, "1e 0c"),
        (0.000025, "1a 19"),
        (0.123456, "1a c0 c4 07"),
        # 1.005 * 1000 is 1004.9999999999999: m must be rounded, not truncated.
        (1.005, "17 ed 07"),
        (1e-7, "0c 3e 7a d7 f2 9a bc af 48"),
        # Whole numbers: the bound is inclusive, for both signs.
        (268435455.0, "14 ff ff ff 7f"),
        (-268435455.0, "1e ff ff ff 7f"),
        (268435456.0, "0c 41 b0 00 00 00 00 00 00"),
        # One place: the bound is strict, 26843545.5 is not below FLOAT_LIMIT / 10.
        (26843545.4, "15 fe ff ff 7f"),
        (26843545.5, "0c 41 79 99 99 98 00 00 00"),
        (-26843545.5, "0c c1 79 99 99 98 00 00 00"),
        # Six places: FLOAT_LIMIT / 10**6 is exactly the double 268.435455.
        (268.435454, "1a fe ff ff 7f"),
        (268.435455, "0c 40 70 c6 f7 9f a9 7e 13"),
        (math.inf, "0c 7f f0 00 00 00 00 00 00"),
        (-math.inf, "0c ff f0 00 00 00 00 00 00"),
    ],
)
def test_encode_float_forms(value, expected):
    assert vantlo.encode_float(value) == h(expected)


@pytest.mark.parametrize(
    "value",
    [
        0.1234567,  # seven places
        3.14159265,  # eight places
        0.1 + 0.2,  # 0.30000000000000004
        5e-324,
        1e20,
        2.0**60,  # whole, but above the limit
        1.7976931348623157e308,
        # Seven places whose millionths are exactly a half: either rounding
        # of the half must be refused.
        1.5e-06,
        123.4567895,
        3.0000025,
    ],
)
def test_encode_float_eight_byte_form(value):
    assert vantlo.encode_float(value) == raw(value)
    assert vantlo.encode_float(-value) == raw(-value)


@pytest.mark.parametrize("bits", ["7ff8000000000000", "fff8000000000123", "7ff0000000000001"])
def test_encode_float_nan_keeps_its_bits(bits):
    nan = struct.unpack(">d", h(bits))[0]
    assert vantlo.encode_float(nan) == b"\x0c" + h(bits)


def test_encode_float_has_fresh_cache_each_call():
    assert vantlo.encode_float(2.5) == h("15 19")
    assert vantlo.encode_float(2.5) == h("15 19")
    assert vantlo.encode_float(1e-7) == raw(1e-7)
    assert vantlo.encode_float(1e-7) == raw(1e-7)


def test_encode_float_converts_numbers():
    class Half:
        def __float__(self):
            return 0.5

    assert vantlo.encode_float(3) == h("14 03")
    assert vantlo.encode_float(Half()) == h("15 05")
    with pytest.raises(TypeError):
        vantlo.encode_float("1.5")


def test_scaled_forms_read_back_exactly():
    # Anything with at most six places well under the limit must travel
    # scaled and come back bit for bit.
    rng = random.Random(20240101)
    for _ in range(3000):
        x = round(rng.uniform(-268.0, 268.0), rng.randint(0, 6))
        if x == 0:
            continue
        encoded = vantlo.encode_float(x)
        assert encoded[0] in range(20, 27) or encoded[0] in range(30, 37), x
        assert same_float(unpack(b"\x01" + encoded), x), x


@pytest.mark.parametrize("float_limit", [0.0, -1.0, -math.inf, math.nan])
def test_no_scaled_form_without_positive_limit(float_limit):
    values = [1.5, -2.0, 100.0, 1e-6]
    stream = pack(values, float_limit=float_limit)
    assert stream == b"\x01\x54" + b"".join(raw(v) for v in values)
    assert pack(0.0, float_limit=float_limit) == h("01 03")
    assert unpack(stream) == values


@pytest.mark.parametrize(
    "value, expected",
    [
        (10.0, "14 0a"),  # inclusive for whole numbers
        (10.5, None),
        (0.9, "15 09"),  # 0.9 < 10 / 10
        (1.0, "14 01"),
        (1.1, None),  # 1.1 is not below 10 / 10
        (0.09, "16 09"),
        (0.099, None),
        (0.1, "15 01"),
        (-9.0, "1e 09"),
        (-11.0, None),
    ],
)
def test_small_float_limit(value, expected):
    stream = pack(value, float_limit=10.0)
    assert stream[1:] == (raw(value) if expected is None else h(expected))


def test_int_float_limit_is_accepted():
    assert vantlo.pack(0.5, 1, 0, 10, 0) == h("01 15 05")


def test_huge_float_limit_never_changes_a_value(typed):
    # Above 2**64 the scaled integer would saturate, so the value must
    # travel as eight bytes.
    big = 1e20 * 1e5
    assert pack(big, float_limit=1e300) == b"\x01" + raw(big)
    assert pack(2.0**60, float_limit=1e300) == b"\x01\x14" + vantlo.encode_varint(2**60)

    rng = random.Random(7)
    values = [big, 2.0**64, 2.0**64 - 2048.0, 5048056630679.217]
    for _ in range(2000):
        magnitude = rng.uniform(1.0, 10.0) * 10.0 ** rng.randint(-3, 25)
        x = round(magnitude, rng.randint(0, 6)) * rng.choice([1, -1])
        if x:
            values.append(x)
    for x in values:
        assert same_float(unpack(pack(x, float_limit=1e300)), x), x
    assert typed(unpack(pack(values, float_limit=1e300))) == typed(values)


class TestFloatCache:
    def test_repeat_becomes_reference(self):
        assert pack([2.5, 2.5], float_limit=FLOAT_LIMIT) == h("01 52 15 19 26 00")
        assert pack([2.5, 2.5], float_limit=0.0) == b"\x01\x52" + raw(2.5) + h("26 00")
        assert pack([1e-7, -1e-7, 1e-7, -1e-7], float_limit=FLOAT_LIMIT) == (
            b"\x01\x54" + raw(1e-7) + raw(-1e-7) + h("26 00 26 01")
        )

    def test_zero_and_non_finite_never_cached(self):
        nan = math.nan
        assert pack([0.0, -0.0, 0.0], float_limit=FLOAT_LIMIT) == h("01 53 03 03 03")
        values = [nan, nan, math.inf, math.inf, -math.inf, 2.5, 2.5]
        stream = pack(values, float_limit=FLOAT_LIMIT)
        assert stream == (
            b"\x01\x57" + raw(nan) * 2 + raw(math.inf) * 2 + raw(-math.inf) + h("15 19 26 00")
        )
        # Also when they meet a cache that holds entries.
        stream = pack([2.5, nan, math.inf, nan, math.inf], float_limit=FLOAT_LIMIT)
        assert stream == b"\x01\x55" + h("15 19") + (raw(nan) + raw(math.inf)) * 2

    def test_negative_is_its_own_entry(self):
        stream = pack([2.5, -2.5, -2.5, 2.5], float_limit=FLOAT_LIMIT)
        assert stream == h("01 54 15 19 1f 19 26 01 26 00")

    def test_int_and_float_of_same_value_do_not_share(self):
        assert pack([20000.0, 20000, 20000.0, 20000], float_limit=FLOAT_LIMIT) == h(
            "01 54 14 a0 9c 01 0a a0 9c 01 26 00 27 00"
        )

    def test_full_cache(self, typed):
        firsts = [0.5 + i for i in range(255)]
        extra = 1000.25
        values = firsts + [extra, firsts[0], firsts[254], extra]
        stream = pack(values, float_limit=FLOAT_LIMIT)
        tail = vantlo.encode_float(extra)
        assert stream.endswith(tail + h("26 00 26 fe") + tail)
        assert typed(unpack(stream)) == typed(values)

    def test_reader_follows_references(self, typed):
        values = [0.1, 1e-7, -3.75, 0.1, 1e-7, -3.75, 100.0, 100.0, {"k": 1e-7}]
        assert typed(unpack(pack(values, float_limit=FLOAT_LIMIT))) == typed(values)
        # A stream that repeats a value in full admits it twice.
        assert unpack(h("01 53 15 19 15 19 26 01")) == [2.5, 2.5, 2.5]

    @pytest.mark.parametrize(
        "first",
        ["03", "0c 7f f8 00 00 00 00 00 00", "0c 7f f0 00 00 00 00 00 00", "0a a0 9c 01"],
    )
    def test_reader_refuses_reference_to_unadmitted(self, first):
        stream = h("01 52") + h(first) + h("26 00")
        assert str(unpack_error(stream)) == "[CACHE] Unexpected float cache fail: nothing at index 0"

    def test_reader_cache_errors(self):
        assert str(unpack_error(h("01 26"))) == "[CACHE] No float cache index at offset 2"
        assert str(unpack_error(h("01 52 15 19 26 ff"))) == (
            "[CACHE] Unexpected float cache fail: nothing at index 255"
        )


class TestFloatReader:
    @pytest.mark.parametrize(
        "stream, expected",
        [
            ("15 03", 0.3),  # 3 / 10, not 3 * 0.1
            ("15 0f", 1.5),
            ("14 00", 0.0),
            ("1f 0f", -1.5),
            ("21 0f", -0.015),
            ("1a 01", 1e-6),
            ("24 19", -2.5e-05),
            ("16 80 80 01", 163.84),  # non-canonical but valid
            ("18 80 00", 0.0),  # redundant varint group
            ("14 ff ff ff ff ff ff ff ff ff 01", float(2**64 - 1)),
            ("1a ff ff ff ff ff ff ff ff ff 01", float(2**64 - 1) / 10**6),
            ("0c 40 04 00 00 00 00 00 00", 2.5),
            ("0c 80 00 00 00 00 00 00 00", -0.0),
            ("0c ff f0 00 00 00 00 00 00", -math.inf),
            ("03", 0.0),
        ],
    )
    def test_read(self, stream, expected):
        assert same_float(unpack(h(stream), offset=0), expected)

    def test_negative_zero_from_scaled_tag(self):
        value = unpack(h("01 1e 00"))
        assert value == 0.0 and math.copysign(1.0, value) == -1.0

    def test_nan_reads_back(self):
        value = unpack(b"\x01" + h("0c 7f f8 00 00 00 00 00 01"))
        assert math.isnan(value)

    @pytest.mark.parametrize(
        "stream, offset, message",
        [
            ("0c 01 02 03 04 05", 0, "[FLOAT] Not enough bytes, need 8, but have only 5 bytes left at offset 1"),
            ("01 0c", 1, "[FLOAT] Not enough bytes, need 8, but have only 0 bytes left at offset 2"),
            ("01 52 0c 00 00 00 00 00 00 00", 1, "[FLOAT] Not enough bytes, need 8, but have only 7 bytes left at offset 3"),
            ("01 15", 1, "[END] Nothing to read at offset: 2"),
            ("01 23 80 80", 1, "[END] Nothing to read at offset: 4"),
            ("01 14 ff ff ff ff ff ff ff ff ff ff", 1, "[END] Int is too long or data corrupted, offset: 12"),
        ],
    )
    def test_errors(self, stream, offset, message):
        assert str(unpack_error(h(stream), offset=offset)) == message


FLOAT_SAMPLES = [
    1.5,
    -0.5,
    1.005,
    1e-7,
    -1e-7,
    268435455.0,
    268435456.0,
    26843545.5,
    0.1 + 0.2,
    5e-324,
    -1.7976931348623157e308,
    math.inf,
    -math.inf,
    2.5,
    2.5,
    1e-7,
]


def nested_floats():
    return {
        "list": FLOAT_SAMPLES,
        "tuple": tuple(FLOAT_SAMPLES[:5]),
        "set": {0.25, -0.25, 1e-7, 123456.789},
        "keys": {1.5: "a", 1e-7: "b", -2.25: [1.5, 1e-7]},
        "mixed": [20000, 2.5, "abc", None, True, b"\x00", (2.5, 20000)],
        "zero": [0.0, -0.0],
    }


@pytest.mark.parametrize("float_limit", [FLOAT_LIMIT, 0.0, 1e300])
def test_round_trip_in_containers(float_limit, typed):
    value = nested_floats()
    result = unpack(pack(value, float_limit=float_limit))
    assert typed(result) == typed(value)
    assert math.copysign(1.0, result["zero"][1]) == 1.0  # -0.0 is written as zero
    nan_list = unpack(pack([math.nan, 1.0, math.nan], float_limit=float_limit))
    assert math.isnan(nan_list[0]) and nan_list[1] == 1.0 and math.isnan(nan_list[2])


def test_round_trip_through_file(tmp_path, typed):
    value = nested_floats()
    result, written = file_round_trip(tmp_path / "floats.bin", value, float_limit=FLOAT_LIMIT)
    assert written == pack(value, float_limit=FLOAT_LIMIT)
    assert typed(result) == typed(value)


def test_round_trip_float_corpus(tmp_path, typed):
    path = DATA_DIR / "canada.json"
    if not path.exists():
        pytest.skip("corpus not available")
    value = json.loads(path.read_text(encoding="utf-8"))
    stream = pack(value, float_limit=FLOAT_LIMIT)
    assert typed(unpack(stream)) == typed(value)
    result, written = file_round_trip(tmp_path / "canada.bin", value, float_limit=FLOAT_LIMIT)
    assert written == stream
    assert typed(result) == typed(value)


def test_six_place_test_agrees_with_division():
    """The scaled form is taken exactly when m / 10**6 reads back as the
    value, m being its six-place rounding: checked against the division on
    values next to six-place numbers, where the two could part."""
    import random

    rng = random.Random(7)
    limit = 268435455.0  # encode_float's float limit

    def by_division(a):
        t = int(a * 1e6)
        m = t + (a * 1e6 - t >= 0.5)
        if a > limit or m == 0 or m / 1e6 != a:
            return False
        places = 6
        while places and m % 10 == 0:
            m //= 10
            places -= 1
        return places == 0 or a < limit / 10**places

    values = []
    for _ in range(20000):
        a = rng.randrange(1, 4 * 10**14) / 1e6
        for _ in range(rng.randint(-3, 3) % 4):
            a = math.nextafter(a, rng.choice([0.0, math.inf]))
        values += [a, rng.uniform(0, 300), 2.0 ** rng.randint(-20, 27)]
    for a in values:
        assert (vantlo.encode_float(a)[0] in range(20, 27)) == by_division(a), a
