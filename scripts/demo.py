"""A short tour of vantlo: pack and unpack, many records in one file, damaged
data, the explain report, checksums, and the `vantlo` command."""

import datetime
import io
import os
import shutil
import subprocess
import sys
import tempfile
import zoneinfo

import vantlo

# The recommended arguments (README, "Using vantlo"):
VERSION = 1                 # protocol_version: the stream's first byte, yours to choose
DEPTH = 0                   # max_depth: 0 = no nesting limit
FLOAT_LIMIT = 268435455.0   # float_limit: floats with <= 6 decimals below it travel scaled
STRING_LIMIT = 100          # string_length_limit: longer strings are zlib-compressed
OFFSET = 1                  # readers start after the version byte

# Everything a damaged stream can raise while it is decoded.
DAMAGED = (ValueError, OSError, OverflowError, TypeError, KeyError, MemoryError)


def show(title, value):
    print(f"{title:<28} {value}")


def section(title):
    print(f"\n== {title}")


def write_records(f, values):
    """Appends each value to f as <varint length><stream>."""
    for value in values:
        stream = vantlo.pack(value, VERSION, DEPTH, FLOAT_LIMIT, STRING_LIMIT)
        f.write(vantlo.encode_varint(len(stream)))
        f.write(stream)


def read_records(data):
    """Yields the values that write_records stored in data."""
    view = memoryview(data)
    pos = 0
    while pos < len(view):
        size, used = vantlo.decode_varint(view[pos:pos + 10], 0)
        start = pos + used
        if size > len(view) - start:
            raise ValueError(f"the record at offset {pos} is cut short")
        yield vantlo.unpack(view[start:start + size], OFFSET, DEPTH)[0]
        pos = start + size


def main():
    section("pack and unpack")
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
    show("without compression", len(vantlo.pack(value, VERSION, DEPTH, FLOAT_LIMIT, 0)))
    back, end = vantlo.unpack(stream, OFFSET, DEPTH)
    show("round trip equal", back == value)
    show("end offset == len(stream)", end == len(stream))
    try:
        vantlo.unpack(stream, 0, DEPTH)
    except ValueError as exc:
        show("offset 0 instead of 1", str(exc).strip())

    with tempfile.TemporaryFile() as f:
        vantlo.packf(f, value, VERSION, DEPTH, FLOAT_LIMIT, STRING_LIMIT)
        show("unpackf equal", vantlo.unpackf(f.fileno(), OFFSET, DEPTH)[0] == value)
        show("checksum_file", vantlo.checksum_file(f.fileno()))
    show("checksum", vantlo.checksum(stream))
    show("encode_varint(300)", vantlo.encode_varint(300).hex(" "))
    show("decode_varint", vantlo.decode_varint(b"\x05\xac\x02", 1))
    show("encode_float(1.005)", vantlo.encode_float(1.005).hex(" "))

    section("many records in one file: <varint length><stream> ...")
    records = [{"id": 1, "ok": True}, "two", [3.5, None], b"four"]
    with tempfile.TemporaryFile() as f:
        write_records(f, records)
        f.seek(0)
        data = f.read()
    show("file size (bytes)", len(data))
    show("records read back", list(read_records(data)))

    section("damaged data")
    for title, damaged in [("cut short", stream[:-5]), ("one byte changed", stream[:3] + b"\xc8" + stream[4:])]:
        try:
            vantlo.unpack(damaged, OFFSET, DEPTH)
        except DAMAGED as exc:
            show(title, f"{type(exc).__name__}: {str(exc).strip()}")

    small = vantlo.pack({"a": [1, 2.5, "abc"], "a2": "abc"}, VERSION, DEPTH, FLOAT_LIMIT, STRING_LIMIT)
    print("\nexplains() of", small.hex(" "))
    print(vantlo.explains(small, OFFSET, DEPTH))

    print("explain() of the same stream cut short, from a file:")
    with tempfile.NamedTemporaryFile(delete=False) as f:
        f.write(small[:-2])
    try:
        fd = os.open(f.name, os.O_RDONLY)
        try:
            out = io.StringIO()
            vantlo.explain(fd, out, OFFSET, DEPTH)
            print(out.getvalue())
        finally:
            os.close(fd)

        section("the vantlo command on that file")
        command = shutil.which("vantlo") or sys.executable
        prefix = [command] if command != sys.executable else [command, "-m", "vantlo_cli"]
        for args in (["checksum", f.name], ["show", f.name]):
            proc = subprocess.run(prefix + args, capture_output=True, text=True)
            print(f"$ vantlo {args[0]} FILE   (exit status {proc.returncode})")
            print((proc.stdout + proc.stderr).replace(f.name, "FILE").rstrip())
    finally:
        os.unlink(f.name)


if __name__ == "__main__":
    main()
