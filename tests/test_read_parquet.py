"""DataFrame.read_parquet against files pyarrow writes in the tests: every physical type, required
and optional columns, PLAIN and dictionary pages, every codec, both page versions, many row groups
and files; schema agreement across a file set; worker counts; damaged files failing with format
errors."""

import datetime as dt
import math
import pathlib
import struct

import pytest

from expect import varint
from tarvik import DataFrame, _tarvik, col, effective_workers, lit, scan_parquet, set_workers, time_lit

pa = pytest.importorskip("pyarrow")
pq = pytest.importorskip("pyarrow.parquet")

ROWS = 5000

NANOS = {"s": 10**9, "ms": 10**6, "us": 10**3, "ns": 1}


def _column_values(column):
    """What the engine reads back from a pyarrow column: temporal values as integer counts
    (days for dates, nanoseconds for times and timestamps)."""
    kind = column.type
    if pa.types.is_timestamp(kind) or pa.types.is_time(kind):
        factor = NANOS[kind.unit]
        raw = column.cast(pa.int64() if kind.bit_width == 64 else pa.int32()).to_pylist()
        return [None if v is None else v * factor for v in raw]
    if pa.types.is_date32(kind):
        return column.cast(pa.int32()).to_pylist()
    if pa.types.is_binary(kind):
        return [None if v is None else v.decode() for v in column.to_pylist()]
    return column.to_pylist()


def _float_bits(values):
    return [None if v is None else struct.pack("<d", v) for v in values]


def assert_frame_equals(frame, table):
    got = frame.to_dict()
    assert list(got) == table.column_names
    for name in table.column_names:
        expected = _column_values(table.column(name))
        if pa.types.is_floating(table.column(name).type):
            # Bitwise: NaN and -0.0 come back as written.
            assert _float_bits(got[name]) == _float_bits(expected), name
        else:
            assert got[name] == expected, name


def _grid_table(rows, seed=0):
    def maybe_null(values, every):
        return [None if (i + seed) % every == 0 else v for i, v in enumerate(values)]

    ints = [(i * 7919 + seed) % 1000 - 500 for i in range(rows)]
    floats = [float(v) / 8 for v in ints]
    floats[1] = math.nan
    floats[2] = -0.0
    words = [f"word-{v % 40}" if v % 3 else f"a long text value number {v}" for v in ints]
    columns = {
        "b": (pa.array([v % 3 == 0 for v in ints]), False),
        "ob": (pa.array(maybe_null([v % 2 == 0 for v in ints], 5)), True),
        "i32": (pa.array(ints, pa.int32()), False),
        "oi32": (pa.array(maybe_null(ints, 7), pa.int32()), True),
        "i64": (pa.array([v * 10**12 for v in ints], pa.int64()), False),
        "oi64": (pa.array(maybe_null([v * 3 for v in ints], 4), pa.int64()), True),
        "u32": (pa.array([3_000_000_000 + v for v in ints], pa.uint32()), False),
        "f32": (pa.array([0.1 * v for v in ints], pa.float32()), False),
        "of64": (pa.array(maybe_null(floats, 6), pa.float64()), True),
        "s": (pa.array(words), False),
        "os": (pa.array(maybe_null(words, 3)), True),
        "bin": (pa.array([w.encode() for w in words], pa.binary()), False),
        "d": (pa.array([18000 + v for v in ints], pa.date32()), False),
        "od": (pa.array(maybe_null([18000 + v for v in ints], 9), pa.date32()), True),
        "t_ms": (pa.array([(v + 500) * 1000 for v in ints], pa.time32("ms")), False),
        "t_us": (pa.array(maybe_null([(v + 500) * 10**6 for v in ints], 8), pa.time64("us")), True),
        "t_ns": (pa.array([(v + 500) * 10**9 for v in ints], pa.time64("ns")), False),
        "ts_ms": (pa.array([1_600_000_000_000 + v for v in ints], pa.timestamp("ms")), False),
        "ts_us": (pa.array(maybe_null([1_600_000_000_000_000 + v for v in ints], 11), pa.timestamp("us")), True),
        "ts_ns": (pa.array([1_600_000_000_000_000_000 + v for v in ints], pa.timestamp("ns")), False),
    }
    schema = pa.schema([pa.field(name, array.type, nullable=nullable) for name, (array, nullable) in columns.items()])
    return pa.table([array for array, _ in columns.values()], schema=schema)


