"""Group-bys whose every aggregate has a vectorised kernel (count, sum, mean, std, var, min, max, first,
last, corr) against a plain Python group-by and pyarrow, with one and several workers, over keys of every
kind, dictionary-coded text keys whose dictionary changes between batches, and group counts on both sides
of the merge's partition boundary."""

import math
import statistics

import pytest

from tarvik import DataFrame, Series, _tarvik, col, concat, corr, lit
from test_group_by import (ROWS, assert_matches_model, correlation, frame_of, present, random_columns, road_taken,
                           same_value, variance, workers)  # noqa: F401  (workers is a fixture)


def kept(values, pick):
    values = present(values)
    return pick(values) if values else None


def text_order(s):
    return s.encode()


AGGREGATES = [
    ("count_n", lambda: col("n").count(), lambda g: len(present(g["n"]))),
    ("sum_n", lambda: col("n").sum(), lambda g: sum(present(g["n"]))),
    ("sum_v", lambda: col("v").sum(), lambda g: sum(present(g["v"]))),
    ("mean_n", lambda: col("n").mean(), lambda g: kept(g["n"], lambda xs: sum(xs) / len(xs))),
    ("std_v", lambda: col("v").std(), lambda g: None if variance(present(g["v"])) is None else math.sqrt(variance(present(g["v"])))),
    ("var_n", lambda: col("n").var(), lambda g: variance(present(g["n"]))),
    ("min_n", lambda: col("n").min(), lambda g: kept(g["n"], min)),
    ("max_v", lambda: col("v").max(), lambda g: max([x for x in present(g["v"]) if not math.isnan(x)], default=None)),
    ("min_s", lambda: col("s").min(), lambda g: kept(g["s"], lambda xs: min(xs, key=text_order))),
    ("max_s", lambda: col("s").max(), lambda g: kept(g["s"], lambda xs: max(xs, key=text_order))),
    ("first_s", lambda: col("s").first(), lambda g: kept(g["s"], lambda xs: xs[0])),
    ("last_s", lambda: col("s").last(), lambda g: kept(g["s"], lambda xs: xs[-1])),
    ("first_f", lambda: col("f").first(), lambda g: kept(g["f"], lambda xs: xs[0])),
    ("last_b", lambda: col("b").last(), lambda g: kept(g["b"], lambda xs: xs[-1])),
    ("first_d", lambda: col("d").first(), lambda g: kept(g["d"], lambda xs: xs[0])),
    ("corr_vw", lambda: corr(col("v"), col("w")),
     lambda g: correlation([(x, y) for x, y in zip(g["v"], g["w"]) if x is not None and y is not None])),
]


def vectorised(run):
    """The run's result, which must come from the compact vectorised table."""
    result, roads = road_taken(run)
    assert roads == ["vec_compact"]
    return result


def check(plan, columns, keys, workers, aggregates=AGGREGATES):
    result = vectorised(lambda: plan.group_by(keys).agg([make().alias(name) for name, make, _ in aggregates])
                        .collect().to_dict())
    assert_matches_model(result, columns, keys, aggregates, workers)


KEY_SETS = [["i"], ["d"], ["f"], ["s"], ["b"], ["ts", "t"], ["s", "i"], ["s", "b", "s2"]]


@pytest.mark.parametrize("keys", KEY_SETS, ids=["+".join(k) for k in KEY_SETS])
def test_matches_the_model(workers, keys):
    columns = random_columns(ROWS, seed=len(keys) * 17 + len(keys[-1]))
    plan = frame_of(columns).lazy()
    if "s2" in keys:
        # A computed text key and text inputs whose strings live only in each batch's own buffers.
        plan = plan.with_columns([col("s").str_extract("(.*past.*)").alias("s2")])
        columns["s2"] = [s if s is not None and "past" in s else None for s in columns["s"]]
    check(plan, columns, keys, workers)


