"""Reading a file of many small records.

The vantlo file holds each record as a stream prefixed with its length by
`encode_varint`; it is read as an application would, `decode_varint` on the
whole buffer and `unpack` on a memoryview slice per record. The same records
written back to back by msgpack are read with its streaming `Unpacker`.

A reader that copies the whole buffer on each call costs time in the square
of the file size, so the measurement grows the record count by doubling and
stops before a step would blow the time budget; the report then says how far
it got and how the time grew.
"""

import io
import math
import statistics

from timing import sample

RECORDS = 50_000
GOAL = 2.0  # vantlo's reader may take at most this many times msgpack's
CITIES = ("Paris", "Zürich", "Lyon", "København", "Berlin", "Madrid", "Roma", "Wien")


def make_records(count):
    """Flat records of about a hundred bytes each once packed."""
    return [
        {
            "id": 10_000_000 + i,
            "user": f"user{i % 5000:04d}",
            "email": f"user{i % 5000:04d}@mail.org",
            "score": round((i % 1000) * 0.37, 2),
            "active": i % 3 == 0,
            "tags": ["alpha", "beta", "gamma"][: 1 + i % 3],
            "city": CITIES[i % len(CITIES)],
            "visits": i % 977,
        }
        for i in range(count)
    ]


def vantlo_file(records, vantlo, pack):
    """(file bytes, offsets) where offsets[k] is the end of the k-th record."""
    parts, offsets, end = [], [0], 0
    for record in records:
        stream = pack(record)
        part = vantlo.encode_varint(len(stream)) + stream
        parts.append(part)
        end += len(part)
        offsets.append(end)
    return b"".join(parts), offsets


def msgpack_file(records, msgpack):
    parts, offsets, end = [], [0], 0
    for record in records:
        part = msgpack.packb(record)
        parts.append(part)
        end += len(part)
        offsets.append(end)
    return b"".join(parts), offsets


def readers(vantlo, msgpack, keep=False):
    """{name: reader(buf) -> list of records or None}."""
    decode_varint, unpack = vantlo.decode_varint, vantlo.unpack

    def vantlo_reader(varint_at):
        # varint_at(buf, view, pos) -> (length, used): the two ways of
        # reading the length differ only there.
        def read(buf):
            out = [] if keep else None
            view = memoryview(buf)
            pos, end = 0, len(buf)
            while pos < end:
                length, used = varint_at(buf, view, pos)
                pos += used
                value = unpack(view[pos:pos + length], 1, 0)[0]
                if keep:
                    out.append(value)
                pos += length
            return out
        return read

    vantlo_in_place = vantlo_reader(lambda buf, view, pos: decode_varint(buf, pos))
    vantlo_slices = vantlo_reader(lambda buf, view, pos: decode_varint(view[pos:pos + 10], 0))

    def msgpack_stream(buf):
        out = [] if keep else None
        for value in msgpack.Unpacker(io.BytesIO(buf)):
            if keep:
                out.append(value)
        return out

    return {
        "vantlo": vantlo_in_place,
        "vantlo, varint on slices": vantlo_slices,
        "msgpack Unpacker": msgpack_stream,
    }


def build(count, vantlo, msgpack, pack):
    records = make_records(count)
    vbuf, voffsets = vantlo_file(records, vantlo, pack)
    mbuf, moffsets = msgpack_file(records, msgpack)
    return records, (vbuf, voffsets), (mbuf, moffsets)


def check(vantlo, msgpack, pack, count=2000):
    """Failures (list of text) of reading back a small file both ways."""
    records, (vbuf, _), (mbuf, _) = build(count, vantlo, msgpack, pack)
    failures = []
    for name, read in readers(vantlo, msgpack, keep=True).items():
        try:
            back = read(mbuf if name.startswith("msgpack") else vbuf)
        except Exception as exc:  # reported, not raised
            failures.append(f"records, {name}: {type(exc).__name__}: {exc}")
            continue
        if back != records:
            failures.append(f"records, {name}: records read back differ")
    return failures


