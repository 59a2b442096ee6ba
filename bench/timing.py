"""Interleaved timing rounds.

A round times every task once, in an order that rotates from round to round,
once with the garbage collector off (as `timeit` does) and once with it on.
Comparing tasks within a round cancels most of the drift of a shared machine;
the median over rounds drops the rounds that a neighbour disturbed.
"""

import gc
import itertools
import statistics
import time

GC_MODES = (False, True)  # collector off, on


def sample(fn, arg, number):
    """Nanoseconds per call of fn(arg), over `number` calls."""
    calls = itertools.repeat(None, number)
    start = time.perf_counter_ns()
    for _ in calls:
        fn(arg)
    return (time.perf_counter_ns() - start) / number


def calls_per_sample(task, target_ns):
    """How many calls make a sample of the task last about target_ns."""
    number = 1
    while True:
        total = task.sample(number) * number
        if total >= target_ns / 8 or number >= 1 << 22:
            break
        number *= 8
    return max(1, round(target_ns * number / max(total, 1)))


class Task:
    """fn(arg), timed in samples of `number` calls. Any object with a name,
    a number and a sample(number) method that gives nanoseconds per call can
    stand in for it."""

    def __init__(self, name, fn, arg):
        self.name = name
        self.fn = fn
        self.arg = arg
        self.number = 1

    def sample(self, number):
        return sample(self.fn, self.arg, number)


def interleaved(tasks, rounds, target_ns, gc_modes=GC_MODES):
    """{gc on: {task name: [ns per call, one per round]}}."""
    was_enabled = gc.isenabled()
    gc.collect()
    gc.disable()
    try:
        for task in tasks:
            task.number = calls_per_sample(task, target_ns)
        times = {on: {t.name: [] for t in tasks} for on in gc_modes}
        n = len(tasks)
        for r in range(rounds):
            modes = gc_modes if r % 2 == 0 else tuple(reversed(gc_modes))
            for on in modes:
                for task in tasks[r % n:] + tasks[:r % n]:
                    if on:
                        gc.enable()
                    try:
                        t = task.sample(task.number)
                    finally:
                        gc.disable()
                    times[on][task.name].append(t)
        return times
    finally:
        if was_enabled:
            gc.enable()


def median_ratio(peer_times, base_times):
    """Median over rounds of peer time / base time within the round."""
    return statistics.median(p / b for p, b in zip(peer_times, base_times))
