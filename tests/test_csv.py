"""Reading CSV files through scan_csv: the line rule and splitter against a plain Python model, inference and
parsing tables, true line numbers across morsels, hostile inputs, and pyarrow's reader as a peer."""

import datetime as dt
import math
import os
import random
import stat

import pytest

from tarvik import ComputeError, _tarvik, scan_csv
from expect import UNDER_SANITIZER, run_limited

EPOCH_DAY = dt.date(1970, 1, 1)


def write(tmp_path, data, name="t.csv"):
    path = tmp_path / name
    path.write_bytes(data if isinstance(data, bytes) else data.encode())
    return str(path)


def read(path, **options):
    return scan_csv(path, **options).collect().to_dict()


def csv_error(path, **options):
    with pytest.raises(ComputeError) as caught:
        scan_csv(path, **options).collect()
    return str(caught.value)


# --- A plain model of the line rule and the splitter -------------------------------------------------------------

class ModelError(Exception):
    def __init__(self, line, message):
        super().__init__(f"csv parse error at line {line}: {message}")


def model_lines(data):
    lines, position = [], 0
    while position < len(data):
        feed = data.find(b"\n", position)
        feed = len(data) if feed < 0 else feed
        end = feed - 1 if feed > position and data[feed - 1:feed] == b"\r" else feed
        if feed + 1 >= len(data) and end == position:
            break
        lines.append(data[position:end])
        position = feed + 1
    return lines


def model_split(record, line, delimiter=b","):
    fields, position = [], 0
    while True:
        if record[position:position + 1] == b'"':
            k, text = position + 1, bytearray()
            while True:
                if k >= len(record):
                    raise ModelError(line, "unterminated quoted field")
                if record[k:k + 2] == b'""':
                    text += b'"'
                    k += 2
                elif record[k:k + 1] == b'"':
                    break
                else:
                    text += record[k:k + 1]
                    k += 1
            fields.append(bytes(text))
            if k + 1 >= len(record):
                return fields
            if record[k + 1:k + 2] != delimiter:
                raise ModelError(line, "unexpected characters after closing quote")
            position = k + 2
        else:
            j = record.find(delimiter, position)
            j = len(record) if j < 0 else j
            fields.append(record[position:j])
            if j == len(record):
                return fields
            position = j + 1


def model_read(data):
    """The columns a header-less all-Str read gives, or the first error in file order."""
    lines = model_lines(data)
    if not lines or (lines[0] == b"" and len(lines) == 1):
        raise ModelError(0, "empty file")
    columns = None
    for number, record in enumerate(lines, 1):
        fields = model_split(record, number)
        if columns is None:
            columns = [[] for _ in fields]
        if len(fields) != len(columns):
            raise ModelError(number, f"expected {len(columns)} fields, found {len(fields)}")
        for column, field in zip(columns, fields):
            try:
                column.append(field.decode() if field else None)
            except UnicodeDecodeError:
                raise ModelError(number, "field is not valid utf-8") from None
    return {f"column{index}": values for index, values in enumerate(columns)}


def first_line_width(data):
    lines = model_lines(data)
    try:
        return len(model_split(lines[0], 1)) if lines else 0
    except ModelError:
        return 0


def assert_reads_as_the_model(path, data):
    """A header-less read of every column as Str gives the model's columns, or its first error."""
    overrides = {f"column{index}": "str" for index in range(first_line_width(data))}
    try:
        expected = model_read(data)
    except ModelError as error:
        assert csv_error(path, has_header=False, kind_overrides=overrides) == str(error), data
    else:
        assert read(path, has_header=False, kind_overrides=overrides) == expected, data


def test_line_rule_and_splitter_agree_with_the_model_on_random_bytes(tmp_path):
    rng = random.Random(17)
    alphabet = [b"a", b",", b";", b'"', b"\r", b"\n", b" ", b"\xc3\xa9", b"\xff"]
    weights = [8, 4, 1, 3, 1, 2, 1, 1, 1]
    for case in range(400):
        data = b"".join(rng.choices(alphabet, weights, k=rng.randrange(0, 40)))
        if not data:
            continue
        assert_reads_as_the_model(write(tmp_path, data, f"r{case}.csv"), data)


