"""Date-times: timestamp, fixed offset or zone key, and how the components
share the ordinary value caches."""

import datetime as dt
import math
import pathlib
import struct
import zoneinfo

import pytest

import vantlo
from helpers import FLOAT_LIMIT, file_round_trip, h, pack, unpack, unpack_error

UTC = dt.timezone.utc
TS = 1704067200.0  # 2024-01-01 00:00 UTC
TS_BYTES = "0c 41 d9 64 80 20 00 00 00"
NEW_YEAR = dt.datetime(2024, 1, 1)
# pack's default float limit of 0 keeps every timestamp in the 8-byte form.


def raw(x):
    return b"\x0c" + struct.pack(">d", x)


def zone(key):
    try:
        return zoneinfo.ZoneInfo(key)
    except zoneinfo.ZoneInfoNotFoundError:
        pytest.skip(f"time zone data for {key} not available")


def fixed(**offset):
    return dt.timezone(dt.timedelta(**offset))


def assert_same_moment(result, original):
    assert type(result) is dt.datetime
    assert result == original
    if original.tzinfo is None:
        assert result.tzinfo is None
    else:
        assert result.utcoffset() == original.utcoffset()


class FixedNoKey(dt.tzinfo):
    """A time zone without `key`, whose utcoffset(None) can be chosen."""

    def __init__(self, offset, for_none="same"):
        self.offset = offset
        self.for_none = for_none

    def utcoffset(self, when):
        if when is not None or self.for_none == "same":
            return self.offset
        if isinstance(self.for_none, BaseException):
            raise self.for_none
        return self.for_none

    def dst(self, when):
        return None


class KeyedZone(dt.tzinfo):
    """Not a ZoneInfo, but it has a key."""

    def __init__(self, key, offset=dt.timedelta(0)):
        self._key = key
        self.offset = offset

    @property
    def key(self):
        if isinstance(self._key, BaseException):
            raise self._key
        return self._key

    def utcoffset(self, when):
        return self.offset

    def dst(self, when):
        return None


class Boom(Exception):
    pass


class TestWrittenForms:
    def test_naive(self):
        value = dt.datetime.fromtimestamp(TS)
        assert value.timestamp() == TS
        assert pack(value) == h("01 1b" + TS_BYTES)

    def test_utc(self):
        assert pack(NEW_YEAR.replace(tzinfo=UTC)) == h("01 1c" + TS_BYTES + "09")

    def test_zone_key(self):
        value = NEW_YEAR.replace(tzinfo=zone("UTC"))
        assert pack(value) == h("01 1d" + TS_BYTES + "2b 55 54 43")

    def test_negative_offset(self):
        value = NEW_YEAR.replace(tzinfo=fixed(hours=-5))
        assert pack(value) == h("01 1c 0c 41 d9 64 91 b4 00 00 00 0b d0 8c 01")

    @pytest.mark.parametrize(
        "tz, written, seconds",
        [
            (fixed(hours=5, minutes=30), "0a d8 9a 01", 19800),
            (fixed(hours=-5), "0b d0 8c 01", -18000),
            (fixed(hours=1, microseconds=500), "0a 90 1c", 3600),  # fraction dropped
            (fixed(hours=-5, microseconds=-1), "0b d1 8c 01", -18001),  # days * 86400 + seconds
            (fixed(hours=23, minutes=59, seconds=59), "0a ff a2 05", 86399),
            (fixed(hours=-23, minutes=-59), "0b c4 a2 05", -86340),
            (dt.timezone(dt.timedelta(hours=2), "CEST"), "0a a0 38", 7200),
            (FixedNoKey(dt.timedelta(hours=2)), "0a a0 38", 7200),
            # The offset written is what utcoffset(None) says.
            (FixedNoKey(dt.timedelta(hours=2), dt.timedelta(hours=3)), "0a b0 54", 10800),
            (KeyedZone(AttributeError("no key"), dt.timedelta(minutes=15)), "0a 84 07", 900),
            (KeyedZone(RuntimeError("broken key"), dt.timedelta(minutes=15)), "0a 84 07", 900),
        ],
    )
    def test_offsets(self, tz, written, seconds):
        value = dt.datetime(2024, 6, 15, 12, 30, tzinfo=tz)
        stream = pack(value)
        assert stream == b"\x01\x1c" + raw(value.timestamp()) + h(written)
        result = unpack(stream)
        assert result == value
        assert type(result.tzinfo) is dt.timezone
        assert result.utcoffset() == dt.timedelta(seconds=seconds)

    def test_timedelta_subclass_is_accepted(self):
        class Delta(dt.timedelta):
            pass

        value = NEW_YEAR.replace(tzinfo=FixedNoKey(dt.timedelta(0), Delta(hours=1)))
        assert pack(value)[-3:] == h("0a 90 1c")

    def test_any_key_attribute_takes_key_form(self):
        zone("UTC")
        class Text:
            def __str__(self):
                return "UTC"

        for key in ("UTC", Text()):
            value = NEW_YEAR.replace(tzinfo=KeyedZone(key))
            stream = pack(value)
            assert stream == h("01 1d" + TS_BYTES + "2b 55 54 43")
            result = unpack(stream)
            assert result == value
            assert type(result.tzinfo) is zoneinfo.ZoneInfo and result.tzinfo.key == "UTC"

    def test_scaled_timestamp(self):
        value = dt.datetime(2024, 1, 1, 0, 0, 0, 500000, tzinfo=UTC)
        stream = pack(value, float_limit=1e11)
        assert stream == b"\x01\x1c\x15" + vantlo.encode_varint(17040672005) + h("09")
        assert unpack(stream) == value

    def test_date_time_at_deepest_level(self):
        value = [NEW_YEAR.replace(tzinfo=fixed(hours=-5))]
        assert pack(value, max_depth=2) == h("01 51 1c 0c 41 d9 64 91 b4 00 00 00 0b d0 8c 01")
        assert unpack(pack(value), max_depth=2) == value
        error = unpack_error(pack(value), max_depth=1)
        assert str(error) == "[DEPTH] Nesting depth exceeded maximum of 1"


