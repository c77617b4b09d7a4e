"""Window expressions over an Int column read back from a native table, whose blocks the writer
stores as Delta (a slow climb of large values), Rle (runs) and masked blocks (nulls), against a
plain-Python model of each operator and against the same rows held in memory."""

import datetime as dt
import functools
import math
import random
import statistics
import struct

import pytest

from tarvik import DataFrame, Series, col

ROWS = 9000


def make_rows():
    rng = random.Random(97)
    rows, value = [], 10**12
    for i in range(ROWS):
        block = i // 2048
        if block == 1:  # runs of equal values
            rows.append((i // 150) % 4)
        elif block == 3:  # nulls among small values
            rows.append(None if rng.random() < 0.2 else rng.randrange(-500, 500))
        else:  # a slow climb: Delta blocks
            value += rng.randrange(0, 100)
            rows.append(value)
    return rows


ROWS_A = make_rows()


@pytest.fixture(scope="module")
def frames(tmp_path_factory):
    memory = DataFrame([Series.int("a", ROWS_A)])
    path = tmp_path_factory.mktemp("window") / "t"
    memory.write_native(str(path))
    return {"memory": memory, "native": DataFrame.read_native(str(path))}


def wrap(value):
    value &= (1 << 64) - 1
    return value - (1 << 64) if value >= 1 << 63 else value


def cumulative(rows, fold):
    out, acc = [], None
    for x in rows:
        if x is not None:
            acc = x if acc is None else fold(acc, x)
        out.append(None if x is None else acc)
    return out


def rolling(rows, size, min_samples, stat):
    need = max(min_samples, 1)
    out = []
    for i in range(len(rows)):
        window = [x for x in rows[max(0, i - size + 1): i + 1] if x is not None]
        out.append(stat(window) if len(window) >= need else None)
    return out


def model(name, rows):
    if name == "cum_sum":
        return cumulative(rows, lambda a, b: wrap(a + b))
    if name == "cum_min":
        return cumulative(rows, min)
    if name == "cum_max":
        return cumulative(rows, max)
    if name == "diff":
        return [None] + [None if a is None or b is None else wrap(b - a) for a, b in zip(rows, rows[1:])]
    if name == "shift":
        return [None] * 3 + rows[:-3]
    if name == "forward_fill":
        out, last = [], None
        for x in rows:
            last = x if x is not None else last
            out.append(last)
        return out
    if name == "rolling_sum":
        return rolling(rows, 50, 10, lambda w: wrap(sum(w)))
    if name == "rolling_min":
        return rolling(rows, 50, 10, min)
    if name == "rolling_max":
        return rolling(rows, 50, 10, max)
    raise AssertionError(name)


EXPRS = {
    "cum_sum": lambda: col("a").cum_sum(),
    "cum_min": lambda: col("a").cum_min(),
    "cum_max": lambda: col("a").cum_max(),
    "diff": lambda: col("a").diff(),
    "shift": lambda: col("a").shift(3),
    "forward_fill": lambda: col("a").forward_fill(),
    "rolling_sum": lambda: col("a").rolling_sum(50, min_samples=10),
    "rolling_min": lambda: col("a").rolling_min(50, min_samples=10),
    "rolling_max": lambda: col("a").rolling_max(50, min_samples=10),
}


@pytest.mark.parametrize("name", list(EXPRS))
def test_exact_operators_after_a_native_round_trip(frames, name):
    expected = model(name, ROWS_A)
    for source in ("native", "memory"):
        got = frames[source].lazy().with_columns(EXPRS[name]().alias("w")).collect().to_dict()
        assert got["a"] == ROWS_A, source
        assert got["w"] == expected, (name, source)


FLOAT_EXPRS = {
    "rolling_mean": lambda: col("a").rolling_mean(33, min_samples=2),
    "rolling_var": lambda: col("a").rolling_var(33, min_samples=2),
    "rolling_std": lambda: col("a").rolling_std(33, min_samples=2),
    "ewm_mean": lambda: col("a").ewm_mean(alpha=0.1),
    "ewm_std": lambda: col("a").ewm_std(alpha=0.5),
    "ewm_var": lambda: col("a").ewm_var(alpha=0.5),
}


def rolling_mean(rows, size, min_samples):
    # The kernel's running sum: a row enters, the row `size` back leaves, by adding and subtracting.
    out, total, count = [], 0.0, 0
    for i, x in enumerate(rows):
        if i >= size and rows[i - size] is not None:
            total -= float(rows[i - size])
            count -= 1
        if x is not None:
            total += float(x)
            count += 1
        out.append(total / count if count >= max(min_samples, 1) else None)
    return out


def ewm_mean(rows, alpha):
    decay = 1.0 - alpha
    weight = wx = 0.0
    out = []
    for x in rows:
        weight, wx = weight * decay, wx * decay
        if x is not None:
            weight, wx = weight + 1.0, wx + float(x)
        out.append(None if x is None else wx / weight)
    return out


def spread(stat, variance):
    if variance is None:
        return None
    return math.sqrt(variance) if stat == "std" else variance


def rolling_spread(rows, size, min_samples, stat):
    """The exact sample variance of each window (statistics computes it in fractions)."""
    out = []
    for i in range(len(rows)):
        window = [x for x in rows[max(0, i - size + 1): i + 1] if x is not None]
        out.append(spread(stat, statistics.variance(window) if len(window) >= max(min_samples, 2) else None))
    return out


def ewm_spread(rows, alpha, stat, reach=400):
    """The bias-corrected weighted variance of each row, from the deviations of the last `reach` rows
    from the row's own value (exact for Int rows and for floats within a factor of two), summed with
    fsum, or in exact integers when the weights halve; older weights are below 2^-200."""
    return [spread(stat, variance) for variance in ewm_variances(tuple(rows), alpha, reach)]


@functools.lru_cache(maxsize=None)
def ewm_variances(rows, alpha, reach):
    """The variances of ewm_spread, computed once for the std and the var of the same rows."""
    if alpha == 0.5 and all(x is None or isinstance(x, int) for x in rows):
        return halving_variances(rows, reach)
    decay = 1.0 - alpha
    powers = [decay ** age for age in range(reach + 1)]
    out = []
    for i, x in enumerate(rows):
        if x is None:
            out.append(None)
            continue
        pairs = [(powers[i - k], rows[k] - x) for k in range(max(0, i - reach), i + 1) if rows[k] is not None]
        weight = math.fsum(w for w, _ in pairs)
        den = weight * weight - math.fsum(w * w for w, _ in pairs)
        if not den > 0:
            out.append(None)
            continue
        mean = math.fsum(w * d for w, d in pairs) / weight
        out.append(math.fsum(w * (d - mean) ** 2 for w, d in pairs) * weight / den)
    return out


def halving_variances(rows, reach):
    """ewm_variances of Int rows for weights that halve with each row's age, in exact integers: the
    weight of the row `age` rows back is 2^-age, so the window's sums scaled by 2^reach (and the sum of
    squared weights by 4^reach) are integers that slide by dropping the oldest term and halving. The
    variance is (W * sum w r^2 - (sum w r)^2) / (W^2 - sum w^2), rounded once."""
    weight = first = second = squares = 0  # W, sum w r, sum w r^2, sum w^2, scaled
    out = []
    for i, x in enumerate(rows):
        if i > reach and rows[i - reach - 1] is not None:
            old = rows[i - reach - 1]  # its scaled weight has fallen to 1
            weight, first, second, squares = weight - 1, first - old, second - old * old, squares - 1
        if i > 0:
            weight, first, second, squares = weight >> 1, first >> 1, second >> 1, squares >> 2
        if x is None:
            out.append(None)
            continue
        weight, first, second, squares = (weight + (1 << reach), first + (x << reach), second + (x * x << reach),
                                          squares + (1 << 2 * reach))
        den = weight * weight - squares
        out.append((weight * second - first * first) / den if den > 0 else None)  # int division rounds once
    return out


def assert_close(got, want, what, rel=1e-9):
    assert len(got) == len(want), what
    for row, (a, b) in enumerate(zip(got, want)):
        if a is None or b is None:
            assert a is b, (what, row, a, b)
        else:
            assert math.isclose(a, b, rel_tol=rel, abs_tol=1e-300), (what, row, a, b)


FLOAT_MODELS = {
    "rolling_mean": lambda rows: rolling_mean(rows, 33, 2),
    "ewm_mean": lambda rows: ewm_mean(rows, 0.1),
}
SPREAD_MODELS = {
    "rolling_var": lambda rows: rolling_spread(rows, 33, 2, "var"),
    "rolling_std": lambda rows: rolling_spread(rows, 33, 2, "std"),
    "ewm_std": lambda rows: ewm_spread(rows, 0.5, "std"),
    "ewm_var": lambda rows: ewm_spread(rows, 0.5, "var"),
}


def bits(values):
    return [None if v is None else struct.pack("<d", v) for v in values]


@pytest.mark.parametrize("name", list(FLOAT_EXPRS))
def test_float_operators_after_a_native_round_trip(frames, name):
    got = {source: frames[source].lazy().select(FLOAT_EXPRS[name]().alias("w")).collect().to_dict()["w"]
           for source in ("native", "memory")}
    # The encoded leaves and the plain rows give the same bits.
    assert bits(got["native"]) == bits(got["memory"]), name
    if name in FLOAT_MODELS:
        assert bits(got["memory"]) == bits(FLOAT_MODELS[name](ROWS_A)), name
    else:
        # Values near 10**12 with a spread of a few thousand, then runs of small values: the spread
        # keeps its digits and falls to exactly 0 where a window holds one value repeated.
        assert_close(got["memory"], SPREAD_MODELS[name](ROWS_A), name)


def far_rows(offset, rows=400):
    """Values near `offset` a tenth apart, a null every 13th row, and a burst of a wide spread (rows
    150 to 159) that the windows after it must forget."""
    out = []
    for i in range(rows):
        if i % 13 == 5:
            out.append(None)
        elif 150 <= i < 160:
            out.append(offset + (i % 3) * 1e6)
        else:
            out.append(offset + (i % 7) * 0.1)
    return out


def by_partition(rows, keys, model):
    out = [None] * len(rows)
    for key in set(keys):
        at = [i for i, k in enumerate(keys) if k == key]
        for i, value in zip(at, model([rows[i] for i in at])):
            out[i] = value
    return out


SPREAD_ROUTES = {
    # name: (expression over a column, model of its rows)
    "rolling_std": (lambda c: col(c).rolling_std(10), lambda r: rolling_spread(r, 10, 10, "std")),
    "rolling_var": (lambda c: col(c).rolling_var(25, min_samples=3), lambda r: rolling_spread(r, 25, 3, "var")),
    "ewm_std": (lambda c: col(c).ewm_std(alpha=0.3), lambda r: ewm_spread(r, 0.3, "std")),
    "ewm_var": (lambda c: col(c).ewm_var(alpha=0.05), lambda r: ewm_spread(r, 0.05, "var", reach=20000)),
    # One row a second: the window (t - 10 s, t] holds ten rows.
    "rolling_std_by": (lambda c: col(c).rolling_std_by("t", "10s"), lambda r: rolling_spread(r, 10, 2, "std")),
    "rolling_var_by": (lambda c: col(c).rolling_var_by("t", "25s"), lambda r: rolling_spread(r, 25, 2, "var")),
}


@pytest.mark.parametrize("offset", [0.0, 1e7, 1e8, 1e12])
@pytest.mark.parametrize("name", list(SPREAD_ROUTES))
def test_spread_of_values_far_from_zero(offset, name):
    rows = far_rows(offset)
    columns = {"x": rows, "i": [None if x is None else round(x * 10) for x in rows]}  # Int rows, ten times larger
    keys = [i % 3 for i in range(len(rows))]
    start = dt.datetime(2024, 1, 1)
    frame = DataFrame([Series.float("x", columns["x"]), Series.int("i", columns["i"]), Series.int("g", keys),
                       Series.timestamp("t", [start + dt.timedelta(seconds=i) for i in range(len(rows))])])
    expr, model = SPREAD_ROUTES[name]
    for name_of_column, values in columns.items():
        what = (name, offset, name_of_column)
        got = frame.lazy().select([expr(name_of_column).alias("w")]).collect().to_dict()["w"]
        assert_close(got, model(values), what)
        if not name.endswith("_by"):
            over = frame.lazy().select([expr(name_of_column).over(["g"]).alias("w")]).collect().to_dict()["w"]
            assert_close(over, by_partition(values, keys, model), what + ("over",))
