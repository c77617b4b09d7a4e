"""Expr operators, argument coercion, the Expr methods and when/then/otherwise chains, observed
through repr (the debug text of the built tree)."""

import datetime
import types

import pytest

from tarvik import _tarvik
from tarvik._tarvik import col, when

from expect import UNDER_SANITIZER, run_limited

LITERAL_EXPECTED = "expected an int, float, bool, str, date, datetime, or time literal"
EXPR_OR_LITERAL_EXPECTED = "expected an Expr or an int, float, bool, str, date, datetime, or time literal"
WHEN_AS_EXPR = "a When builder must call .then() before it can be used as an expression"
WHENTHEN_AS_EXPR = "a WhenThen builder must call .otherwise() before it can be used as an expression"
INVALID_DURATION = 'invalid duration: {} (use e.g. "250ms", "5m", "1h", "1d")'


def tree(expr):
    """The debug text inside Expr(...)."""
    text = repr(expr)
    assert text.startswith("Expr(") and text.endswith(")")
    return text[len("Expr("):-1]


A = 'Col("a")'
B = 'Col("b")'

# --- Every method and operator -----------------------------------------------------------------

NO_ARGUMENT_METHODS = [
    ("sum", f"Agg {{ op: Sum, inner: {A} }}"),
    ("min", f"Agg {{ op: Min, inner: {A} }}"),
    ("max", f"Agg {{ op: Max, inner: {A} }}"),
    ("mean", f"Agg {{ op: Mean, inner: {A} }}"),
    ("count", f"Agg {{ op: Count, inner: {A} }}"),
    ("first", f"Agg {{ op: First, inner: {A} }}"),
    ("last", f"Agg {{ op: Last, inner: {A} }}"),
    ("not_", f"Not({A})"),
    ("std", f"Agg {{ op: Std, inner: {A} }}"),
    ("var", f"Agg {{ op: Var, inner: {A} }}"),
    ("median", f"Agg {{ op: Median, inner: {A} }}"),
    ("n_unique", f"Agg {{ op: NUnique, inner: {A} }}"),
    ("str_len", f"StrLen({A})"),
    ("year", f"Year({A})"),
    ("month", f"Temporal {{ op: Month, inner: {A} }}"),
    ("day", f"Temporal {{ op: Day, inner: {A} }}"),
    ("hour", f"Temporal {{ op: Hour, inner: {A} }}"),
    ("minute", f"Temporal {{ op: Minute, inner: {A} }}"),
    ("second", f"Temporal {{ op: Second, inner: {A} }}"),
    ("weekday", f"Temporal {{ op: Weekday, inner: {A} }}"),
    ("week", f"Temporal {{ op: Week, inner: {A} }}"),
    ("quarter", f"Temporal {{ op: Quarter, inner: {A} }}"),
    ("ordinal_day", f"Temporal {{ op: OrdinalDay, inner: {A} }}"),
    ("is_nan", f"IsNan({A})"),
    ("is_null", f"IsNull({A})"),
    ("is_not_null", f"Not(IsNull({A}))"),
    ("abs", f"Abs({A})"),
    ("log", f"Math {{ op: Log, inner: {A} }}"),
    ("log1p", f"Math {{ op: Log1p, inner: {A} }}"),
    ("exp", f"Math {{ op: Exp, inner: {A} }}"),
    ("sqrt", f"Math {{ op: Sqrt, inner: {A} }}"),
    ("sign", f"Math {{ op: Sign, inner: {A} }}"),
    ("round", f"Math {{ op: Round, inner: {A} }}"),
    ("floor", f"Math {{ op: Floor, inner: {A} }}"),
    ("ceil", f"Math {{ op: Ceil, inner: {A} }}"),
    ("nan_to_null", f"NanToNull({A})"),
    ("cum_sum", f"Window {{ op: CumSum, inner: {A} }}"),
    ("cum_min", f"Window {{ op: CumMin, inner: {A} }}"),
    ("cum_max", f"Window {{ op: CumMax, inner: {A} }}"),
    ("diff", f"Window {{ op: Diff, inner: {A} }}"),
    ("forward_fill", f"Window {{ op: ForwardFill, inner: {A} }}"),
    ("row_number", f"Window {{ op: RowNumber, inner: {A} }}"),
]

