#include "column_values.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <span>

#include "blocks.h"
#include "mask.h"
#include "runtime.h"
#include "scratch.h"
#include "strleaf.h"

namespace tarvik::py {
namespace {

// The validity argument of a builder's extend: absent when every row is present, which lets the
// builder skip the mask.
std::optional<std::span<const uint8_t>> validity_of(const BlockVector<uint8_t>& validity) {
  for (const uint8_t valid : validity) {
    if (valid == 0) return std::span<const uint8_t>(validity);
  }
  return std::nullopt;
}

template <class Builder, class Rows>
SeriesValue build_series(std::string_view name, Builder builder, const Rows& rows) {
  append_rows(builder, rows);
  return SeriesValue{std::string(name), std::move(builder).build()};
}

template <class Builder, class Lane>
void append_lane_rows(Builder& builder, const OptionalValues<Lane>& rows) {
  builder.extend(rows.values.data(), rows.size(), validity_of(rows.validity));
}

// Checks that the column is of the reader's kind: another valid kind is "type mismatch", a byte
// that names no kind is a broken invariant.
Result<void> check_column_kind(const Cell* column, Kind expected) {
  if (kind_from_byte(static_cast<uint8_t>(column->kind)) != expected) return EngineError::type();
  return {};
}

// Decodes the column block by block through `visit` (a leaf visitor of the lane type) and hands
// each block to on_block(first row, lanes, mask): the block's lanes, and its validity bits (least
// significant first) or null when the block has no null.
template <class Lane, class Visit, class OnBlock>
void walk_lane_blocks(const Cell* column, Visit visit, OnBlock on_block) {
  BlockPieces pieces;
  split_vector_blocks(column, pieces);
  BlockVector<Lane> lanes;
  BlockVector<uint8_t> mask;
  uint64_t row = 0;
  for (const Block& block : pieces) {
    const bool has_nulls = visit(leaf_of(block), block.lanes, lanes, mask);
    TARVIK_ASSERT(lanes.size() >= block.lanes);
    on_block(row, std::span<Lane>(lanes.data(), block.lanes), has_nulls ? mask.data() : nullptr);
    row += block.lanes;
  }
}

// Reads every block of the column through `visit` and appends its lanes with their validity, in
// row order; "memory budget exhausted" before anything is allocated when the rows would not fit.
template <class Lane, class Visit>
Result<OptionalValues<Lane>> read_column(const Cell* column, Kind expected, Visit visit) {
  Result<void> kind = check_column_kind(column, expected);
  if (!kind) return std::move(kind).error();
  if (!fits_memory_budget(column->lanes, sizeof(Lane) + 1)) return EngineError::memory();
  OptionalValues<Lane> rows;
  rows.reserve(column->lanes);
  walk_lane_blocks<Lane>(column, visit, [&](uint64_t, std::span<Lane> lanes, const uint8_t* mask) {
    for (uint64_t lane = 0; lane < lanes.size(); ++lane) {
      if (mask == nullptr || ((mask[lane / 8] >> (lane % 8)) & 1) != 0) {
        rows.push(std::move(lanes[lane]));
      } else {
        rows.push_null();
      }
    }
  });
  return rows;
}

Result<OptionalInts> int_like_values(const Cell* column, Kind kind) {
  return read_column<int64_t>(column, kind, leaf_into_int);
}

}  // namespace

void append_rows(IntBuilder& builder, const OptionalInts& rows) { append_lane_rows(builder, rows); }
void append_rows(FloatBuilder& builder, const OptionalFloats& rows) { append_lane_rows(builder, rows); }
void append_rows(BoolBuilder& builder, const OptionalBools& rows) { append_lane_rows(builder, rows); }

void append_rows(StrBuilder& builder, const OptionalTexts& rows) {
  for (size_t row = 0; row < rows.size(); ++row) {
    if (rows.validity[row] != 0) {
      builder.push(rows.values[row]);
    } else {
      builder.push_null();
    }
  }
}

SeriesValue build_int_series(std::string_view name, const OptionalInts& rows) {
  return build_series(name, new_int_builder(Kind::Int), rows);
}
SeriesValue build_date_series(std::string_view name, const OptionalInts& rows) {
  return build_series(name, new_int_builder(Kind::Date), rows);
}
SeriesValue build_timestamp_series(std::string_view name, const OptionalInts& rows) {
  return build_series(name, new_int_builder(Kind::Timestamp), rows);
}
SeriesValue build_time_series(std::string_view name, const OptionalInts& rows) {
  return build_series(name, new_int_builder(Kind::Time), rows);
}
SeriesValue build_float_series(std::string_view name, const OptionalFloats& rows) {
  return build_series(name, new_float_builder(), rows);
}
SeriesValue build_bool_series(std::string_view name, const OptionalBools& rows) {
  return build_series(name, new_bool_builder(), rows);
}
SeriesValue build_string_series(std::string_view name, const OptionalTexts& rows) {
  return build_series(name, new_str_builder(), rows);
}

Result<OptionalBools> bool_column_values(const Cell* column) {
  return read_column<uint8_t>(column, Kind::Bool, leaf_into_bool);
}
Result<OptionalInts> int_column_values(const Cell* column) { return int_like_values(column, Kind::Int); }
Result<OptionalInts> date_column_values(const Cell* column) { return int_like_values(column, Kind::Date); }
Result<OptionalInts> timestamp_column_values(const Cell* column) {
  return int_like_values(column, Kind::Timestamp);
}
Result<OptionalInts> time_column_values(const Cell* column) { return int_like_values(column, Kind::Time); }
Result<OptionalFloats> float_column_values(const Cell* column) {
  return read_column<double>(column, Kind::Float, leaf_into_float);
}

Result<OptionalStrings> str_column_values(const Cell* column) {
  return read_column<BlockString>(column, Kind::Str, leaf_into_str);
}

void visit_int_blocks(const Cell* column, LaneBlockVisitor<int64_t>& visitor) {
  walk_lane_blocks<int64_t>(column, leaf_into_int, [&](uint64_t row, std::span<int64_t> lanes, const uint8_t* mask) {
    visitor.block(row, lanes, mask);
  });
}

void visit_float_blocks(const Cell* column, LaneBlockVisitor<double>& visitor) {
  walk_lane_blocks<double>(column, leaf_into_float, [&](uint64_t row, std::span<double> lanes, const uint8_t* mask) {
    visitor.block(row, lanes, mask);
  });
}

void visit_bool_blocks(const Cell* column, LaneBlockVisitor<uint8_t>& visitor) {
  walk_lane_blocks<uint8_t>(column, leaf_into_bool, [&](uint64_t row, std::span<uint8_t> lanes, const uint8_t* mask) {
    visitor.block(row, lanes, mask);
  });
}

void visit_bool_bit_blocks(const Cell* column, BoolBitBlockVisitor& visitor) {
  BlockVector<uint8_t> lanes;
  BlockVector<uint8_t> mask;
  uint8_t packed[MASK_BYTES];
  // A stored block's bits are read whole: the payloads of the next blocks are fetched meanwhile.
  constexpr size_t PAYLOAD_AHEAD = 4;
  const auto prefetch_payload = [](const Cell* cell) {
    const uint64_t bytes = std::min<uint64_t>(cell->payload_len, BOOL_BITS_BYTES);
    for (uint64_t line = 0; line < bytes; line += 64) __builtin_prefetch(cell->payload + line);
  };
  uint64_t row = 0;
  const auto visit = [&](const Block& block) {
    const Cell* cell = block.tag == BlockTag::Cell ? block.cell() : nullptr;
    if (cell != nullptr && encoding_from_byte(static_cast<uint8_t>(cell->encoding)) == Encoding::BoolBits &&
        block.lanes <= BLOCK_LANES && cell->payload_len >= (block.lanes + 7) / 8) {
      visitor.block(row, block.lanes, cell->payload, cell_mask(cell));
    } else {
      // Every other form is decoded one byte per lane and packed again.
      const bool has_nulls = leaf_into_bool(leaf_of(block), block.lanes, lanes, mask);
      TARVIK_ASSERT(lanes.size() >= block.lanes && block.lanes <= BLOCK_LANES);
      std::memset(packed, 0, sizeof(packed));
      for (uint64_t lane = 0; lane < block.lanes; ++lane) {
        packed[lane / 8] |= static_cast<uint8_t>((lanes[lane] != 0) << (lane % 8));
      }
      visitor.block(row, block.lanes, packed, has_nulls ? mask.data() : nullptr);
    }
    row += block.lanes;
  };
  if (encoding_from_byte(static_cast<uint8_t>(column->encoding)) == Encoding::Directory) {
    // The children are read where they stand, without listing them first: each child's header is
    // fetched a few children ahead, its bits a few after that. No child may pass the column's rows.
    constexpr size_t HEADER_AHEAD = 8;
    const std::span<Cell* const> children = directory_children(column);
    for (size_t index = 0; index < children.size(); ++index) {
      if (index + HEADER_AHEAD < children.size()) __builtin_prefetch(children[index + HEADER_AHEAD]);
      if (index + PAYLOAD_AHEAD < children.size()) prefetch_payload(children[index + PAYLOAD_AHEAD]);
      const Cell* child = children[index];
      TARVIK_ASSERT(child->lanes >= 1 && child->lanes <= BLOCK_LANES && child->lanes <= column->lanes - row);
      Block block = whole_column_block(child);
      block.row_offset = row;
      visit(block);
    }
    if (row != column->lanes) stop_assert_eq(row, column->lanes);
    return;
  }
  BlockPieces pieces;
  split_vector_blocks(column, pieces);
  for (size_t index = 0; index < pieces.size(); ++index) {
    if (index + PAYLOAD_AHEAD < pieces.size() && pieces[index + PAYLOAD_AHEAD].tag == BlockTag::Cell) {
      prefetch_payload(pieces[index + PAYLOAD_AHEAD].cell());
    }
    visit(pieces[index]);
  }
}

namespace {

// The lanes of one block, handed on with the block's first row added.
struct BlockRows {
  StrRowVisitor& visitor;
  uint64_t base;
  void value(uint64_t lane, std::string_view bytes) { visitor.value(base + lane, bytes); }
  void null(uint64_t lane) { visitor.null(base + lane); }
};

}  // namespace

void visit_str_rows(const Cell* column, StrRowVisitor& visitor) {
  BlockPieces pieces;
  split_vector_blocks(column, pieces);
  BlockVector<uint8_t> scratch;
  BlockRows rows{visitor, 0};
  for (const Block& block : pieces) {
    leaf_str_visit(leaf_of(block), block.lanes, scratch, rows);
    rows.base += block.lanes;
  }
}

}  // namespace tarvik::py
