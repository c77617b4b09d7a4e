"""Keyed group_by().agg() plans over in-memory frames against a plain Python group-by, with one and several
workers."""

import math
import random
import statistics
import struct
from fractions import Fraction

import pytest

from tarvik import DataFrame, Series, col, corr, effective_workers, lit, set_workers
from test_collect import EPOCH, make_frame

import datetime as dt

BLOCK = 2048
ROWS = 3 * BLOCK + 500


def random_columns(rows, seed):
    rng = random.Random(seed)

    def maybe(value, rate=0.1):
        return None if rng.random() < rate else value

    words = ["", "a", "ab", "abcdefgh", "abcdefghi", "a longer string past twelve bytes", "zz",
             "another long string of more than twelve bytes"]
    return {
        "i": [maybe(rng.randrange(-6, 6)) for _ in range(rows)],
        "f": [maybe(rng.choice([0.0, -0.0, float("nan"), 1.5, -2.25])) for _ in range(rows)],
        "s": [maybe(rng.choice(words)) for _ in range(rows)],
        "b": [maybe(rng.random() < 0.5) for _ in range(rows)],
        "d": [maybe(rng.randrange(19000, 19004)) for _ in range(rows)],
        "ts": [maybe(rng.randrange(0, 3) * 10**9) for _ in range(rows)],
        "t": [maybe(rng.randrange(0, 3) * 3600 * 10**9) for _ in range(rows)],
        "v": [maybe(rng.uniform(-100, 100), 0.15) for _ in range(rows)],
        "w": [maybe(float(rng.randrange(-50, 50)), 0.15) for _ in range(rows)],
        "n": [maybe(rng.randrange(-1000, 1000), 0.15) for _ in range(rows)],
    }


def frame_of(columns):
    base = make_frame({name: columns[name] for name in ("i", "f", "s", "b", "d", "ts", "t")})
    extra = [Series.float("v", columns["v"]), Series.float("w", columns["w"]), Series.int("n", columns["n"])]
    return DataFrame([base.column(name) for name in base.columns] + extra)


# --- The Python model ---------------------------------------------------------------------------------

def key_of(value):
    """Float keys group by bit pattern: 0.0 and -0.0 differ, NaNs of one pattern are one key."""
    if isinstance(value, float):
        return ("float", struct.pack("<d", value))
    return value


def total_order(values):
    return sorted(values, key=lambda x: (1, 0.0) if math.isnan(x) else (0, x))


