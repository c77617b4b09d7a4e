"""Spilling against in memory: a group-by (sum and n_unique), a join (4 rows to 1) and a sort by
(text, float), each run once with the machine's budget and once under a budget of a quarter of the
peak the in-memory run reached above its input (at least BUDGET_FLOOR). Prints both times, their
ratio and the peak RSS of each run. Every run is a process of its own, so that its peak is its own.

BENCH_SPILL_ROWS sets the fact rows (default 4,000,000); BENCH_SPILL_WORKERS the workers (default 4);
BENCH_SPILL_QUERIES a comma-separated subset of the queries (default all of them)."""

import os
import random
import subprocess
import sys
import tempfile
import time

ROWS = int(os.environ.get("BENCH_SPILL_ROWS", "4000000"))
WORKERS = int(os.environ.get("BENCH_SPILL_WORKERS", "4"))
# The least budget tried: below one input column's flattened size (32 MB at 4M rows) the scan of
# the resident input itself does not fit.
BUDGET_FLOOR = int(os.environ.get("BENCH_SPILL_FLOOR", str(64 << 20)))

QUERIES = {
    "group-by": "facts.group_by(['k']).agg([col('v').sum().alias('s'), col('w').n_unique().alias('u')])",
    "join": "facts.inner_join(dims, [('k', 'k')])",
    "sort": "facts.sort(['t', 'v'])",
}
CHOSEN = [name for name in os.environ.get("BENCH_SPILL_QUERIES", ",".join(QUERIES)).split(",") if name]

CHILD = r"""
import os, sys, time
from tarvik import _tarvik, col, scan_csv, set_workers
facts_csv, dims_csv, query, budget, workers = sys.argv[1:6]
set_workers(int(workers))
facts = scan_csv(facts_csv).collect().lazy()
dims = scan_csv(dims_csv).collect().lazy()

def peak_kib():
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) for line in status if line.startswith("VmHWM:"))

def rss_kib():
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) for line in status if line.startswith("VmRSS:"))

base = rss_kib()
with open("/proc/self/clear_refs", "w") as refs:  # restarts the peak from the present RSS
    refs.write("5")
_tarvik._set_memory_budget(int(budget))
spills = _tarvik._spill_count()
started = time.perf_counter()
rows = eval(query).collect().shape[0]
seconds = time.perf_counter() - started
print(seconds, base, peak_kib(), _tarvik._spill_count() - spills, rows)
"""


def fixtures(directory):
    """Facts: k of ROWS/4 values (the join's key, four facts per dimension row), v a float, w an
    int of ROWS/2 values, t a text of 100,000 values. Dims: one row per k."""
    rng = random.Random(7)
    facts = os.path.join(directory, f"facts-{ROWS}.csv")
    dims = os.path.join(directory, f"dims-{ROWS}.csv")
    if not os.path.exists(facts):
        keys = max(1, ROWS // 4)
        with open(facts + ".part", "w") as out:
            out.write("k,v,w,t\n")
            for _ in range(ROWS):
                out.write(f"{rng.randrange(keys)},{rng.random() * 1000:.4f},{rng.randrange(ROWS // 2 + 1)},"
                          f"name {rng.randrange(100_000):06d}\n")
        os.rename(facts + ".part", facts)
        with open(dims, "w") as out:
            out.write("k,d\n")
            for key in range(keys):
                out.write(f"{key},{rng.randrange(1000)}\n")
    return facts, dims


def run(facts, dims, query, budget):
    out = subprocess.run([sys.executable, "-c", CHILD, facts, dims, query, str(budget), str(WORKERS)],
                         capture_output=True, text=True, check=True, env=os.environ)
    seconds, base, peak, spills, rows = out.stdout.split()
    return float(seconds), int(base) * 1024, int(peak) * 1024, int(spills), int(rows)


def main():
    directory = os.environ.get("BENCH_SPILL_DIR", tempfile.gettempdir())
    facts, dims = fixtures(directory)
    print(f"spill against in memory, {ROWS:,} fact rows, {WORKERS} workers")
    for name in CHOSEN:
        query = QUERIES[name]
        memory_seconds, base, memory_peak, _, memory_rows = run(facts, dims, query, 0)
        quarter = (memory_peak - base) // 4
        budget = max(BUDGET_FLOOR, quarter)
        spill_seconds, _, spill_peak, spills, spill_rows = run(facts, dims, query, budget)
        assert spill_rows == memory_rows, (name, spill_rows, memory_rows)
        print(f"{name:9} in memory {memory_seconds:7.2f} s, peak {memory_peak / 2**20:7.0f} MiB | "
              f"budget {budget / 2**20:6.0f} MiB: {spill_seconds:7.2f} s, peak {spill_peak / 2**20:7.0f} MiB, "
              f"{'spilled' if spills else 'no spill'}{' (budget floored)' if budget > quarter else ''} | "
              f"ratio {spill_seconds / memory_seconds:5.2f}x "
              f"(input {base / 2**20:.0f} MiB)")


if __name__ == "__main__":
    started = time.perf_counter()
    main()
    print(f"{time.perf_counter() - started:.0f} s in all")
