// Global string dictionaries of native Str columns: one dictionary per column, stored right after
// the column file header (as Str value records or as one FSST blob), and the column's blocks as
// GlobalDict records of 1-, 2- or 4-byte codes into it. This module holds the byte-string hash that
// dictionaries and sketches share, the dictionary pass that interns every valid value, the code
// pass that turns lanes into codes and cuts them into records, the metablock, and the extend form
// that codes new rows against a dictionary already stored. The table writer, appending and the
// native sink drive these passes; the readers load what they write.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "blockpool.h"
#include "error.h"
#include "io/native.h"
#include "io/object_fetch.h"
#include "keyed_hash.h"
#include "strleaf.h"
#include "strviews.h"

namespace tarvik {

// The native sink's dictionaries hold at most this many values, the table writer's this many.
inline constexpr uint64_t SINK_DICT_LIMIT = 1'000'000;
inline constexpr uint64_t WRITER_DICT_LIMIT = 32'000'000;

// Stop text of a code pass that meets a value its dictionary pass did not intern.
inline constexpr const char* DICT_PASS_INCOMPLETE = "the dictionary pass interned every valid value";

// The 64-bit hash of a byte string that stored sketches are built from: a multiply-xorshift over
// little-endian 8-byte words, then a tail word and a final mix. Its values are part of the file
// format and never change.
uint64_t bytes_hash(std::string_view bytes);

// The steps of bytes_hash: the start from the length, a full little-endian word, the tail word
// (the last n mod 8 bytes, zero above them) and the final mix.
namespace bytes_hash_steps {
inline constexpr uint64_t HASH_K = 0x9e3779b97f4a7c15;
constexpr uint64_t bytes_hash_start(uint64_t length) { return (length * HASH_K) ^ 0x243f6a8885a308d3; }
constexpr uint64_t bytes_hash_word(uint64_t h, uint64_t word) {
  h ^= word;
  h *= HASH_K;
  return h ^ (h >> 29);
}
constexpr uint64_t bytes_hash_tail(uint64_t h, uint64_t word) { return (h ^ word) * HASH_K; }
constexpr uint64_t bytes_hash_finish(uint64_t h) {
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccd;
  return h ^ (h >> 29);
}
}  // namespace bytes_hash_steps

// bytes_hash of the word's 8 little-endian bytes, inline for the per-lane loops of fixed-width
// columns.
constexpr uint64_t word_bytes_hash(uint64_t word) {
  using namespace bytes_hash_steps;
  return bytes_hash_finish(bytes_hash_word(bytes_hash_start(8), word));
}
// bytes_hash of the string a Sym8 word holds (its bytes from the most significant down to the last
// non-zero one), taken from the word without laying the bytes out.
uint64_t sym8_bytes_hash(uint64_t word) noexcept;

// One lane as the dictionary operations see it: its bytes, or nothing for a null lane.
using LaneValue = std::optional<std::string_view>;

// Owned byte strings back to back, addressed by position.
class DictValues {
 public:
  uint64_t size() const noexcept { return ends_.size(); }
  std::string_view operator[](uint64_t position) const noexcept {
    const uint64_t start = position == 0 ? 0 : ends_[position - 1];
    return {bytes_.data() + start, static_cast<size_t>(ends_[position] - start)};
  }
  void push(std::string_view value) {
    bytes_.insert(bytes_.end(), value.begin(), value.end());
    ends_.push_back(bytes_.size());
  }

 private:
  BlockVector<char> bytes_;
  BlockVector<uint64_t> ends_;
};

// Positions of dictionary values by the hash of their bytes, each hash's positions in the order
// they were added. Lookups use a keyed hash drawn per index, so no strings chosen in advance can
// make them collide; equal hashes are told apart by comparing bytes.
class DictIndex {
 public:
  using HashFn = uint64_t (*)(std::string_view);

  DictIndex() : hasher_(random_sip_key()) {}
  // An index hashing with `hash` instead: tests use it to make chosen strings collide.
  explicit DictIndex(HashFn hash) : hasher_(random_sip_key()), hash_(hash) {}

  uint64_t hash_of(std::string_view bytes) const { return hash_ ? hash_(bytes) : siphash(hasher_, bytes, 1, 3); }

  // Calls `visit(position)` for each position under `hash` in order until it answers true;
  // answers whether one did.
  template <class Visit>
  bool find(uint64_t hash, Visit&& visit) const {
    if (heads_.empty()) return false;
    for (uint32_t at = heads_[hash & (heads_.size() - 1)]; at != 0; at = entries_[at - 1].next) {
      const Entry& entry = entries_[at - 1];
      if (entry.hash == hash && visit(entry.position)) return true;
    }
    return false;
  }
  // Lists `position` under `hash`, after the positions already there.
  void add(uint64_t hash, uint32_t position);
  uint64_t size() const noexcept { return entries_.size(); }

 private:
  struct Entry {
    uint64_t hash;
    uint32_t position;
    uint32_t next;  // the next entry of the bucket plus 1, 0 at the end
  };
  void link(uint32_t entry_number);

