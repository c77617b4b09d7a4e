// The vectorised group table of the vectorised group-by sink: every row of a chunk (at most
// BLOCK_LANES rows) is mapped to a dense 32-bit group id in one pass, with keys held column by
// column in key stores that specialise to words, strings, dictionary codes or 8-byte string
// symbols. A table is probed through its slot index by row hash, directly by key value (dense mode,
// one small-range numeric key) or directly by dictionary codes (code mode). One worker fills each
// table; the sink's finish merges them.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "alloc.h"
#include "blockpool.h"
#include "exec/vec_median.h"
#include "pipeline/vector.h"
#include "strviews.h"
#include "uninit_alloc.h"

namespace tarvik {

// --- Key inputs ----------------------------------------------------------------------------------
//
// One key column of one chunk in the form the chunk holds it. A key input borrows the chunk's
// buffers and is valid for that chunk only. A validity, where a form has one, is one byte per row
// (1 valid, 0 null); absent means every row is valid.

using KeyValidity = std::optional<std::span<const uint8_t>>;

// Unsigned 8-, 16- or 32-bit codes (width tags 0, 1, 2).
using NarrowCodes = std::variant<std::span<const uint8_t>, std::span<const uint16_t>, std::span<const uint32_t>>;

struct KeyInput {
  enum class Form : uint8_t {
    WordLanes = 0,
    WordConst = 1,
    WordSeq = 2,
    WordFor = 3,
    BoolBits = 4,
    WordDict = 5,
    WordDelta = 6,
    WordRuns = 7,
    StrLanes = 8,
    StrConst = 9,
    StrDict = 10,
    Sym8Lanes = 11,
    Sym8Const = 12,
    Sym8Cell = 13,
  };

  struct WordLanes {
    KeyValidity validity;
    std::span<const uint64_t> words;
  };
  struct WordConst {
    uint8_t valid;
    uint64_t word;
  };
  struct WordSeq {
    int64_t start;
    int64_t step;
  };
  struct WordFor {
    int64_t base;
    KeyValidity validity;
    NarrowCodes codes;
  };
  struct BoolBits {
    KeyValidity validity;
    const Cell* cell;  // a Bool cell of encoding BoolBits
  };
  struct WordDict {
    KeyValidity validity;
    const Cell* cell;  // a Dict leaf: one 8-bit code per row in its payload
    std::span<const int64_t> values;
  };
  struct WordDelta {
    const DeltaLanes* delta;
  };
  struct WordRuns {
    KeyValidity validity;
    std::span<const int64_t> values;
    std::span<const uint32_t> ends;  // ascending exclusive run ends
  };
  struct StrLanes {
    KeyValidity validity;
    std::span<const StrView> views;
  };
  struct StrConst {
    uint8_t valid;
    StrView view;
  };
  struct StrDict {
    KeyValidity validity;
    std::optional<std::span<const StrView>> entry_views;
    std::optional<std::span<const uint64_t>> sym8_table;  // one symbol per entry
    std::span<const uint32_t> codes;
    std::span<const uint64_t> entry_terms;  // key word xor KEY_WORD_MIX per entry
    Cell* dictionary;                       // compared by identity; its lanes are the entries
  };
  struct Sym8Lanes {
    KeyValidity validity;
    std::span<const uint64_t> symbols;
  };
  struct Sym8Const {
    uint8_t valid;
    uint64_t symbol;
  };
  struct Sym8Cell {
    KeyValidity validity;
    // A Str leaf of encoding Sym8 or Sym8For, or a list of symbols.
    std::variant<const Cell*, std::span<const uint64_t>> source;
  };

  std::variant<WordLanes, WordConst, WordSeq, WordFor, BoolBits, WordDict, WordDelta, WordRuns, StrLanes, StrConst,
               StrDict, Sym8Lanes, Sym8Const, Sym8Cell>
      data;

