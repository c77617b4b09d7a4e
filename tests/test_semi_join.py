"""Semi-join reduction from Python: an aggregated join input is first cut down to the keys of a
selective other input when it is at least twice as large on disk; the declines; one reduction only;
and results equal to those with the rewrite off."""

import pytest

from tarvik import DataFrame, Series, _tarvik, col, scan_csv
from optimizer_harness import ALL, PASSES
from test_aggregate_pushdown import same_rows


@pytest.fixture
def passes():
    previous = _tarvik._set_optimizer_passes(ALL)
    yield lambda mask: _tarvik._set_optimizer_passes(mask)
    _tarvik._set_optimizer_passes(previous)


def checked_text(lazy):
    """The explain text with every rewrite on, after checking that the rows equal those with semi-join
    reduction off and with every rewrite off."""
    results = []
    for mask in (0, ALL & ~PASSES["semi"], ALL):
        previous = _tarvik._set_optimizer_passes(mask)
        try:
            results.append((lazy.explain(), lazy.collect()))
        finally:
            _tarvik._set_optimizer_passes(previous)
    for text, frame in results[1:]:
        assert same_rows(results[0][1], frame, "__ea" in text), text
    return results[-1][0]


def csv_of_size(path, size, rows):
    """A CSV file of columns k and pad, exactly `size` bytes long."""
    lines = ["k,pad"] + [f"{k}," for k in rows]
    text = "\n".join(lines) + "\n"
    assert len(text) <= size
    lines[-1] += "x" * (size - len(text))
    path.write_text("\n".join(lines) + "\n")
    assert path.stat().st_size == size
    return str(path)


@pytest.mark.parametrize("size, reduced", [(200, True), (199, False)])
def test_the_aggregated_input_must_be_twice_the_selective_one(passes, tmp_path, size, reduced):
    small = csv_of_size(tmp_path / "x.csv", 100, [1, 2, 3, 4])
    big = csv_of_size(tmp_path / "r.csv", size, [1, 1, 2, 5, 5, 6, 7])
    grouped = scan_csv(big).group_by(["k"]).agg([col("k").count().alias("c")])
    text = checked_text(scan_csv(small).filter(col("k") > 1).inner_join(grouped, [("k", "k")]))
    assert ("JOIN semi" in text) == reduced, text


def frames():
    x = DataFrame([Series.int("k", [1, 2, None, 4]), Series.int("j", [0, 1, 1, 0]), Series.int("w", [1, 2, 3, 4])])
    r = DataFrame([Series.int("k", [1, 1, 2, None, 5, 4, 4]), Series.int("j", [0, 0, 1, 1, 1, 0, 1]),
                   Series.float("v", [1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0])])
    return x.lazy(), r.lazy()


def grouped(r, keys=("k",)):
    return r.group_by(list(keys)).agg([col("v").sum().alias("s")])


REDUCED = [
    ("the grouped input on the right", lambda x, r: x.filter(col("w") > 1).inner_join(grouped(r), [("k", "k")]),
     "k=k"),
    ("the grouped input on the left", lambda x, r: grouped(r).inner_join(x.head(3), [("k", "k")]), "k=k"),
    ("two keys", lambda x, r: x.filter(col("w") < 4).inner_join(grouped(r, ("j", "k")), [("k", "k"), ("j", "j")]),
     "k=k, j=j"),
    ("a With that leaves the key alone",
     lambda x, r: x.filter(col("w") > 1).inner_join(grouped(r).with_columns([(col("s") * 2).alias("t")]),
                                                    [("k", "k")]), "k=k"),
]


@pytest.mark.parametrize("name, build, on", REDUCED, ids=[c[0] for c in REDUCED])
def test_in_memory_inputs_are_reduced_once(passes, name, build, on):
    text = checked_text(build(*frames()))
    assert text.count("JOIN semi") == 1, text
    lines = text.splitlines()
    at = next(i for i, line in enumerate(lines) if "JOIN semi" in line)
    assert lines[at].strip() == f"JOIN semi on=[{on}]", text
    assert lines[at - 1].strip().startswith("GROUPBY"), text
    # The right input of the semi join: the selective side's keys, in pair order, over a copy of it.
    keys = ", ".join(pair.split("=")[1] for pair in on.split(", "))
    indent = len(lines[at]) - len(lines[at].lstrip()) + 2
    below = [line for line in lines[at + 1:] if len(line) - len(line.lstrip()) == indent]
    assert below[1].strip() == f"SELECT [{keys}]", text


DECLINED = [
    ("a left join", lambda x, r: x.filter(col("w") > 1).left_join(grouped(r), [("k", "k")])),
    ("a semi join", lambda x, r: x.filter(col("w") > 1).semi_join(grouped(r), [("k", "k")])),
    ("an anti join", lambda x, r: x.filter(col("w") > 1).anti_join(grouped(r), [("k", "k")])),
    ("an aliased key",
     lambda x, r: x.filter(col("w") > 1).inner_join(grouped(r).select([col("k").alias("kk"), col("s")]),
                                                    [("k", "kk")])),
    ("a key replaced by a With",
     lambda x, r: x.filter(col("w") > 1).inner_join(grouped(r).with_columns([(col("k") * 2).alias("k")]),
                                                    [("k", "k")])),
    ("a computed group key",
     lambda x, r: x.filter(col("w") > 1).inner_join(
         r.group_by([(col("k") + 1).alias("k")]).agg([col("v").sum().alias("s")]), [("k", "k")])),
    ("a selective side holding a group",
     lambda x, r: grouped(r.filter(col("j") > 0)).filter(col("s") > 1).inner_join(grouped(r), [("k", "k")])),
    ("a side that is not selective", lambda x, r: x.inner_join(grouped(r), [("k", "k")])),
    ("an as-of join", lambda x, r: x.filter(~col("k").is_null()).sort(["k"]).join_asof(
        grouped(r.filter(~col("k").is_null())).sort(["k"]), ("k", "k"))),
    ("a selective side read from a shared subplan", lambda x, r: shared_side(x).inner_join(grouped(r), [("k", "k")])
     .inner_join(shared_side(x).select([col("k").alias("k2")]), [("k", "k2")])),
]


def shared_side(x):
    """A selective join that the plan holds twice, so the optimiser shares it."""
    return x.filter(col("w") > 1).inner_join(x.select([col("k"), col("j").alias("i")]), [("k", "k")])


@pytest.mark.parametrize("name, build", DECLINED, ids=[c[0] for c in DECLINED])
def test_declined_joins_get_no_semi_join(passes, name, build):
    text = checked_text(build(*frames()))
    assert text.count("JOIN semi") == (1 if name == "a semi join" else 0), text
    if "shared" in name:
        assert "SCAN shared#0" in text, text
