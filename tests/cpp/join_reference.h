// Random join keys in both key forms and a plain reference join over them, shared by the join
// tests. Keys come from small domains so that they repeat; floats add 0.0, -0.0 and two NaN bit
// patterns, compared by bits as the joins compare them. A null row holds the all-zero key in both
// forms, so nulls would match each other if validity were ignored. The join kinds are listed once.
#pragma once

#include <bit>
#include <cstdint>
#include <map>
#include <random>
#include <vector>

#include "blockpool.h"
#include "exec/join/join_table.h"
#include "keyhash.h"
#include "plan/plan.h"

namespace tarvik::join_test {

constexpr JoinKind ALL_KINDS[] = {JoinKind::Inner, JoinKind::Left, JoinKind::Semi, JoinKind::Anti};

// One join side: the same keys as word columns and as wide columns, and the validity bytes.
struct Side {
  BlockVector<BlockVector<uint64_t>> words;
  BlockVector<BlockVector<KeyValue>> wide;
  BlockVector<uint8_t> valid;
  uint64_t rows() const { return valid.size(); }
};

inline const std::vector<uint64_t>& float_domain() {
  static const std::vector<uint64_t> domain = {
      std::bit_cast<uint64_t>(0.0),  std::bit_cast<uint64_t>(-0.0), 0x7ff8000000000000, 0x7ff8000000000001,
      std::bit_cast<uint64_t>(1.5), std::bit_cast<uint64_t>(-2.25)};
  return domain;
}

// `rows` rows over `columns` key columns; column c draws from `domain` values (floats from the
// float domain on odd columns), about one row in ten has a null in some column.
inline Side random_side(std::mt19937_64& random, uint64_t rows, size_t columns, uint64_t domain) {
  Side side;
  side.words.resize(columns);
  side.wide.resize(columns);
  side.valid.assign(rows, 1);
  for (size_t column = 0; column < columns; ++column) {
    const bool floats = column % 2 == 1;
    for (uint64_t row = 0; row < rows; ++row) {
      const uint64_t word = floats ? float_domain()[random() % float_domain().size()] : random() % domain;
      const bool null = random() % (10 * columns) == 0;
      if (null) side.valid[row] = 0;
      side.words[column].push_back(null ? 0 : word);
      side.wide[column].push_back(null ? KeyValue{0, 0} : KeyValue{word, floats ? 5u : 3u});
    }
  }
  return side;
}

// Calls check(left, right, columns) on random sides over 1 to 6 key columns: one column draws from
// `single_domain` values, more columns from 6 values each, so that whole keys still repeat.
template <class Check>
void for_each_column_count(uint64_t seed, uint64_t left_rows, uint64_t right_rows, uint64_t single_domain,
                           Check&& check) {
  std::mt19937_64 random(seed);
  for (size_t columns = 1; columns <= 6; ++columns) {
    const uint64_t domain = columns == 1 ? single_domain : 6;
    const Side left = random_side(random, left_rows, columns, domain);
    const Side right = random_side(random, right_rows, columns, domain);
    check(left, right, columns);
  }
}

inline std::vector<uint64_t> key_of(const Side& side, uint64_t row) {
  std::vector<uint64_t> key;
  for (const auto& column : side.words) key.push_back(column[row]);
  return key;
}

// For each left row in order, its right rows with an equal complete key, ascending; a left join
// keeps an unmatched left row once.
inline JoinIndices reference_join(const Side& left, const Side& right, bool keep_unmatched) {
  std::map<std::vector<uint64_t>, std::vector<uint64_t>> right_rows;
  for (uint64_t row = 0; row < right.rows(); ++row) {
    if (right.valid[row]) right_rows[key_of(right, row)].push_back(row);
  }
  JoinIndices out;
  for (uint64_t row = 0; row < left.rows(); ++row) {
    const std::vector<uint64_t>* matches = nullptr;
    if (left.valid[row]) {
      auto found = right_rows.find(key_of(left, row));
      if (found != right_rows.end()) matches = &found->second;
    }
    if (matches) {
      for (uint64_t match : *matches) {
        out.left.push_back(row);
        out.right.push_back(join_match(match));
      }
    } else if (keep_unmatched) {
      out.left.push_back(row);
      out.right.push_back(JOIN_NO_MATCH);
    }
  }
  return out;
}

// The left rows a semi (or anti) join keeps.
inline BlockVector<uint64_t> reference_semi_anti(const Side& left, const Side& right, bool is_semi) {
  std::map<std::vector<uint64_t>, bool> right_keys;
  for (uint64_t row = 0; row < right.rows(); ++row) {
    if (right.valid[row]) right_keys[key_of(right, row)] = true;
  }
  BlockVector<uint64_t> kept;
  for (uint64_t row = 0; row < left.rows(); ++row) {
    const bool found = left.valid[row] && right_keys.count(key_of(left, row)) != 0;
    if (found == is_semi) kept.push_back(row);
  }
  return kept;
}

// Pairs as plain (left, present, right) triples, for readable comparisons.
inline std::vector<std::array<uint64_t, 3>> pairs_of(const JoinIndices& indices) {
  std::vector<std::array<uint64_t, 3>> pairs;
  for (size_t i = 0; i < indices.left.size(); ++i) {
    const OptRowId& match = indices.right[i];
    pairs.push_back({indices.left[i], match.tag, match.present() ? match.row : 0});
  }
  return pairs;
}

// Runs `run.template operator()<Form>(left_columns, right_columns, label)` for every key form that
// can take `columns` key columns: the fixed member of that count (1 to 4) and the any-count
// member, in both the wide and the word form.
template <class Run>
void for_each_form(const Side& left, const Side& right, size_t columns, Run&& run) {
  const auto word_left = JoinKeyColumns<uint64_t>(left.words);
  const auto word_right = JoinKeyColumns<uint64_t>(right.words);
  const auto wide_left = JoinKeyColumns<KeyValue>(left.wide);
  const auto wide_right = JoinKeyColumns<KeyValue>(right.wide);
  switch (columns) {
    case 1:
      run.template operator()<KeyFormK1Word>(word_left, word_right, "k1_word");
      run.template operator()<KeyFormK1Wide>(wide_left, wide_right, "k1_wide");
      break;
    case 2:
      run.template operator()<KeyFormK2Word>(word_left, word_right, "k2_word");
      run.template operator()<KeyFormK2Wide>(wide_left, wide_right, "k2_wide");
      break;
    case 3:
      run.template operator()<KeyFormK3Word>(word_left, word_right, "k3_word");
      run.template operator()<KeyFormK3Wide>(wide_left, wide_right, "k3_wide");
      break;
    case 4:
      run.template operator()<KeyFormK4Word>(word_left, word_right, "k4_word");
      run.template operator()<KeyFormK4Wide>(wide_left, wide_right, "k4_wide");
      break;
    default:
      break;
  }
  run.template operator()<KeyFormKnWord>(word_left, word_right, "kn_word");
  run.template operator()<KeyFormKnWide>(wide_left, wide_right, "kn_wide");
}

}  // namespace tarvik::join_test
