"""Parallel inner and left joins of in-memory frames large enough to run in parallel, against a plain-Python
model: a row limit right above the join keeps the first pairs of the row-limited join (left rows ascending,
the right rows of one left row descending) on Int and long Str keys with nulls and duplicates, on two and
four workers; the progress counter counts every pair the join produced up to the probe range where it
reached the limit, and a short head of a large join probes no range past that one."""

import random
from collections import defaultdict

import pytest

from tarvik import DataFrame, QueryCtx, Series, effective_workers, set_workers

LONG = "a key text longer than twelve bytes, so never a short string "
LEFT_ROWS = 50_000
RIGHT_ROWS = 20_000


@pytest.fixture(params=[2, 4], ids=["workers=2", "workers=4"])
def parallel_workers(request):
    before = effective_workers()
    set_workers(request.param)
    yield request.param
    set_workers(before)


def make_sides(key, seed):
    """Left and right columns with a row id each; keys repeat on both sides, one in ten is null."""
    rng = random.Random(seed)

    def keys(rows):
        values = [None if rng.random() < 0.1 else rng.randrange(30_000) for _ in range(rows)]
        if key == "str":
            values = [None if v is None else f"{LONG}{v}" for v in values]
        return values

    left = {"li": list(range(LEFT_ROWS)), "k": keys(LEFT_ROWS)}
    right = {"ri": list(range(RIGHT_ROWS)), "k": keys(RIGHT_ROWS)}
    return left, right


def frame(columns):
    return DataFrame([Series.string(n, v) if n == "k" and any(isinstance(x, str) for x in v) else Series.int(n, v)
                      for n, v in columns.items()])


def model_pairs(left, right, kind):
    """(left id, right id or None) in the row-limited join's order."""
    by_key = defaultdict(list)
    for ri, k in zip(right["ri"], right["k"]):
        if k is not None:
            by_key[k].append(ri)
    pairs = []
    for li, k in zip(left["li"], left["k"]):
        found = by_key.get(k, []) if k is not None else []
        pairs += [(li, ri) for ri in reversed(found)]
        if kind == "left" and not found:
            pairs.append((li, None))
    return pairs


@pytest.mark.parametrize("key", ["int", "str"])
@pytest.mark.parametrize("kind", ["inner", "left"])
def test_head_of_a_parallel_join_keeps_the_first_pairs(parallel_workers, key, kind):
    left, right = make_sides(key, seed=len(key) + len(kind))
    expected = model_pairs(left, right, kind)
    joined = getattr(frame(left).lazy(), f"{kind}_join")(frame(right).lazy(), [("k", "k")])
    for n in [0, 1, 10, 1000, len(expected) - 1, len(expected), len(expected) + 5]:
        got = joined.head(n).collect().to_dict()
        assert list(got) == ["li", "k", "ri"]
        assert list(zip(got["li"], got["ri"])) == expected[:n], n


def test_progress_counts_every_pair_of_a_limited_join(parallel_workers):
    # 100 left rows and 10 right rows of one key make 1,000 pairs; the filler rows make the join parallel.
    left = {"li": list(range(LEFT_ROWS)), "k": [1] * 100 + [2] * (LEFT_ROWS - 100)}
    right = {"ri": list(range(RIGHT_ROWS)), "k": [1] * 10 + [3] * (RIGHT_ROWS - 10)}
    ctx = QueryCtx()
    got = frame(left).lazy().inner_join(frame(right).lazy(), [("k", "k")]).head(10).collect(ctx)
    assert got.to_dict()["li"] == [0] * 10
    assert got.to_dict()["ri"] == list(range(9, -1, -1))
    assert ctx.progress()[4] >= 1000


# The probe runs over ranges of 65,536 left rows.
RANGE = 65_536


@pytest.mark.parametrize("key", ["int", "short str", "long str", "two keys"])
@pytest.mark.parametrize("kind", ["inner", "left"])
def test_head_of_a_large_join_ends_its_probe_early(parallel_workers, key, kind):
    # 300,000 left rows whose first 140,000 keys find no right row; right keys below 1,000 come twice.
    rows, dead, right_rows = 300_000, 140_000, 6_000
    ints = [-1 - r % 5 if r < dead else r % 5_000 for r in range(rows)]
    right_ints = [r % 5_000 for r in range(right_rows)]
    text = {"short str": "s{}", "long str": LONG + "{}"}.get(key)
    as_key = (lambda values: [text.format(v) for v in values]) if text else (lambda values: values)
    left = {"li": list(range(rows)), "k": as_key(ints)}
    right = {"ri": list(range(right_rows)), "k": as_key(right_ints)}
    pairs = [("k", "k")]
    if key == "two keys":
        # k2 follows k, so the pairs are those of k alone.
        left["k2"] = [v % 3 for v in ints]
        right["k2"] = [v % 3 for v in right_ints]
        pairs.append(("k2", "k2"))
    expected = model_pairs(left, right, kind)
    joined = getattr(frame(left).lazy(), f"{kind}_join")(frame(right).lazy(), pairs)
    for n in [10, 70_000]:
        ctx = QueryCtx()
        got = joined.head(n).collect(ctx).to_dict()
        assert list(zip(got["li"], got["ri"])) == expected[:n], n
        # The pairs of every range up to the one holding pair n: the count the probe adds to the
        # progress, beside the input and output rows the pipeline counts.
        last_range = expected[n - 1][0] // RANGE
        answered = sum(1 for li, _ in expected if li // RANGE <= last_range)
        assert answered < len(expected)
        assert answered <= ctx.progress()[4] <= rows + right_rows + answered + n, n


def multiset(rows):
    return sorted(rows, key=lambda row: [(v is not None, v if v is not None else "") for v in map(str, row)])


@pytest.mark.parametrize("count", [1, 2, 3, 8, 64])
@pytest.mark.parametrize("kind", ["inner", "left"])
def test_parallel_joins_on_long_str_keys_match_the_model(count, kind):
    # Long Str keys take neither the word nor the view form: the wide partitioned join.
    left, right = make_sides("str", seed=count)
    right["v"] = [ri * 3 for ri in right["ri"]]
    expected = [(li, k, ri, v) for (li, ri) in model_pairs(left, right, kind)
                for k in [left["k"][li]]
                for v in [None if ri is None else right["v"][ri]]]
    before = effective_workers()
    set_workers(count)
    try:
        got = getattr(frame(left).lazy(), f"{kind}_join")(frame(right).lazy(), [("k", "k")]).collect().to_dict()
    finally:
        set_workers(before)
    assert list(got) == ["li", "k", "ri", "v"]
    assert multiset(zip(*got.values())) == multiset(expected)
