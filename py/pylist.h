// Columns back into Python values: one Python list per column, with None for null rows and the
// temporal kinds as their raw integer counts. Series.to_list and DataFrame.to_dict use it.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "alloc.h"
#include "column_values.h"

namespace tarvik::py {

// A new list with one element per row of the column, or nullptr with the Python error set (a
// Table column is refused with TypeError "table-valued Series are not supported").
PyObject* column_to_pylist(const Cell* column);

// The rows that the column reader of kind `reader` (any column kind but Table) gives for the
// column, as a list; a column of another kind raises the reader's "type mismatch".
PyObject* read_column_to_pylist(const Cell* column, Kind reader);

// A new list of int, or None for an absent row; consumes the rows.
PyObject* optional_ints_to_pylist(OptionalInts rows);

}  // namespace tarvik::py
