"""The optimiser from Python: explain shows the folded plan and shared subplans, the pass mask hook,
the fold differential against the runtime kernels, and the on/off differential harness."""

import datetime as dt
import itertools
import math

import pytest

from tarvik import DataFrame, LazyFrame, SchemaError, Series, _tarvik, col, concat, lit, time_lit
from optimizer_harness import ALL, PASSES, PlanGenerator, compare_plan, run_plan

SCAN = "SCAN table cols=*"


def frame():
    return DataFrame([Series.int("a", [1, None, -3]), Series.float("f", [0.5, math.nan, -0.0]),
                      Series.bool("p", [True, None, False]), Series.string("s", ["ab", "abc", None])]).lazy()


@pytest.fixture
def passes():
    """Sets the optimiser's mask for one test and restores it after."""
    previous = _tarvik._set_optimizer_passes(ALL)
    yield lambda mask: _tarvik._set_optimizer_passes(mask)
    _tarvik._set_optimizer_passes(previous)


FOLDED = [
    (lambda lf: lf.select((lit(1) + lit(2) * lit(3)).alias("x")), ["SELECT [x = 7]", "  " + SCAN]),
    (lambda lf: lf.select((col("a") + lit(2) * lit(3)).alias("x")), ["SELECT [x = (a + 6)]", "  " + SCAN]),
    (lambda lf: lf.filter(lit(1) < lit(2)).filter(col("p") & lit(True)), ["FILTER p", "  " + SCAN]),
    (lambda lf: lf.filter(lit(2) < lit(1)), ["FILTER false", "  " + SCAN]),
    (lambda lf: lf.filter(~~col("p")), ["FILTER p", "  " + SCAN]),
    (lambda lf: lf.with_columns([(col("a") * 1).alias("a"), (col("f") + 0.0).alias("g")]),
     ["WITH [a = a, g = f]", "  " + SCAN]),
    # An Int column plus 0.0 is Float: the literal stays, so the union with a Float column still types.
    (lambda lf: concat([lf.select((col("a") + 0.0).alias("x")), lf.select(col("f").alias("x"))]),
     ["union [2 inputs]", "  SELECT [x = (a + 0)]", "    " + SCAN, "  SELECT [x = f]", "    " + SCAN]),
]


@pytest.mark.parametrize("build, expected", FOLDED)
def test_explain_shows_the_folded_plan(passes, build, expected):
    passes(PASSES["share"] | PASSES["fold"])
    assert build(frame()).explain() == "\n".join(expected)


def test_the_mask_switches_rewrites_off(passes):
    lf = frame().filter(lit(1) < lit(2))
    passes(0)
    assert lf.explain() == "FILTER (1 < 2)\n  " + SCAN
    assert lf.collect().shape == (3, 4)
    passes(ALL & ~PASSES["fold"])
    assert lf.explain() == "SCAN table cols=[a, f, p, s] predicate=(1 < 2)"
    passes(PASSES["fold"])
    assert lf.explain() == SCAN
    with pytest.raises(OverflowError):
        _tarvik._set_optimizer_passes(2**32)
    assert "_set_optimizer_passes" not in _tarvik.__all__


def test_a_grouped_frame_joined_with_itself_reads_one_shared_plan(passes):
    grouped = frame().group_by(["a"]).agg([col("f").sum()])
    joined = grouped.inner_join(grouped, [("a", "a")])
    assert joined.explain() == "JOIN inner on=[a=a]\n  SCAN shared#0 cols=[a, f]\n  SCAN shared#0 cols=[a, f]"
    # Two lazy frames of one table share; equal contents in two tables do not.
    twin = DataFrame([Series.int("a", [1]), Series.float("f", [1.0])])
    one = twin.lazy().group_by(["a"]).agg([col("f").max()])
    two = twin.lazy().group_by(["a"]).agg([col("f").max()])
    assert one.inner_join(two, [("a", "a")]).explain().count("shared#0") == 2
    copy = DataFrame([Series.int("a", [1]), Series.float("f", [1.0])])
    other = copy.lazy().group_by(["a"]).agg([col("f").max()])
    assert "shared" not in one.inner_join(other, [("a", "a")]).explain()
    passes(ALL & ~PASSES["share"])
    assert "shared" not in joined.explain()


# --- Fold differential: literals folded at planning time against the same literals computed by the
# runtime kernels, for every legal kind pair.

INT_VALUES = [0, 1, -1, 7, -7, 2, -2**63, 2**63 - 1]
FLOAT_VALUES = [0.0, -0.0, 1.0, 2.5, -7.5, math.nan, math.inf, -math.inf, 1e300]
LITERALS = {
    "int": [lit(v) for v in INT_VALUES],
    "float": [lit(v) for v in FLOAT_VALUES],
    "bool": [lit(True), lit(False)],
    "str": [lit(v) for v in ["", "ab", "abc", "abd", "\u00e9"]],
    "date": [lit(dt.date(1970, 1, 1) + dt.timedelta(days=d)) for d in (-1, 0, 19000)],
    "timestamp": [lit(dt.datetime(2024, 1, 1, 0, m)) for m in (0, 1)],
    "time": [time_lit(ns) for ns in (0, 5, 86_399_999_999_999)],
}
COMPARISONS = [lambda a, b: a == b, lambda a, b: a != b, lambda a, b: a < b, lambda a, b: a <= b,
               lambda a, b: a > b, lambda a, b: a >= b]
