"""Sorts, top-k and window expressions through collect, against a plain Python model, with one and
several workers; which road a sort took is read from the `_sort_roads` hook."""

import functools
import random
import struct

import pytest

from tarvik import DataFrame, Series, _tarvik, col, effective_workers, scan_csv, set_workers
from test_collect import make_frame, result_columns, workers  # noqa: F401 (the fixture)
from test_group_by import random_columns

BLOCK = 2048
ROWS = 4 * BLOCK + 321
SEVEN = ("i", "f", "s", "b", "d", "ts", "t")
COLUMNS = {name: values for name, values in random_columns(ROWS, 70).items() if name in SEVEN}
FRAME = make_frame(COLUMNS)
NAMES = list(COLUMNS)


# --- The Python model ---------------------------------------------------------------------------------

def order_value(value):
    """Floats by their total order (-NaN < -inf < ... < -0.0 < +0.0 < ... < +inf < +NaN) through their
    bits, strings by their bytes, the rest as they are."""
    if isinstance(value, float):
        bits = struct.unpack("<Q", struct.pack("<d", value))[0]
        return (~bits & (2**64 - 1)) if bits >> 63 else bits | 2**63
    if isinstance(value, str):
        return value.encode()
    return value


def compare_keys(a, b, keys):
    """Nulls first under an ascending key, last under a descending one."""
    for name, descending in keys:
        x, y = a[name], b[name]
        if x is None or y is None:
            order = (x is not None) - (y is not None)
        else:
            x, y = order_value(x), order_value(y)
            order = (x > y) - (x < y)
        if order:
            return -order if descending else order
    return 0


def model_sort(keys):
    """The stable order of the rows under the keys."""
    rows = [dict(zip(NAMES, values)) for values in zip(*COLUMNS.values())]
    ordered = sorted(rows, key=functools.cmp_to_key(lambda a, b: compare_keys(a, b, keys)))
    return {name: [row[name] for row in ordered] for name in NAMES}


def sliced(columns, start, end):
    return {name: values[start:end] for name, values in columns.items()}


def normalise(columns):
    return {name: [repr(v) if isinstance(v, float) else v for v in values] for name, values in columns.items()}


def roads():
    topk, sort, late = _tarvik._sort_roads()
    return {"topk": topk, "sort": sort, "late": late}


def taken(before):
    after = roads()
    return {road for road in after if after[road] != before[road]}


# --- Sorts and top-k ------------------------------------------------------------------------------------

KEY_SETS = [
    [("i", False)],
    [("f", False)],
    [("s", True)],
    [("b", False), ("i", True)],
    [("d", True), ("s", False), ("f", True)],
    [("ts", False), ("t", True), ("i", False)],
]


@pytest.mark.parametrize("keys", KEY_SETS, ids=lambda keys: ",".join(n + ("-" if d else "+") for n, d in keys))
def test_sort_gives_the_stable_order_of_the_model(workers, keys):
    got = FRAME.lazy().sort([name for name, _ in keys], descending=[d for _, d in keys]).collect()
    assert normalise(result_columns(got)) == normalise(model_sort(keys))


@pytest.mark.parametrize("name", SEVEN)
def test_a_lone_column_sorts_into_its_model_order(workers, name):
    """A frame of the key column alone: its sorted values are read back from the sort's codes where
    the codes hold them."""
    frame = FRAME.lazy().select([col(name)])
    for descending in (False, True):
        got = frame.sort(name, descending=descending).collect()
        expected = {name: model_sort([(name, descending)])[name]}
        assert normalise(result_columns(got)) == normalise(expected)