ARGUMENT_METHODS = [
    ("alias", ("",), {}, f'Alias {{ name: "", inner: {A} }}'),
    ("cast", ("INT",), {}, f"Cast {{ to: Int, inner: {A} }}"),
    ("cast", ("String",), {}, f"Cast {{ to: Str, inner: {A} }}"),
    ("quantile", (0,), {}, f"Agg {{ op: Quantile {{ q: 0.0 }}, inner: {A} }}"),
    ("quantile", (1,), {}, f"Agg {{ op: Quantile {{ q: 1.0 }}, inner: {A} }}"),
    # Patterns are stored as given; a plain substring needs no escaping.
    ("str_contains", ("a.b(",), {}, f'StrContains {{ inner: {A}, pat: "a.b(" }}'),
    ("str_extract", (r"(\d+)",), {}, f'StrExtract {{ inner: {A}, pat: "(\\\\d+)" }}'),
    ("truncate", ("1h",), {}, f"Truncate {{ every_ns: 3600000000000, inner: {A} }}"),
    ("truncate", ("007s",), {}, f"Truncate {{ every_ns: 7000000000, inner: {A} }}"),
    ("is_in", ([3, 1, 3],), {}, f"IsIn {{ inner: {A}, set: [Int(3), Int(1), Int(3)] }}"),
    ("is_in", ([],), {}, f"IsIn {{ inner: {A}, set: [] }}"),
    ("is_in", ("ab",), {}, f'IsIn {{ inner: {A}, set: [Str("a"), Str("b")] }}'),
    ("is_in", ({"k": 1, 2: 3},), {}, f'IsIn {{ inner: {A}, set: [Str("k"), Int(2)] }}'),
    ("pow", (2,), {}, f"Pow {{ inner: {A}, exp: Int(2) }}"),
    ("pow", (0.5,), {}, f"Pow {{ inner: {A}, exp: Float(0.5) }}"),
    ("pow", (2**70,), {}, f"Pow {{ inner: {A}, exp: Float(1.1805916207174113e21) }}"),
    ("clip", (5, 1), {}, f"Clip {{ inner: {A}, lo: Int(5), hi: Int(1) }}"),
    ("fill_null", ("x",), {}, f'FillNull {{ inner: {A}, fill: Str("x") }}'),
    ("shift", (), {}, f"Window {{ op: Shift(1), inner: {A} }}"),
    ("shift", (-2,), {}, f"Window {{ op: Shift(-2), inner: {A} }}"),
    ("rolling_mean", (3,), {}, f"Window {{ op: RollingMean {{ size: 3, min_samples: 3 }}, inner: {A} }}"),
    ("rolling_sum", (3, None), {}, f"Window {{ op: RollingSum {{ size: 3, min_samples: 3 }}, inner: {A} }}"),
    ("rolling_min", (3, 1), {}, f"Window {{ op: RollingMin {{ size: 3, min_samples: 1 }}, inner: {A} }}"),
    # Bounds belong to the kernels: a window of 0 and min_samples above the size are stored.
    ("rolling_max", (0,), {}, f"Window {{ op: RollingMax {{ size: 0, min_samples: 0 }}, inner: {A} }}"),
    ("rolling_std", (2,), {"min_samples": 9},
     f"Window {{ op: RollingStd {{ size: 2, min_samples: 9 }}, inner: {A} }}"),
    ("rolling_var", (2**64 - 1,), {},
     f"Window {{ op: RollingVar {{ size: 18446744073709551615, min_samples: 18446744073709551615 }}, inner: {A} }}"),
    ("ewm_mean", (), {"span": 3}, f"Window {{ op: EwmMean {{ alpha: 0.5 }}, inner: {A} }}"),
    ("ewm_std", (), {"span": 1}, f"Window {{ op: EwmStd {{ alpha: 1.0 }}, inner: {A} }}"),
    ("ewm_var", (), {"alpha": 1, "span": None}, f"Window {{ op: EwmVar {{ alpha: 1.0 }}, inner: {A} }}"),
    ("rank", (), {}, f"Window {{ op: Rank {{ method: Average, descending: false }}, inner: {A} }}"),
    ("rank", ("ordinal",), {"descending": True},
     f"Window {{ op: Rank {{ method: Ordinal, descending: true }}, inner: {A} }}"),
    ("rank", ("min",), {}, f"Window {{ op: Rank {{ method: Min, descending: false }}, inner: {A} }}"),
    ("rank", ("max",), {}, f"Window {{ op: Rank {{ method: Max, descending: false }}, inner: {A} }}"),
    ("rank", ("dense",), {}, f"Window {{ op: Rank {{ method: Dense, descending: false }}, inner: {A} }}"),
    ("rolling_sum_by", ("t", "250ms"),
     {}, f'RollingBy {{ op: Sum, inner: {A}, time: Col("t"), window_ns: 250000000 }}'),
    ("rolling_mean_by", ("t", "5m"), {}, f'RollingBy {{ op: Mean, inner: {A}, time: Col("t"), window_ns: 300000000000 }}'),
    ("rolling_min_by", ("t", "1d"), {}, f'RollingBy {{ op: Min, inner: {A}, time: Col("t"), window_ns: 86400000000000 }}'),
    ("rolling_max_by", ("t", "2us"), {}, f'RollingBy {{ op: Max, inner: {A}, time: Col("t"), window_ns: 2000 }}'),
    ("rolling_std_by", ("t", "3ns"), {}, f'RollingBy {{ op: Std, inner: {A}, time: Col("t"), window_ns: 3 }}'),
    ("rolling_var_by", ("t", "9223372036854775807ns"),
     {}, f'RollingBy {{ op: Var, inner: {A}, time: Col("t"), window_ns: 9223372036854775807 }}'),
    ("over", ("g",), {}, f'Over {{ inner: {A}, partition_by: [Col("g")] }}'),
    ("over", ([],), {}, f"Over {{ inner: {A}, partition_by: [] }}"),
    ("recode", ({},), {}, f"Recode {{ inner: {A}, pairs: [], default: None }}"),
    ("recode", ([(2, "two"), (1, "one"), (2, "again")],), {"default": None},
     f'Recode {{ inner: {A}, pairs: [(Int(2), Str("two")), (Int(1), Str("one")), (Int(2), Str("again"))], default: None }}'),
    ("recode", ({True: 1.5},), {"default": "z"},
     f'Recode {{ inner: {A}, pairs: [(Bool(true), Float(1.5))], default: Some(Str("z")) }}'),
]


