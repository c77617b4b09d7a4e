"""Keyed group-bys of at least 262,144 rows under a configured memory budget large enough for them: on
several workers the eager group-by takes its parallel routes (worker-parallel for one or two simple keys
with many values, its radix partitions grouped in row tables; partial groups merged by hash partition, row
tables bucketed by hash for text keys) and returns the rows one worker returns."""

import datetime as dt
import math
import random

import pytest

from tarvik import DataFrame, Series, _tarvik, col, corr, effective_workers, set_workers

ROWS = 262_144


@pytest.fixture
def budget():
    """A budget far above the inputs' groups, and one worker per core afterwards."""
    _tarvik._set_memory_budget(1 << 40)
    yield
    _tarvik._set_memory_budget(0)
    set_workers(0)


def rows_of(result):
    # NaN (a correlation over a constant column) compared by its text.
    same = lambda value: "nan" if isinstance(value, float) and math.isnan(value) else value
    return sorted((tuple(map(same, row)) for row in zip(*result.values())), key=repr)


def collect_on(plan, workers):
    set_workers(workers)
    assert effective_workers() == workers
    return rows_of(plan.collect().to_dict())


SHAPES = {
    "one Int key, many values": (["a"], 100_000),
    "two keys, few values": (["a", "b"], 40),
    "text key": (["s"], 3_000),
    "three keys with corr": (["a", "b", "s"], 30),
}


@pytest.mark.parametrize("shape", SHAPES, ids=list(SHAPES))
def test_eight_workers_give_the_rows_of_one(budget, shape):
    keys, spread = SHAPES[shape]
    rng = random.Random(78)
    frame = DataFrame([
        Series.int("a", [rng.randrange(spread) if rng.random() > 0.01 else None for _ in range(ROWS)]),
        Series.int("b", [rng.randrange(5) for _ in range(ROWS)]),
        Series.string("s", [f"key {rng.randrange(spread)}" for _ in range(ROWS)]),
        Series.int("v", [rng.randrange(-100, 100) if rng.random() > 0.1 else None for _ in range(ROWS)]),
    ])
    aggs = [col("v").sum().alias("sum"), col("v").count().alias("count"), col("v").min().alias("min"),
            col("v").first().alias("first"), col("v").last().alias("last"), col("v").median().alias("median"),
            col("v").n_unique().alias("distinct")]
    if "corr" in shape:
        aggs.append(corr(col("v"), col("b")).alias("corr"))
    plan = frame.lazy().group_by(keys).agg(aggs)
    one = collect_on(plan, 1)
    assert collect_on(plan, 8) == one


def test_float_and_bool_keys_over_every_input_kind(budget):
    # A Float key with NaN, -0.0 and nulls beside an Int key of many values, and a Bool key beside it:
    # the worker-parallel route, whose row tables store the keys and hold Float, Bool and Date states.
    rng = random.Random(117)
    pick = lambda values: [rng.choice(values) for _ in range(ROWS)]
    frame = DataFrame([
        Series.int("a", [rng.randrange(20_000) for _ in range(ROWS)]),
        Series.float("f", pick([0.0, -0.0, math.nan, 1.5, -2.25, None])),
        Series.bool("t", pick([True, False, None])),
        Series.float("x", pick([0.5, 2.0, -8.25, None])),
        Series.date("d", pick([dt.date(2024, 1, 1), dt.date(1999, 12, 31), None])),
    ])
    aggs = [col("x").sum().alias("sum"), col("x").mean().alias("mean"), col("x").max().alias("max"),
            col("t").count().alias("count"), col("t").first().alias("first"), col("d").min().alias("min"),
            col("d").last().alias("last"), col("x").n_unique().alias("distinct")]
    for keys in (["f", "a"], ["a", "t"]):
        plan = frame.lazy().group_by(keys).agg(aggs)
        one = collect_on(plan, 1)
        assert collect_on(plan, 8) == one, keys


def test_std_merges_across_workers(budget):
    # Key 0 holds three values that land in the first, the middle and the last worker's rows.
    keys = [1 + i % 1000 for i in range(ROWS)]
    values = [float(i % 100) for i in range(ROWS)]
    for row, value in ((0, 1e9 + 1), (ROWS // 2, 1e9 + 2), (ROWS - 1, 1e9 + 3)):
        keys[row] = 0
        values[row] = value
    frame = DataFrame([Series.int("k", keys), Series.float("x", values)])
    plan = frame.lazy().group_by("k").agg([col("x").std().alias("std")])
    for workers in (1, 8):
        set_workers(workers)
        result = plan.collect().to_dict()
        stds = dict(zip(result["k"], result["std"]))
        assert stds[0] == 1.0, workers
