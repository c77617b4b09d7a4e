"""Route differential: random plans (filters, new columns, group-bys, joins, sorts, windows, heads) over
random frames of every kind with nulls, from memory, native tables and CSV files, collected on every
route the engine has: the optimiser on and off, one worker and all, spills forced through a small
memory budget and none, the fast routes of `over` and only the general one. Every route must give
the plainest route's rows: in order where the plan defines the order (a scan, or a sort on every
column), as a multiset otherwise; float aggregates within a relative 1e-9, as float sums depend on
how rows are split among tasks.

CI runs a small sample of plans, and a few fixed plans over a frame large enough for the parallel and
streaming routes; TARVIK_ROUTE_PLANS asks for more (and TARVIK_ROUTE_ROWS for bigger frames,
TARVIK_ROUTE_SEED for another sample)."""

import collections
import datetime as dt
import itertools
import math
import os
import random
import struct

import pytest

from tarvik import DataFrame, Series, _tarvik, col, lit, scan_csv, scan_native, set_workers, when

PLANS = int(os.environ.get("TARVIK_ROUTE_PLANS", "30"))
ROWS = int(os.environ.get("TARVIK_ROUTE_ROWS", "5000"))
SEED = int(os.environ.get("TARVIK_ROUTE_SEED", "99"))
# The sample in CI runs a few routes per plan beside the plainest; a long run runs all of them.
ROUTES_PER_PLAN = 4 if PLANS <= 30 else None
EPOCH = dt.date(1970, 1, 1)
WORDS = ["", "a", "ab", "abcdefghijkl", "abcdefghijklm", "a text longer than twelve bytes", "zz", "日本"]
OVER_ROUTES_ALL = 7


# --- Frames ------------------------------------------------------------------------------------------

def random_frame(rows, seed):
    """One column per kind and several Int and Float shapes (wide, few distinct values, a slow climb,
    exact binary fractions with NaN and signed zeros, arbitrary reals), each with nulls."""
    rng = random.Random(seed)

    def maybe(value, rate=0.1):
        return None if rng.random() < rate else value

    return DataFrame([
        Series.int("k", [maybe(rng.randrange(8)) for _ in range(rows)]),
        Series.int("x", [maybe(rng.randrange(-1000, 1000)) for _ in range(rows)]),
        Series.int("c", [maybe(rng.randrange(3) * 1_000_000_007) for _ in range(rows)]),
        Series.int("n", [maybe(10**12 + 3 * i + i % 5, 0.02) for i in range(rows)]),
        Series.float("f", [maybe(rng.choice([0.0, -0.0, 0.25, -1.5, 3.75, 1024.5, float("nan")])) for _ in range(rows)]),
        Series.float("v", [maybe(rng.uniform(-100, 100)) for _ in range(rows)]),
        Series.string("g", [maybe(rng.choice(WORDS)) for _ in range(rows)]),
        Series.bool("b", [maybe(rng.random() < 0.5) for _ in range(rows)]),
        Series.date("d", [maybe(EPOCH + dt.timedelta(days=rng.randrange(19000, 19060))) for _ in range(rows)]),
        Series.timestamp("ts", [maybe(dt.datetime(2024, 1, 1) + dt.timedelta(seconds=rng.randrange(0, 4000) * 37))
                                for _ in range(rows)]),
        Series.time("t", [maybe(rng.randrange(0, 24) * 3_600_000_000_000) for _ in range(rows)]),
    ])


def dimension(seed):
    """The table joins meet: keys 0..9 on k (some twice, 8 and 9 never in the facts) and a few g."""
    rng = random.Random(seed)
    keys = [None, *range(10), 2, 5, 5]
    return DataFrame([
        Series.int("k", keys),
        Series.string("g", [rng.choice(WORDS) for _ in keys]),
        Series.int("dv", [rng.randrange(-9, 9) for _ in keys]),
        Series.float("dw", [rng.choice([0.5, None, -2.0]) for _ in keys]),
    ])


