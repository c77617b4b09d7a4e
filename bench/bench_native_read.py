"""DataFrame.read_native of a table of 32 Int columns of 2,000,000 rows (stored as full Plain
records): the first read (map, check and decode every record), and rereads of the unchanged table
(one manifest parse and one cache hit per column), against pyarrow reading the same columns from a
memory-mapped Arrow IPC file made in the same run. Prints medians and the ratios to the reference.

BENCH_NATIVE_ROWS overrides the row count."""

import array
import os
import statistics
import struct
import tempfile
import time

import pyarrow as pa
import pyarrow.ipc as ipc

from tarvik._tarvik import DataFrame

ROWS = int(os.environ.get("BENCH_NATIVE_ROWS", 2_000_000))
COLUMNS = 32
BLOCK = 2048
REPEATS = 7


def write_plain_int_table(directory, columns):
    """Writes the column files with whole Plain records straight from array bytes."""
    os.makedirs(directory)
    manifest = b"vx3man\0\0" + struct.pack("<HIQ", 2, len(columns), ROWS)
    for index, (name, values) in enumerate(columns.items()):
        body = bytearray(b"vx3col\0\0" + struct.pack("<H", 2) + b"\0" * 6)
        blocks = []
        for start in range(0, ROWS, BLOCK):
            chunk = values[start:start + BLOCK]
            blocks.append((len(body), len(chunk)))
            payload = chunk.tobytes()
            body += struct.pack("<BBBBIQQQQQQQ", 1, 0, 0, 0, 0, len(chunk), len(payload), 0, 0, 0, 0, 0) + payload
        file_name = f"c{index:03}.vx3"
        with open(os.path.join(directory, file_name), "wb") as out:
            out.write(body)
        manifest += struct.pack("<I", len(name)) + name.encode() + bytes([1])
        manifest += struct.pack("<I", len(file_name)) + file_name.encode() + struct.pack("<I", len(blocks))
        manifest += b"".join(struct.pack("<QQ", offset, lanes) for offset, lanes in blocks) + struct.pack("<I", 0)
    with open(os.path.join(directory, "manifest.vx3"), "wb") as out:
        out.write(manifest)


def timed(function):
    start = time.perf_counter()
    function()
    return time.perf_counter() - start


def main():
    columns = {f"c{i}": array.array("q", range(i, i + ROWS)) for i in range(COLUMNS)}
    with tempfile.TemporaryDirectory() as root:
        table_dir = os.path.join(root, "t")
        write_plain_int_table(table_dir, columns)
        arrow_path = os.path.join(root, "t.arrow")
        table = pa.table({name: pa.array(values, pa.int64()) for name, values in columns.items()})
        with ipc.new_file(arrow_path, table.schema) as writer:
            writer.write_table(table, max_chunksize=BLOCK)

        def arrow_read():
            with pa.memory_map(arrow_path) as source:
                ipc.open_file(source).read_all()

        first = timed(lambda: DataFrame.read_native(table_dir))
        reread = statistics.median(timed(lambda: DataFrame.read_native(table_dir)) for _ in range(REPEATS))
        reference = statistics.median(timed(arrow_read) for _ in range(REPEATS))
        megabytes = ROWS * COLUMNS * 8 / 1e6
        print(f"read_native {COLUMNS} x {ROWS} Int: first read {first * 1e3:.1f} ms ({megabytes / first:.0f} MB/s), "
              f"reread {reread * 1e3:.2f} ms; mapped Arrow IPC read {reference * 1e3:.2f} ms; "
              f"first/reference {first / reference:.2f}, reread/reference {reread / reference:.2f}")


if __name__ == "__main__":
    main()
