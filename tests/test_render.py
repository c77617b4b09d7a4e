"""The printed grid of a DataFrame: golden renderings at fixed terminal sizes, the texts of every
kind, elision of long and wide frames, display widths and escapes."""

import datetime as dt
import math
import os
import shutil

import pytest

from tarvik._tarvik import DataFrame, Series

from expect import UNDER_SANITIZER, run_limited


@pytest.fixture
def terminal(monkeypatch):
    """Sets the terminal size the binding asks shutil for."""
    def set_size(columns, lines):
        monkeypatch.setattr(shutil, "get_terminal_size", lambda fallback: os.terminal_size((columns, lines)))
    return set_size


def grid(*lines):
    return "\n".join(lines)


def body_cells(df):
    """The cell texts of a one-column frame's row lines, stripped of padding."""
    lines = str(df).split("\n")
    return [line.strip("│ ") for line in lines[4:-3]]


def test_null_and_accented_rows_grow_to_fit_the_footer(terminal):
    terminal(100, 24)
    df = DataFrame([Series.int("a", [1, 22, None]), Series.string("b", ["x", "hello", "é"])])
    expected = grid(
        "┌──────────┬─────────┐",
        "│ a        │ b       │",
        "│ int      │ str     │",
        "╞══════════╪═════════╡",
        "│        1 │ x       │",
        "│       22 │ hello   │",
        "│     null │ é       │",
        "├──────────┴─────────┤",
        "│ 3 rows × 2 columns │",
        "└────────────────────┘",
    )
    assert str(df) == expected
    assert repr(df) == expected


def test_hidden_columns_and_rows_leave_gaps(terminal):
    terminal(30, 12)
    df = DataFrame([Series.int(f"c{k}", [100 * k + r for r in range(20)]) for k in range(6)])
    assert str(df) == grid(
        "┌─────┬─────┬───┬─────┬─────┐",
        "│ c0  │ c1  │ … │ c4  │ c5  │",
        "│ int │ int │   │ int │ int │",
        "╞═════╪═════╪═══╪═════╪═════╡",
        "│   0 │ 100 │ … │ 400 │ 500 │",
        "│   1 │ 101 │ … │ 401 │ 501 │",
        "│   ⋮ │   ⋮ │ … │   ⋮ │   ⋮ │",
        "│  18 │ 118 │ … │ 418 │ 518 │",
        "│  19 │ 119 │ … │ 419 │ 519 │",
        "├─────┴─────┴───┴─────┴─────┤",
        "│ 20 rows × 6 columns       │",
        "└───────────────────────────┘",
    )


def test_every_kind_with_nulls(terminal):
    terminal(100, 24)
    df = DataFrame([
        Series.bool("b", [True, None]),
        Series.int("i", [-2**63, 7]),
        Series.float("f", [None, 0.1]),
        Series.string("s", ["x", None]),
        Series.date("d", [dt.date(2024, 2, 29), None]),
        Series.timestamp("ts", [dt.datetime(2024, 1, 2, 3, 4, 5, 6000), None]),
        Series.time("t", [None, 3_723_500_000_000]),
    ])
    assert str(df) == grid(
        "┌──────┬──────────────────────┬───────┬──────┬────────────┬─────────────────────────┬────────────┐",
        "│ b    │ i                    │ f     │ s    │ d          │ ts                      │ t          │",
        "│ bool │ int                  │ float │ str  │ date       │ timestamp               │ time       │",
        "╞══════╪══════════════════════╪═══════╪══════╪════════════╪═════════════════════════╪════════════╡",
        "│ true │ -9223372036854775808 │  null │ x    │ 2024-02-29 │ 2024-01-02T03:04:05.006 │ null       │",
        "│ null │                    7 │   0.1 │ null │ null       │ null                    │ 01:02:03.5 │",
        "├──────┴──────────────────────┴───────┴──────┴────────────┴─────────────────────────┴────────────┤",
        "│ 2 rows × 7 columns                                                                             │",
        "└────────────────────────────────────────────────────────────────────────────────────────────────┘",
    )


