"""Hostile values, streams, callbacks and threads: every call ends in a
clean result or exception, never a crash, a wrong stream or a lost error."""

import _thread
import datetime as dt
import gc
import io
import itertools
import operator
import os
import signal
import subprocess
import sys
import textwrap
import zlib
import zoneinfo

import pytest

import vantlo
from helpers import pack, packf, uleb, unpack, unpack_error


def run_python(code, timeout=120, env=None):
    """Runs code in a fresh interpreter; a crash shows as a negative code."""
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        timeout=timeout,
        env=env,
    )


# Set by scripts/sanitize: the module and the interpreter's allocations run
# under AddressSanitizer.
SANITIZED = bool(os.environ.get("VANTLO_SANITIZE"))


# --- Python code called back at depth, in threads with small stacks ---------

SMALL_STACK_SCRIPT = """
import datetime as dt, io, os, sys, tempfile, threading, zoneinfo
import vantlo

def lookup():
    # Real work for the stack: the zone database, imports, file access.
    try:
        zoneinfo.ZoneInfo.no_cache("No/Such_Zone")
    except zoneinfo.ZoneInfoNotFoundError:
        pass

class TZ(dt.tzinfo):
    def utcoffset(self, d):
        lookup()
        return dt.timedelta(0)

class Writer(io.RawIOBase):
    def writable(self):
        return True
    def write(self, b):
        lookup()
        return len(b)

key = b"No/Such_Zone"
def stream(depth):
    return b"\\x01" + b"\\x51" * depth + b"\\x1d\\x03\\x0d" + bytes([len(key)]) + key

def long_stream(depth, count):
    # Too many values for the decoder to keep their nodes: it builds the
    # objects on a second walk (past 64 KiB, keeping none on the first).
    return (b"\\x01" + b"\\x51" * depth + b"\\x0e" + vantlo.encode_varint(count)
            + b"\\x00" * (count - 1) + b"\\x1d\\x03\\x0d" + bytes([len(key)]) + key)

def nested(depth, leaf):
    for _ in range(depth):
        leaf = [leaf]
    return leaf

def explain_file(data):
    with tempfile.TemporaryFile() as f:
        f.write(data)
        f.flush()
        vantlo.explain(f.fileno(), Writer(), 1, 0)

DEPTHS = (0, 3, 10, 30, 100, 200, 500, 2000)
# Made and released on the main thread: CPython 3.13 releases nested lists by
# plain recursion to far greater depths than 3.12 did, which a 64 KiB stack
# cannot hold at 2000 levels, whoever made the lists.
VALUES = {d: (nested(d, dt.datetime(2020, 1, 1, tzinfo=TZ())), nested(d, "x" * 20000))
          for d in DEPTHS}

CALLS = {
    "unpack": lambda d: vantlo.unpack(stream(d), 1, 0),
    "unpack long": lambda d: vantlo.unpack(long_stream(d, 20000), 1, 0),
    "unpack longer": lambda d: vantlo.unpack(long_stream(d, 100000), 1, 0),
    "explains": lambda d: vantlo.explains(stream(d), 1, 0),
    "explain": lambda d: explain_file(stream(d)),
    "pack": lambda d: vantlo.pack(VALUES[d][0], 1, 0, 0.0, 0),
    "packf": lambda d: vantlo.packf(Writer(), VALUES[d][1], 1, 0, 0.0, 0),
}

outcomes = []
def run():
    for name, call in CALLS.items():
        for depth in DEPTHS:
            try:
                call(depth)
                outcomes.append((name, depth, "ok"))
            except Exception as e:
                outcomes.append((name, depth, type(e).__name__ + ": " + str(e)[:60]))

threading.stack_size(int(sys.argv[1]))
t = threading.Thread(target=run)
t.start()
t.join()
for o in outcomes:
    print(*o, sep="|")
"""


