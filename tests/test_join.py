"""Lazy joins and as-of joins over frames and file scans against a plain-Python model, on one worker and on
four: inner, left, semi and anti joins on one and two keys with nulls and duplicates on both sides and
colliding names, as-of joins of every strategy with tolerances and by-keys, joins as inputs of filters,
slices and unions, and the right input run before the left."""

import bisect
import datetime as dt
import math
import random
from collections import defaultdict

import pytest

from tarvik import ComputeError, DataFrame, Series, TarvikError, _tarvik, col, concat, scan_csv, scan_native

KINDS = ["inner", "left", "semi", "anti"]
LONG = "a key text longer than twelve bytes"


def frame(columns):
    """A frame of Int and Str columns, the kind taken from the first non-null value."""
    series = []
    for name, values in columns.items():
        sample = next((v for v in values if v is not None), 0)
        series.append(Series.string(name, values) if isinstance(sample, str) else Series.int(name, values))
    return DataFrame(series)


def join_inputs(left_rows, right_rows, key_range, seed):
    rng = random.Random(seed)

    def maybe(value):
        return None if rng.random() < 0.1 else value

    def side(rows, extra):
        columns = {"k": [maybe(rng.randrange(key_range)) for _ in range(rows)],
                   "s": [maybe(f"{rng.choice(['x', LONG])}{rng.randrange(key_range // 2 + 1)}") for _ in range(rows)],
                   "a": [maybe(rng.randrange(-50, 50)) for _ in range(rows)]}
        if extra:
            columns["z"] = [maybe(rng.choice(["p", "q", LONG + "!"])) for _ in range(rows)]
        return columns

    return side(left_rows, False), side(right_rows, True)


def rows_of(columns):
    return list(zip(*columns.values()))


def right_output_names(left, right, dropped):
    return [n + "_right" if n in left else n for n in right if n not in dropped]


def join_model(left, right, on, kind):
    """The names and rows of the join; keys with a null never match."""
    left_keys = [list(left).index(l) for l, _ in on]
    right_names = list(right)
    right_keys = [right_names.index(r) for _, r in on]
    matches = defaultdict(list)
    for row in rows_of(right):
        key = tuple(row[i] for i in right_keys)
        if None not in key:
            matches[key].append(tuple(v for i, v in enumerate(row) if i not in right_keys))
    names = list(left)
    if kind in ("inner", "left"):
        names += right_output_names(left, right, {r for _, r in on})
    out = []
    width = len(right) - len(on)
    for row in rows_of(left):
        key = tuple(row[i] for i in left_keys)
        found = matches.get(key, []) if None not in key else []
        if kind in ("inner", "left"):
            out += [row + tail for tail in found]
            if kind == "left" and not found:
                out.append(row + (None,) * width)
        elif (kind == "semi") == bool(found):
            out.append(row)
    return names, out


def sortable(rows):
    return sorted(rows, key=lambda row: [(v is not None, v if v is not None else 0) for v in row])


def check(result, names, rows):
    got = result.to_dict()
    assert list(got) == names
    assert sortable(rows_of(got)) == sortable(rows)


def lazy_join(left, right, on, kind):
    return getattr(frame(left).lazy(), f"{kind}_join")(frame(right).lazy(), on)


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("on", [[("k", "k")], [("k", "k"), ("s", "s")], [("s", "s")]], ids=["k", "k+s", "s"])
@pytest.mark.parametrize("sizes", [(40, 25, 6), (6000, 5000, 2500)], ids=["small", "large"])
def test_join_kinds_match_the_model(workers, kind, on, sizes):
    left, right = join_inputs(*sizes, seed=sizes[0] + len(on))
    check(lazy_join(left, right, on, kind).collect(), *join_model(left, right, on, kind))


