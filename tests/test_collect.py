"""Collecting filter, select, with_columns, slice and concat plans over in-memory frames, against a plain Python
model."""

import datetime as dt
import math
import random
import threading
import time

import pytest

from tarvik import (CancelledError, DataFrame, QueryCtx, SchemaError, Series, _tarvik, coalesce, col, concat,
                    effective_workers, if_else, lit, set_workers, time_lit, when)
from expect import expect_raises

ROWS = 10_000
BLOCK = 2048
EPOCH = dt.date(1970, 1, 1)


def make_columns(rows, seed=7):
    """One column per kind, each with nulls, as plain Python values (temporal ones as integers)."""
    rng = random.Random(seed)

    def maybe(value):
        return None if rng.random() < 0.1 else value

    words = ["", "a", "ab", "abcdefgh", "abcdefghi", "a longer string past twelve bytes", "zz", "m"]
    return {
        "i": [maybe(rng.randrange(-50, 50)) for _ in range(rows)],
        "f": [maybe(rng.choice([rng.uniform(-5, 5), 0.0, -0.0, float("nan")])) for _ in range(rows)],
        "s": [maybe(rng.choice(words)) for _ in range(rows)],
        "b": [maybe(rng.random() < 0.5) for _ in range(rows)],
        "d": [maybe(rng.randrange(19000, 19100)) for _ in range(rows)],
        "ts": [maybe(rng.randrange(0, 10) * 10**9) for _ in range(rows)],
        "t": [maybe(rng.randrange(0, 24) * 3600 * 10**9) for _ in range(rows)],
    }


