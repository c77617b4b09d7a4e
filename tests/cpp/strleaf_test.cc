/*
 * Runs the same string leaves through six reading paths and compares what each returns with a
 * hand-made model of the lanes. Small adapters turn every decoder's output into TextLanes, and a
 * table of those adapters lets one loop run them over fixtures covering encodings, null masks,
 * code widths, constants and the null leaf. The same table is then run over cells damaged on
 * purpose, where a bounds report is expected in place of lanes. Separate tests fix the stop
 * messages, the reuse of output arrays, the mapping of strings into a new column, and the arenas
 * that views keep alive. Fixture cells own the memory that leaves point into, so a cell has to
 * stay alive while its leaf is read.
 */
#include "strleaf.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "block_mask.h"
#include "builder.h"
#include "encode.h"
#include "encode_str.h"
#include "mask.h"
#include "stop_message.h"
#include "str_lanes.h"

namespace tarvik {
namespace {

using testing::mask_of;
using testing::build_column;
using testing::Lane;
using testing::TextLanes;
using testing::of_views;
using testing::views_of;

// The lanes a model column should read as: the string, or none where `valid` is false.
TextLanes model(const std::vector<std::string>& strings, const std::vector<bool>& valid = {}) {
  // An empty `valid` means no nulls; otherwise it is indexed by lane and must be at least as long
  // as `strings`. The text under a null lane is dropped, so the model says nothing about the bytes
  // stored there.
  TextLanes out;
  for (size_t lane = 0; lane < strings.size(); ++lane) {
    if (!valid.empty() && !valid[lane]) {
      out.push_back(std::nullopt);
    } else {
      out.push_back(strings[lane]);
    }
  }
  return out;
}

// Gives the has_nulls flag a decoder should return. It looks at the final lanes, so a null that
// comes from a dictionary entry counts just like one from the cell's mask.
bool any_null(const TextLanes& lanes) {
  for (const Lane& lane : lanes) {
    if (!lane) return true;
  }
  return false;
}

// --- The decoders, each read back into lanes ------------------------------------------------------

TextLanes via_leaf_into_str(const Leaf& leaf, uint64_t lanes) {
  OwnedStrings values;
  BlockVector<uint8_t> mask;
  const bool has_nulls = leaf_into_str(leaf, lanes, values, mask);
  EXPECT_EQ(mask.size(), MASK_BYTES);
  TextLanes out;
  // The loop runs over the values produced, not over `lanes`, so a decoder that yields a different
  // number of lanes shows up as a length difference in the caller's comparison.
  for (size_t lane = 0; lane < values.size(); ++lane) {
    const bool valid = is_valid(mask, lane);
    // This catches only one direction: a null lane while the flag says there are none. A flag that
    // is true without a null lane passes here and is caught by the exact comparison in
    // AgreeOnEveryEncoding.
    EXPECT_TRUE(valid || has_nulls) << "a null lane behind has_nulls = false, lane " << lane;
    out.push_back(valid ? Lane(std::string(values[lane])) : std::nullopt);
  }
  return out;
}

// Records the events of a visit and checks that they come once per lane, in lane order.
struct LaneRecorder {
  TextLanes lanes;
  void value(uint64_t lane, std::string_view bytes) {
    // The next lane number must equal the count recorded so far. A skipped, repeated or reordered
    // lane fails here even if the final text happens to match.
    EXPECT_EQ(lane, lanes.size());
    lanes.push_back(std::string(bytes));
  }
  void null(uint64_t lane) {
    EXPECT_EQ(lane, lanes.size());
    lanes.push_back(std::nullopt);
  }
};

TextLanes via_visit(const Leaf& leaf, uint64_t lanes) {
  LaneRecorder recorder;
  BlockVector<uint8_t> scratch;
  leaf_str_visit(leaf, lanes, scratch, recorder);
  return recorder.lanes;
}

// This path takes the stored cell itself, so the lane count comes from the cell and the second
// parameter is there only to fit the Decoder signature. A leaf without a cell of its own must not
// be sent through it.
TextLanes via_fill_views(const Leaf& leaf, uint64_t) {
  StrViews views;
  leaf_str_visit_fill_views(views, leaf.cell());
  return of_views(views);
}
TextLanes via_decode_views(const Leaf& leaf, uint64_t lanes) { return of_views(decode_leaf_str_views(leaf, lanes)); }
TextLanes via_into_views(const Leaf& leaf, uint64_t lanes) {
  StrViews views;
  BlockVector<uint8_t> scratch;
  leaf_str_visit_into_views(views, leaf, lanes, scratch);
  // The views start empty, so one call has to leave exactly one keeper behind.
  EXPECT_EQ(views.keep.size(), 1u);
  return of_views(views);
}
TextLanes via_column(const Leaf& leaf, uint64_t) { return of_views(build_str_views_parallel(leaf.cell())); }

// One reading path, called through a plain function pointer. `name` appears in failure messages
// only.
struct Decoder {
  const char* name;
  TextLanes (*run)(const Leaf&, uint64_t);
  bool cells_only;  // reads a stored cell, not a leaf
};
// The agreement test and the damaged-cell test both loop over this table, so a decoder added here
// is covered by both without further changes.
const Decoder DECODERS[] = {
    {"leaf_into_str", via_leaf_into_str, false},
    {"leaf_str_visit", via_visit, false},
    {"leaf_str_visit_into_views", via_into_views, false},
    {"decode_leaf_str_views", via_decode_views, false},
    {"leaf_str_visit_fill_views", via_fill_views, true},
    {"build_str_views_parallel", via_column, true},
};

// --- Fixtures -------------------------------------------------------------------------------------

// A GlobalDict cell of the codes over `dictionary`, its code-width byte overwritten when asked.
CellRef global_dict_cell(const CellRef& dictionary, const std::vector<uint32_t>& codes, BlockMask mask,
                         std::optional<uint8_t> width_byte = std::nullopt) {
  // The encoder is given the number of dictionary entries, not the dictionary, so the child has to
  // be attached afterwards. A cell left without that step is what StopTexts uses as the unloaded
  // case.
  CellRef cell = encode_str_global_dict(codes, mask, dictionary->lanes);
  // Only the stored byte changes; the code bytes stay as the encoder wrote them. The new value
  // must therefore be read at the same width as the payload, as a stored 3 is for four-byte codes.
  if (width_byte) cell->inline_words[1] = *width_byte;
  // The copy is an extra reference, and detaching it hands that reference to the cell. The caller
  // keeps its own, which lets one dictionary serve both the plain and the masked fixture.
  set_inline_child(cell.get(), CellRef(dictionary).detach());
  return cell;
}

TextLanes global_dict_model(const TextLanes& dictionary, const std::vector<uint32_t>& codes,
                        const std::vector<bool>& valid = {}) {
  TextLanes out;
  for (size_t lane = 0; lane < codes.size(); ++lane) {
    // The mask is looked at first and the code under a null lane is not used. A valid lane can
    // still be null when its code names a null dictionary entry.
    out.push_back(!valid.empty() && !valid[lane] ? std::nullopt : dictionary[codes[lane]]);
  }
  return out;
}

std::vector<bool> every_third_null(size_t n) {
  std::vector<bool> valid(n);
  // Lanes 1, 4, 7 and so on are null. With 8 lanes the result is 1 0 1 1 0 1 1 0, so lane 0 is
  // valid and nulls fall at differing bit positions within the mask bytes.
  for (size_t lane = 0; lane < n; ++lane) valid[lane] = lane % 3 != 1;
  return valid;
}

// `leaf` refers to the cell without owning it, so `cell` is kept beside it for as long as the case
// is in use. `lanes` is what the decoder is asked for, and for constants it differs from the
// cell's own count.
struct LeafCase {
  std::string name;
  CellRef cell;  // the cell the leaf refers to (none for a null leaf)
  Leaf leaf;
  uint64_t lanes;
  TextLanes expected;
};

LeafCase cell_case(std::string name, CellRef cell, TextLanes expected) {
  // The leaf and the lane count are taken before the cell is moved into the result, because `cell`
  // is empty afterwards. The move passes on the handle and leaves the cell where it is, so the
  // leaf's pointer still holds.
  const Leaf leaf = Leaf::of_cell(cell.get());
  const uint64_t lanes = cell->lanes;
  return {std::move(name), std::move(cell), leaf, lanes, std::move(expected)};
}

std::vector<LeafCase> str_cases() {
  std::vector<LeafCase> cases;
  const std::vector<std::string> mixed = {"", "a", "ab", "abcdefgh", "twelve_bytes", "thirteen_byte",
                                          "a string of some thirty bytes!", "zz"};
  const std::vector<bool> mixed_valid = every_third_null(mixed.size());
  const BlockVector<uint8_t> no_bytes;

  // Constant.
  {
    const std::vector<std::string> same(5, "thirteen_byte");
    cases.push_back(cell_case("Constant", encode_str_constant(views_of(same), std::nullopt), model(same)));
    const std::vector<std::string> masked(6, "abc");
    const std::vector<bool> valid = {1, 0, 1, 1, 0, 1};
    cases.push_back(cell_case("Constant masked", encode_str_constant(views_of(masked), mask_of(valid)),
                              model(masked, valid)));
  }
  // Sym8: the empty string is word 0, an 8-byte string fills the word.
  {
    const std::vector<std::string> words = {"", "a", "ab", "abcdefgh", "zz", "q"};
    cases.push_back(
        cell_case("Sym8", encode_str_sym8_from_views(views_of(words), std::nullopt), model(words)));
    const std::vector<bool> valid = every_third_null(words.size());
    cases.push_back(cell_case("Sym8 masked", encode_str_sym8_from_views(views_of(words), mask_of(valid)),
                              model(words, valid)));
  }
  // Sym8For at width 0 and above.
  {
    const std::vector<std::string> close = {"aa", "ab", "ac", "ba", "aa"};
    BlockVector<uint64_t> words;
    // The Sym8For encoder takes packed words, not text, so each fixture string has to fit in the 8
    // bytes of a word.
    for (const std::string& text : close) words.push_back(pack_short_str(text).value());
    CellRef packed = encode_str_sym8_for(words, std::nullopt);
    // Byte 8 of the payload is the bit width. The check makes sure that this fixture really takes
    // the packed path and not the width 0 one.
    EXPECT_GT(packed->payload[8], 0);
    cases.push_back(cell_case("Sym8For", std::move(packed), model(close)));
    const std::vector<bool> valid = every_third_null(close.size());
    cases.push_back(cell_case("Sym8For masked", encode_str_sym8_for(words, mask_of(valid)), model(close, valid)));

    // The only differing string, "other", sits under the null lane. The encoder is expected to
    // leave it out of the range it computes, so the valid lanes share one value and need 0 bits.
    const std::vector<std::string> flat = {"same", "same", "other", "same"};
    BlockVector<uint64_t> flat_words;
    for (const std::string& text : flat) flat_words.push_back(pack_short_str(text).value());
    const std::vector<bool> flat_valid = {1, 1, 0, 1};
    CellRef width0 = encode_str_sym8_for(flat_words, mask_of(flat_valid));
    EXPECT_EQ(width0->payload[8], 0);
    cases.push_back(cell_case("Sym8For width 0", std::move(width0), model(flat, flat_valid)));
  }
  // Views: 12 bytes inline, 13 from the long-string area.
  {
    cases.push_back(cell_case("Views", encode_str_views(views_of(mixed), std::nullopt), model(mixed)));
    cases.push_back(cell_case("Views masked", encode_str_views(views_of(mixed), mask_of(mixed_valid)),
                              model(mixed, mixed_valid)));
  }
  // Dict with one-byte codes (256 entries) and two-byte codes (257 entries).
  {
    std::vector<std::string> distinct;
    for (int entry = 0; entry < 256; ++entry) {
      char text[16];  // room for any int, so the format can never truncate
      std::snprintf(text, sizeof text, "v%03d", entry);
      distinct.push_back(text);
    }
    std::vector<std::string> lanes;
    BlockVector<uint8_t> codes;
    for (int lane = 0; lane < 600; ++lane) {
      // 7 and 256 have no common factor, so the first 256 lanes already name every entry once, out
      // of order; lane 37 gives 259 % 256 = 3. The expected text is looked up through the stored
      // code, which keeps the two in step.
      codes.push_back(static_cast<uint8_t>(lane * 7 % 256));
      lanes.push_back(distinct[codes.back()]);
    }
    CellRef narrow = encode_str_dict(views_of(distinct), codes, std::nullopt);
    EXPECT_EQ(inline_child(narrow.get())->lanes, 256u);
    cases.push_back(cell_case("Dict 256", std::move(narrow), model(lanes)));
    const std::vector<bool> valid = every_third_null(lanes.size());
    cases.push_back(cell_case("Dict 256 masked", encode_str_dict(views_of(distinct), codes, mask_of(valid)),
                              model(lanes, valid)));

    std::vector<std::string> wide_lanes;
    for (int lane = 0; lane < 2048; ++lane) {
      char text[32];
      // 257 distinct strings need codes 0 to 256, and 256 is the first that does not fit in one
      // byte. Lane 257 repeats the string of lane 0, so the encoder has to find the duplicates
      // itself.
      std::snprintf(text, sizeof text, "dictionary value %03d", lane % 257);
      wide_lanes.push_back(text);
    }
    CellRef wide = encode_str_dict_hashed(views_of(wide_lanes), std::nullopt);
    EXPECT_EQ(inline_child(wide.get())->lanes, 257u);
    cases.push_back(cell_case("Dict 257", std::move(wide), model(wide_lanes)));
    const std::vector<bool> wide_valid = every_third_null(wide_lanes.size());
    cases.push_back(cell_case("Dict 257 masked", encode_str_dict_hashed(views_of(wide_lanes), mask_of(wide_valid)),
                              model(wide_lanes, wide_valid)));
  }
  // A Dict whose dictionary holds a null entry (a stored cell may carry one): lanes that name it
  // are null on every path, as for a global dictionary.
  {
    const std::vector<std::string> entries = {"first", "", "a third entry, long enough"};
    CellRef child = encode_str_views(views_of(entries), mask_of({1, 0, 1}));
    const BlockVector<uint8_t> codes = {0, 1, 2, 1, 0};
    // The payload is just the five code bytes, one per lane, which suits a dictionary of 3
    // entries. The cell has no mask of its own, so the nulls at lanes 1 and 3 can only come from
    // entry 1 of the child.
    CellRef dict = CellRef::adopt(make_cell_from_payload(Kind::Str, Encoding::Dict, codes.size(), codes));
    set_inline_child(dict.get(), child.detach());
    cases.push_back(cell_case("Dict null entry", std::move(dict),
                              {"first", std::nullopt, "a third entry, long enough", std::nullopt, "first"}));
  }
  // GlobalDict at code widths 1, 2 and a stored 3 (read as 4), each dictionary with a null entry.
  {
    const TextLanes small = {"alpha", std::nullopt, "a string longer than twelve", "", "z"};
    const CellRef small_dict = build_column(small);
    const std::vector<uint32_t> codes = {0, 1, 2, 3, 4, 2, 1, 0};
    CellRef width1 = global_dict_cell(small_dict, codes, std::nullopt);
    EXPECT_EQ(width1->inline_words[1], 1u);
    cases.push_back(cell_case("GlobalDict w1", std::move(width1), global_dict_model(small, codes)));
    // Lanes 1, 4 and 7 are masked, while codes name the null entry at lanes 1 and 6. Lane 1 is
    // thus null both ways, lane 6 only through the dictionary, and lanes 4 and 7 only through the
    // mask.
    const std::vector<bool> valid = every_third_null(codes.size());
    cases.push_back(cell_case("GlobalDict w1 masked", global_dict_cell(small_dict, codes, mask_of(valid)),
                              global_dict_model(small, codes, valid)));

    // 300 entries are too many for one-byte codes and 70000 too many for two-byte codes, so the
    // two rounds reach the wider code widths.
    for (const uint64_t entries : {uint64_t{300}, uint64_t{70000}}) {
      TextLanes dictionary;
      for (uint64_t entry = 0; entry < entries; ++entry) {
        if (entry == 7) {
          dictionary.push_back(std::nullopt);
          continue;
        }
        char text[40];
        // Every third entry is longer than 12 bytes and the others are short, so the dictionary
        // mixes strings from the long-string area with inline ones.
        std::snprintf(text, sizeof text, entry % 3 == 0 ? "long dictionary entry %llu" : "e%llu",
                      static_cast<unsigned long long>(entry));
        dictionary.push_back(text);
      }
      const CellRef column = build_column(dictionary);
      std::vector<uint32_t> wide_codes;
      // The product stays within 32 bits, at most 999 * 7919 = 7911081, and the remainder keeps
      // every code below `entries`. Lane 1 becomes 119 for 300 entries and 7919 for 70000.
      for (uint32_t lane = 0; lane < 1000; ++lane) wide_codes.push_back(lane * 7919 % entries);
      // Lane 3 is set to the null entry and lane 4 to the last valid code. In the masked case lane
      // 3 stays valid in the mask, so its null still comes from the dictionary, while lane 4 is
      // masked out.
      wide_codes[3] = 7;
      wide_codes[4] = static_cast<uint32_t>(entries - 1);
      const std::vector<bool> wide_valid = every_third_null(wide_codes.size());
      const bool four_bytes = entries > 65536;
      const std::optional<uint8_t> width_byte = four_bytes ? std::optional<uint8_t>(3) : std::nullopt;
      const std::string name = four_bytes ? "GlobalDict w3" : "GlobalDict w2";
      cases.push_back(cell_case(name, global_dict_cell(column, wide_codes, std::nullopt, width_byte),
                                global_dict_model(dictionary, wide_codes)));
      cases.push_back(cell_case(name + " masked", global_dict_cell(column, wide_codes, mask_of(wide_valid), width_byte),
                                global_dict_model(dictionary, wide_codes, wide_valid)));
    }
  }
  // Text constants: a piece of a long Constant, and the one-row cells of broadcast columns, which
  // are read by their own encoding.
  {
    const std::vector<std::string> long_constant(5000, "thirteen_byte");
    CellRef constant = encode_str_constant(views_of(long_constant), std::nullopt);
    // A text constant takes its lane count from the caller: the cell holds 5000 rows, and 2048 are
    // asked for and expected.
    const Leaf leaf = Leaf::str_constant(constant.get());
    cases.push_back({"text constant", std::move(constant), leaf, 2048, TextLanes(2048, "thirteen_byte")});

    const std::vector<std::string> abc = {"abc"};
    CellRef sym8 = encode_str_sym8_from_views(views_of(abc), std::nullopt);
    const Leaf sym8_leaf = Leaf::str_constant(sym8.get());
    cases.push_back({"broadcast Sym8", std::move(sym8), sym8_leaf, 100, TextLanes(100, "abc")});

    const std::vector<std::string> long_text = {"twenty bytes of text"};
    CellRef views = encode_str_views(views_of(long_text), std::nullopt);
    const Leaf views_leaf = Leaf::str_constant(views.get());
    cases.push_back({"broadcast Views", std::move(views), views_leaf, 100, TextLanes(100, "twenty bytes of text")});

    // The single row is masked out, so the null has to be repeated over the 100 lanes just as a
    // value would be. TextLanes(100) is 100 empty optionals.
    CellRef null_one = encode_str_sym8_from_views(views_of(abc), mask_of({0}));
    const Leaf null_leaf = Leaf::str_constant(null_one.get());
    cases.push_back({"broadcast null", std::move(null_one), null_leaf, 100, TextLanes(100)});
  }
  cases.push_back({"null leaf", CellRef(), Leaf::null(), 7, TextLanes(7)});
  return cases;
}

// --- Every decoder reads every encoding alike ----------------------------------------------------

TEST(StrDecoders, AgreeOnEveryEncoding) {
  for (const LeafCase& c : str_cases()) {
    for (const Decoder& decoder : DECODERS) {
      // The cell-only paths would read the stored rows and ignore `c.lanes`, giving one lane for a
      // broadcast cell instead of 100, and the null leaf has no cell at all.
      if (decoder.cells_only && c.leaf.tag != LeafTag::Cell) continue;
      EXPECT_EQ(decoder.run(c.leaf, c.lanes), c.expected) << c.name << " through " << decoder.name;
    }
    OwnedStrings values;
    BlockVector<uint8_t> mask;
    // The flag must match exactly here. For "Dict null entry" it has to be true although the cell
    // carries no mask.
    EXPECT_EQ(leaf_into_str(c.leaf, c.lanes, values, mask), any_null(c.expected)) << c.name << ": has_nulls";
  }
}

TEST(StrDecoders, Sym8ForYieldsTheCellsOwnLanes) {
  const std::vector<std::string> texts = {"aa", "ab", "ac", "ad", "ae"};
  BlockVector<uint64_t> words;
  for (const std::string& text : texts) words.push_back(pack_short_str(text).value());
  const CellRef cell = encode_str_sym8_for(words, std::nullopt);
  const Leaf leaf = Leaf::of_cell(cell.get());
  // Three lanes are asked for and five are expected: for this encoding the count stored in the
  // cell wins over the argument.
  EXPECT_EQ(via_leaf_into_str(leaf, 3), model(texts));
  EXPECT_EQ(via_visit(leaf, 3), model(texts));
}

TEST(StrDecoders, ReuseTheirArrays) {
  // Both arrays start with stale content: 5000 old strings, and a mask of zeros that would read as
  // null. The decoder must shrink the first to 2 and set every mask byte to 0xFF, including the
  // bits beyond lane 1.
  OwnedStrings values(5000, BlockString("left over from an earlier block"));
  BlockVector<uint8_t> mask(512, 0);
  const std::vector<std::string> texts = {"x", "y"};
  const CellRef cell = encode_str_sym8_from_views(views_of(texts), std::nullopt);
  EXPECT_FALSE(leaf_into_str(Leaf::of_cell(cell.get()), 2, values, mask));
  EXPECT_EQ(values.size(), 2u);
  EXPECT_EQ(mask, BlockVector<uint8_t>(MASK_BYTES, 0xFF));
}

// --- Stops --------------------------------------------------------------------------------------

TEST(StrDecoders, StopTexts) {
  const CellRef plain = CellRef::adopt(make_cell_from_payload(Kind::Str, Encoding::Plain, 1, BlockVector<uint8_t>(8)));
  const CellRef rle = CellRef::adopt(make_cell_from_payload(Kind::Str, Encoding::Rle, 1, BlockVector<uint8_t>(24)));
  const CellRef bad_encoding = CellRef::adopt(alloc_cell(Kind::Str, Encoding::Plain, 1));
  // The cell is allocated with a proper encoding first, then the byte is overwritten through a
  // reference, since 13 is to stand for a value that the decoders do not accept as an encoding.
  reinterpret_cast<uint8_t&>(bad_encoding->encoding) = 13;
  const std::vector<uint32_t> codes = {0};
  // No dictionary is attached, so reading the single code has to stop with the unloaded message.
  const CellRef unloaded = encode_str_global_dict(codes, std::nullopt, 1);
  const std::vector<std::string> texts = {"ab", "cd"};
  CellRef too_wide = encode_str_sym8_for(BlockVector<uint64_t>{1, 2}, std::nullopt);
  // 65 is one above the largest width a 64-bit word can be packed with.
  too_wide->payload[8] = 65;

  // The `visit` text is expected from leaf_str_visit and from leaf_str_visit_into_views alike, so
  // messages of the latter carry the name leaf_str_visit.
  struct StopCase {
    Leaf leaf;
    std::string into_str;
    std::string visit;
  };
  const StopCase stops[] = {
      {Leaf::int_constant(1), "kind mismatch in leaf_into_str", "kind mismatch in leaf_str_visit"},
      {Leaf::sequence(1, 1), "kind mismatch in leaf_into_str", "kind mismatch in leaf_str_visit"},
      {Leaf::of_cell(plain.get()), "not implemented: leaf_into_str for Plain", "not implemented: leaf_str_visit for Plain"},
      {Leaf::of_cell(rle.get()), "not implemented: leaf_into_str for Rle", "not implemented: leaf_str_visit for Rle"},
      {Leaf::of_cell(bad_encoding.get()), "valid encoding", "valid encoding"},
      {Leaf::of_cell(unloaded.get()), GLOBAL_DICT_UNLOADED, GLOBAL_DICT_UNLOADED},
      {Leaf::of_cell(too_wide.get()), "internal error: entered unreachable code: widths are 1..=64",
       "internal error: entered unreachable code: widths are 1..=64"},
  };
  for (const StopCase& c : stops) {
    EXPECT_EQ(stop_message([&] { via_leaf_into_str(c.leaf, 1); }), c.into_str);
    EXPECT_EQ(stop_message([&] { via_visit(c.leaf, 1); }), c.visit);
    EXPECT_EQ(stop_message([&] { via_into_views(c.leaf, 1); }), c.visit);
  }
  // This path accepts cells only, so the int constant and the sequence have no counterpart here.
  EXPECT_EQ(stop_message([&] { via_fill_views(Leaf::of_cell(unloaded.get()), 1); }), GLOBAL_DICT_UNLOADED);
  EXPECT_EQ(stop_message([&] { via_fill_views(Leaf::of_cell(plain.get()), 1); }),
            "not implemented: leaf_str_visit for Plain");
  EXPECT_EQ(stop_message([&] { via_fill_views(Leaf::of_cell(bad_encoding.get()), 1); }), "valid encoding");
}

// Offsets, lengths and codes read from a cell never lead outside its payload: every decoder stops
// with a range or index report instead (the sanitizer run checks that nothing is read first).
TEST(StrDecoders, DamagedCellsStopInsteadOfReadingOutOfBounds) {
  const std::vector<std::string> texts = {"short", "a string in the long-string area"};
  std::vector<std::pair<std::string, CellRef>> damaged;

  CellRef area_past_payload = encode_str_views(views_of(texts), std::nullopt);
  // Raising inline word 0 by one is already enough to push the long-string area past the end of
  // the payload.
  area_past_payload->inline_words[0] += 1;
  damaged.emplace_back("Views area past the payload", std::move(area_past_payload));

  CellRef view_past_area = encode_str_views(views_of(texts), std::nullopt);
  const uint64_t far_offset = 1000;
  // Each view takes 16 bytes, so lane 1 starts at byte 16 and its offset lies 8 bytes further on.
  // Lane 1 is the long text; the same write to lane 0 would change an inline string instead of an
  // offset.
  std::memcpy(view_past_area->payload + 16 + 8, &far_offset, sizeof far_offset);
  damaged.emplace_back("long view past the area", std::move(view_past_area));

  const std::vector<std::string> distinct = {"p", "q", "r"};
  CellRef dict_code = encode_str_dict(views_of(distinct), BlockVector<uint8_t>{0, 2}, std::nullopt);
  // Three entries allow codes 0 to 2, so 3 in lane 1 is the first value out of range. Lane 0 stays
  // good, so the check has to look past the first code.
  dict_code->payload[1] = 3;
  damaged.emplace_back("Dict code past the dictionary", std::move(dict_code));

  // Codes written for a dictionary of 10 entries, a dictionary of 3 attached.
  CellRef global_code = encode_str_global_dict(std::vector<uint32_t>{0, 9}, std::nullopt, 10);
  set_inline_child(global_code.get(), build_column({"p", "q", "r"}).detach());
  damaged.emplace_back("GlobalDict code past the dictionary", std::move(global_code));
  CellRef constant_length = encode_str_constant(views_of({"abc", "abc"}), std::nullopt);
  // Inline word 0 holds the length of the constant, 3 for "abc", and 100 reaches far beyond the
  // stored bytes.
  constant_length->inline_words[0] = 100;
  damaged.emplace_back("Constant length past the payload", std::move(constant_length));

  // Four lanes of 8-byte words need 32 bytes, and the payload has 8.
  damaged.emplace_back("Sym8 words past the payload", CellRef::adopt(make_cell_from_payload(
                                                          Kind::Str, Encoding::Sym8, 4, BlockVector<uint8_t>(8))));

  for (const auto& [name, damaged_cell] : damaged) {
    // The lambda below captures this plain reference, as some compilers refuse to capture a
    // structured binding.
    const auto& cell = damaged_cell;
    for (const Decoder& decoder : DECODERS) {
      const std::string message = stop_message([&] { decoder.run(Leaf::of_cell(cell.get()), cell->lanes); });
      // Either wording is accepted because the paths differ in what they check first: a slice of
      // the payload or a single index.
      EXPECT_TRUE(message.starts_with("range end index") || message.starts_with("index out of bounds"))
          << name << " through " << decoder.name << ": " << message;
    }
  }
}

// --- Recoding -----------------------------------------------------------------------------------

// Reads a whole Str column back block by block.
TextLanes read_leaf_lanes(const Cell* column) {
  // Each block is decoded with its own lane count and the results are joined in block order, so a
  // recoded column can be compared as a whole however it was split.
  BlockPieces blocks;
  split_vector_blocks(column, blocks);
  TextLanes out;
  for (const Block& block : blocks) {
    const TextLanes lanes = via_leaf_into_str(leaf_of(block), block.lanes);
    out.insert(out.end(), lanes.begin(), lanes.end());
  }
  return out;
}

// A mapping rule that counts how often it is called. fn() passes on only the address of this
// object, so it must stay alive and in place while the returned StrMapFn is in use.
struct CountingMap {
  int calls = 0;
  std::function<std::string(std::string_view)> rule;

