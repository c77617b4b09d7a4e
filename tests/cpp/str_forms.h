// Test fixture: one list of Str rows in every string encoding a column can have (Views, Sym8,
// Sym8For, Dict, GlobalDict with and without a null dictionary entry, the column builder's choice,
// and a text constant when every row is one string), cut into irregular blocks, for differential
// tests of string kernels against a reference over the rows.
#pragma once

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "block_mask.h"
#include "column_fixtures.h"

namespace tarvik::testing {

// The distinct texts of the rows in first-occurrence order, then a null entry when `null_entry`.
inline CellRef dictionary_of(const Rows<std::string>& rows, bool null_entry) {
  Rows<std::string> entries;
  for (const auto& row : rows) {
    if (row && std::find(entries.begin(), entries.end(), row) == entries.end()) entries.push_back(row);
  }
  if (null_entry || entries.empty()) entries.push_back(std::nullopt);
  return str_column(entries);
}

// A Dict block over `dictionary` (which may hold null entries): one-byte codes up to 256 entries,
// two-byte codes beyond.
inline CellRef dict_over(const CellRef& dictionary, const std::vector<uint32_t>& codes, BlockMask mask = std::nullopt) {
  const size_t width = dictionary->lanes <= 256 ? 1 : 2;
  CellRef cell = new_cell_with_payload(Kind::Str, Encoding::Dict, codes.size(), codes.size() * width, mask);
  for (size_t lane = 0; lane < codes.size(); ++lane) std::memcpy(cell->payload + lane * width, &codes[lane], width);
  set_inline_child(cell.get(), CellRef(dictionary).detach());
  return cell;
}

// One Dict block of the rows (at most BLOCK_LANES), coded against their distinct texts.
inline CellRef dict_of_rows(const Rows<std::string>& rows) {
  const CellRef dictionary = dictionary_of(rows, false);
  const FlatStrs entries = flatten_vector_strs(dictionary.get());
  std::vector<uint32_t> codes;
  std::vector<bool> valid;
  for (const auto& row : rows) {
    valid.push_back(row.has_value());
    uint32_t code = 0;
    while (row && code < entries.values.size() && std::string_view(entries.values[code]) != *row) ++code;
    codes.push_back(code);
  }
  const std::vector<uint8_t> mask = mask_of(valid);
  return dict_over(dictionary, codes, std::span<const uint8_t>(mask));
}

struct StrForm {
  std::string name;
  CellRef column;
};

// Whether every row fits a Sym8 word (at most 8 bytes, no zero byte).
inline bool rows_pack(const Rows<std::string>& rows) {
  return std::all_of(rows.begin(), rows.end(), [](const auto& row) {
    return !row || (row->size() <= 8 && row->find('\0') == std::string::npos);
  });
}

inline std::vector<StrForm> str_forms(const Rows<std::string>& rows, const std::vector<size_t>& cuts = {3, 5}) {
  std::vector<StrForm> forms;
  forms.push_back({"Builder", str_fixture(Fixture::Builder, rows, cuts)});
  forms.push_back({"Views", str_fixture(Fixture::Views, rows, cuts)});
  forms.push_back({"Dict", dict_of_rows(rows)});
  forms.push_back({"GlobalDict", str_fixture(Fixture::GlobalDict, rows, cuts, dictionary_of(rows, false))});
  forms.push_back({"GlobalDict null entry", str_fixture(Fixture::GlobalDict, rows, cuts, dictionary_of(rows, true))});
  if (rows_pack(rows)) {
    forms.push_back({"Sym8", str_fixture(Fixture::Sym8, rows, cuts)});
    forms.push_back({"Sym8For", str_fixture(Fixture::Sym8For, rows, cuts)});
  }
  const bool one_text = !rows.empty() && rows[0] &&
                        std::all_of(rows.begin(), rows.end(), [&](const auto& row) { return row == rows[0]; });
  if (one_text) forms.push_back({"StrConstant", str_fixture(Fixture::StrConstant, rows, cuts)});
  return forms;
}

// The rows of a column, none for a null row.
template <class T, class Flat>
Rows<T> rows_of_flat(const Flat& flat) {
  Rows<T> out;
  for (size_t row = 0; row < flat.values.size(); ++row) {
    out.push_back(flat.validity[row] ? std::optional<T>(T(flat.values[row])) : std::nullopt);
  }
  return out;
}
inline Rows<std::string> str_rows(const Cell* column) { return rows_of_flat<std::string>(flatten_vector_strs(column)); }
inline Rows<bool> bool_rows(const Cell* column) { return rows_of_flat<bool>(flatten_vector_bools(column)); }
inline Rows<int64_t> int_rows(const Cell* column) { return rows_of_flat<int64_t>(flatten_vector_ints(column)); }

}  // namespace tarvik::testing
