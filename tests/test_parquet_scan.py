"""The Parquet scan state of the pipelines against DataFrame.read_parquet on files pyarrow writes:
morsels read through lazy columns, row gathers on every density path and by detached gatherers,
dictionary predicates against Python's comparisons, and pruned row groups that are never read."""

import math
import operator
import random

import pytest

from tarvik import ComputeError, DataFrame, _tarvik, col, lit, scan_parquet

from test_read_parquet import ROWS, _column_values, _grid_table, assert_frame_equals

pa = pytest.importorskip("pyarrow")
pq = pytest.importorskip("pyarrow.parquet")

OPS = [operator.eq, operator.ne, operator.lt, operator.le, operator.gt, operator.ge]


def scan(path, names, **options):
    return _tarvik._parquet_scan(str(path), names, **options)


@pytest.mark.parametrize("codec", ["NONE", "SNAPPY", "ZSTD"])
@pytest.mark.parametrize("version", ["1.0", "2.0"])
@pytest.mark.parametrize("dictionary", [True, False])
def test_every_morsel_equals_the_eager_read(tmp_path, codec, version, dictionary):
    table = _grid_table(ROWS)
    path = tmp_path / "grid.parquet"
    pq.write_table(table, path, compression=codec, data_page_version=version, use_dictionary=dictionary,
                   row_group_size=1700, data_page_size=1024)
    frame, answers, morsels, _ = scan(path, table.column_names)
    assert morsels == 3
    assert answers == [[], [], []]
    assert_frame_equals(frame, table)
    assert frame.to_dict().keys() == DataFrame.read_parquet(str(path)).to_dict().keys()


def test_chunks_that_fall_back_to_plain_pages_read_as_views(tmp_path):
    words = [f"value {i}" for i in range(6000)]
    table = pa.table({"s": words, "i": list(range(6000)), "f": [i / 3 for i in range(6000)]})
    path = tmp_path / "fallback.parquet"
    pq.write_table(table, path, dictionary_pagesize_limit=2000, data_page_size=1000)
    frame, answers, _, _ = scan(path, table.column_names, predicates=[("i", 2, 10)])
    assert_frame_equals(frame, table)
    assert answers == [[None]]


def test_directories_give_one_morsel_per_row_group_file_after_file(tmp_path):
    parts = [_grid_table(300, 1), _grid_table(10, 2)]
    for name, part in zip(["a.parquet", "b.parquet"], parts):
        pq.write_table(part, tmp_path / name, row_group_size=128)
    frame, _, morsels, _ = scan(tmp_path, ["i64", "os", "od"])
    assert morsels == 3 + 1
    assert_frame_equals(frame, pa.concat_tables(parts).select(["i64", "os", "od"]))