def test_join_keys_of_other_names_and_empty_sides(workers):
    left, right = join_inputs(30, 30, 5, seed=7)
    right = {"rk": right["k"], **{n: v for n, v in right.items() if n != "k"}}
    for kind in KINDS:
        check(lazy_join(left, right, [("k", "rk")], kind).collect(), *join_model(left, right, [("k", "rk")], kind))
        empty = {n: [] for n in right}
        got = getattr(frame(left).lazy(), f"{kind}_join")(frame(right).head(0).lazy(), [("k", "rk")]).collect()
        names, rows = join_model(left, empty, [("k", "rk")], kind)
        assert list(got.to_dict()) == names and len(rows_of(got.to_dict())) == len(rows)


def test_joins_under_filters_slices_and_unions(workers):
    left, right = join_inputs(300, 200, 40, seed=11)
    names, rows = join_model(left, right, [("k", "k")], "inner")
    a = names.index("a")
    inner = lazy_join(left, right, [("k", "k")], "inner")
    check(inner.filter(col("a") > 0).collect(), names, [r for r in rows if r[a] is not None and r[a] > 0])
    check(concat([inner, inner.filter(col("a") > 0)]).collect(), names,
          rows + [r for r in rows if r[a] is not None and r[a] > 0])
    # The join's columns renamed and reordered come back as they are; a computed one beside them is evaluated.
    z = names.index("z")
    check(inner.select([col("z"), col("k").alias("key")]).collect(), ["z", "key"], [(r[z], r[0]) for r in rows])
    check(inner.select([col("k"), (col("a") + 1).alias("a1")]).collect(), ["k", "a1"],
          [(r[0], None if r[a] is None else r[a] + 1) for r in rows])
    # A slice above the join bounds the rows the join produces: whatever rows it keeps are join rows.
    head = rows_of(inner.slice(3, 10).collect().to_dict())
    assert len(head) == 10 and all(r in rows for r in head)
    grouped = inner.group_by("k").agg(col("a").sum().alias("total")).collect().to_dict()
    totals = defaultdict(int)
    for r in rows:
        totals[r[0]] += r[a] or 0
    assert dict(zip(grouped["k"], grouped["total"])) == totals
    # A join whose inputs are joins.
    narrow = inner.select([col("k"), col("s"), col("z")])
    nested = lazy_join(left, right, [("k", "k")], "semi").left_join(narrow, [("k", "k"), ("s", "s")]).collect()
    semi_names, semi_rows = join_model(left, right, [("k", "k")], "semi")
    inner_columns = {n: [r[names.index(n)] for r in rows] for n in ("k", "s", "z")}
    check(nested, *join_model(dict(zip(semi_names, zip(*semi_rows))), inner_columns, [("k", "k"), ("s", "s")],
                              "left"))


def columns_of(names, rows):
    return {name: [row[i] for row in rows] for i, name in enumerate(names)}


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("sizes", [(3000, 2000, 700), (40_000, 30_000, 20_000)], ids=["small", "large"])
def test_text_of_a_join_chain_reaches_its_last_join(workers, kind, sizes):
    """Text columns of the inner joins below the last one come out of the chain as they went in: on
    either side, through a selection that renames one and repeats another, and as a later join's key."""
    left, right = join_inputs(*sizes, seed=sizes[2])
    rng = random.Random(3)
    third = {"a": list(range(-50, 50)), "t": [None if i % 7 == 0 else f"{LONG} {i % 30}" for i in range(100)]}
    fourth = {"z": ["p", LONG + "!", "q", "p"], "w": ["pp", LONG + " w", None, "p2"]}
    third["a"] = [a for a in third["a"] if rng.random() < 0.8] or [0]
    third["t"] = third["t"][:len(third["a"])]
    first = lazy_join(left, right, [("k", "k")], "inner")
    second = first.inner_join(frame(third).lazy(), [("a", "a")])
    chain = second.select([col("z").alias("zz"), col("s_right"), col("s_right").alias("s2"), col("t"), col("k")])
    got = getattr(chain, f"{kind}_join")(frame(fourth).lazy(), [("zz", "z")]).collect()

    names, rows = join_model(left, right, [("k", "k")], "inner")
    names, rows = join_model(columns_of(names, rows), third, [("a", "a")], "inner")
    picked = [names.index(n) for n in ("z", "s_right", "s_right", "t", "k")]
    selected = [tuple(row[i] for i in picked) for row in rows]
    check(got, *join_model(columns_of(["zz", "s_right", "s2", "t", "k"], selected), fourth, [("zz", "z")], kind))


