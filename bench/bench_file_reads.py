"""File reads of a group-by table (three text columns of 100, 100 and 100,000 values, six integer columns and
one float; BENCH_READ_ROWS rows, 2,000,000 by default), written once as Snappy Parquet (row groups of 2^20 rows)
and as CSV: DataFrame.read_parquet, scan_parquet with a filter and a sum, scan_csv(...).collect() and scan_csv
with a filter and a sum, on all cores and on two workers. Each prints its rate in MB/s of file bytes beside a
plain read of the same file in the same run (the bytes read into memory, and for CSV their line feeds counted),
and the ratio of the plain rate to ours."""

import os
import statistics
import tempfile
import time

import pyarrow as pa
import pyarrow.compute as pc
import pyarrow.csv as pcsv
import pyarrow.parquet as pq

import tarvik as tv

ROWS = int(os.environ.get("BENCH_READ_ROWS", 2_000_000))
REPEATS = 5


def make_table():
    index = pa.array(range(ROWS), pa.int64())
    mixed = pc.bit_wise_and(pc.multiply(index, 2654435761), (1 << 31) - 1)
    small = pa.array([f"id{i:03d}" for i in range(1, 101)])
    large = pa.array([f"id{i:010d}" for i in range(1, 100_001)])
    return pa.table({
        "id1": pc.take(small, pc.bit_wise_and(mixed, 63)),
        "id2": pc.take(small, pc.bit_wise_and(pc.shift_right(mixed, 6), 63)),
        "id3": pc.take(large, pc.divide(pc.bit_wise_and(mixed, (1 << 20) - 1), 11)),
        "id4": pc.add(pc.bit_wise_and(mixed, 63), 1),
        "id5": pc.add(pc.bit_wise_and(pc.shift_right(mixed, 7), 63), 1),
        "id6": pc.add(pc.divide(pc.bit_wise_and(pc.shift_right(mixed, 3), (1 << 20) - 1), 11), 1),
        "v1": pc.add(pc.bit_wise_and(pc.shift_right(mixed, 11), 3), 1),
        "v2": pc.add(pc.bit_wise_and(pc.shift_right(mixed, 13), 15), 1),
        "v3": pc.divide(pc.cast(pc.bit_wise_and(pc.shift_right(mixed, 5), 9_999_999), pa.float64()), 100_000.0),
    })


def timed(function):
    start = time.perf_counter()
    function()
    return time.perf_counter() - start


def plain_read(path, count_lines):
    with open(path, "rb") as source:
        data = source.read()
    return data.count(b"\n") if count_lines else len(data)


def main():
    before = tv.effective_workers()
    cores = os.cpu_count() or 1
    c = tv.col
    with tempfile.TemporaryDirectory() as root:
        parquet = os.path.join(root, "g.parquet")
        csv = os.path.join(root, "g.csv")
        table = make_table()
        pq.write_table(table, parquet, compression="snappy", row_group_size=1 << 20)
        pcsv.write_csv(table, csv)
        del table
        tasks = [
            ("read_parquet", parquet, lambda: tv.DataFrame.read_parquet(parquet)),
            ("scan_parquet filter+sum", parquet,
             lambda: tv.scan_parquet(parquet).filter(c("v1") == tv.lit(3)).select([c("v3").sum()]).collect()),
            ("scan_csv collect", csv, lambda: tv.scan_csv(csv).collect()),
            ("scan_csv filter+sum", csv,
             lambda: tv.scan_csv(csv).filter(c("v1") == tv.lit(3)).select([c("v3").sum()]).collect()),
        ]
        for workers in (cores, 2):
            tv.set_workers(workers)
            for name, path, run in tasks:
                megabytes = os.path.getsize(path) / 1e6
                ours = statistics.median(timed(run) for _ in range(REPEATS))
                plain = statistics.median(timed(lambda: plain_read(path, path == csv)) for _ in range(REPEATS))
                print(f"{name}, {ROWS} rows, {megabytes:.0f} MB, {workers} workers: {megabytes / ours:.0f} MB/s; "
                      f"plain read {megabytes / plain:.0f} MB/s; plain / ours {ours / plain:.2f}")
    tv.set_workers(before)


if __name__ == "__main__":
    main()
