"""Joins under a configured memory budget: a join whose inputs or whose pairs pass the budget runs
partition pair by partition pair from spilled row numbers, a pair whose output still passes it is
joined a part of its left rows at a time, and a stream-join chain whose build sides pass it gives way
to the joins one by one. Results equal the in-memory ones; the spill directory is gone afterwards,
whatever the outcome."""

import datetime
import os
import random
import subprocess
import sys
import textwrap
import threading
import time

import pytest

from expect import UNDER_SANITIZER, row_multiset
from tarvik import CancelledError, DataFrame, QueryCtx, Series, _tarvik, col, lit, scan_native, set_workers


@pytest.fixture
def spill_dir(tmp_path, monkeypatch):
    """A TMPDIR of the test's own, checked empty afterwards; budget and workers reset."""
    monkeypatch.setenv("TMPDIR", str(tmp_path))
    yield tmp_path
    _tarvik._set_memory_budget(0)
    set_workers(0)
    assert os.listdir(tmp_path) == []


def side(rows, keys, seed, value):
    rng = random.Random(seed)
    return DataFrame([Series.int("k", [None if rng.random() < 0.02 else keys(i, rng) for i in range(rows)]),
                      Series.int(value, [rng.randrange(1000) for _ in range(rows)]),
                      Series.string("s" + value, [rng.choice(["a", "bb", "a text longer than twelve bytes"])
                                                   for _ in range(rows)])])


def assert_spills_as_in_memory(plan, budget, spills=True):
    """Under the budget, on one worker and on all, the plan gives the in-memory rows, and spills
    when `spills` says it must."""
    in_memory = plan.collect().to_dict()
    _tarvik._set_memory_budget(budget)
    for workers in (1, 0):
        set_workers(workers)
        before = _tarvik._spill_count()
        spilled = plan.collect().to_dict()
        assert list(spilled) == list(in_memory)
        assert row_multiset(spilled) == row_multiset(in_memory), workers
        if spills:
            assert _tarvik._spill_count() > before


def assert_spills_in_the_in_memory_order(plan, budget=8 << 20):
    """On one worker and on all, the plan spills under the budget and gives the rows it gives in
    memory on as many workers, in their order."""
    for workers in (1, 0):
        set_workers(workers)
        _tarvik._set_memory_budget(0)
        in_memory = plan.collect().to_dict()
        _tarvik._set_memory_budget(budget)
        before = _tarvik._spill_count()
        assert plan.collect().to_dict() == in_memory, workers
        assert _tarvik._spill_count() > before


# (name, left, right, budget): each join's pairs pass the budget although its inputs fit.
CASES = [
    # Every left key meets seven right rows: 14,000 pairs from 2,700 input rows.
    ("a 2,000 x 700 join of repeated keys", side(2_000, lambda i, _: i % 50, 1, "a"),
     side(700, lambda i, _: i % 100, 2, "b"), 200_000),
    # One key holds nine tenths of the left rows and half of the right ones, so that one partition
    # pair alone holds almost every pair.
    ("one key in most rows of both sides", side(5_000, lambda i, rng: 0 if rng.random() < 0.9 else i, 3, "a"),
     side(200, lambda i, _: 0 if i % 2 else i, 4, "b"), 1 << 20),
]


@pytest.mark.parametrize("how", ["inner", "left", "semi", "anti"])
@pytest.mark.parametrize("left, right, budget", [case[1:] for case in CASES], ids=[case[0] for case in CASES])
def test_joins_whose_pairs_pass_the_budget_spill(spill_dir, left, right, budget, how):
    assert_spills_as_in_memory(getattr(left.lazy(), f"{how}_join")(right.lazy(), [("k", "k")]), budget,
                               spills=how in ("inner", "left"))


