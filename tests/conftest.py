"""Fixtures shared by the Python tests."""

import pytest

from tarvik import effective_workers, set_workers


@pytest.fixture(params=[1, 4], ids=["workers=1", "workers=4"])
def workers(request):
    """Runs the test on one worker and on four, then restores the worker count."""
    before = effective_workers()
    set_workers(request.param)
    yield request.param
    set_workers(before)
