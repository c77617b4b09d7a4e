"""The fuzz targets' regression inputs (tests/fuzz/regress/<target>/) and their seed corpora, replayed through
every target by the program the C++ tests' build makes (tests/fuzz/replay_main.cc): each input a fuzz run once
found faulty must now be refused or read cleanly, without a crash, a sanitizer report, a hang or an allocation
past the fuzz runs' memory limit."""

import os
import pathlib
import subprocess
import sys

import pytest

import tarvik

REPLAY = pathlib.Path(tarvik.__file__).resolve().parent.parent.parent / "tarvik_fuzz_replay"
FUZZ = pathlib.Path(__file__).resolve().parent / "fuzz"
TARGETS = sorted(path.stem for path in FUZZ.glob("*_fuzz.cc"))
pytestmark = pytest.mark.skipif(not REPLAY.exists(), reason="the replay is built with the C++ tests")


def replay(*arguments, **env):
    # Under the address sanitizer leaks are findings too, as in the fuzz runs.
    options = {**os.environ, "ASAN_OPTIONS": "detect_leaks=1", **env}
    return subprocess.run([str(REPLAY), *map(str, arguments)], capture_output=True, text=True, env=options)


@pytest.mark.parametrize("target", TARGETS)
def test_regression_inputs_and_seeds_replay_cleanly(target, tmp_path):
    seeds = tmp_path / "seeds"
    seeds.mkdir()
    scratch = tmp_path / "scratch"
    scratch.mkdir()
    script = FUZZ / (target.removesuffix("_fuzz") + "_seeds.py")
    if script.exists():
        subprocess.run([sys.executable, str(script), str(seeds)], check=True)
    # A target that writes seeds of its own does so when started with TARVIK_FUZZ_SEEDS, and ends.
    written = replay(target, TARVIK_FUZZ_SEEDS=str(seeds), TMPDIR=str(scratch))
    assert written.returncode == 0, written.stderr
    regress = FUZZ / "regress" / target
    inputs = [path for folder in (regress, seeds) if folder.is_dir() for path in folder.rglob("*") if path.is_file()]
    if not inputs:
        pytest.skip(f"{target} has no seeds and no regression inputs")
    run = replay(target, *(folder for folder in (regress, seeds) if folder.is_dir()), TMPDIR=str(scratch))
    assert run.returncode == 0, run.stderr[-4000:]
    assert run.stdout.strip() == f"{target}: {len(inputs)} inputs replayed"
    # What a target writes to scratch files goes with its process.
    assert not list(scratch.iterdir())


def test_an_unknown_target_is_named_with_the_known_ones():
    run = replay("no_such_fuzz")
    assert run.returncode == 2
    assert "no fuzz target no_such_fuzz; there are:" in run.stderr and all(t in run.stderr for t in TARGETS)
