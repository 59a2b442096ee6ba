"""The explain report: explains() into a str and explain() from a file
descriptor into a file-like object."""

import datetime
import io
import math
import os
import pathlib
import re
import struct
import subprocess
import sys
import zlib
from decimal import Decimal

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import vantlo
from helpers import FLOAT_LIMIT, h, pack, uleb

ERR = "[ERROR] Parsing stopped: "
U64_MAX = 2**64 - 1


def report(data, offset=1, max_depth=0):
    text = vantlo.explains(data, offset, max_depth)
    assert type(text) is str
    assert text.endswith("\n")
    # Only "\n" ends a line: cached strings may hold other line breaks.
    return text.split("\n")[:-1]


def started(data, offset=1):
    return f"Parsing started at offset {offset}, total length {len(data)}"


def stopped(end):
    return f"Parsing stopped at offset {end}"


def hdr(offset, tag, level=1):
    return (f"-------------- [Offset {offset}] [Tag {tag} / 0x{tag:X}] "
            f"[Nesting level {level}]---------------")


def varint_lines(offset, nbytes, value, ind=""):
    return [f"{ind}Parsing of a var_int started at offset {offset}",
            *[f"{ind}Var_int parsing, offset {offset + i}" for i in range(nbytes)],
            f"{ind}Var_int parsed {value}, {nbytes} bytes read"]


def opt_float(tag, nbytes, m, line, value):
    return [hdr(1, tag), "Optimized float tag found, attempting to parse it",
            "Parsing of an optimized float started; expecting an int at offset 2",
            *varint_lines(2, nbytes, m), line,
            f"Float={value} parsed, pushing to cache", stopped(2 + nbytes)]


FF9_01 = " FF" * 9 + " 01"  # varint of 2**64 - 1
TS_1700000000_5 = "41 D9 54 FC 40 20 00 00"
TS_1704067200 = "41 D9 64 80 20 00 00 00"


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


# ------------------------------------------------------------ containers


