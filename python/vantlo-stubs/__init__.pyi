"""Type information for vantlo, a compact tag-based binary format for trees of
Python values.

The recommended arguments, used throughout the README and by the `vantlo`
command-line tool:

    stream = vantlo.pack(value, 1, 0, 268435455.0, 100)
    value, end = vantlo.unpack(stream, 1, 0)

A stream is one protocol-version byte followed by exactly one value, so every
reader is given ``offset=1`` to skip that byte. Every argument of every
function is required and may be given by keyword.
"""

import datetime
import io
from collections.abc import Sequence
from typing import Any, Protocol, SupportsFloat, SupportsIndex, TextIO, TypeAlias, type_check_only

# A value that pack and packf accept at the top. Containers may hold any of
# these, nested to any depth; types are matched exactly at run time, so a
# subclass (an IntEnum member, an OrderedDict, a str subclass) is refused
# with AttributeError although it passes this check.
_Packable: TypeAlias = (
    None
    | bool
    | int
    | float
    | str
    | bytes
    | datetime.datetime
    | list[Any]
    | tuple[Any, ...]
    | set[Any]
    | dict[Any, Any]
)

# Bytes to decode: bytes, bytearray, memoryview, or any sequence of ints in
# 0..255 (a str is refused).
_ByteSequence: TypeAlias = bytes | bytearray | memoryview | Sequence[int]

@type_check_only
class _BinaryWriter(Protocol):
    """A binary file-like object: ``write(bytes) -> int`` and ``flush()``."""

    def write(self, data: bytes, /) -> int: ...
    def flush(self) -> object: ...

# Where packf and explain write. Instances of io.TextIOBase (sys.stdout, files
# opened in text mode) are handed str chunks decoded as UTF-8; everything
# else is handed bytes.
_Writer: TypeAlias = _BinaryWriter | io.TextIOBase | TextIO

def pack(
    data: _Packable,
    protocol_version: SupportsIndex,
    max_depth: SupportsIndex,
    float_limit: SupportsFloat | SupportsIndex,
    string_length_limit: SupportsIndex,
) -> bytes:
    """Encode ``data`` and return the whole stream: the version byte, then the value.

    Recommended: ``pack(data, 1, 0, 268435455.0, 100)``.

    data: None, bool, int, float, str, bytes, datetime.datetime, or a list,
        tuple, set or dict of these, nested to any depth. Types are matched
        exactly: subclasses, bytearray, frozenset, date and Decimal are refused.
    protocol_version: 0..255, written as the first byte and never checked
        on reading. Use 1.
    max_depth: deepest nesting level accepted, the top value being level 1;
        0 (or negative) means no limit. Use 0 unless you want to refuse
        deep values.
    float_limit: floats with at most six decimal places and a magnitude
        below this limit travel as scaled integers (2 to 5 bytes instead of
        9); 0 turns that off. Use 268435455.0 (2**28 - 1). A float is
        scaled only when it reads back as the very same value.
    string_length_limit: str values longer than this many UTF-8 bytes (and
        longer than 15) are zlib-compressed when that does not make them
        more than two bytes longer; 0 turns compression off. Use 100, or 0
        when speed matters more than size.

    Raises:
        AttributeError: a value of an unsupported type ("Unsupported type-NAME").
        OverflowError: an int outside -(2**63 - 1)..2**63 - 1.
        ValueError: nesting deeper than max_depth, or deeper than the native
            stack allows ("Depth exceeded maximum"); a date-time whose
            timestamp cannot be read back as a date-time.
        UnicodeEncodeError: a str holding a lone surrogate.
        TypeError, OverflowError: an argument of the wrong type or out of
            range (the exception carries a note naming the argument); a
            time zone whose utcoffset(None) is not a timedelta.
        Any exception raised by a date-time's timestamp() or its time zone.
    """

