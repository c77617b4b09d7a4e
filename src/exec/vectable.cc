#include "exec/vectable.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>
#include <cstring>
#include <string_view>

#include "bitpack.h"
#include "decode.h"
#include "decode_words.h"
#include "block_list.h"
#include "builder.h"
#include "exec/parallel.h"
#include "kernels/agg.h"
#include "kernels/take.h"
#include "error.h"
#include "cell_memo.h"
#include "exec/keys.h"
#include "keyed_hash.h"
#include "sym8_lane.h"

namespace tarvik {

namespace {

constexpr const char* KINDS_FIXED = "key slot kinds are fixed at construction";
constexpr const char* MIXED_DICT_WITHOUT_VIEWS = "a mixed-mode dict replay carries its resolver";
constexpr const char* DENSE_NEEDS_NUMERIC_KEY = "dense tables key one numeric column";
constexpr const char* CODES_PINNED = "wants_dense_codes pinned this chunk's modes";
constexpr const char* DENSE_BOUNDS_GATED = "dense group bounds are gated to a small range";
constexpr uint64_t SLOT_ID_BITS = uint64_t{1} << 48;

using Form = KeyInput::Form;

// --- Reading one row of a key input --------------------------------------------------------------

template <class T>
const T& at(std::span<const T> values, uint64_t index) {
  if (index >= values.size()) [[unlikely]] stop_index_out_of_bounds(index, values.size());
  return values[index];
}

// Stops unless a list covers the chunk's rows.
void require_covers(uint64_t length, uint64_t rows) {
  if (length < rows) [[unlikely]] stop_index_out_of_bounds(rows - 1, length);
}
void require_covers(const KeyValidity& validity, uint64_t rows) {
  if (validity) require_covers(validity->size(), rows);
}

uint8_t valid_at(const KeyValidity& validity, uint64_t row) {
  if (!validity) return 1;
  return at(*validity, row) != 0 ? 1 : 0;
}

uint64_t narrow_code_at(const NarrowCodes& codes, uint64_t row) {
  return std::visit([row](const auto& lanes) -> uint64_t { return at(lanes, row); }, codes);
}
uint64_t narrow_code_count(const NarrowCodes& codes) {
  return std::visit([](const auto& lanes) -> uint64_t { return lanes.size(); }, codes);
}

std::span<const uint8_t> payload_of(const Cell* cell) { return {cell->payload, static_cast<size_t>(cell->payload_len)}; }

// The key of one row of a word form: its valid flag and its word, 0 for a null row.
struct WordKey {
  uint8_t valid;
  uint64_t word;
};

uint64_t run_value_at(const KeyInput::WordRuns& runs, uint64_t row) {
  const auto end = std::upper_bound(runs.ends.begin(), runs.ends.end(), row,
                                    [](uint64_t r, uint32_t run_end) { return r < run_end; });
  return static_cast<uint64_t>(at(runs.values, static_cast<uint64_t>(end - runs.ends.begin())));
}

WordKey read_word(const KeyInput& key, uint64_t row) {
  switch (key.form()) {
    case Form::WordLanes: {
      const auto& form = *key.get_if<KeyInput::WordLanes>();
      if (!valid_at(form.validity, row)) return {0, 0};
      return {1, at(form.words, row)};
    }
    case Form::WordConst: {
      const auto& form = *key.get_if<KeyInput::WordConst>();
      return form.valid ? WordKey{1, form.word} : WordKey{0, 0};
    }
    case Form::WordSeq: {
      const auto& form = *key.get_if<KeyInput::WordSeq>();
      return {1, static_cast<uint64_t>(form.start) + row * static_cast<uint64_t>(form.step)};
    }
    case Form::WordFor: {
      const auto& form = *key.get_if<KeyInput::WordFor>();
      if (!valid_at(form.validity, row)) return {0, 0};
      return {1, static_cast<uint64_t>(form.base) + narrow_code_at(form.codes, row)};
    }
    case Form::BoolBits: {
      const auto& form = *key.get_if<KeyInput::BoolBits>();
      if (!valid_at(form.validity, row)) return {0, 0};
      const uint8_t byte = at(payload_of(form.cell), row / 8);
      return {1, static_cast<uint64_t>((byte >> (row % 8)) & 1)};
    }
    case Form::WordDict: {
      const auto& form = *key.get_if<KeyInput::WordDict>();
      if (!valid_at(form.validity, row)) return {0, 0};
      return {1, static_cast<uint64_t>(at(form.values, at(payload_of(form.cell), row)))};
    }
    case Form::WordDelta: {
      const auto& form = *key.get_if<KeyInput::WordDelta>();
      return {1, static_cast<uint64_t>(delta_vector_value_at(*form.delta, row))};
    }
    case Form::WordRuns: {
      const auto& form = *key.get_if<KeyInput::WordRuns>();
      if (!valid_at(form.validity, row)) return {0, 0};
      return {1, run_value_at(form, row)};
    }
    default:
      stop_unreachable(KINDS_FIXED);
  }
}

// Symbol r of a Sym8Cell input. Only Sym8 and Sym8For leaves are read, and only inside their
// payload: the cell may come from a file.
uint64_t sym8_cell_symbol(const KeyInput::Sym8Cell& form, uint64_t row) {
  if (const auto* symbols = std::get_if<std::span<const uint64_t>>(&form.source)) return at(*symbols, row);
  const Cell* cell = std::get<const Cell*>(form.source);
  const std::span<const uint8_t> payload = payload_of(cell);
  if (row >= cell->lanes) stop_index_out_of_bounds(row, cell->lanes);
  if (cell->encoding == Encoding::Sym8) {
    if (payload.size() / 8 <= row) stop_index_out_of_bounds(row, payload.size() / 8);
    uint64_t symbol;
    std::memcpy(&symbol, payload.data() + row * 8, 8);
    return symbol;
  }
  if (cell->encoding != Encoding::Sym8For) stop("valid encoding");
  if (payload.size() < 16) stop_slice_end(16, payload.size());
  uint64_t base;
  std::memcpy(&base, payload.data(), 8);
  const uint32_t width = payload[8];
  if (width > 64) stop("valid encoding");
  if (width == 0) return base;
  const std::span<const uint8_t> packed = payload.subspan(16);
  const uint64_t bit = row * width;
  if ((bit + width + 7) / 8 > packed.size()) stop_slice_end((bit + width + 7) / 8, packed.size());
  return base + read_bits(packed, width, width_mask(width), bit);
}

// The key of one row of a symbol form (or a StrDict with a Sym8 table): valid flag and symbol.
struct SymbolKey {
  uint8_t valid;
  uint64_t symbol;
};

uint32_t dict_code_at(const KeyInput::StrDict& form, uint64_t row) { return at(form.codes, row); }

SymbolKey read_symbol(const KeyInput& key, uint64_t row) {
  switch (key.form()) {
    case Form::Sym8Lanes: {
      const auto& form = *key.get_if<KeyInput::Sym8Lanes>();
      if (!valid_at(form.validity, row)) return {0, 0};
      return {1, at(form.symbols, row)};
    }
    case Form::Sym8Const: {
      const auto& form = *key.get_if<KeyInput::Sym8Const>();
      return form.valid ? SymbolKey{1, form.symbol} : SymbolKey{0, 0};
    }
    case Form::Sym8Cell: {
      const auto& form = *key.get_if<KeyInput::Sym8Cell>();
      if (!valid_at(form.validity, row)) return {0, 0};
      return {1, sym8_cell_symbol(form, row)};
    }
    case Form::StrDict: {
      const auto& form = *key.get_if<KeyInput::StrDict>();
      if (!form.sym8_table) stop_unreachable(KINDS_FIXED);
      if (!valid_at(form.validity, row)) return {0, 0};
      return {1, at(*form.sym8_table, dict_code_at(form, row))};
    }
    default:
      stop_unreachable(KINDS_FIXED);
  }
}

// The key of one row of a string form as a view: valid flag and the view (all zero when null).
struct ViewKey {
  uint8_t valid;
  StrView view;
};

ViewKey read_view(const KeyInput& key, uint64_t row) {
  switch (key.form()) {
    case Form::StrLanes: {
      const auto& form = *key.get_if<KeyInput::StrLanes>();
      if (!valid_at(form.validity, row)) return {0, StrView{}};
      return {1, at(form.views, row)};
    }
    case Form::StrConst: {
      const auto& form = *key.get_if<KeyInput::StrConst>();
      return form.valid ? ViewKey{1, form.view} : ViewKey{0, StrView{}};
    }
    case Form::StrDict: {
      const auto& form = *key.get_if<KeyInput::StrDict>();
      if (!valid_at(form.validity, row)) return {0, StrView{}};
      const uint32_t code = dict_code_at(form, row);
      if (form.sym8_table) return {1, sym8_view(at(*form.sym8_table, code))};
      if (!form.entry_views) stop(MIXED_DICT_WITHOUT_VIEWS);
      return {1, at(*form.entry_views, code)};
    }
    case Form::Sym8Lanes:
    case Form::Sym8Const:
    case Form::Sym8Cell: {
      const SymbolKey symbol = read_symbol(key, row);
      return {symbol.valid, symbol.valid ? sym8_view(symbol.symbol) : StrView{}};
    }
    default:
      stop_unreachable(KINDS_FIXED);
  }
}

struct CodeKey {
  uint8_t valid;
  uint32_t code;
};
CodeKey read_code(const KeyInput& key, uint64_t row) {
  const auto* form = key.get_if<KeyInput::StrDict>();
  if (form == nullptr) stop_unreachable(KINDS_FIXED);
  if (!valid_at(form->validity, row)) return {0, 0};
  return {1, dict_code_at(*form, row)};
}

std::string_view view_text(const StrView& view) {
  const std::optional<std::string_view> text = view.text();
  TARVIK_ASSERT(text.has_value());
  return *text;
}

// Equal lengths, equal first four bytes, then equal bytes over the whole length.
bool views_equal(const StrView& left, const StrView& right) {
  if (left.length != right.length) return false;
  if (std::memcmp(left.bytes, right.bytes, std::min<size_t>(left.length, STR_VIEW_PREFIX_BYTES)) != 0) return false;
  if (left.length <= STR_VIEW_PREFIX_BYTES) return true;
  if (left.is_inline()) return std::memcmp(left.bytes, right.bytes, left.length) == 0;
  return view_text(left) == view_text(right);
}

// views_equal over the views' words: an inline string's bytes are compared under a mask of its
// length, so whatever follows them in the view is not read as key bytes. Inlined into the probe
// loops, where most comparisons are of short strings.
[[gnu::always_inline]] inline bool views_equal_flat(const StrView& left, const StrView& right) {
  static_assert(std::endian::native == std::endian::little);
  if (left.length != right.length) return false;
  const uint32_t length = left.length;
  uint64_t left_head, right_head;
  std::memcpy(&left_head, left.bytes, sizeof left_head);
  std::memcpy(&right_head, right.bytes, sizeof right_head);
  if (length <= STR_VIEW_INLINE_MAX) {
    uint32_t left_tail, right_tail;
    std::memcpy(&left_tail, left.bytes + 8, sizeof left_tail);
    std::memcpy(&right_tail, right.bytes + 8, sizeof right_tail);
    const uint64_t head_mask = length >= 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * length)) - 1;
    const uint32_t tail_mask = length >= 12 ? ~uint32_t{0} : length <= 8 ? 0 : (uint32_t{1} << (8 * (length - 8))) - 1;
    return ((left_head ^ right_head) & head_mask) == 0 && ((left_tail ^ right_tail) & tail_mask) == 0;
  }
  if (std::memcmp(left.bytes, right.bytes, STR_VIEW_PREFIX_BYTES) != 0) return false;
  return view_text(left) == view_text(right);
}

// key_word of a view's string. An inline string is read from the view's two words under a mask of
// its length, the little-endian words that the byte fold absorbs.
[[gnu::always_inline]] inline uint64_t view_key_word(const StrView& view) {
  static_assert(std::endian::native == std::endian::little);
  const uint32_t length = view.length;
  if (length > STR_VIEW_INLINE_MAX) return key_word(view_text(view));
  if (length == 0) return 0;
  uint64_t head;
  std::memcpy(&head, view.bytes, sizeof head);
  if (length <= 8) {
    const uint64_t mask = length == 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * length)) - 1;
    return key_hash_finish(key_hash_step(0, head & mask));
  }
  uint32_t tail;
  std::memcpy(&tail, view.bytes + 8, sizeof tail);
  const uint32_t mask = length == 12 ? ~uint32_t{0} : (uint32_t{1} << (8 * (length - 8))) - 1;
  return key_hash_finish(key_hash_step(key_hash_step(0, head), tail & mask));
}

bool is_symbol_form(Form form) {
  return form == Form::Sym8Lanes || form == Form::Sym8Const || form == Form::Sym8Cell;
}
bool is_string_form(Form form) { return static_cast<uint8_t>(form) >= static_cast<uint8_t>(Form::StrLanes); }

// --- The four key operations ---------------------------------------------------------------------

// Is row r's key equal to row r - 1's?
bool previous_row_equal(const KeyInput& key, uint64_t row) {
  switch (key.form()) {
    case Form::WordConst:
    case Form::StrConst:
    case Form::Sym8Const:
      return true;
    case Form::WordSeq:
      return key.get_if<KeyInput::WordSeq>()->step == 0;
    case Form::StrLanes: {
      const ViewKey left = read_view(key, row - 1), right = read_view(key, row);
      return left.valid == right.valid && (!left.valid || views_equal(left.view, right.view));
    }
    case Form::StrDict: {
      const CodeKey left = read_code(key, row - 1), right = read_code(key, row);
      return left.valid == right.valid && left.code == right.code;
    }
    case Form::Sym8Lanes:
    case Form::Sym8Cell: {
      const SymbolKey left = read_symbol(key, row - 1), right = read_symbol(key, row);
      return left.valid == right.valid && left.symbol == right.symbol;
    }
    default: {
      const WordKey left = read_word(key, row - 1), right = read_word(key, row);
      return left.valid == right.valid && left.word == right.word;
    }
  }
}

bool group_equal(const KeyInput& key, uint64_t row, const VecKeyStore& store, uint64_t group) {
  switch (store.variant()) {
    case VecKeyStore::Variant::Words: {
      if (!key.is_word_form()) stop_unreachable(KINDS_FIXED);
      const auto& words = std::get<VecKeyStore::Words>(store.data);
      const WordKey row_key = read_word(key, row);
      return row_key.word == words.values[group] && row_key.valid == words.valid[group];
    }
    case VecKeyStore::Variant::Strings: {
      if (!is_string_form(key.form())) stop_unreachable(KINDS_FIXED);
      const auto& strings = std::get<VecKeyStore::Strings>(store.data);
      const ViewKey row_key = read_view(key, row);
      if (row_key.valid != strings.valid[group]) return false;
      return !row_key.valid || views_equal(row_key.view, strings.views[group]);
    }
    case VecKeyStore::Variant::Codes: {
      const auto& codes = std::get<VecKeyStore::Codes>(store.data);
      const CodeKey row_key = read_code(key, row);
      return row_key.code == codes.codes[group] && row_key.valid == codes.valid[group];
    }
    case VecKeyStore::Variant::Sym8: {
      const auto& symbols = std::get<VecKeyStore::Sym8>(store.data);
      const SymbolKey row_key = read_symbol(key, row);
      return row_key.symbol == symbols.symbols[group] && row_key.valid == symbols.valid[group];
    }
  }
  stop_unreachable(KINDS_FIXED);
}

void append_key(const KeyInput& key, uint64_t row, VecKeyStore& store) {
  switch (store.variant()) {
    case VecKeyStore::Variant::Words: {
      if (!key.is_word_form()) stop_unreachable(KINDS_FIXED);
      auto& words = std::get<VecKeyStore::Words>(store.data);
      const WordKey row_key = read_word(key, row);
      words.values.push_back(row_key.word);
      words.valid.push_back(row_key.valid);
      return;
    }
    case VecKeyStore::Variant::Strings: {
      if (!is_string_form(key.form())) stop_unreachable(KINDS_FIXED);
      auto& strings = std::get<VecKeyStore::Strings>(store.data);
      const ViewKey row_key = read_view(key, row);
      strings.views.push_back(row_key.view);
      strings.valid.push_back(row_key.valid);
      return;
    }
    case VecKeyStore::Variant::Codes: {
      auto& codes = std::get<VecKeyStore::Codes>(store.data);
      const CodeKey row_key = read_code(key, row);
      codes.codes.push_back(row_key.code);
      codes.valid.push_back(row_key.valid);
      return;
    }
    case VecKeyStore::Variant::Sym8: {
      auto& symbols = std::get<VecKeyStore::Sym8>(store.data);
      const SymbolKey row_key = read_symbol(key, row);
      symbols.symbols.push_back(row_key.symbol);
      symbols.valid.push_back(row_key.valid);
      return;
    }
  }
}

// The hash term of row r of one key column: 0 for a null, else its key word xor KEY_WORD_MIX.
uint64_t key_term(const KeyInput& key, uint64_t row) {
  if (key.is_word_form()) {
    const WordKey word = read_word(key, row);
    return word.valid ? word.word ^ KEY_WORD_MIX : 0;
  }
  switch (key.form()) {
    case Form::StrDict: {
      const auto& form = *key.get_if<KeyInput::StrDict>();
      if (!valid_at(form.validity, row)) return 0;
      return at(form.entry_terms, dict_code_at(form, row));
    }
    case Form::Sym8Lanes:
    case Form::Sym8Const:
    case Form::Sym8Cell: {
      const SymbolKey symbol = read_symbol(key, row);
      return symbol.valid ? sym8_key_word(symbol.symbol) ^ KEY_WORD_MIX : 0;
    }
    default: {
      const ViewKey view = read_view(key, row);
      return view.valid ? key_word(view_text(view.view)) ^ KEY_WORD_MIX : 0;
    }
  }
}

