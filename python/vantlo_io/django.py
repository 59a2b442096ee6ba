"""A serializer for Django's Redis cache backend
(``django.core.cache.backends.redis.RedisCache``), in place of pickle:

    CACHES = {
        "default": {
            "BACKEND": "django.core.cache.backends.redis.RedisCache",
            "LOCATION": "redis://127.0.0.1:6379",
            "OPTIONS": {"serializer": "vantlo_io.django.RedisSerializer"},
        }
    }

Integers are stored as Redis stores them (decimal text), as Django's own
serializer does, so that ``cache.incr`` and ``cache.decr`` stay atomic in
Redis; everything else is a vantlo stream. A cached value then never runs
code when it is read, whoever wrote to the Redis server.
"""

from __future__ import annotations

from typing import Any, Final

from ._codec import Codec

__all__ = ["DEFAULT_MAX_SIZE", "RedisSerializer"]

DEFAULT_MAX_SIZE: Final = 64 * 1024 * 1024

# Bytes an integer stored as text can start with.
_DECIMAL_START: Final = frozenset(b"+-0123456789 \t\n\v\f\r")


class RedisSerializer:
    """``dumps`` and ``loads`` for Django's Redis cache. Give an instance in
    OPTIONS["serializer"] for other pack arguments or size limit; the class
    itself works with ``Codec()``."""

    __slots__ = ("_version", "codec", "max_size")

    def __init__(self, codec: Codec | None = None, max_size: int = DEFAULT_MAX_SIZE) -> None:
        self.codec = codec if codec is not None else Codec()
        if self.codec.protocol_version in _DECIMAL_START:
            # Streams must not be mistaken for integers stored as text.
            raise ValueError(f"protocol_version {self.codec.protocol_version} is a byte that "
                             "starts integers stored as text; choose another")
        self._version = bytes((self.codec.protocol_version,))
        self.max_size = max_size

    def dumps(self, obj: Any) -> bytes | int:
        if type(obj) is int:
            return obj
        return self.codec.dumps(obj)

    def loads(self, data: bytes) -> Any:
        if data[:1] != self._version:
            return int(data)
        if len(data) > self.max_size:
            raise ValueError(f"a cached value of {len(data):,} bytes exceeds the limit of "
                             f"{self.max_size:,} bytes")
        return self.codec.loads(data)
