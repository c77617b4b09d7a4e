"""Queries over files: Parquet files (written by pyarrow), native tables and datasets, scanned,
filtered, selected, sliced and aggregated, against the same query over the data in plain Python on
one worker and on four; native tables written with block indexes answer equality and is_in filters
alike, every morsel counted as done; global minima, maxima and counts over Parquet files come from
the footers without reading a page."""

import random

import pytest

from tarvik import CancelledError, ComputeError, DataFrame, QueryCtx, Series, _tarvik, col, lit, scan_native, scan_parquet
from test_native import _dataset_manifest

pa = pytest.importorskip("pyarrow")
pq = pytest.importorskip("pyarrow.parquet")

ROWS = 7000
WORDS = ["a", "bb", "ccc", "a longer text past twelve bytes"]


def make_data(rows, seed=3):
    rng = random.Random(seed)

    def maybe(value):
        return None if rng.random() < 0.1 else value

    return {
        "k": list(range(rows)),
        "i": [maybe(rng.randrange(-100, 100)) for _ in range(rows)],
        "f": [maybe(rng.randrange(-4000, 4000) / 8) for _ in range(rows)],
        "s": [maybe(rng.choice(WORDS)) for _ in range(rows)],
    }


DATA = make_data(ROWS)
KINDS = {"k": 1, "i": 1, "f": 2, "s": 3}


def frame_of(data):
    return DataFrame([Series.int("k", data["k"]), Series.int("i", data["i"]), Series.float("f", data["f"]),
                      Series.string("s", data["s"])])


def part(data, start, stop):
    return {name: values[start:stop] for name, values in data.items()}


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    """Every file kind holding DATA: one Parquet file of five row groups, a directory of two Parquet
    files, a native table and a dataset of two segments keyed by k."""
    root = tmp_path_factory.mktemp("files")
    table = pa.table({"k": pa.array(DATA["k"], pa.int64()), "i": pa.array(DATA["i"], pa.int64()),
                      "f": pa.array(DATA["f"], pa.float64()), "s": pa.array(DATA["s"], pa.string())})
    pq.write_table(table, root / "one.parquet", row_group_size=1500)
    (root / "pieces").mkdir()
    pq.write_table(table.slice(0, 3000), root / "pieces" / "a.parquet", row_group_size=1000)
    pq.write_table(table.slice(3000), root / "pieces" / "b.parquet", row_group_size=2500, use_dictionary=False)
    frame_of(DATA).write_native(str(root / "native"))
    (root / "set").mkdir()
    frame_of(part(DATA, 0, 2500)).write_native(str(root / "set" / "s0"))
    frame_of(part(DATA, 2500, ROWS)).write_native(str(root / "set" / "s1"))
    (root / "set" / "dataset.vx3").write_bytes(_dataset_manifest(
        [(name, KINDS[name], 0) for name in DATA], [("s0", 0, 2499), ("s1", 2500, ROWS - 1)]))
    return {
        "parquet": lambda: scan_parquet(str(root / "one.parquet")),
        "parquet set": lambda: scan_parquet(str(root / "pieces")),
        "native": lambda: scan_native(str(root / "native")),
        "dataset": lambda: scan_native(str(root / "set")),
    }


def rows_of(data):
    return [dict(zip(data, values)) for values in zip(*data.values())]


def columns_of(rows, names):
    return {name: [row[name] for row in rows] for name in names}


def where(test, names):
    return lambda rows: columns_of([row for row in rows if test(row)], names)


def present(value):
    return value is not None