@pytest.mark.parametrize("codec", ["NONE", "SNAPPY", "ZSTD"])
@pytest.mark.parametrize("version", ["1.0", "2.0"])
@pytest.mark.parametrize("dictionary", [True, False])
def test_grid_reads_back_what_was_written(tmp_path, codec, version, dictionary):
    table = _grid_table(ROWS)
    path = tmp_path / "grid.parquet"
    pq.write_table(table, path, compression=codec, data_page_version=version, use_dictionary=dictionary,
                   row_group_size=1700, data_page_size=1024)
    assert pq.ParquetFile(path).metadata.num_row_groups == 3
    assert_frame_equals(DataFrame.read_parquet(str(path)), table)


def test_dictionaries_that_overflow_fall_back_to_plain_pages_within_a_chunk(tmp_path):
    # A small dictionary page limit: each chunk starts dictionary-coded and ends with PLAIN pages.
    words = [f"value {i}" for i in range(6000)]
    table = pa.table({"s": words, "i": list(range(6000)), "f": [i / 3 for i in range(6000)]})
    path = tmp_path / "fallback.parquet"
    pq.write_table(table, path, dictionary_pagesize_limit=2000, data_page_size=1000)
    encodings = pq.ParquetFile(path).metadata.row_group(0).column(0).encodings
    assert "PLAIN" in encodings and "RLE_DICTIONARY" in encodings
    assert_frame_equals(DataFrame.read_parquet(str(path)), table)


def test_directories_read_every_file_in_byte_order_of_their_paths(tmp_path):
    root = tmp_path / "set"
    (root / "sub").mkdir(parents=True)
    parts = {"b.parquet": _grid_table(300, 1), "a.parquet": _grid_table(200, 2), "sub/c.parquet": _grid_table(10, 3)}
    for name, part in parts.items():
        pq.write_table(part, root / name, row_group_size=128)
    (root / "notes.txt").write_text("not a member")
    order = ["a.parquet", "b.parquet", "sub/c.parquet"]
    assert_frame_equals(DataFrame.read_parquet(str(root)), pa.concat_tables([parts[name] for name in order]))


def test_empty_files_and_files_without_row_groups(tmp_path):
    schema = pa.schema([pa.field("x", pa.int64()), pa.field("s", pa.string()), pa.field("d", pa.date32())])
    path = tmp_path / "none.parquet"
    pq.ParquetWriter(path, schema).close()
    assert pq.ParquetFile(path).metadata.num_row_groups == 0
    frame = DataFrame.read_parquet(str(path))
    assert frame.shape == (0, 3) and frame.to_dict() == {"x": [], "s": [], "d": []}
    path = tmp_path / "zero.parquet"
    pq.write_table(pa.table({"x": pa.array([], pa.int64())}), path)
    assert DataFrame.read_parquet(str(path)).to_dict() == {"x": []}


def test_files_that_store_one_kind_differently_open_together(tmp_path):
    root = tmp_path / "set"
    root.mkdir()
    pq.write_table(pa.table({"x": pa.array([1, 2], pa.int32()), "y": ["a", "b"]}), root / "a.parquet")
    pq.write_table(pa.table({"x": pa.array([2**40], pa.int64()), "y": ["c"]}), root / "b.parquet")
    assert DataFrame.read_parquet(str(root)).to_dict() == {"x": [1, 2, 2**40], "y": ["a", "b", "c"]}
    pq.write_table(pa.table({"y": ["c"], "x": pa.array([3], pa.int64())}), root / "c.parquet")
    with pytest.raises(_tarvik.ComputeError) as caught:
        DataFrame.read_parquet(str(root))
    assert str(caught.value) == f"format error: {root}/c.parquet: schema disagrees with the first file"


def test_a_schema_that_repeats_a_name_is_a_type_mismatch(tmp_path):
    path = tmp_path / "twice.parquet"
    table = pa.Table.from_arrays([pa.array([1]), pa.array([2])], names=["x", "x"])
    pq.write_table(table, path)
    with pytest.raises(_tarvik.SchemaError, match="^type mismatch$"):
        DataFrame.read_parquet(str(path))


@pytest.fixture
def workers():
    before = effective_workers()
    yield
    set_workers(before)