  StrMapFn fn() const {
    return {this, [](const void* data, std::string_view bytes) {
              // The callback receives its state as a const pointer, but the count has to change.
              // Casting const away is valid only while the CountingMap itself is not declared
              // const.
              auto* self = const_cast<CountingMap*>(static_cast<const CountingMap*>(data));
              ++self->calls;
              return BlockString(self->rule(bytes));
            }};
  }
};

TEST(StrRecode, MapsEveryValidLaneOnce) {
  CountingMap upper{0, [](std::string_view bytes) {
                      std::string out(bytes);
                      // toupper is defined only for unsigned char values and EOF, so a negative
                      // char must be converted first.
                      for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
                      return out;
                    }};
  const std::vector<std::string> texts(6, "thirteen_byte");
  // Lanes 2 and 5 are null, which leaves four valid lanes. The rule must not run for the null
  // ones, even though the constant has a string to offer.
  const std::vector<bool> valid = {1, 1, 0, 1, 1, 0};
  const CellRef constant = encode_str_constant(views_of(texts), mask_of(valid));
  const KernelResult<CellRef> result = leaf_str_visit_recode(upper.fn(), Leaf::of_cell(constant.get()), 6);
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(read_leaf_lanes(result->get()), model(std::vector<std::string>(6, "THIRTEEN_BYTE"), valid));
  EXPECT_EQ(upper.calls, 4);  // a repeated string is mapped on each of its lanes

  CountingMap empty{0, [](std::string_view) { return std::string(); }};
  const KernelResult<CellRef> emptied = leaf_str_visit_recode(empty.fn(), Leaf::of_cell(constant.get()), 6);
  // A valid lane mapped to the empty string stays valid; it must not turn into a null.
  EXPECT_EQ(read_leaf_lanes(emptied->get()), model(std::vector<std::string>(6, ""), valid));

  const KernelResult<CellRef> nulls = leaf_str_visit_recode(empty.fn(), Leaf::null(), 5);
  EXPECT_EQ(read_leaf_lanes(nulls->get()), TextLanes(5));
  // Zero lanes still give a real cell, with kind Str and no rows, not an empty handle.
  const KernelResult<CellRef> none = leaf_str_visit_recode(empty.fn(), Leaf::null(), 0);
  EXPECT_EQ(none.value()->lanes, 0u);
  EXPECT_EQ(none.value()->kind, Kind::Str);
}

// --- View arenas --------------------------------------------------------------------------------

TEST(StrIntoViews, OneArenaPerCall) {
  // Thirteen bytes are one more than a view can hold inline, so each view has to point at bytes
  // outside itself and its position tells the copies apart.
  const std::vector<std::string> texts(4, "thirteen_byte");
  const CellRef constant = encode_str_constant(views_of(texts), std::nullopt);
  StrViews views;
  BlockVector<uint8_t> scratch;
  leaf_str_visit_into_views(views, Leaf::str_constant(constant.get()), 4, scratch);
  // Each lane's bytes are copied into the arena: four views, four distinct addresses.
  std::set<uint64_t> addresses;
  for (const StrView& view : views.views) addresses.insert(view.position());
  EXPECT_EQ(addresses.size(), 4u);
  EXPECT_EQ(views.keep.size(), 1u);
  EXPECT_EQ(views.keep[0].tag(), StrKeep::Tag::Arena);

  // No lane still adds one (empty) arena; a second call appends after the first.
  leaf_str_visit_into_views(views, Leaf::null(), 0, scratch);
  leaf_str_visit_into_views(views, Leaf::null(), 2, scratch);
  EXPECT_EQ(views.keep.size(), 3u);
  // std::get throws if the keeper holds something other than an arena, so this line checks the
  // type as well as the emptiness. Index 1 belongs to the call with zero lanes.
  EXPECT_TRUE(std::get<SharedArena>(views.keep[1].holder)->empty());
  EXPECT_EQ(of_views(views), (TextLanes{"thirteen_byte", "thirteen_byte", "thirteen_byte", "thirteen_byte",
                                    std::nullopt, std::nullopt}));
}

}  // namespace
}  // namespace tarvik