CONTAINER_TRACES = [
    pytest.param("01 53 3D 3E 3F", [
        "-------------- [Offset 1] [Tag 83 / 0x53] [Nesting level 1]---------------",
        "List tag found, attempting to parse it",
        "\tIt is an optimized list, no need to parse its size",
        "\tList expects 3 elements",
        "\tProcessed List element 0",
        "-------------- [Offset 2] [Tag 61 / 0x3D] [Nesting level 2]---------------",
        "\tOptimized int tag found, attempting to parse it",
        "\tInteger=1 parsed",
        "\tProcessed List element 1",
        "-------------- [Offset 3] [Tag 62 / 0x3E] [Nesting level 2]---------------",
        "\tOptimized int tag found, attempting to parse it",
        "\tInteger=2 parsed",
        "\tProcessed List element 2",
        "-------------- [Offset 4] [Tag 63 / 0x3F] [Nesting level 2]---------------",
        "\tOptimized int tag found, attempting to parse it",
        "\tInteger=3 parsed",
        "\tList with 3 elements fully parsed",
        "Parsing stopped at offset 5"], id="list"),
    pytest.param("01 11 01 29 61 3D", [
        hdr(1, 17), "Dict tag found, attempting to parse it",
        "\tExpect dict size, parse int at 2", *varint_lines(2, 1, 1, "\t"),
        "\tDict expects 1 elements(pairs)",
        "\tStart parsing 0 element (pair) for dict",
        hdr(3, 41, 2), "\tString tag found, attempting to parse it",
        "\tParsing of a string started at offset 4",
        "\tIt is an optimized string, no need to parse its size; expected string size is 1",
        "\tString with len=1 parsed, pushing to cache",
        hdr(5, 61, 2), "\tOptimized int tag found, attempting to parse it",
        "\tInteger=1 parsed",
        "\tDict with 1 elements (pairs) fully parsed", stopped(6)], id="dict"),
    pytest.param("01 38 3D 3E", [
        hdr(1, 56), "Tuple tag found, attempting to parse it",
        "\tIt is optimized tuple, no need to parse its size",
        "\tTuple expects 2 elements",
        "\tProcessed tuple element 0",
        hdr(2, 61, 2), "\tOptimized int tag found, attempting to parse it", "\tInteger=1 parsed",
        "\tProcessed tuple element 1",
        hdr(3, 62, 2), "\tOptimized int tag found, attempting to parse it", "\tInteger=2 parsed",
        "\tTuple with 2 elements fully parsed", stopped(4)], id="tuple"),
    pytest.param("01 0F 01 3D", [
        hdr(1, 15), "Tuple tag found, attempting to parse it",
        "\tExpect tuple size, parse int at 2", *varint_lines(2, 1, 1, "\t"),
        "\tTuple expects 1 elements",
        "\tProcessed tuple element 0",
        hdr(3, 61, 2), "\tOptimized int tag found, attempting to parse it", "\tInteger=1 parsed",
        "\tTuple with 1 elements fully parsed", stopped(4)], id="one-tuple"),
    pytest.param("01 10 02 3D 3E", [
        hdr(1, 16), "Set tag found, attempting to parse it",
        "\tExpect Set size, parse int at 2", *varint_lines(2, 1, 2, "\t"),
        "\tSet expects 2 elements",
        "\tProcessed Set element 0",
        hdr(3, 61, 2), "\tOptimized int tag found, attempting to parse it", "\tInteger=1 parsed",
        "\tProcessed Set element 1",
        hdr(4, 62, 2), "\tOptimized int tag found, attempting to parse it", "\tInteger=2 parsed",
        "\tSet with 2 elements fully parsed", stopped(5)], id="set"),
    pytest.param("01 51 51 3D", [
        hdr(1, 81), "List tag found, attempting to parse it",
        "\tIt is an optimized list, no need to parse its size",
        "\tList expects 1 elements",
        "\tProcessed List element 0",
        hdr(2, 81, 2), "\tList tag found, attempting to parse it",
        "\t\tIt is an optimized list, no need to parse its size",
        "\t\tList expects 1 elements",
        "\t\tProcessed List element 0",
        hdr(3, 61, 3), "\t\tOptimized int tag found, attempting to parse it",
        "\t\tInteger=1 parsed",
        "\t\tList with 1 elements fully parsed",
        "\tList with 1 elements fully parsed", stopped(4)], id="nested-list"),
    # Keys are not checked for hashability: this is explained to its end.
    pytest.param("01 11 01 51 3D 3D", [
        hdr(1, 17), "Dict tag found, attempting to parse it",
        "\tExpect dict size, parse int at 2", *varint_lines(2, 1, 1, "\t"),
        "\tDict expects 1 elements(pairs)",
        "\tStart parsing 0 element (pair) for dict",
        hdr(3, 81, 2), "\tList tag found, attempting to parse it",
        "\t\tIt is an optimized list, no need to parse its size",
        "\t\tList expects 1 elements",
        "\t\tProcessed List element 0",
        hdr(4, 61, 3), "\t\tOptimized int tag found, attempting to parse it",
        "\t\tInteger=1 parsed",
        "\t\tList with 1 elements fully parsed",
        hdr(5, 61, 2), "\tOptimized int tag found, attempting to parse it", "\tInteger=1 parsed",
        "\tDict with 1 elements (pairs) fully parsed", stopped(6)], id="dict-with-list-key"),
    # Date-time parts sit at the date-time's own level.
    pytest.param("01 51 1D 03 29 61", [
        hdr(1, 81), "List tag found, attempting to parse it",
        "\tIt is an optimized list, no need to parse its size",
        "\tList expects 1 elements",
        "\tProcessed List element 0",
        hdr(2, 29, 2), "\tDatetime with IANA tag found. A float (timestamp) is now expected.",
        hdr(3, 3, 2), "\tFloat zero 0.0 parsed.",
        "\tTimestamp=0 parsed. A string (IANA) is now expected.",
        hdr(4, 41, 2), "\tString tag found, attempting to parse it",
        "\tParsing of a string started at offset 5",
        "\tIt is an optimized string, no need to parse its size; expected string size is 1",
        "\tString with len=1 parsed, pushing to cache",
        "\tDatetime with IANA (timestamp=0, IANA='a') parsed",
        "\tList with 1 elements fully parsed", stopped(6)], id="datetime-in-list"),
    pytest.param("01 52 2B 61 62 63 25 00", [
        hdr(1, 82), "List tag found, attempting to parse it",
        "\tIt is an optimized list, no need to parse its size",
        "\tList expects 2 elements",
        "\tProcessed List element 0",
        hdr(2, 43, 2), "\tString tag found, attempting to parse it",
        "\tParsing of a string started at offset 3",
        "\tIt is an optimized string, no need to parse its size; expected string size is 3",
        "\tString with len=3 parsed, pushing to cache",
        "\tProcessed List element 1",
        hdr(6, 37, 2),
        "\tString cache tag found; expecting a 1-byte cache index at offset 7",
        "\tString cache requested index 0",
        "\tRetrieved from string cache: index=0, value='abc'",
        "\tList with 2 elements fully parsed", stopped(8)], id="cached-string"),
    pytest.param("01 52 15 19 1B 26 00", [
        hdr(1, 82), "List tag found, attempting to parse it",
        "\tIt is an optimized list, no need to parse its size",
        "\tList expects 2 elements",
        "\tProcessed List element 0",
        hdr(2, 21, 2), "\tOptimized float tag found, attempting to parse it",
        "\tParsing of an optimized float started; expecting an int at offset 3",
        *varint_lines(3, 1, 25, "\t"), "\tPositive float parsed: 2.5",
        "\tFloat=2.5 parsed, pushing to cache",
        "\tProcessed List element 1",
        hdr(4, 27, 2),
        "\tDatetime without timezone tag found. A float (timestamp) is now expected.",
        hdr(5, 38, 2),
        "\tFloat cache tag found; expecting a 1-byte cache index at offset 6",
        "\tFloat cache requested index 0",
        "\tRetrieved from float cache: index=0, value=2.5",
        "\tDatetime without timezone (timestamp=2.5) parsed",
        "\tList with 2 elements fully parsed", stopped(7)], id="datetime-with-cached-timestamp"),
]


