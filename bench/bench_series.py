"""Conversion of a 10-million-element Python list into a Series and back, against the time Python
itself takes to build such a list. Prints rows per second and the ratio to the list build."""

import math
import time

from tarvik import _tarvik

ROWS = 10_000_000
REPEATS = 3


def best(function):
    """The fastest of a few runs, in seconds, and the last result."""
    fastest, result = math.inf, None
    for _ in range(REPEATS):
        start = time.perf_counter()
        result = function()
        fastest = min(fastest, time.perf_counter() - start)
    return fastest, result


def report(label, seconds, reference):
    print(f"  {label:<28} {seconds * 1e3:8.1f} ms  {ROWS / seconds / 1e6:7.1f} M rows/s  "
          f"{seconds / reference:5.2f}x the list build")


def main():
    cases = [
        ("int", lambda: [i * 7 - 3 for i in range(ROWS)]),
        ("int with nulls", lambda: [None if i % 10 == 0 else i for i in range(ROWS)]),
        ("float", lambda: [i * 0.5 for i in range(ROWS)]),
        ("bool", lambda: [i % 3 == 0 for i in range(ROWS)]),
        ("string", lambda: [("abcdefgh", "x", "a longer text of words")[i % 3] for i in range(ROWS)]),
    ]
    print(f"Series conversion of {ROWS:,} elements (best of {REPEATS})")
    for kind, build_list in cases:
        build_seconds, values = best(build_list)
        constructor = getattr(_tarvik.Series, kind.split()[0])
        convert_seconds, series = best(lambda: constructor("v", values))
        print(f"{kind}: Python builds the list in {build_seconds * 1e3:.1f} ms")
        report("list -> Series", convert_seconds, build_seconds)
        try:
            back_seconds, back = best(series.to_list)
        except Exception as error:  # a kind whose reader is not part of this build
            print(f"  {'Series.to_list':<28} not available: {error}")
            continue
        assert back == values
        report("Series.to_list", back_seconds, build_seconds)


if __name__ == "__main__":
    main()
