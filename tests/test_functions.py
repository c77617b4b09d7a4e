"""The module functions and the argument conversions behind them."""

import datetime as dt
import os

import pytest

from tarvik import _tarvik
from tarvik._tarvik import (DataFrame, Series, coalesce, col, concat, corr, csv_to_native, effective_workers,
                            if_else, lit, scan_csv, scan_native, scan_parquet, set_workers, time_lit, when)

from expect import expect_raises

NOT_A_LITERAL = "expected an Expr or an int, float, bool, str, date, datetime, or time literal"
TZ_AWARE = "timezone-aware values are not supported; tarvik temporals are naive"
WHEN_MESSAGE = "a When builder must call .then() before it can be used as an expression"
WHENTHEN_MESSAGE = "a WhenThen builder must call .otherwise() before it can be used as an expression"
UTC = dt.timezone.utc

FakeNumpyBool = type("numpy.bool_", (), {"__bool__": lambda self: True})


class Index:
    def __index__(self):
        return 42


class Real:
    def __float__(self):
        return 0.5


def lit_text(inner):
    return f"Expr(Lit({inner}))"


# (value, the literal lit() builds)
LITERALS = [
    (True, "Bool(true)"),
    (False, "Bool(false)"),
    (FakeNumpyBool(), "Bool(true)"),
    (1, "Int(1)"),
    (-2**63, "Int(-9223372036854775808)"),
    (Index(), "Int(42)"),
    (1.0, "Float(1.0)"),
    (-0.0, "Float(-0.0)"),
    (2**63, "Float(9.223372036854776e18)"),
    (2**70, "Float(1.1805916207174113e21)"),
    (Real(), "Float(0.5)"),
    ("s", 'Str("s")'),
    ("", 'Str("")'),
    (dt.date(1970, 1, 1), "Date(0)"),
    (dt.date(2000, 3, 1), "Date(11017)"),
    (dt.date(1969, 12, 31), "Date(-1)"),
    (dt.datetime(1970, 1, 2, 0, 0, 0, 1), "Timestamp(86400000001000)"),
    (dt.datetime(1969, 12, 31, 23, 59, 59), "Timestamp(-1000000000)"),
    (dt.time(1, 2, 3, 4), "Time(3723000004000)"),
    (dt.time(0), "Time(0)"),
]


@pytest.mark.parametrize("value, shown", LITERALS)
def test_lit_coerces_python_values(value, shown):
    assert repr(lit(value)) == lit_text(shown)


def test_lit_of_an_expr_is_an_equal_copy():
    source = col("a")
    copy = lit(source)
    assert copy is not source
    assert repr(copy) == repr(source) == 'Expr(Col("a"))'


# (value, exception class, message or None)
UNCOERCIBLE = [
    (None, TypeError, NOT_A_LITERAL),
    (object(), TypeError, NOT_A_LITERAL),
    ([1], TypeError, NOT_A_LITERAL),
    (b"x", TypeError, NOT_A_LITERAL),
    (2**1100, TypeError, NOT_A_LITERAL),
    ("\udc80", UnicodeEncodeError, None),
    (dt.datetime(2020, 1, 1, tzinfo=UTC), TypeError, TZ_AWARE),
    (dt.time(1, tzinfo=UTC), TypeError, TZ_AWARE),
    (dt.datetime(1, 1, 1), OverflowError, "datetime out of range for nanosecond timestamps"),
]


@pytest.mark.parametrize("value, error, message", UNCOERCIBLE)
def test_lit_refusals(value, error, message):
    expect_raises(lambda: lit(value), error, message)


def test_builders_are_refused_as_expressions():
    pending = when(col("a"))
    for value, message in ((pending, WHEN_MESSAGE), (pending.then(1), WHENTHEN_MESSAGE)):
        for call in (lambda: lit(value), lambda: if_else(value, 1, 2), lambda: corr(col("a"), value)):
            with pytest.raises(TypeError) as caught:
                call()
            assert str(caught.value) == message


def test_col_and_time_lit():
    assert repr(col("price")) == 'Expr(Col("price"))'
    assert repr(col("")) == 'Expr(Col(""))'
    assert repr(time_lit(-1)) == lit_text("Time(-1)")
    assert repr(time_lit(2**63 - 1)) == lit_text("Time(9223372036854775807)")
    assert repr(time_lit(nanoseconds=86_400 * 10**9)) == lit_text("Time(86400000000000)")


@pytest.mark.parametrize("call, error, note", [
    (lambda: col(1), TypeError, "name"),
    (lambda: col(None), TypeError, "name"),
    (lambda: time_lit(2**63), OverflowError, "nanoseconds"),
    (lambda: time_lit(1.0), TypeError, "nanoseconds"),
    (lambda: time_lit("1"), TypeError, "nanoseconds"),
    (lambda: set_workers(-1), OverflowError, "n"),
    (lambda: set_workers(2**64), OverflowError, "n"),
    (lambda: set_workers(1.5), TypeError, "n"),
])
def test_argument_extraction_errors_name_the_parameter(call, error, note):
    expect_raises(call, error, note=note)


