"""Every expression kind compiles at collect and runs."""

import pytest

from tarvik import DataFrame, SchemaError, Series, col
from expect import expect_raises

FRAME = DataFrame([Series.int("i", [1, 2, None]), Series.string("s", ["a", None, "bc"])])


@pytest.mark.parametrize("expr, values", [
    (col("i").is_in([3, 1, 3]), [True, False, None]),
    (col("i").is_in([]), [False, False, None]),
    (col("s").is_in(["a", "b"]), [True, None, False]),
    (col("i").recode({1: 10, 1: 20}), [20, 2, None]),
    (col("i").recode({1: "one"}, default="other"), ["one", "other", None]),
    (col("i").fill_null(0), [1, 2, 0]),
])
def test_membership_recode_and_fill_run(expr, values):
    assert FRAME.lazy().select([expr.alias("x")]).collect().to_dict() == {"x": values}


@pytest.mark.parametrize("expr", [
    col("i").recode({1: "one"}),
    col("s").recode({"a": 1}),
])
def test_literals_that_build_no_map_are_a_type_mismatch(expr):
    expect_raises(lambda: FRAME.lazy().select([expr]).collect(), SchemaError, "type mismatch")
