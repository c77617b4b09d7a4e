"""DataFrame.write_native and append_native: random tables of every kind round-trip through
DataFrame.read_native, appends add rows in order, and the destination is replaced only when it is a
native table."""

import os
import random

import pyarrow as pa
import pytest

from tarvik._tarvik import ComputeError, DataFrame, Series, from_arrow, scan_native

from expect import expect_raises
from native_files import SYM8FOR, read_manifest, write_table
from test_arrow import PA_TYPES, comparable, random_columns

def random_frame(rng, rows):
    """Every kind with nulls, plus a constant and a sequence column the builders keep whole."""
    columns = random_columns(rng, rows)
    frame = from_arrow(pa.table({name: pa.array(values, PA_TYPES[name]) for name, values in columns.items()}))
    extra = DataFrame([Series.int("constant", [7] * rows), Series.int("sequence", list(range(5, 5 + 3 * rows, 3)))])
    return DataFrame([frame.column(name) for name in frame.columns] + [extra.column("constant"), extra.column("sequence")])


def round_trip(frame, path):
    frame.write_native(str(path))
    back = DataFrame.read_native(str(path))
    assert back.columns == frame.columns
    assert comparable(back.to_dict()) == comparable(frame.to_dict())
    return back


@pytest.mark.parametrize("rows", [0, 1, 2049, 5000])
def test_random_tables_round_trip(tmp_path, rows):
    rng = random.Random(rows)
    round_trip(random_frame(rng, rows), tmp_path / "t")
    assert sorted(os.listdir(tmp_path)) == ["t"]


def test_no_columns(tmp_path):
    # (A table of 1,001 columns is written by the C++ tests: a synced file per column takes seconds.)
    round_trip(DataFrame([]), tmp_path / "empty")
    assert os.listdir(tmp_path / "empty") == ["manifest.vx3"]


def test_rewrite_replaces_a_table_and_leaves_nothing_behind(tmp_path):
    path = tmp_path / "t"
    round_trip(DataFrame([Series.int("a", [1, 2, 3])]), path)
    round_trip(DataFrame([Series.string("b", ["x", None])]), str(path) + "//")
    assert sorted(os.listdir(tmp_path)) == ["t"]


def test_destination_checks(tmp_path):
    frame = DataFrame([Series.int("a", [1])])
    keep = tmp_path / "keep"
    keep.mkdir()
    (keep / "keep.txt").write_text("mine")
    for call in (frame.write_native, frame.append_native):
        with pytest.raises(OSError):
            call(str(keep))
    assert os.listdir(keep) == ["keep.txt"] and (keep / "keep.txt").read_text() == "mine"
    assert not os.path.exists(str(keep) + ".tmp")
    # A plain file, or a table directory holding anything of someone else's, is no table either.
    (tmp_path / "file").write_text("x")
    with pytest.raises(OSError):
        frame.write_native(str(tmp_path / "file"))
    frame.write_native(str(tmp_path / "t"))
    (tmp_path / "t" / "notes.txt").write_text("n")
    with pytest.raises(OSError):
        frame.write_native(str(tmp_path / "t"))
    assert (tmp_path / "t" / "notes.txt").exists()
    for bad in ("", ".", "..", "/", str(tmp_path / "x") + "/..", "http://127.0.0.1:1/t", str(tmp_path / "a\0b")):
        with pytest.raises(OSError):
            frame.write_native(bad)
        with pytest.raises(OSError):
            frame.append_native(bad)
    expect_raises(lambda: frame.write_native(3), TypeError, note="path")


def test_stale_tmp_fails_and_old_is_never_removed(tmp_path):
    frame = DataFrame([Series.int("a", [1, 2])])
    path = tmp_path / "t"
    (tmp_path / "t.tmp").mkdir()
    expect_raises(lambda: frame.write_native(str(path)), OSError, "io error: File exists (os error 17)")
    assert not path.exists() and os.listdir(tmp_path / "t.tmp") == []
    os.rmdir(tmp_path / "t.tmp")
    (tmp_path / "t.old").mkdir()
    (tmp_path / "t.old" / "precious").write_text("p")
    frame.write_native(str(path))
    round_trip(DataFrame([Series.int("a", [3])]), path)
    assert (tmp_path / "t.old" / "precious").read_text() == "p"
    assert sorted(os.listdir(tmp_path)) == ["t", "t.old"]


