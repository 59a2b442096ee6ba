"""Celery and Dask with vantlo against their usual serializers, measured on
real servers (Redis from VANTLO_REDIS_URL; run through scripts/services.sh):

    bash -c 'source scripts/setup.sh; source scripts/services.sh; python bench/integrations.py'

Celery: 50 records per task, compression off, one worker process (solo
pool) per serializer, in turn: the body's size, and tasks per second from
the first send to the last result (200 tasks, best of 3 runs).
Dask: a LocalCluster of two worker processes; 8 chunks of 20,000 records
made on one worker and merged on the other, with the default families, the
vantlo family, and the vantlo family with chunks in Batch: the bytes of one
chunk and the wall time (median of 5 runs).
"""

import datetime
import os
import statistics
import subprocess
import sys
import time
import zoneinfo
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import records as record_set  # noqa: E402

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
        worker = subprocess.Popen(
            [sys.executable, "-m", "celery", "-A", "celery_peer", "worker", "--pool=solo",
             "--without-gossip", "--without-mingle", "--without-heartbeat", "--loglevel=WARNING",
             "-n", f"bench-{name}@localhost", "-Q", f"bench-{name}"],
            cwd=HERE, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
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
        finally:
            worker.terminate()
            worker.wait(timeout=60)
    return rows


def make_chunk(i, batch):
    from vantlo_io.dask import Batch
    chunk = rich_records(20_000, start=i * 20_000)
    return Batch(chunk) if batch else chunk


def merge(a, b):
    seen = {r["user"] for r in a}
    return sum(1 for r in b if r["user"] in seen)


def dask_rows(runs=5):
    from distributed import Client, LocalCluster
    from distributed.protocol import serialize
    from vantlo_io.dask import SERIALIZERS
    rows = []
    for label, families, batch in (("default (dask, pickle)", None, False),
                                   ("vantlo family", SERIALIZERS, False),
                                   ("vantlo family, chunks in Batch", SERIALIZERS, True)):
        kwargs = {"serializers": families, "deserializers": families} if families else {}
        with LocalCluster(n_workers=2, threads_per_worker=1, dashboard_address=None,
                          preload=["vantlo_io.dask"], **kwargs) as cluster, \
                Client(cluster, **kwargs) as client:
            client.wait_for_workers(2, timeout=120)
            a, b = sorted(client.scheduler_info()["workers"])
            _, frames = serialize(make_chunk(0, batch), serializers=families or ("dask", "pickle"))
            size = sum(memoryview(f).nbytes for f in frames)
            times = []
            for run in range(runs):
                start = time.perf_counter()
                chunks = [client.submit(make_chunk, i, batch, workers=[a], pure=False)
                          for i in range(8)]
                merged = [client.submit(merge, chunks[i], chunks[(i + 1) % 8], workers=[b],
                                        pure=False) for i in range(8)]
                client.gather(merged)
                times.append(time.perf_counter() - start)
                del chunks, merged
            rows.append((label, size, statistics.median(times)))
    return rows


def main():
    print(f"Python {sys.version.split()[0]}; machine: {os.cpu_count()} cores, shared")
    print("\nCelery, 50 records per task, compression off, 200 tasks, best of 3:")
    print("| serializer | body bytes | tasks/s |\n|---|---:|---:|")
    for name, size, rate in celery_rows():
        print(f"| {name} | {size:,} | {rate:.0f} |")
    print("\nDask, LocalCluster of 2 worker processes, 8 chunks of 20,000 records merged "
          "across workers, median of 5:")
    print("| families | bytes per chunk | wall time (s) |\n|---|---:|---:|")
    for label, size, seconds in dask_rows():
        print(f"| {label} | {size:,} | {seconds:.2f} |")


if __name__ == "__main__":
    main()