def test_records_of_whole_fields_agree_with_the_model_across_64_byte_pieces(tmp_path):
    """Records built from whole fields (plain, quoted with separators, doubled quotes or carriage returns inside,
    quotes inside a plain field, a broken quote now and then), long enough that fields and records cross the
    64-byte pieces the splitter reads at once."""
    rng = random.Random(23)
    pieces = [b"abc", b"x" * 70, b'"a,b"', b'"x""y"', b'""', b"", b'"q"', b'a"b', b'"c\rd"', b"\xc3\xa9",
              b'"' + b"y" * 80 + b'"', b'"open', b'"e"f']
    weights = [10, 2, 3, 2, 2, 3, 4, 1, 1, 1, 1, 0.05, 0.05]
    for case in range(150):
        width = rng.randrange(1, 6)
        records = []
        for _ in range(rng.randrange(1, 12)):
            count = width if rng.random() < 0.97 else rng.randrange(1, 7)
            records.append(b",".join(rng.choices(pieces, weights, k=count)))
        data = b"".join(record + rng.choice([b"\n", b"\r\n"]) for record in records)
        data = data if rng.random() < 0.8 else data.rstrip(b"\r\n")
        assert_reads_as_the_model(write(tmp_path, data, f"w{case}.csv"), data)


# --- Records and lines -------------------------------------------------------------------------------------------

@pytest.mark.parametrize("data, expected", [
    ("h\r\na\r\nb\r\n", ["a", "b"]),
    ("h\r\na\r\nb", ["a", "b"]),
    ("h\na\nb\n\n", ["a", "b"]),
    ("h\na\n\nb\n", ["a", None, "b"]),
    ("h\na\n\n\n", ["a", None]),
    ("h\na\n\r", ["a"]),
    ("h\na\rb\n", ["a\rb"]),
    ('h\n"x""y"\n""\n', ['x"y', None]),
    ("h\n\n", []),
    ("h", []),
    ("h\n", []),
])
def test_lines(tmp_path, data, expected):
    assert read(write(tmp_path, data), kind_overrides={"h": "str"}) == {"h": expected}


def test_split_and_quote_errors(tmp_path):
    assert read(write(tmp_path, 'a,b,c\nx,"y""z",\n')) == {"a": ["x"], "b": ['y"z'], "c": [None]}
    cases = [
        ('a\n"open\n', 2, "unterminated quoted field"),
        ('a\n"x"y\n', 2, "unexpected characters after closing quote"),
        ('a\n"x""\n', 2, "unterminated quoted field"),
        ('a\nok\n"spans\nlines"\n', 3, "unterminated quoted field"),
        ("", 0, "empty file"),
        ("\n\n", 0, "empty file"),
        ("\r\n", 0, "empty file"),
        ("a,a\n1,2\n", 1, "duplicate column name a"),
    ]
    for data, line, message in cases:
        assert csv_error(write(tmp_path, data)) == f"csv parse error at line {line}: {message}", data


def test_a_byte_order_mark_stays_in_the_first_field(tmp_path):
    assert list(read(write(tmp_path, "\ufeffa,b\n1,2\n"))) == ["\ufeffa", "b"]
    # Without a header it is part of the first value, which is then no longer an Int.
    path = write(tmp_path, "\ufeff1,2\n3,4\n", "bare.csv")
    assert read(path, has_header=False) == {"column0": ["\ufeff1", "3"], "column1": [2, 4]}
    assert csv_error(path, has_header=False, kind_overrides={"column0": "int"}) == \
        'csv parse error at line 1: invalid i64 value "\\u{feff}1"'
    # A file of many morsels keeps it in the name and nowhere else.
    path = write(tmp_path, "\ufeffn\n" + "".join(f"{n}\n" for n in range(20_000)), "long.csv")
    assert read(path) == {"\ufeffn": list(range(20_000))}


