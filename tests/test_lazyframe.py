"""LazyFrame plan building, joins, grouping and the entry points that run or show a plan."""

import datetime as dt
import threading
import time

import pytest

from tarvik import _tarvik
from tarvik._tarvik import (CancelledError, DataFrame, LazyFrame, QueryCtx, SchemaError, Series, col, lit,
                            when)
from expect import expect_raises

U64_MAX = 2**64 - 1
STAMPS = [dt.datetime(2024, 1, 1, 0, minute) for minute in range(3)]
SCAN = "SCAN table cols=*"


def frame():
    """a: Int, b: Str, ts: Timestamp, k: Int."""
    return DataFrame([Series.int("a", [1, 2, 3]), Series.string("b", ["x", None, "z"]),
                      Series.timestamp("ts", STAMPS), Series.int("k", [1, 1, 2])]).lazy()


def other_frame():
    """id: Int, t: Timestamp, n: Int."""
    return DataFrame([Series.int("id", [1, 2]), Series.timestamp("t", STAMPS[:2]), Series.int("n", [5, 6])]).lazy()


def lines(*rows):
    return "\n".join(rows)


def over_scan(*rows):
    """The node lines, then the scan one level below the last of them."""
    depth = len(rows[-1]) - len(rows[-1].lstrip())
    return lines(*rows, " " * (depth + 2) + SCAN)


def join_text(first):
    return lines(first, "  " + SCAN, "  " + SCAN)