@pytest.mark.parametrize("name, expected", NO_ARGUMENT_METHODS, ids=[c[0] for c in NO_ARGUMENT_METHODS])
def test_methods_without_arguments(name, expected):
    a = col("a")
    assert tree(getattr(a, name)()) == expected
    assert tree(a) == A


@pytest.mark.parametrize("name, args, kwargs, expected", ARGUMENT_METHODS)
def test_methods_with_arguments(name, args, kwargs, expected):
    a = col("a")
    assert tree(getattr(a, name)(*args, **kwargs)) == expected
    assert tree(a) == A


def test_the_tables_cover_every_method():
    declared = {name for name in dir(_tarvik.Expr) if not name.startswith("_")}
    covered = {name for name, _ in NO_ARGUMENT_METHODS} | {case[0] for case in ARGUMENT_METHODS}
    assert len(declared) == 71
    assert covered == declared


def test_over_and_recode_convert_their_containers():
    a, b = col("a"), col("b")
    assert tree(a.over(["g", b.abs()])) == f'Over {{ inner: {A}, partition_by: [Col("g"), Abs({B})] }}'
    assert tree(a.over(b)) == f"Over {{ inner: {A}, partition_by: [{B}] }}"

    class Ordered(dict):
        pass

    assert tree(a.recode(Ordered([("y", 1), ("x", 2)]))) == (
        f'Recode {{ inner: {A}, pairs: [(Str("y"), Int(1)), (Str("x"), Int(2))], default: None }}')
    # A mapping that is not a dict is iterated itself: here its keys, which must be pairs.
    with pytest.raises(TypeError):
        a.recode(types.MappingProxyType({1: 2}))
    assert tree(a.recode(types.MappingProxyType({(1, 2): 0}))) == (
        f"Recode {{ inner: {A}, pairs: [(Int(1), Int(2))], default: None }}")


