"""DataFrame.write_csv: goldens of the text forms, failures and what they leave behind, and round trips through
scan_csv and pyarrow's reader."""

import datetime as dt
from decimal import Decimal
import math
import os
import random
import struct

import pytest

from tarvik import ComputeError, DataFrame, Series, scan_csv

EPOCH = dt.datetime(1970, 1, 1)


def written(tmp_path, frame):
    path = tmp_path / "out.csv"
    frame.write_csv(str(path))
    return path.read_bytes().decode()


def test_floats_are_written_with_their_shortest_digits(tmp_path):
    values = [1.0, 0.0001, 0.00001, 1e15, 1e16, 2.5, -0.0, math.nan, math.inf, -math.inf, 1.5e-7, 123.456, 5e-324,
              -1234.5e20, 0.1 + 0.2]
    text = written(tmp_path, DataFrame([Series.float("f", values), Series.int("i", list(range(len(values))))]))
    assert text.splitlines()[1:] == [f"{f},{i}" for i, f in enumerate(
        ["1.0", "0.0001", "1e-5", "1000000000000000.0", "1e16", "2.5", "-0.0", "NaN", "inf", "-inf", "1.5e-7",
         "123.456", "5e-324", "-1.2345e23", "0.30000000000000004"])]


def float_text(value):
    """The writer's float form from Python's shortest round-trip digits."""
    if math.isnan(value):
        return "NaN"
    if math.isinf(value):
        return "-inf" if value < 0 else "inf"
    sign = "-" if math.copysign(1.0, value) < 0 else ""
    magnitude = abs(value)
    if magnitude == 0:
        return sign + "0.0"
    shortest = Decimal(repr(magnitude)).normalize().as_tuple()
    digits = "".join(map(str, shortest.digits))
    point = len(digits) + shortest.exponent  # digits before the decimal point, zero or less below 1
    if magnitude >= 1e16 or magnitude < 1e-4:
        return sign + digits[0] + ("." + digits[1:] if len(digits) > 1 else "") + f"e{point - 1}"
    if point <= 0:
        return sign + "0." + "0" * -point + digits
    if len(digits) <= point:
        return sign + digits + "0" * (point - len(digits)) + ".0"
    return sign + digits[:point] + "." + digits[point:]


def test_random_floats_match_a_model_of_the_float_form(tmp_path):
    """Random bit patterns and decimal-looking values of every magnitude, beside a model built on Python's own
    shortest digits."""
    rng = random.Random(11)
    values = [struct.unpack("<d", struct.pack("<Q", rng.getrandbits(64)))[0] for _ in range(20_000)]
    values += [round(rng.uniform(-1, 1) * 10 ** rng.randrange(-6, 18), rng.randrange(0, 10)) for _ in range(20_000)]
    values += [9999999999999998.0, 1e16 - 2, 0.0001, 0.00009999999999999999, 2.0 ** 53 + 2, 1.7976931348623157e308]
    text = written(tmp_path, DataFrame([Series.float("f", values)]))
    assert text.splitlines()[1:] == [float_text(value) for value in values]


def test_text_fields_nulls_and_temporal_forms(tmp_path):
    assert written(tmp_path, DataFrame([Series.string("s", ["a", None, ""])])) == 's\na\n""\n""\n'
    assert written(tmp_path, DataFrame([Series.string("a", [None]), Series.string("b", [""])])) == "a,b\n,\n"
    strings = ["x,y", 'q"q', "cr\rhere", " lead", "plain", "é"]
    assert written(tmp_path, DataFrame([Series.string("s", strings)])).split("\n")[1:] == [
        '"x,y"', '"q""q"', '"cr\rhere"', " lead", "plain", "é", ""]
    frame = DataFrame([
        Series.timestamp("ts", [EPOCH + dt.timedelta(seconds=1.5)]),
        Series.time("t", [1_500_000_000]),
        Series.time("h", [25 * 3600 * 10**9]),
        Series.date("d", [dt.date(2024, 2, 29)]),
        Series.bool("b", [True]),
        Series.int("i", [-(2**63)]),
    ])
    assert written(tmp_path, frame) == ("ts,t,h,d,b,i\n"
                                        "1970-01-01T00:00:01.500,00:00:01.5,25:00:00,2024-02-29,true,-9223372036854775808\n")


def test_empty_tables(tmp_path):
    assert written(tmp_path, DataFrame([Series.int("a", []), Series.string("b", [])])) == "a,b\n"
    assert written(tmp_path, DataFrame([])) == "\n"


def test_a_line_feed_fails_at_its_line_and_keeps_the_lines_before(tmp_path):
    path = tmp_path / "out.csv"
    with pytest.raises(ComputeError) as caught:
        DataFrame([Series.string("s", ["a\nb"])]).write_csv(str(path))
    assert str(caught.value) == "csv parse error at line 2: string contains a newline, which csv cannot represent"
    assert path.read_text() == "s\n"
    rows = [f"row{n}" for n in range(5000)] + ["bad\n"]
    with pytest.raises(ComputeError, match="at line 5002"):
        DataFrame([Series.string("s", rows)]).write_csv(str(path))
    assert path.read_text() == "s\n" + "".join(f"{row}\n" for row in rows[:-1])
    with pytest.raises(ComputeError, match="at line 1"):
        DataFrame([Series.int("a\nb", [1])]).write_csv(str(path))
    assert path.read_text() == ""


def test_destinations_that_cannot_be_written(tmp_path):
    frame = DataFrame([Series.int("a", [1])])
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    # A FIFO without a reader fails at once instead of waiting for one.
    for path in (str(tmp_path / "missing" / "out.csv"), str(tmp_path), str(fifo), "a\0b"):
        with pytest.raises(OSError):
            frame.write_csv(path)
    with pytest.raises(OSError, match="not a regular file"):
        frame.write_csv("/dev/null")


