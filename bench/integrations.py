"""Celery and Dask with vantlo against their usual serializers, measured on
real servers (Redis from VANTLO_REDIS_URL; run through scripts/services.sh):

    bash -c 'source scripts/setup.sh; source scripts/services.sh; python bench/integrations.py'

A full run writes its two tables into the README, between the markers of the
Celery and Dask sections; `--quick` (40 tasks, one run; 2 chunks of 5,000
records, one run) only prints them, to see that everything works.

Celery: 50 records per task, compression off, one worker process (solo
pool) per serializer, in turn: the body's size, and tasks per second from
the first send to the last result (200 tasks, best of 3 runs).
Dask: a LocalCluster of two worker processes; 8 chunks of 20,000 records
made on one worker and merged on the other, with the default families, the
vantlo family, and the vantlo family with chunks in Batch: the bytes of one
chunk and the wall time (median of 5 runs).
"""

import argparse
import datetime
import os
import statistics
import subprocess
import sys
import tempfile
import time
import zoneinfo
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import records as record_set  # noqa: E402
import report  # noqa: E402

README = HERE.parent / "README.md"
CELERY_START = "<!-- celery table: written by bench/integrations.py -->"
CELERY_END = "<!-- end of celery table -->"
DASK_START = "<!-- dask table: written by bench/integrations.py -->"
DASK_END = "<!-- end of dask table -->"
# tasks, Celery runs, chunks, records per chunk, Dask runs
MODES = {"full": (200, 3, 8, 20_000, 5), "quick": (40, 1, 2, 5_000, 1)}

PARIS = zoneinfo.ZoneInfo("Europe/Paris")


def rich_records(count, start=0):
    out = record_set.make_records(count)
    for i, r in enumerate(out):
        r["when"] = datetime.datetime(2024, 6, 1, 12, i % 60, tzinfo=PARIS)
        r["id"] += start
    return out


def celery_rows(tasks=200, per_task=50, runs=3):
    from kombu.serialization import dumps
    rows = []
    payload = rich_records(per_task)
    for name in ("vantlo", "pickle", "json"):
        body = dumps(((payload,), {}, {}), serializer=name)[2]
        env = dict(os.environ, VANTLO_BENCH_SERIALIZER=name,
                   PYTHONPATH=os.pathsep.join([str(HERE), os.environ.get("PYTHONPATH", "")]))
        if name == "pickle":
            # Celery will not run a pickle worker as root without it; the
            # messages are the benchmark's own, on a Redis bound to 127.0.0.1.
            env["C_FORCE_ROOT"] = "1"
        log = tempfile.TemporaryFile()
        worker = subprocess.Popen(
            [sys.executable, "-m", "celery", "-A", "celery_peer", "worker", "--pool=solo",
             "--without-gossip", "--without-mingle", "--without-heartbeat", "--loglevel=WARNING",
             "-n", f"bench-{name}@localhost", "-Q", f"bench-{name}"],
            cwd=HERE, env=env, stdout=log, stderr=subprocess.STDOUT)
        print(f"  celery: {name} ...", file=sys.stderr, flush=True)
        try:
            os.environ["VANTLO_BENCH_SERIALIZER"] = name
            sys.modules.pop("celery_peer", None)
            import celery_peer
            assert celery_peer.count.delay(payload).get(timeout=120) == per_task
            rates = []
            for _ in range(runs):
                start = time.perf_counter()
                results = [celery_peer.count.delay(payload) for _ in range(tasks)]
                assert all(r.get(timeout=300) == per_task for r in results)
                rates.append(tasks / (time.perf_counter() - start))
            rows.append((name, len(body), max(rates)))
        except BaseException:
            log.seek(0)
            state = "running" if worker.poll() is None else f"exit status {worker.poll()}"
            said = log.read().decode(errors="replace")[-4000:]
            print(f"the {name} worker ({state}) said:\n{said}", file=sys.stderr)
            raise
        finally:
            worker.terminate()
            worker.wait(timeout=60)
            log.close()
    return rows


def make_chunk(i, batch, size=20_000):
    from vantlo_io.dask import Batch
    chunk = rich_records(size, start=i * size)
    return Batch(chunk) if batch else chunk


def merge(a, b):
    seen = {r["user"] for r in a}
    return sum(1 for r in b if r["user"] in seen)


def dask_rows(runs=5, chunks=8, size=20_000):
    from distributed import Client, LocalCluster
    from distributed.protocol import serialize
    from vantlo_io.dask import SERIALIZERS
    rows = []
    for label, families, batch in (("default (dask, pickle)", None, False),
                                   ("vantlo family", SERIALIZERS, False),
                                   ("vantlo family, chunks in Batch", SERIALIZERS, True)):
        print(f"  dask: {label} ...", file=sys.stderr, flush=True)
        kwargs = {"serializers": families, "deserializers": families} if families else {}
        with LocalCluster(n_workers=2, threads_per_worker=1, dashboard_address=None,
                          preload=["vantlo_io.dask"], **kwargs) as cluster, \
                Client(cluster, **kwargs) as client:
            client.wait_for_workers(2, timeout=120)
            a, b = sorted(client.scheduler_info()["workers"])
            _, frames = serialize(make_chunk(0, batch, size),
                                  serializers=families or ("dask", "pickle"))
            nbytes = sum(memoryview(f).nbytes for f in frames)
            times = []
            for run in range(runs):
                start = time.perf_counter()
                made = [client.submit(make_chunk, i, batch, size, workers=[a], pure=False)
                        for i in range(chunks)]
                merged = [client.submit(merge, made[i], made[(i + 1) % chunks], workers=[b],
                                        pure=False) for i in range(chunks)]
                client.gather(merged)
                times.append(time.perf_counter() - start)
                del made, merged
            rows.append((label, nbytes, statistics.median(times)))
    return rows


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true",
                        help="fewer tasks, chunks and runs; prints the tables, writes nothing")
    args = parser.parse_args()
    mode = "quick" if args.quick else "full"
    tasks, celery_runs, chunks, size, dask_runs = MODES[mode]
    began = time.perf_counter()
    when = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
    where = (f"CPython {sys.version.split()[0]}, {os.cpu_count()} cores, written on {when}"
             f"{' (--quick)' if args.quick else ''}")
    print(where)

    celery = [f"Celery, 50 records per task, compression off, one worker, {tasks} tasks, "
              f"best of {celery_runs}; {where}:", "",
              "| serializer | body bytes | tasks/s |", "|---|---:|---:|"]
    celery += [f"| {name} | {size_:,} | {rate:.0f} |"
               for name, size_, rate in celery_rows(tasks, runs=celery_runs)]
    print("\n" + "\n".join(celery))

    dask = [f"Dask, LocalCluster of 2 worker processes, {chunks} chunks of {size:,} records "
            f"merged across workers, median of {dask_runs}; {where}:", "",
            "| families | bytes per chunk | wall time (s) |", "|---|---:|---:|"]
    dask += [f"| {label} | {size_:,} | {seconds:.2f} |"
             for label, size_, seconds in dask_rows(dask_runs, chunks, size)]
    print("\n" + "\n".join(dask))
    print(f"\n({time.perf_counter() - began:.0f} s)")

    if not args.quick:
        for lines, start, end in ((celery, CELERY_START, CELERY_END), (dask, DASK_START, DASK_END)):
            if report.rewrite_readme_table(README, lines, start, end):
                print(f"written: {lines[0].split(',')[0]} table of {README}")
            else:
                print(f"{README} has no {start!r} marker; left alone")


if __name__ == "__main__":
    main()
