/*
 * Learns a table of short byte strings from sample text, rewrites strings as one-byte codes with
 * it, and packs or unpacks the result as a single blob. Encoding runs from sampling through
 * training to compressing each string, after which the table, the end offsets and the codes are
 * laid out in that order. Decoding walks the same layout and expands strings only after all
 * lengths and offsets have been checked. Training and compression match text through the same
 * find_symbol, so candidates are scored on the pieces the encoder would emit. Tables from training
 * and from parsing alike come out of build_fsst_table, which numbers the symbols and fills both
 * lookup indexes.
 */
#include "fsst.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

#include "decode.h"
#include "keyhash.h"

namespace tarvik {

namespace {

// Texts of blob rejections; each is shown after "format error: ".
constexpr const char* MSG_BLOB_HEADER = "FSST blob shorter than its header";
constexpr const char* MSG_TABLE_PAST_END = "FSST table length runs past the blob";
constexpr const char* MSG_TABLE_MALFORMED = "FSST symbol table is malformed";
constexpr const char* MSG_TABLE_LENGTH = "FSST table length disagrees with its symbols";
constexpr const char* MSG_ENDS_PAST_END = "FSST end offsets run past the blob";
constexpr const char* MSG_ENDS_DECREASE = "FSST end offsets decrease";
constexpr const char* MSG_CODES_LENGTH = "FSST codes length disagrees with the last end offset";

// Length 8 needs its own case because shifting a 64-bit value by 64 is undefined. Length 3 gives
// 0xFFFFFF.
inline uint64_t low_bytes_mask(uint32_t length) noexcept {
  return length >= 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * length)) - 1;
}

// The product wraps at 32 bits and the shift keeps its top 9 bits, so the slot is 0 to 511. This
// must stay in step with PREFIX_SLOTS, which is 512.
inline size_t prefix_slot_of(uint16_t key) noexcept { return (uint32_t{key} * 0x9E3779B1u) >> 23; }

// Copies the integer in host byte order, so the blob's little-endian layout relies on a
// little-endian host.
void put_u32(BlockVector<uint8_t>& out, uint32_t value) {
  uint8_t bytes[4];
  std::memcpy(bytes, &value, sizeof bytes);
  out.insert(out.end(), bytes, bytes + sizeof bytes);
}

// A symbol lookup on a rest of at least one byte whose first (up to) 8 bytes are `word`.
inline std::optional<FsstMatch> find_symbol(const FsstTable& table, uint64_t word, size_t rest) noexcept {
  // A table of one-byte symbols alone, such as the one training starts from, skips the probe
  // altogether.
  if (rest >= 2 && table.has_prefix_symbols()) {
    for (const uint8_t code : table.prefix_codes(static_cast<uint16_t>(word))) {
      const uint32_t length = table.length(code);
      // The length test keeps a symbol that ends in zero bytes from matching padding beyond the
      // text: with only "ab" left, a symbol of "ab" plus a zero byte has length 3 and is refused.
      // Codes come longest first, so the first hit is the longest match.
      if (length <= rest && (word & low_bytes_mask(length)) == table.word(code)) {
        return FsstMatch{code, static_cast<uint8_t>(length)};
      }
    }
  }
  if (const std::optional<uint8_t> code = table.single_byte_code(static_cast<uint8_t>(word))) {
    return FsstMatch{*code, 1};
  }
  return std::nullopt;
}

// --- Training --------------------------------------------------------------------------------

// The gain of every candidate symbol seen in one pass: open addressing over (word, length), a
// length of 0 marking an empty slot; grown at half load so probes stay short.
class GainTable {
 public:
  struct Entry {
    uint64_t word = 0;
    uint64_t gain = 0;
    uint8_t length = 0;
  };

  // The slot count must be a power of two, because find wraps with size - 1 as a mask; doubling in
  // grow keeps it so.
  GainTable() : slots_(1024) {}

