"""DataFrame.read_parquet of a Snappy Parquet file of 10,000,000 rows and 8 columns (dictionary
and plain pages: a low-cardinality text, a dictionary-coded Int, plain Int, Float, Date, Timestamp,
optional Int and text with nulls), against pyarrow.parquet.read_table of the same file in the same
run, on one thread and on all cores. Prints medians and the ratios to the reference.

BENCH_PARQUET_ROWS overrides the row count."""

import os
import statistics
import tempfile
import time

import pyarrow as pa
import pyarrow.compute as pc
import pyarrow.parquet as pq

from tarvik import DataFrame, effective_workers, set_workers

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


def main():
    before = effective_workers()
    cores = os.cpu_count() or 1
    with tempfile.TemporaryDirectory() as root:
        path = os.path.join(root, "bench.parquet")
        pq.write_table(make_table(), path, compression="snappy", use_dictionary=["city", "code", "note"],
                       row_group_size=1 << 20)
        assert DataFrame.read_parquet(path).shape == (ROWS, 8)
        for threads in (1, cores):
            set_workers(threads)
            ours = statistics.median(timed(lambda: DataFrame.read_parquet(path)) for _ in range(REPEATS))
            reference = statistics.median(
                timed(lambda: pq.read_table(path, use_threads=threads > 1)) for _ in range(REPEATS))
            print(f"read_parquet {ROWS} x 8 Snappy, {threads} thread(s): {ours * 1e3:.0f} ms; "
                  f"pyarrow read_table {reference * 1e3:.0f} ms; ratio {ours / reference:.2f}")
    set_workers(before)


if __name__ == "__main__":
    main()
