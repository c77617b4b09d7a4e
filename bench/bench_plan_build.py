"""Plan and expression building time as plans grow: time per step of a Python loop that extends a
LazyFrame (with_columns, alternating filter / with_columns) at 1,000 and 10,000 steps, or an
expression (e = -e) at 1,000 and 4,000 steps (expressions nest at most 4,096 levels), and the time
to explain each plan, also per step. Building or explaining is linear work per step when its
per-step time at the larger count over its per-step time at 1,000 steps (the reference of the same
run) stays near 1; the explain text indents each level by two more spaces, so its length, and the
time to write it, grow faster than that on deep plans."""

import sys
import time

from tarvik import DataFrame, Series, col, lit

STEPS = (1_000, 10_000)
NEGATION_STEPS = (1_000, 4_000)
WIDTH = 20


def frame():
    return DataFrame([Series.int(f"c{i}", [i, i + 1, i + 2]) for i in range(WIDTH)]).lazy()


def with_columns(steps):
    lf = frame()
    for i in range(steps):
        lf = lf.with_columns([(col(f"c{i % WIDTH}") + lit(1)).alias(f"c{i % WIDTH}")])
    return lf


def filter_with_columns(steps):
    lf = frame()
    for i in range(steps):
        if i % 2 == 0:
            lf = lf.filter(col(f"c{i % WIDTH}") > lit(-1))
        else:
            lf = lf.with_columns([(col(f"c{i % WIDTH}") * lit(1)).alias(f"c{i % WIDTH}")])
    return lf


def negate(steps):
    e = col("c0")
    for _ in range(steps):
        e = -e
    return e


def timed(function, steps):
    start = time.perf_counter()
    result = function(steps)
    return time.perf_counter() - start, result


def main():
    steps = tuple(int(arg) for arg in sys.argv[1:]) or STEPS
    print("Plan building and explain, time per step (ratio: per-step time over that at the first count; ~1 is linear)")
    for label, function, counts in (("with_columns", with_columns, steps),
                                    ("filter / with_columns", filter_with_columns, steps),
                                    ("e = -e", negate, tuple(min(n, NEGATION_STEPS[-1]) for n in steps))):
        reference = None
        explain_reference = None
        for n in counts:
            seconds, result = timed(function, n)
            per_step = seconds / n
            reference = reference or per_step
            line = f"  {label:<22} {n:>7,} steps  {per_step * 1e6:9.1f} us/step  {per_step / reference:6.2f}x"
            if hasattr(result, "explain"):
                start = time.perf_counter()
                result.explain()
                explain_per_step = (time.perf_counter() - start) / n
                explain_reference = explain_reference or explain_per_step
                line += (f"  explain {explain_per_step * 1e6:9.1f} us/step"
                         f"  {explain_per_step / explain_reference:6.2f}x")
            print(line, flush=True)


if __name__ == "__main__":
    main()
