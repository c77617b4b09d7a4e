"""Prints the spill partitions of the key tuples in join_spill_test.cc's golden table.

A plain SipHash-1-3 (keys 0, 0) over the join's key byte stream: per value its variant (Int 0,
Float 1, Bool 2, Str 3, Null 4) as an 8-byte little-endian word, then 8 value bytes, one Bool byte,
or the string bytes and 0xFF. The partition is the hash's five lowest bits.
Run: python3 tests/cpp/join_spill_golden.py
"""

import struct

MASK = (1 << 64) - 1


def rotl(x, b):
    return ((x << b) | (x >> (64 - b))) & MASK


def siphash13(data, k0=0, k1=0):
    v0 = k0 ^ 0x736F6D6570736575
    v1 = k1 ^ 0x646F72616E646F6D
    v2 = k0 ^ 0x6C7967656E657261
    v3 = k1 ^ 0x7465646279746573

    def rounds(n):
        nonlocal v0, v1, v2, v3
        for _ in range(n):
            v0 = (v0 + v1) & MASK
            v1 = rotl(v1, 13) ^ v0
            v0 = rotl(v0, 32)
            v2 = (v2 + v3) & MASK
            v3 = rotl(v3, 16) ^ v2
            v0 = (v0 + v3) & MASK
            v3 = rotl(v3, 21) ^ v0
            v2 = (v2 + v1) & MASK
            v1 = rotl(v1, 17) ^ v2
            v2 = rotl(v2, 32)

    whole = len(data) - len(data) % 8
    for i in range(0, whole, 8):
        (m,) = struct.unpack("<Q", data[i : i + 8])
        v3 ^= m
        rounds(1)
        v0 ^= m
    last = (len(data) & 0xFF) << 56
    for i, byte in enumerate(data[whole:]):
        last |= byte << (8 * i)
    v3 ^= last
    rounds(1)
    v0 ^= last
    v2 ^= 0xFF
    rounds(3)
    return v0 ^ v1 ^ v2 ^ v3


def stream(key):
    out = b""
    for value in key:
        if value is None:
            out += struct.pack("<Q", 4)
        elif isinstance(value, bool):
            out += struct.pack("<Q", 2) + bytes([1 if value else 0])
        elif isinstance(value, int):
            out += struct.pack("<Q", 0) + struct.pack("<q", value)
        elif isinstance(value, float):
            out += struct.pack("<Q", 1) + struct.pack("<d", value)
        elif isinstance(value, tuple):  # ("bits", n): a float given by its bit pattern
            out += struct.pack("<Q", 1) + struct.pack("<Q", value[1])
        else:
            out += struct.pack("<Q", 3) + value + b"\xff"
    return out


# The same tuples, in the same order, as the test's table.
KEYS = [
    [1],
    [-1],
    [0.0],
    [-0.0],
    [("bits", 0x7FF8000000000000)],
    [True],
    [False],
    [b""],
    [b"ab"],
    [b"a\xff"],
    [None],
    [1, 1.0],
    [7, b"k", None, 2.5],
    [None, None],
]

if __name__ == "__main__":
    print(", ".join(str(siphash13(stream(key)) & 31) for key in KEYS))
