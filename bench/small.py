"""Small messages and records, one call each.

Most values a program serializes are small: a task's arguments, a cache
entry, an RPC request, a log record. There the cost of each call before and
after its first byte weighs as much as the bytes. Two measurements:

- small messages: six messages, from an int to a product record, packed and
  unpacked by every codec. Each call is written out in a loop of its own
  (`pack(v, 1, 0, 268435455.0, 0)`, `encoder.encode(v)`, `orjson.dumps(v)`),
  so that no wrapper function weighs on the shortest calls;
- records: product records (unique IDs, titles, URLs; an int; a float)
  written one call each to a file, framed as the README recommends
  (`encode_varint(len(stream))` then the stream), against msgpack's `Packer`,
  with compression off and with `string_length_limit` 100; read back one
  call each (`decode_varint` and `unpack` on `memoryview` slices) against
  msgpack's `Unpacker`; and the whole list in one call against every peer.

bench/bench.py runs both after the documents (`--small` for these alone).
"""

import io
import itertools
import statistics
import time

from timing import Task, interleaved, median_ratio

FLOAT_LIMIT = 268435455.0
PRODUCTS = 792  # records of the records section
WHOLE = "the whole list"  # its label among the messages


def product(i):
    """A product record: nine fields, short unique ASCII strings (an ID, a
    SKU, a brand, a title, two URLs, a category), an int and a float. A
    third of the titles are longer than 100 bytes."""
    title = f"Cordless drill {i % 300} V{i % 13} with case"
    if i % 3 == 0:
        title += (f", {2 + i % 3} batteries, charger, belt clip and LED work light,"
                  f" 1/2 inch keyless chuck, {20 + i % 7} torque settings")
    return {
        "id": f"P{i:07d}",
        "sku": f"SKU-{(i * 7919) % 1000003:07d}",
        "brand": ("Acme", "Globex", "Initech", "Umbrella", "Hooli")[i % 5] + f" {i % 97}",
        "title": title,
        "url": f"https://shop.example.com/p/{i:07d}/drill",
        "image": f"https://img.example.com/{i:07d}/main.jpg",
        "category": f"tools/power/{i % 40}",
        "stock": (i * 37) % 500,
        "price": round(19.99 + (i % 1000) * 0.5, 2),
    }


# (name shown, value)
MESSAGES = [
    ("the int 12345", 12345),
    ("'order-created'", "order-created"),
    ("{'id': 1, 'ok': True}", {"id": 1, "ok": True}),
    ("list(range(10))", list(range(10))),
    ("an event", {"user": 48213, "action": "click", "at": 1718000000.25, "tags": ["a", "b"]}),
    ("a product record", product(124)),
]
DIRECTIONS = ("pack", "unpack")


class Calls:
    """How one codec is called: a statement per direction over `v` (the
    value) or `b` (its encoding), and the names those statements use."""

    def __init__(self, name, pack, unpack, env, result=None):
        self.name = name
        self.pack = pack
        self.unpack = unpack
        self.env = env
        # The value that unpack's result stands for.
        self.result = result or (lambda r: r)


def codecs(peer_names):
    """(vantlo's Calls, [peers' Calls], {missing peer: reason})."""
    import vantlo

    base = Calls("vantlo", "pack(v, 1, 0, FLOAT_LIMIT, 0)", "unpack(b, 1, 0)",
                 {"pack": vantlo.pack, "unpack": vantlo.unpack, "FLOAT_LIMIT": FLOAT_LIMIT},
                 result=lambda r: r[0])
    found, missing = [], {}
    for name in peer_names:
        try:
            found.append(_peer(name))
        except ImportError as exc:
            missing[name] = str(exc)
    return base, found, missing


