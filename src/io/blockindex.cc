/*
 * Builds, stores, loads and searches indexes that lead from an integer to the blocks of a column
 * holding it. While a column is written, the builder collects (value, block) pairs, and
 * block_index_finish sorts them and keeps the result only if it narrows scans enough.
 * encode_block_index and parse_block_index share one byte layout and must change together. Loading
 * goes from the manifest through the runtime's cache to the parser, and a column's failure becomes
 * a null pointer. Block numbers come from the order of the add calls, so blocks must be added as
 * they are stored.
 */
#include "io/blockindex.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

#include "exec/parallel.h"
#include "flatten.h"
#include "io/native.h"
#include "runtime.h"

namespace tarvik {

namespace {

// Magic, value count and posting count take eight bytes each; the values start right after them.
constexpr uint64_t HEADER_BYTES = 24;

// The stored width is that of T, so callers name the type where the argument's own type could
// differ from the field's.
template <class T>
void put_le(std::vector<uint8_t>& out, T value) {
  uint8_t bytes[sizeof(T)];
  std::memcpy(bytes, &value, sizeof(T));
  out.insert(out.end(), bytes, bytes + sizeof(T));
}

// Copies the bytes instead of casting the pointer, because a stored number need not be aligned for
// T. The caller ensures that sizeof(T) bytes are readable.
template <class T>
T get_le(const uint8_t* at) {
  T value;
  std::memcpy(&value, at, sizeof(T));
  return value;
}

// Whether every block but the last holds a full block of lanes, so that the k-th stored block is
// the k-th block of BLOCK_LANES rows that scans number.
bool blocks_are_full(const std::vector<BlockRef>& blocks) {
  // An empty list has no last block to leave out, and end() - 1 would be invalid there. Lanes of
  // 2048, 2048 and 100 pass; 2048, 100 and 2048 fail, since the third block would start at row
  // 2148 instead of 4096.
  return std::all_of(blocks.begin(), blocks.empty() ? blocks.begin() : blocks.end() - 1,
                     [](const BlockRef& block) { return block.lanes == BLOCK_LANES; });
}

// The index of one manifest column, or none for any problem with it.
std::optional<std::shared_ptr<const BlockIndex>> load_column_index(std::string_view directory,
                                                                   const ManifestColumn& column) {
  const ColumnEntry* entry = last_entry_with_tag(column, EntryTag::BlockIndex);
  // An entry without pairs is refused here because the cache key below reads the first pair.
  if (entry == nullptr || entry->pairs.empty() || !blocks_are_full(column.blocks)) return std::nullopt;
  const std::string path = column_file_path(directory, column.file);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat status;
  std::optional<std::shared_ptr<const BlockIndex>> out;
  // Asks the open descriptor, not the path, so the key describes the very file the bytes come from
  // even if the path is replaced meanwhile.
  if (::fstat(fd, &status) == 0) {
    uint64_t span = 0;
    for (const auto& pair : entry->pairs) span += pair.second;
    // Size and modification time are part of the key so that a file rewritten in place does not
    // match the index cached for its earlier content.
    const CacheKey key{static_cast<uint64_t>(status.st_dev),
                       static_cast<uint64_t>(status.st_ino),
                       entry->pairs.front().first,
                       span,
                       static_cast<uint64_t>(status.st_size),
                       static_cast<uint64_t>(status.st_mtim.tv_sec) * 1'000'000'000 +
                           static_cast<uint64_t>(status.st_mtim.tv_nsec)};
    const uint64_t size = static_cast<uint64_t>(status.st_size);
    // The loader reads through fd, so the file is closed only after lookup has returned.
    out = runtime().block_index_cache.lookup(key, [&]() -> std::optional<std::shared_ptr<const BlockIndex>> {
      // A stored index is never longer than the file that holds it.
      const std::optional<std::vector<uint8_t>> bytes = read_entry_ranges(fd, size, entry->pairs, size);
      if (!bytes) return std::nullopt;
      std::optional<BlockIndex> index = parse_block_index(*bytes);
      if (!index) return std::nullopt;
      return std::make_shared<const BlockIndex>(std::move(*index));
    });
  }
  ::close(fd);
  return out;
}

// block_distinct_values takes a bitmap while it has at most this many words per valid value.
constexpr uint64_t DISTINCT_BITMAP_WORDS_PER_VALUE = 4;

// Notes the block's sorted distinct values under its number.
void add_distinct(BlockIndexBuilder& builder, uint32_t number, std::span<const int64_t> distinct) {
  // A block without valid values adds no pair, but its number is already taken, so the blocks
  // after it keep their right numbers.
  if (distinct.empty()) return;
  // Blocks spanning 1 to 5 and 5 to 9 keep the flag; a next block starting at 7 clears it for
  // good. The test must come before max_seen takes in this block.
  builder.ascending = builder.ascending && distinct.front() >= builder.max_seen;
  builder.max_seen = std::max(builder.max_seen, distinct.back());
  for (const int64_t value : distinct) builder.pairs.emplace_back(value, number);
}

}  // namespace

void block_index_add_block(BlockIndexBuilder& builder, const Cell* block) {
  const Kind kind = kind_from_byte(static_cast<uint8_t>(block->kind));
  // Skips the flattening when the values would not be used, but still makes the call so that the
  // block is counted.
  if (builder.off || !is_int_like(kind)) {
    block_index_add_values(builder, kind, {}, {});
    return;
  }
  const FlatInts flat = flatten_vector_ints(block);
  block_index_add_values(builder, kind, flat.values, flat.validity);
}

void block_index_add_values(BlockIndexBuilder& builder, Kind kind, std::span<const int64_t> values,
                            std::span<const uint8_t> validity) {
  // The number is taken before any return, so it is the block's position in the column whatever
  // becomes of its values.
  const uint32_t number = builder.blocks_added++;
  if (builder.off) return;
  if (number == 0) {
    // With the lowest possible maximum, the first block passes the ascending test whatever it
    // holds.
    builder.max_seen = std::numeric_limits<int64_t>::min();
    builder.ascending = true;
  }
  if (!is_int_like(kind)) {
    builder.off = true;
    // The pairs of earlier blocks go too: an index lacking one block's values would make scans
    // miss that block.
    builder.pairs = {};
    return;
  }
  block_distinct_values(values, validity, builder.scratch);
  add_distinct(builder, number, builder.scratch);
}

void block_distinct_values(std::span<const int64_t> values, std::span<const uint8_t> validity,
                           std::vector<int64_t>& out) {
  out.clear();
  const size_t lanes = std::min(values.size(), validity.size());
  int64_t low = std::numeric_limits<int64_t>::max();
  int64_t high = std::numeric_limits<int64_t>::min();
  for (size_t lane = 0; lane < lanes; ++lane) {
    if (validity[lane] != 1) continue;
    out.push_back(values[lane]);
    low = std::min(low, values[lane]);
    high = std::max(high, values[lane]);
  }
  if (out.empty()) return;
  // Values within a span of a few bitmap words per lane are marked in a bitmap and read back in
  // order, which costs less than sorting them; wider spans are sorted.
  const uint64_t span = static_cast<uint64_t>(high) - static_cast<uint64_t>(low);
  // With 2048 valid values the limit is 8192 words, so spans up to 524351 use the bitmap.
  // Duplicates still count in out.size() here.
  if (span / 64 > DISTINCT_BITMAP_WORDS_PER_VALUE * out.size()) {
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return;
  }
  // For 130, 3, 3 and 70, low is 3 and the span 127, which takes two words. Offsets 127, 0 and 67
  // are marked, the second 3 sets the same bit again, and reading back gives 3, 70, 130.
  std::vector<uint64_t> bitmap(span / 64 + 1, 0);
  for (const int64_t value : out) {
    const uint64_t offset = static_cast<uint64_t>(value) - static_cast<uint64_t>(low);
    bitmap[offset / 64] |= uint64_t{1} << (offset % 64);
  }
  out.clear();
  for (size_t word = 0; word < bitmap.size(); ++word) {
    // Clearing the lowest set bit each time makes the loop run once per distinct value, in
    // ascending order.
    for (uint64_t bits = bitmap[word]; bits != 0; bits &= bits - 1) {
      const uint64_t offset = word * 64 + static_cast<uint64_t>(std::countr_zero(bits));
      out.push_back(static_cast<int64_t>(static_cast<uint64_t>(low) + offset));
    }
  }
}

// Checks neither kind nor order: the values must be sorted and free of duplicates, as
// block_distinct_values leaves them. Only these add calls touch the builder, so they must run one
// after another.
void block_index_add_distinct(BlockIndexBuilder& builder, std::span<const int64_t> distinct) {
  const uint32_t number = builder.blocks_added++;
  if (builder.off) return;
  if (number == 0) {
    builder.max_seen = std::numeric_limits<int64_t>::min();
    builder.ascending = true;
  }
  add_distinct(builder, number, distinct);
}

std::optional<BlockIndex> block_index_finish(BlockIndexBuilder&& builder, uint64_t workers) {
  if (builder.off || builder.ascending || builder.pairs.empty()) return std::nullopt;
  std::vector<std::pair<int64_t, uint32_t>> pairs = std::move(builder.pairs);
  // The loop below needs equal values side by side, with the blocks of each value ascending.
  sort_on_threads(pairs, workers);
  BlockIndex index;
  index.offsets.push_back(0);
  index.blocks.reserve(pairs.size());
  for (const auto& [value, block] : pairs) {
    // A new value opens an entry whose end offset moves on with each posting. Pairs (5, 0), (5, 4)
    // and (9, 1) give values 5, 9, offsets 0, 2, 3 and blocks 0, 4, 1.
    if (index.values.empty() || index.values.back() != value) {
      index.values.push_back(value);
      index.offsets.push_back(0);
    }
    index.blocks.push_back(block);
    index.offsets.back() = static_cast<uint32_t>(index.blocks.size());
  }
  const uint64_t postings = index.blocks.size();
  // With 100 values in 64 blocks the limit is 800 postings, an average of 8 blocks per value.
  // Below 16 blocks the limit equals the number of values, and since each value has at least one
  // posting, no index results. Only pairs was moved out of the builder, so blocks_added still
  // holds.
  const uint64_t limit = std::max<uint64_t>(index.values.size(), 1) * std::max<uint64_t>(builder.blocks_added / 8, 1);
  if (postings >= limit) return std::nullopt;
  return index;
}

std::vector<uint8_t> encode_block_index(const BlockIndex& index) {
  std::vector<uint8_t> out(std::begin(BLOCK_INDEX_MAGIC), std::end(BLOCK_INDEX_MAGIC));
  // 24 header bytes, 12 per value with its offset, 4 for the extra offset and 4 per posting.
  out.reserve(28 + 12 * index.values.size() + 4 * index.blocks.size());
  put_le<uint64_t>(out, index.values.size());
  put_le<uint64_t>(out, index.blocks.size());
  for (const int64_t value : index.values) put_le(out, value);
  for (const uint32_t offset : index.offsets) put_le(out, offset);
  for (const uint32_t block : index.blocks) put_le(out, block);
  return out;
}

// Equal neighbours count as a violation too: postings split over a repeated value would be missed,
// since the lookup finds only the first.
bool values_not_ascending(std::span<const int64_t> values) noexcept {
  return std::adjacent_find(values.begin(), values.end(), [](int64_t a, int64_t b) { return b <= a; }) != values.end();
}

// Equal neighbours are accepted; they stand for a value with no postings, whose lookup gives an
// empty span.
bool offsets_descend(std::span<const uint32_t> offsets) noexcept {
  return std::adjacent_find(offsets.begin(), offsets.end(), [](uint32_t a, uint32_t b) { return b < a; }) !=
         offsets.end();
}

std::vector<uint32_t> bytes_to_u32s(std::span<const uint8_t> bytes) {
  std::vector<uint32_t> out(bytes.size() / 4);
  for (size_t index = 0; index < out.size(); ++index) out[index] = get_le<uint32_t>(bytes.data() + 4 * index);
  return out;
}

std::optional<BlockIndex> parse_block_index(std::span<const uint8_t> bytes) {
  const uint64_t length = bytes.size();
  // The length is tested before memcmp so that short input is not read past its end.
  if (length < 8 || std::memcmp(bytes.data(), BLOCK_INDEX_MAGIC, 8) != 0 || length < HEADER_BYTES) {
    return std::nullopt;
  }
  const uint64_t value_count = get_le<uint64_t>(bytes.data() + 8);
  const uint64_t posting_count = get_le<uint64_t>(bytes.data() + 16);
  // Each count is bounded by the bytes before it is multiplied, so no product below can wrap.
  if (value_count > length / 8 || HEADER_BYTES + 8 * value_count > length) return std::nullopt;
  const uint64_t offsets_at = HEADER_BYTES + 8 * value_count;
  // offsets_at was just shown to be within length, so the subtraction cannot wrap. With 2 values
  // and 3 postings, the offsets start at byte 40, the block numbers at 52, and the index ends at
  // 64.
  if ((value_count + 1) > (length - offsets_at) / 4) return std::nullopt;
  const uint64_t blocks_at = offsets_at + 4 * (value_count + 1);
  if (posting_count > (length - blocks_at) / 4) return std::nullopt;
  BlockIndex index;
  index.values.resize(value_count);
  for (uint64_t k = 0; k < value_count; ++k) index.values[k] = get_le<int64_t>(bytes.data() + HEADER_BYTES + 8 * k);
  index.offsets = bytes_to_u32s(bytes.subspan(offsets_at, 4 * (value_count + 1)));
  index.blocks = bytes_to_u32s(bytes.subspan(blocks_at, 4 * posting_count));
  // The lookup's binary search and its slices of blocks rest on these checks. front() and back()
  // exist because at least one offset was read, even for zero values.
  if (values_not_ascending(index.values) || offsets_descend(index.offsets) || index.offsets.front() != 0 ||
      index.offsets.back() != static_cast<uint32_t>(posting_count)) {
    return std::nullopt;
  }
  return index;
}

std::span<const uint32_t> block_index_postings(const BlockIndex& index, int64_t value) {
  const auto found = std::lower_bound(index.values.begin(), index.values.end(), value);
  if (found == index.values.end() || *found != value) return {};
  const size_t k = static_cast<size_t>(found - index.values.begin());
  const uint32_t start = index.offsets[k];
  // There is one more offset than values, so k + 1 is valid for the last value as well.
  const uint32_t end = index.offsets[k + 1];
  TARVIK_ASSERT(start <= end && end <= index.blocks.size());
  // The span points into index, which must outlive it.
  return std::span<const uint32_t>(index.blocks).subspan(start, end - start);
}

Result<std::vector<std::shared_ptr<const BlockIndex>>> load_block_indexes(std::string_view directory,
                                                                          const std::vector<std::string>& names) {
  Result<Manifest> manifest = read_manifest(directory, names);
  if (!manifest) return std::move(manifest).error();
  std::vector<std::shared_ptr<const BlockIndex>> out;
  for (const std::string& name : names) {
    const ManifestColumn* column = find_manifest_column(*manifest, name);
    std::optional<std::shared_ptr<const BlockIndex>> index;
    if (column != nullptr) index = load_column_index(directory, *column);
    // A null pointer keeps the place of a column without a usable index, so that out stays in step
    // with names.
    out.push_back(index ? *index : nullptr);
  }
  return out;
}

}  // namespace tarvik
