"""collect_distributed against the project's test workers on loopback: aggregates equal collect, the fragments the
workers receive (read back from their request logs), which plans divide and which run whole or locally, retries,
one connection per worker, cancellation, progress and the error when every worker fails."""

import math
import random
import socket
import threading

import pytest

import tarvik
from tarvik import CancelledError, QueryCtx, col, lit, scan_native
from tarvik._tarvik import DataFrame, Series

from test_remote import WORKER, Worker, worker  # noqa: F401  (the fixture)

pytestmark = pytest.mark.skipif(not WORKER.exists(), reason="the test worker is built with the C++ tests")


def write_table(path, columns):
    DataFrame(columns).write_native(str(path))
    return scan_native(str(path))


@pytest.fixture(scope="module")
def table(tmp_path_factory):
    """10,000 rows in five blocks: a key with a null group, Int values with nulls, Floats."""
    rng = random.Random(5)
    rows = 10_000
    return write_table(tmp_path_factory.mktemp("dist") / "t", [
        Series.int("k", [rng.choice([1, 2, 3, -1, None]) for _ in range(rows)]),
        Series.int("x", [rng.choice([None, *range(-50, 50)]) for _ in range(rows)]),
        Series.float("f", [rng.uniform(-1e3, 1e3) for _ in range(rows)]),
    ])


def rows_of(frame):
    """The rows as sorted tuples, Floats rounded so that summation order does not matter."""
    columns = frame.to_dict()
    rounded = [[round(v, 6) if isinstance(v, float) and math.isfinite(v) else v for v in values]
               for values in columns.values()]
    return list(columns), sorted(zip(*rounded), key=repr)


def start_logged(worker, tmp_path, count, *flags, name="log"):
    """`count` workers, each logging its requests and connections into a directory of its own."""
    directories = []
    for index in range(count):
        directories.append(tmp_path / f"{name}{index}")
        directories[-1].mkdir()
    return [worker("--log", directory, "--log-connections", *flags) for directory in directories], directories


def requests_in(directories):
    return [path for directory in directories for path in sorted(directory.glob("request-*"))]


AGGREGATES = [col("x").sum().alias("s"), col("x").min().alias("lo"), col("f").max().alias("hi"),
              col("x").count().alias("n"), col("x").mean().alias("m"), col("f").var().alias("v")]
# Without aliases each aggregate takes its input's name, as in a local run.
UNALIASED = [col("x").sum(), col("f").var()]


@pytest.mark.parametrize("workers", [2, 3])
def test_aggregates_equal_collect(table, tmp_path, worker, workers):
    addresses, directories = start_logged(worker, tmp_path, workers)
    plans = [
        table.group_by("k").agg(AGGREGATES),
        table.group_by("k").agg(UNALIASED),
        table.group_by(col("k").alias("key")).agg(AGGREGATES),
        table.group_by(["k", col("x").alias("y")]).agg([col("f").mean()]),
        table.select(AGGREGATES),
        table.select(UNALIASED),
        # The sorts, slices and selects above the aggregation are applied locally.
        table.group_by("k").agg(AGGREGATES).sort("s", descending=True).head(3).select(["k", "m"]),
        table.group_by("k").agg(AGGREGATES).select([col("s").sum(), col("v").max().alias("v")]),
        table.filter(col("x") > 0).group_by("k").agg(AGGREGATES),
        table.select(["k", "x"]).with_columns([(col("x") * 2).alias("x")]).group_by("k").agg([col("x").sum()]),
    ]
    sent = 0
    for plan in plans:
        distributed = plan.collect_distributed(addresses)
        assert rows_of(distributed) == rows_of(plan.collect())
        # Five blocks: one range fragment each (the chunk rounds up to a whole block).
        assert len(requests_in(directories)) == sent + 5
        sent += 5


def test_variance_merges_exactly_and_is_null_below_two_rows(tmp_path, worker):
    # Group 1 has a row in each of the first two blocks, so the two fragments (one per worker) split it.
    k = [2] * 4096
    v = [float(i % 7) for i in range(4096)]
    k[0], v[0] = 1, 1e9 + 1
    k[2048], v[2048] = 1, 1e9 + 2
    k[2049], v[2049] = 1, 1e9 + 3
    k[1], v[1] = 3, 5.0  # one value: null
    k[2050], v[2050] = 4, None  # no value: null
    k[2], v[2], k[2051], v[2051] = 5, 0.1, 5, 0.1  # equal values: exactly 0.0
    plan = write_table(tmp_path / "t", [Series.int("k", k), Series.float("v", v)])
    addresses = [worker(), worker()]
    merged = plan.group_by("k").agg([col("v").var()]).sort("k").collect_distributed(addresses).to_dict()
    assert merged["k"] == [1, 2, 3, 4, 5]
    assert merged["v"][0] == 1.0
    assert merged["v"][2:] == [None, None, 0.0]
    # A local run splits group 2's rows among as many tasks as there are cores, so its variance may
    # differ from the merged one in the last bits.
    local = plan.group_by("k").agg([col("v").var()]).sort("k").collect().to_dict()
    assert merged["k"] == local["k"]
    assert merged["v"][:2] == pytest.approx(local["v"][:2], rel=1e-9)
    assert merged["v"][2:] == local["v"][2:]
    only_group_one = plan.filter(col("k") == 1).select([col("v").var()])
    assert only_group_one.collect_distributed(addresses).to_dict() == {"v": [1.0]}


