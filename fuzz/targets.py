"""Fuzz targets: plain functions over bytes.

Each target turns an arbitrary byte string into calls of the module and checks
invariants. Only broken invariants raise (AssertionError); ordinary Python
exceptions caused by hostile input are expected and swallowed. A crash or a
sanitizer report ends the process, which the driver reports.

The targets are driven by atheris for long runs (fuzz/run.py) and by the
short bounded run of the test suite (tests/test_fuzz.py).
"""

import _thread
import array
import datetime as dt
import functools
import gc
import io
import itertools
import math
import mmap
import operator
import os
import re
import signal
import struct
import sys
import tempfile
import zlib
import zoneinfo

import vantlo

U64 = 2**64 - 1
ERR = "[ERROR] Parsing stopped: "


class Source:
    """Reads decisions from the fuzzer's bytes; never raises, yields zeros
    once the bytes are used up."""

    def __init__(self, data):
        self.data = bytes(data)
        self.pos = 0

    def left(self):
        return len(self.data) - self.pos

    def byte(self):
        if self.pos >= len(self.data):
            return 0
        b = self.data[self.pos]
        self.pos += 1
        return b

    def take(self, n):
        out = self.data[self.pos:self.pos + n]
        self.pos += len(out)
        return out

    def rest(self):
        return self.take(self.left())

    def below(self, n):
        """A number in [0, n)."""
        if n <= 1:
            return 0
        if n <= 256:
            return self.byte() % n
        return int.from_bytes(self.take(8), "little") % n

    def pick(self, seq):
        return seq[self.below(len(seq))]

    def chance(self, k):
        """True one time in k."""
        return self.below(k) == 0


# ---------------------------------------------------------------- comparing

class TooDeep(Exception):
    """A value nested too deeply for the comparison's recursion."""


def typed(value, depth=0):
    """A structure that compares equal only when types match as well (True is
    not 1, [] is not ()) and NaN equals NaN. -0.0 equals 0.0: the encoder
    writes both as the zero tag."""
    t = type(value)
    if depth > 200:
        raise TooDeep
    if t in (list, tuple):
        return (t, tuple(typed(v, depth + 1) for v in value))
    if t is dict:
        return (dict, frozenset((typed(k, depth + 1), typed(v, depth + 1)) for k, v in value.items()))
    if t is set:
        return (set, frozenset(typed(v, depth + 1) for v in value))
    if t is float:
        if math.isnan(value):
            return (float, "nan")
        return (float, value)
    if t is dt.datetime:
        # A timestamp is a double: beyond 2**33 seconds its last bit is worth
        # more than a microsecond, so only whole seconds survive a round trip.
        tz = value.tzinfo
        # Fixed offsets come back as datetime.timezone, zone keys as ZoneInfo.
        kind = None if tz is None else (value.utcoffset(), getattr(tz, "key", None))
        stamp = value.timestamp()
        if abs(stamp) > 2**33:
            return (dt.datetime, kind, math.floor(stamp))
        return (dt.datetime, kind, value.replace(tzinfo=None))
    return (t, value)


def contains_datetime(value, seen=None):
    t = type(value)
    if t is dt.datetime:
        return True
    if t in (list, tuple, set):
        return any(contains_datetime(v) for v in value)
    if t is dict:
        return any(contains_datetime(k) or contains_datetime(v) for k, v in value.items())
    return False


# ------------------------------------------ decoder and explainer agreement

_DECODER_TO_EXPLAINER = [
    (r"\[DATA\] Data corrupted at offset (\d+)$", r"No data at offset \1"),
    (r"\[TAG\] Unknown tag (\d+)$", r"Unknown tag \1"),
    (r"\[END\] Nothing to read at offset: (\d+)$",
     r"While parsing var_int - no data to read at offset \1"),
    (r"\[END\] Int is too long or data corrupted, offset: (\d+)$",
     r"While parsing var_int - int is too long or data corrupted at offset: \1"),
    (r"\[(?:FLOAT|STRING|BYTES)\] (Not enough bytes.*)$", r"\1"),
    (r"\[CACHE\] No (integer|float) cache index at offset (\d+)$",
     r"Expect \1 cache index, but nothing to read at offset \2"),
    (r"\[CACHE\] No string cache index at offset (\d+)$", r"No string cache index at offset \1"),
    (r"\[CACHE\] Unexpected (integer|float|string) cache fail: nothing at index (\d+)$",
     r"Unexpected \1 cache failure - no data at index \2"),
    (r"(Unexpected type while parsing .*)$", r"\1"),
]
_DEPTH = re.compile(r"\[DEPTH\] Nesting depth exceeded maximum of (-?\d+)$")


def decoder_outcome(buffer, offset, max_depth):
    """("ok", end, value) when the decoder reads a value ending at `end`;
    ("fail", pattern, None) when it cannot, where pattern matches the
    explainer's last line; ("converted", None, None) when the stream decoded
    but building the Python objects failed."""
    try:
        value, end = vantlo.unpack(buffer, offset, max_depth)
        return "ok", end, value
    except UnicodeDecodeError as e:
        return "fail", re.escape(ERR + str(e).strip()), None
    except ValueError as e:
        msg = str(e)
        m = re.match(r"\[UNPARSED\] Corrupt data, finished at offset (\d+), ", msg)
        if m:
            return "ok", int(m.group(1)), None
        m = _DEPTH.match(msg)
        if m:
            return "fail", re.escape(ERR) + rf"Nesting depth \d+ exceeded maximum of {m.group(1)} at offset \d+", None
        for pattern, replacement in _DECODER_TO_EXPLAINER:
            m = re.match(pattern, msg.strip(), re.S)
            if m:
                return "fail", re.escape(ERR + m.expand(replacement)), None
        return "converted", None, None
    except OSError as e:
        if e.errno is None:  # the decompressor's own failure
            return "fail", re.escape(ERR + str(e).strip()), None
        return "converted", None, None
    except (MemoryError, RecursionError):
        raise
    except Exception:
        # Unhashable keys, unknown zones, out-of-range dates: conversion only.
        return "converted", None, None


def check_agreement(buffer, offset, max_depth):
    """The explainer accepts exactly what the decoder accepts and stops where
    it stops. Returns the decoded value and end, or None."""
    text = vantlo.explains(buffer, offset, max_depth)
    assert type(text) is str and text.endswith("\n"), repr(text[-200:])
    lines = text.split("\n")[:-1]
    n = len(buffer)
    assert lines[0] == f"Parsing started at offset {offset}, total length {n}", lines[0]
    outcome, detail, value = decoder_outcome(buffer, offset, max_depth)
    if outcome == "fail":
        assert re.fullmatch(detail, lines[-1], re.S), (lines[-1], detail)
        return None
    if outcome == "converted":
        # The walk succeeded: the explainer ends with a clean stop, maybe
        # followed by the trailing-bytes line.
        tail = lines[-1] if lines[-1].startswith("Parsing stopped") else lines[-2]
        assert tail.startswith("Parsing stopped at offset "), lines[-2:]
        return None
    end = detail
    assert offset < end <= n, (offset, end, n)
    if end == n:
        assert lines[-1] == f"Parsing stopped at offset {end}", lines[-2:]
    else:
        assert lines[-2:] == [
            f"Parsing stopped at offset {end}",
            f"[ERROR] Corrupt data, finished at offset {end}, but still have "
            f"{n - end} bytes unparsed, total data length {n}"], lines[-2:]
    return None if value is None else (value, end)


