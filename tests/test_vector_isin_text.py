"""is_in, recode, str_contains, str_extract and str_len over the stored forms a native table gives
(runs, sequences, narrow integers, shared and block dictionaries, short words) and over in-memory
columns, with nulls, collected on one worker and on four, against a Python model."""

import math
import re
import struct

import pytest

from tarvik import DataFrame, Series, col

N = 5000
WORDS = ["a", "ab", "b", "", "h\u00e9llo", "A.b", "a text longer than twelve bytes", "tw\u00e9lve bytes and more"]
SHORT = ["x", "yy", "", "zzz", "x.y"]
COLUMNS = {
    "s": [None if i % 13 == 4 else WORDS[(i * 7) % len(WORDS)] for i in range(N)],
    "w": [None if i % 17 == 2 else SHORT[i % len(SHORT)] for i in range(N)],
    "runs": [None if i % 97 == 0 else i // 300 for i in range(N)],
    "seq": list(range(N)),
    "narrow": [None if i % 11 == 3 else 1000 + (i * 37) % 200 for i in range(N)],
    "f": [None if i % 9 == 1 else [0.0, -0.0, math.nan, 1.5, 2.5][i % 5] for i in range(N)],
}


def frame_in_memory():
    series = [Series.string(name, COLUMNS[name]) for name in ("s", "w")]
    series += [Series.int(name, COLUMNS[name]) for name in ("runs", "seq", "narrow")]
    return DataFrame(series + [Series.float("f", COLUMNS["f"])])


@pytest.fixture(scope="module")
def frames(tmp_path_factory):
    memory = frame_in_memory()
    path = tmp_path_factory.mktemp("isin") / "t"
    memory.write_native(str(path))
    return {"memory": memory, "native": DataFrame.read_native(str(path))}


def select(frame, exprs):
    return frame.lazy().select([expr.alias(name) for name, expr in exprs.items()]).collect().to_dict()


def on(values, fn):
    return [None if v is None else fn(v) for v in values]


def bits(x):
    return struct.pack("<d", x)


@pytest.mark.parametrize("source", ["memory", "native"])
def test_membership(frames, source, workers):
    float_set = [0.0, 1.5]
    got = select(frames[source], {
        "runs": col("runs").is_in([2, 5, 16]),
        "seq": col("seq").is_in([0, 4999, 77, -1]),
        "narrow": col("narrow").is_in([1000, 1199, 1074]),
        "none": col("narrow").is_in([]),
        "f": col("f").is_in(float_set),
        "s": col("s").is_in(["ab", "", "a text longer than twelve bytes", "zz"]),
        "w": col("w").is_in(["", "x.y"]),
        "s_none": col("s").is_in([]),
    })
    assert got["runs"] == on(COLUMNS["runs"], lambda v: v in (2, 5, 16))
    assert got["seq"] == [v in (0, 4999, 77) for v in COLUMNS["seq"]]
    assert got["narrow"] == on(COLUMNS["narrow"], lambda v: v in (1000, 1199, 1074))
    assert got["none"] == on(COLUMNS["narrow"], lambda v: False)
    assert got["f"] == on(COLUMNS["f"], lambda v: bits(v) in {bits(x) for x in float_set})
    assert got["s"] == on(COLUMNS["s"], lambda v: v in ("ab", "", "a text longer than twelve bytes"))
    assert got["w"] == on(COLUMNS["w"], lambda v: v in ("", "x.y"))
    assert got["s_none"] == on(COLUMNS["s"], lambda v: False)
    kept = frames[source].lazy().filter(col("s").is_in(["b", "h\u00e9llo"])).collect().to_dict()["seq"]
    assert kept == [i for i, v in enumerate(COLUMNS["s"]) if v in ("b", "h\u00e9llo")]


@pytest.mark.parametrize("source", ["memory", "native"])
def test_recode(frames, source, workers):
    text_map = {"a": "x", "ab": "x", "": "empty", "a text longer than twelve bytes": "long and recoded past twelve"}
    got = select(frames[source], {
        "s": col("s").recode(text_map),
        "s_default": col("s").recode(text_map, default="other"),
        "w": col("w").recode({"x": "X", "zzz": ""}),
        "runs": col("runs").recode({2: 20, 3: 30}),
        "runs_default": col("runs").recode({2: 20}, default=-1),
        "named": col("narrow").recode({1000: "thousand", 1001: "next"}, default="other"),
        "seq": col("seq").recode({0: "zero"}, default="more"),
    })
    assert got["s"] == on(COLUMNS["s"], lambda v: text_map.get(v, v))
    assert got["s_default"] == on(COLUMNS["s"], lambda v: text_map.get(v, "other"))
    assert got["w"] == on(COLUMNS["w"], lambda v: {"x": "X", "zzz": ""}.get(v, v))
    assert got["runs"] == on(COLUMNS["runs"], lambda v: {2: 20, 3: 30}.get(v, v))
    assert got["runs_default"] == on(COLUMNS["runs"], lambda v: 20 if v == 2 else -1)
    assert got["named"] == on(COLUMNS["narrow"], lambda v: {1000: "thousand", 1001: "next"}.get(v, "other"))
    assert got["seq"] == ["zero" if v == 0 else "more" for v in COLUMNS["seq"]]


def extract(text, pattern):
    found = re.search(pattern, text)
    if found is None:
        return None
    return found.group(1) if found.re.groups else found.group(0)


@pytest.mark.parametrize("source", ["memory", "native"])
def test_text_ops(frames, source, workers):
    patterns = [r"(\w+) bytes", r"b+", r"l(x)?l", r"q*"]
    exprs = {}
    for name in ("s", "w"):
        for k, needle in enumerate(["", "b", "A", ".", "\u00e9", "longer than every row of the column"]):
            exprs[f"{name}_contains_{k}"] = col(name).str_contains(needle)
        for k, pattern in enumerate(patterns):
            exprs[f"{name}_extract_{k}"] = col(name).str_extract(pattern)
        exprs[f"{name}_len"] = col(name).str_len()
    frame = frames[source]
    for _ in range(2):  # the second query reads the shared dictionaries' cached answers
        got = select(frame, exprs)
        for name in ("s", "w"):
            values = COLUMNS[name]
            for k, needle in enumerate(["", "b", "A", ".", "\u00e9", "longer than every row of the column"]):
                assert got[f"{name}_contains_{k}"] == on(values, lambda v: needle in v), (name, needle)
            for k, pattern in enumerate(patterns):
                assert got[f"{name}_extract_{k}"] == on(values, lambda v: extract(v, pattern)), (name, pattern)
            assert got[f"{name}_len"] == on(values, len)
