"""One-worker inner and left joins of frames of several probe ranges (65,536 left rows each), against a
plain-Python model in exact order: left rows ascending, the right rows of one left row ascending, an
unmatched left row once with nulls in a left join. The left side carries payload columns of every
gathered kind with nulls, so each range's left rows are picked out of its own rows."""

import datetime
import random
from collections import defaultdict

import pytest

from tarvik import DataFrame, Series, _tarvik, effective_workers, set_workers

LEFT_ROWS = 150_000


@pytest.fixture
def one_worker():
    before = effective_workers()
    set_workers(1)
    yield
    set_workers(before)


def sides(right_rows, domain, seed, unique=False, spread=1):
    rng = random.Random(seed)

    def maybe(value):
        return None if rng.random() < 0.05 else value

    left = {
        "k": [maybe(rng.randrange(domain) * spread) for _ in range(LEFT_ROWS)],
        "i": [maybe(rng.randrange(-10**12, 10**12)) for _ in range(LEFT_ROWS)],
        "f": [maybe(rng.random() * 100) for _ in range(LEFT_ROWS)],
        "b": [maybe(rng.random() < 0.5) for _ in range(LEFT_ROWS)],
        "d": [maybe(rng.randrange(9000)) for _ in range(LEFT_ROWS)],  # days after the epoch
        "s": [maybe(f"left text {rng.randrange(500)}") for _ in range(LEFT_ROWS)],
        # No valid value in the first probe range, small values after it.
        "z": [None] * 70_000 + [maybe(rng.randrange(100)) for _ in range(LEFT_ROWS - 70_000)],
    }
    right_keys = rng.sample(range(domain), right_rows) if unique else [rng.randrange(domain) for _ in range(right_rows)]
    right = {"k": [maybe(key * spread) for key in right_keys], "r": list(range(right_rows))}
    return left, right


def frame(columns):
    epoch = datetime.date(1970, 1, 1)

    def dates(name, days):
        return Series.date(name, [None if d is None else epoch + datetime.timedelta(days=d) for d in days])

    makers = {"k": Series.int, "i": Series.int, "f": Series.float, "b": Series.bool, "d": dates,
              "s": Series.string, "r": Series.int, "z": Series.int, "k2": Series.string}
    return DataFrame([makers[name](name, values) for name, values in columns.items()])


def model(left, right, kind, keys=("k",)):
    def key_of(side, row):
        key = tuple(side[name][row] for name in keys)
        return None if None in key else key

    by_key = defaultdict(list)
    for row in range(len(right["r"])):
        key = key_of(right, row)
        if key is not None:
            by_key[key].append(row)
    names = list(left)
    out = {name: [] for name in names + ["r"]}
    for row in range(len(left[keys[0]])):
        key = key_of(left, row)
        matches = by_key.get(key, []) if key is not None else []
        for match in matches or ([None] if kind == "left" else []):
            for name in names:
                out[name].append(left[name][row])
            out["r"].append(None if match is None else right["r"][match])
    return out


# A 10-row right side over ten keys (a few keys missing, some repeated), a wide one, and right sides
# whose keys each come once, over a dense range and spread too far for one: the single-key join's
# dense and hashed tables take those, in the same order.
@pytest.mark.parametrize("right_rows,domain,unique,spread", [(10, 10, False, 1), (20_000, 40_000, False, 1),
                                                             (20_000, 40_000, True, 1), (20_000, 40_000, True, 10**9)])
@pytest.mark.parametrize("kind", ["inner", "left"])
def test_one_worker_join_over_several_ranges_keeps_the_serial_order(one_worker, right_rows, domain, unique, spread,
                                                                    kind):
    left, right = sides(right_rows, domain, seed=right_rows + len(kind), unique=unique, spread=spread)
    before = _tarvik._join_paths()
    got = getattr(frame(left).lazy(), f"{kind}_join")(frame(right).lazy(), [("k", "k")]).collect().to_dict()
    single_key_runs = [after - start for after, start in zip(_tarvik._join_paths()[:2], before[:2])]
    assert single_key_runs == ([1, 0] if spread == 1 else [0, 1]) if unique else [0, 0]
    expected = model(left, right, kind)
    assert list(got) == list(expected)
    for name in expected:
        assert got[name] == expected[name], name


# Key shapes beside the one Int key: two keys whose nulls fall on different rows, long strings (no
# word form), and short strings on the left against a right side with one long string, so that the
# left side could be read as words and the right side cannot.
@pytest.mark.parametrize("shape", ["two keys", "long text", "short against long"])
def test_one_worker_left_join_over_key_shapes(one_worker, shape):
    rng = random.Random(len(shape))

    def maybe(value):
        return None if rng.random() < 0.05 else value

    texts = {"two keys": "t{}", "long text": "a long key text {}", "short against long": "t{}"}[shape]
    left = {"k": [maybe(rng.randrange(10)) for _ in range(LEFT_ROWS)],
            "k2": [maybe(texts.format(rng.randrange(3))) for _ in range(LEFT_ROWS)],
            "i": [maybe(rng.randrange(1000)) for _ in range(LEFT_ROWS)]}
    right = {"k": [rng.randrange(10) for _ in range(12)], "k2": [texts.format(rng.randrange(3)) for _ in range(12)],
             "r": list(range(12))}
    if shape == "short against long":
        right["k2"][-1] = "a right key longer than a word"
    keys = ("k", "k2") if shape == "two keys" else ("k2",)
    if shape != "two keys":
        del right["k"]
    pairs = [(name, name) for name in keys]
    got = frame(left).lazy().left_join(frame(right).lazy(), pairs).collect().to_dict()
    expected = model(left, right, "left", keys)
    assert list(got) == list(expected)
    for name in expected:
        assert got[name] == expected[name], name
