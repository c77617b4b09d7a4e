"""Arrow interchange: from_arrow against pyarrow producers and hand-built (hostile) ctypes producers,
and the DataFrame's schema and stream capsules read by pyarrow and by ctypes consumers."""

import ctypes
import datetime as dt
import gc
import math
import random
import struct
import threading

import pytest

pa = pytest.importorskip("pyarrow")

import tarvik
from tarvik import _tarvik
from tarvik._tarvik import ComputeError, DataFrame, SchemaError, Series, from_arrow

import arrow_c
from expect import expect_raises

I64 = struct.Struct("<q")

TEMPORAL = {"date": pa.date32(), "timestamp": pa.timestamp("ns"), "time": pa.time64("ns")}
PA_TYPES = {"int": pa.int64(), "float": pa.float64(), "bool": pa.bool_(), "str": pa.string(), **TEMPORAL}
FORMATS = {"int": "l", "float": "g", "bool": "b", "str": "u", "date": "tdD", "timestamp": "tsn:", "time": "ttn"}


def random_value(rng, kind):
    if kind == "int":
        return rng.choice([0, -1, 2**63 - 1, -2**63, rng.randrange(-10**12, 10**12)])
    if kind == "float":
        return rng.choice([math.nan, -0.0, 0.0, math.inf, -math.inf, rng.uniform(-1e9, 1e9)])
    if kind == "bool":
        return rng.random() < 0.5
    if kind == "str":
        return rng.choice(["", "a", "héllo wörld", "日本語", "nul\x00inside", "x" * rng.randrange(40)])
    if kind == "date":
        return rng.randrange(-800000, 3000000)
    if kind == "timestamp":
        return rng.randrange(-2**62, 2**62)
    return rng.randrange(0, 86400 * 10**9)


def random_columns(rng, rows):
    return {kind: [None if rng.random() < 0.2 else random_value(rng, kind) for _ in range(rows)] for kind in PA_TYPES}


def arrow_table(columns):
    return pa.table({name: pa.array(values, PA_TYPES[name]) for name, values in columns.items()})


def comparable(columns):
    """Floats by their bits, so that NaN equals itself and -0.0 differs from 0.0."""
    return {name: [struct.pack("<d", v) if isinstance(v, float) else v for v in values]
            for name, values in columns.items()}


def arrow_as_model(table):
    """A pyarrow table's columns as the frame's to_dict gives them: temporal kinds as raw counts."""
    out = {}
    for name in table.column_names:
        column = table.column(name)
        if pa.types.is_temporal(column.type):
            column = column.cast(pa.int32() if pa.types.is_date32(column.type) else pa.int64())
        out[name] = column.to_pylist()
    return out


@pytest.fixture
def no_arrow_leak():
    """pyarrow's pool must be back at its baseline once the imported producers are dropped."""
    gc.collect()
    baseline = pa.total_allocated_bytes()
    yield
    gc.collect()
    assert pa.total_allocated_bytes() == baseline


@pytest.fixture
def no_export_leak():
    gc.collect()
    baseline = _tarvik._arrow_live_exports()
    yield
    gc.collect()
    assert _tarvik._arrow_live_exports() == baseline


# --- Import from pyarrow -------------------------------------------------------------------------------

def test_random_tables_import_with_every_kind_and_chunking(no_arrow_leak):
    rng = random.Random(40)
    columns = random_columns(rng, 2500)
    table = arrow_table(columns)
    expected = comparable(columns)
    assert comparable(from_arrow(table).to_dict()) == expected
    batches = table.to_batches()
    for size in (1, 1000):
        chunks = [batch for batch in table.to_batches(max_chunksize=size)]
        reader = pa.RecordBatchReader.from_batches(table.schema, iter(chunks))
        assert comparable(from_arrow(reader).to_dict()) == expected
    # Sliced children: every child of the batches starts at a non-zero offset.
    doubled = pa.concat_tables([table, table]).slice(2000, 2500)
    assert comparable(from_arrow(doubled).to_dict()) == comparable({n: (v + v)[2000:4500] for n, v in columns.items()})
    del table, batches, chunks, reader, doubled


def test_bool_child_of_nine_rows_at_offset_seven():
    bits = [i % 3 == 0 for i in range(16)]
    validity = [None if i in (9, 14) else b for i, b in enumerate(bits)]
    child = pa.array(validity, pa.bool_()).slice(7, 9)
    assert child.offset == 7
    assert from_arrow(pa.table({"b": child})).to_dict() == {"b": validity[7:16]}


