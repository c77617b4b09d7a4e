"""Aggregate pushdown over native tables and the statistics it reads: where partial aggregates go
(seen as "__ea" columns in explain), the refusals, the final Group turning into a Select, the
statistics caches, and results equal to those with the rewrite off."""

import http.server
import math
import os
import random
import threading

import pytest

from tarvik import DataFrame, Series, _tarvik, col, scan_csv, scan_native
from optimizer_harness import ALL, PASSES, normal_value

@pytest.fixture
def passes():
    previous = _tarvik._set_optimizer_passes(ALL)
    yield lambda mask: _tarvik._set_optimizer_passes(mask)
    _tarvik._set_optimizer_passes(previous)


def write(path, **columns):
    series = []
    for name, values in columns.items():
        floats = any(isinstance(v, float) for v in values)
        series.append((Series.float if floats else Series.int)(name, values))
    DataFrame(series).write_native(str(path))
    return str(path)


def rows_of(frame):
    values = frame.to_dict()
    names = list(frame.columns)
    return names, sorted(tuple(normal_value(values[n][i]) for n in names) for i in range(frame.shape[0]))


def close(a, b):
    """Normalised values equal, floats within a relative 1e-9."""
    if a[0] == 1 == b[0] and isinstance(a[1], float) and isinstance(b[1], float):
        return math.isclose(a[1], b[1], rel_tol=1e-9)
    return a == b


def same_rows(expected, got, tolerant):
    """Equal names and equal rows as multisets; `tolerant` (where aggregate pushdown fired and sums
    were added in another order) lets floats differ by a relative 1e-9."""
    (names_a, rows_a), (names_b, rows_b) = rows_of(expected), rows_of(got)
    if names_a != names_b or len(rows_a) != len(rows_b):
        return False
    if not tolerant:
        return rows_a == rows_b
    return all(all(close(x, y) for x, y in zip(ra, rb)) for ra, rb in zip(rows_a, rows_b))


def run(lazy, mask):
    previous = _tarvik._set_optimizer_passes(mask)
    try:
        return lazy.explain(), lazy.collect()
    finally:
        _tarvik._set_optimizer_passes(previous)


def check_against_reference(lazy):
    """The plan gives the columns and rows it gives with every rewrite off (so no partial result
    column), with every rewrite on and with aggregate pushdown or semi-join reduction alone; returns
    the explain text with every rewrite on."""
    _, reference = run(lazy, 0)
    for mask in (ALL, ALL & ~PASSES["semi"], PASSES["aggregate"], PASSES["semi"]):
        text, frame = run(lazy, mask)
        assert list(frame.columns) == list(reference.columns)
        assert same_rows(reference, frame, "__ea" in text), f"mask {mask:#x}\n{text}"
    return run(lazy, ALL)[0]


@pytest.fixture
def tables(tmp_path):
    """A fact table of 10,000 rows over 100 ids, a unique dimension on those ids, and one of 4,000
    rows over 1,000 ids."""
    rng = random.Random(7)
    ids = [i % 100 for i in range(10_000)]
    return {
        "fact": write(tmp_path / "fact", id=ids, g=[i % 5 for i in range(10_000)], h=[i % 3 for i in range(10_000)],
                      v=[float(rng.randrange(-50, 50)) for _ in ids], n=[rng.randrange(-9, 9) for _ in ids]),
        "dim": write(tmp_path / "dim", lid=list(range(100)), a=[i % 7 for i in range(100)]),
        "sparse": write(tmp_path / "sparse", id=[i % 1000 for i in range(4000)], v=[float(i) for i in range(4000)]),
        "root": tmp_path,
    }


def dim_fact(tables, fact="fact"):
    return scan_native(tables["dim"]).inner_join(scan_native(tables[fact]), [("lid", "id")])


GATES = [
    ("a left key", lambda j: j.group_by(["a"]).agg([col("v").sum().alias("s")]), True),
    ("no key", lambda j: j.group_by([]).agg([col("v").sum().alias("s"), col("n").count().alias("c")]), True),
    ("a right key: two partial keys", lambda j: j.group_by(["g"]).agg([col("v").max().alias("m")]), True),
    ("two right keys: three partial keys", lambda j: j.group_by(["g", "h"]).agg([col("v").min().alias("m")]), False),
    ("a computed key", lambda j: j.group_by([(col("a") + 1).alias("a1")]).agg([col("v").sum().alias("s")]), False),
    ("a mean", lambda j: j.group_by(["a"]).agg([col("v").sum().alias("s"), col("v").mean().alias("m")]), False),
    ("a named sum of a sum", lambda j: j.group_by(["a"]).agg([(col("v") + col("n")).sum().alias("t")]), True),
    ("a bare sum", lambda j: j.group_by(["a"]).agg([col("v").sum()]), True),
]