  void add(uint64_t word, uint8_t length, uint64_t gain) {
    Entry& entry = find(word, length);
    if (entry.length == 0) {
      // A new key enters with gain 0, so the addition that follows serves new and known keys
      // alike.
      entry = Entry{word, 0, length};
      // With 1024 slots the 513th distinct key triggers growth. Growing replaces the storage and
      // leaves `entry` dangling, which is why the key is looked up again and the method returns
      // here.
      if (++used_ * 2 > slots_.size()) {
        grow();
        find(word, length).gain += gain;
        return;
      }
    }
    entry.gain += gain;
  }
  const BlockVector<Entry>& slots() const noexcept { return slots_; }
  size_t size() const noexcept { return used_; }

 private:
  // Returns the key's entry or the empty slot where it belongs. The probe ends because at least
  // one slot is always empty, and the reference holds only until the next grow.
  Entry& find(uint64_t word, uint8_t length) {
    const size_t mask = slots_.size() - 1;
    size_t slot = key_hash_finish(key_hash_step(word, length)) & mask;
    // The word alone does not identify a symbol: "a" and "a" followed by a zero byte share a word
    // and differ only in length.
    while (slots_[slot].length != 0 && (slots_[slot].word != word || slots_[slot].length != length)) {
      slot = (slot + 1) & mask;
    }
    return slots_[slot];
  }
  void grow() {
    BlockVector<Entry> old(slots_.size() * 2);
    // The swap has to come before the loop, since find probes slots_ and must place the old
    // entries in the new, larger array.
    old.swap(slots_);
    for (const Entry& entry : old) {
      if (entry.length != 0) find(entry.word, entry.length) = entry;
    }
  }

  BlockVector<Entry> slots_;
  size_t used_ = 0;
};

// Byte-wise order of two symbols, a proper prefix first: the zero padding of the shorter word
// compares equal to the longer one's bytes only when those are zero, and the length settles that.
bool symbol_bytes_less(const FsstSymbol& a, const FsstSymbol& b) noexcept {
  // Reversing the bytes makes the first text byte the most significant, so integer order becomes
  // text order. Unreversed, "ab" (0x6261) would sort after "b" (0x62).
  const uint64_t a_big = __builtin_bswap64(a.word);
  const uint64_t b_big = __builtin_bswap64(b.word);
  if (a_big != b_big) return a_big < b_big;
  return a.length < b.length;
}

FsstTable table_of_byte_frequencies(std::span<const std::string_view> sample) {
  std::array<uint64_t, 256> counts{};
  for (const std::string_view text : sample) {
    for (const char byte : text) ++counts[static_cast<uint8_t>(byte)];
  }
  BlockVector<FsstSymbol> symbols;
  for (uint32_t byte = 0; byte < 256; ++byte) {
    if (counts[byte] != 0) symbols.push_back(FsstSymbol{byte, 1});
  }
  // The stable sort leaves equally frequent bytes in ascending order, which keeps the result
  // repeatable. If all 256 byte values occur, the last in this order gets no symbol, as a table
  // holds 255.
  std::stable_sort(symbols.begin(), symbols.end(), [&](const FsstSymbol& a, const FsstSymbol& b) {
    return counts[a.word] > counts[b.word];
  });
  return build_fsst_table(symbols);
}

