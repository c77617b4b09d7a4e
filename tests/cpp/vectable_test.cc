/*
 * Checks the vectorised group-by table by feeding it chunks of key columns and comparing the group
 * ids it returns with the ids a plain map would give. Buffers, Dictionary and Generator build each
 * column twice, once as a KeyInput that borrows its data and once as decoded reference keys.
 * push_chunk then runs adoption, hashing and the probe in that order, and run_model compares the
 * result with first-seen order. Later tests feed small hand-written chunks to pin down one mode at
 * a time: hashed, dense over a bounded integer range, or combined dictionary codes. Because inputs
 * only borrow, their Buffers and Dictionary objects must outlive each call that uses them.
 */
#include "exec/vectable.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <deque>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <optional>
#include <string>
#include <unordered_map>
#include <thread>
#include <vector>

#include "exec/keys.h"
#include "stop_message.h"
#include "str_lanes.h"

namespace tarvik {
namespace {

// --- Fixture: key inputs built by hand, with a decoded reference key per row -----------------------

// Owns the buffers that the key inputs of a test borrow.
struct Buffers {
  // Deques, because appending to one never moves the elements already in it. A vector of strings
  // would move its strings as it grows, and a short string keeps its bytes inside the object, so a
  // view of a 13-byte text could be left dangling; the address taken of a DeltaLanes has the same
  // need.
  std::deque<std::vector<uint64_t>> words;
  std::deque<std::vector<int64_t>> ints;
  std::deque<std::vector<uint8_t>> bytes;
  std::deque<std::vector<uint16_t>> shorts;
  std::deque<std::vector<uint32_t>> codes;
  std::deque<std::vector<StrView>> views;
  std::deque<std::string> strings;
  std::deque<DeltaLanes> deltas;
  std::vector<CellRef> cells;

  template <class T>
  std::span<const T> own(std::deque<std::vector<T>>& list, std::vector<T> values) {
    // The span is taken from the stored vector after the move, so it stays valid for as long as
    // this Buffers lives, however many lists are added later.
    list.push_back(std::move(values));
    return {list.back().data(), list.back().size()};
  }
  std::span<const uint64_t> own(std::vector<uint64_t> v) { return own(words, std::move(v)); }
  std::span<const int64_t> own(std::vector<int64_t> v) { return own(ints, std::move(v)); }
  std::span<const uint8_t> own(std::vector<uint8_t> v) { return own(bytes, std::move(v)); }
  std::span<const uint16_t> own(std::vector<uint16_t> v) { return own(shorts, std::move(v)); }
  std::span<const uint32_t> own(std::vector<uint32_t> v) { return own(codes, std::move(v)); }
  std::span<const StrView> own(std::vector<StrView> v) { return own(views, std::move(v)); }
  StrView view(const std::string& text) {
    // The view is made from the stored copy, not from the argument, which is often a temporary.
    strings.push_back(text);
    return make_str_view(strings.back());
  }
  // Takes over the caller's reference to a freshly made cell and returns the bare pointer for use
  // in a key input. The pointer is good only while this Buffers lives.
  Cell* cell(Cell* made) {
    cells.push_back(CellRef::adopt(made));
    return made;
  }
};

// The decoded key of one column of one row, as the reference map sees it.
using RefKey = std::optional<std::string>;

// The reference form of a numeric key is its eight raw bytes. The explicit length keeps zero bytes
// in, so small numbers are not cut short.
std::string word_text(uint64_t word) { return std::string(reinterpret_cast<const char*>(&word), 8); }

// Packs the text into a word from the top byte down and leaves zeros below, so "ab" gives
// 0x6162000000000000. The text must have at most 8 bytes, since a ninth would make the shift count
// wrap round.
uint64_t symbol_of(std::string_view text) {
  uint64_t symbol = 0;
  for (size_t i = 0; i < text.size(); ++i) symbol |= uint64_t{static_cast<uint8_t>(text[i])} << (56 - 8 * i);
  return symbol;
}

std::string view_text_or_null(const StrView& view) {
  const std::optional<std::string_view> text = view.text();
  return text ? std::string(*text) : std::string("<null>");
}

// The per-entry value a dictionary input carries: the key word of the text, already combined with
// the mixing constant. The key word of "" is 0, so its term is KEY_WORD_MIX itself, the same as
// for the number 0.
uint64_t term_of(std::string_view text) { return key_word(text) ^ KEY_WORD_MIX; }

// With `present` false the input carries no validity at all, which means that no row is null. That
// differs from a list of ones in form but not in meaning, and both paths need to be exercised.
KeyValidity own_validity(Buffers& buffers, const std::vector<uint8_t>& valid, bool present) {
  if (!present) return std::nullopt;
  return buffers.own(valid);
}

// A Str dictionary cell with the views, terms and Sym8 table a dictionary key input carries.
struct Dictionary {
  // Inputs made by input() point at this cell and into the views, terms and symbols below, so the
  // Dictionary must stay alive and unchanged while they are in use.
  CellRef cell;
  DictViewsHandle views;
  std::vector<std::string> entries;
  std::vector<uint64_t> terms;
  std::optional<std::vector<uint64_t>> symbols;

  explicit Dictionary(const std::vector<std::string>& strings, bool with_symbols = false) : entries(strings) {
    testing::TextLanes lanes(strings.begin(), strings.end());
    cell = testing::build_column(lanes);
    views = get_cached_str_views(cell.get());
    for (const std::string& entry : strings) terms.push_back(term_of(entry));
    // Symbols can be asked for only when every entry has at most 8 bytes, the limit of symbol_of.
    if (with_symbols) {
      symbols.emplace();
      for (const std::string& entry : strings) symbols->push_back(symbol_of(entry));
    }
  }

  // Builds a key input whose row r has the key entries[codes[r]]. With `carry_views` false the
  // entry views are left unset, which BrokenInputsStop uses to reach the case where the table
  // needs an entry's text and has none. The caller keeps `codes` alive.
  KeyInput input(std::span<const uint32_t> codes, KeyValidity validity = std::nullopt, bool carry_views = true) const {
    KeyInput::StrDict form{validity, std::nullopt, std::nullopt, codes, {terms.data(), terms.size()}, cell.get()};
    if (carry_views) form.entry_views = std::span<const StrView>(views->views.data(), views->views.size());
    if (symbols) form.sym8_table = std::span<const uint64_t>(symbols->data(), symbols->size());
    return {form};
  }
};

// For one prefix the strings are distinct: numbered("k", 3) gives k0, k1 and k2. Tests that need a
// dictionary of an exact size without repeats rely on this.
std::vector<std::string> numbered(const std::string& prefix, size_t count) {
  std::vector<std::string> out;
  for (size_t i = 0; i < count; ++i) out.push_back(prefix + std::to_string(i));
  return out;
}

// One column of one random chunk: its key input and the reference key of every row.
struct KeyColumn {
  KeyInput input;
  std::vector<RefKey> keys;
};

struct Chunk {
  std::vector<KeyInput> inputs;
  // Indexed by column and then by row, in the same column order as `inputs`. run_model reads both
  // side by side.
  std::vector<std::vector<RefKey>> columns;
  uint64_t rows = 0;

  // Joins the column keys so that two rows get the same text only if they agree in every column.
  // The length in front stops bytes from sliding between columns: ("a", "bc") gives "V1:aV2:bc"
  // and ("ab", "c") gives "V2:abV1:c". A null is "N" and the empty string "V0:", so they stay
  // apart too.
  std::string row_key(uint64_t row) const {
    std::string key;
    for (const auto& column : columns) {
      const RefKey& part = column[row];
      key += part ? "V" + std::to_string(part->size()) + ":" + *part : std::string("N");
    }
    return key;
  }
};

// Draws random key columns from one seeded engine. The columns depend on the order of the draws,
// so adding or moving a draw changes all the data that follows it for the same seed.
class Generator {
 public:
  explicit Generator(uint64_t seed) : rng_(seed) {}

  // Gives a value from 0 to n - 1. `n` must not be 0, since n - 1 would then wrap to the largest
  // integer and the result could be any word.
  uint64_t below(uint64_t n) { return std::uniform_int_distribution<uint64_t>(0, n - 1)(rng_); }
  bool chance(double p) { return std::bernoulli_distribution(p)(rng_); }

  // Reports through `present` whether the column is to carry a validity. If not, the returned list
  // holds only ones, so callers can test valid[row] without looking at `present`. Otherwise about
  // 15 rows in 100 are null.
  std::vector<uint8_t> validity(uint64_t rows, bool& present) {
    present = chance(0.6);
    std::vector<uint8_t> valid(rows, 1);
    if (present) {
      for (uint8_t& v : valid) v = chance(0.15) ? 0 : 1;
    }
    return valid;
  }

