"""The results as console tables, a markdown file and a bar chart."""

import json

DIRECTIONS = ("pack", "unpack")
SCALING_CHART = "scaling.png"


def fmt(value, spec=".2f"):
    return "-" if value is None else format(value, spec)


def columns(results):
    return [(corpus, d) for corpus in results["corpora"] for d in DIRECTIONS]


def ratio(results, peer, corpus, direction, gc_on):
    return results["ratios"].get(corpus, {}).get(direction, {}).get(
        "on" if gc_on else "off", {}).get(peer)


def cell(results, peer, corpus, direction, gc_on):
    value = ratio(results, peer, corpus, direction, gc_on)
    if value is None:
        verdict = results["round_trips"].get(corpus, {}).get(peer, "")
        return "n/a" if verdict.startswith("n/a") else ("fail" if verdict.startswith("FAILED") else "-")
    return f"{value:.2f}"


def console(results):
    """Lines of the ratio tables, the vantlo times and the sizes."""
    cols = columns(results)
    corpora = results["corpora"]
    head1 = f"{'':<16}" + "".join(f"{c[:13]:<16}" for c in corpora)
    head2 = f"{'':<16}" + "".join(f"{'pack':>7} {'unpack':>7} " for _ in corpora)
    out = [f"ratio = peer time / vantlo time, median over {results['settings']['rounds']}"
           " interleaved rounds (below 1: the peer is faster)", head1, head2]
    for gc_on, label in ((False, "collector off (as timeit)"), (True, "collector on")):
        out.append(label)
        for peer in results["peers"]:
            out.append(f"  {peer:<14}" + "".join(
                f"{cell(results, peer, c, d, gc_on):>7} " for c, d in cols))
    out.append("vantlo ms per call")
    for gc_on, label in ((False, "collector off"), (True, "collector on")):
        out.append(f"  {label:<14}" + "".join(
            f"{fmt(_ms(results, c, d, gc_on), '.3f'):>7} " for c, d in cols))
    if any(results["memory_kb"].values()):
        out.append("unpack: rise of peak resident memory, MB (decoded value included)")
        out.append(f"  {'':<14}" + "".join(f"{c[:13]:>14}" for c in corpora))
        for codec in [results["baseline"]] + results["peers"]:
            out.append(f"  {codec:<14}" + "".join(
                f"{fmt(_mb(results, codec, c), ',.1f'):>14}" for c in corpora))
    out.append("encoded size, kB")
    head = f"  {'':<14}" + "".join(f"{c[:13]:>14}" for c in corpora)
    out.append(head)
    for codec in [results["baseline"]] + results["peers"]:
        out.append(f"  {codec:<14}" + "".join(
            f"{fmt(_kb(results, codec, c), ',.1f'):>14}" for c in corpora))
    return out


def _ms(results, corpus, direction, gc_on):
    ns = results["baseline_ns"].get(corpus, {}).get(direction, {}).get("on" if gc_on else "off")
    return None if ns is None else ns / 1e6


def _mb(results, codec, corpus):
    kb = results["memory_kb"].get(corpus, {}).get(codec)
    return None if kb is None else kb / 1024


def _kb(results, codec, corpus):
    size = results["sizes"].get(corpus, {}).get(codec)
    return None if size is None else size / 1e3