@pytest.mark.parametrize("name, build, fires", GATES, ids=[g[0] for g in GATES])
def test_the_gate_places_partial_aggregates_below_the_join(passes, tables, name, build, fires):
    text = check_against_reference(build(dim_fact(tables)))
    assert ("__ea0" in text) == fires, text


def test_the_partial_group_sits_on_the_aggregated_input(passes, tables):
    text = dim_fact(tables).group_by(["a"]).agg([col("v").sum().alias("s"), col("n").count().alias("c")]).explain()
    assert text.splitlines() == [
        "GROUPBY keys=[a] aggs=[s = sum(__ea0), c = sum(__ea1)]",
        "  JOIN inner on=[lid=id]",
        "    SCAN native cols=[lid, a]",
        "    GROUPBY keys=[id] aggs=[__ea0 = sum(v), __ea1 = count(n)]",
        "      SCAN native cols=[id, v, n]",
    ], text


def test_too_few_rows_per_group_refuse(passes, tables):
    # 4,000 rows over 1,000 ids: about 4 rows a group.
    assert "__ea" not in check_against_reference(dim_fact(tables, "sparse").group_by(["a"]).agg([col("v").sum()]))


def test_the_bound_of_eight_rows_per_group(passes, tmp_path):
    probe = write(tmp_path / "probe", id=list(range(37)))
    estimate = _tarvik._native_statistics(probe, "id")[1]
    left = DataFrame([Series.int("lid", list(range(37))), Series.int("a", [i % 2 for i in range(37)])]).lazy()
    for rows, fires in ((math.ceil(8 * estimate), True), (math.ceil(8 * estimate) - 1, False)):
        path = write(tmp_path / f"r{rows}", id=[i % 37 for i in range(rows)], v=[float(i) for i in range(rows)])
        assert _tarvik._native_statistics(path, "id")[:2] == (float(rows), estimate)
        lazy = left.inner_join(scan_native(path), [("lid", "id")]).group_by(["a"]).agg([col("v").sum().alias("s")])
        assert ("__ea0" in check_against_reference(lazy)) == fires, rows


def test_sources_without_statistics_refuse(passes, tables):
    root = tables["root"]
    fact = scan_native(tables["fact"]).collect()
    fact.write_csv(str(root / "fact.csv"))
    pq = pytest.importorskip("pyarrow.parquet")
    pa = pytest.importorskip("pyarrow")
    pq.write_table(pa.table(fact.to_dict()), str(root / "fact.parquet"))
    from tarvik import scan_parquet
    for right in (fact.lazy(), scan_csv(str(root / "fact.csv")), scan_parquet(str(root / "fact.parquet"))):
        lazy = scan_native(tables["dim"]).inner_join(right, [("lid", "id")]).group_by(["a"]).agg([col("v").sum()])
        assert "__ea" not in check_against_reference(lazy)


def test_a_key_that_no_native_scan_provides_refuses(passes, tables):
    right = scan_native(tables["fact"]).with_columns([(col("g") * 2).alias("g2")])
    lazy = scan_native(tables["dim"]).inner_join(right, [("lid", "id")]).group_by(["g2"]).agg([col("v").sum()])
    assert "__ea" not in check_against_reference(lazy)


# Names that collide across the join's sides: each case is refused or gives the reference rows.
COLLISIONS = [
    ("a column of both sides aggregated",
     lambda t: (write(t / "l", lid=list(range(100)), v=[1.0] * 100, a=[i % 3 for i in range(100)]),
                lambda j: j.group_by(["a"]).agg([col("v").sum().alias("s")]))),
    ("the suffixed right column aggregated",
     lambda t: (write(t / "l", lid=list(range(100)), v=[1.0] * 100, a=[i % 3 for i in range(100)]),
                lambda j: j.group_by(["a"]).agg([col("v_right").sum().alias("s")]))),
    ("a right key named like a left column",
     lambda t: (write(t / "l", lid=list(range(100)), id=[i % 4 for i in range(100)], a=[i % 3 for i in range(100)]),
                lambda j: j.group_by(["id"]).agg([col("v").sum().alias("s")]))),
    ("a left key held by both sides",
     lambda t: (write(t / "l", lid=list(range(100)), g=[i % 4 for i in range(100)]),
                lambda j: j.group_by(["g"]).agg([col("v").sum().alias("s")]))),
    ("a user column __ea0",
     lambda t: (write(t / "l", lid=list(range(100)), __ea0=[i % 4 for i in range(100)]),
                lambda j: j.group_by(["__ea0"]).agg([col("v").sum().alias("s")]))),
]


