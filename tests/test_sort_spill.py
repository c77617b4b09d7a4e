"""A sort past the memory budget writes sorted runs to a private spill directory and merges them: into
a native table directory through collect_to_native, the table reads back equal to the in-memory
sort, and the spill directory is gone afterwards, whether the write succeeds or is cancelled."""

import os

import pytest

from expect import expect_raises
from tarvik import CancelledError, DataFrame, QueryCtx, Series, _tarvik, concat, scan_native

ROWS = 9_000


@pytest.fixture
def spill_root(tmp_path, monkeypatch):
    """TMPDIR for the spill directories; the memory budget goes back to the machine's afterwards."""
    root = tmp_path / "spill"
    root.mkdir()
    monkeypatch.setenv("TMPDIR", str(root))
    yield root
    _tarvik._set_memory_budget(0)


def mixed_frame():
    """A constant column beside columns cut into pieces of 1,000, 5,000 and 3,000 rows: Int keys
    with many ties and nulls, Str with nulls and non-ASCII text, Float with -0.0, 0.0 and NaN, and
    the row number to show the order among equal keys."""
    pieces = []
    start = 0
    for length in (1_000, 5_000, 3_000):
        rows = range(start, start + length)
        pieces.append(DataFrame([
            Series.int("k", [None if n % 11 == 0 else (n * 7919) % 37 for n in rows]),
            Series.string("s", [None if n % 13 == 0 else f"é{(n * 31) % 17}" for n in rows]),
            Series.float("f", [(-0.0, 0.0, float("nan"), 1.5)[n % 4] for n in rows]),
            Series.int("c", [5] * length),
            Series.int("n", list(rows)),
        ]))
        start += length
    return concat([piece.lazy() for piece in pieces]).collect()


def same(a, b):
    """Frames equal cell by cell, NaN equal to NaN, -0.0 told from 0.0."""
    assert a.columns == b.columns
    for name in a.columns:
        assert [repr(v) for v in a.column(name).to_list()] == [repr(v) for v in b.column(name).to_list()], name


PLANS = [
    ("one key", lambda lf: lf.sort("k")),
    ("descending keys over ties", lambda lf: lf.sort(["s", "k"], descending=[True, False])),
    ("a float key", lambda lf: lf.sort(["f", "c"])),
]


@pytest.mark.parametrize("build", [p[1] for p in PLANS], ids=[p[0] for p in PLANS])
def test_spilled_sort_into_a_native_table_reads_back_equal(tmp_path, spill_root, build):
    plan = build(mixed_frame().lazy())
    expected = plan.collect()
    assert expected.shape[0] == ROWS
    _tarvik._set_memory_budget(64 << 10)
    spills = _tarvik._spill_count()
    assert _tarvik._collect_to_native(plan, str(tmp_path / "out"), QueryCtx()) == "trailing_sort"
    assert _tarvik._spill_count() > spills, "the sort went to disk"
    assert os.listdir(spill_root) == []
    _tarvik._set_memory_budget(0)
    same(scan_native(str(tmp_path / "out")).collect(), expected)


def test_a_cancelled_spilled_sort_leaves_no_spill_directory_and_no_table(tmp_path, spill_root):
    plan = mixed_frame().lazy().sort("k")
    _tarvik._set_memory_budget(64 << 10)
    spills = _tarvik._spill_count()
    expect_raises(lambda: _tarvik._collect_to_native(plan, str(tmp_path / "out"), QueryCtx(), ("sorted write", 0)),
                  CancelledError, "query cancelled")
    assert _tarvik._spill_count() > spills, "the sort went to disk"
    assert os.listdir(spill_root) == []
    assert not (tmp_path / "out").exists() and not (tmp_path / "out.tmp").exists()
