/*
 * Answers text comparisons and membership tests with one 0/1 byte per row, going through a
 * column's blocks in order and appending to a single output. A block takes the cheapest route its
 * encoding allows: stored words compared as integers, or a table with one byte per dictionary
 * entry looked up through the codes, with decoded text as the last resort. Comparisons first try
 * to settle a block from its constant text or its word range. Integer and float membership instead
 * flattens the whole column at once. An empty optional means that the column or literal does not
 * suit the route and is left to the caller.
 */
#include "pipeline/eval/text_predicates.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "bitpack_fused.h"
#include "decode.h"
#include "flatten.h"
#include "kernels/cmp.h"
#include "kernels/isin.h"
#include "mask.h"
#include "pipeline/dictops.h"
#include "strleaf.h"

namespace tarvik {
namespace {

// Two Sym8 words compared as unsigned numbers, the order of their texts.
bool compare_words(CmpOp op, uint64_t a, uint64_t b) {
  return with_cmp(op, [&](auto cmp) { return cmp(a, b); });
}

void append_zeros(RowBytes& out, uint64_t lanes) { out.insert(out.end(), lanes, uint8_t{0}); }

// Appends, for each lane of a stored cell, 0 when its mask clears it, else decide(lane).
template <class Decide>
void append_valid_lanes(RowBytes& out, const Cell* cell, uint64_t lanes, Decide&& decide) {
  // No mask means that no lane is null. A null lane never reaches `decide`, so even a test that
  // holds for every text, as Ne can, gives 0 there.
  const uint8_t* mask = cell_mask(cell);
  if (mask != nullptr) check_masked_lanes(lanes);
  for (uint64_t lane = 0; lane < lanes; ++lane) {
    out.push_back(mask != nullptr && !mask_bit(mask, lane) ? 0 : (decide(lane) ? 1 : 0));
  }
}

// The smallest and largest word of a Sym8, Sym8For or Dict cell without nulls, from its statistics
// (a Dict's from its child's, which must be null-free too so that no row names a null entry).
std::optional<std::pair<uint64_t, uint64_t>> block_word_range(const Cell* cell, Encoding encoding) {
  // A range verdict fills the whole block with one byte, which could not give null lanes their 0,
  // so a cell with nulls has no range here.
  if ((cell->attrs & HAS_NULLS) != 0) return std::nullopt;
  if (encoding == Encoding::Dict) {
    const Cell* child = inline_child(cell);
    if (child == nullptr || (child->attrs & HAS_NULLS) != 0) return std::nullopt;
  }
  return get_str_prefix_range(cell);
}

// The entry table of a dictionary mapped through one- or two-byte codes of a Dict cell: a lane
// is 0 when null, else its entry's byte. A code past the table stops.
void append_dict_lanes(RowBytes& out, const Cell* cell, uint64_t lanes, std::span<const uint8_t> table) {
  const size_t width = dict_code_width(cell);
  // The payload must hold all the codes before the first is read: 1000 lanes of two-byte codes
  // need 2000 bytes.
  const uint8_t* codes = payload_span_checked(cell, lanes * width);
  append_valid_lanes(out, cell, lanes, [&](uint64_t lane) {
    // Only valid lanes get here, so the code stored under a null lane is neither loaded nor
    // checked against the table.
    const uint32_t code = load_code(codes, width, lane);
    if (code >= table.size()) stop_index_out_of_bounds(code, table.size());
    return table[code] != 0;
  });
}

// The shared dictionary's cached entry table mapped through a GlobalDict cell's codes.
void append_global_dict_lanes(RowBytes& out, const Cell* cell, uint64_t lanes, std::span<const uint8_t> table) {
  const size_t width = global_dict_code_width(cell);
  const uint8_t* codes = payload_span_checked(cell, lanes * width);
  // The unnamed argument serves only to pick the code type. The codes are copied into a typed
  // vector because the payload is plain bytes with no promised alignment for Code, and the copy is
  // skipped for zero lanes, where the vector's data pointer may be null.
  const auto map = [&]<class Code>(Code) {
    BlockVector<Code> narrow(lanes);
    if (lanes > 0) std::memcpy(narrow.data(), codes, lanes * sizeof(Code));
    const std::span<const Code> span(narrow.data(), narrow.size());
    if constexpr (sizeof(Code) == 1) {
      map_u8_codes_to_cmp_bytes(out, span, 0, cell, table);
    } else if constexpr (sizeof(Code) == 2) {
      map_u16_codes_to_cmp_bytes(out, span, 0, cell, table);
    } else {
      map_u32_codes_to_cmp_bytes(out, span, 0, cell, table);
    }
  };
  if (width == 1) {
    map(uint8_t{});
  } else if (width == 2) {
    map(uint16_t{});
  } else {
    map(uint32_t{});
  }
}

// The general path: the block decoded into views and each valid lane tested on its bytes.
template <class Test>
void append_view_lanes(RowBytes& out, const Block& block, Test&& test) {
  const uint64_t lanes = block.lanes;
  const StrViews views = decode_leaf_str_views(leaf_of(block), lanes);
  // Surplus views are ignored, but too few would make the loop read past the end.
  if (views.rows() < lanes) stop_index_out_of_bounds(lanes, views.rows());
  for (uint64_t lane = 0; lane < lanes; ++lane) {
    const bool valid = views.validity[lane] == 1;
    // The validity test comes first so that text() is not dereferenced for a null lane.
    out.push_back(valid && test(*views.views[lane].text()) ? 1 : 0);
  }
}

// Whether a text literal decides the block from its constant text alone: a null block or an
// all-null constant gives zeros, one text for every lane gives that text's answer.
template <class Test>
bool append_constant_block(RowBytes& out, const Block& block, Test&& test) {
  if (block.tag == BlockTag::Null) {
    append_zeros(out, block.lanes);
    return true;
  }
  const StrLiteral constant = block_str_literal(block);
  if (constant.tag == StrLiteral::Tag::Null) {
    append_zeros(out, block.lanes);
    return true;
  }
  // False leaves `out` untouched, so the caller can still append the block by another route.
  if (!constant.is_text()) return false;
  out.insert(out.end(), block.lanes, test(constant.bytes) ? uint8_t{1} : uint8_t{0});
  return true;
}

}  // namespace

// --- Text literals ---------------------------------------------------------------------------------

void append_text_test_block(RowBytes& out, const Block& block, CmpOp op, std::string_view literal) {
  // The constant, view and flattened-dictionary routes share this one test on text. The constant
  // check runs first and also takes the null blocks; after the tag check below it, block.cell()
  // can be used.
  const auto test = [&](std::string_view text) { return compare_str_op(op, text, literal); };
  if (append_constant_block(out, block, test)) return;
  if (block.tag != BlockTag::Cell) return append_view_lanes(out, block, test);
  const Cell* cell = block.cell();
  const uint64_t lanes = block.lanes;
  const Encoding encoding = encoding_from_byte(static_cast<uint8_t>(cell->encoding));
  const std::optional<uint64_t> key = pack_short_str(literal);
  const bool words = encoding == Encoding::Sym8 || encoding == Encoding::Sym8For;

  if (key && (words || encoding == Encoding::Dict)) {
    if (const auto range = block_word_range(cell, encoding)) {
      // Nulls were ruled out by block_word_range, hence the `true`. With words from "b" to "d", Lt
      // "e" passes every lane and Gt "e" none, while Lt "c" stays undecided and goes on to the
      // lanes.
      const TestVerdict verdict = verdict_in_range(range->first, range->second, *key, op, true);
      if (verdict != TestVerdict::Undecided) {
        out.insert(out.end(), lanes, verdict == TestVerdict::AllPass ? uint8_t{1} : uint8_t{0});
        return;
      }
    }
  }
  if (words && !key) {
    // No word holds a text longer than 8 bytes or with a zero byte: only Eq and Ne are settled.
    if (op == CmpOp::Eq || op == CmpOp::Ne) {
      // The answer is the same for all valid lanes and no word is read, but the mask still has to
      // be walked so that Ne gives 0 on null lanes.
      append_valid_lanes(out, cell, lanes, [&](uint64_t) { return op == CmpOp::Ne; });
      return;
    }
    // Ordering against a long literal depends on the stored text: "abcdefgh" is below "abcdefghi",
    // "b" is above it.
    return append_view_lanes(out, block, test);
  }
  // A Sym8 or Sym8For cell without a key has already returned, so those two cases may dereference
  // `key`. The dictionary cases may still have none and work from `literal`.
  switch (encoding) {
    case Encoding::Sym8: {
      const uint8_t* stored = payload_span_checked(cell, lanes * sizeof(uint64_t));
      append_valid_lanes(out, cell, lanes, [&](uint64_t lane) {
        return compare_words(op, load_field<uint64_t>(stored + lane * sizeof(uint64_t)), *key);
      });
      return;
    }
    case Encoding::Sym8For: {
      if (cell->lanes != lanes) stop_assert_eq(cell->lanes, lanes);
      const Sym8ForFrame frame = read_sym8for_frame(cell);
      // With zero bits per offset each valid lane holds the base itself, so there is nothing to
      // unpack.
      if (frame.width == 0) {
        append_valid_lanes(out, cell, lanes, [&](uint64_t) { return compare_words(op, frame.base, *key); });
        return;
      }
      Sym8CompareState state{out, cell, op, *key, 0, frame.base};
      unpack_sym8for_compare(frame.packed, frame.width, lanes, state);
      return;
    }
    case Encoding::Dict: {
      const Cell* child = inline_child(cell);
      // Leaving the switch leads to the view route at the end of the function.
      if (child == nullptr) break;
      // The literal is tested once per entry instead of once per row: 1000 lanes over 5 entries
      // cost 5 tests and 1000 table lookups.
      std::optional<BlockVector<uint8_t>> table = compare_sym8_column_with_literal(child, op, literal);
      // A row naming a null entry can be valid in the Dict cell's own mask, so append_dict_lanes
      // would not catch it; the table itself must hold the 0.
      if (table && (child->attrs & HAS_NULLS) != 0) {
        // A null entry answers 0 whatever its stored word says.
        const uint8_t* entry_mask = cell_mask(child);
        for (uint64_t entry = 0; entry < table->size(); ++entry) {
          if (entry_mask != nullptr && !mask_bit(entry_mask, entry)) (*table)[entry] = 0;
        }
      }
      // No table came from the stored words, so the entries are flattened and tested as text. The
      // smaller of the two sizes keeps both arrays in bounds.
      if (!table) {
        const FlatStrs entries = flatten_vector_strs(child);
        table.emplace(std::min(entries.values.size(), entries.validity.size()), uint8_t{0});
        for (uint64_t entry = 0; entry < table->size(); ++entry) {
          (*table)[entry] = entries.validity[entry] != 0 && test(std::string_view(entries.values[entry])) ? 1 : 0;
        }
      }
      return append_dict_lanes(out, cell, lanes, *table);
    }
    case Encoding::GlobalDict: {
      Cell* dictionary = inline_child(cell);
      if (dictionary == nullptr) break;
      // The key covers operator and literal because a table built for one pair does not answer
      // another. `result` stays in scope while its bytes are mapped below.
      const DictOpResultRef result = fetch_dict_op_result(dictionary, dict_cmp_key(op, literal), [&] {
        return compute_dict_cmp_of_cell(dictionary, op, literal);
      });
      return append_global_dict_lanes(out, cell, lanes, dict_result_bytes(*result));
    }
    default: break;
  }
  append_view_lanes(out, block, test);
}

// Declines a literal that is not text or a column that is not Str. A code past Ge, such as
// NOT_A_COMPARISON, stops instead, so callers rule it out beforehand. The cell must not be null.
std::optional<RowBytes> eval_text_test(const Cell* cell, uint8_t code, const LitValue& literal, uint64_t n) {
  if (literal.tag != LitTag::Str || kind_from_byte(static_cast<uint8_t>(cell->kind)) != Kind::Str) return std::nullopt;
  if (code > static_cast<uint8_t>(CmpOp::Ge)) stop_unreachable("comparison operators are Eq to Ge");
  const CmpOp op = static_cast<CmpOp>(code);
  BlockPieces blocks;
  split_vector_blocks(cell, blocks);
  RowBytes out;
  out.reserve(n);
  for (const Block& block : blocks) append_text_test_block(out, block, op, literal.text);
  return out;
}

// --- Membership ------------------------------------------------------------------------------------

std::optional<TestVerdict> isin_range_verdict(const ValueSet& set, const std::optional<ValueRange>& range) {
  if (set.kind != SetKind::Text || !range || range->range_kind != ValueRange::RangeKind::StrPrefix) return std::nullopt;
  const std::vector<uint64_t>& keys = set.packed_words;
  // The binary search needs the keys in ascending order. With keys 10, 20 and 30, the range 12..18
  // finds 20, which is above 18, so no row passes; 12..25 also finds 20, which lies inside, so the
  // search goes on.
  const auto first = std::lower_bound(keys.begin(), keys.end(), range->min);
  if (first == keys.end() || *first > range->max) return TestVerdict::NonePass;
  // Passing every row takes a single value and no nulls, since a wider range may hold values
  // between the keys. NonePass needs no such check, because null rows fail as well.
  if (range->min != range->max || range->all_valid == 0) return TestVerdict::Undecided;
  return int_set_contains(set, range->min) ? TestVerdict::AllPass : TestVerdict::Undecided;
}

std::optional<RowBytes> eval_isin_words(const Cell* cell, const ValueSet& set, uint64_t n) {
  const Kind kind = kind_from_byte(static_cast<uint8_t>(cell->kind));
  const auto answer = [&](const auto& flat, auto&& contains) {
    const size_t rows = std::min(flat.values.size(), flat.validity.size());
    RowBytes out(rows, 0);
    // An empty set has no element type, so it is accepted below whatever its kind, and the zeros
    // are returned before any lookup.
    if (set.empty()) return out;
    for (size_t row = 0; row < rows; ++row) out[row] = flat.validity[row] == 1 && contains(flat.values[row]) ? 1 : 0;
    return out;
  };
  const bool int_like = kind == Kind::Int || kind == Kind::Date || kind == Kind::Timestamp || kind == Kind::Time;
  if (int_like && (set.kind == SetKind::Int || set.empty())) {
    return answer(flatten_vector_ints(cell), [&](int64_t value) { return set.integers.contains(value); });
  }
  if (kind == Kind::Float && (set.kind == SetKind::Float || set.empty())) {
    // Floats are looked up by bit pattern, not with ==: 0.0 and -0.0 have different patterns, and
    // a NaN can match one with the same bits.
    return answer(flatten_vector_floats(cell),
                  [&](double value) { return set.float_bits.contains(std::bit_cast<uint64_t>(value)); });
  }
  if (set.empty() && kind != Kind::Table) return RowBytes(n, 0);
  return std::nullopt;
}

namespace {

// The visit's target: a valid lane's text (or word) tested, a null lane left at 0.
struct IsInRowTarget {
  const ValueSet& set;
  uint8_t* out;