def test_invalid_utf8_fails_where_the_text_is_read(tmp_path):
    path = write(tmp_path, b"a,b\n1,\xff\n")
    assert csv_error(path) == "csv parse error at line 2: field is not valid utf-8"
    path = write(tmp_path, b"a,b\n1,x\n2,\xff\n", "late.csv")
    assert csv_error(path, infer_rows=1) == "csv parse error at line 3: field is not valid utf-8"
    # An empty field is a null before any text is made.
    assert read(write(tmp_path, b"a,b\n1,\n", "empty.csv")) == {"a": [1], "b": [None]}


# --- Inference ---------------------------------------------------------------------------------------------------

@pytest.mark.parametrize("values, kind", [
    (["1", "2"], "int"), (["1", "2.5"], "float"), (["1", "x"], "str"), (["true", "false"], "bool"),
    (["True"], "str"), (["nan", "inf", "1e5"], "float"), (["007"], "int"), (["9223372036854775808"], "float"),
    (["-"], "str"), (["2024-02-29"], "date"), (["2023-02-29"], "str"),
    (["2024-01-01T10:00:00", "2024-01-01 10:00:00.5"], "timestamp"), (["2024-01-01", "2024-01-01T10:00:00"], "str"),
    (["23:59:59.123456789"], "time"), (["24:00:00"], "str"), (["10:00"], "str"), (["", ""], "str"),
    ([".5", "1.", "-1E-3", "+INFINITY", "NaN"], "float"), (["."], "str"), (["1e"], "str"), (["0x10"], "str"),
])
def test_inference_table(tmp_path, values, kind):
    path = write(tmp_path, "v\n" + "\n".join(values) + "\n")
    assert scan_csv(path).collect().column("v").dtype == kind


def test_inference_options(tmp_path):
    path = write(tmp_path, "1,2,x\n3,4,y\n")
    assert read(path, has_header=False) == {"column0": [1, 3], "column1": [2, 4], "column2": ["x", "y"]}
    assert scan_csv(path, infer_rows=0).collect().to_dict() == {"1": ["3"], "2": ["4"], "x": ["y"]}
    words = write(tmp_path, "w,n\nab,1\ncd,2\n", "w.csv")
    frame = scan_csv(words, kind_overrides={"n": "str", "missing": "int"}).collect()
    assert frame.to_dict() == {"w": ["ab", "cd"], "n": ["1", "2"]}
    # An override wins over the samples; the words then fail when they are read.
    assert csv_error(words, kind_overrides={"w": "int"}) == 'csv parse error at line 2: invalid i64 value "ab"'
    assert list(read(write(tmp_path, "\nx\n", "e.csv"))) == [""]
    assert read(write(tmp_path, "\nx\n", "e2.csv"), has_header=False) == {"column0": [None, "x"]}


def test_field_count_errors_at_inference_and_at_read(tmp_path):
    path = write(tmp_path, "a,b,c\n1,2,3\n1,2,3,4\n")
    assert csv_error(path) == "csv parse error at line 3: expected 3 fields, found 4"
    assert csv_error(path, infer_rows=1) == "csv parse error at line 3: expected 3 fields, found 4"
    middle = write(tmp_path, "a,b\n1,2\n\n3,4\n", "m.csv")
    assert csv_error(middle, infer_rows=1) == "csv parse error at line 3: expected 2 fields, found 1"


# --- Parsing -----------------------------------------------------------------------------------------------------

