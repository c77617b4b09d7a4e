#include "io/parquet_predicates.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <string>

#include "bitpack.h"
#include "cmp.h"
#include "io/parquet_thrift.h"
#include "io/parquet_values.h"

namespace tarvik {

namespace {

EngineError format_error(std::string_view message) { return EngineError::format(std::string(message)); }

bool is_dictionary_coded(int32_t encoding) {
  return encoding == ENCODING_PLAIN_DICTIONARY || encoding == ENCODING_RLE_DICTIONARY;
}

constexpr uint8_t LAST_CMP_CODE = static_cast<uint8_t>(CmpOp::Ge);

// Narrows the truth table by one comparison of every entry still true with the literal. The
// functors are the IEEE ones: with NaN on either side only Ne holds.
template <class T>
void narrow_table(BlockVector<uint8_t>& table, const BlockVector<T>& entries, CmpOp op, T literal) {
  with_cmp(op, [&](auto cmp) {
    for (size_t entry = 0; entry < entries.size(); ++entry) {
      if (table[entry] != 0) table[entry] = cmp(entries[entry], literal) ? 1 : 0;
    }
  });
}

// A byte of a mapped run that no table entry holds (entries are 0 or 1): the padded tables give it
// for indices past the real table, so that one test after a run finds them.
constexpr uint8_t OUT_OF_RANGE = 0x80;

// The table padded to every index of at most 8 bits, and for widths up to 4 to every pair of
// indices (the low index's byte first), built once per page: a run then maps two values with one
// lookup and one two-byte store.
struct NarrowRunTables {
  NarrowRunTables(std::span<const uint8_t> table, uint32_t width) {
    single.fill(OUT_OF_RANGE);
    std::copy_n(table.begin(), std::min<size_t>(table.size(), single.size()), single.begin());
    if (width >= 1 && width <= 4) {
      const uint32_t span = 1u << width;
      for (uint32_t high = 0; high < span; ++high) {
        for (uint32_t low = 0; low < span; ++low) {
          pairs[(high << width) | low] = static_cast<uint16_t>(single[low] | (single[high] << 8));
        }
      }
    }
  }
  std::array<uint8_t, 256> single;
  std::array<uint16_t, 256> pairs;
};

// The first n values of a bit-packed run at Width (1 to 8) through the tables, into `into`. False
// when a value is past the real table.
template <uint32_t Width>
bool map_narrow_run(const NarrowRunTables& tables, const uint8_t* run, size_t run_bytes, uint64_t n, uint8_t* into) {
  constexpr uint64_t mask = (uint64_t{1} << Width) - 1;
  uint32_t seen = 0;
  uint64_t position = 0;
  if constexpr (Width <= 4) {
    constexpr uint64_t pair_mask = (uint64_t{1} << (2 * Width)) - 1;
    // Whole groups of eight whose word load stays inside the run.
    for (size_t at = 0; position + 8 <= n && run_bytes - at >= sizeof(uint64_t); position += 8, at += Width) {
      uint64_t word;
      std::memcpy(&word, run + at, sizeof word);
      for (uint32_t pair = 0; pair < 4; ++pair) {
        const uint16_t mapped = tables.pairs[(word >> (pair * 2 * Width)) & pair_mask];
        std::memcpy(into + position + 2 * pair, &mapped, sizeof mapped);
        seen |= mapped;
      }
    }
  }
  for (uint64_t group = position / 8; position < n; ++group) {
    const size_t at = static_cast<size_t>(group) * Width;
    uint64_t word = 0;
    std::memcpy(&word, run + at, run_bytes - at >= sizeof word ? sizeof word : Width);
    const uint64_t take = n - position < 8 ? n - position : 8;
    for (uint32_t k = 0; k < take; ++k, ++position) {
      const uint8_t mapped = tables.single[(word >> (k * Width)) & mask];
      into[position] = mapped;
      seen |= mapped;
    }
  }
  return (seen & (OUT_OF_RANGE | (OUT_OF_RANGE << 8))) == 0;
}

// The first n values of a bit-packed run at `width` (at most 8) through the tables, appended.
bool append_narrow_run(const NarrowRunTables& tables, std::span<const uint8_t> run, uint32_t width, uint64_t n,
                       BlockVector<uint8_t>& out) {
  const size_t start = out.size();
  out.resize(start + static_cast<size_t>(n));
  uint8_t* const into = out.data() + start;
  bool in_range = true;
  with_narrow_width(width, [&](auto narrow) {
    in_range = map_narrow_run<narrow()>(tables, run.data(), run.size(), n, into);
  });
  return in_range;
}

// The rows of a page without levels: a width byte, then hybrid runs mapped through the table
// until the page's num_values bytes are appended.
Result<void> map_runs(std::span<const uint8_t> section, uint64_t num_values, std::span<const uint8_t> table,
                      BlockVector<uint8_t>& out) {
  const uint32_t width = section[0];
  // Index widths above 32 are malformed; refusing them here keeps every run value within 4 bytes.
  if (width > 32) return EngineError::format(fill_message(MSG_INDEX_WIDTH, {std::to_string(width)}));
  std::optional<NarrowRunTables> narrow;
  if (width >= 1 && width <= 8) narrow.emplace(table, width);
  CompactReader reader(section.subspan(1));
  uint64_t appended = 0;
  while (appended < num_values) {
    const uint64_t header = read_compact_varint(reader);
    if (reader.failed()) return reader.error();
    const uint64_t length = header >> 1;
    const uint64_t needed = num_values - appended;
    if (header & 1) {
      const unsigned __int128 run_bytes = static_cast<unsigned __int128>(length) * width;
      if (run_bytes > reader.remaining()) return format_error(MSG_RUN_TRUNCATED);
      const std::span<const uint8_t> run(reader.take(static_cast<uint64_t>(run_bytes)), static_cast<size_t>(run_bytes));
      const uint64_t count = length > needed / 8 ? needed : std::min(needed, length * 8);
      const bool mapped =
          narrow ? append_narrow_run(*narrow, run, width, count, out) : append_packed_run_mapped(run, width, count, table, out);
      if (!mapped) return EngineError::shape();
      appended += count;
    } else {
      const uint32_t value_bytes = (width + 7) / 8;
      if (value_bytes > reader.remaining()) return format_error(MSG_RUN_TRUNCATED);
      const uint8_t* stored = reader.take(value_bytes);
      uint64_t value = 0;
      for (uint32_t b = 0; b < value_bytes; ++b) value |= uint64_t{stored[b]} << (8 * b);
      if (value >= table.size()) return EngineError::shape();
      const uint64_t count = std::min(needed, length);
      out.insert(out.end(), static_cast<size_t>(count), table[static_cast<size_t>(value)]);
      appended += count;
    }
  }
  return {};
}

// The rows of one data page through the table.
Result<void> map_page(const DataPage& page, const ParquetColumn& column, std::span<const uint8_t> table,
                      bool every_entry, BlockVector<uint8_t>& out) {
  Result<DefLevels> levels = decode_def_levels(page, column.nullable);
  if (!levels) return std::move(levels).error();
  const uint64_t num_values = static_cast<uint64_t>(page.num_values);
  const uint64_t present = present_count(*levels, num_values);
  if (every_entry && present == num_values) {
    out.insert(out.end(), static_cast<size_t>(num_values), 1);
    return {};
  }
  const std::span<const uint8_t> bytes = page.bytes->bytes();
  if (levels->values_offset > bytes.size()) return format_error(MSG_VALUES_TRUNCATED);
  const std::span<const uint8_t> section = bytes.subspan(static_cast<size_t>(levels->values_offset));
  if (section.empty() && present > 0) return format_error(MSG_VALUES_TRUNCATED);
  if (num_values == 0) return {};
  if (!levels->levels) return map_runs(section, num_values, table, out);
  Result<BlockVector<uint32_t>> indices = decode_dict_indices(section, present);
  if (!indices) return std::move(indices).error();
  for (uint32_t index : *indices) {
    if (index >= table.size()) return EngineError::shape();
  }
  size_t next = 0;
  for (uint32_t level : *levels->levels) out.push_back(level != 0 ? table[(*indices)[next++]] : 0);
  return {};
}

}  // namespace

void extend_bytes32(BlockVector<uint8_t>& out, const uint8_t* block) { out.insert(out.end(), block, block + 32); }

bool append_packed_run_mapped(std::span<const uint8_t> run, uint32_t width, uint64_t n,
                              std::span<const uint8_t> table, BlockVector<uint8_t>& out) {
  if (width == 0) {
    if (table.empty()) return n == 0;
    out.insert(out.end(), static_cast<size_t>(n), table[0]);
    return true;
  }
  if (width > 32) return false;
  if (width <= 8) return append_narrow_run(NarrowRunTables(table, width), run, width, n, out);
  bool in_range = true;
  // The generic unpacking loop, one instance per width: whole 32-value blocks by word loads while
  // the run holds them with 8 bytes to spare, single reads after that.
  unpack_bits_batched(run, width, static_cast<size_t>(n), [&](std::span<const uint64_t> batch) {
    if (!in_range) return;
    uint8_t block[32];
    for (size_t k = 0; k < batch.size(); ++k) {
      if (batch[k] >= table.size()) {
        in_range = false;
        return;
      }
      block[k] = table[static_cast<size_t>(batch[k])];
    }
    if (batch.size() == 32) {
      extend_bytes32(out, block);
    } else {
      out.insert(out.end(), block, block + batch.size());
    }
  });
  return in_range;
}

std::optional<Result<BlockVector<uint8_t>>> eval_dict_predicates(const ChunkPages& chunk, const ParquetColumn& column,
                                                                 std::span<const EncodedComparison> comparisons) {
  using Answer = std::optional<Result<BlockVector<uint8_t>>>;
  if (column.kind == Kind::Str || !chunk.dictionary) return std::nullopt;
  for (const DataPage& page : chunk.pages) {
    if (!is_dictionary_coded(page.encoding)) return std::nullopt;
  }
  Result<ParquetDict> dictionary = decode_dictionary_page(chunk.dictionary->bytes(), column);
  if (!dictionary) return Answer(std::move(dictionary).error());
  const auto* ints = std::get_if<BlockVector<int64_t>>(&*dictionary);
  const auto* floats = std::get_if<BlockVector<double>>(&*dictionary);
  if (ints == nullptr && floats == nullptr) return std::nullopt;
  BlockVector<uint8_t> table(ints != nullptr ? ints->size() : floats->size(), 1);
  for (const EncodedComparison& comparison : comparisons) {
    if (comparison.op > LAST_CMP_CODE) return std::nullopt;
    const auto op = static_cast<CmpOp>(comparison.op);
    if (ints != nullptr) {
      if (comparison.literal.tag != ConstValue::Tag::Int) return std::nullopt;
      narrow_table<int64_t>(table, *ints, op, comparison.literal.integer);
    } else {
      if (comparison.literal.tag != ConstValue::Tag::Float) return std::nullopt;
      narrow_table<double>(table, *floats, op, comparison.literal.number);
    }
  }

  BlockVector<uint8_t> out;
  if (chunk.pages.empty()) return Answer(std::move(out));
  uint64_t rows = 0;
  for (const DataPage& page : chunk.pages) rows += static_cast<uint64_t>(page.num_values);
  out.reserve(static_cast<size_t>(rows));
  // No entry passes: no page needs its levels or values read.
  if (std::none_of(table.begin(), table.end(), [](uint8_t byte) { return byte != 0; })) {
    out.resize(static_cast<size_t>(rows), 0);
    return Answer(std::move(out));
  }
  const bool every_entry = std::all_of(table.begin(), table.end(), [](uint8_t byte) { return byte != 0; });
  for (const DataPage& page : chunk.pages) {
    Result<void> mapped = map_page(page, column, table, every_entry, out);
    if (!mapped) return Answer(std::move(mapped).error());
  }
  return Answer(std::move(out));
}

}  // namespace tarvik
