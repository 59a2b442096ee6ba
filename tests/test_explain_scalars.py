"""The explain report's trace of scalar values: tag-only values, integers,
floats and the text they are shown as, strings plain and compressed, bytes,
date-times, unknown tags, and the failure each can end in."""

import math
import struct
import zlib
from decimal import Decimal

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from helpers import h, uleb
from report_lines import (ERR, TS_1704067200, U64_MAX, hdr, report, started, stopped,
                          varint_lines)

FF9_01 = " FF" * 9 + " 01"  # varint of 2**64 - 1
TS_1700000000_5 = "41 D9 54 FC 40 20 00 00"


def opt_float(tag, nbytes, m, line, value):
    return [hdr(1, tag), "Optimized float tag found, attempting to parse it",
            "Parsing of an optimized float started; expecting an int at offset 2",
            *varint_lines(2, nbytes, m), line,
            f"Float={value} parsed, pushing to cache", stopped(2 + nbytes)]


# ---------------------------------------------------------------- scalars


@pytest.mark.parametrize("tag, line", [
    (0x00, "None object parsed."),
    (0x01, "Boolean True parsed."),
    (0x02, "Boolean False parsed."),
    (0x03, "Float zero 0.0 parsed."),
    (0x04, "Empty string '' parsed."),
    (0x05, "Empty list [] parsed."),
    (0x06, "Empty tuple (,) parsed."),
    (0x07, "Empty set parsed."),
    (0x08, "Empty dict parsed."),
    (0x09, "Integer zero 0 parsed."),
    (0x12, "Empty bytes b'' parsed."),
])
def test_tag_only_values(tag, line):
    data = bytes([1, tag])
    assert report(data) == [started(data), hdr(1, tag), line, stopped(2)]


@pytest.mark.parametrize("tag, value", [
    (60, 1000), (61, 1), (62, 2), (73, 13), (74, 15), (75, 20), (76, 24),
    (77, 50), (78, 100)])
def test_optimized_ints(tag, value):
    data = bytes([1, tag])
    assert report(data) == [started(data), hdr(1, tag),
                            "Optimized int tag found, attempting to parse it",
                            f"Integer={value} parsed", stopped(2)]


