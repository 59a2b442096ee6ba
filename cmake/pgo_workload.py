"""The workload of the profile-guided build.

The build runs it against the instrumented module, whose branch and call
counts then steer how the module itself is compiled. It packs and unpacks
documents of the shapes serialized data usually has: numbers in nested
lists, records with repeated keys and ids, text in several scripts, and
records of date-times, tuples, sets and bytes; with the settings for speed,
the defaults and string compression, in memory and through files. Every
round trip is checked, so a module that misbehaves stops the build here.

usage: PYTHONHASHSEED=0 python -s -P pgo_workload.py MODULE_DIR
"""

import datetime as dt
import random
import sys
import tempfile

ROUNDS = 5


def coordinates(rng):
    """Pairs of floats in nested lists, a third of them with few decimals."""
    def coordinate(scale):
        x = rng.uniform(-scale, scale)
        return round(x, 6) if rng.random() < 0.3 else x
    return {"type": "FeatureCollection", "features": [
        {"type": "Feature", "properties": {"name": f"zone {i}"},
         "geometry": {"type": "Polygon", "coordinates": [
             [[coordinate(180), coordinate(90)] for _ in range(rng.randrange(20, 400))]]}}
        for i in range(40)]}


def records(rng):
    """Many small dicts with the same keys, ids past the small integers,
    empty lists and missing values."""
    names = {str(100000 + i): f"area {i}" for i in range(300)}
    events = [
        {"id": 138586341 + i, "name": rng.choice(("concert", "opera", "ballet")),
         "logo": None if i % 3 else f"/images/{i}.jpg", "subTopicIds": [337184269, 337184283],
         "prices": [{"amount": rng.choice((39000, 54000, 90250)), "audienceSubCategoryId": 337100890,
                     "seatCategoryId": 338937295 + j} for j in range(rng.randrange(1, 5))],
         "seatCategories": [{"areas": [{"areaId": 205705993 + k, "blockIds": []}
                                       for k in range(rng.randrange(1, 12))],
                             "seatCategoryId": 338937295 + j} for j in range(3)],
         "start": 1372615200000 + i * 86400000, "venueCode": "PLEYEL_PLEYEL"}
        for i in range(300)]
    return {"areaNames": names, "events": events, "subjectNames": {}, "counts": list(range(-50, 300))}


TEXTS = ("plain ASCII text of a status message", "café, naïve, Zürich, Ærøskøbing",
         "日本語のテキストと記号「」", "Ελληνικά και кириллица", "emoji 🎉🚀 and more 👍",
         "https://example.com/path?query=1", "")


def texts(rng):
    """Messages of text in several scripts, with nested user records."""
    return {"statuses": [
        {"created_at": f"Sun Aug 31 00:{i % 60:02d}:00 +0000 2014", "id": 505874924095815681 + i,
         "text": " ".join(rng.choice(TEXTS) for _ in range(rng.randrange(1, 6))),
         "user": {"id": rng.randrange(10**6, 10**9), "name": rng.choice(TEXTS),
                  "screen_name": f"user{i % 97}", "lang": rng.choice(("ja", "en", "es")),
                  "followers_count": rng.randrange(0, 10**5), "verified": i % 11 == 0,
                  "description": rng.choice(TEXTS) * rng.randrange(1, 4)},
         "entities": {"hashtags": [], "urls": [{"url": TEXTS[5], "indices": [0, 22]}]},
         "retweet_count": rng.randrange(0, 100), "favorited": False, "geo": None,
         "ratio": rng.random()}
        for i in range(400)]}


def zones():
    """Zones for the date-times: zoneinfo keys when the machine has a time
    zone database, fixed offsets in any case."""
    found = [dt.timezone.utc, dt.timezone(dt.timedelta(hours=5, minutes=30))]
    try:
        import zoneinfo
        found += [zoneinfo.ZoneInfo(key) for key in ("Europe/Paris", "America/New_York")]
    except Exception:  # no zoneinfo data on this machine: offsets only
        pass
    return found


def mixed(rng):
    """Records of the values JSON lacks."""
    tzs = zones()
    start = dt.datetime(2024, 3, 1, 12, 0)
    return [{"id": 1_000_000 + i % 50, "at": (start + dt.timedelta(minutes=i)).replace(
                 tzinfo=tzs[i % len(tzs)]),
             "local": start + dt.timedelta(seconds=i), "pos": (i * 0.25, -i * 1.5),
             "tags": {"a", "b", str(i % 7)}, "blob": bytes([i % 256]) * (i % 40),
             "price": round(i * 1.01, 2), "flags": (True, False, None), "big": -(2**40) - i,
             "ratio": rng.random()}
            for i in range(2000)]


def small_messages():
    """Messages of one call each: lone values, a flag dict, a short list of
    small ints, an event, product records of unique short strings."""
    shapes = [12345, -7, 3.25, 1718000000.25, "order-created", "", True, None, b"\x00\x01",
              {"id": 1, "ok": True}, list(range(10)), ("job", 3),
              {"user": 48213, "action": "click", "at": 1718000000.25, "tags": ["a", "b"]}]
    out = []
    for i in range(400):
        out += shapes
        out.append({"id": f"P{i:07d}", "brand": f"Acme {i % 97}",
                    "title": f"Cordless drill {i % 300} V{i % 13} with case",
                    "url": f"https://shop.example.com/p/{i:07d}/drill", "stock": (i * 37) % 500,
                    "price": round(19.99 + i * 0.5, 2)})
    return out


def main():
    module_dir = sys.argv[1]
    sys.path.insert(0, module_dir)
    import vantlo
    if not vantlo.__file__.startswith(module_dir):
        sys.exit(f"imported {vantlo.__file__}, not the instrumented module in {module_dir}")

    rng = random.Random(20261215)
    documents = [coordinates(rng), records(rng), texts(rng), mixed(rng)]
    settings = [(1, 0, 268435455.0, 0), (1, 0, 0.0, 0), (1, 0, 268435455.0, 100)]
    for doc in documents:
        for version, depth, float_limit, string_limit in settings:
            for _ in range(ROUNDS):
                stream = vantlo.pack(doc, version, depth, float_limit, string_limit)
                back, end = vantlo.unpack(stream, 1, depth)
                if end != len(stream) or back != doc:
                    sys.exit("the instrumented module did not read back what it wrote")
    # Many small calls, as in a service that stores one record at a time,
    # and as task queues and caches send their messages.
    for record in documents[3][:500]:
        vantlo.unpack(vantlo.pack(record, 1, 0, 268435455.0, 0), 1, 0)
    for message in small_messages():
        stream = vantlo.pack(message, 1, 0, 268435455.0, 0)
        if vantlo.unpack(stream, 1, 0) != (message, len(stream)):
            sys.exit("the instrumented module did not read back a small message")
    # Files: written through a file object, read through a descriptor.
    with tempfile.TemporaryFile() as f:
        for doc in documents:
            f.seek(0)
            f.truncate()
            vantlo.packf(f, doc, 1, 0, 268435455.0, 100)
            if vantlo.unpackf(f.fileno(), 1, 0)[0] != doc:
                sys.exit("the instrumented module did not read back the file it wrote")


if __name__ == "__main__":
    main()