def test_appends_add_rows_in_order(tmp_path):
    rng = random.Random(7)
    path = tmp_path / "t"
    first = random_frame(rng, 100)
    first.write_native(str(path))
    expected = comparable(first.to_dict())
    for rows in (3000, 0, 1, 2048):
        more = random_frame(rng, rows)
        more.append_native(str(path) + "/")
        for name, values in comparable(more.to_dict()).items():
            expected[name] += values
        assert comparable(DataFrame.read_native(str(path)).to_dict()) == expected
    assert set(os.listdir(path)) <= {f"c{i:03}.vx3" for i in range(9)} | {"manifest.vx3", "manifest.vx3.tmp"}


def test_append_refuses_another_schema(tmp_path):
    path = str(tmp_path / "t")
    DataFrame([Series.int("a", [1]), Series.string("b", ["x"])]).write_native(path)
    for other in ([Series.string("b", ["y"]), Series.int("a", [2])],
                  [Series.int("a", [2])],
                  [Series.float("a", [2.0]), Series.string("b", ["y"])],
                  [Series.int("a", []), Series.int("b", [])]):
        expect_raises(lambda: DataFrame(other).append_native(path), ComputeError, "shape mismatch")
    assert DataFrame.read_native(path).to_dict() == {"a": [1], "b": ["x"]}
    expect_raises(lambda: DataFrame([Series.int("a", [1])]).append_native(str(tmp_path / "missing")), OSError,
                  "io error: No such file or directory (os error 2)")


DICT_VALUES, DICT_FSST = 2, 3


def dictionary_tags(path):
    return {name: [tag for tag, _ in entries if tag in (DICT_VALUES, DICT_FSST)]
            for name, _, _, entries in read_manifest(path)}


def test_repeating_strings_are_stored_with_one_dictionary(tmp_path):
    rng = random.Random(3)
    rows = 10_000
    long_values = [f"https://example.org/catalogue/section-{n}/item" for n in range(40)]
    columns = {
        "few": [rng.choice(["red", "green", "blue"]) if rng.random() > 0.1 else None for _ in range(rows)],
        "long": [rng.choice(long_values) for _ in range(rows)],
        "many": [f"value-{rng.randrange(3000)}" for _ in range(rows)],
        "distinct": [f"row-{n:06}" for n in range(rows)],
        "nulls": [None] * rows,
    }
    frame = DataFrame([Series.string(name, values) for name, values in columns.items()])
    round_trip(frame, tmp_path / "t")
    tags = dictionary_tags(tmp_path / "t")
    for name in ("few", "long", "many"):
        assert len(tags[name]) == 1, name
    assert tags["nulls"] == []
    # A few bytes a row at most, whatever the strings' lengths.
    for name in ("few", "long"):
        one = DataFrame([Series.string(name, columns[name])])
        round_trip(one, tmp_path / name)
        size = sum(os.path.getsize(tmp_path / name / f) for f in os.listdir(tmp_path / name) if f != "manifest.vx3")
        assert size < 2 * rows, name


def test_append_growing_a_dictionary_past_256_keeps_the_old_records(tmp_path):
    path = tmp_path / "t"
    first = [f"s{n}" for n in range(256)] * 8  # one full block of 1-byte codes
    DataFrame([Series.string("s", first)]).write_native(str(path))
    (_, file, blocks, _), = read_manifest(path)
    assert len(dictionary_tags(path)["s"]) == 1
    with open(path / file, "rb") as source:
        before = source.read()
    assert before[blocks[-1][0] + 32] == 1
    more = ["s3", "new", None, "s255"]
    DataFrame([Series.string("s", more)]).append_native(str(path))
    (_, _, grown, _), = read_manifest(path)
    with open(path / file, "rb") as source:
        after = source.read()
    assert grown[:len(blocks)] == blocks
    for offset, lanes in blocks:
        record = slice(offset, offset + 64 + lanes)
        assert after[record] == before[record]
    assert after[grown[-1][0] + 32] == 2
    assert DataFrame.read_native(str(path)).to_dict() == {"s": first + more}