def wide_frame():
    return DataFrame([Series.string("name", ["日本語", "e\u0301te", "x" * 50]), Series.int("n", [1, 22, 333])])


def test_wide_values_are_cut_at_forty_columns(terminal):
    terminal(100, 24)
    assert str(wide_frame()) == grid(
        "┌──────────────────────────────────────────┬─────┐",
        "│ name                                     │ n   │",
        "│ str                                      │ int │",
        "╞══════════════════════════════════════════╪═════╡",
        "│ 日本語                                   │   1 │",
        "│ e\u0301te                                      │  22 │",
        "│ " + "x" * 39 + "… │ 333 │",
        "├──────────────────────────────────────────┴─────┤",
        "│ 3 rows × 2 columns                             │",
        "└────────────────────────────────────────────────┘",
    )


def test_narrow_terminals_shrink_columns_without_splitting_wide_characters(terminal):
    terminal(20, 24)
    assert str(wide_frame()) == grid(
        "┌────────────┬─────┐",
        "│ name       │ n   │",
        "│ str        │ int │",
        "╞════════════╪═════╡",
        "│ 日本語     │   1 │",
        "│ e\u0301te        │  22 │",
        "│ xxxxxxxxx… │ 333 │",
        "├────────────┴─────┤",
        "│ 3 rows × 2 colu… │",
        "└──────────────────┘",
    )
    # At width 4 the cut keeps 日 (two columns) and cannot fit 本: the free column becomes a space.
    terminal(14, 24)
    assert str(wide_frame()) == grid(
        "┌──────┬─────┐",
        "│ name │ n   │",
        "│ str  │ int │",
        "╞══════╪═════╡",
        "│ 日…  │   1 │",
        "│ e\u0301te  │  22 │",
        "│ xxx… │ 333 │",
        "├──────┴─────┤",
        "│ 3 rows × … │",
        "└────────────┘",
    )
    # Of two equally wide columns that may shrink, the rightmost gives up the column.
    terminal(26, 24)
    assert str(DataFrame([Series.string("p", ["abcdefghij"]), Series.string("q", ["klmnopqrst"])])) == grid(
        "┌────────────┬───────────┐",
        "│ p          │ q         │",
        "│ str        │ str       │",
        "╞════════════╪═══════════╡",
        "│ abcdefghij │ klmnopqr… │",
        "├────────────┴───────────┤",
        "│ 1 row × 2 columns      │",
        "└────────────────────────┘",
    )
    # A terminal of no width shows the first column alone, at width 1.
    terminal(0, 24)
    assert str(wide_frame()) == grid("┌───┐", "│ … │", "│ … │", "╞═══╡", "│ … │", "│ … │", "│ … │", "├───┤", "│ … │",
                                     "└───┘")


@pytest.mark.parametrize("rows, lines, shown", [
    (17, 24, list(range(17))),
    (18, 24, list(range(8)) + [None] + list(range(10, 18))),
    (18, 10, [0, None, 17]),
    # An odd number of rows around the gap: the extra one goes before it.
    (18, 11, [0, 1, None, 17]),
    (5, 3, [0, None, 4]),
])
def test_long_frames_elide_middle_rows(terminal, rows, lines, shown):
    terminal(100, lines)
    df = DataFrame([Series.int("a", list(range(rows)))])
    shape = f"{rows} rows × 1 column"
    # The one column grows until the footer fits.
    width = len(shape)
    expected = grid(
        "┌" + "─" * (width + 2) + "┐",
        "│ " + "a".ljust(width) + " │",
        "│ " + "int".ljust(width) + " │",
        "╞" + "═" * (width + 2) + "╡",
        *["│ " + ("⋮" if row is None else str(row)).rjust(width) + " │" for row in shown],
        "├" + "─" * (width + 2) + "┤",
        "│ " + shape + " │",
        "└" + "─" * (width + 2) + "┘",
    )
    assert str(df) == expected


