"""The arguments of vantlo.pack and vantlo.unpack, given once, and the value
conversions that the integrations share."""

from __future__ import annotations

import datetime
from collections.abc import Buffer
from typing import Any, Final

import vantlo

__all__ = ["DECODE_ERRORS", "Codec", "plain"]

# What a damaged or hostile stream can raise while it is decoded
# (MemoryError aside: a compressed string may inflate beyond the memory left).
DECODE_ERRORS: Final = (ValueError, OSError, OverflowError, TypeError, KeyError)


def _int_in(name: str, value: object, low: int, high: int) -> int:
    if type(value) is not int:
        raise TypeError(f"{name} must be an int, not {type(value).__name__}")
    if not low <= value <= high:
        raise ValueError(f"{name} must be in {low}..{high}, not {value}")
    return value


class Codec:
    """The arguments of ``vantlo.pack`` and ``vantlo.unpack``, checked once.

    ``dumps(value)`` is ``vantlo.pack(value, protocol_version, max_depth,
    float_limit, string_length_limit)``; ``loads(data)`` reads the value after
    the version byte, refusing nesting deeper than ``max_depth`` (0: no limit).

    String compression is off by default (``string_length_limit=0``): on small
    messages it costs far more time than it saves bytes. Pass 100, the
    module's recommended value, to compress strings longer than 100 bytes.
    """

    __slots__ = ("_args", "float_limit", "max_depth", "protocol_version", "string_length_limit")

    protocol_version: int
    max_depth: int
    float_limit: float
    string_length_limit: int
    _args: tuple[int, int, float, int]

    def __init__(self, protocol_version: int = 1, max_depth: int = 0,
                 float_limit: float = 268435455.0, string_length_limit: int = 0) -> None:
        self.protocol_version = _int_in("protocol_version", protocol_version, 0, 255)
        self.max_depth = _int_in("max_depth", max_depth, -(2**31), 2**31 - 1)
        if type(float_limit) is int:
            float_limit = float(float_limit)
        if type(float_limit) is not float:
            raise TypeError(f"float_limit must be a float, not {type(float_limit).__name__}")
        self.float_limit = float_limit
        self.string_length_limit = _int_in("string_length_limit", string_length_limit,
                                           -(2**31), 2**31 - 1)
        self._args = (self.protocol_version, self.max_depth, self.float_limit,
                      self.string_length_limit)

    def dumps(self, value: Any) -> bytes:
        """The stream of ``value``; raises what ``vantlo.pack`` raises."""
        return vantlo.pack(value, *self._args)

    def loads(self, data: Buffer) -> Any:
        """The value of a whole stream (bytes, bytearray, memoryview or any
        other buffer of bytes); raises what ``vantlo.unpack`` raises."""
        if type(data) is not bytes and type(data) is not bytearray:
            # A view of other items (an array of ints) is read as its bytes.
            data = memoryview(data).cast("B")
        return vantlo.unpack(data, 1, self.max_depth)[0]

    def __repr__(self) -> str:
        return ("Codec(protocol_version={}, max_depth={}, float_limit={!r}, "
                "string_length_limit={})".format(*self._args))

    def __eq__(self, other: object) -> bool:
        return isinstance(other, Codec) and self._args == other._args

    def __hash__(self) -> int:
        return hash(self._args)


def plain(value: Any) -> Any:
    """``value`` with every instance of a subclass of a type vantlo carries
    (a dict subclass such as an OrderedDict or a Celery signature, a named
    tuple, an IntEnum or StrEnum member, a datetime subclass) replaced by the
    equal value of the type itself, and bytearray by bytes, at any depth.

    Values of the exact types come back as they are, containers included
    when nothing in them changed; anything else is left for ``vantlo.pack`` to
    refuse. Used by the Celery serializer when a message holds such values:
    what comes back on the other side is then of the plain type, as with JSON.
    """
    t = type(value)
    if t in _LEAVES or value is None:
        return value
    if t is list or t is tuple:
        items = [plain(v) for v in value]
        if all(a is b for a, b in zip(items, value)):
            return value
        return items if t is list else tuple(items)
    if t is dict:
        pairs = [(plain(k), plain(v)) for k, v in value.items()]
        if all(a is k and b is v for (a, b), (k, v) in zip(pairs, value.items())):
            return value
        return dict(pairs)
    if t is set:
        members = [plain(v) for v in value]
        if all(a is b for a, b in zip(members, value)):
            return value
        return set(members)
    # Subclasses: the container kinds first, since a named tuple is a tuple.
    if isinstance(value, dict):
        return {plain(k): plain(v) for k, v in value.items()}
    if isinstance(value, list):
        return [plain(v) for v in value]
    if isinstance(value, tuple):
        return tuple(plain(v) for v in value)
    if isinstance(value, set):
        return {plain(v) for v in value}
    if isinstance(value, bool):  # never a subclass, but never int() either
        return value
    if isinstance(value, int):
        return int(value)
    if isinstance(value, float):
        return float(value)
    if isinstance(value, str):
        return str(value)
    if isinstance(value, (bytes, bytearray)):
        return bytes(value)
    if isinstance(value, datetime.datetime):
        return datetime.datetime(value.year, value.month, value.day, value.hour, value.minute,
                                 value.second, value.microsecond, value.tzinfo, fold=value.fold)
    return value


_LEAVES: Final = frozenset({bool, int, float, str, bytes, datetime.datetime})
