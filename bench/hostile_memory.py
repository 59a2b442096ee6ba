"""What a hostile stream may cost in memory: peak resident memory of `unpack`
and `explains` per byte of stream, for the streams that cost the most.

    python bench/hostile_memory.py                      the table, 1 and 16 MiB streams
    python bench/hostile_memory.py --sizes 1,16,64      choose the stream sizes (MiB)
    python bench/hostile_memory.py --cases none,empty_set --explain-sizes 1
    python bench/hostile_memory.py --rlimit 400         smallest RLIMIT_AS for a 400 MiB bytes value

Each stream is written to a file, and every measurement runs in a fresh
process that reads it, resets its peak resident size (`/proc/self/clear_refs`)
and reports how far the peak rose during the one call: VmHWM of
/proc/self/status. Resident memory is the honest figure: tracemalloc does not
see the module's own allocator. Next to it, `python` is what the same value
costs when Python builds it itself (the rise of the resident size with the
value held): what any decoder has to pay. Both are given per stream byte.

Streams of `--sizes` MiB (compressed strings: 16 KiB per MiB of `--sizes`, since they
inflate about a thousandfold) are built from one repeated element:

    none          [None, None, ...]                   1 byte each
    float_zero    [0.0, 0.0, ...]                     1 byte, a new float each
    small_int     [1, 1, ...]                         1 byte, the interpreter's small int
    str1          ['a', 'a', ...]                     2 bytes
    str2          ['ab', 'ab', ...]                   3 bytes, a new str each
    cached_ref    ['ab', <ref 0>, <ref 0>, ...]       2 bytes, one shared str
    empty_list    [[], [], ...]                       1 byte
    empty_tuple   [(), (), ...]                       1 byte, the empty-tuple singleton
    empty_dict    [{}, {}, ...]                       1 byte
    empty_set     [set(), set(), ...]                 1 byte
    nested        [[[]], [[]], ...]                   2 bytes, two lists each
    datetime      [datetime(0.0), ...]                2 bytes, naive
    cached_long   ['x' * 250, <ref 0>, ...]           2 bytes; for explains, whose report
                                                      repeats the 250 characters each time
    compressed    ['a' * 2**20, ...]                  ~1 KiB each, inflating to 1 MiB
    bytes         b'\\0' * size                        one value
    deep          [[[...[None]...]]]                  10,000 levels, whatever the size

Memory the machine has not got is not asked for: a point whose estimate
exceeds half of MemAvailable is skipped and shown as such.
"""

import argparse
import gc
import os
import resource
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import vantlo
from memory import available, reset_peak, status_bytes

MIB = 1 << 20
DEEP = 10_000
# Streams are built in the parent only: a child measuring RLIMIT_AS makes
# its first call into the module under the limit.
LIST = b"\x0e"  # list with a varint count
STR_AB = b"\x2a" + b"ab"


def _long():
    return b"\x0d" + vantlo.encode_varint(250) + b"x" * 250


def _list(elements, count):
    return b"\x01" + LIST + vantlo.encode_varint(count) + elements


