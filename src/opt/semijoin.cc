#include "opt/semijoin.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "plan/schema.h"

namespace tarvik {

namespace {

uint64_t file_size(const std::string& path) {
  struct stat status;
  if (path.find('\0') != std::string::npos || ::stat(path.c_str(), &status) != 0) return 0;
  return static_cast<uint64_t>(status.st_size);
}

// The lengths of the directory's entries, one level, each link counted by its own length.
uint64_t directory_size(const std::string& path) {
  if (path.find('\0') != std::string::npos) return 0;
  DIR* directory = ::opendir(path.c_str());
  if (directory == nullptr) return 0;
  uint64_t total = 0;
  while (const dirent* entry = ::readdir(directory)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat status;
    const std::string entry_path = path + "/" + std::string(name);
    if (::lstat(entry_path.c_str(), &status) == 0) total += static_cast<uint64_t>(status.st_size);
  }
  ::closedir(directory);
  return total;
}

uint64_t scan_size(const ScanSource& source) {
  return std::visit(
      [](const auto& from) -> uint64_t {
        using T = std::decay_t<decltype(from)>;
        if constexpr (std::is_same_v<T, ScanSource::Csv> || std::is_same_v<T, ScanSource::Parquet>) {
          return file_size(from.path);
        } else if constexpr (std::is_same_v<T, ScanSource::Native> || std::is_same_v<T, ScanSource::Dataset>) {
          return directory_size(from.path);
        } else {
          return 0;
        }
      },
      source.source);
}

// Whether some node of `plan` (its inputs searched throughout, shared subplans not entered) answers
// `test`; `descend` says which nodes the search passes through.
template <class Test, class Descend>
bool any_node(const Plan& plan, Test&& test, Descend&& descend) {
  std::vector<const Plan*> pending{&plan};
  while (!pending.empty()) {
    const Plan* node = pending.back();
    pending.pop_back();
    if (test(*node)) return true;
    if (descend(*node)) for_each_input(*node, [&pending](const Plan& input) { pending.push_back(&input); });
  }
  return false;
}

bool is_shared_scan(const Plan& plan) {
  const auto* scan = plan.get_if<Plan::Scan>();
  return scan != nullptr && std::holds_alternative<ScanSource::Shared>(scan->source.source);
}

// X may serve as the selective side: it holds no Group and no shared scan, and somewhere through
// its projections, sorts, as-of joins and unions it filters, slices, joins, or scans with a predicate
// or a row limit.
bool is_selective_side(const Plan& x) {
  const bool holds_group_or_shared = any_node(
      x, [](const Plan& node) { return node.get_if<Plan::Group>() != nullptr || is_shared_scan(node); },
      [](const Plan&) { return true; });
  if (holds_group_or_shared) return false;
  return any_node(
      x,
      [](const Plan& node) {
        if (const auto* scan = node.get_if<Plan::Scan>()) return scan->predicate.has_value() || scan->limit.has_value();
        return node.get_if<Plan::Filter>() != nullptr || node.get_if<Plan::Slice>() != nullptr ||
               node.get_if<Plan::Join>() != nullptr;
      },
      [](const Plan& node) {
        return node.get_if<Plan::Select>() != nullptr || node.get_if<Plan::With>() != nullptr ||
               node.get_if<Plan::Sort>() != nullptr || node.get_if<Plan::Asof>() != nullptr ||
               node.get_if<Plan::Union>() != nullptr;
      });
}

bool is_column_named(const Expr& expr, const std::string& name) {
  const auto* column = expr.get_if<Expr::Col>();
  return column != nullptr && column->name == name;
}

// Whether a Select or With hands every key through unchanged.
bool passes_keys(const Plan& node, const std::vector<std::string>& keys) {
  if (const auto* select = node.get_if<Plan::Select>()) {
    return std::all_of(keys.begin(), keys.end(), [select](const std::string& key) {
      return std::any_of(select->exprs.begin(), select->exprs.end(),
                         [&key](const Expr& expr) { return is_column_named(expr, key); });
    });
  }
  const auto& with = *node.get_if<Plan::With>();
  return std::all_of(keys.begin(), keys.end(), [&with](const std::string& key) {
    for (auto expr = with.exprs.rbegin(); expr != with.exprs.rend(); ++expr) {
      if (find_output_name(*expr) == std::optional<std::string_view>(key)) return is_column_named(*expr, key);
    }
    return true;
  });
}

// The Group reached from `r` through Selects and Withs that pass the keys, or null.
Plan::Group* group_below(Plan& r, const std::vector<std::string>& keys) {
  Plan* node = &r;
  while (node->get_if<Plan::Select>() != nullptr || node->get_if<Plan::With>() != nullptr) {
    if (!passes_keys(*node, keys)) return nullptr;
    if (auto* select = node->get_if<Plan::Select>()) {
      node = select->input.get();
    } else {
      node = node->get_if<Plan::With>()->input.get();
    }
  }
  return node->get_if<Plan::Group>();
}

// Whether the Group's input already is the reduction on `keys`.
bool is_reduced_on(const Plan& input, const std::vector<std::string>& keys) {
  const auto* join = input.get_if<Plan::Join>();
  if (join == nullptr || join->kind != JoinKind::Semi || join->on.size() != keys.size()) return false;
  for (size_t i = 0; i < keys.size(); ++i) {
    if (join->on[i].first != keys[i]) return false;
  }
  return true;
}

bool has_repeats(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  return std::adjacent_find(names.begin(), names.end()) != names.end();
}

uint64_t saturating_double(uint64_t value) { return value > UINT64_MAX / 2 ? UINT64_MAX : value * 2; }

// One attempt: R receives the reduction against X.
bool reduce_into(Plan& r, const Plan& x, const std::vector<std::string>& r_keys,
                 const std::vector<std::string>& x_keys) {
  if (has_repeats(x_keys) || !is_selective_side(x)) return false;
  Plan::Group* group = group_below(r, r_keys);
  if (group == nullptr) return false;
  const bool grouped_by_keys = std::all_of(r_keys.begin(), r_keys.end(), [group](const std::string& key) {
    return std::any_of(group->keys.begin(), group->keys.end(), [&key](const Expr& expr) { return is_column_named(expr, key); });
  });
  if (!grouped_by_keys || is_reduced_on(*group->input, r_keys)) return false;
  if (estimate_plan_size(*group->input) < saturating_double(estimate_plan_size(x))) return false;
  ExprList key_columns;
  NamePairs on;
  for (size_t i = 0; i < r_keys.size(); ++i) {
    key_columns.emplace_back(Expr::Col{x_keys[i]});
    on.emplace_back(r_keys[i], x_keys[i]);
  }
  Plan keys_of_x = Plan::Select{box_plan(clone_plan(x)), std::move(key_columns)};
  group->input = box_plan(Plan::Join{std::move(group->input), box_plan(std::move(keys_of_x)), std::move(on), JoinKind::Semi});
  return true;
}

// At most one reduction for an inner join: into the right input first, else into the left. A join
// without keys is left alone, and so is a selective side whose keys repeat a name: the narrowed copy
// of it would have no columns, or one name twice.
void reduce_join_with_semi_join(Plan& left, Plan& right, const NamePairs& on) {
  std::vector<std::string> left_keys;
  std::vector<std::string> right_keys;
  for (const auto& pair : on) {
    left_keys.push_back(pair.first);
    right_keys.push_back(pair.second);
  }
  if (on.empty()) return;
  if (reduce_into(right, left, right_keys, left_keys)) return;
  reduce_into(left, right, left_keys, right_keys);
}

}  // namespace

uint64_t estimate_plan_size(const Plan& plan) {
  uint64_t total = 0;
  std::vector<const Plan*> pending{&plan};
  while (!pending.empty()) {
    const Plan* node = pending.back();
    pending.pop_back();
    if (const auto* scan = node->get_if<Plan::Scan>()) {
      const auto* shared = std::get_if<ScanSource::Shared>(&scan->source.source);
      if (shared != nullptr) {
        if (shared->plan) pending.push_back(shared->plan.get());
      } else {
        const uint64_t size = scan_size(scan->source);
        total = size > UINT64_MAX - total ? UINT64_MAX : total + size;
      }
      continue;
    }
    for_each_input(*node, [&pending](const Plan& input) { pending.push_back(&input); });
  }
  return total;
}

Plan insert_semi_join_reductions(Plan plan) {
  std::vector<Plan*> pending{&plan};
  while (!pending.empty()) {
    Plan* slot = pending.back();
    pending.pop_back();
    if (auto* join = slot->get_if<Plan::Join>(); join != nullptr && join->kind == JoinKind::Inner) {
      reduce_join_with_semi_join(*join->left, *join->right, join->on);
    }
    for_each_input(*slot, [&pending](Plan& input) { pending.push_back(&input); });
  }
  return plan;
}

}  // namespace tarvik
