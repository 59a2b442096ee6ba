"""Django's Redis cache backend with vantlo instead of pickle, on the Redis
that scripts/services.sh started."""

import datetime
import pickle
import zoneinfo

import pytest

from conftest import need

need("django")
need("redis")

VALUE = {"when": datetime.datetime(2024, 10, 27, 2, 30, tzinfo=zoneinfo.ZoneInfo("Europe/Paris")),
         "tags": {"a", "b"}, "pair": (1, b"\x00"), "big": 2**63 - 1}


@pytest.fixture(scope="module")
def cache(redis_url):
    import django
    from django.conf import settings
    if not settings.configured:
        settings.configure(CACHES={"default": {
            "BACKEND": "django.core.cache.backends.redis.RedisCache",
            "LOCATION": f"{redis_url}/3",
            "KEY_PREFIX": "vantlo-tests",
            "OPTIONS": {"serializer": "vantlo_io.django.RedisSerializer"},
        }})
        django.setup()
    from django.core.cache import cache
    cache.clear()
    yield cache
    cache.clear()


def raw(cache, key):
    """What Redis holds under a cache key."""
    client = cache._cache.get_client(key, write=False)
    return client.get(cache.make_and_validate_key(key))


def test_values_round_trip_and_are_stored_as_vantlo(cache, typed):
    cache.set("v", VALUE, 60)
    assert typed(cache.get("v")) == typed(VALUE)
    assert raw(cache, "v").startswith(b"\x01")
    cache.set_many({"a": (1, 2), "b": {3}, "c": None, "d": True})
    assert cache.get_many(["a", "b", "c", "d"]) == {"a": (1, 2), "b": {3}, "c": None, "d": True}


def test_integers_stay_redis_integers(cache):
    cache.set("n", 41)
    assert raw(cache, "n") == b"41"
    assert cache.incr("n") == 42 and cache.get("n") == 42
    cache.set("flag", True)  # a bool is not an int here
    assert cache.get("flag") is True


def test_a_pickle_planted_in_redis_is_not_run(cache, tmp_path):
    marker = tmp_path / "ran"

    class Opener:
        def __reduce__(self):
            return (open, (str(marker), "w"))

    cache.set("p", "placeholder")
    client = cache._cache.get_client("p", write=True)
    client.set(cache.make_and_validate_key("p"), pickle.dumps(Opener()))
    with pytest.raises(ValueError):
        cache.get("p")
    assert not marker.exists()


@pytest.mark.parametrize("version", [ord("1"), ord("-"), ord(" ")])
def test_versions_that_look_like_integers_are_refused(version):
    from vantlo_io import Codec
    from vantlo_io.django import RedisSerializer
    with pytest.raises(ValueError, match="starts integers stored as text"):
        RedisSerializer(Codec(protocol_version=version))
