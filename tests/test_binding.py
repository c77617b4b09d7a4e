"""The module's shape, its classes, the call shell, the error mapping and the query context."""

import inspect
import subprocess
import sys
import textwrap

import pytest

import tarvik
from tarvik import _tarvik
from expect import expect_raises

EXCEPTIONS = ["TarvikError", "SchemaError", "ComputeError", "CancelledError"]
CLASSES = ["Expr", "When", "WhenThen", "Series", "DataFrame", "LazyFrame", "GroupBy", "QueryCtx"]
FUNCTIONS = [
    "col", "lit", "scan_csv", "csv_to_native", "scan_native", "scan_parquet", "set_workers",
    "effective_workers", "corr", "if_else", "when", "coalesce", "time_lit", "concat", "from_arrow",
]
SEALED = ["Expr", "When", "WhenThen", "Series", "LazyFrame", "GroupBy"]

TPFLAGS_BASETYPE = 1 << 10
TPFLAGS_HAVE_GC = 1 << 14


def sample(name):
    """An instance of a class whose constructors come later: a Series of three rows, the column
    expression x, a LazyFrame or GroupBy holding a deferred error, a DataFrame of no columns."""
    if name == "Series":
        return _tarvik._sequence_series("s", 3)
    return _tarvik._sample_instance(getattr(_tarvik, name))


# --- Module surface ---------------------------------------------------------------------------

def test_all_lists_exceptions_classes_and_functions_in_order():
    expected = EXCEPTIONS + CLASSES + FUNCTIONS
    assert _tarvik.__all__ == expected
    assert tarvik.__all__ == expected
    for name in expected:
        assert getattr(tarvik, name) is getattr(_tarvik, name)
    assert not any(name.startswith("_") for name in tarvik.__all__)


def test_functions_are_builtins_bound_to_the_module():
    for name in FUNCTIONS:
        function = getattr(_tarvik, name)
        assert type(function).__name__ == "builtin_function_or_method"
        assert function.__self__ is _tarvik
        assert function.__module__ == "tarvik._tarvik"


def test_class_names_and_modules():
    for name in CLASSES:
        cls = getattr(_tarvik, name)
        assert cls.__qualname__ == name
        assert cls.__bases__ == (object,)
        if name == "QueryCtx":
            assert cls.__name__ == "QueryCtx"
            assert getattr(cls, "__module__", None) != "tarvik._tarvik"
        else:
            assert cls.__module__ == "tarvik._tarvik"


def test_exception_hierarchy():
    base = _tarvik.TarvikError
    assert base.__bases__ == (Exception,)
    assert [c.__name__ for c in _tarvik.SchemaError.__mro__] == [
        "SchemaError", "TarvikError", "Exception", "BaseException", "object"]
    for name in EXCEPTIONS:
        cls = getattr(_tarvik, name)
        assert cls.__module__ == "_tarvik"
        assert cls.__doc__ is None
        assert not issubclass(cls, (ValueError, TypeError, RuntimeError, OSError))
        if name != "TarvikError":
            assert cls.__bases__ == (base,)