def text_rows(count, seed):
    """Strings that tie on their first 7 and 14 bytes, differ only past them or in length, hold NUL
    bytes at the end and inside, non-ASCII bytes, the empty string and nulls; one tied prefix is
    shared by more than 64 rows."""
    rng = random.Random(seed)
    fixed = ["", "a", "a\x00", "a\x00\x00", "a\x00b", "abcdefg", "abcdefg\x00", "abcdefgh", "abcdefgH",
             "abcdefghijklmn", "abcdefghijklmn\x00", "abcdefghijklmno", "abcdefghijklmnopqrstu",
             "abcdefghijklmnopqrstu\x01", "\x7f", "\x80", "é", "éé", "ÿ", "\U0001f600", "zzzzzzzzzzzzzzzzzzzzzzzz"]
    rows = []
    for _ in range(count):
        pick = rng.random()
        if pick < 0.08:
            rows.append(None)
        elif pick < 0.4:
            rows.append(rng.choice(fixed))
        elif pick < 0.8:
            rows.append("shared-prefix-" + str(rng.randrange(400)) + "x" * rng.randrange(3))
        else:
            rows.append("".join(rng.choice("ab\x00é") for _ in range(rng.randrange(20))))
    return rows


def text_rows_with_one_start(count, seed):
    """Strings that all begin "abcdefg" (their first 7 bytes tie in every row) and go on by zero to
    twelve bytes, with nulls: the first level's codes differ only in their length byte."""
    rng = random.Random(seed)
    return [None if rng.random() < 0.05 else "abcdefg" + "".join(rng.choice("a\x00z") for _ in range(rng.randrange(13)))
            for _ in range(count)]


def long_repeated_text_rows(count, seed):
    """About 900 strings of some 70 bytes that share their first 40, each repeated some 40 times, with
    nulls, over enough rows that the text sort runs on the workers: their ties run through ten levels
    of seven bytes."""
    rng = random.Random(seed)
    values = ["s" * 40 + "".join(rng.choice("ab\x00é") for _ in range(15)).ljust(30, "z") for _ in range(900)]
    return [None if rng.random() < 0.03 else rng.choice(values) for _ in range(count)]


def expected_text_order(texts, descending):
    """Row numbers by the texts' bytes, equal texts in row order in either direction, nulls first
    (last when descending)."""
    groups = {}
    for row, text in enumerate(texts):
        if text is not None:
            groups.setdefault(text.encode(), []).append(row)
    present = [row for text in sorted(groups, reverse=descending) for row in groups[text]]
    nulls = [row for row in range(len(texts)) if texts[row] is None]
    return present + nulls if descending else nulls + present


@pytest.mark.parametrize("descending", [False, True])
@pytest.mark.parametrize("make_texts", [text_rows, text_rows_with_one_start, long_repeated_text_rows],
                         ids=["mixed", "one start", "long repeats"])
def test_text_keys_sort_by_their_bytes_with_ties_in_row_order(workers, descending, make_texts):
    texts = make_texts(40_000 if make_texts is long_repeated_text_rows else 6000, 65 + descending)
    frame = DataFrame([Series.string("s", texts), Series.int("n", list(range(len(texts))))])
    got = result_columns(frame.lazy().sort("s", descending=descending).collect())

    expected = expected_text_order(texts, descending)
    assert got["n"] == expected
    assert got["s"] == [texts[row] for row in expected]


def joined_text_values(rng, shape):
    """Long and short strings, repeats and the empty string; or long strings that share their first
    40 bytes and differ by at most seven past them."""
    if shape == "mixed":
        return ["" if n == 0 else "p" * rng.randrange(30) + "".join(rng.choice("ab\x00é") for _ in range(rng.randrange(9)))
                for n in range(3000)]
    return ["q" * 40 + "".join(rng.choice("ab\x00") for _ in range(rng.randrange(8))) for _ in range(3000)]


@pytest.mark.parametrize("descending", [False, True])
@pytest.mark.parametrize("how,shape", [("left", "mixed"), ("inner", "mixed"), ("inner", "shared start")])
def test_text_joined_in_from_the_right_sorts_by_its_bytes(workers, descending, how, shape):
    """A join gathers the right side's text into blocks of its own; a left join leaves nulls among
    them, an inner one none. The text sorts as a plain column does."""
    rng = random.Random(23 + descending)
    values = joined_text_values(rng, shape)
    right = DataFrame([Series.int("k", list(range(len(values)))), Series.string("s", values)])
    keys = [rng.randrange(len(values) + 400) for _ in range(20_000)]
    left = DataFrame([Series.int("key", keys), Series.int("n", list(range(len(keys))))])
    join = left.lazy().left_join if how == "left" else left.lazy().inner_join
    got = result_columns(join(right.lazy(), [("key", "k")]).sort("s", descending=descending).select(["s", "n"]).collect())
    rows = [row for row, key in enumerate(keys) if how == "left" or key < len(values)]
    texts = [values[keys[row]] if keys[row] < len(values) else None for row in rows]
    expected = expected_text_order(texts, descending)
    assert got["n"] == [rows[position] for position in expected]
    assert got["s"] == [texts[position] for position in expected]