  Form form() const noexcept { return static_cast<Form>(data.index()); }
  bool is_word_form() const noexcept { return data.index() <= static_cast<size_t>(Form::WordRuns); }
  template <class F>
  const F* get_if() const noexcept {
    return std::get_if<F>(&data);
  }
};

// The words (0 for a null row) and validity bytes of the first `rows` rows of a word-form key input.
void vectable_key_words(const KeyInput& key, uint64_t rows, BlockVector<uint64_t>& words, BlockVector<uint8_t>& valid);

// The view of an 8-byte string symbol: its bytes up to the last non-zero one, inline.
StrView sym8_view(uint64_t symbol) noexcept;

// --- Row hash ------------------------------------------------------------------------------------

// Mixed into every valid key word, so that a null (term 0) differs from the word 0 and "".
inline constexpr uint64_t KEY_WORD_MIX = 0x2545f4914f6cdd1d;
inline constexpr uint64_t VEC_ROW_HASH_MUL = 0xff51afd7ed558ccd;
// The row hash of a single null key.
inline constexpr uint64_t NULL_KEY_ROW_HASH = 0x9341ca22e4ac1dc6;

// The key word of a string: the finished key hash of its bytes without a closing word ("" is 0).
uint64_t key_word(std::string_view bytes) noexcept;
// The key word of the string a symbol stands for.
uint64_t sym8_key_word(uint64_t symbol) noexcept;

// One key column's term mixed into a running row hash.
constexpr uint64_t vectable_row_hash_step(uint64_t hash, uint64_t term) noexcept {
  uint64_t mixed = hash ^ term;
  mixed ^= mixed >> 33;
  mixed *= VEC_ROW_HASH_MUL;
  return mixed ^ (mixed >> 29);
}
// The row hash of a row whose key columns have these terms (0 for a null, else key word xor
// KEY_WORD_MIX), in key order; no column gives KEY_HASH_MUL.
uint64_t vectable_row_hash(std::span<const uint64_t> terms) noexcept;

// One row hash per row for `rows` rows, column by column. `out` is the caller's scratch; it is
// replaced and keeps its capacity.
void vectable_hash_rows(std::span<const KeyInput> keys, uint64_t rows, BlockVector<uint64_t>& out);

// The per-lane step for symbols delivered one lane at a time from a Sym8Cell input.
struct Sym8HashLanes {
  KeyValidity validity;
  uint64_t last_symbol = 0;
  uint64_t last_term = KEY_WORD_MIX;
  std::span<uint64_t> out;
};
void hash_sym8_lane(Sym8HashLanes& state, uint64_t lane, uint64_t symbol);
// Runs the unpacking loop over a Sym8For payload's packed codes (width 1 to 64), handing base +
// code of every lane to hash_sym8_lane.
void unpack_sym8for_hash_rows(Sym8HashLanes& state, std::span<const uint8_t> packed, uint32_t width, uint64_t base,
                              uint64_t lanes);

// --- Key stores ----------------------------------------------------------------------------------

// The growing-array allocator for a list that grows by `resize` into room its writer fills afterwards: an
// element added without a value is left as it is instead of being zeroed.
template <class T>
using UninitializedAllocator = LeftUninitialized<GrowingArrayAllocator, T>;

// The one-word-per-group list of a Words or Sym8 store. It grows without zeroing: the dense probe
// writes its new groups' keys straight into the room it adds (see vectable.cc).
using StoreWords = std::vector<uint64_t, UninitializedAllocator<uint64_t>>;
// The views and codes lists of Strings and Codes stores grow the same way: the partition scatter
// opens room for a batch's rows and writes every entry.
using StoreViews = std::vector<StrView, UninitializedAllocator<StrView>>;
using StoreCodes = std::vector<uint32_t, UninitializedAllocator<uint32_t>>;

// The keys of every group for one key column; every array has one entry per group. A null key is
// stored with valid 0 and a zero entry. The partition scatter's stores hold rows instead of groups
// and leave `valid` empty while every row is valid; the size is that of the key list.
struct VecKeyStore {
  enum class Variant : uint8_t { Words = 0, Strings = 1, Codes = 2, Sym8 = 3 };

  struct Words {
    StoreWords values;
    GrowingVector<uint8_t> valid;
  };
  struct Strings {
    StoreViews views;
    GrowingVector<uint8_t> valid;
  };
  struct Codes {
    StoreCodes codes;
    GrowingVector<uint8_t> valid;
    CellRef dict;  // the dictionary the codes index
  };
  struct Sym8 {
    StoreWords symbols;
    GrowingVector<uint8_t> valid;
  };

  std::variant<Words, Strings, Codes, Sym8> data;