def make_frame(columns):
    return DataFrame([
        Series.int("i", columns["i"]),
        Series.float("f", columns["f"]),
        Series.string("s", columns["s"]),
        Series.bool("b", columns["b"]),
        Series.date("d", [None if v is None else EPOCH + dt.timedelta(days=v) for v in columns["d"]]),
        Series.timestamp("ts", [None if v is None else dt.datetime(1970, 1, 1) + dt.timedelta(microseconds=v // 1000)
                                for v in columns["ts"]]),
        Series.time("t", columns["t"]),
    ])


COLUMNS = make_columns(ROWS)
FRAME = make_frame(COLUMNS)


# --- The Python model ---------------------------------------------------------------------------------

def rows_of(columns):
    names = list(columns)
    return [dict(zip(names, values)) for values in zip(*columns.values())]


def columns_of(rows, names):
    return {name: [row[name] for row in rows] for name in names}


def holds(value, test):
    """A comparison against a literal: null rows never pass."""
    return value is not None and test(value)


def compared(value, test):
    return None if value is None else test(value)


def picked(cond, then, otherwise):
    """if_else: null where the condition is null, else the chosen branch (nulls included)."""
    return None if cond is None else (then if cond else otherwise)


NAMES = list(COLUMNS)

# (name, plan over a LazyFrame, model over (rows, names) -> (rows, names))
PLANS = [
    ("int filter then select with rename and reorder",
     lambda lf: lf.filter(col("i") > 1).select([col("s"), col("i").alias("x")]),
     lambda rows, names: ([{"s": r["s"], "x": r["i"]} for r in rows if holds(r["i"], lambda v: v > 1)], ["s", "x"])),
    ("float le", lambda lf: lf.filter(col("f") <= 0.5),
     lambda rows, names: ([r for r in rows if holds(r["f"], lambda v: v <= 0.5)], names)),
    ("string eq", lambda lf: lf.filter(col("s") == "abcdefgh"),
     lambda rows, names: ([r for r in rows if holds(r["s"], lambda v: v == "abcdefgh")], names)),
    ("string lt past the inline length", lambda lf: lf.filter(col("s") < "a longer string past"),
     lambda rows, names: ([r for r in rows if holds(r["s"], lambda v: v.encode() < b"a longer string past")], names)),
    ("bool eq", lambda lf: lf.filter(col("b") == True),  # noqa: E712
     lambda rows, names: ([r for r in rows if r["b"] is True], names)),
    ("bool ne", lambda lf: lf.filter(col("b") != True),  # noqa: E712
     lambda rows, names: ([r for r in rows if r["b"] is False], names)),
    ("bool column as filter", lambda lf: lf.filter(col("b")),
     lambda rows, names: ([r for r in rows if r["b"] is True], names)),
    ("date ge", lambda lf: lf.filter(col("d") >= EPOCH + dt.timedelta(days=19050)),
     lambda rows, names: ([r for r in rows if holds(r["d"], lambda v: v >= 19050)], names)),
    ("timestamp lt", lambda lf: lf.filter(col("ts") < dt.datetime(1970, 1, 1, 0, 0, 4)),
     lambda rows, names: ([r for r in rows if holds(r["ts"], lambda v: v < 4 * 10**9)], names)),
    ("time ne", lambda lf: lf.filter(col("t") != time_lit(3 * 3600 * 10**9)),
     lambda rows, names: ([r for r in rows if holds(r["t"], lambda v: v != 3 * 3600 * 10**9)], names)),
    ("chained filters", lambda lf: lf.filter(col("i") >= 0).filter(col("s") != "zz").filter(col("f") > -1.0),
     lambda rows, names: ([r for r in rows if holds(r["i"], lambda v: v >= 0) and holds(r["s"], lambda v: v != "zz")
                           and holds(r["f"], lambda v: v > -1.0)], names)),
    ("with_columns adds and replaces",
     lambda lf: lf.with_columns([(col("i") < 0).alias("neg"), col("s").alias("i")]),
     lambda rows, names: ([{**r, "i": r["s"], "neg": compared(r["i"], lambda v: v < 0)} for r in rows],
                          names + ["neg"])),
    ("filter after with_columns reads the new column",
     lambda lf: lf.with_columns([(col("f") > 0.0).alias("pos")]).filter(col("pos")).select([col("pos"), col("f")]),
     lambda rows, names: ([{"pos": True, "f": r["f"]} for r in rows if holds(r["f"], lambda v: v > 0.0)],
                          ["pos", "f"])),
    ("select only reorders", lambda lf: lf.select([col("t"), col("i"), col("s").alias("z")]),
     lambda rows, names: ([{"t": r["t"], "i": r["i"], "z": r["s"]} for r in rows], ["t", "i", "z"])),
    ("filter that keeps nothing", lambda lf: lf.filter(col("i") > 1000).select([col("s"), col("d")]),
     lambda rows, names: ([], ["s", "d"])),
    # Slices: the end saturates, so lengths up to 2^64 - 1 reach the last row.
    ("head 0", lambda lf: lf.head(0), lambda rows, names: ([], names)),
    ("head n", lambda lf: lf.head(2500), lambda rows, names: (rows[:2500], names)),
    ("limit past the end", lambda lf: lf.limit(ROWS + 1), lambda rows, names: (rows, names)),
    ("slice 10 5", lambda lf: lf.slice(10, 5), lambda rows, names: (rows[10:15], names)),
    ("slice past the end", lambda lf: lf.slice(ROWS, 5), lambda rows, names: ([], names)),
    ("slice near 2^64", lambda lf: lf.slice(4096, 2**64 - 1), lambda rows, names: (rows[4096:], names)),
    ("offset and length near 2^64", lambda lf: lf.slice(2**64 - 1, 2**64 - 1), lambda rows, names: ([], names)),
    ("filter above a select, then head",
     lambda lf: lf.select([col("s"), col("i")]).filter(col("i") > 0).head(7),
     lambda rows, names: ([{"s": r["s"], "i": r["i"]} for r in rows if holds(r["i"], lambda v: v > 0)][:7],
                          ["s", "i"])),
    ("filter after a slice", lambda lf: lf.slice(100, 3000).filter(col("i") > 0),
     lambda rows, names: ([r for r in rows[100:3100] if holds(r["i"], lambda v: v > 0)], names)),
    ("slice of a slice", lambda lf: lf.slice(10, 5000).slice(2040, 100),
     lambda rows, names: (rows[2050:2150], names)),
    ("is_in on every kind of set",
     lambda lf: lf.filter(col("s").is_in(["a", "abcdefghi", ""])).select(
         [col("i").is_in([1, 2, 3]).alias("x"), col("f").is_in([0.0, 1.5]).alias("y"), col("s").is_in([]).alias("z"),
          col("d").is_in([EPOCH + dt.timedelta(days=19050)]).alias("w")]),
     lambda rows, names: ([{"x": compared(r["i"], lambda v: v in (1, 2, 3)),
                            "y": compared(r["f"], lambda v: v == 0.0 and math.copysign(1.0, v) > 0),
                            "z": compared(r["s"], lambda v: False), "w": compared(r["d"], lambda v: v == 19050)}
                           for r in rows if holds(r["s"], lambda v: v in ("a", "abcdefghi", ""))], ["x", "y", "z", "w"])),
    ("fill_null of every kind, nan_to_null",
     lambda lf: lf.select([col("i").fill_null(0), col("s").fill_null("x"), col("f").fill_null(1.5),
                           col("b").fill_null(False), col("d").fill_null(EPOCH), col("t").fill_null(dt.time(1, 0)),
                           col("f").nan_to_null().alias("n")]),
     lambda rows, names: ([{"i": 0 if r["i"] is None else r["i"], "s": "x" if r["s"] is None else r["s"],
                            "f": 1.5 if r["f"] is None else r["f"], "b": False if r["b"] is None else r["b"],
                            "d": 0 if r["d"] is None else r["d"], "t": 3600 * 10**9 if r["t"] is None else r["t"],
                            "n": None if r["f"] is None or math.isnan(r["f"]) else r["f"]} for r in rows],
                          ["i", "s", "f", "b", "d", "t", "n"])),
    ("recode of text and integers",
     lambda lf: lf.select([col("s").recode({"a": "A", "zz": "a longer replacement text"}, default="other"),
                           col("i").recode({1: 10, 2: 20}).alias("x"),
                           col("i").recode({1: "one"}, default="other").alias("y"),
                           col("s").recode({"ab": "AB"}).alias("z")]),
     lambda rows, names: ([{"s": compared(r["s"], lambda v: {"a": "A", "zz": "a longer replacement text"}.get(v, "other")),
                            "x": compared(r["i"], lambda v: {1: 10, 2: 20}.get(v, v)),
                            "y": compared(r["i"], lambda v: "one" if v == 1 else "other"),
                            "z": compared(r["s"], lambda v: "AB" if v == "ab" else v)} for r in rows],
                          ["s", "x", "y", "z"])),
    ("if_else, when chains and coalesce over every kind",
     lambda lf: lf.select([
         if_else(col("b"), col("i"), lit(0)).alias("i"),
         if_else(col("i") > 0, col("f"), lit(-1.5)).alias("f"),
         if_else(col("b"), col("s"), lit("zz")).alias("s"),
         if_else(col("b"), lit("yes"), lit("no")).alias("c"),
         if_else(col("i") > 0, col("s"), col("s").fill_null("gap")).alias("g"),
         when(col("i") > 10).then(col("b")).when(col("i") < -10).then(lit(True)).otherwise(col("b").is_null()).alias("b"),
         when(col("b")).then(col("d")).otherwise(col("d").fill_null(EPOCH)).alias("d"),
         if_else(col("b"), col("ts"), col("ts")).alias("ts"),
         coalesce([col("t"), time_lit(2 * 3600 * 10**9)]).alias("t"),
         coalesce([col("s"), lit("a longer replacement text")]).alias("x")]),
     lambda rows, names: ([{
         "i": picked(r["b"], r["i"], 0),
         "f": picked(compared(r["i"], lambda v: v > 0), r["f"], -1.5),
         "s": picked(r["b"], r["s"], "zz"),
         "c": picked(r["b"], "yes", "no"),
         "g": picked(compared(r["i"], lambda v: v > 0), r["s"], "gap" if r["s"] is None else r["s"]),
         "b": picked(compared(r["i"], lambda v: v > 10), r["b"],
                     picked(compared(r["i"], lambda v: v < -10), True, r["b"] is None)),
         "d": picked(r["b"], r["d"], 0 if r["d"] is None else r["d"]),
         "ts": picked(r["b"], r["ts"], r["ts"]),
         "t": 2 * 3600 * 10**9 if r["t"] is None else r["t"],
         "x": "a longer replacement text" if r["s"] is None else r["s"]} for r in rows],
         ["i", "f", "s", "c", "g", "b", "d", "ts", "t", "x"])),
    ("concat of three", lambda lf: concat([lf.head(3), lf.filter(col("i") > 45), lf.slice(9000, 5)]),
     lambda rows, names: (rows[:3] + [r for r in rows if holds(r["i"], lambda v: v > 45)] + rows[9000:9005], names)),
    ("concat of renamed selects",
     lambda lf: concat([lf.select([col("s").alias("x")]), lf.filter(col("b")).select([col("s").alias("x")])]),
     lambda rows, names: ([{"x": r["s"]} for r in rows + [r for r in rows if r["b"] is True]], ["x"])),
]


def normalise(columns):
    """NaN equals NaN and -0.0 keeps its sign, so float columns compare by their text."""
    return {name: [repr(v) if isinstance(v, float) else v for v in values] for name, values in columns.items()}


def result_columns(frame):
    out = frame.to_dict()
    for name, values in out.items():
        out[name] = [to_plain(v) for v in values]
    return out


def to_plain(value):
    if isinstance(value, dt.datetime):
        return (value - dt.datetime(1970, 1, 1)) // dt.timedelta(microseconds=1) * 1000
    if isinstance(value, dt.date):
        return (value - EPOCH).days
    if isinstance(value, dt.time):
        return ((value.hour * 60 + value.minute) * 60 + value.second) * 10**9 + value.microsecond * 1000
    return value


@pytest.fixture(params=[1, 4, 0], ids=["workers=1", "workers=4", "workers=cores"])
def workers(request):
    before = effective_workers()
    set_workers(request.param)
    yield request.param
    set_workers(0 if before == effective_workers() else before)


@pytest.mark.parametrize("name,plan,model", PLANS, ids=[p[0] for p in PLANS])
def test_plans_match_the_model_in_source_order(workers, name, plan, model):
    expected_rows, expected_names = model(rows_of(COLUMNS), NAMES)
    got = result_columns(plan(FRAME.lazy()).collect())
    assert list(got) == expected_names
    assert normalise(got) == normalise(columns_of(expected_rows, expected_names))


def test_progress_counts_every_morsel_and_result_row(workers):
    ctx = QueryCtx()
    result = FRAME.lazy().filter(col("i") > 10).select([col("i")]).collect(ctx=ctx)
    rows = len(result.to_dict()["i"])
    morsels = -(-ROWS // BLOCK)
    assert ctx.progress() == (0, 1, morsels, morsels, rows)


def test_a_pass_through_select_counts_without_running():
    ctx = QueryCtx()
    result = FRAME.lazy().select([col("s").alias("x"), col("i")]).collect(ctx=ctx)
    morsels = -(-ROWS // BLOCK)
    assert ctx.progress() == (0, 1, morsels, morsels, ROWS)
    assert result.to_dict()["x"] == COLUMNS["s"]
    # The result holds the frame's own cells, not copies.
    address = _tarvik._column_address
    assert address(result.column("x")) == address(FRAME.column("s"))
    assert address(result.column("i")) == address(FRAME.column("i"))


def test_a_cancelled_context_raises_and_reads_nothing():
    ctx = QueryCtx()
    ctx.cancel()
    expect_raises(lambda: FRAME.lazy().filter(col("i") > 1).collect(ctx=ctx), CancelledError, "query cancelled")
    assert ctx.progress() == (0, 0, 0, 0, 0)


def test_a_frame_of_no_rows_keeps_its_schema():
    empty = make_frame({name: [] for name in COLUMNS})
    got = empty.lazy().filter(col("i") > 1).select([col("s"), col("d").alias("day"), (col("f") < 1.0).alias("lt")])
    result = got.collect()
    assert result.to_dict() == {"s": [], "day": [], "lt": []}
    assert [result.column(name).dtype for name in result.columns] == ["str", "date", "bool"]


def test_deferred_errors_raise_at_collect():
    lf = FRAME.lazy().filter(col("missing") > 1)
    expect_raises(lf.collect, SchemaError, "column 'missing' not found")
    # A plan that builds but does not type-check fails with its schema error before it is optimised.
    ill_typed = FRAME.lazy().filter(col("s") > 1)
    expect_raises(ill_typed.collect, SchemaError, "type mismatch")
    expect_raises(ill_typed.explain, SchemaError, "type mismatch")
    expect_raises(lambda: FRAME.lazy().select([col("f").fill_null(0)]).collect(), SchemaError, "type mismatch")


def test_concat_of_frames_whose_schemas_differ_fails_at_collect():
    lf = FRAME.lazy()
    for other in (lf.select([col("i")]), lf.select([col("s"), col("i"), col("f"), col("b"), col("d"), col("t"),
                                                    col("ts")]), lf.with_columns([col("f").alias("i")])):
        expect_raises(concat([lf, lf, other]).collect, SchemaError, "type mismatch")


def test_other_threads_run_while_a_collect_works():
    # Another thread keeps ticking while collects run; on a loaded machine it may not be scheduled
    # within a few collects, so they repeat until it has ticked twice.
    big = DataFrame([Series.int("a", list(range(400_000)))])
    ticks = []
    done = threading.Event()

    def tick():
        while not done.is_set():
            ticks.append(1)
            done.wait(0.0005)

    ticker = threading.Thread(target=tick)
    ticker.start()
    try:
        deadline = time.monotonic() + 120
        while len(ticks) < 2 and time.monotonic() < deadline:
            big.lazy().filter(col("a") > 5).filter(col("a") < 399_000).collect()
    finally:
        done.set()
        ticker.join()
    assert len(ticks) > 1


def test_memory_budget_and_spill_hooks():
    from tarvik import _tarvik
    assert isinstance(_tarvik._spill_count(), int)
    _tarvik._set_memory_budget(1 << 20)
    _tarvik._set_memory_budget(0)
    expect_raises(lambda: _tarvik._set_memory_budget(-1), OverflowError, None, "bytes")


def test_a_resident_column_too_large_for_the_budget_is_memory_error():
    # Sorting makes the resident column flat first; under a budget smaller than that copy the query
    # must end as any other budget failure does, not as an engine stop.
    frame = DataFrame([Series.int("a", list(range(2_500_000, 0, -1)))])
    _tarvik._set_memory_budget(4 << 20)
    try:
        expect_raises(lambda: frame.lazy().sort("a").collect(), MemoryError, "memory budget exhausted")
    finally:
        _tarvik._set_memory_budget(0)
