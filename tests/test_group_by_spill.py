"""Keyed group-bys under a configured memory budget: the eager group-by groups the collected input in one
map and, when its groups would pass the budget's group limit, spills the rows to a private temporary
directory and groups them partition by partition. Results equal the in-memory ones; the directory is
gone afterwards, whatever the outcome."""

import math
import os
import random

import pytest

from tarvik import DataFrame, Series, _tarvik, col, corr, effective_workers, set_workers
from test_group_by import (AGGREGATES, EDGE_GROUPS, ROWS, SPREAD_AGGS, close_or_nan, edge_frame, edge_model,
                           frame_of, model_group_by, random_columns, row_key, same_value)

# Bytes the group-by reckons per group: 24 per key, 16 per aggregate and 32 fixed.
def group_bytes(keys, aggs):
    return 24 * keys + 16 * aggs + 32


@pytest.fixture
def spill_dir(tmp_path, monkeypatch):
    """A TMPDIR of the test's own, checked empty afterwards, and the budget reset to the machine's."""
    monkeypatch.setenv("TMPDIR", str(tmp_path))
    yield tmp_path
    _tarvik._set_memory_budget(0)
    assert os.listdir(tmp_path) == []


def rows_of(result):
    return [list(row) for row in zip(*result.values())]


def assert_streams_under(plan, budget):
    """The plan's rows under `budget` equal its rows without one, through one sink road and no spill."""
    want = sorted(rows_of(plan.collect().to_dict()))
    spills, roads = _tarvik._spill_count(), sum(_tarvik._group_roads())
    _tarvik._set_memory_budget(budget)
    assert sorted(rows_of(plan.collect().to_dict())) == want
    assert (_tarvik._spill_count(), sum(_tarvik._group_roads())) == (spills, roads + 1)


def test_distinct_int_keys_spill_and_equal_the_in_memory_rows(spill_dir):
    n = 100_000
    frame = DataFrame([Series.int("k", [(i * 7919) % n for i in range(n)]), Series.int("v", [i % 13 for i in range(n)])])
    plan = frame.lazy().group_by("k").agg([col("v").sum().alias("s")])
    in_memory = plan.collect().to_dict()
    before = _tarvik._spill_count()
    _tarvik._set_memory_budget(5_000 * group_bytes(1, 1))
    spilled = plan.collect().to_dict()
    assert _tarvik._spill_count() > before
    assert sorted(rows_of(spilled)) == sorted(rows_of(in_memory))
    assert len(spilled["k"]) == n


def test_spilled_runs_leave_no_file_mapped_and_their_charge_peaks_within_the_query(spill_dir):
    """Runs are read once and removed: a cache that kept their columns would keep the removed files
    mapped and resident. The peak of the charges is read and restarted by the hook."""
    n = 60_000
    frame = DataFrame([Series.int("k", [(i * 7919) % n for i in range(n)]), Series.int("v", [i % 13 for i in range(n)])])
    plan = frame.lazy().group_by("k").agg([col("v").sum().alias("s"), col("v").n_unique().alias("u")])
    want = sorted(rows_of(plan.collect().to_dict()))
    mappings, spills = _tarvik._mapping_count(), _tarvik._spill_count()
    _tarvik._set_memory_budget(5_000 * group_bytes(1, 2))
    _tarvik._charged_peak()
    assert sorted(rows_of(plan.collect().to_dict())) == want
    assert _tarvik._spill_count() > spills
    assert _tarvik._mapping_count() == mappings
    assert _tarvik._charged_peak() > 0
    assert _tarvik._charged_peak() == _tarvik._charged_bytes() == 0


