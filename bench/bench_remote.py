"""collect_on of a 10M-row Int and Str result over loopback, beside a plain loopback socket copy of the same bytes
in the same run. The result frames are recorded once from the project's test worker and then replayed by a server
that only sends them, so the figure is the client's: receiving the frames, mapping and validating the column images
and building the table. Prints both rates in MB/s and their ratio (the aim: collect_on at least 0.3 x the plain
copy), and for reference the time of a collect_on against the test worker itself, which also runs the query and
encodes the images.

Needs the test worker (build/tarvik_test_worker, built with the C++ tests). BENCH_REMOTE_ROWS overrides the rows."""

import os
import pathlib
import socket
import statistics
import struct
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
HANDSHAKE = b"VX3W\x02\x050.1.0"


def receive_exact(connection, count):
    data = bytearray()
    while len(data) < count:
        chunk = connection.recv(min(count - len(data), 1 << 20))
        if not chunk:
            raise EOFError
        data += chunk
    return bytes(data)


def frame(body):
    return struct.pack("<I", len(body)) + body


def record_reply(port, plan_bytes):
    """The frames the worker sends for one request, up to and including the done frame."""
    with socket.create_connection(("127.0.0.1", port)) as connection:
        connection.sendall(frame(HANDSHAKE))
        receive_exact(connection, struct.unpack("<I", receive_exact(connection, 4))[0])
        connection.sendall(frame(b"\x00" + plan_bytes))
        reply = bytearray()
        while True:
            length = receive_exact(connection, 4)
            body = receive_exact(connection, struct.unpack("<I", length)[0])
            reply += length + body
            if body[:1] == b"\x03":
                return bytes(reply)


def replaying_server(reply, connections):
    """Serves `connections` connections, each: the handshake, one request, then the recorded reply."""
    listener = socket.create_server(("127.0.0.1", 0))

    def serve():
        with listener:
            for _ in range(connections):
                connection, _ = listener.accept()
                with connection:
                    receive_exact(connection, struct.unpack("<I", receive_exact(connection, 4))[0])
                    connection.sendall(frame(HANDSHAKE))
                    receive_exact(connection, struct.unpack("<I", receive_exact(connection, 4))[0])
                    connection.sendall(reply)
                    connection.recv(1)

    threading.Thread(target=serve, daemon=True).start()
    return f"127.0.0.1:{listener.getsockname()[1]}"


def socket_copy(size):
    """Seconds to send `size` bytes over a loopback TCP connection and receive them whole."""
    listener = socket.create_server(("127.0.0.1", 0))
    chunk = b"\x5a" * (1 << 20)

    def send():
        connection, _ = listener.accept()
        with connection:
            left = size
            while left > 0:
                left -= connection.send(chunk[:min(left, len(chunk))])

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


def timed(function):
    start = time.perf_counter()
    function()
    return time.perf_counter() - start


def main():
    print(f"load: {os.getloadavg()[0]:.2f} {os.getloadavg()[1]:.2f} {os.getloadavg()[2]:.2f}")
    with tempfile.TemporaryDirectory() as root:
        table = os.path.join(root, "t")
        DataFrame([Series.int("i", [n * 7919 % 1_000_003 for n in range(ROWS)]),
                   Series.string("s", [f"name-{n % 50_000}" for n in range(ROWS)])]).write_native(table)
        plan = scan_native(table)
        worker = subprocess.Popen([str(WORKER)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        port = int(worker.stdout.readline())
        try:
            reply = record_reply(port, plan.serialize())
            with_worker = statistics.median(timed(lambda: plan.collect_on(f"127.0.0.1:{port}")) for _ in range(REPEATS))
        finally:
            worker.stdin.close()
            worker.wait()
        address = replaying_server(reply, REPEATS)
        remote = statistics.median(timed(lambda: plan.collect_on(address)) for _ in range(REPEATS))
        plain = statistics.median(socket_copy(len(reply)) for _ in range(REPEATS))
    megabytes = len(reply) / 1e6
    print(f"{ROWS} rows, {megabytes:.0f} MB of result frames")
    print(f"collect_on {megabytes / remote:.0f} MB/s; plain loopback copy {megabytes / plain:.0f} MB/s; "
          f"collect_on / copy {plain / remote:.2f} (aim at least 0.3)")
    print(f"with the test worker running the query and encoding the images: {with_worker:.2f} s")


if __name__ == "__main__":
    main()