def texts_past_one_start(count, seed, start, tails):
    """Strings that begin with `start` and go on by one of `tails` (nulls among them)."""
    rng = random.Random(seed)
    return [None if rng.random() < 0.06 else start + rng.choice(tails) for _ in range(count)]


TEXTS_PAST_ONE_START = {
    # Up to seven bytes past a long shared start: NUL bytes at the end and inside, the start alone.
    "seven past": ("id0000", ["", "0", "0\x00", "\x00", "9", "99999z\x00", "1234567", "123456", "z\x00z", "é", "éé"]),
    # One string eight bytes past the start.
    "eight past": ("id0000", ["", "0", "12345678", "1234567", "z"]),
    # Nothing shared: the strings differ in their first byte.
    "no start": ("", ["a", "b\x00", "abcdefg", "", "\x7f", "zz"]),
}
TEXT_KEY_SETS = [[("s", False)], [("s", True)], [("g", False), ("s", True)], [("s", False), ("g", True), ("n", False)]]


@pytest.mark.parametrize("keys", TEXT_KEY_SETS, ids=lambda keys: ",".join(n + ("-" if d else "+") for n, d in keys))
@pytest.mark.parametrize("shape", list(TEXTS_PAST_ONE_START))
def test_text_keys_past_a_shared_start_sort_alone_and_beside_other_keys(workers, shape, keys):
    start, tails = TEXTS_PAST_ONE_START[shape]
    texts = texts_past_one_start(5000, 91, start, tails)
    rng = random.Random(7)
    groups = [rng.choice([None, "x", "yy", "id0000"]) for _ in texts]
    rows = [{"s": s, "g": g, "n": n % 13} for n, (s, g) in enumerate(zip(texts, groups))]
    frame = DataFrame([Series.string("s", texts), Series.string("g", groups), Series.int("n", [r["n"] for r in rows]),
                       Series.int("row", list(range(len(rows))))])
    got = result_columns(frame.lazy().sort([n for n, _ in keys], descending=[d for _, d in keys]).collect())
    expected = sorted(range(len(rows)), key=functools.cmp_to_key(lambda a, b: compare_keys(rows[a], rows[b], keys)))
    assert got["row"] == expected
    assert got["s"] == [texts[row] for row in expected]



@pytest.mark.parametrize("threads,descending", [(4, True), (0, False)])
def test_a_long_dictionary_text_column_sorts_the_same_on_any_worker_count(tmp_path, threads, descending):
    """A text column read from CSV arrives as dictionary blocks that share one dictionary; past the
    parallel threshold several workers decode those blocks at once through one cache."""
    rng = random.Random(91)
    words = ["dictionary-entry-" + "q" * rng.randrange(25) + str(i) for i in range(60)]
    texts = [None if rng.random() < 0.03 else rng.choice(words) for _ in range(270_000)]
    path = tmp_path / "texts.csv"
    path.write_text("s,n\n" + "".join(f"{'' if t is None else t},{i}\n" for i, t in enumerate(texts)))
    before = effective_workers()
    set_workers(threads)
    try:
        got = result_columns(scan_csv(str(path)).sort("s", descending=descending).collect())
    finally:
        set_workers(0 if before == effective_workers() else before)

    groups = {}  # equal texts keep their row order in either direction
    for row, text in enumerate(texts):
        if text is not None:
            groups.setdefault(text.encode(), []).append(row)
    present = [row for text in sorted(groups, reverse=descending) for row in groups[text]]
    nulls = [row for row, t in enumerate(texts) if t is None]
    expected = present + nulls if descending else nulls + present
    assert got["n"] == expected
    assert got["s"] == [texts[row] for row in expected]