uint64_t row_hash_of(std::span<const KeyInput> keys, uint64_t row) {
  uint64_t hash = KEY_HASH_MUL;
  for (const KeyInput& key : keys) hash = vectable_row_hash_step(hash, key_term(key, row));
  return hash;
}

// --- Hashing one column over the chunk ------------------------------------------------------------

// Mixes term(i) into every row; rows without validity read no validity byte.
template <class Term>
void mix_rows(std::span<uint64_t> out, const KeyValidity& validity, Term term) {
  const uint64_t rows = out.size();
  if (!validity) {
    for (uint64_t i = 0; i < rows; ++i) out[i] = vectable_row_hash_step(out[i], term(i));
    return;
  }
  const uint8_t* valid = validity->data();
  for (uint64_t i = 0; i < rows; ++i) out[i] = vectable_row_hash_step(out[i], valid[i] ? term(i) : 0);
}

void mix_constant(std::span<uint64_t> out, uint64_t term) {
  for (uint64_t& hash : out) hash = vectable_row_hash_step(hash, term);
}

void hash_column(const KeyInput& key, std::span<uint64_t> out) {
  const uint64_t rows = out.size();
  switch (key.form()) {
    case Form::WordLanes: {
      const auto& form = *key.get_if<KeyInput::WordLanes>();
      require_covers(form.validity, rows);
      require_covers(form.words.size(), rows);
      const uint64_t* words = form.words.data();
      mix_rows(out, form.validity, [words](uint64_t i) { return words[i] ^ KEY_WORD_MIX; });
      return;
    }
    case Form::WordConst: {
      const auto& form = *key.get_if<KeyInput::WordConst>();
      mix_constant(out, form.valid ? form.word ^ KEY_WORD_MIX : 0);
      return;
    }
    case Form::WordSeq: {
      const auto& form = *key.get_if<KeyInput::WordSeq>();
      uint64_t word = static_cast<uint64_t>(form.start);
      for (uint64_t& hash : out) {
        hash = vectable_row_hash_step(hash, word ^ KEY_WORD_MIX);
        word += static_cast<uint64_t>(form.step);
      }
      return;
    }
    case Form::WordFor: {
      const auto& form = *key.get_if<KeyInput::WordFor>();
      require_covers(form.validity, rows);
      require_covers(narrow_code_count(form.codes), rows);
      const uint64_t base = static_cast<uint64_t>(form.base);
      std::visit(
          [&](const auto& codes) {
            const auto* data = codes.data();
            mix_rows(out, form.validity, [data, base](uint64_t i) { return (base + data[i]) ^ KEY_WORD_MIX; });
          },
          form.codes);
      return;
    }
    case Form::BoolBits: {
      const auto& form = *key.get_if<KeyInput::BoolBits>();
      require_covers(form.validity, rows);
      require_covers(form.cell->payload_len, (rows + 7) / 8);
      const uint8_t* bits = form.cell->payload;
      mix_rows(out, form.validity,
               [bits](uint64_t i) { return static_cast<uint64_t>((bits[i / 8] >> (i % 8)) & 1) ^ KEY_WORD_MIX; });
      return;
    }
    case Form::WordDict: {
      const auto& form = *key.get_if<KeyInput::WordDict>();
      require_covers(form.validity, rows);
      require_covers(form.cell->payload_len, rows);
      const uint8_t* codes = form.cell->payload;
      const std::span<const int64_t> values = form.values;
      mix_rows(out, form.validity,
               [codes, values](uint64_t i) { return static_cast<uint64_t>(at(values, codes[i])) ^ KEY_WORD_MIX; });
      return;
    }
    case Form::WordDelta: {
      const DeltaLanes& delta = *key.get_if<KeyInput::WordDelta>()->delta;
      if (rows == 0) return;
      require_covers(narrow_lane_count(delta.deltas), rows - 1);
      uint64_t value = static_cast<uint64_t>(delta.first);
      out[0] = vectable_row_hash_step(out[0], value ^ KEY_WORD_MIX);
      for (uint64_t i = 1; i < rows; ++i) {
        value += static_cast<uint64_t>(delta.bias) + narrow_lane_at(delta.deltas, i - 1);
        out[i] = vectable_row_hash_step(out[i], value ^ KEY_WORD_MIX);
      }
      return;
    }
    case Form::WordRuns: {
      const auto& form = *key.get_if<KeyInput::WordRuns>();
      require_covers(form.validity, rows);
      const uint64_t runs = std::min(form.values.size(), form.ends.size());
      uint64_t start = 0;
      for (uint64_t run = 0; run < runs && start < rows; ++run) {
        const uint64_t end = std::min<uint64_t>(form.ends[run], rows);
        const uint64_t term = static_cast<uint64_t>(form.values[run]) ^ KEY_WORD_MIX;
        for (uint64_t i = start; i < end; ++i) out[i] = vectable_row_hash_step(out[i], valid_at(form.validity, i) ? term : 0);
        start = std::max(start, end);
      }
      // Rows past the last run have no value: the input does not cover the chunk.
      if (start < rows) stop_index_out_of_bounds(runs, runs);
      return;
    }
    case Form::StrLanes: {
      const auto& form = *key.get_if<KeyInput::StrLanes>();
      require_covers(form.validity, rows);
      require_covers(form.views.size(), rows);
      const StrView* views = form.views.data();
      mix_rows(out, form.validity, [views](uint64_t i) { return view_key_word(views[i]) ^ KEY_WORD_MIX; });
      return;
    }
    case Form::StrConst: {
      const auto& form = *key.get_if<KeyInput::StrConst>();
      mix_constant(out, form.valid ? key_word(view_text(form.view)) ^ KEY_WORD_MIX : 0);
      return;
    }
    case Form::StrDict: {
      const auto& form = *key.get_if<KeyInput::StrDict>();
      require_covers(form.validity, rows);
      require_covers(form.codes.size(), rows);
      const uint32_t* codes = form.codes.data();
      const std::span<const uint64_t> terms = form.entry_terms;
      mix_rows(out, form.validity, [codes, terms](uint64_t i) { return at(terms, codes[i]); });
      return;
    }
    case Form::Sym8Lanes: {
      const auto& form = *key.get_if<KeyInput::Sym8Lanes>();
      require_covers(form.validity, rows);
      require_covers(form.symbols.size(), rows);
      Sym8HashLanes lanes{form.validity, 0, KEY_WORD_MIX, out};
      for (uint64_t i = 0; i < rows; ++i) hash_sym8_lane(lanes, i, form.symbols[i]);
      return;
    }
    case Form::Sym8Const: {
      const auto& form = *key.get_if<KeyInput::Sym8Const>();
      mix_constant(out, form.valid ? sym8_key_word(form.symbol) ^ KEY_WORD_MIX : 0);
      return;
    }
    case Form::Sym8Cell: {
      const auto& form = *key.get_if<KeyInput::Sym8Cell>();
      require_covers(form.validity, rows);
      Sym8HashLanes lanes{form.validity, 0, KEY_WORD_MIX, out};
      if (const auto* symbols = std::get_if<std::span<const uint64_t>>(&form.source)) {
        require_covers(symbols->size(), rows);
        for (uint64_t i = 0; i < rows; ++i) hash_sym8_lane(lanes, i, (*symbols)[i]);
        return;
      }
      const Cell* cell = std::get<const Cell*>(form.source);
      require_covers(cell->lanes, rows);
      const std::span<const uint8_t> payload = payload_of(cell);
      if (static_cast<uint8_t>(cell->encoding) > static_cast<uint8_t>(Encoding::Sym8For)) stop("valid encoding");
      if (cell->encoding == Encoding::Sym8) {
        require_covers(payload.size() / 8, rows);
        for (uint64_t i = 0; i < rows; ++i) {
          uint64_t symbol;
          std::memcpy(&symbol, payload.data() + i * 8, 8);
          hash_sym8_lane(lanes, i, symbol);
        }
        return;
      }
      if (cell->encoding != Encoding::Sym8For) stop("valid encoding");
      if (payload.size() < 16) stop_slice_end(16, payload.size());
      uint64_t base;
      std::memcpy(&base, payload.data(), 8);
      const uint32_t width = payload[8];
      if (width > 64) stop("valid encoding");
      if (width == 0) {
        for (uint64_t i = 0; i < rows; ++i) hash_sym8_lane(lanes, i, base);
        return;
      }
      const std::span<const uint8_t> packed = payload.subspan(16);
      const uint64_t packed_bytes = (rows * width + 7) / 8;
      if (packed.size() < packed_bytes) stop_slice_end(packed_bytes, packed.size());
      unpack_sym8for_hash_rows(lanes, packed.first(packed_bytes), width, base, rows);
      return;
    }
  }
}

// --- Slot index ----------------------------------------------------------------------------------

// The size of an index or dense map from which its entries are loaded ahead of their rows: beyond
// a core's own caches.
constexpr uint64_t PREFETCH_FROM_BYTES = uint64_t{1} << 20;

// Enters every group, in id order, into a fresh index of `slot_count` slots.
void rebuild_slots(VecTable& table, uint64_t slot_count) {
  GrowingVector<uint64_t> slots(slot_count, 0);
  // A dense table finds its groups through its map and enters none into the index.
  if (table.dense) {
    table.slots = std::move(slots);
    return;
  }
  const uint64_t mask = slot_count - 1;
  const uint64_t groups = table.group_count();
  // Groups land on scattered slots: once the index outgrows the caches every placement misses,
  // so the slots of later groups are fetched while earlier ones are placed.
  const bool prefetch = slot_count * sizeof(uint64_t) > PREFETCH_FROM_BYTES;
  for (uint64_t group = 0; group < groups; ++group) {
    if (prefetch && group + VEC_PREFETCH_ROWS < groups) {
      __builtin_prefetch(&slots[table.hashes[group + VEC_PREFETCH_ROWS] & mask], 1);
    }
    const uint64_t hash = table.hashes[group];
    uint64_t slot = hash & mask;
    while (slots[slot] != 0) slot = (slot + 1) & mask;
    slots[slot] = (hash & VEC_SLOT_TAG_MASK) | (group + 1);
  }
  table.slots = std::move(slots);
}

// The smallest power of two not below n (n >= 1).
uint64_t power_of_two_at_least(uint64_t n) { return std::bit_ceil(n); }

// Room for n more groups in every per-group array (hashes, key stores, aggregate states); the slot
// index is left as it is.
void reserve_group_arrays(VecTable& table, uint64_t n) {
  if (!table.dense) table.hashes.reserve(table.hashes.size() + n);
  for (VecKeyStore& store : table.keys) {
    std::visit(
        [n](auto& columns) {
          columns.valid.reserve(columns.valid.size() + n);
          using Store = std::decay_t<decltype(columns)>;
          if constexpr (std::is_same_v<Store, VecKeyStore::Words>) columns.values.reserve(columns.values.size() + n);
          if constexpr (std::is_same_v<Store, VecKeyStore::Strings>) columns.views.reserve(columns.views.size() + n);
          if constexpr (std::is_same_v<Store, VecKeyStore::Codes>) columns.codes.reserve(columns.codes.size() + n);
          if constexpr (std::is_same_v<Store, VecKeyStore::Sym8>) columns.symbols.reserve(columns.symbols.size() + n);
        },
        store.data);
  }
  for (VecAggState& state : table.aggs) {
    std::visit([n](auto& arrays) { arrays.each_array([n](auto& array) { array.reserve(array.size() + n); }); },
               state.data);
  }
}

// --- Probe modes ---------------------------------------------------------------------------------

// One zero entry per aggregate array for a new group.
void append_agg_entries(VecTable& table) {
  for (VecAggState& state : table.aggs) {
    std::visit([](auto& arrays) { arrays.each_array([](auto& array) { array.emplace_back(); }); }, state.data);
  }
}

// `count` zero entries per aggregate array for as many new groups, one append per array.
void grow_agg_entries(VecTable& table, uint64_t count) {
  for (VecAggState& state : table.aggs) {
    std::visit([count](auto& arrays) { arrays.each_array([count](auto& array) { array.resize(array.size() + count); }); },
               state.data);
  }
}

// Copies the long strings of a Strings store's last `count` views into the table's kept bytes, so
// that the table holds no batch's buffers for its keys; other stores hold no views.
void keep_long_key_views(VecTable& table, VecKeyStore& store, uint64_t count) {
  auto* strings = std::get_if<VecKeyStore::Strings>(&store.data);
  if (strings == nullptr) return;
  for (uint64_t index = strings->views.size() - count; index < strings->views.size(); ++index) {
    StrView& view = strings->views[index];
    if (!view.is_inline()) view = table.kept.keep(view_text(view));
  }
}

// The id of a new group; the caller appends its hash, keys and aggregate entries.
inline uint32_t take_group_id(VecTable& table) {
  // Ids are 32-bit and id + 1 must fit the dense and code maps.
  if (table.groups >= NO_GROUP) [[unlikely]] stop_memory_budget();
  return static_cast<uint32_t>(table.groups++);
}

// The id of a new group, its hash entered unless the table is dense.
inline uint32_t start_group(VecTable& table, uint64_t hash) {
  const uint32_t id = take_group_id(table);
  if (!table.dense) table.hashes.push_back(hash);
  return id;
}

// How the hashed probe compares keys: any key inputs against any stores, through the key tests.
struct AnyKeys {
  std::span<const KeyInput> keys;
  const BlockVector<VecKeyStore>& stores;
  size_t compared;  // key columns that have a store

  bool same_as_previous(uint64_t row) const {
    for (const KeyInput& key : keys) {
      if (!previous_row_equal(key, row)) return false;
    }
    return true;
  }
  bool same_as_group(uint64_t row, uint64_t group) const {
    for (size_t column = 0; column < compared; ++column) {
      if (!group_equal(keys[column], row, stores[column], group)) return false;
    }
    return true;
  }
  uint32_t push_group(VecTable& table, uint64_t row, uint64_t hash) const {
    return vectable_push_group(table, keys, row, hash);
  }
};

// A new group for a key of one column that stores its own entry.
template <class Column>
uint32_t push_column_group(VecTable& table, const Column& column, uint64_t row, uint64_t hash) {
  const uint32_t id = start_group(table, hash);
  column.append(row);
  append_agg_entries(table);
  return id;
}

// Keys whose stores hold one word per group (Words, or Sym8 symbols): each column's chunk read once
// into flat words and valid bytes, then compared in line. Null rows read as word 0.
struct WordColumn {
  const uint64_t* words;
  const uint8_t* valid;  // null when every row is valid
  StoreWords* stored;
  GrowingVector<uint8_t>* stored_valid;

  uint8_t valid_at(uint64_t row) const { return valid == nullptr || valid[row] != 0 ? 1 : 0; }
  uint64_t word_at(uint64_t row) const { return valid_at(row) ? words[row] : 0; }

  bool same_as_previous(uint64_t row) const {
    return valid_at(row) == valid_at(row - 1) && word_at(row) == word_at(row - 1);
  }
  bool same_as_group(uint64_t row, uint64_t group) const {
    return word_at(row) == (*stored)[group] && valid_at(row) == (*stored_valid)[group];
  }
  // Stores the row's key as a new group's entry: the words are already read, so the key input is
  // not visited again.
  void append(uint64_t row) const {
    stored->push_back(word_at(row));
    stored_valid->push_back(valid_at(row));
  }
  uint32_t push_group(VecTable& table, uint64_t row, uint64_t hash) const { return push_column_group(table, *this, row, hash); }
};

// Column `key` as a word column over `store` when the store holds words or symbols and the key
// reads as them; false otherwise. Flat word and symbol lanes are used in place, other forms are read
// row by row into the scratch lists.
bool word_column(const KeyInput& key, VecKeyStore& store, uint64_t rows, WordColumn& out, BlockVector<uint64_t>& words,
                 BlockVector<uint8_t>& valid) {
  if (auto* held = std::get_if<VecKeyStore::Words>(&store.data)) {
    if (!key.is_word_form()) return false;
    out.stored = &held->values;
    out.stored_valid = &held->valid;
  } else if (auto* held = std::get_if<VecKeyStore::Sym8>(&store.data)) {
    const Form form = key.form();
    const auto* dict = key.get_if<KeyInput::StrDict>();
    if (!is_symbol_form(form) && !(dict != nullptr && dict->sym8_table)) return false;
    out.stored = &held->symbols;
    out.stored_valid = &held->valid;
  } else {
    return false;
  }
  const KeyValidity* lane_validity = nullptr;
  if (const auto* lanes = key.get_if<KeyInput::WordLanes>()) {
    require_covers(lanes->words.size(), rows);
    out.words = lanes->words.data();
    lane_validity = &lanes->validity;
  } else if (const auto* lanes = key.get_if<KeyInput::Sym8Lanes>()) {
    require_covers(lanes->symbols.size(), rows);
    out.words = lanes->symbols.data();
    lane_validity = &lanes->validity;
  }
  const auto* cell_form = key.get_if<KeyInput::Sym8Cell>();
  const Cell* cell = cell_form != nullptr && std::holds_alternative<const Cell*>(cell_form->source)
                         ? std::get<const Cell*>(cell_form->source)
                         : nullptr;
  if (lane_validity != nullptr) {
    require_covers(*lane_validity, rows);
    out.valid = *lane_validity ? (*lane_validity)->data() : nullptr;
  } else if (cell != nullptr && cell->encoding == Encoding::Sym8) {
    // The symbols of a Sym8 leaf, copied out of its payload in one go.
    require_covers(cell->lanes, rows);
    require_covers(cell->payload_len / 8, rows);
    require_covers(cell_form->validity, rows);
    BlockVector<uint64_t>& read = words;
    read.resize(rows);
    if (rows > 0) std::memcpy(read.data(), cell->payload, rows * 8);
    out.words = read.data();
    out.valid = cell_form->validity ? cell_form->validity->data() : nullptr;
  } else {
    BlockVector<uint64_t>& read = words;
    BlockVector<uint8_t>& read_valid = valid;
    read.resize(rows);
    read_valid.resize(rows);
    const bool symbols = store.variant() == VecKeyStore::Variant::Sym8;
    for (uint64_t row = 0; row < rows; ++row) {
      if (symbols) {
        const SymbolKey symbol = read_symbol(key, row);
        read[row] = symbol.symbol;
        read_valid[row] = symbol.valid;
      } else {
        const WordKey word = read_word(key, row);
        read[row] = word.word;
        read_valid[row] = word.valid;
      }
    }
    out.words = read.data();
    out.valid = read_valid.data();
  }
  return true;
}