def packf(
    py_file: _Writer,
    data: _Packable,
    protocol_version: SupportsIndex,
    max_depth: SupportsIndex,
    float_limit: SupportsFloat | SupportsIndex,
    string_length_limit: SupportsIndex,
) -> None:
    """Encode ``data`` as ``pack`` does and write the stream to ``py_file``.

    Recommended: ``packf(f, data, 1, 0, 268435455.0, 100)`` with ``f`` a file
    opened in binary mode ("wb"). The stream is handed to ``f.write`` in
    chunks of up to 8192 bytes (longer strings and bytes in one piece), then
    ``f.flush()`` is called. The file is never closed, read or seeked.
    ``data``, ``protocol_version``, ``max_depth``, ``float_limit`` and
    ``string_length_limit`` mean what they mean for ``pack``.

    A text-mode object (an io.TextIOBase such as sys.stdout) receives str
    chunks, which only works for streams that are valid UTF-8 (most are not:
    "Tried to write non-utf8 data to a TextIO object.").

    Raises what ``pack`` raises, and:
        TypeError: py_file has no write method (nothing is written).
        RuntimeError: a list or dict being written was changed by code that
            ran during the call (py_file.write).
        OSError: write returned None or took no bytes.
        Any exception raised by py_file.write or py_file.flush, unchanged.
    When encoding fails, the bytes produced so far have still been handed to
    ``write``; ``flush`` is not called.
    """

def unpack(buffer: _ByteSequence, offset: SupportsIndex, max_depth: SupportsIndex) -> tuple[Any, int]:
    """Decode the value that starts at ``offset`` and return ``(value, end)``.

    Recommended: ``value, end = unpack(stream, 1, 0)``.

    buffer: bytes, bytearray, memoryview, or a sequence of ints 0..255. To
        decode one record out of a larger buffer, pass a slice
        (``memoryview(big)[start:stop]``): the value must end exactly at the
        end of what you pass.
    offset: where the value starts. Pass 1 for a stream written by pack or
        packf, to skip the version byte; with 0 that byte is read as a tag
        and the call fails with an error that seems to blame the data
        ("[UNPARSED] Corrupt data, finished at offset 1, ..." or
        "[TAG] Unknown tag N").
    max_depth: deepest nesting level accepted; 0 (or negative) means no limit.

    end is the position just after the value; on success it always equals
    len(buffer).

    Raises, for damaged or hostile input (catch them all with
    ``except (ValueError, OSError, OverflowError, TypeError, KeyError)``):
        ValueError: truncated or malformed data, bytes left after the value,
            nesting too deep; its message starts with a topic: [DATA], [TAG],
            [UNPARSED], [END], [FLOAT], [STRING], [BYTES], [CACHE], [DEPTH].
            Also the date-time errors of datetime.fromtimestamp and zoneinfo.
        UnicodeDecodeError (a ValueError): a string that is not UTF-8.
        OSError: a compressed string that is not a valid zlib stream
            ("corrupt deflate stream").
        OverflowError: a date-time timestamp out of the platform's range.
        KeyError: a date-time zone key the zone database lacks
            (zoneinfo.ZoneInfoNotFoundError).
        TypeError: an unhashable set element or dict key, which pack never
            writes; also an argument of the wrong type (with a note).
        MemoryError: a compressed string may inflate to about 1000 times its
            stored size.
    """

def unpackf(fd: SupportsIndex, offset: SupportsIndex, max_depth: SupportsIndex) -> tuple[Any, int]:
    """Decode the whole file behind the open descriptor ``fd``, as ``unpack``.

    Recommended: ``value, end = unpackf(f.fileno(), 1, 0)``.

    fd: a descriptor open for reading on a regular file. The file is read
        from byte 0 to its end whatever the descriptor's position, which is
        left unchanged; the descriptor stays open. The file must hold exactly
        one stream, or one value from ``offset`` to its end.
    offset: 1 for a file written by packf (skips the version byte).
    max_depth: deepest nesting level accepted; 0 (or negative) means no limit.

    Raises what ``unpack`` raises, and:
        ValueError: fd is -1 ("fd != -1").
        OSError (or a subclass): the descriptor cannot be examined or read.
    """

