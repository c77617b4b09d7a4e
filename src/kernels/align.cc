/*
 * Cuts columns at given row boundaries and joins the resulting pieces into a column again.
 * cut_pieces does the cutting, choosing by encoding and kind the cheapest way to make a piece, and
 * assemble_pieces flattens the pieces into one Directory. Re-cutting a column chains the two;
 * aligning a pair compares the block lengths of both sides first and re-cuts one side when they
 * differ. Slicing a Directory shares the children inside the range and cuts just the ones at its
 * ends. Input lanes are read, not written: where a cell can serve as it stands, the result holds
 * another reference to it.
 */
#include "kernels/align.h"

#include <algorithm>
#include <bit>
#include <limits>
#include <string>
#include <string_view>

#include "block_list.h"
#include "builder.h"
#include "exec/map_stage.h"
#include "exec/prog.h"
#include "flatten.h"
#include "kernels/take.h"
#include "mask.h"
#include "pool.h"
#include "strleaf.h"

namespace tarvik {

namespace {

inline constexpr const char* TABLE_IN_DYADIC_KERNEL = "table columns never reach a dyadic kernel";

// Goes through kind_from_byte, so a byte that is no kind stops here instead of slipping past the
// switches on the kind.
Kind column_kind(const Cell* column) { return kind_from_byte(static_cast<uint8_t>(column->kind)); }

// --- Assembly of pieces ----------------------------------------------------------------------------

// Joins piece columns in order: no piece is an empty Plain cell of the kind, one piece is itself,
// several are a Directory over their leaves. A piece that is itself a Directory gives its children,
// and a longer Constant or Sequence piece its blocks, so that every child stays a leaf of at most
// BLOCK_LANES lanes.
CellRef assemble_pieces(Kind kind, BlockVector<CellRef>& pieces) {
  BlockList list;
  list.kind = kind;
  // A lone piece is returned as it stands, without a Directory around it and without being cut,
  // even above BLOCK_LANES lanes.
  if (pieces.size() == 1) {
    CellRef only = std::move(pieces.front());
    pieces.clear();
    return only;
  }
  for (CellRef& piece : pieces) {
    if (piece->encoding == Encoding::Directory) {
      // The children belong to the piece, which is released below, so the list takes its own
      // reference to each of them.
      for (Cell* child : directory_children(piece.get())) push_block_cell(list, CellRef::share(child));
    } else if (piece->lanes > BLOCK_LANES) {
      for (CellRef& block : column_block_cells(piece.get())) push_block_cell(list, std::move(block));
    } else {
      push_block_cell(list, std::move(piece));
    }
  }
  pieces.clear();
  return finish_block_list(list);
}

// --- Re-cutting ------------------------------------------------------------------------------------

// The literal that a null-free Constant cell repeats, of the cell's kind.
LitValue constant_literal(const Cell* cell, Kind kind) {
  // Applies to null-free cells: the literal has no room for a null mask. The first inline word
  // holds the value's bits: a Bool is read from the low byte alone, a Float is reinterpreted, not
  // converted. Strings are the exception and are copied out through constant_str_bytes.
  const uint64_t word = cell->inline_words[0];
  switch (kind) {
    case Kind::Bool: return LitValue::of_bool((word & 0xFF) != 0);
    case Kind::Float: return LitValue::of_float(std::bit_cast<double>(word));
    case Kind::Str: return LitValue::of_str(std::string(constant_str_bytes(cell)));
    case Kind::Date: return LitValue::of_date(static_cast<int64_t>(word));
    case Kind::Timestamp: return LitValue::of_timestamp(static_cast<int64_t>(word));
    case Kind::Time: return LitValue::of_time(static_cast<int64_t>(word));
    case Kind::Int: return LitValue::of_int(static_cast<int64_t>(word));
    case Kind::Table: break;
  }
  stop_unreachable(TABLE_IN_DYADIC_KERNEL);
}

// Rows [offset, offset + length) of a flat lane column, rebuilt by the builder.
template <class Builder, class Flat>
CellRef rebuild_lanes(Builder builder, const Flat& flat, uint64_t offset, uint64_t length) {
  // Validity is one byte per row, in step with the values. Neither span is checked here;
  // cut_pieces has already proved that its lengths add up to the column's lanes. The builder comes
  // in by value and is consumed, so each piece needs a new one.
  const std::span<const uint8_t> validity(flat.validity.data() + offset, length);
  builder.extend(flat.values.data() + offset, length, validity);
  return std::move(builder).build();
}

// The piece of `length` rows from `offset` of a decoded Str column: one block encoded directly when
// it fits one, else through the string builder.
CellRef rebuild_str_piece(const StrViews& views, uint64_t offset, uint64_t length, BlockVector<uint8_t>& mask) {
  // Longer than one block: the rows go one by one through the string builder.
  if (length > BLOCK_LANES) {
    StrBuilder builder = new_str_builder();
    for (uint64_t row = offset; row < offset + length; ++row) {
      const std::optional<std::string_view> text = get_str_view(views, row);
      text ? builder.push(*text) : builder.push_null();
    }
    return std::move(builder).build();
  }
  // The mask is scratch shared by all pieces of a column, and set_valid only turns lanes on.
  // Without this fill, a null here would look valid wherever an earlier piece had a valid lane.
  std::fill(mask.begin(), mask.end(), uint8_t{0});
  // Views into the decoded column, not copies, so `views` has to stay alive until the block is
  // encoded. Null lanes keep the default view and are told apart by the mask alone.
  BlockVector<std::string_view> lanes(length);
  bool any_null = false;
  for (uint64_t lane = 0; lane < length; ++lane) {
    const std::optional<std::string_view> text = get_str_view(views, offset + lane);
    if (text) {
      lanes[lane] = *text;
      set_valid(mask, lane);
    } else {
      any_null = true;
    }
  }
  // A block without nulls is encoded with an empty BlockMask, which spares it a mask of all valid
  // lanes.
  return encode_str_block(lanes, any_null ? BlockMask(std::span<const uint8_t>(mask)) : BlockMask());
}

// One column per entry of `lengths`, holding the column's rows from the sum of the earlier entries.
BlockVector<CellRef> cut_pieces(const Cell* column, std::span<const uint64_t> lengths) {
  const Kind kind = column_kind(column);
  const Encoding encoding = encoding_from_byte(static_cast<uint8_t>(column->encoding));
  uint64_t total = 0;
  for (const uint64_t length : lengths) {
    // The overflow test is needed besides the comparison below: for a column of 5 lanes, the
    // lengths 2^64 - 1 and 6 would wrap to 5 and pass, and the pieces would then read far out of
    // bounds.
    if (__builtin_add_overflow(total, length, &total)) stop_assert("lengths add up to the column's lanes");
  }
  if (total != column->lanes) stop_assert_eq(total, column->lanes);

  BlockVector<CellRef> pieces;
  pieces.reserve(lengths.size());
  // Calls `make` once per length, in order, with the running row offset. A length of 0 yields a
  // piece too, so piece i belongs to lengths[i]; slice_column picks its piece by that index.
  const auto for_each_piece = [&](auto&& make) {
    uint64_t offset = 0;
    for (const uint64_t length : lengths) {
      pieces.push_back(make(offset, length));
      offset += length;
    }
  };

  if (encoding == Encoding::Sequence) {
    // Starts wrap exactly as the sequence's own lanes do.
    const uint64_t start = column->inline_words[0];
    // Unsigned arithmetic, as signed overflow would be undefined. With start 10 and step 3, a
    // piece at offset 4 starts at 10 + 4 * 3 = 22.
    const uint64_t step = column->inline_words[1];
    for_each_piece([&](uint64_t offset, uint64_t length) {
      CellRef piece = make_sequence_cell(static_cast<int64_t>(start + offset * step), static_cast<int64_t>(step), length);
      // make_sequence_cell is given no kind, so the column's own is set afterwards; otherwise a
      // cut Date sequence would lose its kind. detach and adopt pass the one reference along
      // without adding another.
      return CellRef::adopt(set_cell_kind(piece.detach(), kind));
    });
    return pieces;
  }
  // A Constant with nulls does not qualify: one repeated literal cannot say which rows are null.
  // It falls through to the decoding below.
  if (encoding == Encoding::Constant && (column->attrs & HAS_NULLS) == 0) {
    const LitValue value = constant_literal(column, kind);
    for_each_piece([&](uint64_t, uint64_t length) { return make_constant_column(value, length); });
    return pieces;
  }

  switch (kind) {
    case Kind::Bool: {
      const FlatBools flat = flatten_vector_bools(column);
      // The column is flattened once and every piece copies its own rows from that. The same holds
      // for the other kinds.
      for_each_piece([&](uint64_t offset, uint64_t length) { return rebuild_lanes(new_bool_builder(), flat, offset, length); });
      return pieces;
    }
    case Kind::Float: {
      const FlatFloats flat = flatten_vector_floats(column);
      for_each_piece([&](uint64_t offset, uint64_t length) { return rebuild_lanes(new_float_builder(), flat, offset, length); });
      return pieces;
    }
    case Kind::Int:
    case Kind::Date:
    case Kind::Timestamp:
    case Kind::Time: {
      const FlatInts flat = flatten_vector_ints(column);
      // The builder gets the column's kind, so the temporal kinds share the Int path and still
      // come out as themselves.
      for_each_piece([&](uint64_t offset, uint64_t length) { return rebuild_lanes(new_int_builder(kind), flat, offset, length); });
      return pieces;
    }
    case Kind::Str: {
      // Tried before the views are built. The codes and the validity are cut at the same offsets,
      // and the pieces all refer to the one dictionary held by `global`.
      if (std::optional<GlobalDictCodes> global = extract_global_dict_codes(column)) {
        // Codes over the shared dictionary: no string is read.
        for_each_piece([&](uint64_t offset, uint64_t length) {
          return build_global_dict_column(std::span<const uint32_t>(global->codes).subspan(offset, length),
                                          std::span<const uint8_t>(global->validity).subspan(offset, length),
                                          global->dictionary.get());
        });
        return pieces;
      }
      const StrViews views = build_str_views_parallel(column);
      // One mask buffer serves all pieces; rebuild_str_piece clears it before use.
      BlockVector<uint8_t> mask(MASK_BYTES, 0);
      for_each_piece([&](uint64_t offset, uint64_t length) { return rebuild_str_piece(views, offset, length, mask); });
      return pieces;
    }
    case Kind::Table: break;
  }
  stop_unreachable(TABLE_IN_DYADIC_KERNEL);
}

}  // namespace

uint8_t recut_rank(Kind kind) {
  // align_pair compares these ranks, so a Bool or a number beside a Str is the one re-cut, and the
  // strings stay untouched. The switch has no default: a value outside the enumerators ends at the
  // stop below.
  switch (kind) {
    case Kind::Bool: return 0;
    case Kind::Int:
    case Kind::Float:
    case Kind::Date:
    case Kind::Timestamp:
    case Kind::Time: return 1;
    case Kind::Str: return 2;
    case Kind::Table: return 3;
  }
  stop("valid kind");
}

BlockVector<uint64_t> chunk_lengths(const Cell* column) {
  BlockVector<uint64_t> lengths;
  if (encoding_from_byte(static_cast<uint8_t>(column->encoding)) == Encoding::Directory) {
    // Children are listed at their actual sizes, which may be uneven, so equal lane counts do not
    // imply equal lists.
    for (const Cell* child : directory_children(column)) lengths.push_back(child->lanes);
    return lengths;
  }
  // A column of 2 * BLOCK_LANES + 5 lanes gives BLOCK_LANES, BLOCK_LANES, 5.
  for (uint64_t start = 0; start < column->lanes; start += BLOCK_LANES) {
    lengths.push_back(std::min(BLOCK_LANES, column->lanes - start));
  }
  return lengths;
}

bool directory_is_standard(const Cell* column) {
  if (column->encoding != Encoding::Directory) return false;
  const std::span<Cell* const> children = directory_children(column);
  // The child count must equal the lanes divided by BLOCK_LANES, rounded up. This also protects
  // the subtraction in the loop: with the count right, child * BLOCK_LANES stays below the lane
  // count and cannot make it wrap.
  if (children.size() != (column->lanes + BLOCK_LANES - 1) / BLOCK_LANES) return false;
  // The headers of a long column's blocks are rarely in cache: they are asked for well ahead, so
  // that their misses overlap instead of coming one after another.
  constexpr size_t AHEAD = 16;
  // The loop below asks for child + AHEAD, so the first AHEAD headers have to be requested here.
  for (size_t child = 0; child < std::min(AHEAD, children.size()); ++child) __builtin_prefetch(children[child]);
  for (size_t child = 0; child < children.size(); ++child) {
    if (child + AHEAD < children.size()) __builtin_prefetch(children[child + AHEAD]);
    if (children[child]->lanes != std::min<uint64_t>(BLOCK_LANES, column->lanes - child * BLOCK_LANES)) return false;
  }
  return true;
}

CellRef rechunk_column(const Cell* column, std::span<const uint64_t> lengths) {
  // cut_pieces stops on lengths that do not add up, so assembly starts from pieces that cover each
  // row once.
  BlockVector<CellRef> pieces = cut_pieces(column, lengths);
  return assemble_pieces(column_kind(column), pieces);
}

std::optional<std::pair<CellRef, CellRef>> align_pair(const Cell* left, const Cell* right) {
  if (left->lanes != right->lanes) return std::nullopt;
  // Two columns that are not Directories are both cut at BLOCK_LANES, so with equal lanes their
  // lists would match; this avoids building them.
  if (left->encoding != Encoding::Directory && right->encoding != Encoding::Directory) return std::nullopt;
  const BlockVector<uint64_t> left_lengths = chunk_lengths(left);
  const BlockVector<uint64_t> right_lengths = chunk_lengths(right);
  if (left_lengths == right_lengths) return std::nullopt;
  // Strictly greater, so a tie re-cuts the left side. A Str (2) beside an Int (1) keeps the Str
  // and re-cuts the Int; an Int beside a Float re-cuts the Int. The lengths taken from the other
  // side fit because both columns have the same number of lanes.
  if (recut_rank(column_kind(left)) > recut_rank(column_kind(right))) {
    return std::pair{CellRef::share(const_cast<Cell*>(left)), rechunk_column(right, left_lengths)};
  }
  return std::pair{rechunk_column(left, right_lengths), CellRef::share(const_cast<Cell*>(right))};
}

CellRef slice_column(const Cell* column, uint64_t offset, uint64_t length) {
  const Kind kind = column_kind(column);
  const uint64_t lanes = column->lanes;
  uint64_t end;
  // For 10 lanes, offset 8 and length 2^64 - 1, the sum overflows and `end` becomes the maximum;
  // clamped_end is then 10 and rows 8 and 9 remain. A wrapped sum would be 7 and give an empty
  // slice.
  if (__builtin_add_overflow(offset, length, &end)) end = std::numeric_limits<uint64_t>::max();
  const uint64_t clamped_end = std::min(end, lanes);
  // An offset past the end is pulled back to clamped_end, which makes the range empty instead of
  // making the later subtractions wrap.
  const uint64_t start = std::min(offset, clamped_end);
  // Tested before the empty range, so a column of 0 lanes sliced from row 0 is returned itself.
  if (start == 0 && end >= lanes) return CellRef::share(const_cast<Cell*>(column));
  if (start == clamped_end) return CellRef::adopt(alloc_cell(kind, Encoding::Plain, 0));

  BlockVector<CellRef> pieces;
  if (encoding_from_byte(static_cast<uint8_t>(column->encoding)) == Encoding::Directory) {
    uint64_t child_start = 0;
    for (Cell* child : directory_children(column)) {
      if (child_start >= clamped_end) break;
      const uint64_t child_end = child_start + child->lanes;
      // Children that end at or before `start` are skipped, but still advance child_start.
      if (child_end > start) {
        if (start <= child_start && child_end <= clamped_end) {
          pieces.push_back(CellRef::share(child));
        } else {
          const uint64_t from = std::max(start, child_start);
          // The range is made relative to the child. With children of 4, 4 and 4 lanes and rows
          // [2, 9), the first is sliced at (2, 2), the second is shared and the third is sliced at
          // (0, 1).
          pieces.push_back(slice_column(child, from - child_start, std::min(clamped_end, child_end) - from));
        }
      }
      child_start = child_end;
    }
    return assemble_pieces(kind, pieces);
  }

  // Cut at the range's two ends and keep the piece between them.
  BlockVector<uint64_t> lengths;
  // Zero lengths are left out, so that no empty piece is built. For 10 lanes, rows [3, 7) give 3,
  // 4, 3 and rows [0, 7) give 7, 3.
  for (const uint64_t piece : {start, clamped_end - start, lanes - clamped_end}) {
    if (piece != 0) lengths.push_back(piece);
  }
  BlockVector<CellRef> cut = cut_pieces(column, lengths);
  // The wanted piece comes second unless the range starts at row 0, when there is no piece before
  // it. It is never empty, since an empty range has returned above.
  pieces.push_back(std::move(cut[start == 0 ? 0 : 1]));
  return assemble_pieces(kind, pieces);
}

BlockVector<uint64_t> column_block_starts(const Cell* column) {
  BlockVector<uint64_t> starts;
  if (encoding_from_byte(static_cast<uint8_t>(column->encoding)) == Encoding::Directory) {
    const std::span<Cell* const> children = directory_children(column);
    // One entry more than there are children, so block i covers [starts[i], starts[i + 1]).
    // Children of 4, 4 and 2 lanes give 0, 4, 8, 10.
    starts.reserve(children.size() + 1);
    uint64_t offset = 0;
    for (const Cell* child : children) {
      starts.push_back(offset);
      offset += child->lanes;
    }
    starts.push_back(offset);
    return starts;
  }
  // A long column that is no Directory counts as one block here, whereas chunk_lengths divides it
  // at BLOCK_LANES; the two results are not interchangeable.
  starts.push_back(0);
  starts.push_back(column->lanes);
  return starts;
}

}  // namespace tarvik
