"""vantlo and the serializers it is measured against, and the round-trip check.

Each codec is a pair of one-argument callables. vantlo runs with the settings
for speed: no nesting limit, scaled floats on, string compression off.
Peers that lack sets, bytes or zoned date-times get a `default=` hook, and
their round trip is compared for what they can carry (a tuple back as a list,
a set as a sorted list, bytes as base64 text, a date-time as ISO text or in
UTC).
"""

import base64
import datetime
import importlib.metadata

VERSION, DEPTH, FLOAT_LIMIT = 1, 0, 268435455.0
BASELINE = "vantlo"
# Peers of the headline table; the others are measured in full runs only.
MAIN_PEERS = ("msgspec", "ormsgpack", "orjson", "marshal")
MORE_PEERS = ("pickle", "msgpack", "cbor2")


class Codec:
    def __init__(self, name, version, encode, decode, lossy=False, cannot=()):
        self.name = name
        self.version = version
        self.encode = encode
        self.decode = decode
        # True when the peer gives back other types for some values (hooks).
        self.lossy = lossy
        # Corpora the peer is known not to take; reported as "n/a".
        self.cannot = frozenset(cannot)


def dist_version(name):
    try:
        return importlib.metadata.version(name)
    except importlib.metadata.PackageNotFoundError:
        return "?"


def default_hook(obj):
    """What JSON-like peers get for the values they cannot write."""
    if isinstance(obj, (set, frozenset)):
        return sorted(obj)
    if isinstance(obj, (bytes, bytearray, memoryview)):
        return base64.b64encode(obj).decode("ascii")
    raise TypeError(f"{type(obj).__name__} is not supported")


def vantlo_codec():
    import vantlo

    pack, unpack = vantlo.pack, vantlo.unpack
    return Codec("vantlo", dist_version("vantlo"),
                 lambda obj: pack(obj, VERSION, DEPTH, FLOAT_LIMIT, 0),
                 lambda buf: unpack(buf, VERSION, DEPTH)[0])


def msgspec_codec():
    import msgspec

    # One reused encoder and decoder is how msgspec is meant to be used.
    # Sets, tuples, bytes and date-times are native (date-times come back in UTC).
    return Codec("msgspec", dist_version("msgspec"), msgspec.msgpack.Encoder().encode,
                 msgspec.msgpack.Decoder().decode, lossy=True)


def ormsgpack_codec():
    import ormsgpack

    packb = ormsgpack.packb
    return Codec("ormsgpack", dist_version("ormsgpack"),
                 lambda obj: packb(obj, default=default_hook), ormsgpack.unpackb, lossy=True)


def orjson_codec():
    import orjson

    dumps = orjson.dumps
    return Codec("orjson", dist_version("orjson"),
                 lambda obj: dumps(obj, default=default_hook), orjson.loads, lossy=True)


def marshal_codec():
    import marshal

    return Codec("marshal", f"format {marshal.version}", marshal.dumps, marshal.loads,
                 cannot=("rich",))


def pickle_codec():
    import pickle

    dumps = pickle.dumps
    return Codec("pickle", "protocol 5", lambda obj: dumps(obj, protocol=5), pickle.loads)


def msgpack_codec():
    import msgpack

    packb, unpackb = msgpack.packb, msgpack.unpackb
    return Codec("msgpack", dist_version("msgpack"),
                 lambda obj: packb(obj, default=default_hook, datetime=True),
                 lambda buf: unpackb(buf, timestamp=3), lossy=True)


def cbor2_codec():
    import cbor2

    return Codec("cbor2", dist_version("cbor2"), cbor2.dumps, cbor2.loads, lossy=True)


FACTORIES = {
    "msgspec": msgspec_codec, "ormsgpack": ormsgpack_codec, "orjson": orjson_codec,
    "marshal": marshal_codec, "pickle": pickle_codec, "msgpack": msgpack_codec,
    "cbor2": cbor2_codec,
}


