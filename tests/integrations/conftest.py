"""Integration tests against real servers: a Celery worker, a Dask cluster,
confluent-kafka's mock cluster and Django's cache on Redis.

scripts/test starts Redis (scripts/services.sh), exports its URL as
VANTLO_REDIS_URL and sets VANTLO_REQUIRE_INTEGRATIONS=1, which turns a
missing package or server into a failure; run alone, these tests are
skipped without them. Every test here carries the marker `integration`
(`-m "not integration"`, or `--ignore=tests/integrations`, leaves them out).
"""

import importlib
import os
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
REQUIRED = os.environ.get("VANTLO_REQUIRE_INTEGRATIONS") == "1"


def pytest_configure(config):
    config.addinivalue_line("markers", "integration: needs the integration packages and servers")


def pytest_collection_modifyitems(config, items):
    for item in items:
        if Path(str(item.fspath)).is_relative_to(HERE):
            item.add_marker(pytest.mark.integration)


def need(module):
    """The module, or a skip (a failure under scripts/test) when it is missing."""
    try:
        return importlib.import_module(module)
    except ImportError as exc:
        if REQUIRED:
            raise
        pytest.skip(f"{module} is not installed ({exc}); scripts/test installs it",
                    allow_module_level=True)


@pytest.fixture(scope="session")
def redis_url():
    url = os.environ.get("VANTLO_REDIS_URL")
    if not url:
        if REQUIRED:
            pytest.fail("VANTLO_REDIS_URL is not set: scripts/services.sh starts Redis")
        pytest.skip("no Redis: run through scripts/test, which starts one")
    return url.rstrip("/")