def _peer(name):
    if name == "msgspec":
        import msgspec

        # One reused encoder and decoder, as msgspec is meant to be used.
        return Calls(name, "enc(v)", "dec(b)", {"enc": msgspec.msgpack.Encoder().encode,
                                                "dec": msgspec.msgpack.Decoder().decode})
    if name == "ormsgpack":
        import ormsgpack

        return Calls(name, "packb(v)", "unpackb(b)",
                     {"packb": ormsgpack.packb, "unpackb": ormsgpack.unpackb})
    if name == "orjson":
        import orjson

        return Calls(name, "dumps(v)", "loads(b)", {"dumps": orjson.dumps, "loads": orjson.loads})
    if name == "marshal":
        import marshal

        return Calls(name, "dumps(v)", "loads(b)", {"dumps": marshal.dumps, "loads": marshal.loads})
    if name == "pickle":
        import pickle

        return Calls(name, "dumps(v, 5)", "loads(b)",
                     {"dumps": pickle.dumps, "loads": pickle.loads})
    if name == "msgpack":
        import msgpack

        return Calls(name, "packb(v)", "unpackb(b)",
                     {"packb": msgpack.packb, "unpackb": msgpack.unpackb})
    if name == "cbor2":
        import cbor2

        return Calls(name, "dumps(v)", "loads(b)", {"dumps": cbor2.dumps, "loads": cbor2.loads})
    raise ImportError(f"unknown peer {name}")


def compiled_loop(statement, env, **values):
    """A function of `number` that runs the statement that many times in a
    loop of its own, with the names of env and values bound as globals."""
    source = ("def run(number):\n"
              "    for _ in repeat(None, number):\n"
              f"        {statement}\n")
    namespace = {**env, **values, "repeat": itertools.repeat}
    exec(compile(source, f"<{statement}>", "exec"), namespace)
    return namespace["run"]


class LoopTask:
    """A timing task whose sample is a compiled loop (see timing.py)."""

    def __init__(self, name, run):
        self.name = name
        self.run = run
        self.number = 1

    def sample(self, number):
        start = time.perf_counter_ns()
        self.run(number)
        return (time.perf_counter_ns() - start) / number


def same(expected, actual):
    """Equal, and of the same types all the way down."""
    if type(expected) is not type(actual):
        return False
    if isinstance(expected, dict):
        return list(expected) == list(actual) and all(
            same(v, actual[k]) for k, v in expected.items())
    if isinstance(expected, list):
        return len(expected) == len(actual) and all(map(same, expected, actual))
    return expected == actual


def check(base, peers, messages=MESSAGES):
    """Failures (list of text) of the round trips, and the encodings
    {(message, codec): bytes} of those that passed."""
    failures, blobs = [], {}
    for label, value in messages:
        for calls in [base] + peers:
            namespace = dict(calls.env, v=value)
            try:
                blob = eval(calls.pack, namespace)
                back = calls.result(eval(calls.unpack, dict(namespace, b=blob)))
            except Exception as exc:  # reported, not raised
                failures.append(f"small messages, {label}, {calls.name}:"
                                f" {type(exc).__name__}: {exc}")
                continue
            if not same(value, back):
                failures.append(f"small messages, {label}, {calls.name}: {back!r} came back")
                continue
            blobs[label, calls.name] = blob
    return failures, blobs


def measure_messages(base, peers, blobs, rounds, sample_ns, messages=MESSAGES):
    """{message: {direction: {"ratios": {gc: {peer: ratio}}, "ns": {gc: vantlo ns}}}}."""
    out = {}
    for label, value in messages:
        for direction in DIRECTIONS:
            tasks = []
            for calls in [base] + peers:
                if (label, calls.name) not in blobs:
                    continue
                statement = calls.pack if direction == "pack" else calls.unpack
                run = compiled_loop(statement, calls.env, v=value, b=blobs[label, calls.name])
                tasks.append(LoopTask(calls.name, run))
            if not tasks or tasks[0].name != base.name:
                continue
            times = interleaved(tasks, rounds, sample_ns)
            out.setdefault(label, {})[direction] = _summary(times, base.name)
    return out


