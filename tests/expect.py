"""Checks shared by the binding tests."""

import collections
import math
import os
import subprocess
import sys
import textwrap

import pytest


def expect_raises(call, error, message=None, note=None):
    """Runs `call` and checks the exact exception class, the message when one is given, and the
    argument note: "while processing '<note>'", or none at all."""
    with pytest.raises(error) as caught:
        call()
    assert type(caught.value) is error
    if message is not None:
        assert str(caught.value) == message
    assert getattr(caught.value, "__notes__", []) == ([f"while processing '{note}'"] if note else [])
    return caught.value


def row_multiset(columns):
    """The rows of a result's columns (a dict of lists) as a multiset, equal to another whatever the
    rows' order: a count of each row, hashed rather than sorted."""
    return collections.Counter(zip(*columns.values()))


def same_values(got, want, close=False):
    """Row by row: None where the model has None, any NaN for a NaN, else the same value; with `close`,
    floats within 1e-12 relative and of the same sign (so -0.0 differs from 0.0)."""
    assert len(got) == len(want)
    # Equal lists pass row by row too (a NaN is never equal, so it takes the long way), but for the
    # sign of a zero, which `close` checks.
    if got == want and not (close and 0 in want):
        return
    for row, (g, w) in enumerate(zip(got, want)):
        if w is None or g is None:
            assert g is w, row
        elif isinstance(w, float) and math.isnan(w):
            assert math.isnan(g), row
        elif close and isinstance(w, float):
            assert g == pytest.approx(w, rel=1e-12, abs=0) and math.copysign(1, g) == math.copysign(1, w), (row, g, w)
        else:
            assert g == w, (row, g, w)


# An address-space limit cannot be set under the address sanitizer, which reserves its shadow memory
# up front; such runs skip the tests that need one.
UNDER_SANITIZER = "libasan" in os.environ.get("LD_PRELOAD", "")


def run_limited(script, limit_bytes=2 << 30, timeout=120):
    """Runs `script` in a child interpreter whose address space is capped at `limit_bytes`, so that
    running out of memory cannot take the test process down. Returns the completed process."""
    prologue = ("import resource\n"
                f"resource.setrlimit(resource.RLIMIT_AS, ({limit_bytes}, {limit_bytes}))\n")
    return subprocess.run([sys.executable, "-c", prologue + textwrap.dedent(script)],
                          capture_output=True, text=True, timeout=timeout)


def varint(value):
    """The unsigned LEB128 bytes of `value`: seven bits a byte, low bits first, the high bit marking
    that more bytes follow (the Parquet footer's and the worker protocol's integers)."""
    out = bytearray()
    while value >= 0x80:
        out.append(value & 0x7F | 0x80)
        value >>= 7
    out.append(value)
    return bytes(out)


def read_varint(data, at):
    """The value of the varint that starts at offset `at` of `data`, and the offset after it."""
    value, shift = 0, 0
    while True:
        byte = data[at]
        at += 1
        value |= (byte & 0x7F) << shift
        shift += 7
        if byte < 0x80:
            return value, at