# (plan over a LazyFrame, model over the sorted columns, the roads the plan takes)
K_PLANS = [
    ("top_k", lambda lf: lf.top_k(30, ["i", "s"]),
     lambda: sliced(model_sort([("i", True), ("s", True)]), 0, 30), {"topk", "late"}),
    ("bottom_k", lambda lf: lf.bottom_k(7, "f"), lambda: sliced(model_sort([("f", False)]), 0, 7), {"topk", "late"}),
    ("slice to row 256 fetches late", lambda lf: lf.sort(["s", "i"], descending=[False, True]).slice(100, 156),
     lambda: sliced(model_sort([("s", False), ("i", True)]), 100, 256), {"topk", "late"}),
    ("slice to row 257 sorts", lambda lf: lf.sort(["s", "i"], descending=[False, True]).slice(100, 157),
     lambda: sliced(model_sort([("s", False), ("i", True)]), 100, 257), {"sort"}),
    ("head after a sort", lambda lf: lf.sort("d").head(12), lambda: sliced(model_sort([("d", False)]), 0, 12),
     {"topk", "late"}),
    ("a computed column takes the top-k sink",
     lambda lf: lf.with_columns([col("i").alias("s")]).sort("s", descending=True).slice(3, 40),
     lambda: {**sliced(model_sort([("i", True)]), 3, 43), "s": sliced(model_sort([("i", True)]), 3, 43)["i"]},
     {"topk"}),
    ("a filter before a short slice", lambda lf: lf.filter(col("b")).sort("i").slice(0, 20),
     lambda: sliced({n: [v for v, keep in zip(vs, model_sort([("i", False)])["b"]) if keep is True]
                     for n, vs in model_sort([("i", False)]).items()}, 0, 20), {"topk", "late"}),
    ("an empty slice", lambda lf: lf.sort("i").slice(5, 0), lambda: sliced(model_sort([("i", False)]), 5, 5),
     {"topk", "late"}),
    ("a slice past the end", lambda lf: lf.sort("i").slice(ROWS - 3, 200),
     lambda: sliced(model_sort([("i", False)]), ROWS - 3, ROWS), {"sort"}),
]


@pytest.mark.parametrize("name,plan,model,expected_roads", K_PLANS, ids=[p[0] for p in K_PLANS])
def test_short_slices_of_a_sort_equal_the_full_sort(workers, name, plan, model, expected_roads):
    before = roads()
    got = plan(FRAME.lazy()).collect()
    assert taken(before) == expected_roads
    expected = model()
    assert list(result_columns(got)) == list(expected)
    assert normalise(result_columns(got)) == normalise(expected)


def test_top_k_of_a_lone_numeric_key_without_nulls_equals_the_full_sort(workers):
    """The top-k sink turns rows away by a plain comparison with its worst kept value when the key
    has no nulls: ties (decided by the row's place), NaN, signed zeros and infinities must still come
    out as the full sort orders them."""
    rng = random.Random(121)
    rows = 50_000
    specials = [float("nan"), -float("nan"), 0.0, -0.0, float("inf"), -float("inf")]
    floats = [rng.choice(specials) if rng.random() < 0.01 else float(rng.randrange(40)) for _ in range(rows)]
    frame = DataFrame([Series.int("n", list(range(rows))), Series.float("f", floats),
                       Series.int("i", [rng.randrange(-5, 60) for _ in range(rows)])])
    for key in ["f", "i"]:
        for descending in [False, True]:
            for k in [1, 25, 300]:
                full = frame.lazy().sort(key, descending=descending).collect()
                top = frame.lazy().sort(key, descending=descending).head(k).collect()
                assert top.column("n").to_list() == full.column("n").to_list()[:k], (key, descending, k)


def test_sort_errors_and_empty_frames():
    empty = make_frame({name: [] for name in COLUMNS})
    result = empty.lazy().sort(["s", "i"]).collect()
    assert result.to_dict() == {name: [] for name in NAMES}
    assert empty.lazy().top_k(3, "f").collect().to_dict() == {name: [] for name in NAMES}


