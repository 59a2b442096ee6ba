"""The Celery app of the integration tests: a worker that accepts only vantlo,
on the Redis that scripts/services.sh started (VANTLO_REDIS_URL)."""

import os

from celery import Celery, group

import vantlo_io.celery

QUEUE = "vantlo-tests"
MAX_SIZE = 1024 * 1024  # bodies beyond this are refused

URL = os.environ["VANTLO_REDIS_URL"].rstrip("/")
app = Celery("celery_app", broker=f"{URL}/1", backend=f"{URL}/2")
app.conf.update(
    task_serializer="vantlo",
    result_serializer="vantlo",
    accept_content=["vantlo"],
    result_accept_content=["vantlo"],
    task_default_queue=QUEUE,
    worker_prefetch_multiplier=1,
    broker_connection_retry_on_startup=True,
    worker_hijack_root_logger=False,
)
vantlo_io.celery.register(max_size=MAX_SIZE)


@app.task
def echo(value):
    return value


@app.task
def type_names(value):
    """The exact types the worker received, as text."""
    def walk(v):
        if type(v) in (list, tuple, set):
            return [type(v).__name__, [walk(x) for x in v]]
        if type(v) is dict:
            return ["dict", [[walk(k), walk(x)] for k, x in v.items()]]
        return type(v).__name__
    return walk(value)


@app.task
def collect(results):
    return results


@app.task
def fail(text):
    raise ValueError(text, 3)


@app.task
def fan_out(values):
    """A group started from a worker, whose signatures travel in messages;
    gives the ids of its tasks."""
    return [r.id for r in group(echo.s(v) for v in values).apply_async().results]
