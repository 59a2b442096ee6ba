"""Record streams: many values in one file or connection, each its own vantlo
stream, with an Adler-32 checksum per record.

Layout (all numbers big-endian; varints as vantlo's, unsigned LEB128):

    record stream = header, then any number of blocks
    header        = b"\\x89vlr", format version (1 byte, 1), flags (1 byte;
                    bit 0: blocks carry checksums; other bits 0)
    block         = payload length (varint), the payload's Adler-32 (4 bytes,
                    only with checksums), payload
    payload       = a vantlo stream (version byte 1) of a list of bytes:
                    [checksums, record_1, ..., record_k]
    checksums     = the Adler-32 of each record, 4 bytes each (empty bytes
                    without checksums)
    record_i      = the record's own vantlo stream, as vantlo.pack wrote it

No vantlo stream starts like the header: its second byte is not a tag. A
writer gathers records into a block until they hold 64 KiB (each counted 16
bytes longer, so that a block holds at most 4096 of them) or it is flushed; a
larger record travels in a block of its own. Framing a whole block at once
is what lets a reader in Python keep pace with a reader in C: one call
splits a block into its records, one checksum call checks all of them, and
the records are then decoded by the interpreter's own iteration.
"""

from __future__ import annotations

import socket
import struct
from dataclasses import dataclass
from collections.abc import Buffer, Callable, Iterable, Iterator
from bisect import bisect_right
from itertools import accumulate, batched, islice, repeat
from operator import itemgetter, length_hint
from types import TracebackType
from typing import Any, Final, NamedTuple, NoReturn, Protocol, Self, TypeAlias, cast

import vantlo

from ._codec import DECODE_ERRORS, Codec

__all__ = [
    "BLOCK_BYTES", "DEFAULT_MAX_RECORD_SIZE", "FLAG_CHECKSUMS", "FORMAT_VERSION", "HEADER_SIZE",
    "MAGIC", "RecordError", "RecordFrame", "RecordReader", "RecordWriter", "is_record_stream",
    "read_records", "write_records",
]

MAGIC: Final = b"\x89vlr"
FORMAT_VERSION: Final = 1
FLAG_CHECKSUMS: Final = 0x01
HEADER_SIZE: Final = 6
# A writer's block holds at most this many bytes of records, each counted
# RECORD_COST bytes longer (so at most 4096 records), unless it holds one
# record that is larger on its own.
BLOCK_BYTES: Final = 65536
RECORD_COST: Final = 16
DEFAULT_MAX_RECORD_SIZE: Final = 64 * 1024 * 1024
# How much longer than max_record_size a block may be: room for the small
# records a writer gathers next to each other and their framing.
BLOCK_SLACK: Final = 1024 * 1024
# The payload's own version byte (the list of records is packed with it).
PAYLOAD_VERSION: Final = 1

_TAG_EMPTY_LIST: Final = 5
_TAG_LIST: Final = 14
_TAG_EMPTY_BYTES: Final = 18
_TAG_BYTES: Final = 19
_TAG_SHORT_LIST: Final = 80  # 81 to 90: a list of tag - 80 elements

_unpack = vantlo.unpack
_pack = vantlo.pack
_checksum = vantlo.checksum
_first = itemgetter(0)
_add_cost = RECORD_COST.__add__
_from_bytes = int.from_bytes


class RecordError(ValueError):
    """A record stream that cannot be read on: damaged, cut short, or not a
    record stream at all.

    ``index`` is the number of the record concerned (0 for the first), or None
    when the header is at fault; ``offset`` is its position in the stream: the
    first byte of the record's own vantlo stream, or of the block holding it
    when the block itself is damaged. ``reason`` is the message without them.
    """

    def __init__(self, index: int | None, offset: int, reason: str) -> None:
        where = f"record {index} at offset {offset}" if index is not None else f"offset {offset}"
        super().__init__(f"{where}: {reason}")
        self.index = index
        self.offset = offset
        self.reason = reason


