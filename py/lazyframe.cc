// The LazyFrame class: plan building, running and serialising methods and the text slot. The
// bodies come with the plan builders and the executor; their signatures and documentation texts
// are registered here.
#include "classes.h"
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

PyObject* lazyframe_dunder_repr(PyObject*) { return raise_not_built("LazyFrame.__repr__()"); }

TARVIK_BODY_NOT_BUILT_FAST(lazyframe_filter)
TARVIK_BODY_NOT_BUILT_FAST(lazyframe_select)
TARVIK_BODY_NOT_BUILT_FAST(lazyframe_drop_nulls)
TARVIK_BODY_NOT_BUILT_FAST(lazyframe_with_columns)
TARVIK_BODY_NOT_BUILT_FAST(lazyframe_group_by)
TARVIK_BODY_NOT_BUILT_FAST(lazyframe_group_by_bar)
TARVIK_BODY_NOT_BUILT_FAST(lazyframe_sort)
TARVIK_BODY_NOT_BUILT_FAST(lazyframe_limit)
TARVIK_BODY_NOT_BUILT_FAST(lazyframe_top_k)
TARVIK_BODY_NOT_BUILT_FAST(lazyframe_bottom_k)
TARVIK_BODY_NOT_BUILT_FAST(lazyframe_head)
TARVIK_BODY_NOT_BUILT_FAST(lazyframe_slice)
TARVIK_BODY_NOT_BUILT_FAST(lazyframe_inner_join)
TARVIK_BODY_NOT_BUILT_FAST(lazyframe_left_join)
TARVIK_BODY_NOT_BUILT_FAST(lazyframe_semi_join)
TARVIK_BODY_NOT_BUILT_FAST(lazyframe_anti_join)
TARVIK_BODY_NOT_BUILT_FAST(lazyframe_join_asof)
TARVIK_BODY_NOT_BUILT_NOARGS(lazyframe_explain)
TARVIK_BODY_NOT_BUILT_NOARGS(lazyframe_serialize)
TARVIK_BODY_NOT_BUILT_FAST(lazyframe_collect_on)
TARVIK_BODY_NOT_BUILT_FAST(lazyframe_collect_distributed)
TARVIK_BODY_NOT_BUILT_FAST(lazyframe_deserialize)
TARVIK_BODY_NOT_BUILT_FAST(lazyframe_collect)
TARVIK_BODY_NOT_BUILT_FAST(lazyframe_collect_to_native)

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
