"""collect_to_native: every plan's directory reads back equal to collect(), whichever road it takes
(observed through the _collect_to_native hook); cancellation at each road leaves no "{path}.tmp" and
an existing target untouched; empty and fully pruned sources; the progress figures; refused targets."""

import os

import pytest

from expect import expect_raises, varint
from tarvik import CancelledError, DataFrame, LazyFrame, QueryCtx, Series, _tarvik, col, concat, scan_csv, scan_native

ROWS = 10_000  # five CSV morsels of 2048 records
MORSELS = 5


@pytest.fixture
def csv_path(tmp_path):
    path = tmp_path / "t.csv"
    lines = [f"{n},{(n * 7919) % 1000},s{n % 13},{n / 8}" for n in range(ROWS)]
    path.write_text("a,k,s,f\n" + "\n".join(lines) + "\n")
    return str(path)


def with_scan_fields(lf, predicate=None, limit=None):
    """The one-scan plan `lf` with a predicate and a row limit inside its scan, as the optimiser
    leaves them when it pushes a filter and a head into the scan."""
    scan = lf.serialize()
    assert scan.endswith(b"\x00\x00")  # no predicate, no limit
    tail = b"\x00"
    if predicate is not None:
        filtered = lf.filter(predicate).serialize()
        assert filtered[6:len(scan) + 1] == scan[5:]
        tail = b"\x01" + filtered[len(scan) + 1:]
    tail += b"\x00" if limit is None else b"\x01" + varint(limit)
    return LazyFrame.deserialize(scan[:-2] + tail)


def written(lf, path, ctx=None):
    """Streams `lf` into `path`; the road taken and the directory read back."""
    road = _tarvik._collect_to_native(lf, str(path), ctx or QueryCtx())
    return road, scan_native(str(path)).collect()


def assert_same(back, expected):
    assert back.columns == expected.columns
    assert [back.column(c).dtype for c in back.columns] == [expected.column(c).dtype for c in expected.columns]
    assert back.to_dict() == expected.to_dict()


SHAPES = [
    ("no stages with a limit", lambda lf: with_scan_fields(lf, col("k") > 500, 3000), "map_only"),
    ("one map with a limit", lambda lf: with_scan_fields(lf, col("k") > 500, 3000).select(
        [col("s"), (col("a") * 2).alias("a2")]), "map_only"),
    ("one map", lambda lf: lf.filter(col("k") < 300).with_columns([(col("f") + 1).alias("g")]), "map_only"),
    ("two maps", lambda lf: lf.filter(col("k") < 300).sort("k").select([col("a"), col("k")]), "collect"),
    ("maps and a final sort", lambda lf: lf.filter(col("k") < 300).select([col("s"), col("k"), col("a")]).sort(
        ["s", "k", "a"], descending=[True, False, False]), "trailing_sort"),
    ("a sort alone", lambda lf: lf.sort(["k", "a"]), "trailing_sort"),
    ("a final sort with a limit", lambda lf: with_scan_fields(lf, col("k") > 500, 3000).sort("k"), "collect"),
    ("sort and slice", lambda lf: lf.sort("k").slice(10, 20), "collect"),
    ("a union input", lambda lf: concat([lf, lf]).filter(col("k") < 5), "collect"),
]


@pytest.mark.parametrize("name, build, road", SHAPES, ids=[shape[0] for shape in SHAPES])
def test_each_shape_takes_its_road_and_reads_back_equal(tmp_path, csv_path, workers, name, build, road):
    lf = build(scan_csv(csv_path))
    taken, back = written(lf, tmp_path / "out")
    assert taken == road
    expected = lf.collect()
    assert_same(back, expected)  # the sort keys order every row: no ties to come in task order
    # The public method takes the same road into a directory it replaces.
    lf.collect_to_native(str(tmp_path / "out"))
    assert_same(scan_native(str(tmp_path / "out")).collect(), expected)
    assert not (tmp_path / "out.tmp").exists()


def test_in_memory_frames_stream_too(tmp_path):
    frame = DataFrame([Series.int("x", [3, None, 1, 2]), Series.string("y", ["c", "a", None, "b"])])
    for lf, road in ((frame.lazy().filter(col("x") > 1), "map_only"), (frame.lazy().sort("x"), "trailing_sort")):
        taken, back = written(lf, tmp_path / road)
        assert taken == road
        assert_same(back, lf.collect())


def existing_target(tmp_path):
    target = tmp_path / "out"
    DataFrame([Series.int("old", [1, 2])]).write_native(str(target))
    return target


