"""vantlo for Dask distributed: a serialization family, and a batch type.

Importing this module registers both, in the process that imports it. Every
process of a cluster that should use the family imports it too: give the
workers ``preload=["vantlo_io.dask"]`` (``dask worker --preload
vantlo_io.dask``, or ``LocalCluster(preload=...)``), and name the family
first in the serializers of the workers and the client:

    from distributed import Client, LocalCluster
    from vantlo_io.dask import SERIALIZERS

    cluster = LocalCluster(n_workers=2, preload=["vantlo_io.dask"],
                           serializers=SERIALIZERS, deserializers=SERIALIZERS)
    client = Client(cluster, serializers=SERIALIZERS, deserializers=SERIALIZERS)

The family "vantlo" packs a value as one frame; a value it cannot pack
(a type vantlo does not carry, a subclass, an int beyond 64 bits) raises
NotImplementedError, which makes Dask try the next family ("dask", then
"pickle"). Dask serializes a list, tuple, set or dict result element by
element when its first element (or that element's first value) is of a type
registered with Dask's own serialization, such as bytes or a NumPy array;
each record, each value of a dict even, then becomes a stream of its own.
Wrap a list of records in ``Batch`` to send it as one stream, where repeated
keys and strings are stored once. ``Batch`` works with Dask's default families too (it is
registered with ``dask_serialize``). The task graph and Dask's own messages
are still pickled or msgpack-encoded by Dask.
"""

from __future__ import annotations

from collections.abc import Buffer, Callable, Sequence
from typing import Any, Final

import importlib

from ._codec import Codec

__all__ = ["FAMILY", "SERIALIZERS", "Batch", "codec", "deserialize", "serialize"]

FAMILY: Final = "vantlo"
#: The families to name for the workers and the client, vantlo first.
SERIALIZERS: Final = [FAMILY, "dask", "pickle"]

#: The pack arguments of both the family and Batch.
codec: Final = Codec()

# What vantlo.pack raises for a value it does not carry.
_UNSUPPORTED: Final = (AttributeError, OverflowError, ValueError, RuntimeError)


class Batch(list[Any]):
    """A list of values that crosses between processes as one vantlo stream."""

    __slots__ = ()


def serialize(value: Any) -> tuple[dict[str, Any], list[bytes]]:
    """The family's serializer: a header and one frame, or NotImplementedError."""
    try:
        frame = codec.dumps(value)
    except _UNSUPPORTED:
        raise NotImplementedError(type(value).__name__) from None
    return {}, [frame]


def deserialize(header: dict[str, Any], frames: Sequence[Buffer]) -> Any:
    """The family's deserializer."""
    return codec.loads(frames[0] if len(frames) == 1 else b"".join(frames))


def _serialize_batch(batch: Batch) -> tuple[dict[str, Any], list[bytes]]:
    return {}, [codec.dumps(list(batch))]


def _deserialize_batch(header: dict[str, Any], frames: Sequence[Buffer]) -> Batch:
    return Batch(deserialize(header, frames))


# Dask's registries, untyped; the module, since its package exports a
# function of the same name.
protocol = importlib.import_module("distributed.protocol.serialize")
_register_family: Callable[..., object] = protocol.register_serialization_family
_dask_serialize: Any = protocol.dask_serialize
_dask_deserialize: Any = protocol.dask_deserialize
_register_family(FAMILY, serialize, deserialize)
_dask_serialize.register(Batch)(_serialize_batch)
_dask_deserialize.register(Batch)(_deserialize_batch)
