"""DataFrame.unique and DataFrame.pivot against plain Python models; neither changes its frame."""

import datetime as dt
import math
import random

import pytest

from tarvik import _tarvik
from tarvik._tarvik import DataFrame, SchemaError, Series

from expect import expect_raises

EPOCH = dt.date(1970, 1, 1)


def rows_of(frame):
    data = frame.to_dict()
    return [tuple(row) for row in zip(*data.values())]


def canonical(rows):
    return sorted(rows, key=repr)


# --- unique -------------------------------------------------------------------------------------------

def unique_source(rows=5000, seed=3):
    rng = random.Random(seed)
    words = [None, "", "x", "short", "a string longer than twelve bytes"]
    a = [rng.choice([None, 1, 2, 3]) for _ in range(rows)]
    b = [rng.choice(words) for _ in range(rows)]
    c = [rng.choice([None, 0.5, -1.0, 2.25]) for _ in range(rows)]
    frame = DataFrame([Series.int("a", a), Series.string("b", b), Series.float("c", c)])
    return frame, {"a": a, "b": b, "c": c}


def first_present(values):
    return next((v for v in values if v is not None), None)


def test_unique_rows_and_subsets_match_the_model():
    frame, columns = unique_source()
    before = frame.to_dict()
    rows = list(zip(columns["a"], columns["b"], columns["c"]))
    distinct = canonical(set(rows))
    for subset in (None, ["c", "a", "b"]):
        result = frame.unique() if subset is None else frame.unique(subset)
        assert result.columns == ["a", "b", "c"]
        assert canonical(rows_of(result)) == distinct
    # One row per key of the subset; every other column carries the first value of its own key's group.
    groups = {}
    for row in rows:
        groups.setdefault((row[1], row[0]), []).append(row)
    want = [(a, b, first_present([r[2] for r in group])) for (b, a), group in groups.items()]
    result = frame.unique(["b", "a"])
    assert result.columns == ["a", "b", "c"]
    assert canonical(rows_of(result)) == canonical(want)
    assert frame.to_dict() == before


def test_unique_of_distinct_rows_and_refused_subsets():
    frame = DataFrame([Series.int("k", [3, 1, 2]), Series.date("d", [EPOCH, None, EPOCH])])
    assert canonical(rows_of(frame.unique(["k"]))) == canonical(rows_of(frame))
    for subset in ([], ["k", "missing"]):
        expect_raises(lambda: frame.unique(subset), SchemaError, "type mismatch")
    assert frame.shape == (3, 2)


def test_unique_of_a_frame_without_columns(tmp_path):
    """Built empty or read from a table of no columns: no rows to tell apart, and no subset can
    name a column."""
    DataFrame([]).write_native(str(tmp_path / "t"))
    for frame in (DataFrame([]), DataFrame.read_native(str(tmp_path / "t"))):
        result = frame.unique()
        assert (result.shape, result.columns, result.to_dict()) == ((0, 0), [], {})
        for subset in ([], ["a"]):
            expect_raises(lambda: frame.unique(subset), SchemaError, "type mismatch")
        assert frame.shape == (0, 0)


# --- pivot --------------------------------------------------------------------------------------------

def model_pivot(index, names, values):
    """(index values in first-appearance order, new column names, cells by name)."""
    keys, groups = [], {}
    for k in index:
        if k not in groups:
            groups[k] = len(keys)
            keys.append(k)
    order = []
    for name in names:
        if name is not None and name not in order:
            order.append(name)
    cells = {name: [None] * len(keys) for name in order}
    for k, name, value in zip(index, names, values):
        if name is not None:
            cells[name][groups[k]] = value
    return keys, order, cells


def test_pivot_table_matches_the_model():
    rng = random.Random(11)
    rows = 3000
    index = [rng.choice([None, 5, 1, 9, 7]) for _ in range(rows)]
    names = [rng.choice([None, "b", "", "a", "c"]) for _ in range(rows)]
    ints = [rng.choice([None, 1, -2, 30]) for _ in range(rows)]
    floats = [rng.choice([None, 0.5, float("nan")]) for _ in range(rows)]
    # An index value seen only with null texts, at the end (its row comes last, all cells null).
    index += [42, 42]
    names += [None, None]
    ints += [8, 9]
    floats += [1.0, 2.0]
    frame = DataFrame([Series.int("k", index), Series.string("n", names), Series.int("v", ints),
                       Series.float("w", floats)])
    before = frame.to_dict()
    for value_name, values in (("v", ints), ("w", floats)):
        keys, order, cells = model_pivot(index, names, values)
        got = frame.pivot("k", "n", value_name).to_dict()
        assert list(got) == ["k"] + order
        assert got["k"] == keys
        for name in order:
            assert [repr(x) for x in got[name]] == [repr(x) for x in cells[name]], (value_name, name)
    assert repr(frame.to_dict()) == repr(before)


def test_pivot_edge_cases():
    # The last row of a pair wins, a later null included; Date values give Int day numbers.
    frame = DataFrame([Series.string("k", ["p", "p", "q", "p"]), Series.string("n", ["x", "y", "x", "x"]),
                       Series.date("d", [EPOCH + dt.timedelta(days=3), EPOCH, EPOCH + dt.timedelta(days=-2), None]),
                       Series.bool("b", [True, False, True, True]), Series.int("i", [1, 2, 3, 4])])
    assert frame.pivot("k", "n", "d").to_dict() == {"k": ["p", "q"], "x": [None, -2], "y": [0, None]}
    assert frame.pivot("k", "n", "i").to_dict() == {"k": ["p", "q"], "x": [4, 3], "y": [2, None]}
    # Zero rows give the index column alone.
    empty = DataFrame([Series.int("k", []), Series.string("n", []), Series.float("v", [])])
    assert empty.pivot("k", "n", "v").to_dict() == {"k": []}
    # Refusals: Bool values, a text equal to the index name, a missing column, a non-Str `columns`
    # column; the frame answers afterwards.
    expect_raises(lambda: frame.pivot("k", "n", "b"), SchemaError, "type mismatch")
    clash = DataFrame([Series.string("k", ["a", "b"]), Series.string("n", ["z", "k"]), Series.int("v", [1, 2])])
    expect_raises(lambda: clash.pivot("k", "n", "v"), SchemaError, "type mismatch")
    expect_raises(lambda: frame.pivot("k", "missing", "i"), SchemaError, "column 'missing' not found")
    expect_raises(lambda: frame.pivot("k", "i", "i"), SchemaError, "type mismatch")
    assert frame.shape == (4, 5)
    assert frame.pivot("n", "k", "i").to_dict() == {"n": ["x", "y"], "p": [4, 2], "q": [3, None]}


def test_pivot_whose_grid_passes_the_budget_is_refused():
    rows = 2000
    frame = DataFrame([Series.int("k", list(range(rows))), Series.string("n", [f"c{i}" for i in range(rows)]),
                       Series.int("v", list(range(rows)))])
    _tarvik._set_memory_budget(1 << 20)
    try:
        expect_raises(lambda: frame.pivot("k", "n", "v"), MemoryError, "memory budget exhausted")
    finally:
        _tarvik._set_memory_budget(0)
    assert frame.shape == (rows, 3)
    small = frame.pivot("k", "n", "v")
    assert small.shape == (rows, rows + 1)
