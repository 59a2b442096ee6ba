"""More than one interpreter in a process: legacy sub-interpreters (sharing
the main one's GIL, as embedding servers make them) each work as if alone,
before, alongside and after the others, and a sub-interpreter with a GIL of
its own is refused at import.

Every scenario runs in a fresh process, so that a crash fails its test only.
"""

import subprocess
import sys
import zoneinfo

import pytest

# What each interpreter does with a zone key: every path that uses objects
# of the interpreter (the date-time C API, zoneinfo's classes, attribute
# names, collections.abc.Sequence, io.TextIOBase), with results checked
# against that interpreter's own objects. A zone or class of another
# interpreter fails these checks even where it does not fail the call.
WORK = r'''
import collections.abc, datetime, gc, io, tempfile, zoneinfo
import vantlo


class Bytes(collections.abc.Sequence):
    """A byte sequence by this interpreter's abstract class only."""

    def __init__(self, data):
        self.data = data

    def __len__(self):
        return len(self.data)

    def __getitem__(self, i):
        return self.data[i]


class LongKey(datetime.tzinfo):
    key = "Zone/" + "x" * 300

    def utcoffset(self, dt):
        return datetime.timedelta(0)


def check(key):
    zone = zoneinfo.ZoneInfo(key)
    value = [
        datetime.datetime(2024, 6, 1, 12, 30, 15, 250000, tzinfo=zone),
        datetime.datetime(2024, 1, 1, tzinfo=datetime.timezone(datetime.timedelta(hours=-3))),
        datetime.datetime(2024, 1, 1, 8),
        12345,
        {"text": 1.5},
    ]
    stream = vantlo.pack(value, 1, 0, 0.0, 0)
    back, end = vantlo.unpack(stream, 1, 0)
    assert back == value and end == len(stream), (back, end)
    # zoneinfo keeps one zone per key, per interpreter.
    assert back[0].tzinfo is zone, back[0].tzinfo
    assert type(back[1].tzinfo) is datetime.timezone
    assert vantlo.unpack(Bytes(stream), 1, 0) == (value, end)

    report = vantlo.explains(stream, 1, 0)
    assert f"IANA='{key}'" in report and report.endswith(f"stopped at offset {end}\n"), report
    last = vantlo.explains(b"\x01\x29\xff", 1, 0).splitlines()[-1]
    assert last.endswith("can't decode byte 0xff in position 0: invalid utf-8"), last

    long_key = vantlo.pack(datetime.datetime(2024, 1, 1, tzinfo=LongKey()), 1, 0, 0.0, 0)
    try:
        vantlo.unpack(long_key, 1, 0)
    except zoneinfo.ZoneInfoNotFoundError as e:
        assert "No time zone found with key Zone/xxx" in str(e), e
    else:
        raise AssertionError("a zone key too long was read")

    out = io.BytesIO()
    vantlo.packf(out, value, 1, 0, 0.0, 0)
    assert out.getvalue() == stream
    with tempfile.TemporaryFile() as f:
        f.write(stream)
        f.flush()
        assert vantlo.unpackf(f.fileno(), 1, 0) == (value, end)
        text = io.StringIO()
        vantlo.explain(f.fileno(), text, 1, 0)
        assert text.getvalue() == report
    gc.collect()
    print("ok", key, flush=True)
'''