def test_an_empty_table_finishes_like_a_local_run(tmp_path, worker):
    plan = write_table(tmp_path / "t", [Series.int("k", []), Series.float("f", [])])
    addresses = [worker(), worker()]
    for query in [plan.select([col("f").sum(), col("f").mean().alias("m"), col("f").var().alias("v"),
                               col("f").count().alias("n"), col("f").min().alias("lo")]),
                  plan.group_by("k").agg([col("f").sum()])]:
        assert query.collect_distributed(addresses).to_dict() == query.collect().to_dict()


# --- Fragments ---------------------------------------------------------------------------------------------------------

@pytest.mark.parametrize("rows, workers, lengths", [
    (1_000_000, 3, [83_968] * 11 + [76_352]),
    (5_000, 2, [2_048, 2_048, 904]),
])
def test_row_range_fragments(tmp_path, worker, rows, workers, lengths):
    plan = write_table(tmp_path / "t", [Series.int("i", list(range(rows)))])
    addresses, directories = start_logged(worker, tmp_path, workers)
    query = plan.select([col("i").min().alias("first"), col("i").count().alias("n")])
    assert query.collect_distributed(addresses).to_dict() == {"first": [0], "n": [rows]}
    # Each request, collected here, tells its range: the first row number (the minimum) and the count.
    ranges = []
    for request in requests_in(directories):
        part = tarvik.LazyFrame.deserialize(request.read_bytes()).collect().to_dict()
        ranges.append((part["__p0_l"][0], part["__p1_n"][0]))
    starts = [sum(lengths[:index]) for index in range(len(lengths))]
    assert sorted(ranges) == list(zip(starts, lengths))


# --- Which plans divide ------------------------------------------------------------------------------------------------

def test_plans_that_run_whole_or_locally(table, tmp_path, worker):
    addresses, directories = start_logged(worker, tmp_path, 2)
    grouped = table.group_by("k").agg([col("x").sum()])
    whole = [grouped.filter(col("x") > 0), table.filter(col("x") > 40)]
    for plan in whole:
        before = [len(requests_in([directory])) for directory in directories]
        assert rows_of(plan.collect_distributed(addresses)) == rows_of(plan.collect())
        assert [len(requests_in([directory])) for directory in directories] == [before[0] + 1, before[1]]
        last = sorted(directories[0].glob("request-*"), key=lambda path: int(path.name.split("-")[1]))[-1]
        assert last.read_bytes() == plan.serialize()
    # Not splittable, a computed key, no address, and plans over in-memory frames: local, no worker contacted.
    frame = table.collect()
    local = [(table.group_by("k").agg([col("f").std()]), addresses),
             (table.group_by((col("k") + 1).alias("k1")).agg([col("x").sum()]), addresses),
             (grouped, []),
             (frame.lazy().group_by("k").agg([col("x").sum()]), addresses),
             (frame.lazy().filter(col("x") > 0), addresses)]
    connections = [len(list(directory.glob("connection-*"))) for directory in directories]
    for plan, where in local:
        assert rows_of(plan.collect_distributed(where)) == rows_of(plan.collect())
    assert [len(list(directory.glob("connection-*"))) for directory in directories] == connections
    # One address takes the whole plan even when it divides.
    before = len(requests_in(directories[:1]))
    assert rows_of(grouped.collect_distributed(addresses[:1])) == rows_of(grouped.collect())
    assert len(requests_in(directories[:1])) == before + 1