# ------------------------------------------------------------ varint codec

def reference_varint(buffer, offset):
    """("ok", value, length) or ("end" | "long", offset) for a varint."""
    result, shift, i = 0, 0, offset
    for _ in range(10):
        if i >= len(buffer):
            return ("end", i)
        b = buffer[i]
        i += 1
        result |= (b & 0x7F) << shift
        if not b & 0x80:
            return ("ok", result & U64, i - offset)
        shift += 7
    return ("long", i)


def check_varint(buffer, offset):
    want = reference_varint(buffer, offset)
    try:
        got = ("ok", *vantlo.decode_varint(buffer, offset))
    except ValueError as e:
        msg = str(e)
        if want[0] == "end":
            assert msg == f"[END] Nothing to read at offset: {want[1]}", (msg, want)
        else:
            assert msg == f"[END] Int is too long or data corrupted, offset: {want[1]}", (msg, want)
        return
    assert got == want, (got, want)
    # Re-encoding gives the shortest form, which decodes to the same number.
    shortest = vantlo.encode_varint(got[1])
    assert vantlo.decode_varint(shortest, 0) == (got[1], len(shortest))
    assert len(shortest) <= got[2]


# --------------------------------------------------------------- round trips

FLOAT_LIMITS = [0.0, 268435455.0, 1e10, 1.0, -1.0, math.inf, math.nan, 2.0**63]
STRING_LIMITS = [0, 1, 20, 100, 2**31 - 1]


def check_round_trip(value, src):
    """A decoded value re-packs, and the new stream decodes to an equal value."""
    float_limit = src.pick(FLOAT_LIMITS)
    string_limit = src.pick(STRING_LIMITS)
    try:
        stream = vantlo.pack(value, 1, 0, float_limit, string_limit)
    except OverflowError:
        # The decoder admits integers (up to 2**64 - 1, and -2**63) that the
        # encoder refuses.
        return
    check_reads_back(stream, value)


def check_reads_back(stream, value):
    """The stream decodes whole to a value equal to `value`, and the
    explainer agrees."""
    back, end = vantlo.unpack(stream, 1, 0)
    assert end == len(stream)
    try:
        assert typed(back) == typed(value), (value, back)
    except TooDeep:
        pass
    check_agreement(stream, 1, 0)


# ================================================================ target 1

DEPTHS = [0, 0, 0, 1, 2, 3, 5, 17, -1, 2**31 - 1]


def decode_input(data):
    """unpack, explains and decode_varint over any bytes, offsets and depths."""
    src = Source(data)
    mode = src.byte()
    max_depth = src.pick(DEPTHS)
    buffer = src.rest()
    if mode % 8 == 0:
        offset = 0
    elif mode % 8 == 1:
        offset = src.below(len(buffer) + 3) if buffer else mode % 3
    elif mode % 8 == 2:
        offset = src.pick([len(buffer), len(buffer) + 1, 2**63 - 1, U64])
    else:
        offset = 1

    check_varint(buffer, offset)
    if offset > U64 or offset >= 2**63:
        for fn in (vantlo.unpack, vantlo.explains):
            try:
                fn(buffer, offset, max_depth)
            except (ValueError, OverflowError):
                pass
        return

    kind = mode // 8 % 4
    view = buffer
    if kind == 1:
        view = bytearray(buffer)
    elif kind == 2:
        view = memoryview(buffer)
    decoded = check_agreement(view, offset, max_depth)
    if kind:
        # Every buffer kind reads the same.
        assert vantlo.explains(view, offset, max_depth) == vantlo.explains(buffer, offset, max_depth)
    if decoded is not None:
        value, end = decoded
        if max_depth == 0 or max_depth > 32:
            check_round_trip(value, Source(buffer[:8]))
    assert vantlo.checksum(buffer) == zlib.adler32(buffer)


# ================================================================ target 2
# Values built from the bytes, hostile ones included.

class Boom(Exception):
    pass


def _maybe_raise(state, kind):
    if not state.armed:
        return
    if kind == 1:
        raise Boom("hostile")
    if kind == 2:
        raise MemoryError
    if kind == 3:
        raise RecursionError


class State:
    """What hostile objects may reach while a value is being packed."""

    def __init__(self, src):
        self.src = src
        self.containers = []
        self.hostile = False
        # Hostile objects behave while the value is being built.
        self.armed = False

    def mutate(self):
        """Changes one container seen so far."""
        if not self.armed or not self.containers:
            return
        c = self.containers[self.src.below(len(self.containers))]
        act = self.src.below(4)
        try:
            if isinstance(c, list):
                if act == 0:
                    c.append(None)
                elif act == 1 and c:
                    c.pop()
                elif act == 2:
                    c.clear()
                else:
                    c.extend(range(40))
            elif isinstance(c, dict):
                if act == 0:
                    c[len(c) + 1000] = "x"
                elif act == 1 and c:
                    c.popitem()
                else:
                    c.clear()
            elif isinstance(c, set):
                if act == 0:
                    c.add(len(c) + 1000)
                elif c:
                    c.pop()
        except Exception:
            pass


def hostile_classes(state):
    src = state.src

    class HStr(str):
        def __hash__(self):
            _maybe_raise(state, src.below(3))
            if src.chance(4):
                state.mutate()
            return str.__hash__(self)

        def __eq__(self, other):
            _maybe_raise(state, src.below(3))
            return str.__eq__(self, other)

        def __str__(self):
            _maybe_raise(state, src.below(3))
            return "other"

        def encode(self, *a, **k):
            state.mutate()
            return b"?"

    class HInt(int):
        def __hash__(self):
            _maybe_raise(state, src.below(3))
            if src.chance(4):
                state.mutate()
            return int.__hash__(self)

        def __index__(self):
            _maybe_raise(state, src.below(3))
            return 7

        def __int__(self):
            _maybe_raise(state, src.below(3))
            return -7

    class HFloat(float):
        def __hash__(self):
            _maybe_raise(state, src.below(3))
            return float.__hash__(self)

        def __float__(self):
            _maybe_raise(state, src.below(3))
            return 1.5

        def __repr__(self):
            _maybe_raise(state, src.below(3))
            return "nope"

    class HList(list):
        def __iter__(self):
            state.mutate()
            _maybe_raise(state, src.below(4))
            return list.__iter__(self)

        def __len__(self):
            if not state.armed:
                return list.__len__(self)
            _maybe_raise(state, src.below(4))
            return src.below(5)

        def __getitem__(self, i):
            state.mutate()
            return list.__getitem__(self, i)

    class HDict(dict):
        def items(self):
            state.mutate()
            _maybe_raise(state, src.below(4))
            return dict.items(self)

        def __iter__(self):
            state.mutate()
            return dict.__iter__(self)

        def keys(self):
            state.mutate()
            return dict.keys(self)

    class HTuple(tuple):
        def __iter__(self):
            state.mutate()
            _maybe_raise(state, src.below(4))
            return tuple.__iter__(self)

    class HSet(set):
        def __iter__(self):
            state.mutate()
            return set.__iter__(self)

    class HBytes(bytes):
        def __len__(self):
            _maybe_raise(state, src.below(3))
            return 3 if state.armed else bytes.__len__(self)

    class HKey:
        """A hashable key object whose hash and equality run code."""

        def __hash__(self):
            if not state.armed:
                return id(self) >> 4
            state.mutate()
            _maybe_raise(state, src.below(3))
            return src.below(3)

        def __eq__(self, other):
            if not state.armed:
                return self is other
            state.mutate()
            return src.chance(2)

    class HTZ(dt.tzinfo):
        def utcoffset(self, when):
            if not state.armed:
                return None
            k = src.below(10)
            if k == 0:
                raise Boom("utcoffset")
            if k == 1:
                state.mutate()
                return dt.timedelta(hours=1)
            return [None, 5, "x", dt.timedelta(hours=25), dt.timedelta(microseconds=1),
                    dt.timedelta(hours=-23, minutes=-59), dt.timedelta(0), 1.5][k - 2]

        def dst(self, when):
            return None

        def tzname(self, when):
            return "H"

        @property
        def key(self):
            if not state.armed:
                return None
            k = src.below(6)
            if k == 0:
                raise Boom("key")
            if k == 1:
                state.mutate()
            return [None, "UTC", HStr("Europe/Paris"), 5, "\udcff", "x" * 300][k]

    class TDSub(dt.timedelta):
        pass

    class FixedTZ(dt.tzinfo):
        def __init__(self, off):
            self.off = off

        def utcoffset(self, when):
            return self.off

        def dst(self, when):
            return None

    return dict(HStr=HStr, HInt=HInt, HFloat=HFloat, HList=HList, HDict=HDict,
                HTuple=HTuple, HSet=HSet, HBytes=HBytes, HKey=HKey, HTZ=HTZ,
                TDSub=TDSub, FixedTZ=FixedTZ)


