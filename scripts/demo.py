"""A short tour of vantlo: pack and unpack, the explain report, checksums."""

import datetime
import io
import os
import tempfile
import zoneinfo

import vantlo

VERSION, DEPTH, FLOAT_LIMIT, STRING_LIMIT = 1, 0, 268435455.0, 100


def show(title, value):
    print(f"{title:<28} {value}")


def main():
    value = {
        "name": "vantlo",
        "tags": ["compact", "fast", "safe"],
        "point": (2.5, -0.125),
        "counts": {1, 2, 3},
        "big": 2**40,
        "blob": b"\x00\x01\x02",
        "when": datetime.datetime(2024, 1, 1, 12, tzinfo=zoneinfo.ZoneInfo("Europe/Paris")),
        "note": "Ünïcode text repeated " * 10,
    }
    stream = vantlo.pack(value, VERSION, DEPTH, FLOAT_LIMIT, STRING_LIMIT)
    show("value", value)
    show("packed size (bytes)", len(stream))
    back, end = vantlo.unpack(stream, 1, 0)
    show("round trip equal", back == value)
    show("end offset", end)

    with tempfile.TemporaryFile() as f:
        vantlo.packf(f, value, VERSION, DEPTH, FLOAT_LIMIT, STRING_LIMIT)
        f.flush()
        show("unpackf equal", vantlo.unpackf(f.fileno(), 1, 0)[0] == value)
        show("checksum_file", vantlo.checksum_file(f.fileno()))
    show("checksum", vantlo.checksum(stream))
    show("encode_varint(300)", vantlo.encode_varint(300).hex(" "))
    show("decode_varint", vantlo.decode_varint(b"\x05\xac\x02", 1))
    show("encode_float(1.005)", vantlo.encode_float(1.005).hex(" "))

    small = vantlo.pack({"a": [1, 2.5, "abc"], "a2": "abc"}, VERSION, DEPTH, FLOAT_LIMIT, STRING_LIMIT)
    print("\nexplains() of", small.hex(" "))
    print(vantlo.explains(small, 1, 0))

    damaged = small[:-2]
    print("explain() of the same stream cut short, from a file:")
    with tempfile.NamedTemporaryFile(delete=False) as f:
        f.write(damaged)
    try:
        fd = os.open(f.name, os.O_RDONLY)
        try:
            out = io.StringIO()
            vantlo.explain(fd, out, 1, 0)
            print(out.getvalue())
        finally:
            os.close(fd)
    finally:
        os.unlink(f.name)


if __name__ == "__main__":
    main()