@pytest.mark.parametrize("right_rows", [4_096, 6_000])
def test_two_key_rows_of_any_side_length_reach_their_partitions(spill_dir, right_rows):
    """Two integer keys are hashed a few thousand rows at a time: every row of a side whose last
    piece of rows is shorter than the others still meets its matches, as in memory."""
    def two_keys(rows, seed, value):
        rng = random.Random(seed)
        keys = [rng.randrange(3_000) for _ in range(rows)]
        return DataFrame([Series.int("k", keys), Series.int("j", [key % 7 for key in keys]),
                          Series.int(value, list(range(rows)))]).lazy()
    plan = two_keys(5_000, 5, "a").inner_join(two_keys(right_rows, 6, "b"), [("k", "k"), ("j", "j")])
    assert_spills_as_in_memory(plan, 64 << 10)


def test_a_chain_whose_inner_join_spills_carries_its_right_text(spill_dir):
    """The first join's pairs pass the budget: the right side's text it hands on to the next join comes
    out of the chain as in memory."""
    _, left, right, budget = CASES[0]
    third = DataFrame([Series.int("b", list(range(0, 1000, 2))),
                       Series.string("t", [f"a third side's text {i}" for i in range(500)])])
    chain = left.lazy().inner_join(right.lazy(), [("k", "k")]).inner_join(third.lazy(), [("b", "b")])
    assert_spills_as_in_memory(chain, budget)


@pytest.mark.parametrize("how", ["inner", "left"])
def test_left_rows_of_one_match_each_keep_every_column_kind(spill_dir, how):
    """Each left row meets at most one right row, so that the left columns are put in place by their
    rows' output positions, and texts read from their blocks: integers, dates, floats and texts with
    nulls, over partitions of both more and fewer rows than a block, come out as in memory."""
    rng = random.Random(11)
    rows = 100_000

    def maybe(value):
        return None if rng.random() < 0.1 else value

    left = DataFrame([
        Series.int("k", [None if rng.random() < 0.02 else rng.randrange(12_000) for _ in range(rows)]),
        Series.int("i", [maybe(rng.randrange(-5, 1 << 40)) for _ in range(rows)]),
        Series.date("d", [maybe(datetime.date(2000, 1, 1) + datetime.timedelta(days=rng.randrange(9_000)))
                          for _ in range(rows)]),
        Series.float("f", [maybe(rng.random()) for _ in range(rows)]),
        Series.string("s", [maybe(f"text {rng.randrange(5_000)}") for _ in range(rows)])])
    right = DataFrame([Series.int("k", list(range(10_000))), Series.int("r", [rng.randrange(100) for _ in range(10_000)])])
    assert_spills_as_in_memory(getattr(left.lazy(), f"{how}_join")(right.lazy(), [("k", "k")]), 1 << 20)


# Left keys against right keys 0..rows - 1 in row order, each left row meeting one right row at
# most: every left row meets its own right row; only the first 65,536 do, of 200,000 rows and of
# 1.1 M, whose pair lists are large enough to give back their pages as they are read; none do, and
# some left rows meet none, their keys missing on the right or null.
ONE_MATCH_LAYOUTS = {
    "every right row its left row's": (200_000, lambda row, rng: row),
    "its left row's in the first 65,536 rows alone": (200_000, lambda row, rng: row if row < 65_536 else
                                                      rng.randrange(200_000)),
    "its left row's in the first 65,536 of 1.1 M rows alone": (1_100_000, lambda row, rng: row if row < 65_536 else
                                                               rng.randrange(1_100_000)),
    "scattered, some missing or null": (200_000, lambda row, rng: None if rng.random() < 0.03 else
                                        rng.randrange(220_000)),
}


@pytest.mark.parametrize("how", ["inner", "left"])
@pytest.mark.parametrize("layout", list(ONE_MATCH_LAYOUTS))
def test_left_rows_of_one_match_each_come_out_in_the_in_memory_order(spill_dir, how, layout):
    """The spilled pairs are put back in left-row order: the rows are the in-memory join's, in its
    order, whether the right rows line up with the left ones everywhere, in part or nowhere."""
    rng = random.Random(23)
    rows, key = ONE_MATCH_LAYOUTS[layout]
    left = DataFrame([Series.int("k", [key(row, rng) for row in range(rows)]),
                      Series.int("a", list(range(rows)))])
    right = DataFrame([Series.int("k", list(range(rows))), Series.int("b", [rng.randrange(1000) for _ in range(rows)])])
    plan = getattr(left.lazy(), f"{how}_join")(right.lazy(), [("k", "k")])
    assert_spills_in_the_in_memory_order(plan, 1 << 20)


