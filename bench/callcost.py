"""Instructions per call for the small messages, counted by callgrind.

Wall time on a shared machine says little about a call of a hundred
nanoseconds; instructions do not depend on the load. Each message and
direction runs in two processes under callgrind, one making 6,000 calls and
one making 1,000; the difference over 5,000 is one call's cost, the few
instructions of the loop around it included, the interpreter's start-up
excluded. The collector is off, so that no collection falls into one count
only. PYTHONPATH set to a folder holding another build measures that one.
`--peer` counts a peer's calls beside vantlo's, made as bench/small.py makes
them, so that a gap in time is also known in instructions.

    python bench/callcost.py                 # every message, pack and unpack
    python bench/callcost.py -k int -d unpack -j 2
    python bench/callcost.py -d unpack --peer msgspec --peer orjson

Needs valgrind. Run it with the environment's python, where vantlo is
installed.
"""

import argparse
import concurrent.futures
import os
import re
import subprocess
import sys
import tempfile

from small import MESSAGES

FEW, MANY = 1000, 6000

# Runs in the measured process: sys.argv is (message index, direction, calls,
# codec), the codec "vantlo" or a peer's name.
CHILD = """
import gc, sys
sys.path.insert(0, {bench!r})
from small import MESSAGES, codecs
index, direction, n, codec = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), sys.argv[4]
base, peers, missing = codecs([] if codec == "vantlo" else [codec])
if missing:
    sys.exit(missing[codec])
calls = peers[0] if peers else base
gc.disable()
v = MESSAGES[index][1]
b = eval(calls.pack, dict(calls.env, v=v))
# In a function, as timeit runs it, with the codec's names as locals: the
# loop around each call costs a few instructions only.
names = "".join(f", {{k}}={{k}}" for k in calls.env)
statement = calls.pack if direction == "pack" else calls.unpack
source = f"def loop(n, v, b{{names}}):\\n    for _ in range(n):\\n        {{statement}}\\n"
space = dict(calls.env)
exec(source, space)
space["loop"](n, v, b)
"""


def instructions(index, direction, calls, codec):
    """Instructions of a whole process making `calls` calls."""
    here = os.path.dirname(os.path.abspath(__file__))
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "cg.out")
        run = subprocess.run(
            ["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}",
             sys.executable, "-c", CHILD.format(bench=here), str(index), direction, str(calls),
             codec],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
            env={**os.environ, "PYTHONHASHSEED": "0"})
        if run.returncode:
            raise RuntimeError(f"{codec}: {run.stderr.strip().splitlines()[-1:]}")
        with open(out) as f:
            for line in f:
                m = re.match(r"(?:summary|totals): (\d+)", line)
                if m:
                    return int(m.group(1))
    raise RuntimeError("no total in callgrind's output")


def per_call(index, direction, codec):
    return ((instructions(index, direction, MANY, codec) - instructions(index, direction, FEW, codec))
            / (MANY - FEW))


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("-k", help="only messages whose name contains this")
    ap.add_argument("-d", choices=("pack", "unpack"), help="one direction only")
    ap.add_argument("-j", type=int, default=1, help="processes at a time")
    ap.add_argument("--peer", action="append", default=[],
                    help="also count this peer's calls (repeatable): msgspec, orjson...")
    args = ap.parse_args()
    names = ["vantlo"] + args.peer
    cases = [(i, name, d) for i, (name, _) in enumerate(MESSAGES)
             for d in ("pack", "unpack")
             if (not args.k or args.k in name) and (not args.d or d == args.d)]
    runs = [(i, d, codec) for i, _, d in cases for codec in names]
    with concurrent.futures.ThreadPoolExecutor(args.j) as pool:
        costs = iter(pool.map(lambda r: per_call(*r), runs))
    print("  instructions per call")
    print(f"  {'message':<24} {'':<8}" + "".join(f" {n:>10}" for n in names))
    for _, name, d in cases:
        print(f"  {name:<24} {d:<8}" + "".join(f" {next(costs):>10.0f}" for _ in names))


if __name__ == "__main__":
    main()
