"""Python code that runs in the middle of a call and changes what the call is
working on: signal handlers that empty the containers being packed, audit
hooks that rewrite the buffer being read. Each case runs in a fresh
interpreter, so that a crash fails the test instead of the suite."""

import subprocess
import sys
import textwrap

import pytest


def run_python(code, timeout=300):
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        timeout=timeout,
    )


# The handler empties the value at the call's first signal check: the signal
# is made pending by C code alone (starmap calls interrupt_main, the call,
# then disarms the handler), so no Python code runs the handler first and no
# timer decides where it runs. The outcome is a clean RuntimeError, or a
# whole stream of what the value held when the handler came.
SIGNAL_SCRIPT = """
import _thread, io, itertools, operator, signal, vantlo

value = {make}
armed, hits = [], []

def handler(signum, frame):
    if armed:
        hits.append(len(value))
        value.clear()

signal.signal(signal.SIGUSR1, handler)
armed.append(True)
try:
    list(itertools.starmap(operator.call, [
        (_thread.interrupt_main, signal.SIGUSR1), ({call}), (armed.clear,)]))
    outcome = "whole"
except RuntimeError:
    outcome = "changed"
assert hits, "no handler ran during the call"
print(outcome)
"""

MANY = 'list("item-%d-" % i * 3 for i in range(200_000))'
CASES = {
    "list elements": (MANY, "vantlo.pack, value, 1, 0, 0.0, 0"),
    "dict values, int keys": (
        '{i: "item-%d-" % i * 3 for i in range(200_000)}',
        "vantlo.pack, value, 1, 0, 0.0, 0",
    ),
    "dict values, str keys": (
        '{"k%d" % i: "item-%d-" % i * 3 for i in range(200_000)}',
        "vantlo.pack, value, 1, 0, 0.0, 0",
    ),
    "list elements through packf": (MANY, "vantlo.packf, io.BytesIO(), value, 1, 0, 0.0, 0"),
    # Over 16 MiB a text is deflated in pieces, with signal checks between.
    "dict with a long key": (
        '{"ab" * (9 << 20): ["v"] * 10}',
        "vantlo.pack, value, 1, 0, 0.0, 100",
    ),
    "list with a long text": (
        '["ab" * (9 << 20), ["v"] * 10]',
        "vantlo.pack, value, 1, 0, 0.0, 100",
    ),
}


@pytest.mark.parametrize("case", CASES)
def test_signal_handler_empties_the_value_being_packed(case):
    make, call = CASES[case]
    r = run_python(SIGNAL_SCRIPT.format(make=make, call=call))
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() in ("changed", "whole")


# The handler swaps every text of the list for an equal one in a new object,
# and the old ones are freed: the texts written before it are in the string
# cache, and the same texts come again after it. The stream must read back
# as the texts, whichever objects held them.
SWAP_SCRIPT = """
import _thread, itertools, operator, signal, vantlo

def texts():
    return [("item-%d-" % (i % 200)) * 3 for i in range(200_000)]

value = texts()
armed, hits = [], []

def handler(signum, frame):
    if armed:
        hits.append(True)
        value[:] = [None] * len(value)
        value[:] = texts()

signal.signal(signal.SIGUSR1, handler)
armed.append(True)
stream = list(itertools.starmap(operator.call, [
    (_thread.interrupt_main, signal.SIGUSR1), (vantlo.pack, value, 1, 0, 0.0, 0),
    (armed.clear,)]))[1]
assert hits, "no handler ran during the call"
assert vantlo.unpack(stream, 1, 0) == (texts(), len(stream))
print("ok")
"""


def test_signal_handler_swaps_the_cached_texts_for_equal_ones():
    r = run_python(SWAP_SCRIPT)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "ok"


# The zone lookup opens the zone file; the audit hook sees the "open" event
# and rewrites the text of the stream between the walk that checked it and
# the conversion that makes the str.
VIEW_SCRIPT = """
import datetime, mmap, os, sys, tempfile, zoneinfo, array, vantlo

value = [datetime.datetime(2020, 1, 1, tzinfo=zoneinfo.ZoneInfo("Asia/Tokyo")), "a" * 64, "b"]
stream = vantlo.pack(value, 1, 0, 0.0, 0)
at = stream.find(b"a" * 64)
target = None

def hook(event, args):
    if event == "open" and target is not None:
        target[at:at + 64] = bytes(range(192, 256))

sys.addaudithook(hook)

def readonly_bytearray():
    global target
    target = bytearray(stream)
    return memoryview(target).toreadonly()

def readonly_array():
    global target
    target = memoryview(array.array("B", stream)).cast("B")
    return target.toreadonly()

def mapped_file():
    global target
    fd, path = tempfile.mkstemp()
    os.write(fd, stream)
    writer = mmap.mmap(fd, 0)
    reader = mmap.mmap(fd, 0, access=mmap.ACCESS_READ)
    os.close(fd)
    os.unlink(path)
    target = writer
    return memoryview(reader)

for make in (readonly_bytearray, readonly_array, mapped_file):
    for call in (lambda b: vantlo.unpack(b, 1, 0)[0], lambda b: vantlo.explains(b, 1, 0)):
        zoneinfo.ZoneInfo.clear_cache()
        buffer = make()
        result = call(buffer)
        target = None
        if isinstance(result, list):
            assert result == value, result
        else:
            assert "[ERROR]" not in result, result
        buffer.release()
print("ok")
"""


def test_buffer_rewritten_during_unpack_is_read_as_it_was():
    r = run_python(VIEW_SCRIPT)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "ok"


# Other threads change what the next call packs and call vantlo themselves
# between this thread's calls (each call holds the interpreter lock from
# start to end). The outcome of each call is either whole or a clean error.
THREADS_SCRIPT = """
import os, tempfile, threading, vantlo

long_text = "".join("line %d of a long, compressible text. " % i for i in range(4000))
shared = [long_text + str(i) for i in range(6)]
stop = threading.Event()

def mutate():
    while not stop.is_set():
        shared.append(long_text)
        del shared[:2]
        shared.insert(0, {"k" * 20000: long_text})

def pack_and_read():
    outcomes = set()
    for _ in range(60):
        try:
            stream = vantlo.pack(shared, 1, 0, 0.0, 100)
        except RuntimeError:
            outcomes.add("changed")
            continue
        value, end = vantlo.unpack(stream, 1, 0)
        assert end == len(stream) and isinstance(value, list)
        outcomes.add("whole")
    return outcomes

fd, path = tempfile.mkstemp()
os.write(fd, vantlo.pack([long_text] * 40, 1, 0, 0.0, 100) * 1)
os.close(fd)
expected_sum = vantlo.checksum(open(path, "rb").read())

def files():
    with open(path, "rb") as f:
        for _ in range(30):
            assert vantlo.checksum_file(f.fileno()) == expected_sum
            assert vantlo.unpackf(f.fileno(), 1, 0)[0] == [long_text] * 40

failures = []

def run(target):
    try:
        target()
    except BaseException as exc:
        failures.append(repr(exc))

threads = [threading.Thread(target=run, args=(f,)) for f in (mutate, files)]
for t in threads:
    t.start()
try:
    outcomes = pack_and_read()
finally:
    stop.set()
    for t in threads:
        t.join()
os.unlink(path)
assert not failures, failures
print("ok", sorted(outcomes))
"""


def test_other_threads_change_the_value_while_long_texts_are_deflated():
    r = run_python(THREADS_SCRIPT)
    assert r.returncode == 0, r.stderr
    assert r.stdout.startswith("ok")
