"""+ - * / % over whole columns in collected projections, against a Python model of the same rows (None for
null): Int wraps, every division is a float division, Int % is the truncated remainder with 0 for the divisors 0
and -1, Float % is fmod, temporal columns move by their units."""

import math
import random

import pytest

from tarvik import DataFrame, Series, col, lit
from expect import same_values as same

N = 5000
I64 = 2**63
rng = random.Random(48)
I = [None if rng.random() < 0.1 else rng.choice([0, -1, 1, 7, -7, I64 - 1, -I64, rng.randint(-99, 99)])
     for _ in range(N)]
J = [None if rng.random() < 0.1 else rng.choice([0, -1, 3, -3, 2, rng.randint(-99, 99)]) for _ in range(N)]
F = [None if rng.random() < 0.1 else rng.choice([0.0, -0.0, 2.0, -7.5, float("nan"), float("inf"), rng.uniform(-9, 9)])
     for _ in range(N)]
FRAME = DataFrame([Series.int("i", I), Series.int("j", J), Series.float("f", F), Series.int("seq", list(range(N)))])


def wrap(x):
    return (x + I64) % (2 * I64) - I64


def int_op(op, a, b):
    if op == "+":
        return wrap(a + b)
    if op == "-":
        return wrap(a - b)
    if op == "*":
        return wrap(a * b)
    if op == "%":
        if b in (0, -1):
            return 0
        remainder = abs(a) % abs(b)
        return -remainder if a < 0 else remainder
    return float_op("/", float(a), float(b))


def float_op(op, a, b):
    if op == "+":
        return a + b
    if op == "-":
        return a - b
    if op == "*":
        return a * b
    if op == "/":
        if b == 0.0:
            if a == 0.0 or math.isnan(a):
                return float("nan")
            return math.copysign(math.inf, a) * math.copysign(1.0, b)
        return a / b
    if b == 0.0 or math.isinf(a) or math.isnan(a) or math.isnan(b):
        return float("nan")
    return math.fmod(a, b)


def model(op, xs, ys, as_float):
    out = []
    for x, y in zip(xs, ys):
        if x is None or y is None:
            out.append(None)
        elif as_float:
            out.append(float_op(op, float(x), float(y)))
        else:
            out.append(int_op(op, x, y))
    return out


def column(expr):
    return FRAME.lazy().select([expr.alias("x")]).collect().to_dict()["x"]


OPS = {"+": lambda a, b: a + b, "-": lambda a, b: a - b, "*": lambda a, b: a * b, "/": lambda a, b: a / b,
       "%": lambda a, b: a % b}


@pytest.mark.parametrize("op", list(OPS))
def test_int_columns(op):
    same(column(OPS[op](col("i"), col("j"))), model(op, I, J, op == "/"))


@pytest.mark.parametrize("op", list(OPS))
def test_float_and_mixed_columns(op):
    same(column(OPS[op](col("f"), col("j"))), model(op, F, J, True))
    same(column(OPS[op](col("i"), col("f"))), model(op, I, F, True))


@pytest.mark.parametrize("op, literal", [("+", 10), ("-", -3), ("*", 3), ("%", 4), ("%", -1), ("/", 2)])
def test_int_column_with_literals_on_either_side(op, literal):
    same(column(OPS[op](col("i"), lit(literal))), model(op, I, [literal] * N, op == "/"))
    same(column(OPS[op](lit(literal), col("j"))), model(op, [literal] * N, J, op == "/"))


WIDE = [None if rng.random() < 0.05 else rng.choice([-I64, I64 - 1, -1, 0, 1, rng.randint(-I64, I64 - 1),
                                                      rng.randint(-2**20, 2**20), rng.choice([1, -1]) << rng.randint(0, 62)])
        for _ in range(N)]


@pytest.mark.parametrize("divisor", [1, 2, -2, 3, -7, 10, 1 << 40, -(1 << 40) - 1, 2**62 + 1, I64 - 1, -I64])
def test_int_column_mod_a_literal_over_the_whole_range(divisor):
    frame = DataFrame([Series.int("w", WIDE)])
    got = frame.lazy().select([(col("w") % lit(divisor)).alias("x")]).collect().to_dict()["x"]
    same(got, model("%", WIDE, [divisor] * N, False))


def test_sequences_and_edges():
    seq = list(range(N))
    same(column(col("seq") * 3 - 10), [3 * x - 10 for x in seq])
    same(column(lit(10) - col("seq")), [10 - x for x in seq])
    assert column(lit(I64 - 1) + col("seq"))[:2] == [I64 - 1, -I64]
    assert column(lit(-I64) % lit(-1))[:1] == [0]


