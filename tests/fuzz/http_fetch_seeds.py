"""Writes the seed inputs of the HTTP fetch fuzz target into the directory given: whole answers
(mode 0) of the shapes a server sends, and tables written by this system packed as in the
stored-table target (mode 1), served file by file."""

import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import native_dir_seeds  # noqa: E402

ANSWERS = {
    "plain": b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello",
    "lower-case": b"HTTP/1.1 200 OK\r\ncontent-length: 0\r\nX-Other: y\r\n\r\n",
    "missing": b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n",
    "chunked": b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
    "short": b"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc",
}


def main(directory):
    out = pathlib.Path(directory)
    out.mkdir(parents=True, exist_ok=True)
    for name, answer in ANSWERS.items():
        (out / name).write_bytes(b"\x00" + answer)
    native_dir_seeds.write_seeds(out, (1,))


if __name__ == "__main__":
    main(sys.argv[1])
