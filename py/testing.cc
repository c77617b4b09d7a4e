// Test hooks of the module: underscore-named functions, kept out of __all__, that reach paths
// Python code cannot reach on its own yet -- each engine error variant, a stop inside a body, a
// body that holds an object lock while it works without the interpreter lock, and instances of
// classes whose constructors come with later parts of the engine, the error a LazyFrame holds, the
// column readers by kind, the argument conversions that only later methods call, and the pages of a
// Parquet column chunk before any value decoding reads them, the morsels of a Parquet scan state
// read through their lazy columns, and collect_to_native under a query context that a stream
// point cancels.
#include <unistd.h>

#include <chrono>
#include <thread>

#include "arrow.h"
#include "blockpool.h"
#include "budget.h"
#include "classes.h"
#include "convert.h"
#include "encode.h"
#include "error.h"
#include "errors.h"
#include "exec/join/single_key.h"
#include "exec/over.h"
#include "io/object_fetch.h"
#include "io/parquet.h"
#include "io/parquet_pages.h"
#include "kernels/concat.h"
#include "net.h"
#include "lib.h"
#include "opt/optimize.h"
#include "opt/pushdown.h"
#include "pipeline/driver.h"
#include "pipeline/sinks/group_vec.h"
#include "pipeline/source/parquet.h"
#include "pipeline/special.h"
#include "pipeline/stream.h"
#include "plan/debug.h"
#include "plan/schema.h"
#include "query/collect.h"
#include "pylist.h"
#include "runtime.h"
#include "shell.h"