def measure(vantlo, msgpack, pack, budget_s, rounds, count=RECORDS, start=1000):
    """Times of the readers, growing the record count while it stays within
    budget_s per read. Collector off."""
    import gc

    records, (vbuf, voffsets), (mbuf, moffsets) = build(count, vantlo, msgpack, pack)
    del records
    read = readers(vantlo, msgpack)

    def prefix(name, k):
        if name.startswith("msgpack"):
            return mbuf[:moffsets[k]]
        return vbuf[:voffsets[k]]

    was = gc.isenabled()
    gc.disable()
    try:
        # Growth, reader by reader: {name: [(count, seconds)]}.
        growth = {name: [] for name in read}
        reached = {}
        for name, fn in read.items():
            k = min(start, count)
            while True:
                # The least of three reads: one read can catch a pause of
                # the machine, which would fake a growth in the count.
                buf = prefix(name, k)
                t = min(sample(fn, buf, 1) for _ in range(3)) / 1e9
                growth[name].append((k, t))
                reached[name] = k
                if k >= count:
                    break
                nxt = min(count, 2 * k)
                # Assume time grows at least in the square of the count.
                exp = max(2.0, _exponent(growth[name]) or 2.0)
                if t * (nxt / k) ** exp > budget_s:
                    break
                k = nxt
        common = min(reached.values())
        bufs = {name: prefix(name, common) for name in read}
        times = {name: [] for name in read}
        names = list(read)
        for r in range(rounds):
            for name in names[r % len(names):] + names[:r % len(names)]:
                times[name].append(sample(read[name], bufs[name], 1) / 1e9)
    finally:
        if was:
            gc.enable()

    base = "msgpack Unpacker"
    result = {
        "records": count,
        "file_bytes": {"vantlo": len(vbuf), "msgpack": len(mbuf)},
        "count": common,
        "rounds": rounds,
        "seconds": {name: statistics.median(ts) for name, ts in times.items()},
        "ratio_to_msgpack": {
            name: statistics.median(a / b for a, b in zip(ts, times[base]))
            for name, ts in times.items() if name != base},
        "growth": growth,
        "exponent": {name: _exponent(points) for name, points in growth.items()},
    }
    if common < count:
        # Time grows at least linearly with the count: a lower bound.
        result["at_least_s"] = {name: result["seconds"][name] * count / common for name in read}
    return result


def _exponent(points):
    """How time grows with the count between the last two steps (1: linear)."""
    if len(points) < 2:
        return None
    (k1, t1), (k2, t2) = points[-2], points[-1]
    if t1 <= 0 or t2 <= 0 or k1 == k2:
        return None
    return math.log(t2 / t1) / math.log(k2 / k1)


def lines(result):
    """The report as printable lines."""
    count, total = result["count"], result["records"]
    vb, mb = result["file_bytes"]["vantlo"], result["file_bytes"]["msgpack"]
    out = [f"{total:,} records: vantlo file {vb / 1e6:.2f} MB (varint length + stream each),"
           f" msgpack file {mb / 1e6:.2f} MB; collector off,"
           f" median of {result['rounds']} interleaved rounds at {count:,} records"]
    for name, seconds in result["seconds"].items():
        ratio = result["ratio_to_msgpack"].get(name)
        exp = result["exponent"][name]
        line = f"  {name:<26} {seconds:8.3f} s"
        line += f"  {ratio:5.2f}x msgpack" if ratio is not None else " " * 15
        if exp is not None:
            line += f"  time ~ count^{exp:.1f}"
        if "at_least_s" in result:
            line += f"  (at least {result['at_least_s'][name]:.2f} s at {total:,})"
        out.append(line)
    ratio = result["ratio_to_msgpack"]["vantlo"]
    if count < total:
        out.append(f"  goal (vantlo <= {GOAL:g}x msgpack at {total:,} records): not reached;"
                   f" the full count would exceed the time budget")
    else:
        verdict = "met" if ratio <= GOAL else "not met"
        out.append(f"  goal (vantlo <= {GOAL:g}x msgpack at {total:,} records): {verdict}"
                   f" ({ratio:.2f}x)")
    return out
