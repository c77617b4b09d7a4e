"""The join-probe sink seen from Python: a streamed chain gives its rows in the order of the probe scan,
and probe keys stored in any encoding, against build keys that are unique and dense, repeated and dense
or sparse, join as the general join road joins them."""

import random

import pytest

from expect import row_multiset
from tarvik import scan_native
from test_join import frame

LEAF_ROWS = 70_000


def rows(result):
    columns = result.to_dict()
    return list(columns), row_multiset(columns)


def streamed(monkeypatch, capfd, query):
    """The query's result, checked to have run through the join-probe sink."""
    monkeypatch.setenv("VX3_TRACE_STREAM", "")
    result = query()
    assert "[stream_join] levels=1\n" in capfd.readouterr().err
    monkeypatch.delenv("VX3_TRACE_STREAM")
    return result


def test_rows_come_in_the_order_of_the_scan(tmp_path, workers, monkeypatch, capfd):
    leaf = {"k": [(i * 7919) % 50_000 for i in range(LEAF_ROWS)], "v": list(range(LEAF_ROWS))}
    build = {"k": list(range(0, 50_000, 2)), "w": list(range(0, 500_000, 20))}
    frame(leaf).write_native(str(tmp_path / "leaf"))
    got = streamed(monkeypatch, capfd, lambda: scan_native(str(tmp_path / "leaf"))
                   .left_join(frame(build).lazy(), [("k", "k")]).collect()).to_dict()
    # One row per leaf row of a left join on unique keys, in the leaf's order.
    assert got["v"] == leaf["v"]
    assert got["w"] == [k * 10 if k % 2 == 0 else None for k in leaf["k"]]


# Probe key columns whose values the native writer stores in different encodings.
def probe_keys(rng):
    return {"sorted": [i // 3 for i in range(LEAF_ROWS)],
            "runs": [(i // 500) % 90 for i in range(LEAF_ROWS)],
            "small": [None if rng.random() < 0.05 else rng.randrange(120) for _ in range(LEAF_ROWS)],
            "constant": [42] * LEAF_ROWS}


BUILDS = {
    "unique dense": lambda rng: list(range(0, 100)),
    "repeated dense": lambda rng: [rng.randrange(100) for _ in range(400)],
    "sparse": lambda rng: [rng.randrange(100) * 1_000_003 - 50_000_000 for _ in range(300)] + list(range(30)),
}


@pytest.fixture(scope="module")
def leaf_path(tmp_path_factory):
    rng = random.Random(91)
    columns = probe_keys(rng)
    columns["v"] = list(range(LEAF_ROWS))
    path = str(tmp_path_factory.mktemp("probe") / "leaf")
    frame(columns).write_native(path)
    return path, columns


@pytest.mark.parametrize("build", list(BUILDS))
@pytest.mark.parametrize("key", ["sorted", "runs", "small", "constant"])
@pytest.mark.parametrize("kind", ["inner", "left", "semi", "anti"])
def test_probe_keys_of_any_encoding(leaf_path, monkeypatch, capfd, build, key, kind):
    path, columns = leaf_path
    rng = random.Random(len(build) + len(key))
    keys = BUILDS[build](rng)
    right = frame({key: keys, "w": [rng.randrange(1000) for _ in keys]}).lazy()

    def query(leaf):
        return getattr(leaf.select([key, "v"]), f"{kind}_join")(right, [(key, key)]).collect()

    got = streamed(monkeypatch, capfd, lambda: query(scan_native(path)))
    assert rows(got) == rows(query(frame({key: columns[key], "v": columns["v"]}).lazy()))