INTS = [0, 1, -1, 15, 16, 60, 61, 127, 128, 255, 256, 16383, 16384, 20000, -20000,
        2**31 - 1, -2**31, 2**32, 2**53 + 1, 2**62, 2**63 - 1, -(2**63) + 1, -(2**63),
        2**63, 2**64 - 1, 2**64, -(2**64), 10**30]
FLOATS = [0.0, -0.0, 0.1, 2.5, -2.5, 1.005, 1e-7, 1e300, -1e300, 5e-324, 2.0**53,
          268435455.0, 268435455.5, 1e10, 123456.789012, math.inf, -math.inf, math.nan,
          -math.nan, 1.7976931348623157e308]
TEXTS = ["", "a", "abc", "é", "Zoné", "\u20ac" * 3, "\U0001F600", "\x00", "line\nbreak",
         "a" * 250, "a" * 251, "ab" * 300, "Zoné" * 80, "\ud800", "x\udcffy"]
BLOBS = [b"", b"\x00", b"abc", bytes(range(256)), b"\xff" * 300]
ZONES = ["UTC", "Europe/Paris", "America/New_York", "Asia/Kolkata", "Australia/Lord_Howe"]


def _zone(key):
    try:
        return zoneinfo.ZoneInfo(key)
    except Exception:
        return dt.timezone.utc


def make_datetime(src, H, state):
    base = [dt.datetime(2024, 1, 1, 12, 30), dt.datetime(1969, 12, 31, 23, 59, 59, 999999),
            dt.datetime(1970, 1, 1), dt.datetime(1, 1, 1), dt.datetime(9999, 12, 31, 23, 59),
            dt.datetime(2024, 6, 15, 12, 34, 56, 789012), dt.datetime(2300, 5, 5, 5, 5, 5, 5),
            dt.datetime(1900, 3, 1)][src.below(8)]
    k = src.below(9)
    if k == 0:
        tz = None
    elif k == 1:
        tz = dt.timezone.utc
    elif k == 2:
        tz = dt.timezone(dt.timedelta(minutes=src.below(2879) - 1439))
    elif k == 3:
        micro = src.below(2)
        # Offsets travel in whole seconds: a sub-second one does not round-trip.
        state.hostile = state.hostile or micro != 0
        tz = dt.timezone(dt.timedelta(seconds=src.below(86400) - 43200, microseconds=micro))
    elif k == 4:
        tz = _zone(src.pick(ZONES))
    elif k in (5, 6):
        state.hostile = True
        tz = H["HTZ"]()
    elif k == 7:
        tz = H["FixedTZ"](H["TDSub"](hours=src.below(5)))
    else:
        tz = H["FixedTZ"](dt.timedelta(hours=src.below(5)))
    try:
        return base.replace(tzinfo=tz, fold=src.below(2))
    except Exception:
        return base


def make_key(src, H, state, depth):
    k = src.below(10)
    if k == 0:
        return None
    if k == 1:
        return src.pick(INTS[:23])
    if k == 2:
        f = src.pick(FLOATS)
        return 0.0 if math.isnan(f) else f
    if k == 3:
        return src.pick(TEXTS[:13])
    if k == 4:
        return src.pick(BLOBS)
    if k == 5 and depth < 3:
        return tuple(make_key(src, H, state, depth + 1) for _ in range(src.below(4)))
    if k == 6:
        return make_datetime(src, H, state) if src.chance(2) else dt.datetime(2024, 1, 1)
    if k == 7 and src.chance(3):
        state.hostile = True
        return src.pick([H["HStr"]("key"), H["HInt"](5), H["HFloat"](2.5), H["HKey"]()])
    return src.pick([True, False, "abc", 20000, 2.5])


def make_value(src, H, state, depth=0):
    k = src.below(24) if depth < 8 and src.left() else src.below(10)
    if k == 0:
        return None
    if k == 1:
        return src.pick([True, False])
    if k in (2, 3):
        return src.pick(INTS)
    if k == 4:
        return src.pick(FLOATS)
    if k == 5:
        return src.pick(TEXTS)
    if k == 6:
        return src.pick(BLOBS)
    if k == 7:
        return make_datetime(src, H, state)
    if k == 8:
        return int.from_bytes(src.take(8), "little", signed=True)
    if k == 9:
        return struct.unpack("<d", src.take(8).ljust(8, b"\0"))[0]
    if k in (10, 11, 12):
        out = []
        state.containers.append(out)
        for _ in range(src.below(6)):
            out.append(make_value(src, H, state, depth + 1))
        return out
    if k == 13:
        return tuple(make_value(src, H, state, depth + 1) for _ in range(src.below(5)))
    if k in (14, 15):
        out = {}
        state.containers.append(out)
        for _ in range(src.below(5)):
            try:
                out[make_key(src, H, state, depth)] = make_value(src, H, state, depth + 1)
            except Exception:
                pass
        return out
    if k == 16:
        out = set()
        state.containers.append(out)
        for _ in range(src.below(5)):
            try:
                out.add(make_key(src, H, state, depth))
            except Exception:
                pass
        return out
    if k == 17:
        # Shared references and cycles.
        if state.containers:
            state.hostile = state.hostile or src.chance(2)
            return src.pick(state.containers)
        return []
    if k == 18:
        return src.take(src.below(40)).decode("utf-8", "replace")
    if k == 19:
        return src.take(src.below(40))
    # Hostile objects and types the encoder refuses.
    state.hostile = True
    kind = src.below(12)
    if kind == 0:
        return H["HStr"](src.pick(TEXTS))
    if kind == 1:
        return H["HInt"](src.pick(INTS[:23]))
    if kind == 2:
        return H["HFloat"](src.pick(FLOATS))
    if kind == 3:
        out = H["HList"]([make_value(src, H, state, depth + 1) for _ in range(src.below(4))])
        state.containers.append(out)
        return out
    if kind == 4:
        out = H["HDict"]({make_key(src, H, state, depth): make_value(src, H, state, depth + 1)
                          for _ in range(src.below(4))})
        state.containers.append(out)
        return out
    if kind == 5:
        return H["HTuple"](make_value(src, H, state, depth + 1) for _ in range(src.below(4)))
    if kind == 6:
        out = H["HSet"](make_key(src, H, state, depth) for _ in range(src.below(4)))
        state.containers.append(out)
        return out
    if kind == 7:
        return H["HBytes"](src.pick(BLOBS))
    if kind == 8:
        return src.pick([bytearray(b"ab"), memoryview(b"ab"), frozenset([1]), 1j,
                         dt.date(2024, 1, 1), dt.time(1), dt.timedelta(1), object(), range(3),
                         Boom()])
    if kind == 9:
        return {H["HKey"](): 1, H["HKey"](): 2}
    return make_datetime(src, H, state)