def test_distinct_sets_grouped_in_memory_are_charged_until_the_result_is_made(spill_dir):
    """A few groups of many distinct values each stay in memory under a budget that holds them; their
    sets are charged while they grow, so that other states see them, and the charge is returned."""
    n = 50_000
    frame = DataFrame([Series.int("k", [i % 20 for i in range(n)]), Series.int("v", [i * 7919 for i in range(n)])])
    plan = frame.lazy().group_by("k").agg([col("v").n_unique().alias("u")])
    spills, roads = _tarvik._spill_count(), sum(_tarvik._group_roads())
    _tarvik._set_memory_budget(64 << 20)
    _tarvik._charged_peak()
    assert sorted(rows_of(plan.collect().to_dict())) == [[k, n // 20] for k in range(20)]
    assert (_tarvik._spill_count(), sum(_tarvik._group_roads())) == (spills, roads)
    assert _tarvik._charged_peak() >= n * 9   # at least a control byte and a value per distinct value
    assert _tarvik._charged_bytes() == 0


def test_text_keys_with_median_and_corr_spill(spill_dir):
    rng = random.Random(76)
    n = 30_000
    keys = [f"key number {rng.randrange(6_000)}" if rng.random() > 0.02 else None for _ in range(n)]
    x = [rng.uniform(-5, 5) if rng.random() > 0.1 else None for _ in range(n)]
    y = [rng.uniform(-5, 5) for _ in range(n)]
    frame = DataFrame([Series.string("k", keys), Series.float("x", x), Series.float("y", y)])
    plan = frame.lazy().group_by("k").agg([col("x").median().alias("m"), corr(col("x"), col("y")).alias("c")])
    in_memory = {row[0]: row[1:] for row in rows_of(plan.collect().to_dict())}
    before = _tarvik._spill_count()
    _tarvik._set_memory_budget(1_000 * group_bytes(1, 2))
    spilled = rows_of(plan.collect().to_dict())
    assert _tarvik._spill_count() > before
    assert len(spilled) == len(in_memory)
    for key, median, correlation in spilled:
        want_median, want_corr = in_memory[key]
        assert median == want_median, key
        assert same_value(correlation, want_corr), (key, correlation, want_corr)


def test_groups_estimated_past_the_machines_memory_spill_without_a_budget(spill_dir):
    # No budget configured, and the machine taken to hold 5,000 groups of one key and one sum: the
    # estimated 100,000 groups send the group-by to the eager operator, which spills; 13 groups over
    # the same rows stay on the streaming sinks.
    n = 100_000
    frame = DataFrame([Series.int("k", [(i * 7919) % n for i in range(n)]), Series.int("v", [i % 13 for i in range(n)])])
    many = frame.lazy().group_by("k").agg([col("v").sum().alias("s")])
    few = frame.lazy().group_by("v").agg([col("k").sum().alias("s")])
    want_many = sorted(rows_of(many.collect().to_dict()))
    want_few = sorted(rows_of(few.collect().to_dict()))
    spills = _tarvik._spill_count()
    roads = sum(_tarvik._group_roads())
    _tarvik._set_detected_memory_limit(5_000 * group_bytes(1, 1))
    try:
        got_many = sorted(rows_of(many.collect().to_dict()))
        assert _tarvik._spill_count() > spills
        assert sum(_tarvik._group_roads()) == roads
        spills = _tarvik._spill_count()
        got_few = sorted(rows_of(few.collect().to_dict()))
        assert _tarvik._spill_count() == spills
        assert sum(_tarvik._group_roads()) == roads + 1
    finally:
        _tarvik._set_detected_memory_limit(0)
    assert got_many == want_many
    assert got_few == want_few


def test_a_partition_past_the_group_limit_is_memory_error(spill_dir):
    frame = DataFrame([Series.int("k", list(range(50_000)))])
    plan = frame.lazy().group_by("k").agg([col("k").count().alias("c")])
    before = _tarvik._spill_count()
    _tarvik._set_memory_budget(10 * group_bytes(1, 1))
    with pytest.raises(MemoryError, match="memory budget exhausted"):
        plan.collect()
    assert _tarvik._spill_count() > before


KEY_SETS = [["i"], ["s", "i"], ["ts", "t"], ["s", "b", "f"]]


@pytest.mark.parametrize("keys", KEY_SETS, ids=["+".join(k) for k in KEY_SETS])
def test_every_aggregate_on_the_serial_and_the_spilling_route(spill_dir, keys):
    columns = random_columns(ROWS, seed=len(keys) * 17 + 3)
    plan = frame_of(columns).lazy().group_by(keys).agg([make().alias(name) for name, make, _ in AGGREGATES])
    want = model_group_by(columns, keys)
    w = group_bytes(len(keys), len(AGGREGATES))

    # A budget far above the groups: the serial route, rows in order of each key's first row.
    _tarvik._set_memory_budget(1 << 40)
    before = _tarvik._spill_count()
    serial = rows_of(plan.collect().to_dict())
    assert _tarvik._spill_count() == before
    # Half the groups: the spill, rows by partition.
    _tarvik._set_memory_budget(max(1, len(want) // 2) * w)
    spilled = rows_of(plan.collect().to_dict())
    assert _tarvik._spill_count() > before

    for got, ordered in ((serial, True), (spilled, False)):
        expected = list(want)
        if not ordered:
            got = sorted(got, key=lambda row: row_key(row, len(keys)))
            expected.sort(key=lambda row: row_key(row, len(keys)))
        assert len(got) == len(expected)
        for got_row, want_row in zip(got, expected):
            for a, b in zip(got_row, want_row):
                assert same_value(a, b), (ordered, got_row[:len(keys)], a, b)


def test_short_text_blocks_fold_min_max_first_on_the_serial_route(spill_dir):
    # Blocks of short strings (symbol words) between a block whose strings end in zero bytes, which
    # no word holds: each group's held string meets words and texts of either kind.
    word_texts = ["b", "a\x00b", "", "ab", "zz", "a", "\x80"]
    zero_ended = ["a\x00", "b\x00", "a", "zz\x00", ""]
    rng = random.Random(3)
    texts = ([rng.choice(word_texts) for _ in range(2048)] + [rng.choice(zero_ended) for _ in range(2048)]
             + [None if i % 9 == 0 else rng.choice(word_texts) for i in range(1500)])
    keys = [i % 5 for i in range(len(texts))]
    frame = DataFrame([Series.int("k", keys), Series.string("s", texts)])
    s = col("s")
    plan = frame.lazy().group_by("k").agg([s.min().alias("lo"), s.max().alias("hi"), s.first().alias("f")])
    _tarvik._set_memory_budget(1 << 40)
    result = plan.collect().to_dict()
    groups = {}
    for k, text in zip(keys, texts):
        if text is not None:
            groups.setdefault(k, []).append(text)
    assert result["k"] == [0, 1, 2, 3, 4]
    for k, lo, hi, first in zip(result["k"], result["lo"], result["hi"], result["f"]):
        assert lo == min(groups[k], key=lambda t: t.encode())
        assert hi == max(groups[k], key=lambda t: t.encode())
        assert first == groups[k][0]


@pytest.mark.parametrize("names", [["var", "std"], ["var", "std", "median", "q3"]], ids=["moments", "with-lists"])
def test_spread_and_order_statistics_at_the_edges_on_the_serial_and_the_spilling_route(spill_dir, names):
    frame, _ = edge_frame(EDGE_GROUPS, list(range(len(EDGE_GROUPS))))
    plan = frame.lazy().group_by("k").agg([SPREAD_AGGS[name]().alias(name) for name in names])
    before = _tarvik._spill_count()
    _tarvik._set_memory_budget(1 << 40)
    serial = plan.collect().to_dict()
    _tarvik._set_memory_budget(len(EDGE_GROUPS) // 2 * group_bytes(1, len(names)))
    spilled = plan.collect().to_dict()
    assert _tarvik._spill_count() > before
    for route, result in (("serial", serial), ("spill", spilled)):
        assert sorted(result["k"]) == list(range(len(EDGE_GROUPS))), route
        for row, key in enumerate(result["k"]):
            for name in names:
                want = edge_model(name, EDGE_GROUPS[key])
                assert close_or_nan(result[name][row], want), (route, key, name, result[name][row], want)


def test_large_inputs_under_a_configured_budget_stream_when_their_groups_fit(spill_dir):
    # Past the parallel threshold a configured budget sends only the group-bys whose state is not
    # estimated well within it to the eager operator: 13 groups stream through the sinks, 300,000
    # distinct keys (with an n_unique, whose values count per row) spill.
    n = 300_000
    frame = DataFrame([Series.int("k", [(i * 7919) % n for i in range(n)]), Series.int("v", [i % 13 for i in range(n)])])
    few = frame.lazy().group_by("v").agg([col("k").sum().alias("s"), col("k").n_unique().alias("u")])
    many = frame.lazy().group_by("k").agg([col("v").n_unique().alias("u")])
    want_many = sorted(rows_of(many.collect().to_dict()))
    assert_streams_under(few, 64 << 20)
    spills = _tarvik._spill_count()
    roads = sum(_tarvik._group_roads())
    _tarvik._set_memory_budget(20_000 * group_bytes(1, 1))
    assert sorted(rows_of(many.collect().to_dict())) == want_many
    assert _tarvik._spill_count() > spills
    assert sum(_tarvik._group_roads()) == roads


def test_keys_repeated_across_a_large_input_are_not_taken_for_distinct_ones(spill_dir):
    # 100,000 keys of ten rows each, shuffled over a million rows: the sampled blocks meet most keys
    # once. Counted as distinct, the keys not met yet would be estimated at several times the row
    # share and the groups (about 7 MB) sent to the spill under a 20 MiB budget they fit well.
    rng = random.Random(5)
    n, groups = 1_000_000, 100_000
    keys = [i % groups for i in range(n)]
    rng.shuffle(keys)
    frame = DataFrame([Series.int("k", keys), Series.int("v", [i % 7 for i in range(n)])])
    plan = frame.lazy().group_by("k").agg([col("v").sum().alias("s")])
    want = sorted(rows_of(plan.collect().to_dict()))
    spills, roads = _tarvik._spill_count(), sum(_tarvik._group_roads())
    _tarvik._set_memory_budget(20 << 20)
    assert sorted(rows_of(plan.collect().to_dict())) == want
    assert (_tarvik._spill_count(), sum(_tarvik._group_roads())) == (spills, roads)


# Roads in the order _group_roads counts them.
VEC_PARTITIONS, VEC_COMPACT = 1, 3


@pytest.mark.parametrize("budget, road", [(15 << 20, VEC_COMPACT), (2 << 20, None)], ids=["compact", "eager"])
def test_mostly_distinct_keys_whose_scattered_rows_pass_the_budget_keep_to_their_groups(spill_dir, budget, road):
    # 20,000 text keys over 300,000 rows look mostly distinct in the sample and stream through the
    # vectorised partition strategy in memory. Its scattered rows (about 18 MB) pass a 15 MiB budget
    # where the groups fit well: the compact vectorised tables take them; a budget below the groups
    # sends them to the eager operator, which spills. Either gives the in-memory rows.
    rng = random.Random(19)
    n = 300_000
    frame = DataFrame([Series.string("k", [f"key {rng.randrange(20_000)}" for _ in range(n)]),
                       Series.int("v", [rng.randrange(-500, 500) for _ in range(n)])])
    v = col("v")
    plan = frame.lazy().group_by("k").agg([v.sum().alias("s"), v.min().alias("lo"), v.max().alias("hi"),
                                           v.mean().alias("m")])
    roads = _tarvik._group_roads()
    want = sorted(rows_of(plan.collect().to_dict()))
    in_memory = _tarvik._group_roads()
    assert in_memory[VEC_PARTITIONS] == roads[VEC_PARTITIONS] + 1
    spills = _tarvik._spill_count()
    _tarvik._set_memory_budget(budget)
    got = sorted(rows_of(plan.collect().to_dict()))
    taken = [after - before for before, after in zip(in_memory, _tarvik._group_roads())]
    assert taken == ([0] * 5 if road is None else [int(i == road) for i in range(5)])
    assert (_tarvik._spill_count() > spills) == (road is None)
    assert got == want
    # The freed blocks the allocator keeps for reuse are charged to no state: under the budget its
    # caches keep a small part of it, and get their room back with the machine's budget.
    _, reserve, thread_bound, reserve_bound = _tarvik._block_cache_totals()
    assert thread_bound <= budget // 32 and reserve <= reserve_bound <= budget // 32
    _tarvik._set_memory_budget(0)
    assert _tarvik._block_cache_totals()[2:] > (thread_bound, reserve_bound)


@pytest.mark.parametrize("rows, groups, agg", [
    (300_000, 30_000, "n_unique"),   # past the parallel threshold: estimated at once, scattered on the workers
    (300_000, 30_000, "median"),
    (100_000, 1_000, "n_unique"),    # below it: the serial route counts its sets and stops part-way
    (100_000, 1_000, "median"),
])
def test_value_holding_aggregates_spill_when_their_values_pass_the_budget(spill_dir, rows, groups, agg):
    # The groups fit the budget's group limit twice over; only the values the distinct sets and the
    # medians hold pass it, so only their charge can send the rows to the spill.
    rng = random.Random(rows + groups)
    keys = [rng.randrange(groups) for _ in range(rows)]
    values = [rng.randrange(rows) if rng.random() > 0.05 else None for _ in range(rows)]
    frame = DataFrame([Series.int("k", keys), Series.int("w", values), Series.int("v", list(range(rows)))])
    held = getattr(col("w"), agg)().alias("a")
    plan = frame.lazy().group_by("k").agg([held, col("v").sum().alias("s")])
    want = sorted(rows_of(plan.collect().to_dict()))
    before = _tarvik._spill_count()
    _tarvik._set_memory_budget(2 * groups * group_bytes(1, 2))
    assert sorted(rows_of(plan.collect().to_dict())) == want
    assert _tarvik._spill_count() > before


def test_a_spilled_result_past_the_budget_is_memory_error_and_one_within_it_completes(spill_dir):
    # A million distinct keys: about 32 MB of result. Under 16 MiB the regrouped groups pass the
    # budget and the query ends, leaving no spill file; under 160 MiB they still pass the group limit,
    # spill, and come back whole. Both budgets lie a few times away from the least that completes.
    n = 1_000_000
    frame = DataFrame([Series.int("a", list(range(n))), Series.int("b", [i % 7 for i in range(n)]),
                       Series.int("v", [i % 1_000 for i in range(n)])])
    plan = frame.lazy().group_by(["a", "b"]).agg([col("v").sum().alias("s"), col("v").count().alias("c")])
    workers = effective_workers()
    set_workers(4)
    try:
        _tarvik._set_memory_budget(16 << 20)
        with pytest.raises(MemoryError, match="memory budget exhausted"):
            plan.collect()
        assert os.listdir(spill_dir) == []
        _tarvik._set_memory_budget(160 << 20)
        before = _tarvik._spill_count()
        got = plan.collect().to_dict()
        assert _tarvik._spill_count() > before
    finally:
        set_workers(workers)
    assert sorted(zip(got["a"], got["b"], got["s"], got["c"])) == [(i, i % 7, i % 1_000, 1) for i in range(n)]


def test_many_workers_spill_a_million_groups_within_small_budgets(spill_dir):
    # The same million groups on twelve workers, under budgets a little past the 32 MB result: the
    # regroups that run at once, and how finely the partitions are cut, follow the budget rather
    # than the workers, so that each budget completes and leaves no spill file.
    n = 1_000_000
    frame = DataFrame([Series.int("a", list(range(n))), Series.int("b", [i % 7 for i in range(n)]),
                       Series.int("v", [i % 1_000 for i in range(n)])])
    plan = frame.lazy().group_by(["a", "b"]).agg([col("v").sum().alias("s"), col("v").count().alias("c")])
    want = [(i, i % 7, i % 1_000, 1) for i in range(n)]
    workers = effective_workers()
    set_workers(12)
    try:
        for budget in (40 << 20, 64 << 20, 72 << 20):
            _tarvik._set_memory_budget(budget)
            before = _tarvik._spill_count()
            got = plan.collect().to_dict()
            assert _tarvik._spill_count() > before, budget
            assert sorted(zip(got["a"], got["b"], got["s"], got["c"])) == want, budget
            assert os.listdir(spill_dir) == []
    finally:
        set_workers(workers)


def test_a_parquet_row_group_is_weighed_by_its_rows(spill_dir, tmp_path_factory):
    # One row group of 300,000 rows is one morsel: the choice weighs it by the footer's row count,
    # past the parallel threshold, so that its 13 groups stream through the sinks under the budget
    # instead of collecting the input for the eager operator.
    pa = pytest.importorskip("pyarrow")
    pq = pytest.importorskip("pyarrow.parquet")
    from tarvik import scan_parquet
    n = 300_000
    path = str(tmp_path_factory.mktemp("parquet") / "groups.parquet")
    pq.write_table(pa.table({"k": [(i * 7919) % n for i in range(n)], "v": [i % 13 for i in range(n)]}), path,
                   row_group_size=n)
    assert_streams_under(scan_parquet(path).group_by("v").agg([col("k").sum().alias("s")]), 64 << 20)


def test_many_workers_under_a_small_budget_share_the_compact_tables(spill_dir):
    # 18,000 groups spread over 300,000 rows fit one compact table well within 8 MiB, but twelve
    # tables that each come to hold nearly every group do not: the road runs on as many workers as
    # the budget holds tables for, and gives the in-memory rows without spilling.
    rng = random.Random(23)
    n = 300_000
    frame = DataFrame([Series.int("k", [rng.randrange(6_000) for _ in range(n)]),
                       Series.int("j", [rng.randrange(3) for _ in range(n)]),
                       Series.int("v", [rng.randrange(-500, 500) for _ in range(n)])])
    plan = frame.lazy().group_by(["k", "j"]).agg([col("v").sum().alias("s")])
    want = sorted(rows_of(plan.collect().to_dict()))
    workers = effective_workers()
    set_workers(12)
    try:
        _tarvik._set_memory_budget(8 << 20)
        roads, spills = _tarvik._group_roads(), _tarvik._spill_count()
        got = sorted(rows_of(plan.collect().to_dict()))
        taken = [after - before for before, after in zip(roads, _tarvik._group_roads())]
    finally:
        set_workers(workers)
    assert taken == [int(i == VEC_COMPACT) for i in range(5)]
    assert _tarvik._spill_count() == spills
    assert got == want


def test_a_file_scan_whose_compact_tables_outgrow_the_budget_is_read_again_and_spills(spill_dir, tmp_path_factory):
    # A file's near-unique keys come with no estimate, so that the compact road takes them and its
    # tables are watched as they grow. Within 128 MiB they and their merge fit, and the road ends in
    # memory; within 64 MiB they would pass the budget long before the input's end, and the file is
    # read again for the eager group-by, which spills. Under 16 MiB the collected input does not fit
    # either, and the query ends with the memory error.
    pa = pytest.importorskip("pyarrow")
    pq = pytest.importorskip("pyarrow.parquet")
    from tarvik import scan_parquet
    n = 1_000_000
    path = str(tmp_path_factory.mktemp("parquet") / "near_unique.parquet")
    pq.write_table(pa.table({"a": [(i * 7919) % n for i in range(n)], "b": [i % 7 for i in range(n)],
                             "v": [i % 1_000 for i in range(n)]}), path, row_group_size=1 << 16)
    plan = scan_parquet(path).group_by(["a", "b"]).agg([col("v").sum().alias("s"), col("v").count().alias("c")])
    want = sorted(((i * 7919) % n, i % 7, i % 1_000, 1) for i in range(n))
    workers = effective_workers()
    set_workers(4)
    try:
        for budget, outcome in ((128 << 20, "in memory"), (64 << 20, "spilled"), (16 << 20, "exhausted")):
            _tarvik._set_memory_budget(budget)
            roads, spills = _tarvik._group_roads(), _tarvik._spill_count()
            if outcome == "exhausted":
                with pytest.raises(MemoryError, match="memory budget exhausted"):
                    plan.collect()
            else:
                got = plan.collect().to_dict()
                assert sorted(zip(got["a"], got["b"], got["s"], got["c"])) == want, budget
                assert (_tarvik._spill_count() > spills) == (outcome == "spilled"), budget
            taken = [after - before for before, after in zip(roads, _tarvik._group_roads())]
            assert taken == [int(i == VEC_COMPACT) for i in range(5)], budget
            assert os.listdir(spill_dir) == []
    finally:
        set_workers(workers)


def test_a_budget_that_one_workers_spill_fits_completes_on_several(spill_dir):
    # 1.77 M groups of two keys over 2 M rows, about 48 MB of result: one worker's spill regroups its
    # partitions whole within this budget, and so must two and four workers, whose partitions would
    # otherwise be cut finer and keep every group's first row for putting them back in order.
    n = 2_000_000
    rng = random.Random(5)
    frame = DataFrame([Series.int("k", [rng.randrange(n) for _ in range(n)]),
                       Series.int("g", [rng.randrange(4) for _ in range(n)]),
                       Series.int("w", [rng.randrange(10**6) for _ in range(n)])])
    plan = frame.lazy().group_by(["k", "g"]).agg([col("w").sum().alias("s")])

    def in_key_order(result):
        _tarvik._set_memory_budget(0)
        return result.lazy().sort(["k", "g"]).collect().to_dict()

    want = in_key_order(plan.collect())
    workers = effective_workers()
    try:
        for count in (1, 2, 4):
            set_workers(count)
            _tarvik._set_memory_budget(60 << 20)
            before = _tarvik._spill_count()
            got = plan.collect()
            assert _tarvik._spill_count() > before, count
            assert in_key_order(got) == want, count
            assert os.listdir(spill_dir) == []
    finally:
        set_workers(workers)
