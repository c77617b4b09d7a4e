"""Collect over frames whose columns are stored in every encoding gives the rows a plain Python model gives."""

import pytest

from tarvik import DataFrame, Series, col

ROWS = 5000

WORDS = ["ab", "cd", "efgh", "ijklmnop", "a text longer than twelve bytes", "another long text, also past twelve"]

# One column per encoding the builders choose from the values: constant, sequence, small range,
# runs and a few distinct values for integers; short and long texts, few and many distinct.
INTS = {
    "constant": lambda i: 7,
    "sequence": lambda i: 1000 - 3 * i,
    "small_range": lambda i: 5000 + (i * 37) % 200,
    "runs": lambda i: i // 300,
    "coded": lambda i: (i % 5) * 1_000_000_007,
    "nullable": lambda i: None if i % 11 == 3 else (i * 13) % 97,
}
STRS = {
    "short": lambda i: WORDS[i % 4],
    "long": lambda i: WORDS[4 + i % 2],
    "mixed": lambda i: None if i % 9 == 0 else WORDS[(i * 7) % 6],
    "distinct": lambda i: f"row {i:06d}",
}


def columns_for(rows, first=0):
    out = {name: [f(first + i) for i in range(rows)] for name, f in INTS.items()}
    out.update({name: [f(first + i) for i in range(rows)] for name, f in STRS.items()})
    return out


def frame_of(columns):
    return DataFrame([Series.int(name, columns[name]) for name in INTS]
                     + [Series.string(name, columns[name]) for name in STRS])


def appended_frame():
    """Three frames appended in place: string columns shared across blocks."""
    frame = frame_of(columns_for(2000))
    frame.append(frame_of(columns_for(2000, 2000)))
    frame.append(frame_of(columns_for(1000, 4000)))
    return frame


FRAMES = {"built": frame_of(columns_for(ROWS)), "appended": appended_frame()}
MODEL = columns_for(ROWS)
MODEL_ROWS = [dict(zip(MODEL, values)) for values in zip(*MODEL.values())]


def holds(value, test):
    return value is not None and test(value)


PLANS = [
    ("constant eq", lambda lf: lf.filter(col("constant") == 7), lambda r: r["constant"] == 7),
    ("sequence lt", lambda lf: lf.filter(col("sequence") < -5000), lambda r: r["sequence"] < -5000),
    ("small range ge", lambda lf: lf.filter(col("small_range") >= 5150), lambda r: r["small_range"] >= 5150),
    ("runs ne", lambda lf: lf.filter(col("runs") != 4), lambda r: r["runs"] != 4),
    ("coded eq", lambda lf: lf.filter(col("coded") == 2_000_000_014), lambda r: r["coded"] == 2_000_000_014),
    ("nullable gt", lambda lf: lf.filter(col("nullable") > 50), lambda r: holds(r["nullable"], lambda v: v > 50)),
    ("short eq", lambda lf: lf.filter(col("short") == "efgh"), lambda r: r["short"] == "efgh"),
    ("long lt", lambda lf: lf.filter(col("long") < "another"), lambda r: r["long"] < "another"),
    ("mixed ne", lambda lf: lf.filter(col("mixed") != "ab"), lambda r: holds(r["mixed"], lambda v: v != "ab")),
    ("distinct ge", lambda lf: lf.filter(col("distinct") >= "row 004990"), lambda r: r["distinct"] >= "row 004990"),
    ("two columns", lambda lf: lf.filter(col("runs") == col("runs")).filter(col("coded") > col("small_range")),
     lambda r: r["coded"] > r["small_range"]),
    ("everything", lambda lf: lf, lambda r: True),
]


@pytest.mark.parametrize("frame_name", list(FRAMES))
@pytest.mark.parametrize("name,plan,keep", PLANS, ids=[p[0] for p in PLANS])
def test_encoded_columns_collect_like_the_model(workers, frame_name, name, plan, keep):
    kept = [r for r in MODEL_ROWS if keep(r)]
    expected = {n: [r[n] for r in kept] for n in MODEL}
    assert plan(FRAMES[frame_name].lazy()).collect().to_dict() == expected


@pytest.mark.parametrize("frame_name", list(FRAMES))
def test_collect_leaves_the_frame_as_it_was(frame_name):
    FRAMES[frame_name].lazy().filter(col("runs") > 3).collect()
    assert FRAMES[frame_name].to_dict() == MODEL