// A key column whose store holds views and whose chunk arrives as flat views: rows are compared
// with the views' words, not through the key tests. Null rows read as the empty view.
struct ViewColumn {
  const StrView* views;
  const uint8_t* valid;  // null when every row is valid
  StoreViews* stored;
  GrowingVector<uint8_t>* stored_valid;
  KeptStrings* kept;

  uint8_t valid_at(uint64_t row) const { return valid == nullptr || valid[row] != 0 ? 1 : 0; }
  StrView view_at(uint64_t row) const { return valid_at(row) ? views[row] : StrView{}; }

  bool same_as_previous(uint64_t row) const {
    return valid_at(row) == valid_at(row - 1) && views_equal_flat(view_at(row), view_at(row - 1));
  }
  bool same_as_group(uint64_t row, uint64_t group) const {
    return valid_at(row) == (*stored_valid)[group] && views_equal_flat(view_at(row), (*stored)[group]);
  }
  // A long key string is copied, so the table holds no batch's buffers for its keys.
  void append(uint64_t row) const {
    const StrView view = view_at(row);
    stored->push_back(view.is_inline() ? view : kept->keep(view_text(view)));
    stored_valid->push_back(valid_at(row));
  }
  uint32_t push_group(VecTable& table, uint64_t row, uint64_t hash) const { return push_column_group(table, *this, row, hash); }
};

// Keys whose every column is a word column or a view column (either list may be empty).
struct FlatColumnsKey {
  std::span<const WordColumn> words;
  std::span<const ViewColumn> views;

  bool same_as_previous(uint64_t row) const {
    for (const WordColumn& column : words) {
      if (!column.same_as_previous(row)) return false;
    }
    for (const ViewColumn& column : views) {
      if (!column.same_as_previous(row)) return false;
    }
    return true;
  }
  bool same_as_group(uint64_t row, uint64_t group) const {
    for (const WordColumn& column : words) {
      if (!column.same_as_group(row, group)) return false;
    }
    for (const ViewColumn& column : views) {
      if (!column.same_as_group(row, group)) return false;
    }
    return true;
  }
  uint32_t push_group(VecTable& table, uint64_t row, uint64_t hash) const {
    const uint32_t id = start_group(table, hash);
    for (const WordColumn& column : words) column.append(row);
    for (const ViewColumn& column : views) column.append(row);
    append_agg_entries(table);
    return id;
  }
};

// The word and view columns of a chunk's keys when every store holds words, symbols or views and
// every key input reads as its store's form without a lookup (a view store takes flat views only);
// false otherwise.
bool flat_columns(std::span<const KeyInput> keys, VecTable& table, uint64_t rows, BlockVector<WordColumn>& word_out,
                  BlockVector<ViewColumn>& view_out, BlockVector<BlockVector<uint64_t>>& words,
                  BlockVector<BlockVector<uint8_t>>& valid) {
  BlockVector<VecKeyStore>& stores = table.keys;
  if (keys.size() != stores.size()) return false;
  word_out.clear();
  view_out.clear();
  if (words.size() < keys.size()) words.resize(keys.size());
  if (valid.size() < keys.size()) valid.resize(keys.size());
  for (size_t column = 0; column < keys.size(); ++column) {
    const KeyInput& key = keys[column];
    VecKeyStore& store = stores[column];
    if (auto* held = std::get_if<VecKeyStore::Strings>(&store.data)) {
      const auto* lanes = key.get_if<KeyInput::StrLanes>();
      if (lanes == nullptr) return false;
      require_covers(lanes->views.size(), rows);
      require_covers(lanes->validity, rows);
      view_out.push_back({lanes->views.data(), lanes->validity ? lanes->validity->data() : nullptr, &held->views,
                          &held->valid, &table.kept});
      continue;
    }
    WordColumn out{};
    if (!word_column(key, store, rows, out, words[column], valid[column])) return false;
    word_out.push_back(out);
  }
  return true;
}

// The id of the group of row `row` with hash `hash`, found through the slot index or created.
template <class Keys>
uint32_t find_or_push_group(VecTable& table, uint64_t row, uint64_t hash, uint64_t mask, const Keys& compare) {
  uint64_t slot = hash & mask;
  while (true) {
    const uint64_t word = table.slots[slot];
    if (word == 0) {
      const uint32_t id = compare.push_group(table, row, hash);
      table.slots[slot] = (hash & VEC_SLOT_TAG_MASK) + id + 1;
      return id;
    }
    if ((word ^ hash) < SLOT_ID_BITS) {
      const uint32_t group = static_cast<uint32_t>(word) - 1;
      if (compare.same_as_group(row, group)) return group;
    }
    slot = (slot + 1) & mask;
  }
}

template <class Keys>
void probe_hashed_rows(VecTable& table, std::span<const KeyInput> keys, std::span<const uint64_t> hashes,
                       BlockVector<uint32_t>& ids, const Keys& compare) {
  const uint64_t rows = hashes.size();
  ids.resize(rows);
  uint32_t* out = ids.data();
  const uint64_t mask = table.slots.size() - 1;
  for (uint64_t row = 0; row < rows; ++row) {
    if (row % VEC_PREFETCH_ROWS == 0) {
      const uint64_t end = std::min(row + VEC_PREFETCH_ROWS, rows);
      for (uint64_t ahead = row; ahead < end; ++ahead) {
        if (ahead == 0 || hashes[ahead] != hashes[ahead - 1]) __builtin_prefetch(&table.slots[hashes[ahead] & mask]);
      }
    }
    const uint64_t hash = hashes[row];
    // Runs of equal keys take the previous row's group without touching the index.
    if (row > 0 && hash == hashes[row - 1] && compare.same_as_previous(row)) {
      out[row] = out[row - 1];
      continue;
    }
    out[row] = find_or_push_group(table, row, hash, mask, compare);
  }
}

// --- Chunk codes ----------------------------------------------------------------------------------
//
// A chunk whose every key column is coded (dictionary codes, or 8-bit frame-of-reference offsets)
// names each distinct key by its combined code: the rows' keys are found in the table once per
// combined code, in row order, and every other row takes the id its code found. Groups are created
// by the same rows, in the same order, as the row-by-row probe would.

// The code space of one key column within a chunk (codes + 1, with 0 for a null row); 0 when the
// input is not coded.
uint64_t chunk_code_space(const KeyInput& key) {
  if (const auto* dict = key.get_if<KeyInput::StrDict>()) return dict->dictionary->lanes + 1;
  if (const auto* frame = key.get_if<KeyInput::WordFor>()) {
    if (std::holds_alternative<std::span<const uint8_t>>(frame->codes)) return 257;
  }
  return 0;
}

// Each row's combined code in `combined`, and the size of the combined space; 0 (and nothing
// written) when some key is not coded or the space passes `space_limit` (at most
// VEC_CHUNK_CODE_SPACE_LIMIT). A code past its dictionary stops.
uint64_t chunk_codes(std::span<const KeyInput> keys, uint64_t rows, uint64_t space_limit, BlockVector<uint64_t>& combined) {
  if (keys.empty()) return 0;
  uint64_t space = 1;
  for (const KeyInput& key : keys) {
    const uint64_t size = chunk_code_space(key);
    if (size == 0 || __builtin_mul_overflow(space, size, &space) ||
        space > std::min(space_limit, VEC_CHUNK_CODE_SPACE_LIMIT)) {
      return 0;
    }
  }
  combined.assign(rows, 0);
  uint64_t* out = combined.data();
  uint64_t stride = 1;
  const auto add = [out, rows](const KeyValidity& validity, auto code_of, uint64_t step) {
    require_covers(validity, rows);
    const uint8_t* valid = validity ? validity->data() : nullptr;
    for (uint64_t row = 0; row < rows; ++row) {
      if (valid == nullptr || valid[row] != 0) out[row] += step * (code_of(row) + 1);
    }
  };
  for (const KeyInput& key : keys) {
    const uint64_t size = chunk_code_space(key);
    if (const auto* dict = key.get_if<KeyInput::StrDict>()) {
      require_covers(dict->codes.size(), rows);
      const uint32_t* codes = dict->codes.data();
      const uint64_t entries = size - 1;
      add(dict->validity, [codes, entries](uint64_t row) -> uint64_t {
        const uint64_t code = codes[row];
        if (code >= entries) [[unlikely]] stop_index_out_of_bounds(code, entries);
        return code;
      }, stride);
    } else {
      const auto& frame = *key.get_if<KeyInput::WordFor>();
      const auto& codes = std::get<std::span<const uint8_t>>(frame.codes);
      require_covers(codes.size(), rows);
      const uint8_t* data = codes.data();
      add(frame.validity, [data](uint64_t row) -> uint64_t { return data[row]; }, stride);
    }
    stride *= size;
  }
  return space;
}

// Gives each row the group of its combined code, looking a code up in the index the first time
// the cache meets it.
template <class Keys>
void probe_coded_rows(VecTable& table, std::span<const uint64_t> hashes, std::span<const uint64_t> combined,
                      uint64_t combined_space, BlockVector<uint32_t>& ids, const Keys& compare,
                      CodeIdCache& cache) {
  BlockVector<uint32_t>& code_ids = cache.ids;
  BlockVector<uint64_t>& found = cache.found;
  if (code_ids.size() < combined_space) code_ids.resize(combined_space, 0);
  const uint64_t rows = hashes.size();
  ids.resize(rows);
  uint32_t* out = ids.data();
  uint32_t* code_id = code_ids.data();
  const uint64_t mask = table.slots.size() - 1;
  for (uint64_t row = 0; row < rows; ++row) {
    const uint64_t code = combined[row];
    const uint32_t entry = code_id[code];
    if (entry != 0) [[likely]] {
      out[row] = entry - 1;
      continue;
    }
    const uint32_t id = find_or_push_group(table, row, hashes[row], mask, compare);
    code_id[code] = id + 1;
    found.push_back(code);
    out[row] = id;
  }
}

// Whether every key column is coded (dictionary codes, or 8-bit offsets) as the table's code cache
// holds them; when the dictionaries or bases differ, the cache is emptied and takes the chunk's.
// False when some column is not coded.
bool cache_fits_codes(CodeIdCache& cache, std::span<const KeyInput> keys) {
  bool same = cache.dicts.size() == keys.size();
  for (size_t column = 0; column < keys.size(); ++column) {
    const KeyInput& key = keys[column];
    if (const auto* dict = key.get_if<KeyInput::StrDict>()) {
      same = same && cache.dicts[column].get() == dict->dictionary;
      continue;
    }
    const auto* frame = key.get_if<KeyInput::WordFor>();
    if (frame == nullptr || !std::holds_alternative<std::span<const uint8_t>>(frame->codes)) return false;
    same = same && !cache.dicts[column] && cache.bases[column] == frame->base;
  }
  if (same) return true;
  for (const uint64_t code : cache.found) cache.ids[code] = 0;
  cache.found.clear();
  cache.dicts.clear();
  cache.bases.clear();
  for (const KeyInput& key : keys) {
    const auto* dict = key.get_if<KeyInput::StrDict>();
    cache.dicts.push_back(dict != nullptr ? CellRef::share(dict->dictionary) : CellRef());
    cache.bases.push_back(dict != nullptr ? 0 : key.get_if<KeyInput::WordFor>()->base);
  }
  return true;
}

// The slots of an index kept at most 7/8 full once `rows` more groups may join it.
uint64_t hashed_slots_for(const VecTable& table, uint64_t rows) noexcept {
  uint64_t slots = std::max<uint64_t>(table.slots.size(), 1);
  while ((table.group_count() + rows) * 8 > slots * 7) slots *= 2;
  return slots;
}

void probe_hashed(VecTable& table, std::span<const KeyInput> keys, std::span<const uint64_t> hashes,
                  BlockVector<uint32_t>& ids) {
  vectable_fit_key_stores(table, keys);
  const uint64_t rows = hashes.size();
  for (const uint64_t slots = hashed_slots_for(table, rows); table.slots.size() < slots;) vectable_grow_index(table);
  const AnyKeys any_keys{keys, table.keys, std::min(table.keys.size(), keys.size())};
  // Only the first row of each code is compared: its keys are read where they are. A combined
  // code names the same key in every chunk over the same dictionaries and bases, so the groups
  // that codes found are kept from chunk to chunk (emptied when a column's dictionary or base
  // changes), and a code space up to VEC_CHUNK_CODE_SPACE_LIMIT pays even past the chunk's rows.
  thread_local BlockVector<uint64_t> combined;
  if (cache_fits_codes(table.code_ids, keys)) {
    if (const uint64_t space = chunk_codes(keys, rows, VEC_CHUNK_CODE_SPACE_LIMIT, combined); space != 0) {
      probe_coded_rows(table, hashes, {combined.data(), rows}, space, ids, any_keys, table.code_ids);
      return;
    }
  }
  thread_local BlockVector<WordColumn> columns;
  thread_local BlockVector<ViewColumn> view_columns;
  thread_local BlockVector<BlockVector<uint64_t>> words;
  thread_local BlockVector<BlockVector<uint8_t>> valid;
  if (flat_columns(keys, table, rows, columns, view_columns, words, valid)) {
    // One key column (the common case) is compared without the loop over columns.
    if (view_columns.empty() && columns.size() == 1) {
      probe_hashed_rows(table, keys, hashes, ids, columns[0]);
    } else if (columns.empty() && view_columns.size() == 1) {
      probe_hashed_rows(table, keys, hashes, ids, view_columns[0]);
    } else {
      probe_hashed_rows(table, keys, hashes, ids,
                        FlatColumnsKey{{columns.data(), columns.size()}, {view_columns.data(), view_columns.size()}});
    }
    return;
  }
  probe_hashed_rows(table, keys, hashes, ids, any_keys);
}

// Rows per block of the dense probe's loop over keys that have their group.
constexpr uint64_t DENSE_BLOCK_ROWS = 4;
// The first rows of a chunk whose keys stand for its spread, and the span of map entries (16 KiB)
// within which they count as close together.
constexpr uint64_t DENSE_SPREAD_SAMPLE_ROWS = 16;
constexpr uint64_t DENSE_LOCAL_RANGE = 4096;
// The most groups a new dense table makes room for at once.
constexpr uint64_t DENSE_RESERVE_GROUPS = uint64_t{1} << 20;

// New groups of valid keys inside the dense range, for a table whose one key column is held as
// words, are made in the probe's loop: each takes its id and map entry at once, and its key word
// goes straight into room opened at the end of the store. Written there, spread over the loop, the
// words cost next to nothing; gathered first and copied in one go, their stores to memory that is
// not in the caches yet stall the copy. The chunk's new groups are then entered together: the store
// is cut back to its `kept` entries and the `count` words written after them, and the valid bytes
// and aggregate states take `count` entries each (ids from the table's group count on), one append
// per array instead of one per group.
[[gnu::noinline]] void append_dense_groups(VecTable& table, VecKeyStore::Words& store, uint64_t kept, uint64_t count) {
  store.values.resize(kept + count);
  if (count == 0) return;
  table.groups += count;
  store.valid.resize(store.valid.size() + count, 1);
  grow_agg_entries(table, count);
}

// Group of a valid dense key value.
[[gnu::noinline]] uint32_t dense_group(VecTable& table, DenseMode& dense, std::span<const KeyInput> keys, uint64_t row, int64_t value) {
  const uint64_t offset = static_cast<uint64_t>(value) - static_cast<uint64_t>(dense.min);
  if (offset < dense.groups.size()) {
    const uint32_t entry = dense.groups[offset];
    if (entry != 0) return entry - 1;
    // A dense table keeps no hashes, so none is computed for its new groups.
    const uint32_t id = vectable_push_group(table, keys, row, 0);
    dense.groups[offset] = id + 1;
    return id;
  }
  if (!dense.outside.empty()) {
    const auto found = dense.outside.find(value);
    if (found != dense.outside.end()) return found->second;
  }
  const uint32_t id = vectable_push_group(table, keys, row, 0);
  dense.outside.emplace(value, id);
  return id;
}

[[gnu::noinline]] uint32_t dense_null_group(VecTable& table, DenseMode& dense, std::span<const KeyInput> keys, uint64_t row) {
  if (dense.null_group == NO_GROUP) dense.null_group = vectable_push_group(table, keys, row, 0);
  return dense.null_group;
}

// How the dense probe reads a chunk's keys where they lie: a row's key word, and its offset from
// the table's minimum (wrapping, so that a key below the minimum gives a huge offset).
struct DenseWordKeys {
  const uint64_t* words;
  uint64_t min;

  uint64_t word(uint64_t row) const noexcept { return words[row]; }
  uint64_t offset(uint64_t row) const noexcept { return words[row] - min; }
};
// Frame-of-reference codes: the key is base + code, so the offset is the code plus the one
// difference (base - min). Reading the narrow codes in place, instead of widening them to words
// first, spares a pass and reads a half to an eighth of the bytes.
template <class Code>
struct DenseForKeys {
  const Code* codes;
  uint64_t base;
  uint64_t shift;  // base - min

  uint64_t word(uint64_t row) const noexcept { return base + codes[row]; }
  uint64_t offset(uint64_t row) const noexcept { return codes[row] + shift; }
};

