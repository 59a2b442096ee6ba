"""confluent-kafka: the serializer pair through the in-process mock cluster."""

import datetime
import time
from collections import Counter
import zoneinfo

import pytest

from conftest import need

need("confluent_kafka")

from confluent_kafka import DeserializingConsumer, Producer, SerializingProducer  # noqa: E402
from confluent_kafka.error import ValueDeserializationError  # noqa: E402
from confluent_kafka.serialization import SerializationError  # noqa: E402

from vantlo_io import Codec  # noqa: E402
from vantlo_io.kafka import VantloDeserializer, VantloSerializer  # noqa: E402

VALUES = [{"when": datetime.datetime(2024, 2, 29, 23, tzinfo=zoneinfo.ZoneInfo("Asia/Tokyo")),
           "ids": {1, 2}, "pair": (b"k", None)}, "plain", [1.5, -2], None]


@pytest.fixture(scope="module")
def servers():
    """A mock cluster, alive as long as the producer that made it."""
    owner = Producer({"test.mock.num.brokers": 1, "log_level": 0})
    broker = next(iter(owner.list_topics(timeout=60).brokers.values()))
    yield f"{broker.host}:{broker.port}"
    owner.flush(60)


def consume(servers, topic, count, deserializer):
    consumer = DeserializingConsumer({"bootstrap.servers": servers, "group.id": topic,
                                      "auto.offset.reset": "earliest",
                                      "value.deserializer": deserializer, "log_level": 0})
    consumer.subscribe([topic])
    got, deadline = [], time.monotonic() + 120
    try:
        while len(got) < count and time.monotonic() < deadline:
            try:
                message = consumer.poll(1.0)
            except ValueDeserializationError as exc:
                got.append(exc)
                continue
            if message is not None and message.error() is None:
                got.append(message.value())
    finally:
        consumer.close()
    return got


def test_values_round_trip_through_the_cluster(servers, typed):
    serializer = VantloSerializer(Codec(string_length_limit=100))
    producer = SerializingProducer({"bootstrap.servers": servers, "log_level": 0,
                                    "value.serializer": serializer})
    for value in VALUES:
        producer.produce("records", value=value)
    assert producer.flush(60) == 0
    got = consume(servers, "records", len(VALUES), VantloDeserializer())
    # (The mock cluster spreads a topic over partitions: no order across them.)
    assert Counter(map(typed, got)) == Counter(map(typed, VALUES))


def test_damaged_and_oversized_messages_fail_as_serialization_errors(servers):
    raw = Producer({"bootstrap.servers": servers, "log_level": 0})
    for value in (b"\x01\xc8", b"\x01" + b"\x51" * 100_000, b"\x01" + bytes(5000), b"\x01\x00"):
        raw.produce("damaged", value=value)
    assert raw.flush(60) == 0
    got = consume(servers, "damaged", 4, VantloDeserializer(max_size=4096))
    errors = [str(g) for g in got if isinstance(g, ValueDeserializationError)]
    assert len(errors) == 3 and None in got
    assert sum("cannot unpack the message: ValueError: [TAG] Unknown tag 200" in e
               for e in errors) == 1
    assert sum("exceeds the limit of 4,096 bytes" in e for e in errors) == 2


@pytest.mark.parametrize("value", [frozenset(), 2**64, object()])
def test_unsupported_values_fail_as_serialization_errors(value):
    with pytest.raises(SerializationError, match=f"cannot pack a {type(value).__name__}"):
        VantloSerializer()(value)
