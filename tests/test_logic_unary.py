"""&, |, ~, is_null, is_nan, when/then/otherwise and the unary numeric methods over whole columns,
against a Python model of the same rows (None for null)."""

import math
import random

import pytest

from tarvik import DataFrame, SchemaError, Series, col, if_else, lit, when
from expect import expect_raises

N = 5000
rng = random.Random(52)
A = [rng.choice([True, False, None]) for _ in range(N)]
B = [rng.choice([True, False, True, None]) for _ in range(N)]
I = [None if rng.random() < 0.15 else rng.randint(-50, 50) for _ in range(N)]
F = [None if rng.random() < 0.1 else rng.choice([float("nan"), -0.0, 0.5, -2.5, rng.uniform(-9, 9)]) for _ in range(N)]
FRAME = DataFrame([Series.bool("a", A), Series.bool("b", B), Series.int("i", I), Series.float("f", F)])


def both(x, y, op):
    return None if x is None or y is None else op(x, y)


def column(expr):
    return FRAME.lazy().select([expr.alias("x")]).collect().to_dict()["x"]


def same_floats(got, want):
    assert len(got) == len(want)
    for g, w in zip(got, want):
        if w is None or g is None:
            assert g is w
        elif math.isnan(w):
            assert math.isnan(g)
        else:
            assert g == pytest.approx(w, rel=1e-12, abs=0) and math.copysign(1, g) == math.copysign(1, w)


def test_boolean_logic_follows_the_null_rule():
    assert column(col("a") & col("b")) == [both(x, y, lambda p, q: p and q) for x, y in zip(A, B)]
    assert column(col("a") | col("b")) == [both(x, y, lambda p, q: p or q) for x, y in zip(A, B)]
    assert column(~col("a")) == [None if x is None else not x for x in A]
    # true | null and false & null stay null; a literal broadcasts over every row.
    assert column(col("a") | lit(True)) == [None if x is None else True for x in A]
    assert column(col("a") & lit(False)) == [None if x is None else False for x in A]
    kept = FRAME.lazy().filter(col("a") & ~col("b")).collect().to_dict()["i"]
    assert kept == [i for x, y, i in zip(A, B, I) if x is True and y is False]


def test_null_and_nan_tests():
    assert column(col("i").is_null()) == [x is None for x in I]
    assert column(col("a").is_null()) == [x is None for x in A]
    assert column(col("f").is_nan()) == [None if x is None else math.isnan(x) for x in F]
    expect_raises(lambda: column(col("i").is_nan()), SchemaError, "type mismatch")


def test_when_then_otherwise_and_if_else():
    def model(cond, then, otherwise):
        return [None if c is None else (t if c else o) for c, t, o in zip(cond, then, otherwise)]
    assert column(when(col("a")).then(col("i")).otherwise(lit(-1))) == model(A, I, [-1] * N)
    assert column(if_else(col("b"), col("a"), ~col("a"))) == model(B, A, [None if x is None else not x for x in A])
    assert column(when(lit(True)).then(col("i")).otherwise(lit(0))) == I
    expect_raises(lambda: column(when(col("a")).then(col("i")).otherwise(col("f"))), SchemaError, "type mismatch")


def test_unary_math_over_whole_columns():
    def on(values, f):
        return [None if x is None else f(x) for x in values]
    assert column(col("i").abs()) == on(I, abs)
    assert column(abs(col("i"))) == on(I, abs)
    assert column(-col("i")) == on(I, lambda x: -x)
    assert column(col("i").sign()) == on(I, lambda x: (x > 0) - (x < 0))
    assert column(col("i").round()) == I
    assert column(col("i").clip(-10, 10)) == on(I, lambda x: min(max(x, -10), 10))
    same_floats(column(col("f").clip(-1, 1.5)), on(F, lambda x: x if math.isnan(x) else (-1.0 if x < -1 else (1.5 if x > 1.5 else x))))
    same_floats(column(col("i") ** 2), on(I, lambda x: float(x) ** 2))
    same_floats(column(col("f").floor()), on(F, lambda x: x if math.isnan(x) or x == 0 else float(math.floor(x))))
    same_floats(column(col("f").ceil()), on(F, lambda x: x if math.isnan(x) else math.copysign(float(math.ceil(x)), x) if math.ceil(x) == 0 else float(math.ceil(x))))
    same_floats(column(col("f").round()), on(F, lambda x: x if math.isnan(x) else math.copysign(float(math.floor(abs(x) + 0.5)), x)))
    same_floats(column(col("f").exp()), on(F, lambda x: math.exp(x) if not math.isnan(x) else x))
    same_floats(column(col("i").sqrt()), on(I, lambda x: math.sqrt(x) if x >= 0 else float("nan")))
    same_floats(column(col("i").log1p()), on(I, lambda x: math.log1p(x) if x > -1 else (float("-inf") if x == -1 else float("nan"))))
    expect_raises(lambda: column(col("i").clip(1.0, 2.0)), SchemaError, "type mismatch")
    expect_raises(lambda: column(col("f").clip(3, 1)), SchemaError, "type mismatch")
    expect_raises(lambda: column(col("a").abs()), SchemaError, "type mismatch")