def test_dictionary_changing_between_batches(workers, tmp_path):
    """Two native tables, each with its own dictionary, read as one input: the key's dictionary changes
    at the boundary, and groups of equal strings from both dictionaries meet."""
    parts = []
    columns = {"s": [], "n": []}
    for part, words in enumerate([["a text longer than twelve bytes", "b", "", "c"],
                                  ["c", "another text past twelve bytes", "a text longer than twelve bytes"]]):
        texts = [None if i % 11 == 3 else words[(i * 7 + part) % len(words)] for i in range(3 * 2048 + 100)]
        numbers = [i % 97 - 40 for i in range(len(texts))]
        path = tmp_path / f"part{part}"
        DataFrame([Series.string("s", texts), Series.int("n", numbers)]).write_native(str(path))
        parts.append(DataFrame.read_native(str(path)).lazy())
        columns["s"] += texts
        columns["n"] += numbers
    aggregates = [a for a in AGGREGATES if a[0] in ("count_n", "sum_n", "mean_n", "var_n", "min_n")]
    check(concat(parts), columns, ["s"], workers, aggregates)


@pytest.mark.parametrize("keys", [["s"], ["s", "k"], ["s", "s2"]], ids=["s", "s+k", "s+s2"])
def test_block_dictionaries(workers, keys):
    """In-memory text columns of few strings per block, each block coded with its own dictionary over
    a word set that shifts from block to block: equal strings of different blocks meet in one group,
    nulls make their own group, and a small integer key rides along."""
    words = ["a", "ab", "", "a text longer than twelve bytes", "\u00e9t", "12345678", "123456789", "zz"]
    rows = 9 * 2048 + 77

    def text(i, shift):
        block = i // 2048
        return None if (i * 5 + block) % 17 == 3 else words[(block * shift + (i * 7) % 4) % len(words)]

    columns = {"s": [text(i, 3) for i in range(rows)], "s2": [text(i + 1000, 5) for i in range(rows)],
               "k": [None if i % 23 == 5 else i % 6 for i in range(rows)], "n": [i % 97 - 40 for i in range(rows)]}
    frame = DataFrame([Series.string("s", columns["s"]), Series.string("s2", columns["s2"]),
                       Series.int("k", columns["k"]), Series.int("n", columns["n"])])
    aggregates = [a for a in AGGREGATES if a[0] in ("count_n", "sum_n", "min_n")]
    check(frame.lazy(), columns, keys, workers, aggregates)