@pytest.mark.parametrize("hexdata, body", CONTAINER_TRACES)
def test_container_trace(hexdata, body):
    data = h(hexdata)
    assert report(data) == [started(data), *body]


@pytest.mark.parametrize("tag, announce, lines", [
    (0x0E, "List tag found, attempting to parse it",
     ["\tExpect List size, parse int at 2", "\tList expects 0 elements",
      "\tList with 0 elements fully parsed"]),
    (0x10, "Set tag found, attempting to parse it",
     ["\tExpect Set size, parse int at 2", "\tSet expects 0 elements",
      "\tSet with 0 elements fully parsed"]),
    (0x0F, "Tuple tag found, attempting to parse it",
     ["\tExpect tuple size, parse int at 2", "\tTuple expects 0 elements",
      "\tTuple with 0 elements fully parsed"]),
    (0x11, "Dict tag found, attempting to parse it",
     ["\tExpect dict size, parse int at 2", "\tDict expects 0 elements(pairs)",
      "\tDict with 0 elements (pairs) fully parsed"]),
])
def test_container_with_count_zero(tag, announce, lines):
    data = bytes([1, tag, 0])
    assert report(data) == [started(data), hdr(1, tag), announce, lines[0],
                            *varint_lines(2, 1, 0, "\t"), *lines[1:], stopped(3)]


@pytest.mark.parametrize("data, expects, done", [
    (h("01 5A") + bytes(range(0x3D, 0x47)),
     "\tList expects 10 elements", "\tList with 10 elements fully parsed"),
    (h("01 3B 3D 3E 3F 40 41"),
     "\tTuple expects 5 elements", "\tTuple with 5 elements fully parsed"),
    (h("01 0E 0B") + bytes(range(0x3D, 0x48)),
     "\tList expects 11 elements", "\tList with 11 elements fully parsed"),
    (h("01 0F 06 3D 3E 3F 40 41 42"),
     "\tTuple expects 6 elements", "\tTuple with 6 elements fully parsed"),
], ids=["list-tag-90", "tuple-tag-59", "list-varint-11", "tuple-varint-6"])
def test_container_counts(data, expects, done):
    lines = report(data)
    assert expects in lines
    assert lines[-2:] == [done, stopped(len(data))]


