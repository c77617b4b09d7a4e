"""Parallel inner and left joins that read their keys straight from the key columns' blocks (the single-key
join and the key-view join) against a plain-Python model of the pairs and against the serial join of one
worker: every key kind whose blocks give key words, key columns mixing constant, sequence and stored
blocks, swapped and unswapped build sides, and the same rows in the same order on 2, 4 and 16 workers."""

import datetime as dt
import functools
import math
import random
import struct
from collections import Counter, defaultdict

import pytest

from tarvik import DataFrame, Series, _tarvik, effective_workers, set_workers

BLOCK = 2048
EPOCH = dt.date(1970, 1, 1)
EPOCH_TIME = dt.datetime(1970, 1, 1)
WORDS = ["", "a", "ab", "key", "zz", "q7", "mid", "abcd"]


def block_shaped(rows, rng, draw, sequence, null_rate=0.05):
    """Key values block by block: a constant block, an ascending run, then stored blocks of drawn values."""
    values = []
    for start in range(0, rows, BLOCK):
        count = min(BLOCK, rows - start)
        shape = (start // BLOCK) % 4
        if shape == 0:
            values += [draw()] * count
        elif shape == 1:
            first = rng.randrange(1000)
            values += [sequence(first + i) for i in range(count)]
        else:
            values += [None if rng.random() < null_rate else draw() for _ in range(count)]
    return values


def int_keys(rows, rng, scale=1):
    return block_shaped(rows, rng, lambda: scale * rng.randrange(-5, 30_000), lambda i: scale * i)


def float_draw(rng):
    if rng.random() < 0.004:
        return rng.choice([0.0, -0.0])
    return rng.randrange(-100, 30_000) * 0.5


# key kind -> (`rows` key values, Series builder); the values span about 30,000 keys, so most probe rows
# meet a build row or two and the outputs stay small.
KEYS = {
    "int": (int_keys, Series.int),
    "int_wide": (lambda rows, rng: int_keys(rows, rng, 10**12), Series.int),
    "date": (int_keys, lambda name, values: Series.date(name, [None if v is None else EPOCH + dt.timedelta(days=v)
                                                               for v in values])),
    "timestamp": (int_keys, lambda name, values: Series.timestamp(name, [
        None if v is None else EPOCH_TIME + dt.timedelta(microseconds=v * 977) for v in values])),
    "time": (int_keys, Series.time),
    "float": (lambda rows, rng: block_shaped(rows, rng, lambda: float_draw(rng), lambda i: i * 0.5), Series.float),
    # Two values only: the large side is mostly null so that the pairs stay few.
    "bool": (lambda rows, rng: block_shaped(rows, rng, lambda: rng.random() < 0.5, lambda i: i % 2 == 0,
                                            0.0 if rows < BLOCK else 0.97), Series.bool),
    "str": (lambda rows, rng: block_shaped(rows, rng, lambda: rng.choice(WORDS) + str(rng.randrange(4000)),
                                           lambda i: f"k{i}"), Series.string),
}
SIZES = {"build right": (36_000, 30_000), "build left": (21_000, 45_000)}
BOOL_SIZES = {"build right": (66_000, 6), "build left": (6, 66_000)}
# A left join always builds its right side, so only inner joins take the larger right side.
SHAPES = [("inner", "build right"), ("inner", "build left"), ("left", "build right")]


def key_of(value):
    """Keys match by their bits: -0.0 and 0.0 differ."""
    return struct.pack("<d", value) if isinstance(value, float) else value


def side(rows, kinds, seed, id_name):
    rng = random.Random(seed)
    series, keys = [Series.int(id_name, list(range(rows)))], []
    for position, kind in enumerate(kinds):
        values, build = KEYS[kind]
        column = values(rows, rng)
        keys.append(column)
        series.append(build(f"k{position}", column))
    return DataFrame(series), list(zip(*keys))


def model_pairs(left_keys, right_keys, how, floats):
    """The (left row, right row) pairs, each once; a key with a null never matches, and with `floats`
    keys match by their bits."""
    if floats:
        left_keys, right_keys = ([tuple(map(key_of, key)) for key in keys] for keys in (left_keys, right_keys))
    by_key = defaultdict(list)
    for row, key in enumerate(right_keys):
        if None not in key:
            by_key[key].append(row)
    pairs = {}
    for row, key in enumerate(left_keys):
        found = by_key.get(key, ()) if None not in key else ()
        for right_row in found:
            pairs[row, right_row] = 1
        if how == "left" and not found:
            pairs[row, None] = 1
    return pairs


def as_keys(values):
    return [key_of(v) for v in values] if float in map(type, values) else values


def row_multiset(columns):
    """The rows with their counts, as a plain dict (whose comparison is quicker than a Counter's)."""
    return dict(Counter(zip(*[as_keys(values) for values in columns.values()])))


def collect_with(workers, plan):
    before = effective_workers()
    set_workers(workers)
    try:
        return plan.collect().to_dict()
    finally:
        set_workers(before)


@functools.lru_cache(maxsize=2)
def sides(kinds, left_rows, right_rows, seed, make_side):
    """Both sides, their keys, and the model's pairs by join type, filled in as asked: the inner and the
    left join that build on the right read the same rows."""
    return (*make_side(left_rows, kinds, seed, "li"), *make_side(right_rows, kinds, seed + 1, "ri"), {})


def check_join(kinds, left_rows, right_rows, how, seed, make_side=side):
    left, left_keys, right, right_keys, pairs = sides(tuple(kinds), left_rows, right_rows, seed, make_side)
    if how not in pairs:
        pairs[how] = model_pairs(left_keys, right_keys, how, "float" in kinds)
    on = [(f"k{i}", f"k{i}") for i in range(len(kinds))]
    plan = getattr(left.lazy(), f"{how}_join")(right.lazy(), on)
    serial = collect_with(1, plan)
    parallel = collect_with(2, plan)
    assert list(parallel) == list(serial) == ["li"] + [name for name, _ in on] + ["ri"]
    assert dict(Counter(zip(parallel["li"], parallel["ri"]))) == pairs[how]
    assert row_multiset(parallel) == row_multiset(serial)
    for workers in (4, 16):
        assert collect_with(workers, plan) == parallel


@pytest.mark.parametrize("how, build", SHAPES)
@pytest.mark.parametrize("kind", list(KEYS))
def test_single_key_joins_match_the_model_and_the_serial_join(kind, how, build):
    sizes = (BOOL_SIZES if kind == "bool" else SIZES)[build]
    before = _tarvik._join_paths()
    check_join([kind], *sizes, how, seed=len(kind) * 7 + sizes[0])
    after = _tarvik._join_paths()
    dense = kind in ("int", "date", "time")
    assert after[0] - before[0] == (3 if dense else 0)
    assert after[1] - before[1] == (0 if dense else 3)


# key kind -> (key of a drawn number, Series builder) for the builds without repeated keys: the dense
# table, and the hashed tables of wide integers and of short strings.
UNIQUE_KEYS = {"int": (lambda key: key, Series.int), "int_wide": (lambda key: key * 10**12, Series.int),
               "str": (lambda key: f"k{key}", Series.string)}


def unique_side(rows, kinds, seed, id_name, repeated=False):
    """Keys that each occur at most once (shuffled, with gaps and nulls), or once but for the last row's,
    which repeats the first row's: a build without chains, and one with a single chain."""
    rng = random.Random(seed)
    make, build = UNIQUE_KEYS[kinds[0]]
    keys = [None if rng.random() < 0.03 else make(key) for key in rng.sample(range(-50, rows * 3 // 2), rows)]
    if repeated:
        keys[-1] = keys[0] = make(7)
    return DataFrame([Series.int(id_name, list(range(rows))), build("k0", keys)]), [(key,) for key in keys]


def repeated_unique_side(rows, kinds, seed, id_name):
    return unique_side(rows, kinds, seed, id_name, repeated=True)


# Builds of at most 16,384 keys without repeats are probed through one flat array of keys; larger
# ones, and any with a repeated key, through the partition tables.
UNIQUE_SIZES = {"large": SIZES, "small": {"build right": (60_000, 9_000), "build left": (9_000, 60_000)}}


@pytest.mark.parametrize("size", list(UNIQUE_SIZES))
@pytest.mark.parametrize("repeated", [False, True], ids=["unique", "one repeat"])
@pytest.mark.parametrize("how, build", SHAPES)
@pytest.mark.parametrize("kind", list(UNIQUE_KEYS))
def test_joins_over_unique_build_keys_match_the_model(kind, how, build, repeated, size):
    before = _tarvik._join_paths()
    check_join([kind], *UNIQUE_SIZES[size][build], how, seed=11,
               make_side=repeated_unique_side if repeated else unique_side)
    path = 0 if kind == "int" else 1
    after = _tarvik._join_paths()
    # The one-worker run takes the same path, built on the right side, when no right key repeats.
    assert after[path] - before[path] == (3 if repeated else 4)
    flat = kind != "int" and size == "small" and not repeated
    one_worker_flat = flat and build == "build right"
    assert after[3] - before[3] == (3 if flat else 0) + (1 if one_worker_flat else 0)


def test_a_dense_table_over_negative_keys_matches_small_probe_keys():
    # Build keys -5..100: the table's minimum is negative, and probe key 3 lies above it.
    build = DataFrame([Series.int("k", [k for k in range(-5, 101) for _ in range(3)]),
                       Series.int("v", list(range(106 * 3)))])
    probe_keys = [-6, -5, 0, 3, 100, 101] * 11_000
    probe = DataFrame([Series.int("k", probe_keys), Series.int("p", list(range(len(probe_keys))))])
    before = _tarvik._join_paths()
    for how in ("inner", "left"):
        got = collect_with(4, getattr(probe.lazy(), f"{how}_join")(build.lazy(), [("k", "k")]))
        matched = [k for k, v in zip(got["k"], got["v"]) if v is not None]
        for key in (-5, 0, 3, 100):
            assert matched.count(key) == probe_keys.count(key) * 3
        assert -6 not in matched and 101 not in matched
        assert len(got["k"]) == len(matched) + (2 * 11_000 if how == "left" else 0)
    assert _tarvik._join_paths()[0] - before[0] == 2


def test_a_large_sorted_dense_build_gives_the_same_chains_on_any_pool_split():
    # 2,200,000 build rows, keys ascending in runs of three: enough sorted lanes for the pool to link
    # the dense table, each task linking the keys that end in its blocks.
    rows = 2_200_000
    build = DataFrame([Series.int("k", [row // 3 for row in range(rows)]), Series.int("v", list(range(rows)))])
    probe_keys = [5, 0, 733_332, 733_333, -1, 400_000, 682]
    probe = DataFrame([Series.int("k", probe_keys), Series.int("p", list(range(len(probe_keys))))])
    plan = probe.lazy().left_join(build.lazy(), [("k", "k")])
    before = _tarvik._join_paths()
    pooled = collect_with(4, plan)
    assert _tarvik._join_paths()[0] - before[0] == 1
    expected = Counter((key, row) for key in probe_keys for row in range(3 * key, 3 * key + 3) if 0 <= row < rows)
    expected[(-1, None)] = 1
    assert Counter(zip(pooled["k"], pooled["v"])) == expected
    # Each key's rows come highest first whatever the split of the blocks between tasks.
    assert pooled["v"][:3] == [17, 16, 15]
    for workers in (2, 16):
        assert collect_with(workers, plan) == pooled


# Key columns of the multi-key joins, each derived from one shared base value so that whole keys meet.
DERIVED = {
    "int": (lambda v: v, Series.int),
    "str": (lambda v: f"k{v % 9000}", Series.string),
    "float": (lambda v: v * 0.5, Series.float),
    "bool": (lambda v: v % 3 == 0, Series.bool),
    "date": (lambda v: EPOCH + dt.timedelta(days=v % 20_000), Series.date),
    "time": (lambda v: v * 1000, Series.time),
    "timestamp": (lambda v: EPOCH_TIME + dt.timedelta(microseconds=v * 977), Series.timestamp),
}


def multi_side(rows, kinds, seed, id_name):
    rng = random.Random(seed)
    base = int_keys(rows, rng)
    series, keys = [Series.int(id_name, list(range(rows)))], []
    for position, kind in enumerate(kinds):
        derive, build = DERIVED[kind]
        # Besides the base's nulls, each column has nulls of its own in stored blocks.
        column = [None if v is None or (row // BLOCK % 4 > 1 and rng.random() < 0.01) else derive(v)
                  for row, v in enumerate(base)]
        keys.append(column)
        series.append(build(f"k{position}", column))
    return DataFrame(series), list(zip(*keys))


@pytest.mark.parametrize("how, build", SHAPES)
@pytest.mark.parametrize("kinds", [["int", "str"], ["date", "float", "bool"], ["int", "time", "str", "timestamp"],
                                   ["str", "int", "float", "date", "bool"]], ids=lambda kinds: "+".join(kinds))
def test_key_view_joins_match_the_model_and_the_serial_join(kinds, how, build):
    before = _tarvik._join_paths()
    check_join(kinds, *SIZES[build], how, seed=len(kinds), make_side=multi_side)
    assert _tarvik._join_paths()[2] - before[2] == 3