# --- Windows --------------------------------------------------------------------------------------------

def cum_sum(values):
    total, out = 0, []
    for v in values:
        if v is not None:
            total += v
        out.append(None if v is None else total)
    return out


def shift(values, n):
    return [None] * min(n, len(values)) + values[:max(len(values) - n, 0)]


def diff(values):
    return [None] + [None if a is None or b is None else b - a for a, b in zip(values, values[1:])]


def forward_fill(values):
    last, out = None, []
    for v in values:
        last = v if v is not None else last
        out.append(last)
    return out


def rolling_sum(values, size):
    """min_samples defaults to the window size: valid only on full windows without nulls."""
    out = []
    for row in range(len(values)):
        window = values[max(row - size + 1, 0):row + 1]
        out.append(sum(window) if len(window) == size and None not in window else None)
    return out


def rank_ordinal(values):
    valid = sorted((v, row) for row, v in enumerate(values) if v is not None)
    out = [None] * len(values)
    for position, (_, row) in enumerate(valid):
        out[row] = position + 1
    return out


WINDOW_EXPRS = [
    ("cum", lambda: col("i").cum_sum().alias("cum"), lambda c: cum_sum(c["i"])),
    ("shifted", lambda: col("s").shift(3).alias("shifted"), lambda c: shift(c["s"], 3)),
    ("diffed", lambda: col("i").diff().alias("diffed"), lambda c: diff(c["i"])),
    ("filled", lambda: col("s").forward_fill().alias("filled"), lambda c: forward_fill(c["s"])),
    ("rolled", lambda: col("i").rolling_sum(4).alias("rolled"), lambda c: rolling_sum(c["i"], 4)),
    ("ranked", lambda: col("i").rank("ordinal").alias("ranked"), lambda c: rank_ordinal(c["i"])),
]


def test_window_expressions_through_select_and_with_columns(workers):
    exprs = [make() for _, make, _ in WINDOW_EXPRS]
    expected = {name: model(COLUMNS) for name, _, model in WINDOW_EXPRS}
    selected = result_columns(FRAME.lazy().select(exprs).collect())
    assert list(selected) == [name for name, _, _ in WINDOW_EXPRS]
    assert selected == expected
    appended = result_columns(FRAME.lazy().with_columns([make() for _, make, _ in WINDOW_EXPRS]).collect())
    assert list(appended) == NAMES + [name for name, _, _ in WINDOW_EXPRS]
    assert normalise(appended) == normalise({**COLUMNS, **expected})


def test_an_appended_window_output_named_like_a_column_keeps_its_place(workers):
    got = result_columns(FRAME.lazy().with_columns([col("i").cum_sum().alias("i"), col("s").shift(1)]).collect())
    assert list(got) == NAMES
    assert got["i"] == cum_sum(COLUMNS["i"])
    assert got["s"] == shift(COLUMNS["s"], 1)


def test_windows_after_a_filter_and_before_a_sort(workers):
    kept = [row for row in range(ROWS) if COLUMNS["b"][row] is True]
    values = [COLUMNS["i"][row] for row in kept]
    got = (FRAME.lazy().filter(col("b")).select([col("i"), col("i").cum_sum().alias("cum")])
           .sort("cum", descending=True).head(5).collect())
    pairs = sorted(zip(values, cum_sum(values)), key=functools.cmp_to_key(
        lambda a, b: compare_keys({"c": a[1]}, {"c": b[1]}, [("c", True)])))
    assert result_columns(got) == {"i": [p[0] for p in pairs[:5]], "cum": [p[1] for p in pairs[:5]]}
    # A window filter keeps the rows where its order-dependent predicate holds.
    filtered = result_columns(FRAME.lazy().filter(col("i").cum_sum() > 50).select([col("i")]).collect())
    assert filtered["i"] == [v for v, c in zip(COLUMNS["i"], cum_sum(COLUMNS["i"])) if c is not None and c > 50]
