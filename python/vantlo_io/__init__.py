"""vantlo where data travels: record streams, and serializers for Celery
(kombu), Dask distributed, confluent-kafka and Django's Redis cache.

    from vantlo_io import RecordReader, RecordWriter

    with open("events.vlr", "wb") as f, RecordWriter(f) as writer:
        writer.write({"id": 1, "tags": {"a", "b"}})
    with open("events.vlr", "rb") as f:
        for value in RecordReader(f):
            ...

The integrations live in their own modules (vantlo_io.celery, vantlo_io.dask,
vantlo_io.kafka, vantlo_io.django); only those import the library they serve.
Everything is built on the eleven functions of the vantlo module.
"""

from ._codec import DECODE_ERRORS, Codec, plain
from .records import (
    MAGIC,
    RecordError,
    RecordFrame,
    RecordReader,
    RecordWriter,
    is_record_stream,
    read_records,
    write_records,
)

__all__ = [
    "DECODE_ERRORS", "MAGIC", "Codec", "RecordError", "RecordFrame", "RecordReader",
    "RecordWriter", "is_record_stream", "plain", "read_records", "write_records",
]
