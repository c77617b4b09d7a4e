// The Expr class: its operator slots and its method table. The builders behind the operators
// and methods come with the expression engine; the operand dispatch, the comparison codes, the
// power rules and the truth value are settled here.
#include "classes.h"
#include "errors.h"
#include "shell.h"

namespace tarvik::py {
namespace {

constexpr const char* TRUTH_VALUE_UNDEFINED =
    "the truth value of a Tarvik expression is undefined; use &, |, and ~";
constexpr const char* POW_WITH_MODULO = "pow() with a modulo is not supported";
constexpr const char* INVALID_COMPARISON = "invalid comparison operator";
constexpr const char* STR_EXTRACT_DOC =
    "First regex match: the capture group's text when the pattern\n"
    "has one, the whole match otherwise; null on no match. The\n"
    "pattern validates eagerly so an unsupported construct raises\n"
    "here with the reason, not at collect.";
constexpr const char* QUANTILE_DOC =
    "The q-quantile of the values. q must lie in [0, 1]; it is checked here,\n"
    "when the method is called, before the engine's quantile builder (which\n"
    "does not check it), so a bad q raises ValueError now and not at collect.";

PyObject* not_implemented() { Py_RETURN_NOTIMPLEMENTED; }

// The two-operand slots. `reflected` slots also accept the expression on the right and keep
// the operand order; the others answer NotImplemented unless the left operand is an Expr.
PyObject* binary_slot(PyObject* left, PyObject* right, bool reflected, const char* name) {
  if (is_expr(left) || (reflected && is_expr(right))) return raise_not_built(name);
  return not_implemented();
}

PyObject* expr_dunder_add(PyObject* left, PyObject* right) { return binary_slot(left, right, true, "Expr.__add__()"); }
PyObject* expr_dunder_sub(PyObject* left, PyObject* right) { return binary_slot(left, right, true, "Expr.__sub__()"); }
PyObject* expr_dunder_mul(PyObject* left, PyObject* right) { return binary_slot(left, right, true, "Expr.__mul__()"); }
PyObject* expr_dunder_truediv(PyObject* left, PyObject* right) {
  return binary_slot(left, right, true, "Expr.__truediv__()");
}
PyObject* expr_dunder_mod(PyObject* left, PyObject* right) { return binary_slot(left, right, false, "Expr.__mod__()"); }
PyObject* expr_dunder_and(PyObject* left, PyObject* right) { return binary_slot(left, right, false, "Expr.__and__()"); }
PyObject* expr_dunder_or(PyObject* left, PyObject* right) { return binary_slot(left, right, false, "Expr.__or__()"); }

PyObject* expr_dunder_neg(PyObject*) { return raise_not_built("Expr.__neg__()"); }
PyObject* expr_dunder_abs(PyObject*) { return raise_not_built("Expr.__abs__()"); }
PyObject* expr_dunder_invert(PyObject*) { return raise_not_built("Expr.__invert__()"); }
PyObject* expr_dunder_repr(PyObject*) { return raise_not_built("Expr.__repr__()"); }

PyObject* expr_richcompare(PyObject* self, PyObject* other, int op) {
  if (op < Py_LT || op > Py_GE) {
    // The error is made and dropped: an unknown comparison falls back to the interpreter.
    PendingError dropped(PyExc_ValueError, INVALID_COMPARISON);
    (void)dropped;
    return not_implemented();
  }
  return raise_not_built("Expr.__richcmp__()");
}

PyObject* expr_power_slot(PyObject* self, PyObject* exponent, PyObject* modulo) {
  if (!is_expr(self)) return not_implemented();
  if (modulo != Py_None) return PendingError(PyExc_TypeError, POW_WITH_MODULO).raise();
  return raise_not_built("Expr.__pow__()");
}

int expr_bool_slot(PyObject*) {
  PendingError(PyExc_TypeError, TRUTH_VALUE_UNDEFINED).raise();
  return -1;
}

TARVIK_BODY_NOT_BUILT_FAST(expr_alias)
TARVIK_BODY_NOT_BUILT_FAST(expr_cast)
TARVIK_BODY_NOT_BUILT_NOARGS(expr_sum)
TARVIK_BODY_NOT_BUILT_NOARGS(expr_min)
TARVIK_BODY_NOT_BUILT_NOARGS(expr_max)
TARVIK_BODY_NOT_BUILT_NOARGS(expr_mean)
TARVIK_BODY_NOT_BUILT_NOARGS(expr_count)
TARVIK_BODY_NOT_BUILT_NOARGS(expr_first)
TARVIK_BODY_NOT_BUILT_NOARGS(expr_last)
TARVIK_BODY_NOT_BUILT_NOARGS(expr_not_)
TARVIK_BODY_NOT_BUILT_NOARGS(expr_std)
TARVIK_BODY_NOT_BUILT_NOARGS(expr_var)
TARVIK_BODY_NOT_BUILT_NOARGS(expr_median)
TARVIK_BODY_NOT_BUILT_FAST(expr_quantile)
TARVIK_BODY_NOT_BUILT_NOARGS(expr_n_unique)
TARVIK_BODY_NOT_BUILT_FAST(expr_str_contains)
TARVIK_BODY_NOT_BUILT_FAST(expr_str_extract)
TARVIK_BODY_NOT_BUILT_NOARGS(expr_str_len)
TARVIK_BODY_NOT_BUILT_NOARGS(expr_year)
TARVIK_BODY_NOT_BUILT_NOARGS(expr_month)
TARVIK_BODY_NOT_BUILT_NOARGS(expr_day)
TARVIK_BODY_NOT_BUILT_NOARGS(expr_hour)
TARVIK_BODY_NOT_BUILT_NOARGS(expr_minute)
TARVIK_BODY_NOT_BUILT_NOARGS(expr_second)
TARVIK_BODY_NOT_BUILT_NOARGS(expr_weekday)
TARVIK_BODY_NOT_BUILT_NOARGS(expr_week)
TARVIK_BODY_NOT_BUILT_NOARGS(expr_quarter)
TARVIK_BODY_NOT_BUILT_NOARGS(expr_ordinal_day)
TARVIK_BODY_NOT_BUILT_FAST(expr_truncate)
TARVIK_BODY_NOT_BUILT_FAST(expr_is_in)
TARVIK_BODY_NOT_BUILT_NOARGS(expr_is_nan)
TARVIK_BODY_NOT_BUILT_NOARGS(expr_is_null)
TARVIK_BODY_NOT_BUILT_NOARGS(expr_is_not_null)
TARVIK_BODY_NOT_BUILT_NOARGS(expr_abs)
TARVIK_BODY_NOT_BUILT_NOARGS(expr_log)
TARVIK_BODY_NOT_BUILT_NOARGS(expr_log1p)
TARVIK_BODY_NOT_BUILT_NOARGS(expr_exp)
TARVIK_BODY_NOT_BUILT_NOARGS(expr_sqrt)
TARVIK_BODY_NOT_BUILT_NOARGS(expr_sign)
TARVIK_BODY_NOT_BUILT_NOARGS(expr_round)
TARVIK_BODY_NOT_BUILT_NOARGS(expr_floor)
TARVIK_BODY_NOT_BUILT_NOARGS(expr_ceil)
TARVIK_BODY_NOT_BUILT_FAST(expr_pow)
TARVIK_BODY_NOT_BUILT_FAST(expr_clip)
TARVIK_BODY_NOT_BUILT_FAST(expr_fill_null)
TARVIK_BODY_NOT_BUILT_NOARGS(expr_nan_to_null)
TARVIK_BODY_NOT_BUILT_NOARGS(expr_cum_sum)
TARVIK_BODY_NOT_BUILT_NOARGS(expr_cum_min)
TARVIK_BODY_NOT_BUILT_NOARGS(expr_cum_max)
TARVIK_BODY_NOT_BUILT_FAST(expr_shift)
TARVIK_BODY_NOT_BUILT_NOARGS(expr_diff)
TARVIK_BODY_NOT_BUILT_FAST(expr_rolling_mean)
TARVIK_BODY_NOT_BUILT_FAST(expr_rolling_sum)
TARVIK_BODY_NOT_BUILT_FAST(expr_rolling_min)
TARVIK_BODY_NOT_BUILT_FAST(expr_rolling_max)
TARVIK_BODY_NOT_BUILT_FAST(expr_rolling_std)
TARVIK_BODY_NOT_BUILT_FAST(expr_rolling_var)
TARVIK_BODY_NOT_BUILT_FAST(expr_ewm_mean)
TARVIK_BODY_NOT_BUILT_FAST(expr_ewm_std)
TARVIK_BODY_NOT_BUILT_FAST(expr_ewm_var)
TARVIK_BODY_NOT_BUILT_NOARGS(expr_forward_fill)
TARVIK_BODY_NOT_BUILT_FAST(expr_rank)
TARVIK_BODY_NOT_BUILT_NOARGS(expr_row_number)
TARVIK_BODY_NOT_BUILT_FAST(expr_rolling_sum_by)
TARVIK_BODY_NOT_BUILT_FAST(expr_rolling_mean_by)
TARVIK_BODY_NOT_BUILT_FAST(expr_rolling_min_by)
TARVIK_BODY_NOT_BUILT_FAST(expr_rolling_max_by)
TARVIK_BODY_NOT_BUILT_FAST(expr_rolling_std_by)
TARVIK_BODY_NOT_BUILT_FAST(expr_rolling_var_by)
TARVIK_BODY_NOT_BUILT_FAST(expr_over)
TARVIK_BODY_NOT_BUILT_FAST(expr_recode)

std::vector<Param> rolling_params() { return {required("window_size"), optional("min_samples", "None")}; }
std::vector<Param> ewm_params() { return {keyword("span", "None"), keyword("alpha", "None")}; }
std::vector<Param> rolling_by_params() { return {required("time_col"), required("window")}; }

PyMethodDef* expr_methods() {
  return MethodTable("Expr")
      .fast<expr_alias>("alias", {required("name")})
      .fast<expr_cast>("cast", {required("kind")})
      .noargs<expr_sum>("sum")
      .noargs<expr_min>("min")
      .noargs<expr_max>("max")
      .noargs<expr_mean>("mean")
      .noargs<expr_count>("count")
      .noargs<expr_first>("first")
      .noargs<expr_last>("last")
      .noargs<expr_not_>("not_")
      .noargs<expr_std>("std")
      .noargs<expr_var>("var")
      .noargs<expr_median>("median")
      .fast<expr_quantile>("quantile", {required("q")}, QUANTILE_DOC)
      .noargs<expr_n_unique>("n_unique")
      .fast<expr_str_contains>("str_contains", {required("pat")})
      .fast<expr_str_extract>("str_extract", {required("pat")}, STR_EXTRACT_DOC)
      .noargs<expr_str_len>("str_len")
      .noargs<expr_year>("year")
      .noargs<expr_month>("month")
      .noargs<expr_day>("day")
      .noargs<expr_hour>("hour")
      .noargs<expr_minute>("minute")
      .noargs<expr_second>("second")
      .noargs<expr_weekday>("weekday")
      .noargs<expr_week>("week")
      .noargs<expr_quarter>("quarter")
      .noargs<expr_ordinal_day>("ordinal_day")
      .fast<expr_truncate>("truncate", {required("every")})
      .fast<expr_is_in>("is_in", {required("values")})
      .noargs<expr_is_nan>("is_nan")
      .noargs<expr_is_null>("is_null")
      .noargs<expr_is_not_null>("is_not_null")
      .noargs<expr_abs>("abs")
      .noargs<expr_log>("log")
      .noargs<expr_log1p>("log1p")
      .noargs<expr_exp>("exp")
      .noargs<expr_sqrt>("sqrt")
      .noargs<expr_sign>("sign")
      .noargs<expr_round>("round")
      .noargs<expr_floor>("floor")
      .noargs<expr_ceil>("ceil")
      .fast<expr_pow>("pow", {required("exp")})
      .fast<expr_clip>("clip", {required("lo"), required("hi")})
      .fast<expr_fill_null>("fill_null", {required("value")})
      .noargs<expr_nan_to_null>("nan_to_null")
      .noargs<expr_cum_sum>("cum_sum")
      .noargs<expr_cum_min>("cum_min")
      .noargs<expr_cum_max>("cum_max")
      .fast<expr_shift>("shift", {optional("n", "1")})
      .noargs<expr_diff>("diff")
      .fast<expr_rolling_mean>("rolling_mean", rolling_params())
      .fast<expr_rolling_sum>("rolling_sum", rolling_params())
      .fast<expr_rolling_min>("rolling_min", rolling_params())
      .fast<expr_rolling_max>("rolling_max", rolling_params())
      .fast<expr_rolling_std>("rolling_std", rolling_params())
      .fast<expr_rolling_var>("rolling_var", rolling_params())
      .fast<expr_ewm_mean>("ewm_mean", ewm_params())
      .fast<expr_ewm_std>("ewm_std", ewm_params())
      .fast<expr_ewm_var>("ewm_var", ewm_params())
      .noargs<expr_forward_fill>("forward_fill")
      .fast<expr_rank>("rank", {optional("method", "\"average\""), keyword("descending", "False")})
      .noargs<expr_row_number>("row_number")
      .fast<expr_rolling_sum_by>("rolling_sum_by", rolling_by_params())
      .fast<expr_rolling_mean_by>("rolling_mean_by", rolling_by_params())
      .fast<expr_rolling_min_by>("rolling_min_by", rolling_by_params())
      .fast<expr_rolling_max_by>("rolling_max_by", rolling_by_params())
      .fast<expr_rolling_std_by>("rolling_std_by", rolling_by_params())
      .fast<expr_rolling_var_by>("rolling_var_by", rolling_by_params())
      .fast<expr_over>("over", {required("partition_by")})
      .fast<expr_recode>("recode", {required("mapping"), optional("default", "None")})
      .finish();
}

}  // namespace

PyType_Spec* expr_type_spec() {
  static PyType_Slot slots[] = {
      {Py_nb_negative, reinterpret_cast<void*>(Slot<expr_dunder_neg>::call)},
      {Py_nb_absolute, reinterpret_cast<void*>(Slot<expr_dunder_abs>::call)},
      {Py_nb_invert, reinterpret_cast<void*>(Slot<expr_dunder_invert>::call)},
      {Py_tp_richcompare, reinterpret_cast<void*>(Slot<expr_richcompare>::call)},
      {Py_nb_bool, reinterpret_cast<void*>(Slot<expr_bool_slot>::call)},
      {Py_tp_repr, reinterpret_cast<void*>(Slot<expr_dunder_repr>::call)},
      {Py_nb_add, reinterpret_cast<void*>(Slot<expr_dunder_add>::call)},
      {Py_nb_subtract, reinterpret_cast<void*>(Slot<expr_dunder_sub>::call)},
      {Py_nb_multiply, reinterpret_cast<void*>(Slot<expr_dunder_mul>::call)},
      {Py_nb_remainder, reinterpret_cast<void*>(Slot<expr_dunder_mod>::call)},
      {Py_nb_and, reinterpret_cast<void*>(Slot<expr_dunder_and>::call)},
      {Py_nb_or, reinterpret_cast<void*>(Slot<expr_dunder_or>::call)},
      {Py_nb_true_divide, reinterpret_cast<void*>(Slot<expr_dunder_truediv>::call)},
      {Py_nb_power, reinterpret_cast<void*>(Slot<expr_power_slot>::call)},
      {Py_tp_dealloc, reinterpret_cast<void*>(release_instance<ExprObject>)},
      {Py_tp_methods, expr_methods()},
      {0, nullptr},
  };
  static PyType_Spec spec = {"tarvik._tarvik.Expr", sizeof(ExprObject), 0, SEALED_CLASS_FLAGS, slots};
  return &spec;
}

}  // namespace tarvik::py