  Variant variant() const noexcept { return static_cast<Variant>(data.index()); }
  uint64_t size() const noexcept;
};

// Appends row `row` of a key input to a store (valid byte and key; a null row a zero entry). The
// store's kind must take the input's form: words from value forms, views from every text form,
// 8-byte words from symbol forms and from dictionaries that carry symbols, codes from dictionaries.
void append_store_key(const KeyInput& key, uint64_t row, VecKeyStore& store);

// Turns a Codes store into a Strings store over the dictionary's views; the store's dictionary
// reference moves into `backing`.
void demote(VecKeyStore& store, BlockVector<StrKeep>& backing);
// Turns a Sym8 store into a Strings store of inline views. Both keep an empty validity (every entry
// valid) empty.
void demote_sym8_col(VecKeyStore& store);

// --- The table -----------------------------------------------------------------------------------

inline constexpr uint64_t VEC_TABLE_SLOTS = 1024;
inline constexpr uint64_t VEC_TABLE_DENSE_SLOTS = 16;
inline constexpr uint64_t VEC_SLOT_TAG_MASK = 0xffff000000000000;
inline constexpr uint64_t VEC_PREFETCH_ROWS = 32;
// The largest combined code space of the code mode.
inline constexpr uint64_t VEC_CODE_SPACE_LIMIT = 0x10000;
// The largest combined code space of a hashed table's code cache: two columns of 8-bit offsets
// with their null code (257 x 257) fit, and the id list of that many codes (512 KiB) stays in the
// cache.
inline constexpr uint64_t VEC_CHUNK_CODE_SPACE_LIMIT = 0x20000;
// The widest key range a dense table addresses directly (32 MiB of group entries).
inline constexpr uint64_t VEC_DENSE_SPAN_LIMIT = 0x800000;
inline constexpr uint32_t NO_GROUP = 0xffffffff;

// Hashes the dense table's outside keys under a per-table random seed: those keys come from data.
struct SeededWordHash {
  uint64_t seed;
  size_t operator()(int64_t key) const noexcept;
};

struct DenseMode {
  BlockVector<uint32_t> groups;  // group id + 1 per key value from min; 0 while none
  std::unordered_map<int64_t, uint32_t, SeededWordHash> outside;
  int64_t min;
  uint32_t null_group = NO_GROUP;
};

struct CodeMode {
  BlockVector<CellRef> dicts;  // the adopted dictionary of each key column, held by reference
  BlockVector<uint64_t> strides;
  BlockVector<uint32_t> code_groups;  // group id + 1 per combined code; 0 while none
};

// The groups that combined codes found in earlier chunks of a hashed table, while the chunks' key
// columns keep what their codes mean (the same dictionaries, the same frame-of-reference bases): a
// dictionary shared by many blocks (a row group's) is looked up in the index once per combined
// code instead of once per chunk.
struct CodeIdCache {
  BlockVector<CellRef> dicts;  // the dictionary of each key column, held by reference; none for offsets
  BlockVector<int64_t> bases;  // the base of each column of 8-bit offsets
  BlockVector<uint32_t> ids;   // group id + 1 per combined code; 0 while none
  BlockVector<uint64_t> found;  // the codes set in `ids`, to clear them when the dictionaries change
};

struct DenseBounds {
  int64_t min;
  int64_t max;
};

// --- Aggregate states ----------------------------------------------------------------------------

// The aggregate a table computes, by kernel code.
enum class VecAggKind : uint8_t {
  Count = 0,
  SumInt = 1,
  SumFloat = 2,
  Mean = 3,
  Std = 4,
  Var = 5,
  MinMaxInt = 6,
  MinMaxFloat = 7,
  Corr = 8,
  MinMaxStr = 9,
  FirstLastInt = 10,
  FirstLastFloat = 11,
  FirstLastBool = 12,
  FirstLastStr = 13,
  Median = 14,
  Quantile = 15,
};
inline constexpr uint8_t VEC_AGG_KIND_COUNT = 16;

// One aggregate of a sink plan: its kernel code and, for Min/Max and First/Last, a flag that is
// non-zero for Min resp. First; a quantile's q. The sink's list of them (its kernel row) gives the
// tables' states index by index.
struct AggKernel {
  uint8_t kind = 0;
  uint8_t flag = 0;
  double q = 0.0;
};

// Per-group arrays, one entry per group, indexed by group id; a new group's entries are zero.
// A kept value (Min/Max, First/Last) means something only where `seen` is 1.
template <class T>
struct VecKeptValues {
  GrowingVector<T> values;
  GrowingVector<uint8_t> seen;
  template <class F>
  void each_array(F&& f) {
    f(values);
    f(seen);
  }
};
template <class T>
struct VecMinMax : VecKeptValues<T> {
  bool is_min = false;
};
template <class T>
struct VecFirstLast : VecKeptValues<T> {
  bool is_first = false;
};

struct VecAggState {
  struct Count {
    GrowingVector<uint64_t> counts;
    template <class F>
    void each_array(F&& f) {
      f(counts);
    }
  };
  struct SumInt {
    GrowingVector<int64_t> sums;
    template <class F>
    void each_array(F&& f) {
      f(sums);
    }
  };
  struct SumFloat {
    GrowingVector<double> sums;
    template <class F>
    void each_array(F&& f) {
      f(sums);
    }
  };
  struct Mean {
    GrowingVector<double> sums;
    GrowingVector<uint64_t> counts;
    template <class F>
    void each_array(F&& f) {
      f(sums);
      f(counts);
    }
  };
  // Standard deviation and variance keep the count, the running mean and the sum of squared
  // deviations from it: updated one value at a time and merged pairwise without the cancellation
  // that a sum of squares suffers for values far from zero.
  struct Moments {
    GrowingVector<uint64_t> counts;
    GrowingVector<double> means;
    GrowingVector<double> m2;
    template <class F>
    void each_array(F&& f) {
      f(counts);
      f(means);
      f(m2);
    }
  };
  struct Std : Moments {};
  struct Var : Moments {};
  struct Corr {
    GrowingVector<uint64_t> n;
    GrowingVector<double> sum_x, sum_y, sum_xy, sum_xx, sum_yy;
    template <class F>
    void each_array(F&& f) {
      f(n);
      f(sum_x);
      f(sum_y);
      f(sum_xy);
      f(sum_xx);
      f(sum_yy);
    }
  };
  using MinMaxInt = VecMinMax<int64_t>;
  using MinMaxFloat = VecMinMax<double>;
  using MinMaxStr = VecMinMax<StrView>;
  using FirstLastInt = VecFirstLast<int64_t>;
  using FirstLastFloat = VecFirstLast<double>;
  using FirstLastBool = VecFirstLast<uint8_t>;
  using FirstLastStr = VecFirstLast<StrView>;
  // Median and quantile (exec/vec_median).
  using Values = VecValues;

