"""String comparisons over dictionary-coded columns (a native table's shared dictionaries, and
in-memory columns), with the literal on either side, in select and filter, against a Python model."""

import operator

import pytest

from tarvik import DataFrame, Series, col, lit

OPS = {"==": operator.eq, "!=": operator.ne, "<": operator.lt, "<=": operator.le, ">": operator.gt, ">=": operator.ge}
ROWS = 5000
WORDS = ["a", "ab", "b", "ba", "bb", "", "a text longer than twelve bytes", "\u00e9t"]
TEXTS = [None if i % 13 == 4 else WORDS[(i * 7) % len(WORDS)] for i in range(ROWS)]
LITERALS = ["b", "", "a text longer than twelve bytes", "zzz", "\u00e9"]


@pytest.fixture(scope="module")
def frames(tmp_path_factory):
    memory = DataFrame([Series.string("s", TEXTS)])
    path = tmp_path_factory.mktemp("dict") / "t"
    memory.write_native(str(path))
    return {"memory": memory, "native": DataFrame.read_native(str(path))}


def compare(name, left, right):
    return None if left is None or right is None else OPS[name](left, right)


@pytest.mark.parametrize("source", ["memory", "native"])
@pytest.mark.parametrize("name", list(OPS))
def test_literal_on_either_side(frames, source, name):
    frame = frames[source].lazy()
    for literal in LITERALS:
        right = OPS[name](col("s"), lit(literal))
        left = OPS[name](lit(literal), col("s"))
        got = frame.select([right.alias("r"), left.alias("l")]).collect().to_dict()
        assert got["r"] == [compare(name, t, literal) for t in TEXTS], literal
        assert got["l"] == [compare(name, literal, t) for t in TEXTS], literal
        kept = frame.filter(right).collect().to_dict()["s"]
        assert kept == [t for t in TEXTS if compare(name, t, literal)], literal


def test_repeated_queries_over_one_dictionary_agree(frames):
    frame = frames["native"].lazy()
    expected = [t for t in TEXTS if t is not None and t < "b"]
    for _ in range(3):
        assert frame.filter(col("s") < lit("b")).collect().to_dict()["s"] == expected
