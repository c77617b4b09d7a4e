"""Join chains over resident frames and the text columns that come out of joins, on 1, 2 and 8 workers.

Chain: a fact table of 4 M rows joined to four dimension tables, each filtered first, then grouped by two
dimension attributes. Prints its times per worker count and the ratios 1/2 and 2/8 workers beside those
of one plain fact-to-dimension join in the same run, the scaling the chain should match.

Text: four tables joined (about 120,000 rows out, under one right side's 150,000 rows), grouped by that
side's 70-byte comment column (about 38,600 values), by one integer and by five short text keys. The
reference is the same group-by over the join's output written to a native file and scanned back: the
ratio (join and group - join alone) / (group from the file) is what the join's text output costs over the
same column read from a file. Five short keys are weighed against the integer key times five. The
same group-by, sort and compare also run over the join's output collected once and over the file's
table collected once: their ratio weighs the text columns as a join leaves them against the same
columns as the file gives them, both resident, with no join or scan in either query.

BENCH_JOIN_CHAIN_ROWS overrides the fact table's rows (the dimensions keep their sizes)."""

import os
import random
import tempfile
import time

from tarvik import DataFrame, Series, col, effective_workers, scan_native, set_workers

FACT_ROWS = int(os.environ.get("BENCH_JOIN_CHAIN_ROWS", 4_000_000))
REPEATS = 3
# The text queries take a few milliseconds, and their costs are differences of two such times: the
# minimum of three moves with the machine by more than the differences sought.
TEXT_REPEATS = 20
WORKERS = (1, 2, 8)
WORDS = ["carefully", "final", "deposits", "sleep", "quickly", "bold", "requests", "haggle", "furiously",
         "pending", "ideas", "wake", "slyly", "regular", "accounts", "nag", "blithely", "express", "packages"]


def timed(function):
    start = time.perf_counter()
    function()
    return time.perf_counter() - start


def best(function, repeats=REPEATS):
    return min(timed(function) for _ in range(repeats))


def best_text(function):
    return best(function, TEXT_REPEATS)


def chain_frames(rng):
    dims = {"d1": 20_000, "d2": 2_000, "d3": 200_000, "d4": 50}
    fact = DataFrame([Series.int(f"k_{name}", [rng.randrange(size) for _ in range(FACT_ROWS)])
                      for name, size in dims.items()] +
                     [Series.float("amount", [rng.random() * 100 for _ in range(FACT_ROWS)])])
    tables = {}
    for name, size in dims.items():
        keys = list(range(size))
        rng.shuffle(keys)
        tables[name] = DataFrame([
            Series.int(f"k_{name}", keys),
            Series.int(f"{name}_flag", [rng.randrange(10) for _ in keys]),
            Series.int(f"{name}_group", [key % 17 for key in keys]),
            Series.string(f"{name}_label", [f"{name}-{key % 23}" for key in keys]),
        ]).lazy()
    return fact.lazy(), tables


def chain_query(fact, tables):
    joined = fact
    for name, table in tables.items():
        # Each dimension keeps about seven in ten of its rows.
        joined = joined.inner_join(table.filter(col(f"{name}_flag") < 7), [(f"k_{name}", f"k_{name}")])
    return joined.group_by(["d1_group", "d4_label"]).agg([col("amount").sum(), col("d3_group").max()])


def comment(rng):
    words = [rng.choice(WORDS) for _ in range(12)]
    return " ".join(words)[:70].ljust(70, ".")


def text_frames(rng):
    # One side of 150,000 rows whose comment column holds about 38,600 distinct 70-byte values.
    comments = [comment(rng) for _ in range(38_640)]
    side_rows = 150_000
    side = DataFrame([
        Series.int("s_id", list(range(side_rows))),
        Series.int("s_nation", [rng.randrange(25) for _ in range(side_rows)]),
        Series.string("s_comment", [comments[row % len(comments)] for row in range(side_rows)]),
        Series.string("s_a", [f"a{rng.randrange(4)}" for _ in range(side_rows)]),
        Series.string("s_b", [f"b{rng.randrange(5)}" for _ in range(side_rows)]),
    ])
    orders_rows = 140_000
    orders = DataFrame([
        Series.int("o_id", list(range(orders_rows))),
        Series.int("o_side", [rng.randrange(side_rows) for _ in range(orders_rows)]),
        Series.int("o_part", [rng.randrange(20_000) for _ in range(orders_rows)]),
        Series.string("o_status", [rng.choice(["F", "O", "P"]) for _ in range(orders_rows)]),
        Series.float("o_price", [rng.random() * 1000 for _ in range(orders_rows)]),
    ])
    parts = DataFrame([
        Series.int("p_id", list(range(20_000))),
        Series.string("p_brand", [f"Brand#{rng.randrange(1, 6)}{rng.randrange(1, 6)}" for _ in range(20_000)]),
        Series.int("p_keep", [rng.randrange(100) for _ in range(20_000)]),
    ])
    nations = DataFrame([
        Series.int("n_id", list(range(25))),
        Series.string("n_name", [f"NATION{n}" for n in range(25)]),
    ])
    return orders.lazy(), side.lazy(), parts.lazy(), nations.lazy()


