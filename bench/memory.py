"""Peak memory of unpacking, per codec.

tracemalloc does not see vantlo's allocator, so each decode runs in a fresh
process that reads the encoded document from a file and reports how far its
peak resident size rose during the decode alone: VmHWM of /proc/self/status
where there is one (getrusage's ru_maxrss on Linux keeps the peak of the
parent it was forked from), else ru_maxrss. The
rise holds the decoded value itself, the same for every codec, plus what the
codec needed on the way.

    python bench/memory.py CODEC BLOB_FILE    prints the rise in kB

It also holds what the other measurements of memory in fresh processes
share (bench/hostile_memory.py, bench/scaling.py): the sizes of
/proc/self/status, resetting the peak, and the memory available.
"""

import os
import subprocess
import sys
import tempfile
from pathlib import Path


def peak_kb():
    try:
        with open("/proc/self/status", encoding="ascii") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except (OSError, ValueError):
        pass
    import resource

    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss


def status_bytes(field):
    """A size of /proc/self/status (VmRSS, VmHWM, VmSize...) in bytes."""
    with open("/proc/self/status", encoding="ascii") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    raise RuntimeError(f"no {field} in /proc/self/status")


def reset_peak():
    """Resets VmHWM to the resident size."""
    with open("/proc/self/clear_refs", "w", encoding="ascii") as f:
        f.write("5")


def available():
    """MemAvailable of /proc/meminfo in bytes; unbounded where unknown."""
    try:
        with open("/proc/meminfo", encoding="ascii") as f:
            for line in f:
                if line.startswith("MemAvailable:"):
                    return int(line.split()[1]) * 1024
    except OSError:
        pass
    return 1 << 62


def child(name, path):
    import gc

    import peers

    codec = peers.vantlo_codec() if name == peers.BASELINE else peers.FACTORIES[name]()
    blob = Path(path).read_bytes()
    gc.collect()
    before = peak_kb()
    value = codec.decode(blob)
    after = peak_kb()
    del value
    print(after - before)


def peak_rise_kb(name, blob, timeout=60):
    """The rise in kB, or None when the child failed."""
    fd, path = tempfile.mkstemp(prefix="vantlo-bench-", suffix=".bin")
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(blob)
        done = subprocess.run([sys.executable, __file__, name, path], capture_output=True,
                              text=True, timeout=timeout, check=False)
        if done.returncode != 0:
            return None
        return int(done.stdout.strip())
    except (subprocess.TimeoutExpired, ValueError):
        return None
    finally:
        os.unlink(path)


if __name__ == "__main__":
    child(sys.argv[1], sys.argv[2])
