"""Plan bytes are untrusted: serialized plans of many shapes, changed one byte at a time, either collect or fail with
an engine error, locally and on the test worker, which answers each with the same error and keeps serving."""

import datetime as dt
import socket
import struct

import pyarrow as pa
import pyarrow.parquet as pq
import pytest

from tarvik import SchemaError, TarvikError, col, concat, lit, scan_csv, scan_native, scan_parquet, time_lit, when
from tarvik._tarvik import DataFrame, LazyFrame, Series

from expect import read_varint, varint
from test_native import _dataset_manifest
from test_remote import HANDSHAKE, WORKER, Worker, frame

# Every Kind byte, every small tag and operator code, and bytes that read as long varints.
REPLACEMENTS = (0, 1, 2, 3, 4, 5, 7, 8, 16, 17, 18, 0x7F, 0x80, 0xFF)
INT_SEVEN = b"\x01\x00" + (7).to_bytes(8, "little")
NULL_INT = b"\x01\x07\x01"


@pytest.fixture(scope="module")
def plans(tmp_path_factory):
    root = tmp_path_factory.mktemp("plans")
    DataFrame([Series.int("a", [3, 1, None, 2, 5, 1]), Series.float("f", [1.5, None, -2.0, 0.25, 8.0, 1.5]),
               Series.string("s", ["x", "y", None, "x", "zz", "y"]), Series.bool("b", [True, False, None, True, True, False]),
               Series.date("d", [dt.date(2024, 1, day) for day in range(1, 7)]),
               Series.timestamp("t", [dt.datetime(2024, 1, 1, hour) for hour in range(6)])]).write_native(str(root / "t"))
    DataFrame([Series.int("a", [1, 2, 3]), Series.string("c", ["p", "q", "r"]),
               Series.timestamp("t", [dt.datetime(2024, 1, 1, hour) for hour in (0, 2, 4)])]).write_native(str(root / "r"))
    pq.write_table(pa.table({"a": [1, 2, None, 4], "f": [0.5, 1.5, 2.5, None], "s": ["u", None, "w", "u"]}),
                   str(root / "p.parquet"))
    (root / "set").mkdir()
    DataFrame([Series.int("k", list(range(10))), Series.string("s", ["a"] * 10)]).write_native(str(root / "set" / "s0"))
    DataFrame([Series.int("k", list(range(10, 21))), Series.string("s", ["b"] * 11)]).write_native(str(root / "set" / "s1"))
    (root / "set" / "dataset.vx3").write_bytes(_dataset_manifest([("k", 1, 0), ("s", 3, 0)], [("s0", 0, 9), ("s1", 10, 20)]))
    (root / "c.csv").write_text("a,f,s,d\n1,1.5,x,2024-01-01\n2,,y,2024-01-02\n,3.5,,2024-01-03\n")
    table, right = scan_native(str(root / "t")), scan_native(str(root / "r"))
    literals = table.with_columns([
        lit(7).alias("li"), lit(2.5).alias("lf"), lit(True).alias("lb"), lit("w").alias("ls"),
        lit(dt.date(2024, 2, 3)).alias("ld"), lit(dt.datetime(2024, 2, 3, 4)).alias("lt"),
        time_lit(11_045_000_000_000).alias("lm"), col("a").fill_null(0).alias("fa"), col("f").clip(0.0, 2.0).alias("cf"),
        col("s").recode({"x": "X"}, default="?").alias("rc"), when(col("b")).then(col("a")).otherwise(lit(-1)).alias("we"),
        col("t").truncate("1h").alias("tt"), col("d").month().alias("mo"), col("a").is_in([1, 5]).alias("ii")])
    shapes = {
        "native filter": table.filter((col("a") > lit(1)) & col("s").is_not_null()).select(["a", "s", "f"]),
        "parquet filter": scan_parquet(str(root / "p.parquet")).filter(col("f") < lit(2.0)).head(3),
        "dataset filter": scan_native(str(root / "set")).filter(col("k") > lit(4)).group_by(["s"]).agg([col("k").sum()]),
        "csv filter": scan_csv(str(root / "c.csv")).filter(col("a").is_in([1, 2]) | col("s").str_contains("y")),
        "group-by": table.group_by(["s"]).agg([col("a").sum().alias("sa"), col("f").mean().alias("mf"),
                                               col("f").quantile(0.5).alias("q"), col("a").count().alias("n")]),
        "joins": table.inner_join(right, [("a", "a")]).semi_join(right.select(["a"]), [("a", "a")])
                      .join_asof(right.select([col("t"), col("c").alias("c2")]), ("t", "t"), strategy="nearest"),
        "window": table.with_columns([col("a").cum_sum().over(["s"]).alias("cs"), col("f").rolling_mean(2).alias("rm"),
                                      col("a").rank(descending=True).alias("rk"), col("f").ewm_mean(alpha=0.5).alias("em"),
                                      col("a").shift(1).alias("sh"), col("f").rolling_std_by("t", "2h").alias("rs")]),
        "sort and union": concat([table.sort(["s", "a"], descending=[False, True]).slice(1, 3), table.head(2)]),
        "literals": literals,
    }
    encoded = {name: plan.serialize() for name, plan in shapes.items()}
    encoded["scan"] = table.serialize()
    # The builders make no null literal; one of kind Int stands in for lit(7), and mutation gives it every kind.
    assert encoded["literals"].count(INT_SEVEN) == 1
    encoded["null literal"] = encoded["literals"].replace(INT_SEVEN, NULL_INT)
    for name, data in encoded.items():
        LazyFrame.deserialize(data).collect()
    return encoded


