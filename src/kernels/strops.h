// The whole-column string kernels of str_contains, str_extract and str_len. Each walks a Str column
// block by block with the string-leaf visit and one target per operation, so that every string
// encoding is read where its strings lie (Sym8 and Sym8For words in an 8-byte buffer or in a
// register, views and shared dictionaries in place); one builder per call cuts the result into
// blocks of BLOCK_LANES rows whatever the input's blocks. The whole-column program runner, the
// window evaluator and the pipeline's fallback reach them through the table of column kernels.
#pragma once

#include <span>
#include <string_view>

#include "alloc.h"
#include "builder.h"
#include "error.h"
#include "exec/prog.h"
#include "regex.h"
#include "strleaf.h"

namespace tarvik {

// --- Contains: the one substring test and its targets ---------------------------------------------

// Appends whether the text contains the pattern, or a null when no text is given (a null row).
inline void push_str_contains(BoolBuilder& builder, std::string_view pattern, const std::string_view* text) {
  if (text == nullptr) {
    push_bool_null(builder);
    return;
  }
  push_bool(builder, str_contains_bytes(*text, pattern) ? 1 : 0);
}

// str_contains's target of the visit.
struct ContainsTarget {
  BoolBuilder& builder;
  std::string_view pattern;

  void value(uint64_t, std::string_view bytes) { push_str_contains(builder, pattern, &bytes); }
  void null(uint64_t) { push_str_contains(builder, pattern, nullptr); }
};

// The Sym8For lane step of str_contains: a lane its leaf's mask clears gives a null; any other
// lane's text is laid out from its word in an 8-byte buffer and tested.
inline constexpr auto push_str_contains_row = &Sym8ValidHead<ContainsTarget>::consume;
// The unpacking loop with that step, for widths 1 to 64.
inline constexpr auto unpack_sym8for_contains = sym8for_walker<ContainsTarget>;

// --- The kernels -----------------------------------------------------------------------------------

// A Bool column: whether each row's string contains `pattern` (plain bytes, never a pattern
// language), null where the row is null. Type for a column of any other kind.
KernelResult<CellRef> str_contains_column(const Cell* column, std::string_view pattern);

// A Str column: each row's first match of the pattern, or its capture group's text when the pattern
// has one; null where the row is null or nothing matches. One capture slot serves the whole call.
KernelResult<CellRef> str_extract_column(const Cell* column, const CompiledPattern& pattern);

// An Int column: each row's character count (its bytes outside 0x80 to 0xBF), null where the row
// is null.
KernelResult<CellRef> str_len_column(const Cell* column);

// The entries of the three ops in the table of column kernels: one input column; the contains
// pattern is the op's text, the extract pattern its compiled pattern.
KernelResult<CellRef> str_contains_op(const Op& op, std::span<const Cell* const> inputs);
KernelResult<CellRef> str_extract_op(const Op& op, std::span<const Cell* const> inputs);
KernelResult<CellRef> str_len_op(const Op& op, std::span<const Cell* const> inputs);

}  // namespace tarvik