def _row_lists(rng, sizes):
    """Per morsel, sorted rows at the densities of every take path, and one unsorted list."""
    lists = []
    for size in sizes:
        count = rng.choice([0, 1, size // 8, size // 4, size // 3, size // 2, size - 1, size])
        rows = sorted(rng.sample(range(size), count))
        if rng.random() < 0.25 and len(rows) > 1:
            rng.shuffle(rows)
        lists.append(rows)
    return lists


@pytest.mark.parametrize("detached", [False, True])
@pytest.mark.parametrize("dictionary", [True, False])
def test_row_gathers_equal_the_rows_of_the_eager_read(tmp_path, dictionary, detached):
    table = _grid_table(ROWS, 5)
    path = tmp_path / "grid.parquet"
    pq.write_table(table, path, use_dictionary=dictionary, row_group_size=1700, data_page_size=512)
    sizes = [1700, 1700, ROWS - 3400]
    starts = [0, 1700, 3400]
    rng = random.Random(81 + dictionary + 2 * detached)
    for _ in range(4):
        lists = _row_lists(rng, sizes)
        frame, _, _, _ = scan(path, table.column_names, rows=lists, detached=detached)
        picks = [start + row for start, rows in zip(starts, lists) for row in rows]
        assert_frame_equals(frame, table.take(pa.array(picks, pa.int64())))


@pytest.mark.parametrize("codec", ["NONE", "SNAPPY"])
def test_filtered_reads_over_coded_and_plain_pages_match_python(tmp_path, codec, workers):
    # The dictionary fills after a few pages and the later pages fall back to PLAIN: a filtered
    # read gathers from both, page by page on one worker or with the pages shared among several.
    rng = random.Random(12)
    keys = [rng.randrange(5) for _ in range(20_000)]
    values = [rng.randrange(4000) / 8 for _ in keys]
    table = pa.table({"k": pa.array(keys, pa.int64()), "v": pa.array(values, pa.float64()),
                      "n": pa.array(range(len(keys)), pa.int64())})
    path = tmp_path / "fallback.parquet"
    pq.write_table(table, path, compression=codec, row_group_size=10_000, data_page_size=2000,
                   dictionary_pagesize_limit=4000)
    encodings = pq.ParquetFile(path).metadata.row_group(0).column(1).encodings
    assert "PLAIN" in encodings and "RLE_DICTIONARY" in encodings
    got = scan_parquet(str(path)).filter(col("k") == lit(3)).select([col("v"), col("n")]).collect().to_dict()
    assert got == {"v": [v for k, v in zip(keys, values) if k == 3], "n": [i for i, k in enumerate(keys) if k == 3]}


def test_sparse_gathers_decompress_only_the_pages_of_their_rows(tmp_path):
    table = pa.table({"n": pa.array(range(10_000), pa.int64()), "s": [f"text {i % 7}" for i in range(10_000)]})
    path = tmp_path / "wide.parquet"
    pq.write_table(table, path, use_dictionary=False, data_page_size=8000, row_group_size=10_000)
    _, _, _, whole = scan(path, ["n"])
    frame, _, _, sparse = scan(path, ["n"], rows=[[0, 9_999]])
    assert frame.to_dict() == {"n": [0, 9_999]}
    assert whole > 4 and sparse == 2


def _dictionary_table(rows, seed):
    rng = random.Random(seed)
    small = [rng.randrange(-20, 20) for _ in range(rows)]
    floats = [rng.choice([-1.5, 0.0, 0.25, 2.0, math.nan]) for _ in range(rows)]
    return pa.table({
        "i": pa.array(small, pa.int64()),
        "oi": pa.array([None if v % 5 == 0 else v for v in small], pa.int32()),
        "f": pa.array(floats, pa.float64()),
        "of": pa.array([None if i % 7 == 0 else v for i, v in enumerate(floats)], pa.float32()),
        "d": pa.array([18_000 + v for v in small], pa.date32()),
        "ts": pa.array([1_600_000_000_000 + v for v in small], pa.timestamp("ms")),
        "s": [f"w{v}" for v in small],
    })


@pytest.mark.parametrize("version", ["1.0", "2.0"])
def test_random_dictionary_predicates_and_selections_match_python(tmp_path, version):
    rows = 3000
    table = _dictionary_table(rows, 7)
    path = tmp_path / "dict.parquet"
    pq.write_table(table, path, data_page_version=version, row_group_size=1000, data_page_size=700)
    reference = DataFrame.read_parquet(str(path)).to_dict()
    rng = random.Random(18)
    numeric = {"i": int, "oi": int, "d": int, "ts": int, "f": float, "of": float}
    for _ in range(30):
        name = rng.choice(sorted(numeric))
        values = reference[name]
        literal_of = numeric[name]
        comparisons = []
        for _ in range(rng.randrange(0, 4)):
            pick = rng.choice([v for v in values if v is not None])
            literal = literal_of(pick + rng.choice([-1, 0, 0, 1])) if not (isinstance(pick, float) and math.isnan(pick)) \
                else pick
            comparisons.append((name, rng.randrange(6), literal))
        selection = rng.sample(table.column_names, rng.randrange(1, len(table.column_names) + 1))
        if name not in selection:
            selection.append(name)
        frame, answers, morsels, _ = scan(path, selection, predicates=comparisons or [(name, 5, literal_of(-10**9))])
        assert morsels == 3
        got = frame.to_dict()
        for column in selection:
            expected = reference[column]
            if isinstance(next((v for v in expected if v is not None), None), float):
                assert [None if v is None else repr(v) for v in got[column]] == [None if v is None else repr(v) for v in expected]
            else:
                assert got[column] == expected, column
        tests = comparisons or [(name, 5, literal_of(-10**9))]
        expected_bytes = bytes(int(v is not None and all(OPS[op](v, lit) for _, op, lit in tests)) for v in values)
        answered = b"".join(morsel[0] for morsel in answers)
        assert all(morsel[0] is not None for morsel in answers)
        assert answered == expected_bytes, (name, tests)


def test_dictionary_predicates_decline_what_they_cannot_answer(tmp_path):
    table = _dictionary_table(600, 3)
    coded = tmp_path / "coded.parquet"
    plain = tmp_path / "plain.parquet"
    pq.write_table(table, coded)
    pq.write_table(table, plain, use_dictionary=False)
    _, answers, _, _ = scan(coded, ["i", "s", "f"], predicates=[("i", 4, 1.5), ("s", 0, "w1"), ("f", 0, 1)])
    assert answers == [[None, None, None]]
    _, answers, _, _ = scan(plain, ["i"], predicates=[("i", 4, 1)])
    assert answers == [[None]]


def test_a_pruned_row_group_with_damaged_pages_is_never_read(tmp_path):
    table = pa.table({"n": pa.array(range(2000), pa.int64()), "s": [f"v{i % 9}" for i in range(2000)]})
    path = tmp_path / "damaged.parquet"
    pq.write_table(table, path, row_group_size=1000)
    group = pq.ParquetFile(path).metadata.row_group(1)
    data = bytearray(path.read_bytes())
    for index in range(group.num_columns):
        column = group.column(index)
        start = min(o for o in (column.dictionary_page_offset, column.data_page_offset) if o)
        data[start:start + column.total_compressed_size] = b"\xff" * column.total_compressed_size
    path.write_bytes(bytes(data))
    with pytest.raises(ComputeError):
        scan(path, ["n", "s"])
    frame, _, morsels, _ = scan(path, ["n", "s"], bounds=[("n", None, 999)])
    assert morsels == 1
    assert_frame_equals(frame, table.slice(0, 1000))
    _, _, morsels, pages = scan(path, ["n"], bounds=[("n", 5000, None)])
    assert (morsels, pages) == (0, 0)
