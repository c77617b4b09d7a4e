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


def test_kernels_over_short_strings_that_a_native_table_stores_packed(tmp_path):
    """Mostly distinct strings of at most 8 bytes are stored as offsets from a base word and read
    back in that form; the kernels read them lane by lane, in a plain select and beside a window
    function (the whole-column road), as a Python model does."""
    import os
    import random

    from tarvik import scan_native
    from native_files import SYM8FOR, read_manifest

    rng = random.Random(55)
    letters = "abcdefghijklmnopqrstuvwxyz|é."
    distinct = {"", "é", "b|"}
    while len(distinct) < 3 * 2048 + 100:
        text = "".join(rng.choice(letters) for _ in range(rng.randint(3, 7)))
        if len(text.encode()) <= 8:
            distinct.add(text)
    # In order, each block's words span a narrow range, which the packed form stores in few bits.
    texts = [None if rng.random() < 0.1 else text for text in sorted(distinct)]
    DataFrame([Series.string("s", texts), Series.int("i", list(range(len(texts))))]).write_native(str(tmp_path / "t"))
    (_, file, blocks, _), _ = read_manifest(tmp_path / "t")
    with open(os.path.join(tmp_path / "t", file), "rb") as source:
        data = source.read()
    assert {data[offset + 1] for offset, _ in blocks} == {SYM8FOR}

    exprs = {"contains": (col("s").str_contains("b|"), lambda t: contains(t, "b|")),
             "extract": (col("s").str_extract(r"(é+)"), lambda t: extract(t, r"(é+)")),
             "length": (col("s").str_len(), lambda t: None if t is None else len(t))}
    want = {name: [model(t) for t in texts] for name, (_, model) in exprs.items()}
    for plan in (scan_native(str(tmp_path / "t")), DataFrame.read_native(str(tmp_path / "t")).lazy()):
        plain = plan.select([expr.alias(name) for name, (expr, _) in exprs.items()]).collect().to_dict()
        assert plain == want
        windowed = plan.with_columns([expr.alias(name) for name, (expr, _) in exprs.items()] +
                                     [col("i").cum_sum().alias("running")]).collect().to_dict()
        assert {name: windowed[name] for name in exprs} == want