def test_a_join_of_comparable_tables_is_shuffled_by_key(tmp_path, worker):
    big = write_table(tmp_path / "big", [Series.int("id", [i - 50 for i in range(100)]),
                                         Series.int("x", list(range(100)))])
    small = write_table(tmp_path / "small", [Series.int("id", [-1, 0, 1, 2, 3, 4, 5, 47, -49, 49, 99, None, -1]),
                                             Series.float("w", [float(i) for i in range(13)])])
    addresses, directories = start_logged(worker, tmp_path, 3)
    for joined in [big.inner_join(small, on=[("id", "id")]), big.semi_join(small, on=[("id", "id")])]:
        plan = joined.group_by("id").agg([col("x").sum()])
        try:
            local = plan.collect()
        except tarvik.TarvikError as error:
            pytest.skip(f"joins do not run here yet: {error}")
        assert rows_of(plan.collect_distributed(addresses)) == rows_of(local)
    requests = requests_in(directories)
    assert len(requests) == 6
    # Partition i of 3 holds the keys k with ((k mod 3) + 3) mod 3 = i (-1 lands in partition 2), whichever
    # worker took it from the shared queue.
    seen = set()
    for request in requests:
        part = tarvik.LazyFrame.deserialize(request.read_bytes()).collect().to_dict()
        assert len({((key % 3) + 3) % 3 for key in part["id"]}) <= 1
        seen.update(part["id"])
    assert seen == {-1, 0, 1, 2, 3, 4, 5, 47, -49, 49}


# --- Workers that fail, cancellation and progress ----------------------------------------------------------------------

def closed_address():
    with socket.create_server(("127.0.0.1", 0)) as listener:
        return f"127.0.0.1:{listener.getsockname()[1]}"


def test_requests_move_to_the_workers_that_answer(table, tmp_path, worker):
    plan = table.group_by("k").agg(AGGREGATES)
    expected = rows_of(plan.collect())
    addresses, directories = start_logged(worker, tmp_path, 1)
    for order in ([closed_address(), addresses[0]], [addresses[0], closed_address()]):
        assert rows_of(plan.collect_distributed(order)) == expected
    assert len(requests_in(directories)) == 10
    # The first worker fails its first request at once; the slower second one takes it over.
    (failing,), failing_logs = start_logged(worker, tmp_path, 1, "--fail-request", 0, name="failing")
    (slow,), slow_logs = start_logged(worker, tmp_path, 1, "--progress", 3, "--delay", 40, name="slow")
    assert rows_of(plan.collect_distributed([failing, slow])) == expected
    assert sorted(path.name for path in failing_logs[0].iterdir()) == ["connection-0", "request-0"]
    assert len(requests_in(slow_logs)) == 5
    # One connection per address, reused for every request it took.
    assert [path.name for path in slow_logs[0].glob("connection-*")] == ["connection-0"]


def test_the_error_when_every_worker_fails(table, worker):
    plan = table.group_by("k").agg([col("x").sum()])
    with pytest.raises(OSError) as caught:
        plan.collect_distributed([worker("--error-before-header", "disk on fire"), worker("--fail-request", 0)])
    # Each request's first error is kept: worker 2 failed request 1 with "boom" after worker 1 failed request 0.
    assert str(caught.value) in ("io error: worker: disk on fire", "io error: worker: boom")
    with pytest.raises(OSError) as caught:
        plan.collect_distributed([worker("--error-before-header", "disk on fire")] * 2)
    assert str(caught.value) == "io error: worker: disk on fire"
    with pytest.raises(OSError) as caught:
        plan.collect_distributed([closed_address(), closed_address()])
    assert "Connection refused" in str(caught.value)


def test_cancel_before_the_call_sends_nothing(table, tmp_path, worker):
    addresses, directories = start_logged(worker, tmp_path, 2)
    ctx = QueryCtx()
    ctx.cancel()
    with pytest.raises(CancelledError):
        table.group_by("k").agg([col("x").sum()]).collect_distributed(addresses, ctx=ctx)
    assert requests_in(directories) == []


def test_cancel_during_progress_reaches_the_workers(table, tmp_path, worker):
    addresses, directories = start_logged(worker, tmp_path, 2, "--progress", 200, "--delay", 50)
    ctx = QueryCtx()
    threading.Timer(0.3, ctx.cancel).start()
    with pytest.raises(CancelledError):
        table.group_by("k").agg([col("x").sum()]).collect_distributed(addresses, ctx=ctx)
    for directory in directories:
        assert [path.read_bytes() for path in directory.glob("cancel-*")] == [b"\x05"]


def test_progress_ends_at_the_workers_sums(table, tmp_path, worker):
    addresses, _ = start_logged(worker, tmp_path, 2, "--progress", 3, "--delay", 1)
    ctx = QueryCtx()
    table.group_by("k").agg([col("x").sum()]).collect_distributed(addresses, ctx=ctx)
    # Five requests, each ending at 2 of 3 blocks and 20 rows; the local finish does not report.
    assert ctx.progress() == (0, 1, 10, 15, 100)