GOLDEN = [
    (lambda lf: lf.head(), over_scan("SLICE 0..5")),
    (lambda lf: lf.head(0), over_scan("SLICE 0..0")),
    (lambda lf: lf.limit(0), over_scan("SLICE 0..0")),
    (lambda lf: lf.slice(10, 5), over_scan("SLICE 10..15")),
    # The end of a slice saturates instead of wrapping round.
    (lambda lf: lf.slice(4096, U64_MAX), over_scan(f"SLICE 4096..{U64_MAX}")),
    (lambda lf: lf.slice(U64_MAX, U64_MAX), over_scan(f"SLICE {U64_MAX}..{U64_MAX}")),
    (lambda lf: lf.sort("a"), over_scan("SORT [a]")),
    (lambda lf: lf.sort("a", descending=None), over_scan("SORT [a]")),
    (lambda lf: lf.sort(["a", "b"], descending=True), over_scan("SORT [a desc, b desc]")),
    (lambda lf: lf.sort(("b", "a"), descending=[False, True]), over_scan("SORT [b, a desc]")),
    (lambda lf: lf.sort([]), over_scan("SORT []")),
    (lambda lf: lf.top_k(3, "a"), over_scan("SLICE 0..3", "  SORT [a desc]")),
    (lambda lf: lf.top_k(3, ["a", "k"]), over_scan("SLICE 0..3", "  SORT [a desc, k desc]")),
    (lambda lf: lf.bottom_k(0, "a"), over_scan("SLICE 0..0", "  SORT [a]")),
    (lambda lf: lf.top_k(U64_MAX, "a"), over_scan(f"SLICE 0..{U64_MAX}", "  SORT [a desc]")),
    (lambda lf: lf.filter(col("a") > 1), over_scan("FILTER (a > 1)")),
    # Explain shows the optimised plan, in which a filter on the literal true is gone.
    (lambda lf: lf.filter(lit(True)), SCAN),
    (lambda lf: lf.select("a"), over_scan("SELECT [a]")),
    (lambda lf: lf.select(col("a")), over_scan("SELECT [a]")),
    (lambda lf: lf.select(["a", col("k")]), over_scan("SELECT [a, k]")),
    (lambda lf: lf.select(iter([])), over_scan("SELECT []")),
    (lambda lf: lf.with_columns((col("a") + 1).alias("a2")), over_scan("WITH [a2 = (a + 1)]")),
    (lambda lf: lf.drop_nulls(["a", "b"]), over_scan("FILTER (not (is_null(a)) and not (is_null(b)))")),
    (lambda lf: lf.filter(col("a") > 1).select("a").head(2),
     over_scan("SLICE 0..2", "  SELECT [a]", "    FILTER (a > 1)")),
    # Joins: the kind, and the key pairs in the order given.
    (lambda lf: lf.inner_join(other_frame(), [("a", "id")]), join_text("JOIN inner on=[a=id]")),
    (lambda lf: lf.left_join(other_frame(), [("a", "id"), ("k", "n")]), join_text("JOIN left on=[a=id, k=n]")),
    (lambda lf: lf.semi_join(other_frame(), [("k", "n")]), join_text("JOIN semi on=[k=n]")),
    (lambda lf: lf.anti_join(other_frame(), [("a", "id")]), join_text("JOIN anti on=[a=id]")),
    (lambda lf: lf.join_asof(other_frame(), ("ts", "t")), join_text("JOIN asof on=[ts<=t] strategy=backward")),
    (lambda lf: lf.join_asof(other_frame(), ("ts", "t"), []), join_text("JOIN asof on=[ts<=t] strategy=backward")),
    (lambda lf: lf.join_asof(other_frame(), ("ts", "t"), [("k", "n")], strategy="nearest", tolerance="5m"),
     join_text("JOIN asof on=[ts<=t] by=[k=n] strategy=nearest tolerance=300000000000")),
    (lambda lf: lf.join_asof(other_frame(), ("a", "id"), strategy="forward", tolerance=10),
     join_text("JOIN asof on=[a<=id] strategy=forward tolerance=10")),
    (lambda lf: lf.join_asof(other_frame(), ("a", "id"), tolerance=None),
     join_text("JOIN asof on=[a<=id] strategy=backward")),
    # Grouping.
    (lambda lf: lf.group_by("k").agg(col("a").sum()), over_scan("GROUPBY keys=[k] aggs=[a = sum(a)]")),
    (lambda lf: lf.group_by(col("k")).agg([col("a").sum()]), over_scan("GROUPBY keys=[k] aggs=[a = sum(a)]")),
    (lambda lf: lf.group_by(["k"]).agg(col("a").sum()), over_scan("GROUPBY keys=[k] aggs=[a = sum(a)]")),
    (lambda lf: lf.group_by(["k"]).agg([]), over_scan("GROUPBY keys=[k] aggs=[]")),
    (lambda lf: lf.group_by([]).agg(col("a").max()), over_scan("GROUPBY keys=[] aggs=[a = max(a)]")),
    (lambda lf: lf.group_by_bar("ts", "5m").agg(col("a").sum()),
     over_scan("GROUPBY keys=[truncate(ts, 300000000000)] aggs=[a = sum(a)]")),
]


@pytest.mark.parametrize("build, expected", GOLDEN)
def test_plan_building_chains_explain_as_built(build, expected):
    built = build(frame())
    assert type(built) is LazyFrame
    assert built.explain() == expected
    assert repr(built) == "LazyFrame\n" + expected


def test_group_by_bar_names_its_key_after_the_time_column():
    # The key is aliased back to the time column, so a later select can read "ts" by name.
    grouped = frame().group_by_bar("ts", "1h").agg(col("a").sum()).select("ts")
    assert grouped.explain().startswith("SELECT [ts]\n  GROUPBY keys=[truncate(ts, 3600000000000)]")


def test_building_never_changes_the_receiver_and_group_by_is_reusable():
    lf = frame()
    before = lf.explain()
    lf.head(1), lf.filter(col("a") > 1), lf.inner_join(lf, [("a", "a")]), lf.group_by("k")
    assert lf.explain() == before

    grouped = lf.group_by("k")
    first, second = grouped.agg(col("a").sum()), grouped.agg(col("a").min())
    assert first.explain() == over_scan("GROUPBY keys=[k] aggs=[a = sum(a)]")
    assert second.explain() == over_scan("GROUPBY keys=[k] aggs=[a = min(a)]")


