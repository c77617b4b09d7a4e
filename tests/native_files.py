"""A small writer of native table directories for tests: Plain Int and Float records, Views string
records and, for kind "sym8for", strings of at most 8 bytes as Sym8For records; blocks of 2048
lanes, a validity mask where a block holds None. Kind "globaldict" takes (codes, dictionary): the
dictionary stored as one Views value record before the code records, with 1-byte codes (None
for a null row); a dictionary value may be None, which this system's writers never store."""

import os
import struct

KIND_CODES = {"int": 1, "float": 2, "str": 3, "sym8for": 3, "globaldict": 3}
PLAIN, CONSTANT, SEQUENCE, VIEWS, GLOBAL_DICT, SYM8FOR = 0, 1, 2, 9, 11, 12
DICT_VALUES = 2
HAS_NULLS = 0x02
BLOCK = 2048


def _mask(values):
    mask = bytearray(256)
    for lane, value in enumerate(values):
        if value is not None:
            mask[lane // 8] |= 1 << (lane % 8)
    return bytes(mask)


def _record(kind, encoding, attrs, lanes, payload, inline0=0, inline1=0):
    header = struct.pack("<BBBBIQQQQQQQ", kind, encoding, attrs, 0, 0, lanes, len(payload), inline0, inline1, 0, 0, 0)
    padding = b"\0" * (-len(payload) % 8)
    return header + payload + padding


def _views(values):
    views, area = bytearray(), bytearray()
    for value in values:
        data = (value or "").encode()
        if len(data) <= 12:
            views += struct.pack("<I", len(data)) + data.ljust(12, b"\0")
        else:
            views += struct.pack("<I", len(data)) + data[:4] + struct.pack("<Q", len(area))
            area += data
    return bytes(views + area), len(area)


def block_record(kind, values):
    has_nulls = any(value is None for value in values)
    attrs = HAS_NULLS if has_nulls else 0
    mask = _mask(values) if has_nulls else b""
    if kind == "int":
        payload = b"".join(struct.pack("<q", value or 0) for value in values)
        return _record(1, PLAIN, attrs, len(values), payload + mask)
    if kind == "float":
        payload = b"".join(struct.pack("<d", value or 0.0) for value in values)
        return _record(2, PLAIN, attrs, len(values), payload + mask)
    if kind == "sym8for":
        return _record(3, SYM8FOR, attrs, len(values), _sym8for(values) + mask)
    if kind == "globaldict":
        return _record(3, GLOBAL_DICT, attrs, len(values), bytes(code or 0 for code in values) + mask, 0, 1)
    payload, area = _views(values)
    return _record(3, VIEWS, attrs, len(values), payload + mask, area)


def _sym8for(values):
    """Base word (the smallest valid one), width, then each lane's offset from the base packed
    least significant bit first; a null lane or a block of one string gives offset 0."""
    words = [int.from_bytes(value.encode().ljust(8, b"\0"), "big") if value is not None else None for value in values]
    base = min((word for word in words if word is not None), default=0)
    offsets = [0 if word is None else word - base for word in words]
    width = max(offsets).bit_length()
    packed = sum(offset << (width * lane) for lane, offset in enumerate(offsets))
    return struct.pack("<QB7x", base, width) + packed.to_bytes((width * len(values) + 7) // 8, "little")


def write_table(directory, columns):
    """columns: {name: (kind, values)}; every column has the same number of values."""
    os.makedirs(directory, exist_ok=True)
    rows = len(next(iter(columns.values()))[1]) if columns else 0
    manifest = b"vx3man\0\0" + struct.pack("<HIQ", 2, len(columns), rows)
    for index, (name, (kind, values, *dictionary)) in enumerate(columns.items()):
        file_name = f"c{index:03}.vx3"
        body = bytearray(b"vx3col\0\0" + struct.pack("<H", 2) + b"\0" * 6)
        entries = b""
        if dictionary:
            entries = struct.pack("<IH16xIQQ", 1, DICT_VALUES, 1, len(body), len(dictionary[0]))
            body += block_record("str", dictionary[0])
        blocks = []
        for start in range(0, len(values), BLOCK):
            chunk = values[start:start + BLOCK]
            blocks.append((len(body), len(chunk)))
            body += block_record(kind, chunk)
        with open(os.path.join(directory, file_name), "wb") as out:
            out.write(body)
        encoded_name, encoded_file = name.encode(), file_name.encode()
        manifest += struct.pack("<I", len(encoded_name)) + encoded_name + bytes([KIND_CODES[kind]])
        manifest += struct.pack("<I", len(encoded_file)) + encoded_file + struct.pack("<I", len(blocks))
        manifest += b"".join(struct.pack("<QQ", offset, lanes) for offset, lanes in blocks)
        manifest += entries or struct.pack("<I", 0)
    with open(os.path.join(directory, "manifest.vx3"), "wb") as out:
        out.write(manifest)


def write_record_table(directory, name, kind, records):
    """One column stored as the given records, each (encoding, lanes, payload, inline0, inline1);
    the manifest's row count is the sum of their lanes, whatever the payloads can hold."""
    os.makedirs(directory, exist_ok=True)
    body = bytearray(b"vx3col\0\0" + struct.pack("<H", 2) + b"\0" * 6)
    blocks = []
    for encoding, lanes, payload, inline0, inline1 in records:
        blocks.append((len(body), lanes))
        body += _record(KIND_CODES[kind], encoding, 0, lanes, payload, inline0, inline1)
    with open(os.path.join(directory, "c000.vx3"), "wb") as out:
        out.write(body)
    manifest = b"vx3man\0\0" + struct.pack("<HIQ", 2, 1, sum(lanes for _, lanes in blocks))
    manifest += struct.pack("<I", len(name)) + name.encode() + bytes([KIND_CODES[kind]])
    manifest += struct.pack("<I", 8) + b"c000.vx3" + struct.pack("<I", len(blocks))
    manifest += b"".join(struct.pack("<QQ", offset, lanes) for offset, lanes in blocks) + struct.pack("<I", 0)
    with open(os.path.join(directory, "manifest.vx3"), "wb") as out:
        out.write(manifest)


def read_manifest(directory):
    """Per column: (name, file, [(offset, lanes)], [(tag, [(a, b)])])."""
    with open(os.path.join(directory, "manifest.vx3"), "rb") as source:
        data = source.read()
    at = 10
    count, _rows = struct.unpack_from("<IQ", data, at)
    at += 12

    def text():
        nonlocal at
        (length,) = struct.unpack_from("<I", data, at)
        at += 4 + length
        return data[at - length:at].decode()

    def pairs():
        nonlocal at
        (length,) = struct.unpack_from("<I", data, at)
        at += 4 + 16 * length
        return [struct.unpack_from("<QQ", data, at - 16 * (length - i)) for i in range(length)]

    columns = []
    for _ in range(count):
        name = text()
        at += 1
        file = text()
        blocks = pairs()
        (entry_count,) = struct.unpack_from("<I", data, at)
        at += 4
        entries = []
        for _ in range(entry_count):
            (tag,) = struct.unpack_from("<H", data, at)
            at += 18
            entries.append((tag, pairs()))
        columns.append((name, file, blocks, entries))
    return columns
