"""collect() assembles the workers' chunks in source order: filtered frames of sizes around the block
boundary and a large one (assembled one column per task on several workers) against Python filtering."""

import random

import pytest

from tarvik import col, effective_workers, set_workers
from test_collect import make_frame

SIZES = [0, 2047, 2048, 2049, 300_000]
WORDS = ["", "a", "ab", "abcdefgh", "abcdefghi", "a string past twelve bytes", "zz"]


def make_columns(rows, seed):
    """One column per kind, nulls in each, temporal values as the integers collect() returns; `i` is
    rarely null, so a filter on it can keep most rows."""
    rng = random.Random(seed)

    def maybe(value, share=0.1):
        return None if rng.random() < share else value

    return {
        "i": [maybe(rng.randrange(-100, 100), 0.01) for _ in range(rows)],
        "f": [maybe(rng.uniform(-5, 5)) for _ in range(rows)],
        "s": [maybe(rng.choice(WORDS)) for _ in range(rows)],
        "b": [maybe(rng.random() < 0.5) for _ in range(rows)],
        "d": [maybe(rng.randrange(19000, 19100)) for _ in range(rows)],
        "ts": [maybe(rng.randrange(0, 10**6) * 10**9) for _ in range(rows)],
        "t": [maybe(rng.randrange(0, 24 * 3600) * 10**9) for _ in range(rows)],
    }


_FRAMES = {}
_FILTERED = {}


def frame_for(rows):
    if rows not in _FRAMES:
        columns = make_columns(rows, seed=rows)
        _FRAMES[rows] = (columns, make_frame(columns))
    return _FRAMES[rows]


# (name, predicate, the same test on a row): one keeps nearly every row, one about half, one few.
PREDICATES = [
    ("i not below -100", col("i") >= -100, lambda r: r["i"] is not None),
    ("i above 0", col("i") > 0, lambda r: r["i"] is not None and r["i"] > 0),
    ("s equals ab", col("s") == "ab", lambda r: r["s"] == "ab"),
]


@pytest.fixture(params=[1, 2, 8], ids=lambda w: f"workers={w}")
def workers(request):
    before = effective_workers()
    set_workers(request.param)
    yield request.param
    set_workers(0 if before == effective_workers() else before)


# At 300,000 rows the first filter's result is large enough to be assembled one column per task on
# 8 workers; the second's (about half the rows) is assembled column after column.
CASES = [(rows, *p) for rows in SIZES for p in PREDICATES if rows < 300_000 or p is not PREDICATES[2]]


@pytest.mark.parametrize("rows,name,predicate,keeps", CASES, ids=[f"{c[0]} rows, {c[1]}" for c in CASES])
def test_filtered_collect_equals_python_filtering(workers, rows, name, predicate, keeps):
    columns, frame = frame_for(rows)
    names = list(columns)
    if (rows, name) not in _FILTERED:  # the same for every worker count
        kept = [r for r in (dict(zip(names, values)) for values in zip(*columns.values())) if keeps(r)]
        _FILTERED[rows, name] = {column: [r[column] for r in kept] for column in names}
    want = _FILTERED[rows, name]
    got = frame.lazy().filter(predicate).collect().to_dict()
    assert list(got) == names
    for column in names:
        assert got[column] == want[column], column