# Left keys by row: spread evenly; spread over the first window and then half of them one key, so
# that its partition outgrows the room the first window foretold; two keys alone in the first
# window, so that every other partition starts with no room at all.
LEFT_KEY_LAYOUTS = {
    "even": lambda row, rng: rng.randrange(150_000),
    "one key after the first window": lambda row, rng: 7 if row >= 131_072 and rng.random() < 0.5
    else rng.randrange(150_000),
    "two keys in the first window": lambda row, rng: row % 2 if row < 131_072 else rng.randrange(150_000),
}


@pytest.mark.parametrize("how", ["inner", "left"])
@pytest.mark.parametrize("layout", list(LEFT_KEY_LAYOUTS))
def test_sides_of_several_partitioning_windows_join_as_in_memory(spill_dir, how, layout):
    """Under a 1 MiB budget each side is partitioned 131,072 rows at a time, so that the keys every
    partition keeps for its pairs run on from one window to the next, nulls among them; repeated
    right keys give several pairs to a left row."""
    rng = random.Random(17)

    def keyed(rows, name, key=LEFT_KEY_LAYOUTS["even"]):
        keys = [None if rng.random() < 0.01 else key(row, rng) for row in range(rows)]
        return DataFrame([Series.int("k", keys), Series.int(name, list(range(rows)))]).lazy()

    left = keyed(400_000, "a", LEFT_KEY_LAYOUTS[layout])
    assert_spills_as_in_memory(getattr(left, f"{how}_join")(keyed(150_000, "b"), [("k", "k")]), 1 << 20)


@pytest.mark.parametrize("right_repeats", [1, 3])
def test_a_spilled_one_key_join_charges_its_keys_and_pair_rooms_while_it_holds_them(spill_dir, right_repeats):
    """Under a budget far below what it holds, the join still spills to the in-memory rows, and
    charges the keys it keeps and its pairs (two 32-bit rows each), whether each left row meets one
    right row, its pair in the room kept for it, or several; the charge is returned at the end. The
    keys go back as the pairs are joined, so the peak holds every pair at least."""
    rows, keys = 200_000, 20_000
    left = DataFrame([Series.int("k", [(row * 7919) % keys for row in range(rows)]), Series.int("a", list(range(rows)))])
    right = DataFrame([Series.int("k", [row % keys for row in range(keys * right_repeats)]),
                       Series.int("b", list(range(keys * right_repeats)))])
    plan = left.lazy().inner_join(right.lazy(), [("k", "k")])
    in_memory = plan.collect().to_dict()
    _tarvik._set_memory_budget(1 << 20)
    _tarvik._charged_peak()
    spills = _tarvik._spill_count()
    assert plan.collect().to_dict() == in_memory
    assert _tarvik._spill_count() > spills
    assert _tarvik._charged_peak() >= rows * 8 * right_repeats
    assert _tarvik._charged_bytes() == 0


@pytest.mark.parametrize("budget", [16 << 20, 12 << 20])
def test_a_spilled_join_of_heavy_duplicate_keys_charges_within_its_budget(spill_dir, budget):
    """Every left row meets three right rows: 750,000 pairs, whose in-memory join passes 16 MiB and
    so spills. What the spilled join holds, its output among it, is charged and stays within the
    budget, and the rows are the in-memory join's, in its order. Under 12 MiB the pairs in left-row
    order and the whole output would pass the budget together."""
    rows, keys = 250_000, 5_000
    left = DataFrame([Series.int("k", [(row * 7919) % keys for row in range(rows)]),
                      Series.float("v", [row / 7 for row in range(rows)])])
    right = DataFrame([Series.int("k", [row % keys for row in range(3 * keys)]), Series.int("d", list(range(3 * keys)))])
    plan = left.lazy().inner_join(right.lazy(), [("k", "k")])
    for workers in (1, 0):
        set_workers(workers)
        _tarvik._set_memory_budget(0)
        in_memory = plan.collect().to_dict()
        _tarvik._set_memory_budget(budget)
        _tarvik._charged_peak()
        spills = _tarvik._spill_count()
        assert plan.collect().to_dict() == in_memory, workers
        assert _tarvik._spill_count() > spills
        assert 3 * rows * 8 <= _tarvik._charged_peak() <= budget, workers
        assert _tarvik._charged_bytes() == 0