def _summary(times, base_name):
    result = {"ratios": {}, "ns": {}}
    for on, per_task in times.items():
        key = "on" if on else "off"
        base_times = per_task[base_name]
        result["ns"][key] = statistics.median(base_times)
        result["ratios"][key] = {name: median_ratio(ts, base_times)
                                 for name, ts in per_task.items() if name != base_name}
    return result


# --- records ------------------------------------------------------------------

def vantlo_writer(vantlo, limit):
    pack, encode_varint = vantlo.pack, vantlo.encode_varint

    def write(records):
        f = io.BytesIO()
        w = f.write
        for record in records:
            stream = pack(record, 1, 0, FLOAT_LIMIT, limit)
            w(encode_varint(len(stream)))
            w(stream)
        return f.getvalue()
    return write


def msgpack_writer(msgpack):
    def write(records):
        f = io.BytesIO()
        w = f.write
        pack = msgpack.Packer().pack
        for record in records:
            w(pack(record))
        return f.getvalue()
    return write


def vantlo_reader(vantlo):
    """The README's reader: decode_varint and unpack on memoryview slices."""
    decode_varint, unpack = vantlo.decode_varint, vantlo.unpack

    def read(data):
        out = []
        append = out.append
        view = memoryview(data)
        pos, end = 0, len(view)
        while pos < end:
            size, used = decode_varint(view[pos:pos + 10], 0)
            start = pos + used
            append(unpack(view[start:start + size], 1, 0)[0])
            pos = start + size
        return out
    return read


def msgpack_reader(msgpack):
    def read(data):
        return list(msgpack.Unpacker(io.BytesIO(data)))
    return read


def check_records(vantlo, msgpack, base, peers, count=PRODUCTS):
    """Failures of writing and reading the records both ways, and of the
    whole list's round trips; and the whole list's encodings by codec."""
    records = [product(i) for i in range(count)]
    failures = []
    for limit in (0, 100):
        back = vantlo_reader(vantlo)(vantlo_writer(vantlo, limit)(records))
        if not same(records, back):
            failures.append(f"records, vantlo with string_length_limit {limit}: read back differ")
    if not same(records, msgpack_reader(msgpack)(msgpack_writer(msgpack)(records))):
        failures.append("records, msgpack: read back differ")
    found, blobs = check(base, peers, [(WHOLE, records)])
    return failures + found, {name: blob for (_, name), blob in blobs.items()}


def measure_records(vantlo, msgpack, base, peers, list_blobs, rounds, sample_ns, count=PRODUCTS):
    """Ratios of msgpack's Packer and Unpacker to vantlo one call each, and of
    every peer to vantlo on the whole list."""
    records = [product(i) for i in range(count)]
    out = {"count": count}
    for limit in (0, 100):
        tasks = [Task("vantlo", vantlo_writer(vantlo, limit), records),
                 Task("msgpack Packer", msgpack_writer(msgpack), records)]
        out[f"write, string_length_limit {limit}"] = _summary(
            interleaved(tasks, rounds, sample_ns), "vantlo")
    # Read back what each limit wrote: with 100, a third of the titles come
    # back through the inflater.
    msgpack_data = msgpack_writer(msgpack)(records)
    for limit in (0, 100):
        tasks = [Task("vantlo", vantlo_reader(vantlo), vantlo_writer(vantlo, limit)(records)),
                 Task("msgpack Unpacker", msgpack_reader(msgpack), msgpack_data)]
        out[f"read, string_length_limit {limit}"] = _summary(
            interleaved(tasks, rounds, sample_ns), "vantlo")
    whole = measure_messages(base, peers, {(WHOLE, n): b for n, b in list_blobs.items()},
                             rounds, sample_ns, [(WHOLE, records)])
    out["whole list"] = whole.get(WHOLE, {})
    return out


# --- report -------------------------------------------------------------------

def _cell(value):
    return "-" if value is None else f"{value:.2f}"


