"""Comparisons whose operands are whole columns made by other kernels (string length, extraction,
containment), in select and filter, against a plain Python model."""

import operator

import pytest

from tarvik import DataFrame, Series, TarvikError, col

ROWS = 4100
WORDS = ["ab", "abc", "", "zz", "a text longer than twelve bytes", "\u00e9t", "abcdefgh", "abcdefghi"]
TEXTS = [None if i % 11 == 3 else WORDS[(i * 5) % len(WORDS)] for i in range(ROWS)]
INTS = [None if i % 17 == 2 else (i * 7) % 40 - 5 for i in range(ROWS)]
FRAME = DataFrame([Series.string("s", TEXTS), Series.int("i", INTS)])

OPS = {"==": operator.eq, "!=": operator.ne, "<": operator.lt, "<=": operator.le, ">": operator.gt, ">=": operator.ge}


def apply(name, left, right):
    return {
        "==": left == right, "!=": left != right, "<": left < right,
        "<=": left <= right, ">": left > right, ">=": left >= right,
    }[name]


def select(expr, frame=FRAME):
    return frame.lazy().select([expr.alias("x")]).collect().to_dict()["x"]


def model(left, right, name):
    return [None if a is None or b is None else OPS[name](a, b) for a, b in zip(left, right)]


def utf8_len(text):
    return None if text is None else len(text)


@pytest.mark.parametrize("name", list(OPS))
def test_lengths_against_columns_and_literals(name):
    lengths = [utf8_len(t) for t in TEXTS]
    assert select(apply(name, col("s").str_len(), col("i"))) == model(lengths, INTS, name)
    assert select(apply(name, col("s").str_len(), 3)) == model(lengths, [3] * ROWS, name)
    assert select(apply(name, col("i"), col("s").str_len())) == model(INTS, lengths, name)


@pytest.mark.parametrize("name", list(OPS))
@pytest.mark.parametrize("literal", ["", "ab", "abcdefgh", "abcdefghi", "\u00e9"])
def test_extracted_strings_against_literals_compare_bytewise(name, literal):
    # The extraction of the whole string is the string itself, as a new column.
    extracted = col("s").str_extract("^.*$")
    expected = [
        None if t is None else OPS[name](t.encode(), literal.encode()) for t in TEXTS
    ]
    assert select(apply(name, extracted, literal)) == expected


def test_filter_keeps_rows_where_the_comparison_holds():
    kept = FRAME.lazy().filter(col("s").str_len() >= col("i")).select([col("i")]).collect().to_dict()["i"]
    assert kept == [i for t, i in zip(TEXTS, INTS) if t is not None and i is not None and len(t) >= i]


def test_bool_columns_compare_for_equality_only():
    contains = col("s").str_contains("a")
    other = col("s").str_contains("b")
    expected = [None if t is None else ("a" in t) != ("b" in t) for t in TEXTS]
    assert select(contains != other) == expected
    with pytest.raises(TarvikError, match="type mismatch"):
        select(contains < other)


# Texts that tie or part within their first four bytes, are shorter than four, hold bytes above 0x7f
# or a zero byte, and run past the twelve bytes a view holds inline.
TIE_WORDS = ["", "a", "ab", "ab\x00", "abc", "abcd", "abcd\x00", "abce", "abcdefghijklmnop", "abcdefghijklmnoq",
             "abcdefghijklmno", "abcdzzzzzzzzzzzzz", "abd", "\u00e9t\u00e9 de quelques mots", "\u00e9t", "b",
             "Brand#23", "carefully final deposits"]


@pytest.mark.parametrize("name", list(OPS))
def test_texts_compare_bytewise_when_their_first_bytes_tie(name):
    pairs = [(a, b) for a in TIE_WORDS for b in TIE_WORDS]
    left = [a for a, _ in pairs] + [None, "abc"]
    right = [b for _, b in pairs] + ["abc", None]
    frame = DataFrame([Series.string("l", left), Series.string("r", right)])
    expected = [None if a is None or b is None else OPS[name](a.encode(), b.encode()) for a, b in zip(left, right)]
    assert select(apply(name, col("l"), col("r")), frame) == expected
    for literal in ["abcd", "abcdefghijklmnop", "ab"]:
        assert select(apply(name, col("l"), literal), frame) == [
            None if a is None else OPS[name](a.encode(), literal.encode()) for a in left]


@pytest.mark.parametrize("name", list(OPS))
def test_short_texts_compare_bytewise_against_long_ones(name):
    # Blocks of short texts without zero bytes hold them as words, which meet views on the other side.
    short = [w for w in TIE_WORDS if len(w.encode()) <= 8 and "\x00" not in w]
    pairs = [(a, b) for a in short for b in TIE_WORDS] * 8
    left = [a for a, _ in pairs] + [None, "ab"]
    right = [b for _, b in pairs] + ["ab", None]
    frame = DataFrame([Series.string("l", left), Series.string("r", right)])
    for l_name, r_name, l_values, r_values in (("l", "r", left, right), ("r", "l", right, left)):
        expected = [None if a is None or b is None else OPS[name](a.encode(), b.encode())
                    for a, b in zip(l_values, r_values)]
        assert select(apply(name, col(l_name), col(r_name)), frame) == expected