SCALAR_TRACES = [
    pytest.param("01 0A AC 02", [
        "-------------- [Offset 1] [Tag 10 / 0xA] [Nesting level 1]---------------",
        "Positive integer tag found, attempting to parse it",
        "Parsing of a var_int started at offset 2",
        "Var_int parsing, offset 2",
        "Var_int parsing, offset 3",
        "Var_int parsed 300, 2 bytes read",
        "Integer=300 parsed, pushing to cache",
        "Parsing stopped at offset 4"], id="positive-int"),
    pytest.param("01 0B 05", [
        hdr(1, 11), "Negative integer tag found, attempting to parse it",
        *varint_lines(2, 1, 5), "Integer=5 parsed, pushing to cache", stopped(3)],
        id="negative-int-prints-magnitude"),
    pytest.param("01 0A 80 00", [
        hdr(1, 10), "Positive integer tag found, attempting to parse it",
        *varint_lines(2, 2, 0), "Integer=0 parsed, pushing to cache", stopped(4)],
        id="redundant-varint-group"),
    pytest.param("01 0A" + FF9_01, [
        hdr(1, 10), "Positive integer tag found, attempting to parse it",
        *varint_lines(2, 10, U64_MAX),
        "Integer=18446744073709551615 parsed, pushing to cache", stopped(12)],
        id="u64-max-printed-unsigned"),
    pytest.param("01 0A" + " FF" * 9 + " 02", [
        hdr(1, 10), "Positive integer tag found, attempting to parse it",
        *varint_lines(2, 10, 2**63 - 1),
        "Integer=9223372036854775807 parsed, pushing to cache", stopped(12)],
        id="tenth-byte-high-bits-dropped"),
    pytest.param("01 0B" + " 80" * 9 + " 01", [
        hdr(1, 11), "Negative integer tag found, attempting to parse it",
        *varint_lines(2, 10, 2**63),
        "Integer=9223372036854775808 parsed, pushing to cache", stopped(12)],
        id="negative-magnitude-2**63"),

    pytest.param("01 15 0F", [
        "-------------- [Offset 1] [Tag 21 / 0x15] [Nesting level 1]---------------",
        "Optimized float tag found, attempting to parse it",
        "Parsing of an optimized float started; expecting an int at offset 2",
        "Parsing of a var_int started at offset 2",
        "Var_int parsing, offset 2",
        "Var_int parsed 15, 1 bytes read",
        "Positive float parsed: 1.5",
        "Float=1.5 parsed, pushing to cache",
        "Parsing stopped at offset 3"], id="optimized-float"),
    pytest.param("01 1F 0F", opt_float(31, 1, 15, "Negative float parsed: 1.5", "-1.5"),
                 id="negative-float-prints-quotient"),
    pytest.param("01 14 05", opt_float(20, 1, 5, "Positive float without decimals parsed: 5", "5"),
                 id="whole-float"),
    pytest.param("01 1E 05", opt_float(30, 1, 5, "Negative float without decimals parsed: -5", "-5"),
                 id="negative-whole-float"),
    pytest.param("01 1E 00", opt_float(30, 1, 0, "Negative float without decimals parsed: -0", "-0"),
                 id="negative-zero"),
    pytest.param("01 14" + FF9_01, opt_float(
        20, 10, U64_MAX, "Positive float without decimals parsed: 18446744073709551615",
        "18446744073709552000"), id="whole-float-prints-m-unrounded"),
    pytest.param("01 1A 01", opt_float(26, 1, 1, "Positive float parsed: 0.000001", "0.000001"),
                 id="six-places-no-exponent"),
    pytest.param("01 24 01", opt_float(36, 1, 1, "Negative float parsed: 0.000001", "-0.000001"),
                 id="negative-six-places"),
    pytest.param("01 17 ED 07", opt_float(23, 2, 1005, "Positive float parsed: 1.005", "1.005"),
                 id="three-places"),
    pytest.param("01 15 64", opt_float(21, 1, 100, "Positive float parsed: 10", "10"),
                 id="scaled-to-whole"),

    pytest.param("01 0C 3F F8 00 00 00 00 00 00", [
        hdr(1, 12), "Float tag found, attempting to parse it",
        "Parsing of an 8-byte float started at offset 2",
        "An 8-byte float (1.5) parsed; 8 bytes read",
        "Float=1.5 parsed, pushing to cache", stopped(10)], id="8-byte-float"),

    pytest.param("01 2B 61 62 63", [
        hdr(1, 43), "String tag found, attempting to parse it",
        "Parsing of a string started at offset 2",
        "It is an optimized string, no need to parse its size; expected string size is 3",
        "String with len=3 parsed, pushing to cache", stopped(5)], id="short-string"),
    pytest.param("01 2A C3 A9", [
        hdr(1, 42), "String tag found, attempting to parse it",
        "Parsing of a string started at offset 2",
        "It is an optimized string, no need to parse its size; expected string size is 2",
        "String with len=2 parsed, pushing to cache", stopped(4)], id="length-in-utf8-bytes"),
    pytest.param("01 0D 03 61 62 63", [
        hdr(1, 13), "String tag found, attempting to parse it",
        "Parsing of a string started at offset 2",
        "Expected integer (string size) at offset 2", *varint_lines(2, 1, 3),
        "Expected string size: 3",
        "String with len=3 parsed, pushing to cache", stopped(6)], id="long-form-string"),
    pytest.param("01 0D 00", [
        hdr(1, 13), "String tag found, attempting to parse it",
        "Parsing of a string started at offset 2",
        "Expected integer (string size) at offset 2", *varint_lines(2, 1, 0),
        "Expected string size: 0",
        "String with len=0 parsed, pushing to cache", stopped(3)], id="long-form-empty-string"),

    pytest.param("01 13 02 AA BB", [
        hdr(1, 19), "Bytes tag found, attempting to parse it",
        "Expect bytes size, parse int at 2", *varint_lines(2, 1, 2),
        "Bytes block expect size 2", "Bytes with len=2 parsed", stopped(5)], id="bytes"),
    pytest.param("01 13 00", [
        hdr(1, 19), "Bytes tag found, attempting to parse it",
        "Expect bytes size, parse int at 2", *varint_lines(2, 1, 0),
        "Bytes block expect size 0", "Bytes with len=0 parsed", stopped(3)], id="bytes-of-length-0"),

    pytest.param("01 1B 0C " + TS_1700000000_5, [
        hdr(1, 27),
        "Datetime without timezone tag found. A float (timestamp) is now expected.",
        hdr(2, 12), "Float tag found, attempting to parse it",
        "Parsing of an 8-byte float started at offset 3",
        "An 8-byte float (1700000000.5) parsed; 8 bytes read",
        "Float=1700000000.5 parsed, pushing to cache",
        "Datetime without timezone (timestamp=1700000000.5) parsed", stopped(11)],
        id="datetime"),
    pytest.param("01 1B 03", [
        hdr(1, 27),
        "Datetime without timezone tag found. A float (timestamp) is now expected.",
        hdr(2, 3), "Float zero 0.0 parsed.",
        "Datetime without timezone (timestamp=0) parsed", stopped(3)], id="datetime-epoch"),
    pytest.param("01 1C 14 05 0B D0 8C 01", [
        hdr(1, 28), "Datetime with offset tag found. A float (timestamp) is now expected.",
        hdr(2, 20), "Optimized float tag found, attempting to parse it",
        "Parsing of an optimized float started; expecting an int at offset 3",
        *varint_lines(3, 1, 5), "Positive float without decimals parsed: 5",
        "Float=5 parsed, pushing to cache",
        "Timestamp=5 parsed. An integer (offset) is now expected.",
        hdr(4, 11), "Negative integer tag found, attempting to parse it",
        *varint_lines(5, 3, 18000), "Integer=18000 parsed, pushing to cache",
        "Datetime with offset (timestamp=5, offset=-18000) parsed", stopped(8)],
        id="datetime-offset"),
    pytest.param("01 1C 03 09", [
        hdr(1, 28), "Datetime with offset tag found. A float (timestamp) is now expected.",
        hdr(2, 3), "Float zero 0.0 parsed.",
        "Timestamp=0 parsed. An integer (offset) is now expected.",
        hdr(3, 9), "Integer zero 0 parsed.",
        "Datetime with offset (timestamp=0, offset=0) parsed", stopped(4)],
        id="datetime-offset-zero"),
    pytest.param("01 1D 0C " + TS_1704067200 + " 2B 55 54 43", [
        hdr(1, 29), "Datetime with IANA tag found. A float (timestamp) is now expected.",
        hdr(2, 12), "Float tag found, attempting to parse it",
        "Parsing of an 8-byte float started at offset 3",
        "An 8-byte float (1704067200) parsed; 8 bytes read",
        "Float=1704067200 parsed, pushing to cache",
        "Timestamp=1704067200 parsed. A string (IANA) is now expected.",
        hdr(11, 43), "String tag found, attempting to parse it",
        "Parsing of a string started at offset 12",
        "It is an optimized string, no need to parse its size; expected string size is 3",
        "String with len=3 parsed, pushing to cache",
        "Datetime with IANA (timestamp=1704067200, IANA='UTC') parsed", stopped(15)],
        id="datetime-iana"),
]