def message_rows(figures, peers, gc_key):
    """(message, direction, [ratio by peer], vantlo ns) for each measured row."""
    rows = []
    for label, _ in MESSAGES:
        for direction in DIRECTIONS:
            entry = figures.get(label, {}).get(direction)
            if entry:
                ratios = entry["ratios"][gc_key]
                rows.append((label, direction, [ratios.get(p) for p in peers], entry["ns"][gc_key]))
    return rows


def lines(figures, records, peers, rounds):
    """The console report."""
    out = [f"small messages: ratio = peer time / vantlo time, median of {rounds} interleaved"
           " rounds (below 1: the peer is faster); vantlo pack(v, 1, 0, 268435455.0, 0),"
           " unpack(b, 1, 0)"]
    for gc_key, title in (("off", "collector off (as timeit)"), ("on", "collector on")):
        out.append(f"{title}:")
        out.append(f"  {'message':<24}{'':<8}" + "".join(f"{p:>10}" for p in peers)
                   + f"{'vantlo ns':>11}")
        for label, direction, ratios, ns in message_rows(figures, peers, gc_key):
            out.append(f"  {label:<24}{direction:<8}" + "".join(f"{_cell(r):>10}" for r in ratios)
                       + f"{ns:>11.0f}")
    if records:
        out.append(f"records: {records['count']} product records, ratio = other time / vantlo time")
        for key, entry in records.items():
            if key in ("count", "whole list") or not entry:
                continue
            for gc_key in ("off", "on"):
                (name, ratio), = entry["ratios"][gc_key].items()
                out.append(f"  {key:<32} collector {gc_key:<4} {name:<18} {ratio:5.2f}"
                           f"   vantlo {entry['ns'][gc_key] / 1e6:7.3f} ms")
        for direction, entry in records.get("whole list", {}).items():
            for gc_key in ("off", "on"):
                ratios = entry["ratios"][gc_key]
                out.append(f"  the whole list, {direction:<6} collector {gc_key:<4}" + "".join(
                    f" {p} {_cell(ratios.get(p))}" for p in peers)
                    + f"   vantlo {entry['ns'][gc_key] / 1e6:.3f} ms")
    return out


def markdown(figures, records, peers, rounds, chart_name=None):
    """The markdown sections."""
    md = ["## Small messages", "",
          "One call per message, each written out in a loop of its own; vantlo runs as"
          " `pack(v, 1, 0, 268435455.0, 0)` and `unpack(b, 1, 0)`, msgspec with one reused"
          " encoder and decoder, the others with their plain functions (pickle protocol 5)."
          f" Median of {rounds} interleaved rounds of **peer time / vantlo time**:"
          " above 1 vantlo is faster.", ""]
    if chart_name:
        md += [f"![small messages]({chart_name})", ""]
    for gc_key, title in (("off", "Collector off during timing (as `timeit`)"),
                          ("on", "Collector on")):
        md += [f"### {title}", "",
               "| message | direction | " + " | ".join(peers) + " | vantlo ns per call |",
               "|---|---|" + "---:|" * (len(peers) + 1)]
        for label, direction, ratios, ns in message_rows(figures, peers, gc_key):
            md.append(f"| {label} | {direction} | " + " | ".join(_cell(r) for r in ratios)
                      + f" | {ns:.0f} |")
        md.append("")
    md.append("The event is `{'user': 48213, 'action': 'click', 'at': 1718000000.25,"
              " 'tags': ['a', 'b']}`; the product record has nine fields (an ID, a SKU, a"
              " brand, a title, two URLs, a category, an int and a float), see `bench/small.py`.")
    if records:
        md += ["", "## Records, one call each", "",
               f"{records['count']} product records, each a different one. Written to a"
               " `BytesIO` one call each, framed as this README recommends (`encode_varint`"
               " of the length, then the stream), against msgpack's `Packer`; read back one"
               " call each (`decode_varint` and `unpack` on `memoryview` slices) against"
               " msgpack's `Unpacker`. Ratio = msgpack time / vantlo time.", "",
               "| task | collector off | collector on | vantlo ms, off |", "|---|---:|---:|---:|"]
        for key, entry in records.items():
            if key in ("count", "whole list") or not entry:
                continue
            (name, off), = entry["ratios"]["off"].items()
            on = entry["ratios"]["on"][name]
            md.append(f"| {key} (against {name}) | {off:.2f} | {on:.2f} |"
                      f" {entry['ns']['off'] / 1e6:.3f} |")
        whole = records.get("whole list", {})
        if whole:
            md += ["", "The whole list in one call, peer time / vantlo time:", "",
                   "| direction | collector | " + " | ".join(peers) + " | vantlo ms |",
                   "|---|---|" + "---:|" * (len(peers) + 1)]
            for direction, entry in whole.items():
                for gc_key in ("off", "on"):
                    ratios = entry["ratios"][gc_key]
                    md.append(f"| {direction} | {gc_key} | "
                              + " | ".join(_cell(ratios.get(p)) for p in peers)
                              + f" | {entry['ns'][gc_key] / 1e6:.3f} |")
    md.append("")
    return md