OPERATORS = [
    (lambda a, b: a + b, f"BinOp {{ op: Add, lhs: {A}, rhs: {B} }}"),
    (lambda a, b: a - 1, f"BinOp {{ op: Sub, lhs: {A}, rhs: Lit(Int(1)) }}"),
    (lambda a, b: a * 2.5, f"BinOp {{ op: Mul, lhs: {A}, rhs: Lit(Float(2.5)) }}"),
    (lambda a, b: a / b, f"BinOp {{ op: Div, lhs: {A}, rhs: {B} }}"),
    (lambda a, b: a % 3, f"BinOp {{ op: Mod, lhs: {A}, rhs: Lit(Int(3)) }}"),
    (lambda a, b: a & True, f"BoolOp {{ op: And, lhs: {A}, rhs: Lit(Bool(true)) }}"),
    (lambda a, b: a | b, f"BoolOp {{ op: Or, lhs: {A}, rhs: {B} }}"),
    (lambda a, b: a ** 2, f"Pow {{ inner: {A}, exp: Int(2) }}"),
    (lambda a, b: pow(a, 0.5, None), f"Pow {{ inner: {A}, exp: Float(0.5) }}"),
    (lambda a, b: -a, f"Neg({A})"),
    (lambda a, b: abs(a), f"Abs({A})"),
    (lambda a, b: ~a, f"Not({A})"),
    (lambda a, b: a < 1, f"Cmp {{ op: Lt, lhs: {A}, rhs: Lit(Int(1)) }}"),
    (lambda a, b: a <= b, f"Cmp {{ op: Le, lhs: {A}, rhs: {B} }}"),
    (lambda a, b: a == "b", f'Cmp {{ op: Eq, lhs: {A}, rhs: Lit(Str("b")) }}'),
    (lambda a, b: a != b, f"Cmp {{ op: Ne, lhs: {A}, rhs: {B} }}"),
    (lambda a, b: a > 1, f"Cmp {{ op: Gt, lhs: {A}, rhs: Lit(Int(1)) }}"),
    (lambda a, b: a >= 1, f"Cmp {{ op: Ge, lhs: {A}, rhs: Lit(Int(1)) }}"),
    # Reflected: the written order is kept.
    (lambda a, b: 1 + a, f"BinOp {{ op: Add, lhs: Lit(Int(1)), rhs: {A} }}"),
    (lambda a, b: 1 - a, f"BinOp {{ op: Sub, lhs: Lit(Int(1)), rhs: {A} }}"),
    (lambda a, b: "s" * a, f'BinOp {{ op: Mul, lhs: Lit(Str("s")), rhs: {A} }}'),
    (lambda a, b: 1.5 / a, f"BinOp {{ op: Div, lhs: Lit(Float(1.5)), rhs: {A} }}"),
    # The interpreter turns a comparison around to reach the Expr.
    (lambda a, b: 1 < a, f"Cmp {{ op: Gt, lhs: {A}, rhs: Lit(Int(1)) }}"),
    # Precedence is Python's.
    (lambda a, b: a + b * 2, f"BinOp {{ op: Add, lhs: {A}, rhs: BinOp {{ op: Mul, lhs: {B}, rhs: Lit(Int(2)) }} }}"),
    (lambda a, b: (a + b) * 2, f"BinOp {{ op: Mul, lhs: BinOp {{ op: Add, lhs: {A}, rhs: {B} }}, rhs: Lit(Int(2)) }}"),
    (lambda a, b: a - b - 1, f"BinOp {{ op: Sub, lhs: BinOp {{ op: Sub, lhs: {A}, rhs: {B} }}, rhs: Lit(Int(1)) }}"),
    (lambda a, b: -a ** 2, f"Neg(Pow {{ inner: {A}, exp: Int(2) }})"),
    (lambda a, b: a & b | ~a, f"BoolOp {{ op: Or, lhs: BoolOp {{ op: And, lhs: {A}, rhs: {B} }}, rhs: Not({A}) }}"),
    (lambda a, b: (a > 1) & (b < 2),
     f"BoolOp {{ op: And, lhs: Cmp {{ op: Gt, lhs: {A}, rhs: Lit(Int(1)) }}, "
     f"rhs: Cmp {{ op: Lt, lhs: {B}, rhs: Lit(Int(2)) }} }}"),
    (lambda a, b: 2 * a ** 2 + 1,
     f"BinOp {{ op: Add, lhs: BinOp {{ op: Mul, lhs: Lit(Int(2)), rhs: Pow {{ inner: {A}, exp: Int(2) }} }}, "
     f"rhs: Lit(Int(1)) }}"),
]