def median(values):
    xs = total_order(values)
    n = len(xs)
    if n == 0:
        return None
    if n % 2 == 1:
        return xs[n // 2]
    return (xs[n // 2 - 1] + xs[n // 2]) * 0.5


def quantile(values, q):
    xs = total_order(values)
    n = len(xs)
    if n == 0:
        return None
    pos = q * (n - 1)
    lo, hi = math.floor(pos), math.ceil(pos)
    if lo == hi:
        return xs[lo]
    f = pos - lo
    if f == 0.5:
        return (xs[lo] + xs[hi]) * 0.5
    return xs[lo] + f * (xs[hi] - xs[lo])


def variance(values):
    if len(values) < 2:
        return None
    mean = sum(values) / len(values)
    return max(sum((x - mean) ** 2 for x in values) / (len(values) - 1), 0.0)


def correlation(pairs):
    n = len(pairs)
    if n == 0:
        return None
    sx = sum(x for x, _ in pairs)
    sy = sum(y for _, y in pairs)
    sxy = sum(x * y for x, y in pairs)
    sxx = sum(x * x for x, _ in pairs)
    syy = sum(y * y for _, y in pairs)
    numerator = sxy - sx * sy / n
    product = (syy - sy * sy / n) * (sxx - sx * sx / n)
    if product < 0:
        return float("nan")
    denominator = math.sqrt(product)
    if denominator == 0:
        return float("nan") if numerator == 0 else math.copysign(math.inf, numerator)
    return numerator / denominator


def present(values):
    return [x for x in values if x is not None]


AGGREGATES = [
    ("sum_n", lambda: col("n").sum(), lambda g: sum(present(g["n"]))),
    ("sum_v", lambda: col("v").sum(), lambda g: sum(present(g["v"]))),
    ("mean_v", lambda: col("v").mean(), lambda g: sum(present(g["v"])) / len(present(g["v"])) if present(g["v"]) else None),
    ("min_v", lambda: col("v").min(), lambda g: min([x for x in present(g["v"]) if not math.isnan(x)], default=None)),
    ("max_n", lambda: col("n").max(), lambda g: max(present(g["n"]), default=None)),
    ("min_s", lambda: col("s").min(), lambda g: min(present(g["s"]), key=lambda s: s.encode(), default=None)),
    ("max_s", lambda: col("s").max(), lambda g: max(present(g["s"]), key=lambda s: s.encode(), default=None)),
    ("count_f", lambda: col("f").count(), lambda g: len(present(g["f"]))),
    ("first_s", lambda: col("s").first(), lambda g: (present(g["s"]) or [None])[0]),
    ("last_b", lambda: col("b").last(), lambda g: (present(g["b"]) or [None])[-1]),
    ("first_d", lambda: col("d").first(), lambda g: (present(g["d"]) or [None])[0]),
    ("std_v", lambda: col("v").std(), lambda g: None if variance(present(g["v"])) is None else math.sqrt(variance(present(g["v"])))),
    ("var_n", lambda: col("n").var(), lambda g: variance(present(g["n"]))),
    ("median_w", lambda: col("w").median(), lambda g: median(present(g["w"]))),
    ("q_w", lambda: col("w").quantile(0.3), lambda g: quantile(present(g["w"]), 0.3)),
    ("nu_f", lambda: col("f").n_unique(), lambda g: len({key_of(x) for x in present(g["f"])})),
    ("nu_s", lambda: col("s").n_unique(), lambda g: len(set(present(g["s"])))),
    ("corr_vw", lambda: corr(col("v"), col("w")),
     lambda g: correlation([(x, y) for x, y in zip(g["v"], g["w"]) if x is not None and y is not None])),
]


def model_group_by(columns, keys, aggregates=None):
    """Rows grouped by their keys' values in first-appearance order, each group's columns handed to
    the aggregates' models."""
    key_columns = [[key_of(value) for value in columns[k]] for k in keys]
    index = {}
    members = []
    rows = len(next(iter(columns.values()), []))
    for row, key in enumerate(zip(*key_columns) if keys else [()] * rows):
        group = index.get(key)
        if group is None:
            group = index[key] = len(members)
            members.append([])
        members[group].append(row)
    out = []
    for group_rows in members:
        group = {name: [values[row] for row in group_rows] for name, values in columns.items()}
        out.append([columns[k][group_rows[0]] for k in keys] + [model(group) for _, _, model in aggregates or AGGREGATES])
    return out


def assert_matches_model(result, columns, keys, aggregates, workers, want=None):
    """Checks a group-by's columns against the model (or its rows `want`, when already computed), in
    first-appearance order on one worker."""
    assert list(result) == keys + [name for name, _, _ in aggregates]
    got = [list(row) for row in zip(*result.values())]
    if want is None:
        want = model_group_by(columns, keys, aggregates)
    if workers != 1:
        got.sort(key=lambda row: row_key(row, len(keys)))
        want.sort(key=lambda row: row_key(row, len(keys)))
    assert len(got) == len(want)
    names = keys + [n for n, _, _ in aggregates]
    for got_row, want_row in zip(got, want):
        # Equal rows without a zero are the same value for value; a zero's sign is checked below.
        if got_row == want_row and 0 not in got_row:
            continue
        for name, a, b in zip(names, got_row, want_row):
            assert same_value(a, b), (name, got_row[:len(keys)], a, b)


def same_value(a, b):
    if a is None or b is None:
        return a is b
    if isinstance(a, float) or isinstance(b, float):
        if math.isnan(a) or math.isnan(b):
            return math.isnan(a) and math.isnan(b)
        if a == 0 and b == 0:
            return math.copysign(1, a) == math.copysign(1, b)
        return math.isclose(a, b, rel_tol=1e-9, abs_tol=1e-9)
    return a == b


def row_key(row, key_count):
    return repr([key_of(v) for v in row[:key_count]])


@pytest.fixture(params=[1, 2, 8], ids=["workers=1", "workers=2", "workers=8"])
def workers(request):
    before = effective_workers()
    set_workers(request.param)
    yield request.param
    set_workers(0 if before == effective_workers() else before)


KEY_SETS = [["i"], ["f"], ["s"], ["b"], ["d"], ["ts", "t"], ["s", "i"], ["b", "f", "d"], ["s", "b", "s2"]]


@pytest.mark.parametrize("keys", KEY_SETS, ids=["+".join(k) for k in KEY_SETS])
def test_group_by_matches_the_model(workers, keys):
    columns = random_columns(ROWS, seed=len(keys) * 31 + len(keys[0]))
    frame = frame_of(columns)
    plan = frame.lazy()
    if "s2" in keys:
        # A computed text key: its strings live only in each batch's own buffers.
        plan = plan.with_columns([col("s").str_extract("(.*past.*)").alias("s2")])
        columns["s2"] = [s if s is not None and "past" in s else None for s in columns["s"]]
    result = plan.group_by(keys).agg([make().alias(name) for name, make, _ in AGGREGATES]).collect().to_dict()
    assert_matches_model(result, columns, keys, AGGREGATES, workers)


def test_std_of_large_values_spread_over_workers(workers):
    values = [5.0] * (3 * BLOCK)
    keys = [0] * (3 * BLOCK)
    for i in range(3):
        keys[i * BLOCK + 11] = 1
        values[i * BLOCK + 11] = 1e9 + 1 + i
    frame = DataFrame([Series.int("k", keys), Series.float("v", values)])
    result = frame.lazy().group_by("k").agg([col("v").std().alias("s")]).collect().to_dict()
    by_key = dict(zip(result["k"], result["s"]))
    assert by_key == {0: 0.0, 1: 1.0}


def test_text_results_outlive_the_batches(workers):
    # Keys and text aggregates made per batch by str_extract, longer than 12 bytes: the sink keeps the
    # buffers their views point into until the result is built.
    texts = [f"a generated string number {i % 13:02d} past twelve bytes" for i in range(2 * BLOCK + 77)]
    frame = DataFrame([Series.string("s", texts), Series.int("i", list(range(len(texts))))])
    extracted = col("s").str_extract("generated (.*)")
    result = (frame.lazy().group_by(extracted.alias("k"))
              .agg([extracted.min().alias("lo"), extracted.max().alias("hi"), extracted.first().alias("f"),
                    extracted.last().alias("l"), col("i").count().alias("c")])
              .collect().to_dict())
    assert sorted(result["k"]) == sorted({t[len("a generated "):] for t in texts})
    for k, lo, hi, first, last in zip(result["k"], result["lo"], result["hi"], result["f"], result["l"]):
        assert lo == hi == first == last == k
    assert sum(result["c"]) == len(texts)


def test_empty_and_all_filtered_inputs_give_empty_columns(workers):
    frame = DataFrame([Series.int("k", [1, 2, 3]), Series.float("v", [1.0, 2.0, 3.0])])
    result = frame.lazy().filter(col("k") > 10).group_by("k").agg([col("v").mean(), col("v").count().alias("c")])
    assert result.collect().to_dict() == {"k": [], "v": [], "c": []}
    grouped_then_filtered = (frame.lazy().group_by("k").agg([col("v").sum()]).filter(col("v") > 1.5)
                             .collect().to_dict())
    assert sorted(zip(grouped_then_filtered["k"], grouped_then_filtered["v"])) == [(2, 2.0), (3, 3.0)]


# --- Sink choice and the fused top-k ------------------------------------------------------------------

from tarvik import _tarvik  # noqa: E402

ROADS = ["sorted", "vec_partitioned", "partitioned", "vec_compact", "hash"]


def road_taken(run):
    before = _tarvik._group_roads()
    result = run()
    after = _tarvik._group_roads()
    return result, [ROADS[i] for i in range(len(ROADS)) if after[i] != before[i]]


def sums_by_key(keys, values):
    out = {}
    for k, v in zip(keys, values):
        out.setdefault(k, []).append(v)
    return out


@pytest.mark.parametrize("aggs,road", [
    ([col("v").sum().alias("a"), col("v").count().alias("c")], "sorted"),
    ([col("v").sum().alias("a"), col("v").var().alias("c")], "vec_compact"),
    ([col("v").sum().alias("a"), col("v").median().alias("c")], "vec_compact"),
    ([col("v").sum().alias("a"), col("v").n_unique().alias("c")], "hash"),
], ids=["sum+count", "sum+var", "sum+median", "sum+n_unique"])
def test_a_sorted_key_takes_the_sorted_road_unless_an_aggregate_forbids(workers, aggs, road):
    keys = [i // 7 for i in range(3 * BLOCK)]
    values = [float(i % 11) for i in range(3 * BLOCK)]
    frame = DataFrame([Series.int("k", keys), Series.float("v", values)])
    result, roads = road_taken(lambda: frame.lazy().group_by("k").agg(aggs).collect().to_dict())
    assert roads == [road]
    groups = sums_by_key(keys, values)
    assert sorted(zip(result["k"], result["a"])) == sorted((k, sum(vs)) for k, vs in groups.items())


# (rows, distinct texts, road): few groups fold into the compact tables, many into the partitions.
RESIDENT_TEXT_CASES = [(20_000, 300, "vec_compact"), (60_000, 30_000, "vec_partitioned")]


@pytest.mark.parametrize("rows,distinct,road", RESIDENT_TEXT_CASES, ids=["few_groups", "many_groups"])
@pytest.mark.parametrize("null_text", [False, True], ids=["no_null", "a_null"])
def test_grouping_a_frame_by_its_long_text_again_and_again_keeps_its_answer(workers, rows, distinct, road,
                                                                           null_text):
    # The text repeats three times: from the second query on it may be grouped by codes, and from the
    # third a lone text key's distinct strings, known once interned, send many groups to the compact
    # road (a column with a null is never interned).
    rng = random.Random(rows + distinct)
    texts = [f"a comment of forty bytes or so, number {n:06d}" for n in range(distinct)]
    t = [texts[rng.randrange(distinct)] for _ in range(rows)]
    if null_text:
        t[rows // 2] = None
    n = [rng.randrange(-50, 50) for _ in range(rows)]
    k = [rng.randrange(3) for _ in range(rows)]
    frame = DataFrame([Series.string("t", t), Series.int("n", n), Series.int("k", k)]).lazy()
    aggs = [col("n").sum().alias("total"), col("n").max().alias("top"), col("n").count().alias("rows")]
    for keys in (["t"], ["k", "t"]):
        model = {}
        for row in zip(*([k] if keys == ["k", "t"] else []), t, n):
            key, value = row[:-1], row[-1]
            total, top, count = model.get(key, (0, value, 0))
            model[key] = (total + value, max(top, value), count + 1)
        expected = sorted((repr(key), *agg) for key, agg in model.items())
        for query in range(3):
            result, roads = road_taken(lambda: frame.group_by(keys).agg(aggs).collect().to_dict())
            assert roads == ["vec_compact" if query == 2 and keys == ["t"] and not null_text else road]
            got = sorted((repr(tuple(result[name][i] for name in keys)), result["total"][i], result["top"][i],
                          result["rows"][i]) for i in range(len(result["total"])))
            assert got == expected


@pytest.mark.parametrize("distinct", [20_000, 1_000])
def test_a_table_read_from_a_file_groups_by_its_stored_text_on_the_compact_road(workers, tmp_path, distinct):
    # The file's text column codes into one dictionary, whose entries tell the group-by how many
    # groups to expect. With 20,000 of them, few rows each, one table on one worker takes them all;
    # with 1,000, the workers share the rows, and their tables, keyed by the same codes, merge.
    from tarvik import scan_native
    rng = random.Random(3)
    texts = [f"a stored comment of forty bytes or so, number {n:06d}" for n in range(distinct)] + [None]
    t = [texts[rng.randrange(len(texts))] for _ in range(50_000)]
    n = [rng.randrange(-50, 50) for _ in range(len(t))]
    DataFrame([Series.string("t", t), Series.int("n", n)]).write_native(str(tmp_path / "t"))
    table = scan_native(str(tmp_path / "t")).collect().lazy()
    values = {}
    for key, value in zip(t, n):
        values.setdefault(key, []).append(value)
    model = {"total": sum, "rows": len, "top": max, "mid": statistics.median}
    # A median keeps its rows' values, which merge otherwise than the other states.
    for aggs in ([col("n").sum().alias("total"), col("n").count().alias("rows"), col("n").max().alias("top")],
                 [col("n").median().alias("mid")]):
        result, roads = road_taken(lambda: table.group_by("t").agg(aggs).collect().to_dict())
        assert roads == ["vec_compact"]
        names = [name for name in result if name != "t"]
        got = sorted(zip(result["t"], *(result[name] for name in names)), key=repr)
        assert got == sorted(((k, *(model[name](v) for name in names)) for k, v in values.items()), key=repr)


@pytest.mark.parametrize("length,sort_runs", [(10, False), (300, True)])
def test_a_short_sorted_slice_after_a_group_by_is_cut_from_the_groups(workers, length, sort_runs):
    columns = random_columns(ROWS, seed=7)
    frame = frame_of(columns)
    plan = (frame.lazy().group_by(["n"]).agg([col("v").sum().alias("sv"), col("i").count().alias("c")])
            .sort(["sv", "n"], descending=[True, False]).slice(0, length))
    sort_before = _tarvik._sort_roads()
    got = plan.collect().to_dict()
    sort_after = _tarvik._sort_roads()
    assert (sort_after[0] != sort_before[0] or sort_after[1] != sort_before[1]) == sort_runs
    model = {}
    for n, v, i in zip(columns["n"], columns["v"], columns["i"]):
        sv, c = model.get(n, (0.0, 0))
        model[n] = (sv + (v or 0.0), c + (i is not None))
    # Descending with nulls last (a null key's group sorts by its own sum like any other).
    ordered = sorted(model.items(), key=lambda item: (-item[1][0], item[0] is None, item[0] or 0))[:length]
    assert got["n"] == [n for n, _ in ordered]
    assert all(math.isclose(a, b[0], rel_tol=1e-9, abs_tol=1e-9) for a, (_, b) in zip(got["sv"], ordered))
    assert got["c"] == [c for _, (_, c) in ordered]


def test_stored_dictionary_text_keys_and_time_buckets_match_the_model(workers, tmp_path):
    from tarvik import scan_native
    rows = BLOCK + 300
    columns = random_columns(rows, seed=5)
    frame_of(columns).write_native(str(tmp_path / "t"))
    # Stored text comes back dictionary-coded; short and long words share one dictionary.
    stored = scan_native(str(tmp_path / "t"))
    result = stored.group_by(["s", "i"]).agg([col("v").sum().alias("sv"), col("s").count().alias("c")]).collect()
    model = {}
    for s, i, v in zip(columns["s"], columns["i"], columns["v"]):
        sv, c = model.get((s, i), (0.0, 0))
        model[(s, i)] = (sv + (v or 0.0), c + (s is not None))
    got = result.to_dict()
    assert len(got["s"]) == len(model)
    for s, i, sv, c in zip(got["s"], got["i"], got["sv"], got["c"]):
        assert math.isclose(sv, model[(s, i)][0], abs_tol=1e-9) and c == model[(s, i)][1]
    # Hour buckets of timestamps (nulls one bucket), a computed key.
    stamps = [None if i % 17 == 0 else dt.datetime(2024, 1, 1) + dt.timedelta(minutes=7 * i) for i in range(rows)]
    values = [i % 5 for i in range(rows)]
    frame = DataFrame([Series.timestamp("ts", stamps), Series.int("v", values)])
    got = frame.lazy().group_by_bar("ts", "1h").agg([col("v").sum().alias("s")]).collect().to_dict()
    buckets = {}
    for stamp, value in zip(stamps, values):
        # Temporal values come back as their stored integers (nanoseconds).
        hour = 3600 * 10**9
        key = None if stamp is None else int((stamp - dt.datetime(1970, 1, 1)).total_seconds()) * 10**9 // hour * hour
        buckets[key] = buckets.get(key, 0) + value
    assert dict(zip(got["ts"], got["s"])) == buckets


def test_packed_integer_blocks_fold_into_the_hash_sink(workers):
    # Blocks the encoder stores as frames of reference: narrow offsets from a large base, one value
    # under a mask of nulls, offsets over the whole 64-bit range, then a short last block. A distinct
    # count keeps the query on the hash sink.
    rng = random.Random(5)
    values = ([10**12 + rng.randrange(300) for _ in range(BLOCK)]
              + [None if i % 10 == 0 else -7 for i in range(BLOCK)]
              + [rng.choice([-2**63, 2**62, -5, 2**63 - 1]) // 3 for _ in range(BLOCK)]
              + [None if i % 4 == 0 else rng.randrange(-40, 40) for i in range(500)])
    keys = [i % 7 for i in range(len(values))]
    frame = DataFrame([Series.int("k", keys), Series.int("x", values)])
    x = col("x")
    aggs = [x.sum().alias("sum"), x.min().alias("min"), x.max().alias("max"), x.first().alias("first"),
            x.last().alias("last"), x.count().alias("count"), x.median().alias("median"),
            x.n_unique().alias("distinct")]
    result, roads = road_taken(lambda: frame.lazy().group_by("k").agg(aggs).collect().to_dict())
    assert roads == ["hash"]
    groups = {}
    for k, v in zip(keys, values):
        groups.setdefault(k, []).append(v)
    for row, k in enumerate(result["k"]):
        present_values = [v for v in groups[k] if v is not None]
        assert result["sum"][row] == (sum(present_values) + 2**63) % 2**64 - 2**63  # the sum wraps
        assert result["min"][row] == min(present_values) and result["max"][row] == max(present_values)
        assert result["first"][row] == present_values[0] and result["last"][row] == present_values[-1]
        assert result["count"][row] == len(present_values)
    assert sorted(result["k"]) == sorted(groups)


@pytest.mark.parametrize("workers", [1], indirect=True, ids=["workers=1"])
def test_a_wide_table_of_many_groups_keeps_every_row(workers):
    # Nine aggregates make rows of 120 bytes, so the 45,000 groups of one worker fill about 83 pages
    # of 64 KiB: the first ones single blocks, the rest carved from large arrays of 64 pages each, two
    # of them. Every key comes twice, in two shuffled orders, so the second visit finds rows on every
    # kind of page. A distinct count keeps the query on the hash sink.
    rng = random.Random(29)
    groups = 45_000
    first_pass = list(range(groups))
    second_pass = list(range(groups))
    rng.shuffle(first_pass)
    rng.shuffle(second_pass)
    keys = [k * 7919 - 10**9 for k in first_pass + second_pass]
    values = [rng.randrange(-1000, 1000) for _ in keys]
    frame = DataFrame([Series.int("k", keys), Series.int("x", values)])
    x = col("x")
    aggs = [x.sum().alias("sum"), x.min().alias("min"), x.max().alias("max"), x.first().alias("first"),
            x.last().alias("last"), x.count().alias("count"), x.mean().alias("mean"), x.std().alias("std"),
            x.median().alias("median"), x.n_unique().alias("distinct")]
    result, roads = road_taken(lambda: frame.lazy().group_by("k").agg(aggs).collect().to_dict())
    assert roads == ["hash"]
    seen = sums_by_key(keys, values)
    assert sorted(result["k"]) == sorted(seen)
    for row, k in enumerate(result["k"]):
        a, b = seen[k]
        assert (result["sum"][row], result["min"][row], result["max"][row]) == (a + b, min(a, b), max(a, b))
        assert (result["first"][row], result["last"][row], result["count"][row]) == (a, b, 2)
        assert result["mean"][row] == result["median"][row] == (a + b) / 2
        assert result["std"][row] == pytest.approx(abs(a - b) / math.sqrt(2))


# --- Spread and order statistics at the edges of the float range ----------------------------------------

EDGE_GROUPS = [
    [1.0, 2.0, math.inf],
    [1.0, math.nan],
    [-math.inf, 1.0, 3.0],
    [None, math.nan, 4.0, None],
    [1e308, 1e308],
    [1e308, 1.7e308, None],
    [-1.7e308, 1.7e308],
    [5.0, 5.0],
    [1e12 + 3 * k for k in range(5)] + [None],
    [2.5],
]


def exact_spread(values):
    """The sample variance, exact (statistics works in fractions); NaN when a value is not finite."""
    xs = present(values)
    if len(xs) < 2:
        return None
    if not all(math.isfinite(x) for x in xs):
        return math.nan
    return statistics.variance(xs)


def exact_order_statistic(values, q):
    """The quantile at q between the two ranks around q * (n - 1), interpolated in fractions."""
    xs = total_order(present(values))
    if not xs:
        return None
    pos = Fraction(q) * (len(xs) - 1)
    lo, hi = math.floor(pos), math.ceil(pos)
    a, b = xs[lo], xs[hi]
    if lo == hi or a == b:
        return a
    if math.isfinite(a) and math.isfinite(b):
        return float(Fraction(a) + (Fraction(b) - Fraction(a)) * (pos - lo))
    return a + (b - a) * float(pos - lo)  # the IEEE answer where an infinity or a NaN takes part


def edge_frame(groups, order):
    keys, values = [], []
    for key in order:
        keys += [key] * len(groups[key])
        values += groups[key]
    return DataFrame([Series.int("k", keys), Series.float("x", values)]), keys


def close_or_nan(a, b):
    if b is OVERFLOWS:
        return True
    if a is None or b is None:
        return a is b
    if math.isnan(a) or math.isnan(b):
        return math.isnan(a) and math.isnan(b)
    return math.isclose(a, b, rel_tol=1e-12, abs_tol=0.0)


SPREAD_AGGS = {"var": lambda: col("x").var(), "std": lambda: col("x").std(),
               "median": lambda: col("x").median(), "q3": lambda: col("x").quantile(0.3)}


OVERFLOWS = object()  # a variance past the float range, which the routes need not agree on


def edge_model(name, values):
    if name in ("var", "std"):
        if any(x is not None and math.isfinite(x) and abs(x) > 1e300 for x in values):
            return OVERFLOWS if len(present(values)) > 1 and len(set(present(values))) > 1 else 0.0
        var = exact_spread(values)
        return var if name == "var" or var is None else math.sqrt(var)
    return exact_order_statistic(values, 0.5 if name == "median" else 0.3)


@pytest.mark.parametrize("names", [["var", "std"], ["var", "std", "median", "q3"]], ids=["moments", "with-lists"])
def test_spread_and_order_statistics_at_the_edges_on_every_route(workers, names):
    order = list(range(len(EDGE_GROUPS)))
    shuffled = order[::-1]
    random.Random(5).shuffle(shuffled)
    for arrangement in (order, shuffled):  # sorted keys take the sorted road while no list aggregate forbids
        frame, keys = edge_frame(EDGE_GROUPS, arrangement)
        aggs = [SPREAD_AGGS[name]().alias(name) for name in names]
        result, roads = road_taken(lambda: frame.lazy().group_by("k").agg(aggs).collect().to_dict())
        assert roads, arrangement
        over = frame.lazy().select([SPREAD_AGGS[name]().over(["k"]).alias(name) for name in names]).collect().to_dict()
        for row, key in enumerate(result["k"]):
            for name in names:
                want = edge_model(name, EDGE_GROUPS[key])
                assert close_or_nan(result[name][row], want), (roads, key, name, result[name][row], want)
        for row, key in enumerate(keys):
            for name in names:
                assert close_or_nan(over[name][row], edge_model(name, EDGE_GROUPS[key])), ("over", key, name)
    # Without keys: the global aggregate, and the whole-column kernel of an aggregate inside an expression.
    for values in EDGE_GROUPS:
        single = DataFrame([Series.float("x", values)]).lazy()
        got = single.select([SPREAD_AGGS[name]().alias(name) for name in names]).collect().to_dict()
        nested = single.select([(SPREAD_AGGS[name]() + lit(0.0)).alias(name) for name in names]).collect().to_dict()
        for name in names:
            want = edge_model(name, values)
            assert close_or_nan(got[name][0], want), ("global", values, name, got[name][0], want)
            assert close_or_nan(nested[name][0], want), ("nested", values, name, nested[name][0], want)
