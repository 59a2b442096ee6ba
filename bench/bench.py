"""Measure vantlo against other serializers, side by side in one process.

    python bench/bench.py            full run; writes bench/results/cpython-X.Y/
    python bench/bench.py --quick    the headline peers, fewer rounds, writes nothing
    python bench/bench.py --check    round trips only (for CI), seconds

For each document (the JSON corpora canada, citm_catalog and twitter, and a
generated rich document of date-times, tuples, sets and bytes) and direction
(pack, unpack): the median over interleaved rounds of peer time / vantlo time,
with the garbage collector off during timing (as `timeit` does) and on.
Then small messages, one call each (six messages from an int to a product
record; product records written and read one call each against msgpack's
Packer and Unpacker, and the whole list in one call), string compression
against zlib-ng's one-shot calls, reading a file of 50,000 small records
against msgpack's streaming reader, and (full run) the rise of peak memory
while unpacking, each codec in a process of its own.
Last, two threads against one on long compressed texts and checksums
(bench/threads.py; every call holds the interpreter lock), and how time and memory grow with the input, one large
value per process from 10^3 to 10^7 values (bench/scaling.py).

Every round trip is checked once before timing; a failure is reported, the
codec is left out of that document's timing, and the exit status is 1.

A full run writes its results into a folder per interpreter, and rewrites
the README's table of headline ratios from every interpreter's results.
"""

import argparse
import datetime
import gc
import platform
import statistics
import sys
import time
from pathlib import Path

import corpora
import memory
import peers
import records
import report
import small
import scaling
import streams
import strings
import threads
from timing import Task, interleaved, median_ratio

RESULTS = Path(__file__).resolve().parent / "results"
README = RESULTS.parent.parent / "README.md"
CHART = "ratios.png"
SMALL_CHART = "small.png"
TABLE = "results.md"
RAW = "results.json"

# Rounds of the thread table, by mode.
THREAD_ROUNDS = {"full": 7, "quick": 3}

# rounds, sample length (ms), peers, records time budget per read (s),
# records rounds, string rounds; the small messages take the documents'
# rounds with samples of SMALL_SAMPLE_MS
SMALL_SAMPLE_MS = 5.0
MODES = {
    "full": (21, 25.0, peers.MAIN_PEERS + peers.MORE_PEERS, 1.0, 3, 9),
    "quick": (5, 5.0, peers.MAIN_PEERS, 0.5, 3, 3),
    "check": (0, 0.0, peers.MAIN_PEERS + peers.MORE_PEERS, 0.0, 0, 0),
}


def parse_args():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    mode = parser.add_mutually_exclusive_group()
    mode.add_argument("--quick", action="store_true",
                      help="headline peers only, fewer rounds; writes nothing unless --out")
    mode.add_argument("--check", action="store_true",
                      help="check the round trips only, no timing")
    parser.add_argument("--data", metavar="DIR",
                        help=f"folder of the JSON corpora (default: ${corpora.DATA_ENV},"
                             " else ../shared/data beside the work tree)")
    parser.add_argument("--out", metavar="DIR", type=Path,
                        help="write the markdown table, chart and raw figures here"
                             " (default for a full run: bench/results/cpython-X.Y)")
    parser.add_argument("--rounds", type=int, help="timing rounds (default: 21, quick: 5)")
    parser.add_argument("--no-records", action="store_true",
                        help="skip the records reading benchmark")
    parser.add_argument("--small", action="store_true",
                        help="the small messages and records only, no documents;"
                             " prints, writes nothing")
    parser.add_argument("--no-threads", action="store_true",
                        help="skip the table of two threads against one")
    parser.add_argument("--no-scaling", action="store_true",
                        help="skip the growth with the input (minutes in a full run)")
    return parser.parse_args()


