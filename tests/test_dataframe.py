"""DataFrame: construction from Series, its getters, to_dict, and append and upsert in place, the
last two checked against a plain-Python model on random data."""

import datetime as dt
import math
import random
import struct

import pytest

from tarvik import _tarvik
from tarvik._tarvik import ComputeError, DataFrame, LazyFrame, SchemaError, Series, col

from expect import expect_raises

EPOCH = dt.date(1970, 1, 1)
EPOCH_TIME = dt.datetime(1970, 1, 1)

# Column kinds as the model holds them: the constructor and how a to_dict value goes back into it
# (temporal kinds come back as their raw counts).
KINDS = {
    "int": (Series.int, lambda v: v),
    "float": (Series.float, lambda v: v),
    "bool": (Series.bool, lambda v: v),
    "str": (Series.string, lambda v: v),
    "date": (Series.date, lambda v: EPOCH + dt.timedelta(days=v)),
    "timestamp": (Series.timestamp, lambda v: EPOCH_TIME + dt.timedelta(microseconds=v // 1000)),
    "time": (Series.time, lambda v: v),
}


def make_frame(schema, columns):
    """A DataFrame of the named columns: schema is [(name, kind)], columns {name: [value or None]}."""
    series = []
    for name, kind in schema:
        build, back = KINDS[kind]
        series.append(build(name, [None if v is None else back(v) for v in columns[name]]))
    return DataFrame(series)


def comparable(value):
    """Floats by their bits, so that NaN equals itself and -0.0 differs from 0.0, as keys do."""
    if isinstance(value, float):
        return ("float", struct.pack("<d", value))
    return value


def comparable_dict(columns):
    return {name: [comparable(v) for v in values] for name, values in columns.items()}


def assert_frame_equals(df, columns):
    assert comparable_dict(df.to_dict()) == comparable_dict(columns)


# --- Construction and access -------------------------------------------------------------------

def test_construction_refusals():
    a3 = Series.int("a", [1, 2, 3])
    cases = [
        (lambda: DataFrame("ab"), TypeError, "a str cannot be extracted as a list of values", "columns"),
        (lambda: DataFrame(5), TypeError, "'int' object is not an instance of 'Sequence'", "columns"),
        (lambda: DataFrame([a3, 1]), TypeError, "'int' object is not an instance of 'Series'", "columns"),
        (lambda: DataFrame([a3, Series.int("b", [1])]), ComputeError, "shape mismatch", None),
        (lambda: DataFrame([a3, Series.string("a", ["x", "y", "z"])]), SchemaError, "type mismatch", None),
        # Lengths are checked before names.
        (lambda: DataFrame([a3, Series.int("a", [1])]), ComputeError, "shape mismatch", None),
    ]
    for call, error, message, note in cases:
        expect_raises(call, error, message, note)


class MisreportedLength:
    """A sequence whose __len__ disagrees with its items: only iterating it finds them all."""

    def __init__(self, items, length):
        self.items, self.length = items, length

    def __len__(self):
        return self.length

    def __getitem__(self, index):
        return self.items[index]


@pytest.mark.parametrize("length", [0, 1, 5])
def test_construction_iterates_its_argument_whatever_its_length_says(length):
    columns = [Series.int("a", [1]), Series.string("b", ["x"]), Series.float("c", [0.5])]
    assert DataFrame(MisreportedLength(columns, length)).columns == ["a", "b", "c"]
    lf = DataFrame(columns).lazy()
    assert _tarvik.concat(MisreportedLength([lf, lf, lf], length)).explain().startswith("union [3 inputs]")


def test_empty_and_named_access():
    empty = DataFrame([])
    assert (empty.shape, empty.columns, empty.to_dict()) == ((0, 0), [], {})

    df = DataFrame(columns=[Series.int("b", [1, None]), Series.string("a", ["x", "é"]), Series.float("A", [0.5, 1])])
    assert df.shape == (2, 3)
    assert df.columns == ["b", "a", "A"]
    column = df.column("a")
    assert (column.name, column.dtype, column.to_list()) == ("a", "str", ["x", "é"])
    expect_raises(lambda: df.column("zz"), SchemaError, "column 'zz' not found")
    expect_raises(lambda: df.column(1), TypeError, "'int' object is not an instance of 'str'", "name")
    assert type(df.lazy()) is LazyFrame


def test_to_dict_round_trips_every_kind_in_column_order():
    columns = {
        "t": [1, None, 7 * 10**12],
        "f": [1.5, math.nan, None],
        "s": ["", None, "日本"],
        "b": [True, False, None],
        "d": [0, -1, None],
        "i": [None, -2**63, 2**63 - 1],
        "ts": [10**18, None, -1000],
    }
    schema = [("t", "time"), ("f", "float"), ("s", "str"), ("b", "bool"), ("d", "date"), ("i", "int"),
              ("ts", "timestamp")]
    df = make_frame(schema, columns)
    assert list(df.to_dict()) == [name for name, _ in schema]
    assert_frame_equals(df, columns)


def test_series_and_lazy_frames_keep_the_rows_they_were_made_from():
    df = DataFrame([Series.int("a", [1, 2])])
    column = df.column("a")
    df.append(df)
    assert column.to_list() == [1, 2]
    assert df.column("a").to_list() == [1, 2, 1, 2]


def test_eager_methods_convert_their_arguments_before_any_work():
    # Wrong arguments fail as the finished methods will fail, in argument order, whatever the
    # state of the engine work behind them.
    df = DataFrame([Series.int("a", [1, 2]), Series.string("b", ["x", None])])
    empty = DataFrame([])
    not_literal = "expected an Expr or an int, float, bool, str, date, datetime, or time literal"
    no_subset = "drop_nulls: subset must name at least one column"
    cases = [
        (lambda: df.head(-1), OverflowError, "can't convert negative int to unsigned", "n"),
        (lambda: df.head(None), TypeError, None, "n"),
        (lambda: df.tail(1.5), TypeError, None, "n"),
        (lambda: df.drop_nulls([]), TypeError, no_subset, None),
        (lambda: empty.drop_nulls(), TypeError, no_subset, None),
        (lambda: df.drop_nulls("a"), TypeError, "a str cannot be extracted as a list of values", "subset"),
        (lambda: df.unique("a"), TypeError, "a str cannot be extracted as a list of values", "subset"),
        (lambda: df.unique([1]), TypeError, "'int' object is not an instance of 'str'", "subset"),
        (lambda: df.pivot("a", 1, None), TypeError, "'int' object is not an instance of 'str'", "columns"),
        (lambda: df.delete(where=None), TypeError, not_literal, None),
        # `set` is looked at before `where`.
        (lambda: df.update(where=None, set=[("a", 1)]), TypeError, "'list' object is not an instance of 'dict'",
         "set"),
        (lambda: df.update(where=None, set={}), TypeError, not_literal, None),
        (lambda: df.update(where=col("a") > 1, set={1: 2}), TypeError, "'int' object is not an instance of 'str'",
         None),
        (lambda: df.update(where=col("a") > 1, set={"a": None}), TypeError, not_literal, None),
        (lambda: df.write_csv(5), TypeError, "'int' object is not an instance of 'str'", "path"),
        (lambda: df.write_native(None), TypeError, "'None' is not an instance of 'str'", "path"),
        (lambda: df.append_native(b"p"), TypeError, "'bytes' object is not an instance of 'str'", "path"),
        (lambda: DataFrame.read_native(5), TypeError, "'int' object is not an instance of 'str'", "path"),
        (lambda: DataFrame.read_parquet(5), TypeError, "'int' object is not an instance of 'str'", "path"),
    ]
    for call, error, message, note in cases:
        expect_raises(call, error, message, note)
    assert df.to_dict() == {"a": [1, 2], "b": ["x", None]}


def test_update_refuses_a_dict_changed_while_it_is_read():
    df = DataFrame([Series.int("a", [1])])
    changes = {}

    class Grows:
        def __index__(self):
            changes["later"] = 1
            return 1

    changes["a"] = Grows()
    expect_raises(lambda: df.update(where=True, set=changes), RuntimeError,
                  "dictionary changed size during iteration")


# --- Append ------------------------------------------------------------------------------------

ALL_KINDS = [("i", "int"), ("f", "float"), ("b", "bool"), ("s", "str"), ("d", "date"), ("ts", "timestamp"),
             ("t", "time")]


def random_value(rng, kind):
    if rng.random() < 0.1:
        return None
    return {
        "int": lambda: rng.randint(-5, 5),
        "float": lambda: rng.choice([0.0, -0.0, 1.5, math.nan, math.inf, rng.random()]),
        "bool": lambda: rng.random() < 0.5,
        "str": lambda: rng.choice(["", "a", "b", "é", "a longer string of text", "日本"]),
        "date": lambda: rng.randint(-1000, 1000),
        "timestamp": lambda: rng.randint(-10**6, 10**6) * 1000,
        "time": lambda: rng.randint(0, 86_399) * 10**9,
    }[kind]()


def random_columns(rng, schema, rows):
    return {name: [random_value(rng, kind) for _ in range(rows)] for name, kind in schema}


def concat(first, second):
    return {name: first[name] + second[name] for name in first}


@pytest.mark.parametrize("rows, other_rows", [(3, 2), (2047, 3000), (4096, 0), (0, 5)])
def test_append_adds_the_rows_of_every_kind(rows, other_rows):
    rng = random.Random(rows)
    mine, theirs = random_columns(rng, ALL_KINDS, rows), random_columns(rng, ALL_KINDS, other_rows)
    df, other = make_frame(ALL_KINDS, mine), make_frame(ALL_KINDS, theirs)
    assert df.append(other) is None
    assert_frame_equals(df, concat(mine, theirs))
    assert_frame_equals(other, theirs)
    df.append(df)
    assert_frame_equals(df, concat(concat(mine, theirs), concat(mine, theirs)))


def test_append_refuses_other_schemas_and_changes_nothing():
    df = make_frame([("a", "int"), ("b", "int")], {"a": [1], "b": [2]})
    cases = [
        # Names are compared first, by position.
        ([("b", "int"), ("a", "int")], ComputeError, "shape mismatch"),
        ([("b", "date"), ("a", "str")], ComputeError, "shape mismatch"),
        ([("a", "int")], ComputeError, "shape mismatch"),
        ([("a", "int"), ("B", "int")], ComputeError, "shape mismatch"),
        ([("a", "int"), ("b", "date")], SchemaError, "type mismatch"),
        ([("a", "float"), ("b", "int")], SchemaError, "type mismatch"),
    ]
    for schema, error, message in cases:
        other = make_frame(schema, {name: [None] for name, _ in schema})
        expect_raises(lambda: df.append(other), error, message)
        expect_raises(lambda: df.upsert(other, "a"), error, message)
    expect_raises(lambda: df.append(5), TypeError, "'int' object is not an instance of 'DataFrame'", "other")
    assert df.to_dict() == {"a": [1], "b": [2]}

    nothing = DataFrame([])
    nothing.append(DataFrame([]))
    assert nothing.shape == (0, 0)


# --- Upsert ------------------------------------------------------------------------------------

UPSERT_SCHEMA = [("k", "int"), ("s", "str"), ("f", "float"), ("v", "int"), ("d", "date"), ("b", "bool"),
                 ("t", "str")]
# Parts holding the byte 0x01 make ("a\x01b", "c") and ("a", "b\x01c") two different (s, t) keys.
KEY_DOMAINS = {
    "k": [0, 1, 2, 3, -2**63],
    "s": ["", "a", "é", "a longer key text", "a\x01b"],
    "f": [0.0, -0.0, math.nan, 2.5],
    "t": ["c", "b\x01c"],
}


def random_upsert_rows(rng, rows, null_keys):
    columns = {name: [] for name, _ in UPSERT_SCHEMA}
    for _ in range(rows):
        for name, kind in UPSERT_SCHEMA:
            if name in KEY_DOMAINS:
                value = None if null_keys and rng.random() < 0.1 else rng.choice(KEY_DOMAINS[name])
            else:
                value = random_value(rng, kind)
            columns[name].append(value)
    return columns


def model_upsert(frame, batch, on):
    """Every frame row whose key occurs in the batch takes the batch's last row of that key; the
    batch's last rows of new keys follow in batch order."""
    key = lambda columns, row: tuple(comparable(columns[name][row]) for name in on)  # noqa: E731
    rows = len(frame["k"])
    last = {}
    for row in range(len(batch["k"])):
        last[key(batch, row)] = row
    result = {name: list(values) for name, values in frame.items()}
    frame_keys = set()
    for row in range(rows):
        k = key(frame, row)
        frame_keys.add(k)
        if k in last:
            for name in result:
                result[name][row] = batch[name][last[k]]
    for batch_row in sorted(row for k, row in last.items() if k not in frame_keys):
        for name in result:
            result[name].append(batch[name][batch_row])
    return result


@pytest.mark.parametrize("seed", range(6))
def test_upsert_and_append_against_a_model(seed):
    rng = random.Random(seed)
    start = rng.choice([0, 5, 40, 2100])
    model = random_upsert_rows(rng, start, null_keys=True)
    df = make_frame(UPSERT_SCHEMA, model)
    ons = [["k"], "s", ["k", "s"], ["s", "k"], ["f"], ["f", "k", "s"], ["s", "t"], ["t", "s"]]
    for _ in range(12):
        if rng.random() < 0.2:
            # Appended rows join the index at the next upsert with the same keys.
            extra = random_upsert_rows(rng, rng.randint(0, 30), null_keys=True)
            df.append(make_frame(UPSERT_SCHEMA, extra))
            model = concat(model, extra)
            continue
        on = rng.choice(ons)
        batch = random_upsert_rows(rng, rng.choice([0, 1, 8, 60]), null_keys=False)
        assert df.upsert(make_frame(UPSERT_SCHEMA, batch), on=on) is None
        model = model_upsert(model, batch, [on] if isinstance(on, str) else on)
        assert_frame_equals(df, model)


def test_upsert_edge_cases():
    def frame(k, v):
        return make_frame([("k", "float"), ("v", "int")], {"k": k, "v": v})

    # A key held twice in the frame replaces both rows; the batch's later row of a key wins,
    # whether it replaces or is appended; 0.0 and -0.0 are different keys; a null frame key never
    # matches.
    df = frame([1.0, 0.0, 1.0, None], [1, 2, 3, 4])
    df.upsert(frame([1.0, 1.0, -0.0, 5.0, 5.0, math.nan], [10, 11, 12, 13, 14, 15]), ["k"])
    assert_frame_equals(df, {"k": [1.0, 0.0, 1.0, None, -0.0, 5.0, math.nan], "v": [11, 2, 11, 4, 12, 14, 15]})
    # The NaN appended above is found again by a NaN of the same bits.
    df.upsert(frame([math.nan], [16]), "k")
    assert df.to_dict()["v"] == [11, 2, 11, 4, 12, 14, 16]

    # Into an empty frame: each distinct key once, in the order of its last row.
    empty = frame([], [])
    empty.upsert(frame([2.0, 1.0, 2.0], [1, 2, 3]), "k")
    assert empty.to_dict() == {"k": [1.0, 2.0], "v": [2, 3]}

    # Upserting a frame into itself keeps the last row of each key.
    df = frame([1.0, 2.0, 1.0], [1, 2, 3])
    df.upsert(df, "k")
    assert df.to_dict() == {"k": [1.0, 2.0, 1.0], "v": [3, 2, 3]}
    nulls = frame([1.0, None], [1, 2])
    expect_raises(lambda: nulls.upsert(nulls, "k"), SchemaError, "type mismatch")


def test_upsert_refusals_change_nothing():
    df = make_frame([("k", "int"), ("v", "str")], {"k": [1, 2], "v": ["a", "b"]})
    batch = make_frame([("k", "int"), ("v", "str")], {"k": [2, None], "v": ["x", "y"]})
    cases = [
        (lambda: df.upsert(batch, ["k"]), SchemaError, "type mismatch", None),
        (lambda: df.upsert(df, []), ComputeError, "shape mismatch", None),
        (lambda: df.upsert(df, ["zz"]), ComputeError, "shape mismatch", None),
        (lambda: df.upsert(df, ["k", "K"]), ComputeError, "shape mismatch", None),
        (lambda: df.upsert(df, 1), TypeError, "'int' object is not an instance of 'Sequence'", None),
        (lambda: df.upsert(df, ["k", 1]), TypeError, "'int' object is not an instance of 'str'", None),
        (lambda: df.upsert([], "k"), TypeError, "'list' object is not an instance of 'DataFrame'", "other"),
    ]
    for call, error, message, note in cases:
        expect_raises(call, error, message, note)
    assert df.to_dict() == {"k": [1, 2], "v": ["a", "b"]}