// Rows of valid keys inside the range that already have their group, four at a time: a block's
// validity, range and "no group yet" tests are each folded into one branch, since once the groups
// exist nearly every row is such a row. Returns the first row of the first block holding any other
// row, or the row from which fewer than four remain.
template <bool HasValidity, class Keys>
uint64_t dense_existing_groups(const uint32_t* groups, uint64_t span, const Keys& keys, const uint8_t* validity,
                               uint64_t row, uint64_t rows, uint32_t* out) {
  for (; row + DENSE_BLOCK_ROWS <= rows; row += DENSE_BLOCK_ROWS) {
    if constexpr (HasValidity) {
      uint32_t valid;
      std::memcpy(&valid, validity + row, sizeof(valid));
      if (valid != 0x01010101) break;
    }
    const uint64_t offset0 = keys.offset(row), offset1 = keys.offset(row + 1);
    const uint64_t offset2 = keys.offset(row + 2), offset3 = keys.offset(row + 3);
    if ((offset0 >= span) | (offset1 >= span) | (offset2 >= span) | (offset3 >= span)) break;
    // An entry is group id + 1, so one less is negative exactly where a key has no group yet.
    const int64_t id0 = int64_t{groups[offset0]} - 1, id1 = int64_t{groups[offset1]} - 1;
    const int64_t id2 = int64_t{groups[offset2]} - 1, id3 = int64_t{groups[offset3]} - 1;
    if ((id0 | id1 | id2 | id3) < 0) break;
    out[row] = static_cast<uint32_t>(id0);
    out[row + 1] = static_cast<uint32_t>(id1);
    out[row + 2] = static_cast<uint32_t>(id2);
    out[row + 3] = static_cast<uint32_t>(id3);
  }
  return row;
}

// Whether a chunk's keys lie far apart in a map past the caches: the first rows' keys, read first
// anyway, stand for the chunk. Keys close together (sorted or clustered input) walk the map a few
// lines at a time, which the hardware fetches ahead by itself; scattered keys need loads ahead.
// Keys outside the range are left out.
template <class Keys>
bool dense_keys_spread(const Keys& keys, uint64_t rows, uint64_t span) {
  uint64_t low = UINT64_MAX, high = 0;
  for (uint64_t row = 0; row < std::min(rows, DENSE_SPREAD_SAMPLE_ROWS); ++row) {
    const uint64_t offset = keys.offset(row);
    if (offset >= span) continue;
    low = std::min(low, offset);
    high = std::max(high, offset);
  }
  return high > low && high - low > DENSE_LOCAL_RANGE;
}

// Rows from `from` on whose keys lie inside the range, for a chunk whose new groups cannot reach
// the id limit and whose rows are all valid: the loop of a plain array of ids, with nothing else
// live across it. New groups take ids from `first_id` + `fresh` on and leave their key words in
// `fresh_words` (`fresh` counts them). Returns the first row outside the range, or `rows`.
template <bool Prefetch, class Keys>
uint64_t dense_rows_in_range(uint32_t* groups, uint64_t span, const Keys& keys, uint64_t from, uint64_t rows,
                             uint64_t first_id, uint64_t* fresh_words, uint64_t& fresh, uint32_t* out) {
  uint64_t row = from;
  uint64_t made = fresh;
  // Gives row `row` its id; false for a key outside the range.
  const auto probe_row = [&](uint64_t at) __attribute__((always_inline)) {
    const uint64_t offset = keys.offset(at);
    if (offset >= span) [[unlikely]] return false;
    uint32_t& entry = groups[offset];
    uint32_t id_plus_one = entry;
    if (id_plus_one == 0) {
      fresh_words[made] = keys.word(at);
      id_plus_one = static_cast<uint32_t>(first_id + ++made);
      entry = id_plus_one;
    }
    out[at] = id_plus_one - 1;
    return true;
  };
  if constexpr (Prefetch) {
    for (const uint64_t ahead_end = rows > VEC_PREFETCH_ROWS ? rows - VEC_PREFETCH_ROWS : 0; row < ahead_end; ++row) {
      const uint64_t ahead = keys.offset(row + VEC_PREFETCH_ROWS);
      __builtin_prefetch(groups + (ahead < span ? ahead : 0));
      if (!probe_row(row)) [[unlikely]] {
        fresh = made;
        return row;
      }
    }
  }
  for (; row < rows; ++row) {
    if (!probe_row(row)) [[unlikely]] break;
  }
  fresh = made;
  return row;
}

// The rows of a chunk whose keys are read in place. `groups` never changes size, so its array
// stays put while groups are created.
template <bool HasValidity, class Keys>
void probe_dense_rows(VecTable& table, DenseMode& dense, std::span<const KeyInput> inputs, const Keys& keys,
                      const uint8_t* validity, uint64_t rows, uint32_t* out) {
  uint32_t* groups = dense.groups.data();
  const uint64_t span = dense.groups.size();
  VecKeyStore::Words* store = table.keys.size() == 1 ? std::get_if<VecKeyStore::Words>(&table.keys[0].data) : nullptr;
  // New groups made in the loop, not yet entered: their key words, written into the store's room
  // past its `kept` entries (a word for every row left, opened without being written), and the id
  // of the first (the table's group count until they are entered). Ids are 32-bit and id + 1 must
  // fit the map, so the table stops at NO_GROUP groups. Anything else that makes a group (a null
  // key, a key outside the range) enters these first, so that the stores stay in id order and hold
  // exactly one entry per group, and opens the room again after it.
  uint64_t* fresh_words = nullptr;
  uint64_t fresh = 0;
  uint64_t first_fresh = table.groups;
  uint64_t kept = 0;
  const auto open_room = [&](uint64_t from) {
    if (store == nullptr) return;
    kept = store->values.size();
    store->values.resize(kept + (rows - from));
    fresh_words = store->values.data() + kept;
  };
  const auto append_fresh = [&] {
    if (store == nullptr) return;
    append_dense_groups(table, *store, kept, fresh);
    fresh = 0;
    first_fresh = table.groups;
  };
  open_room(0);
  // One row: a valid key inside the range with its group, a new group of such a key, or the slow
  // cases (null keys, keys outside the range, a table whose store cannot take the words). Inlined
  // into both loops below: a call per row would cost more than the row.
  const auto probe_row = [&](uint64_t row) __attribute__((always_inline)) {
    if constexpr (HasValidity) {
      if (validity[row] == 0) {
        if (dense.null_group != NO_GROUP) {
          out[row] = dense.null_group;
          return;
        }
        append_fresh();
        out[row] = dense_null_group(table, dense, inputs, row);
        first_fresh = table.groups;
        open_room(row + 1);
        return;
      }
    }
    const uint64_t offset = keys.offset(row);
    if (offset < span) [[likely]] {
      const uint32_t entry = groups[offset];
      if (entry != 0) [[likely]] {
        out[row] = entry - 1;
        return;
      }
      if (store != nullptr && first_fresh + fresh < NO_GROUP) [[likely]] {
        const uint32_t id = static_cast<uint32_t>(first_fresh + fresh);
        fresh_words[fresh++] = keys.word(row);
        groups[offset] = id + 1;
        out[row] = id;
        return;
      }
    }
    append_fresh();
    out[row] = dense_group(table, dense, inputs, row, static_cast<int64_t>(keys.word(row)));
    first_fresh = table.groups;
    open_room(row + 1);
  };
  uint64_t row = 0;
  if (span * sizeof(uint32_t) <= PREFETCH_FROM_BYTES) {
    // A map that the caches hold is read block by block, and row by row only around new groups,
    // null keys and keys outside the range.
    while (row < rows) {
      row = dense_existing_groups<HasValidity>(groups, span, keys, validity, row, rows, out);
      for (const uint64_t end = std::min(row + DENSE_BLOCK_ROWS, rows); row < end; ++row) probe_row(row);
    }
  } else if (!HasValidity && store != nullptr && table.groups + rows < NO_GROUP) {
    // A map past the caches, rows all valid, and no id of this chunk can pass the limit: the rows
    // run through the plain loop, and only a key outside the range takes the row-by-row path.
    // Loads ahead are started only for keys spread over the map.
    const bool spread = dense_keys_spread(keys, rows, span);
    while (row < rows) {
      row = spread ? dense_rows_in_range<true>(groups, span, keys, row, rows, first_fresh, fresh_words, fresh, out)
                   : dense_rows_in_range<false>(groups, span, keys, row, rows, first_fresh, fresh_words, fresh, out);
      if (row < rows) probe_row(row++);
    }
  } else {
    // Whether a row makes a new group depends on a load that misses the cache once the range
    // outgrows it; loads started ahead keep several misses in flight across those branches.
    const uint64_t ahead_end = rows > VEC_PREFETCH_ROWS ? rows - VEC_PREFETCH_ROWS : 0;
    for (; row < ahead_end; ++row) {
      const uint64_t ahead = keys.offset(row + VEC_PREFETCH_ROWS);
      __builtin_prefetch(groups + (ahead < span ? ahead : 0));
      probe_row(row);
    }
    for (; row < rows; ++row) probe_row(row);
  }
  append_fresh();
}

template <class Keys>
void probe_dense_keys(VecTable& table, DenseMode& dense, std::span<const KeyInput> inputs, const Keys& keys,
                      const KeyValidity& validity, uint64_t rows, BlockVector<uint32_t>& ids) {
  ids.resize(rows);
  if (validity) {
    probe_dense_rows<true>(table, dense, inputs, keys, validity->data(), rows, ids.data());
  } else {
    probe_dense_rows<false>(table, dense, inputs, keys, nullptr, rows, ids.data());
  }
}

void probe_dense(VecTable& table, std::span<const KeyInput> keys, uint64_t rows, BlockVector<uint32_t>& ids) {
  if (keys.empty()) stop_index_out_of_bounds(0, 0);
  if (!table.dense) stop("probe_dense on a dense table");
  DenseMode& dense = *table.dense;
  const KeyInput& key = keys[0];
  if (!key.is_word_form()) stop_unreachable(DENSE_NEEDS_NUMERIC_KEY);
  if (const auto* constant = key.get_if<KeyInput::WordConst>(); constant && !constant->valid) {
    if (rows == 0) return;
    ids.assign(rows, dense_null_group(table, dense, keys, 0));
    return;
  }
  if (const auto* lanes = key.get_if<KeyInput::WordLanes>()) {
    require_covers(lanes->validity, rows);
    require_covers(lanes->words.size(), rows);
    const DenseWordKeys words{lanes->words.data(), static_cast<uint64_t>(dense.min)};
    probe_dense_keys(table, dense, keys, words, lanes->validity, rows, ids);
    return;
  }
  if (const auto* frame = key.get_if<KeyInput::WordFor>()) {
    require_covers(frame->validity, rows);
    require_covers(narrow_code_count(frame->codes), rows);
    const uint64_t base = static_cast<uint64_t>(frame->base);
    std::visit(
        [&](const auto& codes) {
          using Code = typename std::decay_t<decltype(codes)>::value_type;
          const DenseForKeys<Code> offsets{codes.data(), base, base - static_cast<uint64_t>(dense.min)};
          probe_dense_keys(table, dense, keys, offsets, frame->validity, rows, ids);
        },
        frame->codes);
    return;
  }
  for (uint64_t row = 0; row < rows; ++row) {
    const WordKey word = read_word(key, row);
    ids[row] = word.valid ? dense_group(table, dense, keys, row, static_cast<int64_t>(word.word))
                          : dense_null_group(table, dense, keys, row);
  }
}

// Enters the groups whose ids follow the table's count, one for each of `first_rows` (the row of
// the key inputs that first holds it, in id order), with the given row hashes or, without them, the
// keys' own. One column's keys are appended in a loop over the groups and each aggregate array
// grows once, where a group pushed at a time dispatches on every column and array.
void enter_new_groups(VecTable& table, std::span<const KeyInput> keys, std::span<const uint64_t> first_rows,
                      const uint64_t* hashes) {
  const uint64_t count = first_rows.size();
  for (const uint64_t row : first_rows) table.hashes.push_back(hashes != nullptr ? hashes[row] : row_hash_of(keys, row));
  const size_t columns = std::min(table.keys.size(), keys.size());
  for (size_t column = 0; column < columns; ++column) {
    VecKeyStore& store = table.keys[column];
    for (const uint64_t row : first_rows) append_key(keys[column], row, store);
    keep_long_key_views(table, store, count);
  }
  table.groups += count;
  grow_agg_entries(table, count);
}

// `hashes`, when given, are the rows' key hashes; else a new group's is computed from its key.
void probe_codes(VecTable& table, std::span<const KeyInput> keys, uint64_t rows, BlockVector<uint32_t>& ids,
                 const uint64_t* hashes = nullptr) {
  vectable_fit_key_stores(table, keys);
  if (!table.codes) stop("probe_codes on an engaged table");
  CodeMode& codes = *table.codes;
  BlockVector<uint64_t>& combined = table.scratch;
  combined.assign(rows, 0);
  const size_t columns = std::min(keys.size(), codes.strides.size());
  for (size_t column = 0; column < columns; ++column) {
    const auto* form = keys[column].get_if<KeyInput::StrDict>();
    if (form == nullptr) stop_unreachable(CODES_PINNED);
    require_covers(form->validity, rows);
    require_covers(form->codes.size(), rows);
    const uint64_t entries = form->dictionary->lanes;
    const uint64_t stride = codes.strides[column];
    const uint32_t* row_codes = form->codes.data();
    const uint8_t* validity = form->validity ? form->validity->data() : nullptr;
    uint64_t* out = combined.data();
    for (uint64_t row = 0; row < rows; ++row) {
      if (validity != nullptr && validity[row] == 0) continue;
      // Codes come from data: one outside the dictionary would alias another combination.
      const uint64_t code = row_codes[row];
      if (code >= entries) [[unlikely]] stop_index_out_of_bounds(code, entries);
      out[row] += stride * (code + 1);
    }
  }
  ids.resize(rows);
  // The code map never changes size, so its array stays put while groups are created.
  uint32_t* code_groups = codes.code_groups.data();
  const uint64_t code_space = codes.code_groups.size();
  // Rows whose code has a group take its id in a first pass, without a branch on whether it has
  // one; the others are listed over the combined codes already read, each as code << 32 | row (a
  // code is below VEC_CODE_SPACE_LIMIT, a chunk's rows below 2^32).
  TARVIK_ASSERT(rows <= UINT32_MAX);
  uint64_t missed = 0;
  for (uint64_t row = 0; row < rows; ++row) {
    const uint64_t code = combined[row];
    if (code >= code_space) [[unlikely]] stop_index_out_of_bounds(code, code_space);
    const uint32_t entry = code_groups[code];
    ids[row] = entry - 1;
    combined[missed] = (code << 32) | row;
    missed += entry == 0 ? 1 : 0;
  }
  // The listed rows take new ids in row order, a code listed twice once; the first row of each new
  // group is listed again, in place, for the groups' entries.
  const uint64_t first_id = table.groups;
  uint64_t created = 0;
  for (uint64_t index = 0; index < missed; ++index) {
    const uint64_t code = combined[index] >> 32;
    const uint64_t row = combined[index] & 0xffffffff;
    const uint32_t entry = code_groups[code];
    if (entry != 0) {
      ids[row] = entry - 1;
      continue;
    }
    const uint64_t id = first_id + created;
    if (id >= NO_GROUP) [[unlikely]] stop_memory_budget();
    code_groups[code] = static_cast<uint32_t>(id + 1);
    ids[row] = static_cast<uint32_t>(id);
    combined[created++] = row;
  }
  if (created != 0) enter_new_groups(table, keys, {combined.data(), created}, hashes);
}

// --- Dictionary distinctness ---------------------------------------------------------------------

constexpr size_t DISTINCT_CACHE_ENTRIES = 8;

// The last dictionaries checked, shared by every thread: the threads a merge starts for its
// partitions begin with nothing of their own, and each would check a dictionary of tens of
// thousands of entries again in every query.
CellMemo<bool>& distinct_cache() {
  // Never destroyed: a worker may still ask while the process exits, and the cells it holds go
  // with the process.
  static CellMemo<bool>* const cache = new CellMemo<bool>(DISTINCT_CACHE_ENTRIES);
  return *cache;
}

// Whether no two valid entries of the dictionary hold the same bytes: the valid entries are coded
// in a string code table, and a repeat is the first one it does not add.
bool compute_entries_distinct(Cell* dictionary) {
  const DictViewsHandle views = get_cached_str_views(dictionary);
  const uint64_t rows = views->rows();
  StrCodeTable table;
  table.reserve(rows);
  BlockVector<std::string_view> texts;  // by code
  texts.reserve(rows);
  const auto text_of = [&texts](uint32_t code) { return texts[code]; };
  for (uint64_t entry = 0; entry < rows; ++entry) {
    if (views->validity[entry] == 0) continue;
    const std::string_view text = view_text(views->views[entry]);
    bool added = false;
    table.find_or_add(text, text_of, added);
    if (!added) return false;
    texts.push_back(text);
  }
  return true;
}

// Keeps the views' owners, so that views copied out of a dictionary's cached views stay readable
// whichever storage they point into.
void keep_dictionary(BlockVector<StrKeep>& backing, Cell* dictionary) {
  if (!backing.empty()) {
    const auto* last = std::get_if<CellRef>(&backing.back().holder);
    if (last != nullptr && last->get() == dictionary) return;
  }
  backing.emplace_back().holder.emplace<CellRef>(CellRef::share(dictionary));
}

}  // namespace

// --- Public: symbols and hashing -----------------------------------------------------------------

StrView sym8_view(uint64_t symbol) noexcept {
  const Sym8Bytes bytes = sym8_to_bytes(symbol);
  StrView view{};
  view.length = bytes.length;
  std::memcpy(view.bytes, bytes.bytes, bytes.length);
  return view;
}

uint64_t key_word(std::string_view bytes) noexcept { return key_hash_finish(key_hash_bytes(0, bytes)); }

uint64_t sym8_key_word(uint64_t symbol) noexcept {
  // The symbol's bytes, most significant first, are the string; as one little-endian word that is
  // the byte-reversed symbol, zero-padded at its high end as the byte fold pads.
  if (symbol == 0) return 0;
  return key_hash_finish(key_hash_step(0, __builtin_bswap64(symbol)));
}