// One pass: parses every sample string with the current table and scores each piece and each
// pair of neighbouring pieces that fits in 8 bytes by the bytes it would cover.
FsstTable training_pass(const FsstTable& table, std::span<const std::string_view> sample) {
  GainTable gains;
  for (const std::string_view text : sample) {
    const auto* data = reinterpret_cast<const uint8_t*>(text.data());
    const size_t size = text.size();
    // Reset for each string, so no pair joins the end of one string to the start of the next.
    size_t previous_start = 0;
    bool has_previous = false;
    for (size_t pos = 0; pos < size;) {
      const size_t rest = size - pos;
      const uint64_t word = load_prefix_word(data + pos, rest);
      const std::optional<FsstMatch> match = find_symbol(table, word, rest);
      // A byte without a symbol still counts as a one-byte piece, which lets it earn a place in
      // the next table.
      const uint32_t length = match ? match->length : 1;
      // Adding the length at each occurrence makes the gain occurrences times length: a 2-byte
      // piece seen 10 times scores 20.
      gains.add(word & low_bytes_mask(length), static_cast<uint8_t>(length), length);
      if (has_previous) {
        // Spans from the start of the previous piece to the end of this one: pieces at 4 (2 bytes)
        // and 6 (1 byte) give 6 + 1 - 4 = 3.
        const size_t joined = pos + length - previous_start;
        if (joined <= FSST_MAX_SYMBOL_BYTES) {
          const uint64_t joined_word = load_prefix_word(data + previous_start, joined);
          gains.add(joined_word, static_cast<uint8_t>(joined), joined);
        }
      }
      previous_start = pos;
      has_previous = true;
      pos += length;
    }
  }
  struct Scored {
    FsstSymbol symbol;
    uint64_t gain;
  };
  BlockVector<Scored> scored;
  scored.reserve(gains.size());
  for (const GainTable::Entry& entry : gains.slots()) {
    if (entry.length != 0) scored.push_back(Scored{FsstSymbol{entry.word, entry.length}, entry.gain});
  }
  // Entries are distinct in word and length, so this order has no ties. partial_sort is not
  // stable, and repeatable tables depend on that.
  const auto better = [](const Scored& a, const Scored& b) {
    if (a.gain != b.gain) return a.gain > b.gain;
    return symbol_bytes_less(a.symbol, b.symbol);
  };
  const size_t keep = std::min(scored.size(), FSST_MAX_SYMBOLS);
  // Codes follow this ranking, so code 0 goes to the symbol of highest gain.
  std::partial_sort(scored.begin(), scored.begin() + static_cast<ptrdiff_t>(keep), scored.end(), better);
  BlockVector<FsstSymbol> symbols;
  symbols.reserve(keep);
  for (size_t index = 0; index < keep; ++index) symbols.push_back(scored[index].symbol);
  return build_fsst_table(symbols);
}

}  // namespace

// --- The table ---------------------------------------------------------------------------------

FsstSymbol make_fsst_symbol(std::string_view text) {
  TARVIK_ASSERT(!text.empty() && text.size() <= FSST_MAX_SYMBOL_BYTES);
  return FsstSymbol{load_prefix_word(reinterpret_cast<const uint8_t*>(text.data()), text.size()),
                    static_cast<uint8_t>(text.size())};
}

// Probes linearly from the key's home slot, and an empty slot means the key is absent. At most 255
// of the 512 slots are filled, so the loop ends. The span points into the table's own storage.
std::span<const uint8_t> FsstTable::prefix_codes(uint16_t key) const noexcept {
  for (size_t slot = prefix_slot_of(key);; slot = (slot + 1) % PREFIX_SLOTS) {
    const PrefixSlot& entry = prefix_slots_[slot];
    if (entry.size == 0) return {};
    if (entry.key == key) return {prefix_codes_.data() + entry.start, entry.size};
  }
}

