"""Small helpers shared by the test modules.

The writers take every limit by keyword and default to "off" (no depth
limit, no scaled floats, no compression), so a test that needs a limit says
which one and how large.
"""

import pytest

import vantlo

# The float limit of encode_float: whole numbers up to it and values with a
# few decimal places below it travel in the scaled forms.
FLOAT_LIMIT = 268435455.0


def h(text):
    """Bytes from hexadecimal text such as "01 0A AC 02"."""
    return bytes.fromhex(text)


def uleb(n):
    """Unsigned LEB128, written independently of the module under test."""
    out = bytearray()
    while n >= 0x80:
        out.append(n & 0x7F | 0x80)
        n >>= 7
    out.append(n)
    return bytes(out)


def pack(value, *, max_depth=0, float_limit=0.0, string_length_limit=0):
    """A stream with protocol version 1."""
    return vantlo.pack(value, 1, max_depth, float_limit, string_length_limit)


def packf(f, value, *, max_depth=0, float_limit=0.0, string_length_limit=0):
    """packf with protocol version 1; returns what packf returns."""
    return vantlo.packf(f, value, 1, max_depth, float_limit, string_length_limit)


def unpack(stream, offset=1, max_depth=0):
    """The value read from offset; checks that the whole stream was read."""
    value, end = vantlo.unpack(stream, offset, max_depth)
    assert end == len(stream)
    return value


def unpack_error(stream, exc=ValueError, offset=1, max_depth=0):
    """The exception (an instance of exc) that reading the stream raises."""
    with pytest.raises(exc) as info:
        vantlo.unpack(stream, offset, max_depth)
    return info.value


def file_round_trip(path, value, **limits):
    """Writes value to a new file at path through packf and reads it back
    through unpackf on the descriptor; checks that packf returned None and
    that unpackf read the whole file. Returns (value read, bytes written)."""
    with open(path, "wb") as f:
        assert packf(f, value, **limits) is None
    written = path.read_bytes()
    with open(path, "rb") as f:
        result, end = vantlo.unpackf(f.fileno(), 1, 0)
    assert end == len(written)
    return result, written