def test_bool_bitmaps_at_any_offset_and_batch_split_round_trip():
    # Runs longer than a block, cut at offsets and batch sizes that are not multiples of 8, with
    # and without nulls: bitmaps move whole words, the values must come out bit for bit.
    rng = random.Random(7)
    for null_share in (0.0, 0.3):
        values = [None if rng.random() < null_share else rng.random() < 0.5 for _ in range(7000)]
        values[2048:4096] = [True] * 2048  # one constant block
        array = pa.array(values, pa.bool_())
        for offset, size in ((0, 7000), (3, 6990), (13, 4100), (16, 6100), (2045, 2051)):
            sliced = array.slice(offset, size)
            expected = values[offset:offset + size]
            for batch in (size, 1000, 333):
                table = pa.Table.from_batches(pa.table({"b": sliced}).to_batches(max_chunksize=batch))
                frame = from_arrow(table)
                assert frame.to_dict() == {"b": expected}, (null_share, offset, batch)
            exported = pa.table(frame)
            exported.validate(full=True)
            assert exported.column("b").to_pylist() == expected
            assert exported.column("b").null_count == expected.count(None)
    # A concatenation keeps blocks shorter than a full one, so the export appends bitmaps at bit
    # positions that are not multiples of 8.
    parts = [[None if rng.random() < 0.3 else rng.random() < 0.5 for _ in range(n)] for n in (100, 2500, 13, 4099)]
    frame = tarvik.concat([from_arrow(pa.table({"b": pa.array(part, pa.bool_())})).lazy() for part in parts]).collect()
    exported = pa.table(frame)
    exported.validate(full=True)
    assert exported.column("b").to_pylist() == sum(parts, [])
    assert exported.column("b").null_count == sum(parts, []).count(None)


def test_empty_stream_and_zero_columns_and_zero_rows():
    schema = pa.schema([("a", pa.int64()), ("s", pa.string()), ("d", pa.dictionary(pa.int8(), pa.string()))])
    frame = from_arrow(pa.RecordBatchReader.from_batches(schema, iter([])))
    assert frame.shape == (0, 3)
    assert [s.dtype for s in (frame.column("a"), frame.column("s"), frame.column("d"))] == ["int", "str", "str"]
    # An index format is only checked when a batch is read.
    producer = arrow_c.Producer()
    odd_index = producer.schema("+s", children=[producer.schema("f", "d", dictionary=producer.schema("u"))])
    assert from_arrow(producer.stream(odd_index, [])).column("d").dtype == "str"
    assert from_arrow(pa.table({})).shape == (0, 0)
    assert from_arrow(pa.table({"a": pa.array([], pa.int64())})).shape == (0, 1)


def test_dictionary_strings_with_every_index_format():
    dictionary = pa.array(["zero", None, "двa"])
    indices = [2, 0, None, 1, 2]
    expected = ["двa", "zero", None, None, "двa"]
    for index_type in (pa.int8(), pa.uint8(), pa.int16(), pa.uint16(), pa.int32(), pa.uint32(), pa.int64(),
                       pa.uint64()):
        column = pa.DictionaryArray.from_arrays(pa.array(indices, index_type), dictionary)
        assert from_arrow(pa.table({"d": column})).to_dict() == {"d": expected}, index_type
    large = pa.DictionaryArray.from_arrays(pa.array(indices, pa.int32()), dictionary.cast(pa.large_string()))
    assert from_arrow(pa.table({"d": large})).to_dict() == {"d": expected}
    assert from_arrow(pa.table({"s": pa.array(["a", None, "bc"], pa.large_string())})).to_dict() == {
        "s": ["a", None, "bc"]}


def test_dictionary_index_signedness_and_range():
    entries = pa.array([f"e{i}" for i in range(201)])
    unsigned = pa.DictionaryArray.from_arrays(pa.array([200], pa.uint8()), entries)
    assert from_arrow(pa.table({"d": unsigned})).to_dict() == {"d": ["e200"]}
    for indices in (pa.array([-56], pa.int8()), pa.array([2**63], pa.uint64()), pa.array([201], pa.int32())):
        column = pa.DictionaryArray.from_arrays(indices, entries, safe=False)
        expect_raises(lambda: from_arrow(pa.table({"d": column})), ComputeError,
                      "Arrow import: dictionary index out of range")
    # A null index is never looked at.
    masked = pa.DictionaryArray.from_arrays(pa.array([1000, 1], pa.int16(), mask=pa.array([True, False])),
                                            pa.array(["a", "b"]), safe=False)
    assert from_arrow(pa.table({"d": masked})).to_dict() == {"d": [None, "b"]}


UNSUPPORTED = [
    (pa.timestamp("ns", tz="UTC"), TypeError,
     'from_arrow: timezone-aware timestamps are not supported (column format "tsn:UTC"); tarvik only supports naive '
     "(timezone-free) Timestamp[ns] columns"),
    (pa.timestamp("us"), TypeError, "unsupported Arrow type: tsu:"),
    (pa.int32(), TypeError, "unsupported Arrow type: i (Int32)"),
    (pa.float32(), TypeError, "unsupported Arrow type: f (Float32)"),
    (pa.null(), TypeError, "unsupported Arrow type: n (Null)"),
    (pa.uint64(), TypeError, "unsupported Arrow type: L (UInt64)"),
    (pa.binary(), TypeError, "unsupported Arrow type: z"),
    (pa.date64(), TypeError, "unsupported Arrow type: tdm"),
    (pa.time64("us"), TypeError, "unsupported Arrow type: ttu"),
    (pa.decimal128(10, 2), TypeError, "unsupported Arrow type: d:10,2"),
    (pa.struct([("x", pa.int64())]), TypeError, "unsupported Arrow type: +s"),
    (pa.dictionary(pa.int32(), pa.float64()), TypeError, "unsupported Arrow type: dictionary<values=g>"),
]


@pytest.mark.parametrize("arrow_type, error, message", UNSUPPORTED, ids=[str(t) for t, _, _ in UNSUPPORTED])
def test_unsupported_column_types_are_refused_by_name(arrow_type, error, message, no_arrow_leak):
    table = pa.table({"c": pa.nulls(2, arrow_type)})
    expect_raises(lambda: from_arrow(table), error, message)
    del table


