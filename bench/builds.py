"""Two builds of vantlo side by side in one process: what the fast paths
through the interpreter's private side (src/py/internals.hpp) buy.

    python bench/builds.py [FAST.so PUBLIC.so] [--rounds N]

Without paths: the vantlo of this interpreter's environment (.venv-3.13,
say) against the one in its public-API twin (.venv-3.13-portable), which
`VANTLO_PORTABLE=ON VANTLO_PGO=ON VANTLO_PYTHON=3.13 bash scripts/setup.sh`
makes (profile-guided like the other, so that only the fast paths differ).
For each document and direction: the median over interleaved rounds of
public-API time / fast time (above 1 the fast paths save time), with the
collector off, after checking that both builds write the same bytes.
"""

import argparse
import importlib.machinery
import importlib.util
import statistics
import sys
from pathlib import Path

import corpora
from timing import Task, interleaved, median_ratio


def load(path):
    """The extension at path as a module object of its own."""
    loader = importlib.machinery.ExtensionFileLoader("vantlo", str(path))
    spec = importlib.util.spec_from_file_location("vantlo", path, loader=loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


def calls(module):
    return {"pack": lambda value: module.pack(value, 1, 0, 268435455.0, 0),
            "unpack": lambda blob: module.unpack(blob, 1, 0)}


def default_paths():
    import vantlo

    fast = Path(vantlo.__file__)
    twin = Path(sys.prefix).with_name(Path(sys.prefix).name + "-portable")
    found = sorted(twin.glob(f"lib/python{sys.version_info[0]}.{sys.version_info[1]}"
                             f"/site-packages/{fast.name}"))
    if not found:
        sys.exit(f"no public-API build in {twin}; make it with VANTLO_PORTABLE=ON"
                 " (see the docstring) or give both paths")
    return fast, found[0]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("paths", nargs="*", type=Path, help="the fast build, then the public-API one")
    parser.add_argument("--rounds", type=int, default=15)
    parser.add_argument("--data", metavar="DIR", help="folder of the JSON corpora")
    args = parser.parse_args()
    if len(args.paths) not in (0, 2):
        parser.error("give both paths or none")
    paths = args.paths or default_paths()
    fast, public = (load(p) for p in paths)
    docs, note = corpora.corpora(corpora.data_folder(args.data))
    print(f"Python {sys.version.split()[0]}; {note}; {args.rounds} rounds, collector off")
    print("public-API time / fast time (above 1: the fast paths save time)")
    for doc in docs:
        value = doc.build()
        blob = fast.pack(value, 1, 0, 268435455.0, 0)
        if public.pack(value, 1, 0, 268435455.0, 0) != blob:
            sys.exit(f"{doc.name}: the two builds write different bytes")
        cells = []
        for direction, arg in (("pack", value), ("unpack", blob)):
            tasks = [Task(name, calls(module)[direction], arg)
                     for name, module in (("fast", fast), ("public", public))]
            times = interleaved(tasks, args.rounds, 20e6, gc_modes=(False,))[False]
            cells.append(f"{direction} {median_ratio(times['public'], times['fast']):.2f}"
                         f" ({statistics.median(times['fast']) / 1e6:.3f} ms fast)")
        print(f"  {doc.name:<14}" + "   ".join(cells))


if __name__ == "__main__":
    main()
