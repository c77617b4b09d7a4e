"""Writes the seed inputs of the Parquet fuzz target into the directory given: small files written
by pyarrow over every codec, both data page versions, dictionary and plain pages, required and
optional columns, each prefixed with the byte 0 (the target's whole-file mode)."""

import io
import pathlib
import sys

import pyarrow as pa
import pyarrow.parquet as pq


def main(directory):
    out = pathlib.Path(directory)
    out.mkdir(parents=True, exist_ok=True)
    table = pa.table({
        "i": pa.array(range(40), pa.int64()),
        "o": pa.array([None if n % 3 == 0 else n for n in range(40)], pa.int32()),
        "s": pa.array([f"v{n % 4}" for n in range(40)]),
        "f": pa.array([n / 3 for n in range(40)], pa.float32()),
        "b": pa.array([n % 2 == 0 for n in range(40)]),
    })
    for codec in ("NONE", "SNAPPY", "ZSTD"):
        for version in ("1.0", "2.0"):
            for dictionary in (False, True):
                sink = io.BytesIO()
                pq.write_table(table, sink, compression=codec, data_page_version=version, use_dictionary=dictionary,
                               row_group_size=20, data_page_size=64)
                name = f"{codec}-{version}-{'dict' if dictionary else 'plain'}"
                (out / name).write_bytes(b"\x00" + sink.getvalue())


if __name__ == "__main__":
    main(sys.argv[1])