# --- Deferred errors ----------------------------------------------------------------------------

MISSING = "column 'zz' not found"

DEFERRED = [
    (lambda lf: lf.filter(col("zz") > 1), MISSING),
    (lambda lf: lf.select(["a", "zz"]), MISSING),
    (lambda lf: lf.with_columns(col("zz") + 1), MISSING),
    (lambda lf: lf.sort(["a", "zz"]), MISSING),
    (lambda lf: lf.top_k(1, "zz"), MISSING),
    (lambda lf: lf.drop_nulls(["zz"]), MISSING),
    (lambda lf: lf.inner_join(other_frame(), [("zz", "id")]), MISSING),
    (lambda lf: lf.group_by("k").agg("a"), "column 'a' cannot be used outside an aggregate in group_by().agg(...) "
                                           "(only aggregate results, keys, and literals may combine there)"),
    (lambda lf: lf.join_asof(other_frame(), ("zz", "t")), MISSING),
    (lambda lf: lf.group_by("zz").agg([]), MISSING),
    (lambda lf: lf.group_by("k").agg(col("zz").sum()), MISSING),
    (lambda lf: lf.group_by_bar("zz", "1h").agg([]), MISSING),
    # A str predicate is a string literal, not the column a: not a Bool predicate.
    (lambda lf: lf.filter("a"), "type mismatch"),
    (lambda lf: lf.filter(col("a") + 1), "type mismatch"),
    (lambda lf: lf.inner_join(other_frame(), [("a", "t")]), "type mismatch"),
]


@pytest.mark.parametrize("build, message", DEFERRED)
def test_builder_failures_surface_when_the_plan_is_used(build, message):
    failed = build(frame())  # building itself does not raise
    assert type(failed) is LazyFrame
    for use in (failed.explain, failed.collect, lambda: failed.collect(ctx=QueryCtx()),
                lambda: failed.collect_distributed(["h:1"]), failed.serialize,
                lambda: failed.collect_on("h:1"), lambda: failed.collect_to_native("/nowhere")):
        expect_raises(use, SchemaError, message)
    assert repr(failed) == f"LazyFrame(error=SchemaError: {message})"


def test_a_deferred_error_is_carried_forward_but_arguments_still_fail_at_once():
    failed = frame().filter(col("zz") > 1)
    expect_raises(lambda: failed.head(-1), OverflowError, None, "n")
    for carried in (failed.limit(1), failed.select("a"), failed.group_by("k").agg([]),
                    failed.inner_join(frame(), [("a", "a")]), frame().inner_join(failed, [("a", "a")]),
                    failed.join_asof(frame(), ("ts", "ts"))):
        expect_raises(carried.explain, SchemaError, MISSING)
    # The left input's error wins over the right one's.
    other_failure = frame().filter(col("a") + 1)
    expect_raises(failed.anti_join(other_failure, [("a", "a")]).explain, SchemaError, MISSING)
    expect_raises(other_failure.anti_join(failed, [("a", "a")]).explain, SchemaError, "type mismatch")


# --- Arguments refused at the call ---------------------------------------------------------------

WHEN_MESSAGE = "a When builder must call .then() before it can be used as an expression"
WHENTHEN_MESSAGE = "a WhenThen builder must call .otherwise() before it can be used as an expression"
DURATION_HINT = ' (use e.g. "250ms", "5m", "1h", "1d")'

