// Packed sort codes: the key columns of a sort turned into one unsigned 64-bit word per row whose
// ascending order is the rows' sort order (nulls first under an ascending key, last under a
// descending one), and the stable radix sort that orders rows by those words. The in-memory table
// sort asks for codes first and falls back to its comparators when they are declined; rank uses
// the same two steps for an Int column.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "alloc.h"
#include "blockpool.h"
#include "error.h"
#include "exec/parallel.h"
#include "pipeline/query_ctx.h"
#include "pool.h"
#include "uninit_alloc.h"

namespace tarvik {

// A large-array allocator whose containers leave trivial values uninitialised when they grow, so
// that a large buffer's huge pages are first touched by the pool tasks that fill it rather than
// cleared on the calling thread, and random reads of it miss the TLB rarely. For buffers every
// entry of which is written before it is read.
template <class T>
using FillLaterAllocator = LeftUninitialized<LargeAllocator, T>;

template <class T>
using FillLaterVector = std::vector<T, FillLaterAllocator<T>>;

// One key of a sort, most significant first. The column is borrowed from the table being sorted.
struct SortCodeKey {
  const Cell* column = nullptr;
  bool descending = false;
};

// The order-preserving 64-bit value of every row of one key, before the dense byte numbering.
// With validity, the value of every null row is 0.
struct KeyCodes {
  FillLaterVector<uint64_t> codes;
  std::optional<FillLaterVector<uint8_t>> validity;  // one byte per row: 1 valid, 0 null
  // Set for a text key whose codes are window codes (text_window_code) rather than its rows'
  // string words: the values cannot be read back from them.
  bool text_window = false;
};

// The dense numbering of the byte values that occur at one byte position of one key.
struct ByteRank {
  uint32_t byte = 0;                 // 0 is the least significant byte
  std::array<uint8_t, 256> rank{};   // by byte value; only values that occur are read
  std::array<uint8_t, 256> value{};  // by rank: the byte value it numbers
  uint32_t width = 0;                // bit length of (distinct values - 1)
};

// The field of one key: its varying byte positions from byte 7 down, plus a null flag bit.
struct KeyCodePlan {
  BlockVector<ByteRank> ranks;
  uint32_t bits = 0;
  bool has_validity = false;
};

// Where one key's field sits in the codes, enough to read the key's own code back from a row's
// code: the plan, the field's lowest bit, the code of row 0 (which holds every byte that does not
// vary) and the direction.
struct KeyField {
  KeyCodePlan plan;
  uint32_t shift = 0;
  uint64_t first = 0;
  bool descending = false;
  // The field's low 8 * plain_bytes bits are the key code's lowest varying bytes as they stand
  // (the code shifted down by plain_shift): consecutive positions at each of which every byte
  // value occurs, so that their ranks are the values themselves. Only the positions above them
  // go through their ranks.
  uint32_t plain_bytes = 0;
  uint32_t plain_shift = 0;
  // The key's codes are window codes: read_key_fields gives them back, not the key's values.
  bool text_window = false;
};

// One code per row in its low `bits` bits (1 to 64), the first key's field most significant.
struct SortCodes {
  FillLaterVector<uint64_t> codes;
  uint32_t bits = 0;
  BlockVector<KeyField> fields;  // one per key, in key order
};

// The key's codes (as encode_key_codes gave them) of the rows whose sort codes are `codes`, into
// `key_codes`, and their validity (1 valid, 0 null) into `valid`; both hold codes.size() entries.
// A null row's key code is unspecified. Answers whether some row is null.
bool read_key_fields(const KeyField& field, std::span<const uint64_t> codes, std::span<uint64_t> key_codes,
                     std::span<uint8_t> valid) noexcept;

// Row indices in ascending code order (equal codes in ascending row order) and the number of
// distinct codes among them; when asked for, the codes themselves in that order.
struct CodeOrder {
  FillLaterVector<uint64_t> rows;
  uint64_t distinct = 0;
  FillLaterVector<uint64_t> codes;
};

// build_sort_codes declines from this many rows on: the radix sort carries row numbers in 32 bits.
inline constexpr uint64_t SORT_CODES_MAX_ROWS = uint64_t{1} << 32;

// The codes of the keys over `rows` rows, or none when they cannot be built: no key, no row, at
// least SORT_CODES_MAX_ROWS rows, a key that encode_key_codes declines, fields wider than 64 bits
// together, or no bit at all (every key constant and without nulls). Never an error.
std::optional<SortCodes> build_sort_codes(std::span<const SortCodeKey> keys, uint64_t rows);

// The per-row values of one key, or none for a Table key and for a Str key that neither holds
// string words only (short strings in Constant, Sym8 or Sym8For leaves) nor takes window codes.
// A column shorter than `rows` stops.
std::optional<KeyCodes> encode_key_codes(const SortCodeKey& key, uint64_t rows);

// Bytes a text key's window holds: the most any present string may have past the prefix that
// every present string shares.
inline constexpr uint64_t TEXT_WINDOW_BYTES = 7;

// The window code of the bytes of a string past the shared prefix (at most TEXT_WINDOW_BYTES):
// those bytes big-endian from the top byte down, zero past their end, and their count in the low
// byte. Strings that share a prefix compare as the window codes of what follows it.
constexpr uint64_t text_window_code(std::string_view rest) noexcept {
  uint64_t code = 0;
  for (size_t index = 0; index < rest.size(); ++index) {
    code |= static_cast<uint64_t>(static_cast<uint8_t>(rest[index])) << (8 * (7 - index));
  }
  return code | rest.size();
}

// The rows ordered by the low ceil(bits / 8) bytes of their codes, by a stable least significant
// byte first radix sort, with the sorted codes when `keep_codes` is set. Cancelled when the
// context's cancel flag is set before a byte pass.
KernelResult<CodeOrder> radix_sort_codes(std::span<const uint64_t> codes, uint32_t bits, const QueryContext& ctx,
                                         bool keep_codes = false);

// The codes themselves sorted ascending in place, by the same radix sort without row numbers: for
// callers that read every value back from its code and need no row order. Cancelled as above
// (the codes are then in no particular order).
KernelResult<void> radix_sort_codes_in_place(FillLaterVector<uint64_t>& codes, uint32_t bits, const QueryContext& ctx);

// Runs f(slice, start, end) over min(workers, n) contiguous slices of [0, n) that together cover
// it, on the pool when there are two or more. The sort's steps over rows and blocks divide their
// work this way.
template <class F>
void for_each_slice(uint64_t n, uint64_t workers, const F& f) {
  const BlockVector<uint64_t> sizes = split_evenly(n, std::max<uint64_t>(workers, 1));
  BlockVector<uint64_t> starts(sizes.size() + 1, 0);
  for (size_t slice = 0; slice < sizes.size(); ++slice) starts[slice + 1] = starts[slice] + sizes[slice];
  const auto task = [&](uint64_t slice) { f(slice, starts[slice], starts[slice + 1]); };
  if (sizes.size() >= 2) {
    run_pool_tasks(sizes.size(), task);
  } else if (sizes.size() == 1) {
    task(0);
  }
}

// --- Delta-coded integer blocks ------------------------------------------------------------------

// What the encoder hands the Delta unpacking: the running value (the block's first value on entry,
// its last lane's value on return), the block's minimum step and where the next code goes.
struct DeltaCodeState {
  int64_t running = 0;
  int64_t min_step = 0;
  uint64_t* codes = nullptr;
};

// Writes the codes of lanes 1 to count of a Delta block from its packed steps, unpacked in
// batches of 32 and never materialised as values. A width above 64 stops.
void unpack_delta_into_sort_codes(std::span<const uint8_t> packed, uint32_t width, uint64_t count,
                                  DeltaCodeState& state);

// The code of an integer-laned value: its sign bit flipped, so unsigned order is signed order.
constexpr uint64_t int_sort_code(int64_t value) noexcept {
  return static_cast<uint64_t>(value) ^ 0x8000000000000000ULL;
}

// The code of a float's bits: negative values complemented, the others with the sign bit set, so
// unsigned order is the IEEE total order (-NaN, -inf, ..., -0.0, +0.0, ..., +inf, +NaN).
constexpr uint64_t float_sort_code(uint64_t bits) noexcept {
  return static_cast<int64_t>(bits) < 0 ? ~bits : bits | 0x8000000000000000ULL;
}

// The inverses of the two codes above.
constexpr int64_t int_from_sort_code(uint64_t code) noexcept {
  return static_cast<int64_t>(code ^ 0x8000000000000000ULL);
}
constexpr uint64_t float_bits_from_sort_code(uint64_t code) noexcept {
  return static_cast<int64_t>(code) < 0 ? code & 0x7FFFFFFFFFFFFFFFULL : ~code;
}

}  // namespace tarvik