def test_worker_counts_give_equal_frames(tmp_path, workers):
    table = _grid_table(3000, 5)
    path = tmp_path / "many.parquet"
    pq.write_table(table, path, row_group_size=250)
    frames = []
    for count in (1, 4):
        set_workers(count)
        frames.append(DataFrame.read_parquet(str(path)).to_dict())
    assert _float_bits(frames[0].pop("of64")) == _float_bits(frames[1].pop("of64"))
    assert _float_bits(frames[0].pop("f32")) == _float_bits(frames[1].pop("f32"))
    assert frames[0] == frames[1]


# --- Damaged files ----------------------------------------------------------------------------------

def _chunk_range(path, row_group, column):
    meta = pq.ParquetFile(path).metadata.row_group(row_group).column(column)
    start = meta.dictionary_page_offset or meta.data_page_offset
    return start, meta.data_page_offset, start + meta.total_compressed_size


def _zigzag(value):
    return (value << 1) ^ (value >> 63)


def _page_header(page_type, size, num_values, encoding, body):
    """A V1 data page header (or a dictionary page header) in Thrift compact form."""
    header = bytearray()
    header += b"\x15" + varint(_zigzag(page_type))
    header += b"\x15" + varint(_zigzag(size))
    header += b"\x15" + varint(_zigzag(size))
    if page_type == 0:
        header += b"\x2c"  # field 5, struct
        header += b"\x15" + varint(_zigzag(num_values)) + b"\x15" + varint(_zigzag(encoding))
        header += b"\x15\x06\x15\x06\x00"  # level encodings RLE (3), then stop
    header += b"\x00"
    return bytes(header) + body


def _rewrite_first_page(path, out, num_values, body, encoding=0, group=0):
    """The file with the data pages of column 0 in the row group replaced by one uncompressed V1
    page; the chunk's total size in the footer is left alone, so the new page is padded with an
    index page (type 1) that readers skip."""
    data = bytearray(pathlib.Path(path).read_bytes())
    start, data_start, end = _chunk_range(path, group, 0)
    page = _page_header(0, len(body), num_values, encoding, body)
    room = end - data_start
    filler = room - len(page)
    assert filler >= 8
    # An index page header (type 1) whose body takes what is left of the chunk.
    for pad in range(filler, 0, -1):
        head = b"\x15" + varint(_zigzag(1)) + b"\x15" + varint(_zigzag(pad)) + b"\x15" + varint(_zigzag(pad)) + b"\x00"
        if len(head) + pad == filler:
            break
    data[data_start:end] = page + head + bytes(pad)
    out.write_bytes(bytes(data))
    return str(out)


def _required_int64_file(tmp_path, rows=1000):
    path = tmp_path / "good.parquet"
    schema = pa.schema([pa.field("x", pa.int64(), nullable=False)])
    pq.write_table(pa.table({"x": list(range(rows))}, schema=schema), path, compression="NONE",
                   use_dictionary=False)
    return path


def _optional_int64_file(tmp_path, rows=1000):
    path = tmp_path / "good_optional.parquet"
    pq.write_table(pa.table({"x": list(range(rows))}), path, compression="NONE", use_dictionary=False)
    return path


def _levels(runs):
    body = b"".join(runs)
    return struct.pack("<I", len(body)) + body


@pytest.mark.parametrize("case", [
    "truncated values", "level of two", "page count too large", "pages short of the rows", "negative count",
    "levels past the page",
])
def test_damaged_pages_fail_with_format_errors(tmp_path, case):
    required = _required_int64_file(tmp_path)
    optional = _optional_int64_file(tmp_path)
    out = tmp_path / "bad.parquet"
    rows = 1000
    values = struct.pack(f"<{rows}q", *range(rows))
    if case == "truncated values":
        path = _rewrite_first_page(required, out, rows, values[:-3])
        expected = (_tarvik.ComputeError, "format error: value data truncated")
    elif case == "level of two":
        # One RLE run of 1000 levels, all 2.
        path = _rewrite_first_page(optional, out, rows, _levels([varint(rows << 1), b"\x02"]) + values)
        expected = (_tarvik.ComputeError, "format error: definition level out of range")
    elif case == "page count too large":
        path = _rewrite_first_page(required, out, 2**40, values)
        expected = (_tarvik.ComputeError, f"format error: page value count {2**40} is out of range")
    elif case == "pages short of the rows":
        path = _rewrite_first_page(required, out, rows - 1, values)
        expected = (_tarvik.ComputeError, "format error: row group row count disagrees with its pages")
    elif case == "negative count":
        path = _rewrite_first_page(required, out, -1, values)
        expected = (_tarvik.ComputeError, "format error: page value count -1 is out of range")
    else:
        path = _rewrite_first_page(optional, out, rows, struct.pack("<I", 10**6) + values)
        expected = (_tarvik.ComputeError, "format error: page levels truncated")
    with pytest.raises(BaseException) as caught:
        DataFrame.read_parquet(path)
    assert (type(caught.value), str(caught.value)) == expected


