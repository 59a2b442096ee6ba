"""Small helpers shared by the test modules."""

import vantlo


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


def pk(value, max_depth=0):
    """A stream with protocol version 1, the given depth limit, no scaled
    floats and no compression."""
    return vantlo.pack(value, 1, max_depth, 0.0, 0)
