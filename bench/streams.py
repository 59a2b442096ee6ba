"""Record streams (vantlo_io) against msgpack's streaming reader and writer.

The records of the records section (50,000 flat records of about a hundred
bytes) are
  - read: a whole file pushed in 64 KiB chunks, `RecordReader.feed` then
    iteration, against `msgpack.Unpacker.feed` then iteration; checksums on;
  - written: one call per record, `RecordWriter.write` into a BytesIO,
    against `msgpack.Packer.pack` with the bytes written to a BytesIO; and
    `RecordWriter.write_many` with all records in one call.
Each round times every task once, in a rotating order, with the collector
off and on; the figures are medians over rounds, and the ratios medians of
the per-round ratios (above 1: vantlo_io handles more records per second).
"""

import gc
import io
import statistics
import time

import records as record_set

CHUNK = 65536
GOAL = 1.0  # records per second, at least msgpack's


def _chunks(data):
    return [data[i:i + CHUNK] for i in range(0, len(data), CHUNK)]


def build(vantlo_io, msgpack, count):
    values = record_set.make_records(count)
    out = io.BytesIO()
    vantlo_io.write_records(out, values)
    packer = msgpack.Packer()
    return values, out.getvalue(), b"".join(packer.pack(v) for v in values)


def tasks(vantlo_io, msgpack, values, vfile, mfile):
    """{direction: {name: fn() -> None}}."""
    vchunks, mchunks = _chunks(vfile), _chunks(mfile)

    def read_vantlo():
        reader = vantlo_io.RecordReader()
        for chunk in vchunks:
            reader.feed(chunk)
            for _ in reader:
                pass

    def read_msgpack():
        unpacker = msgpack.Unpacker()
        for chunk in mchunks:
            unpacker.feed(chunk)
            for _ in unpacker:
                pass

    def write_vantlo():
        with vantlo_io.RecordWriter(io.BytesIO()) as writer:
            write = writer.write
            for value in values:
                write(value)

    def write_vantlo_many():
        with vantlo_io.RecordWriter(io.BytesIO()) as writer:
            writer.write_many(values)

    def write_msgpack():
        pack = msgpack.Packer().pack
        write = io.BytesIO().write
        for value in values:
            write(pack(value))

    return {
        "read": {"msgpack Unpacker.feed": read_msgpack, "vantlo_io RecordReader.feed": read_vantlo},
        "write": {"msgpack Packer.pack": write_msgpack, "vantlo_io RecordWriter.write": write_vantlo,
                  "vantlo_io RecordWriter.write_many": write_vantlo_many},
    }


def check(vantlo_io, msgpack, count=2000):
    """Failures (list of text) of reading back what was written, both ways."""
    values, vfile, mfile = build(vantlo_io, msgpack, count)
    failures = []
    reader = vantlo_io.RecordReader()
    back = []
    for chunk in _chunks(vfile):
        reader.feed(chunk)
        back.extend(reader)
    if back != values or reader.leftover:
        failures.append("streams: the records read back differ")
    if list(msgpack.Unpacker(io.BytesIO(mfile))) != values:
        failures.append("streams: msgpack's records read back differ")
    return failures


def measure(vantlo_io, msgpack, rounds, count=record_set.RECORDS):
    values, vfile, mfile = build(vantlo_io, msgpack, count)
    result = {"records": count, "rounds": rounds, "bytes": {"vantlo_io": len(vfile),
                                                            "msgpack": len(mfile)},
              "per_second": {}, "ratio": {}}
    was = gc.isenabled()
    try:
        for direction, fns in tasks(vantlo_io, msgpack, values, vfile, mfile).items():
            names = list(fns)
            base = names[0]
            for on in (False, True):
                times = {name: [] for name in names}
                for r in range(rounds):
                    for name in names[r % len(names):] + names[:r % len(names)]:
                        gc.collect()
                        if on:
                            gc.enable()
                        else:
                            gc.disable()
                        start = time.perf_counter()
                        fns[name]()
                        times[name].append(time.perf_counter() - start)
                        gc.disable()
                key = f"{direction}, collector {'on' if on else 'off'}"
                result["per_second"][key] = {n: count / statistics.median(ts)
                                             for n, ts in times.items()}
                result["ratio"][key] = {n: statistics.median(b / t for b, t in
                                                             zip(times[base], ts))
                                        for n, ts in times.items() if n != base}
    finally:
        if was:
            gc.enable()
    return result


def lines(result):
    out = [f"{result['records']:,} records: record stream {result['bytes']['vantlo_io'] / 1e6:.2f} MB"
           f" (Adler-32 per record and per block), msgpack {result['bytes']['msgpack'] / 1e6:.2f} MB;"
           f" median of {result['rounds']} interleaved rounds; 64 KiB chunks"]
    for key, rates in result["per_second"].items():
        out.append(f"  {key}:")
        for name, rate in rates.items():
            ratio = result["ratio"][key].get(name)
            note = f"  {ratio:4.2f}x msgpack" if ratio is not None else ""
            out.append(f"    {name:<36} {rate / 1000:8.0f}k records/s{note}")
    return out