FsstTable build_fsst_table(std::span<const FsstSymbol> symbols) {
  FsstTable table;
  // Symbols past the 255th are dropped, which keeps code 255 free for the escape.
  table.count_ = static_cast<uint32_t>(std::min(symbols.size(), FSST_MAX_SYMBOLS));
  // Code 0 is valid, so absence needs -1; the wider signed type holds that beside codes 0 to 254.
  table.single_.fill(-1);
  struct Keyed {
    uint16_t key;
    uint8_t length;
    uint8_t code;
  };
  BlockVector<Keyed> keyed;
  for (uint32_t code = 0; code < table.count_; ++code) {
    const FsstSymbol symbol = symbols[code];
    TARVIK_ASSERT(symbol.length >= 1 && symbol.length <= FSST_MAX_SYMBOL_BYTES);
    // find_symbol compares the masked text with the whole stored word, so stray bytes beyond the
    // length would stop the symbol from ever matching.
    table.words_[code] = symbol.word & low_bytes_mask(symbol.length);
    table.lengths_[code] = symbol.length;
    if (symbol.length == 1) {
      table.single_[symbol.word & 0xff] = static_cast<int16_t>(code);  // a later one replaces
    } else {
      keyed.push_back(Keyed{static_cast<uint16_t>(symbol.word), symbol.length, static_cast<uint8_t>(code)});
    }
  }
  // Groups by key; within a key longest first, equal lengths in code order.
  std::sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    if (a.key != b.key) return a.key < b.key;
    if (a.length != b.length) return a.length > b.length;
    return a.code < b.code;
  });
  table.prefix_codes_.reserve(keyed.size());
  // Each run of equal keys becomes one slot. Keys A, A, B yield A with start 0 and size 2, then B
  // with start 2 and size 1.
  for (size_t start = 0; start < keyed.size();) {
    size_t end = start;
    while (end < keyed.size() && keyed[end].key == keyed[start].key) table.prefix_codes_.push_back(keyed[end++].code);
    // Collisions must step exactly as prefix_codes does, or a stored key would not be found.
    size_t slot = prefix_slot_of(keyed[start].key);
    while (table.prefix_slots_[slot].size != 0) slot = (slot + 1) % FsstTable::PREFIX_SLOTS;
    table.prefix_slots_[slot] = {keyed[start].key, static_cast<uint16_t>(start), static_cast<uint16_t>(end - start)};
    start = end;
  }
  return table;
}

std::optional<FsstMatch> find_fsst_symbol(const FsstTable& table, std::span<const uint8_t> rest) {
  TARVIK_ASSERT(!rest.empty());
  return find_symbol(table, load_prefix_word(rest.data(), rest.size()), rest.size());
}

// --- One string ----------------------------------------------------------------------------------

void compress_fsst_string(const FsstTable& table, std::string_view text, BlockVector<uint8_t>& out) {
  const auto* data = reinterpret_cast<const uint8_t*>(text.data());
  const size_t size = text.size();
  for (size_t pos = 0; pos < size;) {
    const size_t rest = size - pos;
    const uint64_t word = load_prefix_word(data + pos, rest);
    if (const std::optional<FsstMatch> match = find_symbol(table, word, rest)) {
      out.push_back(match->code);
      pos += match->length;
    } else {
      // An escaped byte costs two output bytes, so a stream is at most twice as long as its text.
      out.push_back(FSST_ESCAPE);
      out.push_back(data[pos]);
      ++pos;
    }
  }
}

void decompress_fsst(const FsstTable& table, std::span<const uint8_t> codes, BlockVector<uint8_t>& out) {
  // Symbols are written as whole 8-byte words and the position then advances by their length, so
  // the output keeps at least 8 bytes of room beyond the position; the slack is cut at the end.
  const size_t growth = std::max<size_t>(64, (codes.size() + 3) / 4);
  // Writing starts behind whatever `out` already holds, which lets decode_fsst_blob expand many
  // strings into one area.
  size_t pos = out.size();
  const auto make_room = [&] {
    // One resize is enough, since growth is at least 64 and only 8 bytes are needed.
    if (out.size() - pos < 8) out.resize(out.size() + growth);
  };
  const uint32_t count = table.count();
  for (size_t index = 0; index < codes.size();) {
    const uint8_t code = codes[index];
    if (code == FSST_ESCAPE) {
      if (index + 1 == codes.size()) break;
      make_room();
      out[pos++] = codes[index + 1];
      index += 2;
    } else if (code >= count) {
      break;
    } else {
      make_room();
      const uint64_t word = table.word(code);
      // Copies all 8 bytes whatever the symbol's length; the next write covers the padding, or the
      // final resize cuts it.
      std::memcpy(out.data() + pos, &word, sizeof word);
      pos += table.length(code);
      ++index;
    }
  }
  out.resize(pos);
}

// --- Serialized table --------------------------------------------------------------------------