def main():
    args = parse_args()
    mode = "check" if args.check else "quick" if args.quick else "full"
    rounds, sample_ms, peer_names, records_budget, records_rounds, string_rounds = MODES[mode]
    if args.rounds is not None and mode != "check":
        rounds = max(1, args.rounds)
    interpreter = "cpython-%d.%d" % sys.version_info[:2]
    out_dir = args.out if args.out else (RESULTS / interpreter if mode == "full" else None)

    import vantlo

    base, peer_codecs, missing = peers.load(peer_names)
    folder = corpora.data_folder(args.data)
    docs, data_note = corpora.corpora(folder)
    if args.small:
        docs, data_note = [], "none (--small)"

    print(f"Python {platform.python_version()}, {platform.machine()}; mode: {mode}")
    print("codecs: " + ", ".join(f"{c.name} {c.version}" for c in [base] + peer_codecs))
    for name, reason in missing.items():
        print(f"missing peer: {name} ({reason})")
    print(f"documents: {data_note}")
    if mode != "check":
        print(f"timing: {rounds} interleaved rounds, samples of about {sample_ms:g} ms,"
              " collector off (as timeit) and on, time.perf_counter_ns")

    results = {
        "command": " ".join(["python bench/bench.py"] + sys.argv[1:]),
        "date": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC"),
        "python": platform.python_version(),
        "platform": platform.platform(),
        "versions": {c.name: c.version for c in [base] + peer_codecs},
        "missing": missing,
        "data_note": data_note,
        "settings": {"mode": mode, "rounds": rounds, "sample_ms": sample_ms},
        "baseline": base.name,
        "peers": [c.name for c in peer_codecs],
        "corpora": [d.name for d in docs],
        "round_trips": {}, "sizes": {}, "ratios": {}, "baseline_ns": {}, "memory_kb": {},
    }
    failures = []
    passed = 0
    long_strings = {}

    for doc in docs:
        started = time.perf_counter()
        obj = doc.build()
        blobs, verdicts, sizes = {}, {}, {}
        for codec in [base] + peer_codecs:
            blob, verdict = peers.check(codec, doc.name, obj)
            verdicts[codec.name] = verdict
            if verdict.startswith("FAILED"):
                failures.append(f"{doc.name}, {codec.name}: {verdict.removeprefix('FAILED: ')}")
            elif blob is not None:
                passed += 1
                blobs[codec.name] = blob
                sizes[codec.name] = len(blob)
        results["round_trips"][doc.name] = verdicts
        results["sizes"][doc.name] = sizes
        print(f"\n{doc.name}: round trips " + "; ".join(
            f"{name} {verdict}" for name, verdict in verdicts.items()))
        if doc.name != corpora.RICH:
            strings.collect(obj, strings.STRING_LIMIT, long_strings)
        if mode != "check" and base.name in blobs:
            timed = [c for c in [base] + peer_codecs if c.name in blobs]
            for direction in report.DIRECTIONS:
                tasks = [Task(c.name, c.encode, obj) if direction == "pack"
                         else Task(c.name, c.decode, blobs[c.name]) for c in timed]
                times = interleaved(tasks, rounds, sample_ms * 1e6)
                by_gc = results["ratios"].setdefault(doc.name, {}).setdefault(direction, {})
                base_ns = results["baseline_ns"].setdefault(doc.name, {}).setdefault(direction, {})
                for on, per_codec in times.items():
                    key = "on" if on else "off"
                    base_times = per_codec[base.name]
                    base_ns[key] = statistics.median(base_times)
                    by_gc[key] = {name: median_ratio(ts, base_times)
                                  for name, ts in per_codec.items() if name != base.name}
            if mode == "full":
                results["memory_kb"][doc.name] = {
                    name: memory.peak_rise_kb(name, blob) for name, blob in blobs.items()}
            print(f"  timed in {time.perf_counter() - started:.1f} s")
        del obj, blobs
        gc.collect()

    if mode != "check" and docs:
        print()
        print("\n".join(report.console(results)))

    # Small messages and records, one call each.
    small_base, small_peers, _ = small.codecs([c.name for c in peer_codecs])
    found, small_blobs = small.check(small_base, small_peers)
    try:
        import msgpack
    except ImportError as exc:
        msgpack = None
        print(f"\nsmall records: skipped, msgpack is missing ({exc})")
    list_blobs = {}
    if msgpack is not None:
        more, list_blobs = small.check_records(vantlo, msgpack, small_base, small_peers)
        found += more
    failures += found
    passed += not found
    print(f"\nsmall messages and records: round trips {'ok' if not found else 'FAILED'}")
    if mode != "check":
        started = time.perf_counter()
        results["small"] = small.measure_messages(small_base, small_peers, small_blobs, rounds,
                                                  SMALL_SAMPLE_MS * 1e6)
        if msgpack is not None:
            results["small_records"] = small.measure_records(
                vantlo, msgpack, small_base, small_peers, list_blobs, rounds,
                sample_ms * 1e6)
        print("\n".join(small.lines(results["small"], results.get("small_records"),
                                    results["peers"], rounds)))
        print(f"  timed in {time.perf_counter() - started:.1f} s")

    if args.small:
        for failure in failures:
            print(f"FAILED {failure}")
        print(f"\nround trips: {passed} passed, {len(failures)} failed")
        return 1 if failures else 0

    # String compression against zlib-ng.
    for text in corpora.text_samples():
        long_strings[text] = None
    try:
        from zlib_ng import zlib_ng
    except ImportError as exc:
        print(f"\nstring compression: skipped, zlib-ng is missing ({exc})")
    else:
        inputs = strings.prepare(list(long_strings), vantlo, zlib_ng, peers.FLOAT_LIMIT)
        found = strings.check(inputs, vantlo, zlib_ng)
        failures += found
        passed += not found
        print(f"\nstring compression: {len(inputs['strings'])} strings,"
              f" round trips {'ok' if not found else 'FAILED'}")
        if mode != "check" and not found:
            figures = strings.measure(inputs, vantlo, zlib_ng, peers.FLOAT_LIMIT,
                                      string_rounds, sample_ms * 1e6)
            results["strings"] = figures
            results["strings_lines"] = strings.lines(figures)
            print("\n".join(results["strings_lines"]))

    # Reading many small records.
    if msgpack is None:
        print("\nrecords: skipped, msgpack is missing")
    if msgpack is not None and not args.no_records:
        found = records.check(vantlo, msgpack, base.encode)
        failures += found
        passed += not found
        print(f"\nrecords: read back {'ok' if not found else 'FAILED'}")
        if mode != "check" and not found:
            figures = records.measure(vantlo, msgpack, base.encode,
                                      records_budget, records_rounds)
            results["records"] = figures
            results["records_lines"] = records.lines(figures)
            print("\n".join(results["records_lines"]))

    # Record streams (vantlo_io) against msgpack's streaming reader and writer.
    try:
        import vantlo_io
    except ImportError as exc:
        vantlo_io = None
        print(f"\nstreams: skipped, vantlo_io is missing ({exc})")
    if msgpack is not None and vantlo_io is not None and not args.no_records:
        found = streams.check(vantlo_io, msgpack)
        failures += found
        passed += not found
        print(f"\nstreams: read back {'ok' if not found else 'FAILED'}")
        if mode != "check" and not found:
            results["streams"] = streams.measure(vantlo_io, msgpack, records_rounds * 3)
            results["streams_lines"] = streams.lines(results["streams"])
            print("\n".join(results["streams_lines"]))

    if mode != "check" and not args.no_threads:
        results["threads"] = threads.measure(THREAD_ROUNDS[mode])
        results["threads_lines"] = threads.lines(results["threads"])
        print()
        print("\n".join(results["threads_lines"]))

    if mode != "check" and not args.no_scaling:
        print(f"\nscaling: sizes {scaling.describe(mode)}, each in a fresh process...", flush=True)
        results["scaling"] = scaling.run(mode)
        results["scaling_lines"] = scaling.lines(results["scaling"])
        print("\n".join(results["scaling_lines"]))

    if out_dir is not None and mode != "check":
        write(out_dir, results, peer_codecs)

    for failure in failures:
        print(f"FAILED {failure}")
    # The closing line counts the checks: a document's round trip per codec,
    # the compressed strings, the records read back.
    print(f"\nround trips: {passed} passed, {len(failures)} failed")
    return 1 if failures else 0


