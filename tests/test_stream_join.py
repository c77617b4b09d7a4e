"""Join chains streamed through the join-probe sink: a large native or Parquet scan joined with smaller inputs
(inner, left, semi and anti; one and two keys; two and three levels; the probe on the right; a build side that
is itself a join) gives the same columns and rows as the general join road, which the same query over resident frames takes;
group-bys and global aggregates over a chain equal theirs too. The trace lines of VX3_TRACE_STREAM tell which road
ran, and appear exactly when the variable is set."""

import os
import random
import subprocess
import sys

import pytest

from tarvik import DataFrame, Series, col, scan_native
from test_join import frame

LEAF_ROWS = 70_000


def make_inputs(seed=3):
    rng = random.Random(seed)

    def maybe(value, share=0.05):
        return None if rng.random() < share else value

    leaf = {"k": [maybe(rng.randrange(6000)) for _ in range(LEAF_ROWS)],
            "k2": [rng.randrange(4) for _ in range(LEAF_ROWS)],
            "v": [maybe(rng.randrange(-1000, 1000)) for _ in range(LEAF_ROWS)]}
    # Keys repeat on the build side (duplicates multiply rows) and miss some leaf keys.
    first = {"k": [maybe(rng.randrange(4000)) for _ in range(3000)],
             "k2": [rng.randrange(4) for _ in range(3000)],
             "w": [rng.randrange(50) for _ in range(3000)],
             "t": [rng.choice(["p", "q", "a text longer than twelve bytes"]) for _ in range(3000)]}
    second = {"w": [rng.randrange(60) for _ in range(80)], "x": [maybe(rng.randrange(100)) for _ in range(80)]}
    return leaf, first, second


@pytest.fixture(scope="module")
def inputs(tmp_path_factory):
    leaf, first, second = make_inputs()
    root = tmp_path_factory.mktemp("chains")
    frame(leaf).write_native(str(root / "leaf"))
    frame(first).write_native(str(root / "first"))
    parquet = None
    try:
        import pyarrow as pa
        import pyarrow.parquet as pq
        parquet = str(root / "leaf.parquet")
        # One row group per block: 35 row groups, so the leaf's estimate passes the streaming floor.
        pq.write_table(pa.table(leaf), parquet, row_group_size=2048)
    except ImportError:
        pass
    return {"leaf": leaf, "first": first, "second": second, "root": root, "parquet": parquet}


def sources(inputs, leaf_form):
    """The leaf scan and the build inputs for the stream road, and the same data as resident frames."""
    from tarvik import scan_parquet
    leaf = scan_native(str(inputs["root"] / "leaf")) if leaf_form == "native" else scan_parquet(inputs["parquet"])
    streamed = {"leaf": leaf, "first": scan_native(str(inputs["root"] / "first")),
                "second": frame(inputs["second"]).lazy()}
    general = {name: frame(inputs[name]).lazy() for name in ("leaf", "first", "second")}
    return streamed, general


def rows(result):
    columns = result.to_dict()
    return list(columns), sorted(zip(*columns.values()), key=repr)


# Each query, and the number of build levels its chain streams through.
CHAINS = {
    "inner": (lambda s: s["leaf"].inner_join(s["first"], [("k", "k")]), 1),
    "left": (lambda s: s["leaf"].left_join(s["first"], [("k", "k")]), 1),
    "semi": (lambda s: s["leaf"].semi_join(s["first"], [("k", "k")]), 1),
    "anti": (lambda s: s["leaf"].anti_join(s["first"], [("k", "k")]), 1),
    "inner two keys": (lambda s: s["leaf"].inner_join(s["first"], [("k", "k"), ("k2", "k2")]), 1),
    "left two keys": (lambda s: s["leaf"].left_join(s["first"], [("k", "k"), ("k2", "k2")]), 1),
    "anti two keys": (lambda s: s["leaf"].anti_join(s["first"], [("k", "k"), ("k2", "k2")]), 1),
    # The second level probes a column the first one added.
    "inner then left": (lambda s: s["leaf"].inner_join(s["first"], [("k", "k")])
                        .left_join(s["second"], [("w", "w")]), 2),
    "semi then inner": (lambda s: s["leaf"].semi_join(s["second"], [("k2", "w")])
                        .inner_join(s["first"], [("k", "k"), ("k2", "k2")]), 2),
    # An inner join whose larger input is on the right streams the right input.
    "probe on the right": (lambda s: s["first"].inner_join(s["leaf"], [("k", "k")]), 1),
    # A build side that is a join of its own is built whole (it is small) and bound as one level.
    "joined build side": (lambda s: s["leaf"].inner_join(s["first"].inner_join(s["second"], [("w", "w")]),
                                                         [("k", "k")]), 1),
    "with a filter and a map": (lambda s: s["leaf"].filter(col("v") > 0).with_columns((col("v") * 2).alias("v2"))
                                .inner_join(s["first"], [("k", "k")]), 1),
}