namespace tarvik::py {
namespace {

constexpr const char* UNKNOWN_VARIANT = "no engine error variant has this index";
constexpr const char* NOT_A_SAMPLED_CLASS = "expected Expr, When, WhenThen, DataFrame, LazyFrame or GroupBy";
constexpr const char* UNKNOWN_CONVERSION = "no conversion has this name";
constexpr const char* NOT_LOCKED_CLASS = "a Series, DataFrame, LazyFrame or GroupBy";

// _raise_engine_error(variant, text="", line=0): raises the engine error of that variant index,
// carrying `text` (and `line` for a CSV error), through the binding's mapping.
PyObject* raise_engine_error_hook(PyObject*, const Args& args) {
  const std::optional<uint64_t> variant = arg_u64(args, 0);
  if (!variant) return nullptr;
  std::string text;
  if (args[1] != nullptr) {
    const std::optional<std::string_view> given = arg_text(args, 1);
    if (!given) return nullptr;
    text = *given;
  }
  uint64_t line = 0;
  if (args[2] != nullptr) {
    const std::optional<uint64_t> given = arg_u64(args, 2);
    if (!given) return nullptr;
    line = *given;
  }
  switch (static_cast<EngineError::Variant>(*variant)) {
    case EngineError::Variant::Type: return convert_engine_error(EngineError::type()).raise();
    case EngineError::Variant::Column: return convert_engine_error(EngineError::column(text)).raise();
    case EngineError::Variant::Shape: return convert_engine_error(EngineError::shape()).raise();
    case EngineError::Variant::Cancelled: return convert_engine_error(EngineError::cancelled()).raise();
    case EngineError::Variant::Io:
      return convert_engine_error(EngineError::io(IoError(IoErrorKind::Other, text))).raise();
    case EngineError::Variant::Csv: return convert_engine_error(EngineError::csv(text, line)).raise();
    case EngineError::Variant::Format: return convert_engine_error(EngineError::format(text)).raise();
    case EngineError::Variant::Memory: return convert_engine_error(EngineError::memory()).raise();
    case EngineError::Variant::Message: return convert_engine_error(EngineError::message(text)).raise();
  }
  return PendingError(PyExc_ValueError, UNKNOWN_VARIANT).raise();
}

// _stop(message): a body that stops with the message.
PyObject* stop_hook(PyObject*, const Args& args) {
  const std::optional<std::string_view> message = arg_text(args, 0);
  if (!message) return nullptr;
  stop(std::string(*message));
}

// _set_memory_budget(bytes): the memory budget operators work to; 0 goes back to the machine's. Tests
// force spills through it.
PyObject* set_memory_budget_hook(PyObject*, const Args& args) {
  const std::optional<uint64_t> bytes = arg_u64(args, 0);
  if (!bytes) return nullptr;
  runtime().memory_budget.store(*bytes, std::memory_order_relaxed);
  // Reading the budget bounds the block caches by it at once.
  static_cast<void>(memory_budget());
  Py_RETURN_NONE;
}

// _set_detected_memory_limit(bytes): the memory the engine takes the machine to have for its budget
// when none is configured; 0 reads the machine again.
PyObject* set_detected_memory_limit_hook(PyObject*, const Args& args) {
  const std::optional<uint64_t> bytes = arg_u64(args, 0);
  if (!bytes) return nullptr;
  set_detected_memory_limit(*bytes);
  Py_RETURN_NONE;
}

// _set_optimizer_passes(mask): the optimiser's rewrites that stay on (a mask of pass bits), for
// comparing results with and without them; returns the mask it replaces.
PyObject* set_optimizer_passes_hook(PyObject*, const Args& args) {
  const std::optional<uint64_t> mask = arg_u64(args, 0);
  if (!mask) return nullptr;
  if (*mask > UINT32_MAX) {
    PyErr_SetString(PyExc_OverflowError, "the pass mask has 32 bits");
    return nullptr;
  }
  return PyLong_FromUnsignedLong(set_optimizer_passes(static_cast<uint32_t>(*mask)));
}

// _native_statistics(path, column): what the optimiser's statistics say of a native table, through
// their caches: (row count or None, distinct estimate of the column or None, uniqueness 0/1/2).
PyObject* native_statistics_hook(PyObject*, const Args& args) {
  const std::optional<std::string_view> path = arg_text(args, 0);
  if (!path) return nullptr;
  const std::optional<std::string_view> column = arg_text(args, 1);
  if (!column) return nullptr;
  const std::optional<double> rows = native_row_count(*path);
  const std::optional<double> estimate = native_distinct_estimate(*path, *column);
  const uint8_t unique = native_column_is_unique(*path, *column);
  PyRef rows_object(rows ? PyFloat_FromDouble(*rows) : Py_NewRef(Py_None));
  PyRef estimate_object(estimate ? PyFloat_FromDouble(*estimate) : Py_NewRef(Py_None));
  if (!rows_object || !estimate_object) return nullptr;
  return Py_BuildValue("(OOi)", rows_object.get(), estimate_object.get(), static_cast<int>(unique));
}

// _native_statistics_counts(): (lookups that read table files so far, entries of the row-count,
// estimate and uniqueness caches).
PyObject* native_statistics_counts_hook(PyObject*) {
  const NativeStatisticsCounts counts = native_statistics_counts();
  return Py_BuildValue("(KKKK)", static_cast<unsigned long long>(counts.reads),
                       static_cast<unsigned long long>(counts.row_count_entries),
                       static_cast<unsigned long long>(counts.estimate_entries),
                       static_cast<unsigned long long>(counts.unique_entries));
}

// _spill_count(): how many spill files the process has numbered so far.
PyObject* spill_count_hook(PyObject*) {
  return PyLong_FromUnsignedLongLong(runtime().spill_counter.load(std::memory_order_relaxed));
}

// _charged_bytes(): the bytes the operator states now charge against the memory budget.
PyObject* charged_bytes_hook(PyObject*) {
  return PyLong_FromUnsignedLongLong(runtime().charged_bytes.load(std::memory_order_relaxed));
}

// _charged_peak(): the most the operator states have charged together since the last call, which
// starts the peak again from the present charge.
PyObject* charged_peak_hook(PyObject*) {
  RuntimeRecord& record = runtime();
  const uint64_t peak = record.charged_peak.exchange(record.charged_bytes.load(std::memory_order_relaxed),
                                                     std::memory_order_relaxed);
  return PyLong_FromUnsignedLongLong(peak);
}

// _block_cache_totals(): (bytes cached by every live thread, bytes held by the reserve, the bound
// of one thread's cache, the bound of the reserve) of the block allocator's caches.
PyObject* block_cache_totals_hook(PyObject*) {
  const BlockCacheTotals totals = block_cache_totals();
  return Py_BuildValue("(KKKK)", static_cast<unsigned long long>(totals.thread_bytes),
                       static_cast<unsigned long long>(totals.reserve_bytes),
                       static_cast<unsigned long long>(totals.thread_bound),
                       static_cast<unsigned long long>(totals.reserve_bound));
}

// _sort_roads(): how many sort segments ran on the top-k sink and on the sort, and how many plans
// the top-k with late row fetch answered, so far in the process.
PyObject* sort_roads_hook(PyObject*) {
  const SortRoadCounts roads = sort_road_counts();
  return Py_BuildValue("(KKK)", static_cast<unsigned long long>(roads.topk), static_cast<unsigned long long>(roads.sort),
                       static_cast<unsigned long long>(late_fetch_counters().runs));
}

// _set_over_routes(mask): the routes of `over` that stay on besides the general one (bits: 1
// aggregates, 2 runs, 4 partition scans); returns the mask it replaces.
PyObject* set_over_routes_hook(PyObject*, const Args& args) {
  const std::optional<uint64_t> mask = arg_u64(args, 0);
  if (!mask) return nullptr;
  return PyLong_FromUnsignedLong(set_over_routes(static_cast<uint32_t>(*mask & OVER_ROUTES_ALL)));
}

// _over_routes(): how many Over nodes the aggregate, runs, partition-scan and general routes have
// answered so far in the process.
PyObject* over_routes_hook(PyObject*) {
  const OverRouteCounts counts = over_route_counts();
  return Py_BuildValue("(KKKK)", static_cast<unsigned long long>(counts.aggregate),
                       static_cast<unsigned long long>(counts.runs), static_cast<unsigned long long>(counts.scan),
                       static_cast<unsigned long long>(counts.general));
}

// _set_dense_slice_buffer_rows(rows): how many rows each task of a sliced dense group-by buffers before
// aggregating them (0 restores the default); returns the count it replaces.
PyObject* set_dense_slice_buffer_rows_hook(PyObject*, const Args& args) {
  const std::optional<uint64_t> rows = arg_u64(args, 0);
  if (!rows) return nullptr;
  return PyLong_FromUnsignedLongLong(set_dense_slice_buffer_rows(*rows));
}

// _dense_slice_runs(): how many group-bys have run over a sliced dense range so far in the process.
PyObject* dense_slice_runs_hook(PyObject*) { return PyLong_FromUnsignedLongLong(dense_slice_runs()); }

// _group_roads(): how many keyed group-by segments chose each sink road so far in the process: sorted,
// vectorised partitions, partitioned, compact vectorised, hash.
PyObject* group_roads_hook(PyObject*) {
  const GroupRoadCounts roads = group_road_counts();
  PyObject* counts = PyTuple_New(static_cast<Py_ssize_t>(roads.runs.size()));
  if (counts == nullptr) return nullptr;
  for (size_t road = 0; road < roads.runs.size(); ++road) {
    PyObject* count = PyLong_FromUnsignedLongLong(roads.runs[road]);
    if (count == nullptr) {
      Py_DECREF(counts);
      return nullptr;
    }
    PyTuple_SET_ITEM(counts, static_cast<Py_ssize_t>(road), count);
  }
  return counts;
}

// _join_paths(): how many joins the single-key dense, single-key hashed and key-view paths have run
// so far in the process, and how many of the single-key hashed ones probed a flat key array.
PyObject* join_paths_hook(PyObject*) {
  const JoinPathCounts counts = join_path_counts();
  return Py_BuildValue("(KKKK)", static_cast<unsigned long long>(counts.single_dense),
                       static_cast<unsigned long long>(counts.single_hashed),
                       static_cast<unsigned long long>(counts.key_view),
                       static_cast<unsigned long long>(counts.single_flat));
}

// Runs `work` with the object lock of a Series, DataFrame, LazyFrame or GroupBy instance held.
template <class Work>
PyObject* with_object_lock(PyObject* object, Work work) {
  auto run = [&](auto& locked) -> PyObject* {
    auto guard = locked.lock_state();
    if (!guard) return nullptr;
    work();
    Py_RETURN_NONE;
  };
  if (PyObject_TypeCheck(object, series_type_object())) return run(reinterpret_cast<SeriesObject*>(object)->state);
  if (PyObject_TypeCheck(object, dataframe_type_object())) {
    return run(reinterpret_cast<DataFrameObject*>(object)->frame);
  }
  if (PyObject_TypeCheck(object, lazyframe_type_object())) {
    return run(reinterpret_cast<LazyFrameObject*>(object)->plan);
  }
  if (PyObject_TypeCheck(object, groupby_type_object())) {
    return run(reinterpret_cast<GroupByObject*>(object)->input);
  }
  return downcast_error(object, NOT_LOCKED_CLASS).raise();
}

// _hold_object_lock(obj, seconds, stop=False): holds the object's lock for `seconds` while the
// interpreter lock is released, as engine work on the held value would; with `stop`, the body
// then stops with the lock still held.
PyObject* hold_object_lock_hook(PyObject*, const Args& args) {
  const std::optional<double> seconds = arg_f64(args, 1);
  if (!seconds) return nullptr;
  bool stop_inside = false;
  if (args[2] != nullptr) {
    const std::optional<bool> given = arg_bool(args, 2);
    if (!given) return nullptr;
    stop_inside = *given;
  }
  return with_object_lock(args[0], [&] {
    Py_BEGIN_ALLOW_THREADS
    std::this_thread::sleep_for(std::chrono::duration<double>(*seconds));
    Py_END_ALLOW_THREADS
    if (stop_inside) stop_assert("object lock test hook asked for a stop");
  });
}

// _sample_instance(cls): an instance of Expr, When, WhenThen, LazyFrame or GroupBy holding the
// simplest value of its class (the column x; a When pending on x; no branches; the deferred
// error "type mismatch"), or a DataFrame of no columns. For tests of what the call shell
// decides around a body: argument matching, operand dispatch, object locks.
PyObject* sample_instance_hook(PyObject*, const Args& args) {
  PyObject* type = args[0];
  auto column_x = [] { return Expr(Expr::Col{"x"}); };
  if (type == reinterpret_cast<PyObject*>(expr_type_object())) return wrap_expr(own(column_x()));
  if (type == reinterpret_cast<PyObject*>(when_type_object())) return wrap_when(own(WhenState{{}, column_x()}));
  if (type == reinterpret_cast<PyObject*>(whenthen_type_object())) return wrap_whenthen(own(WhenThenState{}));
  if (type == reinterpret_cast<PyObject*>(dataframe_type_object())) {
    return wrap_dataframe(own(std::move(table_from_named_columns({})).value()));
  }
  if (type == reinterpret_cast<PyObject*>(lazyframe_type_object())) {
    return wrap_lazyframe(own(LazyPlan(EngineError::type())));
  }
  if (type == reinterpret_cast<PyObject*>(groupby_type_object())) {
    return wrap_groupby(own(GroupByKeys{}), own(SharedLazyPlan(EngineError::type())));
  }
  return PendingError(PyExc_TypeError, NOT_A_SAMPLED_CLASS).raise();
}

// _sequence_series(name, lanes): a Series over the Int column 0, 1, 2, ... of that many lanes.
PyObject* sequence_series_hook(PyObject*, const Args& args) {
  const std::optional<std::string_view> name = arg_text(args, 0);
  if (!name) return nullptr;
  const std::optional<uint64_t> lanes = arg_u64(args, 1);
  if (!lanes) return nullptr;
  return wrap_series(own(SeriesState{std::string(*name), make_sequence_cell(0, 1, *lanes)}));
}

// _deferred_error(lf): raises the error a LazyFrame holds in place of its plan, or returns None
// when it holds a plan.
PyObject* deferred_error_hook(PyObject*, const Args& args) {
  LazyFrameObject* frame = downcast_lazyframe(args[0]);
  if (frame == nullptr) return nullptr;
  std::optional<EngineError> held;
  {
    auto plan = frame->plan.lock_state();
    if (!plan) return nullptr;
    if (!(***plan).ok()) held = clone_engine_error((***plan).error());
  }
  if (held) return convert_engine_error(*held).raise();
  Py_RETURN_NONE;
}

PyObject* texts_to_pylist(const std::vector<std::string>& texts) {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(texts.size()));
  if (list == nullptr) return nullptr;
  for (size_t i = 0; i < texts.size(); ++i) {
    PyObject* text = PyUnicode_FromStringAndSize(texts[i].data(), static_cast<Py_ssize_t>(texts[i].size()));
    if (text == nullptr) {
      Py_DECREF(list);
      return nullptr;
    }
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), text);
  }
  return list;
}

