"""The optimiser's differential harness: seeded random tables and plans over the public API, run with
every rewrite off (the reference) and with each mask of interest, the results compared.

Schemas must be equal exactly; rows compare in order when the plan ends in a sort over every output
column and as multisets otherwise; NaN equals NaN and -0.0 equals 0.0; both runs fail with the same
error or both succeed. A plan the reference cannot run (an operation the pipeline does not
execute) is counted as skipped, not compared. New rewrites join PASSES; new operations join
PlanGenerator."""

import datetime as dt
import math
import random

from tarvik import DataFrame, Series, _tarvik, col, concat, lit, time_lit

from expect import UNDER_SANITIZER

# The optimiser's rewrites by mask bit; the reference runs with none of them.
PASSES = {"share": 1 << 0, "fold": 1 << 1, "predicate": 1 << 2, "projection": 1 << 3, "limit": 1 << 4,
          "semi": 1 << 5, "aggregate": 1 << 6}
ALL = sum(PASSES.values())
NOT_RUNNABLE = "is not supported by the pipeline"

EPOCH = dt.date(1970, 1, 1)
NAMES = ["a", "a_right", "__ea0", "b", "k", "x"]
KINDS = ["int", "float", "str", "bool", "date", "timestamp", "time"]
I64_MIN, I64_MAX = -2**63, 2**63 - 1
INTS = [I64_MIN, I64_MAX, 0, -1, 1, 2, 7, -7, 100]
FLOATS = [math.nan, 0.0, -0.0, math.inf, -math.inf, 1e300, 0.5, -2.5, 1.0, 1e16]
STRS = ["", "a", "ab", "abc", "abd", "\u00e9", "zz", "a longer string past twelve bytes"]
DAY_NS = 86_400 * 10**9


def masks():
    """Every mask a plan runs under: all on, each rewrite alone and all but each one. Under the
    sanitizers only all on and each rewrite alone: every rewrite's code still runs on every plan, and
    the release run compares the combinations."""
    result = [ALL]
    for bit in PASSES.values():
        for mask in (bit,) if UNDER_SANITIZER else (bit, ALL & ~bit):
            if mask not in result:
                result.append(mask)
    return result


class Outcome:
    def __init__(self, schema=None, rows=None, error=None, explain=""):
        self.schema, self.rows, self.error, self.explain = schema, rows, error, explain

    def __repr__(self):
        if self.error:
            return f"error {self.error}"
        return f"schema {self.schema}, {len(self.rows)} rows"


def normal_value(value):
    """A sortable, comparable form: nulls first, NaN after every number, -0.0 as 0.0."""
    if value is None:
        return (0, 0)
    if isinstance(value, float):
        return (2, 0) if math.isnan(value) else (1, value + 0.0)
    return (1, value)


def run_plan(build, mask):
    """Builds the plan and collects it with the optimiser's rewrites in `mask` on."""
    previous = _tarvik._set_optimizer_passes(mask)
    try:
        lazy = build()
        try:
            text = lazy.explain()
        except Exception as error:  # noqa: BLE001 - any failure is compared
            text = f"<explain failed: {type(error).__name__}: {error}>"
        try:
            frame = lazy.collect()
        except Exception as error:  # noqa: BLE001
            return Outcome(error=(type(error).__name__, str(error)), explain=text)
        names = list(frame.columns)
        schema = [(name, frame.column(name).dtype) for name in names]
        values = frame.to_dict()
        rows = [tuple(normal_value(values[name][i]) for name in names) for i in range(frame.shape[0])]
        return Outcome(schema=schema, rows=rows, explain=text)
    finally:
        _tarvik._set_optimizer_passes(previous)


def same_outcome(reference, other, ordered):
    if reference.error or other.error:
        return reference.error == other.error
    if reference.schema != other.schema:
        return False
    if ordered:
        return reference.rows == other.rows
    return sorted(reference.rows) == sorted(other.rows)


def compare_plan(build, ordered, describe):
    """Runs `build` under the reference and every mask. Returns False when the reference cannot run
    the plan; raises AssertionError, with the plan and both explain texts, on a difference."""
    reference = run_plan(build, 0)
    if reference.error and NOT_RUNNABLE in reference.error[1]:
        return False
    for mask in masks():
        other = run_plan(build, mask)
        if not same_outcome(reference, other, ordered):
            raise AssertionError(
                f"{describe()}\nmask {mask:#x}: {other!r}\nreference: {reference!r}\n"
                f"--- explain, every rewrite off:\n{reference.explain}\n--- explain, mask {mask:#x}:\n{other.explain}")
    return True


