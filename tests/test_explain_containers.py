"""The explain report's trace of containers and cache references: lists,
tuples, sets and dicts with their counts in the tag or in a varint, cache
retrievals, the depth limit and the indent of deep values."""

import subprocess
import sys

import pytest

import vantlo
from helpers import h, uleb
from report_lines import (ERR, TS_1704067200, U64_MAX, hdr, report, started, stopped,
                          varint_lines)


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
