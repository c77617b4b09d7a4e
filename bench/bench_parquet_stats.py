"""A global minimum, maximum and count of one Int column of a Snappy Parquet file of 10,000,000 rows
in 10 row groups: scan_parquet(...).select([min, max, count]) answered from the footers, against the
same query read through the pipeline (a filter that keeps every row makes it two stages, which the
footers never answer) and against pyarrow reading the column and computing the same three values,
in the same run on all cores. Prints medians and the ratios.

BENCH_PARQUET_STATS_ROWS overrides the row count."""

import os
import statistics
import tempfile
import time

import pyarrow as pa
import pyarrow.compute as pc
import pyarrow.parquet as pq

from tarvik import col, scan_parquet

ROWS = int(os.environ.get("BENCH_PARQUET_STATS_ROWS", 10_000_000))
REPEATS = 5


def timed(function):
    start = time.perf_counter()
    result = function()
    return time.perf_counter() - start, result


def median_time(function):
    runs = [timed(function) for _ in range(REPEATS)]
    return statistics.median(seconds for seconds, _ in runs), runs[-1][1]


def main():
    index = pa.array(range(ROWS), pa.int64())
    values = pc.if_else(pc.equal(pc.bit_wise_and(index, 15), 0), pa.scalar(None, pa.int64()),
                        pc.subtract(pc.bit_wise_and(pc.multiply(index, 7919), 1048575), 500000))
    with tempfile.TemporaryDirectory() as root:
        path = os.path.join(root, "stats.parquet")
        pq.write_table(pa.table({"i": values, "id": index}), path, compression="snappy", row_group_size=ROWS // 10)
        aggregates = [col("i").min().alias("lo"), col("i").max().alias("hi"), col("i").count().alias("n")]

        def footers():
            return scan_parquet(path).select(aggregates).collect().to_dict()

        def pipeline():
            return scan_parquet(path).filter(col("id") >= 0).select(aggregates).collect().to_dict()

        def reference():
            column = pq.read_table(path, columns=["i"]).column("i")
            extremes = pc.min_max(column)
            return {"lo": [extremes["min"].as_py()], "hi": [extremes["max"].as_py()], "n": [pc.count(column).as_py()]}

        footer_seconds, answered = median_time(footers)
        pipeline_seconds, read = median_time(pipeline)
        reference_seconds, expected = median_time(reference)
        assert answered == read == expected, (answered, read, expected)
        print(f"min, max and count of {ROWS} Parquet rows in 10 row groups: footers {footer_seconds * 1e3:.2f} ms; "
              f"pipeline {pipeline_seconds * 1e3:.1f} ms (ratio {footer_seconds / pipeline_seconds:.4f}); "
              f"pyarrow read and compute {reference_seconds * 1e3:.1f} ms "
              f"(ratio {footer_seconds / reference_seconds:.4f})")


if __name__ == "__main__":
    main()
