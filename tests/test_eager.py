"""The eager DataFrame methods that run a plan over the frame's rows: head, tail and drop_nulls, and
delete and update in place, checked against a plain-Python model over frames with nulls in every
kind that span several blocks."""

import datetime as dt
import random

import pytest

from tarvik._tarvik import ComputeError, SchemaError, col

from expect import expect_raises
from test_dataframe import ALL_KINDS, assert_frame_equals, make_frame, random_columns

# Two columns of each of Int and Str, so that update can swap them.
SCHEMA = ALL_KINDS + [("j", "int"), ("s2", "str")]


def rows_of(columns, keep):
    """The model's columns restricted to the rows where keep(row) holds."""
    rows = range(len(next(iter(columns.values()))))
    kept = [row for row in rows if keep(row)]
    return {name: [values[row] for row in kept] for name, values in columns.items()}


@pytest.fixture(scope="module")
def data():
    rng = random.Random(51)
    return random_columns(rng, SCHEMA, 4500)


def test_head_and_tail_take_the_rows_at_either_end():
    data = {"a": [1, None, 3, 4, 5], "s": ["x", None, "z", "", "w"]}
    df = make_frame([("a", "int"), ("s", "str")], data)
    cases = [
        (df.head(0), 0, 0), (df.head(2), 0, 2), (df.head(), 0, 5), (df.head(10), 0, 5),
        (df.tail(2), 3, 5), (df.tail(0), 5, 5), (df.tail(10), 0, 5), (df.tail(), 0, 5),
    ]
    for result, start, end in cases:
        assert_frame_equals(result, {name: values[start:end] for name, values in data.items()})
    four = make_frame([("a", "int")], {"a": [1, 2, 3, 4]})
    assert four.tail(10).to_dict() == {"a": [1, 2, 3, 4]}
    assert df.to_dict() == data


def test_head_tail_and_drop_nulls_over_several_blocks(data):
    df = make_frame(SCHEMA, data)
    assert_frame_equals(df.head(3000), {name: values[:3000] for name, values in data.items()})
    assert_frame_equals(df.tail(2100), {name: values[-2100:] for name, values in data.items()})
    for subset in [None, ["i"], ["s", "d"], ["b", "ts", "t", "f"]]:
        names = subset or [name for name, _ in SCHEMA]
        result = df.drop_nulls() if subset is None else df.drop_nulls(subset)
        assert_frame_equals(result, rows_of(data, lambda row: all(data[name][row] is not None for name in names)))
    assert_frame_equals(df, data)
    expect_raises(lambda: df.drop_nulls(["i", "zz"]), SchemaError, "column 'zz' not found")


# Predicates as (expression, model): the model gives True, False or None (null) for a row.
def predicates(rng):
    k = rng.randint(-5, 5)
    day = rng.randint(-1000, 1000)
    return [
        (col("i") > k, lambda c, r: None if c["i"][r] is None else c["i"][r] > k),
        (col("j") <= k, lambda c, r: None if c["j"][r] is None else c["j"][r] <= k),
        (col("b"), lambda c, r: c["b"][r]),
        (col("d") < dt.date(1970, 1, 1) + dt.timedelta(days=day),
         lambda c, r: None if c["d"][r] is None else c["d"][r] < day),
        (col("s") == "a", lambda c, r: None if c["s"][r] is None else c["s"][r] == "a"),
    ]


def test_delete_removes_matching_rows_and_keeps_null_predicate_rows(data):
    rng = random.Random(1)
    for _ in range(6):
        model = {name: list(values) for name, values in data.items()}
        df = make_frame(SCHEMA, model)
        for where, matches in rng.sample(predicates(rng), 2):
            df.delete(where=where)
            model = rows_of(model, lambda row: matches(model, row) is not True)
            assert_frame_equals(df, model)