// _convert(conversion, value, extra=None): runs one of the argument conversions that only later
// methods call and shows its result: "kind_name" (the kind byte), "literal" and "expr_list" (debug texts),
// "name_list", "name_pairs" (a list of tuples; `extra` is the argument name), "ewm_alpha" (value
// is span, extra is alpha, None meaning absent), "window_duration" and "duration" (nanoseconds,
// or None when the duration reader refuses the text).
PyObject* convert_hook(PyObject*, const Args& args) {
  const std::optional<std::string_view> conversion = arg_text(args, 0);
  if (!conversion) return nullptr;
  PyObject* value = args[1];
  PyObject* extra = args.unless_none(2);
  if (*conversion == "kind_name" || *conversion == "window_duration" || *conversion == "duration") {
    const std::optional<std::string_view> text = extract_text(value);
    if (!text) return nullptr;
    if (*conversion == "kind_name") {
      const std::optional<Kind> kind = parse_kind_name(*text);
      return kind ? PyLong_FromLong(static_cast<long>(*kind)) : nullptr;
    }
    const std::optional<int64_t> nanos =
        *conversion == "duration" ? parse_duration_ns(*text) : parse_window_duration(*text);
    if (!nanos) {
      if (PyErr_Occurred()) return nullptr;
      Py_RETURN_NONE;
    }
    return PyLong_FromLongLong(*nanos);
  }
  if (*conversion == "expr_list") {
    std::optional<ExprList> exprs = extract_expr_list(value);
    if (!exprs) return nullptr;
    std::vector<std::string> texts;
    for (const Expr& expr : *exprs) texts.push_back(expr_debug_text(expr));
    return texts_to_pylist(texts);
  }
  if (*conversion == "literal") {
    const std::optional<LitValue> value_literal = coerce_to_literal(value);
    if (!value_literal) return nullptr;
    std::string text;
    format_lit_value(text, *value_literal);
    return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
  }
  if (*conversion == "name_list") {
    std::optional<std::vector<std::string>> names = extract_name_list(value);
    return names ? texts_to_pylist(*names) : nullptr;
  }
  if (*conversion == "name_pairs") {
    const std::optional<std::string_view> argument = extract_text(extra);
    if (!argument) return nullptr;
    std::optional<NamePairs> pairs = extract_name_pairs(value, *argument);
    if (!pairs) return nullptr;
    PyObject* list = PyList_New(0);
    if (list == nullptr) return nullptr;
    for (const auto& [left, right] : *pairs) {
      PyObject* pair = Py_BuildValue("(s#s#)", left.data(), static_cast<Py_ssize_t>(left.size()), right.data(),
                                     static_cast<Py_ssize_t>(right.size()));
      if (pair == nullptr || PyList_Append(list, pair) < 0) {
        Py_XDECREF(pair);
        Py_DECREF(list);
        return nullptr;
      }
      Py_DECREF(pair);
    }
    return list;
  }
  if (*conversion == "ewm_alpha") {
    std::optional<int64_t> span;
    std::optional<double> alpha;
    if (value != Py_None && !(span = extract_i64(value))) return nullptr;
    if (extra != nullptr && !(alpha = extract_f64(extra))) return nullptr;
    const std::optional<double> resolved = resolve_ewm_alpha(span, alpha);
    return resolved ? PyFloat_FromDouble(*resolved) : nullptr;
  }
  return PendingError(PyExc_ValueError, UNKNOWN_CONVERSION).raise();
}