uint64_t vectable_row_hash(std::span<const uint64_t> terms) noexcept {
  uint64_t hash = KEY_HASH_MUL;
  for (const uint64_t term : terms) hash = vectable_row_hash_step(hash, term);
  return hash;
}

void vectable_hash_rows(std::span<const KeyInput> keys, uint64_t rows, BlockVector<uint64_t>& out) {
  out.clear();
  out.resize(rows, KEY_HASH_MUL);
  const std::span<uint64_t> hashes(out.data(), out.size());
  for (const KeyInput& key : keys) hash_column(key, hashes);
}

void hash_sym8_lane(Sym8HashLanes& state, uint64_t lane, uint64_t symbol) {
  uint64_t term;
  if (state.validity && at(*state.validity, lane) == 0) {
    term = 0;
  } else if (symbol == state.last_symbol) {
    term = state.last_term;
  } else {
    term = sym8_key_word(symbol) ^ KEY_WORD_MIX;
    state.last_symbol = symbol;
    state.last_term = term;
  }
  uint64_t& hash = state.out[lane];
  hash = vectable_row_hash_step(hash, term);
}

void unpack_sym8for_hash_rows(Sym8HashLanes& state, std::span<const uint8_t> packed, uint32_t width, uint64_t base,
                              uint64_t lanes) {
  uint64_t lane = 0;
  unpack_bits_each(packed, width, lanes, [&](uint64_t code) {
    hash_sym8_lane(state, lane, base + code);
    ++lane;
  });
}

// --- Public: key stores --------------------------------------------------------------------------

uint64_t VecKeyStore::size() const noexcept {
  return std::visit(
      [](const auto& store) -> uint64_t {
        using Store = std::decay_t<decltype(store)>;
        if constexpr (std::is_same_v<Store, Words>) return store.values.size();
        if constexpr (std::is_same_v<Store, Strings>) return store.views.size();
        if constexpr (std::is_same_v<Store, Codes>) return store.codes.size();
        if constexpr (std::is_same_v<Store, Sym8>) return store.symbols.size();
      },
      data);
}

void append_store_key(const KeyInput& key, uint64_t row, VecKeyStore& store) { append_key(key, row, store); }

void demote(VecKeyStore& store, BlockVector<StrKeep>& backing) {
  auto* codes = std::get_if<VecKeyStore::Codes>(&store.data);
  if (codes == nullptr) stop_unreachable("demote is only called on a code store");
  const DictViewsHandle entries = get_cached_str_views(codes->dict.get());
  const uint64_t groups = codes->codes.size();
  VecKeyStore::Strings strings;
  strings.views.reserve(groups);
  const std::span<const StrView> entry_views(entries->views.data(), entries->views.size());
  const bool all_valid = codes->valid.empty();
  if (!all_valid && codes->valid.size() != groups) stop_assert_eq(codes->valid.size(), groups);
  for (uint64_t group = 0; group < groups; ++group) {
    strings.views.push_back(all_valid || codes->valid[group] ? at(entry_views, codes->codes[group]) : StrView{});
  }
  strings.valid = std::move(codes->valid);
  // The cached views may point into storage of their own rather than into the cell.
  for (const StrKeep& keep : entries->keep) backing.push_back(keep);
  backing.emplace_back().holder.emplace<CellRef>(std::move(codes->dict));
  store.data = std::move(strings);
}

void demote_sym8_col(VecKeyStore& store) {
  auto* symbols = std::get_if<VecKeyStore::Sym8>(&store.data);
  if (symbols == nullptr) stop_unreachable("demote_sym8_col is only called on a sym8 store");
  const uint64_t groups = symbols->symbols.size();
  VecKeyStore::Strings strings;
  strings.views.reserve(groups);
  const bool all_valid = symbols->valid.empty();
  if (!all_valid && symbols->valid.size() != groups) stop_assert_eq(symbols->valid.size(), groups);
  for (uint64_t group = 0; group < groups; ++group) {
    strings.views.push_back(all_valid || symbols->valid[group] ? sym8_view(symbols->symbols[group]) : StrView{});
  }
  strings.valid = std::move(symbols->valid);
  store.data = std::move(strings);
}

// --- Public: the table ---------------------------------------------------------------------------

size_t SeededWordHash::operator()(int64_t key) const noexcept {
  return key_hash_finish(key_hash_step(seed, static_cast<uint64_t>(key)));
}

VecTable vectable_new(std::span<const uint8_t> key_kinds, uint64_t slot_count, std::span<const AggKernel> kernels) {
  TARVIK_ASSERT(std::has_single_bit(slot_count));
  VecTable table;
  table.aggs.reserve(kernels.size());
  for (const AggKernel kernel : kernels) table.aggs.push_back(vec_agg_state_new(kernel));
  table.slots.assign(slot_count, 0);
  table.keys.reserve(key_kinds.size());
  for (const uint8_t kind : key_kinds) {
    VecKeyStore& store = table.keys.emplace_back();
    if (kind == 1) store.data.emplace<VecKeyStore::Strings>();
  }
  return table;
}

VecTable vectable_new_for_keys(std::span<const Kind> key_kinds, std::optional<DenseBounds> bounds,
                               std::span<const AggKernel> kernels) {
  BlockVector<uint8_t> store_kinds;
  for (const Kind kind : key_kinds) store_kinds.push_back(kind == Kind::Str ? 1 : 0);
  const std::span<const uint8_t> kinds(store_kinds.data(), store_kinds.size());
  if (key_kinds.size() != 1 || !bounds || key_kinds[0] == Kind::Str) {
    return vectable_new(kinds, VEC_TABLE_SLOTS, kernels);
  }
  int64_t difference = 0;
  if (__builtin_sub_overflow(bounds->max, bounds->min, &difference) || difference < 0 ||
      static_cast<uint64_t>(difference) >= VEC_DENSE_SPAN_LIMIT) {
    stop_unreachable(DENSE_BOUNDS_GATED);
  }
  VecTable table = vectable_new(kinds, VEC_TABLE_DENSE_SLOTS, kernels);
  DenseMode& dense = table.dense.emplace(DenseMode{
      BlockVector<uint32_t>(static_cast<uint64_t>(difference) + 1, 0),
      std::unordered_map<int64_t, uint32_t, SeededWordHash>(0, SeededWordHash{random_sip_key().k0}),
      bounds->min,
      NO_GROUP,
  });
  // The per-group arrays are sized for the whole range up front (up to a limit), with the room
  // that the probe opens past the last group for a chunk's new keys: growing them by doubling would
  // copy them and write every page twice over, and fresh pages are what a dense table that makes
  // many groups pays for most. Unused room is address space only.
  reserve_group_arrays(table, std::min(dense.groups.size() + 1, DENSE_RESERVE_GROUPS) + BLOCK_LANES);
  return table;
}

void vectable_reserve(VecTable& table, uint64_t n) {
  if (n > (uint64_t{1} << 56)) stop_memory_budget();
  const uint64_t target = n == 0 ? 1 : std::bit_floor(n * 8 / 7) * 2;
  while (table.slots.size() < target) vectable_grow_index(table);
  reserve_group_arrays(table, n);
}

void vectable_grow_index(VecTable& table) { rebuild_slots(table, table.slots.size() * 2); }

uint64_t vectable_slots_for_chunk(const VecTable& table, uint64_t rows) noexcept {
  if (table.dense || (table.codes && !table.codes_refused)) return table.slots.size();
  return hashed_slots_for(table, rows);
}

uint64_t vectable_group_hash(const VecTable& table, uint64_t group) {
  if (!table.dense) return table.hashes.at(group);
  // A dense table keys one column, always held as words; its hash is that of the key as one row.
  const auto* store = table.keys.size() == 1 ? std::get_if<VecKeyStore::Words>(&table.keys[0].data) : nullptr;
  if (store == nullptr) stop_unreachable(DENSE_NEEDS_NUMERIC_KEY);
  if (store->valid.at(group) == 0) return NULL_KEY_ROW_HASH;
  return vectable_row_hash_step(KEY_HASH_MUL, store->values.at(group) ^ KEY_WORD_MIX);
}

// --- Public: probing -----------------------------------------------------------------------------

void vectable_probe_chunk(VecTable& table, std::span<const KeyInput> keys, std::span<const uint64_t> hashes,
                          BlockVector<uint32_t>& ids) {
  const uint64_t rows = hashes.size();
  // Every mode writes each row's id in place: a list already of the chunk's length (the caller's
  // list from its previous chunk) is not cleared and filled again.
  ids.resize(rows);
  if (table.dense) {
    probe_dense(table, keys, rows, ids);
  } else if (table.codes && !table.codes_refused && vectable_adopt_key_dicts(table, keys)) {
    probe_codes(table, keys, rows, ids);
  } else {
    probe_hashed(table, keys, hashes, ids);
  }
}

uint32_t vectable_push_group(VecTable& table, std::span<const KeyInput> keys, uint64_t row, uint64_t hash) {
  const uint32_t id = start_group(table, hash);
  const size_t columns = std::min(table.keys.size(), keys.size());
  for (size_t column = 0; column < columns; ++column) {
    append_key(keys[column], row, table.keys[column]);
    keep_long_key_views(table, table.keys[column], 1);
  }
  append_agg_entries(table);
  return id;
}

// --- Public: store specialisation and dictionary adoption ----------------------------------------

void vectable_fit_key_stores(VecTable& table, std::span<const KeyInput> keys) {
  const size_t columns = std::min(table.keys.size(), keys.size());
  for (size_t column = 0; column < columns; ++column) {
    VecKeyStore& store = table.keys[column];
    const KeyInput& key = keys[column];
    const auto* dict = key.get_if<KeyInput::StrDict>();
    const bool empty = store.size() == 0;
    switch (store.variant()) {
      case VecKeyStore::Variant::Words:
        break;
      case VecKeyStore::Variant::Strings:
        if (dict != nullptr) {
          if (empty && dict->sym8_table) {
            store.data.emplace<VecKeyStore::Sym8>();
          } else if (empty && dictionary_entries_distinct(dict->dictionary)) {
            store.data.emplace<VecKeyStore::Codes>().dict = CellRef::share(dict->dictionary);
          } else {
            keep_dictionary(table.backing, dict->dictionary);
          }
        } else if (empty && is_symbol_form(key.form())) {
          store.data.emplace<VecKeyStore::Sym8>();
        }
        break;
      case VecKeyStore::Variant::Codes:
        if (dict != nullptr && dict->dictionary == std::get<VecKeyStore::Codes>(store.data).dict.get()) break;
        demote(store, table.backing);
        if (dict != nullptr) keep_dictionary(table.backing, dict->dictionary);
        break;
      case VecKeyStore::Variant::Sym8:
        if (is_symbol_form(key.form()) || (dict != nullptr && dict->sym8_table)) break;
        demote_sym8_col(store);
        if (dict != nullptr) keep_dictionary(table.backing, dict->dictionary);
        break;
    }
  }
}

bool vectable_adopt_key_dicts(VecTable& table, std::span<const KeyInput> keys) {
  if (keys.empty() || table.dense || table.codes_refused) return false;
  for (const KeyInput& key : keys) {
    if (key.form() != Form::StrDict) {
      vectable_leave_code_mode(table);
      return false;
    }
  }
  if (table.codes) {
    const BlockVector<CellRef>& dicts = table.codes->dicts;
    bool same = dicts.size() == keys.size();
    for (size_t column = 0; same && column < keys.size(); ++column) {
      same = dicts[column].get() == keys[column].get_if<KeyInput::StrDict>()->dictionary;
    }
    if (same) return true;
    vectable_leave_code_mode(table);
    return false;
  }
  uint64_t space = 1;
  for (const KeyInput& key : keys) {
    const uint64_t entries = key.get_if<KeyInput::StrDict>()->dictionary->lanes;
    if (entries == UINT64_MAX || __builtin_mul_overflow(space, entries + 1, &space) || space > VEC_CODE_SPACE_LIMIT) {
      table.codes_refused = true;
      return false;
    }
  }
  // Distinct codes must stand for distinct strings, or one string would make two groups.
  for (const KeyInput& key : keys) {
    if (!dictionary_entries_distinct(key.get_if<KeyInput::StrDict>()->dictionary)) {
      table.codes_refused = true;
      return false;
    }
  }
  CodeMode codes;
  uint64_t stride = 1;
  for (const KeyInput& key : keys) {
    Cell* dictionary = key.get_if<KeyInput::StrDict>()->dictionary;
    codes.dicts.push_back(CellRef::share(dictionary));
    codes.strides.push_back(stride);
    stride *= dictionary->lanes + 1;
  }
  codes.code_groups.assign(space, 0);
  table.codes = std::move(codes);
  return true;
}

void vectable_leave_code_mode(VecTable& table) {
  table.codes.reset();
  table.codes_refused = true;
  const uint64_t groups = table.group_count();
  const uint64_t needed = groups == 0 ? 1 : power_of_two_at_least((8 * groups + 8) / 7);
  rebuild_slots(table, std::max<uint64_t>(table.slots.size(), needed));
}

bool dictionary_entries_distinct(Cell* dictionary) {
  if (std::optional<bool> known = distinct_cache().find(dictionary)) return *known;
  // Checked outside the memo: two threads meeting a new dictionary at once both check it.
  const bool distinct = compute_entries_distinct(dictionary);
  distinct_cache().remember(dictionary, distinct);
  return distinct;
}

// --- Aggregate states ----------------------------------------------------------------------------

namespace {

constexpr const char* SHARED_LAYOUT = "merging tables share one kernel layout";
constexpr const char* PAIRING_FIXED = "kernel/input pairing is fixed by the planner";
constexpr const char* COUNT_CONST_STATE = "constant Count input reached a non-Count state";
constexpr const char* INT_CONST_STATE = "constant integer input reached an incompatible state";
constexpr const char* FLOAT_CONST_STATE = "constant float input reached an incompatible state";
constexpr const char* BOOL_CONST_STATE = "constant boolean input reached an incompatible state";
constexpr const char* PAIR_STATE = "update_pair only reaches pair accumulators";
constexpr const char* PAIR_FORMS = "pair kernels take numeric inputs";
constexpr const char* CORR_NUMERIC = "correlation takes numeric inputs";
constexpr uint64_t KEPT_BLOCK_BYTES = 64 * 1024;

thread_local uint64_t random_decodes = 0;

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// Whether a candidate replaces the kept value: Min/Max by order (the first of equals stays),
// First only into an empty group, Last always.
template <class T, class Less>
bool replaces(const VecMinMax<T>& state, uint32_t group, const T& value, Less less) {
  if (!state.seen[group]) return true;
  return state.is_min ? less(value, state.values[group]) : less(state.values[group], value);
}
template <class T, class Less>
bool replaces(const VecFirstLast<T>& state, uint32_t group, const T&, Less) {
  return !state.is_first || !state.seen[group];
}

std::string_view kept_text(const StrView& view) {
  const std::optional<std::string_view> text = view.text();
  TARVIK_ASSERT(text.has_value());
  return *text;
}

bool text_less(const StrView& left, const StrView& right) { return kept_text(left) < kept_text(right); }


// --- Readers of typed aggregate inputs -----------------------------------------------------------
//
// A reader gives the value of row r. Random readers may be called for any row in any order; a
// sequential reader must be called for every row 0, 1, 2, ... in turn (it carries a running value).
// A reader that `checks` rows says, through ok(r), whether row r's value exists (a null view or a
// null dictionary entry); ok(r) is asked before the value.

struct RandomRead {
  static constexpr bool sequential = false;
  static constexpr bool checks = false;
};

template <class T>
struct LaneReader : RandomRead {
  const T* values;
  T operator()(uint64_t row) const { return values[row]; }
};

template <class T>
struct ConstReader : RandomRead {
  T value;
  T operator()(uint64_t) const { return value; }
};

struct SeqReader : RandomRead {
  uint64_t start;
  uint64_t step;
  int64_t operator()(uint64_t row) const { return static_cast<int64_t>(start + row * step); }
};

template <class Code>
struct ForReader : RandomRead {
  uint64_t base;
  const Code* codes;
  int64_t operator()(uint64_t row) const { return static_cast<int64_t>(base + codes[row]); }
};

struct DictReader : RandomRead {
  const uint8_t* codes;
  std::span<const int64_t> values;
  int64_t operator()(uint64_t row) const { return at(values, codes[row]); }
};

// Row r of a delta-coded input decoded by itself, from its checkpoint.
struct DeltaRandomReader : RandomRead {
  const DeltaLanes* delta;
  int64_t operator()(uint64_t row) const { return delta_vector_value_at(*delta, row); }
};

// The run of row r found by binary search over the run ends.
struct RunsRandomReader : RandomRead {
  std::span<const int64_t> values;
  std::span<const uint32_t> ends;
  int64_t operator()(uint64_t row) const {
    const auto end = std::upper_bound(ends.begin(), ends.end(), row,
                                      [](uint64_t r, uint32_t run_end) { return r < run_end; });
    return at(values, static_cast<uint64_t>(end - ends.begin()));
  }
};

template <class Delta>
struct DeltaCursor {
  static constexpr bool sequential = true;
  static constexpr bool checks = false;
  uint64_t value;
  uint64_t bias;
  const Delta* deltas;
  int64_t operator()(uint64_t row) {
    if (row != 0) value += bias + deltas[row - 1];
    return static_cast<int64_t>(value);
  }
};

struct RunsCursor {
  static constexpr bool sequential = true;
  [[maybe_unused]] static constexpr bool checks = false;  // read only by the templates it is handed to
  const int64_t* values;
  const uint32_t* ends;
  uint64_t runs;
  uint64_t run = 0;
  int64_t operator()(uint64_t row) {
    while (row >= ends[run]) {
      if (++run >= runs) [[unlikely]] stop_index_out_of_bounds(run, runs);
    }
    return values[run];
  }
};

template <class Reader>
struct AsDouble : Reader {
  double operator()(uint64_t row) { return static_cast<double>(Reader::operator()(row)); }
};
template <class Reader>
AsDouble<Reader> as_double(Reader reader) {
  return AsDouble<Reader>{reader};
}

struct BoolBitsReader : RandomRead {
  const uint8_t* bits;
  uint8_t operator()(uint64_t row) const { return (bits[row / 8] >> (row % 8)) & 1; }
};

struct BoolByteReader : RandomRead {
  const uint8_t* values;
  uint8_t operator()(uint64_t row) const { return values[row] != 0 ? 1 : 0; }
};

struct ViewsReader {
  static constexpr bool sequential = false;
  static constexpr bool checks = true;
  const StrView* views;
  const uint8_t* own;
  bool ok(uint64_t row) const { return own[row] != 0; }
  StrView operator()(uint64_t row) const { return views[row]; }
};

struct Sym8ListReader : RandomRead {
  const uint64_t* symbols;
  StrView operator()(uint64_t row) const { return sym8_word_view(symbols[row]); }
};

struct Sym8CellReader : RandomRead {
  const uint8_t* payload;
  StrView operator()(uint64_t row) const {
    uint64_t symbol;
    std::memcpy(&symbol, payload + row * 8, sizeof symbol);
    return sym8_word_view(symbol);
  }
};

struct Sym8ForReader : RandomRead {
  std::span<const uint8_t> packed;
  uint64_t base;
  uint32_t width;
  uint64_t mask;
  StrView operator()(uint64_t row) const { return sym8_word_view(base + read_bits(packed, width, mask, row * width)); }
};

struct DictViewsReader {
  static constexpr bool sequential = false;
  static constexpr bool checks = true;
  const uint32_t* codes;
  std::span<const StrView> entries;
  std::span<const uint8_t> entry_validity;
  bool ok(uint64_t row) const {
    const uint32_t code = codes[row];
    if (code >= entries.size()) [[unlikely]] stop_index_out_of_bounds(code, entries.size());
    return at(entry_validity, code) != 0;
  }
  StrView operator()(uint64_t row) const { return entries[codes[row]]; }
};

// The Count input's own checks: the views' validity and the validity of the entries the codes name.
struct CountReader {
  static constexpr bool sequential = false;
  static constexpr bool checks = true;
  const uint8_t* own;
  std::span<const uint32_t> codes;
  std::span<const uint8_t> entry_validity;
  bool ok(uint64_t row) const {
    if (own != nullptr && own[row] == 0) return false;
    return codes.empty() || at(entry_validity, codes[row]) != 0;
  }
  uint8_t operator()(uint64_t) const { return 1; }
};

// The rows of one chunk: group ids, their count, the states' group count and the input's validity.
struct ChunkRows {
  const uint32_t* ids;
  uint64_t rows;
  uint64_t groups;
  const uint8_t* valid;