CONTAINER_FAILURES = [
    # Lines before the failure stay; no "fully parsed" line follows.
    pytest.param("01 53 3D 3E", [
        hdr(1, 83), "List tag found, attempting to parse it",
        "\tIt is an optimized list, no need to parse its size",
        "\tList expects 3 elements",
        "\tProcessed List element 0",
        hdr(2, 61, 2), "\tOptimized int tag found, attempting to parse it", "\tInteger=1 parsed",
        "\tProcessed List element 1",
        hdr(3, 62, 2), "\tOptimized int tag found, attempting to parse it", "\tInteger=2 parsed",
        "\tProcessed List element 2",
        "No data at offset 4", ERR + "No data at offset 4"], id="list-element-missing"),
    pytest.param("01 11 01 29 61", [
        hdr(1, 17), "Dict tag found, attempting to parse it",
        "\tExpect dict size, parse int at 2", *varint_lines(2, 1, 1, "\t"),
        "\tDict expects 1 elements(pairs)",
        "\tStart parsing 0 element (pair) for dict",
        hdr(3, 41, 2), "\tString tag found, attempting to parse it",
        "\tParsing of a string started at offset 4",
        "\tIt is an optimized string, no need to parse its size; expected string size is 1",
        "\tString with len=1 parsed, pushing to cache",
        "No data at offset 5", ERR + "No data at offset 5"], id="dict-value-missing"),
    pytest.param("01 52 51 4F 3D", [
        hdr(1, 82), "List tag found, attempting to parse it",
        "\tIt is an optimized list, no need to parse its size",
        "\tList expects 2 elements",
        "\tProcessed List element 0",
        hdr(2, 81, 2), "\tList tag found, attempting to parse it",
        "\t\tIt is an optimized list, no need to parse its size",
        "\t\tList expects 1 elements",
        "\t\tProcessed List element 0",
        hdr(3, 79, 3), "Unknown tag 79", ERR + "Unknown tag 79"], id="nested-unknown-tag"),
    pytest.param("01 0E", [
        hdr(1, 14), "List tag found, attempting to parse it",
        "\tExpect List size, parse int at 2",
        "\tParsing of a var_int started at offset 2", "\tVar_int parsing, offset 2",
        ERR + "While parsing var_int - no data to read at offset 2"], id="count-missing"),
    pytest.param("01 27 05", [
        hdr(1, 39), "Integer cache tag found; expecting a 1-byte cache index at offset 2",
        "Integer cache requested index 5",
        ERR + "Unexpected integer cache failure - no data at index 5"], id="int-cache-empty"),
    pytest.param("01 27", [
        hdr(1, 39), "Integer cache tag found; expecting a 1-byte cache index at offset 2",
        ERR + "Expect integer cache index, but nothing to read at offset 2"],
        id="int-cache-index-missing"),
    pytest.param("01 26", [
        hdr(1, 38), "Float cache tag found; expecting a 1-byte cache index at offset 2",
        ERR + "Expect float cache index, but nothing to read at offset 2"],
        id="float-cache-index-missing"),
    pytest.param("01 26 FF", [
        hdr(1, 38), "Float cache tag found; expecting a 1-byte cache index at offset 2",
        "Float cache requested index 255",
        ERR + "Unexpected float cache failure - no data at index 255"], id="float-cache-255"),
    pytest.param("01 25", [
        hdr(1, 37), "String cache tag found; expecting a 1-byte cache index at offset 2",
        ERR + "No string cache index at offset 2"], id="string-cache-index-missing"),
    pytest.param("01 25 00", [
        hdr(1, 37), "String cache tag found; expecting a 1-byte cache index at offset 2",
        "String cache requested index 0",
        ERR + "Unexpected string cache failure - no data at index 0"], id="string-cache-empty"),
]


@pytest.mark.parametrize("hexdata, body", CONTAINER_FAILURES)
def test_container_and_cache_failure(hexdata, body):
    data = h(hexdata)
    assert report(data) == [started(data), *body]


@pytest.mark.parametrize("tag, tail", [
    (0x0E, ["\tList expects 18446744073709551615 elements", "\tProcessed List element 0"]),
    (0x10, ["\tSet expects 18446744073709551615 elements", "\tProcessed Set element 0"]),
    (0x0F, ["\tTuple expects 18446744073709551615 elements", "\tProcessed tuple element 0"]),
    (0x11, ["\tDict expects 18446744073709551615 elements(pairs)",
            "\tStart parsing 0 element (pair) for dict"]),
])
def test_huge_count_ends_at_missing_element(tag, tail):
    # Nothing may be reserved for the announced count up front.
    data = bytes([1, tag]) + uleb(U64_MAX)
    assert report(data)[-4:] == [*tail, "No data at offset 12", ERR + "No data at offset 12"]