QUERIES = [
    ("everything", lambda lf: lf, lambda rows: columns_of(rows, list(DATA))),
    ("filter and select", lambda lf: lf.filter(col("i") > 10).select([col("k"), col("s")]),
     where(lambda r: present(r["i"]) and r["i"] > 10, ["k", "s"])),
    ("text equality and a computed column",
     lambda lf: lf.filter(col("s") == "bb").select([col("k"), (col("i") * 2).alias("j")]),
     lambda rows: {"k": [r["k"] for r in rows if r["s"] == "bb"],
                   "j": [None if r["i"] is None else 2 * r["i"] for r in rows if r["s"] == "bb"]}),
    ("key equality", lambda lf: lf.filter(col("k") == 4321).select([col("i"), col("f")]),
     where(lambda r: r["k"] == 4321, ["i", "f"])),
    ("is_in on a key range", lambda lf: lf.filter(col("k").is_in([5, 2500, 6999, 123456])),
     where(lambda r: r["k"] in (5, 2500, 6999), list(DATA))),
    ("float bounds", lambda lf: lf.filter((col("f") >= 100.0) & (col("f") < 300.0)).select([col("k")]),
     where(lambda r: present(r["f"]) and 100.0 <= r["f"] < 300.0, ["k"])),
    ("with_columns then filter", lambda lf: lf.with_columns([(col("f") + 1.0).alias("g")]).filter(col("g") < 0.0),
     lambda rows: columns_of([dict(r, g=r["f"] + 1.0) for r in rows if present(r["f"]) and r["f"] + 1.0 < 0.0],
                             list(DATA) + ["g"])),
    ("slice", lambda lf: lf.slice(1000, 2500).select([col("k"), col("s")]),
     lambda rows: columns_of(rows[1000:3500], ["k", "s"])),
    ("head of a filter", lambda lf: lf.filter(col("i") < 0).head(7),
     lambda rows: columns_of([r for r in rows if present(r["i"]) and r["i"] < 0][:7], list(DATA))),
    ("global aggregates",
     lambda lf: lf.select([col("i").sum().alias("total"), col("k").max().alias("top"), col("s").count().alias("n")]),
     lambda rows: {"total": [sum(r["i"] for r in rows if present(r["i"]))], "top": [ROWS - 1],
                   "n": [sum(present(r["s"]) for r in rows)]}),
]


@pytest.mark.parametrize("kind", ["parquet", "parquet set", "native", "dataset"])
@pytest.mark.parametrize("name,query,model", QUERIES, ids=[q[0] for q in QUERIES])
def test_each_file_kind_answers_like_the_python_model(files, workers, kind, name, query, model):
    assert query(files[kind]()).collect().to_dict() == model(rows_of(DATA))


@pytest.mark.parametrize("kind", ["parquet", "parquet set", "native", "dataset"])
def test_group_by_over_files(files, workers, kind):
    got = files[kind]().group_by([col("s")]).agg([col("i").sum().alias("total"), col("k").count().alias("n")])
    got = got.collect().to_dict()
    want = {}
    for row in rows_of(DATA):
        total, n = want.get(row["s"], (0, 0))
        want[row["s"]] = (total + (row["i"] or 0), n + 1)
    assert sorted(zip(got["s"], got["total"], got["n"]), key=repr) == \
        sorted(((s, t, n) for s, (t, n) in want.items()), key=repr)


def test_a_projection_naming_a_column_the_file_lacks(tmp_path):
    pq.write_table(pa.table({"a": [1, 2]}), tmp_path / "t.parquet")
    lf = scan_parquet(str(tmp_path / "t.parquet"))
    (tmp_path / "t.parquet").unlink()
    pq.write_table(pa.table({"b": [1, 2]}), tmp_path / "t.parquet")
    with pytest.raises(ComputeError, match="column a is not in the file"):
        lf.collect()


# --- Block-index pruning ----------------------------------------------------------------------------

BLOCK = 2048
BLOCKS = 64