ARGUMENT_ERRORS = [
    (lambda lf: lf.head(None), TypeError, None, "n"),
    (lambda lf: lf.head(-1), OverflowError, None, "n"),
    (lambda lf: lf.limit(2.0), TypeError, None, "n"),
    (lambda lf: lf.slice(0, 2**64), OverflowError, None, "length"),
    (lambda lf: lf.slice(-1, 0), OverflowError, None, "offset"),
    (lambda lf: lf.top_k(-1, "a"), OverflowError, None, "k"),
    (lambda lf: lf.bottom_k(1, 5), TypeError, None, None),
    (lambda lf: lf.sort(["a", "b"], descending=[True]), TypeError,
     "descending list must match the sort column count", None),
    (lambda lf: lf.sort("a", descending="yes"), TypeError, None, None),
    (lambda lf: lf.sort("a", descending=[1]), TypeError, None, None),
    (lambda lf: lf.sort(["a", 1]), TypeError, None, None),
    (lambda lf: lf.drop_nulls([]), TypeError, "drop_nulls: subset must name at least one column", None),
    (lambda lf: lf.drop_nulls("a"), TypeError, None, "subset"),
    (lambda lf: lf.select(5), TypeError, "'int' object is not iterable", None),
    (lambda lf: lf.select([col("a"), 1]), TypeError, "expected an Expr or column name", None),
    (lambda lf: lf.with_columns([None]), TypeError, "expected an Expr or column name", None),
    (lambda lf: lf.filter(when(col("a") > 1)), TypeError, WHEN_MESSAGE, None),
    (lambda lf: lf.filter(when(col("a") > 1).then(1)), TypeError, WHENTHEN_MESSAGE, None),
    (lambda lf: lf.filter(None), TypeError,
     "expected an Expr or an int, float, bool, str, date, datetime, or time literal", None),
    (lambda lf: lf.group_by([col("a"), 7]), TypeError, "expected an Expr or column name", None),
    (lambda lf: lf.group_by(7), TypeError, "'int' object is not iterable", None),
    (lambda lf: lf.group_by("k").agg([1]), TypeError, "expected an Expr or column name", None),
    (lambda lf: lf.group_by_bar("ts", 300), TypeError, None, "every"),
    (lambda lf: lf.group_by_bar(1, "5m"), TypeError, None, "time_col"),
] + [
    (lambda lf, every=every: lf.group_by_bar("ts", every), ValueError,
     f'invalid duration: "{every}"' + DURATION_HINT, None)
    for every in ("5 min", "0s", "1h30m", "")
]


@pytest.mark.parametrize("call, error, message, note", ARGUMENT_ERRORS)
def test_argument_errors_are_raised_at_the_call(call, error, message, note):
    expect_raises(lambda: call(frame()), error, message, note)
    # The same on a frame that already holds a deferred error: conversion runs first.
    expect_raises(lambda: call(frame().filter(col("zz") > 1)), error, message, note)


ASOF_STRATEGY = "join_asof: strategy must be 'backward', 'forward', or 'nearest', got "
TUPLE_LENGTH = "expected tuple of length 2, but got tuple of length {}"