@pytest.mark.parametrize("name", list(CHAINS))
def test_chains_equal_the_general_join(inputs, workers, monkeypatch, capfd, name):
    build, levels = CHAINS[name]
    streamed, general = sources(inputs, "native")
    monkeypatch.setenv("VX3_TRACE_STREAM", "")
    got = build(streamed).collect()
    trace = capfd.readouterr().err
    assert f"[stream_join] levels={levels}\n" in trace
    monkeypatch.delenv("VX3_TRACE_STREAM")
    assert rows(got) == rows(build(general).collect())


@pytest.mark.parametrize("name", ["inner", "left two keys", "inner then left", "anti"])
def test_chains_over_a_parquet_leaf(inputs, workers, monkeypatch, capfd, name):
    if inputs["parquet"] is None:
        pytest.skip("pyarrow is not installed")
    build, levels = CHAINS[name]
    streamed, general = sources(inputs, "parquet")
    monkeypatch.setenv("VX3_TRACE_STREAM", "1")
    got = build(streamed).collect()
    # A Parquet leaf is never sampled, so only the run's line appears.
    assert capfd.readouterr().err == f"[stream_join] levels={levels}\n"
    monkeypatch.delenv("VX3_TRACE_STREAM")
    assert rows(got) == rows(build(general).collect())


AGGREGATES = {
    "group-by": lambda j: j.group_by("k2").agg([col("v").sum(), col("w").count().alias("n"),
                                                col("v").mean().alias("mean"), col("t").max()]),
    "group-by over a map": lambda j: j.with_columns((col("w") % 7).alias("g")).group_by(["g", "k2"])
    .agg([col("v").min().alias("low"), col("v").max().alias("high"), col("k2").first().alias("k2_first")]),
    "global": lambda j: j.select([col("v").sum(), col("w").count().alias("n"), col("v").std().alias("sd")]),
    "global then sort": lambda j: j.select([col("v").sum(), (col("w").max() + 1).alias("m")]).sort("v"),
    "group-by then sort": lambda j: j.group_by("w").agg(col("v").mean()).sort("w"),
}


@pytest.mark.parametrize("name", list(AGGREGATES))
@pytest.mark.parametrize("kind", ["inner", "left"])
def test_aggregates_over_a_chain(inputs, workers, monkeypatch, capfd, name, kind):
    aggregate = AGGREGATES[name]
    streamed, general = sources(inputs, "native")

    def query(s):
        return aggregate(getattr(s["leaf"], f"{kind}_join")(s["first"], [("k", "k")]))

    monkeypatch.setenv("VX3_TRACE_STREAM", "")
    got = query(streamed).collect()
    trace = capfd.readouterr().err
    # The aggregate road prepares the chain but runs no plain stream join.
    assert trace.startswith("[chain] probe~") and "[stream_join]" not in trace
    monkeypatch.delenv("VX3_TRACE_STREAM")
    # The join made whole before the aggregate runs, so that the reference takes no chain road.
    expected = aggregate(getattr(general["leaf"], f"{kind}_join")(general["first"], [("k", "k")]).collect().lazy())
    expected = expected.collect()
    if "sort" in name:
        first = list(expected.to_dict())[0]
        assert got.to_dict()[first] == expected.to_dict()[first]
    names, expected_rows = rows(expected)
    got_names, got_rows = rows(got)
    assert got_names == names and len(got_rows) == len(expected_rows)
    for got_row, expected_row in zip(got_rows, expected_rows):
        assert got_row == pytest.approx(expected_row)