@pytest.mark.parametrize("name, case", COLLISIONS, ids=[c[0] for c in COLLISIONS])
def test_colliding_names_read_the_columns_they_name(passes, tables, tmp_path, name, case):
    # Once projection pushdown has dropped the unread twin of a name, the pushdown may go ahead.
    left, build = case(tmp_path)
    text = check_against_reference(build(scan_native(left).inner_join(scan_native(tables["fact"]), [("lid", "id")])))
    if name == "a user column __ea0":
        assert "__ea0 = " not in text, text


UNIQUE_SIDES = [
    ("a scan", lambda dim: scan_native(dim), "lid", "SELECT"),
    ("a slice of a filter", lambda dim: scan_native(dim).filter(col("a") >= 0).head(80), "lid", "SELECT"),
    ("a sort", lambda dim: scan_native(dim).sort(["a"]), "lid", "SELECT"),
    ("a renaming select", lambda dim: scan_native(dim).select([col("lid").alias("key"), col("a")]), "key", "GROUPBY"),
    ("a group", lambda dim: scan_native(dim).group_by(["lid"]).agg([col("a").max().alias("a")]), "lid", "GROUPBY"),
    ("an in-memory frame", lambda dim: scan_native(dim).collect().lazy(), "lid", "GROUPBY"),
]


@pytest.mark.parametrize("name, side, key, top", UNIQUE_SIDES, ids=[c[0] for c in UNIQUE_SIDES])
def test_the_final_group_is_dropped_only_over_a_side_known_unique(passes, tables, name, side, key, top):
    lazy = side(tables["dim"]).inner_join(scan_native(tables["fact"]), [(key, "id")]).group_by([key]).agg(
        [col("v").min().alias("m")])
    text = check_against_reference(lazy)
    assert "__ea0" in text and text.startswith(top), text


def test_a_group_over_a_left_join_is_left_alone(passes, tables):
    lazy = scan_native(tables["dim"]).left_join(scan_native(tables["fact"]), [("lid", "id")]).group_by(["a"]).agg(
        [col("v").sum().alias("s")])
    assert "__ea" not in check_against_reference(lazy)


def test_a_unique_other_side_drops_the_final_group_until_a_rewrite_repeats_keys(passes, tables, tmp_path):
    dim = write(tmp_path / "udim", lid=list(range(100)), a=[i % 7 for i in range(100)])
    lazy = scan_native(dim).inner_join(scan_native(tables["fact"]), [("lid", "id")]).group_by(["lid"]).agg(
        [col("v").sum().alias("s"), col("n").count().alias("c")])
    text = check_against_reference(lazy)
    assert text.splitlines()[0] == "SELECT [lid, s = __ea0, c = __ea1]", text
    # The same table written again at once, now with every id twice: the cached uniqueness must not
    # be served for it.
    write(tmp_path / "udim", lid=list(range(50)) * 2, a=[i % 7 for i in range(100)])
    text = check_against_reference(lazy)
    assert text.splitlines()[0].startswith("GROUPBY keys=[lid]"), text


def rotation_tables(tmp_path):
    rng = random.Random(3)
    a = write(tmp_path / "ra", aid=list(range(20)), x=[i % 3 for i in range(20)])
    b = write(tmp_path / "rb", bid=list(range(200)), aref=[i % 20 for i in range(200)])
    # 1,000 rows over 200 keys are too few for a partial Group over R alone, enough over B joined to R.
    r = write(tmp_path / "rr", bref=[rng.randrange(200) for _ in range(1000)], v=[float(rng.randrange(9)) for _ in range(1000)],
              w=[i % 3 for i in range(1000)])
    return a, b, r


def test_the_rotation_moves_the_outer_join_inside(passes, tmp_path):
    a, b, r = rotation_tables(tmp_path)
    joined = scan_native(a).inner_join(scan_native(b), [("aid", "aref")]).inner_join(scan_native(r), [("bid", "bref")])
    text = check_against_reference(joined.group_by(["x"]).agg([col("v").sum().alias("s")]))
    lines = text.splitlines()
    assert lines[1:4] == ["  JOIN inner on=[aid=aref]", "    SCAN native cols=[aid, x]",
                          "    GROUPBY keys=[aref] aggs=[__ea0 = sum(v)]"], text
    # A key of R only is not carried by the rotation: refused.
    keyed = joined.group_by(["x", "w"]).agg([col("v").sum().alias("s")])
    assert "__ea" not in check_against_reference(keyed)
    # R joined to a column of A: nothing to rotate.
    to_a = scan_native(a).inner_join(scan_native(b), [("aid", "aref")]).inner_join(scan_native(r), [("aid", "bref")])
    assert "__ea" not in check_against_reference(to_a.group_by(["x"]).agg([col("v").sum().alias("s")]))


