// The text and membership arms of the scan predicates on encoded blocks: a Str column compared with
// a text literal, and any column tested with is_in, answered block by block on the stored cells
// (constants once, Sym8 words as integers with statistics deciding whole blocks, dictionaries once
// per entry and shared dictionaries once per key through the dictionary-operation cache) into one
// byte per row, 1 where the row passes and 0 where it does not or is null. The driver in
// pipeline/eval asks these through eval_text_test, isin_range_verdict, eval_isin_words and
// eval_isin_text.
#pragma once

#include <cstdint>
#include <string_view>

#include "blocks.h"
#include "cmp.h"
#include "exec/prog.h"
#include "pipeline/eval.h"

namespace tarvik {

// Appends one byte per lane of the block: `lane op literal` for a valid lane, 0 for a null one.
void append_text_test_block(RowBytes& out, const Block& block, CmpOp op, std::string_view literal);

// Appends one byte per lane of the block: 1 for a valid lane whose text is in the text set.
void append_isin_text_block(RowBytes& out, const Block& block, const ValueSet& set);

}  // namespace tarvik