# ----------------------------------------------------------------- caches


@pytest.mark.parametrize("data, retrieved", [
    pytest.param(h("01 52 0A A0 9C 01 27 00"),
                 ["\tRetrieved from integer cache: index=0, value=20000"], id="int"),
    pytest.param(h("01 52 0A 80 80 01 27 00"),
                 ["\tRetrieved from integer cache: index=0, value=16384"], id="smallest-int"),
    pytest.param(h("01 52 0B 80 80 01 27 00"),
                 ["\tRetrieved from integer cache: index=0, value=-16384"], id="negative-int"),
    pytest.param(h("01 52 15 19 26 00"),
                 ["\tRetrieved from float cache: index=0, value=2.5"], id="float"),
    pytest.param(h("01 52 0C 44 4B 1A E4 D6 E2 EF 50 26 00"),
                 ["\tRetrieved from float cache: index=0, value=1000000000000000000000"],
                 id="float-positional"),
    pytest.param(h("01 52 2A C3 A9 25 00"),
                 ["\tRetrieved from string cache: index=0, value='é'"], id="non-ascii-string"),
    pytest.param(h("01 52 0D FA 01") + b"s" * 250 + h("25 00"),
                 [f"\tRetrieved from string cache: index=0, value='{'s' * 250}'"],
                 id="string-of-250-bytes"),
    # A stream may repeat a value in full: the reader admits it again.
    pytest.param(h("01 53 0A A0 9C 01 0A A0 9C 01 27 01"),
                 ["\tRetrieved from integer cache: index=1, value=20000"], id="repeat-in-full"),
    # The three caches count separately.
    pytest.param(h("01 56 0A A0 9C 01 2B 61 62 63 15 19 27 00 25 00 26 00"),
                 ["\tRetrieved from integer cache: index=0, value=20000",
                  "\tRetrieved from string cache: index=0, value='abc'",
                  "\tRetrieved from float cache: index=0, value=2.5"], id="separate-counters"),
    # Date-time parts feed the caches like any value.
    pytest.param(h("01 53 1D 0C " + TS_1704067200 + " 2B 55 54 43 26 00 25 00"),
                 ["\tRetrieved from float cache: index=0, value=1704067200",
                  "\tRetrieved from string cache: index=0, value='UTC'"], id="datetime-parts"),
])
def test_cache_retrieval(data, retrieved):
    lines = report(data)
    assert [line for line in lines if "Retrieved from" in line] == retrieved
    assert lines[-1] == stopped(len(data))


def test_cached_string_with_newline_spans_lines():
    text = vantlo.explains(h("01 52 2B 61 0A 62 25 00"), 1, 0)
    assert "\tRetrieved from string cache: index=0, value='a\nb'\n" in text
    assert text.endswith("\tList with 2 elements fully parsed\nParsing stopped at offset 8\n")


@pytest.mark.parametrize("data, kind", [
    pytest.param(h("01 52 0A FF 7F 27 00"), "integer", id="int-16383"),
    pytest.param(h("01 52 0B FF 7F 27 00"), "integer", id="int-minus-16383"),
    pytest.param(h("01 52 3C 27 00"), "integer", id="optimized-int"),
    pytest.param(h("01 52 09 27 00"), "integer", id="int-zero"),
    pytest.param(h("01 52 0C 7F F0 00 00 00 00 00 00 26 00"), "float", id="inf"),
    pytest.param(h("01 52 0C 7F F8 00 00 00 00 00 00 26 00"), "float", id="nan"),
    pytest.param(h("01 52 03 26 00"), "float", id="float-zero"),
    pytest.param(h("01 52 04 25 00"), "string", id="empty-string"),
    pytest.param(h("01 52 13 01 61 25 00"), "string", id="bytes"),
    pytest.param(h("01 52 0D FB 01") + b"s" * 251 + h("25 00"), "string",
                 id="string-of-251-bytes"),
])
def test_values_the_cache_does_not_keep(data, kind):
    assert report(data)[-1] == ERR + f"Unexpected {kind} cache failure - no data at index 0"