JOIN_ERRORS = [
    (lambda lf, o: lf.inner_join(DataFrame([]), [("a", "a")]), TypeError,
     "'tarvik._tarvik.DataFrame' object is not an instance of 'LazyFrame'", "other"),
    (lambda lf, o: lf.join_asof(None, ("a", "a")), TypeError, "'None' is not an instance of 'LazyFrame'", "other"),
    (lambda lf, o: lf.inner_join(o, "id"), TypeError, None, "on"),
    (lambda lf, o: lf.left_join(o, ["id"]), TypeError, None, "on"),
    (lambda lf, o: lf.semi_join(o, [("a", "id", "x")]), ValueError, TUPLE_LENGTH.format(3), "on"),
    (lambda lf, o: lf.anti_join(o, [("id",)]), ValueError, TUPLE_LENGTH.format(1), "on"),
    (lambda lf, o: lf.inner_join(o, [["a", "id"]]), TypeError, None, "on"),
    (lambda lf, o: lf.inner_join(o, [("a", 1)]), TypeError, None, "on"),
    (lambda lf, o: lf.join_asof(o, "t"), TypeError, None, "on"),
    (lambda lf, o: lf.join_asof(o, ("t",)), ValueError, TUPLE_LENGTH.format(1), "on"),
    (lambda lf, o: lf.join_asof(o, ("ts", "t"), None), TypeError, None, "by"),
    (lambda lf, o: lf.join_asof(o, ("ts", "t"), "k"), TypeError, None, "by"),
    (lambda lf, o: lf.join_asof(o, ("ts", "t"), [], "nearest"), TypeError,
     "LazyFrame.join_asof() takes from 2 to 3 positional arguments but 4 were given", None),
    (lambda lf, o: lf.join_asof(o, ("ts", "t"), strategy=None), TypeError, None, "strategy"),
    (lambda lf, o: lf.join_asof(o, ("ts", "t"), strategy="Nearest"), ValueError, ASOF_STRATEGY + '"Nearest"', None),
    (lambda lf, o: lf.join_asof(o, ("ts", "t"), strategy='a"b'), ValueError, ASOF_STRATEGY + '"a\\"b"', None),
]


@pytest.mark.parametrize("call, error, message, note", JOIN_ERRORS)
def test_join_arguments_are_checked_at_the_call(call, error, message, note):
    expect_raises(lambda: call(frame(), other_frame()), error, message, note)


TOLERANCE_ERRORS = [
    # Timestamp key ts.
    ("ts", "1h30m", ValueError, 'join_asof: invalid duration "1h30m"'),
    ("ts", "5 m", ValueError, 'join_asof: invalid duration "5 m"'),
    ("ts", "5M", ValueError, 'join_asof: invalid duration "5M"'),
    ("ts", "0s", ValueError, 'join_asof: invalid duration "0s"'),
    ("ts", 5, ValueError, "join_asof: an integer tolerance requires an Int on-key"),
    # Int key a.
    ("a", 0, ValueError, "join_asof: tolerance must be positive"),
    ("a", -3, ValueError, "join_asof: tolerance must be positive"),
    ("a", False, ValueError, "join_asof: tolerance must be positive"),
    ("a", "10s", ValueError, "join_asof: a duration-string tolerance requires a Timestamp on-key"),
    ("a", 1.5, ValueError, "join_asof: tolerance must be a duration string or an int"),
    ("a", 2**63, ValueError, "join_asof: tolerance must be a duration string or an int"),
    ("a", [1], ValueError, "join_asof: tolerance must be a duration string or an int"),
    # A missing key is reported at once when a tolerance is given.
    ("zz", 5, SchemaError, 'join_asof: no column "zz"'),
    ("b", 5, ValueError, "join_asof: an integer tolerance requires an Int on-key"),
]


@pytest.mark.parametrize("key, tolerance, error, message", TOLERANCE_ERRORS)
def test_asof_tolerance_is_checked_against_the_receiver(key, tolerance, error, message):
    expect_raises(lambda: frame().join_asof(other_frame(), (key, "t"), tolerance=tolerance), error, message)


def test_asof_tolerance_raises_the_receivers_deferred_error_at_once():
    failed = frame().filter(col("a") + 1)
    expect_raises(lambda: failed.join_asof(other_frame(), ("a", "id"), tolerance=1), SchemaError, "type mismatch")
    # Without a tolerance it stays deferred.
    expect_raises(failed.join_asof(other_frame(), ("a", "id")).explain, SchemaError, "type mismatch")
    # An index-protocol object counts as an int.
    class Ten:
        def __index__(self):
            return 10
    assert "tolerance=10" in frame().join_asof(other_frame(), ("a", "id"), tolerance=Ten()).explain()


# --- Locks: conversion before the lock, one lock at a time ----------------------------------------

