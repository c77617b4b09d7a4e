"""Group-bys whose keys are mostly distinct: rows are scattered into hash partitions while they stream and
each partition is aggregated once at the end (the vectorised partition strategy). Results against a plain
Python group-by, with one and several workers."""

import random

import pytest

from tarvik import DataFrame, Series, _tarvik, col, concat, effective_workers, set_workers
from test_group_by import (EDGE_GROUPS, SPREAD_AGGS, assert_matches_model, close_or_nan, edge_model, model_group_by,
                           road_taken)
from test_group_by_vec import AGGREGATES

# The aggregates whose kernels the partition strategy takes: count, sum, mean, std, var, min, max.
PARTITION_AGGREGATES = [a for a in AGGREGATES
                        if a[0] in ("count_n", "sum_n", "sum_v", "mean_n", "std_v", "var_n", "min_n", "max_v")]
ROWS = 300_000
WIDE = 10**9  # far past the dense key range


@pytest.fixture(params=[1, 8], ids=["workers=1", "workers=8"])
def workers(request):
    before = effective_workers()
    set_workers(request.param)
    yield request.param
    set_workers(0 if before == effective_workers() else before)


def partitioned(run):
    """The run's result, which must come from the vectorised partition strategy."""
    result, roads = road_taken(run)
    assert roads == ["vec_partitioned"]
    return result


def check(plan, columns, keys, aggregates=PARTITION_AGGREGATES, want=None):
    result = partitioned(lambda: plan.group_by(keys).agg([make().alias(name) for name, make, _ in aggregates])
                         .collect().to_dict())
    # Groups come partition by partition, not in first-appearance order: compare sorted.
    assert_matches_model(result, columns, keys, aggregates, workers=None, want=want)
    return result


def distinct_columns(rows, seed):
    rng = random.Random(seed)

    def maybe(value, rate=0.05):
        return None if rng.random() < rate else value

    return {
        "k": [maybe(rng.randrange(-WIDE, WIDE), 0.01) for _ in range(rows)],
        "n": [maybe(rng.randrange(-(2**40), 2**40) if rng.random() < 0.1 else rng.randrange(-100, 100))
              for _ in range(rows)],
        "v": [maybe(rng.uniform(-1e6, 1e6)) for _ in range(rows)],
    }


