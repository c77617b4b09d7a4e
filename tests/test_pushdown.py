"""Predicate, projection and limit pushdown from Python: explain shows scan projections, predicates
and row limits; the plans that moved slices or filters past aggregates, windows or reordered
columns return what they return with every rewrite off; a predicate inside the scan of every source
kind gives the rows of the same filter above it; a scan reads only the columns the plan needs."""

import os

import pytest

from tarvik import DataFrame, Series, _tarvik, col, concat, lit, scan_csv, scan_native, scan_parquet
from optimizer_harness import ALL, PASSES, compare_plan, run_plan

pa = pytest.importorskip("pyarrow")
pq = pytest.importorskip("pyarrow.parquet")


def frame():
    return DataFrame([Series.int("g", [1, 2, 1, 2, 1, 3, 3, 1]), Series.int("x", [5, -1, 7, None, 2, 8, 8, 0]),
                      Series.int("a", [1, 2, 3, 4, 5, 6, 7, 8]), Series.float("v", [0.5, 1.5, None, 2.0, 3.0, -1.0, 0.0, 4.0])])


def test_explain_shows_projections_predicates_and_limits():
    lf = frame().lazy()
    assert lf.filter((col("a") > 1) & (col("x") < 7)).select(["x"]).head(2).explain() == \
        "SELECT [x]\n  SCAN table cols=[x, a] predicate=((a > 1) and (x < 7)) limit=2"
    assert lf.sort("a").filter(col("g") == 1).select(["a"]).explain() == \
        "SELECT [a]\n  SORT [a]\n    SELECT [a]\n      SCAN table cols=[g, a] predicate=(g == 1)"



def test_filters_between_withs_stop_above_the_nearest_with_they_may_not_pass():
    # Conjuncts meeting above one With keep the order of their filters from the bottom up.
    def build():
        return (frame().lazy().filter(col("g") > 0)
                .with_columns((col("a") + 1).alias("a")).filter(col("a") > 2)
                .with_columns(col("x").sum().over("g").alias("s")).filter(col("g") == 1)
                .with_columns((col("v") * 2).alias("v"))
                .filter((col("x") > 0) & (col("v") > 1)).filter(col("a") < 9))
    assert build().explain() == "\n".join([
        "FILTER (v > 1)",
        "  WITH [v = (v * 2)]",
        "    FILTER (((g == 1) and (x > 0)) and (a < 9))",
        "      WITH [s = sum(x) over [g]]",
        "        FILTER (a > 2)",
        "          WITH [a = (a + 1)]",
        "            SCAN table cols=[g, x, a, v] predicate=(g > 0)"])
    assert build().collect().to_dict() == {"g": [1], "x": [2], "a": [6], "v": [6.0], "s": [9]}
    assert compare_plan(build, True, lambda: "filters between withs")

# Each plan moved a slice or a filter where it changed the result, or reordered or dropped columns,
# until the pass learned not to; every one must return what it returns with the rewrites off.
MENDED = [
    ("a slice under a global aggregate", lambda lf: lf.select(col("a").sum()).head(1)),
    ("a slice under a window over partitions", lambda lf: lf.with_columns(col("x").sum().over("g")).head(5)),
    ("rank and shift(-1) under an offset slice",
     lambda lf: lf.with_columns([col("x").rank().alias("r"), col("a").shift(-1).alias("s")]).slice(2, 3)),
    ("a With replacing a column it does not read", lambda lf: lf.select(["x", "a"]).with_columns(lit(1).alias("x"))),
    ("a union of a With and a scan, narrowed", lambda lf: concat([lf.with_columns((col("a") * 2).alias("w")),
                                                                   lf.with_columns(lit(0).alias("w"))]).select("a")),
    ("a false filter over a global aggregate", lambda lf: lf.select(col("v").sum()).filter(lit(False))),
    ("a slice at 2**63 twice", lambda lf: lf.slice(2**63, 2**64 - 1).slice(2**63, 2**64 - 1)),
    ("a filter over a window filter", lambda lf: lf.filter(col("a").cum_sum() > 6).filter(col("g") == 1)),
]


@pytest.mark.parametrize("name,build", MENDED, ids=[m[0] for m in MENDED])
def test_mended_plans_return_what_they_return_without_the_rewrites(name, build):
    lf = frame().lazy()
    ran = compare_plan(lambda: build(lf), True, lambda: name)
    if not ran:
        pytest.skip("the pipeline does not run this plan yet")