@pytest.mark.parametrize("hexdata, body", SCALAR_TRACES)
def test_scalar_trace(hexdata, body):
    data = h(hexdata)
    assert report(data) == [started(data), *body]


SCALAR_FAILURES = [
    pytest.param("01 0A", [
        hdr(1, 10), "Positive integer tag found, attempting to parse it",
        "Parsing of a var_int started at offset 2", "Var_int parsing, offset 2",
        ERR + "While parsing var_int - no data to read at offset 2"], id="varint-missing"),
    pytest.param("01 0A 80", [
        hdr(1, 10), "Positive integer tag found, attempting to parse it",
        "Parsing of a var_int started at offset 2", "Var_int parsing, offset 2",
        "Var_int parsing, offset 3",
        ERR + "While parsing var_int - no data to read at offset 3"], id="varint-cut-short"),
    pytest.param("01 0A" + " FF" * 10, [
        hdr(1, 10), "Positive integer tag found, attempting to parse it",
        "Parsing of a var_int started at offset 2",
        *[f"Var_int parsing, offset {o}" for o in range(2, 12)],
        ERR + "While parsing var_int - int is too long or data corrupted at offset: 12"],
        id="varint-too-long"),
    pytest.param("01 15", [
        hdr(1, 21), "Optimized float tag found, attempting to parse it",
        "Parsing of an optimized float started; expecting an int at offset 2",
        "Parsing of a var_int started at offset 2", "Var_int parsing, offset 2",
        ERR + "While parsing var_int - no data to read at offset 2"], id="optimized-float-missing"),
    pytest.param("01 0C 3F F8 00 00 00 00 00", [
        hdr(1, 12), "Float tag found, attempting to parse it",
        "Parsing of an 8-byte float started at offset 2",
        ERR + "Not enough bytes, need 8, but have only 7 bytes left at offset 2"],
        id="float-7-bytes"),
    pytest.param("01 0C", [
        hdr(1, 12), "Float tag found, attempting to parse it",
        "Parsing of an 8-byte float started at offset 2",
        ERR + "Not enough bytes, need 8, but have only 0 bytes left at offset 2"],
        id="float-0-bytes"),
    pytest.param("01 2B 61 62", [
        hdr(1, 43), "String tag found, attempting to parse it",
        "Parsing of a string started at offset 2",
        "It is an optimized string, no need to parse its size; expected string size is 3",
        ERR + "Not enough bytes, need 3, but have only 2 bytes left"], id="short-string-cut"),
    pytest.param("01 0D 05 61 62 63", [
        hdr(1, 13), "String tag found, attempting to parse it",
        "Parsing of a string started at offset 2",
        "Expected integer (string size) at offset 2", *varint_lines(2, 1, 5),
        "Expected string size: 5",
        ERR + "Not enough bytes, need 5, but have only 3 bytes left at offset 3"],
        id="long-string-cut"),
    pytest.param("01 0D" + FF9_01, [
        hdr(1, 13), "String tag found, attempting to parse it",
        "Parsing of a string started at offset 2",
        "Expected integer (string size) at offset 2", *varint_lines(2, 10, U64_MAX),
        "Expected string size: 18446744073709551615",
        ERR + "Not enough bytes, need 18446744073709551615, but have only 0 bytes left "
              "at offset 12"], id="string-size-u64-max"),
    pytest.param("01 13 05 AA", [
        hdr(1, 19), "Bytes tag found, attempting to parse it",
        "Expect bytes size, parse int at 2", *varint_lines(2, 1, 5),
        "Bytes block expect size 5",
        ERR + "Not enough bytes, need 5, but have only 1 bytes left at offset 3"],
        id="bytes-cut"),
    pytest.param("01 13" + FF9_01, [
        hdr(1, 19), "Bytes tag found, attempting to parse it",
        "Expect bytes size, parse int at 2", *varint_lines(2, 10, U64_MAX),
        "Bytes block expect size 18446744073709551615",
        ERR + "Not enough bytes, need 18446744073709551615, but have only 0 bytes left "
              "at offset 12"], id="bytes-size-u64-max"),
    pytest.param("01 29 FF", [
        hdr(1, 41), "String tag found, attempting to parse it",
        "Parsing of a string started at offset 2",
        "It is an optimized string, no need to parse its size; expected string size is 1",
        ERR + "'utf-8' codec can't decode byte 0xff in position 0: invalid utf-8"],
        id="invalid-utf8"),

    pytest.param("01 1B", [
        hdr(1, 27),
        "Datetime without timezone tag found. A float (timestamp) is now expected.",
        "No data at offset 2", ERR + "No data at offset 2"], id="datetime-timestamp-missing"),
    pytest.param("01 1B 29 61", [
        hdr(1, 27),
        "Datetime without timezone tag found. A float (timestamp) is now expected.",
        hdr(2, 41), "String tag found, attempting to parse it",
        "Parsing of a string started at offset 3",
        "It is an optimized string, no need to parse its size; expected string size is 1",
        "String with len=1 parsed, pushing to cache",
        ERR + "Unexpected type while parsing DateTime, expected Float"],
        id="datetime-string-timestamp"),
    pytest.param("01 1C 09 09", [
        hdr(1, 28), "Datetime with offset tag found. A float (timestamp) is now expected.",
        hdr(2, 9), "Integer zero 0 parsed.",
        ERR + "Unexpected type while parsing DateTime, expected Float"],
        id="offset-datetime-int-timestamp"),
    pytest.param("01 1C 03 29 61", [
        hdr(1, 28), "Datetime with offset tag found. A float (timestamp) is now expected.",
        hdr(2, 3), "Float zero 0.0 parsed.",
        "Timestamp=0 parsed. An integer (offset) is now expected.",
        hdr(3, 41), "String tag found, attempting to parse it",
        "Parsing of a string started at offset 4",
        "It is an optimized string, no need to parse its size; expected string size is 1",
        "String with len=1 parsed, pushing to cache",
        ERR + "Unexpected type while parsing DateTime, expected Int"],
        id="offset-datetime-string-offset"),
    pytest.param("01 1D 03 3D", [
        hdr(1, 29), "Datetime with IANA tag found. A float (timestamp) is now expected.",
        hdr(2, 3), "Float zero 0.0 parsed.",
        "Timestamp=0 parsed. A string (IANA) is now expected.",
        hdr(3, 61), "Optimized int tag found, attempting to parse it", "Integer=1 parsed",
        ERR + "Unexpected type while parsing DateTimeIana, expected String"],
        id="iana-datetime-int-zone"),
    pytest.param("01 1D 03", [
        hdr(1, 29), "Datetime with IANA tag found. A float (timestamp) is now expected.",
        hdr(2, 3), "Float zero 0.0 parsed.",
        "Timestamp=0 parsed. A string (IANA) is now expected.",
        "No data at offset 3", ERR + "No data at offset 3"], id="iana-datetime-zone-missing"),
]


