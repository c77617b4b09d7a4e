"""DataFrame.read_parquet of a Snappy Parquet file of 10,000,000 rows and 8 columns (dictionary
and plain pages: a low-cardinality text, a dictionary-coded Int, plain Int, Float, Date, Timestamp,
optional Int and text with nulls) in ten row groups, against pyarrow.parquet.read_table of the same
file in the same run; and a filtered scan of it, scan_parquet(...).filter(code < 205) (a fifth of
the rows, by the dictionary-coded Int) summing the plain Float, against pyarrow reading the two
columns with the same filter and summing. On one thread and on all cores (BENCH_PARQUET_THREADS,
e.g. "2,8", chooses others). Prints medians, MB/s of the file bytes read and the ratios to the
reference.

BENCH_PARQUET_ROWS overrides the row count."""

import os
import statistics
import tempfile
import time

import pyarrow as pa
import pyarrow.compute as pc
import pyarrow.parquet as pq

from tarvik import DataFrame, col, effective_workers, lit, scan_parquet, set_workers

ROWS = int(os.environ.get("BENCH_PARQUET_ROWS", 10_000_000))
REPEATS = 5


def make_table():
    index = pa.array(range(ROWS), pa.int64())
    cities = pa.array([f"city-{i}" for i in range(200)])
    return pa.table({
        "city": pc.take(cities, pc.bit_wise_and(index, 127)),
        "code": pc.bit_wise_and(pc.multiply(index, 7), 1023),
        "id": index,
        "price": pc.divide(pc.cast(pc.bit_wise_and(pc.multiply(index, 31), 65535), pa.float64()), 8.0),
        "day": pc.cast(pc.cast(pc.add(pc.bit_wise_and(index, 4095), 18000), pa.int32()), pa.date32()),
        "at": pc.cast(pc.add(pc.multiply(index, 1000), 1_600_000_000_000_000), pa.timestamp("us")),
        "maybe": pc.if_else(pc.equal(pc.bit_wise_and(index, 15), 0), pa.scalar(None, pa.int64()), index),
        "note": pc.if_else(pc.equal(pc.bit_wise_and(index, 7), 0), pa.scalar(None, pa.string()),
                           pc.take(pa.array([f"a note of some length {i}" for i in range(4096)]),
                                   pc.bit_wise_and(index, 4095))),
    })


def timed(function):
    start = time.perf_counter()
    function()
    return time.perf_counter() - start


def column_bytes(path, names):
    """The stored bytes of the named columns' chunks over every row group."""
    meta = pq.ParquetFile(path).metadata
    return sum(meta.row_group(group).column(index).total_compressed_size
               for group in range(meta.num_row_groups) for index in range(meta.num_columns)
               if meta.row_group(group).column(index).path_in_schema in names)


def report(task, threads, ours, reference, megabytes):
    print(f"{task}, {threads} thread(s): {ours * 1e3:.1f} ms ({megabytes / ours:.0f} MB/s); "
          f"pyarrow {reference * 1e3:.1f} ms; ratio {ours / reference:.2f}")


def main():
    before = effective_workers()
    cores = os.cpu_count() or 1
    thread_counts = [int(t) for t in os.environ.get("BENCH_PARQUET_THREADS", f"1,{cores}").split(",")]
    with tempfile.TemporaryDirectory() as root:
        path = os.path.join(root, "bench.parquet")
        pq.write_table(make_table(), path, compression="snappy", use_dictionary=["city", "code", "note"],
                       row_group_size=1 << 20)
        assert DataFrame.read_parquet(path).shape == (ROWS, 8)
        file_megabytes = os.path.getsize(path) / 1e6
        scanned_megabytes = column_bytes(path, {"code", "price"}) / 1e6

        def filtered_sum():
            return scan_parquet(path).filter(col("code") < lit(205)).select([col("price").sum()]).collect()

        def reference_filtered_sum():
            table = pq.read_table(path, columns=["code", "price"], filters=[("code", "<", 205)])
            return pc.sum(table["price"]).as_py()

        ours_sum = filtered_sum().to_dict()["price"][0]
        assert abs(ours_sum - reference_filtered_sum()) <= 1e-9 * abs(ours_sum), ours_sum
        for threads in thread_counts:
            set_workers(threads)
            pa.set_cpu_count(threads)
            ours = statistics.median(timed(lambda: DataFrame.read_parquet(path)) for _ in range(REPEATS))
            reference = statistics.median(
                timed(lambda: pq.read_table(path, use_threads=threads > 1)) for _ in range(REPEATS))
            report(f"read_parquet {ROWS} x 8 Snappy", threads, ours, reference, file_megabytes)
            ours = statistics.median(timed(filtered_sum) for _ in range(REPEATS))
            reference = statistics.median(timed(reference_filtered_sum) for _ in range(REPEATS))
            report("scan_parquet filter + sum", threads, ours, reference, scanned_megabytes)
    set_workers(before)


if __name__ == "__main__":
    main()
