"""collect_on against the project's test worker (tests/worker) and a scripted fake worker on loopback: results equal
collect, the handshake and frame checks, one case per failure of the exchange, cancellation and hostile peers."""

import gc
import random
import pathlib
import socket
import struct
import subprocess
import threading
import time

import pytest

import tarvik
from tarvik import CancelledError, ComputeError, QueryCtx, SchemaError, _tarvik, col, lit, scan_csv, scan_native
from expect import varint
from tarvik._tarvik import DataFrame, Series

from test_arrow import comparable
from test_native_write import random_frame

WORKER = pathlib.Path(tarvik.__file__).resolve().parent.parent.parent / "tarvik_test_worker"
pytestmark = pytest.mark.skipif(not WORKER.exists(), reason="the test worker is built with the C++ tests")


class Worker:
    """A running test worker; its standard input is its lifeline."""

    def __init__(self, *flags):
        self.process = subprocess.Popen([str(WORKER), *map(str, flags)], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, text=True)
        self.address = f"127.0.0.1:{int(self.process.stdout.readline())}"

    def stop(self):
        self.process.stdin.close()
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


@pytest.fixture
def worker():
    started = []

    def start(*flags):
        started.append(Worker(*flags))
        return started[-1].address

    yield start
    for running in started:
        running.stop()


# --- A scripted fake worker for byte-level cases ---------------------------------------------------------------------

def text(value):
    return varint(len(value.encode())) + value.encode()


def frame(body):
    return struct.pack("<I", len(body)) + body


HANDSHAKE = b"VX3W\x02" + text("0.1.0")


def fake_worker(reply_handshake, after_request=b""):
    """Serves one connection on loopback: reads the handshake, sends `reply_handshake` (raw bytes), reads one
    request when `after_request` is given and sends it. Returns the address."""
    listener = socket.create_server(("127.0.0.1", 0))
    port = listener.getsockname()[1]

    def serve():
        with listener:
            listener.settimeout(10)
            try:
                connection, _ = listener.accept()
            except OSError:
                return
            with connection:
                connection.settimeout(10)
                try:
                    connection.recv(15)
                    connection.sendall(reply_handshake)
                    if after_request:
                        length = struct.unpack("<I", connection.recv(4, socket.MSG_WAITALL))[0]
                        connection.recv(length, socket.MSG_WAITALL)
                        connection.sendall(after_request)
                    time.sleep(0.2)
                except OSError:
                    pass

    threading.Thread(target=serve, daemon=True).start()
    return f"127.0.0.1:{port}"


def native_plan(tmp_path, frame=None):
    frame = frame if frame is not None else DataFrame([Series.int("a", [1, 2, None]), Series.string("s", ["x", None, "z"])])
    frame.write_native(str(tmp_path / "t"))
    return scan_native(str(tmp_path / "t"))


def raises(call, error, message):
    with pytest.raises(error) as caught:
        call()
    assert str(caught.value) == message


# --- Results -----------------------------------------------------------------------------------------------------------

def test_results_equal_collect(tmp_path, worker):
    address = worker()
    table = native_plan(tmp_path, random_frame(random.Random(7), 5000))
    # Few distinct strings are stored as dictionary blocks.
    DataFrame([Series.string("code", ["red", "green", None, "blue"] * 1250)]).write_native(str(tmp_path / "codes"))
    csv = tmp_path / "t.csv"
    csv.write_text("i,f,b,d,t,s\n1,1.5,true,2024-01-02,2024-01-02T03:04:05.5,x\n,,,,,\n-3,nan,false,1969-12-31,"
                   "1970-01-01 00:00:00,\"q,\"\"\"\n")
    plans = [table, table.filter(col("sequence") > 100).select(["sequence", "constant"]), table.filter(lit(False)),
             scan_native(str(tmp_path / "codes")), scan_csv(str(csv))]
    # Local reads keep their files mapped in the column caches; the count is taken after them.
    locals_ = [plan.collect() for plan in plans]
    baseline = _tarvik._mapping_count()
    for plan, local in zip(plans, locals_):
        remote = plan.collect_on(address)
        assert remote.columns == local.columns
        assert comparable(remote.to_dict()) == comparable(local.to_dict())
        del remote
    gc.collect()
    assert _tarvik._mapping_count() == baseline
    assert [plan.collect_on(address).shape for plan in plans] == [local.shape for local in locals_]