@pytest.mark.parametrize("kind, text, message", [
    ("int", "1.0", 'invalid i64 value "1.0"'),
    ("int", " ", 'invalid i64 value " "'),
    ("int", "9223372036854775808", 'invalid i64 value "9223372036854775808"'),
    ("int", "1\t2", 'invalid i64 value "1\\t2"'),
    ("int", "\r\x00\u0085é", 'invalid i64 value "\\r\\0\\u{85}é"'),
    ("float", "1,5", None),
    ("float", "1.5x", 'invalid f64 value "1.5x"'),
    ("bool", "TRUE", 'invalid bool value "TRUE"'),
    ("date", "2024-01-01 ", 'invalid date value "2024-01-01 "'),
    ("date", "2024-01-01T00:00:00", 'invalid date value "2024-01-01T00:00:00"'),
    ("timestamp", "2024-01-01T00:00:00.1234567890", 'invalid timestamp value "2024-01-01T00:00:00.1234567890"'),
    ("time", "10:00", 'invalid time value "10:00"'),
])
def test_parse_errors(tmp_path, kind, text, message):
    quoted = '"' + text.replace('"', '""') + '"'
    path = write(tmp_path, "v\n" + quoted + "\n")
    if message is None:
        # The delimiter inside quotes is data; the value then fails its kind.
        message = f'invalid f64 value "{text}"'
    assert csv_error(path, kind_overrides={"v": kind}) == f"csv parse error at line 2: {message}"


def test_parsed_values_of_every_kind(tmp_path):
    data = ("i,f,b,d,ts,t,s\n"
            "-9223372036854775808,4.9e-324,true,2024-02-29,2024-01-01T10:00:00.123456789,23:59:59.5,\"a,\"\"b\"\"\"\n"
            "9223372036854775807,1e999,false,1970-01-01,1970-01-01 00:00:01,00:00:00,\n"
            ",-1e-999,,,,,\"\"\n")
    frame = read(write(tmp_path, data))
    assert frame["i"] == [-2**63, 2**63 - 1, None]
    assert frame["f"][0] == 5e-324 and frame["f"][1] == math.inf
    assert frame["f"][2] == 0.0 and math.copysign(1, frame["f"][2]) == -1
    assert frame["b"] == [True, False, None]
    assert frame["d"] == [(dt.date(2024, 2, 29) - EPOCH_DAY).days, 0, None]
    assert frame["ts"][1] == 10**9 and frame["ts"][0] % 10**9 == 123456789
    assert frame["t"] == [(23 * 3600 + 59 * 60 + 59) * 10**9 + 5 * 10**8, 0, None]
    assert frame["s"] == ['a,"b"', None, None]


def test_numbers_on_either_side_of_the_short_forms_parse_exactly(tmp_path):
    """Integers of up to 18 digits and decimals of up to 15 significant digits are read by a short road;
    those just past it take the general one, and both give the correctly rounded value."""
    floats = ["9007199254740991", "9007199254740992", "9007199254740993", "0.1", "0.30000000000000004",
              "123456789012345.6", "12345678901234.56", ".000000000000001", "1.", "-0.0", "+3.25", "007.50",
              "99999999999999999", "4503599627370497.5", "0.000001234567890123", "1e22", "1.7976931348623157e308"]
    ints = ["999999999999999999", "-999999999999999999", "1000000000000000000", "+000000000000000000042",
            "-9223372036854775808", "9223372036854775807", "-0", "+7"]
    path = write(tmp_path, "f,i\n" + "".join(f"{f},{ints[n % len(ints)]}\n" for n, f in enumerate(floats)))
    frame = read(path, kind_overrides={"f": "float", "i": "int"})
    assert frame["f"] == [float(f) for f in floats]
    assert [math.copysign(1, v) for v in frame["f"]] == [math.copysign(1, float(f)) for f in floats]
    assert frame["i"] == [int(ints[n % len(ints)]) for n in range(len(floats))]


def test_projection_order_and_empty_projection(tmp_path):
    path = write(tmp_path, "a,b,c\n" + "".join(f"{n},{n * 2},x{n}\n" for n in range(5000)))
    frame = scan_csv(path).select([_tarvik.col("c"), _tarvik.col("a")]).collect()
    assert frame.columns == ["c", "a"]
    assert frame.to_dict()["a"] == list(range(5000))
    # Counting rows reads no field at all.
    assert scan_csv(path).select(_tarvik.lit(1).alias("one")).collect().shape == (5000, 1)


# --- Morsels and true line numbers ----------------------------------------------------------------------------------

