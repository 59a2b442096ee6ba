"""Compare vantlo with other serializers on three JSON corpora.

For each corpus and codec: encoded size, best encode and decode time, and
whether decoding gives back a value equal to the corpus. Times are also shown
as ratios to plain vantlo (no compression): a ratio above 1 means vantlo is
faster.

    python bench/bench.py [--quick] [--json PATH] [--data DIR]

Run it from an environment where vantlo and the peers of
requirements-bench.txt are installed. A peer that cannot be imported is
reported as missing and left out.
"""

import argparse
import gc
import importlib.metadata
import json
import math
import platform
import sys
import time
import timeit
from pathlib import Path

CORPORA = ("canada.json", "citm_catalog.json", "twitter.json")
DEFAULT_DATA = Path(__file__).resolve().parent.parent.parent / "shared" / "data"

# (repetitions, minimum seconds per repetition). Each repetition loops the
# call until it lasts at least that long, so timer resolution does not matter.
FULL = (7, 0.10)
QUICK = (3, 0.05)

# vantlo arguments: protocol version, no depth limit, scaled float limit.
VERSION, DEPTH, FLOAT_LIMIT = 1, 0, 268435455.0
BASELINE = "vantlo"


class Codec:
    def __init__(self, name, version, encode, decode):
        self.name = name
        self.version = version
        self.encode = encode
        self.decode = decode


def dist_version(name):
    try:
        return importlib.metadata.version(name)
    except importlib.metadata.PackageNotFoundError:
        return "?"


def vantlo_codecs():
    import vantlo

    def packer(string_limit):
        return lambda obj: vantlo.pack(obj, VERSION, DEPTH, FLOAT_LIMIT, string_limit)

    def decode(buf):
        return vantlo.unpack(buf, 1, DEPTH)[0]

    return [
        Codec("vantlo", "(no compression)", packer(0), decode),
        Codec("vantlo+zlib100", "(strings over 100 bytes compressed)", packer(100), decode),
    ]


def pickle_codec():
    import pickle

    return Codec("pickle", "protocol 5",
                 lambda obj: pickle.dumps(obj, protocol=5), pickle.loads)


def marshal_codec():
    import marshal

    return Codec("marshal", f"version {marshal.version}", marshal.dumps, marshal.loads)


def msgpack_codec():
    import msgpack

    return Codec("msgpack", dist_version("msgpack"), msgpack.packb, msgpack.unpackb)


def ormsgpack_codec():
    import ormsgpack

    return Codec("ormsgpack", dist_version("ormsgpack"), ormsgpack.packb, ormsgpack.unpackb)


def msgspec_codec():
    import msgspec

    # Reusing one encoder and decoder is how msgspec is meant to be used.
    encoder = msgspec.msgpack.Encoder()
    decoder = msgspec.msgpack.Decoder()
    return Codec("msgspec", dist_version("msgspec"), encoder.encode, decoder.decode)


def cbor2_codec():
    import cbor2

    return Codec("cbor2", dist_version("cbor2"), cbor2.dumps, cbor2.loads)


PEERS = (pickle_codec, marshal_codec, msgpack_codec, ormsgpack_codec,
         msgspec_codec, cbor2_codec)


def load_codecs():
    """Return (codecs, missing) where missing maps a peer name to the reason."""
    try:
        codecs = vantlo_codecs()
    except ImportError as exc:
        sys.exit(f"cannot import vantlo, nothing to compare against: {exc}")
    missing = {}
    for factory in PEERS:
        name = factory.__name__.removesuffix("_codec")
        try:
            codecs.append(factory())
        except ImportError as exc:
            missing[name] = str(exc)
    return codecs, missing


def load_corpus(path):
    with open(path, encoding="utf-8") as f:
        return json.load(f)


def best_time(func, arg, repeat, min_time):
    """Best seconds per call of func(arg) over `repeat` timed loops."""
    start = time.perf_counter()
    func(arg)
    single = time.perf_counter() - start
    number = max(1, math.ceil(min_time / max(single, 1e-9)))
    timer = timeit.Timer(lambda: func(arg), timer=time.perf_counter)
    return min(timer.repeat(repeat=repeat, number=number)) / number


def first_difference(expected, actual, path="$"):
    """Where two decoded trees first differ, as a short path; None if equal."""
    if type(expected) is not type(actual):
        return f"{path}: {type(expected).__name__} != {type(actual).__name__}"
    if isinstance(expected, dict):
        if list(expected) != list(actual):
            return f"{path}: keys differ"
        for key in expected:
            found = first_difference(expected[key], actual[key], f"{path}[{key!r}]")
            if found:
                return found
        return None
    if isinstance(expected, list):
        if len(expected) != len(actual):
            return f"{path}: length {len(expected)} != {len(actual)}"
        for i, (e, a) in enumerate(zip(expected, actual)):
            found = first_difference(e, a, f"{path}[{i}]")
            if found:
                return found
        return None
    if expected != actual:
        return f"{path}: {expected!r} != {actual!r}"
    return None


