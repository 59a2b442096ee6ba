"""Runs one fuzz target under atheris (libFuzzer).

    python fuzz/run.py TARGET [CORPUS_FOLDER ...] [libFuzzer options]

TARGET is one of decode, pack, files, interrupt, buffers, zones (see
targets.py). libFuzzer adds what it finds to the first corpus folder: give a
scratch folder first and the seed corpus after it, e.g.

    python fuzz/run.py decode fuzz/work/decode fuzz/corpus/decode -max_total_time=3600

Given files instead of folders, it runs each once (a failing input replayed).
Without the coverage build (scripts/sanitize) only the Python code of the
targets guides the mutations; the C++ code is then exercised blind.
"""

import os
import sys

import atheris

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

with atheris.instrument_imports():
    import targets


def main():
    if len(sys.argv) < 2 or sys.argv[1] not in targets.TARGETS:
        sys.exit(f"usage: {sys.argv[0]} {{{','.join(targets.TARGETS)}}} [libFuzzer args]")
    target = targets.TARGETS[sys.argv[1]]
    last = os.environ.get("VANTLO_FUZZ_LAST_INPUT")
    if last:
        # Each input is written down before it runs: a process killed by its
        # time limit leaves no reproducer of its own.
        run_target = target

        def target(data):
            with open(last, "wb") as f:
                f.write(data)
            run_target(data)
    args = [sys.argv[0]] + sys.argv[2:]
    # libFuzzer writes what it finds into the first corpus folder: make it
    # (unless the arguments are inputs to replay).
    folders = [a for a in args[1:] if not a.startswith("-")]
    if folders and not os.path.isfile(folders[0]):
        os.makedirs(folders[0], exist_ok=True)
    atheris.Setup(args, target)
    atheris.Fuzz()


if __name__ == "__main__":
    main()
