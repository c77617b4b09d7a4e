"""scan_parquet: the schema read from the footer of the first file of a path's file set, the
deferred errors of bad paths and files, and the page layer over pyarrow-written files (through the
_parquet_pages hook, before values are decoded). Every file is written inside the tests."""

import os
import struct

import pytest

from tarvik import DataFrame, _tarvik, col, lit, scan_parquet
from expect import read_varint

pa = pytest.importorskip("pyarrow")
pq = pytest.importorskip("pyarrow.parquet")

KINDS = {0: "Bool", 1: "Int", 2: "Float", 3: "Str", 16: "Date", 17: "Timestamp", 18: "Time"}


def planned_schema(frame):
    """The (name, kind) list a Parquet scan offers, read back from its serialized form."""
    data = frame.serialize()
    assert data[:7] == b"VX3P\x01\x00\x03"
    length, at = read_varint(data, 7)
    count, at = read_varint(data, at + length)
    fields = []
    for _ in range(count):
        length, at = read_varint(data, at)
        name = data[at:at + length].decode()
        fields.append((name, KINDS[data[at + length]]))
        at += length + 1
    return fields


def deferred(frame):
    with pytest.raises(BaseException) as caught:
        _tarvik._deferred_error(frame)
    return caught.value


def write(path, columns, **options):
    pq.write_table(pa.table(columns), path, **options)
    return str(path)


TYPED_COLUMNS = {
    "b": (pa.array([True, None]), "Bool"),
    "i8": (pa.array([1, None], pa.int8()), "Int"),
    "i16": (pa.array([1, 2], pa.int16()), "Int"),
    "i32": (pa.array([1, 2], pa.int32()), "Int"),
    "u8": (pa.array([1, 2], pa.uint8()), "Int"),
    "u16": (pa.array([1, 2], pa.uint16()), "Int"),
    "u32": (pa.array([1, 2], pa.uint32()), "Int"),
    "i64": (pa.array([1, 2], pa.int64()), "Int"),
    "u64": (pa.array([1, 2], pa.uint64()), "Int"),
    "f32": (pa.array([1.5, None], pa.float32()), "Float"),
    "f64": (pa.array([1.5, 2.5]), "Float"),
    "s": (pa.array(["x", None]), "Str"),
    "ls": (pa.array(["x", "y"], pa.large_string()), "Str"),
    "bin": (pa.array([b"x", b"y"]), "Str"),
    "cat": (pa.array(["x", "y", "x"]).dictionary_encode()[:2], "Str"),
    "d": (pa.array([1, 2], pa.date32()), "Date"),
    "t32": (pa.array([1, 2], pa.time32("ms")), "Time"),
    "t64us": (pa.array([1, 2], pa.time64("us")), "Time"),
    "t64ns": (pa.array([1, 2], pa.time64("ns")), "Time"),
    "ts_s": (pa.array([1, 2], pa.timestamp("s")), "Timestamp"),
    "ts_ms": (pa.array([1, 2], pa.timestamp("ms")), "Timestamp"),
    "ts_us": (pa.array([1, 2], pa.timestamp("us", tz="UTC")), "Timestamp"),
    "ts_ns": (pa.array([1, 2], pa.timestamp("ns")), "Timestamp"),
}


@pytest.mark.parametrize("codec", ["NONE", "SNAPPY", "ZSTD", "GZIP"])
@pytest.mark.parametrize("version", ["1.0", "2.0"])
def test_every_physical_type_and_annotation_gives_its_kind(tmp_path, codec, version):
    path = write(tmp_path / "t.parquet", {name: array for name, (array, _) in TYPED_COLUMNS.items()},
                 compression=codec, data_page_version=version)
    frame = scan_parquet(path)
    assert planned_schema(frame) == [(name, kind) for name, (_, kind) in TYPED_COLUMNS.items()]
    assert _tarvik._deferred_error(frame) is None


def test_plans_are_checked_against_the_file_columns(tmp_path):
    frame = scan_parquet(write(tmp_path / "t.parquet", {"x": [1, 2], "s": ["a", "b"]}))
    assert _tarvik._deferred_error(frame.filter(col("x") > 1).select([col("s")])) is None
    missing = deferred(frame.select([col("nope")]))
    assert type(missing) is _tarvik.SchemaError and str(missing) == "column 'nope' not found"
    assert type(deferred(frame.select([col("s") + 1]))) is _tarvik.SchemaError