// _read_column(series, kind): the series' rows through the column reader of the named kind.
PyObject* read_column_hook(PyObject*, const Args& args) {
  PyTypeObject* series_type = series_type_object();
  if (series_type == nullptr || arg_instance(args, 0, series_type, "Series") == nullptr) return nullptr;
  const std::optional<std::string_view> name = arg_text(args, 1);
  if (!name) return nullptr;
  const std::optional<Kind> reader = parse_kind_name(*name);
  if (!reader) return nullptr;
  CellRef column;
  {
    auto state = reinterpret_cast<SeriesObject*>(args[0])->state.lock_state();
    if (!state) return nullptr;
    column = (**state)->column;
  }
  return read_column_to_pylist(column.get(), *reader);
}

// _column_address(series): the address of the series' column cell, so tests can tell a shared cell
// from a copy.
PyObject* column_address_hook(PyObject*, const Args& args) {
  PyTypeObject* series_type = series_type_object();
  if (series_type == nullptr || arg_instance(args, 0, series_type, "Series") == nullptr) return nullptr;
  auto state = reinterpret_cast<SeriesObject*>(args[0])->state.lock_state();
  if (!state) return nullptr;
  return PyLong_FromVoidPtr((**state)->column.get());
}

// _mapping_count(): the mappings the registry holds.
PyObject* mapping_count_hook(PyObject*) { return PyLong_FromSize_t(registered_mapping_count()); }