  std::variant<Count, SumInt, SumFloat, Mean, Std, Var, Corr, MinMaxInt, MinMaxFloat, MinMaxStr, FirstLastInt,
               FirstLastFloat, FirstLastBool, FirstLastStr, Values>
      data;
};

// The empty state of one kernel; a code past 15 stops.
VecAggState vec_agg_state_new(AggKernel kernel);

// Long strings that a table keeps (stored keys, kept Min/Max/First/Last values), copied into blocks
// the table owns, so that nothing of a batch has to stay alive for them. Blocks never move.
class KeptStrings {
 public:
  // The view of `text`: inline when short, else over a copy held here.
  StrView keep(std::string_view text);
  // Whether a long view points into the block being filled.
  bool holds(const StrView& view) const noexcept;
  uint64_t bytes() const noexcept { return used_total_; }

 private:
  BlockVector<std::unique_ptr<char[]>> blocks_;
  uint64_t used_ = 0;
  uint64_t capacity_ = 0;
  uint64_t used_total_ = 0;
};

struct VecTable {
  GrowingVector<uint64_t> slots;  // 0 empty, else (hash & tag mask) | (group id + 1)
  BlockVector<VecKeyStore> keys;
  // The row hash of each group. A dense table keeps none: its one key column gives them (see
  // vectable_group_hash), and its probe never reads them.
  GrowingVector<uint64_t> hashes;
  BlockVector<StrKeep> backing;  // owners of the bytes that long stored views point into
  std::optional<DenseMode> dense;
  std::optional<CodeMode> codes;
  bool codes_refused = false;
  CodeIdCache code_ids;  // of the hashed probe
  BlockVector<VecAggState> aggs;  // one per kernel of the sink plan, in kernel order
  KeptStrings kept;                // the bytes of long stored key views and kept aggregate strings