def test_integer_cache_holds_255_entries():
    values = b"".join(b"\x0a" + uleb(20000 + i) for i in range(256))
    data = h("01 0E") + uleb(258) + values + h("27 FE 27 FF")
    lines = report(data)
    assert "\tRetrieved from integer cache: index=254, value=20254" in lines
    assert lines[-2:] == ["\tInteger cache requested index 255",
                          ERR + "Unexpected integer cache failure - no data at index 255"]


# ------------------------------------------------------------------ depth


DEPTH_FAILURES = [
    pytest.param("01 51 3D", 1, [
        hdr(1, 81), "List tag found, attempting to parse it",
        "\tIt is an optimized list, no need to parse its size",
        "\tList expects 1 elements",
        "\tProcessed List element 0",
        "Nesting depth 2 exceeded maximum of 1 at offset 2",
        ERR + "Nesting depth 2 exceeded maximum of 1 at offset 2"], id="list-limit-1"),
    pytest.param("01 51 51 3D", 2, [
        hdr(1, 81), "List tag found, attempting to parse it",
        "\tIt is an optimized list, no need to parse its size",
        "\tList expects 1 elements",
        "\tProcessed List element 0",
        hdr(2, 81, 2), "\tList tag found, attempting to parse it",
        "\t\tIt is an optimized list, no need to parse its size",
        "\t\tList expects 1 elements",
        "\t\tProcessed List element 0",
        "Nesting depth 3 exceeded maximum of 2 at offset 3",
        ERR + "Nesting depth 3 exceeded maximum of 2 at offset 3"], id="list-limit-2"),
    # The depth test comes before the end-of-data and tag tests.
    pytest.param("01 51", 1, [
        hdr(1, 81), "List tag found, attempting to parse it",
        "\tIt is an optimized list, no need to parse its size",
        "\tList expects 1 elements",
        "\tProcessed List element 0",
        "Nesting depth 2 exceeded maximum of 1 at offset 2",
        ERR + "Nesting depth 2 exceeded maximum of 1 at offset 2"], id="before-end-of-data"),
    pytest.param("01 51 FF", 1, [
        hdr(1, 81), "List tag found, attempting to parse it",
        "\tIt is an optimized list, no need to parse its size",
        "\tList expects 1 elements",
        "\tProcessed List element 0",
        "Nesting depth 2 exceeded maximum of 1 at offset 2",
        ERR + "Nesting depth 2 exceeded maximum of 1 at offset 2"], id="before-tag-test"),
    pytest.param("01 11 01 3D 3D", 1, [
        hdr(1, 17), "Dict tag found, attempting to parse it",
        "\tExpect dict size, parse int at 2", *varint_lines(2, 1, 1, "\t"),
        "\tDict expects 1 elements(pairs)",
        "\tStart parsing 0 element (pair) for dict",
        "Nesting depth 2 exceeded maximum of 1 at offset 3",
        ERR + "Nesting depth 2 exceeded maximum of 1 at offset 3"], id="dict-key"),
]


@pytest.mark.parametrize("hexdata, max_depth, body", DEPTH_FAILURES)
def test_depth_limit_failure(hexdata, max_depth, body):
    data = h(hexdata)
    assert report(data, 1, max_depth) == [started(data), *body]


@pytest.mark.parametrize("hexdata, max_depth", [
    ("01 0E 00", 1), ("01 05", 1), ("01 11 00", 1),
    ("01 1B 03", 1),            # date-time parts do not go deeper
    ("01 51 1D 03 29 61", 2),
    ("01 51 51 3D", 3),
    ("01 51 51 3D", 0),
    ("01 51 51 3D", -1),        # negative means no limit
])
def test_within_depth_limit(hexdata, max_depth):
    data = h(hexdata)
    lines = report(data, 1, max_depth)
    assert lines[-1] == stopped(len(data))
    assert not any(line.startswith("Nesting depth") for line in lines)


@pytest.mark.parametrize("level", [2, 10, 11, 12, 15])
def test_indent_is_capped_at_ten_tabs(level):
    data = b"\x01" + b"\x51" * (level - 1) + b"\x00"
    lines = report(data)
    at = lines.index(hdr(level, 0, level))
    tabs = "\t" * (min(level, 11) - 1)
    assert lines[at - 1] == tabs + "Processed List element 0"
    assert lines[at + 1] == tabs + "None object parsed."
    assert not any(line.startswith("\t" * 11) for line in lines)


