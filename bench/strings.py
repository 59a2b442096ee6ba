"""String compression against zlib-ng's own one-shot calls.

vantlo compresses a string longer than string_length_limit bytes with zlib
(level 6) when that pays. The floor for that work is zlib-ng compressing the
same UTF-8 bytes in one call, and decompressing them in one call; both sides
are called once per string from a Python loop. vantlo is also timed on all the
strings in one list (one call), which shows its cost without Python's call
overhead, and on the list with compression off, the part that is not zlib's.
As vantlo hands back str, its inflate side is also set against zlib-ng's
decompress followed by bytes.decode.
"""

import statistics

from timing import Task, interleaved, median_ratio

STRING_LIMIT = 100
LEVEL = 6


def collect(obj, limit, out):
    """Add to `out` (a dict used as an ordered set) every str in obj, keys
    included, whose UTF-8 form is longer than `limit` bytes."""
    stack = [obj]
    while stack:
        value = stack.pop()
        if isinstance(value, str):
            if len(value) > limit // 4 and len(value.encode("utf-8")) > limit:
                out[value] = None
        elif isinstance(value, dict):
            stack.extend(value.keys())
            stack.extend(value.values())
        elif isinstance(value, (list, tuple, set, frozenset)):
            stack.extend(value)
    return out


def prepare(strings, vantlo, zlib_ng, float_limit):
    """Keep the strings that vantlo stores compressed; return the inputs of
    both sides."""
    def pack(value):
        return vantlo.pack(value, 1, 0, float_limit, STRING_LIMIT)

    # Only the strings stored compressed: the others are no inflate work.
    kept = [s for s in strings if pack(s) != vantlo.pack(s, 1, 0, float_limit, 0)]
    data = [s.encode("utf-8") for s in kept]
    return {
        "strings": kept,
        "data": data,
        "packed": [pack(s) for s in kept],
        "packed_list": pack(kept),
        # The same list with compression off: the cost of strings as such.
        "plain_list": vantlo.pack(kept, 1, 0, float_limit, 0),
        "compressed": [zlib_ng.compress(d, LEVEL) for d in data],
        "pack": pack,
    }


def check(inputs, vantlo, zlib_ng):
    """Failures (list of text) of the round trips of both sides."""
    failures = []
    for s, blob in zip(inputs["strings"], inputs["packed"]):
        try:
            back = vantlo.unpack(blob, 1, 0)[0]
        except Exception as exc:  # reported, not raised
            failures.append(f"strings: vantlo unpack failed: {type(exc).__name__}: {exc}")
            break
        if back != s:
            failures.append(f"strings: vantlo gave back another string for {s[:30]!r}...")
            break
    try:
        if vantlo.unpack(inputs["packed_list"], 1, 0)[0] != inputs["strings"]:
            failures.append("strings: vantlo gave back another list")
    except Exception as exc:  # reported, not raised
        failures.append(f"strings: vantlo unpack of the list failed: {type(exc).__name__}: {exc}")
    for d, c in zip(inputs["data"], inputs["compressed"]):
        if zlib_ng.decompress(c) != d:
            failures.append("strings: zlib-ng gave back other bytes")
            break
    return failures


def measure(inputs, vantlo, zlib_ng, float_limit, rounds, target_ns):
    """Per-string nanoseconds and ratios (zlib-ng time / vantlo time),
    collector off."""
    pack, unpack = inputs["pack"], vantlo.unpack
    compress, decompress = zlib_ng.compress, zlib_ng.decompress

    def plain(strings):
        vantlo.pack(strings, 1, 0, float_limit, 0)

    def pack_each(strings):
        for s in strings:
            pack(s)

    def unpack_each(blobs):
        for b in blobs:
            unpack(b, 1, 0)

    def unpack_list(blob):
        unpack(blob, 1, 0)

    def compress_each(data):
        for d in data:
            compress(d, LEVEL)

    def decompress_each(blobs):
        for b in blobs:
            decompress(b)

    def decompress_decode_each(blobs):
        for b in blobs:
            decompress(b).decode("utf-8")

    tasks = [
        Task("vantlo pack, one call per string", pack_each, inputs["strings"]),
        Task("vantlo pack, one list", pack, inputs["strings"]),
        Task("zlib-ng compress", compress_each, inputs["data"]),
        Task("vantlo pack, one list, compression off", plain, inputs["strings"]),
        Task("vantlo unpack, one call per string", unpack_each, inputs["packed"]),
        Task("vantlo unpack, one list", unpack_list, inputs["packed_list"]),
        Task("zlib-ng decompress", decompress_each, inputs["compressed"]),
        Task("vantlo unpack, one list, stored plain", unpack_list, inputs["plain_list"]),
        Task("zlib-ng decompress, then str", decompress_decode_each, inputs["compressed"]),
    ]
    times = interleaved(tasks, rounds, target_ns, gc_modes=(False,))[False]
    n = len(inputs["strings"])
    per_string = {name: statistics.median(ts) / n for name, ts in times.items()}
    ratios, str_ratios = {}, {}
    for floor, names in (("zlib-ng compress", tasks[:2]), ("zlib-ng decompress", tasks[4:6])):
        for task in names:
            ratios[task.name] = median_ratio(times[floor], times[task.name])
    # vantlo hands back str: the floor of that is decompressing and decoding.
    for task in tasks[4:6]:
        str_ratios[task.name] = median_ratio(times["zlib-ng decompress, then str"],
                                             times[task.name])
    raw = sum(len(d) for d in inputs["data"])
    return {
        "strings": n,
        "raw_bytes": raw,
        "zlib_bytes": sum(len(c) for c in inputs["compressed"]),
        "vantlo_list_bytes": len(inputs["packed_list"]),
        "per_string_ns": per_string,
        "floor_ratio": ratios,
        "str_floor_ratio": str_ratios,
        "rounds": rounds,
    }


def lines(result):
    n = result["strings"]
    out = [f"{n} distinct strings over {STRING_LIMIT} bytes, {result['raw_bytes']:,} bytes of"
           f" UTF-8; zlib-ng level {LEVEL}: {result['zlib_bytes']:,} bytes, vantlo list:"
           f" {result['vantlo_list_bytes']:,} bytes; collector off,"
           f" median of {result['rounds']} rounds",
           "  ratio = zlib-ng time / vantlo time (1: vantlo at the floor)"]
    for name, ns in result["per_string_ns"].items():
        ratio = result["floor_ratio"].get(name)
        tail = "" if ratio is None else f"  {ratio:5.2f}  (vantlo at {1 / ratio:.2f}x the floor)"
        if name.startswith("zlib-ng"):
            tail = "  the floor"
        if name in result["str_floor_ratio"]:
            tail += f"; {1 / result['str_floor_ratio'][name]:.2f}x decompress, then str"
        out.append(f"  {name:<40} {ns / 1e3:8.2f} us per string{tail}")
    return out
