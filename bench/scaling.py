"""How time and memory grow with the input: one large value packed and
unpacked, each size and codec in a fresh process.

    python bench/scaling.py                    the tables, 3 processes a point
    python bench/scaling.py --quick            smaller sizes, one process a point
    python bench/scaling.py --records 1e3,1e7  choose the sizes (10^7 records: about 30 GB in all)

Two shapes of value:

    records  a list of n records {'id': i, 'name': f'user{i % 1000}',
             'score': (i % 997) * 0.25, 'tags': ['a', 'b', str(i % 7)],
             'active': bool(i & 1), 'ratio': i / 3.0}: 16 values each (the
             dict, its 6 keys and 6 values, the 3 tags); 10^3 to 10^6 records
             by default, 1.6 * 10^4 to 1.6 * 10^7 values
    flat     one list of n leaves: in turn an int beyond the small ones, a
             float of two decimals, a float of many, a short string of a
             thousand distinct ones; 10^3 to 10^7 values

A user who reads one large stream pays for the first call: the memory it
takes from the system is fresh, and that is a good part of the time. So each
point (shape, size, codec, direction) runs in a process of its own, which
reads the stream from a file (unpack) or builds the value (pack), turns the
collector off, resets its peak resident size and times one call: wall time,
the process's CPU time, its minor page faults, and how far its peak resident
size (VmHWM of /proc/self/status, the ru_maxrss figure) rose above the
resident size before the call. The rise of unpack holds the decoded value;
that of pack holds the stream. A point is the median of `--repeats` such
processes. Points that would need more than half of the memory available are
skipped.

The machine this runs on is likely shared: wall times of single calls move
with its load (the CPU time and the page faults much less). Compare codecs
within one run.
"""

import argparse
import gc
import json
import os
import resource
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import peers
from memory import available, reset_peak, status_bytes

CODECS = (peers.BASELINE, "msgspec", "ormsgpack", "pickle")
DIRECTIONS = ("unpack", "pack")
SHAPES = ("records", "flat")
VALUES_PER = {"records": 16, "flat": 1}
UNIT = {"records": "record", "flat": "value"}
SIZES = {
    "full": {"records": (10**3, 10**4, 10**5, 10**6), "flat": (10**3, 10**4, 10**5, 10**6, 10**7)},
    "quick": {"records": (10**3, 10**4, 10**5), "flat": (10**3, 10**5, 10**6)},
}
REPEATS = {"full": 3, "quick": 1}
# Resident bytes a point may need per value, generously: the value, the
# stream, and pickle's memo when it packs.
BYTES_PER_VALUE = 160
MIB = 1 << 20


# --- the values ----------------------------------------------------------

def records(n):
    return [{"id": i, "name": f"user{i % 1000}", "score": (i % 997) * 0.25,
             "tags": ["a", "b", str(i % 7)], "active": bool(i & 1), "ratio": i / 3.0}
            for i in range(n)]


def flat(n):
    out = [None] * n
    for i in range(n):
        k = i & 3
        out[i] = (1000 + i if k == 0 else (i % 997) * 0.25 if k == 1 else i / 3.0 if k == 2
                  else f"v{i % 1000}")
    return out


BUILD = {"records": records, "flat": flat}


def codec(name):
    return peers.vantlo_codec() if name == peers.BASELINE else peers.FACTORIES[name]()


# --- in a child ----------------------------------------------------------

def make_child(shape, n, folder):
    """Writes the value of `shape` and size n, encoded by each codec, to folder/CODEC."""
    value = BUILD[shape](int(n))
    for name in CODECS:
        try:
            c = codec(name)
        except ImportError:
            continue
        Path(folder, name).write_bytes(c.encode(value))


