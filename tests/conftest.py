"""Fixtures shared by the Python tests."""

import pytest

from expect import UNDER_SANITIZER
from tarvik import _tarvik, effective_workers, set_workers


# The tests that take longest, each several seconds of a run (more under the sanitizers), run first:
# the workers then end on short tests and finish together, rather than one core idling while the
# other runs a long test picked up last.
SLOW_FIRST = (
    "test_window_native.py::test_float_operators_after_a_native_round_trip",
    "test_group_by_spill.py::",
    "test_group_by_part.py::",
    "test_optimizer.py::test_rewrites_keep_results_on_random_plans",
    "test_routes.py::test_large_plans_agree_on_every_route",
    "test_plan_bytes.py::",
    "test_expr.py::test_running_out_of_memory_while_copying_a_tree_raises_memory_error",
    "test_native_write.py::test_files_do_not_depend_on_the_worker_count",
    "test_join_spill.py::",
    "test_table_sink.py::test_filtered_collect_equals_python_filtering",
    "test_group_by_parallel.py::",
    "test_stream_join.py::test_a_large_joined_build_side_with_strings_is_bound_as_two_levels",
    "test_over.py::test_scans_over_large_frames_equal_the_general_route",
)


def slow_rank(item):
    path = item.nodeid.rsplit("/", 1)[-1]
    for rank, prefix in enumerate(SLOW_FIRST):
        if path.startswith(prefix):
            return rank
    return len(SLOW_FIRST)


def pytest_collection_modifyitems(config, items):
    """Runs the slow tests first (a stable sort: the rest keep their order), and under the sanitizers
    skips the tests marked release_only: each is one more sample of a case that a test run there
    covers already (a seed beside another, the same bytes through a worker)."""
    items.sort(key=slow_rank)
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
