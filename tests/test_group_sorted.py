"""Group-bys over frames sorted by their single key run on the sorted sink: the rows equal those of
the same group-by over the rows shuffled (another sink) sorted by key, on one worker and several,
with groups that cross morsel and task boundaries; keys whose order flags lie fail instead of
splitting groups."""

import datetime as dt
import math
import random
import struct

import pytest

from tarvik import DataFrame, Series, col, corr, effective_workers, scan_native, set_workers
from tarvik._tarvik import ComputeError

from native_files import read_manifest, write_table
from test_group_by import road_taken as roads_of

BLOCK = 2048
EPOCH = dt.date(1970, 1, 1)


def key_series(kind, codes):
    """A key column of the kind whose values ascend with the codes."""
    if kind == "int":
        return Series.int("k", [c * 3 - 700 for c in codes])
    if kind == "date":
        return Series.date("k", [EPOCH + dt.timedelta(days=c) for c in codes])
    if kind == "timestamp":
        return Series.timestamp("k", [dt.datetime(2020, 1, 1) + dt.timedelta(seconds=c) for c in codes])
    if kind == "time":
        return Series.time("k", [c * 10**9 for c in codes])
    # Short strings whose byte order is their code order.
    return Series.string("k", [f"k{c:05d}" for c in codes])


def value_columns(rows, seed):
    rng = random.Random(seed)

    def maybe(value):
        return None if rng.random() < 0.1 else value

    return {
        "n": [maybe(rng.randrange(-1000, 1000)) for _ in range(rows)],
        "x": [maybe(rng.uniform(-50, 50)) for _ in range(rows)],
        "y": [maybe(float(rng.randrange(-20, 20))) for _ in range(rows)],
    }


def frame_from(kind, codes, values, order):
    keys = key_series(kind, [codes[i] for i in order])
    return DataFrame([keys,
                      Series.int("n", [values["n"][i] for i in order]),
                      Series.float("x", [values["x"][i] for i in order]),
                      Series.float("y", [values["y"][i] for i in order])])


AGGS = [
    lambda: col("n").count().alias("count"),
    lambda: col("n").sum().alias("sum_n"),
    lambda: col("x").sum().alias("sum_x"),
    lambda: col("n").mean().alias("mean_n"),
    lambda: col("x").std().alias("std_x"),
    lambda: col("n").min().alias("min_n"),
    lambda: col("x").max().alias("max_x"),
    lambda: corr(col("x"), col("y")).alias("corr"),
]


def same_column(got, want):
    assert len(got) == len(want)
    for a, b in zip(got, want):
        if a is None or b is None:
            assert a is None and b is None
        elif isinstance(a, float):
            assert math.isclose(a, b, rel_tol=1e-9, abs_tol=1e-9) or (math.isnan(a) and math.isnan(b))
        else:
            assert a == b


# Group lengths: runs that cross morsels, a group longer than a task's share, single-row groups.
def group_codes(rows, seed):
    rng = random.Random(seed)
    codes, code = [], 0
    while len(codes) < rows:
        length = rng.choice([1, 1, 2, 5, 300, 2500, 9000])
        codes.extend([code] * length)
        code += rng.randrange(1, 3)
    return codes[:rows]


@pytest.mark.parametrize("kind", ["int", "date", "timestamp", "time", "str"])
def test_sorted_key_rows_equal_another_sinks_sorted_by_key(workers, kind):
    rows = 12 * BLOCK + 77
    codes = group_codes(rows, seed=len(kind))
    values = value_columns(rows, seed=3)
    ordered = frame_from(kind, codes, values, range(rows))
    shuffled_order = list(range(rows))
    random.Random(9).shuffle(shuffled_order)
    shuffled = frame_from(kind, codes, values, shuffled_order)

    def run(frame, extra=()):
        return frame.lazy().group_by("k").agg([make() for make in AGGS] + list(extra)).collect().to_dict()

    got, roads = roads_of(lambda: run(ordered))
    assert roads == ["sorted"]
    # A distinct count sends the shuffled rows to the hash sink.
    want, roads = roads_of(lambda: run(shuffled, [col("x").n_unique().alias("distinct")]))
    assert roads == ["hash"]
    order = sorted(range(len(want["k"])), key=lambda i: want["k"][i])
    # The sorted sink gives its groups in key order.
    assert got["k"] == [want["k"][i] for i in order]
    for name in got:
        same_column(got[name], [want[name][i] for i in order])
    assert sum(got["count"]) == sum(v is not None for v in values["n"])


