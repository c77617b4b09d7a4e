#include "io/native_dict.h"

#include <array>
#include <bit>
#include <cstring>
#include <memory>
#include <numeric>

#include "builder.h"
#include "cell_image.h"
#include "encode_str.h"
#include "exec/parallel.h"
#include "flatten.h"
#include "fsst.h"
#include "io/object_fetch.h"
#include "scratch.h"
#include "strleaf.h"

namespace tarvik {

namespace {


uint64_t load_le_word(const char* bytes) {
  uint64_t word;
  std::memcpy(&word, bytes, sizeof word);
  return word;  // the engine runs on little-endian machines only
}

// The values a lookup compares against: stored views below `count`, new values above.
std::string_view stored_view_bytes(const StrViews& stored, uint64_t position) {
  const std::optional<std::string_view> text = stored.views[position].text();
  return text ? *text : std::string_view();
}

// The record of one block of codes, its mask made from the valid bytes.
CellRef code_block_cell(std::span<const uint32_t> codes, std::span<const uint8_t> valid, uint64_t dictionary_size) {
  const std::optional<std::array<uint8_t, MASK_BYTES>> mask = valid_bytes_to_mask(valid);
  BlockMask block_mask;
  if (mask) block_mask = std::span<const uint8_t>(*mask);
  return encode_str_global_dict(codes, block_mask, dictionary_size);
}

void pad_to_8(BlockVector<uint8_t>& buffer) {
  while (buffer.size() % 8 != 0) buffer.push_back(0);
}

void clear_block(CodeBlock& block) {
  block.codes.clear();
  block.valid.clear();
}

void intern_str(DictBuilder& builder, LaneValue lane, uint64_t limit) {
  if (!lane || builder.overflow) return;
  const uint64_t hash = builder.index.hash_of(*lane);
  const bool known = builder.index.find(hash, [&](uint32_t position) { return builder.values[position] == *lane; });
  if (known) return;
  if (builder.values.size() >= limit) {
    builder.overflow = true;
    return;
  }
  builder.index.add(hash, static_cast<uint32_t>(builder.values.size()));
  builder.values.push(*lane);
}

// A lane consumer made of one action for a lane's bytes or its null.
template <class Action>
struct LaneAction {
  Action& action;
  void value(uint64_t, std::string_view bytes) { action(LaneValue(bytes)); }
  void null(uint64_t) { action(LaneValue()); }
};

template <class Action>
void visit_column_values(const Cell* column, Action&& action) {
  LaneAction<std::remove_reference_t<Action>> consumer{action};
  visit_str_column(column, consumer);
}

// Appends the lane's code and valid byte to the block; answers whether the block is full.
bool push_lane_code(const DictValues& values, const DictIndex& index, CodeBlock& block, LaneValue lane) {
  return lane ? block.push(dict_code_of(values, index, *lane), 1) : block.push(0, 0);
}

}  // namespace

using namespace bytes_hash_steps;

uint64_t bytes_hash(std::string_view bytes) {
  const uint64_t n = bytes.size();
  uint64_t h = bytes_hash_start(n);
  const char* at = bytes.data();
  const uint64_t words = n / 8;
  for (uint64_t i = 0; i < words; ++i, at += 8) h = bytes_hash_word(h, load_le_word(at));
  const uint64_t tail = n % 8;
  if (tail != 0) {
    uint64_t word = 0;
    std::memcpy(&word, at, tail);
    h = bytes_hash_tail(h, word);
  }
  return bytes_hash_finish(h);
}

uint64_t sym8_bytes_hash(uint64_t word) noexcept {
  const uint64_t length = word == 0 ? 0 : 8 - static_cast<uint64_t>(std::countr_zero(word)) / 8;
  // Swapped, the string's bytes lie in order in the low bytes with zeros above: the full word of an
  // 8-byte string, else the tail word.
  const uint64_t bytes = __builtin_bswap64(word);
  uint64_t h = bytes_hash_start(length);
  if (length == 8) {
    h = bytes_hash_word(h, bytes);
  } else if (length != 0) {
    h = bytes_hash_tail(h, bytes);
  }
  return bytes_hash_finish(h);
}

uint32_t dict_code_width(uint64_t size) noexcept { return size <= 256 ? 1 : size <= 65'536 ? 2 : 4; }

// --- DictIndex ----------------------------------------------------------------------------------

void DictIndex::link(uint32_t entry_number) {
  Entry& entry = entries_[entry_number];
  entry.next = 0;
  const uint64_t bucket = entry.hash & (heads_.size() - 1);
  if (heads_[bucket] == 0) {
    heads_[bucket] = entry_number + 1;
  } else {
    entries_[tails_[bucket] - 1].next = entry_number + 1;
  }
  tails_[bucket] = entry_number + 1;
}

void DictIndex::add(uint64_t hash, uint32_t position) {
  // Half-full at most; growing relinks the entries in the order they were added, so every
  // bucket keeps its positions in that order.
  if ((entries_.size() + 1) * 2 > heads_.size()) {
    const size_t buckets = heads_.empty() ? 64 : heads_.size() * 2;
    heads_.assign(buckets, 0);
    tails_.assign(buckets, 0);
    for (uint32_t number = 0; number < entries_.size(); ++number) link(number);
  }
  entries_.push_back({hash, position, 0});
  link(static_cast<uint32_t>(entries_.size() - 1));
}

// --- Passes -------------------------------------------------------------------------------------

void intern_str_writer(DictBuilder& builder, LaneValue lane) { intern_str(builder, lane, builder.limit); }

void intern_str_sink(DictBuilder& builder, LaneValue lane) { intern_str(builder, lane, SINK_DICT_LIMIT); }

uint32_t dict_code_of(const DictValues& values, const DictIndex& index, std::string_view bytes) {
  uint32_t code = 0;
  const bool found = index.find(index.hash_of(bytes), [&](uint32_t position) {
    code = position;
    return values[position] == bytes;
  });
  if (!found) stop(DICT_PASS_INCOMPLETE);
  return code;
}

void emit_dict_code_writer(const DictValues& values, const DictIndex& index, CodeBlock& block,
                           DictBufferTarget& target, LaneValue lane) {
  if (push_lane_code(values, index, block, lane)) flush_dict_code_block(target, block);
}

void emit_dict_code_sink(std::optional<EngineError>& error, const DictValues& values, const DictIndex& index,
                         CodeBlock& block, DictFileTarget& target, LaneValue lane) {
  if (error) return;
  if (!push_lane_code(values, index, block, lane)) return;
  Result<void> flushed = flush_dict_code_block_to_file(target, block);
  if (!flushed) error = std::move(flushed).error();
}

void flush_dict_code_block(DictBufferTarget& target, CodeBlock& block) {
  if (block.codes.empty()) return;
  const std::vector<BlockRef> refs =
      write_dict_code_blocks(block.codes, block.valid, target.dictionary_size, target.buffer, 0);
  target.blocks.insert(target.blocks.end(), refs.begin(), refs.end());
  clear_block(block);
}

Result<void> flush_dict_code_block_to_file(DictFileTarget& target, CodeBlock& block) {
  if (block.codes.empty()) return {};
  BlockVector<uint8_t> image;
  const CellRef cell = code_block_cell(block.codes, block.valid, target.dictionary_size);
  write_cell_image(cell.get(), image);
  target.blocks.push_back({target.file_offset, block.codes.size()});
  Result<void> written = write_all_bytes(target.fd, image, target.write);
  if (!written) return written;
  target.file_offset += image.size();
  clear_block(block);
  return {};
}

DictMetablock encode_dict_metablock(const DictValues& values, BlockVector<uint8_t>& buffer) {
  StrBuilder builder = new_str_builder();
  std::vector<std::string_view> views;
  views.reserve(values.size());
  for (uint64_t position = 0; position < values.size(); ++position) {
    views.push_back(values[position]);
    builder.push(values[position]);
  }
  const CellRef column = build_str_vector(std::move(builder));
  BlockVector<uint8_t> scratch;
  (void)write_vector_blocks(column.get(), scratch, 0);
  const std::optional<BlockVector<uint8_t>> blob = compress_fsst_strings(views);
  if (blob && blob->size() < scratch.size()) {
    pad_to_8(buffer);
    const uint64_t offset = buffer.size();
    buffer.insert(buffer.end(), blob->begin(), blob->end());
    pad_to_8(buffer);
    return {EntryTag::DictFsst, {{offset, blob->size()}}};
  }
  DictMetablock out{EntryTag::DictValues, {}};
  for (const BlockOffset& record : write_vector_blocks(column.get(), buffer, buffer.size())) {
    out.pairs.emplace_back(record.offset, record.lanes);
  }
  return out;
}

DictIndex index_strings_by_hash(const StrViews& stored, uint64_t count) {
  DictIndex index;
  for (uint64_t position = 0; position < count; ++position) {
    index.add(index.hash_of(stored_view_bytes(stored, position)), static_cast<uint32_t>(position));
  }
  return index;
}

void intern_str_extend(DictIndex& index, uint64_t count, const StrViews& stored, DictValues& new_values,
                       BlockVector<uint32_t>& codes, BlockVector<uint8_t>& valid, LaneValue lane) {
  if (!lane) {
    codes.push_back(0);
    valid.push_back(0);
    return;
  }
  const uint64_t hash = index.hash_of(*lane);
  uint32_t code = 0;
  const bool found = index.find(hash, [&](uint32_t position) {
    code = position;
    // A null stored entry matches nothing: coding a valid empty string to it would read back null.
    if (position < count) return stored.validity[position] != 0 && stored_view_bytes(stored, position) == *lane;
    return new_values[position - count] == *lane;
  });
  if (!found) {
    code = static_cast<uint32_t>(count + new_values.size());
    new_values.push(*lane);
    index.add(hash, code);
  }
  codes.push_back(code);
  valid.push_back(1);
}

void leaf_str_visit_extend_dict(const StrViews& stored, uint64_t count, DictIndex& index, const Cell* column,
                                DictValues& new_values, BlockVector<uint32_t>& codes, BlockVector<uint8_t>& valid) {
  visit_column_values(column,
                      [&](LaneValue lane) { intern_str_extend(index, count, stored, new_values, codes, valid, lane); });
}

void leaf_str_visit_sink_dict_codes(const Cell* column, std::optional<EngineError>& error, const DictValues& values,
                                    const DictIndex& index, CodeBlock& block, DictFileTarget& target) {
  visit_column_values(column,
                      [&](LaneValue lane) { emit_dict_code_sink(error, values, index, block, target, lane); });
}

std::vector<PieceRun> aligned_piece_runs(const BlockPieces& pieces, uint64_t parts) {
  uint64_t total = 0;
  for (const Block& piece : pieces) total += piece.lanes;
  const uint64_t per_part = (total + std::max<uint64_t>(parts, 1) - 1) / std::max<uint64_t>(parts, 1);
  const uint64_t target = std::max<uint64_t>(BLOCK_LANES, (per_part + BLOCK_LANES - 1) / BLOCK_LANES * BLOCK_LANES);
  std::vector<PieceRun> runs;
  PieceRun run{0, 0, 0, 0};
  for (size_t index = 0; index < pieces.size(); ++index) {
    run.rows += pieces[index].lanes;
    run.last = index + 1;
    const uint64_t end = run.row + run.rows;
    if (run.rows >= target && end % BLOCK_LANES == 0 && index + 1 < pieces.size()) {
      runs.push_back(run);
      run = PieceRun{index + 1, index + 1, end, 0};
    }
  }
  if (run.last > run.first) runs.push_back(run);
  return runs;
}

namespace {

// The code of a value in the dictionary, which adds it when it is new; none when it is new and the
// dictionary holds its limit of values already.
std::optional<uint32_t> intern_code(DictBuilder& dictionary, std::string_view bytes) {
  const uint64_t hash = dictionary.index.hash_of(bytes);
  uint32_t code = 0;
  const bool known = dictionary.index.find(hash, [&](uint32_t position) {
    code = position;
    return dictionary.values[position] == bytes;
  });
  if (known) return code;
  if (dictionary.values.size() >= dictionary.limit) return std::nullopt;
  code = static_cast<uint32_t>(dictionary.values.size());
  dictionary.index.add(hash, code);
  dictionary.values.push(bytes);
  return code;
}

// The dictionary pass of one run of rows: interns every valid lane into the run's own dictionary
// and notes each row's code in that dictionary (0 for a null) and its valid byte. The run's values
// are found by a keyed hash in an open-addressed table of slots that hold a string of up to 16
// bytes themselves, so that most lookups read one slot and no dictionary bytes. Lanes wait in
// batches: a batch's hashes are taken and its slots fetched ahead before any of them is looked up,
// in lane order, so a value still takes the code of its first appearance. Within one leaf whose
// lanes point at shared strings (a dictionary's entries, a constant), a lane at the same bytes as
// one before has the same code: a small cache by address answers those without hashing.
class RunCoder {
 public:
  RunCoder(DictBuilder& dictionary, uint32_t* codes, uint8_t* valid)
      : dictionary_(dictionary), codes_(codes), valid_(valid), key_(random_sip_key()), slots_(1024) {}

  // Starts a leaf; `shared` tells whether equal addresses mean equal strings within it. The lanes
  // of the leaf before are coded first: their cache entries belong to it.
  void start_leaf(bool shared) {
    finish();
    shared_ = shared;
    ++generation_;
  }

  void value(uint64_t, std::string_view bytes) {
    const uint64_t at = row_++;
    if (dictionary_.overflow) return;
    Cached* cached = nullptr;
    if (shared_) {
      const auto address = reinterpret_cast<uintptr_t>(bytes.data());
      cached = &cache_[((address >> 3) ^ (address >> 13) ^ bytes.size()) % CACHE_ENTRIES];
      if (cached->generation == generation_ && cached->data == bytes.data() && cached->size == bytes.size()) {
        codes_[at] = cached->code;
        valid_[at] = 1;
        return;
      }
    }
    // The lane's bytes live only for this call: a short string is kept in its key words, a longer
    // one in the batch's arena.
    Pending& pending = pending_[pending_count_++];
    pending = Pending{at, Key(bytes), cached, bytes.data(), 0};
    if (bytes.size() > SLOT_INLINE_BYTES) {
      pending.arena_offset = arena_.size();
      arena_.insert(arena_.end(), bytes.begin(), bytes.end());
    }
    if (pending_count_ == BATCH_LANES) finish();
  }
  void null(uint64_t) {
    const uint64_t at = row_++;
    codes_[at] = 0;
    valid_[at] = 0;
  }

  // Codes the lanes still waiting; the run calls it after its last leaf.
  void finish() {
    const size_t count = pending_count_;
    pending_count_ = 0;
    if (count == 0 || dictionary_.overflow) {
      arena_.clear();
      return;
    }
    for (size_t index = 0; index < count; ++index) {
      Pending& pending = pending_[index];
      pending.key.hash = siphash(key_, pending_bytes(pending), 1, 3);
      __builtin_prefetch(&slots_[pending.key.hash & (slots_.size() - 1)]);
    }
    for (size_t index = 0; index < count; ++index) {
      const Pending& pending = pending_[index];
      const std::optional<uint32_t> code = code_of(pending.key, pending_bytes(pending));
      if (!code) {
        dictionary_.overflow = true;
        break;
      }
      if (pending.cached != nullptr) *pending.cached = Cached{pending.data, pending.key.length, *code, generation_};
      codes_[pending.at] = *code;
      valid_[pending.at] = 1;
    }
    arena_.clear();
  }

  // The code of a value the run has interned, or none; only reads the table, so any number of
  // threads may look up at once.
  std::optional<uint32_t> find(std::string_view bytes) const {
    Key key(bytes);
    key.hash = siphash(key_, bytes, 1, 3);
    const uint64_t mask = slots_.size() - 1;
    for (uint64_t at = key.hash & mask;; at = (at + 1) & mask) {
      const Slot& slot = slots_[at];
      if (slot.code_plus_one == 0) return std::nullopt;
      if (matches(slot, key, bytes)) return slot.code_plus_one - 1;
    }
  }
  // Interns a value after the run's own rows (a new value takes the next code); none past the limit.
  std::optional<uint32_t> intern(std::string_view bytes) {
    Key key(bytes);
    key.hash = siphash(key_, bytes, 1, 3);
    return code_of(key, bytes);
  }

 private:
  static constexpr size_t SLOT_INLINE_BYTES = 16;
  static constexpr size_t BATCH_LANES = 16;
  static constexpr size_t CACHE_ENTRIES = 509;

  // A value as the table compares it: its hash, its length and, up to 16 bytes, its bytes
  // zero-padded.
  struct Key {
    Key() = default;
    explicit Key(std::string_view bytes) : length(static_cast<uint32_t>(bytes.size())) {
      if (bytes.size() <= SLOT_INLINE_BYTES && !bytes.empty()) std::memcpy(words, bytes.data(), bytes.size());
    }
    uint64_t hash = 0;
    uint32_t length = 0;
    uint64_t words[2] = {0, 0};
  };
  struct Slot {
    uint64_t hash;
    uint32_t code_plus_one;  // 0 for an empty slot
    uint32_t length;
    uint64_t words[2];  // a value of up to 16 bytes, zero-padded
  };
  struct Cached {
    const char* data = nullptr;
    size_t size = 0;
    uint32_t code = 0;
    uint64_t generation = 0;
  };
  struct Pending {
    uint64_t at;
    Key key;
    Cached* cached;
    const char* data;  // the lane's address, for the cache only
    size_t arena_offset;
  };

  std::string_view pending_bytes(const Pending& pending) const {
    if (pending.key.length > SLOT_INLINE_BYTES) return {arena_.data() + pending.arena_offset, pending.key.length};
    return {reinterpret_cast<const char*>(pending.key.words), pending.key.length};
  }

  bool matches(const Slot& slot, const Key& key, std::string_view bytes) const {
    if (slot.hash != key.hash || slot.length != key.length) return false;
    if (key.length <= SLOT_INLINE_BYTES) return slot.words[0] == key.words[0] && slot.words[1] == key.words[1];
    return dictionary_.values[slot.code_plus_one - 1] == bytes;
  }

  std::optional<uint32_t> code_of(const Key& key, std::string_view bytes) {
    const uint64_t mask = slots_.size() - 1;
    for (uint64_t at = key.hash & mask;; at = (at + 1) & mask) {
      Slot& slot = slots_[at];
      if (slot.code_plus_one == 0) {
        if (dictionary_.values.size() >= dictionary_.limit) return std::nullopt;
        const auto code = static_cast<uint32_t>(dictionary_.values.size());
        dictionary_.values.push(bytes);
        slot = Slot{key.hash, code + 1, key.length, {key.words[0], key.words[1]}};
        if (2 * dictionary_.values.size() > slots_.size()) grow();
        return code;
      }
      if (matches(slot, key, bytes)) return slot.code_plus_one - 1;
    }
  }

  void grow() {
    BlockVector<Slot> old(2 * slots_.size());
    old.swap(slots_);
    const uint64_t mask = slots_.size() - 1;
    for (const Slot& slot : old) {
      if (slot.code_plus_one == 0) continue;
      uint64_t at = slot.hash & mask;
      while (slots_[at].code_plus_one != 0) at = (at + 1) & mask;
      slots_[at] = slot;
    }
  }

  DictBuilder& dictionary_;
  uint32_t* codes_;
  uint8_t* valid_;
  uint64_t row_ = 0;
  SipKey key_;
  BlockVector<Slot> slots_;
  bool shared_ = false;
  uint64_t generation_ = 0;
  std::array<Cached, CACHE_ENTRIES> cache_{};
  std::array<Pending, BATCH_LANES> pending_;
  size_t pending_count_ = 0;
  BlockVector<char> arena_;  // the bytes of the waiting lanes longer than 16 bytes
};

// Whether the lanes of a leaf point at strings it holds once for many lanes.
bool leaf_shares_strings(const Leaf& leaf) {
  if (leaf.tag == LeafTag::StrConstant) return true;
  if (leaf.tag != LeafTag::Cell) return false;
  const Encoding encoding = leaf.cell()->encoding;
  return encoding == Encoding::Dict || encoding == Encoding::GlobalDict || encoding == Encoding::Constant;
}

// The records of one run's code blocks, offsets counted from the start of `image`.
struct RunRecords {
  BlockVector<uint8_t> image;
  std::vector<BlockRef> refs;
};

}  // namespace

std::optional<GlobalDictColumn> encode_str_column_global_dict(const Cell* column, BlockVector<uint8_t>& buffer,
                                                              uint64_t limit, uint64_t workers) {
  // Each run of rows builds its own dictionary in the order its values first appear; joining the
  // runs' dictionaries in row order then gives every value the position of its first appearance
  // in the column, as one pass over all rows would.
  BlockPieces pieces;
  split_vector_blocks(column, pieces);
  const std::vector<PieceRun> runs = aligned_piece_runs(pieces, workers);
  const uint64_t rows = runs.empty() ? 0 : runs.back().row + runs.back().rows;
  BlockVector<uint32_t> codes(rows);
  BlockVector<uint8_t> valid(rows);
  BlockVector<size_t> run_numbers(runs.size());
  std::iota(run_numbers.begin(), run_numbers.end(), size_t{0});
  BlockVector<DictBuilder> run_dicts(runs.size(), DictBuilder(limit));
  // The first run's table of values is kept for the merge below; the others end with their runs.
  std::unique_ptr<RunCoder> first;
  (void)scoped_map(run_numbers, workers, [&](size_t number) {
    const PieceRun& run = runs[number];
    DictBuilder& dictionary = run_dicts[number];
    std::optional<RunCoder> own;
    if (number == 0) {
      first = std::make_unique<RunCoder>(dictionary, codes.data() + run.row, valid.data() + run.row);
    } else {
      own.emplace(dictionary, codes.data() + run.row, valid.data() + run.row);
    }
    RunCoder& coder = number == 0 ? *first : *own;
    BlockVector<uint8_t> scratch;
    for (size_t index = run.first; index < run.last && !dictionary.overflow; ++index) {
      const Leaf leaf = leaf_of(pieces[index]);
      coder.start_leaf(leaf_shares_strings(leaf));
      leaf_str_visit(leaf, pieces[index].lanes, scratch, coder);
    }
    coder.finish();
    return number;
  });
  for (const DictBuilder& dictionary : run_dicts) {
    if (dictionary.overflow) return std::nullopt;
  }

  // The first run's dictionary, in order, starts the column's; each later run's values are looked
  // up in it on the workers, and only the values none of the runs before held are interned, run
  // after run in row order, as one pass over all rows would have met them.
  constexpr uint32_t NOT_FOUND = std::numeric_limits<uint32_t>::max();
  std::vector<BlockVector<uint32_t>> remaps(runs.size());
  (void)scoped_map(run_numbers, workers, [&](size_t number) {
    if (number == 0) return number;
    const DictValues& values = run_dicts[number].values;
    BlockVector<uint32_t>& remap = remaps[number];
    remap.resize(values.size());
    for (uint64_t position = 0; position < values.size(); ++position) {
      remap[position] = first->find(values[position]).value_or(NOT_FOUND);
    }
    return number;
  });
  for (size_t number = 1; number < runs.size(); ++number) {
    const DictValues& values = run_dicts[number].values;
    BlockVector<uint32_t>& remap = remaps[number];
    for (uint64_t position = 0; position < values.size(); ++position) {
      if (remap[position] != NOT_FOUND) continue;
      const std::optional<uint32_t> code = first->intern(values[position]);
      if (!code) return std::nullopt;
      remap[position] = *code;
    }
  }
  first.reset();
  DictBuilder global(limit);
  if (!run_dicts.empty()) global.values = std::move(run_dicts[0].values);
  BlockVector<DictBuilder>().swap(run_dicts);

  GlobalDictColumn out{{}, encode_dict_metablock(global.values, buffer)};
  const uint64_t dictionary_size = global.values.size();
  // Runs start at multiples of BLOCK_LANES rows, so their code blocks are those of one pass over
  // the column; and every record is a multiple of 8 bytes long, so the runs' images joined behind
  // an 8-aligned buffer hold the same bytes.
  TARVIK_ASSERT(buffer.size() % 8 == 0);
  BlockVector<RunRecords> records = scoped_map(run_numbers, workers, [&](size_t number) {
    const PieceRun& run = runs[number];
    const std::span<uint32_t> run_codes(codes.data() + run.row, run.rows);
    const std::span<const uint8_t> run_valid(valid.data() + run.row, run.rows);
    if (number != 0) {
      const BlockVector<uint32_t>& remap = remaps[number];
      for (uint64_t row = 0; row < run.rows; ++row) {
        if (run_valid[row] != 0) run_codes[row] = remap[run_codes[row]];
      }
    }
    RunRecords out_records;
    out_records.refs = write_dict_code_blocks(run_codes, run_valid, dictionary_size, out_records.image, 0);
    return out_records;
  });
  out.blocks.reserve((rows + BLOCK_LANES - 1) / BLOCK_LANES);
  for (const RunRecords& run : records) {
    const uint64_t base = buffer.size();
    for (const BlockRef& ref : run.refs) out.blocks.push_back({base + ref.offset, ref.lanes});
    buffer.insert(buffer.end(), run.image.begin(), run.image.end());
  }
  return out;
}

void unpack_sym8for_intern_native(std::span<const uint8_t> packed, uint32_t width, uint64_t count,
                                  Sym8VisitStep<InternNativeTarget>& step) {
  unpack_sym8for_lanes(packed, width, count, step);
}

void push_sym8_lane_native_code(Sym8LaneEnv<NativeCodeTarget>& env, uint64_t lane, uint64_t word) {
  Sym8ValidHead<NativeCodeTarget>::consume(env, lane, word);
}

void unpack_sym8for_native_codes(std::span<const uint8_t> packed, uint32_t width, uint64_t count,
                                 Sym8VisitStep<NativeCodeTarget>& step) {
  unpack_sym8for_lanes(packed, width, count, step);
}

std::vector<BlockRef> write_dict_code_blocks(std::span<const uint32_t> codes, std::span<const uint8_t> valid,
                                             uint64_t dictionary_size, BlockVector<uint8_t>& buffer, uint64_t base) {
  std::vector<BlockRef> refs;
  for (uint64_t start = 0; start < codes.size(); start += BLOCK_LANES) {
    const uint64_t lanes = std::min<uint64_t>(BLOCK_LANES, codes.size() - start);
    const CellRef cell =
        code_block_cell(codes.subspan(start, lanes), valid.subspan(start, lanes), dictionary_size);
    refs.push_back({base + buffer.size(), lanes});
    write_cell_image(cell.get(), buffer);
  }
  return refs;
}

}  // namespace tarvik