def _dictionary_file(tmp_path):
    path = tmp_path / "dict.parquet"
    schema = pa.schema([pa.field("x", pa.int64(), nullable=False)])
    pq.write_table(pa.table({"x": [i % 4 for i in range(1000)]}, schema=schema), path, compression="NONE",
                   use_dictionary=True)
    return path


@pytest.mark.parametrize("width, runs, expected", [
    (33, varint(1000 << 1) + b"\x00" * 5, "format error: dictionary index width 33 is out of range"),
    (2, varint(1000 << 1) + b"\x04", "shape mismatch"),  # index 4 of a 4-entry dictionary
    (2, varint(1000 << 1) + b"\x03", None),  # the last entry is fine
    (2, varint(10 << 1) + b"\x01", "format error: metadata truncated"),  # runs end before 1000 indices
])
def test_dictionary_indices_are_checked(tmp_path, width, runs, expected):
    path = _dictionary_file(tmp_path)
    assert pq.ParquetFile(path).metadata.row_group(0).column(0).dictionary_page_offset is not None
    out = _rewrite_first_page(path, tmp_path / "bad.parquet", 1000, bytes([width]) + runs, encoding=8)
    if expected is None:
        assert DataFrame.read_parquet(out).to_dict() == {"x": [3] * 1000}
        return
    with pytest.raises((_tarvik.ComputeError,)) as caught:
        DataFrame.read_parquet(out)
    assert str(caught.value) == expected


def test_with_one_worker_the_first_failing_row_group_is_reported(tmp_path, workers):
    path = tmp_path / "groups.parquet"
    schema = pa.schema([pa.field("x", pa.int64(), nullable=False)])
    pq.write_table(pa.table({"x": list(range(4000))}, schema=schema), path, compression="NONE",
                   use_dictionary=False, row_group_size=1000)
    values = struct.pack("<1000q", *range(1000))
    # Row group 1 falls short of its rows; row group 3 claims far too many.
    short = _rewrite_first_page(path, tmp_path / "short.parquet", 999, values, group=1)
    both = _rewrite_first_page(short, tmp_path / "both.parquet", 2**40, values, group=3)
    for count in (1, 4):
        set_workers(count)
        with pytest.raises(_tarvik.ComputeError) as caught:
            DataFrame.read_parquet(both)
        assert str(caught.value) == "format error: row group row count disagrees with its pages"


def test_paths_and_codecs_that_cannot_be_read(tmp_path):
    gzip = tmp_path / "g.parquet"
    pq.write_table(pa.table({"x": [1, 2]}), gzip, compression="GZIP")
    empty = tmp_path / "empty"
    empty.mkdir()
    cases = [
        (str(gzip), _tarvik.ComputeError, "format error: compression codec 2 is not supported"),
        (str(empty), _tarvik.ComputeError, f"format error: {empty}: no columnar files found"),
    ]
    for path, kind, message in cases:
        with pytest.raises(kind) as caught:
            DataFrame.read_parquet(path)
        assert str(caught.value) == message
    with pytest.raises(OSError, match="No such file or directory"):
        DataFrame.read_parquet(str(tmp_path / "missing.parquet"))


US_MAX = (2**63 - 1) // 1000  # counts from -US_MAX to US_MAX microseconds fit 64-bit nanoseconds
MS_MAX = (2**63 - 1) // 10**6
RANGE_SUFFIX = "is outside the range of nanosecond timestamps (about the years 1677 to 2262)"


