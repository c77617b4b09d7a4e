"""Window expressions over an Int column read back from a native table, whose blocks the writer
stores as Delta (a slow climb of large values), Rle (runs) and masked blocks (nulls), against a
plain-Python model of each operator and against the same rows held in memory."""

import math
import random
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


def rolling_float(rows, size, min_samples, stat):
    # The kernel's running sums: a row enters, the row `size` back leaves, by adding and subtracting.
    out, total, squares, count = [], 0.0, 0.0, 0
    for i, x in enumerate(rows):
        if i >= size and rows[i - size] is not None:
            old = float(rows[i - size])
            total -= old
            squares -= old * old
            count -= 1
        if x is not None:
            total += float(x)
            squares += float(x) * float(x)
            count += 1
        if stat == "mean":
            out.append(total / count if count >= max(min_samples, 1) else None)
            continue
        if count < max(min_samples, 2):
            out.append(None)
            continue
        var = (squares - total * total / count) / (count - 1)
        var = var if var > 0 else 0.0
        out.append(math.sqrt(var) if stat == "std" else var)
    return out


def ewm(rows, alpha, stat):
    decay = 1.0 - alpha
    weight = wx = wx2 = w2 = 0.0
    out = []
    for x in rows:
        weight, wx, wx2, w2 = weight * decay, wx * decay, wx2 * decay, w2 * (decay * decay)
        if x is not None:
            weight, wx, wx2, w2 = weight + 1.0, wx + float(x), wx2 + float(x) * float(x), w2 + 1.0
        if x is None:
            out.append(None)
        elif stat == "mean":
            out.append(wx / weight)
        else:
            den = weight * weight - w2
            if not den > 0:
                out.append(None)
                continue
            mean = wx / weight
            var = (wx2 / weight - mean * mean) * weight * weight / den
            var = var if var > 0 else 0.0
            out.append(math.sqrt(var) if stat == "std" else var)
    return out


FLOAT_MODELS = {
    "rolling_mean": lambda rows: rolling_float(rows, 33, 2, "mean"),
    "rolling_var": lambda rows: rolling_float(rows, 33, 2, "var"),
    "rolling_std": lambda rows: rolling_float(rows, 33, 2, "std"),
    "ewm_mean": lambda rows: ewm(rows, 0.1, "mean"),
    "ewm_std": lambda rows: ewm(rows, 0.5, "std"),
    "ewm_var": lambda rows: ewm(rows, 0.5, "var"),
}


def bits(values):
    return [None if v is None else struct.pack("<d", v) for v in values]


@pytest.mark.parametrize("name", list(FLOAT_EXPRS))
def test_float_operators_after_a_native_round_trip(frames, name):
    expected = bits(FLOAT_MODELS[name](ROWS_A))
    for source in ("native", "memory"):
        got = frames[source].lazy().select(FLOAT_EXPRS[name]().alias("w")).collect().to_dict()["w"]
        assert bits(got) == expected, (name, source)