@pytest.mark.parametrize("hexdata, body", SCALAR_FAILURES)
def test_scalar_failure(hexdata, body):
    data = h(hexdata)
    assert report(data) == [started(data), *body]


@pytest.mark.parametrize("tag", [79, 80, 91, 255])
def test_unknown_tag(tag):
    data = bytes([1, tag])
    assert report(data) == [started(data), hdr(1, tag), f"Unknown tag {tag}",
                            ERR + f"Unknown tag {tag}"]


def compressed(payload):
    return h("01 28") + uleb(len(payload)) + payload


def compressed_head(payload):
    n = len(uleb(len(payload)))
    return [hdr(1, 40), "String tag found, attempting to parse it",
            "Parsing of a string started at offset 2",
            "Expected integer (string size) at offset 2",
            *varint_lines(2, n, len(payload)),
            f"Expected string size: {len(payload)}",
            "It is compressed string, so decompress it..."]


def test_compressed_string():
    payload = zlib.compress(b"a" * 200)
    data = compressed(payload)
    assert report(data) == [started(data), *compressed_head(payload),
                            "String with len=200 parsed, pushing to cache",
                            stopped(len(data))]
    # The inflated text is what enters the string cache.
    data = h("01 52 28") + uleb(len(payload)) + payload + h("25 00")
    assert report(data)[-3:] == [
        f"\tRetrieved from string cache: index=0, value='{'a' * 200}'",
        "\tList with 2 elements fully parsed", stopped(len(data))]


