"""Expressions under over(): every route against a model that splits the frame by key tuple (nulls
together), evaluates the expression over each partition's rows alone and puts the values back at
their rows; each fast route forced or switched off against the general one."""

import math

import pytest

from expect import UNDER_SANITIZER, expect_raises, same_values
from tarvik import DataFrame, SchemaError, Series, _tarvik, col, lit, set_workers

ROUTES_ALL = 7
AGGREGATE, RUNS, SCAN = 1, 2, 4
ROWS = 600
WORDS = ["ab", "", "a text longer than twelve bytes"]


def make_columns(rows):
    return {
        "k": [None if i % 7 == 3 else i % 4 for i in range(rows)],
        "s": [None if i % 9 == 0 else WORDS[i % 3] for i in range(rows)],
        "b": [i % 2 == 0 for i in range(rows)],
        "x": [None if i % 5 == 2 else (i * 37) % 101 - 50 for i in range(rows)],
        "d": [10**12 + i * 3 + (i * i) % 5 for i in range(rows)],  # a slow climb: Delta once stored
        "c": [(i % 5) * 1_000_000_007 for i in range(rows)],  # few distinct values: Dict
        "f": [math.nan if i % 23 == 1 else None if i % 17 == 0 else ((i * 29) % 61) / 4 for i in range(rows)],
        "t": [None if i % 11 == 5 else WORDS[(i * 5) % 3] + str(i % 4) for i in range(rows)],
    }


def frame_of(columns):
    return DataFrame([
        Series.int("k", columns["k"]), Series.string("s", columns["s"]), Series.bool("b", columns["b"]),
        Series.int("x", columns["x"]), Series.int("d", columns["d"]), Series.int("c", columns["c"]),
        Series.float("f", columns["f"]), Series.string("t", columns["t"]),
    ])


@pytest.fixture(scope="module")
def native(tmp_path_factory):
    path = tmp_path_factory.mktemp("over") / "t"
    frame_of(make_columns(ROWS)).write_native(str(path))
    return DataFrame.read_native(str(path))


@pytest.fixture
def routes():
    """Restores every route and the worker count after the test."""
    previous = _tarvik._set_over_routes(ROUTES_ALL)
    yield
    _tarvik._set_over_routes(previous)
    set_workers(0)


def over(frame, inner, keys):
    return frame.lazy().select(inner.over(keys).alias("v")).collect().to_dict()["v"]


def model(frame, inner, keys):
    data = frame.to_dict()
    partitions = {}
    for row in range(frame.shape[0]):
        partitions.setdefault(tuple(data[key][row] for key in keys), []).append(row)
    out = [None] * frame.shape[0]
    for values, rows in partitions.items():
        part = frame.lazy()
        for key, value in zip(keys, values):
            part = part.filter(col(key).is_null() if value is None else col(key) == lit(value))
        got = part.select(inner.alias("v")).collect().to_dict()["v"]
        assert len(got) in (1, len(rows))
        for index, row in enumerate(rows):
            out[row] = got[index if len(got) == len(rows) else 0]
    return out


AGGREGATES = ["sum", "min", "max", "mean", "count", "first", "last", "std", "n_unique", "var"]
# Aggregate inputs: Int with nulls, Delta and Dict Int columns, Float with NaN and nulls, GlobalDict
# strings and Bool (the aggregates each kind takes).
AGG_CASES = (
    [(name, column) for name in AGGREGATES for column in ("x", "d", "c", "f")
     # Values near 10**12 leave no digits to compare; a NaN gives std and var 0.0 as a group-by
     # aggregate and NaN as a whole-column one.
     if not (column in ("d", "f") and name in ("std", "var"))]
    + [(name, "t") for name in ("min", "max", "first", "last", "count", "n_unique")]
    + [(name, "b") for name in ("first", "last", "count", "n_unique")]
)
FLOAT_AGGREGATES = {"mean", "std", "var"}
KEYS = [[], ["k"], ["s"], ["b", "k"], ["k", "s", "b"]]


def agg_expr(name, column):
    return getattr(col(column), name)()