class PlanGenerator:
    """Random tables and plans from one seed: filters, selects, with_columns, slices, concatenation,
    window columns, global aggregates and group-bys, and at a lower rate groups, joins and sorts."""

    def __init__(self, seed):
        self.rng = random.Random(seed)

    # --- Data ---------------------------------------------------------------------------------

    def value(self, kind):
        rng = self.rng
        if kind == "int":
            return rng.choice(INTS + [rng.randrange(-50, 50)])
        if kind == "float":
            return rng.choice(FLOATS + [rng.uniform(-5, 5)])
        if kind == "str":
            return rng.choice(STRS)
        if kind == "bool":
            return rng.random() < 0.5
        if kind == "date":
            return EPOCH + dt.timedelta(days=rng.randrange(-1000, 30000))
        if kind == "timestamp":
            return dt.datetime(1970, 1, 1) + dt.timedelta(microseconds=rng.randrange(-10**12, 10**15))
        return rng.randrange(0, DAY_NS)

    def series(self, name, kind, rows):
        values = [None if self.rng.random() < 0.15 else self.value(kind) for _ in range(rows)]
        maker = {"int": Series.int, "float": Series.float, "str": Series.string, "bool": Series.bool,
                 "date": Series.date, "timestamp": Series.timestamp, "time": Series.time}[kind]
        return maker(name, values)

    def table(self):
        rng = self.rng
        rows = rng.choice([0, 1, 3, 8, 40])
        names = rng.sample(NAMES, rng.randint(1, 5))
        schema = [(name, rng.choice(KINDS)) for name in names]
        frame = DataFrame([self.series(name, kind, rows) for name, kind in schema])
        return frame, schema

    # --- Expressions --------------------------------------------------------------------------

    def literal(self, kind):
        value = self.value(kind)
        return time_lit(value) if kind == "time" else lit(value)

    def leaf(self, kind, schema):
        columns = [name for name, k in schema if k == kind]
        if columns and self.rng.random() < 0.7:
            return col(self.rng.choice(columns))
        return self.literal(kind)

    def expr(self, kind, schema, depth=0):
        """An expression of `kind` over `schema`, folding material included."""
        rng = self.rng
        if depth >= 3 or rng.random() < 0.35:
            return self.leaf(kind, schema)
        sub = lambda k: self.expr(k, schema, depth + 1)  # noqa: E731
        if kind == "bool":
            choice = rng.randrange(8)
            if choice == 0:
                left = rng.choice(["int", "float"])
                return self.compare(sub(left), sub(rng.choice(["int", "float"])))
            if choice == 1:
                ordered = rng.choice(["str", "date", "timestamp", "time", "int"])
                return self.compare(sub(ordered), sub(ordered))
            if choice == 2:
                return sub("bool") & sub("bool")
            if choice == 3:
                return sub("bool") | sub("bool")
            if choice == 4:
                return ~sub("bool")
            if choice == 5:
                return sub(rng.choice(KINDS)).is_null()
            if choice == 6:
                return rng.choice([lambda e: e & lit(True), lambda e: lit(False) | e, lambda e: ~~e])(sub("bool"))
            return sub("bool") == sub("bool") if rng.random() < 0.5 else sub("bool") != sub("bool")
        if kind in ("int", "float"):
            choice = rng.randrange(5)
            if choice == 0:
                return rng.choice([lambda e: e + 0, lambda e: 0 + e, lambda e: e - 0, lambda e: e * 1,
                                   lambda e: 1 * e, lambda e: e + 0.0, lambda e: e * 1.0])(sub(kind))
            if choice == 1 and kind == "float":
                return sub(rng.choice(["int", "float"])) / sub(rng.choice(["int", "float"]))
            if choice == 2 and kind == "int":
                return sub("float").cast("int")
            operator = rng.choice(["+", "-", "*", "%"])
            right = "int" if kind == "int" else rng.choice(["int", "float"])
            left, right = sub(kind), sub(right)
            return {"+": left + right, "-": left - right, "*": left * right, "%": left % right}[operator]
        return self.leaf(kind, schema)

    def compare(self, left, right):
        return self.rng.choice([left == right, left != right, left < right, left <= right, left > right,
                                left >= right])

    # --- Plans --------------------------------------------------------------------------------

    def fresh_name(self, schema):
        taken = {name for name, _ in schema}
        free = [name for name in NAMES + ["y", "z", "w"] if name not in taken]
        return self.rng.choice(free) if free else None

    def step(self, lazy, schema, steps):
        """One operation on top of `lazy`: the new plan, its schema and whether it ends the chain."""
        rng = self.rng
        # Groups, joins and sorts end a chain and are rarer.
        terminal = rng.random()
        choice = 9 if terminal < 0.04 else 10 if terminal < 0.08 else rng.randrange(12)
        if choice == 11:
            choice = 11 + rng.randrange(3)
        if choice <= 2:
            predicate = self.expr("bool", schema)
            steps.append(f"filter({predicate!r})")
            return lazy.filter(predicate), schema, False
        if choice <= 4:
            kind = rng.choice(KINDS)
            replace = rng.random() < 0.4 or self.fresh_name(schema) is None
            name = rng.choice(schema)[0] if replace else self.fresh_name(schema)
            expr = self.expr(kind, schema).alias(name)
            steps.append(f"with_columns({expr!r})")
            out = [(n, kind if n == name else k) for n, k in schema]
            if not replace:
                out.append((name, kind))
            return lazy.with_columns([expr]), out, False
        if choice == 5:
            picked = rng.sample(schema, rng.randint(1, len(schema)))
            exprs, out = [], []
            for name, kind in picked:
                taken = {n for n, _ in out} | {n for n, _ in picked if n != name}
                target = name
                if rng.random() < 0.3:
                    free = [n for n in NAMES + ["y", "z"] if n not in taken]
                    target = rng.choice(free) if free else name
                exprs.append(col(name) if target == name else col(name).alias(target))
                out.append((target, kind))
            steps.append(f"select({exprs!r})")
            return lazy.select(exprs), out, False
        if choice == 6:
            n = rng.choice([0, 1, 5, 2047, 2**63, 2**64 - 1])
            offset = rng.choice([0, 1, 3, 2**63])
            steps.append(f"slice({offset}, {n})")
            return lazy.slice(offset, n), schema, False
        if choice == 7:
            predicate = self.expr("bool", schema)
            steps.append(f"concat with filter({predicate!r})")
            return concat([lazy, lazy.filter(predicate)]), schema, False
        if choice == 8:
            if rng.random() < 0.3:
                steps.append("head(3)")
                return lazy.head(3), schema, False
            predicate = rng.choice([lit(True), lit(1) < lit(2), lit(2.5) >= lit(3), lit("ab") < lit("abc")])
            steps.append(f"filter({predicate!r})")
            return lazy.filter(predicate), schema, False
        if choice == 9:
            key = rng.choice(schema)[0]
            value = rng.choice(schema)[0]
            grouped = lazy.group_by([key]).agg([col(value).count().alias("n")])
            steps.append(f"self join of group_by({key}).agg(count({value}))")
            return grouped.inner_join(grouped, [(key, key)]), None, True
        if choice == 10:
            names = [name for name, _ in schema]
            steps.append(f"sort({names})")
            return lazy.sort(names), schema, True
        # Windows and aggregates read every row they receive: filters and slices above them must stay.
        numeric = [name for name, kind in schema if kind in ("int", "float")]
        if choice == 11 and numeric and self.fresh_name(schema):
            name, key, target = rng.choice(numeric), rng.choice(schema)[0], self.fresh_name(schema)
            window = rng.choice([col(name).cum_sum(), col(name).shift(rng.choice([-1, 1])), col(name).rank(),
                                 col(name).sum().over(key)])
            steps.append(f"with_columns({window!r} as {target})")
            # The window column's kind is not tracked: later steps leave it alone.
            return lazy.with_columns([window.alias(target)]), schema, False
        if choice == 12 and numeric:
            name = rng.choice(numeric)
            steps.append(f"select(sum({name}), count({name}))")
            exprs = [col(name).sum().alias("total"), col(name).count().alias("n")]
            return lazy.select(exprs), [("total", dict(schema)[name]), ("n", "int")], False
        if choice == 13:
            key = rng.choice(schema)[0]
            steps.append(f"group_by({key}).agg(count)")
            grouped = lazy.group_by([key]).agg([col(key).count().alias("n" if key != "n" else "m")])
            return grouped, [(key, dict(schema)[key]), ("n" if key != "n" else "m", "int")], False
        if choice in (11, 12):
            steps.append("head(2)")
            return lazy.head(2), schema, False
        raise AssertionError(f"no operation {choice}")

    def plan(self):
        """(build, ordered, steps): a function making the plan afresh, whether its rows are ordered,
        and the operations it applies."""
        frame, schema = self.table()
        depth = self.rng.randint(1, 6)
        steps = [f"table {schema} of {frame.shape[0]} rows"]
        lazy = frame.lazy()
        ordered = False
        for _ in range(depth):
            lazy, schema, last = self.step(lazy, schema, steps)
            if last:
                ordered = steps[-1].startswith("sort(")
                break
        final = lazy
        return (lambda: final), ordered, steps