def mutations(data):
    """Every byte after the envelope, replaced by each value of REPLACEMENTS and by itself with its low bit flipped."""
    for position in range(5, len(data)):
        for value in sorted({*REPLACEMENTS, data[position] ^ 1} - {data[position]}):
            yield data[:position] + bytes([value]) + data[position + 1:]


def run_locally(data):
    """The result's column names, or the text of the error; a failure of any other kind fails the test."""
    try:
        plan = LazyFrame.deserialize(data)
        plan.explain()
        return plan.collect().columns
    except TarvikError as error:
        return str(error)
    except OSError as error:
        # I/O errors (a path that a changed byte points elsewhere) are OSError by the engine's mapping.
        assert str(error).startswith("io error: "), error
        return str(error)


def test_the_schema_of_a_scan_is_checked_against_its_source(plans):
    # The scan of the native table carries the table's schema twice: its source's and its own. Either copy
    # disagreeing with the other, or both with the table, is refused before anything runs.
    data = plans["native filter"]
    field = b"\x01a\x01"
    first = data.index(field)
    second = data.index(field, first + 1)
    for positions, message in [((first,), "type mismatch"), ((second,), "type mismatch"),
                               ((first, second), "format error: column a changed kind since the plan was built")]:
        changed = bytearray(data)
        for position in positions:
            changed[position + 2] = 2  # Int to Float
        plan = LazyFrame.deserialize(bytes(changed))
        with pytest.raises(TarvikError) as caught:
            plan.collect()
        assert str(caught.value) == message


@pytest.mark.parametrize("shape", ["native filter", "parquet filter", "dataset filter", "csv filter", "group-by", "joins", "window",
                                   "sort and union", "literals", "null literal"])
def test_changed_bytes_collect_or_fail_with_an_engine_error(plans, shape):
    outcomes = [run_locally(data) for data in mutations(plans[shape])]
    assert any(isinstance(outcome, list) for outcome in outcomes)
    assert "type mismatch" in outcomes


class Connection:
    """One connection to a worker, carrying requests one after another."""

    def __init__(self, address):
        host, port = address.split(":")
        # The timeout only stops a test whose worker hangs: on a loaded machine an answer can take a while.
        self.socket = socket.create_connection((host, int(port)), timeout=300)
        self.socket.sendall(frame(HANDSHAKE))
        self.read_frame()

    def read_exact(self, count):
        data = b""
        while len(data) < count:
            chunk = self.socket.recv(count - len(data))
            assert chunk, "the worker closed the connection"
            data += chunk
        return data

    def read_frame(self):
        (length,) = struct.unpack("<I", self.read_exact(4))
        return self.read_exact(length)

    def ask(self, plan_bytes):
        """The result's column names, or the worker's error message."""
        self.socket.sendall(frame(b"\x00" + plan_bytes))
        body = self.read_frame()
        if body[0] == 255:
            return read_text(body, 1)[0]
        assert body[0] == 1, body[:1]
        count, position = read_varint(body, 1)
        names = []
        for _ in range(count):
            name, position = read_text(body, position)
            names.append(name)
        for name in names:
            column = self.read_frame()
            assert column[0] == 2 and read_text(column, 1)[0] == name
        assert self.read_frame()[:1] == b"\x03"
        return names

    def close(self):
        self.socket.close()


def read_text(body, position):
    length, position = read_varint(body, position)
    return body[position:position + length].decode(), position + length


# Every shape's changed bytes run locally under the sanitizers too (above); through a worker there,
# only the first shape's, the rest in the release run.
@pytest.mark.skipif(not WORKER.exists(), reason="the test worker is built with the C++ tests")
@pytest.mark.parametrize("shape", ["native filter", *(pytest.param(shape, marks=pytest.mark.release_only)
                                                      for shape in ("group-by", "joins", "window", "null literal"))])
def test_a_worker_answers_changed_bytes_and_keeps_serving(plans, shape):
    worker = Worker()
    try:
        # All of them on one connection: each answer is complete, and the next request is served.
        connection = Connection(worker.address)
        for data in mutations(plans[shape]):
            assert connection.ask(data) == run_locally(data)
        connection.close()
        assert worker.process.poll() is None
        original = LazyFrame.deserialize(plans[shape])
        assert original.collect_on(worker.address).to_dict() == original.collect().to_dict()
    finally:
        worker.stop()


def nested(kind, depth, scan):
    """`depth` nodes of `kind` around `scan`, each holding the next as its (first) input."""
    if kind == "shared":
        # A scan of a shared source (tags 00 04) and its id; after the subplan an empty schema and no projection,
        # predicate or limit.
        return b"".join(b"\x00\x04" + varint(level) for level in range(depth)) + scan + b"\x00\x00\x00\x00" * depth
    if kind == "union":
        return b"\x09\x01" * depth + scan
    # Semi joins on a = a, each with the scan on its right.
    return b"\x07" * depth + scan + (scan + b"\x01\x01a\x01a\x02") * depth


@pytest.mark.parametrize("kind, limit, columns", [("shared", 64, []), ("union", 1024, ["a", "f", "s", "b", "d", "t"]),
                                                  ("join", 1024, ["a", "f", "s", "b", "d", "t"])])
def test_how_deeply_nodes_with_inputs_nest(plans, kind, limit, columns):
    # The executor runs the inputs of a shared subplan, a join or a union one level deeper on its stack: bytes that
    # nest them deeper than any program builds are refused as they are read.
    scan = plans["scan"][5:]
    assert LazyFrame.deserialize(b"VX3P\x01" + nested(kind, limit, scan)).collect().columns[:6] == columns
    with pytest.raises(SchemaError, match="^type mismatch$"):
        LazyFrame.deserialize(b"VX3P\x01" + nested(kind, limit + 1, scan))