// _collect_on(lf, addr, ctx): collect_on with a query context whose cancel byte the exchange watches.
PyObject* collect_on_hook(PyObject*, const Args& args) {
  LazyFrameObject* frame = downcast_lazyframe(args[0]);
  if (frame == nullptr) return nullptr;
  const std::optional<std::string_view> address = arg_text(args, 1);
  if (!address) return nullptr;
  PyTypeObject* queryctx_type = queryctx_type_object();
  if (queryctx_type == nullptr || arg_instance(args, 2, queryctx_type, "QueryCtx") == nullptr) return nullptr;
  QueryCtxRef block(reinterpret_cast<QueryCtxObject*>(args[2])->block);
  std::optional<LazyPlan> plan = copy_plan_of(frame->plan);
  if (!plan) return nullptr;
  if (!*plan) return convert_engine_error(plan->error()).raise();
  Result<CellRef> collected = [&] {
    InterpreterReleased released;
    return collect_plan_remote(*address, **plan, &block.data());
  }();
  if (!collected) return convert_engine_error(collected.error()).raise();
  return wrap_dataframe(own(Frame(std::move(collected).value())));
}

// What _collect_to_native asks of the stream observer: the point, how many calls there to let pass,
// and a symbolic link to plant in the temporary directory when it cancels.
struct StreamCancel {
  StreamPoint point = StreamPoint::MapOnlyMorsel;
  uint64_t pass = 0;
  std::string link_name;
  std::string link_target;
};
StreamCancel stream_cancel;

void cancel_stream_observer(StreamPoint point, QueryContext& context, std::string_view path) {
  if (point != stream_cancel.point || context.cancelled()) return;
  if (stream_cancel.pass > 0) {
    --stream_cancel.pass;
    return;
  }
  if (!stream_cancel.link_name.empty()) {
    const std::string link = std::string(path) + ".tmp/" + stream_cancel.link_name;
    if (::symlink(stream_cancel.link_target.c_str(), link.c_str()) != 0) stop("the test link could not be made");
  }
  context.cancel.store(1, std::memory_order_relaxed);
}

// _collect_to_native(lf, path, ctx, cancel_at=None, link=None): collect_to_native under the given
// query context; answers the road the stream took ("map_only", "trailing_sort" or "collect").
// cancel_at = (point, calls) cancels the context at the point ("morsel", "collecting" or "sorted
// write") once that many calls have passed; link = (name, target) then also plants the symbolic
// link "{path}.tmp/{name}" to target first.
PyObject* collect_to_native_hook(PyObject*, const Args& args) {
  LazyFrameObject* frame = downcast_lazyframe(args[0]);
  if (frame == nullptr) return nullptr;
  const std::optional<std::string_view> path = arg_text(args, 1);
  if (!path) return nullptr;
  PyTypeObject* queryctx_type = queryctx_type_object();
  if (queryctx_type == nullptr || arg_instance(args, 2, queryctx_type, "QueryCtx") == nullptr) return nullptr;
  QueryCtxRef block(reinterpret_cast<QueryCtxObject*>(args[2])->block);
  const bool cancels = args[3] != nullptr && args[3] != Py_None;
  if (cancels) {
    const char* point = nullptr;
    unsigned long long pass = 0;
    if (!PyArg_ParseTuple(args[3], "sK", &point, &pass)) return nullptr;
    const std::string_view name(point);
    stream_cancel = StreamCancel{};
    stream_cancel.pass = pass;
    if (name == "morsel") {
      stream_cancel.point = StreamPoint::MapOnlyMorsel;
    } else if (name == "collecting") {
      stream_cancel.point = StreamPoint::Collecting;
    } else if (name == "sorted write") {
      stream_cancel.point = StreamPoint::SortedWrite;
    } else {
      return PendingError(PyExc_ValueError, "no stream point has this name").raise();
    }
    if (args[4] != nullptr && args[4] != Py_None) {
      const char* link_name = nullptr;
      const char* link_target = nullptr;
      if (!PyArg_ParseTuple(args[4], "ss", &link_name, &link_target)) return nullptr;
      stream_cancel.link_name = link_name;
      stream_cancel.link_target = link_target;
    }
  }
  std::optional<LazyPlan> plan = copy_plan_of(frame->plan);
  if (!plan) return nullptr;
  const StreamRoadCounts before = stream_road_counts();
  Result<void> written = [&] {
    InterpreterReleased released;
    if (cancels) set_stream_observer(cancel_stream_observer);
    Result<void> result = collect_plan_to_native(std::move(*plan), *path, block.data());
    set_stream_observer(nullptr);
    return result;
  }();
  if (!written) return convert_engine_error(written.error()).raise();
  const StreamRoadCounts after = stream_road_counts();
  const char* road = after.map_only != before.map_only             ? "map_only"
                     : after.trailing_sort != before.trailing_sort ? "trailing_sort"
                                                                   : "collect";
  return PyUnicode_FromString(road);
}

// _set_worker_limits(stall_ms, handshake_ms, poll_ms): shorter guards of the worker client.
PyObject* set_worker_limits_hook(PyObject*, const Args& args) {
  WorkerLimits& limits = worker_limits();
  int* fields[] = {&limits.stall_ms, &limits.handshake_ms, &limits.poll_ms};
  for (size_t index = 0; index < 3; ++index) {
    const std::optional<uint64_t> value = arg_u64(args, index);
    if (!value) return nullptr;
    *fields[index] = static_cast<int>(*value);
  }
  Py_RETURN_NONE;
}