class TestWriterFailures:
    def test_offset_of_none(self):
        tz = FixedNoKey(dt.timedelta(hours=1), None)
        with pytest.raises(TypeError) as info:
            pack([1, NEW_YEAR.replace(tzinfo=tz)])
        assert str(info.value) == "'None' is not an instance of 'timedelta'"
        # With no offset at all, timestamp() itself already refuses.
        with pytest.raises(TypeError):
            pack(NEW_YEAR.replace(tzinfo=FixedNoKey(None, None)))

    def test_offset_of_wrong_type(self):
        tz = FixedNoKey(dt.timedelta(hours=1), 3600)
        with pytest.raises(TypeError) as info:
            pack(NEW_YEAR.replace(tzinfo=tz))
        assert str(info.value) == "'int' object is not an instance of 'timedelta'"

    def test_utcoffset_exception_passes_through(self):
        tz = FixedNoKey(dt.timedelta(hours=1), Boom("utcoffset(None)"))
        with pytest.raises(Boom):
            pack([NEW_YEAR.replace(tzinfo=tz)])

    def test_timestamp_exception_passes_through(self):
        class Broken(dt.tzinfo):
            def utcoffset(self, when):
                raise Boom("utcoffset")

        with pytest.raises(Boom):
            pack([NEW_YEAR.replace(tzinfo=Broken())])

    def test_key_whose_str_raises(self):
        class BadText:
            def __str__(self):
                raise Boom("str")

        with pytest.raises(Boom):
            pack(NEW_YEAR.replace(tzinfo=KeyedZone(BadText())))

    def test_subclasses_are_not_date_times(self):
        class Stamp(dt.datetime):
            pass

        with pytest.raises(AttributeError, match="^Unsupported type-Stamp$"):
            pack([Stamp(2024, 1, 1)])
        with pytest.raises(AttributeError, match="^Unsupported type-date$"):
            pack(dt.date(2024, 1, 1))


