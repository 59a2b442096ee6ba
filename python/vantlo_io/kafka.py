"""A serializer and deserializer pair for confluent-kafka.

    from confluent_kafka import DeserializingConsumer, SerializingProducer
    from vantlo_io.kafka import VantloDeserializer, VantloSerializer

    producer = SerializingProducer({"bootstrap.servers": servers,
                                    "value.serializer": VantloSerializer()})
    consumer = DeserializingConsumer({"bootstrap.servers": servers, "group.id": "g",
                                      "value.deserializer": VantloDeserializer()})

Failures become confluent-kafka's SerializationError, the original error as
its cause. ``None`` stays ``None`` both ways (a message without a value, such
as a tombstone), as confluent-kafka's own serializers do.
"""

from __future__ import annotations

from typing import Any, Final

from confluent_kafka.serialization import (
    Deserializer,
    SerializationContext,
    SerializationError,
    Serializer,
)

from ._codec import DECODE_ERRORS, Codec

__all__ = ["DEFAULT_MAX_SIZE", "VantloDeserializer", "VantloSerializer"]

DEFAULT_MAX_SIZE: Final = 16 * 1024 * 1024


class VantloSerializer(Serializer):  # type: ignore[misc]
    """Packs a value with ``codec`` (``Codec()`` by default)."""

    __slots__ = ["codec"]

    def __init__(self, codec: Codec | None = None) -> None:
        self.codec = codec if codec is not None else Codec()

    def __call__(self, obj: Any, ctx: SerializationContext | None = None) -> bytes | None:
        if obj is None:
            return None
        try:
            return self.codec.dumps(obj)
        except (AttributeError, ValueError, OverflowError, TypeError, RuntimeError) as exc:
            raise SerializationError(f"cannot pack a {type(obj).__name__}: "
                                     f"{type(exc).__name__}: {exc}") from exc


class VantloDeserializer(Deserializer):  # type: ignore[misc]
    """Unpacks a message of at most ``max_size`` bytes with ``codec``."""

    __slots__ = ["codec", "max_size"]

    def __init__(self, codec: Codec | None = None, max_size: int = DEFAULT_MAX_SIZE) -> None:
        self.codec = codec if codec is not None else Codec()
        self.max_size = max_size

    def __call__(self, value: bytes | None, ctx: SerializationContext | None = None) -> Any:
        if value is None:
            return None
        if len(value) > self.max_size:
            raise SerializationError(f"a message of {len(value):,} bytes exceeds the limit of "
                                     f"{self.max_size:,} bytes")
        try:
            return self.codec.loads(value)
        except (*DECODE_ERRORS, MemoryError) as exc:
            raise SerializationError(f"cannot unpack the message: "
                                     f"{type(exc).__name__}: {exc}") from exc