// _arrow_live_exports(): exported Arrow schema nodes, array nodes and streams not yet released.
PyObject* arrow_live_exports_hook(PyObject*) { return PyLong_FromLongLong(arrow_live_export_structures()); }

// _arrow_stream_with_str_limit(df, limit): the frame's stream capsule with a lower bound on the string
// bytes of one Str column, so that the bound is reached without gigabytes of text.
PyObject* arrow_stream_with_str_limit_hook(PyObject*, const Args& args) {
  PyTypeObject* dataframe_type = dataframe_type_object();
  if (dataframe_type == nullptr || arg_instance(args, 0, dataframe_type, "DataFrame") == nullptr) return nullptr;
  const std::optional<uint64_t> limit = arg_u64(args, 1);
  if (!limit) return nullptr;
  return frame_stream_capsule(args[0], *limit);
}

// _arrow_drain_stream(obj): obj's Arrow stream read to its end without looking at any batch; the
// number of batches.
PyObject* arrow_drain_stream_hook(PyObject*, const Args& args) { return drain_arrow_stream(args[0]); }

// _date_frame(days): a DataFrame of one Date column "d" holding the day numbers as given (None for
// null), also those no Python date can express.
PyObject* date_frame_hook(PyObject*, const Args& args) {
  PyRef iterator(PyObject_GetIter(args[0]));
  if (!iterator) return nullptr;
  OptionalInts rows;
  while (PyRef item{PyIter_Next(iterator.get())}) {
    if (item.get() == Py_None) {
      rows.push_null();
      continue;
    }
    const long long day = PyLong_AsLongLong(item.get());
    if (day == -1 && PyErr_Occurred()) return nullptr;
    rows.push(day);
  }
  if (PyErr_Occurred()) return nullptr;
  SeriesValue series = build_date_series("d", rows);
  Result<Frame> frame = table_from_named_columns({{std::move(series.name), std::move(series.column)}});
  if (!frame) return convert_engine_error(frame.error()).raise();
  return wrap_dataframe(own(std::move(frame).value()));
}

PyObject* bytes_object(std::span<const uint8_t> bytes) {
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.data()), static_cast<Py_ssize_t>(bytes.size()));
}

// _parquet_pages(path, row_group, column): the decompressed pages of one column chunk of a local
// Parquet file, as (dictionary bytes or None, [(form 1 or 2, num_values, encoding, V1 level
// encoding or V2 level length, page bytes), ...]). Out-of-range indices raise IndexError.
PyObject* parquet_pages_hook(PyObject*, const Args& args) {
  const std::optional<std::string_view> path = arg_text(args, 0);
  if (!path) return nullptr;
  const std::optional<uint64_t> row_group = arg_u64(args, 1);
  if (!row_group) return nullptr;
  const std::optional<uint64_t> column = arg_u64(args, 2);
  if (!column) return nullptr;
  Result<MappedFile> mapped = map_local_file(*path);
  if (!mapped) return convert_engine_error(mapped.error()).raise();
  const std::span<const uint8_t> file(mapped->address, static_cast<size_t>(mapped->length));
  Result<ChunkPages> pages = EngineError::shape();
  bool in_range = false;
  if (Result<ParquetFileMeta> meta = read_parquet_footer(file); !meta) {
    pages = std::move(meta).error();
  } else if (*row_group < meta->row_groups.size() && *column < meta->columns.size()) {
    in_range = true;
    pages = read_chunk_pages(file, meta->row_groups, *row_group, *column);
  }
  unmap_file(*mapped);
  if (!pages) {
    if (!in_range && pages.error().variant() == EngineError::Variant::Shape) {
      PyErr_SetString(PyExc_IndexError, "no such column chunk");
      return nullptr;
    }
    return convert_engine_error(pages.error()).raise();
  }
  PyRef list(PyList_New(0));
  if (!list) return nullptr;
  for (const DataPage& page : pages->pages) {
    const bool v1 = page.form == DataPage::Form::V1;
    PyRef bytes(bytes_object(page.bytes->bytes()));
    if (!bytes) return nullptr;
    PyRef item(Py_BuildValue("(iLiKO)", v1 ? 1 : 2, static_cast<long long>(page.num_values), page.encoding,
                             v1 ? static_cast<unsigned long long>(page.definition_level_encoding)
                                : static_cast<unsigned long long>(page.level_byte_length),
                             bytes.get()));
    if (!item || PyList_Append(list.get(), item.get()) != 0) return nullptr;
  }
  PyRef dictionary(pages->dictionary ? bytes_object(pages->dictionary->bytes()) : Py_NewRef(Py_None));
  if (!dictionary) return nullptr;
  return PyTuple_Pack(2, dictionary.get(), list.get());
}

// A comparison literal from Python: int, float, bool, str or None.
std::optional<ConstValue> literal_of(PyObject* value) {
  if (value == Py_None) return ConstValue::none();
  if (PyBool_Check(value)) return ConstValue::of_bool(value == Py_True);
  if (PyLong_Check(value)) {
    const long long integer = PyLong_AsLongLong(value);
    if (integer == -1 && PyErr_Occurred()) return std::nullopt;
    return ConstValue::of_int(integer);
  }
  if (PyFloat_Check(value)) return ConstValue::of_float(PyFloat_AsDouble(value));
  Py_ssize_t length = 0;
  const char* text = PyUnicode_AsUTF8AndSize(value, &length);
  if (text == nullptr) return std::nullopt;
  return ConstValue::of_str(std::string_view(text, static_cast<size_t>(length)));
}

