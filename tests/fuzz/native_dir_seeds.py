"""Writes the seed inputs of the stored-table fuzz target into the directory given: tables and a
dataset written by this system's own writers, each packed into the target's archive (a mode byte,
then per file a 16-bit big-endian name length, the name, a 16-bit length and the bytes)."""

import datetime
import pathlib
import struct
import sys
import tempfile

from tarvik import DataFrame, Series

MODES = (0, 1, 3)  # read_native; the scan; the scan under a filter


def pack(mode, directory):
    out = bytearray([mode])
    for path in sorted(p for p in directory.rglob("*") if p.is_file()):
        name = path.relative_to(directory).as_posix().encode()
        data = path.read_bytes()
        if len(data) > 0xFFFF:
            continue
        out += struct.pack(">H", len(name)) + name + struct.pack(">H", len(data)) + data
    return bytes(out)


def frames():
    rows = 1000
    yield "kinds", DataFrame([
        Series.int("i", [None if n % 7 == 0 else n * 31 for n in range(rows)]),
        Series.float("f", [n / 8 for n in range(rows)]),
        Series.bool("b", [n % 3 == 0 for n in range(rows)]),
        Series.string("s", [f"v{n % 5}" for n in range(rows)]),
        Series.string("u", [f"distinct-{n}" if n % 11 else None for n in range(rows)]),
        Series.date("d", [datetime.date(2000, 1, 1) + datetime.timedelta(days=n) for n in range(rows)]),
    ])
    yield "constant", DataFrame([Series.int("c", [7] * rows), Series.int("q", list(range(0, 3 * rows, 3)))])
    yield "small", DataFrame([Series.string("s", ["a", None, "a longer text past twelve bytes"])])


def write_seeds(out, mode_of, prefix=b""):
    out.mkdir(parents=True, exist_ok=True)
    with tempfile.TemporaryDirectory() as scratch:
        scratch = pathlib.Path(scratch)
        for name, frame in frames():
            frame.write_native(str(scratch / name))
            for mode in mode_of:
                (out / f"{name}-{mode}").write_bytes(prefix + pack(mode, scratch / name))
        dataset = scratch / "set"
        dataset.mkdir()
        DataFrame([Series.int("k", list(range(10)))]).write_native(str(dataset / "s0"))
        DataFrame([Series.int("k", list(range(10, 21)))]).write_native(str(dataset / "s1"))
        manifest = b"vx3set\0\0" + struct.pack("<HII", 1, 0, 1) + struct.pack("<I", 1) + b"k" + bytes([1, 0])
        manifest += struct.pack("<I", 2)
        for directory, low, high in (("s0", 0, 9), ("s1", 10, 20)):
            manifest += struct.pack("<I", 2) + directory.encode() + struct.pack("<Qqq", 0, low, high)
        (dataset / "dataset.vx3").write_bytes(manifest)
        for mode in mode_of:
            if mode != 0:
                (out / f"dataset-{mode}").write_bytes(prefix + pack(mode, dataset))


if __name__ == "__main__":
    write_seeds(pathlib.Path(sys.argv[1]), MODES)