@pytest.mark.parametrize("columns, options, message", [
    ({"ts": pa.array([1], pa.timestamp("ns"))}, {"use_deprecated_int96_timestamps": True},
     "format error: column ts: physical type 3 is not supported"),
    ({"f": pa.array([b"abcd"], pa.binary(4))}, {}, "format error: column f: physical type 7 is not supported"),
    ({"d": pa.array([1], pa.decimal128(10, 2))}, {}, "format error: column d: physical type 7 is not supported"),
    ({"h": pa.array([1.5], pa.float16())}, {}, "format error: column h: physical type 7 is not supported"),
    ({"l": pa.array([[1, 2]])}, {}, "format error: nested schemas are not supported"),
    ({"r": pa.array([{"a": 1}])}, {}, "format error: nested schemas are not supported"),
])
def test_unsupported_columns_are_deferred_format_errors(tmp_path, columns, options, message):
    # The footer's schema refuses these types, so the file is refused even when only k is read.
    path = write(tmp_path / "t.parquet", {**columns, "k": [1]}, **options)
    for frame in (scan_parquet(path), scan_parquet(path).select(["k"])):
        error = deferred(frame)
        assert type(error) is _tarvik.ComputeError and str(error) == message


@pytest.mark.parametrize("column, options, message", [
    ([1, 2, 3], {"compression": {"g": "gzip", "k": "none"}}, "compression codec 2 is not supported"),
    ([1, 2, 3], {"compression": {"g": "brotli", "k": "none"}}, "compression codec 4 is not supported"),
    ([1, 2, 3], {"compression": {"g": "lz4", "k": "none"}}, "compression codec 7 is not supported"),
    ([1, 2, 3], {"column_encoding": {"g": "DELTA_BINARY_PACKED"}}, "value encoding 5 is not supported"),
    (["a", "b", "c"], {"column_encoding": {"g": "DELTA_LENGTH_BYTE_ARRAY"}}, "value encoding 6 is not supported"),
    (["a", "b", "c"], {"column_encoding": {"g": "DELTA_BYTE_ARRAY"}}, "value encoding 7 is not supported"),
    ([1.5, 2.5, 3.5], {"column_encoding": {"g": "BYTE_STREAM_SPLIT"}}, "value encoding 9 is not supported"),
])
def test_pages_the_reader_cannot_decode_fail_only_where_their_column_is_read(tmp_path, column, options, message):
    # Version 1 pages: a version 2 page that its codec does not shrink is stored uncompressed, and reads.
    path = write(tmp_path / "t.parquet", {"k": [1, 2, 3], "g": column}, use_dictionary=False, data_page_version="1.0",
                 **options)
    lazy = scan_parquet(path)
    assert lazy.select(["k"]).collect().to_dict() == {"k": [1, 2, 3]}
    assert lazy.filter(col("k") > lit(1)).select(["k"]).collect().to_dict() == {"k": [2, 3]}
    for read in (lazy.collect, lazy.select(["g"]).collect, lazy.filter(col("g").is_null()).select(["k"]).collect,
                 lambda: DataFrame.read_parquet(path)):
        with pytest.raises(_tarvik.ComputeError) as caught:
            read()
        assert str(caught.value) == "format error: " + message


