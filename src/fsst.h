// FSST string compression: a static table of at most 255 symbols of 1 to 8 bytes, trained on a
// sample of the strings, turns every string into one-byte codes (255 escapes one literal byte).
// The native writers store a global dictionary's values as an FSST blob when it is shorter than
// the plain records; the dictionary loader validates a blob and expands it again.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "blockpool.h"
#include "error.h"

namespace tarvik {

// The escape code: the next byte of the stream is a literal. Never a symbol code.
inline constexpr uint8_t FSST_ESCAPE = 255;
inline constexpr size_t FSST_MAX_SYMBOLS = 255;
inline constexpr size_t FSST_MAX_SYMBOL_BYTES = 8;
// Training reads at most this many strings, whatever the number to compress.
inline constexpr size_t FSST_SAMPLE_MAX = 8192;
inline constexpr int FSST_TRAINING_PASSES = 4;
// Bytes of a blob before its serialized table: the string count and the table length.
inline constexpr size_t FSST_BLOB_HEADER_BYTES = 8;

// One symbol: its bytes from the lowest byte of the word up, zero-padded, and its length (1 to 8).
struct FsstSymbol {
  uint64_t word;
  uint8_t length;
};
// The symbol of 1 to 8 bytes of text; any other length stops.
FsstSymbol make_fsst_symbol(std::string_view text);

// Symbols numbered by code 0 .. count - 1, with the two lookup indexes of the encoder. Immutable
// once built.
class FsstTable {
 public:
  uint32_t count() const noexcept { return count_; }
  // The symbol's bytes from the lowest byte up, zero-padded to 8 bytes.
  uint64_t word(uint32_t code) const noexcept { return words_[code]; }
  uint8_t length(uint32_t code) const noexcept { return lengths_[code]; }
  std::string_view symbol(uint32_t code) const noexcept {
    return {reinterpret_cast<const char*>(&words_[code]), lengths_[code]};
  }
  // The code of the one-byte symbol of `byte` (the highest such code), if there is one.
  std::optional<uint8_t> single_byte_code(uint8_t byte) const noexcept {
    if (single_[byte] < 0) return std::nullopt;
    return static_cast<uint8_t>(single_[byte]);
  }
  // The codes of the symbols of 2 or more bytes that begin with the two bytes of `key` (first byte
  // low), longest first, equal lengths in ascending code order.
  std::span<const uint8_t> prefix_codes(uint16_t key) const noexcept;
  bool has_prefix_symbols() const noexcept { return !prefix_codes_.empty(); }

  friend FsstTable build_fsst_table(std::span<const FsstSymbol> symbols);

 private:
  struct PrefixSlot {
    uint16_t key = 0;
    uint16_t start = 0;
    uint16_t size = 0;  // 0: an empty slot
  };
  static constexpr size_t PREFIX_SLOTS = 512;  // more than twice the most keys, so probes stay short

  uint32_t count_ = 0;
  std::array<uint64_t, FSST_MAX_SYMBOLS> words_{};
  std::array<uint8_t, FSST_MAX_SYMBOLS> lengths_{};
  std::array<int16_t, 256> single_{};
  BlockVector<uint8_t> prefix_codes_;  // grouped by key
  std::array<PrefixSlot, PREFIX_SLOTS> prefix_slots_{};
};

// The first 255 symbols in code order. A symbol length outside 1 to 8 stops.
FsstTable build_fsst_table(std::span<const FsstSymbol> symbols);

struct FsstMatch {
  uint8_t code;
  uint8_t length;
};
// The symbol to emit at the start of `rest` (at least one byte): the longest listed symbol of its
// first two bytes that fits and matches, else the one-byte symbol of its first byte, else none.
std::optional<FsstMatch> find_fsst_symbol(const FsstTable& table, std::span<const uint8_t> rest);

// Appends the code stream of one string: a code per symbol matched, 255 and the byte otherwise.
void compress_fsst_string(const FsstTable& table, std::string_view text, BlockVector<uint8_t>& out);
// Appends the string a code stream stands for. Never fails: a trailing escape is dropped and a
// code that names no symbol ends the string there.
void decompress_fsst(const FsstTable& table, std::span<const uint8_t> codes, BlockVector<uint8_t>& out);

// The symbol count byte, then per symbol its length byte and its bytes.
BlockVector<uint8_t> serialize_fsst_table(const FsstTable& table);
// The table at the start of `bytes`, or none when they are malformed (empty, a length byte outside
// 1 to 8, a symbol past the end). Trailing bytes are ignored; `consumed`, when given, receives the
// number of bytes the table takes.
std::optional<FsstTable> parse_fsst_table(std::span<const uint8_t> bytes, size_t* consumed = nullptr);

// The strings training reads: positions 0, d, 2d, ... below n with d = max(n / 8192, 1), at most
// 8192 of them.
BlockVector<std::string_view> sample_fsst_strings(std::span<const std::string_view> strings);
// Byte frequencies give the starting one-byte symbols; four passes of greedy parsing then keep the
// 255 pieces and piece pairs of highest gain. The same sample always yields the same table.
FsstTable train_fsst_table(std::span<const std::string_view> sample);

// A trained table, the code streams of all strings back to back, and each string's end offset in
// them.
struct FsstEncoded {
  FsstTable table;
  BlockVector<uint8_t> codes;
  BlockVector<uint32_t> ends;
};
// Samples, trains and encodes. None when the strings number 2^32 or more or their codes would
// reach 4 GiB: the 32-bit ends of the stored form cannot describe them.
std::optional<FsstEncoded> encode_fsst_strings(std::span<const std::string_view> strings);

// The stored blob of n strings, all integers little-endian: n (u32), the table length T (u32),
// the serialized table, n end offsets (u32), the codes; exactly 8 + T + 4n + C bytes. None when
// encode_fsst_strings answers none (the caller keeps the plain records).
std::optional<BlockVector<uint8_t>> compress_fsst_strings(std::span<const std::string_view> strings);

// The strings of a blob, expanded into one byte area: string i is bytes [end(i - 1), end(i)).
struct FsstStrings {
  BlockVector<uint8_t> bytes;
  BlockVector<uint64_t> ends;

  size_t size() const noexcept { return ends.size(); }
  std::string_view string(size_t index) const;
};
// Validates a blob read from a file before any slicing: the header, the table length against the
// blob and against the table it holds, the end offsets' room, their order, and the last end
// against the codes that follow. Anything else is the Format error "format error: FSST ...".
Result<FsstStrings> decode_fsst_blob(std::span<const uint8_t> blob);

}  // namespace tarvik