@pytest.mark.parametrize("records", [0, 1, 2047, 2048, 2049, 4096])
def test_morsel_edges(tmp_path, workers, records):
    path = write(tmp_path, "n,s\n" + "".join(f"{n},s{n % 7}\n" for n in range(records)))
    frame = read(path, kind_overrides={"n": "int", "s": "str"})
    assert frame == {"n": list(range(records)), "s": [f"s{n % 7}" for n in range(records)]}


def test_lines_of_every_length_cut_into_the_same_morsels_and_heads(tmp_path, workers):
    # Short and empty lines, CR LF endings and lines longer than the spans the record count skips
    # over, so that morsel starts fall at every kind of place; the last line has no line feed.
    rng = random.Random(5)
    lines = []
    for _ in range(9000):
        roll = rng.random()
        text = "" if roll < 0.05 else "x" * rng.randrange(5000, 9000) if roll < 0.06 else \
            "".join(rng.choices("abc", k=rng.randrange(1, 30)))
        lines.append(text + ("\r\n" if rng.random() < 0.3 else "\n"))
    data = ("h\n" + "".join(lines)).rstrip("\r\n")
    path = write(tmp_path, data)
    expected = model_read(data.encode())["column0"][1:]
    assert read(path, kind_overrides={"h": "str"}) == {"h": expected}
    for head in (1, 2047, 2048, 2049, 4100, 8999, 9000, 9001):
        got = scan_csv(path, kind_overrides={"h": "str"}).head(head).collect().to_dict()
        assert got == {"h": expected[:head]}, head


@pytest.mark.parametrize("has_header", [True, False])
def test_bad_values_report_their_true_line(tmp_path, workers, has_header):
    records = 5000
    for bad in (1, 2047, 2048, 2049, records):
        lines = [f"{n},{n}" for n in range(1, records + 1)]
        lines[bad - 1] = f"{bad},oops"
        header = "a,b\n" if has_header else ""
        path = write(tmp_path, header + "\n".join(lines) + "\n", f"bad{bad}.csv")
        # Inference sees only the first line, so a bad value anywhere else is found by the read.
        options = dict(has_header=has_header, infer_rows=1,
                       kind_overrides={"a" if has_header else "column0": "int", "b" if has_header else "column1": "int"})
        line = bad + (1 if has_header else 0)
        assert csv_error(path, **options) == f'csv parse error at line {line}: invalid i64 value "oops"'


def test_worker_counts_give_identical_results(tmp_path):
    rng = random.Random(3)
    rows = 30_000
    data = "i,f,s\n" + "".join(f"{rng.randrange(-10**6, 10**6)},{rng.random()!r},w{rng.randrange(100)}\n"
                               for _ in range(rows))
    path = write(tmp_path, data)
    results = []
    for count in (1, 2, 8):
        _tarvik.set_workers(count)
        results.append(read(path))
    _tarvik.set_workers(0)
    assert results[0] == results[1] == results[2]
    assert len(results[0]["i"]) == rows


@pytest.mark.parametrize("records, tail", [
    (2048 * 300, b""), (2048 * 300, b"\n"), (2048 * 300, b"\r\n"), (2048 * 300, b"\r"),
    (2048 * 300, b"-1,last"), (2048 * 300 + 1, b""),
])
def test_large_files_are_counted_on_all_workers_as_on_one(tmp_path, records, tail):
    """A file large enough to be counted in spans on several threads gives the records and morsels of the
    line-by-line count, whatever its last line."""
    line = b"%012d,abcdefghijklmnopqrstu\n"
    path = tmp_path / "big.csv"
    path.write_bytes(b"i,s\n" + b"".join(line % n for n in range(records - (1 if tail.endswith(b"last") else 0)))
                     + tail)
    results = []
    for count in (1, 8):
        _tarvik.set_workers(count)
        results.append(read(str(path)))
    _tarvik.set_workers(0)
    assert len(results[0]["i"]) == records
    assert results[0] == results[1]


# --- Hostile inputs ------------------------------------------------------------------------------------------------