@pytest.mark.parametrize("rows, keys, budget, gives_pages_back",
                         [(4_000_000, 1_000_000, 48 << 20, False), (500_000, 125_000, 6 << 20, False),
                          (1_100_000, 275_000, 11 << 20, True), (500_000, 125_000, 5 << 20, True)],
                         ids=["pairs-in-flight", "partitioning-window", "pairs-in-left-row-order",
                              "short-pair-lists-in-left-row-order"])
def test_a_spilled_join_of_unique_keys_on_eight_workers_charges_within_its_budget(spill_dir, rows, keys, budget,
                                                                                gives_pages_back):
    """Each left row meets one of a quarter as many right rows. At 4 M rows the pair rooms and the
    kept keys together pass 48 MiB, and eight pairs joined at once beside the rooms filled near the
    end would pass it too: fewer pairs go at once. At 500,000 rows a partitioning window as large as
    the partitions' buffers would pass 6 MiB beside the left side's kept keys: the window is made
    smaller. At 1.1 M rows the pairs put in left-row order beside the rooms' right rows, and then
    beside the whole output, would pass 11 MiB: the rooms' right rows, and the pairs of the rows
    gathered, go as they are read. At 500,000 rows under 5 MiB the same holds of lists too short to
    be large arrays, put in order a quarter of the rows at a time on eight workers too. The charge
    stays within the budget, and the rows are the in-memory join's, in its order."""
    left = DataFrame([Series.int("k", [(row * 7919) % keys for row in range(rows)]), Series.int("a", list(range(rows)))])
    right = DataFrame([Series.int("k", list(range(keys))), Series.int("b", list(range(keys)))])
    plan = left.lazy().inner_join(right.lazy(), [("k", "k")])
    set_workers(8)
    in_memory = plan.collect()
    _tarvik._set_memory_budget(budget)
    _tarvik._charged_peak()
    spills = _tarvik._spill_count()
    spilled = plan.collect()
    assert _tarvik._spill_count() > spills
    # Under the address sanitizer large arrays come from the C++ allocator, whose pages cannot go back
    # as they are read: there the rooms and the pairs in left-row order are held whole.
    if not (gives_pages_back and UNDER_SANITIZER):
        assert _tarvik._charged_peak() <= budget
    assert list(spilled.columns) == list(in_memory.columns)
    for name in in_memory.columns:
        assert spilled.column(name).to_list() == in_memory.column(name).to_list(), name


def test_a_left_row_whose_own_matches_pass_the_budget_is_memory_error(spill_dir):
    same = lambda rows: DataFrame([Series.int("k", [7] * rows), Series.int("v", list(range(rows)))])  # noqa: E731
    _tarvik._set_memory_budget(64 << 10)
    with pytest.raises(MemoryError, match="memory budget exhausted"):
        same(3).lazy().inner_join(same(20_000).lazy(), [("k", "k")]).collect()


# Every left row matches every right row, so the spilled join keeps splitting and keeping pairs: it
# must stop with "memory budget exhausted" once the pairs kept pass the machine's memory (256 MiB
# here), with no list grown past that. The child's address space is bounded, so that growth past it
# aborts the child instead of filling this machine.
HEAVY_JOIN_CHILD = textwrap.dedent("""
    import resource
    from tarvik import DataFrame, Series, _tarvik
    resource.setrlimit(resource.RLIMIT_AS, (3 << 30, 3 << 30))
    _tarvik._set_detected_memory_limit(256 << 20)
    _tarvik._set_memory_budget(16 << 20)
    side = DataFrame([Series.int("k", [0] * 20_000), Series.int("v", list(range(20_000)))]).lazy()
    try:
        side.inner_join(side.select(["k"]), [("k", "k")]).collect()
        print("FINISHED")
    except MemoryError as error:
        print("MemoryError", error)
""")


