"""DataFrame.write_native and append_native: random tables of every kind round-trip through
DataFrame.read_native, appends add rows in order, and the destination is replaced only when it is a
native table."""

import os
import random

import pyarrow as pa
import pytest

from tarvik._tarvik import ComputeError, DataFrame, Series, from_arrow

from expect import expect_raises
from test_arrow import PA_TYPES, comparable, random_columns

def random_frame(rng, rows):
    """Every kind with nulls, plus a constant and a sequence column the builders keep whole."""
    columns = random_columns(rng, rows)
    frame = from_arrow(pa.table({name: pa.array(values, PA_TYPES[name]) for name, values in columns.items()}))
    extra = DataFrame([Series.int("constant", [7] * rows), Series.int("sequence", list(range(5, 5 + 3 * rows, 3)))])
    return DataFrame([frame.column(name) for name in frame.columns] + [extra.column("constant"), extra.column("sequence")])


def round_trip(frame, path):
    frame.write_native(str(path))
    back = DataFrame.read_native(str(path))
    assert back.columns == frame.columns
    assert comparable(back.to_dict()) == comparable(frame.to_dict())
    return back


@pytest.mark.parametrize("rows", [0, 1, 2049, 5000])
def test_random_tables_round_trip(tmp_path, rows):
    rng = random.Random(rows)
    round_trip(random_frame(rng, rows), tmp_path / "t")
    assert sorted(os.listdir(tmp_path)) == ["t"]


def test_no_columns(tmp_path):
    # (A table of 1,001 columns is written by the C++ tests: a synced file per column takes seconds.)
    round_trip(DataFrame([]), tmp_path / "empty")
    assert os.listdir(tmp_path / "empty") == ["manifest.vx3"]


def test_rewrite_replaces_a_table_and_leaves_nothing_behind(tmp_path):
    path = tmp_path / "t"
    round_trip(DataFrame([Series.int("a", [1, 2, 3])]), path)
    round_trip(DataFrame([Series.string("b", ["x", None])]), str(path) + "//")
    assert sorted(os.listdir(tmp_path)) == ["t"]


def test_destination_checks(tmp_path):
    frame = DataFrame([Series.int("a", [1])])
    keep = tmp_path / "keep"
    keep.mkdir()
    (keep / "keep.txt").write_text("mine")
    for call in (frame.write_native, frame.append_native):
        with pytest.raises(OSError):
            call(str(keep))
    assert os.listdir(keep) == ["keep.txt"] and (keep / "keep.txt").read_text() == "mine"
    assert not os.path.exists(str(keep) + ".tmp")
    # A plain file, or a table directory holding anything of someone else's, is no table either.
    (tmp_path / "file").write_text("x")
    with pytest.raises(OSError):
        frame.write_native(str(tmp_path / "file"))
    frame.write_native(str(tmp_path / "t"))
    (tmp_path / "t" / "notes.txt").write_text("n")
    with pytest.raises(OSError):
        frame.write_native(str(tmp_path / "t"))
    assert (tmp_path / "t" / "notes.txt").exists()
    for bad in ("", ".", "..", "/", str(tmp_path / "x") + "/..", "http://127.0.0.1:1/t", str(tmp_path / "a\0b")):
        with pytest.raises(OSError):
            frame.write_native(bad)
        with pytest.raises(OSError):
            frame.append_native(bad)
    expect_raises(lambda: frame.write_native(3), TypeError, note="path")


def test_stale_tmp_fails_and_old_is_never_removed(tmp_path):
    frame = DataFrame([Series.int("a", [1, 2])])
    path = tmp_path / "t"
    (tmp_path / "t.tmp").mkdir()
    expect_raises(lambda: frame.write_native(str(path)), OSError, "io error: File exists (os error 17)")
    assert not path.exists() and os.listdir(tmp_path / "t.tmp") == []
    os.rmdir(tmp_path / "t.tmp")
    (tmp_path / "t.old").mkdir()
    (tmp_path / "t.old" / "precious").write_text("p")
    frame.write_native(str(path))
    round_trip(DataFrame([Series.int("a", [3])]), path)
    assert (tmp_path / "t.old" / "precious").read_text() == "p"
    assert sorted(os.listdir(tmp_path)) == ["t", "t.old"]


def test_appends_add_rows_in_order(tmp_path):
    rng = random.Random(7)
    path = tmp_path / "t"
    first = random_frame(rng, 100)
    first.write_native(str(path))
    expected = comparable(first.to_dict())
    for rows in (3000, 0, 1, 2048):
        more = random_frame(rng, rows)
        more.append_native(str(path) + "/")
        for name, values in comparable(more.to_dict()).items():
            expected[name] += values
        assert comparable(DataFrame.read_native(str(path)).to_dict()) == expected
    assert set(os.listdir(path)) <= {f"c{i:03}.vx3" for i in range(9)} | {"manifest.vx3", "manifest.vx3.tmp"}


def test_append_refuses_another_schema(tmp_path):
    path = str(tmp_path / "t")
    DataFrame([Series.int("a", [1]), Series.string("b", ["x"])]).write_native(path)
    for other in ([Series.string("b", ["y"]), Series.int("a", [2])],
                  [Series.int("a", [2])],
                  [Series.float("a", [2.0]), Series.string("b", ["y"])],
                  [Series.int("a", []), Series.int("b", [])]):
        expect_raises(lambda: DataFrame(other).append_native(path), ComputeError, "shape mismatch")
    assert DataFrame.read_native(path).to_dict() == {"a": [1], "b": ["x"]}
    expect_raises(lambda: DataFrame([Series.int("a", [1])]).append_native(str(tmp_path / "missing")), OSError,
                  "io error: No such file or directory (os error 2)")
