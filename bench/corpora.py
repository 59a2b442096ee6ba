"""The documents the benchmark measures.

The JSON corpora are read from a data folder (--data, else $VANTLO_BENCH_DATA,
else ../shared/data beside the work tree). Without them, a generated document
of the same flavour (floats, repeated keys, Unicode text) stands in, so a fresh
clone can still run the benchmark. The rich document, with values JSON lacks,
is always generated.
"""

import datetime
import json
import os
import random
import zoneinfo
from pathlib import Path

JSON_CORPORA = ("canada", "citm_catalog", "twitter")
DATA_ENV = "VANTLO_BENCH_DATA"
DEFAULT_DATA = Path(__file__).resolve().parents[2] / "shared" / "data"
RICH = "rich"
GENERATED = "generated"


class Corpus:
    """A named document, built only when asked for: corpora are measured one
    at a time so that the others do not weigh on the collector."""

    def __init__(self, name, build, source, json_size=None):
        self.name = name
        self.build = build
        self.source = source
        self.json_size = json_size


def data_folder(arg):
    if arg is not None:
        return Path(arg)
    env = os.environ.get(DATA_ENV)
    return Path(env) if env else DEFAULT_DATA


def corpora(folder):
    """Return (list of Corpus, note) for the data folder `folder`."""
    paths = [folder / f"{name}.json" for name in JSON_CORPORA]
    found = [p for p in paths if p.is_file()]
    if found:
        listed = [Corpus(p.stem, lambda p=p: _load_json(p), str(p), p.stat().st_size)
                  for p in found]
        missing = [p.name for p in paths if not p.is_file()]
        note = f"JSON corpora from {shown(folder)}"
        if missing:
            note += f" (missing: {', '.join(missing)})"
    else:
        listed = [Corpus(GENERATED, generated_document, "generated in code")]
        note = (f"no JSON corpora in {shown(folder)}: a generated document stands in"
                f" (pass --data DIR or set {DATA_ENV})")
    listed.append(Corpus(RICH, rich_document, "generated in code"))
    return listed, note


def shown(folder):
    """The folder as the report names it: the default one by its place
    relative to the work tree, so that written reports hold no machine path."""
    return "../shared/data" if folder == DEFAULT_DATA else str(folder)


def _load_json(path):
    with open(path, encoding="utf-8") as f:
        return json.load(f)


def rich_document(count=5000):
    """Records with the values JSON lacks: an aware date-time in a named zone,
    a tuple, a set and bytes."""
    paris = zoneinfo.ZoneInfo("Europe/Paris")
    start = datetime.datetime(2024, 1, 1, tzinfo=paris)
    return [
        {
            "id": 1_000_000 + i % 50,
            "at": start + datetime.timedelta(minutes=i),
            "pos": (i * 0.25, -i * 1.5),
            "tags": {"a", "b", str(i % 7)},
            "blob": bytes([i % 256]) * 24,
            "price": round(i * 1.01, 2),
        }
        for i in range(count)
    ]


# Words of several scripts, so that text has one-, two-, three- and four-byte
# UTF-8 characters like real multilingual data.
WORDS = (
    "the", "data", "value", "stream", "record", "quick", "brown", "fox",
    "café", "naïve", "déjà", "Zürich", "façade", "señor", "smørrebrød",
    "Москва", "данные", "значение", "Αθήνα", "δεδομένα", "שלום", "مرحبا",
    "東京", "データ", "今日は", "天気", "데이터", "서울", "北京", "数据",
    "😀", "🚀", "✨", "ok", "#news", "@user", "https://example.org/a/b",
)


def sentence(rng, low, high):
    words = [rng.choice(WORDS) for _ in range(rng.randint(low, high))]
    return " ".join(words)


def generated_document(seed=2024):
    """A deterministic document resembling the three JSON corpora: polygons of
    floats, a catalogue of integers under repeated keys, and messages of
    Unicode text."""
    rng = random.Random(seed)
    features = []
    for f in range(20):
        ring = []
        x, y = rng.uniform(-140.0, -50.0), rng.uniform(40.0, 80.0)
        for i in range(600):
            x += rng.uniform(-0.01, 0.01)
            y += rng.uniform(-0.01, 0.01)
            # Half with full precision, half with few decimal places.
            ring.append([x, y] if i % 2 else [round(x, 6), round(y, 6)])
        features.append({
            "type": "Feature",
            "properties": {"name": f"region {f}", "id": f},
            "geometry": {"type": "Polygon", "coordinates": [ring]},
        })

    venues = ["PLEYEL_PLEYEL", "SALLE_GAVEAU", "OLYMPIA", "ZENITH"]
    events = {}
    performances = []
    for e in range(400):
        event_id = 138586341 + e * 17
        events[str(event_id)] = {
            "description": None,
            "id": event_id,
            "logo": None if e % 3 else f"/images/UE0AAAAACEKo{e:04d}.jpg",
            "name": sentence(rng, 2, 5),
            "subTopicIds": [337184269 + rng.randrange(8) for _ in range(rng.randint(1, 4))],
            "subjectCode": None,
            "subtitle": None,
            "topicIds": [324846099 + rng.randrange(4)],
        }
        performances.append({
            "eventId": event_id,
            "id": 339887544 + e,
            "logo": None,
            "name": None,
            "prices": [{"amount": rng.choice([90250, 66500, 50000, 28500]),
                        "audienceSubCategoryId": 337100890,
                        "seatCategoryId": 338937295 + k} for k in range(rng.randint(1, 4))],
            "seatCategories": [{"areas": [{"areaId": 205705999 + a, "blockIds": []}
                                          for a in range(rng.randint(1, 5))],
                                "seatCategoryId": 338937295 + k} for k in range(2)],
            "seatMapImage": None,
            "start": 1372701600000 + e * 86_400_000,
            "venueCode": rng.choice(venues),
        })

    statuses = []
    for s in range(600):
        status_id = 505874924095815681 + s * 7919
        statuses.append({
            "created_at": f"Sun Aug 31 00:{s % 60:02d}:15 +0000 2014",
            "id": status_id,
            "id_str": str(status_id),
            "text": sentence(rng, 5, 25),
            "user": {
                "id": 1186275104 + s % 97,
                "name": sentence(rng, 1, 2),
                "screen_name": f"user_{s % 97}",
                "description": sentence(rng, 10, 40),
                "followers_count": rng.randrange(10_000),
                "lang": rng.choice(["ja", "en", "fr", "ru"]),
                "verified": s % 11 == 0,
            },
            "entities": {"hashtags": [], "urls": [], "user_mentions": []},
            "retweet_count": rng.randrange(100),
            "favorited": False,
            "lang": rng.choice(["ja", "en", "fr", "ru"]),
        })

    return {"type": "FeatureCollection", "features": features,
            "events": events, "performances": performances,
            "statuses": statuses}


def text_samples(seed=7, count=60):
    """Generated paragraphs from 120 bytes to about 8 kB, for the compression
    report."""
    rng = random.Random(seed)
    out = []
    for i in range(count):
        words = 20 + (i * i * 3) % 1200
        out.append(sentence(rng, words, words + 10))
    return out