def markdown(results, chart_name, small_chart_name=None):
    s = results["settings"]
    cols = columns(results)
    lines = [
        "# Benchmark results",
        "",
        f"Written by `{results['command']}` on {results['date']}: Python {results['python']},"
        f" {results['platform']}.",
        "",
        "Codecs: " + ", ".join(f"{name} {version}" for name, version in results["versions"].items())
        + ".",
        "",
        f"Documents: {results['data_note']}. vantlo runs as `pack(doc, 1, 0, 268435455.0, 0)` and"
        " `unpack(blob, 1, 0)`; peers without sets, bytes or zoned date-times get `default=` hooks"
        " (see `bench/peers.py`).",
        "",
        f"Each of {s['rounds']} rounds times every codec once per document and direction, in an"
        f" order that rotates from round to round, with samples of about {s['sample_ms']:g} ms;"
        " the figure is the median over rounds of the ratio within a round,"
        " **peer time / vantlo time**: above 1 vantlo is faster, below 1 the peer is.",
        "",
        f"![ratios]({chart_name})",
        "",
    ]
    for gc_on, title in ((False, "Collector off during timing (as `timeit`)"),
                         (True, "Collector on")):
        lines += [f"## {title}", "", _md_header(cols)]
        for peer in results["peers"]:
            lines.append(f"| {peer} | " + " | ".join(
                cell(results, peer, c, d, gc_on) for c, d in cols) + " |")
        lines.append("| *vantlo ms per call* | " + " | ".join(
            fmt(_ms(results, c, d, gc_on), ".3f") for c, d in cols) + " |")
        lines.append("")
    lines += ["## Encoded size (bytes)", "",
              "| codec | " + " | ".join(results["corpora"]) + " |",
              "|---|" + "---:|" * len(results["corpora"])]
    for codec in [results["baseline"]] + results["peers"]:
        lines.append(f"| {codec} | " + " | ".join(
            fmt(results["sizes"].get(c, {}).get(codec), ",") for c in results["corpora"]) + " |")
    if any(results["memory_kb"].values()):
        lines += ["", "## Unpack: rise of peak resident memory (MB)", "",
                  "Each decode in a fresh process (getrusage); the decoded value is included.",
                  "",
                  "| codec | " + " | ".join(results["corpora"]) + " |",
                  "|---|" + "---:|" * len(results["corpora"])]
        for codec in [results["baseline"]] + results["peers"]:
            lines.append(f"| {codec} | " + " | ".join(
                fmt(_mb(results, codec, c), ",.1f") for c in results["corpora"]) + " |")
    lines += ["", "## Round trips", "",
              "| codec | " + " | ".join(results["corpora"]) + " |",
              "|---|" + "---|" * len(results["corpora"])]
    for codec in [results["baseline"]] + results["peers"]:
        lines.append(f"| {codec} | " + " | ".join(
            results["round_trips"].get(c, {}).get(codec, "-") for c in results["corpora"]) + " |")
    if results.get("small"):
        import small

        lines += [""] + small.markdown(results["small"], results.get("small_records"),
                                       results["peers"], s["rounds"], small_chart_name)
    if results.get("strings"):
        lines += ["", "## String compression", "", "```"] + results["strings_lines"] + ["```"]
    if results.get("records"):
        lines += ["", "## Reading many small records", "", "```"] + results["records_lines"] + ["```"]
    if results.get("streams"):
        lines += ["", "## Record streams (vantlo_io)", "", "```"] + results["streams_lines"] + ["```"]
    if results.get("threads"):
        lines += ["", "## Two threads against one", "", "```"] + results["threads_lines"] + ["```"]
    if results.get("scaling"):
        lines += ["", "## Growth with the input", "",
                  "One large value, each size and codec in a fresh process (`bench/scaling.py`):"
                  " the first call, as a program that reads one large stream makes it.", "",
                  f"![scaling]({SCALING_CHART})", "", "```"] + results["scaling_lines"] + ["```"]
    lines.append("")
    return "\n".join(lines)


def _md_header(cols):
    return ("| peer | " + " | ".join(f"{c} {d}" for c, d in cols) + " |\n|---|"
            + "---:|" * len(cols))


RATIO_TICKS = (0.1, 0.2, 0.25, 0.33, 0.5, 0.67, 0.8, 1, 1.25, 1.5, 2, 3, 4, 6, 8, 10, 15, 20)


def ratio_limits(values):
    """The y range of a ratio chart: a quarter beyond its extremes and 1."""
    return min(list(values) + [1.0]) / 1.25, max(list(values) + [1.0]) * 1.25


def ratio_bars(ax, xs, ys, width, fontsize, **bar):
    """Bars of ratios drawn from the line at 1, each labelled with its value."""
    bars = ax.bar(xs, [y - 1 for y in ys], width, bottom=1, **bar)
    ax.bar_label(bars, labels=[f"{y:.2f}" for y in ys], fontsize=fontsize, padding=1)


