"""Arrow interchange throughput: from_arrow of 10M rows per kind in one batch and in 1,000 batches,
and the export read back by pyarrow, against a plain copy of the same Arrow buffers made in the same
run (bytearray of a memoryview). Prints the bytes per second, the ratio to the copy (medians of a few
runs), the peak resident memory over the input's bytes, and the longest stretch the interpreter
lock was held (seen by a thread that ticks every millisecond). Every step runs on the calling thread
alone, so throughput is taken from the process's CPU time, which a machine shared with other work
disturbs far less than the wall clock; the lock hold is wall-clock time.

Beside each import, a "stream alone" row times the same call with a consumer that releases every
batch unread: what pyarrow's side of the stream costs (building the reader, exporting each batch
through the interface), which no import through that stream can go below. It is shown for reading
the figure above it; the figure's reference stays the plain copy.

BENCH_ARROW_ROWS overrides the row count; BENCH_ARROW_KINDS (names separated by commas, as printed)
runs only those kinds."""

import os
import statistics
import threading
import time

import pyarrow as pa
import pyarrow.compute as pc

import tarvik
from tarvik import _tarvik

ROWS = int(os.environ.get("BENCH_ARROW_ROWS", 10_000_000))
KINDS = [kind for kind in os.environ.get("BENCH_ARROW_KINDS", "").split(",") if kind]
REPEATS = 3
BATCHES = 1000


def columns(rows):
    ints = pa.array(range(rows), pa.int64())
    words = pa.array([f"w{i % 1000}" for i in range(1000)])
    long_words = pa.array([f"{i:08d}-a-longer-text-of-forty-bytes-abcd" for i in range(1000)])
    repeat = lambda pool: pa.concat_arrays([pool] * (rows // 1000)).slice(0, rows)  # noqa: E731
    return {
        "int64": ints,
        "float64": pc.multiply(ints.cast(pa.float64()), 0.5),
        "bool": pc.equal(pc.bit_wise_and(ints, 1), 0),
        "date32": pc.bit_wise_and(ints, 0xFFFF).cast(pa.int32()).cast(pa.date32()),
        "timestamp[ns]": ints.cast(pa.timestamp("ns")),
        "utf8 short": repeat(words),
        "utf8 long": repeat(long_words),
        "dictionary<int32, utf8>": repeat(words).dictionary_encode(),
    }


def buffer_bytes(table):
    return sum(b.size for column in table.columns for chunk in column.chunks for b in chunk.buffers() if b)


def plain_copy(table):
    for column in table.columns:
        for chunk in column.chunks:
            for buffer in chunk.buffers():
                if buffer is not None:
                    bytearray(memoryview(buffer))


class LockWatch:
    """A thread that ticks every millisecond; the longest gap between ticks is how long the
    interpreter lock was held by someone else."""

    def __enter__(self):
        self.longest = 0.0
        self.running = True
        self.thread = threading.Thread(target=self._tick, daemon=True)
        self.thread.start()
        time.sleep(0.01)
        return self

    def _tick(self):
        last = time.perf_counter()
        while self.running:
            time.sleep(0.001)
            now = time.perf_counter()
            self.longest = max(self.longest, now - last)
            last = now

    def __exit__(self, *exc):
        self.running = False
        self.thread.join()


def resident_bytes(field):
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field):
                return int(line.split()[1]) * 1024
    return 0


def reset_peak():
    try:
        with open("/proc/self/clear_refs", "w") as refs:
            refs.write("5")
        return True
    except OSError:
        return False


def measure(call):
    """Median seconds of the call, its peak resident growth and the longest lock hold."""
    times = []
    peak = 0
    hold = 0.0
    for _ in range(REPEATS):
        base = resident_bytes("VmRSS")
        can_peak = reset_peak()
        with LockWatch() as watch:
            start = time.process_time()
            result = call()
            times.append(time.process_time() - start)
        hold = max(hold, watch.longest)
        if can_peak:
            peak = max(peak, resident_bytes("VmHWM") - base)
        del result
    return statistics.median(times), peak, hold


def main():
    print(f"bench_arrow: {ROWS:,} rows per kind, medians of {REPEATS}; ratio = bytes/s over a plain copy's")
    print(f"{'kind':<24} {'step':<22} {'GB/s':>7} {'ratio':>7} {'peak/in':>8} {'lock ms':>8} {'ms':>8}")
    for kind, array in columns(ROWS).items():
        if KINDS and kind not in KINDS:
            continue
        table = pa.table({"c": array})
        chunked = pa.Table.from_batches(table.to_batches(max_chunksize=max(1, ROWS // BATCHES)))
        size = buffer_bytes(table)
        copy_seconds, _, _ = measure(lambda: plain_copy(table))
        frame = tarvik.from_arrow(table)
        one_batch = lambda: table  # noqa: E731
        batches = lambda: pa.RecordBatchReader.from_batches(chunked.schema, chunked.to_batches())  # noqa: E731
        steps = [
            ("import, 1 batch", lambda: tarvik.from_arrow(one_batch())),
            ("  stream alone", lambda: _tarvik._arrow_drain_stream(one_batch())),
            (f"import, {BATCHES} batches", lambda: tarvik.from_arrow(batches())),
            ("  stream alone", lambda: _tarvik._arrow_drain_stream(batches())),
            ("export to pyarrow", lambda: pa.RecordBatchReader._import_from_c_capsule(
                frame.__arrow_c_stream__()).read_all()),
        ]
        for step, call in steps:
            seconds, peak, hold = measure(call)
            print(f"{kind:<24} {step:<22} {size / seconds / 1e9:7.2f} {copy_seconds / seconds:7.2f} "
                  f"{peak / size:8.2f} {hold * 1e3:8.0f} {seconds * 1e3:8.2f}")
        print(f"{kind:<24} {'plain copy':<22} {size / copy_seconds / 1e9:7.2f} {1.0:7.2f} {'':8} {'':8} "
              f"{copy_seconds * 1e3:8.2f}")
        del table, chunked, frame


if __name__ == "__main__":
    main()