def load(names):
    """(vantlo codec, list of peer codecs, {missing peer: reason})."""
    try:
        base = vantlo_codec()
    except ImportError as exc:
        raise SystemExit(f"cannot import vantlo, nothing to measure: {exc}")
    peers, missing = [], {}
    for name in names:
        try:
            peers.append(FACTORIES[name]())
        except ImportError as exc:
            missing[name] = str(exc)
    return base, peers, missing


# --- round trip ---------------------------------------------------------------

def first_difference(expected, actual, lossy, seen, path="$"):
    """Where `actual` first differs from `expected`, as a short text; None
    when they match. With `lossy`, the conversions a peer's format forces are
    accepted and named in `seen`."""
    if type(expected) is type(actual):
        if isinstance(expected, dict):
            if list(expected) != list(actual):
                return f"{path}: keys differ"
            for key, value in expected.items():
                found = first_difference(value, actual[key], lossy, seen, f"{path}[{key!r}]")
                if found:
                    return found
            return None
        if isinstance(expected, (list, tuple)):
            return _sequence_difference(expected, actual, lossy, seen, path)
        if isinstance(expected, datetime.datetime):
            # Aware date-times compare equal at the same instant, whatever the zone.
            if expected != actual or (expected.tzinfo != actual.tzinfo and not lossy):
                return f"{path}: {expected!r} != {actual!r}"
            if expected.tzinfo != actual.tzinfo:
                seen.add("zone -> " + ("UTC" if actual.tzinfo is datetime.timezone.utc
                                        else "fixed offset"))
            return None
        if expected != actual:
            return f"{path}: {_short(expected)} != {_short(actual)}"
        return None
    if lossy:
        kind = f"{type(expected).__name__} -> {type(actual).__name__}"
        if isinstance(expected, tuple) and isinstance(actual, list):
            seen.add(kind)
            return _sequence_difference(expected, actual, lossy, seen, path)
        if isinstance(expected, (set, frozenset)) and isinstance(actual, (list, set, frozenset)):
            seen.add(kind)
            if len(actual) == len(expected) and set(actual) == expected:
                return None
        elif isinstance(expected, bytes) and isinstance(actual, str):
            seen.add("bytes -> base64 str")
            if base64.b64decode(actual) == expected:
                return None
        elif isinstance(expected, datetime.datetime) and isinstance(actual, str):
            seen.add("datetime -> ISO str")
            if datetime.datetime.fromisoformat(actual) == expected:
                return None
    return f"{path}: {type(expected).__name__} {_short(expected)} != {type(actual).__name__} {_short(actual)}"


def _sequence_difference(expected, actual, lossy, seen, path):
    if len(expected) != len(actual):
        return f"{path}: length {len(expected)} != {len(actual)}"
    for i, (e, a) in enumerate(zip(expected, actual)):
        found = first_difference(e, a, lossy, seen, f"{path}[{i}]")
        if found:
            return found
    return None


def _short(value):
    text = repr(value)
    return text if len(text) <= 60 else text[:57] + "..."


def round_trip(codec, obj):
    """(blob or None, verdict). The verdict is "ok", "ok (conversions)",
    "n/a: ..." for a corpus the peer is known not to take, or a failure
    starting with "FAILED"."""
    try:
        blob = codec.encode(obj)
        back = codec.decode(blob)
    except Exception as exc:  # a codec's failure is a result to report
        return None, f"FAILED: {type(exc).__name__}: {_short(str(exc))}"
    seen = set()
    # Equal and of the same types all the way down.
    found = first_difference(obj, back, codec.lossy, seen)
    if found:
        return None, f"FAILED: mismatch at {found}"
    return blob, "ok" + (f" ({', '.join(sorted(seen))})" if seen else "")


def check(codec, corpus_name, obj):
    """round_trip, except that a corpus the peer cannot take is "n/a"."""
    if corpus_name in codec.cannot:
        try:
            codec.encode(obj)
        except Exception as exc:
            return None, f"n/a: {type(exc).__name__}"
        # It took the corpus after all: check it like any other.
    return round_trip(codec, obj)