@pytest.mark.release_only  # the sanitizers' shadow memory does not fit a bounded address space
def test_pairs_kept_past_the_machine_memory_end_in_memory_error(spill_dir):
    child = subprocess.run([sys.executable, "-c", HEAVY_JOIN_CHILD], capture_output=True, text=True,
                           env=dict(os.environ, TMPDIR=str(spill_dir)))
    assert (child.returncode, child.stdout.strip()) == (0, "MemoryError memory budget exhausted"), child.stderr


def test_a_stream_join_chain_over_the_budget_joins_one_by_one_and_spills(spill_dir, tmp_path_factory):
    rows = 100_000  # past the row count from which a native scan streams through its joins
    rng = random.Random(5)
    table = str(tmp_path_factory.mktemp("chain") / "facts")
    DataFrame([Series.int("n", [rng.randrange(rows) for _ in range(rows)]),
               Series.int("k", [rng.randrange(8) for _ in range(rows)])]).write_native(table)
    source = scan_native(table)
    plan = source.inner_join(source.select(["n", "k"]), [("n", "n")])
    in_memory = plan.collect().to_dict()
    _tarvik._set_memory_budget(1 << 20)
    before = _tarvik._spill_count()
    spilled = plan.collect().to_dict()
    assert _tarvik._spill_count() > before
    assert row_multiset(spilled) == row_multiset(in_memory)


def long_spilling_plan(operator):
    """Twenty million rows joined or grouped past a budget of 64 KiB: many seconds of spilling."""
    rows = DataFrame([_tarvik._sequence_series("a", 20_000_000)]).lazy()
    keyed = rows.with_columns([((col("a") * lit(7919)) % lit(10_000_019)).alias("k")])
    if operator == "join":
        return keyed.inner_join(keyed.select(["k"]), [("k", "k")])
    return keyed.group_by(["k"]).agg([col("a").sum().alias("s")])


@pytest.mark.parametrize("operator", ["join", "group-by"])
def test_a_query_cancelled_while_it_spills_leaves_no_spill_directory(spill_dir, operator):
    plan = long_spilling_plan(operator)
    _tarvik._set_memory_budget(64 << 10)
    ctx = QueryCtx()
    outcome = []

    def run():
        try:
            plan.collect(ctx=ctx)
            outcome.append("finished")
        except CancelledError:
            outcome.append("cancelled")

    runner = threading.Thread(target=run)
    runner.start()
    # Cancelled once its spill directory exists; the wait is bounded only by the query itself.
    while runner.is_alive() and not os.listdir(spill_dir):
        time.sleep(0.01)
    ctx.cancel()
    runner.join()
    assert outcome == ["cancelled"]


@pytest.mark.parametrize("how", ["inner", "left"])
def test_one_key_pairs_past_the_parallel_threshold_join_as_in_memory(spill_dir, how):
    """Partition pairs of tens of thousands of rows whose right side has more than twice the left
    rows: an inner pair builds its left side, a left pair its right one."""
    rows = DataFrame([_tarvik._sequence_series("a", 2_400_000)]).lazy()
    right = rows.with_columns([((col("a") * lit(7919)) % lit(200_000)).alias("k")])
    left = right.filter(col("a") < lit(300_000)).with_columns([(col("a") % lit(7)).alias("b")]).select(["k", "b"])
    plan = getattr(left, f"{how}_join")(right, [("k", "k")])
    in_memory = plan.collect()
    _tarvik._set_memory_budget(64 << 20)
    before = _tarvik._spill_count()
    spilled = plan.collect()
    assert _tarvik._spill_count() > before
    _tarvik._set_memory_budget(0)
    order = ["k", "b", "a"]
    assert spilled.shape[0] == in_memory.shape[0] > 3_000_000
    assert spilled.lazy().sort(order).collect().to_dict() == in_memory.lazy().sort(order).collect().to_dict()