  // A numeric key column over values in [low, low + 50], in a random word form (BoolBits only
  // when `bools`, with values 0 and 1).
  KeyColumn words(Buffers& buffers, uint64_t rows, int64_t low, bool allow_bool = true) {
    // Form 7 is BoolBits, so leaving it out of the draw is enough to keep booleans away.
    const int form = static_cast<int>(below(allow_bool ? 8 : 7));
    const auto value = [&] { return low + static_cast<int64_t>(below(51)); };
    KeyColumn column;
    bool present = false;
    // Drawn before the form is looked at. The constant, sequence and delta forms ignore it: a
    // constant has one flag of its own, and the other two hold no nulls.
    std::vector<uint8_t> valid = validity(rows, present);
    const auto ref = [&](uint64_t row, int64_t v) -> RefKey {
      if (!valid[row]) return std::nullopt;
      return word_text(static_cast<uint64_t>(v));
    };
    switch (form) {
      case 0: {  // WordLanes
        std::vector<uint64_t> words(rows);
        for (uint64_t r = 0; r < rows; ++r) {
          // A null row still gets a random word. A table that grouped by the word without asking
          // the validity would therefore split the nulls over several groups and fail the
          // comparison.
          words[r] = static_cast<uint64_t>(value());
          column.keys.push_back(ref(r, static_cast<int64_t>(words[r])));
        }
        column.input = {KeyInput::WordLanes{own_validity(buffers, valid, present), buffers.own(words)}};
        break;
      }
      case 1: {  // WordConst
        const uint8_t is_valid = chance(0.2) ? 0 : 1;
        const int64_t v = value();
        // One flag speaks for every row of the chunk. A null constant carries the word 0, which
        // must not be taken for the key 0.
        column.input = {KeyInput::WordConst{is_valid, is_valid ? static_cast<uint64_t>(v) : 0}};
        for (uint64_t r = 0; r < rows; ++r) column.keys.push_back(is_valid ? RefKey(word_text(v)) : std::nullopt);
        break;
      }
      case 2: {  // WordSeq
        const int64_t start = value();
        // The step is -1, 0 or 1. With start 5 and step -1, row 3 holds 2; a long chunk runs far
        // beyond the 51 drawn values, which gives dense tables many keys outside their bounds.
        const int64_t step = static_cast<int64_t>(below(3)) - 1;
        column.input = {KeyInput::WordSeq{start, step}};
        for (uint64_t r = 0; r < rows; ++r) column.keys.push_back(word_text(start + static_cast<int64_t>(r) * step));
        break;
      }
      case 3: {  // WordFor, in one of the three code widths
        KeyInput::WordFor form{low, own_validity(buffers, valid, present), {}};
        std::vector<uint32_t> codes(rows);
        for (uint64_t r = 0; r < rows; ++r) {
          // The codes are 0 to 50, so the same list fits each of the three widths chosen below
          // without loss.
          codes[r] = static_cast<uint32_t>(value() - low);
          column.keys.push_back(ref(r, low + codes[r]));
        }
        switch (below(3)) {
          case 0: form.codes = buffers.own(std::vector<uint8_t>(codes.begin(), codes.end())); break;
          case 1: form.codes = buffers.own(std::vector<uint16_t>(codes.begin(), codes.end())); break;
          default: form.codes = buffers.own(codes); break;
        }
        column.input = {form};
        break;
      }
      case 4: {  // WordDict
        std::vector<int64_t> table;
        // Six draws from 51 values can repeat, so two different codes may stand for one number.
        // They must end up in one group.
        for (int i = 0; i < 6; ++i) table.push_back(value());
        std::vector<uint8_t> codes(rows);
        for (uint64_t r = 0; r < rows; ++r) {
          codes[r] = static_cast<uint8_t>(below(table.size()));
          column.keys.push_back(ref(r, table[codes[r]]));
        }
        Cell* cell = buffers.cell(make_cell_from_payload(Kind::Int, Encoding::Dict, rows, codes));
        column.input = {KeyInput::WordDict{own_validity(buffers, valid, present), cell, buffers.own(table)}};
        break;
      }
      case 5: {  // WordDelta: values drift by -1, 0 or +1
        // The element is created in the deque first because the input keeps its address, and the
        // deque will not move it when later chunks add more.
        DeltaLanes& delta = buffers.deltas.emplace_back();
        delta.first = value();
        delta.bias = -1;
        BlockVector<uint8_t> steps;
        int64_t v = delta.first;
        for (uint64_t r = 0; r < rows; ++r) {
          // Every sixteenth row, starting at row 0, records its own value as a checkpoint. The
          // value recorded must be the one before this row's step is added.
          if (r % 16 == 0) delta.checkpoints.push_back(v);
          column.keys.push_back(word_text(static_cast<uint64_t>(v)));
          const uint8_t step = static_cast<uint8_t>(below(3));
          // A chunk of n rows stores n - 1 steps, since row 0 is `first`. With first 10 and steps
          // 2 and 0, the bias of -1 gives 10, 11, 10. The step drawn at the last row is dropped.
          if (r + 1 < rows) steps.push_back(step);
          v += step - 1;
        }
        delta.deltas.lanes = std::move(steps);
        column.input = {KeyInput::WordDelta{&delta}};
        break;
      }
      case 6: {  // WordRuns
        std::vector<int64_t> values;
        std::vector<uint32_t> ends;
        uint64_t row = 0;
        // Runs are 1 to 40 rows long and the last is cut at the end of the chunk. `ends` holds the
        // row after each run: 50 rows with drawn lengths 30 and 35 give ends 30 and 50. The
        // validity stays per row, so a null can fall in the middle of a run.
        while (row < rows) {
          const uint64_t length = 1 + below(40);
          const int64_t v = value();
          const uint64_t end = std::min(rows, row + length);
          for (; row < end; ++row) column.keys.push_back(ref(row, v));
          values.push_back(v);
          ends.push_back(static_cast<uint32_t>(end));
        }
        column.input = {KeyInput::WordRuns{own_validity(buffers, valid, present), buffers.own(values), buffers.own(ends)}};
        break;
      }
      default: {  // BoolBits: the words 0 and 1
        // One bit per row, lowest bit first: row 10 is bit 2 of byte 1. The additional byte keeps
        // the payload from being empty when the chunk has no rows.
        std::vector<uint8_t> bits((rows + 7) / 8 + 1, 0);
        for (uint64_t r = 0; r < rows; ++r) {
          const uint8_t bit = static_cast<uint8_t>(below(2));
          bits[r / 8] |= static_cast<uint8_t>(bit << (r % 8));
          column.keys.push_back(ref(r, bit));
        }
        Cell* cell = buffers.cell(make_cell_from_payload(Kind::Bool, Encoding::BoolBits, rows, bits));
        column.input = {KeyInput::BoolBits{own_validity(buffers, valid, present), cell}};
        break;
      }
    }
    return column;
  }

  // A numeric key column of frame-of-reference codes of `width` bytes (1, 2 or 4) over `base`: codes
  // below `limit`, now and then the widest code of the width. The key is base + code, wrapping.
  KeyColumn for_codes(Buffers& buffers, uint64_t rows, int64_t base, uint64_t limit, int width) {
    KeyColumn column;
    bool present = false;
    const std::vector<uint8_t> valid = validity(rows, present);
    const uint32_t widest = width == 1 ? 0xff : width == 2 ? 0xffff : 0xffffffff;
    std::vector<uint32_t> codes(rows);
    for (uint64_t r = 0; r < rows; ++r) {
      // About 3 codes in 100 are the largest the width can hold, whatever `limit` says. Otherwise
      // `limit` must itself fit the width, or the narrowing below would change the key.
      codes[r] = chance(0.03) ? widest : static_cast<uint32_t>(below(limit));
      if (!valid[r]) {
        column.keys.push_back(std::nullopt);
      } else {
        // The sum is made in unsigned arithmetic, where overflow is defined to wrap. A base just
        // under the largest integer can thus reach keys at the smallest one, as one dense case
        // wants.
        column.keys.push_back(word_text(static_cast<uint64_t>(base) + codes[r]));
      }
    }
    KeyInput::WordFor form{base, own_validity(buffers, valid, present), {}};
    switch (width) {
      case 1: form.codes = buffers.own(std::vector<uint8_t>(codes.begin(), codes.end())); break;
      case 2: form.codes = buffers.own(std::vector<uint16_t>(codes.begin(), codes.end())); break;
      default: form.codes = buffers.own(codes); break;
    }
    column.input = {form};
    return column;
  }

  // A Str key column in a random form. Sym8 forms draw from the short strings only; StrDict uses one
  // of the given dictionaries.
  KeyColumn strings(Buffers& buffers, uint64_t rows, const std::vector<const Dictionary*>& dictionaries,
                 const std::vector<int>& forms) {
    // No text here is longer than 8 bytes, so each one fits in a symbol. That lets the symbol
    // forms and the view forms produce the same keys.
    static const std::vector<std::string> short_pool = {"", "a", "ab", "abc", "hello", "12345678", "zz"};
    // Lengths on both sides of the 12 bytes a view can hold inline: one text of 12, two of 13 and
    // one of 16. The two of 13 differ only in their last byte, so comparing a prefix and a length
    // is not enough to tell them apart.
    static const std::vector<std::string> long_pool = {"exactly12byt", "exactly13byte", "exactly13bytf",
                                                       "a longer string!", "abcd"};
    // The numbers in `forms` are the case labels below, with 12 falling to the default. `forms`
    // must not be empty, and neither may `dictionaries` when 10 is among the forms.
    const int form = forms[below(forms.size())];
    KeyColumn column;
    bool present = false;
    std::vector<uint8_t> valid = validity(rows, present);
    const auto pick_short = [&] { return short_pool[below(short_pool.size())]; };
    const auto pick_any = [&] {
      return chance(0.5) ? pick_short() : long_pool[below(long_pool.size())];
    };
    switch (form) {
      case 8: {  // StrLanes
        std::vector<StrView> views(rows);
        for (uint64_t r = 0; r < rows; ++r) {
          const std::string text = pick_any();
          // A null row gets an empty view, the same one a valid "" could have, so only the
          // validity separates the two.
          views[r] = valid[r] ? buffers.view(text) : StrView{};
          column.keys.push_back(valid[r] ? RefKey(text) : std::nullopt);
        }
        column.input = {KeyInput::StrLanes{own_validity(buffers, valid, present), buffers.own(views)}};
        break;
      }
      case 9: {  // StrConst
        const uint8_t is_valid = chance(0.2) ? 0 : 1;
        const std::string text = pick_any();
        column.input = {KeyInput::StrConst{is_valid, is_valid ? buffers.view(text) : StrView{}}};
        for (uint64_t r = 0; r < rows; ++r) column.keys.push_back(is_valid ? RefKey(text) : std::nullopt);
        break;
      }
      case 10: {  // StrDict
        // The dictionary may change with every chunk. The reference key is the entry's text and
        // not its code, so an entry that sits at different codes in two dictionaries must still
        // find one group.
        const Dictionary& dictionary = *dictionaries[below(dictionaries.size())];
        std::vector<uint32_t> codes(rows);
        for (uint64_t r = 0; r < rows; ++r) {
          codes[r] = static_cast<uint32_t>(below(dictionary.entries.size()));
          column.keys.push_back(valid[r] ? RefKey(dictionary.entries[codes[r]]) : std::nullopt);
        }
        column.input = dictionary.input(buffers.own(codes), own_validity(buffers, valid, present));
        break;
      }
      case 11:
      case 13: {  // Sym8Lanes, or Sym8Cell as a list, a Sym8 leaf or a Sym8For leaf
        std::vector<uint64_t> symbols(rows);
        for (uint64_t r = 0; r < rows; ++r) {
          const std::string text = pick_short();
          // Null rows get a real symbol as well, so reading it without the validity would show up
          // as a wrong group.
          symbols[r] = symbol_of(text);
          column.keys.push_back(valid[r] ? RefKey(text) : std::nullopt);
        }
        const KeyValidity validity = own_validity(buffers, valid, present);
        if (form == 11) {
          column.input = {KeyInput::Sym8Lanes{validity, buffers.own(symbols)}};
          break;
        }
        switch (below(3)) {
          case 0:
            column.input = {KeyInput::Sym8Cell{validity, buffers.own(symbols)}};
            break;
          case 1: {
            std::vector<uint8_t> payload(rows * 8);
            // An empty vector may return a null pointer, which memcpy does not accept even for
            // zero bytes.
            if (rows > 0) std::memcpy(payload.data(), symbols.data(), rows * 8);
            Cell* cell = buffers.cell(make_cell_from_payload(Kind::Str, Encoding::Sym8, rows, payload));
            column.input = {KeyInput::Sym8Cell{validity, static_cast<const Cell*>(cell)}};
            break;
          }
          default:
            column.input = {KeyInput::Sym8Cell{validity, static_cast<const Cell*>(buffers.cell(sym8for_cell(symbols)))}};
            break;
        }
        break;
      }
      default: {  // Sym8Const
        const uint8_t is_valid = chance(0.2) ? 0 : 1;
        const std::string text = pick_short();
        // A null constant carries the symbol 0, which is also the symbol of "", so the flag alone
        // decides.
        column.input = {KeyInput::Sym8Const{is_valid, is_valid ? symbol_of(text) : 0}};
        for (uint64_t r = 0; r < rows; ++r) column.keys.push_back(is_valid ? RefKey(text) : std::nullopt);
        break;
      }
    }
    return column;
  }