def test_arguments_that_run_python_code_may_use_the_receiver():
    # Converting the expressions runs the generator, which explains the receiver: this must not find
    # the receiver's lock already taken by the same call.
    lf = frame()

    def reenter(items):
        for item in items:
            lf.explain()
            yield item

    assert lf.select(reenter(["a", "k"])).explain() == over_scan("SELECT [a, k]")
    assert lf.with_columns(reenter([col("a")])).explain() == over_scan("WITH [a]")
    grouped = lf.group_by(reenter(["k"]))
    assert grouped.agg(reenter([col("a").sum()])).explain() == over_scan("GROUPBY keys=[k] aggs=[a = sum(a)]")

    class Predicate:
        def __index__(self):
            raise AssertionError("not used")

    expect_raises(lambda: lf.filter(Predicate()), TypeError)


def test_a_poisoned_frame_refuses_every_use_but_repr():
    poisoned, healthy = frame(), frame()
    with pytest.raises(BaseException):
        _tarvik._hold_object_lock(poisoned, 0, stop=True)
    message = "a Tarvik object lock was poisoned"
    for use in (poisoned.explain, poisoned.collect, lambda: poisoned.head(1), lambda: poisoned.group_by("k"),
                lambda: healthy.inner_join(poisoned, [("a", "a")]), lambda: poisoned.join_asof(healthy, ("a", "a"))):
        expect_raises(use, RuntimeError, message)
    assert repr(poisoned) == f"LazyFrame(error=RuntimeError: {message})"


def test_self_joins_return():
    lf = frame()
    assert lf.semi_join(lf, [("a", "a")]).explain() == join_text("JOIN semi on=[a=a]")
    assert lf.join_asof(lf, ("ts", "ts"), tolerance="1s").explain() == join_text(
        "JOIN asof on=[ts<=ts] strategy=backward tolerance=1000000000")


def test_a_join_does_not_hold_the_receivers_lock_while_waiting_for_the_other():
    left, right = frame(), other_frame()
    holder = threading.Thread(target=_tarvik._hold_object_lock, args=(right, 0.6))
    holder.start()
    time.sleep(0.1)
    joined = []
    joiner = threading.Thread(target=lambda: joined.append(left.inner_join(right, [("a", "id")])))
    joiner.start()
    time.sleep(0.1)
    started = time.monotonic()
    left.head(1)  # the joiner copied the receiver and let go of it before waiting for `right`
    assert time.monotonic() - started < 0.3
    assert joiner.is_alive()
    joiner.join()
    holder.join()
    assert joined[0].explain() == join_text("JOIN inner on=[a=id]")


# --- Running, context and serialised form ---------------------------------------------------------

def test_collect_checks_its_context_first():
    lf = frame()
    expect_raises(lambda: lf.collect(ctx=1), TypeError, "'int' object is not an instance of 'QueryCtx'", "ctx")
    expect_raises(lambda: lf.collect(DataFrame([])), TypeError, None, "ctx")
    expect_raises(lambda: lf.collect_distributed("h:1"), TypeError, None, "workers")
    expect_raises(lambda: lf.collect_distributed(["h:1", 2]), TypeError, None, "workers")
    expect_raises(lambda: lf.collect_distributed(["h:1"], ctx="c"), TypeError, None, "ctx")
    # The context check comes before the frame's deferred error.
    expect_raises(lambda: lf.filter(col("zz") > 1).collect(ctx=1), TypeError, None, "ctx")

    # None is the same as no context.
    assert lf.collect(ctx=None).to_dict() == lf.collect().to_dict()


def test_a_cancelled_context_stops_the_collect():
    ctx = QueryCtx()
    ctx.cancel()
    for call in (lambda: frame().collect(ctx=ctx), lambda: frame().collect(ctx)):
        expect_raises(call, CancelledError, "query cancelled")
    assert ctx.is_cancelled()
    assert ctx.progress() == (0, 0, 0, 0, 0)
    # A deferred error is reported before the context is looked at.
    expect_raises(lambda: frame().filter(col("zz") > 1).collect(ctx=ctx), SchemaError, MISSING)