def test_unsupported_dictionary_index_is_refused_when_a_batch_is_read():
    producer = arrow_c.Producer()
    schema = producer.schema("+s", children=[producer.schema("f", "d", dictionary=producer.schema("u"))])
    index = producer.array(1, [None, struct.pack("<f", 0.0)],
                           dictionary=producer.array(1, [None, struct.pack("<ii", 0, 1), b"a"]))
    batch = producer.array(1, [None], [index])
    expect_raises(lambda: from_arrow(producer.pair(schema, batch)), TypeError, "unsupported Arrow type: f (Float32)")


class ArrayOnly:
    def __init__(self, value):
        self.value = value

    def __arrow_c_array__(self, requested_schema=None):
        return self.value.__arrow_c_array__()


def test_top_level_refusals():
    struct_array = pa.StructArray.from_arrays([pa.array([1, 2, 3])], names=["a"])
    assert from_arrow(ArrayOnly(struct_array)).to_dict() == {"a": [1, 2, 3]}
    expect_raises(lambda: from_arrow(ArrayOnly(struct_array.slice(1))), TypeError,
                  "from_arrow: sliced struct/table arrays are not supported (top-level array.offset != 0); combine "
                  "chunks or re-materialize the table before importing")
    masked = pa.StructArray.from_arrays([pa.array([1, 2, 3])], names=["a"], mask=pa.array([False, True, False]))
    expect_raises(lambda: from_arrow(ArrayOnly(masked)), TypeError,
                  "from_arrow: sliced or null-bearing struct arrays are not supported (a top-level row is null); "
                  "combine chunks / drop top-level nulls first")
    expect_raises(lambda: from_arrow(ArrayOnly(pa.array([1]))), TypeError,
                  'from_arrow: expected a struct/table Arrow type at the top level, got format "l"')
    mapped = pa.array([[("k", 1)]], pa.map_(pa.string(), pa.int64()))
    expect_raises(lambda: from_arrow(ArrayOnly(mapped)), TypeError,
                  'from_arrow: expected a struct/table Arrow type at the top level, got format "+m"')


def test_duplicate_names_fail_after_reading():
    table = pa.Table.from_arrays([pa.array([1]), pa.array(["x"])], names=["x", "x"])
    expect_raises(lambda: from_arrow(table), SchemaError, "type mismatch")


def test_failing_producer_reports_its_last_error(no_arrow_leak):
    schema = pa.schema([("a", pa.int64())])

    def batches():
        yield pa.record_batch([pa.array([1, 2])], schema=schema)
        raise ValueError("generator broke")

    with pytest.raises(ComputeError) as caught:
        from_arrow(pa.RecordBatchReader.from_batches(schema, batches()))
    assert str(caught.value).startswith("Arrow import: stream get_next failed: ")
    assert "generator broke" in str(caught.value)


# --- The protocol ----------------------------------------------------------------------------------

class Both:
    def __init__(self, table):
        self.table = table

    def __arrow_c_stream__(self, requested_schema=None):
        assert requested_schema is None
        return self.table.__arrow_c_stream__()

    def __arrow_c_array__(self, requested_schema=None):
        raise AssertionError("the array path must not be taken")


class Raising:
    @property
    def __arrow_c_stream__(self):
        raise KeyError("lookup")


class Returns:
    def __init__(self, stream=None, pair=None):
        if stream is not None:
            self.__arrow_c_stream__ = lambda: stream
        if pair is not None:
            self.__arrow_c_array__ = lambda: pair


class TuplePair(tuple):
    pass


def test_protocol_choice_and_its_refusals():
    table = pa.table({"a": [1]})
    assert from_arrow(Both(table)).to_dict() == {"a": [1]}
    expect_raises(lambda: from_arrow(object()), TypeError,
                  "from_arrow() requires an object implementing __arrow_c_stream__ or __arrow_c_array__ (the Arrow "
                  "PyCapsule Interface)")
    expect_raises(lambda: from_arrow(Raising()), KeyError)
    expect_raises(lambda: from_arrow(Returns(stream=42)), TypeError, "__arrow_c_stream__() must return a PyCapsule")
    record = pa.record_batch([pa.array([7])], names=["a"])
    schema_capsule, array_capsule = record.__arrow_c_array__()
    for bad in (42, (schema_capsule,), (schema_capsule, array_capsule, None)):
        expect_raises(lambda: from_arrow(Returns(pair=bad)), TypeError,
                      "__arrow_c_array__() must return a (schema_capsule, array_capsule) pair")
    expect_raises(lambda: from_arrow(Returns(pair=(schema_capsule, 1))), TypeError,
                  "__arrow_c_array__() must return (schema_capsule, array_capsule)")
    expect_raises(lambda: from_arrow(Returns(pair=(array_capsule, schema_capsule))), ValueError)
    assert from_arrow(Returns(pair=TuplePair(record.__arrow_c_array__()))).to_dict() == {"a": [7]}
    # A stream capsule where the schema belongs: refused by name, the array capsule left untouched.
    expect_raises(lambda: from_arrow(Returns(pair=(table.__arrow_c_stream__(), array_capsule))), ValueError)
    assert from_arrow(Returns(pair=(schema_capsule, array_capsule))).to_dict() == {"a": [7]}


