#include "opt/pushdown.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "error.h"
#include "io/native.h"
#include "io/object_fetch.h"
#include "io/sketch.h"
#include "opt/optimize.h"
#include "opt/projection.h"
#include "plan/schema.h"

namespace tarvik {

namespace {

// Visits every node of `root` after its inputs, on an explicit stack. `visit` may replace the node
// it is given in place; the nodes below it are visited already and are not visited again.
template <class F>
void rewrite_bottom_up(Plan& root, F&& visit) {
  struct Pending {
    Plan* slot;
    bool inputs_done;
  };
  std::vector<Pending> pending{{&root, false}};
  std::vector<Plan*> inputs;
  while (!pending.empty()) {
    const Pending top = pending.back();
    pending.pop_back();
    if (top.inputs_done) {
      visit(*top.slot);
      continue;
    }
    pending.push_back({top.slot, true});
    inputs.clear();
    for_each_input(*top.slot, [&inputs](Plan& input) { inputs.push_back(&input); });
    for (auto input = inputs.rbegin(); input != inputs.rend(); ++input) pending.push_back({*input, false});
  }
}

// Replaces the node in `slot` by `make(the node)`.
template <class Make>
void rebuild_in_place(Plan& slot, Make&& make) {
  Plan node = std::move(slot);
  slot = make(std::move(node));
}

// Replaces a node by its own input (a Filter or a Slice that dissolves).
void replace_by_input(Plan& slot, PlanPtr& input) {
  Plan kept = std::move(*input);
  slot = std::move(kept);
}

Schema schema_or_stop(const Plan& plan) {
  KernelResult<Schema> schema = resolve_plan_schema(plan);
  if (!schema) stop(std::string(PLAN_MUST_TYPE_CHECK) + ": " + kernel_error_debug(schema.error()));
  return std::move(schema).value();
}

std::vector<std::string> columns_of(const Expr& expr) {
  std::vector<std::string> names;
  collect_expr_columns(expr, names);
  return names;
}

bool any_holds_window_or_aggregate(const ExprList& exprs) {
  return std::any_of(exprs.begin(), exprs.end(), [](const Expr& expr) { return holds_window_or_aggregate(expr); });
}

// --- Predicates -------------------------------------------------------------------------------------

// Conjuncts on their way down: `slot` receives `conjuncts`, in it or above it.
struct ConjunctWork {
  Plan* slot;
  ConjunctList conjuncts;
};

// Whether a conjunct reading `columns` passes a Select: each column is handed through by a plain
// column expression of the same name.
bool passes_select(const std::vector<std::string>& columns, const ExprList& exprs) {
  return std::all_of(columns.begin(), columns.end(), [&exprs](const std::string& name) {
    return std::any_of(exprs.begin(), exprs.end(), [&name](const Expr& expr) {
      const auto* column = expr.get_if<Expr::Col>();
      return column != nullptr && column->name == name;
    });
  });
}

// Whether a conjunct reading `columns` passes a With: the last expression naming each column, if
// any, is the plain column itself.
bool passes_with(const std::vector<std::string>& columns, const ExprList& exprs) {
  return std::all_of(columns.begin(), columns.end(), [&exprs](const std::string& name) {
    for (auto expr = exprs.rbegin(); expr != exprs.rend(); ++expr) {
      if (find_output_name(*expr) != std::optional<std::string_view>(name)) continue;
      const auto* column = expr->get_if<Expr::Col>();
      return column != nullptr && column->name == name;
    }
    return true;
  });
}

// Sorts the conjuncts arriving at a Select or With: those that pass go on to its input, the others
// stay above it. Nothing passes a node whose expressions hold a window or an aggregate, since their
// values depend on every row the node receives.
template <class Node>
void place_past_projection(Plan& slot, Node& node, ConjunctList conjuncts, std::vector<ConjunctWork>& work) {
  ConjunctList passing;
  ConjunctList staying;
  if (any_holds_window_or_aggregate(node.exprs)) {
    staying = std::move(conjuncts);
  } else {
    for (Expr& conjunct : conjuncts) {
      const std::vector<std::string> columns = columns_of(conjunct);
      bool passes = false;
      if constexpr (std::is_same_v<Node, Plan::Select>) {
        passes = passes_select(columns, node.exprs);
      } else {
        passes = passes_with(columns, node.exprs);
      }
      (passes ? passing : staying).push_back(std::move(conjunct));
    }
  }
  work.push_back({node.input.get(), std::move(passing)});
  rebuild_in_place(slot, [&](Plan kept) { return wrap_with_filter(std::move(kept), std::move(staying)); });
}

// The conjunct read in the right input's own names.
void rename_to_right_columns(Expr& conjunct, const std::vector<std::pair<std::string, std::string>>& map) {
  walk_expr(conjunct, [&map](Expr& node) {
    if (auto* column = node.get_if<Expr::Col>()) {
      const auto pair = std::find_if(map.begin(), map.end(), [column](const auto& entry) {
        return entry.first == column->name;
      });
      if (pair == map.end()) stop(std::string(RIGHT_ONLY_CONJUNCT_UNMAPPED));
      column->name = pair->second;
    }
    return Walk::Into;
  });
}

using NameViews = std::unordered_set<std::string_view>;

NameViews names_of(const Schema& schema) {
  NameViews names;
  for (const Field& field : schema) names.insert(field.name);
  return names;
}

bool all_in(const std::vector<std::string>& columns, const NameViews& names) {
  return std::all_of(columns.begin(), columns.end(), [&names](const std::string& name) { return names.contains(name); });
}

// A conjunct goes to the left input when it reads only left columns (or none), to the right input of
// an inner join, in the right input's names, when it reads only right output columns, and stays
// above the join otherwise. Semi and anti joins output the left columns alone: all go left.
void place_into_join(Plan& slot, Plan::Join& join, ConjunctList conjuncts, std::vector<ConjunctWork>& work) {
  if (join.kind == JoinKind::Semi || join.kind == JoinKind::Anti) {
    work.push_back({join.left.get(), std::move(conjuncts)});
    return;
  }
  const Schema left = schema_or_stop(*join.left);
  const Schema right = schema_or_stop(*join.right);
  const NameViews left_names = names_of(left);
  const auto map = right_output_names(left, right, build_name_set(join.on));
  NameViews right_names;
  for (const auto& pair : map) right_names.insert(pair.first);
  const bool right_closed = join.kind == JoinKind::Left || map.empty();
  ConjunctList to_left;
  ConjunctList to_right;
  ConjunctList staying;
  for (Expr& conjunct : conjuncts) {
    const std::vector<std::string> columns = columns_of(conjunct);
    if (all_in(columns, left_names)) {
      to_left.push_back(std::move(conjunct));
    } else if (!right_closed && all_in(columns, right_names)) {
      rename_to_right_columns(conjunct, map);
      to_right.push_back(std::move(conjunct));
    } else {
      staying.push_back(std::move(conjunct));
    }
  }
  work.push_back({join.left.get(), std::move(to_left)});
  work.push_back({join.right.get(), std::move(to_right)});
  rebuild_in_place(slot, [&](Plan kept) { return wrap_with_filter(std::move(kept), std::move(staying)); });
}

// Only conjuncts over left columns (or none) enter an as-of join, on its left side.
void place_into_asof(Plan& slot, Plan::Asof& asof, ConjunctList conjuncts, std::vector<ConjunctWork>& work) {
  const Schema left = schema_or_stop(*asof.left);
  const NameViews left_names = names_of(left);
  ConjunctList to_left;
  ConjunctList staying;
  for (Expr& conjunct : conjuncts) {
    (all_in(columns_of(conjunct), left_names) ? to_left : staying).push_back(std::move(conjunct));
  }
  work.push_back({asof.left.get(), std::move(to_left)});
  rebuild_in_place(slot, [&](Plan kept) { return wrap_with_filter(std::move(kept), std::move(staying)); });
}

void place_conjuncts(Plan& root, ConjunctList conjuncts) {
  std::vector<ConjunctWork> work;
  work.push_back({&root, std::move(conjuncts)});
  while (!work.empty()) {
    ConjunctWork item = std::move(work.back());
    work.pop_back();
    if (item.conjuncts.empty()) continue;
    Plan& slot = *item.slot;
    auto stay_above = [&] {
      rebuild_in_place(slot, [&](Plan kept) { return wrap_with_filter(std::move(kept), std::move(item.conjuncts)); });
    };
    std::visit(
        [&](auto& node) {
          using T = std::remove_cvref_t<decltype(node)>;
          if constexpr (std::is_same_v<T, Plan::Scan>) {
            // A limited scan counts the rows its predicate keeps: a new conjunct would change them.
            if (node.limit) return stay_above();
            ConjunctList parts;
            if (node.predicate) parts.push_back(std::move(*node.predicate));
            std::move(item.conjuncts.begin(), item.conjuncts.end(), std::back_inserter(parts));
            node.predicate = join_conjuncts(std::move(parts));
          } else if constexpr (std::is_same_v<T, Plan::Filter>) {
            if (holds_window_or_aggregate(node.predicate)) return stay_above();
            ConjunctList merged = split_conjuncts(std::move(node.predicate));
            std::move(item.conjuncts.begin(), item.conjuncts.end(), std::back_inserter(merged));
            replace_by_input(slot, node.input);
            work.push_back({&slot, std::move(merged)});
          } else if constexpr (std::is_same_v<T, Plan::Select> || std::is_same_v<T, Plan::With>) {
            place_past_projection(slot, node, std::move(item.conjuncts), work);
          } else if constexpr (std::is_same_v<T, Plan::Sort>) {
            work.push_back({node.input.get(), std::move(item.conjuncts)});
          } else if constexpr (std::is_same_v<T, Plan::Join>) {
            place_into_join(slot, node, std::move(item.conjuncts), work);
          } else if constexpr (std::is_same_v<T, Plan::Asof>) {
            place_into_asof(slot, node, std::move(item.conjuncts), work);
          } else if constexpr (std::is_same_v<T, Plan::Union>) {
            for (Plan& input : node.inputs) {
              ConjunctList copy;
              for (const Expr& conjunct : item.conjuncts) copy.push_back(clone_expr(conjunct));
              work.push_back({&input, std::move(copy)});
            }
          } else {
            static_assert(std::is_same_v<T, Plan::Group> || std::is_same_v<T, Plan::Slice>);
            stay_above();
          }
        },
        slot.node);
  }
}

// A run of With nodes and of filters that hold no window or aggregate (a filter that reads one is
// evaluated over exactly the rows it stands on) is placed as one: each conjunct ends above the first
// With below its filter that it may not pass, or in the node below the run. Those above one node
// keep the order of their filters from the bottom up, as when each filter is pushed down in turn.
bool is_chain_node(const Plan& plan) {
  if (plan.get_if<Plan::With>() != nullptr) return true;
  const auto* filter = plan.get_if<Plan::Filter>();
  return filter != nullptr && !holds_window_or_aggregate(filter->predicate);
}

Plan* below_chain_node(Plan& plan) {
  if (auto* with = plan.get_if<Plan::With>()) return with->input.get();
  return plan.get_if<Plan::Filter>()->input.get();
}

// The names a conjunct may not carry past the With: those whose last expression is not the plain
// column itself.
std::vector<std::string> names_blocked_by(const ExprList& exprs) {
  std::unordered_map<std::string_view, bool> plain;
  for (const Expr& expr : exprs) {
    const std::optional<std::string_view> name = find_output_name(expr);
    if (!name) continue;
    const auto* column = expr.get_if<Expr::Col>();
    plain.insert_or_assign(*name, column != nullptr && column->name == *name);
  }
  std::vector<std::string> names;
  for (const auto& [name, is_plain] : plain) {
    if (!is_plain) names.emplace_back(name);
  }
  return names;
}

// Places the conjuncts of the filters of `chain` (top first), whose last node stands on `base`.
void place_chain(const std::vector<Plan*>& chain, Plan& base) {
  const bool any_filter = std::any_of(chain.begin(), chain.end(), [](const Plan* node) {
    return node->get_if<Plan::Filter>() != nullptr;
  });
  if (!any_filter) return;
  const size_t none = chain.size();
  std::unordered_map<std::string, size_t> nearest_blocking;
  size_t nearest_window = none;
  std::vector<ConjunctList> above(chain.size());
  ConjunctList into_base;
  for (size_t index = chain.size(); index-- > 0;) {
    Plan& node = *chain[index];
    if (auto* with = node.get_if<Plan::With>()) {
      if (any_holds_window_or_aggregate(with->exprs)) {
        nearest_window = index;
      } else {
        for (std::string& name : names_blocked_by(with->exprs)) nearest_blocking.insert_or_assign(std::move(name), index);
      }
      continue;
    }
    for (Expr& conjunct : split_conjuncts(std::move(node.get_if<Plan::Filter>()->predicate))) {
      size_t stop_at = nearest_window;
      for (const std::string& name : columns_of(conjunct)) {
        const auto found = nearest_blocking.find(name);
        if (found != nearest_blocking.end()) stop_at = std::min(stop_at, found->second);
      }
      (stop_at == none ? into_base : above[stop_at]).push_back(std::move(conjunct));
    }
  }
  place_conjuncts(base, std::move(into_base));
  // Rebuilt from the bottom: each With takes what is below it as its input, and the filters, whose
  // conjuncts are all placed, drop out.
  Plan current = std::move(base);
  for (size_t index = chain.size(); index-- > 0;) {
    auto* with = chain[index]->get_if<Plan::With>();
    if (with == nullptr) continue;
    *with->input = std::move(current);
    current = wrap_with_filter(std::move(*chain[index]), std::move(above[index]));
  }
  *chain.front() = std::move(current);
}

// --- Limits -----------------------------------------------------------------------------------------

uint64_t saturating_add(uint64_t a, uint64_t b) {
  uint64_t sum = 0;
  return __builtin_add_overflow(a, b, &sum) ? UINT64_MAX : sum;
}

uint64_t saturating_sub(uint64_t a, uint64_t b) { return a >= b ? a - b : 0; }

// Moves a slice down from `slot` through row-wise projections and other slices into a scan's row
// limit, and leaves it above the first node that it may not pass. A projection holding a window or
// an aggregate reads every row it receives, so the slice stays above it.
void place_limit(Plan& slot, uint64_t offset, uint64_t length) {
  Plan* at = &slot;
  while (true) {
    Plan& node = *at;
    if (auto* scan = node.get_if<Plan::Scan>()) {
      if (offset == 0) {
        scan->limit = scan->limit ? std::min(length, *scan->limit) : length;
        return;
      }
      if (scan->limit) length = std::min(length, saturating_sub(*scan->limit, offset));
    } else if (auto* select = node.get_if<Plan::Select>(); select && !any_holds_window_or_aggregate(select->exprs)) {
      at = select->input.get();
      continue;
    } else if (auto* with = node.get_if<Plan::With>(); with && !any_holds_window_or_aggregate(with->exprs)) {
      at = with->input.get();
      continue;
    } else if (auto* inner = node.get_if<Plan::Slice>()) {
      length = std::min(length, saturating_sub(inner->length, offset));
      offset = saturating_add(inner->offset, offset);
      replace_by_input(node, inner->input);
      continue;
    }
    rebuild_in_place(node, [&](Plan kept) { return Plan(Plan::Slice{box_plan(std::move(kept)), offset, length}); });
    return;
  }
}

}  // namespace

ConjunctList split_conjuncts(Expr predicate) {
  ConjunctList conjuncts;
  std::vector<Expr> pending;
  pending.push_back(std::move(predicate));
  while (!pending.empty()) {
    Expr node = std::move(pending.back());
    pending.pop_back();
    auto* logic = node.get_if<Expr::BoolOp>();
    if (logic != nullptr && logic->op == LogicOp::And) {
      Expr lhs = std::move(*logic->lhs);
      Expr rhs = std::move(*logic->rhs);
      pending.push_back(std::move(rhs));
      pending.push_back(std::move(lhs));
    } else {
      conjuncts.push_back(std::move(node));
    }
  }
  return conjuncts;
}

std::optional<Expr> join_conjuncts(ConjunctList conjuncts) {
  if (conjuncts.empty()) return std::nullopt;
  Expr joined = std::move(conjuncts.front());
  for (size_t index = 1; index < conjuncts.size(); ++index) {
    // Built directly: a merged predicate may be deeper than the builders let a user write one.
    joined = Expr(Expr::BoolOp{LogicOp::And, box_expr(std::move(joined)), box_expr(std::move(conjuncts[index]))});
  }
  return joined;
}

Plan wrap_with_filter(Plan plan, ConjunctList conjuncts) {
  std::optional<Expr> predicate = join_conjuncts(std::move(conjuncts));
  if (!predicate) return plan;
  return Plan(Plan::Filter{box_plan(std::move(plan)), std::move(*predicate)});
}

bool holds_window_or_aggregate(const Expr& expr) {
  return !walk_expr(expr, [](const Expr& node) {
    switch (node.tag()) {
      case ExprTag::Window:
      case ExprTag::RollingBy:
      case ExprTag::Over:
      case ExprTag::Agg:
      case ExprTag::AggPair: return Walk::Stop;
      default: return Walk::Into;
    }
  });
}

Plan push_conjuncts_into(Plan plan, ConjunctList conjuncts) {
  place_conjuncts(plan, std::move(conjuncts));
  return plan;
}

Plan push_down_predicates(Plan plan) {
  // Chains are taken from the top, and each is placed after everything below it: the same order as
  // placing every filter after its inputs, one filter at a time.
  struct Pending {
    Plan* slot;
    std::vector<Plan*> chain;
    bool below_done;
  };
  std::vector<Pending> pending;
  pending.push_back({&plan, {}, false});
  std::vector<Plan*> inputs;
  while (!pending.empty()) {
    Pending top = std::move(pending.back());
    pending.pop_back();
    if (top.below_done) {
      place_chain(top.chain, *top.slot);
      continue;
    }
    std::vector<Plan*> chain;
    Plan* base = top.slot;
    while (is_chain_node(*base)) {
      chain.push_back(base);
      base = below_chain_node(*base);
    }
    if (!chain.empty()) pending.push_back({base, std::move(chain), true});
    inputs.clear();
    for_each_input(*base, [&inputs](Plan& input) { inputs.push_back(&input); });
    for (auto input = inputs.rbegin(); input != inputs.rend(); ++input) pending.push_back({*input, {}, false});
  }
  return plan;
}

Plan push_limit_into_plan(Plan plan, uint64_t offset, uint64_t length) {
  place_limit(plan, offset, length);
  return plan;
}

Plan push_down_limits(Plan plan) {
  rewrite_bottom_up(plan, [](Plan& slot) {
    auto* slice = slot.get_if<Plan::Slice>();
    if (slice == nullptr) return;
    const uint64_t offset = slice->offset;
    const uint64_t length = slice->length;
    replace_by_input(slot, slice->input);
    place_limit(slot, offset, length);
  });
  return plan;
}

// --- Statistics of native tables ------------------------------------------------------------------

namespace {

// The identity and times of a manifest file; all zero when it cannot be read.
struct ManifestStamp {
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t size = 0;
  int64_t modified_seconds = 0;
  int64_t modified_nanoseconds = 0;
  int64_t changed_seconds = 0;
  int64_t changed_nanoseconds = 0;
  bool operator==(const ManifestStamp&) const = default;
};

struct StatisticsKey {
  std::string path;
  std::string column;
  ManifestStamp stamp;
  bool operator==(const StatisticsKey&) const = default;
};

struct StatisticsKeyHash {
  size_t operator()(const StatisticsKey& key) const noexcept {
    size_t hash = std::hash<std::string>{}(key.path);
    const auto mix = [&hash](uint64_t value) { hash = (hash ^ value) * 0x100000001b3ULL + (hash >> 29); };
    mix(std::hash<std::string>{}(key.column));
    mix(key.stamp.device);
    mix(key.stamp.inode);
    mix(key.stamp.size);
    mix(static_cast<uint64_t>(key.stamp.modified_seconds));
    mix(static_cast<uint64_t>(key.stamp.modified_nanoseconds));
    mix(static_cast<uint64_t>(key.stamp.changed_seconds));
    mix(static_cast<uint64_t>(key.stamp.changed_nanoseconds));
    return hash;
  }
};

std::atomic<uint64_t> statistics_reads{0};

// One cache of answers. The lock is held only to look up and to insert: two threads missing on one
// key both read the files, and the later insert wins.
template <class Value>
class StatisticsCache {
 public:
  template <class Compute>
  Value lookup(StatisticsKey key, Compute&& compute) {
    {
      std::lock_guard<std::mutex> held(mutex_);
      const auto found = entries_.find(key);
      if (found != entries_.end()) return found->second;
    }
    const Value value = compute();
    statistics_reads.fetch_add(1, std::memory_order_relaxed);
    std::lock_guard<std::mutex> held(mutex_);
    if (entries_.size() >= STATISTICS_CACHE_LIMIT) entries_.clear();
    entries_.insert_or_assign(std::move(key), value);
    return value;
  }