def test_deserialize_checks_the_argument_and_the_header():
    expect_raises(lambda: LazyFrame.deserialize(bytearray(b"VX3P\x01")), TypeError,
                  "'bytearray' object is not an instance of 'bytes'", "bytes")
    expect_raises(lambda: LazyFrame.deserialize(memoryview(b"VX3P\x01")), TypeError, None, "bytes")
    for refused in (b"", b"VX3P", b"VX3Q\x01", b"VX3P\x02", b"vx3p\x01"):
        expect_raises(lambda: LazyFrame.deserialize(refused), SchemaError, "type mismatch")


def test_collect_on_and_collect_to_native_check_their_arguments():
    lf = frame()
    expect_raises(lambda: lf.collect_on(1), TypeError, None, "addr")
    expect_raises(lambda: lf.collect_to_native(None), TypeError, None, "path")
    # A plan over an in-memory frame cannot travel to a worker: it fails before any connection.
    expect_raises(lambda: lf.collect_on("h:1"), SchemaError, "type mismatch")


def parquet_scan_bytes(path=b"/d/a.parq"):
    """A serialized Parquet scan of `path` offering one Int column x."""
    return b"VX3P\x01\x00\x03" + bytes([len(path)]) + path + b"\x01\x01x\x01" * 2 + b"\x00\x00\x00"


def test_serialized_plans_read_back_to_the_same_bytes_and_text():
    scan = parquet_scan_bytes()
    assert len(scan) == 28
    plans = [LazyFrame.deserialize(scan)]
    plans.append(plans[0].filter(col("x") > 1).select([col("x").alias("y")]))
    plans.append(plans[1].sort("y", descending=True).slice(1, 5))
    plans.append(plans[0].inner_join(plans[0], [("x", "x")]))
    for plan in plans:
        data = plan.serialize()
        assert type(data) is bytes
        again = LazyFrame.deserialize(data)
        assert again.serialize() == data
        assert again.explain() == plan.explain()
    assert plans[0].serialize() == scan
    assert plans[2].explain() == lines("SLICE 1..6", "  SORT [y desc]", "    SELECT [y = x]",
                                       "      FILTER (x > 1)", "        SCAN parquet cols=*")


def test_expressions_as_deep_as_the_builders_allow_read_back():
    shallow = LazyFrame.deserialize(parquet_scan_bytes()).filter(-col("x") > 0).serialize()
    negated_x = b"\x17\x00\x01x"
    assert shallow.count(negated_x) == 1

    def nested(negations):
        return shallow.replace(negated_x, b"\x17" * negations + negated_x[1:])

    # Column, 4,094 negations and the comparison: the deepest filter a builder makes.
    data = nested(4094)
    assert LazyFrame.deserialize(data).serialize() == data
    expect_raises(lambda: LazyFrame.deserialize(nested(4095)), SchemaError, "type mismatch")


def test_plans_over_frames_do_not_serialize_and_bad_bytes_are_refused():
    scan = LazyFrame.deserialize(parquet_scan_bytes())
    for plan in (frame(), frame().filter(col("a") > 1), scan.inner_join(other_frame(), [("x", "id")])):
        expect_raises(plan.serialize, SchemaError, "type mismatch")
    for refused in (parquet_scan_bytes() + b"\x00", parquet_scan_bytes()[:-1], b"VX3P\x01\x0b",
                    b"VX3P\x01\x09" + bytes([0x80] * 8 + [0x10]) + bytes(6), b"VX3P\x01" + b"\x05" * 100_000):
        expect_raises(lambda: LazyFrame.deserialize(refused), SchemaError, "type mismatch")
    # A deferred error is raised as it was built, not as a serialization failure.
    expect_raises(frame().filter(col("zz") > 1).serialize, SchemaError, MISSING)