  // A Sym8For leaf: base = the smallest symbol, offsets packed at the width of the largest.
  static Cell* sym8for_cell(const std::vector<uint64_t>& symbols) {
    // The smallest symbol becomes the base, so no offset is negative. For symbols 5, 7 and 5 the
    // base is 5, the spread 2, the width 2 bits and the offsets 0, 2 and 0. If all symbols are
    // equal the width is 0 and nothing is packed.
    uint64_t base = symbols.empty() ? 0 : *std::min_element(symbols.begin(), symbols.end());
    uint64_t spread = 0;
    for (const uint64_t s : symbols) spread = std::max(spread, s - base);
    const uint32_t width = spread == 0 ? 0 : static_cast<uint32_t>(std::bit_width(spread));
    std::vector<uint64_t> offsets;
    for (const uint64_t s : symbols) offsets.push_back(s - base);
    const BlockVector<uint8_t> packed = pack_bits(offsets, width);
    // The payload starts with 16 bytes: the base in the first eight, the width in the ninth, the
    // rest zero. The packed offsets follow from byte 16.
    std::vector<uint8_t> payload(16 + packed.size(), 0);
    std::memcpy(payload.data(), &base, 8);
    payload[8] = static_cast<uint8_t>(width);
    if (!packed.empty()) std::memcpy(payload.data() + 16, packed.data(), packed.size());
    return make_cell_from_payload(Kind::Str, Encoding::Sym8For, symbols.size(), payload);
  }

 private:
  std::mt19937_64 rng_;
};

// The sink's order of calls for one chunk: adoption, hashing unless adopted, the probe. Like the
// sink, every call hands the probe the same id list, still holding the ids of an earlier chunk (of
// any length, of any table): each row's id must be written afresh.
std::vector<uint32_t> push_chunk(VecTable& table, std::span<const KeyInput> keys, uint64_t rows) {
  BlockVector<uint64_t> hashes;
  // Adoption runs first for every table because it also changes state: it can enter, keep or leave
  // code mode, and only its answer tells whether hashes are needed. An adopted or dense table gets
  // zeros in their place. The list must still have one entry per row, as the probe takes the row
  // count from its length.
  if (vectable_adopt_key_dicts(table, keys) || table.dense) {
    hashes.assign(rows, 0);
  } else {
    vectable_hash_rows(keys, rows, hashes);
  }
  // Static, so that it is shared by all calls and all tests in the process and starts each probe
  // with old ids in it. The caller gets a copy, since the next call overwrites the list.
  static BlockVector<uint32_t> ids;
  vectable_probe_chunk(table, keys, {hashes.data(), hashes.size()}, ids);
  return {ids.begin(), ids.end()};
}

// Hashes the whole chunk to return a single row, so that forms such as runs and deltas are decoded
// as they are in a real chunk. Every input must therefore cover `rows` rows.
uint64_t hash_of_row(std::span<const KeyInput> keys, uint64_t row, uint64_t rows) {
  BlockVector<uint64_t> hashes;
  vectable_hash_rows(keys, rows, hashes);
  return hashes.at(row);
}

// Feeds random chunks into a table and checks every id against the first-seen order of a map keyed
// by the decoded keys, and every new group's stored hash against the row hash of its first row.
template <class MakeChunk>
void run_model(VecTable& table, MakeChunk make_chunk, int chunks, uint64_t seed) {
  // The buffers span all rounds, so inputs of earlier chunks stay readable while later ones are
  // probed. They go when this function returns; after that the callers look only at modes, sizes
  // and counts, not at stored text.
  Generator generator(seed);
  Buffers buffers;
  std::map<std::string, uint32_t> reference;
  for (int round = 0; round < chunks; ++round) {
    // One chunk in ten is a full block. The others have 0 to 299 rows, so empty chunks can turn up
    // between filled ones.
    const uint64_t rows = generator.chance(0.1) ? BLOCK_LANES : generator.below(300);
    Chunk chunk = make_chunk(generator, buffers, rows);
    chunk.rows = rows;
    const std::vector<uint32_t> ids = push_chunk(table, chunk.inputs, rows);
    ASSERT_EQ(ids.size(), rows);
    for (uint64_t row = 0; row < rows; ++row) {
      // The map's size is read before the insertion, so a new key gets the next free id and a
      // known key keeps its own. Rows A, B, A must therefore give 0, 1, 0, and ids have no gaps.
      const auto [entry, fresh] = reference.emplace(chunk.row_key(row), static_cast<uint32_t>(reference.size()));
      ASSERT_EQ(ids[row], entry->second) << "chunk " << round << " row " << row;
      if (fresh) {
        // This holds in every mode. Dense and code-mode tables were handed zeros for hashes, so
        // there the table has to work out the group's hash from the key it stores.
        ASSERT_EQ(vectable_group_hash(table, ids[row]), hash_of_row(chunk.inputs, row, rows)) << "row " << row;
        // A new group stores the row's key words.
        for (size_t column = 0; column < table.keys.size(); ++column) {
          const auto* words = std::get_if<VecKeyStore::Words>(&table.keys[column].data);
          if (words == nullptr) continue;
          const RefKey& want = chunk.columns.at(column)[row];
          // The store is indexed by group id, while the wanted key is indexed by row.
          ASSERT_EQ(words->valid.at(ids[row]) != 0, want.has_value()) << "row " << row;
          if (want) ASSERT_EQ(word_text(words->values.at(ids[row])), *want) << "row " << row;
        }
      }
    }
    ASSERT_EQ(table.group_count(), reference.size());
    // Each key store has exactly one entry per group, the null group included. A store that
    // skipped nulls would shift the keys of all later ids.
    for (const VecKeyStore& store : table.keys) ASSERT_EQ(store.size(), table.group_count());
  }
}

// The chunk's row count is left at 0 here; run_model fills it in. The input is copied before the
// keys are moved out of the column.
Chunk single(KeyColumn column) {
  Chunk chunk;
  chunk.inputs.push_back(column.input);
  chunk.columns.push_back(std::move(column.keys));
  return chunk;
}

// --- Row hashes ------------------------------------------------------------------------------------

uint64_t one_row_hash(const std::vector<KeyInput>& keys, uint64_t rows = 1, uint64_t row = 0) {
  // With the defaults it hashes a chunk of one row. Tests of forms that need earlier rows, such as
  // deltas and runs, pass a larger count and a row.
  return hash_of_row(keys, row, rows);
}

// Fixed numbers instead of values computed from the constants, so a change to the mixing steps
// fails here even if all forms still agree with each other.
TEST(VecRowHash, GoldenValues) {
  Buffers buffers;
  EXPECT_EQ(one_row_hash({}), 0x9e3779b97f4a7c15u);
  EXPECT_EQ(one_row_hash({{KeyInput::WordConst{1, 5}}}), 0x1adcad5210644b13u);
  EXPECT_EQ(one_row_hash({{KeyInput::WordConst{0, 0}}}), 0x9341ca22e4ac1dc6u);
  EXPECT_EQ(NULL_KEY_ROW_HASH, 0x9341ca22e4ac1dc6u);
  // "" and the number 0 have the same hash because the key word of "" is 0. A column is either
  // text or numeric, so the two never meet in one column.
  EXPECT_EQ(one_row_hash({{KeyInput::StrConst{1, buffers.view("")}}}), 0x18d1bcda480c2138u);
  EXPECT_EQ(one_row_hash({{KeyInput::WordConst{1, 0}}}), 0x18d1bcda480c2138u);
  EXPECT_EQ(one_row_hash({{KeyInput::WordConst{1, 1}}}), 0x18236cb2bacc312au);
  EXPECT_EQ(key_word("abc"), 0x47c47a942280569cu);
  EXPECT_EQ(key_word(""), 0u);

  const KeyInput int_one{KeyInput::WordConst{1, 1}};
  const KeyInput abc{KeyInput::StrConst{1, buffers.view("abc")}};
  EXPECT_EQ(one_row_hash({int_one, abc}), 0x1a73a9a20ccac226u);
  // The columns are folded in one after the other, so swapping them must change the hash;
  // otherwise (1, "abc") and ("abc", 1) would collide.
  EXPECT_NE(one_row_hash({abc, int_one}), 0x1a73a9a20ccac226u);
  // A null contributes 0 for its column: (null, x), ("", x) and (x, null) all differ.
  const KeyInput null_str{KeyInput::StrConst{0, StrView{}}};
  const KeyInput empty_str{KeyInput::StrConst{1, buffers.view("")}};
  EXPECT_NE(one_row_hash({null_str, int_one}), one_row_hash({empty_str, int_one}));
  EXPECT_NE(one_row_hash({null_str, int_one}), one_row_hash({int_one, null_str}));
}

TEST(VecRowHash, AbcThroughEveryStringForm) {
  Buffers buffers;
  // The text sits at code 1 in both dictionaries. A reader that ignored the code and took the
  // first entry would hash "x" and fail.
  const Dictionary dictionary({"x", "abc"}, /*with_symbols=*/false);
  const Dictionary symbols({"x", "abc"}, /*with_symbols=*/true);
  const uint64_t abc = 0x6162630000000000;
  ASSERT_EQ(symbol_of("abc"), abc);
  const std::vector<uint64_t> list = {abc};
  Cell* sym8 = buffers.cell(make_cell_from_payload(Kind::Str, Encoding::Sym8, 1,
                                                   std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(&abc), 8)));
  // Two equal symbols make the spread 0, so the leaf has only its 16-byte header and each lane
  // must be rebuilt from the base alone.
  Cell* sym8for = buffers.cell(Generator::sym8for_cell({abc, abc}));
  const std::vector<std::pair<const char*, KeyInput>> forms = {
      {"StrLanes", {KeyInput::StrLanes{std::nullopt, buffers.own(std::vector<StrView>{buffers.view("abc")})}}},
      {"StrConst", {KeyInput::StrConst{1, buffers.view("abc")}}},
      {"StrDict", dictionary.input(buffers.own(std::vector<uint32_t>{1}))},
      {"StrDict with symbols", symbols.input(buffers.own(std::vector<uint32_t>{1}))},
      {"Sym8Lanes", {KeyInput::Sym8Lanes{std::nullopt, buffers.own(list)}}},
      {"Sym8Const", {KeyInput::Sym8Const{1, abc}}},
      {"Sym8Cell list", {KeyInput::Sym8Cell{std::nullopt, buffers.own(list)}}},
      {"Sym8Cell Sym8", {KeyInput::Sym8Cell{std::nullopt, static_cast<const Cell*>(sym8)}}},
      {"Sym8Cell Sym8For width 0", {KeyInput::Sym8Cell{std::nullopt, static_cast<const Cell*>(sym8for)}}},
  };
  // One constant for all forms. If a single form hashed differently, a later chunk in that form
  // would miss the group an earlier chunk had made and create a second one.
  for (const auto& [name, input] : forms) EXPECT_EQ(one_row_hash({input}), 0x15b7c0b4abedcae2u) << name;
}

TEST(VecRowHash, SevenThroughEveryWordForm) {
  Buffers buffers;
  const uint64_t seven = 7;
  // Each step is 0 and the bias is 1, so every row adds one: 5, then 6, then 7.
  DeltaLanes& delta = buffers.deltas.emplace_back();  // 5, 6, 7
  delta.first = 5;
  delta.bias = 1;
  delta.deltas.lanes = BlockVector<uint8_t>{0, 0};
  delta.checkpoints.push_back(5);
  Cell* dict = buffers.cell(make_cell_from_payload(Kind::Int, Encoding::Dict, 3, std::vector<uint8_t>{1, 1, 0}));
  // Each form puts 7 at row 2 of three rows, so the value has to be reached through the form's own
  // decoding. In the dictionary the codes are 1, 1, 0 and code 0 is 7. In the runs the first ends
  // at 2, which is exclusive, so row 2 is the first row of the second run.
  const std::vector<std::pair<const char*, KeyInput>> forms = {
      {"WordLanes", {KeyInput::WordLanes{std::nullopt, buffers.own(std::vector<uint64_t>{0, 0, seven})}}},
      {"WordConst", {KeyInput::WordConst{1, seven}}},
      {"WordSeq start 7 step 0", {KeyInput::WordSeq{7, 0}}},
      {"WordSeq start 5 step 1", {KeyInput::WordSeq{5, 1}}},
      {"WordFor base 4 code 3", {KeyInput::WordFor{4, std::nullopt, buffers.own(std::vector<uint8_t>{0, 0, 3})}}},
      {"WordDict", {KeyInput::WordDict{std::nullopt, dict, buffers.own(std::vector<int64_t>{7, 9})}}},
      {"WordDelta", {KeyInput::WordDelta{&delta}}},
      {"WordRuns", {KeyInput::WordRuns{std::nullopt, buffers.own(std::vector<int64_t>{1, 7}),
                                       buffers.own(std::vector<uint32_t>{2, 3})}}},
  };
  // The hash of a row with one column, made directly from its term. A term is the word combined
  // with KEY_WORD_MIX, as term_of does for text.
  const uint64_t expected = vectable_row_hash(std::vector<uint64_t>{7 ^ KEY_WORD_MIX});
  for (const auto& [name, input] : forms) EXPECT_EQ(one_row_hash({input}, 3, 2), expected) << name;
}

TEST(VecKeyInputs, Sym8Views) {
  // The length is not stored in a symbol; it follows from the last byte that is not zero.
  const StrView two = sym8_view(symbol_of("ab"));
  EXPECT_EQ(two.length, 2u);
  EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(two.bytes), 2), "ab");
  EXPECT_EQ(sym8_view(0).length, 0u);
  EXPECT_EQ(sym8_view(0x6162636465666768).length, 8u);
  // A zero byte before the last non-zero byte belongs to the string.
  EXPECT_EQ(sym8_view(0x6100620000000000).length, 3u);
}

