"""Dask distributed with a LocalCluster of two worker processes: the vantlo
family carries what it can between workers and falls back for the rest;
Batch crosses as one frame."""

import datetime
import math
import zoneinfo

import pytest

from conftest import need

need("distributed")

from distributed import Client, LocalCluster  # noqa: E402
from distributed.protocol import deserialize, serialize  # noqa: E402

from vantlo_io.dask import SERIALIZERS, Batch  # noqa: E402

PARIS = zoneinfo.ZoneInfo("Europe/Paris")


def records(n, start=0):
    return [{"id": start + i, "when": datetime.datetime(2024, 5, 1, tzinfo=PARIS),
             "tags": {"a", str(i % 3)}, "pair": (i, "x"), "raw": b"\x01\x02"} for i in range(n)]


def sign_of(x):
    return math.copysign(1.0, x)


def negative_zero():
    return -0.0


@pytest.fixture(scope="module")
def cluster():
    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                      dashboard_address=None, preload=["vantlo_io.dask"],
                      serializers=SERIALIZERS, deserializers=SERIALIZERS) as cluster, \
            Client(cluster, serializers=SERIALIZERS, deserializers=SERIALIZERS) as client:
        client.wait_for_workers(2, timeout=120)
        yield client, sorted(client.scheduler_info()["workers"])


def test_workers_know_the_family(cluster):
    client, workers = cluster
    from distributed.protocol.serialize import families
    answers = client.run(lambda: "vantlo" in families)
    assert sorted(answers) == workers and all(answers.values())


def test_data_between_workers_travels_as_vantlo(cluster):
    # vantlo stores every zero as 0.0; pickle would keep the sign. So the sign
    # seen on the other worker tells which family carried the value.
    client, (a, b) = cluster
    zero = client.submit(negative_zero, workers=[a], pure=False)
    assert client.submit(sign_of, zero, workers=[b]).result(timeout=120) == 1.0


def test_exact_round_trip_to_the_client(cluster, typed):
    client, (a, b) = cluster
    made = client.submit(records, 50, workers=[a], pure=False)
    passed = client.submit(lambda rs: rs, made, workers=[b], pure=False)
    assert [typed(r) for r in passed.result(timeout=120)] == [typed(r) for r in records(50)]


@pytest.mark.parametrize("value", [frozenset({1}), 2**70, complex(1, 2),
                                   datetime.date(2024, 1, 1)])
def test_what_vantlo_cannot_carry_falls_back(cluster, value):
    client, (a, b) = cluster
    made = client.submit(lambda v: v, value, workers=[a], pure=False)
    assert client.submit(lambda v: v, made, workers=[b], pure=False).result(timeout=120) == value
    header, _ = serialize(value, serializers=SERIALIZERS)
    assert header["serializer"] != "vantlo"


def test_batch_is_one_frame_where_a_list_is_one_per_record(cluster):
    # A first value of a type Dask registers itself (bytes) makes it
    # serialize a list element by element: one stream per record.
    with_bytes_first = [{"raw": b"\x00", **r} for r in records(100)]
    header, frames = serialize(with_bytes_first, serializers=SERIALIZERS)
    assert len(frames) >= 100 and header.get("is-collection")  # a frame per value, even
    header, frames = serialize(Batch(with_bytes_first), serializers=SERIALIZERS)
    assert len(frames) == 1
    header, frames = serialize(Batch(records(100)), serializers=SERIALIZERS)
    assert len(frames) == 1 and header["serializer"] == "dask"
    back = deserialize(header, frames, deserializers=SERIALIZERS)
    assert type(back) is Batch and back == records(100)
    # Across the cluster, also with Dask's default families only.
    client, (a, b) = cluster
    made = client.submit(lambda: Batch(records(10)), workers=[a], pure=False)
    moved = client.submit(lambda batch: (type(batch).__name__, batch), made, workers=[b],
                          pure=False).result(timeout=120)
    assert moved == ("Batch", records(10))
    header, frames = serialize(Batch(records(3)))
    assert len(frames) == 1 and deserialize(header, frames) == records(3)


def test_family_refuses_nothing_it_cannot_read_back():
    from vantlo_io.dask import deserialize as family_loads, serialize as family_dumps
    with pytest.raises(NotImplementedError):
        family_dumps({"key": frozenset()})
    header, frames = family_dumps({"k": (1, b"x")})
    assert family_loads(header, [bytes(frames[0][:3]), bytes(frames[0][3:])]) == {"k": (1, b"x")}
