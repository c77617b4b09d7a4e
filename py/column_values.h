// Conversion between columns and lists of optional values of one kind, the engine side of Series:
// the series builders make a named column from values already converted from Python, and the
// column readers give a column's rows back, whatever its encoding. Series constructors and
// to_list use them, and so do the Arrow import and the pivot of tables. Nothing here touches a
// Python object.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "alloc.h"
#include "blockpool.h"
#include "builder.h"
#include "error.h"

namespace tarvik::py {

// One row per entry in row order: the row's value, and its validity byte (0 null, else present).
// A null row's value is zero (0, 0.0, false, the empty text).
template <class T>
struct OptionalValues {
  BlockVector<T> values;
  BlockVector<uint8_t> validity;

  size_t size() const noexcept { return values.size(); }
  void push(T value) {
    values.push_back(std::move(value));
    validity.push_back(1);
  }
  void push_null() {
    values.push_back(T{});
    validity.push_back(0);
  }
  void reserve(size_t rows) {
    values.reserve(rows);
    validity.reserve(rows);
  }
  void clear() noexcept {
    values.clear();
    validity.clear();
  }
};

using OptionalInts = OptionalValues<int64_t>;     // Int, Date, Timestamp and Time rows
using OptionalFloats = OptionalValues<double>;
using OptionalBools = OptionalValues<uint8_t>;    // 0 false, 1 true
using OptionalTexts = OptionalValues<std::string_view>;  // builder input: borrowed texts
using OptionalStrings = OptionalValues<BlockString>;     // reader output: owned texts

// A Series's engine value: its name and one shared reference to its column cell.
struct SeriesValue {
  std::string name;
  CellRef column;
};

// Appends a run of rows to the column builder of their kind; producers that hand their rows over in
// runs (the Series constructors) build through these, so that only one run is held at a time.
void append_rows(IntBuilder& builder, const OptionalInts& rows);
void append_rows(FloatBuilder& builder, const OptionalFloats& rows);
void append_rows(BoolBuilder& builder, const OptionalBools& rows);
void append_rows(StrBuilder& builder, const OptionalTexts& rows);

// The builders: a copy of the name and a new column of the kind, in blocks of at most BLOCK_LANES
// lanes with validity masks. The texts of build_string_series are copied.
SeriesValue build_int_series(std::string_view name, const OptionalInts& rows);
SeriesValue build_date_series(std::string_view name, const OptionalInts& rows);
SeriesValue build_timestamp_series(std::string_view name, const OptionalInts& rows);
SeriesValue build_time_series(std::string_view name, const OptionalInts& rows);
SeriesValue build_float_series(std::string_view name, const OptionalFloats& rows);
SeriesValue build_bool_series(std::string_view name, const OptionalBools& rows);
SeriesValue build_string_series(std::string_view name, const OptionalTexts& rows);

// The readers: every row of a column of exactly the reader's kind, in row order. A column of another
// valid kind is the error "type mismatch"; an invalid kind byte stops with "valid kind".
Result<OptionalBools> bool_column_values(const Cell* column);
Result<OptionalInts> int_column_values(const Cell* column);
Result<OptionalInts> date_column_values(const Cell* column);
Result<OptionalInts> timestamp_column_values(const Cell* column);
Result<OptionalInts> time_column_values(const Cell* column);
Result<OptionalFloats> float_column_values(const Cell* column);
Result<OptionalStrings> str_column_values(const Cell* column);

// Hands a column's rows to `visitor` block by block in row order, decoded whatever the encoding:
// visitor.block(first row, lanes, mask) with the block's lanes (a null lane's value is unspecified)
// and its validity bits, least significant first, or null when the block has no null. Both are
// borrowed for the call only. The column must be of the visitor's lane type.
template <class Lane>
class LaneBlockVisitor {
 public:
  virtual void block(uint64_t first_row, std::span<Lane> lanes, const uint8_t* mask) = 0;

 protected:
  ~LaneBlockVisitor() = default;
};
void visit_int_blocks(const Cell* column, LaneBlockVisitor<int64_t>& visitor);  // Int, Date, Timestamp, Time
void visit_float_blocks(const Cell* column, LaneBlockVisitor<double>& visitor);
void visit_bool_blocks(const Cell* column, LaneBlockVisitor<uint8_t>& visitor);

// Hands a Bool column's rows to `visitor` block by block in row order, one bit per lane:
// visitor.block(first row, lanes, bits, mask), the values least significant bit first (a null
// lane's bit is unspecified) and the validity bits or null when the block has no null. Each holds
// ceil(lanes / 8) bytes, borrowed for the call only; bits past the lanes are unspecified. A
// BoolBits block is handed over as stored, without decoding.
class BoolBitBlockVisitor {
 public:
  virtual void block(uint64_t first_row, uint64_t lanes, const uint8_t* bits, const uint8_t* mask) = 0;

 protected:
  ~BoolBitBlockVisitor() = default;
};
void visit_bool_bit_blocks(const Cell* column, BoolBitBlockVisitor& visitor);

// Hands every row of a Str column to `visitor` in row order without copying its text:
// visitor.value(row, bytes), the bytes borrowed for the call only, or visitor.null(row).
class StrRowVisitor {
 public:
  virtual void value(uint64_t row, std::string_view bytes) = 0;
  virtual void null(uint64_t row) = 0;

 protected:
  ~StrRowVisitor() = default;
};
void visit_str_rows(const Cell* column, StrRowVisitor& visitor);

}  // namespace tarvik::py