@pytest.mark.parametrize("keys", KEYS, ids=lambda keys: "+".join(keys) or "none")
def test_aggregates_agree_with_the_model(native, routes, keys):
    for name, column in AGG_CASES:
        inner = agg_expr(name, column)
        got = over(native, inner, keys)
        close = name in FLOAT_AGGREGATES or column == "f"
        same_values(got, model(native, inner, keys), close=close)
        same_values(got, general_only(native, inner, keys), close=close)


OTHER_INNERS = {
    "rank": lambda: col("x").rank(),
    "median": lambda: col("x").median(),
    "quantile": lambda: col("f").quantile(0.3),
    "shift70": lambda: col("x").shift(70),
    "rolling_mean": lambda: col("x").rolling_mean(3),
    "lit": lambda: lit(5),
    "cum_sum_of_expr": lambda: (col("x") * 2 + 1).cum_sum(),
    "cum_max_str_len": lambda: col("t").str_len().cum_max(),
}


@pytest.mark.parametrize("keys", KEYS, ids=lambda keys: "+".join(keys) or "none")
def test_other_expressions_agree_with_the_model(native, routes, keys):
    for name, make in OTHER_INNERS.items():
        same_values(over(native, make(), keys), model(native, make(), keys), close=True)


def test_small_cases_by_hand(routes):
    frame = DataFrame([Series.int("g", [1, 1, 2, 2, 1, None]), Series.int("x", [1, 2, 3, None, 5, 7])])
    assert over(frame, col("x").sum(), "g") == [8, 8, 3, 3, 8, 7]
    assert over(frame, col("x").count(), "g") == [3, 3, 1, 1, 3, 1]
    assert over(frame, col("x").cum_sum(), "g") == [1, 3, 3, None, 8, 7]
    assert over(frame, col("x").median(), "g") == [2.0, 2.0, 3.0, 3.0, 2.0, 7.0]
    assert over(frame, col("x").shift(1), "g") == [None, 1, None, 3, 2, None]
    assert over(frame, col("x").diff(), "g") == [None, 1, None, None, 3, None]
    assert over(frame, col("x").sum(), []) == [18] * 6


SCANS = {
    "cum_sum": lambda c: col(c).cum_sum(),
    "cum_min": lambda c: col(c).cum_min(),
    "cum_max": lambda c: col(c).cum_max(),
    "diff": lambda c: col(c).diff(),
    "shift0": lambda c: col(c).shift(0),
    "shift3": lambda c: col(c).shift(3),
    "shift64": lambda c: col(c).shift(64),
    "shift65": lambda c: col(c).shift(65),
    "rank": lambda c: col(c).rank(),
    "rank_dense": lambda c: col(c).rank("dense"),
    "rank_ordinal_desc": lambda c: col(c).rank("ordinal", descending=True),
    "rank_min_desc": lambda c: col(c).rank("min", descending=True),
    "rank_max": lambda c: col(c).rank("max"),
    "rolling_mean": lambda c: col(c).rolling_mean(3),
    "rolling_mean_min_samples": lambda c: col(c).rolling_mean(5, min_samples=2),
    "rolling_sum": lambda c: col(c).rolling_sum(4),
    "rolling_sum_long": lambda c: col(c).rolling_sum(70),
}


def general_only(frame, inner, keys):
    previous = _tarvik._set_over_routes(0)
    try:
        return over(frame, inner, keys)
    finally:
        _tarvik._set_over_routes(previous)


def route_taken(frame, inner, keys):
    before = _tarvik._over_routes()
    values = over(frame, inner, keys)
    after = _tarvik._over_routes()
    taken = [name for name, b, a in zip(("aggregate", "runs", "scan", "general"), before, after) if a > b]
    assert len(taken) == 1
    return taken[0], values


@pytest.mark.parametrize("column", ["x", "d", "f", "b"])
def test_partition_scans_equal_the_general_route(native, routes, column):
    for name, make in SCANS.items():
        inner = make(column)
        if column == "b" and (name == "diff" or name.startswith(("rank", "rolling"))):
            continue  # diff and rolling windows take numeric input only, rank Int and Float
        # Int keys of a narrow range ("k", "d") are numbered by their values, a Str key by its
        # dictionary codes where it has them, others by hashing.
        for keys in (["k"], ["d"], ["c"], ["s"], ["t"], ["k", "s", "b"], []):
            want = general_only(native, inner, keys)
            route, got = route_taken(native, inner, keys)
            same_values(got, want)
            assert route == ("general" if name == "shift65" else "scan"), (name, keys)