def measure(codec, obj, repeat, min_time):
    """Figures of one codec on one corpus; failures are recorded, not raised."""
    result = {"size": None, "encode_s": None, "decode_s": None,
              "roundtrip": None, "error": None}
    try:
        buf = codec.encode(obj)
        result["size"] = len(buf)
        back = codec.decode(buf)
    except Exception as exc:  # any failure of a codec is a result to report
        result["error"] = f"{type(exc).__name__}: {exc}"
        return result
    if back == obj:
        result["roundtrip"] = "ok"
    else:
        result["roundtrip"] = "mismatch: " + (first_difference(obj, back) or "unequal")
    del back
    gc.collect()
    result["encode_s"] = best_time(codec.encode, obj, repeat, min_time)
    result["decode_s"] = best_time(codec.decode, buf, repeat, min_time)
    return result


def ratio(value, base):
    if value is None or not base:
        return None
    return value / base


def print_table(corpus, json_size, results):
    base = results.get(BASELINE, {})
    print(f"\n{corpus} ({json_size:,} bytes of JSON)")
    print(f"{'codec':<15} {'size B':>10} {'enc ms':>9} {'dec ms':>9}"
          f" {'enc x':>7} {'dec x':>7}  round trip")
    for name, r in results.items():
        if r["error"]:
            print(f"{name:<15} failed: {r['error']}")
            continue
        enc_ratio = ratio(r["encode_s"], base.get("encode_s"))
        dec_ratio = ratio(r["decode_s"], base.get("decode_s"))
        print(f"{name:<15} {r['size']:>10,} {r['encode_s'] * 1e3:>9.3f}"
              f" {r['decode_s'] * 1e3:>9.3f} {fmt_ratio(enc_ratio):>7}"
              f" {fmt_ratio(dec_ratio):>7}  {r['roundtrip']}")


def fmt_ratio(value):
    return "-" if value is None else f"{value:.2f}"


def fastest(results, key):
    """Fastest codec for `key` among those whose round trip was exact."""
    timed = [(r[key], name) for name, r in results.items()
             if not r["error"] and r["roundtrip"] == "ok"]
    return min(timed)[1] if timed else "none"


def print_summary(all_results):
    print("\nsummary")
    for corpus, results in all_results.items():
        print(f"  {corpus}: fastest encoder {fastest(results, 'encode_s')},"
              f" fastest decoder {fastest(results, 'decode_s')}")


def write_json(path, all_results, codecs, missing, settings):
    report = {
        "python": sys.version,
        "platform": platform.platform(),
        "settings": settings,
        "codecs": {c.name: c.version for c in codecs},
        "missing": missing,
        "results": all_results,
    }
    with open(path, "w", encoding="utf-8") as f:
        json.dump(report, f, indent=2)
        f.write("\n")


def parse_args():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true",
                        help="fewer and shorter repetitions")
    parser.add_argument("--json", metavar="PATH", help="also write the raw figures here")
    parser.add_argument("--data", metavar="DIR", type=Path, default=DEFAULT_DATA,
                        help=f"folder of the corpora (default {DEFAULT_DATA})")
    return parser.parse_args()


def main():
    args = parse_args()
    repeat, min_time = QUICK if args.quick else FULL
    codecs, missing = load_codecs()

    print(f"Python {platform.python_version()}; best of {repeat},"
          f" at least {min_time * 1e3:.0f} ms per repetition;"
          f" ratios are time / {BASELINE} time (>1: {BASELINE} is faster)")
    print("codecs: " + ", ".join(f"{c.name} {c.version}" for c in codecs))
    for name, reason in missing.items():
        print(f"missing: {name} ({reason})")

    all_results = {}
    for corpus in CORPORA:
        path = args.data / corpus
        obj = load_corpus(path)
        results = {c.name: measure(c, obj, repeat, min_time) for c in codecs}
        print_table(corpus, path.stat().st_size, results)
        all_results[corpus] = results
        del obj
        gc.collect()

    print_summary(all_results)
    if args.json:
        settings = {"repeat": repeat, "min_time_s": min_time, "quick": args.quick}
        write_json(args.json, all_results, codecs, missing, settings)
        print(f"\nraw figures written to {args.json}")


if __name__ == "__main__":
    main()