  size_t size() {
    std::lock_guard<std::mutex> held(mutex_);
    return entries_.size();
  }

 private:
  std::mutex mutex_;
  std::unordered_map<StatisticsKey, Value, StatisticsKeyHash> entries_;
};

StatisticsCache<std::optional<double>>& row_count_cache() {
  static StatisticsCache<std::optional<double>> cache;
  return cache;
}
StatisticsCache<std::optional<double>>& estimate_cache() {
  static StatisticsCache<std::optional<double>> cache;
  return cache;
}
StatisticsCache<uint8_t>& unique_cache() {
  static StatisticsCache<uint8_t> cache;
  return cache;
}

// The local file holding a table's manifest: the path itself, or the object cache's copy of an
// http:// table's manifest when there is one (nothing is fetched).
std::optional<std::string> local_manifest_path(std::string_view table) {
  if (table.find('\0') != std::string_view::npos) return std::nullopt;
  return object_cache_name(column_file_path(table, MANIFEST_FILE_NAME));
}

ManifestStamp stamp_of(const std::optional<std::string>& manifest) {
  struct stat status;
  if (!manifest || ::stat(manifest->c_str(), &status) != 0) return {};
  return {static_cast<uint64_t>(status.st_dev),     static_cast<uint64_t>(status.st_ino),
          static_cast<uint64_t>(status.st_size),    static_cast<int64_t>(status.st_mtim.tv_sec),
          static_cast<int64_t>(status.st_mtim.tv_nsec), static_cast<int64_t>(status.st_ctim.tv_sec),
          static_cast<int64_t>(status.st_ctim.tv_nsec)};
}

// The manifest read from the local file, keeping the block lists of `wanted` only.
std::optional<Manifest> read_local_manifest(const std::optional<std::string>& manifest,
                                            const std::vector<std::string>& wanted) {
  if (!manifest) return std::nullopt;
  Result<MappedFile> mapped = map_local_file(*manifest);
  if (!mapped) return std::nullopt;
  Result<Manifest> parsed = parse_manifest({mapped->address, static_cast<size_t>(mapped->length)}, wanted);
  unmap_file(*mapped);
  if (!parsed) return std::nullopt;
  return std::move(parsed).value();
}

// Looks the statistic up in `cache` under the table's current manifest stamp, computing it from the
// manifest read from its local file on a miss.
template <class Value, class Compute>
Value cached_statistic(StatisticsCache<Value>& cache, std::string_view path, std::string_view column,
                       Compute&& compute) {
  std::optional<std::string> manifest = local_manifest_path(path);
  StatisticsKey key{std::string(path), std::string(column), stamp_of(manifest)};
  return cache.lookup(std::move(key), [&] { return compute(manifest); });
}

}  // namespace

std::optional<double> native_row_count(std::string_view path) {
  return cached_statistic(row_count_cache(), path, "", [](const std::optional<std::string>& file) {
    const std::optional<Manifest> manifest = read_local_manifest(file, {});
    return manifest ? std::optional<double>(static_cast<double>(manifest->row_count)) : std::nullopt;
  });
}

std::optional<double> native_distinct_estimate(std::string_view path, std::string_view column) {
  return cached_statistic(estimate_cache(), path, column, [&](const std::optional<std::string>& file) {
    const std::vector<std::string> names{std::string(column)};
    const std::optional<Manifest> manifest = read_local_manifest(file, names);
    if (!manifest) return std::optional<double>();
    return estimate_distinct_from_sketch(path, *manifest, names).at(0);
  });
}

uint8_t native_column_is_unique(std::string_view path, std::string_view column) {
  return cached_statistic(unique_cache(), path, column, [&](const std::optional<std::string>& file) {
    const std::vector<std::string> names{std::string(column)};
    const std::optional<Manifest> manifest = read_local_manifest(file, names);
    if (!manifest) return DISTINCT_UNKNOWN;
    return read_distinct_flags(path, *manifest, names).at(0);
  });
}

NativeStatisticsCounts native_statistics_counts() {
  return {statistics_reads.load(std::memory_order_relaxed), row_count_cache().size(), estimate_cache().size(),
          unique_cache().size()};
}

bool plan_unique_on(const Plan& plan, std::span<const std::string> names) {
  const Plan* node = &plan;
  while (true) {
    if (const auto* select = node->get_if<Plan::Select>()) {
      const bool passes = std::all_of(names.begin(), names.end(), [select](const std::string& name) {
        return std::any_of(select->exprs.begin(), select->exprs.end(), [&name](const Expr& expr) {
          const auto* column = expr.get_if<Expr::Col>();
          return column != nullptr && column->name == name;
        });
      });
      if (!passes) return false;
      node = select->input.get();
    } else if (const auto* filter = node->get_if<Plan::Filter>()) {
      node = filter->input.get();
    } else if (const auto* sort = node->get_if<Plan::Sort>()) {
      node = sort->input.get();
    } else if (const auto* slice = node->get_if<Plan::Slice>()) {
      node = slice->input.get();
    } else {
      break;
    }
  }
  const auto* scan = node->get_if<Plan::Scan>();
  if (scan == nullptr) return false;
  const auto* native = std::get_if<ScanSource::Native>(&scan->source.source);
  if (native == nullptr) return false;
  return std::any_of(names.begin(), names.end(), [native](const std::string& name) {
    return native_column_is_unique(native->path, name) == DISTINCT_YES;
  });
}

// --- Aggregate pushdown ---------------------------------------------------------------------------

namespace {

// Join nests deeper than this are not searched for a place (the search recurses once per join).
constexpr unsigned MAX_PLACEMENT_DEPTH = 64;

bool is_partial_name(std::string_view name) { return name.substr(0, PARTIAL_RESULT_PREFIX.size()) == PARTIAL_RESULT_PREFIX; }

std::string partial_name(size_t position) { return std::string(PARTIAL_RESULT_PREFIX) + std::to_string(position); }

// One Group's aggregates split in two: for aggregate i, the partial Alias("__ea{i}", Agg(op, x))
// computed below the joins and the final Alias(name, Agg(final op, Col("__ea{i}"))) above them;
// `columns` lists the columns every x reads.
struct PartialAggregateLists {
  ExprList partials;
  ExprList finals;
  std::vector<std::string> columns;
};

// Where a partial Group went: `plan` holds it when `placed`, and is the tree handed back as it came
// otherwise. `group_names` are the partial Group's keys, `pairs` the join keys between it and the
// top (innermost first), and `rows_preserved` says that each partial row reaches the top at most once.
struct Placement {
  Plan plan;
  bool placed = false;
  std::vector<std::string> group_names;
  NamePairs pairs;
  bool rows_preserved = false;
};

Placement unchanged(Plan plan) { return {std::move(plan), false, {}, {}, false}; }

bool has_field(const Schema& schema, std::string_view name) { return find_field(schema, name) != nullptr; }

bool any_partial_field(const Schema& schema) {
  return std::any_of(schema.begin(), schema.end(), [](const Field& field) { return is_partial_name(field.name); });
}

std::vector<std::string> left_names(const NamePairs& pairs) {
  std::vector<std::string> names;
  for (const auto& pair : pairs) names.push_back(pair.first);
  return names;
}

std::vector<std::string> right_names(const NamePairs& pairs) {
  std::vector<std::string> names;
  for (const auto& pair : pairs) names.push_back(pair.second);
  return names;
}

// Calls `visit` with every node of `plan`, inputs pushed in order and taken from the end (the last
// input first), entering the plans of shared subplans when `enter_shared`; stops when it says true.
template <class F>
bool find_node(const Plan& plan, bool enter_shared, F&& visit) {
  std::vector<const Plan*> pending{&plan};
  while (!pending.empty()) {
    const Plan* node = pending.back();
    pending.pop_back();
    if (visit(*node)) return true;
    if (const auto* scan = node->get_if<Plan::Scan>()) {
      const auto* shared = std::get_if<ScanSource::Shared>(&scan->source.source);
      if (enter_shared && shared != nullptr && shared->plan) pending.push_back(shared->plan.get());
      continue;
    }
    for_each_input(*node, [&pending](const Plan& input) { pending.push_back(&input); });
  }
  return false;
}

const ScanSource::Native* native_source(const Plan& plan) {
  const auto* scan = plan.get_if<Plan::Scan>();
  return scan == nullptr ? nullptr : std::get_if<ScanSource::Native>(&scan->source.source);
}

// The partial Group over `plan` when the statistics promise at least MIN_ROWS_PER_PARTIAL_GROUP rows
// per group of one or two keys.
Placement gated_partial(Plan plan, const std::vector<std::string>& keys, const ExprList& partials) {
  if (keys.empty() || keys.size() > 2) return unchanged(std::move(plan));
  std::optional<double> rows;
  find_node(plan, true, [&rows](const Plan& node) {
    if (const auto* native = native_source(node)) {
      const std::optional<double> count = native_row_count(native->path);
      if (count && (!rows || *count > *rows)) rows = count;
    }
    return false;
  });
  if (!rows) return unchanged(std::move(plan));
  double groups = 1.0;
  for (const std::string& key : keys) {
    std::optional<double> estimate;
    const bool found = find_node(plan, false, [&](const Plan& node) {
      const auto* native = native_source(node);
      if (native == nullptr || !has_field(node.get_if<Plan::Scan>()->schema, key)) return false;
      estimate = native_distinct_estimate(native->path, key);
      return true;
    });
    if (!found || !estimate) return unchanged(std::move(plan));
    groups = std::max(groups, *estimate);
  }
  if (*rows / groups < MIN_ROWS_PER_PARTIAL_GROUP) return unchanged(std::move(plan));
  ExprList group_keys;
  for (const std::string& key : keys) group_keys.emplace_back(Expr::Col{key});
  Plan group = Plan::Group{box_plan(std::move(plan)), std::move(group_keys), clone_expr_list(partials)};
  return {std::move(group), true, keys, {}, true};
}

Placement push_partial_aggregate(Plan plan, const RequiredNames& keys, const PartialAggregateLists& lists,
                                 unsigned depth);

// Whether each name reads the same column through the join's output as through one of its inputs:
// a name of one input only, and for the right input one that the join outputs under that name (not
// a right key, not suffixed).
bool names_resolve_to_one_side(const RequiredNames& keys, const std::vector<std::string>& columns,
                               const Schema& left, const Schema& right, const NamePairs& on) {
  const std::vector<std::pair<std::string, std::string>> outputs = right_output_names(left, right, build_name_set(on));
  const auto resolves = [&](const std::string& name) {
    const bool in_left = has_field(left, name);
    if (in_left) return !has_field(right, name);
    return std::any_of(outputs.begin(), outputs.end(),
                       [&name](const auto& output) { return output.first == name && output.second == name; });
  };
  return std::all_of(keys.begin(), keys.end(), resolves) && std::all_of(columns.begin(), columns.end(), resolves);
}

// The join `Join(P1, Join(P2, A, B), R)` whose right input R holds the aggregated columns, turned into
// `Join(P2, A, partial Group over Join(P1, B, R))` when R joins columns of B only and the gate lets
// the partial Group through; handed back as it came otherwise.
Placement rotate_into_left_join(Plan plan, const RequiredNames& keys, const PartialAggregateLists& lists) {
  auto& outer = *plan.get_if<Plan::Join>();
  auto& inner = *outer.left->get_if<Plan::Join>();
  KernelResult<Schema> a_schema = resolve_plan_schema(*inner.left);
  KernelResult<Schema> b_schema = resolve_plan_schema(*inner.right);
  KernelResult<Schema> r_schema = resolve_plan_schema(*outer.right);
  if (!a_schema || !b_schema || !r_schema) return unchanged(std::move(plan));
  const Schema& a = *a_schema;
  const Schema& b = *b_schema;
  if (any_partial_field(a) || any_partial_field(b) || any_partial_field(*r_schema)) return unchanged(std::move(plan));
  // R must join columns of B that L shows as B's (a name A also has denotes A's column there).
  for (const auto& pair : outer.on) {
    if (!has_field(b, pair.first) || has_field(a, pair.first)) return unchanged(std::move(plan));
  }
  // The aggregated columns must stay R's in Join(P1, B, R).
  for (const std::string& column : lists.columns) {
    if (has_field(b, column)) return unchanged(std::move(plan));
  }
  const NameSet inner_right_keys = build_name_set(inner.on);
  std::vector<std::string> rotated_keys;
  for (const std::string& key : keys) {
    if (has_field(a, key)) continue;
    // Every key must come out of the rotated join as the column it named: A's, or B's where the
    // inner join outputs it under its own name. Keys of R only are not carried.
    if (!has_field(b, key) || inner_right_keys.contains(key)) return unchanged(std::move(plan));
    rotated_keys.push_back(key);
  }
  for (const auto& pair : inner.on) {
    if (std::find(rotated_keys.begin(), rotated_keys.end(), pair.second) == rotated_keys.end()) {
      rotated_keys.push_back(pair.second);
    }
  }
  Plan rotated = Plan::Join{std::move(inner.right), std::move(outer.right), outer.on, JoinKind::Inner};
  const auto restore = [&](Plan join) {
    auto& pieces = *join.get_if<Plan::Join>();
    inner.right = std::move(pieces.left);
    outer.right = std::move(pieces.right);
    return unchanged(std::move(plan));
  };
  if (!resolve_plan_schema(rotated)) return restore(std::move(rotated));
  Placement gated = gated_partial(std::move(rotated), rotated_keys, lists.partials);
  if (!gated.placed) {
    if (gated.plan.get_if<Plan::Join>() == nullptr) {
      stop("internal error: entered unreachable code: gated_partial returns its input");
    }
    return restore(std::move(gated.plan));
  }
  Placement result{Plan::Join{std::move(inner.left), box_plan(std::move(gated.plan)), inner.on, JoinKind::Inner},
                   true, std::move(rotated_keys), inner.on, false};
  result.rows_preserved = plan_unique_on(*result.plan.get_if<Plan::Join>()->left, left_names(inner.on));
  return result;
}

Placement place_in_join(Plan plan, const RequiredNames& keys, const PartialAggregateLists& lists, unsigned depth) {
  auto& join = *plan.get_if<Plan::Join>();
  KernelResult<Schema> left_schema = resolve_plan_schema(*join.left);
  KernelResult<Schema> right_schema = resolve_plan_schema(*join.right);
  if (!left_schema || !right_schema) return unchanged(std::move(plan));
  const Schema& left = *left_schema;
  const Schema& right = *right_schema;
  if (any_partial_field(left) || any_partial_field(right) ||
      !names_resolve_to_one_side(keys, lists.columns, left, right, join.on)) {
    return unchanged(std::move(plan));
  }
  const auto all_in = [&lists](const Schema& schema) {
    return std::all_of(lists.columns.begin(), lists.columns.end(),
                       [&schema](const std::string& name) { return has_field(schema, name); });
  };
  const bool to_right = all_in(right);
  if (!to_right && !all_in(left)) return unchanged(std::move(plan));
  const Schema& side = to_right ? right : left;
  const Schema& other = to_right ? left : right;
  RequiredNames side_keys;
  for (const std::string& key : keys) {
    if (has_field(side, key)) side_keys.insert(key);
  }
  for (const auto& pair : join.on) side_keys.insert(to_right ? pair.second : pair.first);
  for (const std::string& key : keys) {
    if (!has_field(other, key) && !side_keys.contains(key)) return unchanged(std::move(plan));
  }
  PlanPtr& side_input = to_right ? join.right : join.left;
  Placement below = push_partial_aggregate(std::move(*side_input), side_keys, lists, depth + 1);
  *side_input = std::move(below.plan);
  if (below.placed) {
    below.pairs.insert(below.pairs.end(), join.on.begin(), join.on.end());
    if (below.rows_preserved) {
      below.rows_preserved = to_right ? plan_unique_on(*join.left, left_names(join.on))
                                      : plan_unique_on(*join.right, right_names(join.on));
    }
    below.plan = std::move(plan);
    return below;
  }
  if (to_right) {
    const auto* inner = join.left->get_if<Plan::Join>();
    if (inner != nullptr && inner->kind == JoinKind::Inner) return rotate_into_left_join(std::move(plan), keys, lists);
  }
  return unchanged(std::move(plan));
}

Placement push_partial_aggregate(Plan plan, const RequiredNames& keys, const PartialAggregateLists& lists,
                                 unsigned depth) {
  if (plan.get_if<Plan::Group>() != nullptr) return unchanged(std::move(plan));
  if (const auto* join = plan.get_if<Plan::Join>()) {
    if (join->kind != JoinKind::Inner || depth >= MAX_PLACEMENT_DEPTH) return unchanged(std::move(plan));
    return place_in_join(std::move(plan), keys, lists, depth);
  }
  KernelResult<Schema> schema = resolve_plan_schema(plan);
  if (!schema) return unchanged(std::move(plan));
  const bool holds_columns = std::all_of(lists.columns.begin(), lists.columns.end(),
                                         [&schema](const std::string& name) { return has_field(*schema, name); });
  if (!holds_columns) return unchanged(std::move(plan));
  std::vector<std::string> group_keys;
  for (const std::string& key : keys) {
    if (has_field(*schema, key)) group_keys.push_back(key);
  }
  if (group_keys.size() < keys.size()) return unchanged(std::move(plan));
  return gated_partial(std::move(plan), group_keys, lists.partials);
}

// Whether every partial group name equals a key, or is joined by a pair to a key.
bool names_covered_by_keys(const std::vector<std::string>& group_names, const std::vector<std::string>& keys,
                           const NamePairs& pairs) {
  const auto is_key = [&keys](const std::string& name) { return std::find(keys.begin(), keys.end(), name) != keys.end(); };
  return std::all_of(group_names.begin(), group_names.end(), [&](const std::string& name) {
    if (is_key(name)) return true;
    return std::any_of(pairs.begin(), pairs.end(), [&](const auto& pair) {
      return (pair.first == name && is_key(pair.second)) || (pair.second == name && is_key(pair.first));
    });
  });
}

std::optional<AggTag> final_op(AggTag op) {
  switch (op) {
    case AggTag::Sum:
    case AggTag::Count:
      return AggTag::Sum;
    case AggTag::Min:
    case AggTag::Max:
      return op;
    default:
      return std::nullopt;
  }
}

bool numeric_kind(Kind kind) { return kind == Kind::Int || kind == Kind::Float; }

// The Group in `slot` (over a join) split into a partial Group below the joins and a final Group or
// Select above them, when every check lets it and a place is found; unchanged otherwise.
void split_group_over_join(Plan& slot) {
  auto& group = *slot.get_if<Plan::Group>();
  std::vector<std::string> key_names;
  for (const Expr& key : group.keys) {
    const auto* column = key.get_if<Expr::Col>();
    if (column == nullptr) return;
    key_names.push_back(column->name);
  }
  if (group.aggs.empty()) return;
  PartialAggregateLists lists;
  bool all_partial = true;
  for (size_t i = 0; i < group.aggs.size(); ++i) {
    const Expr& expr = group.aggs[i];
    const Expr* aggregate = &expr;
    if (const auto* alias = expr.get_if<Expr::Alias>()) aggregate = alias->inner.get();
    const auto* agg = aggregate->get_if<Expr::Agg>();
    const std::optional<std::string_view> name = find_output_name(expr);
    if (agg == nullptr || !name) return;
    const std::optional<AggTag> final_tag = final_op(agg->op.tag);
    if (!final_tag) return;
    if (!is_partial_name(*name)) all_partial = false;
    collect_expr_columns(*agg->inner, lists.columns);
    lists.partials.emplace_back(Expr::Alias{partial_name(i), box_expr(Expr::Agg{agg->op, box_expr(clone_expr(*agg->inner))})});
    lists.finals.emplace_back(Expr::Alias{
        std::string(*name), box_expr(Expr::Agg{AggOp{*final_tag, agg->op.q}, box_expr(Expr::Col{partial_name(i)})})});
  }
  if (all_partial) return;
  if (std::any_of(lists.columns.begin(), lists.columns.end(), [](const std::string& c) { return is_partial_name(c); })) {
    return;
  }
  // Sums, minima, maxima and counts of Int and Float values keep their kinds when recombined; other
  // kinds are left alone.
  KernelResult<Schema> output = resolve_plan_schema(slot);
  if (!output) return;
  for (size_t i = 0; i < group.aggs.size(); ++i) {
    if (!numeric_kind((*output)[group.keys.size() + i].kind)) return;
  }
  const RequiredNames keys(key_names.begin(), key_names.end());
  Placement placement = push_partial_aggregate(std::move(*group.input), keys, lists, 0);
  if (!placement.placed) {
    *group.input = std::move(placement.plan);
    return;
  }
  if (placement.rows_preserved && names_covered_by_keys(placement.group_names, key_names, placement.pairs)) {
    ExprList exprs = std::move(group.keys);
    for (Expr& final_expr : lists.finals) {
      auto& alias = *final_expr.get_if<Expr::Alias>();
      auto* agg = alias.inner->get_if<Expr::Agg>();
      if (agg == nullptr || agg->inner->get_if<Expr::Col>() == nullptr) stop("internal error: entered unreachable code");
      exprs.emplace_back(Expr::Alias{std::move(alias.name), std::move(agg->inner)});
    }
    slot = Plan::Select{box_plan(std::move(placement.plan)), std::move(exprs)};
    return;
  }
  slot = Plan::Group{box_plan(std::move(placement.plan)), std::move(group.keys), std::move(lists.finals)};
}

}  // namespace

Plan push_down_aggregates(Plan plan) {
  std::vector<Plan*> pending{&plan};
  while (!pending.empty()) {
    Plan* slot = pending.back();
    pending.pop_back();
    if (const auto* group = slot->get_if<Plan::Group>(); group != nullptr && group->input->get_if<Plan::Join>()) {
      split_group_over_join(*slot);
    }
    for_each_input(*slot, [&pending](Plan& input) { pending.push_back(&input); });
  }
  return plan;
}

}  // namespace tarvik
