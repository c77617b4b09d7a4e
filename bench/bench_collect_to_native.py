"""collect_to_native on the map-only road (a CSV scan with a filter and computed columns) holds one
batch plus the sink's builders, whatever the result size: its peak anonymous memory for a file of
SMALL rows and one of 8 x SMALL rows, each run in a fresh process, against the same plan collected
into a frame and then written (which holds the whole result) in the same run. Prints the peaks and
the ratios large/small of both; the streaming ratio stays near 1.

The columns are Float, Str and a low-cardinality Int: the block index builder of an Int column keeps
one entry per distinct value of each block, so for a column of many distinct values it grows with
the data, as the index stored for it does.

BENCH_STREAM_ROWS overrides SMALL."""

import os
import subprocess
import sys
import tempfile

SMALL = int(os.environ.get("BENCH_STREAM_ROWS", 200_000))
GROWTH = 8

CHILD = r"""
import sys, threading, time
from tarvik import col, scan_csv

def anon_kib():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("RssAnon:"):
                return int(line.split()[1])
    return 0

peak = [0]
done = threading.Event()
def sample():
    while not done.is_set():
        peak[0] = max(peak[0], anon_kib())
        time.sleep(0.0005)

source, target, road = sys.argv[1:4]
lf = scan_csv(source).filter(col("k") < 11).with_columns([(col("x") * 3).alias("y"), (col("f") + 1.5).alias("g")])
base = anon_kib()
sampler = threading.Thread(target=sample)
sampler.start()
if road == "stream":
    lf.collect_to_native(target)
else:
    lf.collect().write_native(target)
done.set()
sampler.join()
print(max(peak[0], anon_kib()) - base)
"""


def write_csv(path, rows):
    with open(path, "w") as out:
        out.write("k,s,f,x\n")
        step = 100_000
        for start in range(0, rows, step):
            out.write("".join(f"{n % 13},s{n % 7},{n / 8},{n * 0.37}\n" for n in range(start, min(rows, start + step))))


def peak_kib(source, target, road):
    env = dict(os.environ)
    output = subprocess.run([sys.executable, "-c", CHILD, source, target, road], check=True, capture_output=True,
                            text=True, env=env).stdout
    return int(output.split()[-1])


def main():
    with tempfile.TemporaryDirectory() as root:
        peaks = {}
        for label, rows in (("small", SMALL), ("large", SMALL * GROWTH)):
            source = os.path.join(root, f"{label}.csv")
            write_csv(source, rows)
            for road in ("stream", "collect"):
                peaks[road, label] = peak_kib(source, os.path.join(root, f"{label}-{road}"), road)
        stream = peaks["stream", "large"] / max(peaks["stream", "small"], 1)
        collect = peaks["collect", "large"] / max(peaks["collect", "small"], 1)
        print(f"collect_to_native map-only, CSV of {SMALL} and {SMALL * GROWTH} rows: peak anonymous memory "
              f"{peaks['stream', 'small'] / 1024:.1f} MiB and {peaks['stream', 'large'] / 1024:.1f} MiB "
              f"(large/small {stream:.2f}); collect then write_native {peaks['collect', 'small'] / 1024:.1f} MiB and "
              f"{peaks['collect', 'large'] / 1024:.1f} MiB (large/small {collect:.2f}); "
              f"stream growth / collect growth {stream / collect:.2f}")


if __name__ == "__main__":
    main()
