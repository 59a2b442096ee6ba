"""Instructions per call for the small messages, counted by callgrind.

Wall time on a shared machine says little about a call of a hundred
nanoseconds; instructions do not depend on the load. Each message and
direction runs in two processes under callgrind, one making 6,000 calls and
one making 1,000; the difference over 5,000 is one call's cost, the few
instructions of the loop around it included, the interpreter's start-up
excluded. The collector is off, so that no collection falls into one count
only. PYTHONPATH set to a folder holding another build measures that one.

    python bench/callcost.py                 # every message, pack and unpack
    python bench/callcost.py -k int -d unpack -j 2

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

from small import FLOAT_LIMIT, MESSAGES

FEW, MANY = 1000, 6000

# Runs in the measured process: sys.argv is (message index, direction, calls).
CHILD = """
import gc, sys
sys.path.insert(0, {bench!r})
from small import FLOAT_LIMIT, MESSAGES
from vantlo import pack, unpack
gc.disable()
v = MESSAGES[int(sys.argv[1])][1]
b = pack(v, 1, 0, FLOAT_LIMIT, 0)
n = int(sys.argv[3])


# In a function, as timeit runs it: the names are locals, so that the loop
# around each call costs a few instructions only.
def pack_loop(n, v, pack=pack, limit=FLOAT_LIMIT):
    for _ in range(n):
        pack(v, 1, 0, limit, 0)


def unpack_loop(n, b, unpack=unpack):
    for _ in range(n):
        unpack(b, 1, 0)


if sys.argv[2] == "pack":
    pack_loop(n, v)
else:
    unpack_loop(n, b)
"""


def instructions(index, direction, calls):
    """Instructions of a whole process making `calls` calls."""
    here = os.path.dirname(os.path.abspath(__file__))
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "cg.out")
        subprocess.run(
            ["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}",
             sys.executable, "-c", CHILD.format(bench=here), str(index), direction, str(calls)],
            check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            env={**os.environ, "PYTHONHASHSEED": "0"})
        with open(out) as f:
            for line in f:
                m = re.match(r"(?:summary|totals): (\d+)", line)
                if m:
                    return int(m.group(1))
    raise RuntimeError("no total in callgrind's output")


def per_call(index, direction):
    return (instructions(index, direction, MANY) - instructions(index, direction, FEW)) / (MANY - FEW)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("-k", help="only messages whose name contains this")
    ap.add_argument("-d", choices=("pack", "unpack"), help="one direction only")
    ap.add_argument("-j", type=int, default=1, help="processes at a time")
    args = ap.parse_args()
    cases = [(i, name, d) for i, (name, _) in enumerate(MESSAGES)
             for d in ("pack", "unpack")
             if (not args.k or args.k in name) and (not args.d or d == args.d)]
    with concurrent.futures.ThreadPoolExecutor(args.j) as pool:
        costs = list(pool.map(lambda c: per_call(c[0], c[2]), cases))
    print(f"  {'message':<24} {'':<8} {'instructions per call':>22}")
    for (_, name, d), cost in zip(cases, costs):
        print(f"  {name:<24} {d:<8} {cost:>22.0f}")


if __name__ == "__main__":
    main()