def test_damaged_files_give_clear_errors(tmp_path):
    good = tmp_path / "good.parquet"
    write(good, {"x": list(range(100))})
    data = good.read_bytes()
    (footer_length,) = struct.unpack("<I", data[-8:-4])
    cases = [
        (data[:11], "format error: not a columnar interchange file"),
        (data[:-1], "format error: not a columnar interchange file"),
        (data[:4] + data[-(footer_length // 2) - 8:], "format error: metadata length runs past the file"),
        (data[:-8] + struct.pack("<I", len(data) - 7) + b"PAR1", "format error: metadata length runs past the file"),
        (b"PAR1\x19\x35" + struct.pack("<I", 2) + b"PAR1", "format error: metadata truncated"),
        (b"", "format error: empty file"),
    ]
    for index, (content, message) in enumerate(cases):
        path = tmp_path / f"bad{index}.parquet"
        path.write_bytes(content)
        error = deferred(scan_parquet(str(path)))
        assert (type(error), str(error)) == (_tarvik.ComputeError, message), index


def test_directory_sets_read_the_first_file_in_byte_order(tmp_path):
    root = tmp_path / "set"
    (root / "sub").mkdir(parents=True)
    (root / "d.parquet").mkdir()
    write(root / "b.parquet", {"late": [1]})
    write(root / "X.PARQUET", {"upper": [1]})
    (root / "notes.txt").write_text("not a member")
    write(root / "d.parquet" / "A.parquet", {"first": ["a"], "y": [1.0]})
    write(root / "sub" / "c.parquet", {"deep": [True]})
    # "d.parquet/A.parquet" sorts before "sub/..." and "b.parquet" (byte order: 'b' < 'd' < 's').
    write(root / "a.parquet", {"x": [1], "y": ["s"]})
    for path in (str(root), str(root) + "/"):
        assert planned_schema(scan_parquet(path)) == [("x", "Int"), ("y", "Str")]
    os.remove(root / "a.parquet")
    assert planned_schema(scan_parquet(str(root))) == [("late", "Int")]
    os.remove(root / "b.parquet")
    assert planned_schema(scan_parquet(str(root))) == [("first", "Str"), ("y", "Float")]
    # A regular file is its own set, whatever its name.
    other = tmp_path / "data.bin"
    write(other, {"z": [1]})
    assert planned_schema(scan_parquet(str(other))) == [("z", "Int")]


def test_directory_sets_without_members_and_with_loops(tmp_path):
    empty = tmp_path / "empty"
    empty.mkdir()
    for path in (str(empty), str(empty) + "/"):
        error = deferred(scan_parquet(path))
        assert (type(error), str(error)) == (_tarvik.ComputeError, f"format error: {path}: no columnar files found")
    missing = deferred(scan_parquet(str(tmp_path / "missing")))
    assert type(missing) is OSError and "No such file or directory" in str(missing)
    web = deferred(scan_parquet("http://127.0.0.1:9/a.parquet"))  # a local path here: never fetched
    assert type(web) is OSError and "No such file or directory" in str(web)

    cycle = tmp_path / "cycle"
    (cycle / "inner").mkdir(parents=True)
    write(cycle / "inner" / "a.parquet", {"x": [1]})
    os.symlink("..", cycle / "inner" / "up")
    error = deferred(scan_parquet(str(cycle)))
    assert type(error) is _tarvik.ComputeError
    assert str(error) == f"format error: {cycle}/inner/up: directory reached twice in the file set"

    dangling = tmp_path / "dangling"
    dangling.mkdir()
    os.symlink(tmp_path / "nowhere", dangling / "gone.parquet")
    error = deferred(scan_parquet(str(dangling)))
    assert type(error) is OSError and "No such file or directory" in str(error)


# --- Pages -----------------------------------------------------------------------------------------

def chunk_pages(path, row_group=0, column=0):
    return _tarvik._parquet_pages(str(path), row_group, column)


@pytest.mark.parametrize("version", ["1.0", "2.0"])
def test_plain_pages_hold_the_values_under_every_codec(tmp_path, version):
    values = list(range(-5000, 25000, 3))
    expected = struct.pack(f"<{len(values)}q", *values)
    for codec in ("NONE", "SNAPPY", "ZSTD"):
        path = tmp_path / f"{codec}.parquet"
        table = pa.table({"x": values}, schema=pa.schema([pa.field("x", pa.int64(), nullable=False)]))
        pq.write_table(table, path, compression=codec, use_dictionary=False, data_page_version=version,
                       data_page_size=4096)
        dictionary, pages = chunk_pages(path)
        assert dictionary is None
        assert len(pages) > 1
        assert {page[0] for page in pages} == {1 if version == "1.0" else 2}
        assert sum(page[1] for page in pages) == len(values)
        # Required values carry no levels: the pages are the values themselves, in file order.
        assert b"".join(page[4] for page in pages) == expected, codec


def test_dictionary_and_optional_pages_agree_across_codecs(tmp_path):
    words = [None if n % 7 == 0 else f"w{n % 50}" for n in range(20000)]
    seen = {}
    for version in ("1.0", "2.0"):
        for codec in ("NONE", "SNAPPY", "ZSTD"):
            path = write(tmp_path / f"{version}-{codec}.parquet", {"s": words}, compression=codec,
                         data_page_version=version, data_page_size=2048, row_group_size=8000)
            for row_group in range(3):
                dictionary, pages = chunk_pages(path, row_group)
                assert dictionary is not None and dictionary[4:5] == b"w"
                assert all(page[2] in (2, 8) for page in pages)  # dictionary-coded values
                if version == "2.0":
                    assert all(0 < page[3] <= len(page[4]) for page in pages)  # levels stored first
                seen.setdefault((version, row_group), []).append((dictionary, pages))
    for versions in seen.values():
        assert all(other == versions[0] for other in versions[1:])
    with pytest.raises(IndexError):
        chunk_pages(tmp_path / "1.0-NONE.parquet", 3)


def test_unsupported_codec_and_damaged_pages_fail_when_pages_are_read(tmp_path):
    path = write(tmp_path / "g.parquet", {"x": list(range(1000))}, compression="GZIP")
    assert planned_schema(scan_parquet(path)) == [("x", "Int")]
    with pytest.raises(_tarvik.ComputeError, match="^format error: compression codec 2 is not supported$"):
        chunk_pages(path)
    snappy = tmp_path / "s.parquet"
    write(snappy, {"x": list(range(1000))}, compression="SNAPPY", use_dictionary=False)
    data = bytearray(snappy.read_bytes())
    meta = pq.ParquetFile(snappy).metadata.row_group(0).column(0)
    chunk_end = meta.data_page_offset + meta.total_compressed_size
    # Most of the page's Snappy body becomes 0xFF: copies from 4 GiB back, or a literal cut short.
    data[chunk_end - 4000:chunk_end] = b"\xff" * 4000
    damaged = tmp_path / "damaged.parquet"
    damaged.write_bytes(bytes(data))
    with pytest.raises(_tarvik.ComputeError, match="^format error: snappy"):
        chunk_pages(damaged)