@pytest.mark.parametrize("sizes", [(300, 200, 40), (20_000, 15_000, 6_000)], ids=["small", "large"])
def test_a_sort_over_joins_reads_only_what_is_read_above_it(workers, sizes):
    """A sort over a join chain carries only the columns the nodes above it read, and every one of them
    keeps its name, values and order: right columns suffixed beside left ones nobody reads, a column
    a With replaces, the columns a Filter or a group reads. The same queries over the join's output
    collected first are the reference, row for row."""
    left, right = join_inputs(*sizes, seed=sizes[0])
    third = frame({"a_right": list(range(-50, 50)), "t": [f"{LONG} {i % 13}" for i in range(100)],
                   "z": [f"z{i % 7}" for i in range(100)]}).lazy()
    chain = lazy_join(left, right, [("k", "k")], "inner").inner_join(third, [("a_right", "a_right")])
    resident = chain.collect().lazy()
    queries = [
        lambda f: f.sort(["s_right", "a"]).select(["s_right", "t"]),
        lambda f: f.sort(["z_right", "s"]).select(["z_right", "a"]),
        lambda f: f.sort("z").with_columns([(col("a") * 2).alias("a"), col("t").alias("u")]).select(["u", "a", "z"]),
        lambda f: f.filter(col("a") > 0).sort(["s", "z"]).select([col("k").alias("key"), col("s")]),
        lambda f: f.sort(["t", "a"]).slice(2, 50).select(["t", "a"]),
        lambda f: f.sort("t").group_by("t").agg(col("a").sum().alias("total")),
        lambda f: f.sort("k").select([(col("k") + 1).alias("k1")]),
    ]
    for query in queries:
        assert query(chain).collect().to_dict() == query(resident).collect().to_dict()


@pytest.mark.parametrize("sizes", [(300, 200, 40), (20_000, 15_000, 6_000)], ids=["small", "large"])
def test_a_sort_over_a_chain_orders_the_text_it_carries(workers, sizes):
    """A sort opening the plan over a join chain reads the text the chain carries from the rows it names:
    a lone text key with nulls, repeated values that keep the join's order, descending, the key kept
    twice under two names, carried text sorted by another key or beside a second key, and a sort
    that passes its key on to a group. The same queries over the chain collected first are the
    reference, row for row."""
    left, right = join_inputs(*sizes, seed=sizes[1])
    third = frame({"a": list(range(-50, 50)), "t": [None if i % 9 == 0 else f"{LONG} {i % 11}" for i in range(100)]})
    chain = (lazy_join(left, right, [("k", "k")], "inner").inner_join(third.lazy(), [("a", "a")])
             .inner_join(frame({"k": list(range(-5, 800))}).lazy(), [("k", "k")]))
    resident = chain.collect().lazy()
    queries = [
        lambda f: f.sort("s_right").select(["s_right", "a"]),
        lambda f: f.sort("t", descending=True).select(["t", "k", "s"]),
        lambda f: f.sort("s_right").select([col("s_right"), col("s_right").alias("again"), col("z")]),
        lambda f: f.sort("a").select(["t", "s_right", "a"]),
        lambda f: f.sort(["t", "a"]).select(["t", "a", "z"]),
        lambda f: f.sort("z").group_by("z").agg(col("a").sum().alias("total")),
    ]
    for query in queries:
        assert query(chain).collect().to_dict() == query(resident).collect().to_dict()