def point_child(direction, name, shape, n, path):
    """One call, measured; prints its figures as JSON."""
    c = codec(name)
    if direction == "unpack":
        arg = Path(path).read_bytes()
        call = c.decode
    else:
        arg = BUILD[shape](int(n))
        call = c.encode
    gc.collect()
    gc.disable()
    reset_peak()
    before = status_bytes("VmRSS")
    r0 = resource.getrusage(resource.RUSAGE_SELF)
    start = time.perf_counter()
    out = call(arg)
    seconds = time.perf_counter() - start
    r1 = resource.getrusage(resource.RUSAGE_SELF)
    peak = status_bytes("VmHWM")
    figures = {
        "seconds": seconds,
        "cpu": (r1.ru_utime - r0.ru_utime) + (r1.ru_stime - r0.ru_stime),
        "system": r1.ru_stime - r0.ru_stime,
        "faults": r1.ru_minflt - r0.ru_minflt,
        "rise": peak - before,
        "peak": peak,
        "stream": len(out) if direction == "pack" else len(arg),
    }
    print(json.dumps(figures), flush=True)
    # Freeing a large value takes longer than making it: leave without.
    os._exit(0)


# --- in the parent -------------------------------------------------------

def _run(args, timeout=1800):
    done = subprocess.run([sys.executable, __file__, *map(str, args)], capture_output=True,
                          text=True, timeout=timeout, check=False)
    if done.returncode != 0:
        lines = done.stderr.strip().splitlines() or [f"exit status {done.returncode}"]
        return None, lines[-1]
    return done.stdout, None


def measure(shape, n, repeats, codecs, directions, progress=None):
    """{codec: {direction: figures or {"error": text}}} for one shape and size."""
    values = n * VALUES_PER[shape]
    need = values * BYTES_PER_VALUE
    if need > available() // 2:
        note = f"skipped: needs about {need // MIB:,} MiB"
        return {name: {d: {"error": note} for d in directions} for name in codecs}
    result = {}
    with tempfile.TemporaryDirectory(prefix="vantlo-scaling-") as folder:
        _, err = _run(["--make", shape, n, folder])
        if err:
            return {name: {d: {"error": f"make: {err}"} for d in directions} for name in codecs}
        for name in codecs:
            path = Path(folder, name)
            if not path.exists():
                result[name] = {d: {"error": "codec missing"} for d in directions}
                continue
            result[name] = {}
            for direction in directions:
                runs, errors = [], []
                for _ in range(repeats):
                    out, err = _run(["--point", direction, name, shape, n, path])
                    if err:
                        errors.append(err)
                    else:
                        runs.append(json.loads(out))
                if not runs:
                    result[name][direction] = {"error": errors[-1]}
                    continue
                merged = {key: statistics.median(r[key] for r in runs) for key in runs[0]}
                merged["runs"] = len(runs)
                result[name][direction] = merged
            if progress:
                progress(shape, n, name, result[name])
    return result


def run(mode="full", repeats=None, sizes=None, codecs=CODECS, progress=None):
    """All points: {"settings": ..., "points": [{"shape", "n", "values", "codecs"}]}."""
    repeats = repeats or REPEATS[mode]
    sizes = sizes or SIZES[mode]
    points = []
    started = time.perf_counter()
    for shape in SHAPES:
        for n in sizes.get(shape, ()):
            points.append({"shape": shape, "n": n, "values": n * VALUES_PER[shape],
                           "codecs": measure(shape, n, repeats, codecs, DIRECTIONS, progress)})
    return {"settings": {"mode": mode, "repeats": repeats,
                         "sizes": {s: list(v) for s, v in sizes.items()},
                         "seconds": round(time.perf_counter() - started, 1)},
            "codecs": list(codecs), "points": points}


def describe(mode):
    """The sizes of a mode, in words."""
    sizes = SIZES[mode]
    return "; ".join(f"{shape} " + ", ".join(f"10^{len(str(n)) - 1}" for n in sizes[shape])
                     for shape in SHAPES if sizes.get(shape))


def _get(point, name, direction, key):
    figures = point["codecs"].get(name, {}).get(direction, {})
    return figures.get(key)


