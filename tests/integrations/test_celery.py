"""Celery with a real Redis broker and a worker that accepts only vantlo:
exact round trips (zone keys, sets, tuples, bytes) through tasks, groups and
chords; hostile bodies refused while the worker keeps serving."""

import datetime
import os
import pickle
import subprocess
import sys
import uuid
import zoneinfo
import zlib

import pytest

import vantlo
from conftest import HERE, need

need("celery")
need("redis")

from celery import chord, group  # noqa: E402

import vantlo_io.celery  # noqa: E402

PARIS = zoneinfo.ZoneInfo("Europe/Paris")
RECORD = {
    "when": datetime.datetime(2024, 7, 1, 9, 30, tzinfo=PARIS),
    "at": datetime.datetime(2024, 1, 1, tzinfo=datetime.timezone(datetime.timedelta(hours=-5))),
    "tags": {"x", "y"},
    "pair": (1, "one"),
    "blob": b"\x00\xff" * 4,
    "big": 2**62,
    "nested": [{"k": (2.5, None)}, set(), ()],
}


@pytest.fixture(scope="module")
def app(redis_url, tmp_path_factory):
    """The app, with one worker process (solo pool) serving its queue."""
    os.environ["VANTLO_REDIS_URL"] = redis_url
    sys.path.insert(0, str(HERE))
    import celery_app
    log = tmp_path_factory.mktemp("celery") / "worker.log"
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(HERE), os.environ.get("PYTHONPATH", "")]))
    with open(log, "wb") as out:
        worker = subprocess.Popen(
            [sys.executable, "-m", "celery", "-A", "celery_app", "worker", "--pool=solo",
             "--without-gossip", "--without-mingle", "--without-heartbeat", "--loglevel=INFO",
             "-n", f"vantlo-tests-{os.getpid()}@localhost", "-Q", celery_app.QUEUE],
            cwd=HERE, env=env, stdout=out, stderr=subprocess.STDOUT)
    try:
        # Ready once it has served a task.
        assert celery_app.echo.delay("ready").get(timeout=120) == "ready"
        yield celery_app, worker, log
    finally:
        worker.terminate()
        try:
            worker.wait(timeout=60)
        except subprocess.TimeoutExpired:
            worker.kill()
            worker.wait(timeout=60)
        sys.path.remove(str(HERE))


def test_entry_point_registers_the_serializer_without_an_import():
    code = ("import kombu.serialization as s; "
            "print(s.registry.name_to_type['vantlo'], s.registry._encoders['vantlo'][1])")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         timeout=120, check=True).stdout
    assert out.split() == ["application/x-vantlo", "binary"]


def test_task_round_trip_is_exact(app, typed):
    celery_app, _, _ = app
    back = celery_app.echo.delay(RECORD).get(timeout=60)
    assert typed(back) == typed(RECORD)
    assert back["when"].tzinfo is PARIS
    names = celery_app.type_names.delay(RECORD).get(timeout=60)  # as the worker saw them
    for pair in (["str", ["set", ["str", "str"]]], ["str", ["tuple", ["int", "str"]]],
                 ["str", "bytes"], ["str", "datetime"]):
        assert pair in names[1], pair


def test_groups_and_chords_keep_types(app, typed):
    celery_app, _, _ = app
    values = [RECORD, (1, 2), {3, 4}, b"raw"]
    results = group(celery_app.echo.s(v) for v in values)().get(timeout=60)
    assert [typed(r) for r in results] == [typed(v) for v in values]
    collected = chord(celery_app.echo.s(v) for v in values)(celery_app.collect.s()).get(timeout=60)
    assert [typed(r) for r in collected] == [typed(v) for v in values]
    # A group whose signatures the worker sends on, in its own messages.
    ids = celery_app.fan_out.delay(values).get(timeout=60)
    sent_on = [celery_app.app.AsyncResult(i).get(timeout=60) for i in ids]
    assert [typed(r) for r in sent_on] == [typed(v) for v in values]


def test_task_error_comes_back_with_its_type(app):
    celery_app, _, _ = app
    with pytest.raises(ValueError, match="boom"):
        celery_app.fail.delay("boom").get(timeout=60)


class Opener:
    """Unpickled, it creates a file: what a pickle message can do to a worker."""

    def __init__(self, path):
        self.path = path

    def __reduce__(self):
        return (open, (self.path, "w"))


