"""DataFrame.write_native of a table shaped like a group-by input (three text columns of 100, 100 and
BENCH_WRITE_ROWS / 100 values, integer keys and values, a float), on one worker and on all cores,
beside a plain write of the same bytes in the same run (the files the table write made, read into
memory and written back with one write and one fsync each). Prints MB/s of the table's column files,
the ratio of the plain write's time to the table write's (the closer to 1 the better) and the speed-up
of all workers over one.

BENCH_WRITE_ROWS overrides the row count (default 2,000,000)."""

import os
import random
import shutil
import tempfile
import time

from tarvik import DataFrame, Series, effective_workers, set_workers

ROWS = int(os.environ.get("BENCH_WRITE_ROWS", 2_000_000))
REPEATS = 3


def frame():
    rng = random.Random(122)
    groups = max(ROWS // 100, 1)
    return DataFrame([
        Series.string("id1", [f"id{rng.randrange(1, 101):03d}" for _ in range(ROWS)]),
        Series.string("id2", [f"id{rng.randrange(1, 101):03d}" for _ in range(ROWS)]),
        Series.string("id3", [f"id{rng.randrange(1, groups + 1):010d}" for _ in range(ROWS)]),
        Series.int("id4", [rng.randrange(1, 101) for _ in range(ROWS)]),
        Series.int("id6", [rng.randrange(1, groups + 1) for _ in range(ROWS)]),
        Series.int("v1", [rng.randrange(1, 6) for _ in range(ROWS)]),
        Series.float("v3", [round(rng.uniform(0, 100), 6) for _ in range(ROWS)]),
    ])


def best_of(function):
    times = []
    for _ in range(REPEATS):
        start = time.perf_counter()
        function()
        times.append(time.perf_counter() - start)
    return min(times)


def plain_write(files, root):
    for index, data in enumerate(files):
        with open(os.path.join(root, f"plain{index}"), "wb") as out:
            out.write(data)
            out.flush()
            os.fsync(out.fileno())


def main():
    table = frame()
    before = effective_workers()
    with tempfile.TemporaryDirectory() as root:
        target = os.path.join(root, "t")
        seconds = {}
        for workers in (1, before):
            set_workers(workers)
            seconds[workers] = best_of(lambda: table.write_native(target))
        set_workers(before)
        files = [open(os.path.join(target, name), "rb").read() for name in sorted(os.listdir(target))]
        megabytes = sum(map(len, files)) / 1e6
        plain_root = os.path.join(root, "plain")
        os.mkdir(plain_root)
        plain = best_of(lambda: plain_write(files, plain_root))
        shutil.rmtree(plain_root)
    print(f"write_native, {ROWS} rows, {megabytes:.1f} MB: one worker {megabytes / seconds[1]:.0f} MB/s, "
          f"{before} workers {megabytes / seconds[before]:.0f} MB/s; plain write {megabytes / plain:.0f} MB/s; "
          f"plain / table write {plain / seconds[before]:.2f}; speed-up {seconds[1] / seconds[before]:.2f}")


if __name__ == "__main__":
    main()