# (name, left keys, right keys): the keys' range over both sides fits 32 bits to the last value;
# it passes them by one, so that the left key 2^32 would meet the right key 0 in 32 bits; it lies
# far from 0; it spans 64 bits.
WIDE = [random.Random(31 + key).randrange(-(1 << 63), 1 << 63) for key in range(750)]
KEY_RANGES = [
    ("32 bits to the last value", [0, (1 << 32) - 1, *range(1, 500)], [0, (1 << 32) - 1, *range(250, 750)]),
    ("one past 32 bits", [0, 1 << 32, *range(1, 500)], [0, *range(250, 750)]),
    ("far from zero", [-(1 << 63) + key for key in range(500)], [-(1 << 63) + key for key in range(250, 750)]),
    ("spread over 64 bits", WIDE[:500], WIDE[250:]),
]


@pytest.mark.parametrize("how", ["inner", "left"])
@pytest.mark.parametrize("left_keys, right_keys", [case[1:] for case in KEY_RANGES], ids=[case[0] for case in KEY_RANGES])
def test_one_key_joins_of_any_key_range_spill_in_the_in_memory_order(spill_dir, how, left_keys, right_keys):
    """Whatever the range of the keys, the spilled join meets the pairs the in-memory one does, in
    its order; some right keys repeat, and a few left keys are null."""
    rng = random.Random(41)
    rows = 60_000
    left = DataFrame([Series.int("k", [None if rng.random() < 0.01 else rng.choice(left_keys) for _ in range(rows)]),
                      Series.int("a", list(range(rows)))])
    right = DataFrame([Series.int("k", right_keys + right_keys[:50]), Series.int("b", list(range(len(right_keys) + 50)))])
    plan = getattr(left.lazy(), f"{how}_join")(right.lazy(), [("k", "k")])
    assert_spills_in_the_in_memory_order(plan, 1 << 20)


# (name, right key of right row r): keys unique on the right, each left key among them; keys of
# which a quarter of the left ones are missing and some repeat, both in pairs past the parallel
# threshold.
RIGHT_BUILT = [
    ("every left row one match", 100_000, lambda r: r),
    ("missing and repeated keys", 150_000, lambda r: (r * lit(104_729)) % lit(133_333)),
]


@pytest.mark.parametrize("how", ["inner", "left"])
@pytest.mark.parametrize("right_rows, right_key", [case[1:] for case in RIGHT_BUILT],
                         ids=[case[0] for case in RIGHT_BUILT])
def test_one_key_joins_that_build_the_right_side_spill_in_the_in_memory_order(spill_dir, how, right_rows, right_key):
    """Left rows in their order, each with its matches in the order the in-memory join meets them,
    on one worker and on all."""
    left = (DataFrame([_tarvik._sequence_series("a", 400_000)]).lazy()
            .with_columns([((col("a") * lit(7919)) % lit(100_000)).alias("k"), (col("a") % lit(5)).alias("b")]))
    right = DataFrame([_tarvik._sequence_series("r", right_rows)]).lazy().with_columns([right_key(col("r")).alias("k")])
    assert_spills_in_the_in_memory_order(getattr(left, f"{how}_join")(right, [("k", "k")]))


@pytest.mark.parametrize("how", ["inner", "left"])
def test_null_keys_of_one_key_joins_that_build_the_right_side_keep_their_places(spill_dir, how):
    """Null keys on both sides match nothing: a left join keeps each null-keyed left row in its place."""
    rng = random.Random(23)

    def keyed(rows, name, key):
        return DataFrame([Series.int("k", [None if rng.random() < 0.05 else key(row) for row in range(rows)]),
                          Series.int(name, list(range(rows)))]).lazy()

    left = keyed(300_000, "a", lambda row: row * 7919 % 100_000)
    assert_spills_in_the_in_memory_order(getattr(left, f"{how}_join")(keyed(120_000, "b", lambda row: row), [("k", "k")]))