# Over resident frames only the aggregate road streams the leaf: a bare join keeps the row order of the
# in-memory join, and First and Last, which answer by that order, keep the general road.
RESIDENT_AGGREGATES = {
    "group-by": (lambda s: s["leaf"].inner_join(s["first"], [("k", "k")]), AGGREGATES["group-by"], True),
    "global over a left join": (lambda s: s["leaf"].left_join(s["first"], [("k", "k")]), AGGREGATES["global"], True),
    "filtered levels": (lambda s: s["leaf"].filter(col("v") > 0).inner_join(s["first"].filter(col("w") < 40),
                                                                            [("k", "k")])
                        .left_join(s["second"], [("w", "w")]),
                        lambda j: j.group_by(["x", "k2"]).agg([col("v").sum(), col("t").count().alias("n")]), True),
    "first and last": (lambda s: s["leaf"].inner_join(s["first"], [("k", "k")]),
                       lambda j: j.group_by("k2").agg([col("t").first(), col("w").last()]), False),
    # Filters over both sides of a join stay between it and the next one, and run there.
    "a filter between levels": (lambda s: s["leaf"].filter(col("v") > -500).inner_join(s["first"], [("k", "k")])
                                .filter(col("v") > col("w")).left_join(s["second"], [("w", "w")]),
                                lambda j: j.group_by(["x", "k2"]).agg([col("v").sum(), col("t").count().alias("n")]),
                                True),
    "a filter and a selection between levels": (
        lambda s: s["leaf"].inner_join(s["first"], [("k", "k")]).filter(((col("v") + col("w")) % 3 == 0) |
                                                                        (col("t").str_len() < col("k2") * 10))
        .select(["k2", "v", "w", "t"]).inner_join(s["second"], [("w", "w")]),
        lambda j: j.group_by("t").agg([col("v").min().alias("low"), col("x").max(), col("k2").count().alias("n")]),
        True),
    "a filter under a semi join": (lambda s: s["leaf"].inner_join(s["first"], [("k", "k")])
                                   .filter(col("v") < col("w")).semi_join(s["second"], [("w", "w")]),
                                   AGGREGATES["global"], True),
    "a filter that keeps no row": (lambda s: s["leaf"].inner_join(s["first"], [("k", "k")])
                                   .filter(col("v") > col("w") + 5000).inner_join(s["second"], [("w", "w")]),
                                   lambda j: j.group_by("k2").agg(col("v").sum()), True),
}


@pytest.mark.parametrize("name", list(RESIDENT_AGGREGATES))
def test_aggregates_over_a_resident_chain(inputs, workers, monkeypatch, capfd, name):
    join, aggregate, streams = RESIDENT_AGGREGATES[name]
    _, general = sources(inputs, "native")
    monkeypatch.setenv("VX3_TRACE_STREAM", "")
    got = aggregate(join(general)).collect()
    trace = capfd.readouterr().err
    assert trace.startswith("[chain] probe~70000 ") if streams else trace == ""
    bare = join(general).collect()
    assert capfd.readouterr().err == ""
    monkeypatch.delenv("VX3_TRACE_STREAM")
    names, expected_rows = rows(aggregate(bare.lazy()).collect())
    got_names, got_rows = rows(got)
    assert got_names == names and len(got_rows) == len(expected_rows)
    for got_row, expected_row in zip(got_rows, expected_rows):
        assert got_row == (pytest.approx(expected_row) if streams else expected_row)