// The u32 row numbers of one Python list.
std::optional<std::vector<uint32_t>> row_list(PyObject* list) {
  PyRef iterator(PyObject_GetIter(list));
  if (!iterator) return std::nullopt;
  std::vector<uint32_t> rows;
  while (PyRef item{PyIter_Next(iterator.get())}) {
    const unsigned long row = PyLong_AsUnsignedLong(item.get());
    if (PyErr_Occurred()) return std::nullopt;
    rows.push_back(static_cast<uint32_t>(row));
  }
  if (PyErr_Occurred()) return std::nullopt;
  return rows;
}

// _parquet_scan(path, names, rows=None, predicates=None, detached=False, bounds=None): the morsels of a Parquet
// scan over the named columns (their kinds from the first file's schema) read through the lazy
// columns: whole, or at one row list per morsel (by the column, or by its detached gatherer),
// joined into a DataFrame. Predicates are (name, op code, literal) comparisons offered per column
// (in order of first mention) to the column storage; the answers are, per morsel, one bytes object
// or None (declined) per such column. Bounds are (name, lower, upper) integer pruning bounds
// (None for no bound). Returns (frame, answers, morsel count, data pages
// decompressed).
PyObject* parquet_scan_hook(PyObject*, const Args& args) {
  const std::optional<std::string_view> path = arg_text(args, 0);
  if (!path) return nullptr;
  const std::optional<std::vector<std::string>> names = arg_text_list(args, 1);
  if (!names) return nullptr;
  const bool detached = args[4] != nullptr && PyObject_IsTrue(args[4]) == 1;
  Result<Schema> file_schema = read_parquet_schema(*path);
  if (!file_schema) return convert_engine_error(file_schema.error()).raise();
  Schema wanted;
  for (const std::string& name : *names) {
    const Field* field = find_field(*file_schema, name);
    wanted.push_back(Field{name, field != nullptr ? field->kind : Kind::Int});
  }
  std::vector<std::vector<uint32_t>> morsel_rows;
  if (args[2] != nullptr && args[2] != Py_None) {
    PyRef iterator(PyObject_GetIter(args[2]));
    if (!iterator) return nullptr;
    while (PyRef item{PyIter_Next(iterator.get())}) {
      std::optional<std::vector<uint32_t>> rows = row_list(item.get());
      if (!rows) return nullptr;
      morsel_rows.push_back(std::move(*rows));
    }
    if (PyErr_Occurred()) return nullptr;
  }
  std::vector<std::pair<uint64_t, std::vector<EncodedComparison>>> groups;
  if (args[3] != nullptr && args[3] != Py_None) {
    PyRef iterator(PyObject_GetIter(args[3]));
    if (!iterator) return nullptr;
    while (PyRef item{PyIter_Next(iterator.get())}) {
      const char* name = nullptr;
      int op = 0;
      PyObject* literal = nullptr;
      if (!PyArg_ParseTuple(item.get(), "siO", &name, &op, &literal)) return nullptr;
      std::optional<ConstValue> value = literal_of(literal);
      if (!value) return nullptr;
      uint64_t column = 0;
      while (column < names->size() && (*names)[column] != name) ++column;
      if (column == names->size()) {
        PyErr_SetString(PyExc_KeyError, name);
        return nullptr;
      }
      auto group = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == column; });
      if (group == groups.end()) group = groups.insert(groups.end(), {column, {}});
      group->second.push_back(EncodedComparison{static_cast<uint8_t>(op), std::move(*value)});
    }
    if (PyErr_Occurred()) return nullptr;
  }

  std::vector<ColumnBound> bounds;
  if (args[5] != nullptr && args[5] != Py_None) {
    PyRef iterator(PyObject_GetIter(args[5]));
    if (!iterator) return nullptr;
    while (PyRef item{PyIter_Next(iterator.get())}) {
      const char* name = nullptr;
      PyObject* lower = nullptr;
      PyObject* upper = nullptr;
      if (!PyArg_ParseTuple(item.get(), "sOO", &name, &lower, &upper)) return nullptr;
      ColumnBound bound;
      bound.column = name;
      if (lower != Py_None) bound.lower = static_cast<int64_t>(PyLong_AsLongLong(lower));
      if (upper != Py_None) bound.upper = static_cast<int64_t>(PyLong_AsLongLong(upper));
      if (PyErr_Occurred()) return nullptr;
      bounds.push_back(std::move(bound));
    }
    if (PyErr_Occurred()) return nullptr;
  }
  Result<std::unique_ptr<ParquetSource>> source = open_parquet_source(*path, wanted, bounds);
  if (!source) return convert_engine_error(source.error()).raise();
  const uint64_t pages_before = decompressed_data_pages();
  std::vector<std::vector<CellRef>> parts(wanted.size());
  PyRef answers(PyList_New(0));
  if (!answers) return nullptr;
  for (uint64_t morsel = 0; morsel < (*source)->morsel_count(); ++morsel) {
    Result<Batch> batch = (*source)->read_morsel(morsel);
    if (!batch) return convert_engine_error(batch.error()).raise();
    PyRef morsel_answers(PyList_New(0));
    if (!morsel_answers) return nullptr;
    for (const auto& [column, comparisons] : groups) {
      const ColumnRef& stored = std::get<ColumnRef>(batch->columns[column]);
      std::optional<Result<BlockVector<uint8_t>>> answer = stored->cmp_encoded(comparisons);
      if (answer && !*answer) return convert_engine_error(answer->error()).raise();
      PyRef item(answer ? bytes_object(**answer) : Py_NewRef(Py_None));
      if (!item || PyList_Append(morsel_answers.get(), item.get()) != 0) return nullptr;
    }
    if (PyList_Append(answers.get(), morsel_answers.get()) != 0) return nullptr;
    for (uint64_t column = 0; column < wanted.size(); ++column) {
      const ColumnRef& stored = std::get<ColumnRef>(batch->columns[column]);
      Result<Vector> vector = EngineError::shape();
      if (morsel_rows.empty()) {
        vector = stored->to_vector();
      } else if (morsel >= morsel_rows.size()) {
        PyErr_SetString(PyExc_IndexError, "one row list per morsel");
        return nullptr;
      } else if (detached) {
        vector = stored->clone_boxed()->gather_rows(morsel_rows[morsel]);
      } else {
        vector = stored->gather_rows(morsel_rows[morsel]);
      }
      if (!vector) return convert_engine_error(vector.error()).raise();
      parts[column].push_back(vector_into_column(*vector));
    }
  }
  const uint64_t pages = decompressed_data_pages() - pages_before;
  std::vector<std::pair<std::string, CellRef>> named;
  for (uint64_t column = 0; column < wanted.size(); ++column) {
    CellRef joined;
    if (parts[column].empty()) {
      joined = CellRef::adopt(alloc_cell(wanted[column].kind, Encoding::Plain, 0));
    } else {
      KernelResult<CellRef> concatenated = concat_columns(std::move(parts[column]));
      if (!concatenated) return convert_engine_error(EngineError(concatenated.error())).raise();
      joined = std::move(concatenated).value();
    }
    named.emplace_back(wanted[column].name, std::move(joined));
  }
  Result<Frame> frame = table_from_named_columns(std::move(named));
  if (!frame) return convert_engine_error(frame.error()).raise();
  PyRef wrapped(wrap_dataframe(own(std::move(frame).value())));
  if (!wrapped) return nullptr;
  return Py_BuildValue("(OOKK)", wrapped.get(), answers.get(), static_cast<unsigned long long>((*source)->morsel_count()),
                       static_cast<unsigned long long>(pages));
}

}  // namespace