def differential_plan(rng, tables):
    """A random Group of Sums, Mins, Maxes and Counts of Int and Float columns over one to three
    inner joins of the fact table with dimension tables (unique keys or every key twice)."""
    root = tables["root"]
    lazy = scan_native(tables["fact"])
    join_keys = ["id", "g", "h"]
    group_columns = ["g", "h"]
    for level in range(rng.randint(1, 3)):
        rows, twice = rng.choice([5, 20, 100]), rng.random() < 0.3
        dim = root / f"d{level}_{rows}_{twice}"
        if not dim.exists():
            keys = list(range(rows)) * (2 if twice else 1)
            write(dim, **{f"k{level}": keys, f"c{level}": [i % 4 for i in range(len(keys))]})
        key = rng.choice(join_keys)
        other = scan_native(str(dim))
        if rng.random() < 0.5:
            lazy = other.inner_join(lazy, [(f"k{level}", key)])
            join_keys.remove(key)  # the right key leaves the output
            group_columns = [c for c in group_columns if c != key]
            join_keys.append(f"k{level}")
        else:
            lazy = lazy.inner_join(other, [(key, f"k{level}")])
        group_columns.append(f"c{level}")
    keys = rng.sample(group_columns, min(len(group_columns), rng.randint(0, 2)))
    aggs = [getattr(col(rng.choice(["v", "n"])), rng.choice(["sum", "min", "max", "count"]))().alias(f"r{i}")
            for i in range(rng.randint(1, 3))]
    return lazy.group_by(keys).agg(aggs), f"keys {keys}: {lazy.explain()}"


def test_random_groups_over_joins_match_the_reference(passes, tables):
    rng = random.Random(1234)
    # 2,000 rows over 100 ids: 20 rows a group at most, so the gate passes and refuses.
    ids = [i % 100 for i in range(2000)]
    small = dict(tables, fact=write(tables["root"] / "small", id=ids, g=[i % 5 for i in range(2000)],
                                    h=[i % 3 for i in range(2000)], v=[float(rng.randrange(-50, 50)) for _ in ids],
                                    n=[rng.randrange(-9, 9) for _ in ids]))
    fired = 0
    for _ in range(30):
        lazy, describe = differential_plan(rng, small)
        try:
            text = check_against_reference(lazy)
        except AssertionError as error:
            raise AssertionError(f"{describe}: {error}") from None
        fired += "__ea" in text
    assert 5 < fired < 30


# --- The statistics caches ---------------------------------------------------------------------------


def reads():
    return _tarvik._native_statistics_counts()[0]


def test_repeated_lookups_read_the_table_once(tmp_path):
    path = write(tmp_path / "t", k=[1, 2, 2, 3], u=[1, 2, 3, 4])
    before = reads()
    first = _tarvik._native_statistics(path, "u")
    assert reads() - before == 3
    assert first[0] == 4.0 and first[2] == 1 and first[1] == pytest.approx(4.0, rel=0.01)
    assert _tarvik._native_statistics(path, "u") == first
    assert _tarvik._native_statistics(path, "k")[2] == 0
    assert reads() - before == 5  # the row count was cached already
    # Trailing slashes name the same table under another key.
    assert _tarvik._native_statistics(path + "//", "u") == first
    assert reads() - before == 8


def test_a_missing_table_is_cached_until_it_is_written(tmp_path):
    path = str(tmp_path / "later")
    before = reads()
    assert _tarvik._native_statistics(path, "k") == (None, None, 2)
    assert _tarvik._native_statistics(path, "k") == (None, None, 2)
    assert reads() - before == 3
    write(path, k=[5, 6])
    assert _tarvik._native_statistics(path, "k")[::2] == (2.0, 1)
    assert reads() - before == 6


def test_a_full_cache_is_emptied_before_the_next_insert(tmp_path):
    path = write(tmp_path / "t", k=[1])
    sizes = []
    for i in range(4098):
        _tarvik._native_statistics(path, f"missing{i}")
        sizes.append(_tarvik._native_statistics_counts()[2])
    assert max(sizes) == 4097
    emptied = sizes.index(4097) + 1
    assert sizes[emptied] == 1


def test_an_http_table_is_never_fetched():
    requests = []

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):  # noqa: N802
            requests.append(self.path)
            self.send_response(404)
            self.end_headers()

        def log_message(self, *args):
            pass

    server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        url = f"http://127.0.0.1:{server.server_port}/never/fetched{os.getpid()}"
        assert _tarvik._native_statistics(url, "k") == (None, None, 2)
        assert requests == []
    finally:
        server.shutdown()
