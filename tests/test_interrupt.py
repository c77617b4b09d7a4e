"""Ctrl-C during a long call: the waiting thread takes the signal within a fraction of a second,
cancels the run through its context and raises KeyboardInterrupt once the workers have stopped;
the process goes on querying, spilled runs are gone, and a call on another thread is untouched.

Each case runs in a child process that the test interrupts with SIGINT while the call runs; the
calls would take minutes if they were not cancelled, so the generous bound on the child's time
tells a cancelled call from a finished one without timing anything."""

import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

# What the child reports: READY just before the long call, then the outcome lines.
CHILD = textwrap.dedent("""
    import os, signal, sys, threading, time
    from tarvik import DataFrame, QueryCtx, Series, _tarvik, col, lit

    # A shell that starts its jobs in the background makes them ignore Ctrl-C, and the child would
    # inherit that: take it as an interactive program does.
    signal.signal(signal.SIGINT, signal.default_int_handler)

    case = sys.argv[1]

    def long_plan():
        # A billion rows that cost no memory, each computed forty times over: minutes of work.
        frame = DataFrame([_tarvik._sequence_series("a", 1_000_000_000)]).lazy()
        return frame.select([((col("a") * lit(i)).cast("float").sqrt()).sum().alias(f"s{i}") for i in range(1, 41)])

    def spilling_sort():
        # Twenty million rows sorted past a budget of 64 KiB: a minute and more of sorted runs.
        _tarvik._set_memory_budget(64 << 10)
        rows = DataFrame([_tarvik._sequence_series("a", 20_000_000)]).lazy()
        keyed = rows.with_columns([((col("a") * lit(7919)) % lit(1_000_003)).alias("k")])
        return keyed.sort(["k"]).select([col("a").sum().alias("s")])

    calls = {
        "collect": lambda: long_plan().collect(),
        "collect with a context": lambda: long_plan().collect(ctx=QueryCtx()),
        "collect_to_native": lambda: long_plan().collect_to_native(os.path.join(os.environ["OUT"], "t")),
        "spilling sort": lambda: spilling_sort().collect(),
    }

    print("READY", flush=True)
    started = time.monotonic()
    try:
        calls[case]()
        print("FINISHED", flush=True)
    except KeyboardInterrupt:
        print(f"INTERRUPTED {time.monotonic() - started:.1f}", flush=True)
    _tarvik._set_memory_budget(0)
    small = DataFrame([Series.int("x", [3, 1, 2])]).lazy().sort(["x"]).collect()
    print("NEXT", small.column("x").to_list(), flush=True)
""")

# Far below what the uncancelled calls take, far above what cancelling takes.
BOUND_SECONDS = 30


def interrupted_child(case, tmp_path):
    spill = tmp_path / "spill"
    spill.mkdir()
    env = dict(os.environ, TMPDIR=str(spill), OUT=str(tmp_path))
    child = subprocess.Popen([sys.executable, "-c", CHILD, case], stdout=subprocess.PIPE, text=True, env=env)
    try:
        assert child.stdout.readline().strip() == "READY"
        # The call starts right after READY; it is well inside the engine half a second later, and
        # a spilling run has its spill directory by then.
        deadline = time.monotonic() + BOUND_SECONDS
        while True:
            try:
                child.wait(timeout=0.5)
                break
            except subprocess.TimeoutExpired:
                pass
            if case != "spilling sort" or os.listdir(spill) or time.monotonic() > deadline:
                break
        child.send_signal(signal.SIGINT)
        out, _ = child.communicate(timeout=BOUND_SECONDS)
    finally:
        child.kill()
        child.wait()
    assert child.returncode == 0, out
    return out.split("\n"), spill


@pytest.mark.parametrize("case", ["collect", "collect with a context", "collect_to_native", "spilling sort"])
def test_sigint_cancels_the_call_and_the_process_goes_on(case, tmp_path):
    lines, spill = interrupted_child(case, tmp_path)
    assert lines[0].startswith("INTERRUPTED"), lines
    assert lines[1] == "NEXT [1, 2, 3]"
    assert os.listdir(spill) == []
    assert not (tmp_path / "t").exists() and not (tmp_path / "t.tmp").exists()


def test_a_collect_on_another_thread_ignores_the_signal_and_finishes():
    # SIGINT is taken by the main thread, which is waiting for the other thread: the collect there
    # runs to its end, and the interrupt reaches the main thread when the join returns.
    script = textwrap.dedent("""
        import os, signal, threading
        from tarvik import DataFrame, Series, col, lit
        frame = DataFrame([Series.int("a", list(range(200_000)))]).lazy()
        plan = frame.select([(col("a") * lit(2)).sum().alias("s")])
        out = {}
        def run():
            os.kill(os.getpid(), signal.SIGINT)
            out["s"] = plan.collect().column("s").to_list()
        worker = threading.Thread(target=run)
        try:
            worker.start()
            worker.join()
        except KeyboardInterrupt:
            worker.join()
            print("MAIN INTERRUPTED")
        print(out["s"])
    """)
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=BOUND_SECONDS)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split("\n")[-2] == str([2 * sum(range(200_000))])