  SipKey hasher_;
  HashFn hash_ = nullptr;
  BlockVector<uint32_t> heads_;  // per bucket its first entry plus 1, 0 when empty
  BlockVector<uint32_t> tails_;  // per bucket its last entry plus 1
  BlockVector<Entry> entries_;
};

// The dictionary of one column while its dictionary pass runs, holding at most `limit` values.
struct DictBuilder {
  explicit DictBuilder(uint64_t limit = WRITER_DICT_LIMIT, DictIndex index = DictIndex())
      : index(std::move(index)), limit(limit) {}

  DictValues values;  // in first-seen order; a value's position is its code
  DictIndex index;
  bool overflow = false;
  uint64_t limit;
};

// The pending block of a code pass: a code and a valid byte per lane, at most BLOCK_LANES.
struct CodeBlock {
  CodeBlock() {
    codes.reserve(BLOCK_LANES);
    valid.reserve(BLOCK_LANES);
  }
  // Appends one lane; answers whether the block is now full.
  bool push(uint32_t code, uint8_t valid_byte) {
    codes.push_back(code);
    valid.push_back(valid_byte);
    return codes.size() == BLOCK_LANES;
  }
  BlockVector<uint32_t> codes;  // 0 for a null lane
  BlockVector<uint8_t> valid;   // 1 valid, 0 null
};

// Where the table writer's code blocks go: the column file image, held from its first byte, so a
// buffer length is a file offset.
struct DictBufferTarget {
  uint64_t dictionary_size;
  std::vector<BlockRef> blocks;
  BlockVector<uint8_t>& buffer;
};

// Where the native sink's code blocks go: an open column file at `file_offset`.
struct DictFileTarget {
  uint64_t dictionary_size;
  std::vector<BlockRef> blocks;
  uint64_t file_offset;
  int fd;
  WriteCall write = ::write;  // tests put failing and short writes here
};

// The dictionary's manifest entry: DictValues with one (record offset, lanes) pair per value
// record, or DictFsst with the blob's (offset, length).
struct DictMetablock {
  EntryTag tag;
  std::vector<std::pair<uint64_t, uint64_t>> pairs;
};

// --- The dictionary pass ------------------------------------------------------------------------

// Interns a valid lane unless the dictionary holds it already; a new value past the builder's
// limit sets overflow instead, and once overflow is set nothing changes any more (no lookup either).
// One call per lane: the lane loops call it, never take it in.
[[gnu::noinline]] void intern_str_writer(DictBuilder& builder, LaneValue lane);
// The same with the limit fixed at SINK_DICT_LIMIT.
void intern_str_sink(DictBuilder& builder, LaneValue lane);

// --- The code pass ------------------------------------------------------------------------------

// The code of an interned value; a value the dictionary lacks stops (DICT_PASS_INCOMPLETE).
uint32_t dict_code_of(const DictValues& values, const DictIndex& index, std::string_view bytes);

// Appends the lane's code and valid byte and flushes the block when it is full. One call per lane,
// like intern_str_writer.
[[gnu::noinline]] void emit_dict_code_writer(const DictValues& values, const DictIndex& index, CodeBlock& block,
                           DictBufferTarget& target, LaneValue lane);
// The same into a file; the first flush error goes into `error` and every later lane is skipped.
void emit_dict_code_sink(std::optional<EngineError>& error, const DictValues& values, const DictIndex& index,
                         CodeBlock& block, DictFileTarget& target, LaneValue lane);

// Appends a non-empty block as one GlobalDict record, notes its BlockRef and empties the block.
void flush_dict_code_block(DictBufferTarget& target, CodeBlock& block);
// Writes a non-empty block's record at the file's end. The BlockRef is noted before the write; on
// failure the block keeps its lanes and the offset stays.
Result<void> flush_dict_code_block_to_file(DictFileTarget& target, CodeBlock& block);

// --- Sym8For leaves in the table writer's passes -----------------------------------------------
//
// The writer's dictionary and code passes read a Sym8For leaf through the Sym8For walk of the visit:
// the unpacking loop with the validity head and the pass's target bound in, one instance per pass.
// The step's env and target stay the same for every leaf of the column, so the dictionary and the
// pending code block carry over from leaf to leaf; the lane counter starts at 0 for each leaf.

// Interning each valid lane's string with `intern`; null lanes add nothing.
template <void (*Intern)(DictBuilder&, LaneValue)>
struct InternTarget {
  DictBuilder& dictionary;

  void value(uint64_t, std::string_view bytes) { Intern(dictionary, LaneValue(bytes)); }
  void null(uint64_t) {}
};

// The writer's dictionary pass: up to the builder's limit, then the overflow flag.
using InternNativeTarget = InternTarget<&intern_str_writer>;
// Widths 1 to 64; `packed` holds ceil(count * width / 8) bytes.
void unpack_sym8for_intern_native(std::span<const uint8_t> packed, uint32_t width, uint64_t count,
                                  Sym8VisitStep<InternNativeTarget>& step);
template <>
inline constexpr auto sym8for_walker<InternNativeTarget> = &unpack_sym8for_intern_native;

// The writer's code pass: a valid lane's code through emit_dict_code_writer; a null lane appends
// code 0 with valid byte 0 itself, without a lookup. Either flushes the block when it fills.
struct NativeCodeTarget {
  const DictValues& values;
  const DictIndex& index;
  CodeBlock& block;
  DictBufferTarget& output;