def write(out_dir, results, peer_codecs):
    out_dir.mkdir(parents=True, exist_ok=True)
    shown = [c.name for c in peer_codecs if c.name in peers.MAIN_PEERS]
    try:
        report.chart(results, out_dir / CHART, shown)
        chart_note = f"charts {out_dir / CHART}"
        if results.get("small"):
            small.chart(results["small"], out_dir / SMALL_CHART, results["peers"])
            chart_note += f", {out_dir / SMALL_CHART}"
    except ImportError as exc:
        chart_note = f"no chart, matplotlib is missing ({exc})"
    if results.get("scaling"):
        try:
            scaling.chart(results["scaling"], out_dir / report.SCALING_CHART)
            chart_note += f", {out_dir / report.SCALING_CHART}"
        except ImportError:
            pass
    (out_dir / TABLE).write_text(report.markdown(results, CHART, SMALL_CHART), encoding="utf-8")
    report.write_json(out_dir / RAW, results)
    print(f"\nwritten: {out_dir / TABLE}, {out_dir / RAW}, {chart_note}")
    if out_dir.resolve().parent == RESULTS and README.exists():
        runs = [report.read_json(p) for p in sorted(RESULTS.glob(f"cpython-*/{RAW}"))]
        runs.sort(key=lambda r: tuple(int(n) for n in r["python"].split(".")[:2]))
        links = {r["python"]: f"bench/results/cpython-{'.'.join(r['python'].split('.')[:2])}/{TABLE}"
                 for r in runs}
        if report.rewrite_readme_table(README, report.readme_table(runs, shown, links)):
            print(f"written: the table of {README}")
        else:
            print(f"{README} has no benchmark table markers; left alone")
        if report.rewrite_readme_table(README, small.readme_table(runs, links),
                                       small.README_START, small.README_END):
            print(f"written: the small-messages table of {README}")


if __name__ == "__main__":
    sys.exit(main())
