"""Fixtures shared by the Python tests."""

import pytest

from expect import UNDER_SANITIZER
from tarvik import _tarvik, effective_workers, set_workers


def pytest_collection_modifyitems(config, items):
    """Under the sanitizers, skips the tests marked release_only: each is one more sample of a case
    that a test run there covers already (a seed beside another, the same bytes through a worker, the same route over a larger frame)."""
    if not UNDER_SANITIZER:
        return
    skip = pytest.mark.skip(reason="runs in the release build's test run; a smaller sample of the case runs here")
    for item in items:
        if item.get_closest_marker("release_only"):
            item.add_marker(skip)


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