  // Per-chunk scratch of the code probe (combined codes), kept for its capacity.
  BlockVector<uint64_t> scratch;

  uint64_t groups = 0;  // the group count; ids run from 0 to groups - 1

  uint64_t group_count() const noexcept { return groups; }
};

// A hashed table with one store per key kind byte (0 Words, 1 Strings), one state per kernel and
// `slot_count` empty slots (a power of two).
VecTable vectable_new(std::span<const uint8_t> key_kinds, uint64_t slot_count,
                      std::span<const AggKernel> kernels = {});
// The table of a group-by over keys of these kinds: dense with 16 slots when there is exactly one
// key, it is not Str and bounds are given; else hashed with 1024 slots. A bounds span that
// overflows or passes VEC_DENSE_SPAN_LIMIT stops.
VecTable vectable_new_for_keys(std::span<const Kind> key_kinds, std::optional<DenseBounds> bounds,
                               std::span<const AggKernel> kernels = {});
// Room for n groups without further allocation (the index sized for n alone).
void vectable_reserve(VecTable& table, uint64_t n);
// Doubles the slot index and re-enters every group by its stored hash.
void vectable_grow_index(VecTable& table);
// The slots the index holds once the hashed probe of a chunk of `rows` rows has made room for them
// (it grows, by doubling, before any row is placed); the current count for a table that places
// rows without the index (dense, or probing by codes).
uint64_t vectable_slots_for_chunk(const VecTable& table, uint64_t rows) noexcept;
// The row hash of group `group`: stored, or in a dense table computed from the group's key.
uint64_t vectable_group_hash(const VecTable& table, uint64_t group);

// --- Probing -------------------------------------------------------------------------------------

// Gives every row its group id in `ids` (replaced), creating missing groups. The row count is the
// number of hashes; in dense and code mode the hashes are not read.
void vectable_probe_chunk(VecTable& table, std::span<const KeyInput> keys, std::span<const uint64_t> hashes,
                          BlockVector<uint32_t>& ids);
// Creates one group from row `row` of the key inputs with the given hash (a dense table keeps
// none); returns its id.
uint32_t vectable_push_group(VecTable& table, std::span<const KeyInput> keys, uint64_t row, uint64_t hash);

// --- Store specialisation and dictionary adoption ------------------------------------------------

// Fits each key store to this chunk's key input: an empty Strings store specialises to Sym8 or
// Codes, a Sym8 or Codes store that the input does not fit is demoted to Strings.
void vectable_fit_key_stores(VecTable& table, std::span<const KeyInput> keys);
// True when the chunk is to be probed by dictionary codes; engages the code mode on a table's
// first chunk when every key is dictionary-coded over distinct entries in a small code space.
bool vectable_adopt_key_dicts(VecTable& table, std::span<const KeyInput> keys);
// Ends the code mode for good and rebuilds the slot index from the stored hashes.
void vectable_leave_code_mode(VecTable& table);

// Whether a Str dictionary's valid entries are all different, checked once per dictionary (per
// thread, for its most recently used dictionaries).
bool dictionary_entries_distinct(Cell* dictionary);

// --- Aggregate inputs ----------------------------------------------------------------------------
//
// One aggregate's input for one chunk, typed for its kernel: a borrowed view of the evaluated input
// vector's lanes (valid while the vector lives) with one lane per row. `validity` holds the vector's
// own validity bytes, present for any form (1 valid, 0 null; absent means every row is valid); a
// form's own validity (the views', the dictionary entries') comes on top of it.
struct AggInput {
  enum class Form : uint8_t {
    Validity = 0,
    CountConst = 1,
    IntLanes = 2,
    IntConst = 3,
    IntSeq = 4,
    IntFor = 5,
    IntDict = 6,
    IntDelta = 7,
    IntRuns = 8,
    FloatLanes = 9,
    FloatConst = 10,
    BoolLanes = 11,
    BoolConst = 12,
    BoolBits = 13,
    StrLanes = 14,
    Sym8Lanes = 15,
    StrDict = 16,
    StrConst = 17,
  };