def test_an_answer_no_row_order_fixes_weighs_only_fixed_width_columns(workers, monkeypatch, capfd):
    # Counted in cells, the side's long text makes it the larger input; without its text it is the smaller.
    rng = random.Random(5)
    texts = [f"comment {n:05d} of some length" for n in range(20_000)] + [None]
    side = frame({"s_id": list(range(75_000)), "s_text": [rng.choice(texts) for _ in range(75_000)]}).lazy()
    orders = DataFrame([Series.int("o_id", list(range(70_000))),
                        Series.int("o_side", [rng.randrange(75_000) for _ in range(70_000)]),
                        Series.float("o_price", [rng.random() for _ in range(70_000)])]).lazy()
    joined = orders.inner_join(side, [("o_side", "s_id")])
    wide = col("s_text") > "comment 1"
    queries = [
        (lambda j: j.filter(wide).select([col("o_id").count(), col("s_text").min(), col("o_side").max()]), 70_000),
        # A group-by's groups come in no promised order, whichever input streams.
        (lambda j: j.group_by("s_text").agg([col("o_id").count(), col("o_side").max()]), 70_000),
        # A float minimum may answer by the order its signed zeros arrive in: it keeps streaming the
        # input that weighs more in cells.
        (lambda j: j.filter(wide).select([col("o_price").count().alias("n"), col("o_price").min()]), 75_000),
    ]
    collected = joined.collect().lazy()
    for query, probe_rows in queries:
        monkeypatch.setenv("VX3_TRACE_STREAM", "")
        got = query(joined).collect()
        assert capfd.readouterr().err.startswith(f"[chain] probe~{probe_rows} ")
        monkeypatch.delenv("VX3_TRACE_STREAM")
        assert rows(got) == rows(query(collected).collect())


@pytest.mark.parametrize("null_text", [False, True])
def test_grouping_a_chain_by_resident_text_again_and_again_keeps_its_answer(workers, monkeypatch, capfd, null_text):
    # The leaf's text repeats three times: from the second query on it may be grouped by codes.
    rng = random.Random(9)
    texts = [f"a comment of forty bytes or so, number {n:05d}" for n in range(25_000)]
    side_text = [texts[row % len(texts)] for row in range(75_000)]
    if null_text:
        side_text[40_000] = None
    side = DataFrame([Series.int("s_id", list(range(75_000))),
                      Series.int("s_n", [rng.randrange(5) for _ in range(75_000)]),
                      Series.string("s_text", side_text)]).lazy()
    orders = DataFrame([Series.int("o_side", [rng.randrange(75_000) for _ in range(30_000)]),
                        Series.float("o_price", [rng.random() for _ in range(30_000)])]).lazy()
    nations = frame({"n_id": [0, 1, 2, 4]}).lazy()
    joined = side.filter(col("s_n") > 0).inner_join(orders, [("s_id", "o_side")]).inner_join(nations, [("s_n", "n_id")])
    queries = [lambda j: j.group_by("s_text").agg([col("o_price").count().alias("n"), col("s_id").max()]),
               lambda j: j.group_by(["s_n", "s_text"]).agg(col("o_price").min())]
    collected = joined.collect().lazy()
    for query in queries:
        expected = rows(query(collected).collect())
        for _ in range(3):
            monkeypatch.setenv("VX3_TRACE_STREAM", "")
            got = query(joined).collect()
            assert capfd.readouterr().err.startswith("[chain] probe~75000 ")
            monkeypatch.delenv("VX3_TRACE_STREAM")
            assert rows(got) == expected


