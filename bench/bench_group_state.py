"""Per-group state at millions of groups: a group-by on two keys with one list-holding aggregate
(n_unique or median) over a CSV where nearly every row starts a group of its own. Each query runs in
a process of its own, with the machine's default budget unless BENCH_GROUP_BUDGET (bytes) is set;
prints its time, the peak RSS above the loaded input and the peak of the process, each against the
same group-by with `sum` (one number a group) run first as the reference, and the peak RSS above the
input over the peak of what the states charged, which the budget works from.

BENCH_GROUP_ROWS sets the rows (default 4,000,000, about 3.3 M groups); BENCH_GROUP_SCALE multiplies
rows and key values together (3 gives 12 M rows and about 9.9 M groups); BENCH_GROUP_AGGS the
aggregates run (default n_unique,median); BENCH_GROUP_WORKERS the workers (default 4)."""

import os
import random
import subprocess
import sys
import tempfile
import time

SCALE = int(os.environ.get("BENCH_GROUP_SCALE", "1"))
ROWS = int(os.environ.get("BENCH_GROUP_ROWS", "4000000")) * SCALE
WORKERS = int(os.environ.get("BENCH_GROUP_WORKERS", "4"))
BUDGET = int(os.environ.get("BENCH_GROUP_BUDGET", "0"))
AGGS = [name for name in os.environ.get("BENCH_GROUP_AGGS", "n_unique,median").split(",") if name]

QUERIES = {
    "sum": "frame.group_by(['k', 'g']).agg([col('w').sum()])",
    "n_unique": "frame.group_by(['k', 'g']).agg([col('w').n_unique()])",
    "median": "frame.group_by(['k', 'g']).agg([col('w').median()])",
}

CHILD = r"""
import sys, time
from tarvik import _tarvik, col, scan_csv, set_workers
path, query, budget, workers = sys.argv[1:5]
set_workers(int(workers))
frame = scan_csv(path).collect().lazy()

def status_kib(field):
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) for line in status if line.startswith(field))

base = status_kib("VmRSS:")
with open("/proc/self/clear_refs", "w") as refs:  # restarts the peak from the present RSS
    refs.write("5")
if int(budget):
    _tarvik._set_memory_budget(int(budget))
spills = _tarvik._spill_count()
_tarvik._charged_peak()  # restarts the peak of the states' charges
started = time.perf_counter()
rows = eval(query).collect().shape[0]
seconds = time.perf_counter() - started
print(seconds, base, status_kib("VmHWM:"), _tarvik._spill_count() - spills, rows, _tarvik._charged_peak())
"""


def fixture(directory):
    """k of ROWS/4 values and g of 10, so that the groups number about 0.82 of the rows at any
    scale; w an int of 1,000,000 values."""
    path = os.path.join(directory, f"group-state-{ROWS}.csv")
    if not os.path.exists(path):
        rng = random.Random(11)
        keys = ROWS // 4
        with open(path + ".part", "w") as out:
            out.write("k,g,w\n")
            for _ in range(ROWS):
                out.write(f"{rng.randrange(keys)},{rng.randrange(10)},{rng.randrange(1_000_000)}\n")
        os.rename(path + ".part", path)
    return path


def main():
    path = fixture(os.environ.get("BENCH_GROUP_DIR", tempfile.gettempdir()))
    print(f"per-group state, {ROWS:,} rows, {WORKERS} workers, "
          f"budget {'default' if not BUDGET else f'{BUDGET / 2**20:.0f} MiB'}")
    reference = None  # (seconds, bytes above the input) of the sum
    for name in ["sum"] + [name for name in AGGS if name != "sum"]:
        out = subprocess.run([sys.executable, "-c", CHILD, path, QUERIES[name], str(BUDGET), str(WORKERS)],
                             capture_output=True, text=True, env=os.environ)
        if out.returncode:
            print(f"{name:9} failed ({out.returncode}): {out.stderr.strip().splitlines()[-1:]}")
            continue
        seconds, base, peak, spills, groups, charged = out.stdout.split()
        seconds, base, peak = float(seconds), int(base) * 1024, int(peak) * 1024
        above = max(peak - base, 1)
        if reference is None and name == "sum":
            reference = (seconds, above)
        against = (f", {seconds / reference[0]:.2f}x the sum's time, {above / reference[1]:.2f}x its memory"
                   if reference and name != "sum" else "")
        print(f"{name:9} {seconds:7.2f} s, {int(groups):,} groups, peak {peak / 2**20:6.0f} MiB "
              f"({above / 2**20:.0f} above the input's {base / 2**20:.0f} MiB, "
              f"{above / int(groups):.0f} B a group, {above / max(int(charged), 1):.2f}x the states' charged peak), "
              f"{'spilled' if int(spills) else 'no spill'}{against}")


if __name__ == "__main__":
    main()