  // The Count input: a row counts when it is valid, its view is valid and its dictionary entry (when
  // codes are given) is valid.
  struct Validity {
    KeyValidity views_validity;
    std::span<const uint32_t> codes;
    std::span<const uint8_t> entry_validity;
  };
  struct CountConst {
    uint8_t valid;
  };
  struct IntLanes {
    std::span<const int64_t> values;
  };
  struct IntConst {
    uint8_t valid;
    int64_t value;
  };
  struct IntSeq {
    int64_t start;
    int64_t step;
  };
  struct IntFor {
    int64_t base;
    NarrowCodes codes;  // zero-extended offsets from the base
  };
  struct IntDict {
    const Cell* cell;  // a Dict leaf: one 8-bit code per row in its payload
    std::span<const int64_t> values;
  };
  struct IntDelta {
    const DeltaLanes* delta;
  };
  struct IntRuns {
    std::span<const int64_t> values;
    std::span<const uint32_t> ends;  // ascending exclusive run ends
  };
  struct FloatLanes {
    std::span<const double> values;
  };
  struct FloatConst {
    uint8_t valid;
    double value;
  };
  struct BoolLanes {
    std::span<const uint8_t> values;  // 0 or 1
  };
  struct BoolConst {
    uint8_t value;  // 0 false, 1 true, 2 null
  };
  struct BoolBits {
    const Cell* cell;  // a Bool cell of encoding BoolBits
  };
  struct StrLanes {
    std::span<const StrView> views;
    KeyValidity views_validity;
  };
  struct Sym8Lanes {
    // A list of symbols, or a Str leaf of encoding Sym8 or Sym8For read in place.
    std::variant<std::span<const uint64_t>, const Cell*> source;
  };
  struct StrDict {
    std::span<const uint32_t> codes;
    std::span<const StrView> entries;
    std::span<const uint8_t> entry_validity;
  };
  struct StrConst {
    const std::string* text;  // null for the null constant
  };

  KeyValidity validity;
  std::variant<Validity, CountConst, IntLanes, IntConst, IntSeq, IntFor, IntDict, IntDelta, IntRuns, FloatLanes,
               FloatConst, BoolLanes, BoolConst, BoolBits, StrLanes, Sym8Lanes, StrDict, StrConst>
      data;