def explains(buffer: _ByteSequence, offset: SupportsIndex, max_depth: SupportsIndex) -> str:
    """Return a line-by-line report of how the value at ``offset`` decodes.

    Recommended: ``print(explains(stream, 1, 0))``.

    buffer: bytes, bytearray, memoryview, or a sequence of ints 0..255.
    offset: where the value starts; 1 for a stream written by pack, whose
        first byte is the protocol version (with 0 that byte is reported as
        a tag).
    max_depth: deepest nesting level followed; 0 (or negative) means no limit.

    Every value gets a header line with its offset, tag and nesting level,
    followed by what was read. The report ends with "Parsing stopped at
    offset N", followed by an "[ERROR] Corrupt data ..." line when bytes are
    left over, or, when decoding fails, with one "[ERROR] Parsing stopped:
    ..." line that says what went wrong and where.

    Damaged data never raises here. Raises only TypeError or OverflowError
    for arguments of the wrong type or out of range.
    """

def explain(
    file_descriptor: SupportsIndex,
    py_file: _Writer,
    offset: SupportsIndex,
    max_depth: SupportsIndex,
) -> None:
    """Write the ``explains`` report of the whole file behind ``file_descriptor``
    to ``py_file``, then flush it.

    Recommended: ``explain(f.fileno(), sys.stdout, 1, 0)``.

    file_descriptor: open for reading on a regular file; read from byte 0,
        its position unchanged, left open.
    py_file: receives the report as str chunks when it is an io.TextIOBase
        (sys.stdout), otherwise as UTF-8 bytes.
    offset: where the value starts; 1 for a file written by packf.
    max_depth: deepest nesting level followed; 0 (or negative) means no limit.

    Damaged data never raises: the report ends with an "[ERROR]" line.
    Raises:
        ValueError: file_descriptor is -1 ("fd != -1").
        OSError: the descriptor cannot be examined or read.
        TypeError: py_file has no write method.
        Any exception raised by py_file.write or py_file.flush.
    """

def checksum(bts: bytes) -> int:
    """Return the Adler-32 checksum (0..2**32 - 1) of ``bts``.

    Only bytes (or a subclass) is accepted: pass ``bytes(x)`` for a
    bytearray or memoryview. ``checksum(b"")`` is 1.

    Raises TypeError for anything but bytes.
    """

def checksum_file(fd: SupportsIndex) -> int:
    """Return the Adler-32 checksum of the whole file behind ``fd``.

    The file is read from byte 0 to its end whatever the descriptor's
    position, which is left unchanged; the descriptor stays open.

    Raises:
        ValueError: fd is -1 ("fd != -1").
        OSError: the descriptor is not open, not readable, or not a
            regular file.
    """

def encode_varint(number: SupportsIndex) -> bytes:
    """Return ``number`` (0..2**64 - 1) as an unsigned LEB128 varint of 1 to 10
    bytes, least significant 7-bit group first: ``encode_varint(300)`` is
    ``b"\\xac\\x02"``. Handy as a length prefix when storing many streams one
    after another.

    Raises OverflowError for a negative number or one of 2**64 or more.
    """

def decode_varint(buffer: _ByteSequence, offset: SupportsIndex) -> tuple[int, int]:
    """Read the varint that starts at position ``offset`` of ``buffer`` (bytes,
    bytearray, memoryview or a sequence of ints) and return ``(value, length)``.

    length is the number of bytes the varint occupies (1 to 10), not the
    position after it: the next item starts at ``offset + length``.

    Raises ValueError when the buffer ends inside the varint ("[END] Nothing
    to read at offset: N") or its tenth byte has the continuation bit set
    ("[END] Int is too long or data corrupted, offset: N").
    """

def encode_float(value: SupportsFloat | SupportsIndex) -> bytes:
    """Return the tag and payload that encode one float, as pack writes it with
    ``float_limit`` 268435455.0: ``encode_float(1.5)`` is ``b"\\x15\\x0f"``,
    ``encode_float(0.0)`` is ``b"\\x03"``. No version byte; never a cache
    reference.

    Raises TypeError when ``value`` is not a number.
    """