// --- Model probing ---------------------------------------------------------------------------------

TEST(VecProbe, HashedWordKeysMatchFirstSeenOrder) {
  // In this list of kinds, 0 is a numeric column and 1 a text column; the tests below use the same
  // numbers.
  const std::vector<uint8_t> kinds = {0};
  VecTable table = vectable_new(kinds, VEC_TABLE_SLOTS);
  run_model(table, [](Generator& g, Buffers& b, uint64_t rows) { return single(g.words(b, rows, -10)); }, 60, 1);
  // A numeric column gives the table no text dictionary to adopt, so it refuses code mode and
  // stays hashed.
  EXPECT_TRUE(table.codes_refused);
}

TEST(VecProbe, HashedStringKeysMixFormsAcrossChunks) {
  const Dictionary first({"abc", "exactly13byte", "", "hello", "a longer string!"});
  // Shares "abc", "hello" and "a longer string!" with the first dictionary, but at other codes.
  // "abc" is code 0 there and code 3 here, so ids kept by code would go wrong.
  const Dictionary second({"a longer string!", "hello", "zz", "abc", "exactly12byt"});
  const Dictionary short_entries({"a", "ab", "12345678", ""}, /*with_symbols=*/true);
  const std::vector<const Dictionary*> dictionaries = {&first, &second, &short_entries};
  const std::vector<uint8_t> kinds = {1};
  // Starting with symbols makes the store Sym8 first; later forms demote it.
  for (uint64_t seed = 2; seed < 6; ++seed) {
    VecTable table = vectable_new(kinds, VEC_TABLE_SLOTS);
    bool first_chunk = true;
    run_model(
        table,
        [&](Generator& g, Buffers& b, uint64_t rows) {
          // Form 11 is a list of symbols and 13 a symbol cell; the first chunk is held to these
          // two. After that all six text forms may come in any order.
          const std::vector<int> forms = first_chunk ? std::vector<int>{11, 13} : std::vector<int>{8, 9, 10, 11, 12, 13};
          first_chunk = false;
          return single(g.strings(b, rows, dictionaries, forms));
        },
        40, seed);
    EXPECT_EQ(table.keys[0].variant(), VecKeyStore::Variant::Strings);
  }
}

TEST(VecProbe, HashedTwoColumnKeys) {
  const Dictionary first({"abc", "exactly13byte", "", "hello"});
  const std::vector<uint8_t> kinds = {0, 1};
  VecTable table = vectable_new(kinds, VEC_TABLE_SLOTS);
  run_model(
      table,
      [&](Generator& g, Buffers& b, uint64_t rows) {
        KeyColumn words = g.words(b, rows, 0);
        KeyColumn strings = g.strings(b, rows, {&first}, {8, 9, 10, 11, 12, 13});
        Chunk chunk;
        chunk.inputs = {words.input, strings.input};
        chunk.columns = {std::move(words.keys), std::move(strings.keys)};
        return chunk;
      },
      60, 7);
}