@dataclass(frozen=True, slots=True)
class RecordFrame:
    """One record as stored, not decoded (``RecordReader.frames()``)."""

    index: int
    offset: int  # of the record's vantlo stream in the record stream
    stream: bytes  # the record's vantlo stream
    stored: int | None  # its stored Adler-32, None without checksums

    @property
    def intact(self) -> bool:
        """Whether the stream matches its stored checksum (True without one)."""
        return self.stored is None or _checksum(self.stream) == self.stored


def _header(checksums: bool) -> bytes:
    """The six bytes that open a record stream."""
    return MAGIC + bytes((FORMAT_VERSION, FLAG_CHECKSUMS if checksums else 0))


def is_record_stream(data: Buffer) -> bool:
    """Whether ``data`` starts like a record stream (with the header)."""
    return bytes(memoryview(data)[:len(MAGIC)]) == MAGIC


def _varint(value: int) -> bytes:
    return bytes((value,)) if value < 0x80 else vantlo.encode_varint(value)


# --- writing -----------------------------------------------------------------

class _Writable(Protocol):
    def write(self, data: bytes, /) -> int | None: ...


Target: TypeAlias = _Writable | socket.socket | Callable[[bytes], object]


def _sender(target: Target) -> Callable[[bytes], object]:
    if isinstance(target, socket.socket):
        return target.sendall
    write = getattr(target, "write", None)
    if write is not None:
        def send(data: bytes) -> None:
            # Raw files may take part of a chunk.
            done = write(data)
            if done is None or done >= len(data):
                return
            view = memoryview(data)
            while done < len(view):
                more = write(view[done:])
                if not more:
                    raise OSError(f"write took {more!r} bytes of {len(view) - done}")
                done += more
        return send
    if callable(target):
        return target
    raise TypeError(f"cannot write records to a {type(target).__name__}: give a binary file, "
                    "a socket or a callable that takes bytes")


