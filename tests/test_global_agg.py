"""Aggregates without keys (select of aggregates, group_by with no keys) give one row, against the same
Python model as the keyed group-by, with one and several workers."""

import struct

import pytest

from tarvik import DataFrame, Series, col, corr, when
from test_group_by import AGGREGATES, BLOCK, ROWS, correlation, frame_of, model_group_by, random_columns, same_value, workers  # noqa: F401


def test_aggregates_without_keys_match_the_model(workers):
    columns = random_columns(ROWS, seed=7)
    frame = frame_of(columns)
    result = frame.lazy().select([make().alias(name) for name, make, _ in AGGREGATES]).collect().to_dict()
    assert list(result) == [name for name, _, _ in AGGREGATES]
    (want,) = model_group_by(columns, [])
    for (name, _, _), value in zip(AGGREGATES, want):
        assert result[name] == [result[name][0]]
        assert same_value(result[name][0], value), (name, result[name][0], value)
    # A group-by without keys is the same single row.
    grouped = frame.lazy().group_by([]).agg([col("n").sum(), col("s").max()]).collect().to_dict()
    assert grouped == {"n": [result["sum_n"][0]], "s": [result["max_s"][0]]}


@pytest.mark.parametrize("predicate, keeps", [
    (lambda: col("i") == 2, lambda r: r["i"] == 2),
    (lambda: (col("n") > 100) & (col("i") != 0), lambda r: r["n"] is not None and r["n"] > 100 and r["i"] not in (0, None)),
])
def test_aggregates_after_a_scan_filter_fold_only_the_kept_rows(workers, predicate, keeps):
    """The filter's rows reach the sink as a selection: the columns the aggregates read are gathered, the
    filter's own column among them when an aggregate reads it."""
    columns = random_columns(ROWS, seed=11)
    frame = frame_of(columns)
    # The filter column is read by this one only, and as its second input.
    aggregates = AGGREGATES + [("corr_vi", lambda: corr(col("v"), col("i")), lambda g: correlation(
        [(x, y) for x, y in zip(g["v"], g["i"]) if x is not None and y is not None]))]
    result = (frame.lazy().filter(predicate()).select([make().alias(name) for name, make, _ in aggregates])
              .collect().to_dict())
    names = list(columns)
    rows = [row for row in zip(*columns.values()) if keeps(dict(zip(names, row)))]
    assert 0 < len(rows) < ROWS
    (want,) = model_group_by({name: [row[k] for row in rows] for k, name in enumerate(names)}, [], aggregates)
    for (name, _, _), value in zip(aggregates, want):
        assert same_value(result[name][0], value), (name, result[name][0], value)


def test_exact_integer_results_over_encoded_columns(workers):
    rows = 5 * BLOCK + 17
    frame = DataFrame([Series.int("seq", [3 * i - 1000 for i in range(rows)]),
                       Series.int("const", [9] * rows),
                       Series.int("narrow", [2**40 + (i * 7) % 300 for i in range(rows)]),
                       Series.int("big", [2**62 if i % 2 else -(2**62) + 1 for i in range(rows)])])
    exprs = []
    for name in ("seq", "const", "narrow", "big"):
        exprs += [col(name).sum().alias(f"sum_{name}"), col(name).min().alias(f"min_{name}"),
                  col(name).max().alias(f"max_{name}"), col(name).count().alias(f"count_{name}")]
    got = frame.lazy().select(exprs).collect().to_dict()
    for name, values in frame.to_dict().items():
        wrapped = (sum(values) + 2**63) % 2**64 - 2**63
        assert got[f"sum_{name}"] == [wrapped], name
        assert got[f"min_{name}"] == [min(values)] and got[f"max_{name}"] == [max(values)], name
        assert got[f"count_{name}"] == [rows], name


def test_empty_input_gives_one_row_of_initial_results(workers):
    frame = DataFrame([Series.int("k", [1, 2, 3]), Series.float("v", [1.0, 2.0, 3.0]),
                       Series.string("s", ["a", "b", "c"])])
    result = (frame.lazy().filter(col("k") > 10)
              .select([col("k").sum().alias("sum_k"), col("v").sum().alias("sum_v"), col("k").count().alias("c"),
                       col("k").n_unique().alias("nu"), col("v").mean().alias("mean"), col("s").min().alias("min"),
                       col("v").max().alias("max"), col("s").first().alias("first"), col("k").last().alias("last"),
                       col("v").std().alias("std"), col("v").median().alias("median")])
              .collect().to_dict())
    assert result == {"sum_k": [0], "sum_v": [0.0], "c": [0], "nu": [0], "mean": [None], "min": [None],
                      "max": [None], "first": [None], "last": [None], "std": [None], "median": [None]}


