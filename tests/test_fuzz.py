"""The fuzz targets of fuzz/: every seed in-process, then a short bounded
atheris run per target. The long runs are described in fuzz/README.md."""

import os
import pathlib
import subprocess
import sys

import pytest

FUZZ = pathlib.Path(__file__).resolve().parent.parent / "fuzz"
sys.path.insert(0, str(FUZZ))

import targets  # noqa: E402

# A short run: bounded in inputs and in seconds, whichever comes first. The
# targets of Python code run mid-call get fewer seconds: their inputs are slow
# (large values, long texts) or few (zones).
RUNS = 20000
SECONDS = 8
SHORTER = {"interrupt": 5, "buffers": 5, "zones": 5}
# Time limits against a hang only, far beyond what a loaded machine needs
# (a run has its own bounds above; a slow start must not fail it).
HANG = 600


def seeds(name):
    folder = FUZZ / "corpus" / name
    return sorted(folder.iterdir())


REPLAY = """
import sys
sys.path.insert(0, sys.argv[1])
import targets
for path in sys.argv[3:]:
    print(path, flush=True)
    data = open(path, "rb").read()
    # Twice: a fault that reads freed memory may only show when the
    # allocator hands a block out again.
    for _ in range(2):
        targets.TARGETS[sys.argv[2]](data)
print("all seeds passed")
"""


@pytest.mark.parametrize("name", sorted(targets.TARGETS))
def test_seed_corpus_passes(name):
    found = seeds(name)
    assert found, f"no seeds in fuzz/corpus/{name}"
    # In a child process: a seed that crashes it fails this test only.
    proc = subprocess.run([sys.executable, "-c", REPLAY, str(FUZZ), name, *map(str, found)],
                          capture_output=True, text=True, timeout=HANG)
    last = proc.stdout.splitlines()[-1:] or ["(no seed started)"]
    assert proc.returncode == 0 and last == ["all seeds passed"], (
        f"seed {last[0]} failed (exit code {proc.returncode}):\n{proc.stderr[-6000:]}")


@pytest.mark.parametrize("name", sorted(targets.TARGETS))
def test_short_fuzz_run(name, tmp_path):
    pytest.importorskip("atheris")
    scratch = tmp_path / "corpus"
    scratch.mkdir()
    seconds = SHORTER.get(name, SECONDS)
    cmd = [sys.executable, str(FUZZ / "run.py"), name, str(scratch), str(FUZZ / "corpus" / name),
           f"-runs={RUNS}", f"-max_total_time={seconds}", "-seed=1", f"-timeout={HANG // 5}",
           "-rss_limit_mb=4096", f"-artifact_prefix={tmp_path}/", "-print_final_stats=1"]
    proc = subprocess.run(cmd, capture_output=True, text=True, timeout=HANG,
                          env={**os.environ, "PYTHONHASHSEED": "0"})
    output = proc.stdout + proc.stderr
    assert proc.returncode == 0, failure_report(output)
    assert "Done " in output, output[-3000:]


def failure_report(output):
    """The part of libFuzzer's output that says what failed, and the input."""
    starts = [output.find(mark) for mark in ("=== Uncaught Python exception", "==ERROR:",
                                             "runtime error:", "ERROR: libFuzzer")]
    starts = [i for i in starts if i >= 0]
    return output[min(starts):][:8000] if starts else output[-6000:]