def test_sym8for_leaves_are_rewritten_with_one_dictionary(tmp_path):
    """A table read back holds its short strings as Sym8For leaves (packed and of one repeated
    string); writing it again keeps every row and takes the dictionary form when that is smaller."""
    rng = random.Random(96)

    def word():
        return "".join(rng.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(6, 8)))

    vocabulary = [word() for _ in range(600)]
    repeated = [rng.choice(vocabulary) if rng.random() > 0.1 else None for _ in range(4 * 2048)]
    repeated += [None if lane % 3 == 0 else "sameword" for lane in range(2048)]  # width 0 with nulls
    repeated += [""] * 700  # width 0, the empty string
    distinct = sorted({word() for _ in range(len(repeated))})[:len(repeated)]
    distinct += [None] * (len(repeated) - len(distinct))
    source = tmp_path / "source"
    write_table(source, {"repeated": ("sym8for", repeated), "distinct": ("sym8for", distinct)})
    frame = DataFrame.read_native(str(source))
    assert frame.to_dict() == {"repeated": repeated, "distinct": distinct}

    back = round_trip(frame, tmp_path / "t")
    assert back.to_dict() == {"repeated": repeated, "distinct": distinct}
    tags = dictionary_tags(tmp_path / "t")
    assert len(tags["repeated"]) == 1
    assert tags["distinct"] == []


SKETCH = 1
MASK64 = (1 << 64) - 1


def model_bytes_hash(data):
    """The stored sketches' string hash: multiply-xorshift over little-endian words, a tail word."""
    k = 0x9e3779b97f4a7c15
    h = (len(data) * k & MASK64) ^ 0x243f6a8885a308d3
    whole = len(data) // 8 * 8
    for at in range(0, whole, 8):
        h = (h ^ int.from_bytes(data[at:at + 8], "little")) * k & MASK64
        h ^= h >> 29
    if len(data) > whole:
        h = (h ^ int.from_bytes(data[whole:], "little")) * k & MASK64
    h ^= h >> 33
    h = h * 0xff51afd7ed558ccd & MASK64
    return h ^ (h >> 29)


def model_sketch(values):
    registers = bytearray(4096)
    for value in values:
        if value is not None:
            h = model_bytes_hash(value.encode())
            rank = 65 - ((h << 12 | 1) & MASK64).bit_length()
            registers[h >> 52] = max(registers[h >> 52], rank)
    return bytes([1, 12]) + bytes(registers)


def stored_column(path):
    """The one column's record encodings, entry tags and sketch blob."""
    (_, file, blocks, entries), = read_manifest(path)
    with open(os.path.join(path, file), "rb") as source:
        data = source.read()
    (offset, length), = [pairs[0] for tag, pairs in entries if tag == SKETCH]
    return [data[start + 1] for start, _ in blocks], [tag for tag, _ in entries], data[offset:offset + length]


