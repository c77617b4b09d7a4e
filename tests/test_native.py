"""DataFrame.read_native: native table directories read whole from a local path or an http:// URL
(served by a loopback server the test starts), the object cache's refusals and its private
directory."""

import functools
import http.server
import os
import socket
import stat
import struct
import threading

import pytest

from tarvik._tarvik import ComputeError, DataFrame, Series, scan_native

from expect import UNDER_SANITIZER, expect_raises, run_limited
from native_files import CONSTANT, SEQUENCE, write_record_table, write_table

ROWS = 5000  # three records per column


def sample_columns():
    ints = [None if i % 7 == 3 else i * 3 - 2000 for i in range(ROWS)]
    floats = [i / 4 for i in range(ROWS)]
    strs = [None if i % 11 == 0 else ("short" if i % 2 else f"a longer string number {i}") for i in range(ROWS)]
    return {"i": ("int", ints), "f": ("float", floats), "s": ("str", strs)}


def expected_dict(columns):
    return {name: values for name, (_, values) in columns.items()}


def test_read_native_reads_every_record_and_rereads_alike(tmp_path):
    columns = sample_columns()
    write_table(tmp_path / "t", columns)
    df = DataFrame.read_native(str(tmp_path / "t"))
    assert df.shape == (ROWS, 3)
    assert df.to_dict() == expected_dict(columns)
    assert DataFrame.read_native(str(tmp_path / "t")).to_dict() == expected_dict(columns)
    write_table(tmp_path / "empty", {})
    assert DataFrame.read_native(str(tmp_path / "empty")).shape == (0, 0)


def test_read_native_errors(tmp_path):
    expect_raises(lambda: DataFrame.read_native(str(tmp_path / "missing")), OSError,
                  "io error: No such file or directory (os error 2)")
    (tmp_path / "blank").mkdir()
    (tmp_path / "blank" / "manifest.vx3").write_bytes(b"")
    expect_raises(lambda: DataFrame.read_native(str(tmp_path / "blank")), ComputeError, "format error: empty file")
    (tmp_path / "blank" / "manifest.vx3").write_bytes(b"vx3man\0\0\2\0\xff\xff\xff\xff")
    expect_raises(lambda: DataFrame.read_native(str(tmp_path / "blank")), ComputeError,
                  "format error: manifest truncated")
    write_table(tmp_path / "t", {"a": ("int", [1, 2, 3])})
    (tmp_path / "t" / "c000.vx3").write_bytes(b"vx3col\0\0\3\0" + b"\0" * 6)
    expect_raises(lambda: DataFrame.read_native(str(tmp_path / "t")), ComputeError,
                  "format error: unsupported format version")
    expect_raises(lambda: DataFrame.read_native(3), TypeError, note="path")


# --- http ------------------------------------------------------------------------------------------

@pytest.fixture
def private_tmpdir(tmp_path, monkeypatch):
    """A TMPDIR of the test's own, so the object cache starts empty and is the only thing made."""
    root = tmp_path / "tmp"
    root.mkdir()
    monkeypatch.setenv("TMPDIR", str(root))
    return root


def cache_dir(root):
    return root / f"tarvik-objects-{os.getuid()}"


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


@pytest.fixture
def file_server(tmp_path):
    served = tmp_path / "served"
    served.mkdir()
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), functools.partial(QuietHandler, directory=str(served)))
    server.timeout = 5
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    yield served, server
    server.shutdown()
    server.server_close()
    thread.join(5)


def test_http_read_equals_local_and_is_served_from_the_cache(file_server, private_tmpdir):
    served, server = file_server
    columns = sample_columns()
    write_table(served / "t", columns)
    url = f"http://127.0.0.1:{server.server_address[1]}/t"
    assert DataFrame.read_native(url).to_dict() == expected_dict(columns)
    assert sorted(os.listdir(private_tmpdir)) == [cache_dir(private_tmpdir).name]
    assert stat.S_IMODE(os.lstat(cache_dir(private_tmpdir)).st_mode) == 0o700
    assert len(os.listdir(cache_dir(private_tmpdir))) == 4  # the manifest and three column files
    server.shutdown()
    assert DataFrame.read_native(url).to_dict() == expected_dict(columns)


class ScriptedServer:
    """Answers each request with the canned bytes of its path, then closes the connection."""

    def __init__(self, replies):
        self.replies = replies
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.listener.settimeout(0.2)
        self.port = self.listener.getsockname()[1]
        self.running = True
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        while self.running:
            try:
                connection, _ = self.listener.accept()
            except OSError:
                continue
            with connection:
                connection.settimeout(5)
                request = b""
                while b"\r\n\r\n" not in request:
                    chunk = connection.recv(4096)
                    if not chunk:
                        break
                    request += chunk
                path = request.split(b" ")[1].decode() if b" " in request else ""
                try:
                    connection.sendall(self.replies.get(path, b"HTTP/1.1 404 Not Found\r\n\r\n"))
                except OSError:
                    pass

    def close(self):
        self.running = False
        self.thread.join(5)
        self.listener.close()


