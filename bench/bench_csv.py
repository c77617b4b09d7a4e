"""scan_csv(...).collect() of a numeric and a string CSV file of about 128 MiB each, on one worker and on all
cores, beside a plain read of the same file in the same run (read into memory and count the line feeds). Prints
MB/s per core, the ratio of the one-worker rate to the plain read (the aim: at least 1/20), and the speed-up of all
workers over one (the aim: at least 0.5 x workers). Then write_csv of the frame each file read into, on all
cores, beside a plain write of the bytes it wrote (one write, no sync, as write_csv), in MB/s and as a ratio.

BENCH_CSV_MIB overrides the file size."""

import os
import random
import statistics
import tempfile
import time

from tarvik import effective_workers, scan_csv, set_workers

MIB = int(os.environ.get("BENCH_CSV_MIB", 128))
REPEATS = 5


def numeric_lines(rng):
    return "".join(f"{rng.randrange(-10**9, 10**9)},{rng.uniform(-1e6, 1e6)!r},{rng.randrange(1000)},"
                   f"{rng.random():.6f}\n" for _ in range(20_000))


def string_lines(rng):
    words = ["alpha", "beta", "gamma", "delta", "a somewhat longer text value", "x", '"quoted, with comma"']
    return "".join(f"{rng.choice(words)},name-{rng.randrange(10**6)},{rng.choice(words)}\n" for _ in range(20_000))


def write_file(path, header, make_block):
    rng = random.Random(1)
    blocks = [make_block(rng) for _ in range(8)]
    written = 0
    with open(path, "w") as out:
        out.write(header)
        while written < MIB << 20:
            block = blocks[written % len(blocks)]
            out.write(block)
            written += len(block)
    return os.path.getsize(path)


def timed(function):
    start = time.perf_counter()
    function()
    return time.perf_counter() - start


def plain_read(path):
    with open(path, "rb") as source:
        return source.read().count(b"\n")


def plain_write(data, path):
    with open(path, "wb") as out:
        out.write(data)


def main():
    before = effective_workers()
    cores = os.cpu_count() or 1
    print(f"load: {os.getloadavg()[0]:.2f} {os.getloadavg()[1]:.2f} {os.getloadavg()[2]:.2f}")
    with tempfile.TemporaryDirectory() as root:
        files = [("numeric", "a,b,c,d\n", numeric_lines), ("string", "s,n,t\n", string_lines)]
        for name, header, make_block in files:
            path = os.path.join(root, f"{name}.csv")
            size = write_file(path, header, make_block)
            megabytes = size / 1e6
            rates = {}
            for workers in (1, cores):
                set_workers(workers)
                ours = statistics.median(timed(lambda: scan_csv(path).collect()) for _ in range(REPEATS))
                plain = statistics.median(timed(lambda: plain_read(path)) for _ in range(REPEATS))
                rates[workers] = megabytes / ours
                print(f"{name} {megabytes:.0f} MB, {workers} worker(s): {megabytes / ours:.0f} MB/s "
                      f"({megabytes / ours / workers:.0f} MB/s per core); plain read {megabytes / plain:.0f} MB/s; "
                      f"per core / plain {megabytes / ours / workers / (megabytes / plain):.3f}")
            print(f"{name}: all {cores} workers / one worker = {rates[cores] / rates[1]:.2f} "
                  f"(aim at least {0.5 * cores:.1f})")
            frame = scan_csv(path).collect()
            target = os.path.join(root, f"{name}-out.csv")
            ours = statistics.median(timed(lambda: frame.write_csv(target)) for _ in range(REPEATS))
            with open(target, "rb") as source:
                data = source.read()
            plain = statistics.median(timed(lambda: plain_write(data, target + ".plain")) for _ in range(REPEATS))
            out_megabytes = len(data) / 1e6
            print(f"{name} write_csv {out_megabytes:.0f} MB, {cores} workers: {out_megabytes / ours:.0f} MB/s; "
                  f"plain write {out_megabytes / plain:.0f} MB/s; plain / write_csv {plain / ours:.3f}")
            del frame
    set_workers(before)


if __name__ == "__main__":
    main()
