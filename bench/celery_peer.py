"""The Celery app that bench/integrations.py starts a worker for: one
serializer (VANTLO_BENCH_SERIALIZER), compression off, Redis from
VANTLO_REDIS_URL."""

import os

from celery import Celery

SERIALIZER = os.environ.get("VANTLO_BENCH_SERIALIZER", "vantlo")
URL = os.environ["VANTLO_REDIS_URL"].rstrip("/")
QUEUE = f"bench-{SERIALIZER}"

app = Celery("celery_peer", broker=f"{URL}/4", backend=f"{URL}/5")
app.conf.update(task_serializer=SERIALIZER, result_serializer=SERIALIZER,
                accept_content=[SERIALIZER], result_accept_content=[SERIALIZER],
                task_default_queue=QUEUE, worker_prefetch_multiplier=4,
                broker_connection_retry_on_startup=True, task_compression=None)


@app.task
def count(records):
    return len(records)