class TestSharedCaches:
    def test_repeated_date_time(self):
        value = NEW_YEAR.replace(tzinfo=fixed(hours=-5))
        stream = pack([value, value])
        assert stream == h("01 52 1c 0c 41 d9 64 91 b4 00 00 00 0b d0 8c 01 1c 26 00 27 00")
        assert unpack(stream) == [value, value]

    def test_components_use_ordinary_entries(self):
        value = NEW_YEAR.replace(tzinfo=fixed(hours=-5))
        stamp = value.timestamp()
        before = pack([stamp, -18000, value])
        assert before == b"\x01\x53" + raw(stamp) + h("0b d0 8c 01 1c 26 00 27 00")
        after = pack([value, stamp, -18000])
        assert after == b"\x01\x53\x1c" + raw(stamp) + h("0b d0 8c 01 26 00 27 00")
        assert unpack(before) == [stamp, -18000, value]
        assert unpack(after) == [value, stamp, -18000]

    def test_naive_timestamp_is_cached(self):
        value = dt.datetime.fromtimestamp(TS)
        stream = pack([TS, value, value])
        assert stream == h("01 53" + TS_BYTES + "1b 26 00 1b 26 00")
        assert unpack(stream) == [TS, value, value]
        scaled = pack([value, value], float_limit=1e10)
        assert scaled == b"\x01\x52\x1b\x14" + vantlo.encode_varint(int(TS)) + h("1b 26 00")

    def test_zone_keys_use_string_cache(self):
        paris = zone("Europe/Paris")
        winter = dt.datetime(2024, 1, 15, 9, tzinfo=paris)
        summer = dt.datetime(2024, 7, 15, 9, tzinfo=paris)
        key = b"\x34" + b"Europe/Paris"
        stream = pack([winter, summer, "Europe/Paris"])
        assert stream == (
            b"\x01\x53\x1d" + raw(winter.timestamp()) + key
            + b"\x1d" + raw(summer.timestamp()) + h("25 00 25 00")
        )
        result = unpack(stream)
        assert result == [winter, summer, "Europe/Paris"]
        assert [r.tzinfo.key for r in result[:2]] == ["Europe/Paris"] * 2
        assert result[1].utcoffset() == dt.timedelta(hours=2)

        before = pack(["Europe/Paris", winter])
        assert before.endswith(h("25 00"))
        assert unpack(before) == ["Europe/Paris", winter]

    # Past 64 KiB the objects are made by a second walk, which takes a
    # reference to an entry whose object it has made as that object at once.
    # Within a date-time the entry is a component: the reference stands for
    # its number or its key, the last bytes of each row.
    @pytest.mark.parametrize("component, tail", [
        ("zone key", "1d 0c 41 d9 64 7c 9c 00 00 00 25 00"),
        ("offset", "1c 0c 41 d9 64 91 b4 00 00 00 27 00"),
        ("timestamp", "1c 26 00 0b d0 8c 01"),
    ])
    def test_references_within_date_times_of_a_long_stream(self, component, tail):
        if component == "zone key":
            moment = dt.datetime(2024, 1, 1, tzinfo=zone("Europe/Paris"))
            value = ["Europe/Paris", "Europe/Paris", moment]
        else:
            moment = NEW_YEAR.replace(tzinfo=fixed(hours=-5))
            repeated = -18000 if component == "offset" else moment.timestamp()
            value = [repeated, repeated, moment]
        assert pack(value).endswith(h(tail))
        back = unpack(pack([value, "x" * 70000]))[0]
        assert back == value and [type(v) for v in back] == [type(v) for v in value]
        assert back[2].tzinfo == moment.tzinfo