# Steps, one argument each: main:KEY runs the work in the main interpreter;
# sub:KEY in a new legacy sub-interpreter, destroyed afterwards; new:NAME,
# in:NAME:KEY and del:NAME keep sub-interpreters alive across steps;
# again:KEY runs it in the main interpreter with a second module object, then
# frees that and runs it with the first; isolated imports the module in a
# sub-interpreter with its own GIL, which must fail.
DRIVER = r'''
import gc
import sys
import weakref

try:
    import _interpreters as interpreters  # 3.13
except ImportError:
    import _xxsubinterpreters as interpreters  # 3.12


def create(isolated):
    if hasattr(interpreters, "exec"):
        return interpreters.create("isolated" if isolated else "legacy")
    return interpreters.create(isolated=isolated)


def run(interp, code):
    """Runs code in interp; the failure's text, or None."""
    if hasattr(interpreters, "exec"):
        failure = interpreters.exec(interp, code)
        return None if failure is None else failure.errdisplay
    try:
        interpreters.run_string(interp, code)
    except interpreters.RunFailedError as e:
        return str(e)
    return None


def check_in(interp, key):
    failure = run(interp, work + f"\ncheck({key!r})\n")
    if failure:
        sys.exit(f"sub-interpreter failed on {key}:\n{failure}")


work = sys.argv[1]
alive = {}
for step in sys.argv[2:]:
    op, _, arg = step.partition(":")
    if op == "main":
        scope = {}
        exec(work, scope)
        scope["check"](arg)
    elif op == "sub":
        interp = create(False)
        check_in(interp, arg)
        interpreters.destroy(interp)
    elif op == "new":
        alive[arg] = create(False)
    elif op == "in":
        name, _, key = arg.partition(":")
        check_in(alive[name], key)
    elif op == "del":
        interpreters.destroy(alive.pop(arg))
    elif op == "again":
        first = sys.modules.pop("vantlo")
        scope = {}
        exec(work, scope)
        assert scope["vantlo"] is not first
        scope["check"](arg)
        second = weakref.ref(scope["vantlo"])
        sys.modules["vantlo"] = first
        del scope
        gc.collect()
        assert second() is None
        scope = {}
        exec(work, scope)
        scope["check"](arg)
    elif op == "isolated":
        interp = create(True)
        failure = run(interp, "import vantlo")
        interpreters.destroy(interp)
        if not failure or "does not support loading in subinterpreters" not in failure:
            sys.exit(f"import in an isolated interpreter: {failure or 'no error'}")
        print("refused", flush=True)
'''

KEYS = ("Europe/Paris", "Asia/Tokyo", "America/Lima")


@pytest.fixture(scope="module", autouse=True)
def zones():
    for key in KEYS:
        try:
            zoneinfo.ZoneInfo(key)
        except zoneinfo.ZoneInfoNotFoundError:
            pytest.skip(f"time zone data for {key} not available")


def run_steps(steps):
    proc = subprocess.run([sys.executable, "-c", DRIVER, WORK, *steps],
                          capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, f"exit {proc.returncode}\n{proc.stdout}\n{proc.stderr}"
    return proc.stdout.splitlines()


def oks(steps):
    """The lines that the steps print when every check passes."""
    times = {"main": 1, "sub": 1, "in": 1, "again": 2}
    return [f"ok {s.rsplit(':', 1)[1]}"
            for s in steps for _ in range(times.get(s.split(":")[0], 0))]


@pytest.mark.parametrize(
    "steps",
    [
        # The main interpreter after a sub-interpreter that loaded the module
        # first, and zoneinfo with it, is gone.
        ["sub:Asia/Tokyo", "main:Europe/Paris"],
        # A sub-interpreter after the main one has used zones, then the main
        # one again after the sub-interpreter is gone; new keys each time.
        ["main:Europe/Paris", "sub:America/Lima", "main:Asia/Tokyo"],
        # The same key: each interpreter gets its own zone object.
        ["main:Europe/Paris", "sub:Europe/Paris", "main:Europe/Paris"],
        # A second module object in the main interpreter, freed while the
        # first lives on.
        ["main:Europe/Paris", "again:Asia/Tokyo", "sub:America/Lima", "main:Asia/Tokyo"],
        # Sub-interpreters one after another, none of them main.
        ["sub:Asia/Tokyo", "sub:Asia/Tokyo", "sub:Europe/Paris", "main:Asia/Tokyo"],
        # Two alive at once, taking turns with each other and with main.
        [
            "new:a", "new:b", "in:a:Asia/Tokyo", "in:b:Europe/Paris", "main:America/Lima",
            "in:a:Europe/Paris", "del:a", "in:b:Asia/Tokyo", "del:b", "main:Europe/Paris",
        ],
    ],
    ids=["sub-then-main", "main-sub-main", "same-key", "module-again", "subs-in-turn", "two-alive"],
)
def test_each_interpreter_works_as_if_alone(steps):
    assert run_steps(steps) == oks(steps)


def test_isolated_interpreter_is_refused():
    steps = ["isolated", "main:Europe/Paris", "isolated", "sub:Asia/Tokyo"]
    assert run_steps(steps) == ["refused", "ok Europe/Paris", "refused", "ok Asia/Tokyo"]
