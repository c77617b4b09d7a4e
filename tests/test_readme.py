"""The README's walk-through runs as written: its indented code blocks, in order, in one namespace, in an empty
directory."""

import os
import pathlib

import pytest

README = pathlib.Path(__file__).resolve().parent.parent / "README.md"


def section_code_blocks(text, heading):
    """The indented code blocks under `heading`, up to the next heading of the same level, dedented."""
    lines = text.splitlines()
    start = lines.index(heading) + 1
    end = next((n for n in range(start, len(lines)) if lines[n].startswith("## ")), len(lines))
    blocks, current = [], []
    for line in lines[start:end]:
        if line.startswith("    "):
            current.append(line[4:])
        elif line.strip() == "" and current:
            current.append("")
        else:
            if current:
                blocks.append("\n".join(current).rstrip() + "\n")
            current = []
    if current:
        blocks.append("\n".join(current).rstrip() + "\n")
    return blocks


def test_the_first_session_runs_in_order(tmp_path, monkeypatch):
    pytest.importorskip("pyarrow.parquet")
    blocks = section_code_blocks(README.read_text(), "## A first session")
    assert len(blocks) >= 3
    monkeypatch.chdir(tmp_path)
    namespace = {"__name__": "readme"}
    for number, block in enumerate(blocks):
        exec(compile(block, f"README.md, A first session, block {number + 1}", "exec"), namespace)
    # The files the walk-through writes are there, and what it scans reads back.
    assert sorted(os.listdir(tmp_path)) == ["sales.csv", "sales.parquet", "sales_table"]
    sales = namespace["sales"].to_dict()
    assert namespace["scan_parquet"]("sales.parquet").collect().to_dict() == sales
    assert namespace["scan_native"]("sales_table").collect().to_dict() == sales
