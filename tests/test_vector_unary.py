"""-x, abs, log, log1p, exp, sqrt, sign, round, floor, ceil, ** and clip over columns of several stored forms
(runs, a sequence, narrow frame-of-reference values, a small dictionary, plain values and floats) with nulls,
collected on one worker and on four, against Python; and year, month, day, weekday, week and ordinal_day against
datetime.date over its whole range, for dates stored as plain values, a sequence and runs."""

import datetime as dt
import math
import random

import pytest

from tarvik import DataFrame, Series, col
from expect import same_values

N = 4000
rng = random.Random(53)
INTS = {
    "runs": [None if k % 89 == 0 else k // 150 - 13 for k in range(N)],
    "seq": list(range(-N // 2, N - N // 2)),
    "narrow": [None if rng.random() < 0.05 else rng.randint(-300, -100) for _ in range(N)],
    "coded": [rng.choice([-7, 0, 3, 1000, None]) for _ in range(N)],
    "wide": [None if rng.random() < 0.05 else rng.randint(-(2**62), 2**62) for _ in range(N)],
}
F = [None if rng.random() < 0.1 else rng.choice([math.nan, -0.0, 0.0, 0.5, -2.5, 1e300, -math.inf, rng.uniform(-50, 50)])
     for _ in range(N)]
FRAME = DataFrame([Series.int(name, values) for name, values in INTS.items()] + [Series.float("f", F)])


def on(values, fn):
    return [None if x is None else fn(x) for x in values]


def same(got, want):
    same_values(got, want, close=True)


def wrap(x):
    return (x + 2**63) % 2**64 - 2**63


def c_log(x):
    return -math.inf if x == 0 else (math.nan if x < 0 or math.isnan(x) else math.log(x))


def c_log1p(x):
    return -math.inf if x == -1 else (math.nan if x < -1 or math.isnan(x) else math.log1p(x))


def c_exp(x):
    try:
        return math.exp(x)
    except OverflowError:
        return math.inf


def c_sqrt(x):
    return math.nan if x < 0 or math.isnan(x) else math.sqrt(x)


def c_round(x):
    if math.isnan(x) or math.isinf(x):
        return x
    return math.copysign(float(math.floor(abs(x) + 0.5)), x)


def c_ceil(x):
    if math.isnan(x) or math.isinf(x):
        return x
    return math.copysign(float(math.ceil(x)), x) if math.ceil(x) == 0 else float(math.ceil(x))


def c_floor(x):
    return x if math.isnan(x) or math.isinf(x) or x == 0 else float(math.floor(x))


def c_pow(x, e):
    try:
        return math.pow(x, e)
    except (OverflowError, ValueError):
        return math.inf if x != 0 or e > 0 else math.nan


FLOAT_FNS = {"log": c_log, "log1p": c_log1p, "exp": c_exp, "sqrt": c_sqrt}


@pytest.mark.parametrize("name", list(INTS))
def test_integer_forms(name, workers):
    values = INTS[name]
    exprs = [(-col(name)).alias("neg"), col(name).abs().alias("abs"), col(name).sign().alias("sign"),
             col(name).round().alias("round"), col(name).floor().alias("floor"), col(name).clip(-150, 40).alias("clip"),
             (col(name) ** 2).alias("pow"), col(name).pow(0.5).alias("root")]
    exprs += [getattr(col(name), fn)().alias(fn) for fn in FLOAT_FNS]
    got = FRAME.lazy().select(exprs).collect().to_dict()
    assert got["neg"] == on(values, lambda x: wrap(-x))
    assert got["abs"] == on(values, lambda x: wrap(abs(x)))
    assert got["sign"] == on(values, lambda x: (x > 0) - (x < 0))
    assert got["round"] == values and got["floor"] == values
    assert got["clip"] == on(values, lambda x: min(max(x, -150), 40))
    same(got["pow"], on(values, lambda x: float(x) ** 2))
    same(got["root"], on(values, lambda x: c_pow(float(x), 0.5) if x >= 0 else math.nan))
    for fn, model in FLOAT_FNS.items():
        same(got[fn], on(values, lambda x: model(float(x))))


def test_float_lanes(workers):
    exprs = [(-col("f")).alias("neg"), col("f").abs().alias("abs"), col("f").sign().alias("sign"),
             col("f").round().alias("round"), col("f").floor().alias("floor"), col("f").ceil().alias("ceil"),
             col("f").clip(-1, 1.5).alias("clip"), col("f").pow(3).alias("pow")]
    exprs += [getattr(col("f"), fn)().alias(fn) for fn in FLOAT_FNS]
    got = FRAME.lazy().select(exprs).collect().to_dict()
    same(got["neg"], on(F, lambda x: -x))
    same(got["abs"], on(F, abs))
    same(got["sign"], on(F, lambda x: x if math.isnan(x) else (1.0 if x > 0 else (-1.0 if x < 0 else 0.0))))
    same(got["round"], on(F, c_round))
    same(got["floor"], on(F, c_floor))
    same(got["ceil"], on(F, c_ceil))
    same(got["clip"], on(F, lambda x: x if math.isnan(x) else (-1.0 if x < -1 else (1.5 if x > 1.5 else x))))
    same(got["pow"], on(F, lambda x: x if math.isnan(x) else c_pow(x, 3)))
    for fn, model in FLOAT_FNS.items():
        same(got[fn], on(F, model))
    signs = FRAME.lazy().select([col("f").sign().alias("x")]).collect().to_dict()["x"]
    assert all(math.copysign(1, s) == 1 for s, x in zip(signs, F) if x is not None and math.isnan(x))


# Every day of datetime.date's range, as plain values, a sequence and runs of equal days.
EPOCH = dt.date(1970, 1, 1)
FIRST = (dt.date.min - EPOCH).days
LAST = (dt.date.max - EPOCH).days
SPAN = LAST - FIRST + 1
DAYS = {
    "plain": [None if k % 13 == 0 else FIRST + (k * 7919) % SPAN for k in range(N)],
    "seq": [FIRST + 913 * k for k in range(N)],
    "runs": [LAST - (k // 40) * 29 for k in range(N)],
}
DATES = DataFrame([Series.int(name, values) for name, values in DAYS.items()]).lazy().with_columns(
    [col(name).cast("date").alias(name) for name in DAYS])
PARTS = {
    "year": lambda d: d.year,
    "month": lambda d: d.month,
    "day": lambda d: d.day,
    "weekday": lambda d: d.isoweekday(),
    "week": lambda d: d.isocalendar()[1],
    "ordinal_day": lambda d: d.timetuple().tm_yday,
}


@pytest.mark.parametrize("name", list(DAYS))
def test_calendar_parts_over_the_whole_range(name, workers):
    got = DATES.select([getattr(col(name), part)().alias(part) for part in PARTS]).collect().to_dict()
    for part, model in PARTS.items():
        assert got[part] == on(DAYS[name], lambda days: model(EPOCH + dt.timedelta(days=days))), part