def test_joins_of_file_scans(tmp_path, workers):
    pq = pytest.importorskip("pyarrow.parquet")
    pa = pytest.importorskip("pyarrow")
    from tarvik import scan_parquet
    left, right = join_inputs(3000, 2500, 700, seed=5)
    frame(left).write_csv(str(tmp_path / "left.csv"))
    frame(right).write_native(str(tmp_path / "right"))
    pq.write_table(pa.table(right), tmp_path / "right.parquet", row_group_size=1000)
    csv = scan_csv(str(tmp_path / "left.csv"))
    for right_input in (scan_native(str(tmp_path / "right")), scan_parquet(str(tmp_path / "right.parquet")),
                        frame(right).lazy()):
        for kind in ("inner", "anti"):
            got = getattr(csv, f"{kind}_join")(right_input, [("k", "k"), ("s", "s")]).collect()
            check(got, *join_model(left, right, [("k", "k"), ("s", "s")], kind))


def test_the_right_input_runs_before_the_left(tmp_path):
    # Both inputs fail when they run, each with its own error; the error is the first input's to run.
    left_path, right_path = tmp_path / "left.csv", tmp_path / "right.csv"
    left_path.write_text("k,v\n1,2\n")
    right_path.write_text("k,w\n1,2\n")
    left, right = scan_csv(str(left_path)), scan_csv(str(right_path))
    left_path.write_text("k,v\nnot a number,2\n")
    right_path.unlink()
    builds = (lambda l, r: l.inner_join(r, [("k", "k")]), lambda l, r: l.join_asof(r, ("k", "k")),
              lambda l, r: l.left_join(r, [("k", "k")]).group_by("k").agg(col("w").count()))
    for build in builds:
        with pytest.raises(OSError, match="io error"):
            build(left, right).collect()
    with pytest.raises(TarvikError, match="csv parse error"):
        right.inner_join(left, [("k", "k")]).collect()


# --- Counting a right column per left key -----------------------------------------------------------------

def count_model(left, right, key, counted):
    """Per left key value (None included), the non-null `counted` values its left rows join to."""
    per_key = defaultdict(int)
    for k, value in zip(right[key], right[counted]):
        if k is not None and value is not None:
            per_key[k] += 1
    groups = defaultdict(int)
    for k in left[key]:
        groups[k] += per_key[k] if k is not None else 0
    return groups


@pytest.mark.parametrize("key_range, scale", [(40, 1), (3000, 1), (40, 10**12)], ids=["dense", "wider", "hashed"])
def test_count_of_a_right_column_per_left_key(workers, key_range, scale):
    left, right = join_inputs(4000, 3000, key_range, seed=key_range)
    for side in (left, right):
        side["k"] = [None if k is None else k * scale for k in side["k"]]
    expected = count_model(left, right, "k", "z")
    lazy = lazy_join(left, right, [("k", "k")], "left")
    got = lazy.group_by("k").agg(col("z").count()).collect().to_dict()
    assert list(got) == ["k", "z"] and dict(zip(got["k"], got["z"])) == expected
    # An aliased key and count, and a sort after the group-by.
    got = lazy.group_by(col("k").alias("kk")).agg(col("z").count().alias("n")).sort("kk").collect().to_dict()
    assert list(got) == ["kk", "n"] and got["kk"] == sorted(expected, key=lambda k: (k is not None, k or 0))
    assert got["n"] == [expected[k] for k in got["kk"]]
    # A second aggregate takes the general join path: the counts agree.
    both = lazy.group_by("k").agg([col("z").count(), col("a").count()]).collect().to_dict()
    assert dict(zip(both["k"], both["z"])) == expected


def test_count_per_left_key_over_file_scans_and_dates(tmp_path, workers):
    left, right = join_inputs(2500, 2000, 300, seed=9)
    frame(right).write_native(str(tmp_path / "right"))
    expected = count_model(left, right, "k", "z")
    got = frame(left).lazy().left_join(scan_native(str(tmp_path / "right")), [("k", "k")]).group_by("k") \
        .agg(col("z").count()).collect().to_dict()
    assert dict(zip(got["k"], got["z"])) == expected

    def dated(columns):
        days = [None if k is None else dt.date(2000, 1, 1) + dt.timedelta(days=k) for k in columns["k"]]
        return DataFrame([Series.date("k", days)] + [frame({n: v}).column(n) for n, v in columns.items() if n != "k"])

    got = dated(left).lazy().left_join(dated(right).lazy(), [("k", "k")]).group_by("k").agg(col("z").count())
    got = got.collect().to_dict()
    first_day = (dt.date(2000, 1, 1) - dt.date(1970, 1, 1)).days
    counts = {None if k is None else k - first_day: n for k, n in zip(got["k"], got["z"])}
    assert counts == expected