  Form form() const noexcept { return static_cast<Form>(data.index()); }
  template <class F>
  const F* get_if() const noexcept {
    return std::get_if<F>(&data);
  }
};

// --- Aggregate updates ---------------------------------------------------------------------------

// Folds one chunk's typed input (one lane per group id in `ids`) into state `agg` of the table:
// Count counts valid rows, integer sums wrap, float sums add in row order, Std and Var update their
// moments one value at a time, Min/Max skip NaN and keep the first of equal values, First keeps a
// group's first valid value and Last its last. One dispatch on (state, form) per call; constants
// are tested first and a null one changes nothing. A form the state does not take stops, as does any
// input to a Corr state. Long kept strings are copied into the table's own blocks.
void vectable_update_agg(VecTable& table, uint64_t agg, std::span<const uint32_t> ids, const AggInput& input);
// Adds every row whose two inputs are both valid to the Corr state `agg`: the pair count and the
// sums of x, y, x*y, x*x and y*y, in row order. Two non-constant numeric inputs run one loop chosen
// for their pair of forms; a constant sends the chunk through agg_input_lane_f64.
void update_pair(std::span<VecAggState> aggs, uint64_t agg, std::span<const uint32_t> ids, const AggInput& x,
                 const AggInput& y);
// Row `row` of a numeric input as a double, or none when the row is null; a non-numeric form stops.
std::optional<double> agg_input_lane_f64(const AggInput& input, uint64_t row);
// How many single rows of delta-coded or run-length inputs this thread's First/Last updates have
// decoded (for tests).
uint64_t vec_agg_random_decodes() noexcept;

// Calls read(reader) with a reader `double(uint64_t lane)` over float lanes, or over integer lanes
// converted to the nearest double, and returns true; false for every other form.
template <class Read>
bool with_number_reader(const Vector& vector, Read&& read) {
  if (with_float_reader(vector, read)) return true;
  return with_int_reader(vector, [&read](auto lane) {
    read([lane](uint64_t row) { return static_cast<double>(lane(row)); });
  });
}

// One byte per row (1 valid) for the first `rows` lanes of an aggregate input, over the lane-level
// and entry-level nulls (a null constant, null views, null dictionary entries), built in `scratch`
// when needed; null when every row is valid. A vector with fewer lanes stops.
const uint8_t* lane_validity(const Vector& input, uint64_t rows, BlockVector<uint8_t>& scratch);
// Whether the input is the null constant.
bool all_null(const Vector& input);
// Combines a partial (count, mean, sum of squared deviations) into a group's moments.
void merge_moments(VecAggState::Moments& state, uint64_t group, uint64_t count, double mean, double m2);

// --- Finish and merge ----------------------------------------------------------------------------

// A Str column of one row per view (the shorter of the two lists), null where the validity byte is
// 0: blocks of BLOCK_LANES lanes, each the first of a constant, 8-byte-word or views encoding that
// takes it; no row gives an empty Plain cell, several blocks a Directory.
CellRef build_str_column_from_views(std::span<const StrView> views, std::span<const uint8_t> valid);

// The finished values of groups [start, end) of one aggregate state as a column of `kind`: counts and
// sums as held, means, deviations, variances and correlations computed (null below their least
// count), kept values where seen.
CellRef vec_agg_column(const VecAggState& state, Kind kind, uint64_t start, uint64_t end);

// The key columns, then one column per aggregate, one row per group in group-id order.
std::vector<CellRef> vectable_finish(const VecTable& table, std::span<const Kind> key_kinds,
                                     std::span<const Kind> agg_kinds);

// Read by every merge thread of one finish: each table's groups listed per partition (ascending
// ids), the tables themselves (read only, alive and unchanged until every thread has returned) and
// the plan's layout. Threads claim partitions from `next`.
struct VecMergeJob {
  std::atomic<uint64_t> next{0};
  uint64_t partitions = 0;
  BlockVector<BlockVector<BlockVector<uint32_t>>> lists;  // [table][partition] -> group ids
  BlockVector<uint8_t> store_kinds;                       // 1 for a Str key, else 0
  BlockVector<const VecTable*> tables;                    // in worker order
  std::span<const AggKernel> kernels;
  std::span<const Kind> key_kinds;
  std::span<const Kind> agg_kinds;
};

struct VecMergedPartition {
  uint64_t partition;
  std::vector<CellRef> columns;
};

// The partition of a group: bits 32 to 47 of its stored hash, mod the partition count.
inline uint64_t vec_partition_of(uint64_t hash, uint64_t partitions) noexcept {
  return ((hash >> 32) & 0xffff) % partitions;
}
// Each table's group ids listed by partition, ascending.
BlockVector<BlockVector<uint32_t>> vectable_partition_groups(const VecTable& table, uint64_t partitions);

// Claims partitions until none is left; merges the listed groups of every table, in table order,
// into a fresh table and finishes it. Partitions without groups give nothing. Returns the pairs in
// claim order.
BlockVector<VecMergedPartition> vectable_merge_task(VecMergeJob& job);

// Merges every group of `source` into `target` (found by its stored key, created where missing), in
// group order, as the merge of a partition does.
void vectable_merge_table(VecTable& target, const VecTable& source);

// How the tables' groups may merge into one of them, table after table (vectable_merge_table, or
// vectable_merge_by_codes): by code where every table with groups is keyed by codes of the same
// dictionaries, its code map in place, so that one table's groups find another's with no hash
// probe or key comparison; by hash where none of them is dense or keyed by codes. Neither where a
// table holds a median's or quantile's values, which merge only into a fresh table.
enum class VecSerialMerge : uint8_t { None = 0, ByCodes = 1, ByHashes = 2 };
VecSerialMerge vectable_serial_merge(std::span<const VecTable* const> tables);
// vectable_merge_table for two tables that merge by code: `source`'s groups found in `target`'s
// code map, a new one created with its stored hash.
void vectable_merge_by_codes(VecTable& target, const VecTable& source);

// Merges the states of groups from[i] of `source` into groups to[i] of `target`, in order: counts
// and sums add, moments combine pairwise, a kept value is taken by the rule of its kind (First from
// the earlier table, Last from the later one).
void vec_agg_merge(VecAggState& target, std::span<const uint32_t> to, const VecAggState& source,
                   std::span<const uint32_t> from);

}  // namespace tarvik