# --- Conditionals and two-input expressions ---------------------------------------------------

def test_when_then_otherwise_folds_first_branch_outermost():
    expr = when(col("a")).then(1).when(col("b")).then("two").otherwise(3.5)
    assert repr(expr) == (
        'Expr(IfElse { cond: Col("a"), then: Lit(Int(1)), otherwise: IfElse { cond: Col("b"), '
        'then: Lit(Str("two")), otherwise: Lit(Float(3.5)) } })')


def test_builders_can_be_continued_more_than_once():
    pending = when(col("a"))
    first, second = pending.then(1), pending.then(2)
    assert repr(first.otherwise(0)) == 'Expr(IfElse { cond: Col("a"), then: Lit(Int(1)), otherwise: Lit(Int(0)) })'
    assert repr(second.otherwise(0)) == 'Expr(IfElse { cond: Col("a"), then: Lit(Int(2)), otherwise: Lit(Int(0)) })'
    # The WhenThen is not consumed by otherwise either.
    assert repr(first.otherwise(9)).endswith("otherwise: Lit(Int(9)) })")


def test_when_argument_errors():
    for call in (lambda: when(None), lambda: when(col("a")).then(None),
                 lambda: when(col("a")).then(1).when(object()), lambda: when(True).then(1).otherwise(None)):
        with pytest.raises(TypeError) as caught:
            call()
        assert str(caught.value) == NOT_A_LITERAL


def test_if_else_and_corr():
    assert repr(if_else(col("c"), 1, "x")) == (
        'Expr(IfElse { cond: Col("c"), then: Lit(Int(1)), otherwise: Lit(Str("x")) })')
    # A str operand is a literal, never a column.
    assert repr(corr("a", col("b"))) == 'Expr(AggPair { op: Corr, a: Lit(Str("a")), b: Col("b") })'


def test_if_else_coerces_in_order_and_stops_at_the_first_failure():
    with pytest.raises(TypeError) as caught:
        if_else(None, 1, when(col("a")))
    assert str(caught.value) == NOT_A_LITERAL
    with pytest.raises(TypeError) as caught:
        if_else(1, when(col("a")), None)
    assert str(caught.value) == WHEN_MESSAGE


def test_coalesce():
    assert repr(coalesce(col("a"))) == 'Expr(Col("a"))'
    assert repr(coalesce(["x"])) == lit_text('Str("x")')
    assert repr(coalesce((col("a"), col("b"), 0))) == (
        'Expr(IfElse { cond: Not(IsNull(Col("a"))), then: Col("a"), otherwise: IfElse { '
        'cond: Not(IsNull(Col("b"))), then: Col("b"), otherwise: Lit(Int(0)) } })')
    assert repr(coalesce(v for v in [col("a"), 1])) == (
        'Expr(IfElse { cond: Not(IsNull(Col("a"))), then: Col("a"), otherwise: Lit(Int(1)) })')


def test_coalesce_refusals():
    cases = [
        ("a", TypeError, "coalesce: expected an expression or an iterable of expressions, got a str"),
        ([], ValueError, "coalesce requires at least one expression"),
        (iter(()), ValueError, "coalesce requires at least one expression"),
        ([1, when(col("c"))], TypeError, WHEN_MESSAGE),
        (5, TypeError, "'int' object is not iterable"),
        (None, TypeError, "'NoneType' object is not iterable"),
    ]
    for given, error, message in cases:
        with pytest.raises(error) as caught:
            coalesce(given)
        assert str(caught.value) == message


def test_coalesce_stops_consuming_at_the_first_failure():
    consumed = []

    def items():
        for item in (col("a"), None, col("b")):
            consumed.append(item)
            yield item

    with pytest.raises(TypeError):
        coalesce(items())
    assert len(consumed) == 2


# --- Frames: concat and the scans ---------------------------------------------------------------

def deferred(frame):
    """The exception a LazyFrame holds in place of its plan."""
    with pytest.raises(BaseException) as caught:
        _tarvik._deferred_error(frame)
    return caught.value


def test_scans_return_frames_holding_their_error():
    for frame in (scan_csv("/no/such.csv"), scan_parquet("/no/such.parquet"), scan_native("/no/such")):
        assert type(frame) is _tarvik.LazyFrame
        missing = deferred(frame)
        assert type(missing) is OSError and str(missing) == "io error: No such file or directory (os error 2)"