def per_unit_ns(point, name, direction, key="seconds"):
    """Nanoseconds per record (records) or per value (flat)."""
    s = _get(point, name, direction, key)
    return None if s is None else s * 1e9 / point["n"]


def per_value_ns(point, name, direction, key="seconds"):
    s = _get(point, name, direction, key)
    return None if s is None else s * 1e9 / point["values"]


def _f(value, spec):
    return "-" if value is None else format(value, spec)


def lines(result):
    """The scaling tables as printable lines."""
    s = result["settings"]
    codecs = result["codecs"]
    base = codecs[0]
    peer = "msgspec" if "msgspec" in codecs else codecs[-1]
    width = 10
    out = [f"scaling: one call in a fresh process per point, collector off, median of"
           f" {s['repeats']} process(es) per point ({s['seconds']:.0f} s in all)"]
    tables = (
        ("unpack", "seconds", "unpack, ns per {unit} (wall time)", 1e9, ",.0f"),
        ("unpack", "cpu", "unpack, ns per {unit} (the process's CPU time)", 1e9, ",.0f"),
        ("pack", "seconds", "pack, ns per {unit} (wall time)", 1e9, ",.0f"),
        ("pack", "cpu", "pack, ns per {unit} (the process's CPU time)", 1e9, ",.0f"),
        ("unpack", "rise", "unpack, rise of peak resident memory above the size before"
                           " the call, MB", None, ",.1f"),
    )
    for shape in SHAPES:
        points = [p for p in result["points"] if p["shape"] == shape]
        if not points:
            continue
        unit = UNIT[shape]
        out += ["", f"{shape}: {VALUES_PER[shape]} value(s) per {unit}"]
        head = f"  {'':<22}" + "".join(f"{c[:width - 1]:>{width}}" for c in codecs)
        head += f"{base}/{peer}".rjust(width + 5)
        for direction, key, title, scale, spec in tables:
            out += [f"  {title.format(unit=unit)}", head]
            for p in points:
                row = f"  {p['n']:>14,} {unit}s".ljust(24)
                errors = set()
                figures = {}
                for name in codecs:
                    v = _get(p, name, direction, key)
                    if v is None:
                        errors.add(_get(p, name, direction, "error"))
                    else:
                        figures[name] = v * scale / p["n"] if scale else v / 1e6
                    row += f"{_f(figures.get(name), spec):>{width}}"
                a, b = figures.get(base), figures.get(peer)
                row += f"{_f(a / b if a and b else None, '.2f'):>{width + 5}}"
                errors.discard(None)
                if errors:
                    row += "  " + "; ".join(sorted(errors))
                out.append(row)
        for key, label in (("seconds", "wall"), ("cpu", "CPU")):
            growth = _growth(points, base, "unpack", key)
            if growth:
                out.append(f"  {base} unpack, {label} ns per {unit}, largest over smallest from"
                           f" {growth[0]:,} to {growth[1]:,} {unit}s: {growth[2]:.2f}x")
    return out


def _growth(points, name, direction, key="seconds", least=10**4):
    """(first n, last n, max/min of ns per unit) over the points from `least` on."""
    xs = [(p["n"], per_unit_ns(p, name, direction, key)) for p in points if p["n"] >= least]
    xs = [(n, v) for n, v in xs if v]
    if len(xs) < 2:
        return None
    vs = [v for _, v in xs]
    return xs[0][0], xs[-1][0], max(vs) / min(vs)