BlockVector<uint8_t> serialize_fsst_table(const FsstTable& table) {
  BlockVector<uint8_t> out;
  // An upper bound that takes each symbol at its full 8 bytes plus a length byte; 255 symbols need
  // at most 2296 bytes.
  out.reserve(1 + (1 + FSST_MAX_SYMBOL_BYTES) * table.count());
  out.push_back(static_cast<uint8_t>(table.count()));
  for (uint32_t code = 0; code < table.count(); ++code) {
    const std::string_view symbol = table.symbol(code);
    out.push_back(static_cast<uint8_t>(symbol.size()));
    out.insert(out.end(), symbol.begin(), symbol.end());
  }
  return out;
}

std::optional<FsstTable> parse_fsst_table(std::span<const uint8_t> bytes, size_t* consumed) {
  if (bytes.empty()) return std::nullopt;
  const size_t count = bytes[0];
  BlockVector<FsstSymbol> symbols;
  symbols.reserve(count);
  size_t pos = 1;
  for (size_t index = 0; index < count; ++index) {
    if (pos >= bytes.size()) return std::nullopt;
    const size_t length = bytes[pos++];
    // pos is at most bytes.size() here, so the subtraction cannot wrap. Refusing bad lengths now
    // also keeps the assertion in build_fsst_table from firing on file data.
    if (length < 1 || length > FSST_MAX_SYMBOL_BYTES || length > bytes.size() - pos) return std::nullopt;
    symbols.push_back(FsstSymbol{load_prefix_word(bytes.data() + pos, length), static_cast<uint8_t>(length)});
    pos += length;
  }
  // Written only on success; a failed parse leaves the caller's value untouched.
  if (consumed != nullptr) *consumed = pos;
  return build_fsst_table(symbols);
}

// --- Training and encoding ------------------------------------------------------------------------

BlockVector<std::string_view> sample_fsst_strings(std::span<const std::string_view> strings) {
  const size_t n = strings.size();
  // Without the floor of 1, a list shorter than 8192 would step by 0 and repeat its first string.
  // For 20000 strings the step is 2 and sampling stops after position 16382.
  const size_t step = std::max<size_t>(n / FSST_SAMPLE_MAX, 1);
  BlockVector<std::string_view> sample;
  sample.reserve(std::min(n, FSST_SAMPLE_MAX));
  for (size_t pos = 0; pos < n && sample.size() < FSST_SAMPLE_MAX; pos += step) sample.push_back(strings[pos]);
  return sample;
}

FsstTable train_fsst_table(std::span<const std::string_view> sample) {
  FsstTable table = table_of_byte_frequencies(sample);
  // Joining two pieces at most doubles the length, so symbols can grow from 1 to 2, 4 and 8 bytes
  // in three passes; a further pass scores the text as parsed with the long ones.
  for (int pass = 0; pass < FSST_TRAINING_PASSES; ++pass) table = training_pass(table, sample);
  return table;
}

std::optional<FsstEncoded> encode_fsst_strings(std::span<const std::string_view> strings) {
  constexpr uint64_t END_LIMIT = std::numeric_limits<uint32_t>::max();
  if (strings.size() > END_LIMIT) return std::nullopt;
  const BlockVector<std::string_view> sample = sample_fsst_strings(strings);
  FsstEncoded encoded{train_fsst_table(sample), {}, {}};
  encoded.ends.reserve(strings.size());
  for (const std::string_view text : strings) {
    compress_fsst_string(encoded.table, text, encoded.codes);
    // Checked before the cast below, so a stored end is never truncated. An empty string adds no
    // codes and repeats the previous end.
    if (encoded.codes.size() > END_LIMIT) return std::nullopt;
    encoded.ends.push_back(static_cast<uint32_t>(encoded.codes.size()));
  }
  return encoded;
}