def test_short_strings_give_one_sketch_in_every_form(tmp_path):
    """Short strings are hashed from their words in the builders' form and in the packed form a
    table stores and reads back, and from their bytes in the dictionary form: each table's sketch is
    the same, and it is the one the stored format defines."""
    rng = random.Random(107)
    vocabulary = {"", "a", "abcdefgh", "zzzzzzz"} | {
        "".join(rng.choice("abcdefghijklmnop") for _ in range(rng.randint(1, 8))) for _ in range(4000)}
    values = [value if rng.random() > 0.1 else None for value in sorted(vocabulary)]
    rng.shuffle(values)
    expected = model_sketch(values)

    DataFrame([Series.string("s", values)]).write_native(str(tmp_path / "built"))
    encodings, tags, sketch = stored_column(tmp_path / "built")
    assert set(encodings) == {SYM8FOR} and DICT_VALUES not in tags and DICT_FSST not in tags
    assert sketch == expected
    packed = DataFrame.read_native(str(tmp_path / "built"))
    packed.write_native(str(tmp_path / "rewritten"))
    scan_native(str(tmp_path / "built")).collect_to_native(str(tmp_path / "streamed"))
    # Every value four times over is stored with a dictionary; rewriting that table hashes its
    # strings through the dictionary.
    DataFrame([Series.string("s", values * 4)]).write_native(str(tmp_path / "repeated"))
    assert len(dictionary_tags(tmp_path / "repeated")["s"]) == 1
    DataFrame.read_native(str(tmp_path / "repeated")).write_native(str(tmp_path / "from_dictionary"))
    for name in ("rewritten", "streamed", "repeated", "from_dictionary"):
        assert stored_column(tmp_path / name)[2] == expected, name
    assert DataFrame.read_native(str(tmp_path / "rewritten")).to_dict() == {"s": values}


def test_a_table_grown_by_appends_is_rewritten_from_its_packed_strings_with_one_dictionary(tmp_path):
    """Each append of distinct short strings is stored packed (offsets from a base word); the table
    repeats them across appends, so writing what it reads back takes the dictionary form, built from
    the packed leaves, and keeps every row."""
    rng = random.Random(96)
    vocabulary = sorted({"".join(rng.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(5, 8)))
                         for _ in range(2500)})[:2048]
    rows = []
    for batch in range(4):
        values = [value if rng.random() > 0.05 else None for value in vocabulary]
        rng.shuffle(values)
        rows += values
        frame = DataFrame([Series.string("s", values)])
        if batch == 0:
            frame.write_native(str(tmp_path / "t"))
        else:
            frame.append_native(str(tmp_path / "t"))
    encodings, _, _ = stored_column(tmp_path / "t")
    assert set(encodings) == {SYM8FOR} and dictionary_tags(tmp_path / "t")["s"] == []
    back = round_trip(DataFrame.read_native(str(tmp_path / "t")), tmp_path / "rewritten")
    assert back.to_dict() == {"s": rows}
    assert len(dictionary_tags(tmp_path / "rewritten")["s"]) == 1


def table_files(path):
    return {name: (path / name).read_bytes() for name in sorted(os.listdir(path))}


def test_files_do_not_depend_on_the_worker_count(tmp_path):
    """Columns long enough to be cut into runs on several workers (dictionary and code passes,
    sketches, block encodings) give the bytes one worker writes: built in memory, and read from a
    Parquet file in short blocks; then appended to."""
    import pyarrow.parquet as pq
    from tarvik import effective_workers, set_workers

    rng = random.Random(122)
    rows = 5 * 65_536 + 777
    built = DataFrame([
        Series.string("few", [None if i % 17 == 0 else f"k{i % 50}" for i in range(rows)]),
        Series.string("many", [f"value-{rng.randrange(150_000)}-long-enough" for _ in range(rows)]),
        Series.string("short", [None if i % 5 == 0 else f"s{rng.randrange(3000)}" for i in range(rows)]),
        Series.int("ids", list(range(rows))),
        Series.int("groups", [None if i % 11 == 0 else rng.randrange(1000) for i in range(rows)]),
        Series.float("f", [rng.random() for _ in range(rows)]),
    ])
    pq.write_table(pa.table(built.to_dict()), str(tmp_path / "g.parquet"), row_group_size=100_000)
    frames = {"built": built, "parquet": DataFrame.read_parquet(str(tmp_path / "g.parquet"))}
    before = effective_workers()
    try:
        written = {}
        for workers in (1, 8):
            set_workers(workers)
            for name, frame in frames.items():
                path = tmp_path / f"{name}{workers}"
                frame.write_native(str(path))
                frame.append_native(str(path))
                written[name, workers] = table_files(path)
        for name in frames:
            assert written[name, 1] == written[name, 8], name
        assert DataFrame.read_native(str(tmp_path / "built8")).to_dict()["many"] == 2 * built.to_dict()["many"]
    finally:
        set_workers(before)