README_START = "<!-- small-messages table: written by bench/bench.py from bench/results -->"
README_END = "<!-- end of small-messages table -->"


def readme_table(runs, links):
    """The README's table of small messages and records: each interpreter's
    ratios against every peer, collector off."""
    runs = [r for r in runs if r.get("small")]
    peers = []
    for results in runs:
        peers += [p for p in results["peers"] if p not in peers]
    lines = ["| interpreter | message | direction | " + " | ".join(peers) + " | vantlo ns |",
             "|---|---|---|" + "---:|" * (len(peers) + 1)]
    for results in runs:
        for label, direction, ratios, ns in message_rows(results["small"], peers, "off"):
            lines.append(f"| CPython {results['python']} | {label} | {direction} | "
                         + " | ".join(_cell(r) for r in ratios) + f" | {ns:.0f} |")
    lines += ["", "| interpreter | records, one call each | against | ratio |",
              "|---|---|---|---:|"]
    for results in runs:
        for key, entry in (results.get("small_records") or {}).items():
            if key in ("count", "whole list") or not entry:
                continue
            (name, ratio), = entry["ratios"]["off"].items()
            lines.append(f"| CPython {results['python']} | {key} | {name} | {ratio:.2f} |")
    lines.append("")
    lines += [f"- CPython {r['python']}: [all tables]({links[r['python']]}), written on {r['date']}"
              f" ({r['settings']['rounds']} rounds)." for r in runs]
    return lines


def chart(figures, path, peers):
    """Grouped bars of the small-message ratios from the line at 1, collector
    off; log scale, as the documents' chart."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    from report import ratio_axis, ratio_bars, ratio_limits

    rows = message_rows(figures, peers, "off")
    labels = [f"{label}\n{direction}" for label, direction, _, _ in rows]
    values = [r for _, _, ratios, _ in rows for r in ratios if r is not None]
    low, high = ratio_limits(values)
    fig, ax = plt.subplots(figsize=(max(8, 1.1 * len(rows)), 5))
    width = 0.8 / max(1, len(peers))
    for i, peer in enumerate(peers):
        xs = [j - 0.4 + width * (i + 0.5) for j, row in enumerate(rows) if row[2][i] is not None]
        ys = [row[2][i] for row in rows if row[2][i] is not None]
        ratio_bars(ax, xs, ys, width, 5, label=peer, color=f"C{i}")
    ratio_axis(ax, low, high)
    ax.set_xticks(range(len(rows)), labels, fontsize=7)
    ax.set_title("small messages, one call each, collector off: above 1 vantlo is faster",
                 fontsize=10)
    ax.legend(ncol=len(peers), fontsize=8, loc="upper center", bbox_to_anchor=(0.5, -0.18),
              frameon=False)
    fig.tight_layout()
    fig.savefig(path, dpi=100)
    plt.close(fig)