@pytest.fixture(scope="module")
def sources(tmp_path_factory):
    directory = tmp_path_factory.mktemp("routes")
    frame = random_frame(ROWS, SEED)
    frame.write_native(str(directory / "facts"))
    frame.write_csv(str(directory / "facts.csv"))
    dim = dimension(SEED)
    dim.write_native(str(directory / "dim"))
    kinds = {name: frame.column(name).dtype for name in frame.columns}
    return {
        "frame": (lambda: frame.lazy(), kinds),
        "native": (lambda: scan_native(str(directory / "facts")), kinds),
        "csv": (lambda: scan_csv(str(directory / "facts.csv")), kinds),
    }, {"dim": lambda: dim.lazy(), "dim_native": lambda: scan_native(str(directory / "dim"))}


# --- Random plans ------------------------------------------------------------------------------------

NUMERIC = ("int", "float")
GROUPABLE = ("int", "float", "str", "bool", "date", "timestamp")


class Shape:
    """What the plan so far yields: its columns' kinds, which Float columns are exact (the same bits
    on every route), which columns hold values near 10**12 (whose spread, a few thousand, leaves
    the variance no digits to compare at 1e-9), and whether its row order is defined."""

    def __init__(self, kinds):
        self.kinds = dict(kinds)
        self.inexact = set()
        self.huge = {"n"} & set(kinds)
        self.ordered = True
        self.fresh = 0

    def mentions_huge(self, code):
        return any(f"col({name!r})" in code for name in self.huge)

    def name(self):
        self.fresh += 1
        return f"c{self.fresh}"

    def columns(self, *kinds):
        return [n for n, kind in self.kinds.items() if kind in kinds and n not in self.inexact]


def literal_for(rng, kind):
    if kind == "int":
        return str(rng.randrange(-20, 900))
    if kind == "float":
        return repr(rng.choice([0.0, 0.3, -1.5, 50.0]))
    if kind == "str":
        return repr(rng.choice(WORDS))
    if kind == "date":
        return f"dt.date(2022, 1, {rng.randrange(1, 28)})"
    return None


def predicate(rng, shape):
    """A condition over the exact columns, as code."""
    choices = []
    for name in shape.columns("int", "float", "str", "date"):
        kind = shape.kinds[name]
        op = rng.choice(["<", ">", "==", "!=", ">="])
        choices.append(f"(col({name!r}) {op} lit({literal_for(rng, kind)}))")
        if kind in ("int", "str"):
            values = [literal_for(rng, kind) for _ in range(3)]
            choices.append(f"col({name!r}).is_in([{', '.join(values)}])")
    for name in shape.columns(*shape.kinds.values()):
        choices.append(f"col({name!r}).{rng.choice(['is_null', 'is_not_null'])}()")
    for name in shape.columns("bool"):
        choices.append(f"col({name!r})")
    for name in shape.columns("str"):
        choices.append(f"col({name!r}).str_contains({rng.choice(['a', 'b', '^a', 'e$'])!r})")
    first = rng.choice(choices)
    if rng.random() < 0.4:
        return f"({first} {rng.choice(['&', '|'])} {rng.choice(choices)})"
    if rng.random() < 0.1:
        return f"~{first}"
    return first