  void value(uint64_t lane, std::string_view bytes) { out[lane] = set.texts.contains(bytes) ? 1 : 0; }
  void word_value(uint64_t lane, uint64_t word) { out[lane] = int_set_contains(set, word) ? 1 : 0; }
  void null(uint64_t) {}
};

}  // namespace

// Expects a Text set, since some routes look in its texts and others in its packed words. Blocks
// that are not cells, and encodings without a case, go to the visit at the end.
void append_isin_text_block(RowBytes& out, const Block& block, const ValueSet& set) {
  const uint64_t lanes = block.lanes;
  if (block.tag == BlockTag::Cell) {
    const Cell* cell = block.cell();
    const Encoding encoding = encoding_from_byte(static_cast<uint8_t>(cell->encoding));
    switch (encoding) {
      case Encoding::Sym8: {
        const uint8_t* stored = payload_span_checked(cell, lanes * sizeof(uint64_t));
        append_valid_lanes(out, cell, lanes, [&](uint64_t lane) {
          // Looking only among the words loses nothing, as a set member too long for a word cannot
          // equal a stored one.
          return int_set_contains(set, load_field<uint64_t>(stored + lane * sizeof(uint64_t)));
        });
        return;
      }
      case Encoding::Sym8For:
        // The call below is given no lane count, so the block has to cover the whole cell.
        if (cell->lanes != lanes) stop_assert_eq(cell->lanes, lanes);
        return sym8for_is_in_bytes(cell, set, out);
      case Encoding::Dict: {
        const Cell* child = inline_child(cell);
        if (child == nullptr) break;
        const FlatStrs entries = flatten_vector_strs(child);
        BlockVector<uint8_t> table(std::min(entries.values.size(), entries.validity.size()), 0);
        for (uint64_t entry = 0; entry < table.size(); ++entry) {
          table[entry] = entries.validity[entry] != 0 && set.texts.contains(std::string_view(entries.values[entry]));
        }
        return append_dict_lanes(out, cell, lanes, table);
      }
      case Encoding::GlobalDict: {
        Cell* dictionary = inline_child(cell);
        if (dictionary == nullptr) break;
        // The result is stored under the set's own key, so sets with different texts must not
        // share one.
        const DictOpResultRef result =
            fetch_dict_op_result(dictionary, set.key, [&] { return compute_dict_is_in(dictionary, set.texts); });
        return append_global_dict_lanes(out, cell, lanes, dict_result_bytes(*result));
      }
      default: break;
    }
  }
  // The offset is taken before the append and the pointer after it, because growing `out` may move
  // its buffer. The visit writes through that pointer, so `out` must not grow until it ends.
  const size_t start = out.size();
  append_zeros(out, lanes);
  BlockVector<uint8_t> scratch;
  IsInRowTarget target{set, out.data() + start};
  leaf_str_visit(leaf_of(block), lanes, scratch, target);
}

// The empty set is answered before the kinds are compared, so it gives n zeros even for an Int
// column; only a Table column is still declined.
std::optional<RowBytes> eval_isin_text(const Cell* cell, const ValueSet& set, uint64_t n) {
  const Kind kind = kind_from_byte(static_cast<uint8_t>(cell->kind));
  if (set.empty() && kind != Kind::Table) return RowBytes(n, 0);
  if (kind != Kind::Str || set.kind != SetKind::Text) return std::nullopt;
  BlockPieces blocks;
  split_vector_blocks(cell, blocks);
  RowBytes out;
  out.reserve(n);
  for (const Block& block : blocks) append_isin_text_block(out, block, set);
  return out;
}

}  // namespace tarvik
