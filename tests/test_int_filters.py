"""Filters comparing Int, Date, Timestamp and Time columns with literals give the rows a plain Python
model gives, whatever encoding each block of the column was stored in."""

import datetime as dt
import operator
import random

import pytest

from tarvik import DataFrame, Series, col, lit, time_lit

ROWS = 6000
EPOCH = dt.date(1970, 1, 1)
EPOCH_TIME = dt.datetime(1970, 1, 1)
I64_MAX = 2**63 - 1
I64_MIN = -(2**63)

# Values that make the builders pick frame-of-reference, delta, run-length, dictionary, constant and
# sequence blocks, with and without nulls, and values at both ends of the 64-bit range.
INTS = {
    "frame": lambda i: 1_000_000 + (i * 7919) % 4000,
    "steps": lambda i: 50 * i + (i * i) % 7,
    "runs": lambda i: (i // 250) % 9,
    "coded": lambda i: (i % 6) * 1_000_000_007,
    "constant": lambda i: -3,
    "sequence": lambda i: 9000 - 2 * i,
    "nullable": lambda i: None if i % 7 == 2 else (i * 31) % 1000,
    "extremes": lambda i: (I64_MIN, -1, 0, 5, I64_MAX)[i % 5] if i % 13 else None,
}
DAYS = lambda i: None if i % 17 == 4 else 18000 + (i * 11) % 700
NANOS = lambda i: None if i % 19 == 5 else 1_600_000_000_000_000_000 + ((i * 37) % 5000) * 1_000_000_000
TIMES = lambda i: ((i * 13) % 86400) * 1_000_000_000

MODEL = {name: [f(i) for i in range(ROWS)] for name, f in INTS.items()}
MODEL["day"] = [DAYS(i) for i in range(ROWS)]
MODEL["stamp"] = [NANOS(i) for i in range(ROWS)]
MODEL["clock"] = [TIMES(i) for i in range(ROWS)]


def frame_of():
    series = [Series.int(name, MODEL[name]) for name in INTS]
    series.append(Series.date("day", [None if v is None else EPOCH + dt.timedelta(days=v) for v in MODEL["day"]]))
    series.append(Series.timestamp("stamp", [None if v is None else EPOCH_TIME + dt.timedelta(microseconds=v // 1000)
                                             for v in MODEL["stamp"]]))
    series.append(Series.time("clock", MODEL["clock"]))
    return DataFrame(series)


FRAME = frame_of()
OPS = {"==": operator.eq, "!=": operator.ne, "<": operator.lt, "<=": operator.le, ">": operator.gt, ">=": operator.ge}
MIRROR = {"==": "==", "!=": "!=", "<": ">", "<=": ">=", ">": "<", ">=": "<="}


def literal_of(name, value):
    """The engine literal of a stored value of the column, and its stored number for the model."""
    if name == "day":
        return EPOCH + dt.timedelta(days=value), value
    if name == "stamp":
        return EPOCH_TIME + dt.timedelta(microseconds=value // 1000), value // 1000 * 1000
    if name == "clock":
        return time_lit(value), value
    return value, value


def comparison(name, op, value, literal_first):
    literal, _ = literal_of(name, value)
    if literal_first:
        return OPS[MIRROR[op]](lit(literal), col(name))
    return OPS[op](col(name), literal)


def random_filters(seed, count):
    rng = random.Random(seed)
    cases = []
    for _ in range(count):
        name = rng.choice(list(MODEL))
        present = [v for v in MODEL[name] if v is not None]
        tests = []
        for _ in range(rng.randint(1, 3)):
            value = rng.choice(present) + rng.choice((-1, 0, 0, 1))
            if name in INTS:
                value = min(max(value, I64_MIN), I64_MAX)
            tests.append((rng.choice(list(OPS)), value, rng.random() < 0.25))
        cases.append((name, tests))
    return cases


CASES = random_filters(27, 30) + [
    ("frame", [(">=", 1_001_000, False), ("<", 1_002_000, False)]),
    ("frame", [(">=", 0, False), ("<", 5, False)]),
    ("extremes", [("<", 0, False), ("!=", I64_MIN, False)]),
    ("extremes", [(">=", I64_MAX, False)]),
    ("runs", [(">", 2, False), ("<=", 6, True)]),
    ("constant", [("==", -3, False), ("<", 0, False)]),
    ("sequence", [("<", 100, False), (">", -100, False)]),
]


@pytest.mark.parametrize("name,tests", CASES, ids=[f"{n}-{i}" for i, (n, _) in enumerate(CASES)])
def test_int_like_filters_keep_the_model_rows(workers, name, tests):
    predicate = None
    for op, value, literal_first in tests:
        test = comparison(name, op, value, literal_first)
        predicate = test if predicate is None else predicate & test
    kept = [row for row in range(ROWS)
            if MODEL[name][row] is not None
            and all(OPS[op](MODEL[name][row], literal_of(name, value)[1]) for op, value, _ in tests)]
    shown = [name] if name == "steps" else [name, "steps"]
    result = FRAME.lazy().filter(predicate).select([col(n) for n in shown]).collect().to_dict()
    assert result["steps"] == [MODEL["steps"][row] for row in kept]
    if name in INTS:
        assert result[name] == [MODEL[name][row] for row in kept]


def test_a_float_literal_beside_an_int_one(workers):
    kept = [v for v in MODEL["frame"] if v >= 1_001_000 and v < 1_001_500.5]
    result = FRAME.lazy().filter((col("frame") >= 1_001_000) & (col("frame") < 1_001_500.5)).collect()
    assert result.to_dict()["frame"] == kept