@pytest.mark.skipif(UNDER_SANITIZER, reason="needs an address-space limit")
def test_printing_a_column_of_2_to_the_37_rows_gathers_only_the_rows_shown():
    result = run_limited("""
        import os, shutil
        shutil.get_terminal_size = lambda fallback: os.terminal_size((100, 10))
        from tarvik import _tarvik
        print(_tarvik.DataFrame([_tarvik._sequence_series("a", 1 << 37)]))
    """, timeout=60)
    assert result.returncode == 0, result.stderr[-2000:]
    assert [line.strip("│ ") for line in result.stdout.split("\n")[4:7]] == ["0", "⋮", str((1 << 37) - 1)]


def test_frames_without_columns_or_rows(terminal):
    terminal(100, 24)
    assert str(DataFrame([])) == grid(
        "┌────────────────────┐",
        "│ empty table        │",
        "├────────────────────┤",
        "│ 0 rows × 0 columns │",
        "└────────────────────┘",
    )
    assert str(DataFrame([Series.int("a", [])])) == grid(
        "┌───────────────────┐",
        "│ a                 │",
        "│ int               │",
        "╞═══════════════════╡",
        "├───────────────────┤",
        "│ 0 rows × 1 column │",
        "└───────────────────┘",
    )
    terminal(8, 24)
    assert str(DataFrame([])) == grid("┌──────┐", "│ emp… │", "├──────┤", "│ 0 r… │", "└──────┘")


def test_control_characters_are_escaped(terminal):
    terminal(100, 24)
    df = DataFrame([Series.string("a\tb", ["x\ny", "\r", "\x01\x7f\x85"])])
    assert body_cells(df) == ["x\\ny", "\\r", "\ufffd\ufffd\ufffd"]
    assert str(df).split("\n")[1] == "│ a\\tb              │"


@pytest.mark.parametrize("series, texts", [
    (Series.float("f", [1.0, 0.1, 1e20, 1e-7, -0.0, math.nan, -math.inf, math.inf, -2.25, 1.2345678901234568e20]),
     ["1", "0.1", "100000000000000000000", "0.0000001", "-0", "NaN", "-inf", "inf", "-2.25", "123456789012345680000"]),
    (Series.timestamp("t", [dt.datetime(2000, 1, 1, 0, 0, 0, 1), dt.datetime(1969, 12, 31, 23, 59, 59, 500000),
                            dt.datetime(2024, 5, 6, 7, 8, 9)]),
     ["2000-01-01T00:00:00.000001", "1969-12-31T23:59:59.500", "2024-05-06T07:08:09"]),
    (Series.time("t", [1, 25 * 3600 * 10**9, -10**9, 10**8]),
     ["00:00:00.000000001", "25:00:00", "-00:00:01", "00:00:00.1"]),
    (Series.date("d", [dt.date(1, 1, 1), dt.date(1969, 12, 31)]), ["0001-01-01", "1969-12-31"]),
    (Series.bool("b", [False, True, None]), ["false", "true", "null"]),
])
def test_value_texts(terminal, series, texts):
    terminal(200, 40)
    assert body_cells(DataFrame([series])) == texts


def test_terminal_size_failures_fall_back_to_a_hundred_by_twenty_four(monkeypatch, terminal):
    df = DataFrame([Series.int(f"column{k}", list(range(30))) for k in range(12)])
    terminal(100, 24)
    expected = str(df)

    def failing(fallback):
        raise OSError("no terminal")
    monkeypatch.setattr(shutil, "get_terminal_size", failing)
    assert str(df) == expected
    monkeypatch.setattr(shutil, "get_terminal_size", lambda fallback: object())
    assert str(df) == expected
    monkeypatch.setattr(shutil, "get_terminal_size", lambda fallback: os.terminal_size((-5, 24)))
    assert str(df) == expected
