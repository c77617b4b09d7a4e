// Dictionary operations: the process-wide cache of per-dictionary results, and the comparisons and
// code lookups that go through it. An operation whose answer depends only on a string's value is
// computed once per dictionary entry, by whichever worker asks first, and every later batch of
// every query over the same dictionary maps its rows' codes to the cached answer.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "alloc.h"
#include "block_list.h"
#include "blockpool.h"
#include "blocks.h"
#include "cmp.h"
#include "exec/vectable.h"
#include "pipeline/vector.h"
#include "strviews.h"

namespace tarvik {

// The stop of a reader that finds a variant other than the one its key promises.
inline constexpr const char* DICT_RESULT_DISCIPLINE = "fingerprint discipline";

// The cache keeps at most a sixteenth of the memory budget, and never more than this.
inline constexpr uint64_t DICT_OP_CACHE_MAX_BYTES = uint64_t{512} << 20;
uint64_t dict_op_cache_limit(uint64_t memory_budget) noexcept;

// The result of the operation named by `key` over `dictionary`, computed by `compute` at most once
// per cache entry however many threads ask at once: the first caller computes (never under the
// cache's lock), the others wait for it. A computation that stops leaves the entry empty and the
// stop reaches its caller; the next caller computes again. A computation that asks again for its
// own entry on its own thread (while helping with pool jobs) computes that answer uncached. The
// result stays valid for its holder after the entry is evicted.
DictOpResultRef fetch_dict_op_result(Cell* dictionary, std::string_view key,
                                     const std::function<DictOpResultRef()>& compute);

// How many computations the cache has started in this process (a stopped one counts too): callers
// that promise one computation per key and dictionary are tested against it.
uint64_t dict_op_computations() noexcept;

// Evicts finished entries, least recently used first, until the cached bytes are within `limit`
// (entries still computing stay). The cache does this itself after every new entry and every
// finished computation, with dict_op_cache_limit of the memory budget.
void trim_dict_result_cache(uint64_t limit);

// What the cache holds, least recently used first (for tests and benchmarks).
struct DictOpCacheEntryInfo {
  const Cell* dictionary;
  std::string key;
  bool ready;
  uint64_t bytes;  // the result's counted bytes plus the dictionary's unmapped payload
};
BlockVector<DictOpCacheEntryInfo> dict_op_cache_entries();

// The bytes an entry counts: its result's (0 while computing) plus its dictionary's payload, unless
// that payload is a file or anonymous mapping.
uint64_t dict_op_entry_bytes(const Cell* dictionary, const DictOpResult* result) noexcept;

// The bytes of a Bytes result; any other variant stops.
const BlockVector<uint8_t>& dict_result_bytes(const DictOpResult& result);

// --- Cached comparisons and code lookups ------------------------------------------------------------

// The two-letter name of a comparison in cache keys ("Eq", "Ne", "Lt", "Le", "Gt", "Ge").
std::string_view cmp_op_key_name(CmpOp op);
// "cmp:{op}:{constant}" and "cmp-left:{op}:{constant}".
std::string dict_cmp_key(CmpOp op, std::string_view constant);
std::string dict_cmp_left_key(CmpOp op, std::string_view constant);

// One byte per entry of the dictionary's views: `entry op constant` (or, the left form,
// `constant op entry`) for valid entries, 0 for null ones. `key` is the matching key text above.
// Without a dictionary cell (the dictionary of a Parquet chunk) the bytes are computed uncached.
DictOpResultRef fetch_dict_cmp_result(Cell* dictionary, std::string_view key, const StrViews& views, CmpOp op,
                                      std::string_view constant);
DictOpResultRef fetch_dict_cmp_left_result(Cell* dictionary, std::string_view key, const StrViews& views, CmpOp op,
                                           std::string_view constant);

// The position of the first valid entry equal to the text in a dictionary's Views vector; none when
// no valid entry is, or when the vector is not of Views lanes. Cached under "code:{text}" when the
// dictionary's cell is given, scanned afresh otherwise.
std::optional<uint32_t> fetch_dict_code_result(const Vector& views, Cell* dictionary, std::string_view text);

// The Bool cell of `lanes` rows of a GlobalDict cell (its codes from `first_code` on) whose row
// takes the byte of its code in `table`, one byte per entry of the cell's dictionary. A row is null
// where the cell's mask clears it or where its code names a null entry. A code past the table stops.
CellRef global_dict_block_through_entries(const Cell* cell, Cell* dictionary, std::span<const uint8_t> table,
                                          uint64_t first_code, uint64_t lanes);
// The same cell appended to a list of Bool cells.
void append_global_dict_block_through_entries(BlockList& list, const Cell* cell, Cell* dictionary,
                                              std::span<const uint8_t> table, uint64_t first_code, uint64_t lanes);

// The Bool cell of a GlobalDict block compared with a literal block (`column op literal`), from the
// shared dictionary's cached entry table: the block's lanes are the cell's codes from `first_code`
// on. None (a null CellRef) when declined, when the block is not a GlobalDict leaf with its
// dictionary, or when the literal is not one non-null string. A row whose code names a null entry
// is null.
CellRef fetch_dict_cmp_result_for_column(CmpOp op, bool declined, const Block& column, const Block& literal,
                                         uint64_t first_code = 0);

// --- Group key inputs ------------------------------------------------------------------------------
//
// A group-by sink hashes and compares its key columns batch by batch without decoding them: each key
// vector is translated into a KeyInput that borrows its lanes, with text keys as packed 8-byte words
// where every string packs, and dictionary-coded text as codes over per-entry hashes and words made
// once per dictionary (shared across workers and queries through the cache above when the dictionary
// has a cell of its own).

// What a key input borrows beyond its vector: a cell, a buffer behind string views, or a constant's
// text. One list per sink worker; it only grows while the worker runs.
struct KeyKeep {
  std::variant<CellRef, StrKeep, SharedText> holder;
};
using KeyKeepAlive = BlockVector<KeyKeep>;

// The per-entry hashes and packed words of a dictionary that has no identity of its own (a column's
// local dictionary), kept by a sink worker for its most recent dictionaries.
struct RecentKeyDict {
  CellRef dictionary;
  BlockVector<uint64_t> hashes;
  std::optional<BlockVector<uint64_t>> packed;  // none when some entry does not pack
};
inline constexpr size_t RECENT_KEY_DICTS = 8;

// One key column's scratch in one sink worker. A key input made from it is valid until the same
// scratch translates again.
struct KeyScratch {
  BlockVector<uint64_t> words;      // Bool lanes widened
  BlockVector<uint64_t> packed;     // packed words of text views
  BlockVector<uint8_t> validity;    // lanes valid in the vector and naming a valid dictionary entry
  BlockVector<uint64_t> dict_hashes;  // a dictionary without a cell
  BlockVector<uint64_t> dict_packed;
  bool dict_all_packed = false;
  BlockVector<RecentKeyDict> recent;
  DictOpResultRef hashes_holder;
  DictOpResultRef packed_holder;
  CellRef dictionary_holder;
};

// The key input of one key vector. A lane whose dictionary code names a null entry is a null key;
// a code past its dictionary stops.
KeyInput translate_dict_key_codes(const Vector& key, KeyScratch& scratch, KeyKeepAlive& keep_alive);

// Appends the key hash of every view in [first, end): the entry hash of its bytes, null or not
// ("" hashes to KEY_HASH_DICT_SALT).
void hash_str_view_range(BlockVector<uint64_t>& out, const StrViews& views, uint64_t first, uint64_t end);

// Appends a copy of each entry (one more reference to what it holds).
void append_backing_buffers(KeyKeepAlive& keep_alive, std::span<const StrKeep> entries);

}  // namespace tarvik