# --- Hand-built producers ----------------------------------------------------------------------------

def int_column(producer, values, offset=0, validity=None):
    return producer.array(len(values) - offset, [validity, b"".join(I64.pack(v) for v in values)], offset=offset,
                          tag="child")


def utf8_column(producer, offsets, data, validity=None, fmt="<i"):
    return producer.array(len(offsets) - 1, [validity, b"".join(struct.pack(fmt, o) for o in offsets), data],
                          tag="child")


def one_column(producer, fmt, child, length=None, name="c"):
    schema = producer.schema("+s", children=[producer.schema(fmt, name, tag="child schema")])
    batch = producer.array(child.length if length is None else length, [None], [child], tag="batch")
    return schema, batch


HOSTILE = [
    # (name, builder of (schema, batch), error, message)
    ("negative child offset", lambda p: one_column(p, "l", p.array(1, [None, I64.pack(1)], offset=-1)),
     ComputeError, "Arrow import: malformed array (offset=-1 and length=1 must both be non-negative)"),
    ("negative length", lambda p: one_column(p, "l", p.array(-3, [None, None]), length=-3),
     ComputeError, "Arrow import: malformed array (offset=0 and length=-3 must both be non-negative)"),
    ("overflowing offset", lambda p: one_column(p, "l", p.array(4, [None, I64.pack(1)], offset=2**63 - 2)),
     ComputeError, "Arrow import: malformed array (offset=9223372036854775806 and length=4 exceed the addressable "
                   "range)"),
    ("2^62 rows", lambda p: one_column(p, "l", p.array(2**62, [None, None])),
     ComputeError, "Arrow import: malformed array (offset=0 and length=4611686018427387904 exceed the addressable "
                   "range)"),
    ("2^50 rows", lambda p: one_column(p, "l", p.array(2**50, [None, None])), MemoryError, "memory budget exhausted"),
    ("int with 3 buffers", lambda p: one_column(p, "l", p.array(1, [None, I64.pack(1), None])),
     ComputeError, "Arrow import: expected 2 buffer(s) for this column's type, array has 3"),
    ("utf8 with 2 buffers", lambda p: one_column(p, "u", p.array(1, [None, struct.pack("<ii", 0, 0)])),
     ComputeError, "Arrow import: expected 3 buffer(s) for this column's type, array has 2"),
    ("NULL buffers array", lambda p: one_column(p, "l", p.array(1, [None, None], buffers_null=True)),
     ComputeError, "Arrow import: array is missing an expected buffer"),
    ("NULL values", lambda p: one_column(p, "g", p.array(2, [None, None])),
     ComputeError, "Arrow import: malformed array (NULL buffer for a non-empty read)"),
    ("NULL bool values", lambda p: one_column(p, "b", p.array(2, [None, None])),
     ComputeError, "Arrow import: malformed Bool array (NULL values buffer for a non-empty read)"),
    ("NULL offsets", lambda p: one_column(p, "u", p.array(2, [None, None, b"ab"])),
     ComputeError, "Arrow import: malformed Utf8 array (NULL offsets buffer for a non-empty array)"),
    ("backward offsets", lambda p: one_column(p, "u", utf8_column(p, [0, 3, 2], b"abc")),
     ComputeError, "Arrow import: malformed Utf8 array (offsets are not non-negative and non-decreasing)"),
    ("negative large offset", lambda p: one_column(p, "U", utf8_column(p, [-1, 3], b"abc", fmt="<q")),
     ComputeError, "Arrow import: malformed Utf8 array (offsets are not non-negative and non-decreasing)"),
    ("NULL data", lambda p: one_column(p, "u", utf8_column(p, [0, 0, 2], None)),
     ComputeError, "Arrow import: malformed Utf8 array (NULL data buffer for a non-empty string)"),
    ("invalid UTF-8", lambda p: one_column(p, "u", utf8_column(p, [0, 1, 3], b"a\xc3\x28")),
     ComputeError, "Arrow import: Utf8 array contains invalid UTF-8"),
    ("no dictionary", lambda p: (p.schema("+s", children=[p.schema("i", "d", dictionary=p.schema("u"))]),
                                 p.array(1, [None], [p.array(1, [None, struct.pack("<i", 0)])])),
     ComputeError, "Arrow import: dictionary-encoded column's array has no dictionary values attached"),
    ("NULL child", lambda p: (p.schema("+s", children=[p.schema("l", "a")]), p.array(1, [None], [None])),
     ComputeError, "Arrow import: array child is NULL"),
    ("NULL children array", lambda p: (p.schema("+s", children=[p.schema("l", "a")]),
                                       p.array(1, [None], [p.array(1, [None, I64.pack(1)])], children_null=True)),
     ComputeError, "Arrow import: array child is NULL"),
    ("child length", lambda p: one_column(p, "l", p.array(5, [None, I64.pack(0) * 5]), length=6),
     ComputeError, "Arrow import: struct child 0 has length 5 but the parent array's length is 6"),
    ("child count", lambda p: (p.schema("+s", children=[p.schema("l", "a")]), p.array(1, [None], [])),
     ComputeError, "Arrow import: batch's child count does not match the stream's schema"),
    ("negative batch child count", lambda p: (p.schema("+s", children=[p.schema("l", "a")]),
                                              p.array(1, [None], [], n_children=-1)),
     ComputeError, "Arrow import: batch's child count does not match the stream's schema"),
    ("top level without buffers", lambda p: (p.schema("+s"), p.array(1, [])),
     ComputeError, "Arrow import: array is missing an expected buffer"),
    ("NULL schema format", lambda p: (p.schema("+s", children=[p.schema(None, "a")]), p.array(0, [None])),
     ComputeError, "Arrow import: schema node has a NULL format"),
    ("NULL schema child", lambda p: (p.schema("+s", children=[None]), p.array(0, [None])),
     ComputeError, "Arrow import: schema child is NULL"),
    ("invalid UTF-8 name", lambda p: (p.schema("+s", children=[p.schema("l", b"\xff")]), p.array(0, [None])),
     ComputeError, "Arrow import: schema name string is not valid UTF-8"),
    ("negative schema child count", lambda p: (p.schema("+s", n_children=-2), p.array(0, [None])),
     ComputeError, "Arrow import: schema node has an invalid child count (-2)"),
    ("NULL schema children array", lambda p: (p.schema("+s", children=[p.schema("l", "a")], children_null=True),
                                              p.array(0, [None])),
     ComputeError, "Arrow import: schema node has a NULL children array"),
]


