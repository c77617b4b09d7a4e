/*
 * Turns the names and options of an as-of join into one call of a matching path, and that path's
 * matches into the output. The entry point resolves names to column positions first and then
 * checks kinds and options, so both kinds of refusal end in Type before any row is matched. The
 * positions travel in one struct, and the path selection reads columns through it without seeing a
 * name again. Errors of a path go back to the caller unchanged, and output assembly runs only on a
 * complete set of matches.
 */
#include "exec/asof/asof.h"

#include <optional>
#include <vector>

#include "blocks.h"
#include "exec/asof/generic.h"
#include "exec/asof/one_by_key.h"
#include "exec/asof/output.h"
#include "exec/asof/two_by_key.h"

namespace tarvik {
namespace {

// Names are compared exactly, and the first of several equal names wins.
std::optional<uint64_t> position_of(std::span<const std::string> names, std::string_view name) {
  for (uint64_t position = 0; position < names.size(); ++position) {
    if (names[position] == name) return position;
  }
  return std::nullopt;
}

bool is_orderable(Kind kind) {
  switch (kind) {
    case Kind::Int:
    case Kind::Float:
    case Kind::Str:
    case Kind::Date:
    case Kind::Timestamp:
    case Kind::Time: return true;
    case Kind::Bool:
    case Kind::Table: break;
  }
  return false;
}

// The options the paths take for granted. Plans from the builders always pass; a plan read from
// bytes may not, and gets Type here instead of a stop inside a path.
bool options_served(Kind left_kind, Kind right_kind, AsofStrategy strategy, AsofTolerance tolerance) {
  // Once the kinds are known to be equal, the tests below need to look at the left kind only.
  if (left_kind != right_kind || !is_orderable(left_kind)) return false;
  if (strategy == AsofStrategy::Nearest && left_kind == Kind::Str) return false;
  if (tolerance && left_kind != Kind::Int && left_kind != Kind::Timestamp) return false;
  // A strategy value that is none of the three is refused here, so the paths do not have to handle
  // it.
  return strategy == AsofStrategy::Backward || strategy == AsofStrategy::Forward ||
         strategy == AsofStrategy::Nearest;
}

// Column positions within each side. left_by[i] and right_by[i] come from the same pair of by, so
// the two lists have equal length and order.
struct Resolved {
  uint64_t left_on;
  uint64_t right_on;
  std::vector<uint64_t> left_by;
  std::vector<uint64_t> right_by;
};

std::optional<Resolved> resolve_names(const JoinSide& left, const JoinSide& right, std::string_view left_on,
                                      std::string_view right_on, const NamePairs& by) {
  // Only names that have a column behind them are searched, so a position found here can index
  // columns directly. With 3 columns and 4 names, the fourth name counts as missing.
  const uint64_t left_count = std::min(left.columns.size(), left.names.size());
  const uint64_t right_count = std::min(right.columns.size(), right.names.size());
  const std::span<const std::string> left_names = left.names.first(left_count);
  const std::span<const std::string> right_names = right.names.first(right_count);
  Resolved resolved{};
  const std::optional<uint64_t> left_position = position_of(left_names, left_on);
  if (!left_position) return std::nullopt;
  const std::optional<uint64_t> right_position = position_of(right_names, right_on);
  if (!right_position) return std::nullopt;
  resolved.left_on = *left_position;
  resolved.right_on = *right_position;
  for (const auto& pair : by) {
    const std::optional<uint64_t> position = position_of(left_names, pair.first);
    if (!position) return std::nullopt;
    resolved.left_by.push_back(*position);
  }
  for (const auto& pair : by) {
    const std::optional<uint64_t> position = position_of(right_names, pair.second);
    if (!position) return std::nullopt;
    resolved.right_by.push_back(*position);
  }
  return resolved;
}

KernelResult<AsofMatches> match_rows(const JoinSide& left, const JoinSide& right, const Resolved& at,
                                     AsofStrategy strategy, AsofTolerance tolerance, QueryContext& ctx) {
  const Cell* left_on = left.columns[at.left_on].get();
  const Cell* right_on = right.columns[at.right_on].get();
  // Both the row count of the right side and the length of its on-key must stay strictly below the
  // limit. At the limit or above it, a Backward join with one or two by-keys goes to the generic
  // path as well.
  const bool fast_paths_fit = right.rows() < ASOF_FAST_PATH_MAX_RIGHT_ROWS &&
                              right_on->lanes < ASOF_FAST_PATH_MAX_RIGHT_ROWS;
  if (strategy == AsofStrategy::Backward && fast_paths_fit && at.left_by.size() == 1) {
    return asof_one_by_key(left.columns[at.left_by[0]].get(), right.columns[at.right_by[0]].get(), left_on, right_on,
                           tolerance, ctx);
  }
  if (strategy == AsofStrategy::Backward && fast_paths_fit && at.left_by.size() == 2) {
    // The primary key is the one whose right column has more single-value blocks: fewer, longer runs.
    const uint64_t first_constant = count_constant_blocks(right.columns[at.right_by[0]].get());
    // Both counts come from the right side, because that is the side whose runs matter for the
    // choice. The left columns follow the same order, which keeps each left key paired with its
    // right key.
    const uint64_t second_constant = count_constant_blocks(right.columns[at.right_by[1]].get());
    // A tie keeps the order of by. Counts of 3 and 5 make the second key primary, while 4 and 4
    // leave the first one primary.
    const size_t primary = first_constant < second_constant ? 1 : 0;
    const size_t secondary = 1 - primary;
    KernelResult<std::optional<AsofMatches>> two = asof_two_by_keys(
        left.columns[at.left_by[primary]].get(), right.columns[at.right_by[primary]].get(),
        left.columns[at.left_by[secondary]].get(), right.columns[at.right_by[secondary]].get(), left_on, right_on,
        tolerance, ctx);
    // An error ends the join, but a success holding an empty optional means the path declined, and
    // control then falls through to the generic path with nothing to undo.
    if (!two.ok()) return std::move(two).error();
    if (two.value()) return std::move(*two.value());
  }
  return asof_generic(left.columns, at.left_by, at.left_on, right.columns, at.right_by, at.right_on, strategy,
                      tolerance, ctx);
}

}  // namespace

// Works on blocks as stored and compares no row values. A Constant cell, a sequence piece and a
// null piece together count 2.
uint64_t count_constant_blocks(const Cell* column) {
  BlockPieces blocks;
  split_vector_blocks(column, blocks);
  uint64_t count = 0;
  for (const Block& block : blocks) {
    switch (block.tag) {
      case BlockTag::Cell:
        // The cell's encoding alone decides, so a cell that stores equal values under another
        // encoding is not counted.
        if (encoding_from_byte(static_cast<uint8_t>(block.cell()->encoding)) == Encoding::Constant) ++count;
        break;
      case BlockTag::IntConstant:
      case BlockTag::FloatConstant:
      case BlockTag::BoolConstant:
      case BlockTag::StrConstant:
      case BlockTag::Null: ++count; break;
      case BlockTag::SequencePiece: break;
    }
  }
  return count;
}

KernelResult<JoinOutput> execute_asof_join(const JoinSide& left, const JoinSide& right, std::string_view left_on,
                                           std::string_view right_on, const NamePairs& by, AsofStrategy strategy,
                                           AsofTolerance tolerance, QueryContext& ctx) {
  const std::optional<Resolved> resolved = resolve_names(left, right, left_on, right_on, by);
  if (!resolved) return KernelError::type();
  // resolve_names has bounded both positions by the column counts, so these reads stay inside
  // columns.
  const Kind left_kind = kind_from_byte(static_cast<uint8_t>(left.columns[resolved->left_on]->kind));
  const Kind right_kind = kind_from_byte(static_cast<uint8_t>(right.columns[resolved->right_on]->kind));
  if (!options_served(left_kind, right_kind, strategy, tolerance)) return KernelError::type();
  KernelResult<AsofMatches> matches = match_rows(left, right, *resolved, strategy, tolerance, ctx);
  if (!matches.ok()) return std::move(matches).error();
  return assemble_asof_output(left, right, right_on, by, matches.value());
}

}  // namespace tarvik