def test_temporal_columns_move_by_their_units():
    frame = DataFrame([Series.int("days", [0, -1, None, 365]), Series.int("n", [1, 2, 3, None])])
    lf = frame.lazy().with_columns([col("days").cast("date").alias("d"), col("n").cast("time").alias("t")])
    got = lf.select([(col("d") + col("n")).alias("later"), (col("d") - col("d")).alias("zero"),
                     (col("n") + col("d")).alias("also"), (col("t") + 86_400_000_000_000).alias("tomorrow"),
                     (col("d") - 1).alias("before")]).collect()
    assert [got.column(name).dtype for name in got.columns] == ["date", "int", "date", "time", "date"]
    data = got.to_dict()
    assert data["later"] == [1, 1, None, None]
    assert data["zero"] == [0, 0, None, 0]
    assert data["also"] == [1, 1, None, None]
    assert data["tomorrow"] == [86_400_000_000_001, 86_400_000_000_002, 86_400_000_000_003, None]
    assert data["before"] == [-1, -2, None, 364]


# Columns whose blocks keep their encoded forms in flight: runs, a small dictionary, narrow and wide
# frame-of-reference offsets, deltas, a sequence, and a constant.
SHAPES = {
    "runs": [None if k % 97 == 0 else k // 50 - 20 for k in range(N)],
    "coded": [rng.choice([-5, 3, 1000, 0, -1, None]) for _ in range(N)],
    "narrow": [None if rng.random() < 0.05 else rng.randint(1000, 1200) for _ in range(N)],
    "wide": [rng.randint(-(2**30), 2**30) for _ in range(N)],
    "climbing": [k * k - 7 for k in range(N)],
    "seq": list(range(3, 3 + 2 * N, 2)),
    "same": [-4] * N,
}
SHAPED = DataFrame([Series.int(name, values) for name, values in SHAPES.items()] + [Series.float("f", F)])


@pytest.mark.parametrize("op", list(OPS))
def test_every_pair_of_encoded_columns(op, workers):
    names = list(SHAPES)
    exprs = [OPS[op](col(a), col(b)).alias(f"{a}-{b}") for a in names for b in names]
    exprs += [OPS[op](col(a), col("f")).alias(f"{a}-f") for a in ("runs", "narrow")]
    got = SHAPED.lazy().select(exprs).collect().to_dict()
    for a in names:
        for b in names:
            same(got[f"{a}-{b}"], model(op, SHAPES[a], SHAPES[b], op == "/"))
        if a in ("runs", "narrow"):
            same(got[f"{a}-f"], model(op, SHAPES[a], F, True))


def test_casts_of_encoded_columns(workers):
    exprs = []
    for name in SHAPES:
        exprs += [col(name).cast("float").alias(f"{name}-float"), col(name).cast("date").cast("int").alias(f"{name}-int"),
                  col(name).cast("timestamp").alias(f"{name}-ts"), col(name).cast("float").cast("int").alias(f"{name}-back")]
    got = SHAPED.lazy().select(exprs).collect()
    data = got.to_dict()
    for name, values in SHAPES.items():
        assert data[f"{name}-float"] == [None if v is None else float(v) for v in values]
        assert data[f"{name}-int"] == values
        assert data[f"{name}-ts"] == values
        assert data[f"{name}-back"] == values
        assert got.column(f"{name}-ts").dtype == "timestamp"


# Plain columns without nulls whose sums are computed straight into fresh result blocks (a window
# expression in the select makes it evaluate over whole columns): blocks of 2048, 2048 and 904 rows,
# full-range values that wrap, and a difference with itself that folds into constants. Every op runs
# after the previous results were dropped, so their blocks come back holding stale values.
def test_whole_column_operands_without_nulls_fill_every_result_row():
    full = [rng.randint(-I64, I64 - 1) for _ in range(N)]
    other = [rng.randint(-I64, I64 - 1) for _ in range(N)]
    frame = DataFrame([Series.int("p", full), Series.int("q", other)])
    for op, a, b in [("+", "p", "q"), ("-", "q", "p"), ("*", "p", "q"), ("-", "p", "p"), ("+", "q", "p")]:
        got = frame.lazy().select([OPS[op](col(a), col(b)).alias("x"), col("p").cum_max().alias("w")]).collect()
        xs, ys = {"p": full, "q": other}[a], {"p": full, "q": other}[b]
        assert got.to_dict()["x"] == model(op, xs, ys, False), op + a + b