def random_frame(rng, rows):
    def maybe(value):
        return None if rng.random() < 0.1 else value

    words = ["a", "b,c", 'd"e', "f\rg", " h ", "é", "long text with, commas"]
    return DataFrame([
        Series.int("i", [maybe(rng.randrange(-2**63, 2**63)) for _ in range(rows)]),
        Series.float("f", [maybe(rng.choice([rng.uniform(-1e20, 1e20), rng.random() * 1e-9, float(rng.randrange(100)),
                                             -0.0, math.inf])) for _ in range(rows)]),
        Series.string("s", [maybe(rng.choice(words)) for _ in range(rows)]),
        Series.bool("b", [maybe(rng.random() < 0.5) for _ in range(rows)]),
        Series.date("d", [maybe(dt.date(1970, 1, 1) + dt.timedelta(days=rng.randrange(-10**5, 10**5)))
                          for _ in range(rows)]),
        Series.timestamp("ts", [maybe(EPOCH + dt.timedelta(microseconds=rng.randrange(-10**15, 10**15)))
                                for _ in range(rows)]),
        Series.time("t", [maybe(rng.randrange(0, 86_400 * 10**9)) for _ in range(rows)]),
    ])


def test_writer_to_reader_round_trip(tmp_path):
    rng = random.Random(11)
    for rows in (0, 1, 2047, 2049, 5000):
        frame = random_frame(rng, rows)
        path = str(tmp_path / f"r{rows}.csv")
        frame.write_csv(path)
        kinds = {name: frame.column(name).dtype for name in frame.columns}
        back = scan_csv(path, kind_overrides=kinds).collect()
        original = frame.to_dict()
        again = back.to_dict()
        for name in frame.columns:
            if name == "f":
                assert [None if v is None else v.hex() for v in again[name]] == \
                       [None if v is None else v.hex() for v in original[name]]
            else:
                assert again[name] == original[name], name


def test_strings_read_back_as_written_but_the_empty_string_as_null(tmp_path):
    # The reader takes an empty field and a quoted empty field alike as null.
    strings = ["", None, 'q"q', '""', "a,b", "cr\rx", " lead ", "é", "x" * 9000]
    back = [None if s == "" else s for s in strings]
    for frame in (DataFrame([Series.string("s", strings)]),
                  DataFrame([Series.string("s", strings), Series.int("i", list(range(len(strings))))]),
                  DataFrame([Series.int("i", list(range(len(strings)))), Series.string("s", strings)])):
        path = str(tmp_path / "s.csv")
        frame.write_csv(path)
        assert scan_csv(path, kind_overrides={"s": "str"}).collect().to_dict() == {**frame.to_dict(), "s": back}


def test_pyarrow_reads_what_the_writer_wrote(tmp_path):
    pacsv = pytest.importorskip("pyarrow.csv")
    frame = random_frame(random.Random(2), 300)
    path = str(tmp_path / "p.csv")
    frame.write_csv(path)
    table = pacsv.read_csv(path, convert_options=pacsv.ConvertOptions(strings_can_be_null=True))
    assert table.column_names == frame.columns
    original = frame.to_dict()
    assert table.column("i").to_pylist() == original["i"]
    assert table.column("s").to_pylist() == original["s"]
    assert table.column("b").to_pylist() == original["b"]
    assert table.column("f").to_pylist() == original["f"]


def test_bytes_do_not_depend_on_the_worker_count(tmp_path):
    """Rows formatted in morsels on several workers give the file one worker writes; a line feed
    late in the rows fails on all of them with the lines before it in the file."""
    from tarvik import effective_workers, set_workers

    rows = 3 * 16_384 * 4 + 999
    frame = random_frame(random.Random(122), rows)
    bad = DataFrame([Series.string("s", ["x"] * (rows - 5) + ["a\nb"] + ["y"] * 4)])
    before = effective_workers()
    try:
        written = {}
        for workers in (1, 8):
            set_workers(workers)
            frame.write_csv(str(tmp_path / f"f{workers}.csv"))
            with pytest.raises(ComputeError) as error:
                bad.write_csv(str(tmp_path / f"bad{workers}.csv"))
            written[workers] = ((tmp_path / f"f{workers}.csv").read_bytes(), (tmp_path / f"bad{workers}.csv").read_bytes(),
                                str(error.value))
        assert written[1] == written[8]
        assert written[8][1] == b"s\n" + b"x\n" * (rows - 5)
    finally:
        set_workers(before)


def test_columns_of_uneven_pieces_are_written_row_for_row(tmp_path):
    """A union's columns join pieces of any length, whose ends fall inside morsels; on several workers the
    file holds each piece's rows where that piece alone would put them."""
    from tarvik import concat, effective_workers, set_workers

    rng = random.Random(7)
    pieces = [random_frame(rng, rows) for rows in (1001, 3, 70_001, 2048, 17)]
    bodies = []
    for index, piece in enumerate(pieces):
        piece.write_csv(str(tmp_path / f"p{index}.csv"))
        header, _, body = (tmp_path / f"p{index}.csv").read_bytes().partition(b"\n")
        bodies.append(body)
    before = effective_workers()
    try:
        set_workers(8)
        concat([piece.lazy() for piece in pieces]).collect().write_csv(str(tmp_path / "all.csv"))
    finally:
        set_workers(before)
    assert (tmp_path / "all.csv").read_bytes() == header + b"\n" + b"".join(bodies)