def new_column(rng, shape):
    """(code, kind, exact) of a new column."""
    ints, floats = shape.columns("int"), shape.columns("float")
    numbers = ints + floats
    options = [(f"lit({rng.randrange(-9, 9)})", "int", True)]
    if ints:
        a, b = rng.choice(ints), rng.choice(ints)
        options += [(f"(col({a!r}) + col({b!r}) * 3)", "int", True),
                    (f"(col({a!r}) % 7)", "int", True),
                    (f"col({a!r}).fill_null({rng.randrange(-5, 5)})", "int", True)]
    if numbers:
        a, b = rng.choice(numbers), rng.choice(numbers)
        options += [(f"(col({a!r}) * lit(0.5) - col({b!r}))", "float", True),
                    (f"when(col({a!r}) > lit(0)).then(col({a!r}) * lit(2.0)).otherwise(lit(-1.0))", "float", True),
                    (f"col({a!r}).abs()", shape.kinds[a], True)]
    for name in shape.columns("str"):
        options.append((f"col({name!r}).str_len()", "int", True))
    for name in shape.columns("date", "timestamp"):
        options.append((f"col({name!r}).{rng.choice(['year', 'month', 'day'])}()", "int", True))
    groupable = shape.columns(*GROUPABLE)
    if numbers and groupable:
        keys = rng.sample(groupable, min(len(groupable), rng.choice([1, 1, 2])))
        value = rng.choice(numbers)
        agg = rng.choice(["sum", "min", "max", "count", "n_unique", "mean"])
        kind = {"count": "int", "n_unique": "int", "mean": "float"}.get(agg, shape.kinds[value])
        exact = agg != "mean" and not (agg in ("sum", "min", "max") and kind == "float")
        options.append((f"col({value!r}).{agg}().over({keys!r})", kind, exact))
        options.append((f"col({value!r}).rank()", "float", True))
    if shape.ordered and numbers:
        a = rng.choice(numbers)
        kind = shape.kinds[a]
        options += [(f"col({a!r}).cum_sum()", kind, kind == "int"),
                    (f"col({a!r}).shift({rng.choice([1, 3, 70])})", kind, True),
                    (f"col({a!r}).diff()", kind, True),
                    (f"col({a!r}).rolling_sum({rng.choice([2, 5])})", kind, kind == "int"),
                    (f"col({a!r}).rolling_max(3)", kind, True),
                    (f"col({a!r}).rolling_std({rng.choice([3, 8])}, min_samples=2)", "float", True),
                    (f"col({a!r}).ewm_var(alpha=0.3)", "float", True)]
        if groupable:
            key = rng.choice(groupable)
            options += [(f"col({a!r}).{rng.choice(['first', 'last'])}().over([{key!r}])", kind, True),
                        (f"col({a!r}).cum_sum().over([{key!r}])", kind, kind == "int")]
    return rng.choice(options)


AGGS = {
    # name: (kinds taken, result kind or None for the input's, exact for other input, exact for Float
    # input).
    # Min and Max keep the first of equal floats, so whether 0.0 or -0.0 comes out depends on the
    # order the rows and partial results meet in.
    "sum": (NUMERIC, None, True, False),
    "min": (NUMERIC + ("str", "date", "timestamp", "time"), None, True, False),
    "max": (NUMERIC + ("str", "date", "timestamp", "time"), None, True, False),
    "count": (NUMERIC + ("str", "bool", "date", "timestamp", "time"), "int", True, True),
    "n_unique": (NUMERIC + ("str", "bool", "date", "timestamp", "time"), "int", True, True),
    "mean": (NUMERIC, "float", False, False),
    "median": (NUMERIC, "float", True, True),
    "std": (NUMERIC, "float", False, False),
    "var": (NUMERIC, "float", False, False),
}


def group_by(rng, shape):
    groupable = shape.columns(*GROUPABLE)
    keys = rng.sample(groupable, min(len(groupable), rng.choice([1, 1, 2, 3])))
    aggs, kinds, inexact, huge = [], {}, set(), set()
    candidates = [n for n in shape.columns(*shape.kinds.values()) if n not in keys] or keys
    for _ in range(rng.randrange(1, 5)):
        value = rng.choice(candidates)
        kind = shape.kinds[value]
        names = [a for a, (taken, *_rest) in AGGS.items()
                 if kind in taken and not (value in shape.huge and a in ("std", "var"))]
        if shape.ordered:
            names += ["first", "last"]
        agg = rng.choice(names)
        out = shape.name()
        aggs.append(f"col({value!r}).{agg}().alias({out!r})")
        taken, result, exact_int, exact_float = AGGS.get(agg, ((), None, True, True))
        kinds[out] = result or kind
        if not (exact_float if kind == "float" else exact_int):
            inexact.add(out)
        if value in shape.huge and agg in ("sum", "min", "max", "median", "mean", "first", "last"):
            huge.add(out)
    shape.kinds = {**{k: shape.kinds[k] for k in keys}, **kinds}
    shape.inexact = inexact
    shape.huge = huge | (shape.huge & set(keys))
    shape.ordered = False
    return f".group_by({keys!r}).agg([{', '.join(aggs)}])"


