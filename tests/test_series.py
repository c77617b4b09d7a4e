"""Series: Python lists into columns and back, with the kinds' edge values, block boundaries and refusals."""

import datetime as dt
import math
import random
import struct

import pytest

from tarvik import _tarvik
from tarvik._tarvik import Series

from expect import expect_raises

I64_MIN, I64_MAX = -2**63, 2**63 - 1
EPOCH_DATE = dt.date(1970, 1, 1)
EPOCH = dt.datetime(1970, 1, 1)

# A stand-in for NumPy's boolean scalar: the binding recognises it by its type name.
FakeNumpyBool = type("numpy.bool_", (), {"__init__": lambda self, v: setattr(self, "v", v),
                                          "__bool__": lambda self: self.v})


class Index:
    """An integer-like object: converts through __index__ only."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


def days(d):
    return (d - EPOCH_DATE).days


def nanos(t):
    return (t - EPOCH) // dt.timedelta(microseconds=1) * 1000


def same_floats(got, expected):
    """Equality that tells NaN and -0.0 apart the way the stored bits do."""
    pack = lambda v: None if v is None else struct.pack("<d", v)  # noqa: E731
    return [pack(v) for v in got] == [pack(v) for v in expected]


DATES = [dt.date(1970, 1, 2), None, dt.date(1969, 12, 31), dt.date(2000, 3, 1), dt.date(1, 1, 1),
         dt.date(9999, 12, 31), dt.date(2000, 2, 29), dt.date(1900, 3, 1)]
STAMPS = [dt.datetime(1970, 1, 1, 0, 0, 1), None, dt.datetime(1969, 12, 31, 23, 59, 59, 999999),
          dt.datetime(1677, 9, 22), dt.datetime(2262, 4, 11, 23, 47, 16, 854775), dt.datetime(2024, 2, 29, 12),
          dt.datetime(1677, 9, 21, 0, 12, 43, 145225), dt.datetime(1677, 9, 21, 23, 59, 59, 999999)]

# Empty and null differ; multi-byte UTF-8 of every length; an embedded NUL; short texts that fit a
# word and long ones that do not.
TEXTS = ["x", None, "", "é", "日本語", "🙂", "a\x00b", "\x00", "eight ch", "nine char", "a" * 300, "Ünïcödé ✓"]

# (constructor, values, expected to_list, dtype)
ROUND_TRIPS = [
    ("int", [1, None, True, False, I64_MAX, I64_MIN, 0, Index(-7)], [1, None, 1, 0, I64_MAX, I64_MIN, 0, -7], "int"),
    ("float", [1, 2.5, None, math.nan, -0.0, math.inf, -math.inf, True, 5e-324, 2**70],
     [1.0, 2.5, None, math.nan, -0.0, math.inf, -math.inf, 1.0, 5e-324, float(2**70)], "float"),
    ("bool", [True, None, False, FakeNumpyBool(True), FakeNumpyBool(False)], [True, None, False, True, False],
     "bool"),
    ("time", [3_600_000_000_000, None, -1, I64_MAX, 0], [3_600_000_000_000, None, -1, I64_MAX, 0], "time"),
    ("string", TEXTS, TEXTS, "str"),
    ("date", DATES, [None if d is None else days(d) for d in DATES], "date"),
    ("timestamp", STAMPS, [None if t is None else nanos(t) for t in STAMPS], "timestamp"),
    ("int", [], [], "int"),
    ("date", iter([dt.date(1970, 1, 11)]), [10], "date"),
    ("float", (None, None), [None, None], "float"),
]


@pytest.mark.parametrize("constructor, values, expected, dtype", ROUND_TRIPS)
def test_round_trip(constructor, values, expected, dtype):
    series = getattr(Series, constructor)("col", values)
    got = series.to_list()
    if dtype == "float":
        assert same_floats(got, expected)
    else:
        assert got == expected
        assert [type(v) for v in got] == [type(v) for v in expected]
    assert len(series) == len(expected)
    assert series.name == "col"
    assert series.dtype == dtype
    assert repr(series) == f'Series(name="col", dtype={dtype}, len={len(expected)})'


def test_timestamp_round_trip_matches_the_date_and_time_parts():
    # The nanosecond count of a datetime is its day number times a day plus its time of day.
    stamp = dt.datetime(2000, 3, 1, 13, 14, 15, 161718)
    [got] = Series.timestamp("t", [stamp]).to_list()
    within_day = ((13 * 60 + 14) * 60 + 15) * 10**9 + 161718 * 1000
    assert got == days(stamp.date()) * 86_400 * 10**9 + within_day


@pytest.mark.parametrize("rows", [1, 2047, 2048, 2049, 4096, 5000])
def test_block_boundaries_keep_rows_in_order(rows):
    rng = random.Random(rows)
    ints = [None if rng.random() < 0.1 else rng.randint(I64_MIN, I64_MAX) for _ in range(rows)]
    floats = [None if rng.random() < 0.1 else rng.uniform(-1e9, 1e9) for _ in range(rows)]
    bools = [None if rng.random() < 0.1 else rng.random() < 0.5 for _ in range(rows)]
    texts = [None if rng.random() < 0.1 else "".join(rng.choice("aé日\x00z") for _ in range(rng.randint(0, 12)))
             for _ in range(rows)]
    few_texts = [None if i % 13 == 0 else ("red", "green", "blue")[i % 3] for i in range(rows)]
    # Runs and progressions choose other block encodings than random values do.
    runs = [i // 700 if i % 997 else None for i in range(rows)]
    progression = [3 * i - 50 for i in range(rows)]
    for constructor, values in (("int", ints), ("float", floats), ("bool", bools), ("string", texts),
                                ("string", few_texts), ("int", runs), ("int", progression), ("time", progression)):
        series = getattr(Series, constructor)("s", values)
        assert len(series) == rows
        assert series.to_list() == values
        if constructor == "string":  # to_list reads texts without the owned-string reader
            assert _tarvik._read_column(series, "str") == values


def test_sequence_and_constant_columns_read_like_plain_ones():
    assert _tarvik._sequence_series("s", 5000).to_list() == list(range(5000))
    assert Series.int("c", [7] * 5000).to_list() == [7] * 5000
    assert Series.float("c", [None] * 3000).to_list() == [None] * 3000
    assert Series.string("c", ["same"] * 5000).to_list() == ["same"] * 5000


def test_each_reader_reads_only_its_own_kind():
    columns = {
        "bool": Series.bool("s", [True, None]),
        "int": Series.int("s", [1, None]),
        "float": Series.float("s", [1.5, None]),
        "str": Series.string("s", ["é", None]),
        "date": Series.date("s", [dt.date(1970, 1, 2), None]),
        "timestamp": Series.timestamp("s", [EPOCH, None]),
        "time": Series.time("s", [5, None]),
    }
    for kind, series in columns.items():
        for reader in columns:
            if reader == kind:
                assert _tarvik._read_column(series, reader) == series.to_list()
            else:
                expect_raises(lambda: _tarvik._read_column(series, reader), _tarvik.SchemaError, "type mismatch")


def test_repr_quotes_and_escapes_the_name():
    cases = {
        "x": '"x"',
        'a"\n': '"a\\"\\n"',
        "t\tb\\\r\x00": '"t\\tb\\\\\\r\\0"',
        "é日": '"é日"',
        "\x07": '"\\u{7}"',
    }
    for name, shown in cases.items():
        assert repr(Series.int(name, [1, 2])) == f"Series(name={shown}, dtype=int, len=2)"
        assert Series.int(name, []).name == name


class BrokenLength:
    """A sequence whose length cannot be read; iteration still works."""

    def __len__(self):
        raise RuntimeError("no length")

    def __getitem__(self, i):
        if i >= 3:
            raise IndexError
        return i


class LyingLength(BrokenLength):
    def __len__(self):
        return 10**15


@pytest.mark.parametrize("values", [BrokenLength(), LyingLength()])
def test_length_is_only_a_capacity_hint(values):
    # A length that fails or lies neither fails the build nor sizes an allocation.
    assert Series.int("x", values).to_list() == [0, 1, 2]


def test_values_changed_while_converting():
    # Converting an item may run code that shrinks the list; the rows are those iteration saw.
    values = [1, 2, 3, 4]

    class Shrinking:
        def __index__(self):
            del values[2:]
            return 9

    values[1] = Shrinking()
    assert Series.int("x", values).to_list() == [1, 9]


# (call, exception class, message or None, note or None)
REFUSALS = [
    (lambda: Series.int(1, [1]), TypeError, "'int' object is not an instance of 'str'", "name"),
    (lambda: Series.int(None, [1]), TypeError, "'None' is not an instance of 'str'", "name"),
    (lambda: Series.string("x", "abc"), TypeError, None, "values"),
    (lambda: Series.int("x", 5), TypeError, "'int' object is not an instance of 'Sequence'", "values"),
    (lambda: Series.int("x", {1, 2}), TypeError, "'set' object is not an instance of 'Sequence'", "values"),
    (lambda: Series.int("x", [1, 2**63]), OverflowError, None, "values"),
    (lambda: Series.int("x", [-2**63 - 1]), OverflowError, None, "values"),
    (lambda: Series.time("x", [2**64]), OverflowError, None, "values"),
    (lambda: Series.int("x", [1.0]), TypeError, None, "values"),
    (lambda: Series.int("x", ["1"]), TypeError, None, "values"),
    (lambda: Series.float("x", ["1.5"]), TypeError, None, "values"),
    (lambda: Series.float("x", [2**1024]), OverflowError, None, "values"),
    (lambda: Series.bool("x", [1]), TypeError, "'int' object is not an instance of 'bool'", "values"),
    (lambda: Series.bool("x", [True, "yes"]), TypeError, "'str' object is not an instance of 'bool'", "values"),
    (lambda: Series.string("x", ["a", 1]), TypeError, "'int' object is not an instance of 'str'", "values"),
    (lambda: Series.string("x", [b"a"]), TypeError, "'bytes' object is not an instance of 'str'", "values"),
    (lambda: Series.string("x", ["ok", "\ud800"]), UnicodeEncodeError, None, "values"),
    (lambda: Series.date("d", [dt.date(2020, 1, 1), dt.datetime(2020, 1, 1)]), TypeError,
     "Series.date takes datetime.date values or None; got datetime.datetime", None),
    (lambda: Series.date("d", ["2020-01-01"]), TypeError, "Series.date takes datetime.date values or None", None),
    (lambda: Series.date("d", 5), TypeError, "'int' object is not iterable", None),
    (lambda: Series.date("d", [dt.time(1)]), TypeError, "Series.date takes datetime.date values or None", None),
    (lambda: Series.timestamp("t", [dt.date(2020, 1, 1)]), TypeError,
     "Series.timestamp takes datetime.datetime values or None", None),
    (lambda: Series.timestamp("t", [dt.datetime(2020, 1, 1, tzinfo=dt.timezone.utc)]), TypeError,
     "timezone-aware values are not supported; tarvik temporals are naive", None),
    # Instants outside the signed 64-bit nanosecond range are refused, never wrapped.
    (lambda: Series.timestamp("t", [dt.datetime(1, 1, 1)]), OverflowError,
     "datetime out of range for nanosecond timestamps", None),
    (lambda: Series.timestamp("t", [dt.datetime(2262, 4, 11, 23, 47, 16, 854776)]), OverflowError,
     "datetime out of range for nanosecond timestamps", None),
    (lambda: Series.timestamp("t", [dt.datetime(1677, 9, 21, 0, 12, 43, 145224)]), OverflowError,
     "datetime out of range for nanosecond timestamps", None),
]


@pytest.mark.parametrize("call, error, message, note", REFUSALS)
def test_refusals(call, error, message, note):
    expect_raises(call, error, message, note)


def test_errors_of_the_iteration_itself_pass_through():
    def failing():
        yield dt.date(2020, 1, 1)
        raise KeyError("from the iterator")

    class FailingSequence(BrokenLength):
        def __getitem__(self, i):
            raise KeyError("from the sequence")

    with pytest.raises(KeyError):
        Series.date("d", failing())
    with pytest.raises(KeyError) as caught:
        Series.int("x", FailingSequence())
    assert caught.value.__notes__ == ["while processing 'values'"]


class OddDate(dt.date):
    """A date subclass whose year is far outside the calendar."""

    @property
    def year(self):
        return 2**62


def test_date_subclasses_count_and_overflow_is_refused():
    class Holiday(dt.date):
        pass

    assert Series.date("d", [Holiday(1970, 1, 3)]).to_list() == [2]
    with pytest.raises(OverflowError):
        Series.date("d", [OddDate(2000, 1, 1)])


def test_series_is_sealed():
    with pytest.raises(TypeError):
        Series()
    with pytest.raises(AttributeError):
        Series.int("x", [1]).name = "y"