class TestReader:
    @pytest.mark.parametrize(
        "stream, message",
        [
            ("01 1b 29 61", "Unexpected type while parsing DateTime, expected Float"),
            ("01 1c 09 09", "Unexpected type while parsing DateTime, expected Float"),
            ("01 1d 29 61 29 61", "Unexpected type while parsing DateTime, expected Float"),
            ("01 1b 1b 03", "Unexpected type while parsing DateTime, expected Float"),
            ("01 1c 03 29 61", "Unexpected type while parsing DateTime, expected Int"),
            ("01 1c 03 15 0f", "Unexpected type while parsing DateTime, expected Int"),
            ("01 1d 03 09", "Unexpected type while parsing DateTimeIana, expected String"),
            ("01 1d 03 13 01 61", "Unexpected type while parsing DateTimeIana, expected String"),
            ("01 1b", "[DATA] Data corrupted at offset 2"),
            ("01 1c 03", "[DATA] Data corrupted at offset 3"),
            ("01 1b 0c 00 00", "[FLOAT] Not enough bytes, need 8, but have only 2 bytes left at offset 3"),
            ("01 1d 03 2d 61", "[STRING] Not enough bytes, need 5, but have only 1 bytes left"),
            ("01 1c 03 0b", "[END] Nothing to read at offset: 4"),
            ("01 1b 4f", "[TAG] Unknown tag 79"),
            ("01 1b 26 00", "[CACHE] Unexpected float cache fail: nothing at index 0"),
        ],
    )
    def test_errors(self, stream, message):
        assert str(unpack_error(h(stream))) == message

    def test_components_from_caches(self):
        assert unpack(h("01 52" + TS_BYTES + "1b 26 00")) == [TS, dt.datetime.fromtimestamp(TS)]
        value = unpack(h("01 53 0a a0 9c 01 1c 03 27 00 1c 03 0a a0 9c 01"))
        assert value[0] == 20000
        assert value[1].utcoffset() == value[2].utcoffset() == dt.timedelta(seconds=20000)
        zone("UTC")
        assert unpack(h("01 52 2b 55 54 43 1d 03 25 00")) == [
            "UTC",
            dt.datetime(1970, 1, 1, tzinfo=zoneinfo.ZoneInfo("UTC")),
        ]

    def test_zero_timestamp(self):
        assert unpack(h("01 1b 03")) == dt.datetime.fromtimestamp(0.0)
        epoch = unpack(h("01 1c 03 09"))
        assert epoch == dt.datetime(1970, 1, 1, tzinfo=UTC)
        assert type(epoch.tzinfo) is dt.timezone

    # Beyond 32 bits an offset is refused whole, not read back by its low
    # bits (2**32 + 3600 would be +01:00, 2**40 UTC).
    @pytest.mark.parametrize(
        "offset", [86400, -86400, 10**6, 2**32 + 3600, 2**40, -(2**40), 2**46, 2**62, -(2**63 - 1)]
    )
    def test_offset_out_of_range(self, offset):
        stream = h("01 1c 03") + bytes([10 if offset > 0 else 11]) + vantlo.encode_varint(abs(offset))
        assert "strictly between" in str(unpack_error(stream))
        # The report shows the whole offset and no error: it reads the
        # stream, not the zone.
        report = vantlo.explains(stream, 1, 0)
        assert f"offset={offset})" in report and "[ERROR]" not in report

    def test_unknown_zone_key(self):
        zone("UTC")
        stream = h("01 1d 03 2f") + b"Nowhere"
        unpack_error(stream, KeyError)

    # The exception types the README's table of damage promises.
    @pytest.mark.parametrize(
        "seconds, error",
        [(1e18, OSError), (-1e18, OSError), (1e20, OverflowError), (math.inf, OverflowError),
         (math.nan, ValueError)],
    )
    def test_timestamp_out_of_range(self, seconds, error):
        for stream in (b"\x01\x1c" + raw(seconds) + b"\x09", b"\x01\x1b" + raw(seconds)):
            assert type(unpack_error(stream, error)) is error

    def test_zone_with_key_none_is_stored_by_its_offset_at_the_instant(self):
        # A ZoneInfo made from a file has the key None: no reader could look
        # that up, so its offset at each date-time is stored instead.
        for base in zoneinfo.TZPATH:
            path = pathlib.Path(base) / "Europe" / "Paris"
            if path.is_file():
                break
        else:
            pytest.skip("no time zone file to read")
        with open(path, "rb") as f:
            tz = zoneinfo.ZoneInfo.from_file(f)
        assert tz.key is None
        winter = dt.datetime(2024, 1, 1, 12, tzinfo=tz)
        summer = dt.datetime(2024, 7, 1, 12, tzinfo=tz)
        assert pack(winter) == h("01 1c 0c 41 d9 64 a6 cc 00 00 00 0a 90 1c")
        back = unpack(pack([winter, summer]))
        assert back == [winter, summer]
        assert [v.utcoffset() for v in back] == [dt.timedelta(hours=1), dt.timedelta(hours=2)]
        assert all(type(v.tzinfo) is dt.timezone for v in back)

    def test_zone_class_with_key_none(self):
        class Keyless(dt.tzinfo):
            key = None

            def utcoffset(self, when):
                return None if when is None else dt.timedelta(hours=3)

        value = dt.datetime(2024, 1, 1, tzinfo=Keyless())
        assert unpack(pack(value)).utcoffset() == dt.timedelta(hours=3)


