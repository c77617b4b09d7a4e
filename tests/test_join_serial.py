"""One-worker inner and left joins of frames of several probe ranges (65,536 left rows each), against a
plain-Python model in exact order: left rows ascending, the right rows of one left row ascending, an
unmatched left row once with nulls in a left join. The left side carries payload columns of every
gathered kind with nulls, so each range's left rows are picked out of its own rows."""

import datetime
import random
from collections import defaultdict

import pytest

from tarvik import DataFrame, Series, effective_workers, set_workers

LEFT_ROWS = 150_000


@pytest.fixture
def one_worker():
    before = effective_workers()
    set_workers(1)
    yield
    set_workers(before)


def sides(right_rows, domain, seed):
    rng = random.Random(seed)

    def maybe(value):
        return None if rng.random() < 0.05 else value

    left = {
        "k": [maybe(rng.randrange(domain)) for _ in range(LEFT_ROWS)],
        "i": [maybe(rng.randrange(-10**12, 10**12)) for _ in range(LEFT_ROWS)],
        "f": [maybe(rng.random() * 100) for _ in range(LEFT_ROWS)],
        "b": [maybe(rng.random() < 0.5) for _ in range(LEFT_ROWS)],
        "d": [maybe(rng.randrange(9000)) for _ in range(LEFT_ROWS)],  # days after the epoch
        "s": [maybe(f"left text {rng.randrange(500)}") for _ in range(LEFT_ROWS)],
    }
    right = {"k": [maybe(rng.randrange(domain)) for _ in range(right_rows)], "r": list(range(right_rows))}
    return left, right


def frame(columns):
    epoch = datetime.date(1970, 1, 1)

    def dates(name, days):
        return Series.date(name, [None if d is None else epoch + datetime.timedelta(days=d) for d in days])

    makers = {"k": Series.int, "i": Series.int, "f": Series.float, "b": Series.bool, "d": dates,
              "s": Series.string, "r": Series.int}
    return DataFrame([makers[name](name, values) for name, values in columns.items()])


def model(left, right, kind):
    by_key = defaultdict(list)
    for row, key in enumerate(right["k"]):
        if key is not None:
            by_key[key].append(row)
    names = list(left)
    out = {name: [] for name in names + ["r"]}
    for row, key in enumerate(left["k"]):
        matches = by_key.get(key, []) if key is not None else []
        for match in matches or ([None] if kind == "left" else []):
            for name in names:
                out[name].append(left[name][row])
            out["r"].append(None if match is None else right["r"][match])
    return out


# A 10-row right side over ten keys (a few keys missing, some repeated) and a wide one.
@pytest.mark.parametrize("right_rows,domain", [(10, 10), (20_000, 40_000)])
@pytest.mark.parametrize("kind", ["inner", "left"])
def test_one_worker_join_over_several_ranges_keeps_the_serial_order(one_worker, right_rows, domain, kind):
    left, right = sides(right_rows, domain, seed=right_rows + len(kind))
    got = getattr(frame(left).lazy(), f"{kind}_join")(frame(right).lazy(), [("k", "k")]).collect().to_dict()
    expected = model(left, right, kind)
    assert list(got) == list(expected)
    for name in expected:
        assert got[name] == expected[name], name