# Key layouts over 40 rows (the runs route takes at most ceil(40 / 2) - 1 = 19 runs): clustered,
# interleaved, exactly 20 runs, 19 runs, and a key that comes back in a later run.
KEY_LAYOUTS = {
    "clustered": ([i // 10 for i in range(40)], "runs"),
    "interleaved": ([i % 3 for i in range(40)], "general"),
    "twenty_runs": ([i // 2 for i in range(40)], "general"),
    "nineteen_runs": ([min(i // 2, 18) for i in range(40)], "runs"),
    "returning": ([0] * 10 + [1] * 10 + [0] * 10 + [2] * 10, "general"),
}


@pytest.mark.parametrize("layout", list(KEY_LAYOUTS))
@pytest.mark.parametrize("workers", [1, 3, 8])
def test_runs_route_equals_the_general_route(routes, layout, workers):
    keys, expected_route = KEY_LAYOUTS[layout]
    rows = len(keys)
    frame = DataFrame([
        Series.int("k", keys), Series.int("x", [None if i % 6 == 1 else (i * 7) % 13 for i in range(rows)]),
        Series.string("t", [WORDS[i % 3] for i in range(rows)]),
    ])
    set_workers(workers)
    ranking, rolling = col("x").rank(), col("x").rolling_mean(2)
    for inner in (ranking, col("x").median(), rolling, col("t").str_len(), lit("z"),
                  col("x").shift(1) + col("x")):
        want = general_only(frame, inner, ["k"])
        route, got = route_taken(frame, inner, ["k"])
        same_values(got, want, close=True)
        # A rank or a rolling mean that the runs route declines is a partition scan.
        scanned = expected_route == "general" and (inner is ranking or inner is rolling)
        assert route == ("scan" if scanned else expected_route), (layout, route)


@pytest.mark.parametrize("workers", [1, 3, 8])
def test_many_text_keys_scan_like_the_general_route(routes, workers):
    # Thousands of distinct strings, short and long, no dictionary form, nulls among them: every
    # partition has rows in every worker's range, and the ranges' partial states chain.
    rows = 20000
    keys = [None if i % 13 == 0 else ("k%d" % (i % 97) if i % 3 else "a longer key, number %05d" % ((i * 7919) % 3001))
            for i in range(rows)]
    frame = DataFrame([Series.string("k", keys),
                       Series.int("x", [None if i % 11 == 4 else (i * 37) % 1001 - 500 for i in range(rows)]),
                       Series.float("f", [math.nan if i % 29 == 7 else None if i % 17 == 0 else ((i * 29) % 61) / 4
                                          for i in range(rows)])])
    set_workers(workers)
    for inner in (col("x").cum_sum(), col("f").shift(1), col("x").diff(), col("f").cum_max(), col("x").cum_min(),
                  col("f").rank("ordinal", descending=True), col("x").rank("dense"), col("x").rolling_mean(3)):
        want = general_only(frame, inner, ["k"])
        route, got = route_taken(frame, inner, ["k"])
        assert route == "scan"
        same_values(got, want)


@pytest.mark.parametrize("longest", [15, 16])
@pytest.mark.parametrize("workers", [1, 4])
def test_short_text_keys_are_numbered_by_their_bytes(tmp_path, routes, workers, longest):
    # Keys of every length up to `longest` bytes, each beside the keys that differ from it in one
    # byte (a zero byte among them), so that a key losing or misplacing any byte of its string
    # merges two partitions; past 15 bytes the keys are numbered by their hashes instead. Read
    # from Parquet, the keys are views with no dictionary.
    pa = pytest.importorskip("pyarrow")
    pq = pytest.importorskip("pyarrow.parquet")
    pool = [""]
    for length in range(1, longest + 1):
        base = "a" * length
        pool.append(base)
        for position in range(length):
            pool += [base[:position] + other + base[position + 1:] for other in ("b", "\x00")]
    rows = 20000
    keys = [None if i % 13 == 0 else pool[(i * 7919) % len(pool)] for i in range(rows)]
    values = [None if i % 11 == 4 else (i * 37) % 1001 - 500 for i in range(rows)]
    path = str(tmp_path / "keys.parquet")
    pq.write_table(pa.table({"k": pa.array(keys, pa.string()), "x": pa.array(values, pa.int64()),
                             "z": pa.array([0] * rows, pa.int64())}), path, use_dictionary=False)
    frame = DataFrame.read_parquet(path)
    set_workers(workers)
    for inner in (col("x").cum_sum(), col("x").shift(1), col("x").rank("ordinal")):
        # A second, constant key makes the general route number the tuples by their key values.
        want = general_only(frame, inner, ["k", "z"])
        route, got = route_taken(frame, inner, ["k"])
        assert route == "scan"
        same_values(got, want)


def late_key(i, kind):
    # A few keys in every row range; others that first appear past the first range, each spanning
    # two ranges; a null key only past the first range; and (text) keys of every length to 15.
    if i % 4 == 0:
        return ("c%d" % (i % 7)) if kind == "str" else -(i % 7)
    if i % 4 == 1:
        return ("r%d" % (i // 5000)) if kind == "str" else 1000 + i // 5000
    if i % 4 == 2:
        return None if i > 10000 else (("n%d" % (i % 3)) if kind == "str" else 4096 + i % 3)
    return "x" * (i % 16) if kind == "str" else 500 - i % 16


@pytest.mark.parametrize("kind", ["str", "int"])
@pytest.mark.parametrize("workers", [1, 8])
def test_keys_first_met_past_the_first_range(routes, kind, workers):
    # Each row range numbers its own keys: a key the first range lacks takes one number, whichever
    # later ranges hold it, and a null key stays one partition wherever it first appears.
    rows = 30000
    keys = [late_key(i, kind) for i in range(rows)]
    frame = DataFrame([Series.string("k", keys) if kind == "str" else Series.int("k", keys),
                       Series.int("z", [0] * rows),
                       Series.int("x", [None if i % 11 == 4 else (i * 37) % 1001 - 500 for i in range(rows)])])
    set_workers(workers)
    for inner in (col("x").cum_sum(), col("x").shift(1), col("x").diff(), col("x").rank("ordinal")):
        # A second, constant key makes the general route number the tuples by their key values.
        want = general_only(frame, inner, ["k", "z"])
        route, got = route_taken(frame, inner, ["k"])
        assert route == "scan"
        same_values(got, want)


def scans_match_one_worker(frame, inners, workers):
    # Each expression over key "k" takes the scan route with `workers` workers and gives the
    # answers of one worker's single row range.
    set_workers(1)
    want = [over(frame, inner, ["k"]) for inner in inners]
    set_workers(workers)
    for inner, expected in zip(inners, want):
        route, got = route_taken(frame, inner, ["k"])
        assert route == "scan"
        same_values(got, expected)


@pytest.mark.parametrize("distinct,lead,rows", [(3000, 0, 160000), (20000, 0, 160000), (70000, 0, 160000),
                                                (20000, 8192, 160000), (5000, 8192, 640000)])
def test_short_text_keys_numbered_by_the_workers_together(routes, distinct, lead, rows):
    # Short text keys with no dictionary form, a null key among them, a new set of them first met
    # in each stretch of 80,000 rows: the row ranges number their keys in one table they share while
    # it holds them all, a larger one once a smaller runs out, and past those each range in a table
    # of its own; every count gives the answers of one worker's single range. With a lead, the first
    # rows repeat a few keys, so that they promise a small table which the later rows overrun. The
    # most rows cut each range into several pieces, which any worker may code, and the table runs
    # out within them.
    keys = [None if i % 17 == 5 else "s%d" % (i % 40) if i < lead else
            "s%d" % ((i * 7919) % distinct + (i // 80000) * distinct) for i in range(rows)]
    frame = DataFrame([Series.string("k", keys),
                       Series.int("x", [None if i % 23 == 1 else (i * 37) % 1001 - 500 for i in range(rows)]),
                       Series.float("f", [None if i % 19 == 0 else float((i * 13) % 11) for i in range(rows)])])
    inners = [col("x").cum_sum(), col("f").shift(1), col("x").diff(), col("f").rank("ordinal", descending=True),
              col("x").rolling_mean(3)]
    scans_match_one_worker(frame, inners, 4)


@pytest.mark.parametrize("kind", ["str", "int"])
def test_shifts_read_back_past_ranges_that_lack_a_key(routes, kind):
    # Two sets of keys take turns in stretches of 40,000 rows, each longer than a row range of eight
    # workers: a range's first row of a key takes its previous row from a range some ranges back,
    # past those that lack the key. Null keys and null values mix in.
    rows = 200000
    keys = [None if i % 13 == 7 else (i % 300) + 300 * ((i // 40000) % 2) for i in range(rows)]
    frame = DataFrame([Series.string("k", [None if key is None else "k%d" % key for key in keys]) if kind == "str"
                       else Series.int("k", keys),
                       Series.int("x", [None if i % 23 == 1 else (i * 37) % 1001 - 500 for i in range(rows)]),
                       Series.float("f", [None if i % 19 == 0 else float((i * 13) % 11) for i in range(rows)])])
    scans_match_one_worker(frame, [col("f").shift(1), col("x").shift(1), col("x").diff(), col("f").diff()], 8)


LARGE_FRAME_SCANS = [
    col("f").rank("ordinal", descending=True), col("f").rank(), col("x").rank("dense"),
    col("f").rank("min", descending=True), col("x").cum_sum(), col("b").shift(1), col("f").cum_max(),
    col("x").diff(), col("f").rolling_mean(10, min_samples=1), col("x").rolling_sum(70), col("x").rolling_mean(3),
]


@pytest.mark.parametrize("partitions", [3, 60000])
def test_scans_over_large_frames_equal_the_general_route(routes, partitions):
    # Enough rows for several row ranges, each building its own output blocks; three partitions of
    # 100,000 rows each rank alone, 60,000 small ones share their buckets, and every range places its
    # rows of each partition behind the earlier ranges' for a rolling window. Keys interleave, so no
    # runs. Under the sanitizers each partition count takes every other expression, so that each
    # expression runs there once at this size.
    rows = 300000
    frame = DataFrame([Series.int("k", [(i * 7919) % partitions for i in range(rows)]),
                       Series.float("f", [math.nan if i % 31 == 5 else None if i % 19 == 0 else float((i * 13) % 11)
                                          for i in range(rows)]),
                       Series.int("x", [None if i % 23 == 1 else (i * 37) % 1001 - 500 for i in range(rows)]),
                       Series.bool("b", [None if i % 29 == 3 else i % 3 == 0 for i in range(rows)])])
    set_workers(4)
    scans = LARGE_FRAME_SCANS[partitions % 2::2] if UNDER_SANITIZER else LARGE_FRAME_SCANS
    for inner in scans:
        want = general_only(frame, inner, ["k"])
        route, got = route_taken(frame, inner, ["k"])
        assert route == "scan"
        same_values(got, want)


def test_scans_over_more_ranges_than_workers():
    # A large input keyed by Int codes is cut into more row ranges than workers, the first ones
    # longer than the last, each folded and scanned by whichever worker claims it: the states chain across all of them, partitions first
    # met in a late range and the null key included, as over the single range of one worker. A
    # rank's passes run over the same ranges, each range's pairs behind the earlier ranges' in
    # every bucket, so that ties keep row order across them.
    rows = 800000
    frame = DataFrame([
        Series.int("k", [None if i % 13 == 7 else (i * 7919) % 60000 + (i // 300000) * 60000 for i in range(rows)]),
        Series.int("x", [None if i % 23 == 1 else (i * 37) % 1001 - 500 for i in range(rows)]),
        Series.float("f", [None if i % 19 == 0 else float((i * 13) % 11) for i in range(rows)]),
        Series.bool("b", [None if i % 29 == 3 else i % 3 == 0 for i in range(rows)])])
    inners = [col("x").cum_sum(), col("f").cum_max(), col("x").diff(), col("f").shift(1), col("b").shift(1),
              col("f").rank("ordinal", descending=True), col("x").rank()]
    try:
        scans_match_one_worker(frame, inners, 2)
    finally:
        set_workers(0)


BLOCK_SHAPES = [lambda i: 7, lambda i: 1000 + 3 * i, lambda i: -5 + i % 9, lambda i: 40000 + (i * 37) % 60000,
                lambda i: -(2**31) + (i * 7919) % 2**32, lambda i: (2**62 + i % 64 * 2**55) * (1 if i % 2 else -1),
                lambda i: None, lambda i: None if i % 5 == 2 else 2**40 - i]


@pytest.mark.parametrize("shapes,stored", [(BLOCK_SHAPES, False), ([BLOCK_SHAPES[index] for index in (0, 2, 3, 6)]
                                                                   + [lambda i: None if i % 7 == 3 else -300 + i % 600], True)],
                         ids=["every_width", "narrow_widths_stored"])
def test_running_scans_fold_blocks_of_every_width(routes, shapes, stored, tmp_path):
    # Each 2048-row block of the values has a shape of its own: one value throughout, a progression,
    # offsets of 8, 16 and 32 bits from a negative or positive base, full 64-bit values (whose sums
    # wrap), nulls only, and nulls among values. Over four row ranges each range's states are folded
    # from the blocks as stored and chained; the answers are one worker's and the general route's.
    # Ranges whose blocks all read in lanes of at most 16 bits are scanned from the values their
    # fold read, the others from their blocks again: the narrow shapes, stored in their encodings,
    # keep every range's values.
    rows = 400000
    frame = DataFrame([Series.int("k", [(i * 7919) % 5000 for i in range(rows)]),
                       Series.int("x", [shapes[(i // 2048) % len(shapes)](i % 2048) for i in range(rows)])])
    if stored:
        frame.write_native(str(tmp_path / "t.native"))
        frame = DataFrame.read_native(str(tmp_path / "t.native"))
    inners = [col("x").cum_sum(), col("x").cum_min(), col("x").cum_max()]
    scans_match_one_worker(frame, inners, 4)
    for inner in inners:
        assert over(frame, inner, ["k"]) == general_only(frame, inner, ["k"])


@pytest.mark.parametrize("step", [0, 1], ids=["sums_fit_32_bits", "sums_pass_32_bits"])
@pytest.mark.parametrize("sign", [1, -1])
def test_running_sums_at_the_32_bit_edge(routes, step, sign):
    # Every row holds the value whose sum over all the rows just stays within 32 bits, or one more,
    # whose sums in the large partition pass it; the other partition's three rows lie apart, so that
    # no run forms. Over four row ranges the running sums chain across them and end at the edge:
    # they must be exact either way.
    rows = 300000
    value = sign * ((2**31 - 1) // rows + step)
    keys = [1 if i in (100000, 200000, 250000) else 0 for i in range(rows)]
    frame = DataFrame([Series.int("k", keys), Series.int("x", [value] * rows)])
    running = [0, 0]
    want = []
    for key in keys:
        running[key] += value
        want.append(running[key])
    set_workers(4)
    route, got = route_taken(frame, col("x").cum_sum(), ["k"])
    assert route == "scan"
    assert got == want
    assert (abs(want[-1]) > 2**31 - 1) == (step == 1)


@pytest.mark.parametrize("kind", ["int", "float"])
def test_ranks_order_keys_that_differ_far_below_their_spread(routes, kind):
    # One far value per partition stretches the spread of its keys, so the rank route orders the
    # others, which differ only in their low bits and repeat, by their whole keys.
    rows, partitions = 40000, 400
    far = 1 << 62 if kind == "int" else 1e300
    near = [(i * 7) % 1000 for i in range(rows)]
    if kind == "int":
        values = [far if i % 97 == 0 else -far if i % 89 == 0 else 10**15 + near[i] for i in range(rows)]
        column = Series.int("v", values)
    else:
        values = [far if i % 97 == 0 else -far if i % 89 == 0 else 1.0 + near[i] * 2.0**-44 for i in range(rows)]
        column = Series.float("v", values)
    frame = DataFrame([Series.int("k", [(i * 7919) % partitions for i in range(rows)]), column])
    set_workers(4)
    for inner in (col("v").rank("ordinal", descending=True), col("v").rank("ordinal"), col("v").rank(),
                  col("v").rank("dense", descending=True), col("v").rank("min")):
        want = general_only(frame, inner, ["k"])
        route, got = route_taken(frame, inner, ["k"])
        assert route == "scan"
        same_values(got, want)


@pytest.mark.parametrize("workers", [1, 4])
def test_scans_over_a_filtered_input_then_a_filter(routes, workers):
    # A filter before the window leaves blocks shorter than the standard ones: the scans follow the
    # input's blocks, and the filter after the window reads them again, re-cut on the workers. The
    # answer must be the general route's over a frame of the kept rows alone; the rank-then-filter
    # keeps each partition's two largest values, with nulls in the key.
    rows = 120000
    columns = {"k": [None if i % 97 == 5 else (i * 7919) % 3001 for i in range(rows)],
               "f": [None if i % 13 == 0 else float((i * 31) % 1009) for i in range(rows)],
               "x": [None if i % 23 == 1 else (i * 37) % 1001 - 500 for i in range(rows)]}
    kept = [i for i in range(rows) if columns["f"][i] is not None]

    def frame(picked):
        return DataFrame([Series.int("k", [columns["k"][i] for i in picked]),
                          Series.float("f", [columns["f"][i] for i in picked]),
                          Series.int("x", [columns["x"][i] for i in picked])])

    filtered = frame(range(rows)).lazy().filter(col("f").is_not_null())
    reference = frame(kept).lazy()
    set_workers(workers)
    for inner, bound in ((col("f").rank("ordinal", descending=True), 2), (col("x").cum_sum(), -100),
                         (col("f").rolling_mean(4), 300)):
        def plan(source):
            return source.with_columns([inner.over("k").alias("v")]).filter(col("v") <= bound).select(["k", "f", "x", "v"])
        got = plan(filtered).collect().to_dict()
        previous = _tarvik._set_over_routes(0)
        try:
            want = plan(reference).collect().to_dict()
        finally:
            _tarvik._set_over_routes(previous)
        assert len(got["v"]) > 100
        same_values(got, want)


def test_runs_cut_through_blocks(routes):
    # Runs of 700 rows over blocks of 2048: most runs share whole leaves, some cross a boundary.
    rows = 5000
    frame = DataFrame([Series.int("k", [i // 700 for i in range(rows)]),
                       Series.float("f", [None if i % 97 == 3 else (i * 13) % 31 / 2 for i in range(rows)])])
    set_workers(4)
    for inner in (col("f").rank(), col("f").rolling_mean(5), col("f") - col("f").mean()):
        want = general_only(frame, inner, ["k"])
        route, got = route_taken(frame, inner, ["k"])
        assert route == "runs"
        same_values(got, want, close=True)


@pytest.mark.parametrize("workers", range(1, 9))
def test_aggregate_ranges_merge_one_value_per_partition(native, routes, workers):
    set_workers(workers)
    for name, column in (("sum", "x"), ("first", "t"), ("last", "d"), ("n_unique", "c"), ("mean", "f")):
        inner = agg_expr(name, column)
        want = general_only(native, inner, ["k", "s"])
        route, got = route_taken(native, inner, ["k", "s"])
        assert route == "aggregate"
        same_values(got, want, close=True)


def test_aggregate_route_reads_many_blocks(tmp_path, routes):
    """Stored keys and values of several blocks each, and a literal key as long as the input, read
    block by block on one and on six workers, against the general route."""
    path = tmp_path / "t"
    frame_of(make_columns(5000)).write_native(str(path))
    frame = DataFrame.read_native(str(path))
    for workers in (1, 6):
        set_workers(workers)
        for keys in (["k"], ["t", "k"], [lit("a literal key longer than a word"), "s"]):
            for name, column in (("sum", "x"), ("mean", "d"), ("first", "t"), ("n_unique", "c"), ("max", "f")):
                inner = agg_expr(name, column)
                route, got = route_taken(frame, inner, keys)
                assert route == "aggregate"
                same_values(got, general_only(frame, inner, keys), close=True)


def test_zero_rows(routes):
    empty = DataFrame([Series.int("k", []), Series.int("x", [])])
    for mask in (0, ROUTES_ALL):
        _tarvik._set_over_routes(mask)
        for inner in (col("x").sum(), col("x").cum_sum(), col("x").median(), lit(1)):
            assert empty.lazy().with_columns(inner.over("k").alias("v")).collect().to_dict() == {
                "k": [], "x": [], "v": []}
