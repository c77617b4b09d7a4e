"""Fixtures shared by the Python tests."""

import pytest

from tarvik import _tarvik, effective_workers, set_workers


@pytest.fixture(params=[1, 4], ids=["workers=1", "workers=4"])
def workers(request):
    """Runs the test on one worker and on four, then restores the worker count."""
    before = effective_workers()
    set_workers(request.param)
    yield request.param
    set_workers(before)


@pytest.fixture
def as_built():
    """Explains plans in the shape their builders give them: of the optimiser's rewrites only subplan
    sharing and constant folding run, none of the pushdowns."""
    previous = _tarvik._set_optimizer_passes(0b11)
    yield
    _tarvik._set_optimizer_passes(previous)