@pytest.mark.parametrize("build, error, message", [case[1:] for case in HOSTILE], ids=[case[0] for case in HOSTILE])
def test_hostile_producers_are_refused_and_released_once(build, error, message):
    for path in ("pair", "stream"):
        producer = arrow_c.Producer()
        schema, batch = build(producer)
        source = producer.pair(schema, batch) if path == "pair" else producer.stream(schema, [batch])
        expect_raises(lambda: from_arrow(source), error, message)
        releases = producer.releases()
        # The schema is released once; the batch once when it was asked for; the stream once at the end.
        assert releases.count("schema") == 1 and releases.count("batch") + releases.count("array") <= 1
        assert releases.count("stream") == (1 if path == "stream" else 0)
        assert "child" not in releases and "child schema" not in releases


ACCEPTED = [
    ("offsets above zero", "u", lambda p: utf8_column(p, [5, 5, 9], b"....abcd."), ["", "bcd."]),
    ("empty strings, no data", "u", lambda p: utf8_column(p, [0, 0, 0], None), ["", ""]),
    ("null row over a range, no data", "u", lambda p: utf8_column(p, [0, 4, 4], None, validity=b"\x02"), [None, ""]),
    ("zero rows, no buffers", "u", lambda p: p.array(0, [None, None, None]), []),
    ("date32 sign-extended", "tdD", lambda p: p.array(2, [None, struct.pack("<ii", -1, -2**31)]), [-1, -2**31]),
    ("sliced int child", "l", lambda p: int_column(p, [9, 9, 4, 5], offset=2), [4, 5]),
    ("validity bits from the offset", "l",
     lambda p: p.array(3, [b"\xb0", b"".join(I64.pack(v) for v in range(7))], offset=4), [4, 5, None]),
]


@pytest.mark.parametrize("fmt, build, expected", [case[1:] for case in ACCEPTED], ids=[case[0] for case in ACCEPTED])
def test_lenient_but_sound_producers_import(fmt, build, expected):
    producer = arrow_c.Producer()
    schema, batch = one_column(producer, fmt, build(producer))
    assert from_arrow(producer.pair(schema, batch)).to_dict() == {"c": expected}
    assert sorted(producer.releases()) == ["batch", "schema"]


def test_top_level_rows_and_zero_columns():
    producer = arrow_c.Producer()
    all_set = producer.array(9, [b"\xff\x01"], [int_column(producer, list(range(9)))], tag="batch")
    schema = producer.schema("+s", children=[producer.schema("l", None)])
    assert from_arrow(producer.pair(schema, all_set)).to_dict() == {"": list(range(9))}
    # No columns: any top-level length passes and brings no rows.
    producer = arrow_c.Producer()
    frame = from_arrow(producer.stream(producer.schema("+s"), [producer.array(2**40, [None], tag="batch")] * 2))
    assert frame.shape == (0, 0)


def test_stream_protocol_order_and_releases():
    expected_log = [("get_schema",), ("release", "schema"), ("get_next",), ("release", "batch2"),
                    ("get_next",), ("release", "batch3"), ("get_next",), ("release", "stream")]
    # The import, and the consumer that reads nothing (the benchmark's measure of the producer alone),
    # walk the stream alike.
    for consume, result in ((lambda s: from_arrow(s).to_dict(), {"a": [0, 1, 0, 1, 2]}),
                            (_tarvik._arrow_drain_stream, 2)):
        producer = arrow_c.Producer()
        schema = producer.schema("+s", children=[producer.schema("l", "a", tag="child schema")])
        batches = [producer.array(n, [None], [int_column(producer, list(range(n)))], tag=f"batch{n}")
                   for n in (2, 3)]
        assert consume(producer.stream(schema, batches)) == result
        assert producer.log == expected_log