  uint32_t group(uint64_t row) const {
    const uint32_t g = ids[row];
    if (g >= groups) [[unlikely]] stop_index_out_of_bounds(g, groups);
    return g;
  }
};

// Runs update(group, value) on every row whose value counts, in row order. The loops exist with and
// without validity bytes.
template <class Reader, class Update>
void fold_rows(const ChunkRows& chunk, Reader reader, Update&& update) {
  const uint64_t rows = chunk.rows;
  const uint8_t* valid = chunk.valid;
  if constexpr (Reader::sequential) {
    if (valid == nullptr) {
      for (uint64_t row = 0; row < rows; ++row) update(chunk.group(row), reader(row));
    } else {
      for (uint64_t row = 0; row < rows; ++row) {
        const auto value = reader(row);
        if (valid[row] != 0) update(chunk.group(row), value);
      }
    }
  } else {
    if (valid == nullptr) {
      for (uint64_t row = 0; row < rows; ++row) {
        if constexpr (Reader::checks) {
          if (!reader.ok(row)) continue;
        }
        update(chunk.group(row), reader(row));
      }
    } else {
      for (uint64_t row = 0; row < rows; ++row) {
        if (valid[row] == 0) continue;
        if constexpr (Reader::checks) {
          if (!reader.ok(row)) continue;
        }
        update(chunk.group(row), reader(row));
      }
    }
  }
}

using AggForm = AggInput::Form;

// Calls f(reader) with the random reader of a plain, sequence, frame-of-reference or dictionary
// integer form and returns true; false for other forms.
template <class F>
bool with_random_int_form(const AggInput& input, uint64_t rows, F&& f) {
  switch (input.form()) {
    case AggForm::IntLanes: {
      const auto& form = *input.get_if<AggInput::IntLanes>();
      require_covers(form.values.size(), rows);
      f(LaneReader<int64_t>{{}, form.values.data()});
      return true;
    }
    case AggForm::IntSeq: {
      const auto& form = *input.get_if<AggInput::IntSeq>();
      f(SeqReader{{}, static_cast<uint64_t>(form.start), static_cast<uint64_t>(form.step)});
      return true;
    }
    case AggForm::IntFor: {
      const auto& form = *input.get_if<AggInput::IntFor>();
      std::visit(
          [&](const auto& codes) {
            using Code = typename std::decay_t<decltype(codes)>::element_type;
            require_covers(codes.size(), rows);
            f(ForReader<Code>{{}, static_cast<uint64_t>(form.base), codes.data()});
          },
          form.codes);
      return true;
    }
    case AggForm::IntDict: {
      const auto& form = *input.get_if<AggInput::IntDict>();
      require_covers(form.cell->payload_len, rows);
      f(DictReader{{}, form.cell->payload, form.values});
      return true;
    }
    default: return false;
  }
}

// The same for every integer form: delta-coded and run-length inputs are read by running cursors.
template <class F>
bool with_int_form(const AggInput& input, uint64_t rows, F&& f) {
  switch (input.form()) {
    case AggForm::IntDelta: {
      const DeltaLanes& delta = *input.get_if<AggInput::IntDelta>()->delta;
      std::visit(
          [&](const auto& deltas) {
            using Delta = typename std::decay_t<decltype(deltas)>::value_type;
            if (rows > 0) require_covers(deltas.size() + 1, rows);
            f(DeltaCursor<Delta>{static_cast<uint64_t>(delta.first), static_cast<uint64_t>(delta.bias),
                                 deltas.data()});
          },
          delta.deltas.lanes);
      return true;
    }
    case AggForm::IntRuns: {
      const auto& form = *input.get_if<AggInput::IntRuns>();
      const uint64_t runs = std::min(form.values.size(), form.ends.size());
      if (rows > 0 && runs == 0) stop_index_out_of_bounds(0, 0);
      f(RunsCursor{form.values.data(), form.ends.data(), runs});
      return true;
    }
    default: return with_random_int_form(input, rows, f);
  }
}

template <class F>
bool with_float_form(const AggInput& input, uint64_t rows, F&& f) {
  const auto* form = input.get_if<AggInput::FloatLanes>();
  if (form == nullptr) return false;
  require_covers(form->values.size(), rows);
  f(LaneReader<double>{{}, form->values.data()});
  return true;
}

// Integer forms converted to the nearest double, and float lanes.
template <class F>
bool with_number_form(const AggInput& input, uint64_t rows, F&& f) {
  return with_float_form(input, rows, f) ||
         with_int_form(input, rows, [&f](auto reader) { f(as_double(reader)); });
}

template <class F>
bool with_bool_form(const AggInput& input, uint64_t rows, F&& f) {
  if (const auto* form = input.get_if<AggInput::BoolLanes>()) {
    require_covers(form->values.size(), rows);
    f(BoolByteReader{{}, form->values.data()});
    return true;
  }
  if (const auto* form = input.get_if<AggInput::BoolBits>()) {
    require_covers(form->cell->payload_len * 8, rows);
    f(BoolBitsReader{{}, form->cell->payload});
    return true;
  }
  return false;
}

// The readers of the text forms; symbols become inline views. Only Sym8 and Sym8For leaves are read,
// and only within their payloads.
template <class F>
bool with_text_form(const AggInput& input, uint64_t rows, F&& f) {
  switch (input.form()) {
    case AggForm::StrLanes: {
      const auto& form = *input.get_if<AggInput::StrLanes>();
      require_covers(form.views.size(), rows);
      if (form.views_validity) {
        require_covers(*form.views_validity, rows);
        f(ViewsReader{form.views.data(), form.views_validity->data()});
      } else {
        f(LaneReader<StrView>{{}, form.views.data()});
      }
      return true;
    }
    case AggForm::Sym8Lanes: {
      const auto& form = *input.get_if<AggInput::Sym8Lanes>();
      if (const auto* symbols = std::get_if<std::span<const uint64_t>>(&form.source)) {
        require_covers(symbols->size(), rows);
        f(Sym8ListReader{{}, symbols->data()});
        return true;
      }
      const Cell* cell = std::get<const Cell*>(form.source);
      require_covers(cell->lanes, rows);
      if (cell->encoding == Encoding::Sym8) {
        require_covers(cell->payload_len / 8, rows);
        f(Sym8CellReader{{}, cell->payload});
        return true;
      }
      if (cell->encoding != Encoding::Sym8For) stop("valid encoding");
      const Sym8ForFrame frame = read_sym8for_frame(cell);
      if (frame.width == 0) {
        f(ConstReader<StrView>{{}, sym8_word_view(frame.base)});
      } else {
        f(Sym8ForReader{{}, frame.packed, frame.base, frame.width, width_mask(frame.width)});
      }
      return true;
    }
    case AggForm::StrDict: {
      const auto& form = *input.get_if<AggInput::StrDict>();
      require_covers(form.codes.size(), rows);
      f(DictViewsReader{form.codes.data(), form.entries, form.entry_validity});
      return true;
    }
    case AggForm::StrConst: {
      // A null constant has returned before.
      f(ConstReader<StrView>{{}, make_str_view(*input.get_if<AggInput::StrConst>()->text)});
      return true;
    }
    default: return false;
  }
}

// --- Update rules --------------------------------------------------------------------------------

// The kernels never add groups, so the state's arrays stay put for a call: the loops write
// through plain pointers taken once.
template <class Reader>
void fold_sum_int(VecAggState::SumInt& s, const ChunkRows& chunk, Reader reader) {
  int64_t* sums = s.sums.data();
  fold_rows(chunk, reader, [sums](uint32_t g, int64_t v) {
    sums[g] = static_cast<int64_t>(static_cast<uint64_t>(sums[g]) + static_cast<uint64_t>(v));
  });
}
template <class Reader>
void fold_sum_float(VecAggState::SumFloat& s, const ChunkRows& chunk, Reader reader) {
  double* sums = s.sums.data();
  fold_rows(chunk, reader, [sums](uint32_t g, double v) { sums[g] = v + sums[g]; });
}
template <class Reader>
void fold_mean(VecAggState::Mean& s, const ChunkRows& chunk, Reader reader) {
  double* sums = s.sums.data();
  uint64_t* counts = s.counts.data();
  fold_rows(chunk, reader, [sums, counts](uint32_t g, double v) {
    sums[g] += v;
    ++counts[g];
  });
}
template <class Reader>
void fold_moments(VecAggState::Moments& s, const ChunkRows& chunk, Reader reader) {
  uint64_t* counts = s.counts.data();
  double* means = s.means.data();
  double* m2 = s.m2.data();
  fold_rows(chunk, reader, [counts, means, m2](uint32_t g, double v) {
    const uint64_t n = ++counts[g];
    const double delta = v - means[g];
    means[g] += delta / static_cast<double>(n);
    m2[g] += delta * (v - means[g]);  // one value at a time, by Welford's rule
  });
}
// Median and quantile: every value logged with its group, NaN included.
template <class Reader>
void fold_values(VecAggState::Values& s, const ChunkRows& chunk, Reader reader) {
  s.make_room(chunk.rows);
  ValueLogChunk& log = s.log.back();
  const uint64_t before = log.groups.size();
  log.groups.resize(before + chunk.rows);
  log.values.resize(before + chunk.rows);
  uint32_t* groups = log.groups.data() + before;
  double* values = log.values.data() + before;
  uint64_t* counts = s.counts.data();
  uint64_t logged = 0;
  fold_rows(chunk, reader, [&](uint32_t g, double v) {
    groups[logged] = g;
    values[logged] = v;
    ++logged;
    ++counts[g];
  });
  log.groups.resize(before + logged);
  log.values.resize(before + logged);
}
// Min/Max and First/Last over numbers and bools.
template <class State, class Reader>
void fold_keep(State& s, const ChunkRows& chunk, Reader reader) {
  fold_rows(chunk, reader, [&s](uint32_t g, auto v) {
    using Value = std::decay_t<decltype(s.values[g])>;
    const auto value = static_cast<Value>(v);
    if (replaces(s, g, value, std::less<Value>())) {
      s.values[g] = value;
      s.seen[g] = 1;
    }
  });
}
// Min/Max over floats: NaN rows are passed over.
template <class Reader>
void fold_min_max_float(VecAggState::MinMaxFloat& s, const ChunkRows& chunk, Reader reader) {
  fold_rows(chunk, reader, [&s](uint32_t g, double v) {
    if (std::isnan(v)) return;
    if (replaces(s, g, v, std::less<double>())) {
      s.values[g] = v;
      s.seen[g] = 1;
    }
  });
}

// First/Last over delta-coded and run-length inputs: a row is decoded only when its value is taken,
// so First decodes nothing for groups that already hold a value.
template <class Reader>
void fold_first_last_decoding(VecAggState::FirstLastInt& s, const ChunkRows& chunk, Reader reader) {
  for (uint64_t row = 0; row < chunk.rows; ++row) {
    if (chunk.valid != nullptr && chunk.valid[row] == 0) continue;
    const uint32_t g = chunk.group(row);
    if (s.is_first && s.seen[g]) continue;
    ++random_decodes;
    s.values[g] = reader(row);
    s.seen[g] = 1;
  }
}

// The text states first take views into the chunk's own buffers; once the chunk is folded, each
// group whose kept string is long and changed gets a copy of its bytes (one copy per group and
// chunk, whatever the number of changes).
template <class State, class Reader>
void fold_text(VecTable& table, State& state, const ChunkRows& chunk, Reader reader) {
  thread_local BlockVector<uint32_t> changed;
  changed.clear();
  fold_rows(chunk, reader, [&](uint32_t group, const StrView& view) {
    if (!replaces(state, group, view, text_less)) return;
    if (!view.is_inline()) changed.push_back(group);
    state.values[group] = view;
    state.seen[group] = 1;
  });
  for (const uint32_t group : changed) {
    StrView& view = state.values[group];
    // Still pointing outside the table (the group may be listed more than once).
    if (!view.is_inline() && table.kept.holds(view)) continue;
    if (!view.is_inline()) view = table.kept.keep(kept_text(view));
  }
}

uint64_t state_groups(VecAggState& state) {
  uint64_t groups = UINT64_MAX;
  std::visit([&groups](auto& s) { s.each_array([&groups](auto& array) { groups = std::min<uint64_t>(groups, array.size()); }); },
             state.data);
  return groups;
}

// The constant forms, each by its own path; a null constant returns before the state is looked at.
// True when the input was a constant.
bool update_with_constant(VecAggState& state, const ChunkRows& chunk, const AggInput& input) {
  switch (input.form()) {
    case AggForm::CountConst: {
      auto* s = std::get_if<VecAggState::Count>(&state.data);
      if (s == nullptr) stop_unreachable(COUNT_CONST_STATE);
      if (input.get_if<AggInput::CountConst>()->valid == 0) return true;
      fold_rows(chunk, ConstReader<uint8_t>{{}, 1}, [s](uint32_t g, uint8_t) { ++s->counts[g]; });
      return true;
    }
    case AggForm::IntConst: {
      const auto& form = *input.get_if<AggInput::IntConst>();
      if (form.valid == 0) return true;
      const ConstReader<int64_t> value{{}, form.value};
      const ConstReader<double> number{{}, static_cast<double>(form.value)};
      std::visit(Overloaded{
                     [&](VecAggState::SumInt& s) { fold_sum_int(s, chunk, value); },
                     [&](VecAggState::Mean& s) { fold_mean(s, chunk, number); },
                     [&](VecAggState::Std& s) { fold_moments(s, chunk, number); },
                     [&](VecAggState::Var& s) { fold_moments(s, chunk, number); },
                     [&](VecAggState::MinMaxInt& s) { fold_keep(s, chunk, value); },
                     [&](VecAggState::FirstLastInt& s) { fold_keep(s, chunk, value); },
                     [&](VecAggState::Values& s) { fold_values(s, chunk, number); },
                     [&](auto&) { stop_unreachable(INT_CONST_STATE); },
                 },
                 state.data);
      return true;
    }
    case AggForm::FloatConst: {
      const auto& form = *input.get_if<AggInput::FloatConst>();
      if (form.valid == 0) return true;
      const ConstReader<double> number{{}, form.value};
      std::visit(Overloaded{
                     [&](VecAggState::SumFloat& s) { fold_sum_float(s, chunk, number); },
                     [&](VecAggState::Mean& s) { fold_mean(s, chunk, number); },
                     [&](VecAggState::Std& s) { fold_moments(s, chunk, number); },
                     [&](VecAggState::Var& s) { fold_moments(s, chunk, number); },
                     [&](VecAggState::MinMaxFloat& s) {
                       if (!std::isnan(form.value)) fold_keep(s, chunk, number);
                     },
                     [&](VecAggState::FirstLastFloat& s) { fold_keep(s, chunk, number); },
                     [&](VecAggState::Values& s) { fold_values(s, chunk, number); },
                     [&](auto&) { stop_unreachable(FLOAT_CONST_STATE); },
                 },
                 state.data);
      return true;
    }
    case AggForm::BoolConst: {
      const uint8_t value = input.get_if<AggInput::BoolConst>()->value;
      if (value == 2) return true;
      auto* s = std::get_if<VecAggState::FirstLastBool>(&state.data);
      if (s == nullptr) stop_unreachable(BOOL_CONST_STATE);
      fold_keep(*s, chunk, ConstReader<uint8_t>{{}, static_cast<uint8_t>(value != 0)});
      return true;
    }
    default: return false;
  }
}

// --- The pair kernel -----------------------------------------------------------------------------

// Calls f(reader) with a random reader of one of the seven non-constant numeric forms (frame of
// reference by its code width); any other form stops.
template <class F>
void with_pair_form(const AggInput& input, uint64_t rows, F&& f) {
  switch (input.form()) {
    case AggForm::IntLanes:
    case AggForm::IntSeq:
    case AggForm::IntFor:
    case AggForm::IntDict: with_random_int_form(input, rows, f); return;
    case AggForm::IntDelta: {
      const DeltaLanes* delta = input.get_if<AggInput::IntDelta>()->delta;
      if (rows > 0) require_covers(narrow_lane_count(delta->deltas) + 1, rows);
      f(DeltaRandomReader{{}, delta});
      return;
    }
    case AggForm::IntRuns: {
      const auto& form = *input.get_if<AggInput::IntRuns>();
      f(RunsRandomReader{{}, form.values, form.ends});
      return;
    }
    case AggForm::FloatLanes: with_float_form(input, rows, f); return;
    default: stop_unreachable(PAIR_FORMS);
  }
}

void add_pair(VecAggState::Corr& s, uint32_t g, double x, double y) {
  ++s.n[g];
  s.sum_x[g] += x;
  s.sum_y[g] += y;
  s.sum_xy[g] += x * y;
  s.sum_xx[g] += x * x;
  s.sum_yy[g] += y * y;
}

const uint8_t* validity_data(const KeyValidity& validity, uint64_t rows) {
  if (!validity) return nullptr;
  require_covers(*validity, rows);
  return validity->data();
}

}  // namespace