@pytest.mark.parametrize("build, expected", OPERATORS)
def test_operators(build, expected):
    a, b = col("a"), col("b")
    assert tree(build(a, b)) == expected
    assert (tree(a), tree(b)) == (A, B)


def test_in_place_operators_rebind_without_changing_the_operand():
    a = col("a")
    before = a
    a += 1
    assert tree(before) == A
    assert tree(a) == f"BinOp {{ op: Add, lhs: {A}, rhs: Lit(Int(1)) }}"


def test_str_of_an_expr_is_its_repr():
    e = col("a").alias('q"\n')
    assert str(e) == repr(e) == f'Expr(Alias {{ name: "q\\"\\n", inner: {A} }})'


# --- Operand coercion --------------------------------------------------------------------------

# The conversion itself is tested with lit(); here, that operands on either side and literal
# arguments go through it, and that a str operand is text, never a column.
LITERALS = [
    (True, "Bool(true)"),
    (2**63, "Float(9.223372036854776e18)"),
    ("a", 'Str("a")'),
    (datetime.date(2000, 3, 1), "Date(11017)"),
    # The first instant of 64-bit nanoseconds lies on a day whose midnight does not fit.
    (datetime.datetime(1677, 9, 21, 0, 12, 43, 145225), "Timestamp(-9223372036854775000)"),
]


@pytest.mark.parametrize("value, literal", LITERALS)
def test_operands_and_literal_arguments_become_literals(value, literal):
    a = col("a")
    assert tree(a + value) == f"BinOp {{ op: Add, lhs: {A}, rhs: Lit({literal}) }}"
    assert tree(a.fill_null(value)) == f"FillNull {{ inner: {A}, fill: {literal} }}"


@pytest.mark.parametrize("value, message", [
    (None, EXPR_OR_LITERAL_EXPECTED),
    ([1], EXPR_OR_LITERAL_EXPECTED),
    (_tarvik.Series.int("s", [1, 2]), EXPR_OR_LITERAL_EXPECTED),
    (when(col("x")), WHEN_AS_EXPR),
    (when(col("x")).then(1), WHENTHEN_AS_EXPR),
    (datetime.datetime(2020, 1, 1, tzinfo=datetime.timezone.utc),
     "timezone-aware values are not supported; tarvik temporals are naive"),
])
def test_unconvertible_operands(value, message):
    a = col("a")
    for build in (lambda: a + value, lambda: value - a, lambda: a == value, lambda: a & value):
        with pytest.raises(TypeError) as caught:
            build()
        assert str(caught.value) == message
    assert tree(a) == A