PyMethodDef* test_hook_functions() {
  static PyMethodDef* records =
      MethodTable(nullptr)
          .fast<raise_engine_error_hook>("_raise_engine_error",
                                         {required("variant"), optional("text", "\"\""), optional("line", "0")})
          .fast<stop_hook>("_stop", {required("message")})
          .fast<set_memory_budget_hook>("_set_memory_budget", {required("bytes")})
          .fast<set_detected_memory_limit_hook>("_set_detected_memory_limit", {required("bytes")})
          .noargs<spill_count_hook>("_spill_count")
          .noargs<charged_bytes_hook>("_charged_bytes")
          .noargs<charged_peak_hook>("_charged_peak")
          .noargs<block_cache_totals_hook>("_block_cache_totals")
          .noargs<sort_roads_hook>("_sort_roads")
          .fast<set_over_routes_hook>("_set_over_routes", {required("mask")})
          .noargs<over_routes_hook>("_over_routes")
          .noargs<group_roads_hook>("_group_roads")
          .fast<set_dense_slice_buffer_rows_hook>("_set_dense_slice_buffer_rows", {required("rows")})
          .noargs<dense_slice_runs_hook>("_dense_slice_runs")
          .noargs<join_paths_hook>("_join_paths")
          .fast<set_optimizer_passes_hook>("_set_optimizer_passes", {required("mask")})
          .fast<native_statistics_hook>("_native_statistics", {required("path"), required("column")})
          .noargs<native_statistics_counts_hook>("_native_statistics_counts")
          .fast<hold_object_lock_hook>("_hold_object_lock",
                                       {required("obj"), required("seconds"), optional("stop", "False")})
          .fast<sample_instance_hook>("_sample_instance", {required("cls")})
          .fast<sequence_series_hook>("_sequence_series", {required("name"), required("lanes")})
          .fast<deferred_error_hook>("_deferred_error", {required("lf")})
          .fast<read_column_hook>("_read_column", {required("series"), required("kind")})
          .fast<column_address_hook>("_column_address", {required("series")})
          .fast<convert_hook>("_convert", {required("conversion"), required("value"), optional("extra", "None")})
          .noargs<arrow_live_exports_hook>("_arrow_live_exports")
          .noargs<mapping_count_hook>("_mapping_count")
          .fast<collect_on_hook>("_collect_on", {required("lf"), required("addr"), required("ctx")})
          .fast<collect_to_native_hook>("_collect_to_native", {required("lf"), required("path"), required("ctx"),
                                                               optional("cancel_at", "None"), optional("link", "None")})
          .fast<set_worker_limits_hook>("_set_worker_limits",
                                        {required("stall_ms"), required("handshake_ms"), required("poll_ms")})
          .fast<arrow_stream_with_str_limit_hook>("_arrow_stream_with_str_limit", {required("df"), required("limit")})
          .fast<date_frame_hook>("_date_frame", {required("days")})
          .fast<arrow_drain_stream_hook>("_arrow_drain_stream", {required("obj")})
          .fast<parquet_pages_hook>("_parquet_pages", {required("path"), required("row_group"), required("column")})
          .fast<parquet_scan_hook>("_parquet_scan", {required("path"), required("names"), optional("rows", "None"),
                                                     optional("predicates", "None"), optional("detached", "False"),
                                                     optional("bounds", "None")})
          .finish();
  return records;
}

}  // namespace tarvik::py