@pytest.fixture
def scripted():
    servers = []

    def start(replies):
        servers.append(ScriptedServer(replies))
        return servers[-1]

    yield start
    for server in servers:
        server.close()


BAD_REPLIES = [
    (b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", "object fetch {url}: HTTP/1.1 404 Not Found"),
    (b"HTTP/1.1 404 Not 200 \r\nContent-Length: 3\r\n\r\nabc", "object fetch {url}: HTTP/1.1 404 Not 200 "),
    (b"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc", "failed to fill whole buffer"),
    (b"HTTP/1.1 200 OK\r\n\r\nabc", "object fetch {url}: no content length"),
    (b"HTTP/1.1 200 OK\r\nContent-Length : 3\r\n\r\nabc", "object fetch {url}: no content length"),
    (b"HTTP/1.1 200 OK\r\nX: " + b"a" * 70000 + b"\r\n\r\n", "oversized response header"),
    (b"HTTP/1.1 200 OK\r\nContent-Length: 3\r\ncontent-length: 4\r\n\r\nabcd",
     "object fetch {url}: conflicting content lengths"),
    (b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\nabc",
     "object fetch {url}: transfer encodings are not supported"),
    (b"HTTP/1.1 200 OK\r\nContent-Length: 18446744073709551615\r\n\r\n",
     "object fetch {url}: object of 18446744073709551615 bytes exceeds the cache budget of"),
]


@pytest.mark.parametrize("reply, message", BAD_REPLIES)
def test_http_bad_replies_are_refused_and_leave_no_file(scripted, private_tmpdir, reply, message):
    server = scripted({"/t/manifest.vx3": reply})
    url = f"http://127.0.0.1:{server.port}/t"
    with pytest.raises(OSError) as caught:
        DataFrame.read_native(url)
    assert str(caught.value).startswith("io error: " + message.format(url=url + "/manifest.vx3"))
    assert os.listdir(cache_dir(private_tmpdir)) == []


def test_http_lower_case_length_and_empty_object(scripted, private_tmpdir, tmp_path):
    write_table(tmp_path / "t", {"a": ("int", [1, None, 3])})
    manifest = (tmp_path / "t" / "manifest.vx3").read_bytes()
    column = (tmp_path / "t" / "c000.vx3").read_bytes()
    server = scripted({
        "/t/manifest.vx3": b"HTTP/1.0 200 OK\r\ncontent-length: %d\r\n\r\n" % len(manifest) + manifest,
        "/t/c000.vx3": b"HTTP/1.1 200 OK\r\nCONTENT-LENGTH:  +%d \r\n\r\n" % len(column) + column,
        "/e/manifest.vx3": b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n",
    })
    assert DataFrame.read_native(f"http://127.0.0.1:{server.port}/t").to_dict() == {"a": [1, None, 3]}
    for _ in range(2):  # the empty copy stays cached and keeps failing
        expect_raises(lambda: DataFrame.read_native(f"http://127.0.0.1:{server.port}/e"), ComputeError,
                      "format error: empty file")


@pytest.mark.parametrize("url", [
    "http://127.0.0.1:1/../../etc", "http:///etc", "http://127.0.0.1:1/a\r\nX: y", "http://h/a b",
])
def test_hostile_urls_are_refused_before_anything_is_written(private_tmpdir, url):
    with pytest.raises(OSError) as caught:
        DataFrame.read_native(url)
    assert str(caught.value) == f"io error: bad object url {url}/manifest.vx3"
    assert os.listdir(private_tmpdir) == []


def test_a_cache_directory_that_is_not_utf8_is_refused(tmp_path, monkeypatch):
    root = os.fsencode(tmp_path) + b"/\xff"
    os.mkdir(root)
    monkeypatch.setitem(os.environb, b"TMPDIR", root)
    expect_raises(lambda: DataFrame.read_native("http://127.0.0.1:1/t"), OSError, "io error: bad cache path")
    assert os.listdir(root) == []


def test_a_planted_cache_directory_is_refused(private_tmpdir, tmp_path):
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir(mode=0o700)
    os.symlink(elsewhere, cache_dir(private_tmpdir))
    message = f"io error: object cache directory {cache_dir(private_tmpdir)} is not a private directory of this user"
    expect_raises(lambda: DataFrame.read_native("http://127.0.0.1:1/t"), OSError, message)
    os.unlink(cache_dir(private_tmpdir))
    cache_dir(private_tmpdir).mkdir(mode=0o755)
    os.chmod(cache_dir(private_tmpdir), 0o755)
    expect_raises(lambda: DataFrame.read_native("http://127.0.0.1:1/t"), OSError, message)
    assert os.listdir(elsewhere) == []


def test_concurrent_fetches_of_one_url_leave_one_whole_copy(file_server, private_tmpdir):
    served, server = file_server
    columns = {"a": ("int", list(range(3000))), "s": ("str", [f"value {i}" for i in range(3000)])}
    write_table(served / "t", columns)
    url = f"http://127.0.0.1:{server.server_address[1]}/t"
    results, errors = [], []

    def read():
        try:
            results.append(DataFrame.read_native(url).to_dict())
        except Exception as error:  # noqa: BLE001 - collected and asserted below
            errors.append(error)

    threads = [threading.Thread(target=read) for _ in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(30)
    assert errors == []
    assert results == [expected_dict(columns)] * 4
    cached = sorted(os.listdir(cache_dir(private_tmpdir)))
    assert len(cached) == 3 and not any(".fetch-" in name for name in cached)
    sizes = sorted(os.path.getsize(cache_dir(private_tmpdir) / name) for name in cached)
    assert sizes == sorted(os.path.getsize(served / "t" / name) for name in ("manifest.vx3", "c000.vx3", "c001.vx3"))


def _dataset_manifest(columns, segments, key_column=0):
    """The bytes of a "dataset.vx3": (name, kind code, shared flag) columns, (dir, min, max) segments."""
    out = b"vx3set\0\0" + struct.pack("<HII", 1, key_column, len(columns))
    for name, kind, shared in columns:
        out += struct.pack("<I", len(name)) + name.encode() + bytes([kind, shared])
    out += struct.pack("<I", len(segments))
    for directory, low, high in segments:
        out += struct.pack("<I", len(directory)) + directory.encode() + struct.pack("<Qqq", 0, low, high)
    return out


def test_scan_native_reads_tables_and_datasets(tmp_path):
    write_table(str(tmp_path / "t"), sample_columns())
    stored = DataFrame.read_native(str(tmp_path / "t"))
    assert scan_native(str(tmp_path / "t")).collect().to_dict() == stored.to_dict()
    # A limit straight over the scan reads only the blocks it needs.
    head = scan_native(str(tmp_path / "t")).head(2050).collect().to_dict()
    assert head == {name: values[:2050] for name, values in stored.to_dict().items()}

    dataset = tmp_path / "set"
    dataset.mkdir()
    DataFrame([Series.int("k", list(range(10)))]).write_native(str(dataset / "s0"))
    DataFrame([Series.int("k", list(range(10, 21)))]).write_native(str(dataset / "s1"))
    (dataset / "dataset.vx3").write_bytes(_dataset_manifest([("k", 1, 0)], [("s0", 0, 9), ("s1", 10, 20)]))
    assert scan_native(str(dataset)).collect().to_dict() == {"k": list(range(21))}

    (dataset / "dataset.vx3").write_bytes(_dataset_manifest([("k", 1, 0)], [("../t", 0, 9)]))
    with pytest.raises(ComputeError, match="segment dir escapes the dataset directory"):
        scan_native(str(dataset)).collect()

    # A segment that lost a column of the dataset, or holds it with another kind, names it.
    DataFrame([Series.int("j", [1])]).write_native(str(dataset / "s2"))
    DataFrame([Series.string("k", ["a"])]).write_native(str(dataset / "s3"))
    for segment, message in [("s2", "column k is gone from the table"),
                             ("s3", "column k changed kind since the plan was built")]:
        (dataset / "dataset.vx3").write_bytes(_dataset_manifest([("k", 1, 0)], [("s0", 0, 9), (segment, 10, 20)]))
        with pytest.raises(ComputeError, match="format error: " + message):
            scan_native(str(dataset)).collect()


@pytest.mark.skipif(UNDER_SANITIZER, reason="needs an address-space limit")
def test_a_long_constant_or_sequence_record_is_charged_before_its_rows_are_made(tmp_path):
    # One record of payload 0 may claim 9e11 lanes; reading the table costs nothing, but making its
    # rows, or the morsels of a scan over them, must fail within the budget rather than ask the
    # allocator for terabytes.
    rows = 901_585_547_844
    tables = {"constant": ("int", (CONSTANT, rows, b"", 7, 0)), "sequence": ("int", (SEQUENCE, rows, b"", 5, 2)),
              "float": ("float", (CONSTANT, rows, b"", 0, 0))}
    for name, (kind, record) in tables.items():
        write_record_table(tmp_path / name, "a", kind, [record])
    result = run_limited(f"""
        from tarvik import DataFrame, col, scan_native
        for name in {list(tables)!r}:
            path = {str(tmp_path)!r} + "/" + name
            frame = DataFrame.read_native(path)
            assert frame.shape == ({rows}, 1), frame.shape
            makers = {{"to_dict": frame.to_dict, "to_list": frame.column("a").to_list, "head": frame.head,
                      "arrow": frame.__arrow_c_stream__, "filter": scan_native(path).filter(col("a") > 3).collect,
                      "write_csv": lambda: frame.write_csv(path + ".csv")}}
            for what, make in makers.items():
                try:
                    make()
                except MemoryError as error:
                    print(name, what, error)
        """, limit_bytes=4 << 30)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [
        f"{name} {what} memory budget exhausted" for name in tables for what in ("to_dict", "to_list", "head", "arrow", "filter", "write_csv")]
