"""Throughput of two threads against one on long work: packing and
unpacking documents with long compressible texts, and Adler-32 of large
files. Every call holds the interpreter lock from start to end, so the
figure stays near 1.0: it tells a user what a thread pool gains (nothing;
use processes).

    python bench/threads.py [--rounds N]

Each round times the same work done by one thread, then twice that work
split over two threads, alternately; the figure is the median over rounds of
2 * (one thread's time) / (two threads' time): 2.0 is perfect scaling, 1.0
none. Meaningful only on a machine with two idle cores.
"""

import argparse
import os
import statistics
import sys
import tempfile
import threading
import time

import vantlo

ARGS = (1, 0, 268435455.0, 100)


def long_texts():
    line = "event %d: the quick brown fox jumps over the lazy dog, again and again. "
    text = "".join(line % i for i in range(3000))  # about 220 KB each
    return [{"id": i, "body": text + str(i), "tags": ["a", "b"]} for i in range(4)]


def timed(threads, job):
    workers = [threading.Thread(target=job) for _ in range(threads)]
    start = time.perf_counter()
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    return time.perf_counter() - start


def scaling(job, rounds):
    ratios = []
    for _ in range(rounds):
        one = timed(1, job)
        two = timed(2, job)
        ratios.append(2 * one / two)
    return statistics.median(ratios)


def cases():
    docs = long_texts()
    streams = [vantlo.pack(d, *ARGS) for d in docs]

    def pack_job():
        for _ in range(3):
            for d in docs:
                vantlo.pack(d, *ARGS)

    def unpack_job():
        for _ in range(10):
            for s in streams:
                vantlo.unpack(s, 1, 0)

    fd, path = tempfile.mkstemp(prefix="vantlo-threads-")
    try:
        block = os.urandom(1 << 20)
        for _ in range(64):
            os.write(fd, block)
    finally:
        os.close(fd)
    reader = os.open(path, os.O_RDONLY)
    os.unlink(path)

    def checksum_job():
        for _ in range(4):
            vantlo.checksum_file(reader)

    return {
        "pack, 4 documents with 220 KB texts, compressed": pack_job,
        "unpack of the same streams": unpack_job,
        "checksum_file of a 64 MiB file": checksum_job,
    }, reader


def run(rounds=7):
    """{case: median scaling of two threads over one}."""
    jobs, reader = cases()
    try:
        for job in jobs.values():
            job()  # warm: caches, pages of the file
        return {name: scaling(job, rounds) for name, job in jobs.items()}
    finally:
        os.close(reader)


def measure(rounds=7):
    """The figures with what they were measured under."""
    return {"rounds": rounds, "cpus": os.cpu_count(), "load": os.getloadavg()[0],
            "scaling": run(rounds)}


def lines(result):
    """The thread table as printable lines."""
    out = [f"threads: two against one, median of {result['rounds']} rounds of"
           f" 2 * (one thread's time) / (two threads' time), 2.00x at best;"
           f" {result['cpus']} CPUs, load average {result['load']:.1f} at the start"]
    for name, ratio in result["scaling"].items():
        out.append(f"  {name:<50} {ratio:5.2f}x")
    return out


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=7)
    args = parser.parse_args()
    print("\n".join(lines(measure(args.rounds))))
    return 0


if __name__ == "__main__":
    sys.exit(main())