def join(rng, shape, source):
    """A join against the dimension table or against an aggregate of the source."""
    how = rng.choice(["inner", "left", "semi", "anti"])
    options = []
    if shape.kinds.get("k") == "int" and "k" not in shape.inexact:
        options.append(("dim", [("k", "k")], {"g": "str", "dv": "int", "dw": "float"}))
        options.append(("dim_native", [("k", "k")], {"g": "str", "dv": "int", "dw": "float"}))
        options.append((f"{source}.group_by(['k']).agg([col('x').sum().alias('kx'), col('g').max().alias('kg')])",
                        [("k", "k")], {"kx": "int", "kg": "str"}))
    if shape.kinds.get("g") == "str" and "g" not in shape.inexact:
        options.append(("dim", [("g", "g")], {"k": "int", "dv": "int", "dw": "float"}))
        if shape.kinds.get("k") == "int":
            options.append(("dim_native", [("k", "k"), ("g", "g")], {"dv": "int", "dw": "float"}))
    if not options:
        return None
    right, on, right_kinds = rng.choice(options)
    if how in ("inner", "left"):
        added = {name + "_right" if name in shape.kinds else name: kind for name, kind in right_kinds.items()}
        if any(name in shape.kinds for name in added):
            return None
        shape.kinds.update(added)
    shape.ordered = False
    return f".{how}_join({right}, {on!r})"


def sort_all(rng, shape):
    """A sort on every column, exact ones first, which defines the row order."""
    names = shape.columns(*shape.kinds.values())
    rng.shuffle(names)
    names += sorted(shape.inexact)
    shape.ordered = True
    return f".sort({names!r}, descending={[rng.random() < 0.3 for _ in names]!r})"


def random_plan(rng, source, kinds):
    """The plan's code over the names `src`, `dim`, `dim_native`, and whether its order is defined."""
    shape = Shape(kinds)
    code = source
    for _ in range(rng.randrange(1, 6)):
        step = rng.choice(["filter", "with_columns", "with_columns", "group_by", "join", "join", "sort", "head"])
        if step == "filter" and shape.columns(*shape.kinds.values()):
            code += f".filter({predicate(rng, shape)})"
        elif step == "with_columns":
            made = [new_column(rng, shape) for _ in range(rng.randrange(1, 4))]
            names = []
            for expression, kind, exact in made:
                names.append(shape.name())
                shape.kinds[names[-1]] = kind
                if not exact:
                    shape.inexact.add(names[-1])
                if shape.mentions_huge(expression):
                    shape.huge.add(names[-1])
            code += f".with_columns([{', '.join(f'{e}.alias({n!r})' for (e, _, _), n in zip(made, names))}])"
        elif step == "group_by" and shape.columns(*GROUPABLE):
            code += group_by(rng, shape)
        elif step == "join":
            code += join(rng, shape, source) or ""
        elif step == "sort":
            code += sort_all(rng, shape)
        elif step == "head":
            if not shape.ordered:
                code += sort_all(rng, shape)
            code += rng.choice([f".head({rng.randrange(0, 300)})", f".slice({rng.randrange(0, 200)}, {rng.randrange(1, 400)})"])
    return code, shape


# --- Routes ------------------------------------------------------------------------------------------

# (optimiser on, all workers, spills forced, fast `over` routes); the first is the plainest.
ROUTES = list(itertools.product([False, True], repeat=4))


def route_name(route):
    optimiser, workers, spill, fast = route
    return (f"optimiser {'on' if optimiser else 'off'}, {'all workers' if workers else '1 worker'}, "
            f"{'spills forced' if spill else 'no spill'}, {'fast over routes' if fast else 'general over route'}")


