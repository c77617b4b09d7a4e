"""csv_to_native: a CSV file converted into a native table directory reads back equal to scan_csv(...).collect();
inference errors raise before anything is written, and a late bad record leaves the destination untouched."""

import os
import random

import pytest

from tarvik import ComputeError, DataFrame, csv_to_native, scan_csv, scan_native


def write(tmp_path, text, name="t.csv"):
    path = tmp_path / name
    path.write_bytes(text.encode() if isinstance(text, str) else text)
    return str(path)


def random_csv(rng, rows):
    lines = ["i,f,s,b,d,t"]
    for n in range(rows):
        cells = [str(rng.randrange(-2**63, 2**63)), repr(rng.uniform(-1e9, 1e9)),
                 rng.choice(["x", "y,z", 'q"q', "é", ""]), rng.choice(["true", "false", ""]),
                 f"20{rng.randrange(10, 40)}-0{rng.randrange(1, 10)}-1{rng.randrange(0, 9)}",
                 f"2024-01-01T10:00:{rng.randrange(10, 60)}.{n % 1000:03d}"]
        cells[2] = '"' + cells[2].replace('"', '""') + '"' if set(cells[2]) & set(',"') else cells[2]
        lines.append(",".join(cells))
    return "\n".join(lines) + "\n"


@pytest.mark.parametrize("rows", [0, 1, 2047, 2048, 2049, 10_000])
def test_the_written_table_equals_the_scan(tmp_path, workers, rows):
    path = write(tmp_path, random_csv(random.Random(rows), rows))
    destination = str(tmp_path / "out")
    csv_to_native(path, destination)
    expected = scan_csv(path).collect()
    back = scan_native(destination).collect()
    assert back.columns == expected.columns
    assert [back.column(name).dtype for name in back.columns] == [expected.column(name).dtype
                                                                  for name in expected.columns]
    assert back.to_dict() == expected.to_dict()
    assert DataFrame.read_native(destination).to_dict() == expected.to_dict()


def test_options_and_overrides_reach_the_written_table(tmp_path):
    path = write(tmp_path, "007;x\n8;y\n")
    destination = str(tmp_path / "out")
    overrides = {"column0": "str"}
    csv_to_native(path, destination, delimiter=";", has_header=False, kind_overrides=overrides)
    assert overrides == {"column0": "str"}
    assert scan_native(destination).collect().to_dict() == {"column0": ["007", "8"], "column1": ["x", "y"]}


def test_inference_errors_raise_before_anything_is_written(tmp_path):
    destination = tmp_path / "out"
    with pytest.raises(ComputeError, match="csv parse error at line 0: empty file"):
        csv_to_native(write(tmp_path, b"", "empty.csv"), str(destination))
    with pytest.raises(ComputeError, match="csv parse error at line 2: expected 2 fields, found 1"):
        csv_to_native(write(tmp_path, "a,b\n1\n", "short.csv"), str(destination))
    assert not destination.exists() and not (tmp_path / "out.tmp").exists()


def test_a_late_bad_record_leaves_the_destination_untouched(tmp_path):
    destination = str(tmp_path / "out")
    csv_to_native(write(tmp_path, "a\n1\n2\n", "good.csv"), destination)
    before = sorted(os.listdir(destination))
    lines = ["a"] + [str(n) for n in range(5000)]
    lines[4321] = "4320.5"
    bad = write(tmp_path, "\n".join(lines) + "\n", "bad.csv")
    with pytest.raises(ComputeError) as caught:
        csv_to_native(bad, destination)
    assert str(caught.value) == 'csv parse error at line 4322: invalid i64 value "4320.5"'
    assert sorted(os.listdir(destination)) == before
    assert scan_native(destination).collect().to_dict() == {"a": [1, 2]}
    assert not (tmp_path / "out.tmp").exists()


def test_destinations_that_are_not_tables_are_refused(tmp_path):
    path = write(tmp_path, "a\n1\n")
    keep = tmp_path / "keep"
    keep.mkdir()
    (keep / "notes.txt").write_text("mine")
    with pytest.raises(OSError):
        csv_to_native(path, str(keep))
    assert (keep / "notes.txt").read_text() == "mine"
    with pytest.raises(OSError):
        csv_to_native(path, "")