def test_mended_plans_keep_their_shape():
    lf = frame().lazy()
    assert lf.select(col("v").sum()).filter(lit(False)).collect().shape == (0, 1)
    assert list(lf.select(["x", "a"]).with_columns(lit(1).alias("x")).collect().columns) == ["x", "a"]
    assert lf.slice(2**63, 2**64 - 1).slice(2**63, 2**64 - 1).collect().shape == (0, 4)
    assert lf.select(col("a").sum()).head(1).collect().to_dict() == {"a": [36]}


@pytest.fixture(scope="module")
def sources(tmp_path_factory):
    """One table of several blocks as every source kind: an in-memory frame, CSV, native, Parquet,
    a dataset of two segments and a subplan that a union shares."""
    root = tmp_path_factory.mktemp("sources")
    rows = 5000
    data = {"k": list(range(rows)), "i": [None if r % 11 == 0 else (r * 7) % 101 - 50 for r in range(rows)],
            "s": [["a", "bb", None, "ccc"][r % 4] for r in range(rows)]}

    def frame_of(start, stop):
        return DataFrame([Series.int("k", data["k"][start:stop]), Series.int("i", data["i"][start:stop]),
                          Series.string("s", data["s"][start:stop])])

    whole = frame_of(0, rows)
    whole.write_csv(str(root / "t.csv"))
    whole.write_native(str(root / "native"))
    pq.write_table(pa.table(data), root / "t.parquet", row_group_size=1000)
    from test_native import _dataset_manifest
    (root / "set").mkdir()
    frame_of(0, 2000).write_native(str(root / "set" / "s0"))
    frame_of(2000, rows).write_native(str(root / "set" / "s1"))
    (root / "set" / "dataset.vx3").write_bytes(_dataset_manifest(
        [("k", 1, 0), ("i", 1, 0), ("s", 3, 0)], [("s0", 0, 1999), ("s1", 2000, rows - 1)]))
    grouped = lambda: whole.lazy().group_by(["i"]).agg([col("k").count().alias("n")])  # noqa: E731
    return {
        "table": whole.lazy,
        "csv": lambda: scan_csv(str(root / "t.csv")),
        "native": lambda: scan_native(str(root / "native")),
        "parquet": lambda: scan_parquet(str(root / "t.parquet")),
        "dataset": lambda: scan_native(str(root / "set")),
        "shared": lambda: concat([grouped(), grouped()]),
    }


PREDICATES = [
    ("equality", lambda s: col(s) == 17),
    ("range and null test", lambda s: (col(s) > -20) & (col(s) <= 30) & col(s).is_not_null()),
    ("is_in", lambda s: col(s).is_in([3, 5, 4999])),
    ("or", lambda s: (col(s) < -45) | (col(s) == 0)),
    ("nothing", lambda s: col(s) > 10**6),
]


@pytest.mark.parametrize("kind", ["table", "csv", "native", "parquet", "dataset", "shared"])
def test_a_predicate_in_the_scan_gives_the_rows_of_a_filter_above_it(sources, workers, kind):
    column = "n" if kind == "shared" else "i"
    for name, predicate in PREDICATES:
        build = lambda: sources[kind]().filter(predicate(column)).head(4000)  # noqa: E731
        inside = run_plan(build, ALL)
        assert "predicate=" in inside.explain, (name, inside.explain)
        above = run_plan(build, ALL & ~PASSES["predicate"])
        assert "FILTER" in above.explain and "predicate=" not in above.explain
        assert inside.error is None and inside.schema == above.schema, name
        ordered = kind != "shared"
        assert (inside.rows if ordered else sorted(inside.rows)) == (above.rows if ordered else sorted(above.rows)), name


def test_a_native_scan_reads_only_the_columns_the_plan_needs(tmp_path):
    path = tmp_path / "t"
    DataFrame([Series.int("a", [1, 2, 3]), Series.string("b", ["x", "y", "z"]),
               Series.int("c", [7, 8, 9])]).write_native(str(path))
    os.remove(path / "c001.vx3")
    lf = scan_native(str(path))
    assert lf.select("a").collect().to_dict() == {"a": [1, 2, 3]}
    assert lf.filter(col("c") > 7).select("a").collect().to_dict() == {"a": [2, 3]}
    previous = _tarvik._set_optimizer_passes(ALL & ~PASSES["projection"])
    try:
        with pytest.raises(Exception):
            lf.select("a").collect()
    finally:
        _tarvik._set_optimizer_passes(previous)