def sample_date_times():
    values = [
        dt.datetime(2024, 6, 15, 12, 34, 56, 789012),
        dt.datetime(1969, 7, 20, 20, 17, 40),
        dt.datetime(2024, 1, 1, tzinfo=UTC),
        dt.datetime(1960, 2, 29, 23, 59, 59, 999999, tzinfo=UTC),
        dt.datetime(1973, 1, 1, tzinfo=UTC),  # timestamp within the scaled range
        dt.datetime(2024, 6, 15, 12, 30, 0, 250000, tzinfo=fixed(hours=5, minutes=30)),
        dt.datetime(2024, 6, 15, 12, 30, tzinfo=fixed(hours=-9, minutes=-30)),
        dt.datetime(2024, 6, 15, 12, 30, tzinfo=dt.timezone(dt.timedelta(hours=3), "Named")),
        dt.datetime(2024, 6, 15, 12, 30, tzinfo=FixedNoKey(dt.timedelta(hours=-2))),
    ]
    try:
        for key in ("Europe/Paris", "America/New_York", "Asia/Kolkata", "Australia/Lord_Howe"):
            tz = zoneinfo.ZoneInfo(key)
            values.append(dt.datetime(2024, 1, 15, 8, 0, 0, 123456, tzinfo=tz))
            values.append(dt.datetime(2024, 7, 15, 8, tzinfo=tz))
    except zoneinfo.ZoneInfoNotFoundError:
        pass
    return values


@pytest.mark.parametrize("float_limit", [0.0, FLOAT_LIMIT, 1e10])
def test_round_trip_in_containers(float_limit, typed):
    values = sample_date_times()
    container = {
        "list": values + values[:3],
        "tuple": tuple(values[:4]),
        "keys": {v: i for i, v in enumerate(values)},
        "set": set(values[:5]),
        "mixed": [values[2], "UTC", 20000, -18000, 1704067200.0, values[2]],
    }
    result = unpack(pack(container, float_limit=float_limit))
    assert typed(result) == typed(container)
    for got, original in zip(result["list"], container["list"]):
        assert_same_moment(got, original)
        if isinstance(original.tzinfo, zoneinfo.ZoneInfo):
            assert got.tzinfo is original.tzinfo
        elif original.tzinfo is not None:
            assert type(got.tzinfo) is dt.timezone
            assert got.tzinfo == dt.timezone(original.utcoffset())


def test_round_trip_through_file(tmp_path):
    values = sample_date_times()
    result, written = file_round_trip(tmp_path / "date_times.bin", values, float_limit=FLOAT_LIMIT)
    assert written == pack(values, float_limit=FLOAT_LIMIT)
    for got, original in zip(result, values, strict=True):
        assert_same_moment(got, original)


# --- Zones computed in C: the same streams and values as the methods -------

ZONE_KEYS = ["Europe/Paris", "America/New_York", "Australia/Lord_Howe", "Asia/Kolkata", "UTC"]
FIXED = [
    UTC,
    fixed(hours=5, minutes=30),
    fixed(hours=-9, minutes=-30),
    fixed(hours=23, minutes=59, seconds=59),
    fixed(seconds=-7, microseconds=-250),
]


class Delegate(dt.tzinfo):
    """A Python zone that answers as `inner` does: packing it goes through
    the date-time's own timestamp() and the zone's methods."""

    def __init__(self, inner):
        self.inner = inner
        if hasattr(inner, "key"):
            self.key = inner.key

    def utcoffset(self, d):
        return self.inner.utcoffset(d if d is None else d.replace(tzinfo=self.inner))

    def dst(self, d):
        return self.inner.dst(d if d is None else d.replace(tzinfo=self.inner))


def sample_datetimes(rng, count):
    """Random date-times over the whole range, and the hours around the
    transitions of the sample zones, with both folds."""
    out = [
        dt.datetime(1, 1, 2),
        dt.datetime(1970, 1, 1),
        dt.datetime(1969, 12, 31, 23, 59, 59, 999999),
        dt.datetime(9999, 12, 30, 23, 59, 59, 999999),
        dt.datetime(2024, 3, 31, 2, 30),
        dt.datetime(2024, 10, 27, 2, 30),
        dt.datetime(2024, 11, 3, 1, 30),
        dt.datetime(2024, 4, 7, 1, 45),
    ]
    for _ in range(count):
        out.append(dt.datetime(1, 1, 1) + dt.timedelta(microseconds=rng.randrange(315537897600 * 10**6)))
    for _ in range(count):
        out.append(dt.datetime(1990, 1, 1) + dt.timedelta(seconds=rng.randrange(60 * 365 * 86400),
                                                          microseconds=rng.randrange(10**6)))
    return out + [d.replace(fold=1) for d in out]