@pytest.mark.parametrize("null_text", [False, True])
def test_aggregating_a_chain_by_a_resident_build_sides_text_keeps_its_answer(workers, monkeypatch, capfd, null_text):
    # The dimension is a bare resident frame built on: from the second query on its text may be
    # gathered as codes. A Python model of the join gives the answers.
    rng = random.Random(13)
    texts = [f"a dimension label of forty bytes or so, {n:05d}" for n in range(3_000)]
    d_text = [texts[rng.randrange(len(texts))] for _ in range(12_000)]
    if null_text:
        d_text[6_000] = None
    d_id = list(range(12_000))
    rng.shuffle(d_id)
    f_dim = [rng.randrange(14_000) for _ in range(80_000)]
    f_code = [rng.choice(["a dim", "b", "zz"]) for _ in range(80_000)]
    f_v = [rng.randrange(-100, 100) for _ in range(80_000)]
    fact = DataFrame([Series.int("f_dim", f_dim), Series.string("f_code", f_code), Series.int("f_v", f_v)]).lazy()
    dim = DataFrame([Series.int("d_id", d_id), Series.string("d_text", d_text)]).lazy()
    joined = fact.inner_join(dim, [("f_dim", "d_id")])
    text_of = dict(zip(d_id, d_text))
    pairs = [(text_of[k], code, v) for k, code, v in zip(f_dim, f_code, f_v) if k in text_of]
    groups = {}
    for text, _, v in pairs:
        count, top = groups.get(text, (0, v))
        groups[text] = (count + 1, max(top, v))
    expected_groups = sorted(((text, count, top) for text, (count, top) in groups.items()), key=repr)
    expected_above = sum(1 for text, code, _ in pairs if text is not None and text > code)
    queries = [
        (lambda: joined.group_by("d_text").agg([col("f_v").count().alias("n"), col("f_v").max().alias("top")]),
         lambda got: sorted(zip(got["d_text"], got["n"], got["top"]), key=repr) == expected_groups),
        (lambda: joined.filter(col("d_text") > col("f_code")).select(col("f_v").count().alias("n")),
         lambda got: got["n"] == [expected_above]),
    ]
    for query, holds in queries:
        for _ in range(3):
            monkeypatch.setenv("VX3_TRACE_STREAM", "")
            got = query().collect().to_dict()
            assert capfd.readouterr().err.startswith("[chain] probe~80000 ")
            monkeypatch.delenv("VX3_TRACE_STREAM")
            assert holds(got)


def test_exact_only_aggregates_take_the_stream_join(inputs, monkeypatch, capfd):
    streamed, general = sources(inputs, "native")

    def query(s):
        return s["leaf"].inner_join(s["first"], [("k", "k")]).group_by("k2").agg([col("v").median(),
                                                                                   col("w").n_unique()])

    monkeypatch.setenv("VX3_TRACE_STREAM", "")
    got = query(streamed).collect()
    # The aggregate road declines before it prepares anything; the join then streams on its own.
    assert capfd.readouterr().err.count("[chain]") == 1
    monkeypatch.delenv("VX3_TRACE_STREAM")
    assert rows(got) == rows(query(general).collect())


def test_small_leaves_and_float_keys_take_the_general_join(inputs, tmp_path, monkeypatch, capfd):
    leaf, first, _ = make_inputs(seed=8)
    small = {name: values[:65_535] for name, values in leaf.items()}
    frame(small).write_native(str(tmp_path / "small"))
    monkeypatch.setenv("VX3_TRACE_STREAM", "")
    got = scan_native(str(tmp_path / "small")).inner_join(frame(first).lazy(), [("k", "k")]).collect()
    assert capfd.readouterr().err == ""
    assert rows(got) == rows(frame(small).lazy().inner_join(frame(first).lazy(), [("k", "k")]).collect())

    floats = DataFrame([Series.float("k", [float(k) if k is not None else None for k in leaf["k"]]),
                        Series.int("v", leaf["v"])])
    floats.write_native(str(tmp_path / "floats"))
    build = DataFrame([Series.float("k", [float(k) for k in range(100)]), Series.int("w", list(range(100)))])
    got = scan_native(str(tmp_path / "floats")).inner_join(build.lazy(), [("k", "k")]).collect()
    # The chain is found and estimated, then declined at the Float key: no run line.
    assert "[stream_join]" not in capfd.readouterr().err
    assert rows(got) == rows(floats.lazy().inner_join(build.lazy(), [("k", "k")]).collect())


TRACE_SCRIPT = """
import sys
from tarvik import DataFrame, Series, scan_native
path = sys.argv[1]
DataFrame([Series.int("k", [i % 5000 for i in range(70000)])]).write_native(path)
build = DataFrame([Series.int("k", list(range(100))), Series.int("w", list(range(100)))])
out = scan_native(path).inner_join(build.lazy(), [("k", "k")]).collect()
assert out.shape[0] == 1400, out.shape
"""