# --- As-of joins ------------------------------------------------------------------------------------------

def asof_model(left, right, on, by, strategy, tolerance):
    left_on, right_on = on
    left_names, right_names = list(left), list(right)
    on_index = right_names.index(right_on)
    groups = defaultdict(list)
    for row in rows_of(right):
        groups[tuple(row[right_names.index(r)] for _, r in by)].append(row)
    group_keys = {key: [row[on_index] for row in rows] for key, rows in groups.items()}
    dropped = {right_on} | {r for _, r in by}
    names = left_names + right_output_names(left, right, dropped)
    kept = [i for i, n in enumerate(right_names) if n not in dropped]
    out = []
    for row in rows_of(left):
        value = row[left_names.index(left_on)]
        key = tuple(row[left_names.index(l)] for l, _ in by)
        candidates, keys = groups.get(key, []), group_keys.get(key, [])
        after = bisect.bisect_right(keys, value)
        back = candidates[after - 1] if after > 0 else None
        first = bisect.bisect_left(keys, value)
        fore = candidates[first] if first < len(keys) else None
        if strategy == "backward":
            chosen = back
        elif strategy == "forward":
            chosen = fore
        else:
            chosen = back if fore is None or (back is not None and value - back[on_index] <= fore[on_index] - value) \
                else fore
        if chosen is not None and tolerance is not None and abs(value - chosen[on_index]) > tolerance:
            chosen = None
        out.append(row + (tuple(chosen[i] for i in kept) if chosen else (None,) * len(kept)))
    return names, out


def asof_inputs(left_rows, right_rows, seed):
    rng = random.Random(seed)

    def side(rows, value_name):
        return {"t": sorted(rng.randrange(0, rows * 3) for _ in range(rows)),
                "g": [rng.choice(["a", "b", LONG, None]) for _ in range(rows)],
                "h": [rng.randrange(2) for _ in range(rows)],
                value_name: [None if rng.random() < 0.1 else rng.randrange(1000) for _ in range(rows)]}

    return side(left_rows, "v"), side(right_rows, "w")


@pytest.mark.parametrize("strategy", ["backward", "forward", "nearest"])
@pytest.mark.parametrize("by", [[], [("g", "g")], [("g", "g"), ("h", "h")]], ids=["no by", "g", "g+h"])
@pytest.mark.parametrize("tolerance", [None, 2])
@pytest.mark.parametrize("sizes", [(50, 30), (5000, 3000)], ids=["small", "large"])
def test_asof_join_matches_the_model(workers, strategy, by, tolerance, sizes):
    left, right = asof_inputs(*sizes, seed=sizes[0] + len(by))
    got = frame(left).lazy().join_asof(frame(right).lazy(), ("t", "t"), by=by, strategy=strategy,
                                       tolerance=tolerance).collect()
    names, rows = asof_model(left, right, ("t", "t"), by, strategy, tolerance)
    assert list(got.to_dict()) == names
    assert rows_of(got.to_dict()) == rows  # one row per left row, in left order


def test_asof_join_on_timestamps_with_a_duration_tolerance_and_under_a_union(workers):
    left, right = asof_inputs(200, 120, seed=3)
    base = dt.datetime(2024, 1, 1)

    def stamped(columns):
        series = [Series.timestamp("t", [base + dt.timedelta(seconds=s) for s in columns["t"]])]
        return DataFrame(series + [frame({n: v}).column(n) for n, v in columns.items() if n != "t"])

    lazy = stamped(left).lazy().join_asof(stamped(right).lazy(), ("t", "t"), by=[("g", "g")], strategy="nearest",
                                          tolerance="2s")
    names, rows = asof_model(left, right, ("t", "t"), [("g", "g")], "nearest", 2)
    base_ns = int(base.replace(tzinfo=dt.timezone.utc).timestamp()) * 10**9
    rows = [(base_ns + r[0] * 10**9,) + r[1:] for r in rows]
    assert rows_of(lazy.collect().to_dict()) == rows
    assert sortable(rows_of(concat([lazy, lazy.head(5)]).collect().to_dict())) == sortable(rows + rows[:5])