def test_row_group_dictionaries_of_two_keys(workers, tmp_path):
    """Two text keys read from Parquet, each row group coding them with its own dictionary over the
    strings in another order, and more combined codes than a batch has rows: the groups that one row
    group's codes found must not be taken for the next row group's same codes."""
    pq = pytest.importorskip("pyarrow.parquet")
    pa = pytest.importorskip("pyarrow")
    firsts = [f"first {i:02d}" for i in range(60)]
    seconds = [f"second {i:02d}" for i in range(60)]
    rows, row_group = 5 * 8192 + 77, 8192
    columns = {"a": [], "b": [], "n": []}
    for i in range(rows):
        shift = (i // row_group) * 7  # each row group meets the strings first in another order
        columns["a"].append(None if i % 29 == 4 else firsts[(i * 7 + shift) % 60])
        columns["b"].append(seconds[(i * 11 + 3 * shift) % 60])
        columns["n"].append(i % 89 - 30)
    path = tmp_path / "coded.parquet"
    pq.write_table(pa.table({"a": columns["a"], "b": columns["b"], "n": pa.array(columns["n"], pa.int64())}),
                   str(path), row_group_size=row_group, use_dictionary=True)
    aggregates = [a for a in AGGREGATES if a[0] in ("count_n", "sum_n", "min_n")]
    check(DataFrame.read_parquet(str(path)).lazy(), columns, ["a", "b"], workers, aggregates)


def test_offset_keys_whose_base_moves(workers, tmp_path):
    """An integer key stored as small offsets from a base that moves from block to block, so that
    equal offsets of two blocks stand for different values, beside a text key: groups found by one
    block's offsets must not be taken for the next block's."""
    rows = 6 * 2048 + 300
    columns = {"k": [(i // 2048 % 3) * 1000 + (i * 7) % 50 for i in range(rows)],
               "s": [None if i % 31 == 2 else ["x", "yy", "zzz"][(i // 5) % 3] for i in range(rows)],
               "n": [i % 71 - 20 for i in range(rows)]}
    path = tmp_path / "offsets"
    DataFrame([Series.int("k", columns["k"]), Series.string("s", columns["s"]),
               Series.int("n", columns["n"])]).write_native(str(path))
    aggregates = [a for a in AGGREGATES if a[0] in ("count_n", "sum_n")]
    check(DataFrame.read_native(str(path)).lazy(), columns, ["k", "s"], workers, aggregates)


def test_against_pyarrow(workers):
    pa = pytest.importorskip("pyarrow")
    columns = random_columns(ROWS, seed=5)
    result = (frame_of(columns).lazy().group_by(["i", "s"])
              .agg([col("n").count().alias("count"), col("n").sum().alias("sum"), col("n").min().alias("min"),
                    col("n").max().alias("max"), col("n").mean().alias("mean")]).collect().to_dict())
    table = pa.table({"i": columns["i"], "s": columns["s"], "n": pa.array(columns["n"], pa.int64())})
    arrow = (table.group_by(["i", "s"])
             .aggregate([("n", "count"), ("n", "sum"), ("n", "min"), ("n", "max"), ("n", "mean")]).to_pydict())
    got = sorted(zip(*result.values()), key=repr)
    want = sorted(zip(arrow["i"], arrow["s"], arrow["n_count"], [s or 0 for s in arrow["n_sum"]], arrow["n_min"],
                      arrow["n_max"], arrow["n_mean"]), key=repr)
    assert len(got) == len(want)
    for a, b in zip(got, want):
        assert all(same_value(x, y) for x, y in zip(a, b)), (a, b)


@pytest.mark.parametrize("groups", [65535, 65536])
def test_group_counts_around_one_merge_partition(workers, groups):
    keys = [(i * 7919) % groups for i in range(groups + 3000)]
    frame = DataFrame([Series.int("k", keys), Series.int("x", list(range(len(keys))))])
    result = vectorised(lambda: frame.lazy().group_by(["k"]).agg(
        [col("x").count().alias("n"), col("x").first().alias("first"), col("x").last().alias("last")])
        .collect().to_dict())
    assert len(result["k"]) == groups
    rows = {}
    for index, key in enumerate(keys):
        first, last, count = rows.get(key, (index, index, 0))
        rows[key] = (first, index, count + 1)
    for key, n, first, last in zip(result["k"], result["n"], result["first"], result["last"]):
        assert rows[key] == (first, last, n)


def test_std_of_large_values_across_workers(workers):
    values = [1e9 + 1] * 2048 + [1e9 + 2] * 2048 + [1e9 + 3] * 2048
    frame = DataFrame([Series.int("k", [1] * len(values)), Series.float("v", values)])
    got = vectorised(lambda: frame.lazy().group_by(["k"]).agg([col("v").std().alias("std"), col("v").var().alias("var")])
                     .collect().to_dict())
    assert math.isclose(got["std"][0], statistics.stdev(values), rel_tol=1e-5)
    assert math.isclose(got["var"][0], statistics.variance(values), rel_tol=1e-5)
    three = DataFrame([Series.int("k", [1, 1, 1]), Series.float("v", [1e9 + 1, 1e9 + 2, 1e9 + 3])])
    assert three.lazy().group_by(["k"]).agg([col("v").std().alias("s")]).collect().to_dict()["s"] == [1.0]


WIDE_KEY_AGGREGATES = [a for a in AGGREGATES
                       if a[0] in ("count_n", "sum_n", "sum_v", "mean_n", "std_v", "var_n", "min_n", "max_v")]


@pytest.mark.parametrize("buffer_rows", [0, 1000, 3000], ids=["one-pass", "every-batch", "every-second-batch"])
def test_wide_dense_key_range(workers, buffer_rows):
    """An Int key of 3,001 values spread over a range of 291,000 with nulls: several workers cut the range
    into slices, aggregate each task's buffered rows slice by slice (all at the end, or every batch or
    two, merging the slice tables at the finish) and still give every group once with the model's values."""
    rows = 6 * 2048 + 333
    base = random_columns(rows, seed=77)
    keys = [None if i % 13 == 5 else (i * 7919) % 3001 * 97 - 50_000 for i in range(rows)]
    columns = {"k": keys, "n": base["n"], "v": base["v"]}
    frame = DataFrame([Series.int("k", keys), Series.int("n", base["n"]), Series.float("v", base["v"])])
    previous = _tarvik._set_dense_slice_buffer_rows(buffer_rows)
    try:
        runs = _tarvik._dense_slice_runs()
        check(frame.lazy(), columns, ["k"], workers, WIDE_KEY_AGGREGATES)
        assert _tarvik._dense_slice_runs() - runs == (1 if workers > 1 else 0)
    finally:
        _tarvik._set_dense_slice_buffer_rows(previous)


def test_long_text_kept_values(workers):
    """Min, max, first and last over long strings made per batch, kept after their batches are gone."""
    texts = [f"{'x' * (i % 5)}a value long enough to live outside the view {i % 1009:05d}" for i in range(3 * 2048 + 77)]
    keys = [i % 13 for i in range(len(texts))]
    frame = DataFrame([Series.int("k", keys), Series.string("t", texts)])
    made = col("t").str_extract("(.*)")
    result = vectorised(lambda: frame.lazy().group_by(["k"])
                        .agg([made.min().alias("min"), made.max().alias("max"), made.first().alias("first"),
                              made.last().alias("last")]).collect().to_dict())
    groups = {}
    for key, text in zip(keys, texts):
        groups.setdefault(key, []).append(text)
    for key, low, high, first, last in zip(*result.values()):
        values = groups[key]
        assert (low, high, first, last) == (min(values), max(values), values[0], values[-1])


def test_short_text_keys_held_as_words(workers):
    """Keys of at most 8 bytes, stored as 8-byte words, some blocks with nulls."""
    texts = [None if i % 4099 == 7 else f"key-{(i * 31) % 97}" for i in range(3 * 2048 + 11)]
    numbers = [i % 13 for i in range(len(texts))]
    columns = {"s": texts, "n": numbers}
    frame = DataFrame([Series.string("s", texts), Series.int("n", numbers)])
    aggregates = [a for a in AGGREGATES if a[0] in ("count_n", "sum_n", "min_n")]
    check(frame.lazy(), columns, ["s"], workers, aggregates)


def test_unique_runs_on_the_vectorised_table(workers):
    """DataFrame.unique over several batches: the distinct rows, and per subset key the first present value
    of every other column, in row order across workers."""
    rows = 3 * 2048 + 301
    ints = [None if i % 17 == 0 else i % 7 for i in range(rows)]
    texts = [None if i % 23 == 0 else ["", "x", "a string longer than twelve bytes", "short"][(i * 5) % 4] for i in range(rows)]
    floats = [None if i % 5 == 0 else [0.5, -1.0, 2.25][i % 3] for i in range(rows)]
    flags = [None if i % 11 == 0 else i % 2 == 0 for i in range(rows)]
    frame = DataFrame([Series.int("a", ints), Series.string("b", texts), Series.float("c", floats),
                       Series.bool("d", flags)])
    every = list(zip(ints, texts, floats, flags))
    got = vectorised(lambda: frame.unique().to_dict())
    assert sorted(zip(*got.values()), key=repr) == sorted(set(every), key=repr)
    groups = {}
    for row in every:
        groups.setdefault((row[1], row[0]), []).append(row)
    firsts = {key: tuple(next((r[i] for r in group if r[i] is not None), None) for i in range(4))
              for key, group in groups.items()}
    got = vectorised(lambda: frame.unique(["b", "a"]).to_dict())
    assert list(got) == ["a", "b", "c", "d"]
    result = {(b, a): (a, b, c, d) for a, b, c, d in zip(*got.values())}
    assert result == firsts


# --- Medians and quantiles --------------------------------------------------------------------------

import random  # noqa: E402
import struct  # noqa: E402

ORDER_GROUPS = [
    [],                                             # every row null
    [7.5],                                          # one value
    [math.nan],                                     # one NaN
    [3.0, 1.0, 2.0],
    [4.0, 1.0, 3.0, 2.0],
    [math.nan, 1.0, 2.0],                           # a NaN sorts last
    [-math.nan, 1.0, 2.0],                          # a NaN with the sign bit first
    [-0.0, 0.0], [0.0, -0.0], [-0.0, 0.0, -0.0],
    [1e308, 1.7e308], [-2.0**1023, 2.0**1023],      # sums and differences past the float range
    [-math.inf, 1.0, math.inf], [math.inf, math.inf, 1.0],
    [float(v) for v in range(10, 0, -1)],
]
# Whole positions, the midpoint, other fractions and both ends.
QUANTILES = [0.0, 0.1, 0.25, 0.3, 0.5, 0.9, 0.95, 1.0]


def bits(value):
    return None if value is None else struct.pack("<d", value)


def order_frame(seed, ints):
    """ORDER_GROUPS (and a group of many values) as rows shuffled across batches, with null rows in every
    group; the values as Int lanes where `ints` (the groups of small whole numbers only)."""
    groups = ORDER_GROUPS + [[random.Random(seed).uniform(-1e6, 1e6) for _ in range(5000)]]
    if ints:
        groups = [[int(v) for v in g] for g in groups if all(math.isfinite(v) and abs(v) < 2**62 for v in g)]
        groups.append([random.Random(seed).randrange(-2**62, 2**62) for _ in range(3000)])
    rows = [(k, v) for k, g in enumerate(groups) for v in g] + [(k, None) for k in range(len(groups)) for _ in range(3)]
    random.Random(seed).shuffle(rows)
    values = (Series.int if ints else Series.float)("x", [v for _, v in rows])
    return DataFrame([Series.int("k", [k for k, _ in rows]), values]), len(groups)


@pytest.mark.parametrize("ints", [False, True], ids=["float", "int"])
def test_medians_and_quantiles_match_the_row_table_bit_for_bit(workers, ints):
    frame, group_count = order_frame(11, ints)
    aggs = [col("x").median().alias("median")] + [col("x").quantile(q).alias(f"q{q}") for q in QUANTILES]
    names = ["median"] + [f"q{q}" for q in QUANTILES]
    vectorised, roads = road_taken(lambda: frame.lazy().group_by("k").agg(aggs).collect().to_dict())
    assert roads == ["vec_compact"]
    # A distinct count has no vectorised kernel: the same aggregates then run on the row table.
    rows, roads = road_taken(
        lambda: frame.lazy().group_by("k").agg(aggs + [col("x").n_unique().alias("u")]).collect().to_dict())
    assert roads == ["hash"]
    assert sorted(vectorised["k"]) == list(range(group_count))
    want = {k: [bits(rows[name][row]) for name in names] for row, k in enumerate(rows["k"])}
    for row, k in enumerate(vectorised["k"]):
        assert [bits(vectorised[name][row]) for name in names] == want[k], k
    if not ints:
        assert vectorised["median"][vectorised["k"].index(0)] is None
        assert vectorised["q0.5"][vectorised["k"].index(2)] is not None  # a lone NaN is its own median


def test_medians_of_keys_that_are_all_null_or_constant(workers):
    # A null key is a group of its own; a constant input folds like any other.
    frame = DataFrame([Series.int("k", [None, 1, None, 1, 2]), Series.float("x", [1.0, 2.0, 5.0, None, None])])
    got = (frame.lazy().group_by("k").agg([col("x").median().alias("m"), lit(3).median().alias("c"),
                                          col("x").quantile(0.25).alias("q")]).collect().to_dict())
    table = {k: (m, c, q) for k, m, c, q in zip(got["k"], got["m"], got["c"], got["q"])}
    assert table == {None: (3.0, 3.0, 2.0), 1: (2.0, 3.0, 2.0), 2: (None, 3.0, None)}