@pytest.fixture
def route_switches(tmp_path, monkeypatch):
    """Spill files go to a directory of the test's own (checked empty afterwards); every switch is
    restored."""
    monkeypatch.setenv("TMPDIR", str(tmp_path))
    passes = _tarvik._set_optimizer_passes(0)
    _tarvik._set_optimizer_passes(passes)
    over_routes = _tarvik._set_over_routes(OVER_ROUTES_ALL)
    yield passes
    _tarvik._set_optimizer_passes(passes)
    _tarvik._set_over_routes(over_routes)
    _tarvik._set_memory_budget(0)
    set_workers(0)
    assert os.listdir(tmp_path) == []


# Budgets tried in turn when spills are forced: the first at which the plan fits (a spill partition
# over the budget answers MemoryError) is the one compared, and the plan's later spilling routes
# start from it.
SPILL_BUDGETS = [1 << shift for shift in range(16, 27)]


def run_route(build, route, passes, budgets):
    """The route's result; `budgets` holds the plan's spill budgets still to try."""
    optimiser, workers, spill, fast = route
    _tarvik._set_optimizer_passes(passes if optimiser else 0)
    _tarvik._set_over_routes(OVER_ROUTES_ALL if fast else 0)
    set_workers(0 if workers else 1)
    if not spill:
        return outcome(build)
    try:
        while True:
            _tarvik._set_memory_budget(budgets[0])
            try:
                return outcome(build, spilling=True)
            except MemoryError:
                if len(budgets) == 1:
                    raise
                budgets.pop(0)
    finally:
        _tarvik._set_memory_budget(0)


def outcome(build, spilling=False):
    try:
        return build().collect().to_dict()
    except MemoryError:
        if spilling:
            raise
        return ("MemoryError", "")
    except Exception as error:  # every route must fail alike
        return (type(error).__name__, str(error))


# --- Comparing results -------------------------------------------------------------------------------

FLOAT_BITS = struct.Struct(">d")


def exact_values(values):
    """A column's values as keys equal exactly when the values are: floats by their bits, so that NaNs
    match and 0.0 differs from -0.0."""
    if float in map(type, values):
        return [None if v is None else FLOAT_BITS.pack(v) for v in values]
    return values


def close(a, b):
    if a is None or b is None:
        return a is b
    if not isinstance(a, float) or not isinstance(b, float):
        return a == b
    if math.isnan(a) or math.isnan(b):
        return math.isnan(a) and math.isnan(b)
    return math.isclose(a, b, rel_tol=1e-9, abs_tol=1e-9)


def rows_close(a, b):
    return all(close(x, y) for x, y in zip(a, b))


def difference(got, want, shape):
    """None when the results agree, else what differs."""
    if isinstance(want, tuple) or isinstance(got, tuple):
        return None if got == want else f"{got!r} where the plainest route gives {want!r}"
    if got == want:  # the same rows in the same order (NaNs and inexact floats take the long way)
        return None
    if list(got) != list(want):
        return f"columns {list(got)} where the plainest route gives {list(want)}"
    rows = len(next(iter(want.values()), []))
    if len(next(iter(got.values()), [])) != rows:
        return f"{len(next(iter(got.values())))} rows where the plainest route gives {rows}"
    exact = [name for name in want if name not in shape.inexact]
    inexact = [name for name in want if name in shape.inexact]
    got_keys = list(zip(*(exact_values(got[name]) for name in exact))) if exact else [()] * rows
    want_keys = list(zip(*(exact_values(want[name]) for name in exact))) if exact else [()] * rows
    got_rest = list(zip(*(got[name] for name in inexact))) if inexact else [()] * rows
    want_rest = list(zip(*(want[name] for name in inexact))) if inexact else [()] * rows
    if shape.ordered:
        for row in range(rows):
            if got_keys[row] != want_keys[row] or not rows_close(got_rest[row], want_rest[row]):
                return f"row {row} differs from the plainest route's: {exact + inexact} " \
                       f"{got_keys[row] + got_rest[row]!r} != {want_keys[row] + want_rest[row]!r}"
        return None
    if not inexact and collections.Counter(got_keys) == collections.Counter(want_keys):
        return None
    # As multisets: rows matched by their exact values, then within each set of rows equal there by
    # inexact values within the tolerance.
    buckets = {}
    for key, rest in zip(want_keys, want_rest):
        buckets.setdefault(key, []).append(rest)
    for key, rest in zip(got_keys, got_rest):
        bucket = buckets.get(key)
        match = next((i for i, other in enumerate(bucket) if rows_close(rest, other)), None) if bucket else None
        if match is None:
            return f"row {exact + inexact} {key + rest!r} has no partner in the plainest route's rows"
        bucket[match] = bucket[-1]
        bucket.pop()
    return None