def test_first_and_last_follow_input_order_across_tasks(workers):
    # The first morsels hold only nulls, the last ones too: First and Last come from the middle.
    rows = 6 * BLOCK
    values = [None] * rows
    values[2 * BLOCK + 5] = "first one"
    values[2 * BLOCK + 6] = "second"
    values[4 * BLOCK - 1] = "last one of all, longer than twelve bytes"
    frame = DataFrame([Series.string("s", values), Series.int("i", [None if v is None else i for i, v in enumerate(values)])])
    result = frame.lazy().select([col("s").first().alias("f"), col("s").last().alias("l"),
                                  col("i").first().alias("fi"), col("i").last().alias("li")]).collect().to_dict()
    assert result == {"f": ["first one"], "l": ["last one of all, longer than twelve bytes"],
                      "fi": [2 * BLOCK + 5], "li": [4 * BLOCK - 1]}


def test_std_of_large_values_spread_over_tasks(workers):
    values = [None] * (3 * BLOCK)
    for i in range(3):
        values[i * BLOCK + 11] = 1e9 + 1 + i
    frame = DataFrame([Series.float("v", values)])
    assert frame.lazy().select([col("v").std()]).collect().to_dict() == {"v": [1.0]}


@pytest.mark.parametrize("values", [
    [0.0, -0.0, float("nan"), None, 1.5, 0.0],
    [None, None],
])
def test_n_unique_alone_counts_float_bit_patterns(workers, values):
    frame = DataFrame([Series.float("f", values * 1500)])
    result = frame.lazy().select([col("f").n_unique()]).collect().to_dict()
    assert result == {"f": [len({struct.pack("<d", v) for v in values if v is not None})]}


def test_lone_n_unique_equals_the_set_size(workers):
    rows = 4 * BLOCK + 9
    short = [None if i % 17 == 0 else f"s{i % 300}" for i in range(rows)]
    long = [None if i % 13 == 0 else f"a longer text past twelve bytes {i % 2000}" for i in range(rows)]
    ints = [None if i % 11 == 0 else (i * 7919) % 5000 for i in range(rows)]
    flags = [None if i % 3 == 0 else i % 2 == 0 for i in range(rows)]
    frame = DataFrame([Series.string("short", short), Series.string("long", long), Series.int("ints", ints),
                       Series.bool("flags", flags)])
    for name, values in (("short", short), ("long", long), ("ints", ints), ("flags", flags)):
        got = frame.lazy().select([col(name).n_unique()]).collect().to_dict()
        assert got == {name: [len({v for v in values if v is not None})]}, name


@pytest.mark.parametrize("codes", [
    [0, 1, 2, None, 1, 0] * 700,  # null rows beside rows coded to the null value
    [1, 2, 0, 1] * 1100,  # no null row: every row's mask bit is set
], ids=["null rows", "no null row"])
def test_count_of_strings_coded_to_a_null_dictionary_value(workers, tmp_path, codes):
    """A native table from another writer may store a null among a column's dictionary values (this
    system's writers never do): a row coded to it reads as null, and counts as null, on every road."""
    from tarvik import scan_native
    from native_files import write_table

    write_table(tmp_path / "t", {"s": ("globaldict", codes, ["a", None, "c"])})
    values = DataFrame.read_native(str(tmp_path / "t")).to_dict()["s"]
    assert values == [None if code is None else ["a", None, "c"][code] for code in codes]
    present = sum(value is not None for value in values)
    scan = scan_native(str(tmp_path / "t"))
    # The column itself takes the kernel road; a when of it keeps the codes and takes the vector one.
    picked = when(col("s").is_null()).then(col("s")).otherwise(col("s"))
    counted = scan.select([col("s").count().alias("n"), picked.count().alias("when"),
                           col("s").n_unique().alias("u")]).collect().to_dict()
    assert counted == {"n": [present], "when": [present], "u": [2]}
    assert DataFrame.read_native(str(tmp_path / "t")).lazy().select([col("s").count()]).collect().to_dict() == {
        "s": [present]}
    grouped = scan.group_by(["s"]).agg([col("s").count().alias("n")]).collect().to_dict()
    assert dict(zip(grouped["s"], grouped["n"])) == {"a": values.count("a"), "c": values.count("c"), None: 0}