def publish(celery_app, body, content_type=vantlo_io.celery.CONTENT_TYPE, compression=None):
    """Sends a raw body with the headers of a real echo task; gives its id."""
    task_id = str(uuid.uuid4())
    message = celery_app.app.amqp.as_task_v2(task_id, celery_app.echo.name, args=("x",),
                                             kwargs={})
    with celery_app.app.producer_or_acquire() as producer:
        producer.publish(body, routing_key=celery_app.QUEUE, exchange="",
                         headers=message.headers, content_type=content_type,
                         content_encoding="binary", compression=compression,
                         **message.properties)
    return task_id


def test_hostile_bodies_are_refused_and_the_worker_keeps_serving(app, tmp_path):
    celery_app, worker, log = app
    good = vantlo.pack((("x",), {}, {}), 1, 0, 0.0, 0)
    marker = tmp_path / "pickle-ran"
    hostile = {
        "random": os.urandom(300),
        "truncated": good[:-3],
        "nested deep": b"\x01" + b"\x51" * 200_000 + b"\x00",
        "pickle": pickle.dumps(Opener(str(marker))),
    }
    ids = {name: publish(celery_app, body) for name, body in hostile.items() if name != "pickle"}
    ids["pickle"] = publish(celery_app, hostile["pickle"],
                            content_type="application/x-python-serialize")
    # Small on the wire, past the size limit once kombu inflates it.
    inflating = vantlo.pack((("x" * (4 * celery_app.MAX_SIZE),), {}, {}), 1, 0, 0.0, 0)
    assert len(zlib.compress(inflating)) < 20_000
    ids["inflates"] = publish(celery_app, inflating, compression="zlib")
    # Still serving, in order after all of them.
    assert celery_app.echo.delay(RECORD["pair"]).get(timeout=60) == (1, "one")
    assert worker.poll() is None
    assert not marker.exists()
    for name, task_id in ids.items():  # none of them ran
        assert celery_app.app.AsyncResult(task_id).state == "PENDING", name
    text = log.read_text(errors="replace")
    assert "Refusing to deserialize untrusted content of type pickle" in text
    assert "exceeds the limit of 1,048,576 bytes" in text


def test_json_and_pickle_next_to_vantlo_in_process():
    from kombu.exceptions import EncodeError
    from kombu.serialization import dumps, loads
    content_type, encoding, body = dumps(RECORD, serializer="vantlo")
    assert (content_type, encoding) == ("application/x-vantlo", "binary")
    assert loads(body, content_type, encoding, accept=["application/x-vantlo"]) == RECORD
    with pytest.raises(EncodeError):  # json refuses the set
        dumps(RECORD, serializer="json")
    lossy = {k: RECORD[k] for k in ("pair", "when")}
    content_type, encoding, body = dumps(lossy, serializer="json")
    json_back = loads(body, content_type, encoding, accept=[content_type])
    assert json_back["pair"] == [1, "one"]  # a tuple becomes a list
    # The zone key becomes a fixed offset: the same instant, no longer Paris time.
    assert json_back["when"] == RECORD["when"]
    assert getattr(json_back["when"].tzinfo, "key", None) is None


@pytest.mark.parametrize("body, error", [
    (b"\x01" + b"\x0d\x05abc", "[STRING]"),
    (b"x" * (vantlo_io.celery.DEFAULT_MAX_SIZE + 1), "exceeds the limit"),
])
def test_serializer_refuses_bad_bodies_in_process(body, error):
    with pytest.raises(ValueError, match=error.replace("[", r"\[").replace("]", r"\]")):
        vantlo_io.celery.Serializer().loads(body)


def test_subclasses_travel_as_their_plain_types():
    from collections import OrderedDict, namedtuple
    point = namedtuple("point", "x y")
    serializer = vantlo_io.celery.Serializer()
    value = OrderedDict(p=point(1, 2), nested=[OrderedDict(a=1)])
    back = serializer.loads(serializer.dumps(value))
    assert back == {"p": (1, 2), "nested": [{"a": 1}]}
    assert type(back) is dict and type(back["p"]) is tuple
    with pytest.raises(AttributeError, match="Unsupported type-frozenset"):
        serializer.dumps([frozenset()])