def test_operators_without_a_reflected_form():
    a = col("a")
    for build in (lambda: 2 % a, lambda: 2 & a, lambda: True | a, lambda: 2 ** a, lambda: a // 2, lambda: a ^ a):
        with pytest.raises(TypeError, match="unsupported operand type"):
            build()


def test_expressions_deeper_than_the_limit_raise_recursion_error():
    e = col("a")
    for _ in range(4095):
        e = -e
    with pytest.raises(RecursionError):
        -e
    with pytest.raises(RecursionError):
        e + 1
    with pytest.raises(RecursionError):
        e.sum()


# --- Eager argument checks ---------------------------------------------------------------------

def argument_errors():
    a, b = col("a"), col("b")
    return [
        # quantile
        (lambda: a.quantile(1.5), ValueError, "quantile: q must be in [0, 1]", None),
        (lambda: a.quantile(-0.0001), ValueError, "quantile: q must be in [0, 1]", None),
        (lambda: a.quantile(float("nan")), ValueError, "quantile: q must be in [0, 1]", None),
        (lambda: a.quantile("0.5"), TypeError, None, "q"),
        # rank
        (lambda: a.rank("Average"), ValueError,
         "rank: method must be 'average', 'min', 'max', 'dense', or 'ordinal', got \"Average\"", None),
        (lambda: a.rank('x"\\\t'), ValueError,
         "rank: method must be 'average', 'min', 'max', 'dense', or 'ordinal', got \"x\\\"\\\\\\t\"", None),
        (lambda: a.rank(descending=1), TypeError, "'int' object is not an instance of 'bool'", "descending"),
        (lambda: a.rank(None), TypeError, "'None' is not an instance of 'str'", "method"),
        # ewm
        (lambda: a.ewm_mean(span=0), ValueError, "ewm: span must be >= 1", None),
        (lambda: a.ewm_std(alpha=0), ValueError, "ewm: alpha must satisfy 0 < alpha <= 1", None),
        (lambda: a.ewm_var(alpha=1.5), ValueError, "ewm: alpha must satisfy 0 < alpha <= 1", None),
        (lambda: a.ewm_mean(alpha=float("nan")), ValueError, "ewm: alpha must satisfy 0 < alpha <= 1", None),
        (lambda: a.ewm_mean(span=2, alpha=0.5), ValueError, "ewm: pass exactly one of span or alpha", None),
        (lambda: a.ewm_mean(), ValueError, "ewm: pass exactly one of span or alpha", None),
        (lambda: a.ewm_mean(span=1.5), TypeError, None, "span"),
        (lambda: a.ewm_mean(span=1.5, alpha=0.5), TypeError, None, "span"),
        (lambda: a.ewm_mean(alpha="x"), TypeError, None, "alpha"),
        (lambda: a.ewm_mean(3), TypeError, "Expr.ewm_mean() takes 0 positional arguments but 1 was given", None),
        # rolling windows
        (lambda: a.rolling_mean(-1), OverflowError, None, "window_size"),
        (lambda: a.rolling_sum(2.0), TypeError, None, "window_size"),
        (lambda: a.rolling_min(3, -1), OverflowError, None, "min_samples"),
        (lambda: a.rolling_max(2**64), OverflowError, None, "window_size"),
        (lambda: a.shift(1.5), TypeError, None, "n"),
        (lambda: a.shift(2**63), OverflowError, None, "n"),
        # durations
        (lambda: a.truncate("5 m"), ValueError, INVALID_DURATION.format('"5 m"'), None),
        (lambda: a.truncate("5M"), ValueError, INVALID_DURATION.format('"5M"'), None),
        (lambda: a.truncate("0s"), ValueError, INVALID_DURATION.format('"0s"'), None),
        (lambda: a.truncate("1h30m"), ValueError, INVALID_DURATION.format('"1h30m"'), None),
        (lambda: a.truncate("-5s"), ValueError, INVALID_DURATION.format('"-5s"'), None),
        (lambda: a.truncate("10"), ValueError, INVALID_DURATION.format('"10"'), None),
        (lambda: a.truncate(""), ValueError, INVALID_DURATION.format('""'), None),
        (lambda: a.truncate("9223372036854775807us"), ValueError,
         INVALID_DURATION.format('"9223372036854775807us"'), None),
        (lambda: a.truncate("99999999999999999999s"), ValueError,
         INVALID_DURATION.format('"99999999999999999999s"'), None),
        (lambda: a.truncate('1"\n'), ValueError, INVALID_DURATION.format('"1\\"\\n"'), None),
        (lambda: a.truncate(5), TypeError, None, "every"),
        (lambda: a.rolling_mean_by("t", "5w"), ValueError, INVALID_DURATION.format('"5w"'), None),
        (lambda: a.rolling_var_by(b, "5m"), TypeError, None, "time_col"),
        (lambda: a.rolling_sum_by("t", 5), TypeError, None, "window"),
        # kinds and names
        (lambda: a.cast("table"), TypeError, "unknown Tarvik dtype: table", None),
        (lambda: a.cast("DateTime"), TypeError, "unknown Tarvik dtype: DateTime", None),
        (lambda: a.cast(1), TypeError, None, "kind"),
        (lambda: a.alias(None), TypeError, None, "name"),
        (lambda: a.str_contains(b), TypeError, None, "pat"),
        (lambda: a.str_extract(1), TypeError, None, "pat"),
        # literals
        (lambda: a.fill_null(None), TypeError, LITERAL_EXPECTED, None),
        (lambda: a.fill_null(b), TypeError, LITERAL_EXPECTED, None),
        (lambda: a.clip(None, 1), TypeError, LITERAL_EXPECTED, None),
        (lambda: a.clip(1, [2]), TypeError, LITERAL_EXPECTED, None),
        (lambda: a.is_in([1, None]), TypeError, LITERAL_EXPECTED, None),
        (lambda: a.is_in(5), TypeError, None, None),
        (lambda: a.recode([(1, 2, 3)]), ValueError, "expected tuple of length 2, but got tuple of length 3", None),
        (lambda: a.recode([1]), TypeError, "'int' object is not an instance of 'tuple'", None),
        (lambda: a.recode({1: None}), TypeError, LITERAL_EXPECTED, None),
        (lambda: a.recode({}, default=b), TypeError, LITERAL_EXPECTED, None),
        # A bad mapping is reported before a bad default.
        (lambda: a.recode([(1,)], default=b), ValueError,
         "expected tuple of length 2, but got tuple of length 1", None),
        (lambda: a.recode(3), TypeError, None, None),
        # partition keys
        (lambda: a.over([1]), TypeError, "expected an Expr or column name", None),
        (lambda: a.over(None), TypeError, None, None),
        # exponents
        (lambda: a.pow(True), TypeError, "pow: exponent must be an int or float, not bool", None),
        (lambda: a ** False, TypeError, "pow: exponent must be an int or float, not bool", None),
        (lambda: a.pow(b), TypeError, "pow: exponent must be an int or float", None),
        (lambda: a ** "2", TypeError, "pow: exponent must be an int or float", None),
        (lambda: a.pow(None), TypeError, "pow: exponent must be an int or float", None),
        (lambda: pow(a, 2, 5), TypeError, "pow() with a modulo is not supported", None),
    ]


@pytest.mark.parametrize("index", range(len(argument_errors())))
def test_argument_checks(index):
    call, error, message, note = argument_errors()[index]
    with pytest.raises(BaseException) as caught:
        call()
    assert type(caught.value) is error
    if message is not None:
        assert str(caught.value) == message
    notes = getattr(caught.value, "__notes__", [])
    assert notes == ([f"while processing '{note}'"] if note else [])



# str_extract checks its pattern when it is called; str_contains takes any text as a substring.
REGEX_REFUSAL = "format error: regex: {}"
UNSUPPORTED_ESCAPE = "escape \\{} is not supported (backreferences and unknown escapes are outside the subset)"


@pytest.mark.parametrize("pattern, reason", [
    ("a|b", "alternation '|' is not supported"),
    ("a(b", "unterminated group"),
    ("a{2}", "counted repetitions '{n,m}' are not supported"),
    (r"\1", UNSUPPORTED_ESCAPE.format("1")),
    (r"\b", UNSUPPORTED_ESCAPE.format("b")),
    ("(?=a)", "group modifier '?=' is not supported (lookaround is outside the subset)"),
    ("(a)(b)", "at most one capture group is supported"),
    ("+a", "quantifier '+' has nothing to repeat"),
    ("a$b", "'$' must end the pattern (found 'b' after it)"),
    ("[z-a]", "class range z-a is reversed"),
    ("a\\", "trailing backslash"),
])
def test_str_extract_refuses_patterns_outside_the_dialect(pattern, reason):
    with pytest.raises(ValueError) as caught:
        col("s").str_extract(pattern)
    assert type(caught.value) is ValueError
    assert str(caught.value) == REGEX_REFUSAL.format(reason)
    assert not getattr(caught.value, "__notes__", [])


@pytest.mark.parametrize("pattern", [r"(\d+)", "", "^$", r"^(?:\w+)\s*([^,]*)$", "[|{}]", "caf\u00e9\\."])
def test_str_extract_keeps_an_accepted_pattern_as_written(pattern):
    expected = tree(col("s").str_contains(pattern)).replace("StrContains", "StrExtract")
    assert tree(col("s").str_extract(pattern)) == expected


def test_str_contains_never_checks_its_text_as_a_pattern():
    assert "a|b" in tree(col("s").str_contains("a|b"))

def test_walks_stop_at_the_first_bad_item():
    read = []

    def values():
        for value in (1, None, 3):
            read.append(value)
            yield value

    with pytest.raises(TypeError) as caught:
        col("a").is_in(values())
    assert str(caught.value) == LITERAL_EXPECTED
    assert read == [1, None]

    def failing():
        yield 1
        raise KeyError("from the iterator")

    with pytest.raises(KeyError):
        col("a").is_in(failing())


# --- when / then / otherwise -------------------------------------------------------------------

X = 'Col("x")'


def test_when_then_otherwise_folds_right_nested():
    x, b = col("x"), col("b")
    assert tree(when(x).then(1).otherwise(0)) == f"IfElse {{ cond: {X}, then: Lit(Int(1)), otherwise: Lit(Int(0)) }}"
    chain = when(x).then(1).when(b > 0).then(2).when(b).then("two").otherwise(3)
    assert tree(chain) == (
        f"IfElse {{ cond: {X}, then: Lit(Int(1)), otherwise: IfElse {{ cond: Cmp {{ op: Gt, lhs: {B}, "
        f"rhs: Lit(Int(0)) }}, then: Lit(Int(2)), otherwise: IfElse {{ cond: {B}, then: Lit(Str(\"two\")), "
        f"otherwise: Lit(Int(3)) }} }} }}")


def test_builders_are_values():
    x, b = col("x"), col("b")
    w = when(x).then(1)
    assert tree(w.otherwise(0)) == f"IfElse {{ cond: {X}, then: Lit(Int(1)), otherwise: Lit(Int(0)) }}"
    assert tree(w.otherwise(9)) == f"IfElse {{ cond: {X}, then: Lit(Int(1)), otherwise: Lit(Int(9)) }}"
    first, second = w.when(b), w.when(b)
    assert tree(first.then(2).otherwise(0)) == (
        f"IfElse {{ cond: {X}, then: Lit(Int(1)), otherwise: IfElse {{ cond: {B}, then: Lit(Int(2)), "
        f"otherwise: Lit(Int(0)) }} }}")
    assert tree(second.then(5).otherwise(0)) == (
        f"IfElse {{ cond: {X}, then: Lit(Int(1)), otherwise: IfElse {{ cond: {B}, then: Lit(Int(5)), "
        f"otherwise: Lit(Int(0)) }} }}")
    assert tree(w.otherwise(0)) == f"IfElse {{ cond: {X}, then: Lit(Int(1)), otherwise: Lit(Int(0)) }}"


def test_otherwise_takes_a_str_as_text_and_an_expr_as_itself():
    w = when(col("x")).then(1)
    assert tree(w.otherwise("x")).endswith('otherwise: Lit(Str("x")) }')
    assert tree(w.otherwise(col("x"))).endswith(f"otherwise: {X} }}")
    assert tree(w.otherwise(datetime.date(1970, 1, 2))).endswith("otherwise: Lit(Date(1)) }")


@pytest.mark.parametrize("call, message", [
    (lambda w: w.when(when(col("x"))), WHEN_AS_EXPR),
    (lambda w: w.otherwise(w), WHENTHEN_AS_EXPR),
    (lambda w: w.otherwise(None), EXPR_OR_LITERAL_EXPECTED),
    (lambda w: when(col("x")).then(w), WHENTHEN_AS_EXPR),
])
def test_unfinished_builders_and_bad_values_are_refused(call, message):
    w = when(col("x")).then(1)
    with pytest.raises(TypeError) as caught:
        call(w)
    assert str(caught.value) == message


@pytest.mark.skipif(UNDER_SANITIZER, reason="needs an address-space limit")
def test_running_out_of_memory_while_copying_a_tree_raises_memory_error():
    # Each `e + e` shares both operands, so building takes no memory to speak of; the plan that
    # takes the expression copies it out, a tree of 2**41 nodes, until the copy fails. Dropping the
    # half-built copy must not need memory of its own.
    result = run_limited("""
        from tarvik._tarvik import DataFrame, Series, col
        e = col("a")
        for _ in range(40):
            e = e + e
        try:
            DataFrame([Series.int("a", [1])]).lazy().select([e.alias("b")])
        except MemoryError:
            print("memory error")
        e = None
        print("alive")
    """)
    assert result.returncode == 0, result.stderr[-2000:]
    assert result.stdout.split() == ["memory", "error", "alive"]