def test_files_that_are_not_regular_fail_at_once(tmp_path):
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    for path in (str(fifo), str(tmp_path), "/dev/zero"):
        with pytest.raises(OSError) as caught:
            scan_csv(path).collect()
        assert str(caught.value) == "io error: not a regular file"
    with pytest.raises(OSError):
        scan_csv("a\0b").collect()


def test_a_header_of_a_million_commas_is_refused(tmp_path):
    path = write(tmp_path, "," * 10**6 + "\n")
    assert csv_error(path) == "csv parse error at line 1: too many columns"


@pytest.mark.skipif(UNDER_SANITIZER, reason="the sanitizer reserves its shadow memory up front")
def test_a_wide_file_of_few_records_costs_memory_by_what_it_holds(tmp_path):
    columns = 65_536
    path = write(tmp_path, ",".join(f"c{n}" for n in range(columns)) + "\n" + ",".join("1" * columns) + "\n")
    # A block of pending values for every column on every worker would pass the cap many times over.
    result = run_limited(f"""
        from tarvik import scan_csv, set_workers
        set_workers(4)
        frame = scan_csv({path!r}).collect()
        assert frame.shape == (1, {columns}), frame.shape
        """, limit_bytes=1 << 30)
    assert result.returncode == 0, result.stderr


@pytest.mark.skipif(UNDER_SANITIZER, reason="a 64 MiB field is slow under the sanitizer")
def test_a_huge_bad_int_field_gives_a_capped_message(tmp_path):
    size = 64 << 20
    path = tmp_path / "big.csv"
    with open(path, "wb") as out:
        out.write(b"v\n1\n")
        out.write(b"7" * (size - 1) + b"x\n")
    message = csv_error(str(path), infer_rows=1)
    assert message.startswith('csv parse error at line 3: invalid i64 value "777')
    assert message.endswith(f'… ({size} bytes)') and len(message) < 400


# --- pyarrow as a peer ---------------------------------------------------------------------------------------------

def test_pyarrow_reads_random_files_the_same(tmp_path):
    pa = pytest.importorskip("pyarrow")
    pacsv = pytest.importorskip("pyarrow.csv")
    rng = random.Random(5)
    kinds = {"int": pa.int64(), "float": pa.float64(), "str": pa.string(), "bool": pa.bool_(), "date": pa.date32()}
    for case in range(10):
        names = [f"c{index}" for index in range(rng.randrange(1, 6))]
        chosen = [rng.choice(list(kinds)) for _ in names]
        lines = [",".join(names)]
        for _ in range(rng.randrange(1, 300)):
            cells = []
            for kind in chosen:
                if rng.random() < 0.1:
                    cells.append("")
                elif kind == "int":
                    cells.append(str(rng.randrange(-2**63, 2**63)))
                elif kind == "float":
                    cells.append(repr(rng.uniform(-1e6, 1e6)))
                elif kind == "bool":
                    cells.append(rng.choice(["true", "false"]))
                elif kind == "date":
                    cells.append(str(EPOCH_DAY + dt.timedelta(days=rng.randrange(-10**5, 10**5))))
                else:
                    word = "".join(rng.choices('ab ,"é\r', k=rng.randrange(1, 6)))
                    cells.append('"' + word.replace('"', '""') + '"' if set(word) & set(',"\r') else word)
            lines.append(",".join(cells))
        path = write(tmp_path, "\n".join(lines) + "\n", f"p{case}.csv")
        ours = scan_csv(path, kind_overrides=dict(zip(names, chosen))).collect().to_dict()
        table = pacsv.read_csv(path, convert_options=pacsv.ConvertOptions(
            column_types={name: kinds[kind] for name, kind in zip(names, chosen)}, strings_can_be_null=True))
        for name, kind in zip(names, chosen):
            theirs = table.column(name).to_pylist()
            if kind == "date":
                theirs = [None if value is None else (value - EPOCH_DAY).days for value in theirs]
            assert ours[name] == theirs, (case, name)