def _repeat(first, element, size):
    count = max(1, (size - 12 - len(first)) // len(element) + (1 if first else 0))
    body = first + element * (count - (1 if first else 0))
    return _list(body, count), count


def _compressed():
    packed = vantlo.pack("a" * MIB, 1, 0, 0, 100)
    return packed[1:]


def _bytes(size):
    n = max(0, size - 12)
    return b"\x01\x13" + vantlo.encode_varint(n) + bytes(n), 1


# name: (stream builder(size) -> (stream, element count), Python builder(count) -> value,
#        bytes of stream per MiB of --sizes, unpack estimate per stream byte)
def _fill(count, make):
    out = [None] * count
    for i in range(count):
        out[i] = make(i)
    return out


CASES = {
    "none": (lambda s: _repeat(b"", b"\x00", s), lambda n: [None] * n, MIB, 40),
    "float_zero": (lambda s: _repeat(b"", b"\x03", s), lambda n: _fill(n, lambda i: i * 0.0),
                   MIB, 60),
    "small_int": (lambda s: _repeat(b"", b"\x3d", s), lambda n: [1] * n, MIB, 40),
    "str1": (lambda s: _repeat(b"", b"\x29a", s), lambda n: ["a"] * n, MIB, 50),
    "str2": (lambda s: _repeat(b"", STR_AB, s), lambda n: _fill(n, lambda i, b="b": "a" + b),
             MIB, 40),
    "cached_ref": (lambda s: _repeat(STR_AB, b"\x25\x00", s), lambda n: ["ab"] * n, MIB, 20),
    "empty_list": (lambda s: _repeat(b"", b"\x05", s), lambda n: _fill(n, lambda i: []), MIB, 110),
    "empty_tuple": (lambda s: _repeat(b"", b"\x06", s), lambda n: [()] * n, MIB, 40),
    "empty_dict": (lambda s: _repeat(b"", b"\x08", s), lambda n: _fill(n, lambda i: {}), MIB, 110),
    "empty_set": (lambda s: _repeat(b"", b"\x07", s), lambda n: _fill(n, lambda i: set()), MIB,
                  280),
    "nested": (lambda s: _repeat(b"", b"\x51\x05", s), lambda n: _fill(n, lambda i: [[]]), MIB,
               110),
    "datetime": (lambda s: _repeat(b"", b"\x1b\x03", s), None, MIB, 60),
    "cached_long": (lambda s: _repeat(_long(), b"\x25\x00", s), None, MIB, 20),
    "compressed": (lambda s: _repeat(b"", _compressed(), s),
                   lambda n: _fill(n, lambda i: "a" * MIB), 16 << 10, 3000),
    "bytes": (_bytes, lambda n: None, MIB, 3),
    "deep": (lambda s: (b"\x01" + b"\x51" * DEEP + b"\x00", DEEP), None, 0, 0),
}
EXPLAIN_ESTIMATE = 1500  # peak per stream byte, generously


def _python_value(case, count, size):
    """The value as Python builds it, for the baseline."""
    if case == "bytes":
        return b"\0" * max(0, size - 12)  # written, as a decoder writes it; bytes(n) may not be
    if case == "datetime":
        import datetime
        return _fill(count, lambda i: datetime.datetime.fromtimestamp(i * 0.0))
    if case == "cached_long":
        s = "x" * 250
        return [s] * count
    if case == "deep":
        v = None
        for _ in range(DEEP):
            v = [v]
        return v
    return CASES[case][1](count)


# --- in the child --------------------------------------------------------

def child(mode, path, case, count, size):
    data = Path(path).read_bytes()
    # The allocator's first use sets up what every process pays once.
    vantlo.unpack(b"\x01\x00", 1, 0)
    vantlo.explains(b"\x01\x00", 1, 0)
    gc.collect()
    reset_peak()
    before = status_bytes("VmRSS")
    extra = ""
    start = time.perf_counter()
    if mode == "unpack":
        value, _ = vantlo.unpack(data, 1, 0)
    elif mode == "explains":
        value = vantlo.explains(data, 1, 0)
        if not value.endswith(f"Parsing stopped at offset {len(data)}\n"):
            raise SystemExit("explains did not reach the end: " + value[-300:])
        extra = f" {len(value)}"
    elif mode == "python":
        value = _python_value(case, int(count), int(size))
    else:
        raise SystemExit(f"unknown mode {mode}")
    seconds = time.perf_counter() - start
    if mode == "python":
        rise = status_bytes("VmRSS") - before  # what the value holds, not the way there
    else:
        rise = status_bytes("VmHWM") - before
    print(f"{rise} {seconds:.3f}{extra}")
    del value


def rlimit_child(codec, path, limit):
    import pickle
    data = Path(path).read_bytes()
    gc.collect()
    base = status_bytes("VmSize")
    resource.setrlimit(resource.RLIMIT_AS, (int(limit), resource.getrlimit(resource.RLIMIT_AS)[1]))
    try:
        if codec == "vantlo":
            value, _ = vantlo.unpack(data, 1, 0)
        else:
            value = pickle.loads(data)
    except MemoryError:
        print(f"fail {base}")
        return
    print(f"ok {base} {len(value)}")


# --- in the parent -------------------------------------------------------

def _run(args, timeout=1800):
    done = subprocess.run([sys.executable, __file__, *map(str, args)], capture_output=True,
                          text=True, timeout=timeout, check=False)
    if done.returncode != 0:
        return None, (done.stderr.strip().splitlines() or ["exit %d" % done.returncode])[-1]
    return done.stdout.split(), None


def measure(case, size_units, modes):
    build, _, unit, estimate = CASES[case]
    size = int(size_units * unit) if unit else 0
    stream, count = build(size)
    rows = []
    fd, path = tempfile.mkstemp(prefix="vantlo-hostile-", suffix=".bin")
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(stream)
        for mode in modes:
            guess = len(stream) * (EXPLAIN_ESTIMATE if mode == "explains" else estimate or 300)
            if case == "deep":
                guess = 1 << 30
            if guess > available() // 2:
                rows.append((case, len(stream), mode, None, "skipped: needs about %d MiB"
                             % (guess // MIB)))
                continue
            out, err = _run(["--child", mode, path, case, count, len(stream)])
            rows.append((case, len(stream), mode, out, err))
    finally:
        os.unlink(path)
    return rows


def rlimit_search(mib, step_mib=8):
    """The smallest RLIMIT_AS under which vantlo and pickle read a bytes value of `mib` MiB,
    found by bisection, each try in a fresh process."""
    import pickle
    n = mib * MIB
    payload = bytes(n)
    streams = {"vantlo": b"\x01\x13" + vantlo.encode_varint(n) + payload,
               "pickle": pickle.dumps(payload, protocol=5)}
    del payload
    results = {}
    for codec, stream in streams.items():
        fd, path = tempfile.mkstemp(prefix="vantlo-rlimit-", suffix=".bin")
        try:
            with os.fdopen(fd, "wb") as f:
                f.write(stream)
            low, high, base = 0, 16 << 30, None
            while high - low > step_mib * MIB:
                mid = (low + high) // 2
                out, err = _run(["--rlimit-child", codec, path, mid])
                if out is None:
                    # The interpreter itself could not start its work under mid.
                    low = mid
                    continue
                base = int(out[1])
                if out[0] == "ok":
                    high = mid
                else:
                    low = mid
            results[codec] = (high, base)
        finally:
            os.unlink(path)
    return results


def _per_byte(rise, length):
    return rise / length if length else 0.0


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", default="1,16",
                        help="stream sizes in MiB, comma-separated (default 1,16)")
    parser.add_argument("--explain-sizes", default="1",
                        help="sizes for explains, MiB (default 1: its report is ~100x)")
    parser.add_argument("--cases", default=",".join(CASES),
                        help="comma-separated cases (default all): " + ", ".join(CASES))
    parser.add_argument("--no-python", action="store_true",
                        help="skip the baseline of Python building the value itself")
    parser.add_argument("--rlimit", type=int, metavar="MIB",
                        help="only find the smallest RLIMIT_AS for a bytes value of MIB MiB")
    args = parser.parse_args()

    if args.rlimit:
        found = rlimit_search(args.rlimit)
        print(f"smallest RLIMIT_AS to read a {args.rlimit} MiB bytes value (8 MiB steps):")
        for codec, (limit, base) in found.items():
            over = f", {(limit - base) / MIB:.0f} MiB above the {base / MIB:.0f} MiB" \
                   " mapped before the call" if base else ""
            print(f"  {codec:7} {limit / MIB:7.0f} MiB ({limit / (1 << 30):.2f} GiB){over}")
        return

    sizes = [float(s) for s in args.sizes.split(",") if s]
    explain_sizes = [float(s) for s in args.explain_sizes.split(",") if s]
    cases = [c for c in args.cases.split(",") if c]
    for c in cases:
        if c not in CASES:
            parser.error(f"unknown case {c}")

    print("peak resident rise per stream byte (python: the value as Python builds it, held)")
    print(f"{'case':12} {'stream':>12} {'call':9} {'rise MiB':>10} {'per byte':>9} "
          f"{'seconds':>8}  note")
    for case in cases:
        points = [(s, ["unpack"] + ([] if args.no_python else ["python"])) for s in sizes]
        points += [(s, ["explains"]) for s in explain_sizes]
        if case == "deep":
            points = [(0, ["unpack"] + ([] if args.no_python else ["python"]) + ["explains"])]
        for size, modes in points:
            for case_, length, mode, out, err in measure(case, size, modes):
                if out is None:
                    print(f"{case_:12} {length:12,} {mode:9} {'':>10} {'':>9} {'':>8}  {err}")
                    continue
                rise, seconds = int(out[0]), float(out[1])
                note = ""
                if mode == "explains":
                    note = f"report {int(out[2]):,} chars, {int(out[2]) / length:.0f} per byte"
                print(f"{case_:12} {length:12,} {mode:9} {rise / MIB:10.1f} "
                      f"{_per_byte(rise, length):9.1f} {seconds:8.2f}  {note}", flush=True)


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        child(*sys.argv[2:7])
    elif len(sys.argv) > 1 and sys.argv[1] == "--rlimit-child":
        rlimit_child(*sys.argv[2:5])
    else:
        main()