# --- The suite ---------------------------------------------------------------------------------------

# Plan shapes that disagree between routes for a known fault, skipped until it is mended: a test
# of the code text and the reason.
KNOWN_FAULTS = []
CHUNKS = 3


def plan_names(facts, dims, source):
    return {"src": facts[source][0](), "dim": dims["dim"](), "dim_native": dims["dim_native"](), "col": col,
            "lit": lit, "when": when, "dt": dt}


@pytest.mark.parametrize("chunk", range(CHUNKS))
def test_random_plans_agree_on_every_route(sources, route_switches, chunk):
    """Plan n of a seed is the same whatever else runs: TARVIK_ROUTE_SEED and the plan number in a
    report rebuild it."""
    facts, dims = sources
    disagreements = []
    for plan_number in range(chunk, PLANS, CHUNKS):
        rng = random.Random(f"{SEED}/{plan_number}")
        source = rng.choice(sorted(facts))
        code, shape = random_plan(rng, "src", facts[source][1])
        if any(matches(code) for matches, _ in KNOWN_FAULTS):
            continue
        names = plan_names(facts, dims, source)
        build = lambda: eval(code, names)  # noqa: E731
        budgets = list(SPILL_BUDGETS)
        plainest = run_route(build, ROUTES[0], route_switches, budgets)
        if isinstance(plainest, tuple):
            disagreements.append(f"plan {plan_number} over {source} fails on the plainest route: {plainest}\n  {code}")
            continue
        others = ROUTES[1:]
        if ROUTES_PER_PLAN is not None:
            others = rng.sample(others, ROUTES_PER_PLAN)
        for route in others:
            found = difference(run_route(build, route, route_switches, budgets), plainest, shape)
            if found:
                disagreements.append(f"plan {plan_number} over {source}, {route_name(route)}: {found}\n  {code}")
                print(disagreements[-1], flush=True)
    assert not disagreements, "\n".join(disagreements)


def test_the_spilling_routes_spill(sources, route_switches):
    """The first budget of the ladder sends sorts, group-bys and joins to disk, and their results
    still equal the in-memory ones."""
    facts, dims = sources
    names = plan_names(facts, dims, "native")
    for code in ["src.sort(['x', 'g', 'n'])", "src.group_by(['x', 'g']).agg([col('v').max().alias('m')])",
                 "src.inner_join(src.select(['n', 'k']), [('n', 'n')])"]:
        build = lambda: eval(code, names)  # noqa: E731
        in_memory = outcome(build)
        before = _tarvik._spill_count()
        unordered = Shape({})
        unordered.ordered = False
        assert difference(run_route(build, (False, False, True, False), route_switches, list(SPILL_BUDGETS)),
                          in_memory, unordered) is None, code
        assert _tarvik._spill_count() > before, code


# Rows of the large sample: past the row count from which the eager group-by goes parallel
# (262,144) and the one from which a native scan streams through its joins (65,536).
LARGE_ROWS = 270_000
LARGE_FIRST_BUDGET = 4 << 20
# (plan, the Float columns compared within the tolerance): a join chain feeding a group-by, a
# self-join whose build side is as large as its probe, a group-by of many groups with an order
# statistic and a sort of every row.
LARGE_PLANS = [
    ("src.inner_join(dim_native, [('k', 'k')]).group_by(['k', 'dv']).agg([col('x').sum().alias('s'), "
     "col('n').n_unique().alias('u'), col('v').mean().alias('m')])", {"m"}),
    ("src.select(['n', 'x', 'g']).inner_join(src.select(['n', 'k']), [('n', 'n')])", set()),
    ("src.group_by(['x', 'g']).agg([col('v').median().alias('md'), col('f').max().alias('mx')])", set()),
    ("src.select(['g', 'v', 'n']).sort(['g', 'v', 'n'])", set()),
]