def test_csv_options_are_converted_in_order():
    frame = scan_csv("p", delimiter=";", has_header=False, infer_rows=0, kind_overrides={"x": "INT", "y": "Str"})
    assert type(frame) is _tarvik.LazyFrame
    assert type(scan_csv("p", has_header=FakeNumpyBool(), kind_overrides=None)) is _tarvik.LazyFrame
    cases = [
        # The first bad option is reported; a later one is not looked at.
        (dict(delimiter=1, has_header="x"), TypeError, "'int' object is not an instance of 'str'", "delimiter"),
        (dict(has_header=1), TypeError, "'int' object is not an instance of 'bool'", "has_header"),
        (dict(infer_rows=-1), OverflowError, None, "infer_rows"),
        (dict(infer_rows=None), TypeError, None, "infer_rows"),
        (dict(delimiter=";;"), TypeError, "delimiter must be exactly one byte", None),
        (dict(delimiter=""), TypeError, "delimiter must be exactly one byte", None),
        (dict(delimiter="é"), TypeError, "delimiter must be exactly one byte", None),
        (dict(kind_overrides={"x": "datetime"}), TypeError, "unknown Tarvik dtype: datetime", None),
        (dict(kind_overrides={"x": 1}), TypeError, "'int' object is not an instance of 'str'", None),
        (dict(kind_overrides=[("x", "int")]), AttributeError, None, None),
    ]
    for options, error, message, note in cases:
        for call in (lambda: scan_csv("p", **options), lambda: csv_to_native("p", "q", **options)):
            expect_raises(call, error, message, note)


def test_csv_to_native_raises_the_open_error_at_once(tmp_path):
    with pytest.raises(OSError):
        csv_to_native(str(tmp_path / "missing.csv"), str(tmp_path / "out"))
    assert not (tmp_path / "out").exists()
    with pytest.raises(TypeError) as caught:
        csv_to_native("in.csv", 5)
    assert caught.value.__notes__ == ["while processing 'dst'"]


def test_concat_argument_checks():
    frame = _tarvik._sample_instance(_tarvik.LazyFrame)
    cases = [
        ("ab", None),
        (frame, "'tarvik._tarvik.LazyFrame' object is not an instance of 'Sequence'"),
        ([frame, _tarvik._sample_instance(_tarvik.DataFrame)],
         "'tarvik._tarvik.DataFrame' object is not an instance of 'LazyFrame'"),
        ([frame, None], "'None' is not an instance of 'LazyFrame'"),
    ]
    for frames, message in cases:
        with pytest.raises(TypeError) as caught:
            concat(frames)
        if message is not None:
            assert str(caught.value) == message
        assert caught.value.__notes__ == ["while processing 'frames'"]


def test_concat_defers_errors():
    empty = concat([])
    assert type(empty) is _tarvik.LazyFrame
    error = deferred(empty)
    assert type(error) is _tarvik.SchemaError and str(error) == "type mismatch"
    # The first input's error wins, and the inputs keep theirs.
    parquet, sample = scan_parquet("x"), _tarvik._sample_instance(_tarvik.LazyFrame)
    assert type(deferred(concat((parquet, sample)))) is OSError
    assert type(deferred(concat([sample, parquet]))) is _tarvik.SchemaError
    assert type(deferred(parquet)) is OSError


@pytest.mark.usefixtures("as_built")
def test_concat_unions_its_inputs_and_defers_a_schema_mismatch():
    lf = DataFrame([Series.int("a", [1, 2]), Series.string("b", ["x", "y"])]).lazy()
    both = concat([lf, lf.filter(col("a") > 1)])
    assert both.explain() == "\n".join(["union [2 inputs]", "  SCAN table cols=*", "  FILTER (a > 1)",
                                        "    SCAN table cols=*"])
    assert _tarvik._deferred_error(both) is None
    for other in (DataFrame([Series.int("a", [1])]).lazy(), lf.select(["b", "a"]),
                  DataFrame([Series.int("a", [1]), Series.int("b", [2])]).lazy()):
        mismatch = deferred(concat([lf, other]))
        assert type(mismatch) is _tarvik.SchemaError and str(mismatch) == "type mismatch"


# --- Workers -------------------------------------------------------------------------------------

@pytest.fixture
def restore_workers():
    yield
    set_workers(0)


def test_set_workers_and_effective_workers(restore_workers):
    assert set_workers(3) is None
    assert effective_workers() == 3
    set_workers(1)
    assert effective_workers() == 1
    # The count is reported as set; only the threads a call starts are bounded.
    for count in (1025, 2**64 - 1):
        set_workers(count)
        assert effective_workers() == count
    set_workers(0)
    assert effective_workers() == len(os.sched_getaffinity(0))
    assert type(effective_workers()) is int


# --- Conversions that the Expr and LazyFrame methods call ----------------------------------------

def convert(name, value, extra=None):
    return _tarvik._convert(name, value, extra)


