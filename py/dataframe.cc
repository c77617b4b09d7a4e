// The DataFrame class: its constructor, getters, methods and text slots. The bodies come with
// the frame operations; their signatures and documentation texts are registered here.
#include "classes.h"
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

PyObject* dataframe_dunder_new(PyTypeObject*, const Args& args) { return raise_not_built(args.spec()); }
PyObject* dataframe_dunder_str(PyObject*) { return raise_not_built("DataFrame.__str__()"); }
PyObject* dataframe_dunder_repr(PyObject*) { return raise_not_built("DataFrame.__repr__()"); }

TARVIK_BODY_NOT_BUILT_FAST(dataframe_read_parquet)
TARVIK_BODY_NOT_BUILT_FAST(dataframe_read_native)
PyObject* dataframe_columns(PyObject*) { return raise_not_built("DataFrame.columns"); }
PyObject* dataframe_shape(PyObject*) { return raise_not_built("DataFrame.shape"); }
TARVIK_BODY_NOT_BUILT_FAST(dataframe_column)
TARVIK_BODY_NOT_BUILT_NOARGS(dataframe_lazy)
TARVIK_BODY_NOT_BUILT_NOARGS(dataframe_to_dict)
TARVIK_BODY_NOT_BUILT_NOARGS(dataframe_dunder_arrow_c_schema)
TARVIK_BODY_NOT_BUILT_FAST(dataframe_dunder_arrow_c_stream)
TARVIK_BODY_NOT_BUILT_FAST(dataframe_write_native)
TARVIK_BODY_NOT_BUILT_FAST(dataframe_append_native)
TARVIK_BODY_NOT_BUILT_FAST(dataframe_write_csv)
TARVIK_BODY_NOT_BUILT_FAST(dataframe_append)
TARVIK_BODY_NOT_BUILT_FAST(dataframe_upsert)
TARVIK_BODY_NOT_BUILT_FAST(dataframe_update)
TARVIK_BODY_NOT_BUILT_FAST(dataframe_delete)
TARVIK_BODY_NOT_BUILT_FAST(dataframe_pivot)
TARVIK_BODY_NOT_BUILT_FAST(dataframe_unique)
TARVIK_BODY_NOT_BUILT_FAST(dataframe_drop_nulls)
TARVIK_BODY_NOT_BUILT_FAST(dataframe_head)
TARVIK_BODY_NOT_BUILT_FAST(dataframe_tail)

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