def _out_of_range_reads(path, zero):
    """Every road by which a query reads column v: whole, eagerly, through a comparison on it,
    gathered under a filter on k, and as global extremes (which the footer alone may answer)."""
    lazy = scan_parquet(str(path))
    return {
        "read": lambda: DataFrame.read_parquet(str(path)),
        "scan": lambda: lazy.collect(),
        "compare": lambda: lazy.filter(col("v") != zero).collect(),
        "gather": lambda: lazy.filter(col("k") == lit(1)).select(["v"]).collect(),
        "extremes": lambda: lazy.select([col("v").min().alias("lo"), col("v").max().alias("hi")]).collect(),
    }


@pytest.mark.parametrize("values, message", [
    (pa.array([5, 2**64 - 1, 2**63], pa.uint64()),
     "column v: unsigned value 18446744073709551615 does not fit a 64-bit signed integer"),
    (pa.array([5, 2**63], pa.uint64()),
     "column v: unsigned value 9223372036854775808 does not fit a 64-bit signed integer"),
    (pa.array([dt.datetime(2000, 1, 1), dt.datetime(9999, 12, 31)], pa.timestamp("us")),
     f"column v: timestamp of 253402214400000000 microseconds {RANGE_SUFFIX}"),
    (pa.array([0, 2**62], pa.timestamp("us")),
     f"column v: timestamp of 4611686018427387904 microseconds {RANGE_SUFFIX}"),
    (pa.array([0, -US_MAX - 1], pa.timestamp("us")),
     f"column v: timestamp of {-US_MAX - 1} microseconds {RANGE_SUFFIX}"),
    (pa.array([0, MS_MAX + 1], pa.timestamp("ms")), f"column v: timestamp of {MS_MAX + 1} milliseconds {RANGE_SUFFIX}"),
    (pa.array([0, 2**62], pa.time64("us")),
     "column v: time of 4611686018427387904 microseconds is outside the range of nanosecond times"),
])
@pytest.mark.parametrize("layout", ["dictionary", "plain", "nulls"])
def test_values_no_engine_value_holds_are_refused_naming_the_column(tmp_path, values, message, layout):
    if layout == "nulls":
        values = pa.concat_arrays([pa.nulls(1, values.type), values])
    keys = pa.array(range(len(values)), pa.int64())
    path = tmp_path / "v.parquet"
    pq.write_table(pa.table({"k": keys, "v": values}), path, use_dictionary=layout != "plain")
    zero = lit(0)
    if pa.types.is_time(values.type):
        zero = time_lit(0)
    elif pa.types.is_timestamp(values.type):
        zero = lit(dt.datetime(1970, 1, 1))
    for road, run in _out_of_range_reads(path, zero).items():
        with pytest.raises(_tarvik.ComputeError) as caught:
            run()
        assert str(caught.value) == "format error: " + message, road
    assert scan_parquet(str(path)).select(["k"]).collect().to_dict() == {"k": keys.to_pylist()}


@pytest.mark.parametrize("layout", ["dictionary", "plain"])
def test_values_at_the_edges_of_the_range_read_exactly(tmp_path, layout):
    table = pa.table({
        "u": pa.array([0, 2**63 - 1, 7, None], pa.uint64()),
        "us": pa.array([-US_MAX, US_MAX, 1, None], pa.timestamp("us")),
        "ms": pa.array([-MS_MAX, MS_MAX, 1, None], pa.timestamp("ms")),
        "t": pa.array([0, 86_399_999_999, 1, None], pa.time64("us")),
    })
    path = tmp_path / "edges.parquet"
    pq.write_table(table, path, use_dictionary=layout != "plain")
    expected = {
        "u": [0, 2**63 - 1, 7, None],
        "us": [-US_MAX * 1000, US_MAX * 1000, 1000, None],
        "ms": [-MS_MAX * 10**6, MS_MAX * 10**6, 10**6, None],
        "t": [0, 86_399_999_999_000, 1000, None],
    }
    assert DataFrame.read_parquet(str(path)).to_dict() == expected
    lazy = scan_parquet(str(path))
    assert lazy.collect().to_dict() == expected
    assert lazy.filter(col("u") > lit(0)).select(["u"]).collect().to_dict() == {"u": [2**63 - 1, 7]}
    assert lazy.select([col("u").max(), col("us").min()]).collect().to_dict() == {
        "u": [2**63 - 1], "us": [-US_MAX * 1000]}