def chart(result, path):
    """Time per value against values, log-log, unpack and pack for each shape,
    and the memory rise per value. Times are the process's CPU time, which
    a loaded machine moves less than wall time."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from matplotlib.ticker import FuncFormatter

    codecs = result["codecs"]
    shapes = [s for s in SHAPES if any(p["shape"] == s for p in result["points"])]
    rows = (("unpack", "cpu", "unpack: ns per value (CPU)"),
            ("pack", "cpu", "pack: ns per value (CPU)"),
            ("unpack", "rise", "unpack: peak rise, bytes per value"))
    fig, axes = plt.subplots(len(rows), len(shapes), figsize=(5.5 * len(shapes), 10),
                             squeeze=False, sharex="col")
    for j, shape in enumerate(shapes):
        points = [p for p in result["points"] if p["shape"] == shape]
        for i, (direction, key, label) in enumerate(rows):
            ax = axes[i][j]
            for k, name in enumerate(codecs):
                xs, ys = [], []
                for p in points:
                    v = _get(p, name, direction, key)
                    if v is not None:
                        xs.append(p["values"])
                        ys.append(v * 1e9 / p["values"] if key != "rise" else v / p["values"])
                ax.plot(xs, ys, marker="o", color=f"C{k}", label=name,
                        linewidth=2.5 if k == 0 else 1.2)
            ax.set_xscale("log")
            shown = [line.get_ydata() for line in ax.get_lines()]
            low = min((min(ys) for ys in shown if len(ys)), default=1)
            high = max((max(ys) for ys in shown if len(ys)), default=1)
            if low > 0 and high / low > 4:
                # A wide range, read on a log scale with plain numbers.
                ax.set_yscale("log")
                ax.yaxis.set_major_formatter(FuncFormatter(lambda v, _: f"{v:g}"))
                ax.yaxis.set_minor_formatter(
                    FuncFormatter(lambda v, _: f"{v:g}" if f"{v:g}"[0] in "25" else ""))
            else:
                ax.set_ylim(0, high * 1.1)
            ax.set_ylabel(label)
            ax.grid(True, which="both", alpha=0.3)
            if i == 0:
                plural = "s" if VALUES_PER[shape] > 1 else ""
                ax.set_title(f"{shape} ({VALUES_PER[shape]} value{plural} per {UNIT[shape]})",
                             fontsize=10)
            if i == len(rows) - 1:
                ax.set_xlabel("values in the stream")
    axes[0][0].legend(fontsize=8)
    fig.suptitle("first call in a fresh process, collector off: CPU time and memory per value",
                 fontsize=11)
    fig.tight_layout(rect=(0, 0, 1, 0.97))
    fig.savefig(path, dpi=100)
    plt.close(fig)


def _sizes(text):
    return tuple(int(float(x)) for x in text.split(",") if x)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="smaller sizes, one process a point")
    parser.add_argument("--repeats", type=int, help="processes per point (default 3, quick 1)")
    parser.add_argument("--records", type=_sizes, help="record counts, e.g. 1e3,1e4,1e5,1e6")
    parser.add_argument("--flat", type=_sizes, help="flat list lengths, e.g. 1e3,1e5,1e7")
    parser.add_argument("--chart", type=Path, help="write the chart (PNG) here")
    parser.add_argument("--json", type=Path, help="write the raw figures here")
    args = parser.parse_args()
    mode = "quick" if args.quick else "full"
    sizes = dict(SIZES[mode])
    if args.records is not None:
        sizes["records"] = args.records
    if args.flat is not None:
        sizes["flat"] = args.flat

    def progress(shape, n, name, figures):
        print(f"  {shape} {n:,} {name}: " + ", ".join(
            f"{d} {f['seconds'] * 1e3:.1f} ms" if "seconds" in f else f"{d} {f['error']}"
            for d, f in figures.items()), file=sys.stderr, flush=True)

    result = run(mode, args.repeats, sizes, progress=progress)
    print("\n".join(lines(result)))
    if args.json:
        args.json.write_text(json.dumps(result, indent=1) + "\n", encoding="utf-8")
    if args.chart:
        chart(result, args.chart)
    return 0


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--make":
        make_child(*sys.argv[2:5])
    elif len(sys.argv) > 1 and sys.argv[1] == "--point":
        point_child(*sys.argv[2:7])
    else:
        sys.exit(main())