// Dense tables against the first-seen model, with keys inside and outside the bounds. Keys in any
// word form, and frame-of-reference keys of each code width, which the probe reads in place: the
// map offset is the code plus (base - min), and must give the groups of the widened key for bases on
// either side of the range, codes past either end, the widest code of each width (drawn now and
// then), a key that wraps past the largest integer onto the range, and maps over 1 MiB (read with
// loads ahead of the rows when the keys lie far apart, without when they lie close together). Each
// table keeps two aggregate states, whose arrays grow with the groups.
TEST(VecProbe, DenseMatchesFirstSeenOrderInsideAndOutsideBounds) {
  constexpr int64_t LOWEST = std::numeric_limits<int64_t>::min();
  constexpr int64_t HIGHEST = std::numeric_limits<int64_t>::max();
  struct Case {
    const char* name;
    DenseBounds bounds;
    int64_t base;    // the smallest key of a word form, the base of codes
    uint64_t limit;  // codes lie below it (word forms span 51 values)
    int width;       // code bytes; 0 for a random word form
  };
  // In the wrapping case the base plus code 50 is the largest integer and code 51 lands on the
  // smallest, so codes 51 to 151 fall in the range and the rest outside. In the case that fills
  // its range only code 255 is outside. With base 990, codes 10 to 2510 are inside; with base 200,
  // only codes 0 to 100 are.
  const Case cases[] = {
      {"any word form", {-5, 20}, -10, 51, 0},
      {"any word form, map over 1 MiB", {-5, 400'000}, -10, 51, 0},
      {"8-bit codes around the bounds", {-5, 20}, -10, 51, 1},
      {"8-bit codes filling the range", {0, 254}, 0, 256, 1},
      {"16-bit codes, base below the range", {1'000, 3'500}, 990, 3'000, 2},
      {"16-bit codes, base inside the range", {-300, 300}, 200, 400, 2},
      {"32-bit codes, map over 1 MiB", {-5, 400'000}, -10, 5'000, 4},
      {"32-bit codes close together, map over 1 MiB", {-5, 400'000}, -10, 60, 4},
      {"32-bit codes wrapping onto the range", {LOWEST, LOWEST + 100}, HIGHEST - 50, 200, 4},
  };
  const std::vector<Kind> kinds = {Kind::Int};
  const std::vector<AggKernel> kernels = {{static_cast<uint8_t>(VecAggKind::Count), 0},
                                          {static_cast<uint8_t>(VecAggKind::MinMaxInt), 1}};
  uint64_t seed = 8;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new table for each case, since the bounds are fixed when it is created.
    VecTable table = vectable_new_for_keys(kinds, c.bounds, kernels);
    ASSERT_TRUE(table.dense);
    const auto make = [&c](Generator& g, Buffers& b, uint64_t rows) {
      return single(c.width == 0 ? g.words(b, rows, c.base) : g.for_codes(b, rows, c.base, c.limit, c.width));
    };
    run_model(table, make, 50, ++seed);
    // Shows that the case did send keys past the bounds; without it a badly chosen range would let
    // the test pass without touching that path.
    EXPECT_FALSE(table.dense->outside.empty());
    EXPECT_EQ(table.slots.size(), VEC_TABLE_DENSE_SLOTS);
    const auto& counts = std::get<VecAggState::Count>(table.aggs.at(0).data);
    const auto& least = std::get<VecAggState::MinMaxInt>(table.aggs.at(1).data);
    // No row is aggregated in this test. The arrays grow because the probe itself makes room for
    // every new group, and they must match the group count before any update may index them by id.
    EXPECT_EQ(counts.counts.size(), table.group_count());
    EXPECT_EQ(least.values.size(), table.group_count());
    EXPECT_EQ(least.seen.size(), table.group_count());
  }
}

// A dense table over a range wider than the groups it reserves when created: its key store is
// moved to grow while chunks of new keys come in, in chunks with and without a validity, with null
// rows and keys past the range entering their groups mid-chunk. Every group keeps its key in id
// order, and the store has one entry per group after every chunk.
TEST(VecProbe, DenseStoreGrowsPastItsReservation) {
  const std::vector<Kind> kinds = {Kind::Int};
  constexpr int64_t MAX = 4'000'000;
  VecTable table = vectable_new_for_keys(kinds, DenseBounds{0, MAX});
  // Read from a new table, so the test goes past the reservation whatever its size is.
  const uint64_t reserved = std::get<VecKeyStore::Words>(table.keys.at(0).data).values.capacity();
  const uint64_t keys_total = reserved + 5'000;
  std::vector<std::optional<int64_t>> group_keys;  // the key of each group id; null as nullopt
  std::unordered_map<int64_t, uint32_t> first_seen;
  std::optional<uint32_t> null_id;
  int64_t next_key = 0;
  int64_t next_outside = MAX + 1;
  // Each row uses up one value of `next_key`, even when the row then becomes null or gets an
  // outside key. Those values are skipped and never show up as groups. Even chunks carry a
  // validity and odd ones do not.
  for (uint64_t chunk = 0; static_cast<uint64_t>(next_key) < keys_total; ++chunk) {
    const bool with_validity = chunk % 2 == 0;
    std::vector<uint32_t> codes(BLOCK_LANES);
    std::vector<uint8_t> valid(BLOCK_LANES, 1);
    std::vector<uint32_t> want(BLOCK_LANES);
    for (uint64_t row = 0; row < BLOCK_LANES; ++row) {
      std::optional<int64_t> key = next_key++;
      // Rows such as 500 take a key past the upper bound, and in chunks with a validity rows such
      // as 300 and 1001 become null. Both fall inside the chunk, so ordinary new keys come before
      // and after them.
      if (row % 997 == 500) key = next_outside++;
      if (with_validity && row % 701 == 300) key = std::nullopt;
      if (!key) {
        // The code of a null row stays 0, which is also the key 0 with a group of its own. The
        // validity must be asked before the code is used.
        valid[row] = 0;
        if (!null_id) {
          null_id = static_cast<uint32_t>(group_keys.size());
          group_keys.push_back(std::nullopt);
        }
        want[row] = *null_id;
        continue;
      }
      // The base of the input is 0, so the code is the key itself.
      codes[row] = static_cast<uint32_t>(*key);
      const auto [entry, fresh] = first_seen.emplace(*key, static_cast<uint32_t>(group_keys.size()));
      if (fresh) group_keys.push_back(key);
      want[row] = entry->second;
    }
    // The spans borrow the local vectors of this round. That is enough, since the probe has
    // finished before they are destroyed.
    KeyInput input{KeyInput::WordFor{0, std::nullopt, std::span<const uint32_t>(codes)}};
    if (with_validity) std::get<KeyInput::WordFor>(input.data).validity = std::span<const uint8_t>(valid);
    const std::vector<uint32_t> ids = push_chunk(table, {&input, 1}, BLOCK_LANES);
    ASSERT_EQ(ids, want) << "chunk " << chunk;
    const auto& store = std::get<VecKeyStore::Words>(table.keys.at(0).data);
    ASSERT_EQ(store.values.size(), group_keys.size()) << "chunk " << chunk;
    ASSERT_EQ(store.valid.size(), group_keys.size()) << "chunk " << chunk;
  }
  const auto& store = std::get<VecKeyStore::Words>(table.keys.at(0).data);
  // Confirms that the store really had to grow; if not, the checks around it would say nothing
  // about keys surviving the move.
  ASSERT_GT(store.values.capacity(), reserved);
  for (uint64_t id = 0; id < group_keys.size(); ++id) {
    ASSERT_EQ(store.valid[id], group_keys[id] ? 1 : 0) << "group " << id;
    // The null group has an entry too, with the word 0 and the flag 0.
    ASSERT_EQ(store.values[id], group_keys[id] ? static_cast<uint64_t>(*group_keys[id]) : 0) << "group " << id;
  }
}

TEST(VecProbe, CodeModeMatchesFirstSeenOrder) {
  const Dictionary colours({"red", "green", "blue", "a colour longer than twelve"});
  const Dictionary sizes({"S", "M", "L"});
  const std::vector<uint8_t> kinds = {1, 1};
  VecTable table = vectable_new(kinds, VEC_TABLE_SLOTS);
  run_model(
      table,
      [&](Generator& g, Buffers& b, uint64_t rows) {
        KeyColumn left = g.strings(b, rows, {&colours}, {10});
        KeyColumn right = g.strings(b, rows, {&sizes}, {10});
        Chunk chunk;
        chunk.inputs = {left.input, right.input};
        chunk.columns = {std::move(left.keys), std::move(right.keys)};
        return chunk;
      },
      30, 9);
  // Every chunk brings the same two dictionaries, so the table never has a reason to leave code
  // mode.
  ASSERT_TRUE(table.codes);
  EXPECT_FALSE(table.codes_refused);
  EXPECT_EQ(table.keys[0].variant(), VecKeyStore::Variant::Codes);
  // Each column has one more code than it has entries, for null: four colours and three sizes give
  // 5 times 4 combinations.
  EXPECT_EQ(table.codes->code_groups.size(), 5u * 4u);
}

TEST(VecProbe, CodeModeOverTwoDictionariesLeavesAndKeepsGroups) {
  const Dictionary first({"abc", "exactly13byte", "", "hello"});
  const Dictionary second({"hello", "abc", "zz", "exactly13byte"});
  const std::vector<uint8_t> kinds = {1};
  VecTable table = vectable_new(kinds, VEC_TABLE_SLOTS);
  int round = 0;
  run_model(
      table,
      [&](Generator& g, Buffers& b, uint64_t rows) {
        // The first five chunks use one dictionary and the rest the other. "hello" is code 3 in
        // the first and code 0 in the second, so groups made in code mode can be found again only
        // through their text.
        const Dictionary* dictionary = round++ < 5 ? &first : &second;
        return single(g.strings(b, rows, {dictionary}, {10}));
      },
      20, 10);
  EXPECT_FALSE(table.codes);
  // Leaving is final: the later chunks all bring the same second dictionary, and still the table
  // stays hashed.
  EXPECT_TRUE(table.codes_refused);
  EXPECT_EQ(table.keys[0].variant(), VecKeyStore::Variant::Strings);
}

TEST(VecProbe, HashedChunksOfCodesMatchFirstSeenOrder) {
  // Dictionaries that change from chunk to chunk (one repeats an entry) keep the table hashed; a
  // chunk whose combined code space fits its rows looks each code's key up once.
  const Dictionary first({"abc", "exactly13byte", ""});
  // "abc" has codes 1 and 3. Looking a key up once per code must still give both codes the same
  // id.
  const Dictionary second({"", "abc", "zz", "abc"});
  const Dictionary symbols({"abc", "zz", "12345678"}, true);
  for (const int columns : {1, 2}) {
    const std::vector<uint8_t> kinds = columns == 1 ? std::vector<uint8_t>{1} : std::vector<uint8_t>{1, 0};
    VecTable table = vectable_new(kinds, VEC_TABLE_SLOTS);
    // Set before the first chunk, so no dictionary is adopted and each chunk takes the hashed
    // path.
    table.codes_refused = true;
    run_model(
        table,
        [&](Generator& g, Buffers& b, uint64_t rows) {
          KeyColumn text = g.strings(b, rows, {&first, &second, &symbols}, {10});
          if (columns == 1) return single(std::move(text));
          // One-byte codes below 4 over base -3 give the keys -3 to 0, and now and then code 255
          // gives 252, so the number column has a small code space next to the text.
          KeyColumn number = g.for_codes(b, rows, -3, 4, 1);
          Chunk chunk;
          chunk.inputs = {text.input, number.input};
          chunk.columns = {std::move(text.keys), std::move(number.keys)};
          return chunk;
        },
        60, 11 + columns);
  }
}

// --- Hashed probe details --------------------------------------------------------------------------

TEST(VecProbe, EqualHashesWithDifferentKeysAndFarApartRepeats) {
  Buffers buffers;
  const std::vector<uint8_t> kinds = {0};
  VecTable table = vectable_new(kinds, VEC_TABLE_SLOTS);
  const std::vector<KeyInput> keys = {{KeyInput::WordLanes{std::nullopt, buffers.own(std::vector<uint64_t>{1, 2, 1, 3, 2})}}};
  // Calls the probe directly, since push_chunk would compute real hashes. All five rows share one
  // hash, so only comparing the keys can separate 1, 2 and 3.
  const std::vector<uint64_t> same_hash(5, 42);
  BlockVector<uint32_t> ids;
  vectable_probe_chunk(table, keys, same_hash, ids);
  EXPECT_EQ(std::vector<uint32_t>(ids.begin(), ids.end()), (std::vector<uint32_t>{0, 1, 0, 2, 1}));

  // A zero-row chunk creates nothing.
  vectable_probe_chunk(table, keys, std::span<const uint64_t>(), ids);
  EXPECT_TRUE(ids.empty());
  EXPECT_EQ(table.group_count(), 3u);
}

// Flat views are compared by their words: strings of every inline length that differ in one byte,
// at each position, are distinct groups, while copies whose bytes past the length hold junk are the
// same group; long strings that share the prefix differ past it. A word column beside the text keeps
// the two-column comparison covered too.
TEST(VecProbe, FlatViewsCompareEveryByteAndNothingPastTheLength) {
  Buffers buffers;
  std::vector<std::string> texts;
  // For each length from 0 to 12 there is the string of all 'a' and one variant per position,
  // which makes 13 + 78 = 91 texts; the two long ones bring it to 93, all different.
  for (size_t length = 0; length <= 12; ++length) {
    texts.push_back(std::string(length, 'a'));
    for (size_t position = 0; position < length; ++position) {
      std::string changed(length, 'a');
      changed[position] = 'b';
      texts.push_back(changed);
    }
  }
  texts.push_back("abcd-long-one-x");
  texts.push_back("abcd-long-one-y");
  for (const uint64_t columns : {1, 2}) {
    const std::vector<uint8_t> kinds = columns == 1 ? std::vector<uint8_t>{1} : std::vector<uint8_t>{0, 1};
    VecTable table = vectable_new(kinds, VEC_TABLE_SLOTS);
    std::vector<StrView> views;
    std::vector<uint32_t> expected;
    for (int copy = 0; copy < 2; ++copy) {
      for (size_t index = 0; index < texts.size(); ++index) {
        StrView view = buffers.view(texts[index]);
        // Only an inline view has its whole text in `bytes`, so only there are the bytes past the
        // length free to overwrite. In a longer view they carry information the comparison needs.
        if (copy == 1 && view.is_inline()) {
          for (size_t byte = view.length; byte < sizeof view.bytes; ++byte) view.bytes[byte] = 0x5a;
        }
        views.push_back(view);
        // The texts are distinct and come in order, so each one's id is its index. The second
        // copy, with junk in its unused bytes, must find the same ids again.
        expected.push_back(static_cast<uint32_t>(index));
      }
    }
    std::vector<KeyInput> keys;
    // The constant number is equal in all rows, so the text still decides the groups while the
    // comparison runs over two columns.
    if (columns == 2) keys.push_back({KeyInput::WordConst{1, 7}});
    keys.push_back({KeyInput::StrLanes{std::nullopt, buffers.own(views)}});
    EXPECT_EQ(push_chunk(table, keys, views.size()), expected) << columns;
    EXPECT_EQ(table.group_count(), texts.size());
  }
  // A view hashes as its string does in every other form, whatever lies past its length.
  for (const std::string& text : texts) {
    StrView view = buffers.view(text);
    // Starts past the array's last byte for a long text, and the inline test in the condition also
    // stops it there, so only short views are changed.
    for (size_t byte = std::min<size_t>(view.length, sizeof view.bytes); view.is_inline() && byte < sizeof view.bytes; ++byte) {
      view.bytes[byte] = 0xa5;
    }
    const KeyInput lanes{KeyInput::StrLanes{std::nullopt, buffers.own(std::vector<StrView>{view})}};
    EXPECT_EQ(one_row_hash({lanes}), one_row_hash({{KeyInput::StrConst{1, buffers.view(text)}}})) << text;
  }
}

TEST(VecProbe, NoKeyColumnMakesOneGroup) {
  // There is no key column to count rows from, so the 100 hashes set the count. All rows have the
  // same empty key, whose hash is the starting value.
  VecTable table = vectable_new({}, VEC_TABLE_SLOTS);
  const std::vector<uint32_t> ids = push_chunk(table, {}, 100);
  EXPECT_EQ(ids, std::vector<uint32_t>(100, 0));
  EXPECT_EQ(table.hashes.at(0), KEY_HASH_MUL);
  EXPECT_EQ(table.group_count(), 1u);
}

TEST(VecProbe, NullZeroAndEmptyAreThreeKeysInEveryStore) {
  Buffers buffers;
  const Dictionary dictionary({"", "x"});
  const Dictionary symbols({"", "x"}, /*with_symbols=*/true);
  // Row 0 is null and row 1 is valid, and in each case both rows carry the same raw content: 0, an
  // empty view or code 0. The validity is thus the only thing that can separate them.
  const std::vector<uint8_t> null_then_valid = {0, 1};
  struct Case {
    const char* name;
    uint8_t kind;
    KeyInput input;
    VecKeyStore::Variant store;
  };
  // The last two cases differ only in the symbol table. With one, the dictionary ends up in a
  // symbol store; without one, it is adopted and the store keeps codes.
  const std::vector<Case> cases = {
      {"Words", 0, {KeyInput::WordLanes{buffers.own(null_then_valid), buffers.own(std::vector<uint64_t>{0, 0})}},
       VecKeyStore::Variant::Words},
      {"Strings", 1, {KeyInput::StrLanes{buffers.own(null_then_valid), buffers.own(std::vector<StrView>{{}, {}})}},
       VecKeyStore::Variant::Strings},
      {"Sym8", 1, {KeyInput::Sym8Lanes{buffers.own(null_then_valid), buffers.own(std::vector<uint64_t>{0, 0})}},
       VecKeyStore::Variant::Sym8},
      {"Codes", 1, dictionary.input(buffers.own(std::vector<uint32_t>{0, 0}), buffers.own(null_then_valid)),
       VecKeyStore::Variant::Codes},
      {"Sym8 from a dictionary", 1,
       symbols.input(buffers.own(std::vector<uint32_t>{0, 0}), buffers.own(null_then_valid)),
       VecKeyStore::Variant::Sym8},
  };
  for (const Case& c : cases) {
    const std::vector<uint8_t> kinds = {c.kind};
    VecTable table = vectable_new(kinds, VEC_TABLE_SLOTS);
    const std::vector<KeyInput> keys = {c.input};
    EXPECT_EQ(push_chunk(table, keys, 2), (std::vector<uint32_t>{0, 1})) << c.name;
    EXPECT_EQ(table.keys[0].variant(), c.store) << c.name;
    EXPECT_NE(table.hashes.at(0), table.hashes.at(1)) << c.name;
  }
  // The word 0 and "" hash alike, but never as a null; in the dense table null gets its own group.
  const std::vector<Kind> int_kind = {Kind::Int};
  VecTable dense = vectable_new_for_keys(int_kind, DenseBounds{0, 3});
  const std::vector<KeyInput> null_chunk = {{KeyInput::WordConst{0, 0}}};
  // The null row comes first, so null takes id 0 and the key 0 has to make do with id 1. Null must
  // not use the map entry of any key in the range.
  EXPECT_EQ(push_chunk(dense, null_chunk, 2048), std::vector<uint32_t>(2048, 0));
  const std::vector<KeyInput> zero = {{KeyInput::WordConst{1, 0}}};
  EXPECT_EQ(push_chunk(dense, zero, 3), std::vector<uint32_t>(3, 1));
  EXPECT_EQ(vectable_group_hash(dense, 0), NULL_KEY_ROW_HASH);
  // The hash of the key 0 is one step from the starting value with the term 0 combined with
  // KEY_WORD_MIX, which is the constant itself.
  EXPECT_EQ(vectable_group_hash(dense, 1), vectable_row_hash_step(KEY_HASH_MUL, KEY_WORD_MIX));
  EXPECT_EQ(dense.dense->null_group, 0u);
  // The map is indexed by key minus lower bound and holds the id plus one, so id 1 is stored as 2.
  EXPECT_EQ(dense.dense->groups.at(0), 2u);
}

// --- Capacity --------------------------------------------------------------------------------------

TEST(VecTableCapacity, LoadRuleAndReservation) {
  Buffers buffers;
  std::vector<uint64_t> distinct(BLOCK_LANES);
  for (uint64_t i = 0; i < distinct.size(); ++i) distinct[i] = i * 7919;
  const std::vector<uint8_t> kinds = {0};
  // An index of 1024 slots takes up to 896 groups, seven eighths of it; the 897th doubles it. For
  // 2048 groups, 2048 slots would allow 1792, so it doubles once more to 4096.
  for (const auto& [rows, slots] : std::vector<std::pair<uint64_t, uint64_t>>{{896, 1024}, {897, 2048}, {2048, 4096}}) {
    VecTable table = vectable_new(kinds, VEC_TABLE_SLOTS);
    // The list is longer than `rows`. This is allowed, as the probe reads only as many rows as
    // there are hashes.
    const std::vector<KeyInput> keys = {{KeyInput::WordLanes{std::nullopt, buffers.own(distinct)}}};
    push_chunk(table, keys, rows);
    EXPECT_EQ(table.slots.size(), slots) << rows << " rows";
    EXPECT_EQ(table.group_count(), rows);
    // Growth re-enters every group: the same keys find the same ids.
    std::vector<uint32_t> expected(rows);
    for (uint64_t i = 0; i < rows; ++i) expected[i] = static_cast<uint32_t>(i);
    EXPECT_EQ(push_chunk(table, keys, rows), expected);
    vectable_grow_index(table);
    EXPECT_EQ(push_chunk(table, keys, rows), expected);
  }
  // Reserving 896 already gives 2048 slots, while inserting 896 groups above stays at 1024: a
  // reservation keeps the index below the load limit, not at it.
  for (const auto& [groups, slots] : std::vector<std::pair<uint64_t, uint64_t>>{{0, 1024}, {895, 1024}, {896, 2048}}) {
    VecTable table = vectable_new(kinds, VEC_TABLE_SLOTS);
    vectable_reserve(table, groups);
    EXPECT_EQ(table.slots.size(), slots) << "reserving " << groups;
    EXPECT_GE(table.hashes.capacity(), groups);
  }
}

TEST(VecTableCapacity, DenseBounds) {
  const std::vector<Kind> int_kind = {Kind::Int};
  // Both bounds are inclusive, so a range from 10 to 10 has one key and one map entry.
  VecTable one = vectable_new_for_keys(int_kind, DenseBounds{10, 10});
  ASSERT_TRUE(one.dense);
  EXPECT_EQ(one.dense->groups.size(), 1u);
  EXPECT_EQ(one.slots.size(), VEC_TABLE_DENSE_SLOTS);
  // The full integer range has 2^64 keys, a count that does not fit in 64 bits and would wrap to
  // 0. It must be stopped before a map is sized from it.
  EXPECT_EQ(stop_message([&] {
              vectable_new_for_keys(int_kind, DenseBounds{std::numeric_limits<int64_t>::min(),
                                                          std::numeric_limits<int64_t>::max()});
            }),
            "internal error: entered unreachable code: dense group bounds are gated to a small range");
  const std::vector<Kind> str_kind = {Kind::Str};
  // Bounds count only for a single integer column. With a text column or with two columns they are
  // ignored and the table is an ordinary hashed one.
  EXPECT_FALSE(vectable_new_for_keys(str_kind, DenseBounds{0, 5}).dense);
  const std::vector<Kind> two = {Kind::Int, Kind::Int};
  EXPECT_FALSE(vectable_new_for_keys(two, DenseBounds{0, 5}).dense);
  const VecTable none = vectable_new_for_keys({}, std::nullopt);
  EXPECT_FALSE(none.dense);
  EXPECT_TRUE(none.keys.empty());
  EXPECT_EQ(none.slots.size(), VEC_TABLE_SLOTS);
}

// Group ids are 32-bit and id + 1 must fit the dense and code maps: the table hands out ids up to
// 2^32 - 2 and refuses the next group. The tables below are told they already hold that many groups
// (their stores stay small); the hashed mode would size its index for them, so it is not told.
TEST(VecTableCapacity, NoGroupPastTheLastThirtyTwoBitId) {
  Buffers buffers;
  const std::string exhausted = "memory budget exhausted";
  // Builds a one-column numeric input. An empty `valid` means that the input carries no validity.
  const auto words = [&](std::vector<uint64_t> keys, std::vector<uint8_t> valid = {}) {
    return std::vector<KeyInput>{
        {KeyInput::WordLanes{own_validity(buffers, valid, !valid.empty()), buffers.own(std::move(keys))}}};
  };
  const std::vector<Kind> int_kind = {Kind::Int};
  VecTable dense = vectable_new_for_keys(int_kind, DenseBounds{0, 100});
  ASSERT_TRUE(dense.dense);
  EXPECT_EQ(push_chunk(dense, words({1, 2, 3}), 3), (std::vector<uint32_t>{0, 1, 2}));
  // The count is also the next id to hand out. Key 4 therefore gets NO_GROUP - 1, the last id
  // there is, while key 2 keeps the id 1 it got before; afterwards the count equals NO_GROUP.
  dense.groups = NO_GROUP - 1;
  EXPECT_EQ(push_chunk(dense, words({4, 2, 4}), 3), (std::vector<uint32_t>{NO_GROUP - 1, 1, NO_GROUP - 1}));
  EXPECT_EQ(dense.group_count(), NO_GROUP);
  // Keys already grouped still find their ids; every new group is refused.
  EXPECT_EQ(push_chunk(dense, words({4, 1}), 2), (std::vector<uint32_t>{NO_GROUP - 1, 0}));
  // One case for each way a dense table can gain a group: inside the range, past it, and the first
  // null. In the first and third a known key comes before the new one, so the refusal happens in
  // the middle of a chunk.
  const struct {
    const char* name;
    std::vector<uint64_t> keys;
    std::vector<uint8_t> valid;
  } refused[] = {{"a new key inside the range", {1, 5}, {}},
                 {"a key outside the range", {500}, {}},
                 {"the first null key", {2, 0}, {1, 0}}};
  for (const auto& row : refused) {
    EXPECT_EQ(stop_message([&] { push_chunk(dense, words(row.keys, row.valid), row.keys.size()); }), exhausted)
        << row.name;
  }

  const Dictionary dictionary({"a", "b"});
  const std::vector<uint8_t> str_kind = {1};
  VecTable coded = vectable_new(str_kind, VEC_TABLE_SLOTS);
  EXPECT_EQ(push_chunk(coded, {{dictionary.input(buffers.own(std::vector<uint32_t>{0}))}}, 1),
            (std::vector<uint32_t>{0}));
  ASSERT_TRUE(coded.codes);
  // Code 0 already has its group; code 1 would need a new one, and that is where the probe must
  // stop.
  coded.groups = NO_GROUP;
  EXPECT_EQ(stop_message([&] { push_chunk(coded, {{dictionary.input(buffers.own(std::vector<uint32_t>{0, 1}))}}, 2); }),
            exhausted);
}

// --- Store specialisation and dictionary adoption --------------------------------------------------

TEST(VecAdoption, CodeSpaceLimit) {
  // Null takes one code of its own, so 65,535 entries fill exactly 65,536 codes and still fit. One
  // entry more needs 65,537, and the dictionary is refused.
  const Dictionary fits(numbered("k", 65535));
  const Dictionary too_many(numbered("k", 65536));
  const std::vector<uint8_t> one = {1};
  const std::vector<uint32_t> codes = {0};
  VecTable adopted = vectable_new(one, VEC_TABLE_SLOTS);
  const std::vector<KeyInput> fitting = {fits.input(codes)};
  EXPECT_TRUE(vectable_adopt_key_dicts(adopted, fitting));
  EXPECT_EQ(adopted.codes->code_groups.size(), 65536u);
  VecTable refused = vectable_new(one, VEC_TABLE_SLOTS);
  const std::vector<KeyInput> overflowing = {too_many.input(codes)};
  EXPECT_FALSE(vectable_adopt_key_dicts(refused, overflowing));
  EXPECT_TRUE(refused.codes_refused);

  // Each column has 255 entries and null, so 256 codes; together they reach the limit of 65,536
  // exactly. The second column's stride is the first one's code count.
  const Dictionary left(numbered("l", 255));
  const Dictionary right(numbered("r", 255));
  const std::vector<uint8_t> two = {1, 1};
  VecTable pair = vectable_new(two, VEC_TABLE_SLOTS);
  const std::vector<KeyInput> both = {left.input(codes), right.input(codes)};
  EXPECT_TRUE(vectable_adopt_key_dicts(pair, both));
  EXPECT_EQ(pair.codes->strides, (BlockVector<uint64_t>{1, 256}));
  EXPECT_EQ(pair.codes->code_groups.size(), 65536u);
}

TEST(VecAdoption, CombinedCodesOfTwoColumns) {
  Buffers buffers;
  const Dictionary three({"a", "b", "c"});
  const Dictionary four({"w", "x", "y", "z"});
  const std::vector<uint8_t> kinds = {1, 1};
  VecTable table = vectable_new(kinds, VEC_TABLE_SLOTS);
  // Rows (2, null) and (null, null).
  const std::vector<KeyInput> keys = {
      three.input(buffers.own(std::vector<uint32_t>{2, 0}), buffers.own(std::vector<uint8_t>{1, 0})),
      four.input(buffers.own(std::vector<uint32_t>{3, 3}), buffers.own(std::vector<uint8_t>{0, 0}))};
  EXPECT_EQ(push_chunk(table, keys, 2), (std::vector<uint32_t>{0, 1}));
  // The first column has three entries and null, so the second one counts in steps of 4, and the
  // whole space is 4 times 5 = 20.
  EXPECT_EQ(table.codes->strides, (BlockVector<uint64_t>{1, 4}));
  ASSERT_EQ(table.codes->code_groups.size(), 20u);
  // A column adds its code plus one times its stride, or nothing when null. Row (2, null) is (2 +
  // 1) * 1 + 0 = 3 and has id 0, stored as 1. Row (null, null) is 0 and has id 1, stored as 2. The
  // code 3 given for the null second column plays no part.
  EXPECT_EQ(table.codes->code_groups[3], 1u);
  EXPECT_EQ(table.codes->code_groups[0], 2u);
  // Code-mode groups are missing from the slot index until the mode ends.
  EXPECT_EQ(std::count_if(table.slots.begin(), table.slots.end(), [](uint64_t s) { return s != 0; }), 0);
}

TEST(VecAdoption, EqualDictionaryCopyLeavesCodeModeAndFindsOldGroups) {
  Buffers buffers;
  const std::vector<std::string> entries = {"apple", "a string of twenty b", "", "kiwi"};
  const Dictionary original(entries);
  // Same entries but another cell. Code mode depends on the cell being the same one, not on equal
  // content, so this copy ends it.
  const Dictionary copy(entries);
  const std::vector<uint8_t> kinds = {1};
  VecTable table = vectable_new(kinds, VEC_TABLE_SLOTS);
  const std::vector<uint8_t> valid = {1, 1, 0, 1, 1};
  const std::vector<KeyInput> before = {original.input(buffers.own(std::vector<uint32_t>{0, 1, 1, 2, 3}), buffers.own(valid))};
  EXPECT_EQ(push_chunk(table, before, 5), (std::vector<uint32_t>{0, 1, 2, 3, 4}));
  ASSERT_TRUE(table.codes);
  ASSERT_EQ(table.keys[0].variant(), VecKeyStore::Variant::Codes);

  const std::vector<KeyInput> after = {copy.input(buffers.own(std::vector<uint32_t>{3, 2, 1, 1, 0}), buffers.own(valid))};
  // Rows come back in reverse: codes 3, 2, null, 1 and 0 must find the ids 4, 3, 2, 1 and 0 that
  // the first chunk gave out. That works only if the old groups were entered in the slot index
  // when code mode ended.
  EXPECT_EQ(push_chunk(table, after, 5), (std::vector<uint32_t>{4, 3, 2, 1, 0}));
  EXPECT_FALSE(table.codes);
  EXPECT_TRUE(table.codes_refused);
  // The demoted store kept ids, order and null flags.
  const auto& strings = std::get<VecKeyStore::Strings>(table.keys[0].data);
  EXPECT_EQ(strings.valid, (GrowingVector<uint8_t>{1, 1, 0, 1, 1}));
  EXPECT_EQ(view_text_or_null(strings.views[1]), "a string of twenty b");
  EXPECT_EQ(strings.views[2].length, 0u);
  EXPECT_EQ(view_text_or_null(strings.views[4]), "kiwi");
}

TEST(VecAdoption, LeavingCodeModeSizesTheIndex) {
  Buffers buffers;
  const Dictionary dictionary(numbered("entry", 1000));
  const std::vector<uint8_t> kinds = {1};
  // The index does not grow while groups are kept by code, so it has to be sized when the mode
  // ends. The result matches vectable_reserve: 896 groups give 2048 slots.
  for (const auto& [groups, slots] : std::vector<std::pair<uint32_t, uint64_t>>{{7, 1024}, {896, 2048}}) {
    VecTable table = vectable_new(kinds, VEC_TABLE_SLOTS);
    std::vector<uint32_t> codes(groups);
    std::vector<uint32_t> expected(groups);
    for (uint32_t i = 0; i < groups; ++i) codes[i] = expected[i] = i;
    const std::vector<KeyInput> coded = {dictionary.input(buffers.own(codes))};
    EXPECT_EQ(push_chunk(table, coded, groups), expected);
    ASSERT_TRUE(table.codes);
    vectable_leave_code_mode(table);
    EXPECT_EQ(table.slots.size(), slots) << groups << " groups";
    // The hashed probe that follows finds every group through the rebuilt index.
    std::vector<StrView> views;
    // The same texts as the dictionary entries, now as plain views, so every row must find a group
    // that was made from a code.
    for (uint32_t i = 0; i < groups; ++i) views.push_back(buffers.view("entry" + std::to_string(i)));
    const std::vector<KeyInput> plain = {{KeyInput::StrLanes{std::nullopt, buffers.own(views)}}};
    EXPECT_EQ(push_chunk(table, plain, groups), expected);
  }
}

TEST(VecAdoption, Sym8StoreDemotedByStringViews) {
  Buffers buffers;
  const std::vector<uint8_t> kinds = {1};
  VecTable table = vectable_new(kinds, VEC_TABLE_SLOTS);
  const std::vector<KeyInput> symbols = {{KeyInput::Sym8Lanes{buffers.own(std::vector<uint8_t>{1, 0, 1}),
                                                              buffers.own(std::vector<uint64_t>{symbol_of("ab"), 0, symbol_of("xyz")})}}};
  EXPECT_EQ(push_chunk(table, symbols, 3), (std::vector<uint32_t>{0, 1, 2}));
  EXPECT_EQ(table.keys[0].variant(), VecKeyStore::Variant::Sym8);
  const std::vector<KeyInput> views = {
      {KeyInput::StrLanes{std::nullopt, buffers.own(std::vector<StrView>{buffers.view("xyz"), buffers.view("a longer string here")})}}};
  // "xyz" is found under id 2 although it was stored as a symbol. The second text is too long for
  // a symbol, which is why the store has to change to views.
  EXPECT_EQ(push_chunk(table, views, 2), (std::vector<uint32_t>{2, 3}));
  ASSERT_EQ(table.keys[0].variant(), VecKeyStore::Variant::Strings);
  const auto& strings = std::get<VecKeyStore::Strings>(table.keys[0].data);
  EXPECT_EQ(strings.valid, (GrowingVector<uint8_t>{1, 0, 1, 1}));
  const StrView zero{};
  // After the change the null group holds an all-zero view. The whole object is compared, so its
  // unused bytes count too.
  EXPECT_EQ(std::memcmp(&strings.views[1], &zero, sizeof zero), 0);
  EXPECT_EQ(view_text_or_null(strings.views[0]), "ab");
}

TEST(VecAdoption, DictionaryWithRepeatedEntryIsRefused) {
  Buffers buffers;
  const Dictionary repeated({"a", "b", "a"});
  const std::vector<uint8_t> kinds = {1};
  VecTable table = vectable_new(kinds, VEC_TABLE_SLOTS);
  const std::vector<KeyInput> keys = {repeated.input(buffers.own(std::vector<uint32_t>{0, 1, 2, 0}))};
  // Codes 0 and 2 both stand for "a". With one group per code they would get two ids; by text,
  // codes 0, 1, 2, 0 give 0, 1, 0, 0.
  EXPECT_EQ(push_chunk(table, keys, 4), (std::vector<uint32_t>{0, 1, 0, 0}));
  EXPECT_TRUE(table.codes_refused);
  EXPECT_FALSE(table.codes);
  EXPECT_EQ(table.keys[0].variant(), VecKeyStore::Variant::Strings);
  EXPECT_FALSE(dictionary_entries_distinct(repeated.cell.get()));
}

// A repeat is found however far apart the two entries lie and whatever their lengths; the answer
// for a dictionary is the same on every thread that asks, once one of them has worked it out.
TEST(VecAdoption, RepeatedEntriesAreFoundAtAnyDistance) {
  struct Case {
    uint64_t entries;
    int64_t repeat_of;  // -1: every entry distinct
    uint64_t width;
  };
  // Covers a single entry, the shortest possible repeat, neighbours at the end of a long list
  // (4998 and 4999) and a repeat that lies almost 40,000 entries away.
  for (const Case& c : std::vector<Case>{{1, -1, 4}, {2, 0, 4}, {2, -1, 0}, {5000, -1, 70}, {5000, 0, 70},
                                         {5000, 4998, 3}, {40000, 17, 12}, {40000, -1, 12}}) {
    std::vector<std::string> strings;
    for (uint64_t entry = 0; entry < c.entries; ++entry) {
      std::string text = std::to_string(entry);
      // Dots fill the text up to `width`, but it is never cut: entry 4999 at width 3 keeps its
      // four digits. Cutting would create repeats that the case does not expect.
      text.resize(std::max<uint64_t>(c.width, text.size()), '.');
      strings.push_back(text);
    }
    if (c.repeat_of >= 0) strings.back() = strings[static_cast<size_t>(c.repeat_of)];
    const Dictionary dictionary(strings);
    const bool expected = c.repeat_of < 0;
    EXPECT_EQ(dictionary_entries_distinct(dictionary.cell.get()), expected) << c.entries << " " << c.repeat_of;
    // Starts with the wrong answer, so the check fails if the thread does not write one. The join
    // comes before the read, which makes the plain bool sufficient.
    bool elsewhere = !expected;
    std::thread([&] { elsewhere = dictionary_entries_distinct(dictionary.cell.get()); }).join();
    EXPECT_EQ(elsewhere, expected) << c.entries << " " << c.repeat_of;
  }
}

// --- Bounds checks of untrusted key inputs ---------------------------------------------------------

TEST(VecProbe, BrokenInputsStop) {
  Buffers buffers;
  const Dictionary dictionary({"a", "b"});
  const std::vector<uint8_t> str_kind = {1};
  const std::vector<uint8_t> word_kind = {0};
  const std::string out_of_bounds = "index out of bounds: the len is 2 but the index is 2";

  // A code at the dictionary's entry count, in code mode and in hashed mode.
  VecTable coded = vectable_new(str_kind, VEC_TABLE_SLOTS);
  // Code 0 is good and code 2 is one past the last entry, so the stop has to come from the second
  // row. Both the code map and the hashed lookup must report it in the same words.
  const std::vector<KeyInput> bad_code = {dictionary.input(buffers.own(std::vector<uint32_t>{0, 2}))};
  EXPECT_EQ(stop_message([&] { push_chunk(coded, bad_code, 2); }), out_of_bounds);
  VecTable hashed = vectable_new(str_kind, VEC_TABLE_SLOTS);
  // Keeps this table out of code mode so that the same bad code reaches the hashed path.
  hashed.codes_refused = true;
  EXPECT_EQ(stop_message([&] { push_chunk(hashed, bad_code, 2); }), out_of_bounds);

  // A key input shorter than the chunk.
  VecTable words = vectable_new(word_kind, VEC_TABLE_SLOTS);
  // Two words for a chunk of three rows: reading row 2 is past the end.
  const std::vector<KeyInput> short_lanes = {{KeyInput::WordLanes{std::nullopt, buffers.own(std::vector<uint64_t>{1, 2})}}};
  EXPECT_EQ(stop_message([&] { push_chunk(words, short_lanes, 3); }), "index out of bounds: the len is 2 but the index is 2");

  // A WordDict code past its value table.
  Cell* dict = buffers.cell(make_cell_from_payload(Kind::Int, Encoding::Dict, 1, std::vector<uint8_t>{5}));
  const std::vector<KeyInput> bad_dict = {{KeyInput::WordDict{std::nullopt, dict, buffers.own(std::vector<int64_t>{1, 2})}}};
  EXPECT_EQ(stop_message([&] { push_chunk(words, bad_dict, 1); }), "index out of bounds: the len is 2 but the index is 5");

  // A Sym8Cell of another encoding, and a Sym8For payload shorter than its lanes need.
  Cell* plain = buffers.cell(make_cell_from_payload(Kind::Str, Encoding::Plain, 1, std::vector<uint8_t>(8, 0)));
  const std::vector<KeyInput> foreign = {{KeyInput::Sym8Cell{std::nullopt, static_cast<const Cell*>(plain)}}};
  VecTable strings = vectable_new(str_kind, VEC_TABLE_SLOTS);
  EXPECT_EQ(stop_message([&] { push_chunk(strings, foreign, 1); }), "valid encoding");
  // 16 bytes of header and one packed byte. The 32 bytes needed are compared with the one that
  // follows the header, hence the length 1 in the message.
  std::vector<uint8_t> truncated(17, 0);
  truncated[8] = 64;  // 4 lanes of 64 bits need 32 packed bytes
  Cell* short_for = buffers.cell(make_cell_from_payload(Kind::Str, Encoding::Sym8For, 4, truncated));
  const std::vector<KeyInput> truncated_for = {{KeyInput::Sym8Cell{std::nullopt, static_cast<const Cell*>(short_for)}}};
  EXPECT_EQ(stop_message([&] { push_chunk(strings, truncated_for, 4); }),
            "range end index 32 out of range for slice of length 1");

  // A dense table fed a string key, and one fed no key.
  const std::vector<Kind> int_kind = {Kind::Int};
  VecTable dense = vectable_new_for_keys(int_kind, DenseBounds{0, 9});
  const std::vector<KeyInput> text = {{KeyInput::StrConst{1, buffers.view("a")}}};
  EXPECT_EQ(stop_message([&] { push_chunk(dense, text, 1); }),
            "internal error: entered unreachable code: dense tables key one numeric column");
  // A dense table reads its first key column at once, so an empty key list is an index error and
  // not one group for all rows as in a hashed table.
  EXPECT_EQ(stop_message([&] { push_chunk(dense, {}, 1); }), "index out of bounds: the len is 0 but the index is 0");

  // A string input on a word store.
  EXPECT_EQ(stop_message([&] { push_chunk(words, text, 1); }),
            "internal error: entered unreachable code: key slot kinds are fixed at construction");
  // A dictionary on a string store that holds groups, without its entry views.
  VecTable mixed = vectable_new(str_kind, VEC_TABLE_SLOTS);
  // Gives the table one group stored as text. From then on a dictionary row must be compared by
  // its entry's text, and the input below carries no views to get it from.
  push_chunk(mixed, text, 1);
  const std::vector<KeyInput> unresolved = {dictionary.input(buffers.own(std::vector<uint32_t>{1}), std::nullopt, false)};
  EXPECT_EQ(stop_message([&] { push_chunk(mixed, unresolved, 1); }), "a mixed-mode dict replay carries its resolver");
}

}  // namespace
}  // namespace tarvik