@pytest.mark.parametrize("tz", [*ZONE_KEYS, *FIXED], ids=str)
def test_writer_timestamps_match_the_method(tz):
    import random

    tz = zone(tz) if isinstance(tz, str) else tz
    for naive in sample_datetimes(random.Random(str(tz)), 300):
        value = naive.replace(tzinfo=tz)
        by_method = naive.replace(tzinfo=Delegate(tz))
        try:
            expected = pack(by_method)
        except (ValueError, OverflowError) as e:
            with pytest.raises(type(e)):
                pack(value)
            continue
        assert pack(value) == expected, value


def iana(ts, key):
    return b"\x01\x1d" + raw(ts) + b"\x0d" + bytes([len(key)]) + key.encode()


def offset_stream(ts, seconds):
    return b"\x01\x1c" + raw(ts) + pack(seconds)[1:]


def edge_timestamps(rng, count):
    stamps = [0.0, -0.0, 1e-7, -1e-7, 5e-7, -5e-7, 1.5e-6, 2.5e-6, -1.5e-6, -2.5e-6,
              0.9999995, -0.9999995, 1711846799.9999995, 1711846800.0000005,
              1730001599.5, 1730001600.0, 1730005199.999999, 1730005200.0,
              -62135510399.5, 253402214399.9999, 1e9 + 0.5e-6, -1e9 - 0.5e-6]
    for _ in range(count):
        stamps.append(rng.uniform(-62135510000, 253402214000))
    for _ in range(count):
        stamps.append(round(rng.uniform(-3e9, 3e9), rng.choice([0, 3, 6, 7])))
    return stamps


def same_fields(a, b):
    return (a.year, a.month, a.day, a.hour, a.minute, a.second, a.microsecond, a.fold,
            a.utcoffset(), a.tzname()) == (b.year, b.month, b.day, b.hour, b.minute, b.second,
                                           b.microsecond, b.fold, b.utcoffset(), b.tzname())


@pytest.mark.parametrize("key", ZONE_KEYS)
def test_reader_matches_fromtimestamp_in_a_zone(key):
    import random

    tz = zone(key)
    for ts in edge_timestamps(random.Random(key), 400):
        got = unpack(iana(ts, key))
        want = dt.datetime.fromtimestamp(ts, tz)
        assert got.tzinfo is tz and same_fields(got, want), ts


@pytest.mark.parametrize("seconds", [0, 19800, -34200, 86399, -86399])
def test_reader_matches_fromtimestamp_at_an_offset(seconds):
    import random

    tz = dt.timezone(dt.timedelta(seconds=seconds))
    for ts in edge_timestamps(random.Random(seconds), 200):
        got = unpack(offset_stream(ts, seconds))
        assert same_fields(got, dt.datetime.fromtimestamp(ts, tz)), ts


# Past both ends of the range the reader computes itself, and just inside it.
NEAR_AND_OUTSIDE_THE_RANGE = [
    -62135596800.0, -62135596801.0, -62135640000.0, -62135510400.5, 253402214399.5,
    253402300800.0, 253402300799.9999, 253402318800.0, 1e20, -1e20,
    math.inf, -math.inf, math.nan]


@pytest.mark.parametrize("where", ["Europe/Paris", "America/New_York", 0, 19800, -34200, 86399,
                                   -86399])
@pytest.mark.parametrize("ts", NEAR_AND_OUTSIDE_THE_RANGE)
def test_reader_near_and_outside_the_range_does_what_fromtimestamp_does(where, ts):
    if isinstance(where, str):
        tz, stream = zone(where), iana(ts, where)
    else:
        tz, stream = dt.timezone(dt.timedelta(seconds=where)), offset_stream(ts, where)
    try:
        want = dt.datetime.fromtimestamp(ts, tz)
    except Exception as e:
        got = unpack_error(stream, Exception)
        assert type(got) is type(e) and str(got) == str(e)
    else:
        assert same_fields(unpack(stream), want)


def test_one_zone_object_per_key_and_offset():
    a = dt.datetime(2024, 1, 1, tzinfo=zone("Europe/Paris"))
    b = dt.datetime(2024, 1, 1, tzinfo=fixed(hours=2))
    values = unpack(pack([a, b, a + dt.timedelta(days=200), b + dt.timedelta(days=1), a]))
    assert values[0].tzinfo is values[2].tzinfo is values[4].tzinfo is zone("Europe/Paris")
    assert values[1].tzinfo is values[3].tzinfo