CANCELLATIONS = [
    ("map-only road", lambda lf: lf.filter(col("k") < 900), ("morsel", 2)),
    ("parallel phase", lambda lf: lf.filter(col("k") < 900).sort("k"), ("collecting", 0)),
    ("sorted write", lambda lf: lf.filter(col("k") < 900).sort("k"), ("sorted write", 0)),
]


@pytest.mark.parametrize("name, build, point", CANCELLATIONS, ids=[c[0] for c in CANCELLATIONS])
def test_cancellation_leaves_no_temporary_directory_and_the_target_untouched(tmp_path, csv_path, workers, name,
                                                                             build, point):
    target = existing_target(tmp_path)
    lf = build(scan_csv(csv_path))
    expect_raises(lambda: _tarvik._collect_to_native(lf, str(target), QueryCtx(), point), CancelledError,
                  "query cancelled")
    assert not (tmp_path / "out.tmp").exists()
    assert scan_native(str(target)).collect().to_dict() == {"old": [1, 2]}


def test_cleaning_up_does_not_follow_a_symbolic_link_in_the_temporary_directory(tmp_path, csv_path):
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "keep.txt").write_text("kept")
    lf = scan_csv(csv_path).filter(col("k") < 900)
    for point in (("morsel", 1), ("sorted write", 0)):
        plan = lf if point[0] == "morsel" else lf.sort("k")
        expect_raises(lambda: _tarvik._collect_to_native(plan, str(tmp_path / "out"), QueryCtx(), point,
                                                         ("link", str(outside))), CancelledError)
        assert not (tmp_path / "out.tmp").exists() and not (tmp_path / "out").exists()
        assert (outside / "keep.txt").read_text() == "kept"


def test_progress_counts_blocks_and_rows(tmp_path, csv_path, workers):
    # Morsels 0 and 1 lose every row to the filter and still count one block each.
    lf = scan_csv(csv_path).filter(col("a") >= 2 * 2048)
    kept = ROWS - 2 * 2048
    ctx = QueryCtx()
    assert written(lf, tmp_path / "map", ctx)[0] == "map_only"
    assert ctx.progress() == (0, 1, MORSELS, MORSELS, kept)
    # The trailing sort counts the rows once while collecting and once while writing.
    ctx = QueryCtx()
    road, back = written(lf.sort("k"), tmp_path / "sorted", ctx)
    assert road == "trailing_sort" and back.shape[0] == kept
    # The sort reports its own blocks from 0 of its own total.
    assert ctx.progress()[0:2] == (0, 1) and ctx.progress()[4] == 2 * kept


@pytest.mark.parametrize("sort", [False, True], ids=["map-only", "trailing sort"])
def test_empty_and_fully_pruned_sources_write_tables_of_no_rows(tmp_path, csv_path, sort):
    empty = tmp_path / "empty.csv"
    empty.write_text("a,k,s,f\n")
    # A source with no morsels: a header-only CSV file, the columns kinds given.
    no_morsels = scan_csv(str(empty), kind_overrides={"a": "int", "k": "int", "s": "str", "f": "float"})
    # A native table whose block indexes rule out every morsel for the predicate.
    source = tmp_path / "source"
    scan_csv(csv_path).collect_to_native(str(source))
    pruned = with_scan_fields(scan_native(str(source)), col("k") == 5000)
    for index, lf in enumerate((no_morsels, pruned)):
        lf = lf.sort("k") if sort else lf
        ctx = QueryCtx()
        road, back = written(lf, tmp_path / f"out{index}", ctx)
        assert road == ("trailing_sort" if sort else "map_only")
        assert back.shape[0] == 0
        assert_same(back, lf.collect())
        stage, stages, done, total, rows = ctx.progress()
        assert rows == 0 and (sort or done == total)


def test_an_existing_directory_that_is_not_a_table_is_refused_intact(tmp_path, csv_path):
    target = tmp_path / "home"
    target.mkdir()
    (target / "notes.txt").write_text("mine")
    lf = scan_csv(csv_path)
    for plan in (lf, lf.sort("k"), lf.sort("k").head(3)):
        expect_raises(lambda: plan.collect_to_native(str(target)), OSError,
                      f"io error: {target} exists and is not a native table directory; it is left as it is")
        assert os.listdir(target) == ["notes.txt"] and (target / "notes.txt").read_text() == "mine"
        assert not (tmp_path / "home.tmp").exists()