std::optional<double> agg_input_lane_f64(const AggInput& input, uint64_t row) {
  const auto valid = [&input, row] { return !input.validity || at(*input.validity, row) != 0; };
  switch (input.form()) {
    case AggForm::IntLanes:
      if (!valid()) return std::nullopt;
      return static_cast<double>(at(input.get_if<AggInput::IntLanes>()->values, row));
    case AggForm::IntConst: {
      const auto& form = *input.get_if<AggInput::IntConst>();
      if (form.valid == 0 || !valid()) return std::nullopt;
      return static_cast<double>(form.value);
    }
    case AggForm::IntSeq: {
      if (!valid()) return std::nullopt;
      const auto& form = *input.get_if<AggInput::IntSeq>();
      return static_cast<double>(SeqReader{{}, static_cast<uint64_t>(form.start), static_cast<uint64_t>(form.step)}(row));
    }
    case AggForm::IntFor: {
      if (!valid()) return std::nullopt;
      const auto& form = *input.get_if<AggInput::IntFor>();
      return static_cast<double>(static_cast<int64_t>(static_cast<uint64_t>(form.base) + narrow_code_at(form.codes, row)));
    }
    case AggForm::IntDict: {
      if (!valid()) return std::nullopt;
      const auto& form = *input.get_if<AggInput::IntDict>();
      return static_cast<double>(at(form.values, at(payload_of(form.cell), row)));
    }
    case AggForm::IntDelta: {
      if (!valid()) return std::nullopt;
      const DeltaLanes& delta = *input.get_if<AggInput::IntDelta>()->delta;
      if (row > 0 && row > narrow_lane_count(delta.deltas)) stop_index_out_of_bounds(row - 1, narrow_lane_count(delta.deltas));
      return static_cast<double>(delta_vector_value_at(delta, row));
    }
    case AggForm::IntRuns: {
      if (!valid()) return std::nullopt;
      const auto& form = *input.get_if<AggInput::IntRuns>();
      return static_cast<double>(RunsRandomReader{{}, form.values, form.ends}(row));
    }
    case AggForm::FloatLanes:
      if (!valid()) return std::nullopt;
      return at(input.get_if<AggInput::FloatLanes>()->values, row);
    case AggForm::FloatConst: {
      const auto& form = *input.get_if<AggInput::FloatConst>();
      if (form.valid == 0 || !valid()) return std::nullopt;
      return form.value;
    }
    default: stop_unreachable(CORR_NUMERIC);
  }
}

uint64_t vec_agg_random_decodes() noexcept { return random_decodes; }

void vectable_update_agg(VecTable& table, uint64_t agg, std::span<const uint32_t> ids, const AggInput& input) {
  if (agg >= table.aggs.size()) stop_index_out_of_bounds(agg, table.aggs.size());
  VecAggState& state = table.aggs[agg];
  const uint64_t rows = ids.size();
  const ChunkRows chunk{ids.data(), rows, state_groups(state), validity_data(input.validity, rows)};
  if (update_with_constant(state, chunk, input)) return;
  if (std::holds_alternative<VecAggState::Corr>(state.data)) stop_unreachable(PAIRING_FIXED);
  if (const auto* text = input.get_if<AggInput::StrConst>()) {
    const bool takes = std::holds_alternative<VecAggState::MinMaxStr>(state.data) ||
                       std::holds_alternative<VecAggState::FirstLastStr>(state.data);
    if (!takes) stop_unreachable(PAIRING_FIXED);
    if (text->text == nullptr) return;
  }
  const auto taken = [](bool read) {
    if (!read) stop_unreachable(PAIRING_FIXED);
  };
  std::visit(
      Overloaded{
          [&](VecAggState::Count& s) {
            const auto* form = input.get_if<AggInput::Validity>();
            taken(form != nullptr);
            if (!form->views_validity && form->codes.empty()) {
              fold_rows(chunk, ConstReader<uint8_t>{{}, 1}, [&s](uint32_t g, uint8_t) { ++s.counts[g]; });
              return;
            }
            if (form->views_validity) require_covers(*form->views_validity, rows);
            if (!form->codes.empty()) require_covers(form->codes.size(), rows);
            const CountReader reader{form->views_validity ? form->views_validity->data() : nullptr, form->codes,
                                     form->entry_validity};
            fold_rows(chunk, reader, [&s](uint32_t g, uint8_t) { ++s.counts[g]; });
          },
          [&](VecAggState::SumInt& s) {
            taken(with_int_form(input, rows, [&](auto reader) { fold_sum_int(s, chunk, reader); }));
          },
          [&](VecAggState::SumFloat& s) {
            taken(with_float_form(input, rows, [&](auto reader) { fold_sum_float(s, chunk, reader); }));
          },
          [&](VecAggState::Mean& s) {
            taken(with_number_form(input, rows, [&](auto reader) { fold_mean(s, chunk, reader); }));
          },
          [&](VecAggState::Moments& s) {
            taken(with_number_form(input, rows, [&](auto reader) { fold_moments(s, chunk, reader); }));
          },
          [&](VecAggState::Corr&) { stop_unreachable(PAIRING_FIXED); },
          [&](VecAggState::MinMaxInt& s) {
            taken(with_int_form(input, rows, [&](auto reader) { fold_keep(s, chunk, reader); }));
          },
          [&](VecAggState::MinMaxFloat& s) {
            taken(with_float_form(input, rows, [&](auto reader) { fold_min_max_float(s, chunk, reader); }));
          },
          [&](VecAggState::MinMaxStr& s) {
            taken(with_text_form(input, rows, [&](auto reader) { fold_text(table, s, chunk, reader); }));
          },
          [&](VecAggState::FirstLastInt& s) {
            if (const auto* form = input.get_if<AggInput::IntDelta>()) {
              if (rows > 0) require_covers(narrow_lane_count(form->delta->deltas) + 1, rows);
              fold_first_last_decoding(s, chunk, DeltaRandomReader{{}, form->delta});
            } else if (const auto* form = input.get_if<AggInput::IntRuns>()) {
              fold_first_last_decoding(s, chunk, RunsRandomReader{{}, form->values, form->ends});
            } else {
              taken(with_int_form(input, rows, [&](auto reader) { fold_keep(s, chunk, reader); }));
            }
          },
          [&](VecAggState::FirstLastFloat& s) {
            taken(with_float_form(input, rows, [&](auto reader) { fold_keep(s, chunk, reader); }));
          },
          [&](VecAggState::FirstLastBool& s) {
            taken(with_bool_form(input, rows, [&](auto reader) { fold_keep(s, chunk, reader); }));
          },
          [&](VecAggState::FirstLastStr& s) {
            taken(with_text_form(input, rows, [&](auto reader) { fold_text(table, s, chunk, reader); }));
          },
          [&](VecAggState::Values& s) {
            taken(with_number_form(input, rows, [&](auto reader) { fold_values(s, chunk, reader); }));
          },
      },
      state.data);
}

void update_pair(std::span<VecAggState> aggs, uint64_t agg, std::span<const uint32_t> ids, const AggInput& x,
                 const AggInput& y) {
  if (agg >= aggs.size()) stop_index_out_of_bounds(agg, aggs.size());
  auto* state = std::get_if<VecAggState::Corr>(&aggs[agg].data);
  if (state == nullptr) stop_unreachable(PAIR_STATE);
  const uint64_t rows = ids.size();
  const ChunkRows chunk{ids.data(), rows, state_groups(aggs[agg]), nullptr};
  const auto is_constant = [](const AggInput& input) {
    return input.form() == AggForm::IntConst || input.form() == AggForm::FloatConst;
  };
  if (is_constant(x) || is_constant(y)) {
    for (uint64_t row = 0; row < rows; ++row) {
      const std::optional<double> a = agg_input_lane_f64(x, row);
      const std::optional<double> b = agg_input_lane_f64(y, row);
      if (a && b) add_pair(*state, chunk.group(row), *a, *b);
    }
    return;
  }
  const uint8_t* x_valid = validity_data(x.validity, rows);
  const uint8_t* y_valid = validity_data(y.validity, rows);
  with_pair_form(x, rows, [&](auto x_reader) {
    with_pair_form(y, rows, [&](auto y_reader) {
      for (uint64_t row = 0; row < rows; ++row) {
        if (x_valid != nullptr && x_valid[row] == 0) continue;
        if (y_valid != nullptr && y_valid[row] == 0) continue;
        const auto a = static_cast<double>(x_reader(row));
        const auto b = static_cast<double>(y_reader(row));
        add_pair(*state, chunk.group(row), a, b);
      }
    });
  });
}

const uint8_t* lane_validity(const Vector& input, uint64_t rows, BlockVector<uint8_t>& scratch) {
  const uint64_t lanes = lane_count(input);
  if (lanes < rows) stop_index_out_of_bounds(rows - 1, lanes);
  if (all_null(input)) {
    scratch.assign(rows, 0);
    return scratch.data();
  }
  if (input.form() == LaneForm::DictStr || input.form() == LaneForm::Views) {
    scratch.resize(rows);
    for (uint64_t row = 0; row < rows; ++row) scratch[row] = lane_is_null(input, row) ? 0 : 1;
    return scratch.data();
  }
  if (!input.validity) return nullptr;
  return input.validity->data();
}

bool all_null(const Vector& input) {
  const auto* constant = input.get_if<ConstLanes>();
  return constant != nullptr && constant->value.is_none();
}

void merge_moments(VecAggState::Moments& state, uint64_t group, uint64_t count, double mean, double m2) {
  if (count == 0) return;
  const uint64_t held = state.counts[group];
  if (held == 0) {
    state.counts[group] = count;
    state.means[group] = mean;
    state.m2[group] = m2;
    return;
  }
  const double n = static_cast<double>(held + count);
  const double delta = mean - state.means[group];
  state.means[group] += delta * static_cast<double>(count) / n;
  state.m2[group] += m2 + delta * delta * static_cast<double>(held) * static_cast<double>(count) / n;
  state.counts[group] = held + count;
}

VecAggState vec_agg_state_new(AggKernel kernel) {
  const bool flag = kernel.flag != 0;
  switch (static_cast<VecAggKind>(kernel.kind)) {
    case VecAggKind::Count: return {VecAggState::Count{}};
    case VecAggKind::SumInt: return {VecAggState::SumInt{}};
    case VecAggKind::SumFloat: return {VecAggState::SumFloat{}};
    case VecAggKind::Mean: return {VecAggState::Mean{}};
    case VecAggKind::Std: return {VecAggState::Std{}};
    case VecAggKind::Var: return {VecAggState::Var{}};
    case VecAggKind::Corr: return {VecAggState::Corr{}};
    case VecAggKind::MinMaxInt: return {VecAggState::MinMaxInt{{}, flag}};
    case VecAggKind::MinMaxFloat: return {VecAggState::MinMaxFloat{{}, flag}};
    case VecAggKind::MinMaxStr: return {VecAggState::MinMaxStr{{}, flag}};
    case VecAggKind::FirstLastInt: return {VecAggState::FirstLastInt{{}, flag}};
    case VecAggKind::FirstLastFloat: return {VecAggState::FirstLastFloat{{}, flag}};
    case VecAggKind::FirstLastBool: return {VecAggState::FirstLastBool{{}, flag}};
    case VecAggKind::FirstLastStr: return {VecAggState::FirstLastStr{{}, flag}};
    case VecAggKind::Median: return {VecAggState::Values{}};
    case VecAggKind::Quantile: {
      VecAggState::Values values;
      values.is_median = false;
      values.q = kernel.q;
      return {std::move(values)};
    }
  }
  stop_unreachable("aggregate kernel codes run from 0 to 15");
}

StrView KeptStrings::keep(std::string_view text) {
  if (text.size() <= STR_VIEW_INLINE_MAX) return make_str_view(text);
  if (text.size() > capacity_ - used_) {
    const uint64_t size = std::max<uint64_t>(KEPT_BLOCK_BYTES, text.size());
    blocks_.push_back(std::unique_ptr<char[]>(new char[size]));
    used_ = 0;
    capacity_ = size;
  }
  char* at = blocks_.back().get() + used_;
  std::memcpy(at, text.data(), text.size());
  used_ += text.size();
  used_total_ += text.size();
  return make_str_view(std::string_view(at, text.size()));
}

bool KeptStrings::holds(const StrView& view) const noexcept {
  if (view.is_inline() || blocks_.empty()) return false;
  const auto* at = reinterpret_cast<const char*>(view.position());
  const char* last = blocks_.back().get();
  return at >= last && at < last + used_;
}

void vec_agg_merge(VecAggState& target, std::span<const uint32_t> to, const VecAggState& source,
                   std::span<const uint32_t> from) {
  if (target.data.index() != source.data.index()) stop_unreachable(SHARED_LAYOUT);
  const uint64_t count = std::min(to.size(), from.size());
  std::visit(
      [&](auto& d) {
        using State = std::decay_t<decltype(d)>;
        const State& s = std::get<State>(source.data);
        for (uint64_t i = 0; i < count; ++i) {
          const uint32_t g = to[i], h = from[i];
          if constexpr (std::is_same_v<State, VecAggState::Count>) {
            d.counts[g] += s.counts.at(h);
          } else if constexpr (std::is_same_v<State, VecAggState::SumInt>) {
            d.sums[g] = static_cast<int64_t>(static_cast<uint64_t>(d.sums[g]) + static_cast<uint64_t>(s.sums.at(h)));
          } else if constexpr (std::is_same_v<State, VecAggState::SumFloat>) {
            d.sums[g] += s.sums.at(h);
          } else if constexpr (std::is_same_v<State, VecAggState::Mean>) {
            d.sums[g] += s.sums.at(h);
            d.counts[g] += s.counts[h];
          } else if constexpr (std::is_base_of_v<VecAggState::Moments, State>) {
            // Two partial moments combined pairwise.
            merge_moments(d, g, s.counts.at(h), s.means[h], s.m2[h]);
          } else if constexpr (std::is_same_v<State, VecAggState::Corr>) {
            d.n[g] += s.n.at(h);
            d.sum_x[g] += s.sum_x[h];
            d.sum_y[g] += s.sum_y[h];
            d.sum_xy[g] += s.sum_xy[h];
            d.sum_xx[g] += s.sum_xx[h];
            d.sum_yy[g] += s.sum_yy[h];
          } else if constexpr (std::is_same_v<State, VecAggState::Values>) {
            vec_values_merge(d, g, s, h);
          } else {
            if (!s.seen.at(h)) continue;
            using Value = std::decay_t<decltype(s.values[h])>;
            bool take;
            if constexpr (std::is_same_v<Value, StrView>) {
              take = replaces(d, g, s.values[h], text_less);
            } else {
              take = replaces(d, g, s.values[h], std::less<Value>());
            }
            if (take) {
              d.values[g] = s.values[h];
              d.seen[g] = 1;
            }
          }
        }
      },
      target.data);
}

// --- Finish --------------------------------------------------------------------------------------

namespace {

CellRef empty_column(Kind kind) { return CellRef::adopt(alloc_cell(kind, Encoding::Plain, 0)); }

CellRef int_column(Kind kind, const int64_t* values, uint64_t n, std::optional<std::span<const uint8_t>> valid) {
  IntBuilder builder = new_int_builder(kind, n);
  extend_int_builder(builder, values, n, valid);
  return build_int_vector(std::move(builder));
}

CellRef float_column(const double* values, uint64_t n, std::optional<std::span<const uint8_t>> valid) {
  FloatBuilder builder = new_float_builder(n);
  extend_float_builder(builder, values, n, valid);
  return build_float_vector(std::move(builder));
}

template <class T, class Allocator>
std::span<const T> all(const std::vector<T, Allocator>& values) {
  return {values.data(), values.size()};
}

CellRef key_column(const VecKeyStore& store, Kind kind, uint64_t groups) {
  return std::visit(
      Overloaded{
          [&](const VecKeyStore::Words& words) -> CellRef {
            const std::span<const uint8_t> valid = all(words.valid);
            if (kind == Kind::Float) {
              BlockVector<double> values(groups);
              std::memcpy(values.data(), words.values.data(), groups * sizeof(double));
              return float_column(values.data(), groups, valid);
            }
            if (kind == Kind::Bool) {
              BoolBuilder builder = new_bool_builder(groups);
              for (uint64_t g = 0; g < groups; ++g) {
                if (valid[g] != 0) {
                  push_bool(builder, words.values[g] != 0 ? 1 : 0);
                } else {
                  push_bool_null(builder);
                }
              }
              return build_bool_vector(std::move(builder));
            }
            return int_column(kind, reinterpret_cast<const int64_t*>(words.values.data()), groups, valid);
          },
          [&](const VecKeyStore::Strings& strings) {
            return build_str_column_from_views(all(strings.views), all(strings.valid));
          },
          [&](const VecKeyStore::Codes& codes) {
            return build_global_dict_column(all(codes.codes), all(codes.valid), codes.dict.get());
          },
          [&](const VecKeyStore::Sym8& symbols) { return build_sym8_vector(all(symbols.symbols), all(symbols.valid)); },
      },
      store.data);
}

template <class Value>
CellRef computed_floats(uint64_t groups, Value value) {
  BlockVector<double> values(groups, 0.0);
  BlockVector<uint8_t> valid(groups, 0);
  for (uint64_t g = 0; g < groups; ++g) {
    if (std::optional<double> result = value(g)) {
      values[g] = *result;
      valid[g] = 1;
    }
  }
  return float_column(values.data(), groups, all(valid));
}

}  // namespace