def text_join(orders, side, parts, nations):
    return (orders.inner_join(side, [("o_side", "s_id")])
            .inner_join(parts.filter(col("p_keep") < 86), [("o_part", "p_id")])
            .inner_join(nations, [("s_nation", "n_id")]))


def count_of(frame):
    return frame.select(col("o_id").count())


def main():
    rng = random.Random(11)
    fact, tables = chain_frames(rng)
    orders, side, parts, nations = text_frames(rng)
    chain = chain_query(fact, tables)
    plain = fact.inner_join(tables["d1"], [("k_d1", "k_d1")]).group_by("d1_group").agg(col("amount").sum())
    joined = text_join(orders, side, parts, nations)
    five = ["o_status", "p_brand", "n_name", "s_a", "s_b"]
    before = effective_workers()
    with tempfile.TemporaryDirectory() as directory:
        path = os.path.join(directory, "joined")
        joined.collect().write_native(path)
        from_file = scan_native(path)
        rows = count_of(from_file).collect().to_dict()["o_id"][0]
        resident = {"join": joined.collect().lazy(), "file": from_file.collect().lazy()}
        print(f"join chain over resident frames: {FACT_ROWS} fact rows, four filtered dimensions; "
              f"text join: {rows} rows out")
        chain_times, plain_times = {}, {}
        try:
            for workers in WORKERS:
                set_workers(workers)
                chain_times[workers] = best(chain.collect)
                plain_times[workers] = best(plain.collect)
                # Each cost is counted over the cost of making the rows: the join's count, the file's count.
                times = {}
                for source, frame in (("join", joined), ("file", from_file)):
                    rows_only = best_text(count_of(frame).collect)
                    times[source] = {
                        "comment": best_text(frame.group_by("s_comment").agg(col("o_price").sum()).collect) - rows_only,
                        "int": best_text(frame.group_by("o_part").agg(col("o_price").sum()).collect) - rows_only,
                        "five": best_text(frame.group_by(five).agg(col("o_price").sum()).collect) - rows_only,
                        "sort": best_text(frame.sort("s_comment").select(["s_comment", "o_id"]).collect) - rows_only,
                        "compare": best_text(count_of(frame.filter(col("s_comment") > col("p_brand"))).collect) - rows_only,
                        "rows": rows_only,
                    }
                join, file = times["join"], times["file"]
                print(f"{workers} workers: chain {chain_times[workers] * 1e3:.1f} ms, one join "
                      f"{plain_times[workers] * 1e3:.1f} ms")
                for source in ("join", "file"):
                    print(f"  from the {source}: rows {times[source]['rows'] * 1e3:.1f} ms, then " +
                          ", ".join(f"{name} {times[source][name] * 1e3:.1f}"
                                    for name in ("comment", "int", "five", "sort", "compare")))
                ratios = ", ".join(f"{name} {join[name] / max(file[name], 1e-4):.2f}"
                                   for name in ("comment", "sort", "compare"))
                print(f"  join/file: {ratios}; five keys over five times one integer: join "
                      f"{join['five'] / (5 * max(join['int'], 1e-4)):.2f}, file "
                      f"{file['five'] / (5 * max(file['int'], 1e-4)):.2f}")
                held = {source: {
                    "comment": best_text(frame.group_by("s_comment").agg(col("o_price").sum()).collect),
                    "sort": best_text(frame.sort("s_comment").select(["s_comment", "o_id"]).collect),
                    "compare": best_text(count_of(frame.filter(col("s_comment") > col("p_brand"))).collect),
                } for source, frame in resident.items()}
                print("  resident, join's output/file's table: " +
                      ", ".join(f"{name} {held['join'][name] * 1e3:.1f}/{held['file'][name] * 1e3:.1f} ms = "
                                f"{held['join'][name] / max(held['file'][name], 1e-4):.2f}"
                                for name in ("comment", "sort", "compare")))
        finally:
            set_workers(before)
    print(f"chain scaling 1/2 workers {chain_times[1] / chain_times[2]:.2f} (one join "
          f"{plain_times[1] / plain_times[2]:.2f}), 2/8 workers {chain_times[2] / chain_times[8]:.2f} (one join "
          f"{plain_times[2] / plain_times[8]:.2f})")


if __name__ == "__main__":
    main()
