"""Random filter expressions built from comparisons, &, |, ~, is_null, is_not_null, is_nan and nan_to_null over a
table with nulls in every column and columns of several stored forms (runs, a sequence, a small dictionary of texts,
short and long texts, dates), collected on one worker and on four, against a Python model of the same rows. A lane
is null when either operand is null (false & null is null too), and a filter keeps only the rows that are true."""

import math
import random

import pytest

from tarvik import DataFrame, Series, col, lit

N = 3000
rng = random.Random(50)
WORDS = ["", "a", "ab", "abc", "b", "zz", "\u00e9t\u00e9", "a longer text than twelve bytes", "a longer text too"]
DATA = {
    "i": [None if rng.random() < 0.1 else rng.randint(-20, 20) for _ in range(N)],
    "runs": [None if k % 101 == 0 else k // 97 - 15 for k in range(N)],
    "seq": list(range(-N // 2, N - N // 2)),
    "f": [None if rng.random() < 0.1 else rng.choice([math.nan, -0.0, 0.0, 1.5, -3.0, float(2**53), rng.uniform(-20, 20)])
          for _ in range(N)],
    "s": [None if rng.random() < 0.1 else rng.choice(WORDS[:7]) for _ in range(N)],
    "t": [None if rng.random() < 0.1 else rng.choice(WORDS) + str(rng.randint(0, 3)) for _ in range(N)],
    "b": [rng.choice([True, False, None]) for _ in range(N)],
    "days": [None if rng.random() < 0.1 else rng.randint(-3, 3) for _ in range(N)],
}
FRAME = DataFrame([Series.int("i", DATA["i"]), Series.int("runs", DATA["runs"]), Series.int("seq", DATA["seq"]),
                   Series.float("f", DATA["f"]), Series.string("s", DATA["s"]), Series.string("t", DATA["t"]),
                   Series.bool("b", DATA["b"]), Series.int("days", DATA["days"])])
LAZY = FRAME.lazy().with_columns([col("days").cast("date").alias("d")])
DATA["d"] = DATA["days"]

CMP = {
    "==": (lambda x, y: x == y, lambda a, b: a == b),
    "!=": (lambda x, y: x != y, lambda a, b: a != b),
    "<": (lambda x, y: x < y, lambda a, b: a < b),
    "<=": (lambda x, y: x <= y, lambda a, b: a <= b),
    ">": (lambda x, y: x > y, lambda a, b: a > b),
    ">=": (lambda x, y: x >= y, lambda a, b: a >= b),
}


def text_key(value):
    return value.encode() if isinstance(value, str) else value


def compare(op, a, b):
    if a is None or b is None:
        return None
    if op in ("==", "!="):
        return CMP[op][1](a, b)
    # Texts order by their unsigned bytes; numbers as IEEE doubles (NaN unordered).
    return CMP[op][1](text_key(a), text_key(b))


def both(a, b, fn):
    return None if a is None or b is None else fn(a, b)


# One random expression: (tarvik expression, its rows in the model).
def operand_pair(depth):
    family = rng.choice(["int", "int", "float", "text", "bool", "date"])
    op = rng.choice(list(CMP))
    if family == "int":
        left = rng.choice(["i", "runs", "seq"])
        if rng.random() < 0.5:
            value = rng.randint(-20, 20)
            right_expr, right_rows = lit(value), [value] * N
        else:
            name = rng.choice(["i", "runs", "seq", "f"])
            right_expr, right_rows = col(name), DATA[name]
        left_expr, left_rows = col(left), DATA[left]
    elif family == "float":
        value = rng.choice([0.0, -0.0, 1.5, math.nan, 2.0**53])
        left_expr, left_rows = col("f"), DATA["f"]
        right_expr, right_rows = lit(value), [value] * N
    elif family == "text":
        name = rng.choice(["s", "t"])
        if rng.random() < 0.7:
            value = rng.choice(WORDS + ["\u00ff", "z"])
            right_expr, right_rows = lit(value), [value] * N
        else:
            other = rng.choice(["s", "t"])
            right_expr, right_rows = col(other), DATA[other]
        left_expr, left_rows = col(name), DATA[name]
    elif family == "bool":
        op = rng.choice(["==", "!="])
        left_expr, left_rows = col("b"), DATA["b"]
        value = rng.choice([True, False])
        right_expr, right_rows = lit(value), [value] * N
    else:
        left_expr, left_rows = col("d"), DATA["d"]
        right_expr, right_rows = col("d"), DATA["d"]
    if rng.random() < 0.3:  # the constant on the left
        left_expr, left_rows, right_expr, right_rows = right_expr, right_rows, left_expr, left_rows
    expr = CMP[op][0](left_expr, right_expr)
    return expr, [compare(op, a, b) for a, b in zip(left_rows, right_rows)]


def predicate(depth):
    choice = rng.random() if depth < 3 else 0.0
    if choice < 0.35:
        return operand_pair(depth)
    if choice < 0.55:
        name = rng.choice(list(DATA))
        if rng.random() < 0.5:
            return col(name).is_null(), [v is None for v in DATA[name]]
        return col(name).is_not_null(), [v is not None for v in DATA[name]]
    if choice < 0.62:
        nan_free = [None if v is None or math.isnan(v) else v for v in DATA["f"]]
        if rng.random() < 0.5:
            return col("f").is_nan(), [None if v is None else math.isnan(v) for v in DATA["f"]]
        return col("f").nan_to_null().is_null(), [v is None for v in nan_free]
    if choice < 0.72:
        expr, rows = predicate(depth + 1)
        return ~expr, [None if v is None else not v for v in rows]
    left, left_rows = predicate(depth + 1)
    right, right_rows = predicate(depth + 1)
    if rng.random() < 0.5:
        return left & right, [both(a, b, lambda p, q: p and q) for a, b in zip(left_rows, right_rows)]
    return left | right, [both(a, b, lambda p, q: p or q) for a, b in zip(left_rows, right_rows)]


CASES = [predicate(0) for _ in range(40)]


@pytest.mark.parametrize("case", range(len(CASES)))
def test_random_filter_expressions(case, workers):
    expr, rows = CASES[case]
    got = LAZY.select([expr.alias("x")]).collect().to_dict()["x"]
    assert got == rows, str(expr)
    kept = LAZY.filter(expr).collect().to_dict()["seq"]
    assert kept == [s for s, keep in zip(DATA["seq"], rows) if keep is True], str(expr)


def test_drop_nulls_and_nan_to_null(workers):
    kept = LAZY.drop_nulls(["i", "s", "d"]).collect().to_dict()["seq"]
    assert kept == [s for s, i, t, d in zip(DATA["seq"], DATA["i"], DATA["s"], DATA["d"])
                    if i is not None and t is not None and d is not None]
    got = LAZY.select([col("f").nan_to_null().alias("x")]).collect().to_dict()["x"]
    for g, v in zip(got, DATA["f"]):
        if v is None or math.isnan(v):
            assert g is None
        else:
            assert g == v and math.copysign(1, g) == math.copysign(1, v)