  void value(uint64_t, std::string_view bytes) { emit_dict_code_writer(values, index, block, output, LaneValue(bytes)); }
  void null(uint64_t) {
    if (block.push(0, 0)) flush_dict_code_block(output, block);
  }
};
// The code pass's per-lane step: the validity head, then the target.
void push_sym8_lane_native_code(Sym8LaneEnv<NativeCodeTarget>& env, uint64_t lane, uint64_t word);
// Widths 1 to 64; `packed` holds ceil(count * width / 8) bytes.
void unpack_sym8for_native_codes(std::span<const uint8_t> packed, uint32_t width, uint64_t count,
                                 Sym8VisitStep<NativeCodeTarget>& step);
template <>
inline constexpr auto sym8for_walker<NativeCodeTarget> = &unpack_sym8for_native_codes;

// --- The metablock ------------------------------------------------------------------------------

// Appends the dictionary (values in code order) to the record buffer in the smaller of its two
// forms: value records, or an FSST blob when that is strictly shorter.
DictMetablock encode_dict_metablock(const DictValues& values, BlockVector<uint8_t>& buffer);

// --- The extend form ----------------------------------------------------------------------------

// An index over the first `count` stored values (a valid view each), positions 0 to count - 1.
DictIndex index_strings_by_hash(const StrViews& stored, uint64_t count);

// Codes one lane against `count` stored values and the new values found so far: a stored or
// earlier new value keeps its code, a value seen for the first time becomes new value k with code
// count + k. Appends the code and valid byte.
void intern_str_extend(DictIndex& index, uint64_t count, const StrViews& stored, DictValues& new_values,
                       BlockVector<uint32_t>& codes, BlockVector<uint8_t>& valid, LaneValue lane);

// Appends the codes as GlobalDict records of at most BLOCK_LANES lanes, each at the width the
// dictionary size needs; the BlockRefs count offsets from `base`.
std::vector<BlockRef> write_dict_code_blocks(std::span<const uint32_t> codes, std::span<const uint8_t> valid,
                                             uint64_t dictionary_size, BlockVector<uint8_t>& buffer, uint64_t base);

// --- Whole-column passes -----------------------------------------------------------------------
//
// Each reads a Str column (a leaf cell, a Constant cell or a Directory of leaves, of any encoding)
// lane by lane through the string-leaf visit, in row order; code blocks follow the rows, not the
// column's leaves, so every block but the last holds BLOCK_LANES rows.

// A column in GlobalDict form: its code blocks and its dictionary's manifest entry.
struct GlobalDictColumn {
  std::vector<BlockRef> blocks;
  DictMetablock dictionary;
};

// Builds the GlobalDict form of a column behind what the buffer holds: the dictionary (values in
// order of first occurrence), then the code blocks. None, with the buffer untouched, when the
// column holds more than `limit` distinct strings. Stretches of rows are coded on up to `workers`
// threads; the bytes do not depend on their number.
std::optional<GlobalDictColumn> encode_str_column_global_dict(const Cell* column, BlockVector<uint8_t>& buffer,
                                                              uint64_t limit = WRITER_DICT_LIMIT, uint64_t workers = 1);

// A stretch of a column's pieces: pieces [first, last), starting at `row` and holding `rows` rows.
struct PieceRun {
  size_t first;
  size_t last;
  uint64_t row;
  uint64_t rows;
};
// Cuts the pieces into at most `parts` stretches of about equal rows, every one but the first
// starting at a multiple of BLOCK_LANES rows (so blocks of BLOCK_LANES rows cut from each stretch
// are those cut from the whole column). No stretch for no pieces.
std::vector<PieceRun> aligned_piece_runs(const BlockPieces& pieces, uint64_t parts);

// The native sink's code pass: codes every row against the dictionary its dictionary pass built
// and writes each full block to the file as it fills. The rows after the last full block stay in
// `block` for the caller's final flush; the first write error stays in `error`, after which no
// lane changes anything.
void leaf_str_visit_sink_dict_codes(const Cell* column, std::optional<EngineError>& error, const DictValues& values,
                                    const DictIndex& index, CodeBlock& block, DictFileTarget& target);

// Codes every row against `count` stored values (intern_str_extend per lane), appending one code
// and one valid byte per row and the strings not met before to `new_values`.
void leaf_str_visit_extend_dict(const StrViews& stored, uint64_t count, DictIndex& index, const Cell* column,
                                DictValues& new_values, BlockVector<uint32_t>& codes, BlockVector<uint8_t>& valid);

// The code width in bytes of a dictionary of `size` values: 1 up to 256, 2 up to 65,536, else 4.
uint32_t dict_code_width(uint64_t size) noexcept;

}  // namespace tarvik