CellRef vec_agg_column(const VecAggState& state, Kind kind, uint64_t start, uint64_t end) {
  const uint64_t groups = end - start;
  // The rows' stretch of a per-group array.
  const auto part = [start, groups](const auto& values) { return std::span(values.data() + start, groups); };
  return std::visit(
      Overloaded{
          [&](const VecAggState::Count& s) {
            return int_column(kind, reinterpret_cast<const int64_t*>(s.counts.data() + start), groups, std::nullopt);
          },
          [&](const VecAggState::SumInt& s) { return int_column(kind, s.sums.data() + start, groups, std::nullopt); },
          [&](const VecAggState::SumFloat& s) { return float_column(s.sums.data() + start, groups, std::nullopt); },
          [&](const VecAggState::Mean& s) {
            return computed_floats(groups, [&s, start](uint64_t row) -> std::optional<double> {
              const uint64_t g = start + row;
              if (s.counts[g] == 0) return std::nullopt;
              return s.sums[g] / static_cast<double>(s.counts[g]);
            });
          },
          [&](const VecAggState::Std& s) {
            return computed_floats(groups, [&s, start](uint64_t row) -> std::optional<double> {
              const uint64_t g = start + row;
              if (s.counts[g] <= 1) return std::nullopt;
              return std::sqrt(variance_from_squares(s.m2[g], s.counts[g]));
            });
          },
          [&](const VecAggState::Var& s) {
            return computed_floats(groups, [&s, start](uint64_t row) -> std::optional<double> {
              const uint64_t g = start + row;
              if (s.counts[g] <= 1) return std::nullopt;
              return variance_from_squares(s.m2[g], s.counts[g]);
            });
          },
          [&](const VecAggState::Corr& s) {
            return computed_floats(groups, [&s, start](uint64_t row) -> std::optional<double> {
              const uint64_t g = start + row;
              if (s.n[g] == 0) return std::nullopt;
              const double n = static_cast<double>(s.n[g]);
              const double cov = s.sum_xy[g] - s.sum_x[g] * s.sum_y[g] / n;
              const double var_y = s.sum_yy[g] - s.sum_y[g] * s.sum_y[g] / n;
              const double var_x = s.sum_xx[g] - s.sum_x[g] * s.sum_x[g] / n;
              return cov / std::sqrt(var_y * var_x);
            });
          },
          [&](const VecAggState::MinMaxInt& s) { return int_column(kind, s.values.data() + start, groups, part(s.seen)); },
          [&](const VecAggState::FirstLastInt& s) { return int_column(kind, s.values.data() + start, groups, part(s.seen)); },
          [&](const VecAggState::MinMaxFloat& s) { return float_column(s.values.data() + start, groups, part(s.seen)); },
          [&](const VecAggState::FirstLastFloat& s) { return float_column(s.values.data() + start, groups, part(s.seen)); },
          [&](const VecAggState::MinMaxStr& s) { return build_str_column_from_views(part(s.values), part(s.seen)); },
          [&](const VecAggState::FirstLastStr& s) { return build_str_column_from_views(part(s.values), part(s.seen)); },
          [&](const VecAggState::Values& s) {
            BlockVector<double> values(groups);
            BlockVector<uint8_t> valid(groups);
            vec_values_results(s, start, end, values.data(), valid.data());
            return float_column(values.data(), groups, std::span<const uint8_t>(valid.data(), groups));
          },
          [&](const VecAggState::FirstLastBool& s) {
            BoolBuilder builder = new_bool_builder(groups);
            for (uint64_t g = start; g < end; ++g) {
              if (s.seen[g] != 0) {
                push_bool(builder, s.values[g]);
              } else {
                push_bool_null(builder);
              }
            }
            return build_bool_vector(std::move(builder));
          },
      },
      state.data);
}

CellRef build_str_column_from_views(std::span<const StrView> views, std::span<const uint8_t> valid) {
  const uint64_t lanes = std::min(views.size(), valid.size());
  BlockList list;
  list.kind = Kind::Str;
  BlockVector<std::string_view> texts;
  BlockVector<uint8_t> mask(MASK_BYTES);
  for (uint64_t start = 0; start < lanes; start += BLOCK_LANES) {
    const uint64_t n = std::min<uint64_t>(lanes - start, BLOCK_LANES);
    texts.assign(n, std::string_view());
    std::fill(mask.begin(), mask.end(), uint8_t{0});
    bool nulls = false;
    for (uint64_t lane = 0; lane < n; ++lane) {
      if (valid[start + lane] == 0) {
        nulls = true;
        continue;
      }
      texts[lane] = kept_text(views[start + lane]);
      mask[lane / 8] |= static_cast<uint8_t>(1u << (lane % 8));
    }
    encode_str_lanes(list, {texts.data(), n}, nulls ? BlockMask(std::span<const uint8_t>(mask)) : BlockMask());
  }
  return finish_block_list(list);
}

std::vector<CellRef> vectable_finish(const VecTable& table, std::span<const Kind> key_kinds,
                                     std::span<const Kind> agg_kinds) {
  const uint64_t groups = table.group_count();
  std::vector<CellRef> columns;
  const size_t keys = std::min(key_kinds.size(), table.keys.size());
  const size_t aggs = std::min(agg_kinds.size(), table.aggs.size());
  columns.reserve(keys + aggs);
  for (size_t key = 0; key < keys; ++key) {
    columns.push_back(groups == 0 ? empty_column(key_kinds[key]) : key_column(table.keys[key], key_kinds[key], groups));
  }
  for (size_t agg = 0; agg < aggs; ++agg) {
    columns.push_back(groups == 0 ? empty_column(agg_kinds[agg]) : vec_agg_column(table.aggs[agg], agg_kinds[agg], 0, groups));
  }
  return columns;
}

// --- Merge ---------------------------------------------------------------------------------------

BlockVector<BlockVector<uint32_t>> vectable_partition_groups(const VecTable& table, uint64_t partitions) {
  BlockVector<BlockVector<uint32_t>> lists(partitions);
  const uint64_t groups = table.group_count();
  for (uint64_t g = 0; g < groups; ++g) {
    lists[vec_partition_of(vectable_group_hash(table, g), partitions)].push_back(static_cast<uint32_t>(g));
  }
  return lists;
}

namespace {

// One key column of one worker's listed groups, gathered flat for the probe.
struct GatheredKey {
  BlockVector<uint64_t> words;
  BlockVector<StrView> views;
  BlockVector<uint32_t> codes;
  BlockVector<uint8_t> valid;
  DictViewsHandle entries;  // the dictionary's views when another table keys the column otherwise
};

// Whether every table that has groups keys column `column` by codes of one dictionary.
bool codes_shared(const VecMergeJob& job, size_t column) {
  const Cell* dictionary = nullptr;
  for (const VecTable* table : job.tables) {
    if (table->group_count() == 0 || column >= table->keys.size()) continue;
    const auto* codes = std::get_if<VecKeyStore::Codes>(&table->keys[column].data);
    if (codes == nullptr) return false;
    if (dictionary != nullptr && dictionary != codes->dict.get()) return false;
    dictionary = codes->dict.get();
  }
  return true;
}

// Whether the partitions of a merge probe their groups by code: every key column is keyed by codes
// of one dictionary in every table (`shared`), so that each partition's fresh table takes the code
// mode on its first groups, and the partitions' code maps, an entry for every combined code in
// each, come to a few words per group merged at most.
bool partitions_probe_codes(const VecMergeJob& job, std::span<const uint8_t> shared) {
  if (shared.empty() || std::find(shared.begin(), shared.end(), uint8_t{0}) != shared.end()) return false;
  uint64_t groups = 0;
  const VecTable* first = nullptr;
  for (const VecTable* table : job.tables) {
    groups += table->group_count();
    if (first == nullptr && table->group_count() != 0) first = table;
  }
  if (first == nullptr) return false;
  uint64_t space = 1;
  for (const VecKeyStore& store : first->keys) {
    const auto* codes = std::get_if<VecKeyStore::Codes>(&store.data);
    if (codes == nullptr || __builtin_mul_overflow(space, codes->dict->lanes + 1, &space) || space > VEC_CODE_SPACE_LIMIT) {
      return false;
    }
  }
  return job.partitions * space <= 8 * groups;
}

KeyInput gather_key(const VecKeyStore& store, std::span<const uint32_t> list, bool shared, GatheredKey& out) {
  const uint64_t n = list.size();
  out.valid.resize(n);
  const KeyValidity validity(std::span<const uint8_t>(out.valid.data(), n));
  // The listed entries of one store array, with their validity bytes.
  const auto gather = [&](const auto& values, const GrowingVector<uint8_t>& valid, auto& into) {
    into.resize(n);
    for (uint64_t i = 0; i < n; ++i) {
      into[i] = values.at(list[i]);
      out.valid[i] = valid[list[i]];
    }
    return std::span(into.data(), n);
  };
  return std::visit(
      Overloaded{
          [&](const VecKeyStore::Words& words) {
            return KeyInput{KeyInput::WordLanes{validity, gather(words.values, words.valid, out.words)}};
          },
          [&](const VecKeyStore::Strings& strings) {
            return KeyInput{KeyInput::StrLanes{validity, gather(strings.views, strings.valid, out.views)}};
          },
          [&](const VecKeyStore::Codes& codes) {
            KeyInput::StrDict dict{validity, std::nullopt, std::nullopt, gather(codes.codes, codes.valid, out.codes),
                                   {}, codes.dict.get()};
            if (!shared) {
              out.entries = get_cached_str_views(codes.dict.get());
              dict.entry_views = std::span<const StrView>(out.entries->views.data(), out.entries->views.size());
            }
            return KeyInput{dict};
          },
          [&](const VecKeyStore::Sym8& symbols) {
            return KeyInput{KeyInput::Sym8Lanes{validity, gather(symbols.symbols, symbols.valid, out.words)}};
          },
      },
      store.data);
}

// The scratch lists of merging one table's groups into another, kept across calls for their capacity.
struct VecMergeScratch {
  BlockVector<GatheredKey> gathered;
  BlockVector<KeyInput> keys;
  BlockVector<uint64_t> hashes;
  BlockVector<uint32_t> ids;
};

// Groups `listed` of `source` found or created in `target` by their stored keys and hashes, their
// states merged in list order. `shared` says per key column whether codes are probed without views.
void merge_listed_groups(VecTable& target, const VecTable& source, std::span<const uint32_t> listed,
                         std::span<const uint8_t> shared, VecMergeScratch& scratch, bool coded = false) {
  const size_t key_count = std::min(shared.size(), source.keys.size());
  if (scratch.gathered.size() < key_count) scratch.gathered.resize(key_count);
  scratch.keys.clear();
  for (size_t column = 0; column < key_count; ++column) {
    scratch.keys.push_back(gather_key(source.keys[column], listed, shared[column] != 0, scratch.gathered[column]));
  }
  scratch.hashes.resize(listed.size());
  for (uint64_t i = 0; i < listed.size(); ++i) scratch.hashes[i] = vectable_group_hash(source, listed[i]);
  const std::span<const KeyInput> keys(scratch.keys.data(), scratch.keys.size());
  // A `coded` merge into a target keyed by the same codes, or into an empty one, which takes the
  // code mode here, finds the groups by code, a new one keeping its stored hash.
  if (coded && (target.codes || target.group_count() == 0) && vectable_adopt_key_dicts(target, keys)) {
    probe_codes(target, keys, listed.size(), scratch.ids, scratch.hashes.data());
  } else {
    vectable_probe_chunk(target, keys, {scratch.hashes.data(), scratch.hashes.size()}, scratch.ids);
  }
  scratch.keys.clear();
  const size_t aggs = std::min(target.aggs.size(), source.aggs.size());
  for (size_t agg = 0; agg < aggs; ++agg) {
    vec_agg_merge(target.aggs[agg], {scratch.ids.data(), scratch.ids.size()}, source.aggs[agg], listed);
  }
}

// Every group of `source` merged into `target` in group order, a block of groups at a time.
void merge_whole_table(VecTable& target, const VecTable& source, bool coded) {
  VecMergeScratch scratch;
  const BlockVector<uint8_t> shared(source.keys.size(), coded ? 1 : 0);
  BlockVector<uint32_t> listed;
  const uint64_t groups = source.group_count();
  for (uint64_t start = 0; start < groups; start += BLOCK_LANES) {
    const uint64_t end = std::min(groups, start + BLOCK_LANES);
    listed.resize(end - start);
    for (uint64_t g = start; g < end; ++g) listed[g - start] = static_cast<uint32_t>(g);
    merge_listed_groups(target, source, {listed.data(), listed.size()}, {shared.data(), shared.size()}, scratch, coded);
  }
}

}  // namespace

void vectable_merge_table(VecTable& target, const VecTable& source) { merge_whole_table(target, source, false); }

namespace {

// Whether `table` is keyed by codes of `first`'s dictionaries, its code map and its stored keys
// both reading them (`first` engaged in code mode).
bool keyed_by_codes_of(const VecTable& first, const VecTable& table) {
  if (!table.codes) return false;
  const BlockVector<CellRef>& dicts = first.codes->dicts;
  if (table.codes->dicts.size() != dicts.size() || table.keys.size() != dicts.size()) return false;
  for (size_t column = 0; column < dicts.size(); ++column) {
    const auto* codes = std::get_if<VecKeyStore::Codes>(&table.keys[column].data);
    if (table.codes->dicts[column].get() != dicts[column].get() || codes == nullptr ||
        codes->dict.get() != dicts[column].get()) {
      return false;
    }
  }
  return true;
}

// The first table with groups when every table with groups is keyed by its codes, else none.
const VecTable* first_of_shared_codes(std::span<const VecTable* const> tables) {
  const VecTable* first = nullptr;
  for (const VecTable* table : tables) {
    if (table->group_count() == 0) continue;
    if (first == nullptr) {
      if (!table->codes) return nullptr;
      first = table;
    }
    if (!keyed_by_codes_of(*first, *table)) return nullptr;
  }
  return first;
}

}  // namespace

VecSerialMerge vectable_serial_merge(std::span<const VecTable* const> tables) {
  bool any = false;
  bool hashed = true;
  for (const VecTable* table : tables) {
    if (table->group_count() == 0) continue;
    if (table->dense || std::any_of(table->aggs.begin(), table->aggs.end(), [](const VecAggState& agg) {
          return std::holds_alternative<VecAggState::Values>(agg.data);
        })) {
      return VecSerialMerge::None;
    }
    any = true;
    hashed = hashed && !table->codes;
  }
  if (!any) return VecSerialMerge::None;
  if (first_of_shared_codes(tables) != nullptr) return VecSerialMerge::ByCodes;
  return hashed ? VecSerialMerge::ByHashes : VecSerialMerge::None;
}

void vectable_merge_by_codes(VecTable& target, const VecTable& source) { merge_whole_table(target, source, true); }

BlockVector<VecMergedPartition> vectable_merge_task(VecMergeJob& job) {
  BlockVector<VecMergedPartition> merged;
  const size_t key_count = job.store_kinds.size();
  BlockVector<uint8_t> shared(key_count);
  for (size_t column = 0; column < key_count; ++column) shared[column] = codes_shared(job, column) ? 1 : 0;
  const bool coded = partitions_probe_codes(job, shared);
  VecMergeScratch scratch;
  const size_t table_count = std::min(job.tables.size(), job.lists.size());
  while (std::optional<uint64_t> claimed = claim_item(job.next, job.partitions)) {
    const uint64_t p = *claimed;
    uint64_t total = 0;
    for (size_t w = 0; w < job.lists.size(); ++w) total += job.lists[w].at(p).size();
    if (total == 0) continue;
    VecTable partition = vectable_new({job.store_kinds.data(), key_count}, VEC_TABLE_SLOTS, job.kernels);
    // A partition probed by code finds its groups in its code map and reads no index.
    if (coded) {
      reserve_group_arrays(partition, total);
    } else {
      vectable_reserve(partition, total);
    }
    for (size_t w = 0; w < table_count; ++w) {
      const BlockVector<uint32_t>& list = job.lists[w].at(p);
      if (list.empty()) continue;
      merge_listed_groups(partition, *job.tables[w], {list.data(), list.size()}, {shared.data(), shared.size()},
                          scratch, coded);
    }
    merged.push_back({p, vectable_finish(partition, job.key_kinds, job.agg_kinds)});
    for (GatheredKey& key : scratch.gathered) key.entries = DictViewsHandle();
  }
  release_thread_cells();
  return merged;
}

void vectable_key_words(const KeyInput& key, uint64_t rows, BlockVector<uint64_t>& words, BlockVector<uint8_t>& valid) {
  if (!key.is_word_form()) stop_unreachable(DENSE_NEEDS_NUMERIC_KEY);
  words.resize(rows);
  valid.resize(rows);
  for (uint64_t row = 0; row < rows; ++row) {
    const WordKey word = read_word(key, row);
    words[row] = word.word;
    valid[row] = word.valid;
  }
}

}  // namespace tarvik