class Writer:
    """File-like object whose write() returns what the bytes decide and may
    run hostile code."""

    def __init__(self, src, state, text=False):
        self.src = src
        self.state = state
        self.chunks = []
        self.text = text
        self.plan = src.below(12)

    def write(self, chunk):
        src, plan = self.src, self.plan
        if plan in (0, 1, 2, 3, 4):
            self.chunks.append(chunk)
            return len(chunk)
        if plan == 5:
            k = src.below(12)
            if k == 0:
                raise Boom("write")
            if k == 1:
                self.state.mutate()
            if k == 2:
                # Part of the chunk; the rest must be offered again.
                n = (len(chunk) + 1) // 2
                self.chunks.append(chunk[:n])
                return n
            if k == 3:
                return None
            if k == 4:
                return len(chunk) + 1
            if k == 5:
                return -1
            if k == 6:
                return "3"
            if k == 7:
                return 2**70
            if k == 8:
                return 0
            if k == 9:
                return 2.0
            if k == 10:
                return True
            self.chunks.append(chunk)
            return len(chunk)
        if plan == 6:
            # Takes part of each chunk; the rest must be offered again. At
            # least an eighth, or a long stream would take millions of calls.
            n = src.below(len(chunk) + 1) if chunk else 0
            n = max(n, 1 + len(chunk) // 8) if chunk else 0
            self.chunks.append(chunk[:n])
            return n
        if plan == 7:
            self.state.mutate()
            self.chunks.append(chunk)
            return len(chunk)
        if plan == 8:
            raise src.pick([Boom("w"), OSError(28, "No space"), KeyboardInterrupt, MemoryError,
                            SystemExit])
        if plan == 9:
            self.chunks.append(chunk)
            return IntLike(len(chunk))
        self.chunks.append(chunk)
        return len(chunk)

    def flush(self):
        if self.plan == 10:
            raise Boom("flush")


class IntLike:
    def __init__(self, n):
        self.n = n

    def __index__(self):
        return self.n


class TextWriter(io.TextIOBase):
    def __init__(self):
        self.parts = []

    def write(self, s):
        assert type(s) is str
        self.parts.append(s)
        return len(s)


def _call(fn, *args):
    """Runs fn; ordinary exceptions from hostile input are fine. Returns
    (True, result) or (False, exception)."""
    try:
        return True, fn(*args)
    except (KeyboardInterrupt, SystemExit) as e:
        return False, e
    except AssertionError:
        raise
    except Exception as e:
        return False, e


def pack_input(data):
    """pack and packf over generated values, hostile ones included."""
    src = Source(data)
    state = State(src)
    H = hostile_classes(state)
    version = src.pick([1, 1, 1, 0, 255, 256, -1])
    max_depth = src.pick(DEPTHS)
    float_limit = src.pick(FLOAT_LIMITS)
    string_limit = src.pick(STRING_LIMITS)
    value = make_value(src, H, state)
    how = src.below(4)

    def armed(fn, *args):
        state.armed = True
        try:
            return _call(fn, *args)
        finally:
            state.armed = False

    args = (value, version, max_depth, float_limit, string_limit)
    if how == 3:
        writer = Writer(src, state)
        ok, result = armed(vantlo.packf, writer, *args)
        if ok and not state.hostile and writer.plan in (0, 1, 2, 3, 4):
            assert result is None
            assert b"".join(writer.chunks) == vantlo.pack(*args)
        elif ok and writer.plan not in (5, 8):
            # Whatever Python code did meanwhile, what was written is one
            # whole stream.
            check_written(b"".join(writer.chunks), version)
        return
    if how == 2 and not state.hostile:
        writer = TextWriter()
        ok, result = armed(vantlo.packf, writer, *args)
        if ok:
            text = "".join(writer.parts)
            assert text.encode("utf-8", "surrogatepass") == vantlo.pack(*args)
        return
    ok, stream = armed(vantlo.pack, *args)
    if not ok:
        return
    assert type(stream) is bytes and stream[0] == version
    if state.hostile:
        check_written(stream, version)
        return
    check_reads_back(stream, value)


def check_written(stream, version):
    """A stream the encoder produced decodes completely, even when Python code
    changed the value meanwhile (the decoded value may differ)."""
    assert stream[:1] == bytes([version]), stream[:8]
    outcome, detail, _ = decoder_outcome(stream, 1, 0)
    assert outcome != "fail", (detail, stream[:64])
    if outcome == "ok":
        assert detail == len(stream), (detail, len(stream))
    if len(stream) > 1 << 16:
        # The report of a long stream costs more than the rest of the input;
        # the other targets check the explainer.
        return
    lines = vantlo.explains(stream, 1, 0).split("\n")[:-1]
    assert lines[-1] == f"Parsing stopped at offset {len(stream)}", lines[-2:]


# ================================================================ target 3

class ChangingSink:
    """Receives explain()'s report and changes the file being read meanwhile."""

    def __init__(self, src, fd, text):
        self.src = src
        self.fd = fd
        self.text = text
        self.parts = []

    def write(self, chunk):
        self.parts.append(chunk)
        k = self.src.below(8)
        if k == 0:
            os.ftruncate(self.fd, self.src.below(64))
        elif k == 1:
            os.pwrite(self.fd, self.src.take(16) or b"\x0e\xff", self.src.below(64))
        elif k == 2:
            raise Boom("sink")
        elif k == 3:
            return 0
        return len(chunk)

    def flush(self):
        pass


_churn = None


def churned_file():
    """A file that a child process keeps truncating, extending and
    overwriting, a few thousand times a second, for as long as this process
    lives: the descriptor functions must cope with a file that changes while
    they read it, which no Python code can do during a call."""
    global _churn
    if _churn is None:
        folder = tempfile.mkdtemp(prefix="vantlo-fuzz-churn-")
        path = os.path.join(folder, "stream")
        with open(path, "wb") as f:
            f.write(b"\x01\x0e\xff\x3f" + bytes(8192))
        parent = os.getpid()
        pid = os.fork()
        if pid == 0:
            try:
                import random
                import shutil
                import time
                rng = random.Random(parent)
                fd = os.open(path, os.O_RDWR)
                while os.getppid() == parent:
                    if rng.random() < 0.5:
                        os.ftruncate(fd, rng.randrange(0, 16384))
                    else:
                        os.pwrite(fd, rng.randbytes(rng.randrange(1, 512)), rng.randrange(0, 16384))
                    time.sleep(0.0003)
                shutil.rmtree(folder, ignore_errors=True)
            finally:
                os._exit(0)
        _churn = path
    return _churn


def files_input(data):
    """unpackf, explain and checksum_file over files that change underneath,
    and over descriptors that cannot be read."""
    src = Source(data)
    mode = src.byte()
    max_depth = src.pick(DEPTHS)
    offset = src.pick([1, 1, 1, 0, 2, 5, 2**63 - 1])
    content = src.take(src.below(4096) if src.chance(2) else src.left())
    if mode % 16 == 15:
        fd = os.open(churned_file(), os.O_RDONLY)
        try:
            for _ in range(1 + src.below(4)):
                _call(vantlo.unpackf, fd, offset, max_depth)
                _call(vantlo.checksum_file, fd)
                _call(vantlo.explain, fd, io.BytesIO(), offset, max_depth)
        finally:
            os.close(fd)
        return
    with tempfile.TemporaryDirectory(prefix="vantlo-fuzz-") as tmp:
        path = os.path.join(tmp, "stream")
        with open(path, "wb") as f:
            f.write(content)
        kind = mode % 8
        if kind == 0:
            fd = os.open(path, os.O_WRONLY)
        elif kind == 1:
            fd = os.open(tmp, os.O_RDONLY)
        elif kind == 2:
            r, w = os.pipe()
            os.write(w, content[:4096])
            os.close(w)
            fd = r
        else:
            fd = os.open(path, os.O_RDWR)
        try:
            readable = kind >= 3
            if kind == 3:
                stable_checks(fd, content, offset, max_depth)
            # Changes between calls.
            if readable and src.chance(2):
                os.ftruncate(fd, src.below(len(content) + 8))
            elif readable and src.chance(2):
                os.pwrite(fd, src.take(32), src.below(len(content) + 8))
            ok, _ = _call(vantlo.checksum_file, fd)
            assert ok or not readable or isinstance(_, (OSError, ValueError, MemoryError)), repr(_)
            _call(vantlo.unpackf, fd, offset, max_depth)
            sink = ChangingSink(src, fd, text=False)
            _call(vantlo.explain, fd, sink, offset, max_depth)
            if kind in (0, 1, 2):
                ok, err = _call(vantlo.unpackf, fd, 1, 0)
                assert not ok and isinstance(err, OSError), repr(err)
        finally:
            os.close(fd)
        # A descriptor that is closed now.
        for fn, args in ((vantlo.unpackf, (fd, 1, 0)), (vantlo.checksum_file, (fd,))):
            ok, err = _call(fn, *args)
            assert not ok and isinstance(err, (OSError, ValueError)), repr(err)


def stable_checks(fd, content, offset, max_depth):
    """On a file nobody changes, the descriptor functions agree with their
    in-memory counterparts."""
    assert vantlo.checksum_file(fd) == zlib.adler32(content)
    try:
        want = ("ok", vantlo.unpack(content, offset, max_depth))
    except Exception as e:
        want = ("err", type(e), str(e))
    try:
        got = ("ok", vantlo.unpackf(fd, offset, max_depth))
    except Exception as e:
        got = ("err", type(e), str(e))
    try:
        assert typed(got) == typed(want), (got, want)
    except TooDeep:
        assert got[0] == want[0] == "ok" and got[1][1] == want[1][1], (got[:1], want[:1])
    sink = io.BytesIO()
    try:
        vantlo.explain(fd, sink, offset, max_depth)
    except ValueError:
        return  # offsets beyond what the argument conversion admits
    assert sink.getvalue().decode() == vantlo.explains(content, offset, max_depth)


TARGETS = {"decode": decode_input, "pack": pack_input, "files": files_input}


# ======================================== Python code at the calls' own points
# The targets below run Python code where a call itself lets it run: signal
# handlers at its signal checks, audit hooks of the zone lookups it makes.
# Both are steered deterministically: a signal is made pending by C code only
# (the interpreter would run its handler at the first Python code it reached),
# so that its handler runs at the call's next signal check.

SIGNAL = signal.SIGRTMAX - 1  # nothing else sends it
_on_signal = []  # what the handler does, for the call in progress only
_signal_set = False
_waits_at = []  # the instruction at which _call waits for the call


def _handler(signum, frame):
    if not _on_signal:
        return
    # Not in _call's own code around the call: a call that failed before its
    # first signal check leaves the signal pending, and the instrumentation's
    # calls there let the interpreter run the handler.
    if frame.f_code is _call.__code__ and frame.f_lasti not in _waits_at:
        return
    _on_signal[0]()


def with_signal(action, pending, fn, *args):
    """_call(fn, *args) with action() as the signal handler; with `pending`,
    the signal is pending from the call's start, so that the handler runs at
    its first signal check. From making the signal pending to disarming the
    handler only C code runs: starmap calls interrupt_main, fn, then clear.
    The handler does nothing outside the call."""
    global _signal_set
    if not _signal_set:
        signal.signal(SIGNAL, _handler)
        _signal_set = True
    _on_signal.append(action)
    # Where _call's frame waits, noted from inside the chain (by C code).
    note = map(_waits_at.append, map(operator.attrgetter("f_lasti"), map(sys._getframe, [0])))
    chain = [(_waits_at.clear,), (list, note), (fn, *args), (_on_signal.clear,)]
    if pending:
        chain.insert(2, (_thread.interrupt_main, SIGNAL))
    try:
        ok, results = _call(list, itertools.starmap(operator.call, chain))
    finally:
        _on_signal.clear()
    return (True, results[-2]) if ok else (False, results)


class TripZone(dt.tzinfo):
    """A zone whose utcoffset is C code through and through: on the calls
    the schedule says it makes the signal pending, and it always gives a zero
    offset. The handler then runs at the next signal check after (the
    module's, or the interpreter's own in timestamp()'s arithmetic), never in
    the zone. Without a key, a zone is asked twice per date-time packed
    (by timestamp(), then for the offset written)."""

    def __init__(self, schedule, key):
        zero = dt.timedelta(0)
        offsets = [map(operator.itemgetter(1),
                       zip(map(_thread.interrupt_main, [SIGNAL]), [zero])) if trip else [zero]
                   for trip in schedule]
        self.utcoffset = functools.partial(next, itertools.chain(*offsets, itertools.repeat(zero)))
        if key is not None:
            self.key = key


def check_str(s):
    """A str made by the module is a sound object: its flags and kind match
    its characters."""
    assert type(s) is str, type(s)
    b = s.encode("utf-8", "surrogatepass")
    # An ASCII str encodes to its own bytes, any other to bytes that are not
    # all ASCII: its flag agrees with its characters. Checked before anything
    # reads the characters, which a wrong flag would make crash.
    assert b.isascii() == s.isascii(), (b[:80], s.isascii())
    # Equal only when both are in canonical form (str equality compares kinds
    # first).
    assert b.decode("utf-8", "surrogatepass") == s, s[:80]
    sorted(s[:1 << 16])  # a report may be long


def check_sound(value):
    """Every str in a value the module made is sound: the texts, the keys,
    the zone keys."""
    stack = [value]
    while stack:
        v = stack.pop()
        t = type(v)
        if t is str:
            check_str(v)
        elif t in (list, tuple, set, frozenset):
            stack.extend(v)
        elif t is dict:
            stack.extend(v.keys())
            stack.extend(v.values())
        elif t is dt.datetime and v.tzinfo is not None:
            key = getattr(v.tzinfo, "key", None)
            if key is not None:
                check_str(key)
            str(v)


# ================================================================ target 4
# Signal handlers that change what is being packed.

SIZES = [0, 1, 3, 100, 1000, 65535, 65536, 65537, 70000, 100000]


def unique_items(src, n):
    """n new objects that only the container made of them will hold: freeing
    the container frees them. Made by C code (the targets are instrumented)."""
    k = src.below(8)
    base = src.below(2**40)
    if k == 0:
        return list(map(str, range(base, base + n)))
    if k == 1:
        return list(map("Zoné-{}".format, range(n)))
    if k == 2:
        return list(map(float, range(base, base + n)))
    if k == 3:
        return list(range(2**40 + base, 2**40 + base + n))
    if k == 4:
        return list(map(list, zip(map(str, range(n)))))
    if k == 5:
        return list(map(dict.fromkeys, zip(map(str, range(n)))))
    if k == 6:
        return list(map(str.encode, map(str, range(base, base + n))))
    return list(map(tuple, zip(map(float, range(n)))))


def long_text(src):
    """A str over 16 MiB: compressed in pieces with a signal check between
    them. Made rarely, it is slow."""
    pattern = src.pick(["ab", "é", "abcdefgh" * 7, "\U0001F600x"])
    return pattern * ((17 << 20) // len(pattern.encode("utf-8", "surrogatepass")) + 1)


class Changes:
    """The signal handler's doings: changes the containers being packed,
    frees what they alone hold, adds zones that make the signal pending
    again, or raises."""

    def __init__(self, src, state):
        self.src = src
        self.state = state
        self.raised = None
        self.calls = 0

    def __call__(self):
        src, containers = self.src, self.state.containers
        self.calls += 1
        # A bounded number of runs: each may add zones that trip again.
        if self.calls > 24 or not containers:
            return
        long_text = getattr(self.state, "long_text", None)
        if long_text is not None and src.chance(2):
            # Frees the text, most likely while it is compressed.
            long_text.clear()
            return
        for _ in range(1 + src.below(3)):
            c = containers[src.below(len(containers))]
            k = src.below(16)
            if k == 15:
                self.raised = src.pick([KeyboardInterrupt(), MemoryError(), Boom("handler"),
                                        SystemExit()])
                raise self.raised
            if k == 14:
                gc.collect(0)  # finalizers, mid-call
                continue
            try:
                if isinstance(c, list):
                    self.change_list(c, k)
                elif isinstance(c, dict):
                    self.change_dict(c, k)
                elif isinstance(c, set):
                    self.change_set(c, k)
            except (KeyboardInterrupt, SystemExit, MemoryError):
                raise
            except Exception:
                pass

    def change_list(self, c, k):
        src = self.src
        n = len(c)
        if k < 4:
            c.clear()
        elif k == 4:
            del c[src.below(n + 1):]
        elif k == 5:
            c[:] = unique_items(src, src.pick(SIZES[:8]))
        elif k == 6 and n:
            i = src.below(n)
            c[i:i + src.below(1000) + 1] = unique_items(src, src.below(4))
        elif k == 7:
            c.extend(unique_items(src, src.pick(SIZES[:7])))
        elif k == 8:
            c.insert(src.below(n + 1), trip_datetime(self.src))
        elif k == 9:
            c.reverse()
        else:
            c.pop() if n else c.append(None)

    def change_dict(self, c, k):
        src = self.src
        if k < 4:
            c.clear()
        elif k < 6 and c:
            c.popitem()
        elif k == 6 and c:
            # New values for the old keys: the old values are freed.
            c.update(zip(list(c), unique_items(src, len(c))))
        elif k == 7:
            # Grows the table: moved while it is walked.
            c.update(zip(unique_items(src, src.pick(SIZES[:7])), itertools.repeat(None)))
        elif k == 8 and c:
            del c[next(iter(c))]
        elif k == 9:
            c[trip_datetime(src)] = None

    def change_set(self, c, k):
        src = self.src
        if k < 6:
            c.clear()
        elif k < 8 and c:
            c.pop()
        else:
            c.update(unique_items(src, src.pick(SIZES[:7])) if src.chance(2) else ())


def trip_datetime(src):
    key = src.pick([None, None, "UTC", "Europe/Paris"])
    schedule = [src.chance(2) for _ in range(1 + src.below(4))]
    return dt.datetime(2024, 1, 1, 12, src.below(60), tzinfo=TripZone(schedule, key))


def make_part(src, H, state):
    """A part of the value packed while the handler runs: large containers of
    objects they alone hold, zones that make the signal pending, ordinary
    values."""
    k = src.below(12)
    if k < 4:
        out = unique_items(src, src.pick(SIZES))
        for _ in range(src.below(3)):
            out.insert(src.below(len(out) + 1), trip_datetime(src))
        state.containers.append(out)
        return out
    if k < 6:
        n = src.pick(SIZES)
        values = unique_items(src, n)
        keys = list(map(str, range(n))) if src.chance(2) else list(range(2**40, 2**40 + n))
        out = dict(zip(keys, values))
        state.containers.append(out)
        return out
    if k == 6:
        out = set(map(str, range(src.pick(SIZES))))
        state.containers.append(out)
        return out
    if k == 7:
        return trip_datetime(src)
    if k == 8:
        # One element many times over: the container is not what holds it.
        out = [make_value(src, H, state, 6)] * src.pick(SIZES)
        state.containers.append(out)
        return out
    if k == 9 and src.chance(16):
        # Its container is all that holds it while it is compressed.
        text = long_text(src)
        out = {text: unique_items(src, 10)} if src.chance(2) else [text, "x"]
        del text
        state.containers.append(out)
        state.long_text = out
        return out
    return make_value(src, H, state, 4)


def interrupt_input(data):
    """pack and packf while a signal handler changes the value at the calls'
    signal checks."""
    src = Source(data)
    state = State(src)
    H = hostile_classes(state)
    max_depth = src.pick(DEPTHS)
    float_limit = src.pick(FLOAT_LIMITS)
    shape = src.below(4)
    parts = [make_part(src, H, state) for _ in range(1 + src.below(4))]
    # Compression of a long text is what lets a handler run inside it.
    limits = [20, 100, 0] if hasattr(state, "long_text") else [0, 20, 100, 2**31 - 1]
    string_limit = src.pick(limits)
    if shape == 0:
        value = parts
        state.containers.append(value)
    elif shape == 1:
        value = tuple(parts)
    elif shape == 2:
        value = {i: p for i, p in enumerate(parts)}
        state.containers.append(value)
    else:
        value = parts[0]
    del parts
    changes = Changes(src, state)
    pending = src.below(4) != 0
    how = src.below(3)
    args = (value, 1, max_depth, float_limit, string_limit)
    del value
    state.armed = True
    try:
        if how == 0:
            ok, result = with_signal(changes, pending, vantlo.pack, *args)
            stream = result if ok else None
        else:
            sink = io.BytesIO() if how == 1 else Writer(src, state)
            ok, result = with_signal(changes, pending, vantlo.packf, sink, *args)
            stream = None
            if ok and how == 1:
                stream = sink.getvalue()
            elif ok and sink.plan not in (5, 8):
                stream = b"".join(sink.chunks)
    finally:
        state.armed = False
    if changes.raised is not None and isinstance(changes.raised, (KeyboardInterrupt, SystemExit,
                                                                  MemoryError)):
        # An interrupt from the handler is never lost.
        assert not ok and result is changes.raised, (ok, result)
        return
    if stream is not None:
        # Whatever the handler did, the stream is whole.
        check_written(stream, 1)


# ================================================================ target 5
# Buffers changed by Python code while unpack and explains read them: by an
# audit hook when a zone lookup opens the zone's file, by a signal handler at
# a signal check.

_on_audit = []  # what the audit hook does, for the call in progress only
_audit_set = False


def _audit(event, args):
    if _on_audit and event == "open":
        _on_audit[0]()


def with_hooks(action, audit, pending, fn, *args):
    """with_signal, with the audit hook doing action() too when `audit`. An
    audit hook cannot be removed: one is added per process, and does nothing
    outside a call."""
    global _audit_set
    if not _audit_set:
        sys.addaudithook(_audit)
        _audit_set = True
    if audit:
        # The next lookup of every zone opens its file again.
        zoneinfo.ZoneInfo.clear_cache()
        _on_audit.append(action)
    try:
        return with_signal(action, pending, fn, *args)
    finally:
        _on_audit.clear()


_mapped = None


def mapped_file(data):
    """A file holding data, mapped twice: read-only (the buffer passed) and
    writable (through which Python code changes it)."""
    global _mapped
    if _mapped is None:
        _mapped = tempfile.TemporaryFile()
    f = _mapped
    f.truncate(0)
    f.seek(0)
    f.write(data)
    f.flush()
    return (mmap.mmap(f.fileno(), len(data), access=mmap.ACCESS_READ),
            mmap.mmap(f.fileno(), len(data), access=mmap.ACCESS_WRITE))


BAD_BYTES = [bytes(range(192, 256)), b"\xc0\x80" * 8, b"\xed\xa0\x80" * 8, b"\xff" * 16,
             b"\x80" * 16, bytes(16), b"\xf4\x90\x80\x80" * 4, "é€\U0001F600".encode() * 3]


class Overwrite:
    """Changes the bytes underneath a call: the audit hook's or the signal
    handler's doings."""

    def __init__(self, src, write, n):
        self.src = src
        self.write = write  # write(at, bytes), or None for bytes that cannot change
        self.n = n
        self.calls = 0
        self.raised = None

    def __call__(self):
        src = self.src
        self.calls += 1
        if self.calls > 8:
            return
        k = src.below(16)
        if k == 15:
            self.raised = src.pick([KeyboardInterrupt(), Boom("hook")])
            raise self.raised
        if self.write is None or not self.n:
            return
        for _ in range(1 + src.below(3)):
            new = src.pick(BAD_BYTES) if k < 10 else src.take(1 + src.below(16))
            new = new[:1 + src.below(len(new))] if src.chance(2) else new
            at = src.below(self.n)
            self.write(at, new[:self.n - at])


def string_stream(src):
    """A stream mostly of texts (ASCII and not, cached, compressed), zones
    that are looked up, and enough elements for signal checks."""
    parts = []
    for _ in range(1 + src.below(6)):
        k = src.below(9)
        if k == 0:
            parts.append(dt.datetime(2020, 1, 1, tzinfo=_zone(src.pick(ZONES[1:]))))
        elif k == 1:
            parts.append("a" * src.pick([1, 15, 16, 64, 250, 251, 300, 5000]))
        elif k == 2:
            parts.append(src.pick(TEXTS[3:13]) * (1 + src.below(100)))
        elif k == 3:
            # Enough elements for the walk and the conversion to check signals.
            parts.append([0] * src.pick([70000, 140000]))
        elif k == 4:
            parts.append({"key-" * (1 + src.below(40)): "value", "k2": ["x" * 20] * 3})
        elif k == 5:
            parts.append([src.pick(TEXTS[:13])] * src.below(6))
        elif k == 6:
            parts.append(src.take(src.below(64)).decode("utf-8", "replace"))
        elif k == 7:
            parts.append(src.take(src.below(32)))
        else:
            parts.append((src.pick(TEXTS[:13]), dt.datetime(1999, 12, 31, tzinfo=_zone("Asia/Tokyo"))))
    value = parts if src.chance(2) else tuple(parts)
    return vantlo.pack(value, 1, 0, src.pick(FLOAT_LIMITS), src.pick([0, 0, 20, 100]))


def buffers_input(data):
    """unpack and explains over buffers of mutable memory that Python code
    changes during the call (read-only views included); a call ends with an
    exception or a sound value."""
    src = Source(data)
    mode = src.byte()
    max_depth = src.pick(DEPTHS)
    offset = src.pick([1, 1, 1, 0, 2])
    fn = vantlo.unpack if src.chance(2) else vantlo.explains
    audit = src.below(4) != 0
    pending = src.chance(2)
    if mode & 1:
        # Any bytes; what follows them steers the changes.
        stream = src.take(int.from_bytes(src.take(2), "little"))
    else:
        stream = string_stream(src)
    kind = mode // 2 % 10
    holder, write, view, maps = None, None, stream, ()
    shift = 0
    if kind in (1, 2, 3, 9):
        holder = bytearray(stream)
        if kind == 9:
            # A view that starts inside its object.
            shift = 2
            holder[:0] = bytes(shift)
            view = memoryview(holder)[shift:].toreadonly()
        else:
            view = holder if kind == 1 else memoryview(holder)
            if kind == 3:
                view = view.toreadonly()
    elif kind in (4, 5):
        holder = array.array("B", stream)
        view = memoryview(holder).toreadonly() if kind == 4 else holder
    elif kind in (6, 7, 8) and stream:
        ro, rw = maps = mapped_file(stream)
        view = ro if kind == 6 else memoryview(ro) if kind == 7 else rw
        holder = rw
    if holder is not None:
        if isinstance(holder, array.array):
            def write(at, new):
                holder[shift + at:shift + at + len(new)] = array.array("B", new)
        else:
            def write(at, new):
                holder[shift + at:shift + at + len(new)] = new
    change = Overwrite(src, write, len(stream))
    try:
        ok, result = with_hooks(change, audit, pending, fn, view, offset, max_depth)
        if isinstance(change.raised, KeyboardInterrupt):
            assert not ok and result is change.raised, (ok, result)
        if not ok:
            return
        if fn is vantlo.explains:
            assert type(result) is str and result.endswith("\n"), result[-200:]
            check_str(result)
        else:
            value, end = result
            assert offset < end <= len(stream), (offset, end, len(stream))
            check_sound(value)
    finally:
        if isinstance(view, memoryview):
            view.release()
        for m in maps:
            # Fails while the call still holds the buffer.
            m.close()


# ================================================================ target 6
# Zones without keys or with odd ones, and offsets beyond 32 bits.

OFFSETS = [0, 1, -1, 3600, -3600, 86399, -86399, 86400, -86400, 2**31 - 1, -(2**31), 2**31,
           2**32 - 1, 2**32, 2**32 + 3600, -(2**32) - 3600, 2**32 - 3600, 2**40, 2**53 + 1,
           2**63 - 1, -(2**63) + 1]
TIMESTAMPS = [1.6e9, 0.0, -1.0, 1e-6, 1.5, 253402300799.0, -62135596800.0, 2.0**33 + 0.5,
              1e18, -1e18, math.inf, math.nan]
EPOCH = dt.datetime(1970, 1, 1, tzinfo=dt.timezone.utc)


def int_bytes(n):
    """An integer as the stream carries it, beyond what the encoder writes
    too."""
    if -(2**63) < n < 2**63:
        return vantlo.pack(n, 1, 0, 0.0, 0)[1:]
    return b"\x0a" + vantlo.encode_varint(n)


def offset_input(src):
    """Date-times at offsets near and beyond 32 bits: read at exactly the
    written offset, or refused with ValueError."""
    items = []
    for _ in range(1 + src.below(3)):
        off = src.pick(OFFSETS) if src.below(4) else int.from_bytes(src.take(8), "little", signed=True)
        off = -off if src.chance(8) else off
        if not -(2**63) < off < 2**64:
            off = 0
        ts = src.pick(TIMESTAMPS) if src.below(4) else struct.unpack("<d", src.take(8).ljust(8, b"\0"))[0]
        if src.chance(2):
            ts_bytes = b"\x0c" + struct.pack(">d", ts)
        else:
            ts_bytes = vantlo.pack(ts, 1, 0, 268435455.0, 0)[1:]
        items.append((ts, off, b"\x1c" + ts_bytes + int_bytes(off)))
    body = b"".join(i[2] for i in items)
    if len(items) == 1 and src.chance(2):
        stream = b"\x01" + body
    else:
        stream = b"\x01\x0e" + vantlo.encode_varint(len(items)) + body
    check_agreement(stream, 1, 0)
    for ts, off, item in items:
        if abs(off) >= 86400 and -62135510400.0 < ts < 253402214400.0:
            # An offset of a day or more, at a time a day inside the range,
            # is refused as such.
            try:
                vantlo.unpack(b"\x01" + item, 1, 0)
                raise AssertionError(("read", off, ts))
            except ValueError:
                pass
    try:
        value, end = vantlo.unpack(stream, 1, 0)
    except (ValueError, OverflowError, OSError):
        # Out of range (OSError: beyond what the platform's gmtime takes).
        return
    got = value if isinstance(value, list) else [value]
    for (ts, off, _), when in zip(items, got):
        assert type(when) is dt.datetime, when
        got = when.utcoffset()
        assert got is not None and got // dt.timedelta(seconds=1) == off, (off, got, ts)
        seconds = (when - EPOCH).total_seconds()
        assert abs(seconds - ts) <= max(1e-6, abs(ts) * 1e-15), (ts, when)


class StrKey(str):
    """A zone key that is a str subclass with code of its own."""

    def __str__(self):
        return "Europe/Paris"

    def __hash__(self):
        return 7


class Keyed(dt.tzinfo):
    """A zone with a fixed offset and whatever key it is given."""

    def __init__(self, offset, key):
        self.offset = offset
        self.key = key

    def utcoffset(self, when):
        return self.offset

    def dst(self, when):
        return None


class KeyRaises(Keyed):
    @property
    def key(self):
        raise self.offset and Boom("key") or AttributeError("key")

    @key.setter
    def key(self, value):
        pass


def zone_file(key):
    for folder in zoneinfo.TZPATH:
        path = os.path.join(folder, key)
        if os.path.isfile(path):
            return path
    return None


def odd_zone(src):
    """A zone and its key: None for a zone without one."""
    k = src.below(10)
    key = src.pick(ZONES[1:])
    path = zone_file(key)
    if k < 3 and path:
        with open(path, "rb") as f:
            if k == 0:
                return zoneinfo.ZoneInfo.from_file(f), None
            return zoneinfo.ZoneInfo.from_file(f, key=src.pick(ZONES)), "file"
    if k == 3:
        return zoneinfo.ZoneInfo.no_cache(key), key
    offset = dt.timedelta(minutes=src.below(2879) - 1439)
    if k == 4:
        return Keyed(offset, None), None
    if k == 5:
        return Keyed(offset, src.pick([42, 2.5, b"UTC", StrKey("Asia/Tokyo"), ["UTC"]])), "odd"
    if k == 6:
        return Keyed(offset, src.pick(["", "None", "Not/AZone", "\udcff", "a" * 300, "UTC"])), "odd"
    if k == 7:
        return KeyRaises(offset, None), "odd"
    if k == 8:
        return dt.timezone(offset, src.pick(["name", "Europe/Paris"])), None
    return _zone(key), key


def zones_input(data):
    """pack of date-times in zones without keys, with keys that are not str,
    str subclasses or no zone's; the decoder's offsets beyond 32 bits."""
    src = Source(data)
    if src.chance(2):
        offset_input(src)
        return
    base = dt.datetime(src.pick([1900, 1970, 2000, 2024, 2037, 2100]), 1 + src.below(12),
                       1 + src.below(28), src.below(24), src.below(60), src.below(60),
                       src.below(2) * 123456, fold=src.below(2))
    zones = [odd_zone(src) for _ in range(1 + src.below(3))]
    values = [base.replace(tzinfo=tz) for tz, _ in zones]
    value = values if len(values) > 1 or src.chance(2) else values[0]
    ok, stream = _call(vantlo.pack, value, 1, 0, src.pick(FLOAT_LIMITS), src.pick([0, 20]))
    if not ok:
        return
    check_written(stream, 1)
    try:
        back, _ = vantlo.unpack(stream, 1, 0)
    except (zoneinfo.ZoneInfoNotFoundError, ValueError):
        # A key that names no zone, or is no zone key at all (some odd keys).
        assert any(kind in ("file", "odd") for _, kind in zones), (zones, stream)
        return
    back = back if isinstance(back, list) else [back]
    for (tz, kind), was, got in zip(zones, values, back):
        # The same instant (== says no across zones at an ambiguous time).
        assert got - was == dt.timedelta(0), (was, got, kind)
        if kind is None:
            # Without a key, a zone is written by its offset.
            assert type(got.tzinfo) is dt.timezone, (was, got, tz)
            assert got.utcoffset() == was.utcoffset(), (was, got, tz)
        elif kind in ZONES:
            assert getattr(got.tzinfo, "key", None) == kind, (was, got)


TARGETS.update({"interrupt": interrupt_input, "buffers": buffers_input, "zones": zones_input})