@pytest.mark.parametrize("value", [None, "", "yes"])
def test_trace_lines_appear_exactly_when_the_variable_is_set(tmp_path, value):
    env = {name: text for name, text in os.environ.items() if name != "VX3_TRACE_STREAM"}
    if value is not None:
        env["VX3_TRACE_STREAM"] = value
    done = subprocess.run([sys.executable, "-c", TRACE_SCRIPT, str(tmp_path / "leaf")], env=env,
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    expected = "" if value is None else "[chain] probe~70000 builds=100\n[stream_join] levels=1\n"
    assert done.stderr == expected


def test_an_aggregate_counts_its_groups_not_the_joined_rows(inputs, workers):
    from tarvik import QueryCtx
    streamed, general = sources(inputs, "native")

    def query(s):
        return s["leaf"].left_join(s["first"], [("k", "k")]).group_by("k2").agg(col("v").sum())

    ctx = QueryCtx()
    got = query(streamed).collect(ctx=ctx)
    assert rows(got) == rows(query(general).collect())
    # The build side's own run counts its rows, the stream its leaf rows, then the groups: never the
    # joined rows, of which there are many more.
    assert ctx.progress()[4] == len(inputs["first"]["k"]) + LEAF_ROWS + 4


# A large joined build side with strings is kept apart as two levels; below a first level on the leaf it
# makes the chain three levels deep.
NESTED_CHAINS = {
    2: lambda leaf, first, wide, second: leaf.inner_join(wide.inner_join(second, [("w", "w")]), [("k", "k")]),
    3: lambda leaf, first, wide, second: leaf.inner_join(first, [("j", "j")])
    .inner_join(wide.inner_join(second, [("w", "w")]), [("k", "k")]),
}


@pytest.mark.parametrize("levels", list(NESTED_CHAINS), ids=["two levels", "three levels"])
def test_a_large_joined_build_side_with_strings_is_bound_as_two_levels(tmp_path, monkeypatch, capfd, levels):
    pa = pytest.importorskip("pyarrow")
    pq = pytest.importorskip("pyarrow.parquet")
    from tarvik import scan_parquet
    rng = random.Random(11)
    # Incompressible and uncompressed: the build join's larger input passes the size from which it is
    # kept apart, and the leaf is larger still, so that it streams.
    wide = {"k": [rng.randrange(1_000_000) for _ in range(200_000)],
            "w": [rng.randrange(50) for _ in range(200_000)],
            "t": [rng.choice(["p", "q"]) for _ in range(200_000)],
            "pad": [rng.getrandbits(62) for _ in range(200_000)],
            "pad2": [rng.getrandbits(62) for _ in range(200_000)]}
    leaf = {name: [rng.getrandbits(62) for _ in range(350_000)] for name in ("v", "u", "x")}
    leaf["k"] = [rng.randrange(6000) for _ in range(350_000)]
    leaf["j"] = [rng.randrange(120) for _ in range(350_000)]
    first = {"j": list(range(100)), "y": [rng.randrange(10) for _ in range(100)]}
    pq.write_table(pa.table(wide), tmp_path / "wide.parquet", compression="none")
    pq.write_table(pa.table(leaf), tmp_path / "leaf.parquet", compression="none", row_group_size=2048)
    assert 4 * 1024 * 1024 <= os.path.getsize(tmp_path / "wide.parquet") < os.path.getsize(tmp_path / "leaf.parquet")
    second = make_inputs()[2]
    query = NESTED_CHAINS[levels]

    monkeypatch.setenv("VX3_TRACE_STREAM", "")
    got = query(scan_parquet(str(tmp_path / "leaf.parquet")), frame(first).lazy(),
                scan_parquet(str(tmp_path / "wide.parquet")), frame(second).lazy()).collect()
    assert capfd.readouterr().err == f"[stream_join] levels={levels}\n"
    monkeypatch.delenv("VX3_TRACE_STREAM")
    expected = query(frame(leaf).lazy(), frame(first).lazy(), frame(wide).lazy(), frame(second).lazy()).collect()
    assert len(rows(got)[1]) > 10_000
    assert rows(got) == rows(expected)
