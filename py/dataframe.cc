// The DataFrame class: its constructor, getters, methods and text slots. Every body converts its
// arguments first, then holds the frame's lock only while it reads or swaps the frame's table;
// Python objects are made after the lock is released, from a reference to the table taken under it.
#include <array>

#include "arrow.h"
#include "classes.h"
#include "convert.h"
#include "errors.h"
#include "frame.h"
#include "interrupt.h"
#include "io/csv/writer.h"
#include "io/native.h"
#include "io/native_write.h"
#include "io/parquet_read.h"
#include "mutate.h"
#include "pylist.h"
#include "query/eager.h"
#include "render.h"
#include "shell.h"

namespace tarvik::py {
namespace {

constexpr const char* DATAFRAME_DOC = "DataFrame(columns)\n--\n\n";
constexpr const char* HEAD_DOC = "Eager `head`: first n rows; routes through the lazy path and collects immediately.";
constexpr const char* TAIL_DOC = "Eager `tail`: last n rows; routes through the lazy path and collects immediately.";
constexpr const char* DROP_NULLS_DOC =
    "Eager `drop_nulls`: `None` drops rows with any null across all\n"
    "columns; routes through the lazy path and collects immediately.";
constexpr const char* UNIQUE_DOC =
    "Distinct rows over `subset` (all columns when `None`); non-subset\n"
    "columns keep the first value seen for their key. Row order is\n"
    "unspecified.";
constexpr const char* DELETE_DOC = "Deletes rows matching `where`, in place.";
constexpr const char* UPDATE_DOC =
    "Sets `set` columns to their expressions' values on rows matching\n"
    "`where`, in place.";
constexpr const char* APPEND_DOC = "Appends `other`'s rows in place. Schema must match exactly.";
constexpr const char* UPSERT_DOC =
    "Eager merge by key: batch rows whose key exists replace the matching\n"
    "rows in place; unmatched batch rows append.";
constexpr const char* ARROW_SCHEMA_DOC =
    "Exports the schema as an Arrow C Data Interface `ArrowSchema`\n"
    "capsule (`__arrow_c_schema__`, PyCapsule Interface).";
constexpr const char* ARROW_STREAM_DOC =
    "Exports the frame as a single-batch Arrow C Data Interface\n"
    "`ArrowArrayStream` capsule (`__arrow_c_stream__`, PyCapsule\n"
    "Interface). Data is copied out of tarvik's blocks into fresh\n"
    "Arrow buffers. `requested_schema` is accepted for protocol\n"
    "compatibility and ignored -- the frame's native schema is\n"
    "always what gets exported.";

constexpr const char* DICT_CHANGED_WHILE_READ = "dictionary changed size during iteration";

PyObject* new_text(std::string_view text) {
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

// Runs `read(frame)` under the frame's lock; nothing with RuntimeError set when the lock is
// poisoned.
template <class Read>
auto read_frame(PyObject* self, Read read) -> std::optional<decltype(read(std::declval<Frame&>()))> {
  auto frame = reinterpret_cast<DataFrameObject*>(self)->frame.lock_state();
  if (!frame) return std::nullopt;
  return read(***frame);
}

CellRef table_of(const Frame& frame) { return frame.table; }

PyObject* raise_if_failed(const Result<void>& result) {
  if (!result) return convert_engine_error(result.error()).raise();
  Py_RETURN_NONE;
}

PyObject* dataframe_dunder_new(PyTypeObject*, const Args& args) {
  const std::optional<std::vector<PyRef>> series = arg_instance_list(args, 0, series_type_object(), "Series");
  if (!series) return nullptr;
  std::vector<std::pair<std::string, CellRef>> named_columns;
  named_columns.reserve(series->size());
  for (const PyRef& item : *series) {
    auto state = reinterpret_cast<SeriesObject*>(item.get())->state.lock_state();
    if (!state) return nullptr;
    named_columns.emplace_back((**state)->name, (**state)->column);
  }
  Result<Frame> frame = table_from_named_columns(std::move(named_columns));
  if (!frame) return convert_engine_error(frame.error()).raise();
  return wrap_dataframe(own(std::move(frame).value()));
}

PyObject* dataframe_dunder_str(PyObject* self) { return dataframe_text(self); }
PyObject* dataframe_dunder_repr(PyObject* self) { return dataframe_text(self); }

PyObject* dataframe_columns(PyObject* self) {
  const std::optional<std::vector<std::string>> names =
      read_frame(self, [](const Frame& frame) { return table_column_names(frame.table.get()); });
  if (!names) return nullptr;
  PyRef list(PyList_New(static_cast<Py_ssize_t>(names->size())));
  if (!list) return nullptr;
  for (size_t index = 0; index < names->size(); ++index) {
    PyObject* name = new_text((*names)[index]);
    if (name == nullptr) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(index), name);
  }
  return list.release();
}

PyObject* dataframe_shape(PyObject* self) {
  const auto shape = read_frame(self, [](const Frame& frame) {
    return std::pair{table_row_count(frame.table.get()), static_cast<uint64_t>(table_column_count(frame.table.get()))};
  });
  if (!shape) return nullptr;
  return Py_BuildValue("(KK)", static_cast<unsigned long long>(shape->first),
                       static_cast<unsigned long long>(shape->second));
}

PyObject* dataframe_column(PyObject* self, const Args& args) {
  const std::optional<std::string_view> name = arg_text(args, 0);
  if (!name) return nullptr;
  auto found = read_frame(self, [&](const Frame& frame) { return lookup_column(frame.table.get(), *name); });
  if (!found) return nullptr;
  if (!*found) return convert_engine_error(found->error()).raise();
  auto& [column_name, column] = found->value();
  return wrap_series(own(SeriesValue{std::move(column_name), std::move(column)}));
}

// The lists are made after the lock is released: making Python objects may run Python code (a
// collection's finalizers), which must not run while the frame is locked. The table never changes,
// so the reference taken under the lock reads the same rows.
PyObject* dataframe_to_dict(PyObject* self) {
  const std::optional<CellRef> table = read_frame(self, table_of);
  if (!table) return nullptr;
  PyRef dict(PyDict_New());
  if (!dict) return nullptr;
  for (const std::string& name : table_column_names(table->get())) {
    Result<std::pair<std::string, CellRef>> found = lookup_column(table->get(), name);
    if (!found) return convert_engine_error(found.error()).raise();
    PyRef values(column_to_pylist(found->second.get()));
    if (!values) return nullptr;
    PyRef key(new_text(name));
    if (!key || PyDict_SetItem(dict.get(), key.get(), values.get()) != 0) return nullptr;
  }
  return dict.release();
}

PyObject* dataframe_lazy(PyObject* self) {
  std::optional<KernelResult<Plan>> plan = read_frame(self, build_table_scan_plan);
  if (!plan) return nullptr;
  LazyPlan lazy = std::move(*plan);
  return wrap_lazyframe(own(std::move(lazy)));
}

// The table of `other`, taken under its lock and released before the caller locks its own frame,
// so that a frame may be appended or upserted to itself.
std::optional<CellRef> other_table(const Args& args) {
  if (extract_dataframe_arg(args[0]) == nullptr) return std::nullopt;
  return read_frame(args[0], table_of);
}

PyObject* dataframe_append(PyObject* self, const Args& args) {
  const std::optional<CellRef> other = other_table(args);
  if (!other) return nullptr;
  std::optional<Result<void>> appended = read_frame(self, [&](Frame& frame) { return append(frame, other->get()); });
  if (!appended) return nullptr;
  return raise_if_failed(*appended);
}

PyObject* dataframe_upsert(PyObject* self, const Args& args) {
  if (extract_dataframe_arg(args[0]) == nullptr) return nullptr;
  const std::optional<std::vector<std::string>> on = extract_name_list(args[1]);
  if (!on) return nullptr;
  const std::optional<CellRef> other = read_frame(args[0], table_of);
  if (!other) return nullptr;
  std::optional<Result<void>> merged = read_frame(self, [&](Frame& frame) { return upsert(frame, other->get(), *on); });
  if (!merged) return nullptr;
  return raise_if_failed(*merged);
}

// read_native(path) and read_parquet(path): a stored table read whole into a new DataFrame, with
// the interpreter lock released for the whole read. read_native takes a table directory (a local
// path or an http:// URL); read_parquet a Parquet file, or the ".parquet" files under a directory
// in byte order of their paths.
template <Result<CellRef> (*Read)(std::string_view)>
PyObject* read_frame_file(PyObject*, const Args& args) {
  const std::optional<std::string_view> path = arg_text(args, 0);
  if (!path) return nullptr;
  std::optional<Result<CellRef>> table;
  {
    InterpreterReleased released;
    table.emplace(Read(*path));
  }
  if (!*table) return convert_engine_error(table->error()).raise();
  return wrap_dataframe(own(Frame(std::move(*table).value())));
}
PyObject* dataframe_read_native(PyObject* self, const Args& args) { return read_frame_file<read_native>(self, args); }
PyObject* dataframe_read_parquet(PyObject* self, const Args& args) {
  return read_frame_file<read_parquet_table>(self, args);
}

// write_native(path), append_native(path) and write_csv(path): the frame's table written as a new
// native table directory, added at the end of a stored one, or written as CSV text, with the
// interpreter lock released while the files are written.
template <Result<void> (*Write)(const Cell*, std::string_view)>
PyObject* write_frame_file(PyObject* self, const Args& args) {
  const std::optional<std::string_view> path = arg_text(args, 0);
  if (!path) return nullptr;
  const std::optional<CellRef> table = read_frame(self, table_of);
  if (!table) return nullptr;
  std::optional<Result<void>> written;
  {
    InterpreterReleased released;
    written.emplace(Write(table->get(), *path));
  }
  return raise_if_failed(*written);
}
Result<void> append_native_default(const Cell* table, std::string_view path) { return append_native(table, path); }
PyObject* dataframe_write_native(PyObject* self, const Args& args) { return write_frame_file<write_native>(self, args); }
PyObject* dataframe_append_native(PyObject* self, const Args& args) {
  return write_frame_file<append_native_default>(self, args);
}
// write_csv(path): the frame as CSV text.
PyObject* dataframe_write_csv(PyObject* self, const Args& args) { return write_frame_file<write_csv_file>(self, args); }

// delete(where=...) and update(where=..., set={...}): in place, under the frame's lock with the
// interpreter lock held; every argument is converted before the lock is taken.
PyObject* dataframe_update(PyObject* self, const Args& args) {
  // `set` is checked before `where` is looked at.
  if (!PyDict_Check(args[1])) {
    downcast_error(args[1], "dict").raise();
    add_argument_note(args.name(1));
    return nullptr;
  }
  std::optional<Expr> where = coerce_to_expr(args[0]);
  if (!where) return nullptr;
  SetEntries set;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  Py_ssize_t position = 0;
  const Py_ssize_t size = PyDict_Size(args[1]);
  while (PyDict_Next(args[1], &position, &key, &value)) {
    // Converting a value may run Python code; hold the pair while it does, and refuse a dict
    // that code changed, whose walk would skip or repeat entries.
    const PyRef held_key(Py_NewRef(key));
    const PyRef held_value(Py_NewRef(value));
    std::optional<std::string_view> name = extract_text(held_key.get());
    if (!name) return nullptr;
    std::string copied_name(*name);
    std::optional<Expr> new_value = coerce_to_expr(held_value.get());
    if (!new_value) return nullptr;
    if (PyDict_Size(args[1]) != size) {
      return PendingError(PyExc_RuntimeError, DICT_CHANGED_WHILE_READ).raise();
    }
    set.emplace_back(std::move(copied_name), std::move(*new_value));
  }
  std::optional<Result<void>> updated =
      read_frame(self, [&](Frame& frame) { return update_where(frame, *where, set); });
  if (!updated) return nullptr;
  return raise_if_failed(*updated);
}

PyObject* dataframe_delete(PyObject* self, const Args& args) {
  std::optional<Expr> where = coerce_to_expr(args[0]);
  if (!where) return nullptr;
  std::optional<Result<void>> deleted = read_frame(self, [&](Frame& frame) { return delete_where(frame, *where); });
  if (!deleted) return nullptr;
  return raise_if_failed(*deleted);
}

// A new DataFrame from the result of an eager plan over the frame's table, taken under its lock and
// collected after the lock is let go (a signal handler may run meanwhile), with the interpreter
// lock held; Ctrl-C cancels the run.
template <class Collect>
PyObject* collect_into_dataframe(PyObject* self, Collect collect) {
  std::optional<CellRef> table = read_frame(self, table_of);
  if (!table) return nullptr;
  const Frame snapshot(std::move(*table));
  QueryContext context;
  std::optional<Result<CellRef>> result =
      run_interruptible_value(&context, Interpreter::Held, [&] { return collect(snapshot, &context); });
  if (!result) return nullptr;
  if (!*result) return convert_engine_error(result->error()).raise();
  return wrap_dataframe(own(Frame(std::move(*result).value())));
}

// unique(subset=None): the distinct rows over the subset, by a plan collected with the interpreter
// lock held.
PyObject* dataframe_unique(PyObject* self, const Args& args) {
  std::optional<std::vector<std::string>> subset;
  if (args.unless_none(0) != nullptr) {
    subset = arg_text_list(args, 0);
    if (!subset) return nullptr;
  }
  return collect_into_dataframe(self, [&](const Frame& frame, QueryContext* context) { return collect_unique(frame, subset, context); });
}

// pivot(index, columns, values): the wide form of the frame, built on the calling thread under the
// frame's lock.
PyObject* dataframe_pivot(PyObject* self, const Args& args) {
  std::array<std::string_view, 3> names;
  for (size_t i = 0; i < names.size(); ++i) {
    const std::optional<std::string_view> name = arg_text(args, i);
    if (!name) return nullptr;
    names[i] = *name;
  }
  std::optional<Result<Frame>> pivoted =
      read_frame(self, [&](const Frame& frame) { return pivot(frame.table.get(), names[0], names[1], names[2]); });
  if (!pivoted) return nullptr;
  if (!*pivoted) return convert_engine_error(pivoted->error()).raise();
  return wrap_dataframe(own(std::move(*pivoted).value()));
}

PyObject* dataframe_drop_nulls(PyObject* self, const Args& args) {
  std::optional<std::vector<std::string>> subset;
  if (args.unless_none(0) == nullptr) {
    subset = read_frame(self, [](const Frame& frame) { return table_column_names(frame.table.get()); });
  } else {
    subset = arg_text_list(args, 0);
  }
  if (!subset) return nullptr;
  if (subset->empty()) return PendingError(PyExc_TypeError, DROP_NULLS_EMPTY).raise();
  return collect_into_dataframe(self, [&](const Frame& frame, QueryContext* context) { return collect_drop_nulls(frame, *subset, context); });
}

// head and tail: `n` is unsigned, 5 when absent.
std::optional<uint64_t> row_count_argument(const Args& args) {
  if (args[0] == nullptr) return 5;
  return arg_u64(args, 0);
}

PyObject* dataframe_head(PyObject* self, const Args& args) {
  const std::optional<uint64_t> n = row_count_argument(args);
  if (!n) return nullptr;
  return collect_into_dataframe(self, [&](const Frame& frame, QueryContext* context) { return collect_head(frame, *n, context); });
}

PyObject* dataframe_tail(PyObject* self, const Args& args) {
  const std::optional<uint64_t> n = row_count_argument(args);
  if (!n) return nullptr;
  return collect_into_dataframe(self, [&](const Frame& frame, QueryContext* context) { return collect_tail(frame, *n, context); });
}

}  // namespace

PyType_Spec* dataframe_type_spec() {
  static PyType_Slot slots[] = {
      {Py_tp_doc, const_cast<char*>(DATAFRAME_DOC)},
      {Py_tp_new, new_slot<dataframe_dunder_new>("DataFrame", {required("columns")})},
      {Py_tp_str, reinterpret_cast<void*>(Slot<dataframe_dunder_str>::call)},
      {Py_tp_repr, reinterpret_cast<void*>(Slot<dataframe_dunder_repr>::call)},
      {Py_tp_dealloc, reinterpret_cast<void*>(release_instance<DataFrameObject>)},
      {Py_tp_getset, GetterTable()
                         .getter<dataframe_columns>("columns")
                         .getter<dataframe_shape>("shape")
                         .finish()},
      {Py_tp_methods,
       MethodTable("DataFrame")
           .static_fast<dataframe_read_parquet>("read_parquet", {required("path")})
           .static_fast<dataframe_read_native>("read_native", {required("path")})
           .fast<dataframe_column>("column", {required("name")})
           .noargs<dataframe_lazy>("lazy")
           .noargs<dataframe_to_dict>("to_dict")
           .noargs<dataframe_dunder_arrow_c_schema>("__arrow_c_schema__", ARROW_SCHEMA_DOC)
           .fast<dataframe_dunder_arrow_c_stream>("__arrow_c_stream__", {optional("requested_schema", "None")},
                                                  ARROW_STREAM_DOC)
           .fast<dataframe_write_native>("write_native", {required("path")})
           .fast<dataframe_append_native>("append_native", {required("path")})
           .fast<dataframe_write_csv>("write_csv", {required("path")})
           .fast<dataframe_append>("append", {required("other")}, APPEND_DOC)
           .fast<dataframe_upsert>("upsert", {required("other"), required("on")}, UPSERT_DOC)
           .fast<dataframe_update>("update", {keyword_required("where"), keyword_required("set")}, UPDATE_DOC)
           .fast<dataframe_delete>("delete", {keyword_required("where")}, DELETE_DOC)
           .fast<dataframe_pivot>("pivot", {required("index"), required("columns"), required("values")})
           .fast<dataframe_unique>("unique", {optional("subset", "None")}, UNIQUE_DOC)
           .fast<dataframe_drop_nulls>("drop_nulls", {optional("subset", "None")}, DROP_NULLS_DOC)
           .fast<dataframe_head>("head", {optional("n", "5")}, HEAD_DOC)
           .fast<dataframe_tail>("tail", {optional("n", "5")}, TAIL_DOC)
           .finish()},
      {0, nullptr},
  };
  static PyType_Spec spec = {"tarvik._tarvik.DataFrame", sizeof(DataFrameObject), 0, CONSTRUCTIBLE_CLASS_FLAGS, slots};
  return &spec;
}

}  // namespace tarvik::py
