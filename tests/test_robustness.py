"""Values and streams at the edges: deep nesting, self-containing values,
huge declared counts, truncated and corrupted streams, and containers
changed by write() while packf walks them."""

import threading

import pytest

import vantlo
from helpers import pack, packf, unpack, unpack_error

DEEP = 10**6


def run_direct(fn):
    try:
        return {"value": fn()}
    except Exception as e:
        return {"error": e}


def run_in_small_stack_thread(fn):
    outcome = {}

    def target():
        outcome.update(run_direct(fn))

    old = threading.stack_size(256 * 1024)
    try:
        thread = threading.Thread(target=target)
        thread.start()
    finally:
        threading.stack_size(old)
    thread.join()
    return outcome


RUNNERS = pytest.mark.parametrize("run", [run_direct, run_in_small_stack_thread],
                                  ids=["main-thread", "small-stack-thread"])


def expect_error(outcome, exc_type, check):
    assert "error" in outcome, "call succeeded unexpectedly"
    error = outcome["error"]
    assert type(error) is exc_type, repr(error)
    assert check(str(error)), str(error)


@pytest.fixture(scope="module")
def deep_list():
    value = []
    for _ in range(DEEP):
        value = [value]
    return value


def self_containing(kind):
    if kind == "list":
        value = []
        value.append(value)
    elif kind == "dict":
        value = {}
        value[1] = value
    else:
        inner = []
        value = (inner,)
        inner.append(value)
    return value


@RUNNERS
@pytest.mark.parametrize("max_depth", [0, -1, 2**31 - 1])
def test_deep_list_encode_fails_cleanly(run, deep_list, max_depth):
    outcome = run(lambda: pack(deep_list, max_depth=max_depth))
    expect_error(outcome, ValueError, lambda m: m == "Depth exceeded maximum")


@RUNNERS
@pytest.mark.parametrize("kind", ["list", "dict", "tuple"])
def test_self_containing_container(run, kind):
    value = self_containing(kind)
    outcome = run(lambda: pack(value))
    expect_error(outcome, ValueError, lambda m: m == "Depth exceeded maximum")


@RUNNERS
def test_self_containing_into_file(run, fake_file):
    f = fake_file()
    outcome = run(lambda: packf(f, self_containing("list")))
    expect_error(outcome, ValueError, lambda m: m == "Depth exceeded maximum")
    assert ("flush",) not in f.calls


@RUNNERS
@pytest.mark.parametrize("max_depth", [0, -1, 2**31 - 1])
@pytest.mark.parametrize("level, leaf", [
    (b"\x51", b"\x00"),           # list of one
    (b"\x0f\x01", b"\x00"),       # tuple of one, long form
    (b"\x11\x01\x00", b"\x00"),   # dict {None: ...}
], ids=["list", "tuple", "dict"])
def test_deep_stream_decode_fails_cleanly(run, max_depth, level, leaf):
    stream = b"\x01" + level * DEEP + leaf
    outcome = run(lambda: vantlo.unpack(stream, 1, max_depth))
    expect_error(outcome, ValueError, lambda m: m.startswith("[DEPTH] "))


def test_moderately_deep_values_round_trip():
    value = []
    for _ in range(500):
        value = [value]
    assert unpack(pack(value)) == value


HUGE_2_62 = bytes.fromhex("80 80 80 80 80 80 80 80 40")
HUGE_MAX = bytes.fromhex("ff ff ff ff ff ff ff ff ff 01")


@pytest.mark.parametrize("header", [b"\x0e", b"\x0f", b"\x10", b"\x11"],
                         ids=["list", "tuple", "set", "dict"])
@pytest.mark.parametrize("count", [HUGE_2_62, HUGE_MAX], ids=["2**62", "2**64-1"])
@pytest.mark.parametrize("elements", [b"", b"\x3d\x3e\x3d"], ids=["none", "three"])
def test_huge_declared_count(header, count, elements):
    stream = b"\x01" + header + count + elements
    assert str(unpack_error(stream)) == f"[DATA] Data corrupted at offset {len(stream)}"


SAMPLE = {1: [1, 2, 3, 20000, 20000], (1, 2): None, 7: {8, 9},
          -3: (-16384, -16384, True, [[], ()]), 300: list(range(12)), False: {}}


def test_every_truncation_is_refused():
    stream = pack(SAMPLE)
    for cut in range(1, len(stream)):
        unpack_error(stream[:cut])


def test_corrupted_bytes_never_crash():
    stream = pack(SAMPLE)
    for pos in range(1, len(stream)):
        for byte in {0x00, 0x0E, 0x11, 0x27, 0x51, 0xFF, stream[pos] ^ 0x80}:
            damaged = stream[:pos] + bytes([byte]) + stream[pos + 1:]
            try:
                _, end = vantlo.unpack(damaged, 1, 0)
            except SystemError:
                raise
            except Exception:
                continue
            assert end == len(damaged)


# --- containers changed by Python code running inside packf ---------------

def packf_mutating(fake_file, value, mutate):
    def take(data, n):
        if n == 1:
            mutate()
        return len(data)

    f = fake_file(take=take)
    packf(f, value)
    return b"".join(f.writes)


def test_dict_cleared_mid_write(fake_file):
    # The first write happens while the list value is being written.
    d = {1: [None] * 9000, 2: 3}
    with pytest.raises(RuntimeError) as exc:
        packf_mutating(fake_file, d, d.clear)
    assert str(exc.value) == "dictionary changed size during iteration"


def test_dict_keys_replaced_mid_write(fake_file):
    d = {1: [None] * 9000, 2: 3}

    def replace():
        del d[1]
        d[4] = 5

    with pytest.raises(RuntimeError) as exc:
        packf_mutating(fake_file, d, replace)
    assert str(exc.value) == "dictionary keys changed during iteration"


@pytest.mark.parametrize("which", ["outer", "inner"])
def test_list_shrinks_mid_write(fake_file, which):
    inner = [None] * 9000
    outer = [inner, 1, 2, 3]
    mutate = (lambda: outer.__delitem__(slice(1, None))) if which == "outer" else inner.clear
    with pytest.raises(RuntimeError) as exc:
        packf_mutating(fake_file, outer, mutate)
    assert str(exc.value) == "list changed size during iteration"


def test_list_grows_mid_write(fake_file):
    inner = [None] * 9000
    outer = [inner, 1]

    def grow():
        inner.append(7)
        outer.append(99)

    stream = packf_mutating(fake_file, outer, grow)
    assert unpack(stream) == [[None] * 9000, 1]


def test_set_changed_mid_write(fake_file):
    s = set(range(100000, 110000))
    with pytest.raises(RuntimeError):
        packf_mutating(fake_file, s, lambda: s.add(-1))


def test_reentrant_calls_from_write(fake_file):
    value = [20000, 30000] * 3000
    inner = []

    def take(data, n):
        # Another call in the middle of this one has caches of its own.
        stream = pack([30000, 30000, 20000])
        inner.append((stream, vantlo.unpack(stream, 1, 0)))
        return len(data)

    f = fake_file(take=take)
    packf(f, value)
    assert b"".join(f.writes) == pack(value)
    assert inner and all(r == ([30000, 30000, 20000], len(s)) for s, r in inner)