def test_a_derived_column_keeps_its_mapping(tmp_path, worker):
    address = worker()
    baseline = _tarvik._mapping_count()
    frame = native_plan(tmp_path).collect_on(address)
    assert _tarvik._mapping_count() == baseline + 2
    kept = frame.column("a")
    del frame
    gc.collect()
    assert _tarvik._mapping_count() == baseline + 1
    assert kept.to_list() == [1, 2, None]
    del kept
    gc.collect()
    assert _tarvik._mapping_count() == baseline


def test_an_in_memory_plan_never_connects():
    lazy = DataFrame([Series.int("a", [1])]).lazy()
    raises(lambda: lazy.collect_on("127.0.0.1:9"), SchemaError, "type mismatch")


# --- Addresses and handshake ---------------------------------------------------------------------------------------

def test_addresses(tmp_path, worker):
    plan = native_plan(tmp_path)
    address = worker()
    port = address.rsplit(":", 1)[1]
    assert plan.collect_on(f"localhost:{port}").to_dict() == plan.collect().to_dict()
    raises(lambda: plan.collect_on("localhost"), OSError, "io error: invalid socket address")
    raises(lambda: plan.collect_on("localhost:70000"), OSError, "io error: invalid port value")
    # Numeric addresses are used as they stand, IPv6 ones in brackets: the IPv4-only worker answers on
    # 127.0.0.1 and is simply not there on [::1], which is a connection error, not an address error.
    assert plan.collect_on(f"127.0.0.1:{port}").to_dict() == plan.collect().to_dict()
    with pytest.raises(OSError) as caught:
        plan.collect_on(f"[::1]:{port}")
    assert not any(text in str(caught.value) for text in ("invalid socket address", "lookup", "resolve"))


@pytest.mark.parametrize("reply, message", [
    (b"", "failed to fill whole buffer"),
    (frame(b"VX3"), "truncated body"),
    (frame(b"VX3W"), "truncated body"),
    (frame(b"VX3W\x01" + text("0.1.0")), "protocol mismatch"),
    (frame(b"XX3W\x02" + text("0.1.0")), "protocol mismatch"),
    (frame(b"VX3W\x02" + text("0.1.1")), "engine version mismatch"),
    (frame(b"VX3W\x02\x05\xff\xfe\x00\x00\x00"), "bad utf-8"),
    (struct.pack("<I", 65) + b"VX3W" + b"\x00" * 61, "frame too large"),
])
def test_bad_handshake_replies(tmp_path, reply, message):
    plan = native_plan(tmp_path)
    raises(lambda: plan.collect_on(fake_worker(reply)), OSError, f"io error: {message}")


def test_handshake_variants_of_the_test_worker(tmp_path, worker):
    plan = native_plan(tmp_path)
    assert plan.collect_on(worker("--handshake", "extra")).shape == (3, 2)
    raises(lambda: plan.collect_on(worker("--handshake", "protocol1")), OSError, "io error: protocol mismatch")
    raises(lambda: plan.collect_on(worker("--close-after-handshake")), OSError, "io error: failed to fill whole buffer")


TEN_BYTES = b"\xff" * 9


@pytest.mark.parametrize("progress, message", [
    # A ten-byte varint whose tenth byte is 01 (or 7F: the upper bits are ignored) is read whole.
    (b"\x04" + TEN_BYTES + b"\x01" + b"\x00" * 4, "worker: boom"),
    (b"\x04" + TEN_BYTES + b"\x7f" + b"\x00" * 4, "worker: boom"),
    (b"\x04" + TEN_BYTES + b"\x81\x00", "varint overflow"),
    (b"\x04" + TEN_BYTES + b"\x81", "truncated body"),
    (b"\x04\x00\x00", "truncated body"),
    (b"", "truncated body"),
    (b"\x03", "unexpected frame"),
])
def test_progress_frames_and_varints(tmp_path, progress, message):
    plan = native_plan(tmp_path)
    script = frame(progress) + frame(b"\xff" + text("boom"))
    raises(lambda: plan.collect_on(fake_worker(frame(HANDSHAKE), script)), OSError, f"io error: {message}")


def test_a_header_without_names_gives_no_columns(tmp_path):
    plan = native_plan(tmp_path)
    script = frame(b"\x01\x00") + frame(b"\x03")
    assert plan.collect_on(fake_worker(frame(HANDSHAKE), script)).shape == (0, 0)
    script = frame(b"\x01" + varint(1) + text("a")) + frame(b"\x03")
    raises(lambda: plan.collect_on(fake_worker(frame(HANDSHAKE), script)), OSError, "io error: unexpected frame")


# --- Failures of the exchange ----------------------------------------------------------------------------------------

