/*
 * Converts encoded cells into the vector forms that pipelines work on, and vectors back into
 * cells. leaf_into_vector picks a form close to the cell's encoding or falls back to flat values,
 * gather_rows_into_vector selects rows, and vector_into_column reuses or re-packs what it can
 * before it turns to builders. The lane readers and row collectors read values straight from these
 * forms, leaving nulls to lane_is_null or the vector's validity. Validity is one byte per lane,
 * with an absent array meaning that it marks no nulls. Views of global dictionaries are shared
 * through a cache that each thread keeps for itself.
 */
#include "pipeline/vector.h"

#include <algorithm>
#include <array>
#include <new>

#include "bitpack.h"
#include "builder.h"
#include "decode.h"
#include "flatten.h"
#include "pool.h"
#include "encode.h"
#include "encode_scalar.h"
#include "encode_str.h"
#include "kernels/take.h"
#include <functional>
#include <vector>
#include "scratch.h"
#include <bit>
#include <cmath>
#include <cstring>

namespace tarvik {

// --- Boxes -----------------------------------------------------------------------------------------

VectorRef::VectorRef(Vector vector) {
  // Both counts start at 1: all strong holders together own one weak count, which release gives
  // back after the last of them is gone.
  void* block = alloc_block_entry(alignof(Box), sizeof(Box));
  box_ = new (block) Box{1, 1, std::move(vector)};
}

VectorRef::VectorRef(const VectorRef& other) noexcept : box_(other.box_) {
  if (box_ != nullptr) ++box_->strong;
}

VectorRef& VectorRef::operator=(const VectorRef& other) noexcept {
  if (this != &other) {
    // The new box is counted before the old one is released. With two handles on one box the count
    // goes from 2 to 3 and back to 2, so the box survives the assignment.
    if (other.box_ != nullptr) ++other.box_->strong;
    release();
    box_ = other.box_;
  }
  return *this;
}

VectorRef& VectorRef::operator=(VectorRef&& other) noexcept {
  if (this != &other) {
    // No count is added, because the other handle's reference moves over. If both handles share a
    // box, release takes the count from 2 to 1 and the remaining reference is the one taken over.
    release();
    box_ = other.box_;
    other.box_ = nullptr;
  }
  return *this;
}

// The handle is emptied first, so it is null on every way out. With counts 1 and 1, the vector is
// destroyed and then the block is freed; while a weak holder remains, the block stays with its
// vector already destroyed. Destroying a dictionary vector can release further boxes in turn.
void VectorRef::release() noexcept {
  Box* box = box_;
  box_ = nullptr;
  if (box == nullptr || --box->strong != 0) return;
  // The vector goes first (its arrays and cell references), then the box once no weak holder is left.
  box->vector.~Vector();
  if (--box->weak != 0) return;
  dealloc_block_entry(box, alignof(Box), sizeof(Box));
}

// --- Lane access -----------------------------------------------------------------------------------

uint64_t narrow_lane_count(const NarrowLanes& narrow) noexcept {
  // The lanes are a variant of arrays with different element widths, so size and element go
  // through a visit and come back as 64-bit values.
  return std::visit([](const auto& array) -> uint64_t { return array.size(); }, narrow.lanes);
}

uint64_t narrow_lane_at(const NarrowLanes& narrow, uint64_t i) noexcept {
  return std::visit([i](const auto& array) -> uint64_t { return array[i]; }, narrow.lanes);
}

// The count comes from wherever the form keeps it: the array's size, the referenced cell, or a
// stored number. No lanes are decoded.
uint64_t lane_count(const Vector& vector) {
  return std::visit(
      [](const auto& form) -> uint64_t {
        using Form = std::decay_t<decltype(form)>;
        if constexpr (std::is_same_v<Form, IntLanes> || std::is_same_v<Form, FloatLanes> ||
                      std::is_same_v<Form, BoolLanes>) {
          return form.values.size();
        } else if constexpr (std::is_same_v<Form, BoolBitsLanes> || std::is_same_v<Form, DictIntLanes>) {
          return form.cell->lanes;
        } else if constexpr (std::is_same_v<Form, ViewsLanes>) {
          return form.views.rows();
        } else if constexpr (std::is_same_v<Form, Sym8Lanes>) {
          // Sym8 words are either owned, as after a gather, or still inside the cell they were
          // loaded from.
          if (const auto* owned = std::get_if<BlockVector<uint64_t>>(&form.words)) return owned->size();
          return std::get<CellRef>(form.words)->lanes;
        } else if constexpr (std::is_same_v<Form, DictStrLanes>) {
          return form.codes.size();
        } else if constexpr (std::is_same_v<Form, ConstLanes> || std::is_same_v<Form, SeqLanes> ||
                             std::is_same_v<Form, RleLanes>) {
          return form.lanes;
        } else if constexpr (std::is_same_v<Form, ForLanes>) {
          return narrow_lane_count(form.offsets);
        } else {
          // A Delta of n lanes stores n - 1 steps, so this form cannot describe zero lanes.
          return narrow_lane_count(form.deltas) + 1;
        }
      },
      vector.lanes);
}

// A null can be recorded in the validity bytes, in a constant without a value, in the views' own
// validity, or in a null dictionary entry. The validity bytes must be asked first: the code of a
// lane they mark as null may lie outside the dictionary and must not be followed.
bool lane_is_null(const Vector& vector, uint64_t i) {
  if (vector.validity && (*vector.validity)[i] == 0) return true;
  switch (vector.form()) {
    case LaneForm::Const: return std::get<ConstLanes>(vector.lanes).value.is_none();
    case LaneForm::Views: return std::get<ViewsLanes>(vector.lanes).views.validity[i] == 0;
    case LaneForm::DictStr: {
      const auto& dict = std::get<DictStrLanes>(vector.lanes);
      return lane_is_null(*dict.dictionary, dict.codes[i]);
    }
    default: return false;
  }
}

// Checkpoint k holds the value of lane 16 * k, so at most 15 steps are added. Lane 37 starts from
// checkpoint 2, the value of lane 32, and adds steps 32 to 36. The sum is kept unsigned because it
// may wrap, which signed arithmetic must not do.
int64_t delta_vector_value_at(const DeltaLanes& delta, uint64_t i) {
  const uint64_t checkpoint = i / 16;
  if (checkpoint >= delta.checkpoints.size()) stop_index_out_of_bounds(checkpoint, delta.checkpoints.size());
  uint64_t value = static_cast<uint64_t>(delta.checkpoints[checkpoint]);
  for (uint64_t j = 16 * checkpoint; j < i; ++j) value += static_cast<uint64_t>(delta.bias) + narrow_lane_at(delta.deltas, j);
  return static_cast<int64_t>(value);
}

// Covers the lanes from `from` up to but not including `to`, and an empty or reversed range gives
// no values. Each lane is read from its own checkpoint, so the range may start anywhere.
BlockVector<int64_t> collect_delta_values(const DeltaLanes& delta, uint64_t from, uint64_t to) {
  BlockVector<int64_t> values;
  if (to <= from) return values;
  values.reserve(to - from);
  for (uint64_t i = from; i < to; ++i) values.push_back(delta_vector_value_at(delta, i));
  return values;
}

// The ends are exclusive, so the run of lane i is the first one whose end is greater than i. With
// ends 3 and 5, lane 2 is in run 0 and lane 3 in run 1, while lane 5 gives run 2 and stops.
int64_t rle_vector_value_at(const RleLanes& rle, uint64_t i) {
  const auto run = static_cast<uint64_t>(std::upper_bound(rle.ends.begin(), rle.ends.end(), i) - rle.ends.begin());
  if (run >= rle.values.size()) stop_index_out_of_bounds(run, rle.values.size());
  return rle.values[run];
}

BlockVector<uint8_t> validity_bytes_from_mask(uint64_t n, std::span<const uint8_t> mask) {
  TARVIK_ASSERT(n <= BLOCK_LANES);
  BlockVector<uint8_t> bytes(n);
  // The lowest bit of a byte is its first lane: lane 10 is bit 2 of byte 1. The mask must hold a
  // bit for each of the n lanes.
  for (uint64_t j = 0; j < n; ++j) bytes[j] = (mask[j / 8] >> (j % 8)) & 1;
  return bytes;
}

uint64_t sym8_word_at(const Sym8Lanes& sym8, uint64_t i) {
  if (const auto* owned = std::get_if<BlockVector<uint64_t>>(&sym8.words)) return (*owned)[i];
  const Cell* cell = std::get<CellRef>(sym8.words).get();
  if (i >= cell->lanes) stop_index_out_of_bounds(i, cell->lanes);
  if (cell->encoding == Encoding::Sym8For) {
    const Sym8ForFrame frame = read_sym8for_frame(cell);
    // At width 0 all words equal the base and no bits are read. Otherwise lane i starts at bit i *
    // width, so at width 5 lane 3 starts at bit 15, and the bits read there are added to the base.
    if (frame.width == 0) return frame.base;
    return frame.base + read_bits(frame.packed, frame.width, width_mask(frame.width), i * frame.width);
  }
  // The copy through memcpy puts no alignment demand on the payload.
  uint64_t word;
  std::memcpy(&word, cell->payload + i * 8, sizeof word);
  return word;
}

// --- Conversions -------------------------------------------------------------------------------

namespace {

// A validity array that says nothing (every lane valid) is recorded as absent.
std::optional<BlockVector<uint8_t>> drop_all_valid(BlockVector<uint8_t> validity) {
  // One zero byte is enough to keep the array. Readers can then take an absent validity as the
  // quick case.
  if (std::find(validity.begin(), validity.end(), uint8_t{0}) == validity.end()) return std::nullopt;
  return validity;
}

// Wraps flattened values in the given form and normalises their validity, so a flattened leaf
// without nulls carries no validity array.
template <class Form, class Flat>
Vector flat_vector(Kind kind, Flat flat) {
  Vector vector{Form{std::move(flat.values)}, drop_all_valid(std::move(flat.validity)), kind};
  return vector;
}

}  // namespace

// The null lies in the constant itself and no validity bytes are made, so code that looks for
// nulls has to ask lane_is_null and not just the validity.
Vector null_const_vector(Kind kind, uint64_t lanes) { return Vector{ConstLanes{lanes, ConstValue::none()}, {}, kind}; }

namespace {

bool has_mask(const Cell* cell) noexcept { return (cell->attrs & HAS_NULLS) != 0; }

// The validity of an encoded leaf: its mask trailer as bytes, absent without one.
std::optional<BlockVector<uint8_t>> mask_validity(const Cell* cell) {
  if (!has_mask(cell)) return std::nullopt;
  // The mask is the last MASK_BYTES of the payload whatever the lane count. A shorter payload must
  // stop here, or the pointer below would fall before its start.
  if (cell->payload_len < MASK_BYTES) stop_index_out_of_bounds(MASK_BYTES, cell->payload_len);
  return validity_bytes_from_mask(cell->lanes, {cell->payload + cell->payload_len - MASK_BYTES, MASK_BYTES});
}

// Does no bounds check of its own: the caller must know that the payload reaches past offset plus
// the size of T.
template <class T>
T payload_word(const Cell* cell, uint64_t offset) {
  T value;
  std::memcpy(&value, cell->payload + offset, sizeof value);
  return value;
}

// The bit width byte of a For (offset 8) or Delta (offset 16) header; a payload shorter than the
// header is a broken cell.
uint32_t packed_width(const Cell* cell, uint64_t header_bytes, uint64_t width_at) {
  if (cell->payload_len < header_bytes) stop("a For or Delta payload holds its header");
  return cell->payload[width_at];
}

// The packed bits lie between the header and the mask trailer, if there is one. Leaving the
// trailer out keeps mask bytes from being unpacked as codes, and a payload that ends with its
// header gives an empty span.
std::span<const uint8_t> packed_after(const Cell* cell, uint64_t header_bytes) {
  const uint64_t data = cell->payload_len - (has_mask(cell) ? MASK_BYTES : 0);
  return {cell->payload + header_bytes, data > header_bytes ? data - header_bytes : 0};
}

// The header holds the first value at byte 0 and the bias at byte 8, and the packed steps start at
// byte 24. One forward pass over the steps sets the checkpoints: 40 lanes have 39 steps and
// checkpoints for lanes 0, 16 and 32. The caller keeps empty cells away, since a first value is
// recorded in any case.
DeltaLanes delta_lanes(const Cell* cell, uint32_t width) {
  DeltaLanes delta;
  delta.first = payload_word<int64_t>(cell, 0);
  delta.bias = payload_word<int64_t>(cell, 8);
  const uint64_t steps = cell->lanes == 0 ? 0 : cell->lanes - 1;
  delta.deltas = unpack_codes_narrow(packed_after(cell, 24), width, steps);
  auto value = static_cast<uint64_t>(delta.first);
  delta.checkpoints.push_back(delta.first);
  for (uint64_t i = 1; i < cell->lanes; ++i) {
    value += static_cast<uint64_t>(delta.bias) + narrow_lane_at(delta.deltas, i - 1);
    if (i % 16 == 0) delta.checkpoints.push_back(static_cast<int64_t>(value));
  }
  return delta;
}

// Codes of `width` bytes (1, 2 or 4) widened to 32 bits.
BlockVector<uint32_t> widen_codes(const Cell* cell, uint32_t width) {
  const uint64_t n = cell->lanes;
  const uint64_t data = cell->payload_len - (has_mask(cell) ? MASK_BYTES : 0);
  // The length is checked once for all lanes, so the reads in the loop need no check of their own.
  if (data < n * width) stop_index_out_of_bounds(n * width, data);
  BlockVector<uint32_t> codes(n);
  for (uint64_t i = 0; i < n; ++i) {
    // Any width other than 1 or 2 is read as 4 bytes, so callers must pass one of the three.
    switch (width) {
      case 1: codes[i] = cell->payload[i]; break;
      case 2: codes[i] = payload_word<uint16_t>(cell, 2 * i); break;
      default: codes[i] = payload_word<uint32_t>(cell, 4 * i); break;
    }
  }
  return codes;
}

// Every code of a valid lane lies inside its dictionary.
void check_codes(const BlockVector<uint32_t>& codes, const std::optional<BlockVector<uint8_t>>& validity,
                 uint64_t entries) {
  // A null lane may carry any code. Whoever uses the codes later must therefore look at the
  // validity before the dictionary.
  for (uint64_t i = 0; i < codes.size(); ++i) {
    if (codes[i] >= entries && (!validity || (*validity)[i] != 0)) stop_index_out_of_bounds(codes[i], entries);
  }
}

// Builds the views anew on each call. The dictionary of a Dict leaf comes here directly, while a
// global dictionary goes through the cache in column_into_vector.
VectorRef boxed_views(const Cell* dictionary) {
  return VectorRef(Vector{ViewsLanes{build_str_views_parallel(dictionary)}, {}, Kind::Str});
}

// An empty result means that no form fits and the caller flattens the leaf instead. Forms that
// keep the encoding are preferred because later steps can gather or re-pack them without decoding
// every lane.
std::optional<Vector> int_leaf_into_vector(const Cell* cell, Kind kind, Encoding encoding) {
  switch (encoding) {
    case Encoding::Plain:
      // A plain leaf with a mask is left to the flattening path, which delivers its validity
      // together with the values.
      if (has_mask(cell)) return std::nullopt;
      {
        BlockVector<int64_t> values(cell->lanes);
        if (cell->lanes > 0) std::memcpy(values.data(), cell->payload, cell->lanes * 8);
        return Vector{IntLanes{std::move(values)}, {}, kind};
      }
    case Encoding::Constant:
      if (has_mask(cell)) return std::nullopt;
      return Vector{ConstLanes{cell->lanes, ConstValue::of_int(static_cast<int64_t>(cell->inline_words[0]))}, {}, kind};
    case Encoding::Sequence:
      // The two inline words are the start and the step, so a sequence of any length is held
      // without an array.
      return Vector{SeqLanes{static_cast<int64_t>(cell->inline_words[0]), static_cast<int64_t>(cell->inline_words[1]),
                             cell->lanes},
                    {},
                    kind};
    case Encoding::For: {
      const uint32_t width = packed_width(cell, 16, 8);
      // Offsets are later copied into 32-bit lanes when a column is built, so wider ones are not
      // kept in this form.
      if (width > 32) return std::nullopt;
      ForLanes form{payload_word<int64_t>(cell, 0), unpack_codes_narrow(packed_after(cell, 16), width, cell->lanes)};
      return Vector{std::move(form), mask_validity(cell), kind};
    }
    case Encoding::Delta: {
      // An empty Delta is turned away below as well: lane_count answers steps plus one and would
      // report one lane for it.
      const uint32_t width = packed_width(cell, 24, 16);
      // A Delta leaf never carries nulls; one that does is read through the general path.
      if (width > 32 || has_mask(cell) || cell->lanes == 0) return std::nullopt;
      return Vector{delta_lanes(cell, width), {}, kind};
    }
    case Encoding::Dict: {
      const Cell* child = inline_child(cell);
      if (child == nullptr) stop("a loaded Dict cell has its child");
      FlatInts dictionary = flatten_vector_ints(child);
      std::optional<BlockVector<uint8_t>> validity = mask_validity(cell);
      // Codes here are one byte per lane. Each is checked against the dictionary once, before the
      // vector is made, and lanes marked null are exempt because their code has no meaning.
      if (cell->payload_len < cell->lanes) stop_index_out_of_bounds(cell->lanes, cell->payload_len);
      for (uint64_t i = 0; i < cell->lanes; ++i) {
        if (cell->payload[i] >= dictionary.values.size() && (!validity || (*validity)[i] != 0)) {
          stop_index_out_of_bounds(cell->payload[i], dictionary.values.size());
        }
      }
      // The vector shares the cell to keep its byte codes alive. The cast is there for the
      // reference count; the codes are not written.
      return Vector{DictIntLanes{CellRef::share(const_cast<Cell*>(cell)), std::move(dictionary.values)},
                    std::move(validity), kind};
    }
    case Encoding::Rle: {
      // The run ends and the total lane count come from decoding the runs, while nulls stay
      // outside them in the validity bytes.
      RleRuns runs = decode_rle_runs(cell);
      return Vector{RleLanes{std::move(runs.values), std::move(runs.ends), runs.total}, mask_validity(cell), kind};
    }
    default: return std::nullopt;
  }
}

std::optional<Vector> str_leaf_into_vector(const Cell* cell, Encoding encoding) {
  switch (encoding) {
    case Encoding::Constant: {
      if (has_mask(cell)) return std::nullopt;
      // The first inline word is the length of the text at the start of the payload. It is checked
      // before a view of that length is made.
      const uint64_t length = cell->inline_words[0];
      if (length > cell->payload_len) stop_index_out_of_bounds(length, cell->payload_len);
      const std::string_view text(reinterpret_cast<const char*>(cell->payload), length);
      return Vector{ConstLanes{cell->lanes, ConstValue::of_str(text)}, {}, Kind::Str};
    }
    case Encoding::Dict: {
      Cell* child = inline_child(cell);
      if (child == nullptr) stop("a loaded Dict cell has its child");
      std::optional<BlockVector<uint8_t>> validity = mask_validity(cell);
      // The dictionary's size decides the width of the codes: 256 entries need codes 0 to 255,
      // which fit in one byte, and the 257th entry makes them two bytes wide.
      BlockVector<uint32_t> codes = widen_codes(cell, child->lanes >= 257 ? 2 : 1);
      check_codes(codes, validity, child->lanes);
      // The first member stays null because this dictionary belongs to the leaf. That later keeps
      // the vector off the path in vector_into_column that writes global dictionary codes.
      return Vector{DictStrLanes{nullptr, CellRef::share(child), boxed_views(child), std::move(codes)},
                    std::move(validity), Kind::Str};
    }
    case Encoding::Sym8:
    case Encoding::Sym8For:
      // Nothing is decoded here. The vector shares the cell, and sym8_word_at reads packed or
      // plain words on demand.
      return Vector{Sym8Lanes{CellRef::share(const_cast<Cell*>(cell))}, mask_validity(cell), Kind::Str};
    case Encoding::GlobalDict: {
      Cell* dictionary = inline_child(cell);
      if (dictionary == nullptr) stop("a loaded GlobalDict cell has its child");
      // Only the low byte of this word gives the code width; 1 and 2 are taken as they are and
      // anything else means 4.
      const auto width_byte = static_cast<uint8_t>(cell->inline_words[1]);
      const uint32_t width = width_byte == 1 || width_byte == 2 ? width_byte : 4;
      std::optional<BlockVector<uint8_t>> validity = mask_validity(cell);
      BlockVector<uint32_t> codes = widen_codes(cell, width);
      check_codes(codes, validity, dictionary->lanes);
      // Leaves that point at the same dictionary cell can share one set of views through the
      // thread's cache, as long as its entry has not been evicted.
      VectorRef views = column_into_vector(dictionary);
      return Vector{DictStrLanes{CellRef::share(dictionary), nullptr, std::move(views), std::move(codes)},
                    std::move(validity), Kind::Str};
    }
    default: return std::nullopt;
  }
}

// --- The per-thread cache of dictionary views ---

constexpr uint8_t CACHE_UNREGISTERED = 0;
// The state moves from unregistered to live on first use and to torn down at thread exit, and
// never back.
constexpr uint8_t CACHE_LIVE = 1;
constexpr uint8_t CACHE_TORN_DOWN = 2;

// The counted reference also keeps the cell's address from being reused for another dictionary
// while the entry exists. Without it, comparing addresses could return the views of the wrong
// dictionary.
struct DictionaryViewsEntry {
  Cell* cell;  // one counted reference; also the entry's identity
  VectorRef views;
};

// Entries below `length` are in use, ordered from the least to the most recently used, so eviction
// takes index 0.
struct DictionaryViewsCache {
  uint8_t state = CACHE_UNREGISTERED;
  uint8_t length = 0;
  DictionaryViewsEntry entries[DICTIONARY_VIEWS_CACHE_ENTRIES];
  uint64_t builds = 0;
};

thread_local DictionaryViewsCache thread_views_cache;

// The state changes before anything is released, so a use of the cache from inside a release stops
// instead of adding an entry. The views of an entry go before the cell they were built from.
void teardown_views_cache() noexcept {
  DictionaryViewsCache& cache = thread_views_cache;
  cache.state = CACHE_TORN_DOWN;
  while (cache.length > 0) {
    DictionaryViewsEntry& entry = cache.entries[--cache.length];
    entry.views = VectorRef();
    release_cell(entry.cell);
    entry.cell = nullptr;
  }
}

struct ViewsCacheTeardown {
  ~ViewsCacheTeardown() { teardown_views_cache(); }
};

DictionaryViewsCache& views_cache() {
  DictionaryViewsCache& cache = thread_views_cache;
  if (cache.state == CACHE_UNREGISTERED) {
    // Registered after the cell free list and allocator caches, so it is torn down before them.
    ensure_cell_free_list_registered();
    // Thread-local objects are destroyed in reverse order of construction, so this declaration has
    // to stay behind the call above.
    thread_local ViewsCacheTeardown teardown;
    static_cast<void>(&teardown);
    cache.state = CACHE_LIVE;
  }
  if (cache.state == CACHE_TORN_DOWN) stop_unreachable("the dictionary views cache is used during thread teardown");
  return cache;
}

// A hit moves its entry to the end and closes the gap: with entries A, B, C, a hit on A leaves B,
// C, A. The caller gets a counted handle of its own, so a later eviction does not take the views
// away from it.
std::optional<VectorRef> views_cache_hit(DictionaryViewsCache& cache, const Cell* dictionary) {
  for (uint8_t index = 0; index < cache.length; ++index) {
    if (cache.entries[index].cell != dictionary) continue;
    DictionaryViewsEntry entry = std::move(cache.entries[index]);
    for (uint8_t next = index + 1; next < cache.length; ++next) cache.entries[next - 1] = std::move(cache.entries[next]);
    cache.entries[cache.length - 1] = std::move(entry);
    return cache.entries[cache.length - 1].views;
  }
  return std::nullopt;
}

}  // namespace

// Looks in the cache, builds on a miss, then looks again before inserting. The result is a handle
// that stays valid whether or not the entry remains in the cache.
VectorRef column_into_vector(Cell* dictionary) {
  if (std::optional<VectorRef> hit = views_cache_hit(views_cache(), dictionary)) return std::move(*hit);
  // The build may run pool tasks on this thread that use the cache themselves: no entry is held
  // across it, and the cache is looked up again afterwards.
  VectorRef views = boxed_views(dictionary);
  DictionaryViewsCache& cache = views_cache();
  // Counts the build even when the lookup below finds an entry and the new views are thrown away.
  ++cache.builds;
  // A task run during the build may have inserted this very dictionary. Using its entry keeps a
  // cell from appearing twice, and a full cache from losing an entry for nothing.
  if (std::optional<VectorRef> hit = views_cache_hit(cache, dictionary)) return std::move(*hit);
  if (cache.length == DICTIONARY_VIEWS_CACHE_ENTRIES) {
    // The oldest cell is remembered before the shift overwrites its slot. The length drops next,
    // the vacated last slot is cleared, and the reference to the cell is given back at the end.
    Cell* oldest = cache.entries[0].cell;
    for (uint8_t next = 1; next < cache.length; ++next) cache.entries[next - 1] = std::move(cache.entries[next]);
    --cache.length;
    cache.entries[cache.length].views = VectorRef();
    release_cell(oldest);
  }
  // The entry takes its own reference to the dictionary and a second handle on the views; the
  // first one is returned.
  cache.entries[cache.length++] = DictionaryViewsEntry{retain_cell(dictionary), views};
  return views;
}

uint64_t dictionary_views_builds() noexcept { return thread_views_cache.builds; }

// Kind and encoding are converted from their bytes before the dispatch. A table column stops the
// program, a kind without a case returns a type error, and an encoding without a form of its own
// is flattened or, for text, read into views.
Result<Vector> leaf_into_vector(const Cell* cell) {
  const Kind kind = kind_from_byte(static_cast<uint8_t>(cell->kind));
  const Encoding encoding = encoding_from_byte(static_cast<uint8_t>(cell->encoding));
  if (kind == Kind::Table) stop_unreachable("table columns never flow through pipelines");
  if (is_int_like(kind)) {
    if (std::optional<Vector> kept = int_leaf_into_vector(cell, kind, encoding)) return std::move(*kept);
    // Masked Plain and Constant leaves, offsets wider than 32 bits and the remaining encodings end
    // up here as flat values.
    return flat_vector<IntLanes>(kind, flatten_vector_ints(cell));
  }
  switch (kind) {
    case Kind::Float:
      if (encoding == Encoding::Plain && !has_mask(cell)) {
        BlockVector<double> values(cell->lanes);
        if (cell->lanes > 0) std::memcpy(values.data(), cell->payload, cell->lanes * 8);
        return Vector{FloatLanes{std::move(values)}, {}, kind};
      }
      if (encoding == Encoding::Constant && !has_mask(cell)) {
        return Vector{ConstLanes{cell->lanes, ConstValue::of_float(std::bit_cast<double>(cell->inline_words[0]))}, {},
                      kind};
      }
      return flat_vector<FloatLanes>(kind, flatten_vector_floats(cell));
    case Kind::Bool:
      if (encoding == Encoding::Constant && !has_mask(cell)) {
        // A boolean constant is held in the low byte of the inline word, and any bit set there
        // means true.
        return Vector{ConstLanes{cell->lanes, ConstValue::of_bool((cell->inline_words[0] & 0xff) != 0)}, {}, kind};
      }
      if (encoding == Encoding::BoolBits) {
        return Vector{BoolBitsLanes{CellRef::share(const_cast<Cell*>(cell))}, mask_validity(cell), kind};
      }
      return flat_vector<BoolLanes>(kind, flatten_vector_bools(cell));
    case Kind::Str: {
      if (std::optional<Vector> kept = str_leaf_into_vector(cell, encoding)) return std::move(*kept);
      return Vector{ViewsLanes{build_str_views_parallel(cell)}, {}, kind};
    }
    default: return EngineError::type();
  }
}

Result<Vector> take_rows_into_vector(const Cell* cell, std::span<const uint32_t> indices) {
  // A sparse selection (fewer than one lane in eight) is taken on the encoded cell.
  if (indices.size() * 8 < cell->lanes) {
    // For a cell of 800 lanes, 99 indices are taken this way, while 100 make 800, which is not
    // less than the lane count, and lead to the full conversion below. The copy is needed because
    // take_rows is given 64-bit indices.
    const std::vector<uint64_t> wide(indices.begin(), indices.end());
    KernelResult<CellRef> taken = take_rows(cell, wide);
    if (!taken) return EngineError(taken.error());
    return leaf_into_vector(taken->get());
  }
  Result<Vector> whole = leaf_into_vector(cell);
  if (!whole) return whole;
  return gather_rows_into_vector(*whole, indices);
}

namespace {

// Output follows the order of the indices and repeats a value for a repeated index. There is no
// bounds check here, so the indices must have been checked before.
template <class Value, class Read>
BlockVector<Value> gather_values(std::span<const uint32_t> indices, Read read) {
  BlockVector<Value> values;
  values.reserve(indices.size());
  for (uint32_t index : indices) values.push_back(read(index));
  return values;
}

// The lanes of a Delta at the indices. Ascending indices (repeats included, as join probes give
// them) are decoded in one forward pass; any other order reads each lane from its checkpoint.
BlockVector<int64_t> gather_delta(const DeltaLanes& delta, std::span<const uint32_t> indices) {
  if (!std::is_sorted(indices.begin(), indices.end())) {
    return gather_values<int64_t>(indices, [&](uint32_t i) { return delta_vector_value_at(delta, i); });
  }
  BlockVector<int64_t> values;
  values.reserve(indices.size());
  size_t k = 0;
  auto v = static_cast<uint64_t>(delta.first);
  // No step leads to lane 0, so its repeats are served before the loop over the steps.
  while (k < indices.size() && indices[k] == 0) {
    values.push_back(delta.first);
    ++k;
  }
  const uint64_t steps = narrow_lane_count(delta.deltas);
  // After step j, v is the value of lane j. With first 10, bias 2 and deltas 0, 1, 3 the lanes are
  // 10, 12, 15, 20, and indices 1, 1, 3 give 12, 12, 20. The pass ends as soon as the last index
  // is served.
  for (uint64_t j = 1; j <= steps && k < indices.size(); ++j) {
    v += static_cast<uint64_t>(delta.bias) + narrow_lane_at(delta.deltas, j - 1);
    while (k < indices.size() && indices[k] == j) {
      values.push_back(static_cast<int64_t>(v));
      ++k;
    }
  }
  return values;
}

// The runs of the selected rows: consecutive selected rows of one value share a run.
RleLanes gather_rle(const RleLanes& rle, std::span<const uint32_t> indices) {
  // Neighbours are merged by value and not by source run. With values 7, 9, 7 and ends 2, 3, 5,
  // the rows 0, 1 and 3 are all 7 and give one run with end 3. Nulls play no part here, since the
  // caller gathers the validity separately.
  RleLanes out;
  out.lanes = indices.size();
  for (size_t k = 0; k < indices.size(); ++k) {
    const int64_t value = rle_vector_value_at(rle, indices[k]);
    if (!out.values.empty() && out.values.back() == value) {
      out.ends.back() = static_cast<uint32_t>(k + 1);
    } else {
      out.values.push_back(value);
      out.ends.push_back(static_cast<uint32_t>(k + 1));
    }
  }
  return out;
}

}  // namespace

// Selects rows and keeps the form where the selection allows it. Indices may repeat and come in
// any order, and each is checked up front because the readers below index without a check.
Vector gather_rows_into_vector(const Vector& vector, std::span<const uint32_t> indices) {
  const uint64_t lanes = lane_count(vector);
  for (uint32_t index : indices) {
    if (index >= lanes) stop_index_out_of_bounds(index, lanes);
  }
  std::optional<BlockVector<uint8_t>> validity;
  if (vector.validity) {
    // The selected rows may all be valid even if the source had nulls, and then the validity is
    // dropped.
    validity = drop_all_valid(gather_values<uint8_t>(indices, [&](uint32_t i) { return (*vector.validity)[i]; }));
  }
  Lanes gathered = std::visit(
      [&](const auto& form) -> Lanes {
        using Form = std::decay_t<decltype(form)>;
        if constexpr (std::is_same_v<Form, FloatLanes>) {
          return FloatLanes{gather_values<double>(indices, [&](uint32_t i) { return form.values[i]; })};
        } else if constexpr (std::is_same_v<Form, BoolLanes> || std::is_same_v<Form, BoolBitsLanes>) {
          // Packed bits are widened to one byte per lane, so the result no longer refers to the
          // cell.
          return BoolLanes{gather_values<uint8_t>(indices, [&](uint32_t i) { return bool_lane(form, i); })};
        } else if constexpr (std::is_same_v<Form, ViewsLanes>) {
          return ViewsLanes{take_str_views(form.views, indices)};
        } else if constexpr (std::is_same_v<Form, Sym8Lanes>) {
          // The words are copied out of the cell, or out of the owned array. The result owns them,
          // so it is never mistaken for the unchanged cell later.
          return Sym8Lanes{gather_values<uint64_t>(indices, [&](uint32_t i) { return sym8_word_at(form, i); })};
        } else if constexpr (std::is_same_v<Form, DictStrLanes>) {
          // Only the codes are gathered. The dictionary is shared whole, even if few of its
          // entries are still used.
          return DictStrLanes{form.global_dict, form.local_dict, form.dictionary,
                              gather_values<uint32_t>(indices, [&](uint32_t i) { return form.codes[i]; })};
        } else if constexpr (std::is_same_v<Form, ConstLanes>) {
          return ConstLanes{indices.size(), form.value};
        } else if constexpr (std::is_same_v<Form, ForLanes>) {
          return ForLanes{form.base, std::visit(
                                         [&](const auto& offsets) {
                                           using Lane = typename std::decay_t<decltype(offsets)>::value_type;
                                           // The base and the lane width stay as they were, so a
                                           // later column build can re-pack the offsets directly.
                                           return NarrowLanes{gather_values<Lane>(
                                               indices, [&](uint32_t i) { return offsets[i]; })};
                                         },
                                         form.offsets.lanes)};
        } else if constexpr (std::is_same_v<Form, DeltaLanes>) {
          // Stored steps lead from one lane to the next and do not fit rows picked at will, so a
          // Delta becomes flat integers.
          return IntLanes{gather_delta(form, indices)};
        } else if constexpr (std::is_same_v<Form, RleLanes>) {
          return gather_rle(form, indices);
        } else {
          // Flat integers, sequences and byte-coded dictionaries all end as flat integers here.
          return IntLanes{gather_values<int64_t>(indices, [&](uint32_t i) { return int_lane(form, i); })};
        }
      },
      vector.lanes);
  return Vector{std::move(gathered), std::move(validity), vector.kind};
}

namespace {

// The general path from a vector to a column: one lane at a time, with the null test before the
// read because the lane readers do not report nulls. The builder is taken by value and used up by
// build.
template <class Builder, class Push, class PushNull>
CellRef build_from_lanes(Builder builder, const Vector& vector, Push push, PushNull push_null) {
  const uint64_t lanes = lane_count(vector);
  for (uint64_t i = 0; i < lanes; ++i) {
    if (lane_is_null(vector, i)) {
      push_null(builder);
    } else {
      push(builder, i);
    }
  }
  return std::move(builder).build();
}

}  // namespace

// Value lanes go into the builder as one run with their validity.
template <class Builder, class Form>
std::optional<CellRef> extend_from_lanes(Builder builder, const Vector& vector) {
  // A vector in another form gives an empty result, which tells the caller to go lane by lane
  // instead.
  const Form* form = vector.get_if<Form>();
  if (form == nullptr) return std::nullopt;
  std::optional<std::span<const uint8_t>> validity;
  if (vector.validity) validity = std::span<const uint8_t>(*vector.validity);
  builder.extend(form->values.data(), form->values.size(), validity);
  return std::move(builder).build();
}

namespace {

// The cell a BoolBits, DictInt or Sym8 vector refers to, when returning it unchanged keeps every
// row: the vector's validity must be the cell's own mask (a kernel may have added nulls).
std::optional<CellRef> referenced_cell(const Vector& vector) {
  // At most one of the three tests finds a cell. For Sym8 the pointer stays null when the words
  // are owned, so gathered rows are not replaced by their source cell.
  const CellRef* cell = nullptr;
  if (const auto* form = vector.get_if<BoolBitsLanes>()) cell = &form->cell;
  if (const auto* form = vector.get_if<DictIntLanes>()) cell = &form->cell;
  if (const auto* form = vector.get_if<Sym8Lanes>()) cell = std::get_if<CellRef>(&form->words);
  if (cell == nullptr || (*cell)->kind != vector.kind) return std::nullopt;
  const std::optional<BlockVector<uint8_t>> own = mask_validity(cell->get());
  const auto all_valid = [](const BlockVector<uint8_t>& bytes) {
    return std::find(bytes.begin(), bytes.end(), uint8_t{0}) == bytes.end();
  };
  // A missing array counts as equal to one that is all valid. If the cell has no mask but a step
  // has marked one lane null, the two differ and the column is built anew, since the old cell
  // would bring the lost value back.
  const bool same = own ? (vector.validity ? std::equal(own->begin(), own->end(), vector.validity->begin(),
                                                        vector.validity->end())
                                           : all_valid(*own))
                        : (!vector.validity || all_valid(*vector.validity));
  if (!same) return std::nullopt;
  return *cell;
}

// Blocks of up to BLOCK_LANES lanes assembled into one column.
CellRef assemble_blocks(Kind kind, uint64_t lanes, const std::function<CellRef(uint64_t, uint64_t)>& block) {
  std::vector<Cell*> children;
  bool has_nulls = false;
  for (uint64_t first = 0; first < lanes; first += BLOCK_LANES) {
    CellRef cell = block(first, std::min<uint64_t>(BLOCK_LANES, lanes - first));
    has_nulls = has_nulls || (cell->attrs & HAS_NULLS) != 0;
    // The reference is detached from its handle here and is taken over below, by adopt for a
    // single block or by the directory.
    children.push_back(cell.detach());
  }
  if (children.empty()) return CellRef::adopt(alloc_cell(kind, Encoding::Plain, 0));
  if (children.size() == 1) return CellRef::adopt(children[0]);
  return CellRef::adopt(make_directory(kind, children, lanes, has_nulls));
}

// The integer constructors used here deal in Int cells; for another integer-like kind just the tag
// is changed after encoding.
CellRef retagged(CellRef cell, Kind kind) {
  if (kind == Kind::Int) return cell;
  return CellRef::adopt(set_cell_kind(cell.detach(), kind));
}

}  // namespace

CellRef const_into_column(Kind kind, const ConstValue& value, uint64_t lanes) {
  // The start of the block is ignored because all blocks of a constant look alike except for their
  // length.
  return assemble_blocks(kind, lanes, [&](uint64_t, uint64_t n) -> CellRef {
    switch (value.tag) {
      case ConstValue::Tag::None: return make_null_constant(kind, n);
      case ConstValue::Tag::Int: return retagged(make_int_constant(value.integer, n), kind);
      case ConstValue::Tag::Float: return make_float_constant(n, value.number);
      case ConstValue::Tag::Bool: return make_bool_constant(value.boolean != 0, n);
      case ConstValue::Tag::Str: {
        const std::string_view text = *value.text;
        // One lane is encoded, and the lane count is then raised to n. This stores the text once
        // per block, whatever the number of rows.
        CellRef cell = encode_str_constant(std::span<const std::string_view>(&text, 1), std::nullopt);
        if (!cell || cell->encoding != Encoding::Constant) stop("single-lane constant str never conflicts");
        // The lane count is changed in place below, which is only allowed while nobody else holds
        // the cell.
        if (cell->refcount.load() != 1) stop("assertion failed: self.is_unique()");
        cell->lanes = n;
        return cell;
      }
    }
    stop_unreachable("constant tags are listed above");
  });
}

void append_narrow_lanes_u32(const NarrowLanes& lanes, std::optional<std::span<const uint32_t>> selection,
                             uint64_t first, uint64_t count, BlockVector<uint32_t>& out) {
  std::visit(
      [&](const auto& array) {
        const uint64_t limit = selection ? selection->size() : array.size();
        // Written as a subtraction so that a large first plus count cannot wrap past the check.
        // With a limit of 10 and first 8, a count of 3 exceeds the remaining 2 and stops.
        if (first > limit || count > limit - first) stop_slice_end(first + count, limit);
        // Values go behind what `out` already holds, so a caller that reuses its buffer has to
        // clear it first.
        const size_t start = out.size();
        out.resize(start + count);
        uint32_t* to = out.data() + start;
        if (selection) {
          const uint32_t* rows = selection->data() + first;
          for (uint64_t i = 0; i < count; ++i) {
            // The check above covers positions in the selection, not the rows it names, so each
            // row is tested before it is read.
            if (rows[i] >= array.size()) stop_index_out_of_bounds(rows[i], array.size());
            to[i] = array[rows[i]];
          }
        } else {
          const auto* from = array.data() + first;
          for (uint64_t i = 0; i < count; ++i) to[i] = from[i];
        }
      },
      lanes.lanes);
}

namespace {

using Selection = std::optional<std::span<const uint32_t>>;

// The source lane of output row `row`.
uint64_t source_lane(const Selection& selection, uint64_t row) { return selection ? (*selection)[row] : row; }

// The validity bitmap of `count` output rows from `first` and their null count; the bitmap is only
// filled when the vector has validity bytes.
uint64_t block_bitmap(const Vector& vector, const Selection& selection, uint64_t first, uint64_t count,
                      std::array<uint8_t, MASK_BYTES>& bits) {
  // The bitmap is left as it was in this case and may hold the bits of an earlier block. Callers
  // must use it only when the returned null count is above zero.
  if (!vector.validity) return 0;
  bits.fill(0);
  uint64_t nulls = 0;
  const uint8_t* valid = vector.validity->data();
  for (uint64_t i = 0; i < count; ++i) {
    const uint8_t lane_valid = valid[source_lane(selection, first + i)] != 0 ? 1 : 0;
    // The bit order matches validity_bytes_from_mask: output row 10 of the block sets bit 2 of
    // byte 1. A set bit means valid.
    bits[i / 8] |= static_cast<uint8_t>(lane_valid << (i % 8));
    nulls += 1 - lane_valid;
  }
  return nulls;
}

// A block of integer values as a Constant, else a Sequence, else a Plain cell of `kind`.
CellRef integer_chain(Kind kind, std::span<const int64_t> values, BlockMask mask) {
  // An encoder that cannot represent the block returns an empty cell and the next one is tried.
  // Plain comes last as the form for arbitrary values.
  CellRef cell = encode_int_constant(values, mask);
  if (!cell) cell = encode_int_sequence(values, mask);
  if (!cell) cell = encode_int_plain(values, mask);
  return retagged(std::move(cell), kind);
}

// The block loop of For and Delta vectors. A For block without nulls is re-packed from its offsets
// and an unselected Delta block of several rows without nulls from its raw steps; every other block
// goes through the integer chain with the block's bitmap.
CellRef narrow_into_column(const Vector& vector, const Selection& selection, uint64_t rows) {
  // Callers pass a For or a Delta vector, so exactly one of these pointers is set. The buffers
  // below live outside the block function and are reused from block to block.
  const auto* offsets = vector.get_if<ForLanes>();
  const auto* delta = vector.get_if<DeltaLanes>();
  BlockVector<uint32_t> narrow;
  narrow.reserve(std::min<uint64_t>(rows, BLOCK_LANES));
  BlockVector<int64_t> values;
  std::array<uint8_t, MASK_BYTES> bits;
  return assemble_blocks(vector.kind, rows, [&](uint64_t first, uint64_t n) -> CellRef {
    const uint64_t nulls = block_bitmap(vector, selection, first, n, bits);
    if (nulls == 0 && offsets != nullptr) {
      narrow.clear();
      append_narrow_lanes_u32(offsets->offsets, selection, first, n, narrow);
      return encode_for_from_u32(vector.kind, offsets->base, narrow);
    }
    // A block of n rows takes the n - 1 steps that start at its first lane, so 5 rows take 4
    // steps. The step leading into the block is left out because the block's first value is
    // computed in full. One row alone has no step and takes the general path.
    if (nulls == 0 && delta != nullptr && !selection && n > 1) {
      narrow.clear();
      append_narrow_lanes_u32(delta->deltas, std::nullopt, first, n - 1, narrow);
      return encode_delta_from_prefix(vector.kind, delta_vector_value_at(*delta, first), delta->bias, narrow);
    }
    // Reached by a Delta block that has nulls or a single row. With a selection the lanes need not
    // be adjacent, and each is looked up on its own.
    if (delta != nullptr && !selection) {
      values = collect_delta_values(*delta, first, first + n);
    } else {
      values.resize(n);
      for (uint64_t i = 0; i < n; ++i) {
        const uint64_t lane = source_lane(selection, first + i);
        values[i] = offsets != nullptr ? int_lane(*offsets, lane) : delta_vector_value_at(*delta, lane);
      }
    }
    return integer_chain(vector.kind, values, nulls == 0 ? BlockMask() : BlockMask(bits));
  });
}

// A global dictionary's codes of the output rows (a null row gets code 0) as a GlobalDict column.
CellRef global_dict_into_column(const Vector& vector, const DictStrLanes& form, const Selection& selection,
                                uint64_t rows) {
  BlockVector<uint32_t> codes(rows);
  BlockVector<uint8_t> valid(rows);
  for (uint64_t i = 0; i < rows; ++i) {
    const uint64_t lane = source_lane(selection, i);
    valid[i] = vector.validity && (*vector.validity)[lane] == 0 ? 0 : 1;
    // The code of a null lane may lie past the end of the dictionary, so it must not be passed on.
    codes[i] = valid[i] ? form.codes[lane] : 0;
  }
  return build_global_dict_column(codes, valid, form.global_dict.get());
}

CellRef whole_vector_into_column(const Vector& vector);

}  // namespace

// Builds a column from the selected rows, or from all rows when there is no selection. Constants,
// offsets, steps and global dictionary codes are handled through the selection without an
// intermediate vector; the other forms are gathered first and then converted whole.
CellRef vector_into_column(const Vector& vector, std::optional<std::span<const uint32_t>> selection) {
  if (!selection) return whole_vector_into_column(vector);
  const uint64_t lanes = lane_count(vector);
  // The paths below read lanes without a full check of their own, so all indices are tested before
  // one is chosen.
  for (const uint32_t index : *selection) {
    if (index >= lanes) stop_index_out_of_bounds(index, lanes);
  }
  const uint64_t rows = selection->size();
  if (const auto* form = vector.get_if<ConstLanes>()) return const_into_column(vector.kind, form->value, rows);
  // A sequence with step 0 repeats its start, so only the number of selected rows matters.
  if (const auto* form = vector.get_if<SeqLanes>(); form != nullptr && form->step == 0) {
    return const_into_column(vector.kind, ConstValue::of_int(form->start), rows);
  }
  if (vector.get_if<ForLanes>() != nullptr || vector.get_if<DeltaLanes>() != nullptr) {
    return narrow_into_column(vector, selection, rows);
  }
  if (const auto* form = vector.get_if<DictStrLanes>(); form != nullptr && form->global_dict) {
    return global_dict_into_column(vector, *form, selection, rows);
  }
  return whole_vector_into_column(gather_rows_into_vector(vector, *selection));
}

namespace {

CellRef whole_vector_into_column(const Vector& vector) {
  // Tried before all else, because sharing the existing cell costs no decoding and no new payload.
  if (std::optional<CellRef> cell = referenced_cell(vector)) return std::move(*cell);
  if (const auto* form = vector.get_if<ConstLanes>()) return const_into_column(vector.kind, form->value, form->lanes);
  if (const auto* form = vector.get_if<SeqLanes>()) {
    if (form->step == 0) return const_into_column(vector.kind, ConstValue::of_int(form->start), form->lanes);
    // Each block becomes a sequence of its own, starting at the value of its first lane: with
    // start 10 and step 3, that is 10 + 3 * first.
    return assemble_blocks(vector.kind, form->lanes, [&](uint64_t first, uint64_t n) {
      return retagged(make_sequence_cell(int_lane(*form, first), form->step, n), vector.kind);
    });
  }
  if (const auto* form = vector.get_if<DictStrLanes>(); form != nullptr && form->global_dict) {
    return global_dict_into_column(vector, *form, std::nullopt, form->codes.size());
  }
  if (vector.get_if<ForLanes>() != nullptr || vector.get_if<DeltaLanes>() != nullptr) {
    return narrow_into_column(vector, std::nullopt, lane_count(vector));
  }
  std::optional<CellRef> run;
  // Flat arrays and string views have a direct path. Forms such as runs, local dictionaries, or
  // packed cells whose validity has changed leave `run` empty and are read lane by lane below.
  switch (vector.kind) {
    case Kind::Bool: run = extend_from_lanes<BoolBuilder, BoolLanes>(new_bool_builder(), vector); break;
    case Kind::Float: run = extend_from_lanes<FloatBuilder, FloatLanes>(new_float_builder(), vector); break;
    case Kind::Str:
      if (const auto* form = vector.get_if<ViewsLanes>()) {
        StrBuilder builder = new_str_builder();
        const StrViews& views = form->views;
        for (uint64_t i = 0; i < views.rows(); ++i) {
          const std::optional<std::string_view> text = get_str_view(views, i);
          // Views carry a validity of their own beside the vector's, and a row is written as text
          // only if both call it valid.
          if (text && (!vector.validity || (*vector.validity)[i] != 0)) {
            builder.push(*text);
          } else {
            builder.push_null();
          }
        }
        run = std::move(builder).build();
      }
      break;
    default: run = extend_from_lanes<IntBuilder, IntLanes>(new_int_builder(vector.kind), vector); break;
  }
  if (run) return std::move(*run);
  const auto skip_null = [](auto& builder) { builder.push_null(); };
  switch (vector.kind) {
    case Kind::Bool:
      return build_from_lanes(
          new_bool_builder(), vector, [&](BoolBuilder& b, uint64_t i) { b.push(read_bool_lane(vector, i)); },
          skip_null);
    case Kind::Float:
      return build_from_lanes(
          new_float_builder(), vector, [&](FloatBuilder& b, uint64_t i) { b.push(read_float_lane(vector, i)); },
          skip_null);
    case Kind::Str: {
      // The buffer is shared by all lanes. A short string decoded into it is overwritten by the
      // next read, so the push must be done with the text by then.
      char buffer[8];
      return build_from_lanes(
          new_str_builder(), vector, [&](StrBuilder& b, uint64_t i) { b.push(read_str_lane(vector, i, buffer)); },
          skip_null);
    }
    default:
      return build_from_lanes(
          new_int_builder(vector.kind), vector, [&](IntBuilder& b, uint64_t i) { b.push(read_int_lane(vector, i)); },
          skip_null);
  }
}

}  // namespace

}  // namespace tarvik