class RecordWriter:
    """Writes values as a record stream to a binary file (anything with
    ``write``), a connected socket, or a callable that takes ``bytes``.

        with open("log.vlr", "wb") as f, RecordWriter(f) as w:
            w.write({"id": 1})
            w.write_many(more_values)

    Values are packed with ``codec`` (``Codec()``: protocol version 1, no depth
    limit, scaled floats, no string compression). Records are gathered into
    blocks of up to ``buffer_size`` bytes (at most 64 KiB) and handed to the
    target a block at a time; ``flush()`` hands over what is gathered, and
    ``buffer_size=0`` hands over every record at once (for a connection whose
    reader waits for each record). ``close()``, or leaving the ``with`` block,
    flushes; neither closes the target. ``checksums=False`` leaves out the
    Adler-32 of each record and block. ``header=False`` leaves out the six
    header bytes, to append to a stream that has them already (with the same
    ``checksums``).

    A value that cannot be packed raises what ``vantlo.pack`` raises and is not
    written; the writer stays usable. ``records`` counts the values written,
    ``position`` the bytes handed to the target.
    """

    codec: Codec
    checksums: bool
    position: int

    def __init__(self, target: Target, codec: Codec | None = None, *, checksums: bool = True,
                 header: bool = True, buffer_size: int = BLOCK_BYTES) -> None:
        self._send = _sender(target)
        self._target = target
        self.codec = codec if codec is not None else Codec()
        # pack's arguments one attribute each: write() passes them without
        # building an argument tuple per record.
        self._args = self.codec._args
        self._version, self._depth, self._float_limit, self._string_limit = self._args
        self.checksums = bool(checksums)
        self._streams: list[bytes] = []
        # A block holds at most this many counted bytes, or one record.
        self._limit = max(0, min(int(buffer_size), BLOCK_BYTES))
        # Counted bytes the gathered records leave in the block (each record
        # counted RECORD_COST longer); below 0 once closed.
        self._room = self._limit
        self._out = [_header(self.checksums)] if header else []
        self._written = 0
        self.position = 0
        self._closed = False

    @property
    def records(self) -> int:
        """Values written so far (handed over or still gathered)."""
        return self._written + len(self._streams)

    def write(self, value: Any) -> None:
        """Packs ``value`` as the next record."""
        stream = _pack(value, self._version, self._depth, self._float_limit,
                       self._string_limit)
        room = self._room - (len(stream) + RECORD_COST)  # one int made, not two
        if room < 0:
            self._spill(stream)
        else:
            self._streams.append(stream)
            self._room = room

    def write_many(self, values: Iterable[Any]) -> None:
        """Packs each of ``values`` as a record, in order. When one cannot be
        packed, those before it are written and the error is raised."""
        repeats = [repeat(a) for a in self._args]
        for batch in batched(values, 256):
            try:
                packed = list(map(_pack, batch, *repeats))
            except Exception:
                for value in batch:  # the ones before the failing value, then its error
                    self.write(value)
                continue
            # Counted ends, to cut the batch where blocks fill up.
            ends = list(accumulate(map(_add_cost, map(len, packed))))
            i = 0
            while i < len(packed):
                base = ends[i - 1] if i else 0
                j = bisect_right(ends, base + self._room, i)
                if j > i:
                    self._streams += packed[i:j]
                    self._room -= ends[j - 1] - base
                    i = j
                if i < len(packed):
                    self._spill(packed[i])
                    i += 1

    def flush(self) -> None:
        """Hands every gathered record to the target, then flushes it when it
        has ``flush``."""
        self._check_open()
        if self._streams:
            self._out.append(self._block(self._streams))
            self._written += len(self._streams)
            self._streams = []
            self._room = self._limit
        self._send_out()
        flush = getattr(self._target, "flush", None)
        if flush is not None and not isinstance(self._target, socket.socket):
            flush()

    def close(self) -> None:
        """Flushes; the target stays open. Writing afterwards raises ValueError."""
        if not self._closed:
            self.flush()
            self._closed = True
            self._limit = self._room = -1  # every write goes to _spill, which refuses it

    def __enter__(self) -> Self:
        return self

    def __exit__(self, exc_type: type[BaseException] | None, exc: BaseException | None,
                 tb: TracebackType | None) -> None:
        self.close()

    def _check_open(self) -> None:
        if self._closed:
            raise ValueError("write to a closed RecordWriter")

    def _spill(self, stream: bytes) -> None:
        """The gathered records do not leave room for ``stream``: they go out
        as a block, and so does ``stream`` when it fills a block alone."""
        self._check_open()
        if self._streams:
            self._out.append(self._block(self._streams))
            self._written += len(self._streams)
            self._streams = []
        cost = len(stream) + RECORD_COST
        if cost > self._limit:
            self._out.append(self._block([stream]))
            self._written += 1
            self._room = self._limit
        else:
            self._streams.append(stream)
            self._room = self._limit - cost
        self._send_out()

    def _send_out(self) -> None:
        out = self._out
        if out:
            data = out[0] if len(out) == 1 else b"".join(out)
            out.clear()
            self.position += len(data)
            self._send(data)

    def _block(self, streams: list[bytes]) -> bytes:
        if self.checksums:
            sums = struct.pack(f">{len(streams)}I", *map(_checksum, streams))
            payload = _pack([sums, *streams], PAYLOAD_VERSION, 0, 0.0, 0)
            return _varint(len(payload)) + _checksum(payload).to_bytes(4, "big") + payload
        payload = _pack([b"", *streams], PAYLOAD_VERSION, 0, 0.0, 0)
        return _varint(len(payload)) + payload


def write_records(target: Target, values: Iterable[Any], codec: Codec | None = None, *,
                  checksums: bool = True, header: bool = True) -> int:
    """Writes ``values`` as a whole record stream to ``target`` and flushes;
    returns the number of records."""
    with RecordWriter(target, codec, checksums=checksums, header=header) as writer:
        writer.write_many(values)
    return writer.records


# --- reading -----------------------------------------------------------------

class _Readable(Protocol):
    def read(self, size: int, /) -> bytes: ...


Source: TypeAlias = _Readable | socket.socket | Callable[[], Buffer] | Buffer | None


class _Replay:
    """The records of a block read the slow way, with the errors found in it:
    each error is raised in its turn, and iteration goes on after it."""

    __slots__ = ("_items",)

    def __init__(self, items: list[tuple[bool, Any]]) -> None:
        self._items = iter(items)

    def __iter__(self) -> _Replay:
        return self

    def __next__(self) -> Any:
        failed, item = next(self._items)
        if failed:
            raise item
        return item


