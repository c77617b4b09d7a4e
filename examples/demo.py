"""A tour of tarvik on a real amount of data: a few million sales rows written as CSV, scanned
lazily, filtered, grouped, joined, windowed and sorted; the result written as a native table and
as CSV, read back and appended to; a frame through Arrow; a long query watched from a second
thread and another one cancelled.

    python examples/demo.py [ROWS]      (3,000,000 rows by default)
"""

import datetime as dt
import os
import shutil
import sys
import tempfile
import threading
import time

import pyarrow as pa

import tarvik
from tarvik import CancelledError, DataFrame, QueryCtx, Series, col, from_arrow, lit, scan_csv, scan_native, when

ROWS = int(sys.argv[1]) if len(sys.argv) > 1 else 3_000_000
STORES = 200
FIRST_DAY = dt.date(2024, 1, 1)


def step(title):
    print(f"\n== {title}")


def timed(label, work):
    start = time.perf_counter()
    result = work()
    print(f"   {label}: {time.perf_counter() - start:.2f} s")
    return result


def sales_table(rows):
    """The sales table, made by the engine itself from a row number: every other column is a
    multiplicative hash of it, so the data looks random but is the same every run."""
    def hashed(multiplier, modulus):
        return (col("order_id") * multiplier + 12345) % 4294967291 % modulus

    epoch_day = (FIRST_DAY - dt.date(1970, 1, 1)).days
    return (DataFrame([Series.int("order_id", range(rows))]).lazy()
            .with_columns([
                (hashed(2654435761, 366) + epoch_day).cast("date").alias("day"),
                hashed(2246822519, 50_000).alias("customer"),
                hashed(3266489917, STORES).alias("store"),
                hashed(668265263, 6).recode({0: "books", 1: "games", 2: "garden", 3: "kitchen", 4: "music"}, "toys")
                .alias("category"),
                # About one amount in 20 and one quantity in 30 are missing.
                when(hashed(374761393, 20) != 0).then(hashed(2869860233, 20_000) / 100.0)
                .otherwise(lit(float("nan"))).nan_to_null().alias("amount"),
                when(hashed(1103515245, 30) != 0).then(hashed(3432918353, 9) + 1.0)
                .otherwise(lit(float("nan"))).nan_to_null().cast("int").alias("qty"),
            ])
            .collect())


def cents(amount):
    return (amount * 100.0).round() / 100.0


def stores_table():
    regions = ["north", "south", "east", "west", "centre"]
    return DataFrame([
        Series.int("store", range(STORES)),
        Series.string("region", [regions[s % len(regions)] for s in range(STORES)]),
        Series.date("opened", [FIRST_DAY - dt.timedelta(days=30 * (s % 40)) for s in range(STORES)]),
    ])


def watch(ctx, run, label):
    """Runs `run(ctx)` on a second thread and draws its progress bar from this one."""
    outcome = {}

    def body():
        try:
            outcome["result"] = run(ctx)
        except CancelledError as error:
            outcome["cancelled"] = error

    worker = threading.Thread(target=body)
    worker.start()
    shown = None
    while worker.is_alive():
        stage, stages, done, total, rows_out = ctx.progress()
        bar = "#" * (30 * done // total if total else 0)
        line = f"   {label} [{bar:<30}] stage {stage + 1} of {max(stages, 1)}, {done}/{total} blocks"
        if line != shown:
            print("\r" + line, end="", flush=True)
            shown = line
        worker.join(0.1)
    print(f"\r{shown}, {ctx.progress()[4]:,} rows out" if shown else "")
    return outcome


def main():
    print("tarvik loaded from", tarvik._tarvik.__file__, "with", tarvik.effective_workers(), "workers")
    work = tempfile.mkdtemp(prefix="tarvik-demo-")
    try:
        tour(work)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def tour(work):
    sales_csv = os.path.join(work, "sales.csv")

    step(f"a sales table of {ROWS:,} rows, written as CSV")
    sales = timed("generated", lambda: sales_table(ROWS))
    print(sales.head(5))
    timed("written", lambda: sales.write_csv(sales_csv))
    print(f"   {os.path.getsize(sales_csv) / 1e6:.0f} MB in {sales_csv}")
    del sales

    step("a lazy query over the CSV file: filter, group-by, join, window, sort")
    stores = stores_table()
    query = (scan_csv(sales_csv)
             .filter((col("day") >= lit(dt.date(2024, 7, 1))) & col("amount").is_not_null())
             .group_by(["store", "category"])
             .agg([col("amount").sum().alias("revenue"), col("amount").mean().alias("avg_ticket"),
                   col("order_id").count().alias("orders"), col("customer").n_unique().alias("customers"),
                   col("qty").max().alias("max_qty")])
             .inner_join(stores.lazy(), [("store", "store")])
             .with_columns([(col("revenue") * 100.0 / col("revenue").sum().over(["region"])).alias("share_pct"),
                            col("revenue").rank(descending=True).over(["region"]).cast("int").alias("rank")])
             .filter(col("rank") <= lit(3))
             .sort(["region", "rank"])
             .select(["region", "rank", "store", "category", col("revenue").round().alias("revenue"),
                      cents(col("avg_ticket")).alias("avg_ticket"), "orders", "max_qty",
                      cents(col("share_pct")).alias("share_pct")]))
    print(query.explain())
    result = timed("collected", query.collect)
    print(result)

    step("the result written as a native table and as CSV, read back and appended to")
    table = os.path.join(work, "top_stores")
    result.write_native(table)
    result.write_csv(os.path.join(work, "top_stores.csv"))
    back = DataFrame.read_native(table)
    print(f"   read back {back.shape[0]} rows x {back.shape[1]} columns")
    back.head(2).append_native(table)
    print(f"   after appending two rows: {scan_native(table).collect().shape[0]} rows")

    step("a frame through Arrow and back")
    arrow = pa.table(result)
    print(f"   pyarrow.Table of {arrow.num_rows} rows: {', '.join(f'{f.name}: {f.type}' for f in arrow.schema)}")
    again = from_arrow(arrow)
    print("   the same rows came back:", again.to_dict() == result.to_dict())

    step("a long query, its progress drawn from a second thread")
    long_query = (scan_csv(sales_csv)
                  .with_columns([col("day").month().alias("month")])
                  .group_by(["customer", "month"])
                  .agg([cents(col("amount").sum()).alias("spent"), col("qty").sum().alias("items")])
                  .sort(["spent", "customer", "month"], descending=[True, False, False])
                  .head(5))
    outcome = watch(QueryCtx(), lambda ctx: long_query.collect(ctx=ctx), "best customer-months")
    print(outcome["result"])

    step("another query, cancelled once it is under way")
    ctx = QueryCtx()
    watching = threading.Event()

    def cancel_once_started():
        # A fixed delay would miss the query on a fast machine: cancel as soon as blocks are done.
        while not watching.is_set():
            if ctx.progress()[2] > 0:
                ctx.cancel()
                return
            time.sleep(0.001)

    canceller = threading.Thread(target=cancel_once_started)
    canceller.start()
    outcome = watch(ctx, lambda c: scan_csv(sales_csv).group_by(["customer", "day"])
                    .agg([col("amount").sum()]).collect(ctx=c), "cancelled query")
    watching.set()
    canceller.join()
    if "cancelled" in outcome:
        print(f"   CancelledError: {outcome['cancelled']}")
    else:
        print(f"   finished before the cancel arrived ({outcome['result'].shape[0]} rows)")


if __name__ == "__main__":
    main()
