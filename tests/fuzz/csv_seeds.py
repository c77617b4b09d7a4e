"""Writes the seed inputs of the CSV fuzz target into the directory given: files written by this
system's CSV writer and a few hand-made shapes (quotes, missing fields, other delimiters), each
after an options byte (see csv_fuzz.cc: delimiter, header, inference rows, large file)."""

import datetime
import pathlib
import sys
import tempfile

from tarvik import DataFrame, Series

HAND_MADE = {
    "quoted": (0, b'a,b\n"x, y",1\n"he said ""hi""",2\n,3\n'),
    "ragged": (0, b"a,b,c\n1,2\n3,4,5,6\n"),
    "semicolon": (1, b"k;v\n1;2.5\n2;nan\n"),
    "no-header": (4, b"1,true,2024-01-02\n2,false,\n"),
    "large": (0xF0, b"k,v,s\n1,2.5,text\n2,,\"q\"\"\"\n"),
}


def main(directory):
    out = pathlib.Path(directory)
    out.mkdir(parents=True, exist_ok=True)
    for name, (options, text) in HAND_MADE.items():
        (out / name).write_bytes(bytes([options]) + text)
    rows = 200
    frame = DataFrame([
        Series.int("i", [None if n % 7 == 0 else n - 50 for n in range(rows)]),
        Series.float("f", [n / 3 for n in range(rows)]),
        Series.bool("b", [n % 2 == 0 for n in range(rows)]),
        Series.string("s", [f"v,{n}" if n % 3 else "" for n in range(rows)]),
        Series.date("d", [datetime.date(2000, 1, 1) + datetime.timedelta(days=n) for n in range(rows)]),
    ])
    with tempfile.TemporaryDirectory() as scratch:
        path = pathlib.Path(scratch) / "t.csv"
        frame.write_csv(str(path))
        (out / "written").write_bytes(b"\x00" + path.read_bytes())
        (out / "written-large").write_bytes(b"\xf0" + path.read_bytes())


if __name__ == "__main__":
    main(sys.argv[1])
