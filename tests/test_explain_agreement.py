"""The explainer and the decoder agree: on any stream, packed or damaged or
arbitrary, the report ends where decoding ends, with the same failure."""

import datetime
import pathlib
import sys

from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import vantlo
from helpers import FLOAT_LIMIT, pack

# The fuzz targets hold the one statement of what agreement means.
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "fuzz"))
from targets import check_agreement  # noqa: E402


scalars = st.one_of(
    st.none(), st.booleans(), st.integers(-(2**63) + 1, 2**63 - 1), st.floats(),
    st.text(max_size=20), st.binary(max_size=20),
    # Values that repeat, so that the caches and compression take part.
    st.sampled_from([20000, -20000, 16383, 16384, 2.5, 0.1, 1e300, "abc", "é",
                     "a" * 250, "a" * 251, "z" * 300, "Zoné" * 40,
                     datetime.datetime(2024, 1, 1, 12, 30),
                     datetime.datetime(2024, 1, 1, tzinfo=datetime.timezone.utc),
                     datetime.datetime(2024, 1, 1, tzinfo=datetime.timezone(
                         datetime.timedelta(hours=5, minutes=30)))]))
keys = st.recursive(
    st.one_of(st.none(), st.booleans(), st.integers(-(2**63) + 1, 2**63 - 1),
              st.floats(allow_nan=False), st.text(max_size=10), st.binary(max_size=10),
              st.sampled_from([20000, 2.5, "abc"])),
    lambda inner: st.lists(inner, max_size=4).map(tuple), max_leaves=6)
values = st.recursive(
    scalars,
    lambda inner: st.one_of(st.lists(inner, max_size=12),
                            st.lists(inner, max_size=7).map(tuple),
                            st.dictionaries(keys, inner, max_size=5),
                            st.sets(keys, max_size=4)),
    max_leaves=25)


@st.composite
def streams(draw):
    if draw(st.integers(0, 4)) == 0:
        data = draw(st.binary(max_size=48))
        return data, draw(st.integers(0, len(data) + 1))
    value = draw(values)
    float_limit = draw(st.sampled_from([0.0, FLOAT_LIMIT]))
    string_length_limit = draw(st.sampled_from([0, 20, 100]))
    data = pack(value, float_limit=float_limit, string_length_limit=string_length_limit)
    damage = draw(st.sampled_from(["none", "truncate", "replace", "append"]))
    if damage == "truncate":
        data = data[:draw(st.integers(0, len(data) - 1))]
    elif damage == "replace":
        i = draw(st.integers(1, len(data) - 1))
        data = data[:i] + bytes([draw(st.integers(0, 255))]) + data[i + 1:]
    elif damage == "append":
        data += draw(st.binary(min_size=1, max_size=4))
    return data, 1


@settings(max_examples=300, deadline=None,
          suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large])
@given(streams())
def test_explainer_agrees_with_decoder(stream):
    data, offset = stream
    check_agreement(data, offset, 0)


def test_compressed_zone_key_too_long_for_the_cache_is_reported():
    import datetime as dt

    class TZ(dt.tzinfo):
        key = "x" * 300

        def utcoffset(self, when):
            return dt.timedelta(0)

    stream = vantlo.pack(dt.datetime(1970, 1, 1, tzinfo=TZ()), 1, 0, 0.0, 20)
    assert stream[3] == 0x28  # the key is compressed and not cached
    reports = {vantlo.explains(stream, 1, 0) for _ in range(4)}
    assert len(reports) == 1
    assert "IANA='" + "x" * 300 + "'" in reports.pop()