namespace tarvik {

// Text of a Sym8 lane is unpacked into the caller's buffer and lasts until that buffer is used
// again; other forms return a view of storage they refer to. A null view reads as empty text, so a
// caller that must tell null from empty asks lane_is_null first.
std::string_view read_str_lane(const Vector& vector, uint64_t i, char (&buffer)[8]) {
  switch (vector.form()) {
    case LaneForm::Views: {
      const std::optional<std::string_view> text = get_str_view(std::get<ViewsLanes>(vector.lanes).views, i);
      return text ? *text : std::string_view();
    }
    case LaneForm::Sym8: {
      const uint64_t word = sym8_word_at(std::get<Sym8Lanes>(vector.lanes), i);
      return sym8_word_text(word, buffer);
    }
    case LaneForm::DictStr: {
      const auto& form = std::get<DictStrLanes>(vector.lanes);
      // The code is followed into the dictionary vector, which may itself be in any text form, and
      // the same buffer is passed on.
      return read_str_lane(*form.dictionary, form.codes[i], buffer);
    }
    case LaneForm::Const: {
      const ConstValue& value = std::get<ConstLanes>(vector.lanes).value;
      if (value.tag == ConstValue::Tag::Str) return *value.text;
      break;
    }
    default: break;
  }
  stop_unreachable("text lanes are read from text forms");
}

// Picks the reader by form and does not look at validity, so the value of a null lane carries no
// meaning.
int64_t read_int_lane(const Vector& vector, uint64_t i) {
  return std::visit([i](const auto& form) { return int_lane(form, i); }, vector.lanes);
}

// Floats exist here as a flat array or as one constant; any other form, including a constant
// without a value, stops.
double read_float_lane(const Vector& vector, uint64_t i) {
  if (const auto* form = vector.get_if<FloatLanes>()) return form->values[i];
  if (const auto* form = vector.get_if<ConstLanes>(); form != nullptr && form->value.tag == ConstValue::Tag::Float) {
    return form->value.number;
  }
  stop_unreachable("float lanes are read from float forms");
}

uint8_t read_bool_lane(const Vector& vector, uint64_t i) {
  uint8_t value = 0;
  // The call returns false when the vector has no boolean form, and `value` was then never set.
  if (!with_bool_reader(vector, [&](auto reader) { value = reader(i); })) {
    stop_unreachable("bool lanes are read from bool forms");
  }
  return value;
}

// --- Row collectors over encoded vectors -------------------------------------------------------------

namespace {

// Accepts an empty range, also one at the very end. The order of the bounds is tested first, so
// `to - from` cannot wrap in the callers that size their output after this check.
void check_row_range(const Vector& vector, uint64_t from, uint64_t to) {
  if (from > to) stop_slice_start(from, to);
  const uint64_t lanes = lane_count(vector);
  if (to > lanes) stop_slice_end(to, lanes);
}

// Calls read(word_of) with a reader of lane words of a Sym8 vector, the Sym8For frame read once.
template <class Read>
void with_sym8_words(const Vector& vector, Read&& read) {
  // The storage is chosen once and `read` gets a reader made for it, so a loop inside `read` does
  // not repeat the choice for each row.
  const auto* sym8 = vector.get_if<Sym8Lanes>();
  if (sym8 == nullptr) stop_unreachable("the string row collectors read Sym8 vectors");
  if (const auto* owned = std::get_if<BlockVector<uint64_t>>(&sym8->words)) {
    const uint64_t* words = owned->data();
    return read([words](uint64_t i) { return words[i]; });
  }
  const Cell* cell = std::get<CellRef>(sym8->words).get();
  if (cell->encoding == Encoding::Sym8For) {
    const Sym8ForFrame frame = read_sym8for_frame(cell);
    const uint64_t mask = width_mask(frame.width);
    return read([frame, mask](uint64_t i) {
      return frame.width == 0 ? frame.base : frame.base + read_bits(frame.packed, frame.width, mask, i * frame.width);
    });
  }
  // The payload is checked for all lanes of the cell at once, which covers every row of a range
  // that check_row_range has accepted.
  const uint8_t* payload = payload_span_checked(cell, cell->lanes * sizeof(uint64_t));
  return read([payload](uint64_t i) {
    uint64_t word;
    std::memcpy(&word, payload + i * sizeof word, sizeof word);
    return word;
  });
}

// A constant against every row's word: one integer comparison per row when the constant has a
// word, else the row's text against the constant's bytes. `constant_left` puts the constant first.
BlockVector<uint8_t> collect_str_cmp(CmpOp op, const TextConstant& constant, const Vector& vector, uint64_t from,
                                     uint64_t to, bool constant_left) {
  // The range is checked before the output is sized. Output slot i - from belongs to row i, so
  // rows 100 to 102 fill slots 0 to 2. Null rows are compared by whatever word they hold, and the
  // caller has to apply the validity.
  check_row_range(vector, from, to);
  BlockVector<uint8_t> out(to - from);
  with_sym8_words(vector, [&](auto word_of) {
    if (constant.word) {
      const uint64_t key = *constant.word;
      // The operator becomes a compile-time constant inside the lambda, so the loops do not branch
      // on it for each row.
      with_cmp_op(op, [&](auto fixed) {
        constexpr CmpOp Op = decltype(fixed)::value;
        if (constant_left) {
          for (uint64_t i = from; i < to; ++i) out[i - from] = apply_cmp<Op>(key, word_of(i));
        } else {
          for (uint64_t i = from; i < to; ++i) out[i - from] = apply_cmp<Op>(word_of(i), key);
        }
      });
      return;
    }
    // Without a word for the constant, each row is unpacked into this buffer and compared as text
    // before the next row overwrites it.
    char buffer[8];
    for (uint64_t i = from; i < to; ++i) {
      const uint64_t word = word_of(i);
      const std::string_view row = sym8_word_text(word, buffer);
      out[i - from] = constant_left ? compare_str_op(op, constant.bytes, row) : compare_str_op(op, row, constant.bytes);
    }
  });
  return out;
}

}  // namespace

// The constant is the left operand. For less-than with constant "b" and row "c" this gives 1,
// while collect_str_cmp_vector_const gives 0 for the same pair.
BlockVector<uint8_t> collect_str_cmp_const_vector(CmpOp op, const TextConstant& constant, const Vector& vector,
                                                  uint64_t from, uint64_t to) {
  return collect_str_cmp(op, constant, vector, from, to, true);
}

BlockVector<uint8_t> collect_str_cmp_vector_const(CmpOp op, const TextConstant& constant, const Vector& vector,
                                                  uint64_t from, uint64_t to) {
  return collect_str_cmp(op, constant, vector, from, to, false);
}

BlockVector<uint8_t> collect_sym8_cmp_vector_vector(CmpOp op, const Vector& left, const Vector& right, uint64_t from,
                                                    uint64_t to) {
  // The sides may have different lane counts, so the range has to fit in both.
  check_row_range(left, from, to);
  check_row_range(right, from, to);
  BlockVector<uint8_t> out(to - from);
  // Nesting the two calls gives the loop one reader per side, so packed, plain and owned words can
  // be compared in any pairing.
  with_sym8_words(left, [&](auto left_word) {
    with_sym8_words(right, [&](auto right_word) {
      with_cmp_op(op, [&](auto fixed) {
        for (uint64_t i = from; i < to; ++i) {
          out[i - from] = apply_cmp<decltype(fixed)::value>(left_word(i), right_word(i));
        }
      });
    });
  });
  return out;
}

namespace {

// Calls f(value) for the dictionary value of each row of a DictInt vector in [from, to).
template <class F>
void for_each_dict_int(const Vector& vector, uint64_t from, uint64_t to, F&& f) {
  const auto* form = vector.get_if<DictIntLanes>();
  if (form == nullptr) stop_unreachable("the math row collectors read DictInt vectors");
  check_row_range(vector, from, to);
  for (uint64_t i = from; i < to; ++i) f(int_lane(*form, i));
}

}  // namespace

// Applies the operator to the dictionary value of each row, in row order. Null rows produce a
// number as well, so the result always has one slot per row and the validity must be kept by the
// caller.
BlockVector<double> collect_math_over_byte_codes(MathOp op, const Vector& vector, uint64_t from, uint64_t to) {
  const auto code = static_cast<uint8_t>(op);
  if (code > 7) stop_unreachable("math operator codes are 0..=7");
  BlockVector<double> out;
  // A reversed range must not wrap into a huge reservation. It reserves nothing here and is
  // stopped by the range check inside for_each_dict_int.
  out.reserve(to >= from ? to - from : 0);
  for_each_dict_int(vector, from, to, [&](int64_t value) {
    const auto x = static_cast<double>(value);
    switch (code) {
      case 0: out.push_back(std::log(x)); break;
      case 1: out.push_back(std::log1p(x)); break;
      case 2: out.push_back(std::exp(x)); break;
      case 3: out.push_back(std::sqrt(x)); break;
      // The sign is taken from the integer, before the conversion to double plays a part.
      case 4: out.push_back(value > 0 ? 1.0 : value < 0 ? -1.0 : 0.0); break;
      // Codes 5 to 7 pass the range test above and give the value itself, converted to double.
      default: out.push_back(x); break;
    }
  });
  return out;
}

// Gives the same signs as operator code 4 above, but as integers: -7 becomes -1, 0 stays 0 and 12
// becomes 1. Null rows get a value too.
BlockVector<int64_t> collect_sign_over_byte_codes(const Vector& vector, uint64_t from, uint64_t to) {
  BlockVector<int64_t> out;
  out.reserve(to >= from ? to - from : 0);
  for_each_dict_int(vector, from, to, [&](int64_t value) { out.push_back(value > 0 ? 1 : value < 0 ? -1 : 0); });
  return out;
}

}  // namespace tarvik