def test_stream_failures_name_the_producer_error():
    def run(**options):
        producer = arrow_c.Producer()
        schema = producer.schema("+s", children=[producer.schema("l", "a", tag="child schema")])
        batch = producer.array(1, [None], [int_column(producer, [1])], tag="batch")
        with pytest.raises(ComputeError) as caught:
            from_arrow(producer.stream(schema, [batch], **options))
        assert producer.log[-1] == ("release", "stream") and producer.releases().count("stream") == 1
        return str(caught.value), producer

    text, producer = run(fail_at=1, last_error=b"disk \xff gone")
    assert text == "Arrow import: stream get_next failed: disk \ufffd gone"
    assert producer.releases() == ["schema", "batch", "stream"]
    assert run(fail_at=0, with_get_last_error=False)[0] == (
        "Arrow import: stream get_next failed: unknown error (stream provided no get_last_error callback)")
    assert run(fail_at=0, last_error=None)[0] == "Arrow import: stream get_next failed: unknown error"
    text, producer = run(schema_fails=True)
    assert text == "Arrow import: stream get_schema failed: producer failed"
    assert producer.releases() == ["stream"]  # a schema that was not produced is not released
    assert run(missing=("get_schema",))[0] == "Arrow import: stream has no get_schema callback"
    assert run(missing=("get_next",))[0] == "Arrow import: stream has no get_next callback"


# --- Export --------------------------------------------------------------------------------------------

EPOCH = dt.date(1970, 1, 1)
EPOCH_TIME = dt.datetime(1970, 1, 1)
BUILDERS = {
    "int": Series.int, "float": Series.float, "bool": Series.bool, "str": Series.string,
    "date": lambda name, values: Series.date(name, [None if v is None else EPOCH + dt.timedelta(days=v)
                                                    for v in values]),
    "timestamp": lambda name, values: Series.timestamp(name, [
        None if v is None else EPOCH_TIME + dt.timedelta(microseconds=v) for v in values]),
    "time": Series.time,
}


def frame_of(columns):
    return DataFrame([BUILDERS[name](name, values) for name, values in columns.items()])


def random_frame_columns(rng, rows):
    columns = random_columns(rng, rows)
    # Python dates and datetimes bound what the Series constructors take.
    columns["date"] = [None if v is None else rng.randrange(-700000, 2900000) for v in columns["date"]]
    columns["timestamp"] = [None if v is None else rng.randrange(-2**50, 2**50) for v in columns["timestamp"]]
    return columns


def test_export_round_trips_through_pyarrow(no_export_leak):
    rng = random.Random(41)
    for rows in (0, 1, 2049, 5000):
        columns = random_frame_columns(rng, rows)
        frame = frame_of(columns)
        table = pa.table(frame)
        table.validate(full=True)
        assert [f.type for f in table.schema] == [PA_TYPES[k] for k in columns]
        assert all(f.nullable for f in table.schema)
        assert [table.column(k).null_count for k in columns] == [sum(v is None for v in columns[k]) for k in columns]
        assert comparable(arrow_as_model(table)) == comparable(frame.to_dict())
        assert comparable(from_arrow(frame).to_dict()) == comparable(frame.to_dict())
        assert comparable(from_arrow(table).to_dict()) == comparable(frame.to_dict())
        del table


def test_export_schema_capsule(no_export_leak):
    frame = DataFrame([Series.int("ä", [1]), Series.string("", ["x"]), Series.timestamp("t", [EPOCH_TIME]),
                       Series.date("d", [EPOCH]), Series.time("tm", [5])])
    schema = pa.Schema._import_from_c_capsule(frame.__arrow_c_schema__())
    assert schema.names == ["ä", "", "t", "d", "tm"]
    assert [str(t) for t in schema.types] == ["int64", "string", "timestamp[ns]", "date32[day]", "time64[ns]"]
    pointer = arrow_c.PyCapsule_GetPointer(capsule := frame.__arrow_c_schema__(), b"arrow_schema")
    top = arrow_c.ArrowSchema.from_address(pointer)
    assert (top.format, top.name, top.flags, top.n_children) == (b"+s", None, 0, 5)
    children = [top.children[i].contents for i in range(5)]
    assert [(c.format, c.name, c.flags, c.n_children) for c in children] == [
        (b"l", "ä".encode(), 2, 0), (b"u", b"", 2, 0), (b"tsn:", b"t", 2, 0), (b"tdD", b"d", 2, 0),
        (b"ttn", b"tm", 2, 0)]
    # A consumer moves one child out, releases the top level, then its child.
    moved = arrow_c.ArrowSchema()
    ctypes.memmove(ctypes.addressof(moved), ctypes.addressof(children[1]), ctypes.sizeof(moved))
    children[1].release = None
    arrow_c.release(top)
    assert top.release is None and moved.format == b"u" and moved.name == b""
    arrow_c.release(top)  # a second release does nothing
    arrow_c.release(moved)
    del capsule
    empty = arrow_c.ArrowSchema.from_address(
        arrow_c.PyCapsule_GetPointer(capsule := DataFrame([]).__arrow_c_schema__(), b"arrow_schema"))
    assert (empty.format, empty.n_children, bool(empty.children)) == (b"+s", 0, False)
    del capsule


def test_dropped_capsules_release_once(no_export_leak):
    frame = frame_of({"int": [1, None], "str": ["a", None]})
    before = _tarvik._arrow_live_exports()
    capsules = [frame.__arrow_c_schema__(), frame.__arrow_c_stream__()]
    assert _tarvik._arrow_live_exports() > before
    del capsules
    assert _tarvik._arrow_live_exports() == before
    # A consumed capsule releases nothing more: the consumer released what it took.
    pa.RecordBatchReader._import_from_c_capsule(frame.__arrow_c_stream__()).read_all()
    pa.Schema._import_from_c_capsule(frame.__arrow_c_schema__())
    gc.collect()
    assert _tarvik._arrow_live_exports() == before


