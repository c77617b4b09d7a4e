// Programs over batches: a program's result as a vector, the gather that applies a row selection
// to every column of a batch, the filter and projection steps of a map stage, and the scan
// predicates on a source block. The stage step and the driver's schema probe call them.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "error.h"
#include "exec/phys.h"
#include "pipeline/compute.h"
#include "pipeline/step.h"

namespace tarvik {

// The program's out slot over the columns (n rows) as a vector.
Result<VectorRef> eval_program_out_slot(const Program& program, std::vector<BatchColumn>& columns, uint64_t n,
                                        OpCounters& counters);

// The selected rows of every column, as vectors; the batch has no selection and `selection.size()` rows.
Result<Batch> batch_columns_into_vectors(const std::vector<BatchColumn>& columns, std::span<const uint32_t> selection);

// The ascending rows where a Bool vector is true and valid.
BlockVector<uint32_t> bool_vector_selection(const Vector& vector, uint64_t n);

// Runs one map stage's steps over the batch, keeping `names` in step with its columns. With
// `apply_filters` 0 (the schema probe) filters are skipped and projections still run.
Result<Batch> eval_bool_predicates(const std::vector<MapStep>& steps, Batch batch, std::vector<std::string>& names,
                                   bool apply_filters, OpCounters& counters);

// The scan's predicates over a source batch: unchanged when every row passes (or there is no
// predicate), zero rows when none does, else the passing rows compacted or as a selection.
Result<Batch> eval_predicates_on_encoded_block(const std::vector<Program>& predicates, Batch batch, bool compact,
                                               OpCounters& counters);

}  // namespace tarvik