class _Block(NamedTuple):
    first: int  # index of its first record
    offset: int  # of its length varint
    start: int  # stream offset of its payload
    payload: bytes


class RecordReader:
    """Reads the values of a record stream, from a binary file (anything with
    ``read``), a connected socket, a callable that returns the next bytes
    (empty at the end), bytes already in memory, or bytes pushed with
    ``feed()`` when ``source`` is None.

        for value in RecordReader(f):
            ...

        reader = RecordReader()          # bytes arrive from elsewhere
        reader.feed(chunk)
        for value in reader:             # the records complete so far
            ...
        reader.feed_eof()                # then iterate once more

    Iteration yields the values in order. A source is read until it ends
    (blocking reads of ``chunk_size`` bytes; use ``feed()`` for non-blocking or
    asynchronous input); pushed bytes are read as far as they hold complete
    blocks, and the next ``for`` goes on from there. ``next(reader)`` gives one
    value.

    Damage raises RecordError, naming the record and its offset: a record
    whose bytes do not match their checksum, a record that does not decode,
    a record longer than ``max_record_size`` bytes (None: no limit), a block
    that is cut short when the input ends, a stream without the header. After
    an error about one record, iterating again goes on with the next; after
    an error about the framing itself (the header, a block length, a block
    larger than ``max_record_size`` plus 1 MiB, the end of the input), every
    further read raises it again. ``leftover`` holds the bytes received that
    do not (yet) form a whole block.

    ``codec.max_depth`` limits the nesting of the values read (0: no limit).
    ``header=False`` reads blocks without the six header bytes, which the
    ``checksums`` argument then replaces.
    """

    codec: Codec
    max_record_size: int

    def __init__(self, source: Source = None, codec: Codec | None = None, *,
                 max_record_size: int | None = DEFAULT_MAX_RECORD_SIZE, header: bool = True,
                 checksums: bool | None = None, chunk_size: int = 65536) -> None:
        self.codec = codec if codec is not None else Codec()
        self._depth = self.codec.max_depth
        if max_record_size is None:
            max_record_size = 2**62
        if type(max_record_size) is not int or max_record_size < 0:
            raise ValueError(f"max_record_size must be an int >= 0 or None, not {max_record_size!r}")
        self.max_record_size = max_record_size
        self._max_block = max_record_size + BLOCK_SLACK
        self._checks: bool | None
        if header:
            self._checks = None  # known once the header is read
        elif checksums is None:
            raise TypeError("without a header, pass checksums=True or False: "
                            "whether the blocks carry checksums")
        else:
            self._checks = bool(checksums)
        if chunk_size < 1:
            raise ValueError(f"chunk_size must be at least 1, not {chunk_size}")
        self._chunk = chunk_size
        self._buf = b""
        self._pos = 0
        self._base = 0  # stream offset of _buf[0]
        self._pending: list[bytes] = []
        self._pending_size = 0
        self._need = 1  # bytes from _pos that would let framing go on
        self._block_size = 0  # of the block being received, once its length is read
        self._next_index = 0  # of the first record of the next block
        self._ready: Iterator[Any] = iter(())
        self._records: Iterator[bytes] = iter(())  # of the block being decoded
        self._block: _Block | None = None
        self._error: RecordError | None = None
        self._eof = False
        self._read = self._reader(source)

    def __repr__(self) -> str:
        return (f"<RecordReader at offset {self.position}, next block from record "
                f"{self._next_index}, {len(self.leftover)} bytes waiting>")

    # -- input --

    def _reader(self, source: Source) -> Callable[[int], Buffer] | None:
        if source is None:
            return None
        if isinstance(source, (bytes, bytearray, memoryview)):
            self.feed(source)
            self._eof = True
            return None
        if isinstance(source, socket.socket):
            return source.recv
        for name in ("read1", "read"):
            read = getattr(source, name, None)
            if read is not None:
                return read  # type: ignore[no-any-return]
        if callable(source):
            call = source
            return lambda size: call()
        try:
            self.feed(memoryview(cast(Buffer, source)))  # any other buffer
        except TypeError:
            raise TypeError(f"cannot read records from a {type(source).__name__}: give a "
                            "binary file, a socket, a callable or bytes") from None
        self._eof = True
        return None

    def feed(self, data: Buffer) -> None:
        """Pushes the next bytes of the stream (a copy is kept)."""
        if self._eof:
            raise ValueError("feed after the end of the input")
        if type(data) is not bytes:
            if isinstance(data, str):
                raise TypeError("records are bytes: the source gave str (open files in binary mode)")
            data = bytes(data)
        if data:
            self._pending.append(data)
            self._pending_size += len(data)

    def feed_eof(self) -> None:
        """Says that no more bytes will be fed: the next iteration yields the
        remaining records, then raises RecordError if an incomplete block (or
        header) is left."""
        self._eof = True

    @property
    def leftover(self) -> bytes:
        """The bytes received that do not (yet) make a whole block."""
        return self._buf[self._pos:] + b"".join(self._pending)

    @property
    def position(self) -> int:
        """Offset in the stream of the first byte not yet framed."""
        return self._base + self._pos

    @property
    def checksums(self) -> bool | None:
        """Whether the blocks carry checksums; None until the header is read."""
        return self._checks

    def _join(self) -> None:
        if self._pos == len(self._buf) and len(self._pending) == 1:
            self._buf = self._pending[0]
        else:
            self._buf = b"".join([memoryview(self._buf)[self._pos:], *self._pending])
        self._base += self._pos
        self._pos = 0
        self._pending = []
        self._pending_size = 0

    def _fill(self) -> bool:
        """Reads the source once; False at its end."""
        assert self._read is not None
        missing = self._need - (len(self._buf) - self._pos) - self._pending_size
        chunk = self._read(max(self._chunk, min(missing, 16 * 1024 * 1024)))
        if not chunk:
            self._eof = True
            return False
        self.feed(chunk)
        return True

    # -- iteration --

    def __iter__(self) -> Iterator[Any]:
        return self._values(False)

    def __next__(self) -> Any:
        for value in self._values(False):
            return value
        raise StopIteration

    def frames(self) -> Iterator[RecordFrame]:
        """The records as stored, not decoded, with their offsets and stored
        checksums; a record that fails its checksum is handed out all the same
        (see ``RecordFrame.intact``). Damaged framing raises RecordError."""
        return self._values(True)

    def _values(self, raw: bool) -> Iterator[Any]:
        while True:
            try:
                yield from self._ready
            except RecordError:
                raise
            except DECODE_ERRORS as exc:
                raise self._decode_failed(exc) from exc
            if self._advance(raw):
                continue
            if self._eof:
                self._at_end()
                return
            if self._read is None:
                return
            self._fill()

    def _at_end(self) -> None:
        if self._error is not None:
            raise self._error
        left = len(self._buf) - self._pos + self._pending_size
        if self._checks is None:
            self._fail(None, self.position,
                       f"the input ends inside the header ({left} of {HEADER_SIZE} bytes)" if left
                       else "empty input: not a record stream (it has no header)")
        if left:
            self._fail(self._next_index, self.position,
                       f"the input ends inside the block holding it ({left:,} of "
                       f"{self._block_size:,} bytes)" if self._block_size else
                       f"the input ends inside the length of its block ({left} bytes)")

    def _fail(self, index: int | None, offset: int, reason: str) -> NoReturn:
        """Raises a framing error, which every further read raises again."""
        self._error = RecordError(index, offset, reason)
        raise self._error

    def _advance(self, raw: bool) -> bool:
        """Frames the next block; True when it has records to hand out."""
        if self._error is not None:
            raise self._error
        if self._pending and self._pending_size + len(self._buf) - self._pos >= self._need:
            self._join()
        buf = self._buf
        pos = self._pos
        n = len(buf)
        if self._checks is None:
            if n - pos < HEADER_SIZE:
                if self._pending:
                    self._join()
                    buf, pos, n = self._buf, self._pos, len(self._buf)
                if n - pos < HEADER_SIZE:
                    if not MAGIC.startswith(buf[pos:pos + len(MAGIC)]):
                        self._read_header(buf[pos:pos + HEADER_SIZE])
                    self._need = HEADER_SIZE
                    return False
            self._read_header(buf[pos:pos + HEADER_SIZE])
            pos += HEADER_SIZE
            self._pos = pos
        if pos >= n:
            self._need = 1
            return False
        size = buf[pos]
        p = pos + 1
        if size >= 0x80:
            size, p, problem = _read_varint(buf, pos)
            if problem is _CUT:
                self._need = n - pos + 1
                return False
            if problem is not None:
                self._fail(self._next_index, self._base + pos,
                           f"the length of its block is {problem}")
        if size > self._max_block:
            self._fail(self._next_index, self._base + pos,
                       f"its block is {size:,} bytes, more than the reader accepts "
                       f"(max_record_size {self.max_record_size:,} plus {BLOCK_SLACK:,})")
        start = p + 4 if self._checks else p
        end = start + size
        if end > n:
            self._need = self._block_size = end - pos
            return False
        payload = buf[start:end]
        block = _Block(self._next_index, self._base + pos, self._base + start, payload)
        self._block = block
        self._pos = end
        self._need = 1
        self._block_size = 0
        if not raw and (not self._checks or _checksum(payload) == _from_bytes(buf[p:start])):
            try:
                items = _unpack(payload, 1, 2)[0]
            except DECODE_ERRORS:
                items = None
            if (type(items) is list and items and {bytes}.issuperset(map(type, items))
                    and len(items[0]) == (4 * (len(items) - 1) if self._checks else 0)
                    and (len(items) == 1
                         or max(map(len, islice(items, 1, None))) <= self.max_record_size)):
                self._next_index += len(items) - 1
                records = iter(items)
                next(records)
                self._records = records
                self._ready = map(_first, map(_unpack, records, repeat(1), repeat(self._depth)))
                return True
        # The slow way: the block walked byte by byte, each record checked.
        entries, count = self._inspect(block, raw)
        self._next_index += count
        self._ready = _Replay(entries)
        return True

    def _read_header(self, head: bytes) -> None:
        offset = self._base + self._pos
        if head[:4] != MAGIC:
            hint = ""
            if len(head) > 1 and (head[1] <= 78 or 81 <= head[1] <= 90):
                hint = " (a single vantlo stream? read it with vantlo.unpack(data, 1, 0))"
            self._fail(None, offset,
                       f"not a record stream: it starts with {head[:4]!r}, not {MAGIC!r}{hint}")
        if head[4] != FORMAT_VERSION:
            self._fail(None, offset + 4, f"record stream format version {head[4]} is not "
                                         f"supported (this reader knows {FORMAT_VERSION})")
        if head[5] & ~FLAG_CHECKSUMS:
            self._fail(None, offset + 5, f"unknown flags 0x{head[5]:02x} in the header")
        self._checks = bool(head[5] & FLAG_CHECKSUMS)

    def _inspect(self, block: _Block, raw: bool) -> tuple[list[tuple[bool, Any]], int]:
        """The entries (failed, value, frame or error) of a block walked byte
        by byte, and the number of records it holds."""
        index = block.first
        count, elements, problem, problem_at = _walk(block.payload)
        if count is None:
            # Without the list's own header the records cannot even be counted.
            self._fail(index, block.offset, f"its block is damaged: {problem}")
        records = count - 1
        sums = elements[0][1] if elements else b""
        if problem is None and self._checks and len(sums) != 4 * records:
            problem, problem_at = (f"it holds {len(sums)} bytes of checksums for {records} "
                                   f"records"), 1
            elements = elements[:1]
        if problem is not None and len(elements) < 2:
            return [(True, RecordError(index, block.offset, (
                f"its block is damaged: {problem}; the block's {records} records are lost"
                if records != 1 else f"its block is damaged: {problem}")))], max(records, 0)
        entries: list[tuple[bool, Any]] = []
        for i, (at, stream) in enumerate(elements[1:]):
            offset = block.start + at
            stored = _from_bytes(sums[4 * i:4 * i + 4]) if self._checks else None
            if raw:
                entries.append((False, RecordFrame(index + i, offset, stream, stored)))
            elif stored is not None and _checksum(stream) != stored:
                entries.append((True, RecordError(index + i, offset, (
                    f"damaged: its {len(stream):,} bytes give Adler-32 "
                    f"0x{_checksum(stream):08x}, stored 0x{stored:08x}"))))
            elif len(stream) > self.max_record_size:
                entries.append((True, RecordError(index + i, offset, (
                    f"{len(stream):,} bytes, more than max_record_size "
                    f"({self.max_record_size:,})"))))
            else:
                try:
                    entries.append((False, _unpack(stream, 1, self._depth)[0]))
                except DECODE_ERRORS as exc:
                    error = RecordError(index + i, offset, f"cannot decode: {_one_line(exc)}")
                    error.__cause__ = exc
                    entries.append((True, error))
        if problem is not None:
            first = index + len(elements) - 1
            last = index + records - 1
            lost = f"records {first} to {last} are lost" if last > first else "it is lost"
            entries.append((True, RecordError(first, block.start + problem_at,
                                              f"its framing is damaged ({problem}); {lost}")))
        return entries, records

    def _decode_failed(self, exc: BaseException) -> RecordError:
        """The error for the record that just failed to decode the fast way."""
        block = self._block
        assert block is not None
        _, elements, _, _ = _walk(block.payload)
        i = len(elements) - 2 - length_hint(self._records)
        at = block.start + elements[i + 1][0] if 0 <= i < len(elements) - 1 else block.offset
        return RecordError(block.first + i, at, f"cannot decode: {_one_line(exc)}")