def test_stream_protocol_through_ctypes(no_export_leak):
    frame = frame_of({"bool": [True, False, True], "str": ["x", None, "yz"]})
    stream = arrow_c.take_stream(frame.__arrow_c_stream__("ignored"))
    code, first_schema = arrow_c.call_get_schema(stream)
    assert code == 0 and first_schema.n_children == 2
    code, batch = arrow_c.call_get_next(stream)
    assert code == 0 and batch.release and (batch.length, batch.null_count, batch.n_buffers) == (3, 0, 1)
    code, after = arrow_c.call_get_next(stream)
    assert code == 0 and not after.release and bytes(after) == bytes(ctypes.sizeof(after))
    code, second_schema = arrow_c.call_get_schema(stream)
    assert code == 0 and second_schema.children[0].contents.format == b"b"
    arrow_c.release(first_schema)
    assert second_schema.children[1].contents.name == b"str"  # independent of the first
    arrow_c.release(second_schema)
    arrow_c.release(stream)
    arrow_c.release(stream)
    # The batch outlives the stream.
    bools, strs = batch.children[0].contents, batch.children[1].contents
    assert arrow_c.buffer_bytes(batch, 0, 1) == b"\x07"
    assert (arrow_c.buffer_bytes(bools, 0, 1), arrow_c.buffer_bytes(bools, 1, 1)) == (b"\x07", b"\x05")
    assert strs.null_count == 1 and arrow_c.buffer_bytes(strs, 0, 1) == b"\x05"
    assert arrow_c.buffer_bytes(strs, 1, 16) == struct.pack("<4i", 0, 1, 1, 3)
    assert arrow_c.buffer_bytes(strs, 2, 3) == b"xyz"
    # A child moved out survives the batch, which is released on another thread.
    moved = arrow_c.ArrowArray()
    ctypes.memmove(ctypes.addressof(moved), ctypes.addressof(strs), ctypes.sizeof(moved))
    strs.release = None
    releaser = threading.Thread(target=arrow_c.release, args=(batch,))
    releaser.start()
    releaser.join()
    assert not batch.release
    assert arrow_c.buffer_bytes(moved, 2, 3) == b"xyz"
    arrow_c.release(moved)


def test_stream_released_before_get_next_releases_the_batch(no_export_leak):
    before = _tarvik._arrow_live_exports()
    stream = arrow_c.take_stream(frame_of({"int": list(range(10))}).__arrow_c_stream__(requested_schema=3))
    arrow_c.release(stream)
    assert _tarvik._arrow_live_exports() == before


def test_zero_rows_and_zero_columns_export(no_export_leak):
    stream = arrow_c.take_stream(frame_of({"int": [], "str": [], "bool": []}).__arrow_c_stream__())
    code, batch = arrow_c.call_get_next(stream)
    assert code == 0 and batch.length == 0 and batch.buffers[0] is None
    ints, strs, bools = (batch.children[i].contents for i in range(3))
    assert ints.buffers[0] is None and ints.buffers[1] is None and bools.buffers[1] is None
    assert arrow_c.buffer_bytes(strs, 1, 4) == b"\0\0\0\0" and strs.buffers[2] is None
    arrow_c.release(batch)
    arrow_c.release(stream)
    stream = arrow_c.take_stream(DataFrame([]).__arrow_c_stream__())
    code, batch = arrow_c.call_get_next(stream)
    assert (batch.length, batch.n_children, bool(batch.children)) == (0, 0, False)
    arrow_c.release(batch)
    arrow_c.release(stream)
    assert pa.table(DataFrame([])).num_columns == 0


def test_nine_rows_have_two_byte_bitmaps():
    stream = arrow_c.take_stream(frame_of({"bool": [True] * 8 + [None]}).__arrow_c_stream__())
    code, batch = arrow_c.call_get_next(stream)
    column = batch.children[0].contents
    assert arrow_c.buffer_bytes(column, 0, 2) == b"\xff\x00" and arrow_c.buffer_bytes(column, 1, 2) == b"\xff\x00"
    assert arrow_c.buffer_bytes(batch, 0, 2) == b"\xff\x01"
    arrow_c.release(batch)
    arrow_c.release(stream)


def test_nul_in_a_column_name_fails_only_get_schema(no_export_leak):
    frame = DataFrame([Series.int("ok", [1]), Series.int("bad\x00name", [2])])
    expect_raises(frame.__arrow_c_schema__, ComputeError, "Arrow export: column name contains a NUL byte")
    stream = arrow_c.take_stream(frame.__arrow_c_stream__())
    results = []

    def from_a_thread():
        code, _ = arrow_c.call_get_schema(stream)
        results.append((code, arrow_c.last_error(stream)))

    worker = threading.Thread(target=from_a_thread)
    worker.start()
    worker.join()
    assert results == [(22, "ComputeError: Arrow export: column name contains a NUL byte")]
    code, batch = arrow_c.call_get_next(stream)
    assert code == 0 and batch.n_children == 2
    arrow_c.release(batch)
    arrow_c.release(stream)


