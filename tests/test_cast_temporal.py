"""cast, the calendar and clock parts and truncate over whole columns in collected projections, against Python's
own calendar (datetime) and plain integer arithmetic."""

import datetime as dt
import math
import random

import pytest

from tarvik import DataFrame, SchemaError, Series, col, lit
from expect import expect_raises

N = 5000
EPOCH = dt.date(1970, 1, 1)
NS_DAY = 86_400 * 10**9
rng = random.Random(49)
DAYS = [None if rng.random() < 0.1 else rng.randint(-800_000, 800_000) for _ in range(N)]
NANOS = [None if rng.random() < 0.1 else rng.randint(-3 * 10**18, 3 * 10**18) for _ in range(N)]
CLOCK = [None if rng.random() < 0.1 else rng.randint(-2 * NS_DAY, 2 * NS_DAY) for _ in range(N)]
FLOATS = [None if rng.random() < 0.1 else rng.choice([2.9, -2.9, -0.0, math.nan, 1e300, -1e300, math.inf,
                                                      rng.uniform(-1e6, 1e6)]) for _ in range(N)]
BOOLS = [rng.choice([True, False, None]) for _ in range(N)]
FRAME = DataFrame([Series.int("days", DAYS), Series.int("nanos", NANOS), Series.int("clock", CLOCK),
                   Series.float("f", FLOATS), Series.bool("b", BOOLS)])
TYPED = FRAME.lazy().with_columns([col("days").cast("date").alias("d"), col("nanos").cast("timestamp").alias("ts"),
                                   col("clock").cast("time").alias("t")])


def column(expr):
    return TYPED.select([expr.alias("x")]).collect().to_dict()["x"]


def per_row(values, fn):
    return [None if v is None else fn(v) for v in values]


def float_to_int(x):
    if math.isnan(x):
        return 0
    if x >= 2.0**63:
        return 2**63 - 1
    if x <= -(2.0**63):
        return -(2**63)
    return int(x)


def test_casts():
    assert column(col("d")) == DAYS
    assert column(col("d").cast("int")) == DAYS
    assert column(col("ts").cast("int")) == NANOS
    assert column(col("f").cast("int")) == per_row(FLOATS, float_to_int)
    assert column(col("b").cast("int")) == per_row(BOOLS, int)
    assert column(col("days").cast("float")) == per_row(DAYS, float)
    assert column(col("f").cast("float").cast("int")) == per_row(FLOATS, float_to_int)
    for bad in (col("d").cast("timestamp"), col("f").cast("date"), col("b").cast("float")):
        expect_raises(lambda: column(bad), SchemaError, "type mismatch")


def civil(days):
    return EPOCH + dt.timedelta(days=days)


IN_RANGE = [None if d is None or not -719_162 <= d <= 2_932_896 else d for d in DAYS]  # years 1 to 9999
DATE_PARTS = {
    "year": lambda d: civil(d).year,
    "month": lambda d: civil(d).month,
    "day": lambda d: civil(d).day,
    "weekday": lambda d: civil(d).isoweekday(),
    "week": lambda d: civil(d).isocalendar()[1],
    "quarter": lambda d: (civil(d).month - 1) // 3 + 1,
    "ordinal_day": lambda d: civil(d).timetuple().tm_yday,
}


@pytest.mark.parametrize("part", list(DATE_PARTS))
def test_date_parts(part):
    got = column(getattr(col("d"), part)())
    for row, days in enumerate(IN_RANGE):
        if days is not None:
            assert got[row] == DATE_PARTS[part](days), (row, days)
        elif DAYS[row] is None:
            assert got[row] is None


@pytest.mark.parametrize("part", ["year", "month", "day", "weekday", "week", "quarter", "ordinal_day"])
def test_timestamp_date_parts_take_the_day_of_the_instant(part):
    got = column(getattr(col("ts"), part)())
    assert got == per_row(NANOS, lambda v: DATE_PARTS[part](v // NS_DAY))


def test_year_of_a_timestamp_on_every_route():
    # Whole columns (above), vectors in a filter and a group key, and a literal the optimiser folds.
    stamps = [dt.datetime(1969, 12, 31, 23, 59, 59), dt.datetime(1970, 1, 1), None, dt.datetime(2024, 2, 29, 12)]
    frame = DataFrame([Series.timestamp("ts", stamps), Series.int("i", list(range(len(stamps))))]).lazy()
    years = [None if s is None else s.year for s in stamps]
    assert frame.select([col("ts").year().alias("y")]).collect().to_dict()["y"] == years
    kept = frame.filter(col("ts").year() >= lit(1970)).select([col("i")]).collect().to_dict()["i"]
    assert kept == [i for i, y in enumerate(years) if y is not None and y >= 1970]
    grouped = frame.group_by([col("ts").year().alias("y")]).agg([col("i").count().alias("n")]).collect().to_dict()
    assert sorted(zip(grouped["y"], grouped["n"]), key=repr) == sorted(
        [(y, years.count(y)) for y in set(years)], key=repr)
    folded = frame.select([lit(stamps[0]).year().alias("y")]).collect().to_dict()["y"]
    assert folded[0] == 1969


def trunc_div(a, b):
    quotient = abs(a) // b
    return -quotient if a < 0 else quotient


def trunc_rem(a, b):
    remainder = abs(a) % b
    return -remainder if a < 0 else remainder


def test_clock_parts():
    for name, unit in (("hour", 3600 * 10**9), ("minute", 60 * 10**9), ("second", 10**9)):
        def wrap(x):
            return x if name == "hour" else x % 60

        def rem(x):
            return x if name == "hour" else trunc_rem(x, 60)

        assert column(getattr(col("ts"), name)()) == per_row(NANOS, lambda v: wrap((v % NS_DAY) // unit))
        # A Time is read as it stands, truncating toward zero.
        assert column(getattr(col("t"), name)()) == per_row(CLOCK, lambda v: rem(trunc_div(v, unit)))


def test_parts_refuse_other_kinds():
    for bad in (col("d").hour(), col("t").month(), col("days").month(), col("t").year(), col("f").weekday()):
        expect_raises(lambda: column(bad), SchemaError, "type mismatch")


@pytest.mark.parametrize("source, every, step", [("ts", "1h", 3600 * 10**9), ("ts", "15m", 900 * 10**9),
                                                 ("d", "7d", 7), ("t", "1h", 3600 * 10**9)])
def test_truncate(source, every, step):
    values = {"ts": NANOS, "d": DAYS, "t": CLOCK}[source]
    got = TYPED.select([col(source).truncate(every).alias("x")]).collect()
    assert got.column("x").dtype == {"ts": "timestamp", "d": "date", "t": "time"}[source]
    assert got.to_dict()["x"] == per_row(values, lambda v: v - v % step)


def test_truncate_refuses_steps_the_kind_cannot_take():
    for bad in (col("d").truncate("36h"), col("t").truncate("1d"), col("days").truncate("1h")):
        expect_raises(lambda: column(bad), SchemaError, "type mismatch")