@pytest.fixture(params=[None, 0], ids=["optimised", "no passes"])
def optimiser(request):
    """Runs the test with the optimiser's default passes and with every pass off."""
    previous = _tarvik._set_optimizer_passes(0)
    _tarvik._set_optimizer_passes(previous if request.param is None else request.param)
    yield
    _tarvik._set_optimizer_passes(previous)


# The on-key must be present and non-decreasing within each group on both sides; a null anywhere in
# either on-key is refused, not skipped.
@pytest.mark.parametrize("left_t, right_t", [
    ([1, 2, 3], [None, 1, 2]),
    ([1, 2, 3], [1, 2, None]),
    ([1, None, 3], [1, 2, 3]),
    ([None, 2, 3], [1, None, 3]),
    ([1, 2, 3], [3, 1, 2]),
], ids=["null first in right", "null last in right", "null in left", "null in both", "descending right"])
@pytest.mark.parametrize("by", [[], [("g", "g")], [("g", "g"), ("h", "h")]], ids=["no by", "g", "g+h"])
@pytest.mark.parametrize("strategy", ["backward", "forward", "nearest"])
def test_asof_join_refuses_a_missing_or_descending_on_key(workers, optimiser, left_t, right_t, by, strategy):
    left = frame({"t": left_t, "g": [1, 1, 1], "h": [0, 0, 0]})
    right = frame({"t": right_t, "g": [1, 1, 1], "h": [0, 0, 0], "w": [10, 11, 12]})
    with pytest.raises(ComputeError, match="shape mismatch"):
        left.lazy().join_asof(right.lazy(), ("t", "t"), by=by, strategy=strategy).collect()


def test_asof_join_refuses_a_nan_on_key(workers):
    left = DataFrame([Series.float("t", [1.0, 2.0])])
    right = DataFrame([Series.float("t", [1.0, math.nan]), Series.int("w", [10, 11])])
    with pytest.raises(ComputeError, match="shape mismatch"):
        left.lazy().join_asof(right.lazy(), ("t", "t")).collect()


# A null by-key is a key like any other: it pairs with null by-keys of the other side only. The right
# on-key ascends within each group but not overall. One, two and three by-keys take different paths;
# "i" is null on every row of both sides.
@pytest.mark.parametrize("by", [["g"], ["g", "i"], ["g", "h", "i"]], ids=["g", "g+i", "g+h+i"])
@pytest.mark.parametrize("strategy, expected", [
    ("backward", [10, None, 11]),
    ("forward", [10, None, None]),
    ("nearest", [10, None, 11]),
])
def test_asof_join_pairs_null_by_keys_with_null_by_keys(workers, optimiser, by, strategy, expected):
    left = frame({"t": [1, 2, 3], "g": [None, 1, None], "h": [0, 0, 0], "i": [None] * 3})
    right = frame({"t": [5, 1, 2], "g": [2, None, None], "h": [0, 0, 0], "i": [None] * 3, "w": [12, 10, 11]})
    got = left.lazy().join_asof(right.lazy(), ("t", "t"), by=[(n, n) for n in by], strategy=strategy).collect()
    kept = {"h": 0, "i": None}  # right columns outside the by-keys come along, renamed
    assert got.to_dict() == {"t": [1, 2, 3], "g": [None, 1, None], "h": [0, 0, 0], "i": [None] * 3,
                             **{n + "_right": [kept[n] if w is not None else None for w in expected]
                                for n in kept if n not in by},
                             "w": expected}