def test_kind_names():
    kinds = {"bool": 0, "int": 1, "I64": 1, "Float": 2, "f64": 2, "str": 3, "STRING": 3, "date": 16,
             "Timestamp": 17, "time": 18}
    for text, kind in kinds.items():
        assert convert("kind_name", text) == kind
    for text in ("datetime", "table", "", "İnt", "int "):
        with pytest.raises(TypeError) as caught:
            convert("kind_name", text)
        assert str(caught.value) == f"unknown Tarvik dtype: {text}"


def test_literals_without_expressions():
    assert convert("literal", True) == "Bool(true)"
    assert convert("literal", dt.date(1970, 1, 3)) == "Date(2)"
    assert convert("literal", "x") == 'Str("x")'
    # An Expr or a conditional builder is no literal.
    for value in (col("a"), when(col("a")), None):
        expect_raises(lambda: convert("literal", value), TypeError,
                      "expected an int, float, bool, str, date, datetime, or time literal")


def test_expr_and_name_lists():
    assert convert("expr_list", "a") == ['Col("a")']
    assert convert("expr_list", [col("a"), "b"]) == ['Col("a")', 'Col("b")']
    assert convert("expr_list", (n for n in "xy")) == ['Col("x")', 'Col("y")']
    assert convert("expr_list", []) == []
    with pytest.raises(TypeError) as caught:
        convert("expr_list", 5)
    assert str(caught.value) == "'int' object is not iterable"
    with pytest.raises(TypeError) as caught:
        convert("expr_list", ["a", 5])
    assert str(caught.value) == "expected an Expr or column name"
    assert convert("name_list", "a") == ["a"]
    assert convert("name_list", ("a", "b")) == ["a", "b"]
    for bad in ([1], 5, {"a"}):
        with pytest.raises(TypeError):
            convert("name_list", bad)


def test_name_pairs():
    assert convert("name_pairs", [("id", "key"), ("a", "b")], "on") == [("id", "key"), ("a", "b")]
    assert convert("name_pairs", [], "on") == []
    cases = [
        ([("id", "key", "x")], ValueError, "expected tuple of length 2, but got tuple of length 3"),
        ([("id",)], ValueError, "expected tuple of length 2, but got tuple of length 1"),
        ([["id", "key"]], TypeError, "'list' object is not an instance of 'tuple'"),
        ([("id", 1)], TypeError, "'int' object is not an instance of 'str'"),
        ("id", TypeError, None),
        (5, TypeError, "'int' object is not an instance of 'Sequence'"),
    ]
    for value, error, message in cases:
        with pytest.raises(error) as caught:
            convert("name_pairs", value, "by")
        if message is not None:
            assert str(caught.value) == message
        assert caught.value.__notes__ == ["while processing 'by'"]


def test_ewm_alpha():
    assert convert("ewm_alpha", 1) == 1.0
    assert convert("ewm_alpha", 9) == 0.2
    assert convert("ewm_alpha", None, 1.0) == 1.0
    assert convert("ewm_alpha", None, 0.25) == 0.25
    cases = [
        (0, None, "ewm: span must be >= 1"),
        (-5, None, "ewm: span must be >= 1"),
        (None, 0.0, "ewm: alpha must satisfy 0 < alpha <= 1"),
        (None, 1.5, "ewm: alpha must satisfy 0 < alpha <= 1"),
        (None, float("nan"), "ewm: alpha must satisfy 0 < alpha <= 1"),
        (3, 0.5, "ewm: pass exactly one of span or alpha"),
        (None, None, "ewm: pass exactly one of span or alpha"),
    ]
    for span, alpha, message in cases:
        with pytest.raises(ValueError) as caught:
            convert("ewm_alpha", span, alpha)
        assert str(caught.value) == message


def test_durations():
    accepted = {"250ms": 250_000_000, "1d": 86_400 * 10**9, "007s": 7 * 10**9, "5m": 300 * 10**9,
                "2h": 7200 * 10**9, "3us": 3000, "9223372036854775807ns": 2**63 - 1,
                "0" * 30 + "1s": 10**9}
    for text, nanos in accepted.items():
        assert convert("duration", text) == nanos
        assert convert("window_duration", text) == nanos
    refused = ["", "ms", "10", "-5s", "+5s", "5us ", " 5s", "9223372036854775807us", "9223372036854775808ns",
               "0s", "1h30m", "5M", "5w", "m"]
    for text in refused:
        assert convert("duration", text) is None
        with pytest.raises(ValueError) as caught:
            convert("window_duration", text)
        assert str(caught.value) == f'invalid duration: "{text}" (use e.g. "250ms", "5m", "1h", "1d")'
    with pytest.raises(ValueError) as caught:
        convert("window_duration", 'a"\n')
    assert str(caught.value) == 'invalid duration: "a\\"\\n" (use e.g. "250ms", "5m", "1h", "1d")'