std::optional<BlockVector<uint8_t>> compress_fsst_strings(std::span<const std::string_view> strings) {
  std::optional<FsstEncoded> encoded = encode_fsst_strings(strings);
  if (!encoded) return std::nullopt;
  const BlockVector<uint8_t> table = serialize_fsst_table(encoded->table);
  BlockVector<uint8_t> blob;
  // Reserves the exact blob size: a 10-byte table, 2 strings and 5 code bytes take 8 + 10 + 8 + 5
  // = 31.
  blob.reserve(FSST_BLOB_HEADER_BYTES + table.size() + 4 * encoded->ends.size() + encoded->codes.size());
  put_u32(blob, static_cast<uint32_t>(strings.size()));
  put_u32(blob, static_cast<uint32_t>(table.size()));
  blob.insert(blob.end(), table.begin(), table.end());
  for (const uint32_t end : encoded->ends) put_u32(blob, end);
  blob.insert(blob.end(), encoded->codes.begin(), encoded->codes.end());
  return blob;
}

// --- Loading a blob --------------------------------------------------------------------------------

std::string_view FsstStrings::string(size_t index) const {
  TARVIK_ASSERT(index < ends.size());
  const uint64_t start = index == 0 ? 0 : ends[index - 1];
  // The view borrows from `bytes`, so it lasts only while that storage stays in place.
  return {reinterpret_cast<const char*>(bytes.data()) + start, static_cast<size_t>(ends[index] - start)};
}

Result<FsstStrings> decode_fsst_blob(std::span<const uint8_t> blob) {
  if (blob.size() < FSST_BLOB_HEADER_BYTES) return EngineError::format(MSG_BLOB_HEADER);
  // Widened to 64 bits so that 4 * count below cannot overflow.
  const uint64_t count = load_field<uint32_t>(blob.data());
  const uint64_t table_bytes = load_field<uint32_t>(blob.data() + 4);
  const uint64_t after_header = blob.size() - FSST_BLOB_HEADER_BYTES;
  // The checks build on each other: this one keeps the subspan below in bounds and the later
  // after_header - table_bytes from wrapping.
  if (table_bytes > after_header) return EngineError::format(MSG_TABLE_PAST_END);
  size_t consumed = 0;
  const std::optional<FsstTable> table =
      parse_fsst_table(blob.subspan(FSST_BLOB_HEADER_BYTES, static_cast<size_t>(table_bytes)), &consumed);
  if (!table) return EngineError::format(MSG_TABLE_MALFORMED);
  // The parser ignores trailing bytes, so a declared length longer than the table it holds is
  // caught only here.
  if (consumed != table_bytes) return EngineError::format(MSG_TABLE_LENGTH);
  if (4 * count > after_header - table_bytes) return EngineError::format(MSG_ENDS_PAST_END);
  const uint8_t* ends = blob.data() + FSST_BLOB_HEADER_BYTES + table_bytes;
  const std::span<const uint8_t> codes = blob.subspan(static_cast<size_t>(FSST_BLOB_HEADER_BYTES + table_bytes + 4 * count));

  // Every end is checked before any string is sliced by it.
  uint64_t previous = 0;
  for (uint64_t index = 0; index < count; ++index) {
    const uint64_t end = load_field<uint32_t>(ends + 4 * index);
    if (end < previous) return EngineError::format(MSG_ENDS_DECREASE);
    previous = end;
  }
  // With the ends in ascending order, a last end equal to the code size puts all of them in range.
  // Ends 3, 3, 7 need exactly 7 code bytes and make the second string empty. A blob of no strings
  // must carry no codes.
  if (previous != codes.size()) return EngineError::format(MSG_CODES_LENGTH);

  FsstStrings strings;
  strings.ends.reserve(static_cast<size_t>(count));
  uint64_t start = 0;
  for (uint64_t index = 0; index < count; ++index) {
    const uint64_t end = load_field<uint32_t>(ends + 4 * index);
    decompress_fsst(*table, codes.subspan(static_cast<size_t>(start), static_cast<size_t>(end - start)), strings.bytes);
    // decompress_fsst trims its slack before returning, so the size is this string's exact end.
    // Ends are 64-bit here because a one-byte code can expand to 8 bytes.
    strings.ends.push_back(strings.bytes.size());
    start = end;
  }
  return strings;
}

}  // namespace tarvik
