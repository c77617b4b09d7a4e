// The fifteen functions of the module: their bodies, signatures and documentation texts. Each
// converts its arguments, calls one builder or engine operation and returns a new object.
#include "arrow.h"
#include "classes.h"
#include "convert.h"
#include "dataset.h"
#include "errors.h"
#include "interrupt.h"
#include "lib.h"
#include "plan/build.h"
#include "plan/builders.h"
#include "query/collect.h"
#include "runtime.h"
#include "shell.h"

namespace tarvik::py {
namespace {

constexpr const char* SET_WORKERS_DOC =
    "Set the engine worker-thread count; 0 restores automatic sizing\n"
    "(one worker per available core).";
constexpr const char* EFFECTIVE_WORKERS_DOC = "The worker count queries will actually run with right now.";
constexpr const char* FROM_ARROW_DOC =
    "Imports an Arrow object (anything implementing the Arrow PyCapsule\n"
    "Interface -- `__arrow_c_stream__` preferred, else\n"
    "`__arrow_c_array__`) into a `DataFrame`, copying every value out of\n"
    "the producer's buffers into fresh tarvik columns.";

constexpr const char* COALESCE_GOT_STR = "coalesce: expected an expression or an iterable of expressions, got a str";
constexpr const char* COALESCE_EMPTY = "coalesce requires at least one expression";

// The defaults of the CSV options, as the signatures show them.
constexpr std::string_view DEFAULT_DELIMITER = ",";
constexpr bool DEFAULT_HAS_HEADER = true;
constexpr uint64_t DEFAULT_INFER_ROWS = 1024;

// For functions that start a new tree. The methods of Expr go through share_built_expr instead,
// because they build on the steps of an existing receiver.
PyObject* new_expr(Expr expr) { return wrap_expr(own(std::move(expr))); }

// The CSV options of scan_csv and csv_to_native: delimiter, has_header, infer_rows and
// kind_overrides from parameter `first` on, converted in that order.
std::optional<CsvOptions> csv_options_of(const Args& args, size_t first) {
  // first is the number of parameters ahead of the options. scan_csv passes 1 for its path, so the
  // delimiter is args[1] and kind_overrides is args[4]; csv_to_native passes 2, and they are
  // args[2] and args[5].
  std::string_view delimiter = DEFAULT_DELIMITER;
  // A null entry means that the option was left out and its default holds. This option and the
  // next two hand an explicit None to their converter, while for kind_overrides None counts as
  // left out.
  if (args[first] != nullptr) {
    const std::optional<std::string_view> given = arg_text(args, first);
    if (!given) return std::nullopt;
    delimiter = *given;
  }
  bool has_header = DEFAULT_HAS_HEADER;
  if (args[first + 1] != nullptr) {
    const std::optional<bool> given = arg_bool(args, first + 1);
    if (!given) return std::nullopt;
    has_header = *given;
  }
  uint64_t infer_rows = DEFAULT_INFER_ROWS;
  if (args[first + 2] != nullptr) {
    const std::optional<uint64_t> given = arg_u64(args, first + 2);
    if (!given) return std::nullopt;
    infer_rows = *given;
  }
  return make_csv_options(delimiter, has_header, infer_rows, args.unless_none(first + 3));
}

PyObject* col(PyObject*, const Args& args) {
  const std::optional<std::string_view> name = arg_text(args, 0);
  if (!name) return nullptr;
  // The name is copied into the node and is not checked against any table, since none is known at
  // this point.
  return new_expr(Expr(Expr::Col{std::string(*name)}));
}

PyObject* lit(PyObject*, const Args& args) {
  // Uses the same coercion as the operators of Expr, so lit(1) + col("a") and 1 + col("a") start
  // from the same literal.
  std::optional<Expr> value = coerce_to_expr(args[0]);
  if (!value) return nullptr;
  return new_expr(std::move(*value));
}

PyObject* time_lit(PyObject*, const Args& args) {
  // The count is read as a signed 64-bit integer and stored unchanged as a time literal.
  const std::optional<int64_t> nanoseconds = arg_i64(args, 0);
  if (!nanoseconds) return nullptr;
  return new_expr(Expr(Expr::Lit{LitValue::of_time(*nanoseconds)}));
}

PyObject* when(PyObject*, const Args& args) {
  std::optional<Expr> cond = coerce_to_expr(args[0]);
  if (!cond) return nullptr;
  // Returns a builder object rather than an Expr: its state starts with an empty first member and
  // holds the condition.
  return wrap_when(own(WhenState{{}, std::move(*cond)}));
}

PyObject* if_else(PyObject*, const Args& args) {
  // The three arguments are converted from left to right and the first failure ends the call, so
  // the error shown belongs to the leftmost bad argument.
  std::optional<Expr> cond = coerce_to_expr(args[0]);
  if (!cond) return nullptr;
  std::optional<Expr> then = coerce_to_expr(args[1]);
  if (!then) return nullptr;
  std::optional<Expr> otherwise = coerce_to_expr(args[2]);
  if (!otherwise) return nullptr;
  return new_expr(build_if_else_expr(std::move(*cond), std::move(*then), std::move(*otherwise)));
}

PyObject* corr(PyObject*, const Args& args) {
  std::optional<Expr> a = coerce_to_expr(args[0]);
  if (!a) return nullptr;
  std::optional<Expr> b = coerce_to_expr(args[1]);
  if (!b) return nullptr;
  return new_expr(build_corr_expr(std::move(*a), std::move(*b)));
}

PyObject* coalesce(PyObject*, const Args& args) {
  PyObject* given = args[0];
  // A str is itself iterable, so without this test coalesce("ab") would be walked as the two items
  // "a" and "b".
  if (PyUnicode_Check(given)) return PendingError(PyExc_TypeError, COALESCE_GOT_STR).raise();
  ExprList exprs;
  // A single Expr counts as a list of one. It needs its own branch because Expr defines no
  // iteration and PyObject_GetIter would refuse it.
  if (is_expr(given)) {
    std::optional<Expr> only = coerce_to_expr(given);
    if (!only) return nullptr;
    exprs.push_back(std::move(*only));
  } else {
    PyRef iterator(PyObject_GetIter(given));
    if (!iterator) return nullptr;
    while (PyRef item{PyIter_Next(iterator.get())}) {
      std::optional<Expr> expr = coerce_to_expr(item.get());
      if (!expr) return nullptr;
      exprs.push_back(std::move(*expr));
    }
    // PyIter_Next returns null both at the end and when the iterator fails; only the pending
    // exception tells them apart. Without this test, a generator that raised halfway would give a
    // shorter coalesce.
    if (PyErr_Occurred()) return nullptr;
  }
  // Reached by an iterable without items, such as coalesce([]); the builder is not called with an
  // empty list.
  if (exprs.empty()) return PendingError(PyExc_ValueError, COALESCE_EMPTY).raise();
  KernelResult<Expr> folded = build_coalesce_expr(std::move(exprs));
  // The kernel's error is wrapped as an EngineError, so it gets its exception class from the same
  // table as other engine failures.
  if (!folded) return convert_engine_error(EngineError(folded.error())).raise();
  return new_expr(std::move(folded).value());
}

PyObject* concat(PyObject*, const Args& args) {
  PyTypeObject* lazyframe_type = lazyframe_type_object();
  if (lazyframe_type == nullptr) return nullptr;
  // Every item is checked before any plan is read.
  const std::optional<std::vector<PyRef>> frames = arg_instance_list(args, 0, lazyframe_type, "LazyFrame");
  if (!frames) return nullptr;
  std::vector<SharedLazyPlan> plans;
  plans.reserve(frames->size());
  // The cast to LazyFrameObject rests on the type check made by arg_instance_list above. The
  // vector holds references, so the frames stay alive while their plans are read.
  for (const PyRef& frame : *frames) {
    std::optional<SharedLazyPlan> plan = share_plan(reinterpret_cast<LazyFrameObject*>(frame.get())->plan);
    if (!plan) return nullptr;
    plans.push_back(std::move(*plan));
  }
  return wrap_lazyframe(own(build_concat_plan(plans)));
}

PyObject* scan_csv(PyObject*, const Args& args) {
  const std::optional<std::string_view> path = arg_text(args, 0);
  if (!path) return nullptr;
  const std::optional<CsvOptions> options = csv_options_of(args, 1);
  if (!options) return nullptr;
  return wrap_lazyframe(own(build_csv_scan_plan(*path, *options)));
}

PyObject* scan_parquet(PyObject*, const Args& args) {
  const std::optional<std::string_view> path = arg_text(args, 0);
  if (!path) return nullptr;
  return wrap_lazyframe(own(build_parquet_scan_plan(*path)));
}

PyObject* scan_native(PyObject*, const Args& args) {
  const std::optional<std::string_view> path = arg_text(args, 0);
  if (!path) return nullptr;
  return wrap_lazyframe(own(LazyPlan(open_native_scan(*path))));
}

PyObject* csv_to_native(PyObject*, const Args& args) {
  const std::optional<std::string_view> source = arg_text(args, 0);
  if (!source) return nullptr;
  const std::optional<std::string_view> destination = arg_text(args, 1);
  if (!destination) return nullptr;
  const std::optional<CsvOptions> options = csv_options_of(args, 2);
  if (!options) return nullptr;
  // The conversion runs with the interpreter lock held, under a context of its own: it reports no
  // progress, and only Ctrl-C cancels it.
  QueryContext context;
  // The result has two layers. An empty optional means that the run was broken off with an
  // exception already set, so nothing more is raised. A present Result that holds an error is a
  // failure of the conversion itself and still has to be turned into an exception.
  std::optional<Result<void>> converted = run_interruptible_value(
      &context, Interpreter::Held, [&] { return convert_csv_to_native(*source, *destination, *options, context); });
  if (!converted) return nullptr;
  if (!*converted) return convert_engine_error(converted->error()).raise();
  Py_RETURN_NONE;
}

// The engine function has the same name as this binding, so it is called with its full path; an
// unqualified call would find the binding itself.
PyObject* set_workers(PyObject*, const Args& args) {
  const std::optional<uint64_t> count = arg_u64(args, 0);
  if (!count) return nullptr;
  ::tarvik::set_workers(*count);
  Py_RETURN_NONE;
}

PyObject* effective_workers(PyObject*) { return PyLong_FromUnsignedLongLong(effective_worker_count()); }

PyObject* from_arrow(PyObject*, const Args& args) { return import_arrow_object(args[0]); }

// These defaults are text for the signatures, which is why the delimiter carries its own quotes.
// The values in effect are the DEFAULT_ constants read by csv_options_of, so the two must be
// changed together, and the order must match the offsets used there.
std::vector<Param> csv_options() {
  return {keyword("delimiter", "\",\""), keyword("has_header", "True"), keyword("infer_rows", "1024"),
          keyword("kind_overrides", "None")};
}

// The options are appended after the function's own parameters, which fixes the offset given to
// csv_options_of: src and dst take 0 and 1, so the options of csv_to_native start at 2. A new
// leading parameter moves that offset.
std::vector<Param> with_csv_options(std::vector<Param> leading) {
  for (const Param& option : csv_options()) leading.push_back(option);
  return leading;
}

}  // namespace

PyMethodDef* module_functions() {
  // The static pointer makes the table once; later calls return the same records. nullptr stands
  // where Expr's table gives its class name, since these functions belong to the module.
  static PyMethodDef* records =
      MethodTable(nullptr)
          .fast<col>("col", {required("name")})
          .fast<lit>("lit", {required("value")})
          .fast<scan_csv>("scan_csv", with_csv_options({required("path")}))
          .fast<csv_to_native>("csv_to_native", with_csv_options({required("src"), required("dst")}))
          .fast<scan_native>("scan_native", {required("path")})
          .fast<scan_parquet>("scan_parquet", {required("path")})
          .fast<set_workers>("set_workers", {required("n")}, SET_WORKERS_DOC)
          .noargs<effective_workers>("effective_workers", EFFECTIVE_WORKERS_DOC)
          .fast<corr>("corr", {required("a"), required("b")})
          .fast<if_else>("if_else", {required("cond"), required("then"), required("otherwise")})
          .fast<when>("when", {required("cond")})
          .fast<coalesce>("coalesce", {required("exprs")})
          .fast<time_lit>("time_lit", {required("nanoseconds")})
          .fast<concat>("concat", {required("frames")})
          .fast<from_arrow>("from_arrow", {required("obj")}, FROM_ARROW_DOC)
          .finish();
  return records;
}

}  // namespace tarvik::py
