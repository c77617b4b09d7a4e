"""group_by(left key).agg(count(right column)) over a left join, answered by counting the right keys without
joining, against the same query through the join (a second count makes the plan one the counting road does
not take), in the same run. Right keys dense over 0..span (counted in parallel per-task histograms for the
default span) and spread wide (a hash map). Prints medians and the ratio to the join.

BENCH_COUNT_ROWS overrides the right row count (left: a quarter of it)."""

import os
import random
import statistics
import time

from tarvik import DataFrame, Series, col

ROWS = int(os.environ.get("BENCH_COUNT_ROWS", 4_000_000))
REPEATS = 5


def timed(function):
    start = time.perf_counter()
    function()
    return time.perf_counter() - start


def frames(span, scale):
    rng = random.Random(1)
    right_keys = [rng.randrange(span) * scale for _ in range(ROWS)]
    values = [None if rng.random() < 0.1 else 1 for _ in range(ROWS)]
    left_keys = [rng.randrange(span) * scale for _ in range(ROWS // 4)]
    left = DataFrame([Series.int("k", left_keys)])
    right = DataFrame([Series.int("k", right_keys), Series.int("v", values)])
    return left.lazy().left_join(right.lazy(), [("k", "k")])


def main():
    for label, span, scale in (("dense", 4_000_000, 1), ("hashed", 1_000_000, 10**9)):
        joined = frames(span, scale)
        counted = joined.group_by("k").agg(col("v").count())
        through_join = joined.group_by("k").agg([col("v").count(), col("v").count().alias("again")])
        fast = statistics.median(timed(counted.collect) for _ in range(REPEATS))
        reference = statistics.median(timed(through_join.collect) for _ in range(REPEATS))
        print(f"left join count {label}, {ROWS} right rows: counted {fast * 1e3:.1f} ms, through the join "
              f"{reference * 1e3:.1f} ms; counted/join {fast / reference:.2f}")


if __name__ == "__main__":
    main()
