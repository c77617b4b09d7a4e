"""collect_on of a 10M-row Int and Str result from the project's test worker over loopback, beside a plain loopback
socket copy of as many bytes (the size of the table's column files, which the worker sends as column images) in the
same run. Prints both rates in MB/s and their ratio (the aim: collect_on at least 0.3 x the plain copy).

Needs the test worker (build/tarvik_test_worker, built with the C++ tests). BENCH_REMOTE_ROWS overrides the rows."""

import os
import pathlib
import socket
import statistics
import subprocess
import tempfile
import threading
import time

import tarvik
from tarvik import scan_native
from tarvik._tarvik import DataFrame, Series

ROWS = int(os.environ.get("BENCH_REMOTE_ROWS", 10_000_000))
REPEATS = 5
WORKER = pathlib.Path(tarvik.__file__).resolve().parent.parent.parent / "tarvik_test_worker"


def socket_copy(size):
    """Seconds to send `size` bytes over a loopback TCP connection and receive them whole."""
    listener = socket.create_server(("127.0.0.1", 0))
    chunk = b"\x5a" * (1 << 20)

    def send():
        connection, _ = listener.accept()
        with connection:
            left = size
            while left > 0:
                sent = connection.send(chunk[:min(left, len(chunk))])
                left -= sent

    sender = threading.Thread(target=send)
    sender.start()
    start = time.perf_counter()
    with socket.create_connection(listener.getsockname()) as client:
        buffer = bytearray(1 << 20)
        received = 0
        while received < size:
            got = client.recv_into(buffer)
            if got == 0:
                break
            received += got
    elapsed = time.perf_counter() - start
    sender.join()
    listener.close()
    return elapsed


def main():
    print(f"load: {os.getloadavg()[0]:.2f} {os.getloadavg()[1]:.2f} {os.getloadavg()[2]:.2f}")
    with tempfile.TemporaryDirectory() as root:
        table = os.path.join(root, "t")
        DataFrame([Series.int("i", [n * 7919 % 1_000_003 for n in range(ROWS)]),
                   Series.str("s", [f"name-{n % 50_000}" for n in range(ROWS)])]).write_native(table)
        size = sum(entry.stat().st_size for entry in os.scandir(table))
        worker = subprocess.Popen([str(WORKER)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        address = f"127.0.0.1:{int(worker.stdout.readline())}"
        plan = scan_native(table)
        try:
            remote = statistics.median(_timed(lambda: plan.collect_on(address)) for _ in range(REPEATS))
            local = statistics.median(_timed(lambda: plan.collect()) for _ in range(REPEATS))
        finally:
            worker.stdin.close()
            worker.wait()
        plain = statistics.median(socket_copy(size) for _ in range(REPEATS))
    megabytes = size / 1e6
    print(f"{ROWS} rows, {megabytes:.0f} MB of column images")
    print(f"collect_on {megabytes / remote:.0f} MB/s (local collect {megabytes / local:.0f} MB/s); "
          f"plain loopback copy {megabytes / plain:.0f} MB/s; collect_on / copy {plain / remote:.2f} (aim at least 0.3)")


def _timed(function):
    start = time.perf_counter()
    function()
    return time.perf_counter() - start


if __name__ == "__main__":
    main()
