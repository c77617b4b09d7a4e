"""str_contains, str_extract and str_len in select and filter, collected, against a plain Python model."""

import re

import pytest

from tarvik import DataFrame, Series, col

ROWS = 5000
WORDS = ["a|b", "ab", "A.b", "café", "x", "", "a text longer than twelve bytes", "b|a and a|b again"]


def text_rows(rows):
    return [None if i % 13 == 5 else WORDS[(i * 7) % len(WORDS)] for i in range(rows)]


TEXTS = text_rows(ROWS)
FRAME = DataFrame([Series.string("s", TEXTS), Series.int("i", list(range(ROWS)))])


def contains(text, pattern):
    return None if text is None else pattern in text


def extract(text, pattern):
    if text is None:
        return None
    found = re.search(pattern, text)
    if found is None:
        return None
    return found.group(1) if found.re.groups else found.group(0)


def select(expr, frame=FRAME):
    return frame.lazy().select([expr.alias("x")]).collect().to_dict()["x"]


@pytest.mark.parametrize("pattern", ["a|b", ".", "a", "A", "é", "", "twelve bytes", "no such text"])
def test_contains_is_a_plain_byte_substring(pattern):
    assert select(col("s").str_contains(pattern)) == [contains(t, pattern) for t in TEXTS]


def test_contains_a_or_b_matches_only_those_three_bytes():
    frame = DataFrame([Series.string("s", ["a", "b", "a|b", "xa|by", "A|B", None])])
    assert select(col("s").str_contains("a|b"), frame) == [False, False, True, True, False, None]
    assert select(col("s").str_contains("."), frame) == [False] * 5 + [None]


def test_filter_keeps_the_rows_that_contain_the_pattern():
    kept = FRAME.lazy().filter(col("s").str_contains("a|b")).select([col("i")]).collect().to_dict()["i"]
    assert kept == [i for i, t in enumerate(TEXTS) if t is not None and "a|b" in t]


@pytest.mark.parametrize("pattern", [r"(\w+)\|", r"[a-z]+", r"b*", r"(é)", r"t(w)elve", r"z+"])
def test_extract_gives_the_first_match_or_its_group(pattern):
    assert select(col("s").str_extract(pattern)) == [extract(t, pattern) for t in TEXTS]


def test_length_counts_characters():
    assert select(col("s").str_len()) == [None if t is None else len(t) for t in TEXTS]


def test_kernels_run_on_a_constant_column():
    frame = DataFrame([Series.string("s", ["héllo"] * 3000)])
    assert select(col("s").str_len(), frame) == [5] * 3000
    assert select(col("s").str_contains("ll"), frame) == [True] * 3000
    assert select(col("s").str_extract("(z)"), frame) == [None] * 3000
    assert select(col("s").str_extract("h(.)"), frame) == ["é"] * 3000
