// Arrow interchange: `from_arrow` reads any object of the Arrow PyCapsule Interface (a stream of
// record batches, or one struct array) into a new DataFrame, copying every value; a DataFrame hands
// itself out through `__arrow_c_schema__` and `__arrow_c_stream__` as one batch in fresh buffers.
// The import never trusts a producer's structures: counts, offsets, lengths, string offsets, UTF-8
// and dictionary indices are checked, and every copy is weighed against the memory budget first.
// The readers and builders below are free of Python objects, so the fuzz target drives them alone.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "alloc.h"
#include "args.h"
#include "arrow_abi.h"
#include "builder.h"
#include "column_values.h"
#include "error.h"
#include "frame.h"

namespace tarvik::py {

// A failure of the interchange, made without the interpreter: the Python class it is raised as
// and its text. Memory failures carry the budget's text and rise as MemoryError.
struct ArrowError {
  enum class Class : uint8_t { Type, Compute, Memory };
  Class error_class;
  std::string text;
};
template <class T>
using ArrowResult = Result<T, ArrowError>;

// --- Import ------------------------------------------------------------------------------------

// The column type of one schema child, by its format string.
enum class ArrowImportTag : uint8_t { Int64, Float64, Bool, Utf8, LargeUtf8, Date32, TimestampNs, TimeNs, Dictionary };

struct ArrowImportType {
  ArrowImportTag tag;
  // Dictionary only: the child's own format (the index format, checked when a batch is read) and
  // whether the values have 64-bit offsets ("U").
  std::string index_format;
  bool large_values = false;
};

struct ArrowImportColumn {
  std::string name;  // empty when the child has no name
  ArrowImportType type;
};

// The values of one column gathered over all batches: the column builder of the column's kind (Int,
// Date, Timestamp and Time share integer lanes; strings of every Arrow layout are Str). Batches are
// fed in as they come, so a batch's values are encoded before the next batch is asked for; the
// builder's blocks are the same however the rows were split into batches.
using ImportedValues = ColumnBuilder;

// The bytes an import may hold: every copy is counted before it is made, and one that would pass
// the limit fails the import with "memory budget exhausted" instead of aborting the process.
class ImportBudget {
 public:
  explicit ImportBudget(uint64_t limit) : limit_(limit) {}
  // Counts bytes that stay held until the import ends.
  ArrowResult<void> charge(uint64_t bytes);
  // Checks room for scratch bytes of one batch without counting them.
  ArrowResult<void> check(uint64_t bytes) const;

 private:
  uint64_t limit_;
  uint64_t used_ = 0;
};

// The top level must be a struct ("+s"); each child becomes one column.
ArrowResult<std::vector<ArrowImportColumn>> parse_arrow_schema(const ArrowSchema* schema);

// One empty accumulator per column, of the column's kind.
std::vector<ImportedValues> new_import_accumulators(const std::vector<ArrowImportColumn>& columns);

// Decodes one top-level struct array against the columns and appends its rows to the accumulators.
ArrowResult<void> import_arrow_batch(const std::vector<ArrowImportColumn>& columns, const ArrowArray* array,
                                     std::vector<ImportedValues>& accumulators, ImportBudget& budget);

// Builds the columns from the accumulators and makes the table; duplicate names are "type mismatch".
Result<Frame> assemble_arrow_frame(const std::vector<ArrowImportColumn>& columns,
                                   std::vector<ImportedValues> accumulators);

// What the module function `from_arrow(obj)` does with its argument.
PyObject* import_arrow_object(PyObject* obj);

// Takes obj's stream and releases its schema and every batch unread; returns the number of batches.
// The consumer that does nothing: what a stream costs its producer alone.
PyObject* drain_arrow_stream(PyObject* obj);

// --- Export ------------------------------------------------------------------------------------

// One exported column: its name and kind.
struct ExportField {
  std::string name;
  Kind kind;
};

// The longest total of string bytes one Utf8 column can export (its offsets are 32-bit).
inline constexpr uint64_t UTF8_EXPORT_LIMIT = 2147483647;

// The columns of a table in order; a Table-valued column is refused.
ArrowResult<std::vector<ExportField>> frame_export_fields(const Cell* table);

// A heap ArrowSchema node (released through its own `release`) and its owner.
struct SchemaNodeDeleter {
  void operator()(ArrowSchema* node) const noexcept;
};
using SchemaNodePtr = std::unique_ptr<ArrowSchema, SchemaNodeDeleter>;

struct ArrayNodeDeleter {
  void operator()(ArrowArray* node) const noexcept;
};
using ArrayNodePtr = std::unique_ptr<ArrowArray, ArrayNodeDeleter>;

// The schema tree of the fields: "+s" over one nullable child per field, built afresh each call.
ArrowResult<SchemaNodePtr> export_schema(const std::vector<ExportField>& fields);

// One column as an Arrow array in fresh buffers. `str_limit` bounds a Str column's data bytes.
ArrowResult<ArrayNodePtr> export_column_array(std::string_view name, const Cell* column,
                                              uint64_t str_limit = UTF8_EXPORT_LIMIT);

// A stream of exactly one batch holding the whole table, with its fields; caller-owned heap block.
ArrowResult<ArrowArrayStream*> export_table_stream(const Cell* table, uint64_t str_limit = UTF8_EXPORT_LIMIT);

// The bodies of DataFrame.__arrow_c_schema__ and __arrow_c_stream__; `requested_schema` is accepted
// and ignored.
PyObject* dataframe_dunder_arrow_c_schema(PyObject* self);
PyObject* dataframe_dunder_arrow_c_stream(PyObject* self, const Args& args);
// The stream capsule of a DataFrame; the test hook lowers `str_limit`.
PyObject* frame_stream_capsule(PyObject* self, uint64_t str_limit);

// Exported schema nodes, array nodes and streams not yet released: the test hook that checks every
// structure handed out is released exactly once.
int64_t arrow_live_export_structures() noexcept;

}  // namespace tarvik::py