def test_one_worker_and_many_give_the_same_columns():
    rows = 20 * BLOCK
    codes = [i // 1500 for i in range(rows)]
    values = value_columns(rows, seed=4)
    frame = frame_from("int", codes, values, range(rows))
    plan = frame.lazy().group_by("k").agg([col("n").sum(), col("x").mean().alias("m"), col("n").count().alias("c")])
    results = []
    before = effective_workers()
    try:
        for count in (1, 3, 8):
            set_workers(count)
            results.append(plan.collect().to_dict())
    finally:
        set_workers(before)
    assert results[0]["k"] == results[1]["k"] == results[2]["k"]
    assert results[0]["n"] == results[1]["n"] == results[2]["n"]
    assert results[0]["c"] == results[1]["c"] == results[2]["c"]
    same_column(results[1]["m"], results[0]["m"])
    same_column(results[2]["m"], results[0]["m"])


def test_a_group_spread_over_every_task_is_one_row(workers):
    # Keys 1 and 9 at the ends, key 5 in every morsel between: the middle tasks hold only key 5.
    keys = [1] * 10 + [5] * (8 * BLOCK) + [9] * 10
    values = list(range(len(keys)))
    frame = DataFrame([Series.int("k", keys), Series.int("v", values)])
    got, roads = roads_of(lambda: frame.lazy().group_by("k").agg(
        [col("v").sum().alias("s"), col("v").min().alias("lo"), col("v").max().alias("hi"),
         col("v").count().alias("c")]).collect().to_dict())
    assert roads == ["sorted"]
    middle = values[10:-10]
    assert got == {"k": [1, 5, 9], "s": [sum(values[:10]), sum(middle), sum(values[-10:])],
                   "lo": [0, middle[0], values[-10]], "hi": [9, middle[-1], values[-1]], "c": [10, len(middle), 10]}


def test_std_keeps_its_digits_far_from_zero_and_all_null_groups_are_null(workers):
    keys = [1, 1, 1, 2, 2, 3]
    x = [1e9 + 1, 1e9 + 2, 1e9 + 3, None, None, 4.0]
    frame = DataFrame([Series.int("k", keys), Series.float("x", x)])
    got, roads = roads_of(lambda: frame.lazy().group_by("k").agg(
        [col("x").std().alias("std"), col("x").mean().alias("mean"), col("x").min().alias("min"),
         col("x").sum().alias("sum"), col("x").count().alias("count")]).collect().to_dict())
    assert roads == ["sorted"]
    assert got == {"k": [1, 2, 3], "std": [1.0, None, None], "mean": [1e9 + 2, None, 4.0],
                   "min": [1e9 + 1, None, 4.0], "sum": [3e9 + 6, 0.0, 4.0], "count": [3, 0, 1]}


def test_an_empty_or_filtered_out_input_gives_empty_columns(workers):
    frame = DataFrame([Series.int("k", [1, 2, 3]), Series.float("x", [1.0, 2.0, 3.0])])
    got = frame.lazy().filter(col("x") > 5.0).group_by("k").agg([col("x").sum()]).collect().to_dict()
    assert got == {"k": [], "x": []}


# --- Order flags that lie ------------------------------------------------------------------------

SORTED_WITH_STATS = 0x11


def claim_sorted(directory, column, claims):
    """Marks each record of `column` sorted with the given (minimum, maximum) statistics."""
    (_, file, blocks, _) = read_manifest(directory)[column]
    path = directory / file
    data = bytearray(path.read_bytes())
    for (offset, _), (low, high) in zip(blocks, claims):
        data[offset + 2] |= SORTED_WITH_STATS
        struct.pack_into("<qq", data, offset + 40, low, high)
    path.write_bytes(bytes(data))


def lying_table(tmp_path, keys, claims):
    directory = tmp_path / "t"
    write_table(directory, {"k": ("int", keys), "v": ("int", list(range(len(keys))))})
    claim_sorted(directory, 0, claims)
    return scan_native(str(directory))


@pytest.mark.parametrize("keys,claims", [
    # Within one block: 1, 1, 2, then 1 again.
    ([1, 1, 2, 2, 1, 1, 3] + [3] * (BLOCK - 7) + [4] * BLOCK, [(1, 3), (4, 4)]),
    # Across blocks: the second block says it starts at 10 but starts at 5.
    ([0] * (BLOCK - 1) + [10] + [5] * 10 + [20] * (BLOCK - 10), [(0, 10), (10, 20)]),
], ids=["within a block", "across blocks"])
def test_a_table_whose_flags_claim_an_order_it_lacks_fails(tmp_path, workers, keys, claims):
    lf = lying_table(tmp_path, keys, claims)
    with pytest.raises(ComputeError, match="data claims sorted order it does not have"):
        lf.group_by("k").agg([col("v").sum()]).collect()


def test_a_table_whose_flags_tell_the_truth_takes_the_sorted_road(tmp_path, workers):
    keys = [i // 100 for i in range(3 * BLOCK)]
    lf = lying_table(tmp_path, keys, [(keys[s], keys[min(s + BLOCK, len(keys)) - 1]) for s in range(0, len(keys), BLOCK)])
    got, roads = roads_of(lambda: lf.group_by("k").agg([col("v").count().alias("c")]).collect().to_dict())
    assert roads == ["sorted"]
    assert got == {"k": sorted(set(keys)), "c": [keys.count(k) for k in sorted(set(keys))]}