@pytest.mark.parametrize("expr, last", [
    ("b'\\x01' + b'\\x51' * 10**6 + b'\\x00'", ERR + "Nesting depth"),
    # Each date-time holds the next as its timestamp: deep recursion, same level.
    ("b'\\x01' + b'\\x1b' * 10**6 + b'\\x03'", ERR),
])
def test_deep_nesting_ends_the_report_cleanly(expr, last):
    # A separate interpreter, so that a stack overflow fails only this test.
    code = ("import vantlo\n"
            f"text = vantlo.explains({expr}, 1, 0)\n"
            "print(text[-2000:].splitlines()[-1])\n")
    done = subprocess.run([sys.executable, "-c", code], capture_output=True,
                          text=True, timeout=600)
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.rstrip("\n").startswith(last)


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


# ------------------------------------------------ agreement with unpack

# The fuzz targets hold the one statement of what agreement means.
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "fuzz"))
from targets import check_agreement  # noqa: E402


scalars = st.one_of(
    st.none(), st.booleans(), st.integers(-(2**63) + 1, 2**63 - 1), st.floats(),
    st.text(max_size=20), st.binary(max_size=20),
    # Values that repeat, so that the caches and compression take part.
    st.sampled_from([20000, -20000, 16383, 16384, 2.5, 0.1, 1e300, "abc", "é",
                     "a" * 250, "a" * 251, "z" * 300, "Zoné" * 40,
                     datetime.datetime(2024, 1, 1, 12, 30),
                     datetime.datetime(2024, 1, 1, tzinfo=datetime.timezone.utc),
                     datetime.datetime(2024, 1, 1, tzinfo=datetime.timezone(
                         datetime.timedelta(hours=5, minutes=30)))]))
keys = st.recursive(
    st.one_of(st.none(), st.booleans(), st.integers(-(2**63) + 1, 2**63 - 1),
              st.floats(allow_nan=False), st.text(max_size=10), st.binary(max_size=10),
              st.sampled_from([20000, 2.5, "abc"])),
    lambda inner: st.lists(inner, max_size=4).map(tuple), max_leaves=6)
values = st.recursive(
    scalars,
    lambda inner: st.one_of(st.lists(inner, max_size=12),
                            st.lists(inner, max_size=7).map(tuple),
                            st.dictionaries(keys, inner, max_size=5),
                            st.sets(keys, max_size=4)),
    max_leaves=25)


@st.composite
def streams(draw):
    if draw(st.integers(0, 4)) == 0:
        data = draw(st.binary(max_size=48))
        return data, draw(st.integers(0, len(data) + 1))
    value = draw(values)
    float_limit = draw(st.sampled_from([0.0, FLOAT_LIMIT]))
    string_length_limit = draw(st.sampled_from([0, 20, 100]))
    data = pack(value, float_limit=float_limit, string_length_limit=string_length_limit)
    damage = draw(st.sampled_from(["none", "truncate", "replace", "append"]))
    if damage == "truncate":
        data = data[:draw(st.integers(0, len(data) - 1))]
    elif damage == "replace":
        i = draw(st.integers(1, len(data) - 1))
        data = data[:i] + bytes([draw(st.integers(0, 255))]) + data[i + 1:]
    elif damage == "append":
        data += draw(st.binary(min_size=1, max_size=4))
    return data, 1


@settings(max_examples=300, deadline=None,
          suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large])
@given(streams())
def test_explainer_agrees_with_decoder(stream):
    data, offset = stream
    check_agreement(data, offset, 0)


def test_compressed_zone_key_too_long_for_the_cache_is_reported():
    import datetime as dt

    class TZ(dt.tzinfo):
        key = "x" * 300

        def utcoffset(self, when):
            return dt.timedelta(0)

    stream = vantlo.pack(dt.datetime(1970, 1, 1, tzinfo=TZ()), 1, 0, 0.0, 20)
    assert stream[3] == 0x28  # the key is compressed and not cached
    reports = {vantlo.explains(stream, 1, 0) for _ in range(4)}
    assert len(reports) == 1
    assert "IANA='" + "x" * 300 + "'" in reports.pop()