@pytest.fixture(scope="module")
def wide_keys():
    """300,000 rows of one Int key spanning far more than the dense range, mostly distinct, and the
    model's groups (computed once for both worker counts)."""
    columns = distinct_columns(ROWS, seed=3)
    # One group whose three rows lie far apart, in different workers' runs of morsels.
    for row, value in zip((10, ROWS // 2, ROWS - 10), (1e9 + 1, 1e9 + 2, 1e9 + 3)):
        columns["k"][row] = -WIDE - 1
        columns["v"][row] = value
    frame = DataFrame([Series.int("k", columns["k"]), Series.int("n", columns["n"]), Series.float("v", columns["v"])])
    return frame, columns, model_group_by(columns, ["k"], PARTITION_AGGREGATES)


def test_wide_int_key_matches_the_model(workers, wide_keys):
    frame, columns, want = wide_keys
    result = check(frame.lazy(), columns, ["k"], want=list(want))
    assert result["std_v"][result["k"].index(-WIDE - 1)] == 1.0


@pytest.fixture(scope="module")
def text_and_int_keys():
    """Two keys, one of them text: short strings held as 8-byte words, longer ones as views, some null;
    and the model's groups."""
    rows = ROWS // 5
    rng = random.Random(11)
    columns = distinct_columns(rows, seed=7)
    columns["i"] = [rng.randrange(0, 4) for _ in range(rows)]
    columns["s"] = [None if i % 97 == 5 else (f"s{i % 50000}" if i % 3 else f"a text key past twelve bytes {i}")
                    for i in range(rows)]
    frame = DataFrame([Series.string("s", columns["s"]), Series.int("i", columns["i"]), Series.int("n", columns["n"]),
                       Series.float("v", columns["v"])])
    return frame, columns, model_group_by(columns, ["s", "i"], PARTITION_AGGREGATES)


def test_text_and_int_keys_match_the_model(workers, text_and_int_keys):
    frame, columns, want = text_and_int_keys
    check(frame.lazy(), columns, ["s", "i"], want=list(want))


@pytest.fixture(scope="module")
def late_nulls():
    """Keys and values without a null in the first blocks and with some in the last, and the model's
    groups."""
    rows = ROWS // 2
    columns = distinct_columns(rows, seed=5)
    columns["s"] = [None if i % 89 == 3 else f"late null text key {i % 60000}" for i in range(rows)]
    clean = rows * 2 // 3
    for name, filler in (("k", 7), ("n", 0), ("v", 0.5), ("s", "a filler key")):
        columns[name] = [filler if value is None and row < clean else value for row, value in enumerate(columns[name])]
    frame = DataFrame([Series.int("k", columns["k"]), Series.string("s", columns["s"]), Series.int("n", columns["n"]),
                       Series.float("v", columns["v"])])
    return frame, columns, model_group_by(columns, ["k", "s"], PARTITION_AGGREGATES)


def test_nulls_first_met_in_the_last_block(workers, late_nulls):
    """Each partition keeps its earlier rows valid when it meets its first null row."""
    frame, columns, want = late_nulls
    check(frame.lazy(), columns, ["k", "s"], want=list(want))


def test_dictionary_changing_between_parts(workers, tmp_path):
    """Two native tables with dictionaries of their own, read as one input: a text key's dictionary
    changes at the boundary and equal strings of both meet in one group."""
    parts = []
    columns = {"s": [], "n": []}
    for part in range(2):
        texts = [None if i % 101 == 7 else f"key number {(i * 7 + part * 3000) % 9000:05d} of a long text"
                 for i in range(6000)]
        numbers = [(i * 13) % 1000 - 500 for i in range(len(texts))]
        path = tmp_path / f"part{part}"
        DataFrame([Series.string("s", texts), Series.int("n", numbers)]).write_native(str(path))
        parts.append(DataFrame.read_native(str(path)).lazy())
        columns["s"] += texts
        columns["n"] += numbers
    aggregates = [a for a in PARTITION_AGGREGATES if a[0] in ("count_n", "sum_n", "mean_n", "var_n", "min_n")]
    check(concat(parts), columns, ["s"], aggregates)


def test_same_rows_for_one_and_several_workers():
    columns = distinct_columns(40_000, seed=9)
    frame = DataFrame([Series.int("k", columns["k"]), Series.int("n", columns["n"]), Series.float("v", columns["v"])])
    before = effective_workers()
    try:
        results = []
        for count in (1, 8):
            set_workers(count)
            results.append(partitioned(lambda: frame.lazy().group_by(["k"])
                                       .agg([col("n").sum().alias("s"), col("n").count().alias("c")])
                                       .collect().to_dict()))
    finally:
        set_workers(before)
    # Partition order is a function of the key alone, and groups within a partition keep arrival order.
    assert results[0] == results[1]


def test_spread_at_the_edges_of_the_float_range(workers):
    # The edge groups among 300,000 groups of one value each, keyed far apart.
    groups = EDGE_GROUPS + [[float(j % 5)] for j in range(ROWS)]
    order = list(range(len(groups)))
    random.Random(3).shuffle(order)
    keys, values = [], []
    for key in order:
        keys += [key * 1_000_003] * len(groups[key])
        values += groups[key]
    frame = DataFrame([Series.int("k", keys), Series.float("x", values)])
    names = ["var", "std"]
    result = partitioned(lambda: frame.lazy().group_by("k").agg([SPREAD_AGGS[n]().alias(n) for n in names])
                         .collect().to_dict())
    checked = 0
    for row, key in enumerate(result["k"]):
        if key // 1_000_003 < len(EDGE_GROUPS):
            checked += 1
            for name in names:
                want = edge_model(name, groups[key // 1_000_003])
                assert close_or_nan(result[name][row], want), (key, name, result[name][row], want)
    assert checked == len(EDGE_GROUPS)


@pytest.mark.parametrize("workers", [1, 2], indirect=True, ids=["workers=1", "workers=2"])
@pytest.mark.parametrize("stored", [False, True], ids=["in_memory", "native_file"])
def test_order_free_aggregates_give_the_scattered_rows(workers, stored, tmp_path):
    """Counts, integer sums (which wrap) and integer minima and maxima over keys that recur are folded
    into each task's table first; a float mean in the same list keeps the rows scattered. Both give the
    same groups, in the same order, with the same values. (With more workers than two the tasks'
    tables would hold too large a share of the rows, and both lists are scattered.)"""
    rng = random.Random(17)
    rows = 300_000
    texts = [None if rng.random() < 0.01 else f"group {rng.randrange(30_000):06d}" for _ in range(rows)]
    numbers = [None if rng.random() < 0.05 else
               rng.choice([rng.randrange(-100, 100), 2**62 + rng.randrange(1000), -(2**62)]) for _ in range(rows)]
    frame = DataFrame([Series.string("s", texts), Series.int("n", numbers),
                       Series.float("v", [rng.uniform(-1, 1) for _ in range(rows)])])
    source = frame.lazy()
    if stored:
        frame.write_native(str(tmp_path / "t"))
        # A filter that keeps every row has the group count estimated from sampled rows: a plain key
        # whose stored dictionary tells its groups would take them to the compact road.
        source = DataFrame.read_native(str(tmp_path / "t")).lazy().filter(col("v") <= 1.0)
    order_free = [col("n").count().alias("c"), col("n").sum().alias("sum"), col("n").min().alias("lo"),
                  col("n").max().alias("hi")]
    folded = partitioned(lambda: source.group_by("s").agg(order_free).collect().to_dict())
    scattered = partitioned(lambda: source.group_by("s").agg(order_free + [col("v").mean().alias("m")])
                            .collect().to_dict())
    assert folded == {name: scattered[name] for name in folded}
    assert len(folded["s"]) == len(set(texts))


def test_merge_charges_the_partitions_columns_beside_the_scattered_rows(workers):
    """The scattered rows stay charged until the partitions are joined, and each partition's columns
    are charged beside them as they are made: the peak holds both, and the charge is returned."""
    rows = 200_000
    rng = random.Random(24)
    keys = rng.sample(range(2**62), rows)  # distinct and wide: no column packs below 62 bits a row
    frame = DataFrame([Series.int("k", keys), Series.int("v", [rng.randrange(2**62) for _ in range(rows)])])
    _tarvik._charged_peak()
    result = partitioned(lambda: frame.lazy().group_by("k").agg([col("v").sum().alias("s")]).collect())
    assert result.shape[0] == rows
    # A row's hash, its key and value, each with a validity byte; their charge moves in steps of an
    # eighth.
    scattered = rows * (8 + 9 + 9)
    assert _tarvik._charged_peak() >= scattered * 7 // 8 + rows * 2 * 62 // 8
    assert _tarvik._charged_bytes() == 0