@pytest.mark.parametrize("payload, message", [
    pytest.param(h("78 9C FF FF"), "corrupt deflate stream", id="damaged"),
    pytest.param(zlib.compress(b"abc") + b"\x00", "failed to write whole buffer",
                 id="bytes-after-stream"),
    pytest.param(zlib.compress(b"\xff"),
                 "'utf-8' codec can't decode byte 0xff in position 0: invalid utf-8",
                 id="inflates-to-invalid-utf8"),
])
def test_compressed_string_failure(payload, message):
    data = compressed(payload)
    assert report(data) == [started(data), *compressed_head(payload), ERR + message]


# ------------------------------------------------------------- float text


def float_text(x):
    """Shortest round-trip digits, positional, no trailing '.0'."""
    if math.isnan(x):
        return "NaN"
    if math.isinf(x):
        return "inf" if x > 0 else "-inf"
    text = format(Decimal(repr(x)), "f")
    if "." in text:
        text = text.rstrip("0").rstrip(".")
    return text


def float_trace(raw):
    data = h("01 0C") + raw
    text = float_text(struct.unpack(">d", raw)[0])
    return data, [started(data), hdr(1, 12), "Float tag found, attempting to parse it",
                  "Parsing of an 8-byte float started at offset 2",
                  f"An 8-byte float ({text}) parsed; 8 bytes read",
                  f"Float={text} parsed, pushing to cache", stopped(10)]


@pytest.mark.parametrize("raw, text", [
    (struct.pack(">d", 1.0), "1"),
    (struct.pack(">d", 0.1), "0.1"),
    (struct.pack(">d", 2.5), "2.5"),
    (struct.pack(">d", -1.5), "-1.5"),
    (struct.pack(">d", 0.1 + 0.2), "0.30000000000000004"),
    (struct.pack(">d", 123456.789), "123456.789"),
    (struct.pack(">d", 1e16), "10000000000000000"),
    (struct.pack(">d", 1e21), "1000000000000000000000"),
    (struct.pack(">d", 2.0**64), "18446744073709552000"),
    (struct.pack(">d", 1.7976931348623157e308), "17976931348623157" + "0" * 292),
    (struct.pack(">d", 1e-7), "0.0000001"),
    (struct.pack(">d", 5e-324), "0." + "0" * 323 + "5"),
    (struct.pack(">d", 0.0), "0"),
    (struct.pack(">d", -0.0), "-0"),
    (struct.pack(">d", math.inf), "inf"),
    (struct.pack(">d", -math.inf), "-inf"),
    (struct.pack(">d", math.nan), "NaN"),
    (h("FF F8 00 00 00 00 00 01"), "NaN"),
])
def test_float_text(raw, text):
    data, expected = float_trace(raw)
    assert float_text(struct.unpack(">d", raw)[0]) == text
    assert report(data) == expected


@settings(max_examples=300, deadline=None)
@given(st.floats(allow_nan=True, allow_infinity=True))
def test_float_text_property(x):
    data, expected = float_trace(struct.pack(">d", x))
    assert report(data) == expected
