// Re-encoding of one block just before it is stored: integer blocks get the smallest integer
// encoding, Str blocks a self-contained word, dictionary, constant or view form. The native column
// writers, the native sink and the CSV conversion call it for every block they write.
#pragma once

#include "alloc.h"

namespace tarvik {

// A new cell (uniquely owned, sharing nothing with the block) holding the block's lanes and
// validity in the encoding to store, or an empty reference when the block is stored as it is:
// - Plain Int, Date, Timestamp, Time: the integer chooser's cell, in the block's kind;
// - Str Dict: a Constant when every valid lane carries one code naming a non-null entry;
// - Str Sym8: the strictly smallest record among a Sym8For, a Dict and a Constant candidate;
// - Str Views and GlobalDict: the first of Constant, Sym8, Dict and Views that applies;
// - anything else: none.
// The block is only read. Invalid kind or encoding bytes stop.
CellRef encode_block(const Cell* block);

}  // namespace tarvik