def test_import_is_clean_when_warnings_are_errors():
    # The bare QueryCtx type name must not turn into a failing import under -W error.
    result = subprocess.run(
        [sys.executable, "-W", "error", "-c", "import tarvik; print(tarvik.QueryCtx.__name__)"],
        capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "QueryCtx"


# --- Class flags ------------------------------------------------------------------------------

@pytest.mark.parametrize("name", CLASSES)
def test_class_flags(name):
    cls = getattr(_tarvik, name)
    assert not cls.__flags__ & TPFLAGS_BASETYPE
    assert not cls.__flags__ & TPFLAGS_HAVE_GC
    assert cls.__dictoffset__ == 0 and cls.__weakrefoffset__ == 0
    with pytest.raises(TypeError):
        type("Derived", (cls,), {})
    if name in SEALED:
        with pytest.raises(TypeError):
            cls()
    instance = _tarvik.QueryCtx() if name == "QueryCtx" else sample(name)
    with pytest.raises(AttributeError):
        instance.extra = 1


def test_constructor_docstrings():
    assert _tarvik.DataFrame.__doc__ == ""
    assert _tarvik.DataFrame.__text_signature__ == "(columns)"
    assert _tarvik.QueryCtx.__text_signature__ == "()"
    assert _tarvik.QueryCtx.__doc__ == (
        "A live query's shared context: progress counters the engine updates\n"
        "at block boundaries and a cancel flag it honors at the next one --\n"
        "for local, remote, and fleet-wide collects alike.")


# --- Method tables ----------------------------------------------------------------------------

EXPR_METHODS = [
    "alias", "cast", "sum", "min", "max", "mean", "count", "first", "last", "not_", "std", "var",
    "median", "quantile", "n_unique", "str_contains", "str_extract", "str_len", "year", "month",
    "day", "hour", "minute", "second", "weekday", "week", "quarter", "ordinal_day", "truncate",
    "is_in", "is_nan", "is_null", "is_not_null", "abs", "log", "log1p", "exp", "sqrt", "sign",
    "round", "floor", "ceil", "pow", "clip", "fill_null", "nan_to_null", "cum_sum", "cum_min",
    "cum_max", "shift", "diff", "rolling_mean", "rolling_sum", "rolling_min", "rolling_max",
    "rolling_std", "rolling_var", "ewm_mean", "ewm_std", "ewm_var", "forward_fill", "rank",
    "row_number", "rolling_sum_by", "rolling_mean_by", "rolling_min_by", "rolling_max_by",
    "rolling_std_by", "rolling_var_by", "over", "recode",
]
LAZYFRAME_METHODS = [
    "filter", "select", "drop_nulls", "with_columns", "group_by", "group_by_bar", "sort", "limit",
    "top_k", "bottom_k", "head", "slice", "inner_join", "left_join", "semi_join", "anti_join",
    "join_asof", "explain", "serialize", "collect_on", "collect_distributed", "deserialize",
    "collect", "collect_to_native",
]
DATAFRAME_METHODS = [
    "read_parquet", "read_native", "column", "lazy", "to_dict", "__arrow_c_schema__",
    "__arrow_c_stream__", "write_native", "append_native", "write_csv", "append", "upsert",
    "update", "delete", "pivot", "unique", "drop_nulls", "head", "tail",
]


def declared_methods(cls):
    return [name for name, value in vars(cls).items()
            if type(value).__name__ in ("method_descriptor", "staticmethod")]


@pytest.mark.parametrize("cls, expected", [
    ("Expr", EXPR_METHODS),
    ("LazyFrame", LAZYFRAME_METHODS),
    ("DataFrame", DATAFRAME_METHODS),
    ("Series", ["int", "float", "bool", "string", "time", "date", "timestamp", "to_list"]),
    ("GroupBy", ["agg"]),
    ("When", ["then"]),
    ("WhenThen", ["when", "otherwise"]),
    ("QueryCtx", ["progress", "cancel", "is_cancelled"]),
])
def test_method_declaration_order(cls, expected):
    assert declared_methods(getattr(_tarvik, cls)) == expected


SIGNATURES = [
    (_tarvik.col, "(name)"),
    (_tarvik.scan_csv, "(path, *, delimiter=',', has_header=True, infer_rows=1024, kind_overrides=None)"),
    (_tarvik.csv_to_native,
     "(src, dst, *, delimiter=',', has_header=True, infer_rows=1024, kind_overrides=None)"),
    (_tarvik.effective_workers, "()"),
    (_tarvik.if_else, "(cond, then, otherwise)"),
    (_tarvik.time_lit, "(nanoseconds)"),
    (_tarvik.LazyFrame.join_asof,
     "(self, /, other, on, by=Ellipsis, *, strategy=Ellipsis, tolerance=None)"),
    (_tarvik.LazyFrame.collect_distributed, "(self, /, workers, ctx=None)"),
    (_tarvik.LazyFrame.deserialize, "(bytes)"),
    (_tarvik.DataFrame.update, "(self, /, *, where, set)"),
    (_tarvik.DataFrame.head, "(self, /, n=5)"),
    (_tarvik.Expr.rank, "(self, /, method='average', *, descending=False)"),
    (_tarvik.Expr.ewm_mean, "(self, /, *, span=None, alpha=None)"),
    (_tarvik.Expr.rolling_mean, "(self, /, window_size, min_samples=None)"),
    (_tarvik.Series.int, "(name, values)"),
    (_tarvik.QueryCtx.progress, "(self, /)"),
]


@pytest.mark.parametrize("function, expected", SIGNATURES, ids=lambda v: getattr(v, "__qualname__", ""))
def test_signatures(function, expected):
    assert str(inspect.signature(function)) == expected


def test_documentation_texts():
    assert _tarvik.set_workers.__doc__ == (
        "Set the engine worker-thread count; 0 restores automatic sizing\n"
        "(one worker per available core).")
    assert _tarvik.effective_workers.__doc__ == "The worker count queries will actually run with right now."
    assert _tarvik.from_arrow.__doc__.startswith(
        "Imports an Arrow object (anything implementing the Arrow PyCapsule\nInterface -- ")
    assert _tarvik.QueryCtx.progress.__doc__ == "(stage, stages, blocks_done, blocks_total, rows_out)"
    assert _tarvik.LazyFrame.drop_nulls.__doc__ == "Keeps rows where every listed column is non-null."
    assert _tarvik.DataFrame.delete.__doc__ == "Deletes rows matching `where`, in place."
    assert _tarvik.col.__doc__ is None
    assert _tarvik.Expr.str_extract.__doc__.endswith("raises\nhere with the reason, not at collect.")
    assert len(_tarvik.Expr.quantile.__doc__.splitlines()) == 3


def test_getters_are_read_only():
    frame = sample("DataFrame")
    for name in ("columns", "shape"):
        with pytest.raises(AttributeError):
            setattr(frame, name, 1)


# --- Argument matching ------------------------------------------------------------------------

def argument_cases():
    lf, df, ctx = sample("LazyFrame"), sample("DataFrame"), _tarvik.QueryCtx()
    return [
        (lambda: _tarvik.col(), "col() missing 1 required positional argument: 'name'"),
        (lambda: lf.head(1, 2), "LazyFrame.head() takes from 0 to 1 positional arguments but 2 were given"),
        (lambda: _tarvik.scan_csv("p", ","), "scan_csv() takes 1 positional arguments but 2 were given"),
        (lambda: _tarvik.scan_csv("p", sep=";"), "scan_csv() got an unexpected keyword argument 'sep'"),
        (lambda: df.delete(), "DataFrame.delete() missing 1 required keyword argument: 'where'"),
        (lambda: df.update(where=1), "DataFrame.update() missing 1 required keyword argument: 'set'"),
        (lambda: df.update(), "DataFrame.update() missing 2 required keyword arguments: 'where' and 'set'"),
        (lambda: df.delete(1), "DataFrame.delete() takes 0 positional arguments but 1 was given"),
        (lambda: lf.slice(), "LazyFrame.slice() missing 2 required positional arguments: 'offset' and 'length'"),
        (lambda: _tarvik.if_else(),
         "if_else() missing 3 required positional arguments: 'cond', 'then', and 'otherwise'"),
        (lambda: _tarvik.if_else(1, 2, cond=3), "if_else() got multiple values for argument 'cond'"),
        (lambda: lf.join_asof(1, 2, 3, 4),
         "LazyFrame.join_asof() takes from 2 to 3 positional arguments but 4 were given"),
        (lambda: lf.join_asof(1, strategy="x"), "LazyFrame.join_asof() missing 1 required positional argument: 'on'"),
        (lambda: _tarvik.DataFrame(), "DataFrame.__new__() missing 1 required positional argument: 'columns'"),
        (lambda: _tarvik.QueryCtx(1), "QueryCtx.__new__() takes 0 positional arguments but 1 was given"),
        (lambda: _tarvik.QueryCtx(x=1), "QueryCtx.__new__() got an unexpected keyword argument 'x'"),
        (lambda: _tarvik.Series.int("a"), "Series.int() missing 1 required positional argument: 'values'"),
        (lambda: ctx.progress(1), "QueryCtx.progress() takes no arguments (1 given)"),
    ]


def test_argument_errors():
    for call, message in argument_cases():
        with pytest.raises(TypeError) as caught:
            call()
        assert str(caught.value) == message


def test_matched_arguments_reach_the_body():
    # Positional, keyword and defaulted forms all pass matching; the body then answers.
    lf = sample("LazyFrame")
    assert type(lf.head()) is type(lf.head(n=3)) is _tarvik.LazyFrame
    expect_raises(lambda: lf.join_asof(1, 2, strategy="x"), TypeError, None, "other")
    assert type(_tarvik.scan_csv(path="p", delimiter=";")) is _tarvik.LazyFrame
    assert type(_tarvik.col(name="a")) is _tarvik.Expr


@pytest.mark.parametrize("call, error, message, note", [
    (lambda: _tarvik._stop(1), TypeError, "'int' object is not an instance of 'str'", "message"),
    (lambda: _tarvik._stop(None), TypeError, "'None' is not an instance of 'str'", "message"),
    (lambda: _tarvik._raise_engine_error(-1), OverflowError, None, "variant"),
    (lambda: _tarvik._raise_engine_error(1.5), TypeError, None, "variant"),
    (lambda: _tarvik._hold_object_lock(sample("LazyFrame"), "x"), TypeError, None, "seconds"),
    (lambda: _tarvik._hold_object_lock(sample("LazyFrame"), 0, stop=1), TypeError,
     "'int' object is not an instance of 'bool'", "stop"),
])
def test_conversion_failures_carry_the_argument_note(call, error, message, note):
    with pytest.raises(error) as caught:
        call()
    assert type(caught.value) is error
    if message is not None:
        assert str(caught.value) == message
    assert caught.value.__notes__ == [f"while processing '{note}'"]


# --- Expr slots -------------------------------------------------------------------------------

def test_expr_truth_value_and_hash():
    expr = sample("Expr")
    with pytest.raises(TypeError) as caught:
        bool(expr)
    assert str(caught.value) == "the truth value of a Tarvik expression is undefined; use &, |, and ~"
    with pytest.raises(TypeError):
        not expr  # noqa: B015
    with pytest.raises(TypeError):
        hash(expr)


def test_expr_operators_only_with_expr_on_the_left():
    expr = sample("Expr")
    for operation in (lambda: 2 % expr, lambda: 2 & expr, lambda: 2 | expr, lambda: 2 ** expr):
        with pytest.raises(TypeError, match="unsupported operand type"):
            operation()
    with pytest.raises(TypeError) as caught:
        pow(expr, 2, 5)
    assert str(caught.value) == "pow() with a modulo is not supported"


# --- Engine errors ----------------------------------------------------------------------------

ENGINE_ERRORS = [
    (0, {}, _tarvik.SchemaError, "type mismatch"),
    (1, {"text": "x"}, _tarvik.SchemaError, "column 'x' not found"),
    (2, {}, _tarvik.ComputeError, "shape mismatch"),
    (3, {}, _tarvik.CancelledError, "query cancelled"),
    (4, {"text": "no such file"}, OSError, "io error: no such file"),
    (5, {"text": "bad quote", "line": 7}, _tarvik.ComputeError, "csv parse error at line 7: bad quote"),
    (6, {"text": "bad magic"}, _tarvik.ComputeError, "format error: bad magic"),
    (7, {}, MemoryError, "memory budget exhausted"),
    (8, {"text": "free text, shown as it is"}, _tarvik.SchemaError, "free text, shown as it is"),
]


@pytest.mark.parametrize("variant, payload, error, message", ENGINE_ERRORS)
def test_engine_error_mapping(variant, payload, error, message):
    with pytest.raises(BaseException) as caught:
        _tarvik._raise_engine_error(variant, **payload)
    assert type(caught.value) is error
    assert caught.value.args == (message,)
    if error is OSError:
        assert caught.value.errno is None and caught.value.strerror is None


def test_catching_tarvik_error_catches_the_module_errors():
    for variant in (0, 2, 3, 6):
        with pytest.raises(_tarvik.TarvikError):
            _tarvik._raise_engine_error(variant)


# --- Stops and object locks -------------------------------------------------------------------

def test_stop_is_not_an_exception():
    with pytest.raises(BaseException) as caught:
        try:
            _tarvik._stop("assertion failed: rows == lanes")
        except Exception:  # noqa: BLE001 -- must not catch a stop
            pytest.fail("a stop was caught as an Exception")
    assert type(caught.value).__name__ == "InternalError"
    assert not isinstance(caught.value, Exception)
    assert str(caught.value) == "assertion failed: rows == lanes"


@pytest.mark.parametrize("name", ["Series", "DataFrame", "LazyFrame", "GroupBy"])
def test_stop_under_lock_poisons_only_that_object(name):
    victim, bystander = sample(name), sample(name)
    _tarvik._hold_object_lock(victim, 0)
    with pytest.raises(BaseException) as caught:
        _tarvik._hold_object_lock(victim, 0, stop=True)
    assert type(caught.value).__name__ == "InternalError"
    for _ in range(2):
        with pytest.raises(RuntimeError) as poisoned:
            _tarvik._hold_object_lock(victim, 0)
        assert str(poisoned.value) == "a Tarvik object lock was poisoned"
    assert _tarvik._hold_object_lock(bystander, 0) is None


def test_series_length_is_its_row_count():
    assert len(_tarvik._sequence_series("s", 1)) == 1
    assert len(_tarvik._sequence_series("s", 5000)) == 5000
    with pytest.raises(OverflowError) as caught:
        len(_tarvik._sequence_series("s", 2**63))
    assert caught.value.args == ()
    series = _tarvik._sequence_series("s", 3)
    with pytest.raises(BaseException):
        _tarvik._hold_object_lock(series, 0, stop=True)
    with pytest.raises(RuntimeError, match="^a Tarvik object lock was poisoned$"):
        len(series)


def test_threads_hammering_one_object_do_not_deadlock():
    # Each holder keeps the lock while it works without the interpreter lock and then needs the
    # interpreter lock back; a waiter that slept on the lock with the interpreter lock held would
    # hang the process, so the hammering runs in a child with a time limit.
    script = textwrap.dedent("""
        import threading
        from tarvik import _tarvik
        shared = _tarvik._sample_instance(_tarvik.LazyFrame)
        def hammer():
            for _ in range(300):
                _tarvik._hold_object_lock(shared, 0.0001)
        def churn():
            for _ in range(3000):
                _tarvik.QueryCtx().progress()
        threads = [threading.Thread(target=hammer) for _ in range(8)]
        threads += [threading.Thread(target=churn) for _ in range(2)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        print("done")
    """)
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "done"


# --- QueryCtx ---------------------------------------------------------------------------------

def test_query_context_counters_and_cancel():
    ctx, other = _tarvik.QueryCtx(), _tarvik.QueryCtx()
    assert ctx.progress() == (0, 0, 0, 0, 0)
    assert all(type(value) is int for value in ctx.progress())
    assert ctx.is_cancelled() is False
    assert ctx.cancel() is None
    assert ctx.is_cancelled() is True
    ctx.cancel()
    assert ctx.is_cancelled() is True
    assert ctx.progress() == (0, 0, 0, 0, 0)
    assert other.is_cancelled() is False
