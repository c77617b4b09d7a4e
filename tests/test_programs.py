"""Every expression kind compiles at collect; ops the pipeline cannot run yet are named in the error."""

import pytest

from tarvik import DataFrame, SchemaError, Series, col
from expect import expect_raises

FRAME = DataFrame([Series.int("i", [1, 2, None]), Series.string("s", ["a", None, "bc"])])
NOT_YET = "'{}' is not supported by the pipeline yet"


@pytest.mark.parametrize("expr, op", [
    (col("i").is_in([3, 1, 3]), "is_in"),
    (col("i").is_in([]), "is_in"),
    (col("s").is_in(["a", "b"]), "is_in"),
    (col("i").recode({1: 10, 1: 20}), "recode"),
    (col("i").recode({1: "one"}, default="other"), "recode"),
    (col("i").fill_null(0), "fill_null"),
])
def test_every_kind_compiles_and_reaches_the_runner(expr, op):
    expect_raises(lambda: FRAME.lazy().select([expr.alias("x")]).collect(), SchemaError, NOT_YET.format(op))


@pytest.mark.parametrize("expr", [
    col("i").recode({1: "one"}),
    col("s").recode({"a": 1}),
])
def test_literals_that_build_no_map_are_a_type_mismatch(expr):
    expect_raises(lambda: FRAME.lazy().select([expr]).collect(), SchemaError, "type mismatch")