def ratio_axis(ax, low, high):
    """A log-scale y axis of ratios (2x and 0.5x stand as far from 1), with
    the line at 1 and plain tick labels."""
    from matplotlib.ticker import FixedLocator, FuncFormatter, NullLocator

    ax.axhline(1.0, color="black", linewidth=1)
    ax.set_yscale("log")
    ax.set_ylim(low, high)
    ax.yaxis.set_major_locator(FixedLocator([t for t in RATIO_TICKS if low <= t <= high]))
    ax.yaxis.set_minor_locator(NullLocator())
    ax.yaxis.set_major_formatter(FuncFormatter(lambda v, _: f"{v:g}"))
    ax.set_ylabel("peer time / vantlo time")
    ax.grid(axis="y", alpha=0.3)


def chart(results, path, peers):
    """Grouped bars of the ratios from the line at 1, collector off above and
    on below; log scale, so that 2x and 0.5x stand as far from 1."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    cols = columns(results)
    labels = [f"{c}\n{d}" for c, d in cols]
    values = [v for gc_on in (False, True) for peer in peers for c, d in cols
              if (v := ratio(results, peer, c, d, gc_on)) is not None]
    low, high = ratio_limits(values)
    fig, axes = plt.subplots(2, 1, figsize=(max(8, 1.3 * len(cols)), 8.5), sharex=True)
    width = 0.8 / max(1, len(peers))
    for ax, gc_on in zip(axes, (False, True)):
        for i, peer in enumerate(peers):
            xs, ys = [], []
            for j, (c, d) in enumerate(cols):
                value = ratio(results, peer, c, d, gc_on)
                if value is not None:
                    xs.append(j - 0.4 + width * (i + 0.5))
                    ys.append(value)
            ratio_bars(ax, xs, ys, width, 6, label=peer if not gc_on else None, color=f"C{i}")
        ratio_axis(ax, low, high)
        ax.set_title("collector " + ("on" if gc_on else "off during timing (as timeit)")
                     + ": above 1 vantlo is faster, below 1 the peer is", fontsize=10)
    axes[-1].set_xticks(range(len(cols)), labels)
    fig.suptitle(f"vantlo against its peers on CPython {results['python']}, median of"
                 f" {results['settings']['rounds']} interleaved rounds", y=0.99, fontsize=11)
    fig.legend(loc="upper center", bbox_to_anchor=(0.5, 0.96), ncol=len(peers), frameon=False)
    fig.tight_layout(rect=(0, 0, 1, 0.92))
    fig.savefig(path, dpi=100)
    plt.close(fig)


README_START = "<!-- benchmark table: written by bench/bench.py from bench/results -->"
README_END = "<!-- end of benchmark table -->"


def readme_table(runs, peers, links):
    """The README's headline table: each interpreter's ratios against the
    main peers, collector off, with the run it comes from."""
    cols = []
    for results in runs:
        cols += [c for c in columns(results) if c not in cols]
    lines = ["| interpreter | peer | " + " | ".join(f"{c} {d}" for c, d in cols) + " |",
             "|---|---|" + "---:|" * len(cols)]
    for results in runs:
        for peer in [p for p in peers if p in results["peers"]]:
            lines.append(f"| CPython {results['python']} | {peer} | " + " | ".join(
                cell(results, peer, c, d, False) for c, d in cols) + " |")
    lines.append("")
    lines += [f"- CPython {r['python']}: [all tables]({links[r['python']]}), written on {r['date']}"
              f" ({r['settings']['rounds']} rounds)." for r in runs]
    return lines


def rewrite_readme_table(path, lines, start_mark=README_START, end_mark=README_END):
    """Replaces the lines between the table markers of the file at path;
    False if it has none."""
    text = path.read_text(encoding="utf-8")
    start, end = text.find(start_mark), text.find(end_mark)
    if start < 0 or end < start:
        return False
    head = text[:start + len(start_mark)]
    path.write_text(head + "\n" + "\n".join(lines) + "\n" + text[end:], encoding="utf-8")
    return True


def read_json(path):
    with open(path, encoding="utf-8") as f:
        return json.load(f)


def write_json(path, results):
    with open(path, "w", encoding="utf-8") as f:
        json.dump(results, f, indent=1, default=str)
        f.write("\n")