# `set` entries as (name, expression, model of the new value of a row).
SET_ENTRIES = [
    ("i", col("j"), lambda c, r: c["j"][r]),
    ("j", col("i"), lambda c, r: c["i"][r]),
    ("s", col("s2"), lambda c, r: c["s2"][r]),
    ("s2", col("s"), lambda c, r: c["s"][r]),
    ("f", col("f") * 2.0, lambda c, r: None if c["f"][r] is None else c["f"][r] * 2.0),
    ("b", col("b").not_(), lambda c, r: None if c["b"][r] is None else not c["b"][r]),
    ("d", dt.date(2000, 1, 1), lambda c, r: (dt.date(2000, 1, 1) - dt.date(1970, 1, 1)).days),
    ("t", col("t"), lambda c, r: c["t"][r]),
]


def test_update_sets_matching_rows_from_the_old_table(data):
    rng = random.Random(2)
    for _ in range(8):
        model = {name: list(values) for name, values in data.items()}
        df = make_frame(SCHEMA, model)
        where, matches = rng.choice(predicates(rng))
        entries = rng.sample(SET_ENTRIES, rng.randint(1, 4))
        if rng.random() < 0.5:
            entries += [entry for entry in SET_ENTRIES[:2] if entry not in entries]  # the swap
        df.update(where=where, set={name: expr for name, expr, _ in entries})
        old = model
        model = {name: list(values) for name, values in old.items()}
        for row in range(len(old["i"])):
            if matches(old, row) is True:
                for name, _, value in entries:
                    model[name][row] = value(old, row)
        assert_frame_equals(df, model)


def test_in_place_changes_leave_earlier_lazy_frames_and_columns_alone():
    df = make_frame([("a", "int"), ("s", "str")], {"a": [1, 2, 3], "s": ["x", "y", None]})
    lazy, column = df.lazy(), df.column("a")
    df.delete(where=col("a") >= 2)
    df.update(where=col("a") == 1, set={"s": "q"})
    assert df.to_dict() == {"a": [1], "s": ["q"]}
    assert lazy.collect().to_dict() == {"a": [1, 2, 3], "s": ["x", "y", None]}
    assert column.to_list() == [1, 2, 3]
    df.delete(where=col("a") > 100)
    df.update(where=col("a") > 100, set={"a": col("a").sum()})
    assert df.to_dict() == {"a": [1], "s": ["q"]}
    df.delete(where=True)
    assert df.to_dict() == {"a": [], "s": []}
    assert df.shape == (0, 2)


def test_refused_deletes_and_updates_leave_the_frame_unchanged():
    data = {"a": [1, None, 3], "f": [1.5, 2.5, None], "b": [True, None, False]}
    df = make_frame([("a", "int"), ("f", "float"), ("b", "bool")], data)
    cases = [
        (lambda: df.delete(where=col("a")), SchemaError, "type mismatch"),
        (lambda: df.delete(where=col("zz") > 1), SchemaError, "column 'zz' not found"),
        (lambda: df.delete(where=col("b").first()), ComputeError, "shape mismatch"),
        (lambda: df.update(where=col("a"), set={"a": 1}), SchemaError, "type mismatch"),
        (lambda: df.update(where=col("zz") > 1, set={"a": 1}), SchemaError, "column 'zz' not found"),
        (lambda: df.update(where=col("b").first(), set={"a": 1}), ComputeError, "shape mismatch"),
        (lambda: df.update(where=col("a") > 0, set={"a": col("a").sum()}), ComputeError, "shape mismatch"),
        (lambda: df.update(where=col("a") > 0, set={"a": col("f")}), SchemaError, "type mismatch"),
        (lambda: df.update(where=col("a") > 0, set={"a": 1.5}), SchemaError, "type mismatch"),
        (lambda: df.update(where=col("a") > 0, set={"a": col("zz")}), SchemaError, "column 'zz' not found"),
        # A missing `set` name is found before `where` is looked at.
        (lambda: df.update(where=col("a") > 0, set={"a": 1, "zz": 1}), ComputeError, "shape mismatch"),
        (lambda: df.update(where=col("zz"), set={"zz": 1}), ComputeError, "shape mismatch"),
        # An aggregate inside a comparison gives one row, not one per row of the frame.
        (lambda: df.delete(where=col("a").sum() > 0), ComputeError, "shape mismatch"),
        (lambda: df.update(where=col("a").sum() > 0, set={"a": 1}), ComputeError, "shape mismatch"),
    ]
    for call, error, message in cases:
        expect_raises(call, error, message)
    assert df.to_dict() == data