@pytest.mark.parametrize("stack_kib", [64, 96, 256])
def test_callbacks_at_depth_in_small_stack_threads(tmp_path, stack_kib):
    script = tmp_path / "small_stack.py"
    script.write_text(SMALL_STACK_SCRIPT)
    r = subprocess.run(
        [sys.executable, str(script), str(stack_kib * 1024)],
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert r.returncode == 0, r.stderr
    outcomes = [line.split("|") for line in r.stdout.splitlines()]
    assert len(outcomes) == 7 * 8
    for name, depth, result in outcomes:
        allowed = ["Depth exceeded maximum", "[DEPTH] Nesting depth"]
        if name.startswith("unpack"):
            allowed.append("ZoneInfoNotFoundError")
        assert result == "ok" or any(a in result for a in allowed), (name, depth, result)
        # A value at the top still reaches the Python code it calls (deeper
        # ones may not in an instrumented build, whose frames are larger).
        if int(depth) == 0:
            assert "DEPTH" not in result and "Depth" not in result, (name, depth, result)


# --- Values changed by Python code during the call ---------------------------


def test_set_with_members_swapped_during_pack_fails():
    s = set()

    class TZ(dt.tzinfo):
        armed = False

        def utcoffset(self, d):
            if TZ.armed:
                TZ.armed = False
                s.discard(7)
                s.add(0)
            return dt.timedelta(0)

    s.update({1, dt.datetime(2020, 1, 1, tzinfo=TZ()), 7})
    TZ.armed = True
    with pytest.raises(RuntimeError, match="Set changed size during iteration"):
        pack(s)


def test_set_growing_during_packf_fails(fake_file):
    s = {"x" * 5000 + str(i) for i in range(5)}

    def take(data, n):
        s.add(n)
        return len(data)

    with pytest.raises(RuntimeError):
        packf(fake_file(take), [s])


# --- Errors from Python code are passed on, never lost -----------------------


class BadHash(str):
    def __hash__(self):
        raise ArithmeticError("no hash")


class KeyedZone(dt.tzinfo):
    def __init__(self, key):
        self._key = key

    @property
    def key(self):
        return self._key

    def utcoffset(self, d):
        return dt.timedelta(0)


class StrGivesBadHash:
    def __str__(self):
        # Made at run time, so that it carries no hash yet.
        return BadHash("".join(["Europe/", "Paris"]))


@pytest.mark.parametrize("then", [[], [1], ["Europe/Paris", 2.5]])
def test_zone_key_str_subclass_is_hashed_as_text(then):
    when = dt.datetime(2020, 1, 1)
    value = [when.replace(tzinfo=KeyedZone(StrGivesBadHash())), *then]
    plain = [when.replace(tzinfo=KeyedZone("Europe/Paris")), *then]
    assert pack(value) == pack(plain)
    assert unpack(pack(value))[0].tzinfo == zoneinfo.ZoneInfo("Europe/Paris")


class Interrupting(dt.tzinfo):
    """A zone whose `key` is interrupted instead of missing."""

    def __init__(self, exc):
        self.exc = exc

    @property
    def key(self):
        raise self.exc

    def utcoffset(self, d):
        return dt.timedelta(0)


@pytest.mark.parametrize("exc", [KeyboardInterrupt, MemoryError])
def test_fatal_exception_while_reading_zone_key_passes(exc):
    with pytest.raises(exc):
        pack(dt.datetime(2020, 1, 1, tzinfo=Interrupting(exc)))


def test_missing_zone_key_still_falls_back_to_offset():
    v = dt.datetime(2020, 1, 1, tzinfo=Interrupting(LookupError))
    assert unpack(pack(v)) == v


# --- Date-times that could not be read back -----------------------------------

UTC = dt.timezone.utc


@pytest.mark.parametrize(
    "value",
    [
        dt.datetime.max.replace(tzinfo=UTC),
        dt.datetime.max.replace(tzinfo=zoneinfo.ZoneInfo("UTC")),
        dt.datetime(9999, 12, 31, 23, tzinfo=zoneinfo.ZoneInfo("America/New_York")),
        dt.datetime(9999, 12, 31, 23, 59, 59, 999999, tzinfo=dt.timezone(dt.timedelta(hours=-3))),
    ],
)
def test_date_time_that_cannot_be_read_back_is_refused(value, fake_file):
    with pytest.raises(ValueError, match="cannot be read back"):
        pack({"expires": value})
    f = fake_file()
    with pytest.raises(ValueError, match="cannot be read back"):
        packf(f, value)
    # The version byte alone: nothing of the date-time was written.
    assert b"".join(f.writes) == b"\x01"


@pytest.mark.parametrize(
    "value",
    [
        dt.datetime.min.replace(tzinfo=UTC),
        dt.datetime(9999, 12, 31, tzinfo=UTC),
        dt.datetime(9999, 12, 30, 12, tzinfo=zoneinfo.ZoneInfo("Pacific/Kiritimati")),
        dt.datetime(1, 1, 2, tzinfo=dt.timezone(dt.timedelta(hours=5))),
    ],
)
def test_date_times_at_the_edges_that_read_back(value):
    back = unpack(pack(value))
    assert back == value


# --- Bounded work on hostile input ---------------------------------------------


def self_containing(kind, leaf):
    if kind == "list":
        v = [leaf]
        v.append(v)
    elif kind == "dict":
        v = {"leaf": leaf}
        v["self"] = v
    elif kind == "list-tuple":
        inner = [leaf]
        v = (inner,)
        inner.append(v)
    else:  # a cycle three containers long, entered through a plain list
        a, b, c = [leaf], {"x": leaf}, [leaf]
        a.append(b)
        b["c"] = c
        c.append(a)
        v = [[[a]]]
    return v


@pytest.mark.parametrize("kind", ["list", "dict", "list-tuple", "three"])
def test_self_containing_value_stops_early(kind, fake_file):
    value = self_containing(kind, "x" * 100_000)
    with pytest.raises(ValueError, match="^Depth exceeded maximum$"):
        pack(value)
    f = fake_file()
    with pytest.raises(ValueError, match="^Depth exceeded maximum$"):
        packf(f, value)
    # A few levels of the leaf, not one per level up to the stack's end.
    assert sum(len(w) for w in f.writes) < 5_000_000


def test_shared_containers_and_deep_nesting_are_not_cycles(typed):
    shared = [1, 2]
    deep = shared
    for _ in range(40):
        deep = [deep, shared]
    value = [deep] * 3
    assert typed(unpack(pack(value))) == typed(value)
    chain = None
    # An instrumented build's frames are several times larger: it reaches
    # some 4,800 levels in an 8 MiB stack.
    for _ in range(3000 if SANITIZED else 5000):
        chain = [chain]
    stream = pack(chain)
    assert pack(unpack(stream)) == stream


def compressed_string(n):
    comp = zlib.compress(b"a" * n, 9)
    return b"\x28" + uleb(len(comp)) + comp


@pytest.mark.parametrize("length", [256, 10**7])
def test_long_zone_key_fails_short(length):
    stream = b"\x01\x1d\x03" + compressed_string(length)
    exc = unpack_error(stream, zoneinfo.ZoneInfoNotFoundError)
    assert len(str(exc)) < 200
    assert str(length) in str(exc)


# A zone that does not exist fails the conversion after the containers
# around it have been partly filled.
BAD_ZONE = b"\x1d\x03\x2fNowhere"


# 2,000 floats are built from the nodes kept while checking; 30,000 make a
# stream long enough to be built by a second walk.
@pytest.mark.parametrize("count", [2000, 30000], ids=["from-kept-nodes", "second-walk"])
@pytest.mark.parametrize("shape", ["flat", "nested", "after a full list", "in a dict",
                                   "in a tuple", "in a set"])
def test_failed_conversion_releases_what_it_made(shape, count):
    import tracemalloc

    floats = [i + 0.5 for i in range(count)]
    marker = "MARKER-MARKER"
    value = {
        "flat": floats + [marker],
        "nested": [[floats + [marker]]],
        "after a full list": [floats, [1.25, marker]],
        "in a dict": {"a": floats, "b": [marker, 1.5]},
        "in a tuple": [tuple(floats) + (marker,)],
        "in a set": [set(floats) | {marker}],
    }[shape]
    stream = pack(value).replace(pack(marker)[1:], BAD_ZONE)

    def fail_many(n):
        for _ in range(n):
            with pytest.raises(zoneinfo.ZoneInfoNotFoundError):
                vantlo.unpack(stream, 1, 0)

    fail_many(3)
    tracemalloc.start()
    try:
        fail_many(3)
        before = tracemalloc.get_traced_memory()[0]
        fail_many(50)
        grown = tracemalloc.get_traced_memory()[0] - before
    finally:
        tracemalloc.stop()
    # A leaked container of these floats would hold 2000 * 32 bytes or more
    # per call.
    assert grown < 20_000


# How each container is made from its items, and how the hook below knows
# one being filled: a sequence has its length from the start, a dict gains
# its pairs one by one.
CONTAINERS_BEING_BUILT = {
    "list": ("list(items)", "len(o) == len(value) and o[0] == 0.25"),
    "tuple": ("tuple(items)", "len(o) == len(value) and o[0] == 0.25"),
    "dict": ("{f'k{i}': x for i, x in enumerate(items)}", "o.get('k0') == 0.25"),
}


@pytest.mark.parametrize("pad", [0, 5000], ids=["from-kept-nodes", "second-walk"])
@pytest.mark.parametrize("kind", CONTAINERS_BEING_BUILT)
def test_containers_being_built_are_out_of_reach_of_python_code(kind, pad):
    # The first lookup of a zone opens its file, which runs audit hooks: a
    # hook that looks through the collector's objects must not find the
    # container around the date-time while it is being filled.
    make, being_built = CONTAINERS_BEING_BUILT[kind]
    r = run_python(f"""
        import datetime as dt, gc, sys, zoneinfo
        import vantlo
        seen = []
        def hook(event, args):
            if event == "open" and not seen:
                seen.append(0)
                for o in gc.get_objects():
                    if (type(o) is {kind} and o is not value and o is not items
                            and {being_built}):
                        seen.append(o.copy() if {kind} is dict else o[:])
        items = ([0.25, 0.5] + [None] * {pad}
                 + [dt.datetime(2024, 1, 1, tzinfo=zoneinfo.ZoneInfo("Europe/Paris"))])
        value = {make}
        stream = vantlo.pack(value, 1, 0, 0.0, 0)
        zoneinfo.ZoneInfo.clear_cache()
        sys.addaudithook(hook)
        back = vantlo.unpack(stream, 1, 0)[0]
        assert back == value, back
        print(len(seen))
    """)
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == ["1"]


def test_zone_key_at_the_bound_reaches_zoneinfo():
    key = b"a" * 255
    stream = b"\x01\x1d\x03\x0d" + uleb(len(key)) + key
    exc = unpack_error(stream, zoneinfo.ZoneInfoNotFoundError)
    assert "a" * 255 in str(exc)


def test_long_compressed_string_reads_back():
    n = 3 * 2**20 + 17  # past the size inflated in a single pass
    value = unpack(b"\x01" + compressed_string(n))
    assert len(value) == n and value == "a" * n


def run_with_400_mib(setup, call):
    """Runs `call` after `setup` in a fresh interpreter whose memory is limited
    to 400 MiB; prints MemoryError when the call raises it."""
    limit = "resource.setrlimit(resource.RLIMIT_AS, (400 << 20, 400 << 20))"
    env = None
    if SANITIZED:
        # ASan reserves terabytes of address space, so an address-space limit
        # stops ASan itself; its own memory limit makes allocations fail. The
        # interpreter keeps its small objects in pymalloc's arenas, which that
        # limit does not touch, so that it can still report.
        limit = ""
        env = {**os.environ, "PYTHONMALLOC": "pymalloc",
               "ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "")
               + ":allocator_may_return_null=1:soft_rss_limit_mb=400"}
    return run_python(
        f"""
        import resource, vantlo
        {setup}
        {limit}
        try:
            {call}
        except MemoryError:
            print("MemoryError")
        """,
        env=env,
    )


def test_memory_exhaustion_while_packing_is_memory_error():
    r = run_with_400_mib(
        """
        x = None
        for _ in range(30):
            x = [x, x]
        """,
        "vantlo.pack(x, 1, 0, 0.0, 0)",
    )
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "MemoryError"


# One byte per value: a list of float zeros, a new float each, outgrows
# 400 MiB from 16 MiB of stream; the lines of a list of Nones' report from
# 4 MiB.
@pytest.mark.parametrize("call, mib, value", [("unpack", 16, 3), ("explains", 4, 0)])
def test_memory_exhaustion_while_reading_is_memory_error(call, mib, value):
    n = mib << 20
    r = run_with_400_mib(
        f"data = b'\\x01\\x0e' + {bytes(uleb(n))!r} + bytes([{value}]) * {n}",
        f"vantlo.{call}(data, 1, 0)",
    )
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "MemoryError"


# --- Signals and exceptions that must reach the caller -----------------------


class Interrupt:
    """Ctrl-C made pending just before a call starts. Its handler raises
    KeyboardInterrupt only until the call has returned, so the exception can
    only come from the call's own signal checks. No timer: nothing depends on
    when a signal lands."""

    def __init__(self):
        self.armed = []

    def handler(self, signum, frame):
        if self.armed:
            raise KeyboardInterrupt

    def during(self, fn, *args):
        """fn(*args) with SIGINT pending from its start. The interpreter would
        run the handler at the first Python code it reaches, so everything
        from making the signal pending to disarming the handler runs in C:
        starmap calls interrupt_main, then fn, then armed.clear. The collector
        is off meanwhile: the interpreter runs a collection that is due at
        the call's first signal check, before the handlers, and a collection
        callback (hypothesis installs one) is Python code that would take
        the signal instead."""
        was_enabled = gc.isenabled()
        gc.disable()
        self.armed.append(True)
        try:
            return list(itertools.starmap(operator.call, [
                (_thread.interrupt_main, signal.SIGINT), (fn, *args), (self.armed.clear,)]))
        finally:
            self.armed.clear()
            if was_enabled:
                gc.enable()


@pytest.fixture
def interrupt():
    it = Interrupt()
    old = signal.signal(signal.SIGINT, it.handler)
    yield it
    signal.signal(signal.SIGINT, old)


N = 1_000_000  # steps enough for several signal checks
LONG_CALLS = {
    "pack": lambda: (vantlo.pack, [[None] * 1000] * (N // 1000), 1, 0, 0.0, 0),
    "pack-tuple": lambda: (vantlo.pack, (None,) * N, 1, 0, 0.0, 0),
    "pack-set": lambda: (vantlo.pack, set(range(N)), 1, 0, 0.0, 0),
    "pack-dict": lambda: (vantlo.pack, dict.fromkeys(range(N)), 1, 0, 0.0, 0),
    "packf": lambda: (vantlo.packf, io.BytesIO(), [[None] * 1000] * (N // 1000), 1, 0, 0.0, 0),
    "unpack": lambda: (vantlo.unpack, b"\x01\x0e" + uleb(N) + b"\x00" * N, 1, 0),
    # Damaged: one element short, so the report would end in an error line.
    "explains": lambda: (vantlo.explains, b"\x01\x0e" + uleb(N) + b"\x00" * (N - 1), 1, 0),
    # Long enough to be compressed in more than one piece.
    "compress": lambda: (vantlo.pack, "ab" * (9 << 20), 1, 0, 0.0, 100),
    "decompress": lambda: (vantlo.unpack, b"\x01" + compressed_string(3 << 20), 1, 0),
}


@pytest.mark.parametrize("call", LONG_CALLS)
def test_interrupt_during_long_call_propagates(call, interrupt):
    fn, *args = LONG_CALLS[call]()
    with pytest.raises(KeyboardInterrupt):
        interrupt.during(fn, *args)


def test_interrupt_is_not_raised_by_a_call_without_signal_checks(interrupt):
    # The other side of the test above: a short call returns, and the
    # pending signal, handled after it, no longer raises.
    assert interrupt.during(vantlo.pack, [None] * 10, 1, 0, 0.0, 0) == [None, pack([None] * 10), None]


def test_interrupt_while_an_error_line_is_made_is_not_lost(interrupt):
    # The error line of a text that is not UTF-8 is made by interpreter code,
    # which may run the pending handler: its KeyboardInterrupt ends the call,
    # or else the line is the whole message.
    try:
        report = interrupt.during(vantlo.explains, b"\x01\x2c\xac\x12\x00\x00", 1, 0)[1]
    except KeyboardInterrupt:
        return
    assert report.endswith("[ERROR] Parsing stopped: 'utf-8' codec can't decode byte 0xac "
                           "in position 0: invalid utf-8\n"), report[-100:]


@pytest.mark.parametrize("exc", [KeyboardInterrupt, SystemExit, MemoryError])
def test_fatal_exception_from_write_ends_explain(tmp_path, exc):
    path = tmp_path / "stream"
    path.write_bytes(pack(["x" * 5000, ["y" * 5000]]))

    class Writer(io.RawIOBase):
        def writable(self):
            return True

        def write(self, b):
            raise exc

    with open(path, "rb") as f, pytest.raises(exc):
        vantlo.explain(f.fileno(), Writer(), 1, 0)


def test_ordinary_exception_from_write_becomes_report_line(tmp_path):
    path = tmp_path / "stream"
    path.write_bytes(pack(list(range(1000))))  # a report of many buffers
    out = io.BytesIO()

    class Writer(io.RawIOBase):
        failed = False

        def writable(self):
            return True

        def write(self, b):
            if not Writer.failed:
                Writer.failed = True
                raise OSError("disk full")
            return out.write(b)

    with open(path, "rb") as f:
        vantlo.explain(f.fileno(), Writer(), 1, 0)
    assert out.getvalue().decode().endswith("[ERROR] Parsing stopped: disk full\n")


def test_dict_cleared_by_its_key_while_packing():
    """A key whose date-time's zone empties the dict: the pair's value must
    stay alive until it is written."""
    d = {}

    class TZ(dt.tzinfo):
        def utcoffset(self, when):
            d.clear()
            return dt.timedelta(0)

    key = (dt.datetime(2020, 1, 1, tzinfo=TZ()),)
    d[key] = "value" + str(len(d))  # the dict's only reference to the value
    with pytest.raises(RuntimeError, match="dictionary changed size during iteration"):
        pack(d)