@pytest.fixture(scope="module")
def large_sources(tmp_path_factory):
    directory = tmp_path_factory.mktemp("large")
    random_frame(LARGE_ROWS, SEED).write_native(str(directory / "facts"))
    dimension(SEED).write_native(str(directory / "dim"))
    return {"src": scan_native(str(directory / "facts")), "dim_native": scan_native(str(directory / "dim")),
            "col": col, "lit": lit}


@pytest.mark.parametrize("code, inexact", LARGE_PLANS, ids=[plan[0][:48] for plan in LARGE_PLANS])
def test_large_plans_agree_on_every_route(large_sources, route_switches, code, inexact):
    """A few fixed plans at a size that takes the parallel and streaming routes, on every route."""
    build = lambda: eval(code, large_sources)  # noqa: E731
    shape = Shape({})
    shape.ordered = "sort" in code
    shape.inexact = inexact
    # From 4 MiB up: still far below the frames, and an order of magnitude fewer spill runs.
    budgets = [budget for budget in SPILL_BUDGETS if budget >= LARGE_FIRST_BUDGET]
    # None of these plans has an `over`, so the routes of `over` are left out.
    routes = [route for route in ROUTES if not route[3]]
    plainest = run_route(build, routes[0], route_switches, budgets)
    assert not isinstance(plainest, tuple), plainest
    for route in routes[1:]:
        found = difference(run_route(build, route, route_switches, budgets), plainest, shape)
        assert found is None, f"{route_name(route)}: {found}"


def constant_but_last(rows, last):
    return DataFrame([Series.int("a", range(rows)), Series.int("b", [1] * (rows - 1) + [last])])


def empty_frame():
    return DataFrame([Series.int("x", []), Series.float("f", [])])


# Plans the random runs found failing or disagreeing between routes, kept as fixed cases once
# mended: every route must give the plainest route's rows, and that must not be an error.
FOUND = [
    # The external sort's last run stored its key columns and its row index in different blocks
    # (a column constant but for its last row beside a climbing one), and reading it back failed
    # with "spill run corrupt".
    ("sort beside a column constant but its last row", lambda: constant_but_last(20_000, 334).lazy().sort(["a", "b"])),
    ("the same with a null last",
     lambda: constant_but_last(20_000, None).lazy().sort(["a", "b"], descending=[True, False])),
    # A stage with an order-dependent expression evaluates whole columns, where a literal over no rows
    # is one row; a condition with literal branches beside it failed with "shape mismatch".
    ("when with literal branches beside cum_sum over no rows",
     lambda: empty_frame().lazy().with_columns([when(col("x") > lit(0)).then(lit(1)).otherwise(lit(2)).alias("a"),
                                               col("f").cum_sum().alias("b")])),
    ("an aggregate branch beside a rolling window over no rows",
     lambda: empty_frame().lazy().select([when(col("x") > lit(0)).then(col("x").sum()).otherwise(lit(7)).alias("a"),
                                          col("f").rolling_max(3).alias("b")])),
]


@pytest.mark.parametrize("build", [case[1] for case in FOUND], ids=[case[0] for case in FOUND])
def test_found_cases_agree(route_switches, build):
    budgets = list(SPILL_BUDGETS)
    plainest = run_route(build, ROUTES[0], route_switches, budgets)
    assert not isinstance(plainest, tuple), plainest
    ordered = Shape({})
    for route in ROUTES[1:]:
        assert difference(run_route(build, route, route_switches, budgets), plainest, ordered) is None, route_name(route)