@pytest.mark.parametrize("flags, error, message", [
    (["--error-before-header", "boom"], OSError, "io error: worker: boom"),
    (["--error-at-column", "1"], OSError, "io error: worker: boom"),
    (["--swap-columns"], OSError, "io error: column order mismatch"),
    (["--bad-kind"], OSError, "io error: bad column kind"),
    (["--short-image"], OSError, "io error: column image length disagrees with frame"),
    (["--zero-image"], ComputeError, "format error: empty column image"),
    (["--bad-magic"], ComputeError, "format error: bad column magic"),
    (["--bad-version"], ComputeError, "format error: unsupported format version"),
    (["--no-done"], OSError, "io error: missing done frame"),
    (["--progress-between"], OSError, "io error: unexpected frame"),
])
def test_each_failure_of_the_exchange(tmp_path, worker, flags, error, message):
    baseline = _tarvik._mapping_count()
    plan = native_plan(tmp_path)
    raises(lambda: plan.collect_on(worker(*flags)), error, message)
    gc.collect()
    assert _tarvik._mapping_count() == baseline


def test_a_done_frame_with_extra_bytes_is_accepted(tmp_path, worker):
    plan = native_plan(tmp_path)
    assert plan.collect_on(worker("--done-extra")).to_dict() == plan.collect().to_dict()


def test_a_failing_plan_reports_the_worker_message(tmp_path, worker):
    plan = native_plan(tmp_path)
    address = worker()
    (tmp_path / "t" / "manifest.vx3").unlink()
    with pytest.raises(OSError) as caught:
        plan.collect_on(address)
    assert str(caught.value).startswith("io error: worker: ")


@pytest.mark.parametrize("kind, message", [
    ("stop", "io error: worker: internal error: entered unreachable code: a stop thrown on request"),
    ("alloc", "io error: worker: memory budget exhausted"),
])
def test_a_request_that_throws_is_answered_and_the_worker_serves_on(tmp_path, worker, kind, message):
    plan = native_plan(tmp_path)
    address = worker("--throw-at-request", 0, kind)
    raises(lambda: plan.collect_on(address), OSError, message)
    assert plan.collect_on(address).to_dict() == plan.collect().to_dict()


# --- Cancellation and hostile peers ----------------------------------------------------------------------------------

def test_cancel_before_the_call_sends_nothing(tmp_path, worker):
    plan = native_plan(tmp_path)
    log = tmp_path / "log"
    log.mkdir()
    ctx = QueryCtx()
    ctx.cancel()
    with pytest.raises(CancelledError):
        _tarvik._collect_on(plan, worker("--log", log), ctx)
    assert list(log.iterdir()) == []


def test_cancel_during_progress_reaches_the_worker(tmp_path, worker):
    plan = native_plan(tmp_path)
    log = tmp_path / "log"
    log.mkdir()
    address = worker("--progress", 200, "--delay", 50, "--log", log)
    ctx = QueryCtx()
    threading.Timer(0.3, ctx.cancel).start()
    with pytest.raises(CancelledError):
        _tarvik._collect_on(plan, address, ctx)
    assert sorted(path.name for path in log.iterdir()) == ["cancel-0", "request-0"]
    assert (log / "cancel-0").read_bytes() == b"\x05"
    # The request the worker logged is the plan as the client holds it.
    assert tarvik.LazyFrame.deserialize((log / "request-0").read_bytes()).collect().to_dict() == plan.collect().to_dict()


@pytest.mark.parametrize("flags, error, message", [
    (["--huge-progress"], OSError, "io error: frame too large"),
    (["--huge-header-count"], OSError, "io error: truncated body"),
])
def test_hostile_counts_fail_without_allocating(tmp_path, worker, flags, error, message):
    plan = native_plan(tmp_path)
    raises(lambda: plan.collect_on(worker(*flags)), error, message)


def test_damaged_images_are_refused(tmp_path, worker):
    plan = native_plan(tmp_path)
    with pytest.raises(ComputeError) as caught:
        plan.collect_on(worker("--damage-image"))
    assert str(caught.value).startswith("format error: ")


def test_a_worker_stalling_inside_a_frame_times_out(tmp_path, worker):
    plan = native_plan(tmp_path)
    address = worker("--stall-mid-frame")
    _tarvik._set_worker_limits(300, 10_000, 50)
    try:
        started = time.monotonic()
        raises(lambda: plan.collect_on(address), OSError, "io error: worker stalled inside a frame")
        assert time.monotonic() - started < 5
    finally:
        _tarvik._set_worker_limits(60_000, 10_000, 50)