ARITHMETIC = [lambda a, b: a + b, lambda a, b: a - b, lambda a, b: a * b, lambda a, b: a / b,
              lambda a, b: a % b]
TEMPORAL = [(kind, "int", op) for kind in ("date", "timestamp", "time") for op in ARITHMETIC[:2]] + \
           [("int", kind, ARITHMETIC[0]) for kind in ("date", "timestamp", "time")] + \
           [(kind, kind, ARITHMETIC[1]) for kind in ("date", "timestamp", "time")]


NUMERIC_PAIRS = list(itertools.product(["int", "float"], repeat=2))


def literal_cases(pair):
    """The (left kind, right kind, operation) cases of one numeric kind pair or, for pair None, of
    every other kind."""
    if pair is not None:
        for op in COMPARISONS + ARITHMETIC:
            yield (*pair, op)
        return
    for kind in ("str", "date", "timestamp", "time"):
        for op in COMPARISONS:
            yield kind, kind, op
    for op in COMPARISONS[:2] + [lambda a, b: a & b, lambda a, b: a | b, lambda a, b: ~a]:
        yield "bool", "bool", op
    yield from TEMPORAL
    for kind in ("int", "float", "date", "timestamp"):
        yield kind, None, lambda a, b: a.cast("int")
    yield "int", None, lambda a, b: a.cast("float")


# One test per numeric pair and one for the rest: under the sanitizers the whole table takes well
# over a minute, and its parts spread over the test processes.
@pytest.mark.parametrize("pair", [*NUMERIC_PAIRS, None],
                         ids=[*("-".join(pair) for pair in NUMERIC_PAIRS), "other-kinds"])
def test_folded_literals_equal_the_runtime_kernels(pair):
    table = DataFrame([Series.int("r", [0])])
    compared = skipped = 0
    for left_kind, right_kind, op in literal_cases(pair):
        rights = LITERALS[right_kind] if right_kind else [None]
        for left, right in itertools.product(LITERALS[left_kind], rights):
            expr = op(left, right).alias("v")
            if compare_plan(lambda: table.lazy().select([expr]), True, lambda: f"select({expr!r})"):
                compared += 1
            else:
                skipped += 1
    assert compared > 4 * skipped, (compared, skipped)


def test_an_int_column_plus_float_zero_collects_as_float(passes):
    lf = frame().select([(col("a") + 0.0).alias("x"), (col("f") * 1.0).alias("y")])
    outcome = run_plan(lambda: lf, ALL)
    assert outcome.error is None, outcome.error
    assert outcome.schema == run_plan(lambda: lf, 0).schema
    assert [kind for _, kind in outcome.schema] == [Series.float("x", []).dtype] * 2


# --- The differential harness on fixed seeds.

# Under the sanitizers the first seed's 500 plans run; the release run takes all four.
@pytest.mark.parametrize("seed", [1, *(pytest.param(seed, marks=pytest.mark.release_only) for seed in (2, 3, 4))])
def test_rewrites_keep_results_on_random_plans(seed):
    generator = PlanGenerator(seed)
    compared = 0
    for index in range(500):
        build, ordered, steps = generator.plan()
        describe = lambda: f"seed {seed}, plan {index}:\n  " + "\n  ".join(steps)  # noqa: E731
        compared += compare_plan(build, ordered, describe)
    assert compared >= 150, compared


def current_mask():
    mask = _tarvik._set_optimizer_passes(0)
    _tarvik._set_optimizer_passes(mask)
    return mask


def test_a_difference_names_the_seed_and_both_explain_texts():
    lf = frame()
    # Stands in for a rewrite that changes results: under any mask but the reference a row is lost.
    with pytest.raises(AssertionError) as failure:
        compare_plan(lambda: lf if current_mask() == 0 else lf.head(1), False, lambda: "seed 99, plan 0")
    text = str(failure.value)
    assert "seed 99, plan 0" in text
    assert f"--- explain, every rewrite off:\n{SCAN}\n" in text and "limit=1" in text


def test_a_deserialized_plan_that_does_not_type_check_is_a_schema_error():
    # A Parquet scan offering Int x, then a select of x, with the selected column renamed to one the
    # scan lacks in the bytes: deserializing does not type-check, collect and explain do.
    path = b"/d/a.parq"
    scan = b"VX3P\x01\x00\x03" + bytes([len(path)]) + path + b"\x01\x01x\x01" * 2 + b"\x00\x00\x00"
    data = LazyFrame.deserialize(scan).select([col("x")]).serialize()
    assert data.count(b"\x00\x01x") == 1
    broken = LazyFrame.deserialize(data.replace(b"\x00\x01x", b"\x00\x01q"))
    for call in (broken.explain, broken.collect):
        with pytest.raises(SchemaError, match="type mismatch"):
            call()
