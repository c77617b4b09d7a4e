"""head(10) of a large inner and left join against the whole join, in the same run: the row-limited join ends
its probe with the first range of left rows that holds the ten pairs and gathers those rows alone, where the
whole join probes and gathers every left row. Ten million left rows of seven columns (four Int, two Str, one
Float) joined on one Int key with ten thousand right rows of five columns, nine in ten left keys matching, as
in the usual join benchmark's medium question; on 8 and 2 workers. Prints medians and whole/head.

BENCH_JOIN_HEAD_ROWS overrides the left row count (right: a thousandth of it)."""

import os
import random
import statistics
import time

from tarvik import DataFrame, Series, effective_workers, set_workers

ROWS = int(os.environ.get("BENCH_JOIN_HEAD_ROWS", 10_000_000))
HEAD_REPEATS = 7
WHOLE_REPEATS = 3


def timed(function):
    start = time.perf_counter()
    function()
    return time.perf_counter() - start


def frames():
    rng = random.Random(7)
    right_rows = max(ROWS // 1000, 10)
    # Left keys over a ninth more values than the right side has, so that about nine in ten match.
    span = right_rows + right_rows // 9
    key = [rng.randrange(span) for _ in range(ROWS)]
    left = DataFrame([
        Series.int("id1", [rng.randrange(1, 101) for _ in range(ROWS)]),
        Series.int("id2", key),
        Series.int("id3", [rng.randrange(ROWS // 10) for _ in range(ROWS)]),
        Series.string("id4", [f"id{k % 100}" for k in key]),
        Series.string("id5", [f"id{k}" for k in key]),
        Series.int("id6", [rng.randrange(1_000_000) for _ in range(ROWS)]),
        Series.float("v1", [rng.random() * 100 for _ in range(ROWS)]),
    ])
    del key
    right_keys = list(range(right_rows))
    rng.shuffle(right_keys)
    right = DataFrame([
        Series.int("id1", [k % 10 for k in right_keys]),
        Series.int("id2", right_keys),
        Series.string("id4", [f"id{k % 10}" for k in right_keys]),
        Series.string("id5", [f"id{k}" for k in right_keys]),
        Series.float("v2", [rng.random() * 100 for _ in right_keys]),
    ])
    return left.lazy(), right.lazy()


def main():
    left, right = frames()
    before = effective_workers()
    try:
        for workers in (8, 2):
            set_workers(workers)
            for kind in ("inner", "left"):
                joined = getattr(left, f"{kind}_join")(right, [("id2", "id2")])
                head = statistics.median(timed(joined.head(10).collect) for _ in range(HEAD_REPEATS))
                whole = statistics.median(timed(joined.collect) for _ in range(WHOLE_REPEATS))
                print(f"join head {kind}, {ROWS} x {max(ROWS // 1000, 10)} rows, {workers} workers: head(10) "
                      f"{head * 1e3:.1f} ms, whole join {whole * 1e3:.1f} ms; whole/head {whole / head:.1f}")
    finally:
        set_workers(before)


if __name__ == "__main__":
    main()
