"""Writes the seed corpus: small streams written by the module itself, each
behind the few bytes that steer the target (offset, depth, file kind).

    python fuzz/make_corpus.py [OUT]       (default: fuzz/corpus)

Run it again after a change to the stream format and commit the result.
Inputs that once failed are kept as fuzz/corpus/TARGET/regression-*.
"""

import datetime as dt
import hashlib
import os
import random
import sys
import zoneinfo

import vantlo

FLOAT_LIMIT = 268435455.0


def zone(key):
    try:
        return zoneinfo.ZoneInfo(key)
    except zoneinfo.ZoneInfoNotFoundError:
        return dt.timezone.utc


def values():
    utc = dt.timezone.utc
    when = [dt.datetime(2024, 1, 1, 12, 30), dt.datetime(2024, 1, 1, tzinfo=utc),
            dt.datetime(2024, 6, 15, 8, 0, 0, 123456, tzinfo=zone("Europe/Paris")),
            dt.datetime(1969, 7, 20, 20, 17, 40, tzinfo=dt.timezone(dt.timedelta(hours=-5)))]
    return [
        None, True, False, 0, 1, 60, 61, -1, 300, -20000, 2**40, 2**63 - 1, -(2**63) + 1,
        0.0, 2.5, -0.125, 1.005, 0.1, 1e300, float("inf"), float("nan"),
        "", "a", "abc", "Ünïcode", "\U0001F600", "a" * 251, "Zoné text " * 40,
        b"", b"\x00\x01\x02", bytes(range(256)),
        [], (), set(), {}, [1, 2, 3], (1, "a", None), {1, 2, 3}, {"a": 1, "b": [2.5]},
        [20000, 20000, 2.5, 2.5, "abc", "abc"],
        {"k": "v" * 300, "k2": "v" * 300},
        [[[[[]]]]], ((((),),),), {(1, 2): {"x": {None: (True,)}}},
        list(range(100)), {str(i): i * 1.5 for i in range(20)},
        when, {w: i for i, w in enumerate(when)},
        {"name": "vantlo", "tags": ["compact", "fast"], "point": (2.5, -0.125),
         "counts": {1, 2, 3}, "blob": b"\x00\x01", "when": when[2], "note": "Ünï " * 30},
    ]


def streams():
    for i, value in enumerate(values()):
        for float_limit, string_limit in ((0.0, 0), (FLOAT_LIMIT, 20), (FLOAT_LIMIT, 100)):
            yield vantlo.pack(value, 1, 0, float_limit, string_limit)


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "corpus")
    seeds = {name: set() for name in ("decode", "pack", "files", "interrupt", "buffers", "zones")}
    more = random.Random(20240102)
    for stream in streams():
        # decode: mode 3 reads from offset 1 of a bytes object, depth choice 0 is no limit.
        seeds["decode"].add(b"\x03\x00" + stream)
        # A damaged copy: cut short.
        seeds["decode"].add(b"\x03\x00" + stream[:max(2, len(stream) * 2 // 3)])
        # files: a readable file checked against the in-memory calls, offset 1,
        # the whole rest is the file's content.
        seeds["files"].add(b"\x03\x00\x00\x01" + stream)
        # buffers: the stream as it is (odd mode), in one of the ten buffer
        # kinds, read from offset 1 with no depth limit; then a zone lookup's
        # audit hook and a pending signal change it by the bytes after it.
        kind = more.randrange(10)
        steer = bytes([2 * kind + 1, 0, 0, more.randrange(2), 1, 0])
        seeds["buffers"].add(steer + len(stream).to_bytes(2, "little") + stream
                             + bytes(more.randrange(256) for _ in range(32)))
    # Decisions only: values, changes and zones are built from them.
    rng = random.Random(20240101)
    for name, sizes in (("pack", (4, 8, 16, 32, 64, 128, 256, 512)),
                        ("interrupt", (16, 32, 64, 128, 256, 512)),
                        ("buffers", (16, 64, 256)), ("zones", (8, 16, 32, 64, 128))):
        for n in sizes:
            for _ in range(4):
                data = bytes((rng if name == "pack" else more).randrange(256) for _ in range(n))
                if name == "buffers":
                    data = bytes([data[0] & 0xFE]) + data[1:]  # even mode: a stream of texts
                seeds[name].add(data)
    for name, items in seeds.items():
        folder = os.path.join(out, name)
        os.makedirs(folder, exist_ok=True)
        for old in os.listdir(folder):
            # Inputs that once failed stay: they are regression seeds.
            if not old.startswith("regression-"):
                os.remove(os.path.join(folder, old))
        for item in items:
            with open(os.path.join(folder, hashlib.sha1(item).hexdigest()[:16]), "wb") as f:
                f.write(item)
        print(f"{name}: {len(items)} seeds in {folder}")


if __name__ == "__main__":
    main()
