// The LazyFrame class: plan building, running and serialising methods and the text slot. Every
// building method converts its arguments first, takes a reference to the plan state under the
// object lock and hands it to one builder, which shares it with the new frame; a builder's failure
// travels inside the new frame until it is collected or explained. The collect methods copy the
// plan out and run the engine without the interpreter lock, where Ctrl-C cancels them.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "classes.h"
#include "convert.h"
#include "errors.h"
#include "frame.h"
#include "interrupt.h"
#include "plan/build.h"
#include "query/collect.h"
#include "plan/schema.h"
#include "shell.h"

namespace tarvik::py {
namespace {

constexpr const char* DROP_NULLS_DOC = "Keeps rows where every listed column is non-null.";
constexpr const char* TOP_K_DOC =
    "The k rows with the largest values under `by` (all descending).\n"
    "`by` is a single column name or a list of names.";
constexpr const char* BOTTOM_K_DOC =
    "The k rows with the smallest values under `by` (all ascending).\n"
    "`by` is a single column name or a list of names.";
constexpr const char* SERIALIZE_DOC =
    "The plan's versioned wire form; rebuild with\n"
    "`LazyFrame.deserialize`. Plans over in-memory frames do not\n"
    "serialize -- scan sources carry paths and schemas.";
constexpr const char* COLLECT_ON_DOC = "Collect on a remote worker (`HOST:PORT` running tarvik-worker).";
constexpr const char* COLLECT_DISTRIBUTED_DOC =
    "Scatter-gather collect across tarvik-worker addresses; falls\n"
    "back to local execution when the plan does not decompose.";

constexpr const char* DESCENDING_LENGTH = "descending list must match the sort column count";
constexpr std::string_view ASOF_STRATEGY = "join_asof: strategy must be 'backward', 'forward', or 'nearest', got {}";
constexpr const char* ASOF_STRING_NEEDS_TIMESTAMP =
    "join_asof: a duration-string tolerance requires a Timestamp on-key";
constexpr const char* ASOF_INT_NEEDS_INT = "join_asof: an integer tolerance requires an Int on-key";
constexpr const char* ASOF_TOLERANCE_FORM = "join_asof: tolerance must be a duration string or an int";
constexpr const char* ASOF_TOLERANCE_POSITIVE = "join_asof: tolerance must be positive";
constexpr uint64_t DEFAULT_HEAD_ROWS = 5;

struct StrategyName {
  std::string_view name;
  AsofStrategy strategy;
};
constexpr std::array<StrategyName, 3> ASOF_STRATEGIES = {{
    {"backward", AsofStrategy::Backward},
    {"forward", AsofStrategy::Forward},
    {"nearest", AsofStrategy::Nearest},
}};

LazyFrameObject* lazyframe(PyObject* self) { return reinterpret_cast<LazyFrameObject*>(self); }

PyObject* new_text(std::string_view text) {
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

std::string quoted(std::string_view text) {
  std::string out;
  append_debug_str(out, text);
  return out;
}

// The frame's plan state, shared: one reference taken under its object lock. Arguments are
// converted before this runs and builders after it, so no Python code and no engine work happens
// under the lock.
std::optional<SharedLazyPlan> copy_plan(PyObject* frame) { return share_plan(lazyframe(frame)->plan); }

// An owned copy of the frame's plan, for the runs; it is copied out after the lock is released.
std::optional<LazyPlan> owned_plan(PyObject* frame) { return copy_plan_of(lazyframe(frame)->plan); }

// Both join inputs. Each is taken under its own lock alone, the receiver's first: holding both at
// once would let a.join(b) and b.join(a) on two threads wait for each other.
std::optional<std::pair<SharedLazyPlan, SharedLazyPlan>> copy_join_inputs(PyObject* self, PyObject* other) {
  std::optional<SharedLazyPlan> left = copy_plan(self);
  if (!left) return std::nullopt;
  if (other == self) return std::pair(*left, *left);
  std::optional<SharedLazyPlan> right = copy_plan(other);
  if (!right) return std::nullopt;
  return std::pair(std::move(*left), std::move(*right));
}

PyObject* new_lazyframe(SharedLazyPlan plan) { return wrap_lazyframe(own(std::move(plan))); }

// Builds on the receiver's plan and wraps the result; the builder's failure stays inside the new
// frame.
template <class Build>
PyObject* extend_plan(PyObject* self, Build build) {
  std::optional<SharedLazyPlan> input = copy_plan(self);
  if (!input) return nullptr;
  return new_lazyframe(build(*input));
}

PyObject* raise_engine_error(const EngineError& error) { return convert_engine_error(error).raise(); }

// The result table of a run as a new DataFrame, or the run's error raised.
PyObject* wrap_collected(Result<CellRef> collected) {
  if (!collected) return raise_engine_error(collected.error());
  return wrap_dataframe(own(Frame(std::move(collected).value())));
}

// The `ctx` argument at `index`: nothing for absent or None, else the block of the QueryCtx (one
// more holder for the run). A failed check sets the argument error and leaves `failed` set.
std::optional<QueryCtxRef> context_argument(const Args& args, size_t index, bool& failed) {
  failed = false;
  if (args.unless_none(index) == nullptr) return std::nullopt;
  PyTypeObject* type = queryctx_type_object();
  if (type == nullptr || arg_instance(args, index, type, "QueryCtx") == nullptr) {
    failed = true;
    return std::nullopt;
  }
  return reinterpret_cast<QueryCtxObject*>(args[index])->block;
}

// explain_lazyframe: the explain text of the optimised plan, or nothing with the Python error set.
std::optional<std::string> explain_lazyframe(PyObject* self) {
  std::optional<Result<std::string>> text;
  {
    std::optional<LazyPlan> plan = owned_plan(self);
    if (!plan) return std::nullopt;
    text.emplace(explain_plan(*plan));
  }
  if (!*text) {
    raise_engine_error(text->error());
    return std::nullopt;
  }
  return std::move(*text).value();
}

// "LazyFrame(error=SchemaError: column 'zz' not found)" for the exception now set, which it clears.
PyObject* repr_of_failure() {
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  PyRef held_type(type), held_value(value);
  Py_XDECREF(traceback);
  PyRef name(PyObject_GetAttrString(type, "__qualname__"));
  if (!name) return nullptr;
  PyRef text(PyObject_Str(value));
  if (!text) return nullptr;
  return PyUnicode_FromFormat("LazyFrame(error=%U: %U)", name.get(), text.get());
}

PyObject* lazyframe_dunder_repr(PyObject* self) {
  const std::optional<std::string> text = explain_lazyframe(self);
  if (!text) return repr_of_failure();
  return new_text("LazyFrame\n" + *text);
}

PyObject* lazyframe_explain(PyObject* self) {
  const std::optional<std::string> text = explain_lazyframe(self);
  return text ? new_text(*text) : nullptr;
}

// lazyframe_first_rows: head, limit and slice. The end of the slice saturates at 2^64 - 1 rows
// wherever it is formed, so any length is accepted.
PyObject* first_rows(PyObject* self, uint64_t offset, uint64_t length) {
  return extend_plan(self, [&](const SharedLazyPlan& input) { return build_slice_lazy_plan(input, offset, length); });
}

PyObject* lazyframe_head(PyObject* self, const Args& args) {
  uint64_t n = DEFAULT_HEAD_ROWS;
  if (args[0] != nullptr) {
    const std::optional<uint64_t> given = arg_u64(args, 0);
    if (!given) return nullptr;
    n = *given;
  }
  return first_rows(self, 0, n);
}

PyObject* lazyframe_limit(PyObject* self, const Args& args) {
  const std::optional<uint64_t> n = arg_u64(args, 0);
  if (!n) return nullptr;
  return first_rows(self, 0, *n);
}

PyObject* lazyframe_slice(PyObject* self, const Args& args) {
  const std::optional<uint64_t> offset = arg_u64(args, 0);
  if (!offset) return nullptr;
  const std::optional<uint64_t> length = arg_u64(args, 1);
  if (!length) return nullptr;
  return first_rows(self, *offset, *length);
}

// The per-column flags of `descending`: absent or None all false, a bool for every column, or a
// sequence of bools of exactly `count`.
std::optional<std::vector<bool>> descending_flags(PyObject* given, size_t count) {
  if (given == nullptr) return std::vector<bool>(count, false);
  if (PyBool_Check(given) || is_numpy_bool(given)) {
    const std::optional<bool> flag = extract_bool(given);
    if (!flag) return std::nullopt;
    return std::vector<bool>(count, *flag);
  }
  std::vector<bool> flags;
  const bool converted = for_each_sequence_item(given, [&](PyObject* item) {
    const std::optional<bool> flag = extract_bool(item);
    if (flag) flags.push_back(*flag);
    return flag.has_value();
  });
  if (!converted) return std::nullopt;
  if (flags.size() != count) {
    PendingError(PyExc_TypeError, DESCENDING_LENGTH).raise();
    return std::nullopt;
  }
  return flags;
}

PyObject* lazyframe_sort(PyObject* self, const Args& args) {
  std::optional<std::vector<std::string>> columns = extract_name_list(args[0]);
  if (!columns) return nullptr;
  const std::optional<std::vector<bool>> descending = descending_flags(args.unless_none(1), columns->size());
  if (!descending) return nullptr;
  std::vector<SortKey> keys;
  keys.reserve(columns->size());
  for (size_t i = 0; i < columns->size(); ++i) keys.push_back({std::move((*columns)[i]), (*descending)[i]});
  return extend_plan(self, [&](const SharedLazyPlan& input) { return build_sort_plan(input, std::move(keys)); });
}

template <SharedLazyPlan (*Build)(const SharedLazyPlan&, uint64_t, const std::vector<std::string>&)>
PyObject* k_rows(PyObject* self, const Args& args) {
  const std::optional<uint64_t> k = arg_u64(args, 0);
  if (!k) return nullptr;
  const std::optional<std::vector<std::string>> by = extract_name_list(args[1]);
  if (!by) return nullptr;
  return extend_plan(self, [&](const SharedLazyPlan& input) { return Build(input, *k, *by); });
}

PyObject* lazyframe_top_k(PyObject* self, const Args& args) { return k_rows<build_top_k_plan>(self, args); }
PyObject* lazyframe_bottom_k(PyObject* self, const Args& args) { return k_rows<build_bottom_k_plan>(self, args); }

PyObject* lazyframe_filter(PyObject* self, const Args& args) {
  std::optional<Expr> predicate = coerce_to_expr(args[0]);
  if (!predicate) return nullptr;
  return extend_plan(self,
                     [&](const SharedLazyPlan& input) { return build_filter_plan(input, std::move(*predicate)); });
}

template <SharedLazyPlan (*Build)(const SharedLazyPlan&, ExprList)>
PyObject* project(PyObject* self, const Args& args) {
  std::optional<ExprList> exprs = extract_expr_list(args[0]);
  if (!exprs) return nullptr;
  return extend_plan(self, [&](const SharedLazyPlan& input) { return Build(input, std::move(*exprs)); });
}

PyObject* lazyframe_select(PyObject* self, const Args& args) { return project<build_select_plan>(self, args); }
PyObject* lazyframe_with_columns(PyObject* self, const Args& args) {
  return project<build_with_columns_plan>(self, args);
}

PyObject* lazyframe_drop_nulls(PyObject* self, const Args& args) {
  const std::optional<std::vector<std::string>> subset = arg_text_list(args, 0);
  if (!subset) return nullptr;
  if (subset->empty()) return PendingError(PyExc_TypeError, DROP_NULLS_EMPTY).raise();
  return extend_plan(self, [&](const SharedLazyPlan& input) { return build_drop_nulls_plan(input, *subset); });
}

// The `other` argument of the joins, with the argument note.
PyObject* other_frame(const Args& args) {
  PyTypeObject* type = lazyframe_type_object();
  if (type == nullptr) return nullptr;
  return arg_instance(args, 0, type, "LazyFrame");
}

template <JoinKind Kind>
PyObject* join(PyObject* self, const Args& args) {
  PyObject* other = other_frame(args);
  if (other == nullptr) return nullptr;
  const std::optional<NamePairs> on = extract_name_pairs(args[1], args.name(1));
  if (!on) return nullptr;
  std::optional<std::pair<SharedLazyPlan, SharedLazyPlan>> inputs = copy_join_inputs(self, other);
  if (!inputs) return nullptr;
  return new_lazyframe(build_join_plan(inputs->first, inputs->second, *on, Kind));
}

PyObject* lazyframe_inner_join(PyObject* self, const Args& args) { return join<JoinKind::Inner>(self, args); }
PyObject* lazyframe_left_join(PyObject* self, const Args& args) { return join<JoinKind::Left>(self, args); }
PyObject* lazyframe_semi_join(PyObject* self, const Args& args) { return join<JoinKind::Semi>(self, args); }
PyObject* lazyframe_anti_join(PyObject* self, const Args& args) { return join<JoinKind::Anti>(self, args); }

std::optional<AsofStrategy> asof_strategy(const Args& args, size_t index) {
  if (args[index] == nullptr) return AsofStrategy::Backward;
  const std::optional<std::string_view> name = arg_text(args, index);
  if (!name) return std::nullopt;
  for (const StrategyName& entry : ASOF_STRATEGIES) {
    if (entry.name == *name) return entry.strategy;
  }
  PendingError(PyExc_ValueError, format_message(ASOF_STRATEGY, {quoted(*name)})).raise();
  return std::nullopt;
}

// The tolerance of join_asof checked against the left input, whose copy `left` is: the receiver's
// deferred error and schema failures are raised here, at the call, and so is every refusal of the
// value. Nothing with the Python error set on failure.
std::optional<int64_t> asof_tolerance(PyObject* given, const SharedLazyPlan& left, const std::string& left_on) {
  if (!left.ok()) {
    raise_engine_error(left.error());
    return std::nullopt;
  }
  const KernelResult<Schema>& schema = left.step().schema;
  if (!schema) {
    raise_engine_error(EngineError(schema.error()));
    return std::nullopt;
  }
  const Field* key = find_field(*schema, left_on);
  if (key == nullptr) {
    asof_column_error(quoted(left_on)).raise();
    return std::nullopt;
  }
  int64_t tolerance = 0;
  if (PyUnicode_Check(given)) {
    if (key->kind != Kind::Timestamp) {
      PendingError(PyExc_ValueError, ASOF_STRING_NEEDS_TIMESTAMP).raise();
      return std::nullopt;
    }
    const std::optional<std::string_view> text = extract_text(given);
    if (!text) return std::nullopt;
    const std::optional<int64_t> nanos = parse_duration_ns(*text);
    if (!nanos) {
      asof_duration_error(quoted(*text)).raise();
      return std::nullopt;
    }
    tolerance = *nanos;
  } else {
    const std::optional<int64_t> count = extract_i64(given);
    if (!count) {
      // A float, another object, or an int outside 64 bits: the interpreter's reason is replaced.
      PyErr_Clear();
      PendingError(PyExc_ValueError, ASOF_TOLERANCE_FORM).raise();
      return std::nullopt;
    }
    if (key->kind != Kind::Int) {
      PendingError(PyExc_ValueError, ASOF_INT_NEEDS_INT).raise();
      return std::nullopt;
    }
    tolerance = *count;
  }
  if (tolerance <= 0) {
    PendingError(PyExc_ValueError, ASOF_TOLERANCE_POSITIVE).raise();
    return std::nullopt;
  }
  return tolerance;
}

PyObject* lazyframe_join_asof(PyObject* self, const Args& args) {
  PyObject* other = other_frame(args);
  if (other == nullptr) return nullptr;
  std::optional<std::pair<std::string, std::string>> on = extract_key_pair(args[1]);
  if (!on) {
    add_argument_note(args.name(1));
    return nullptr;
  }
  NamePairs by;
  if (args[2] != nullptr) {
    std::optional<NamePairs> given = extract_name_pairs(args[2], args.name(2));
    if (!given) return nullptr;
    by = std::move(*given);
  }
  const std::optional<AsofStrategy> strategy = asof_strategy(args, 3);
  if (!strategy) return nullptr;
  std::optional<std::pair<SharedLazyPlan, SharedLazyPlan>> inputs = copy_join_inputs(self, other);
  if (!inputs) return nullptr;
  std::optional<int64_t> tolerance;
  if (PyObject* given = args.unless_none(4)) {
    tolerance = asof_tolerance(given, inputs->first, on->first);
    if (!tolerance) return nullptr;
  }
  return new_lazyframe(
      build_join_asof_plan(inputs->first, inputs->second, *on, by, *strategy, tolerance));
}

PyObject* new_groupby(PyObject* self, ExprList keys) {
  std::optional<SharedLazyPlan> input = copy_plan(self);
  if (!input) return nullptr;
  return wrap_groupby(own(std::move(keys)), own(std::move(*input)));
}

PyObject* lazyframe_group_by(PyObject* self, const Args& args) {
  std::optional<ExprList> keys = extract_expr_list(args[0]);
  if (!keys) return nullptr;
  return new_groupby(self, std::move(*keys));
}

// One key: the time column truncated to multiples of `every`, under the time column's own name.
PyObject* lazyframe_group_by_bar(PyObject* self, const Args& args) {
  const std::optional<std::string_view> time_col = arg_text(args, 0);
  if (!time_col) return nullptr;
  const std::optional<std::string_view> every = arg_text(args, 1);
  if (!every) return nullptr;
  const std::optional<int64_t> nanos = parse_window_duration(*every);
  if (!nanos) return nullptr;
  ExprList keys;
  keys.push_back(build_alias_expr(build_truncate_expr(Expr(Expr::Col{std::string(*time_col)}), *nanos), *time_col));
  return new_groupby(self, std::move(keys));
}

PyObject* lazyframe_collect(PyObject* self, const Args& args) {
  bool failed = false;
  std::optional<QueryCtxRef> block = context_argument(args, 0, failed);
  if (failed) return nullptr;
  std::optional<LazyPlan> plan = owned_plan(self);
  if (!plan) return nullptr;
  // Without a context of the user's the run has a private one, which Ctrl-C cancels.
  QueryContext private_block;
  QueryContext& context = block ? block->data() : private_block;
  std::optional<Result<CellRef>> collected = run_interruptible_value(
      &context, Interpreter::Released, [&] { return collect_plan_with_ctx(std::move(*plan), context); });
  if (!collected) return nullptr;
  return wrap_collected(std::move(*collected));
}

PyObject* lazyframe_collect_distributed(PyObject* self, const Args& args) {
  std::optional<std::vector<std::string>> workers = arg_text_list(args, 0);
  if (!workers) return nullptr;
  bool failed = false;
  std::optional<QueryCtxRef> block = context_argument(args, 1, failed);
  if (failed) return nullptr;
  std::optional<LazyPlan> plan = owned_plan(self);
  if (!plan) return nullptr;
  QueryContext private_block;
  QueryContext& context = block ? block->data() : private_block;
  std::optional<Result<CellRef>> collected = run_interruptible_value(
      &context, Interpreter::Released, [&] { return collect_plan_distributed(*plan, *workers, context); });
  if (!collected) return nullptr;
  return wrap_collected(std::move(*collected));
}

PyObject* lazyframe_collect_on(PyObject* self, const Args& args) {
  const std::optional<std::string_view> address = arg_text(args, 0);
  if (!address) return nullptr;
  std::optional<LazyPlan> plan = owned_plan(self);
  if (!plan) return nullptr;
  if (!*plan) return raise_engine_error(plan->error());
  // The exchange watches the private context's cancel byte between frames, for Ctrl-C alone.
  QueryContext private_block;
  std::optional<Result<CellRef>> collected = run_interruptible_value(
      &private_block, Interpreter::Released, [&] { return collect_plan_remote(*address, **plan, &private_block); });
  if (!collected) return nullptr;
  return wrap_collected(std::move(*collected));
}

// The run has a private context block: nobody else watches its progress, and only Ctrl-C cancels
// it.
PyObject* lazyframe_collect_to_native(PyObject* self, const Args& args) {
  const std::optional<std::string_view> path = arg_text(args, 0);
  if (!path) return nullptr;
  std::optional<LazyPlan> plan = owned_plan(self);
  if (!plan) return nullptr;
  QueryContext private_block;
  std::optional<Result<void>> written = run_interruptible_value(&private_block, Interpreter::Released, [&] {
    return collect_plan_to_native(std::move(*plan), *path, private_block);
  });
  if (!written) return nullptr;
  if (!*written) return raise_engine_error(written->error());
  Py_RETURN_NONE;
}

PyObject* lazyframe_serialize(PyObject* self) {
  std::optional<Result<PlanBytes>> bytes;
  {
    std::optional<LazyPlan> plan = owned_plan(self);
    if (!plan) return nullptr;
    bytes.emplace(serialize_lazy_plan(*plan));
  }
  if (!*bytes) return raise_engine_error(bytes->error());
  const PlanBytes& out = **bytes;
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(out.data()), static_cast<Py_ssize_t>(out.size()));
}

PyObject* lazyframe_deserialize(PyObject*, const Args& args) {
  PyObject* given = args[0];
  if (!PyBytes_Check(given)) {
    downcast_error(given, "bytes").raise();
    add_argument_note(args.name(0));
    return nullptr;
  }
  const std::string_view bytes(PyBytes_AS_STRING(given), static_cast<size_t>(PyBytes_GET_SIZE(given)));
  Result<Plan> plan = deserialize_lazy_plan(bytes);
  if (!plan) return raise_engine_error(plan.error());
  return new_lazyframe(SharedLazyPlan(LazyPlan(std::move(plan))));
}

std::vector<Param> join_params() { return {required("other"), required("on")}; }

}  // namespace

PyType_Spec* lazyframe_type_spec() {
  static PyType_Slot slots[] = {
      {Py_tp_repr, reinterpret_cast<void*>(Slot<lazyframe_dunder_repr>::call)},
      {Py_tp_dealloc, reinterpret_cast<void*>(release_instance<LazyFrameObject>)},
      {Py_tp_methods,
       MethodTable("LazyFrame")
           .fast<lazyframe_filter>("filter", {required("predicate")})
           .fast<lazyframe_select>("select", {required("expressions")})
           .fast<lazyframe_drop_nulls>("drop_nulls", {required("subset")}, DROP_NULLS_DOC)
           .fast<lazyframe_with_columns>("with_columns", {required("expressions")})
           .fast<lazyframe_group_by>("group_by", {required("keys")})
           .fast<lazyframe_group_by_bar>("group_by_bar", {required("time_col"), required("every")})
           .fast<lazyframe_sort>("sort", {required("columns"), optional("descending", "None")})
           .fast<lazyframe_limit>("limit", {required("n")})
           .fast<lazyframe_top_k>("top_k", {required("k"), required("by")}, TOP_K_DOC)
           .fast<lazyframe_bottom_k>("bottom_k", {required("k"), required("by")}, BOTTOM_K_DOC)
           .fast<lazyframe_head>("head", {optional("n", "5")})
           .fast<lazyframe_slice>("slice", {required("offset"), required("length")})
           .fast<lazyframe_inner_join>("inner_join", join_params())
           .fast<lazyframe_left_join>("left_join", join_params())
           .fast<lazyframe_semi_join>("semi_join", join_params())
           .fast<lazyframe_anti_join>("anti_join", join_params())
           .fast<lazyframe_join_asof>("join_asof", {required("other"), required("on"), optional("by", "..."),
                                                    keyword("strategy", "..."), keyword("tolerance", "None")})
           .noargs<lazyframe_explain>("explain")
           .noargs<lazyframe_serialize>("serialize", SERIALIZE_DOC)
           .fast<lazyframe_collect_on>("collect_on", {required("addr")}, COLLECT_ON_DOC)
           .fast<lazyframe_collect_distributed>("collect_distributed",
                                                {required("workers"), optional("ctx", "None")},
                                                COLLECT_DISTRIBUTED_DOC)
           .static_fast<lazyframe_deserialize>("deserialize", {required("bytes")})
           .fast<lazyframe_collect>("collect", {optional("ctx", "None")})
           .fast<lazyframe_collect_to_native>("collect_to_native", {required("path")})
           .finish()},
      {0, nullptr},
  };
  static PyType_Spec spec = {"tarvik._tarvik.LazyFrame", sizeof(LazyFrameObject), 0, SEALED_CLASS_FLAGS, slots};
  return &spec;
}

}  // namespace tarvik::py