def indexed_data():
    """64 blocks, 8 values of x and y per block, blocks in descending order so the writer keeps a
    block index; x = 7 in blocks 0, 3 and 40, 3 in block 5, 9 in blocks 5 and 63, y = 2 in 3 and 7."""
    x = [1000 + (BLOCKS - 1 - row // BLOCK) * 8 + row % 8 for row in range(BLOCKS * BLOCK)]
    y = [5000 + value - 1000 for value in x]
    for column, value, blocks in [(x, 7, [0, 3, 40]), (x, 3, [5]), (x, 9, [5, 63]), (y, 2, [3, 7])]:
        for block in blocks:
            column[block * BLOCK + 100] = value
    return {"x": x, "y": y, "z": [row % 3 for row in range(BLOCKS * BLOCK)]}


PRUNED = [
    ("x == 7", col("x") == 7, lambda r: r["x"] == 7),
    ("7 == x", lit(7) == col("x"), lambda r: r["x"] == 7),
    ("is_in {3, 9}", col("x").is_in([3, 9]), lambda r: r["x"] in (3, 9)),
    ("x == 7 and y == 2", (col("x") == 7) & (col("y") == 2), lambda r: r["x"] == 7 and r["y"] == 2),
    ("a value no block holds", col("x") == 8, lambda r: False),
    ("is_in {}", col("x").is_in([]), lambda r: False),
    ("x > 1500", col("x") > 1500, lambda r: r["x"] > 1500),
    ("x != 7", col("x") != 7, lambda r: r["x"] != 7),
]


@pytest.mark.parametrize("name,predicate,test", PRUNED, ids=[p[0] for p in PRUNED])
def test_indexed_native_tables_answer_like_the_model(tmp_path_factory, workers, name, predicate, test):
    data = indexed_data()
    path = tmp_path_factory.mktemp("indexed") / "t"
    DataFrame([Series.int(name, values) for name, values in data.items()]).write_native(str(path))
    ctx = QueryCtx()
    got = scan_native(str(path)).filter(predicate).select([col("x"), col("z")]).collect(ctx=ctx).to_dict()
    assert got == where(test, ["x", "z"])(rows_of(data))
    # Skipped morsels count as done.
    _, _, done, total, rows = ctx.progress()
    assert (done, total, rows) == (BLOCKS, BLOCKS, len(got["x"]))


@pytest.mark.parametrize("predicate,pruned", [
    (col("x") == 8, True),
    (col("x").is_in([]), True),
    (col("x").is_in([8, 100_000]), True),
    (col("x") > 5000, False),  # no row passes, yet a range test has no index to prune by
], ids=["x == 8", "is_in {}", "is_in {8, 100000}", "x > 5000"])
def test_a_predicate_the_index_rules_out_reads_no_block(tmp_path, predicate, pruned):
    """The map-only road to a native table is cancelled at the first morsel it reads: a fully pruned
    scan reads none and writes an empty table."""
    data = indexed_data()
    DataFrame([Series.int(name, values) for name, values in data.items()]).write_native(str(tmp_path / "t"))
    lf = scan_native(str(tmp_path / "t")).filter(predicate)
    run = lambda: _tarvik._collect_to_native(lf, str(tmp_path / "out"), QueryCtx(), ("morsel", 0))
    if not pruned:
        with pytest.raises(CancelledError):
            run()
        return
    assert run() == "map_only"
    back = scan_native(str(tmp_path / "out")).collect()
    assert back.columns == ["x", "y", "z"] and back.shape[0] == 0


# --- Parquet statistics answers ---------------------------------------------------------------------

def damage_pages(path):
    """Overwrites everything between the leading magic and the footer: any page read fails."""
    data = bytearray(path.read_bytes())
    footer = int.from_bytes(data[-8:-4], "little")
    data[4:len(data) - 8 - footer] = b"\xff" * (len(data) - 12 - footer)
    path.write_bytes(bytes(data))


def test_global_min_max_and_count_come_from_the_footers(tmp_path, workers):
    values = [None if i % 7 == 0 else (i * 37) % 1001 - 500 for i in range(5000)]
    table = pa.table({"i": pa.array(values, pa.int64()), "f": pa.array([float(i) for i in range(5000)])})
    path = tmp_path / "t.parquet"
    pq.write_table(table, path, row_group_size=1200)
    damage_pages(path)
    present_values = [v for v in values if v is not None]
    lf = scan_parquet(str(path))
    got = lf.select([col("i").min().alias("lo"), col("i").count().alias("n"), col("i").max().alias("hi")]).collect()
    assert got.to_dict() == {"lo": [min(present_values)], "n": [len(present_values)], "hi": [max(present_values)]}
    spread = lf.select([(col("i").max() - col("i").min()).alias("spread")]).collect().to_dict()
    assert spread == {"spread": [max(present_values) - min(present_values)]}
    # What the footers cannot answer reads the pages, which fail here.
    for declined in [lf.select([col("f").max()]), lf.filter(col("i") > 0).select([col("i").min()]),
                     lf.head(10).select([col("i").min()]), lf.select([col("i").sum()])]:
        with pytest.raises(ComputeError, match="format error"):
            declined.collect()


def test_declined_statistics_answers_read_the_data(tmp_path, workers):
    table = pa.table({"i": pa.array([5, None, -2, 9] * 1000, pa.int64()), "f": [0.5, -1.5, 2.0, 3.25] * 1000})
    path = tmp_path / "t.parquet"
    pq.write_table(table, path, row_group_size=1000)
    got = scan_parquet(str(path)).select([col("f").min().alias("lo"), col("f").max().alias("hi"),
                                          col("i").min().alias("i")]).collect().to_dict()
    assert got == {"lo": [-1.5], "hi": [3.25], "i": [-2]}
    # Row groups of nulls only: a null extreme and a zero count.
    pq.write_table(pa.table({"i": pa.array([None] * 10, pa.int64())}), path, row_group_size=4)
    got = scan_parquet(str(path)).select([col("i").min(), col("i").count().alias("n")]).collect().to_dict()
    assert got == {"i": [None], "n": [0]}