def _one_line(exc: BaseException) -> str:
    text = " ".join(str(exc).split())
    return f"{type(exc).__name__}: {text}" if text else type(exc).__name__


def _walk(payload: bytes) -> tuple[int | None, list[tuple[int, bytes]], str | None, int]:
    """A block's payload walked byte by byte. Gives the number of elements the
    list declares (None when its header is unreadable); (offset, bytes) of
    each element read, offsets within the payload; the problem that stopped
    the walk, if any, and the offset where it was found."""
    n = len(payload)
    if n < 2:
        return None, [], f"a payload of {n} bytes", 0
    tag = payload[1]
    if _TAG_SHORT_LIST < tag <= _TAG_SHORT_LIST + 10:
        count, p = tag - _TAG_SHORT_LIST, 2
    elif tag == _TAG_LIST:
        count, p, problem = _read_varint(payload, 2)
        if problem is not None:
            return None, [], f"its record count: {problem}", 2
    else:
        return None, [], f"tag {tag} at offset 1 of the payload, where its list starts", 1
    if count == 0 or count > n:  # each element takes a byte at least
        return None, [], f"a list of {count:,} elements in {n:,} bytes", 1
    elements: list[tuple[int, bytes]] = []
    for e in range(count):
        if p >= n:
            return count, elements, f"the payload ends before element {e} of {count}", p
        tag = payload[p]
        if tag == _TAG_EMPTY_BYTES:
            length, q = 0, p + 1
        elif tag == _TAG_BYTES:
            length, q, problem = _read_varint(payload, p + 1)
            if problem is not None:
                return count, elements, f"the length of element {e}: {problem}", p
            if q + length > n:
                return count, elements, (f"element {e} of {length:,} bytes runs past the "
                                         f"payload's end"), p
        else:
            return count, elements, f"tag {tag} where bytes belong", p
        elements.append((q, payload[q:q + length]))
        p = q + length
    if p != n:
        return count, elements, f"{n - p:,} bytes after the last record", p
    return count, elements, None, p


def _read_varint(data: bytes, p: int) -> tuple[int, int, str | None]:
    """(value, end, problem) of the varint at p; problem when it is longer
    than 10 bytes or runs off the end (end is then where reading stopped)."""
    value = shift = 0
    while p < len(data):
        b = data[p]
        p += 1
        value |= (b & 0x7F) << shift
        if b < 0x80:
            return value, p, None
        shift += 7
        if shift >= 70:
            return 0, p, "a varint longer than 10 bytes"
    return 0, p, _CUT


_CUT: Final = "a varint that the data ends inside"


def read_records(source: Source, codec: Codec | None = None, *,
                 max_record_size: int | None = DEFAULT_MAX_RECORD_SIZE) -> Iterator[Any]:
    """The values of the record stream in ``source``; see RecordReader."""
    return iter(RecordReader(source, codec, max_record_size=max_record_size))