def test_utf8_offset_limit(no_export_leak):
    frame = frame_of({"str": ["abc", None, "de"]})
    stream = arrow_c.take_stream(_tarvik._arrow_stream_with_str_limit(frame, 5))
    arrow_c.release(stream)
    expect_raises(lambda: _tarvik._arrow_stream_with_str_limit(frame, 4), ComputeError,
                  'Arrow export: column "str" exceeds the i32 offset limit for Utf8 ("u") export')


def test_date32_range_on_export():
    edges = [-2**31, 2**31 - 1, None]
    table = pa.table(_tarvik._date_frame(edges))
    assert table.column("d").cast(pa.int32()).to_pylist() == edges
    for outside in (-2**31 - 1, 2**31):
        frame = _tarvik._date_frame([0, outside])
        expect_raises(frame.__arrow_c_stream__, ComputeError,
                      'Arrow export: column "d" has a date outside the Date32 (i32 day count) range')
    # A null row takes no part in the range test, whatever it holds.
    assert pa.table(_tarvik._date_frame([None, 5])).column("d").cast(pa.int32()).to_pylist() == [None, 5]


def test_exports_of_one_size_show_nothing_of_earlier_exports(no_export_leak):
    # Large buffers released by one export may serve the next export of the same size: nothing the
    # earlier buffers held (true bits, values under null rows, bits past the last row) shows through,
    # and buffers a consumer still holds are never handed out again.
    rows = 2_100_003  # every bitmap over 256 KiB, the last byte partly used
    def repeated(pattern, arrow_type):
        array = pa.array(pattern * 6000, arrow_type)
        while len(array) < rows:
            array = pa.concat_arrays([array, array])
        return array.slice(0, rows)

    full_ints = repeated([7, 1, 5], pa.int64())
    full = from_arrow(pa.table({"b": repeated([True], pa.bool_()), "i": full_ints}))
    bools = repeated([None, False, False, None, False, False], pa.bool_())
    ints = repeated([0, None, -2, None, -4, None], pa.int64())
    sparse = from_arrow(pa.table({"b": bools, "i": ints}))

    def check(table):
        table.validate(full=True)
        assert table.column("b").chunk(0).equals(bools) and table.column("i").chunk(0).equals(ints)
        for name in ("b", "i"):
            validity = table.column(name).chunk(0).buffers()[0]
            assert validity.to_pybytes()[-1] >> (rows % 8) == 0
        assert table.column("b").chunk(0).buffers()[1].to_pybytes()[-1] >> (rows % 8) == 0
        values = memoryview(table.column("i").chunk(0).buffers()[1]).cast("q")
        assert values[1] == 0 and values[rows - 2] == 0  # null rows

    held = pa.table(full)
    check(pa.table(sparse))
    assert held.column("b").chunk(0).true_count == rows and held.column("i").chunk(0).equals(full_ints)
    del held
    check(pa.table(sparse))
    check(pa.table(sparse))


def test_columns_of_many_blocks_round_trip_with_every_row_and_nothing_past_the_last(no_export_leak):
    # Imports run whole blocks in chunks (one value or mixed, at any place in a chunk), and exports
    # of this size write bitmaps and values around the caches: the unaligned first and last bytes and
    # every row between must come out exact.
    rows = 4_200_003  # bitmaps over 512 KiB, the last byte partly used
    rng = random.Random(11)

    def repeated(pattern, arrow_type):
        array = pa.array(pattern, arrow_type)
        return pa.concat_arrays([array] * -(-rows // len(array))).slice(0, rows)

    blocks = [rng.random() < 0.5 for _ in range(2048)] + [True] * 2048 + [False] * 2048
    odd = [rng.random() < 0.5 for _ in range(4099)]
    columns = {
        "bool": repeated(blocks, pa.bool_()),
        "bool_odd": repeated(odd, pa.bool_()),
        "bool_nulls": repeated([None if i % 7 == 0 else b for i, b in enumerate(odd)], pa.bool_()),
        "int": repeated([rng.randrange(-2**63, 2**63) for _ in range(4099)], pa.int64()),
        "float": repeated([rng.uniform(-1e9, 1e9) for _ in range(4099)], pa.float64()),
        "date": repeated([None if i % 5 == 0 else rng.randrange(-800000, 3000000) for i in range(4099)], pa.date32()),
    }
    exported = pa.table(from_arrow(pa.table(columns)))
    exported.validate(full=True)
    for name, array in columns.items():
        column = exported.column(name).chunk(0)
        assert column.equals(array), name
        assert column.null_count == array.null_count, name
        assert column.buffers()[0].to_pybytes()[-1] >> (rows % 8) == 0, name
    for name in ("bool", "bool_odd", "bool_nulls"):
        assert exported.column(name).chunk(0).buffers()[1].to_pybytes()[-1] >> (rows % 8) == 0, name


def test_export_is_a_snapshot():
    frame = frame_of({"int": [1, 2]})
    capsule = frame.__arrow_c_stream__()
    frame.append(frame_of({"int": [3]}))
    reader = pa.RecordBatchReader._import_from_c_capsule(capsule)
    assert reader.read_next_batch().column(0).to_pylist() == [1, 2]
    with pytest.raises(StopIteration):
        reader.read_next_batch()
    assert from_arrow(frame).to_dict() == {"int": [1, 2, 3]}
