/*
 * Runs an aggregating plan on several workers by cutting it in two: partial aggregates over
 * disjoint fragments go out as serialized requests, and the gathered tables are merged and
 * finished in this process. run_distributed_collect drives the steps in a fixed order: find the
 * cut, split the aggregates, build fragments, run the requests, merge, fill in variances, replay
 * the stack. Hidden column names and column positions tie these steps together, so partials,
 * merges and finishes must agree on both. The worker threads share one WorkState, whose queue
 * hands out request indexes and whose slots collect the tables in request order.
 */
#include "dist.h"

#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <unordered_map>

#include "exec/group.h"
#include "exec/parallel.h"
#include "frame.h"
#include "io/native.h"
#include "kernels/table.h"
#include "net.h"
#include "plan/build.h"
#include "plan/builders.h"
#include "plan/nodes.h"
#include "plan/schema.h"
#include "plan/serialize.h"
#include "query/collect.h"

namespace tarvik {

namespace {

// Calls `visit` with every node of the tree in pre-order.
template <class F>
void visit_plan_nodes(const Plan& root, F&& visit) {
  // clone_replacing counts nodes by this same walk over for_each_input; if one of the two changed
  // its order alone, an index found here would name another node there.
  walk_tree(
      root, [](const Plan& node, auto&& f) { for_each_input(node, f); },
      [&](const Plan& node) {
        visit(node);
        return Walk::Into;
      });
}

// The row count a native scan's manifest records, read as planning reads it; none when unreadable.
std::optional<uint64_t> native_scan_rows(const Plan& node) {
  const Plan::Scan* scan = node.get_if<Plan::Scan>();
  if (scan == nullptr) return std::nullopt;
  const ScanSource::Native* native = std::get_if<ScanSource::Native>(&scan->source.source);
  if (native == nullptr) return std::nullopt;
  // The error of a failed read is dropped: the scan is then no split candidate and counts as 0
  // rows in the total of choose_split_scan.
  Result<Manifest> manifest = read_manifest(native->path);
  if (!manifest) return std::nullopt;
  return manifest->row_count;
}

// A Select whose expressions are all aggregates, each under at most one Alias.
bool is_global_aggregate_select(const Plan::Select& select) {
  // An empty list would run through the loop untested and pass, so it is refused first.
  if (select.exprs.empty()) return false;
  for (const Expr& expr : select.exprs) {
    const Expr* inner = &expr;
    // One Alias is peeled off and no more: Alias(Agg) passes, while Alias(Alias(Agg)) leaves an
    // Alias in `inner` and the Select counts as an ordinary one.
    if (const Expr::Alias* alias = expr.get_if<Expr::Alias>()) inner = alias->inner.get();
    if (inner == nullptr || inner->get_if<Expr::Agg>() == nullptr) return false;
  }
  return true;
}

// These are the two tests, in the same order, by which run_distributed_collect later picks its
// fragments. Accepting more here would yield cuts for which no fragments can be built.
bool cut_input_is_eligible(const Plan& input) {
  return choose_split_scan(input).has_value() || find_shuffle_join(input) != nullptr;
}

// Through Selects, Withs and Filters to the first node of another kind.
const Plan* below_row_maps(const Plan& input) {
  const Plan* node = &input;
  while (true) {
    if (const auto* select = node->get_if<Plan::Select>()) {
      node = select->input.get();
    } else if (const auto* with = node->get_if<Plan::With>()) {
      node = with->input.get();
    } else if (const auto* filter = node->get_if<Plan::Filter>()) {
      node = filter->input.get();
    } else {
      return node;
    }
  }
}

bool key_column_is_int(const Plan& plan, std::string_view name) {
  KernelResult<Schema> schema = resolve_plan_schema(plan);
  // A schema that does not resolve counts as "no Int key": the join is passed over and no error is
  // reported from here.
  if (!schema.ok()) return false;
  const Field* field = find_field(schema.value(), name);
  return field != nullptr && field->kind == Kind::Int;
}

// The pre-order position of `target` in the tree (it must be there).
size_t preorder_index(const Plan& root, const Plan* target) {
  size_t index = 0;
  size_t found = 0;
  visit_plan_nodes(root, [&](const Plan& node) {
    // Nodes are compared by address, so `target` must point into this very tree; an equal node of
    // a copy is not found, and the result is then 0, the root's position.
    if (&node == target) found = index;
    ++index;
  });
  return found;
}

// A copy of `root` in which the node at pre-order position `index` is replaced by `replace(node)`.
template <class Replace>
Plan clone_replacing(const Plan& root, size_t index, Replace&& replace) {
  // The copy has the shape of the original, which is why a position found in the original is valid
  // in it. The original is left untouched.
  Plan copy = clone_plan(root);
  size_t position = 0;
  walk_tree(
      copy, [](Plan& node, auto&& f) { for_each_input(node, f); },
      [&](Plan& node) {
        // With index 2, the nodes at 0 and 1 are entered and the third one visited is replaced.
        if (position++ != index) return Walk::Into;
        node = replace(std::move(node));
        // Stopping keeps the walk out of the node just put in place, which may hold the old node
        // as its input.
        return Walk::Stop;
      });
  return copy;
}

Expr column(std::string_view name) { return Expr(Expr::Col{std::string(name)}); }
Expr int_literal(int64_t value) { return Expr(Expr::Lit{LitValue::of_int(value)}); }

// Position 2 with tag "s" gives "__p2_s". The position keeps two aggregates over the same column
// apart, the tag keeps the partials of one aggregate apart.
std::string partial_name(uint64_t position, std::string_view tag) {
  return "__p" + std::to_string(position) + "_" + std::string(tag);
}

// The name the finish carries: the aggregate's alias, else the name a local run gives the aggregate,
// so that an unaliased sum of x comes back as x and not as its partial's hidden name.
Expr name_finish(Expr finish, const std::optional<std::string>& name) {
  return name ? build_alias_expr(std::move(finish), *name) : std::move(finish);
}

// Null (Float) when the count is 0, else the sum over the count: a mean of no values is null, as a
// local run gives it, not 0 / 0.
Expr mean_finish(Expr sum, Expr count) {
  // The count is needed in the test and in the division, so it is cloned here before the division
  // takes the original.
  Expr zero = build_eq_expr(clone_expr(count), int_literal(0));
  return build_if_else_expr(std::move(zero), Expr(Expr::Lit{LitValue::null_of(Kind::Float)}),
                            build_expr_div(std::move(sum), build_cast_expr(std::move(count), Kind::Float)));
}

// --- Worker threads --------------------------------------------------------------------------------

struct RequestSlot {
  // A request index is either in the queue or held by one thread, so a slot has one writer at a
  // time.
  std::mutex mutex;
  std::optional<CellRef> table;
  // Stays set when a later attempt succeeds; run_worker_threads looks at the table first, so the
  // error then has no effect.
  std::optional<EngineError> first_error;
};

// Atomic because the thread that runs the request writes its entry while the other threads read it
// for their sums.
struct ProgressEntry {
  std::atomic<uint64_t> done{0}, total{0}, rows{0};
};

// Shared by all worker threads. The requests and the context are borrowed and must outlive the
// threads. Slots and progress get their size before the threads start and keep it, so references
// to their elements stay valid without a lock on the vectors.
struct WorkState {
  const std::vector<std::vector<uint8_t>>* requests = nullptr;
  QueryContext* context = nullptr;
  std::mutex queue_mutex;
  std::vector<size_t> queue;  // taken from the back
  std::vector<RequestSlot> slots;
  std::vector<ProgressEntry> progress;
  std::mutex connect_mutex;
  // Kept outside the slots because a thread that cannot connect has not taken a request yet, so
  // there is no slot to blame.
  std::optional<EngineError> first_connect_error;
};

// Overwrites the context's counters: one stage, with the given blocks and rows.
void record_worker_progress(void* argument, uint64_t done, uint64_t total, uint64_t rows) {
  // The untyped argument must be the QueryContext itself, as run_plan_on_worker passes it.
  // record_fragment_progress takes a FragmentProgress instead and hands on the context found
  // inside it.
  QueryContext& context = *static_cast<QueryContext*>(argument);
  context.stage.store(0, std::memory_order_relaxed);
  context.stages.store(1, std::memory_order_relaxed);
  context.blocks_done.store(done, std::memory_order_relaxed);
  context.blocks_total.store(total, std::memory_order_relaxed);
  context.rows_out.store(rows, std::memory_order_relaxed);
}

// Progress of one request: its latest counters, then the sums over all requests into the context.
struct FragmentProgress {
  WorkState* state;
  size_t index;
};

void record_fragment_progress(void* argument, uint64_t done, uint64_t total, uint64_t rows) {
  const FragmentProgress& where = *static_cast<FragmentProgress*>(argument);
  WorkState& state = *where.state;
  ProgressEntry& entry = state.progress[where.index];
  // The counters are stored, not added, so a request that runs again on another connection
  // overwrites its entry. If it failed at 30 blocks and the second attempt reports 10, the entry
  // says 10, not 40.
  entry.done.store(done, std::memory_order_relaxed);
  entry.total.store(total, std::memory_order_relaxed);
  entry.rows.store(rows, std::memory_order_relaxed);
  uint64_t sums[3] = {0, 0, 0};
  // A request that has not started adds 0 to the total as well, so the total grows while requests
  // are taken up: entries at 3 of 10, 5 of 10 and one untouched give 8 of 20.
  for (const ProgressEntry& each : state.progress) {
    sums[0] += each.done.load(std::memory_order_relaxed);
    sums[1] += each.total.load(std::memory_order_relaxed);
    sums[2] += each.rows.load(std::memory_order_relaxed);
  }
  record_worker_progress(state.context, sums[0], sums[1], sums[2]);
}

// One worker thread: one connection, requests one after another until the queue is empty, this
// connection fails a request, or the query is cancelled. No lock is held while the socket is used.
void run_worker_connection(WorkState& state, const std::string& address) {
  // A failed connection ends this thread only. The requests stay in the queue for the others, and
  // the error is reported only if some request has no table and was never tried.
  Result<Socket> socket = connect_worker(address);
  if (!socket) {
    std::lock_guard lock(state.connect_mutex);
    if (!state.first_connect_error) state.first_connect_error.emplace(std::move(socket).error());
    return;
  }
  if (state.context->cancelled()) return;
  while (true) {
    size_t index = 0;
    {
      std::lock_guard lock(state.queue_mutex);
      if (state.queue.empty()) return;
      index = state.queue.back();
      // Taken out under the same lock that read it, so no two threads run the same request at
      // once.
      state.queue.pop_back();
    }
    // Lives on this stack frame for the one exchange and is what record_fragment_progress receives
    // as its argument.
    FragmentProgress where{&state, index};
    Result<CellRef> result = exchange_worker_frames(socket->fd(), (*state.requests)[index], state.context, &where,
                                                    record_fragment_progress);
    RequestSlot& slot = state.slots[index];
    if (!result) {
      {
        // The error is recorded before the index returns to the queue, so the thread that takes
        // the request next finds it set and a second failure does not replace the first.
        std::lock_guard lock(slot.mutex);
        if (!slot.first_error) slot.first_error.emplace(std::move(result).error());
      }
      std::lock_guard lock(state.queue_mutex);
      // Pushed to the end from which requests are taken, so it is the next one handed out. This
      // thread then returns and does not use the connection again after a failed exchange.
      state.queue.push_back(index);
      return;
    }
    {
      std::lock_guard lock(slot.mutex);
      slot.table = std::move(result).value();
    }
    if (state.context->cancelled()) return;
  }
}

// --- The local finish --------------------------------------------------------------------------------

// The bytes of a row's key values, equal exactly when the group-by puts the rows in one group.
void append_key_value(std::string& key, const Value& value) {
  // The tag goes first so that values of different kinds differ even where their payloads could
  // agree; a null is its tag alone.
  key.push_back(static_cast<char>(value.tag()));
  switch (value.tag()) {
    case Value::Tag::Int: {
      const int64_t v = std::get<int64_t>(value.value);
      key.append(reinterpret_cast<const char*>(&v), sizeof v);
      break;
    }
    case Value::Tag::Float: {
      const double v = std::get<double>(value.value);
      key.append(reinterpret_cast<const char*>(&v), sizeof v);
      break;
    }
    case Value::Tag::Bool:
      key.push_back(std::get<bool>(value.value) ? 1 : 0);
      break;
    case Value::Tag::Str: {
      const BlockString& text = std::get<BlockString>(value.value);
      // The length goes before the text so that neighbouring keys cannot run together: without it
      // ("ab", "c") and ("a", "bc") would have the same text bytes.
      const uint64_t length = text.size();
      key.append(reinterpret_cast<const char*>(&length), sizeof length);
      key.append(text.data(), text.size());
      break;
    }
    case Value::Tag::Null:
      break;
  }
}

// The key bytes of every row of the first `key_count` columns of `table`.
std::vector<std::string> row_keys(const Cell* table, size_t key_count) {
  // The row count comes from the table, not from a key column. With key_count 0 every row
  // therefore still gets a key, the empty one, and the rows of a global aggregate fall into one
  // group.
  const uint64_t rows = table_row_count(table);
  std::vector<std::string> keys(rows);
  for (const CellRef& key_column : table_columns_range(table, 0, key_count)) {
    const BlockVector<Value> values = column_to_values(key_column.get());
    for (uint64_t row = 0; row < rows; ++row) append_key_value(keys[row], values[row]);
  }
  return keys;
}

// Int values are widened; a null or a value of another kind gives nothing, which merge_variance
// replaces by 0.0.
std::optional<double> float_value(const Value& value) {
  if (value.tag() == Value::Tag::Float) return std::get<double>(value.value);
  if (value.tag() == Value::Tag::Int) return static_cast<double>(std::get<int64_t>(value.value));
  return std::nullopt;
}

// The variance column of the aggregate at `position` for the rows of `merged`: each part's count,
// mean and variance per group, folded by the pairwise rule in part order.
Result<CellRef> merge_variance(const std::vector<CellRef>& parts, const Cell* merged, size_t key_count,
                               uint64_t position) {
  // Keyed by the bytes from row_keys, because the rows of a group stand at different positions in
  // each part and in the merged table.
  std::unordered_map<std::string, Moments> groups;
  for (const CellRef& part : parts) {
    const Cell* counts = table_column_by_name(part.get(), partial_name(position, "n"));
    const Cell* means = table_column_by_name(part.get(), partial_name(position, "m"));
    const Cell* variances = table_column_by_name(part.get(), partial_name(position, "v"));
    if (counts == nullptr || means == nullptr || variances == nullptr) return EngineError::type();
    const std::vector<std::string> keys = row_keys(part.get(), key_count);
    const BlockVector<Value> n = column_to_values(counts);
    const BlockVector<Value> m = column_to_values(means);
    const BlockVector<Value> v = column_to_values(variances);
    for (size_t row = 0; row < keys.size(); ++row) {
      // A part that counted no value for the group adds nothing. If that holds for every part, the
      // group gets no entry here and its variance comes out null below.
      if (n[row].tag() != Value::Tag::Int || std::get<int64_t>(n[row].value) <= 0) continue;
      Moments moments;
      moments.n = static_cast<uint64_t>(std::get<int64_t>(n[row].value));
      moments.mean = float_value(m[row]).value_or(0.0);
      // Undoes the division by n - 1 to get back the sum of squared deviations, which can be
      // merged while a variance cannot. The values 1, 2, 3 arrive as n = 3 and variance 1, giving
      // m2 = 2. With n = 1 the factor is 0, so a null variance gives m2 = 0.
      moments.m2 = float_value(v[row]).value_or(0.0) * (static_cast<double>(moments.n) - 1.0);
      Moments& group = groups[keys[row]];
      // A count of 0 marks an entry the lookup has just created, since rows with a count of 0 were
      // skipped above.
      if (group.n == 0) {
        group = moments;
      } else {
        // Floating-point results depend on the order of merging. The parts stand in request order,
        // so the outcome does not depend on which worker answered first.
        moments_merge(group, moments);
      }
    }
  }
  ColumnBuilder builder = new_agg_builder(Kind::Float);
  // One value is pushed per merged row, in row order, so that the new column lines up with the
  // keys beside it.
  for (const std::string& key : row_keys(merged, key_count)) {
    auto found = groups.find(key);
    std::optional<double> variance = found == groups.end() ? std::nullopt : moments_variance(found->second);
    if (variance) {
      push_agg_value(builder, Val::of_float(*variance));
    } else {
      push_null(builder);
    }
  }
  return finish_agg_builder(std::move(builder));
}

// The merged table with the variance columns (at `positions`, after the keys) replaced by their
// pairwise merge.
Result<CellRef> finish_variances(const std::vector<CellRef>& parts, CellRef merged, size_t key_count,
                                 const std::vector<uint64_t>& positions) {
  if (positions.empty()) return merged;
  const std::vector<std::string> names = table_column_names(merged.get());
  std::vector<CellRef> columns = table_columns_range(merged.get(), 0, names.size());
  for (uint64_t position : positions) {
    Result<CellRef> variance = merge_variance(parts, merged.get(), key_count, position);
    if (!variance) return std::move(variance).error();
    // The output has the keys first and then one column per aggregate. With 2 keys, the aggregate
    // at position 2 is column 4.
    columns[key_count + position] = std::move(variance).value();
  }
  // The views point into `names`, which must stay alive until the table is built.
  const std::vector<std::string_view> views(names.begin(), names.end());
  KernelResult<CellRef> table = table_from_columns(views, std::move(columns));
  if (!table.ok()) return EngineError(table.error());
  return std::move(table).value();
}

LazyPlan scan_of_table(CellRef table) {
  KernelResult<Plan> plan = build_table_scan_plan(Frame(std::move(table)));
  // The error is returned as the LazyPlan; callers pass it on to the builders untested and check
  // the result of collect_plan.
  if (!plan.ok()) return EngineError(plan.error());
  return std::move(plan).value();
}

// The nodes that stood above the cut, applied again from the one nearest the cut up to the root.
LazyPlan apply_stack(LazyPlan plan, const std::vector<const Plan*>& stack) {
  // The stack is root first, so it is walked backwards: for Slice over Sort over the cut, the Sort
  // is applied first and the Slice then takes rows of the sorted table.
  for (auto node = stack.rbegin(); node != stack.rend(); ++node) {
    // These three kinds are the ones find_cut pushes. A kind added there needs a branch here, or
    // its node would silently drop out of the result.
    if (const auto* sort = (*node)->get_if<Plan::Sort>()) {
      plan = build_sort_plan(std::move(plan), sort->keys);
    } else if (const auto* select = (*node)->get_if<Plan::Select>()) {
      plan = build_select_plan(std::move(plan), clone_expr_list(select->exprs));
    } else if (const auto* slice = (*node)->get_if<Plan::Slice>()) {
      plan = build_slice_lazy_plan(std::move(plan), slice->offset, slice->length);
    }
  }
  return plan;
}

}  // namespace

// --- The cut -----------------------------------------------------------------------------------------

std::optional<DistCut> find_cut(const Plan& root) {
  DistCut found;
  const Plan* node = &root;
  while (true) {
    if (const auto* select = node->get_if<Plan::Select>()) {
      // An aggregate Select with an unsuitable input is stacked like any other. For Select(sum)
      // over a Group over a scan, the search goes on and cuts at the Group, and the Select runs
      // locally on the merged groups.
      if (is_global_aggregate_select(*select) && cut_input_is_eligible(*select->input)) break;
      found.stack.push_back(node);
      node = select->input.get();
    } else if (const auto* sort = node->get_if<Plan::Sort>()) {
      found.stack.push_back(node);
      node = sort->input.get();
    } else if (const auto* slice = node->get_if<Plan::Slice>()) {
      found.stack.push_back(node);
      node = slice->input.get();
    } else if (const auto* group = node->get_if<Plan::Group>()) {
      // The search does not go below a Group: the stack has no way to replay one, so an unsuitable
      // input means no cut at all.
      if (!cut_input_is_eligible(*group->input)) return std::nullopt;
      break;
    } else {
      return std::nullopt;
    }
  }
  found.cut = node;
  return found;
}

std::optional<SplitSource> choose_split_scan(const Plan& input) {
  std::vector<SplitSource> candidates;
  std::vector<const Plan*> pending{&input};
  while (!pending.empty()) {
    const Plan* node = pending.back();
    pending.pop_back();
    if (const auto* select = node->get_if<Plan::Select>()) {
      pending.push_back(select->input.get());
    } else if (const auto* with = node->get_if<Plan::With>()) {
      pending.push_back(with->input.get());
    } else if (const auto* filter = node->get_if<Plan::Filter>()) {
      pending.push_back(filter->input.get());
    } else if (const auto* join = node->get_if<Plan::Join>()) {
      // Left first: the stack takes the right side (when it may be split) underneath.
      if (join->kind == JoinKind::Inner) pending.push_back(join->right.get());
      // Ranges of the left side of a semi join give separate pieces of its output. Ranges of the
      // right side would not, since one left row could find a match in two of them and come back
      // twice, so the right side is followed for Inner only.
      pending.push_back(join->left.get());
    } else if (const auto* scan = node->get_if<Plan::Scan>(); scan != nullptr && !scan->limit) {
      // A scan with its own limit is no candidate, but its manifest rows still count in the total
      // below.
      if (std::optional<uint64_t> rows = native_scan_rows(*node)) candidates.push_back({node, *rows});
    }
  }
  if (candidates.empty()) return std::nullopt;
  SplitSource best = candidates.front();
  for (const SplitSource& candidate : candidates) {
    if (candidate.rows >= best.rows) best = candidate;
  }
  uint64_t total = 0;
  // The sum covers the whole subtree, including branches not searched above such as the right side
  // of a semi join, because each range fragment carries all the other tables uncut.
  visit_plan_nodes(input, [&](const Plan& node) { total += native_scan_rows(node).value_or(0); });
  // The manifests are read a second time for the total, so it could come out below the chosen
  // count; the test keeps the unsigned subtraction from wrapping.
  const uint64_t others = total > best.rows ? total - best.rows : 0;
  // The product is taken in 128 bits because eight times a 64-bit count can overflow. With 1000
  // rows in the best scan, 100 others weigh 800 and the split stands; 126 weigh 1008 and it is
  // refused.
  const unsigned __int128 weighted = static_cast<unsigned __int128>(others) * 8;
  if (weighted > best.rows) return std::nullopt;
  return best;
}

const Plan* find_shuffle_join(const Plan& input) {
  const Plan* node = below_row_maps(input);
  const auto* join = node->get_if<Plan::Join>();
  // A null key falls into no partition, so a join that must keep unmatched left rows would lose
  // them here. Inner and Semi do not keep such rows.
  if (join == nullptr || (join->kind != JoinKind::Inner && join->kind != JoinKind::Semi) || join->on.size() != 1) {
    return nullptr;
  }
  if (!key_column_is_int(*join->left, join->on[0].first) || !key_column_is_int(*join->right, join->on[0].second)) {
    return nullptr;
  }
  return node;
}

Expr build_partition_predicate(uint64_t n, uint64_t i, std::string_view key) {
  const int64_t parts = static_cast<int64_t>(n);
  // Adding n lifts a negative remainder into range. For n = 4 and key -3 the remainder is -3, the
  // sum 1 and the partition 1; were the remainder already 1, the sum 5 would give 1 as well.
  Expr shifted = build_expr_add(build_expr_mod(column(key), int_literal(parts)), int_literal(parts));
  return build_eq_expr(build_expr_mod(std::move(shifted), int_literal(parts)), int_literal(static_cast<int64_t>(i)));
}

Plan build_range_fragment(const Plan& input, const Plan* split, uint64_t offset, uint64_t length) {
  return clone_replacing(input, preorder_index(input, split), [&](Plan scan) {
    // The Slice sits directly on the scan, below filters and joins, so offset and length count
    // rows of the table itself, and consecutive ranges neither overlap nor leave gaps.
    return Plan(Plan::Slice{box_plan(std::move(scan)), offset, length});
  });
}

std::vector<Plan> build_shuffle_fragments(const Plan& input, const Plan* join, uint64_t n) {
  const size_t index = preorder_index(input, join);
  std::vector<Plan> fragments;
  fragments.reserve(n);
  for (uint64_t partition = 0; partition < n; ++partition) {
    fragments.push_back(clone_replacing(input, index, [&](Plan node) {
      // The node must be a Join, as find_shuffle_join guarantees for the pointer it returns.
      Plan::Join& shuffled = std::get<Plan::Join>(node.node);
      const auto& [left_key, right_key] = shuffled.on[0];
      // Both sides are filtered to the same partition number, so equal keys meet in the same
      // fragment: with n = 3, key 7 is in partition 1 on the left and on the right.
      shuffled.left = box_plan(Plan(
          Plan::Filter{std::move(shuffled.left), build_partition_predicate(n, partition, left_key)}));
      shuffled.right = box_plan(Plan(
          Plan::Filter{std::move(shuffled.right), build_partition_predicate(n, partition, right_key)}));
      return node;
    }));
  }
  return fragments;
}

// --- Partial aggregates ------------------------------------------------------------------------------

std::optional<PartialAggregates> split_partial_aggregates(const Expr& aggregate, uint64_t position) {
  std::optional<std::string> name;
  // The name is taken from the whole expression before its aliases are stripped, since the finish
  // has to restore it.
  if (std::optional<std::string_view> output = find_output_name(aggregate)) name = std::string(*output);
  const Expr& inner = strip_aliases(aggregate);
  const Expr::Agg* agg = inner.get_if<Expr::Agg>();
  if (agg == nullptr || agg->inner == nullptr) return std::nullopt;
  const Expr& x = *agg->inner;
  auto partial = [&](std::string_view tag, Expr expr) {
    return build_alias_expr(std::move(expr), partial_name(position, tag));
  };
  auto summed = [&](std::string_view tag) {
    return build_alias_expr(build_sum_expr(column(partial_name(position, tag))), partial_name(position, tag));
  };
  PartialAggregates split{{}, {}, column(""), false};
  switch (agg->op.tag) {
    case AggTag::Sum:
    case AggTag::Min:
    case AggTag::Max:
    case AggTag::Count: {
      const char* tag = agg->op.tag == AggTag::Sum ? "s" : agg->op.tag == AggTag::Min ? "l" : agg->op.tag == AggTag::Max ? "h" : "n";
      // Counts merge by summing; the others by their own operator.
      const AggOp merge_op{agg->op.tag == AggTag::Count ? AggTag::Sum : agg->op.tag};
      const std::string hidden = partial_name(position, tag);
      split.partials.push_back(partial(tag, build_agg_expr(agg->op, clone_expr(x))));
      // The merge reads the hidden column and writes its result under the same name, where the
      // finish looks for it. Counts of 3 and 5 from two parts merge to the sum 8; counting them
      // again would give 2.
      split.merges.push_back(build_alias_expr(build_agg_expr(merge_op, column(hidden)), hidden));
      split.finish = name_finish(column(hidden), name);
      return split;
    }
    case AggTag::Mean: {
      // A mean travels as sum and count because part means cannot be averaged: 6.0 over 2 values
      // and 4.0 over 3 make 10.0 / 5 = 2.0, while the mean of the two means would be about 2.17.
      split.partials.push_back(partial("s", build_sum_expr(build_cast_expr(clone_expr(x), Kind::Float))));
      split.partials.push_back(partial("n", build_count_expr(clone_expr(x))));
      split.merges.push_back(summed("s"));
      split.merges.push_back(summed("n"));
      split.finish =
          name_finish(mean_finish(column(partial_name(position, "s")), column(partial_name(position, "n"))), name);
      return split;
    }
    case AggTag::Var: {
      // Count, mean and variance per part; the local finish folds them (finish_variances). The
      // finish expressions only hold the column's place under its name.
      split.partials.push_back(partial("n", build_count_expr(clone_expr(x))));
      split.partials.push_back(partial("m", build_mean_expr(clone_expr(x))));
      split.partials.push_back(partial("v", build_var_expr(clone_expr(x))));
      // Only the count goes through the local group-by. Part means and variances cannot be summed
      // and are read from the parts by merge_variance.
      split.merges.push_back(summed("n"));
      // Cast to Float so that the placeholder has the same kind as the variance column that takes
      // its place.
      split.finish = name_finish(build_cast_expr(column(partial_name(position, "n")), Kind::Float), name);
      split.variance = true;
      return split;
    }
    default:
      // One aggregate that does not split makes run_distributed_collect give up the whole plan as
      // NotDistributable.
      return std::nullopt;
  }
}

// --- Running it --------------------------------------------------------------------------------------

Result<std::vector<CellRef>> run_worker_threads(const std::vector<std::string>& addresses,
                                                const std::vector<std::vector<uint8_t>>& requests,
                                                QueryContext& context) {
  WorkState state;
  state.requests = &requests;
  state.context = &context;
  // Built at full size in one go: the elements hold a mutex or atomics and cannot be moved, so
  // these vectors could not grow one by one.
  state.slots = std::vector<RequestSlot>(requests.size());
  state.progress = std::vector<ProgressEntry>(requests.size());
  // Filled backwards because indexes are taken from the back: three requests are queued as 2, 1, 0
  // and request 0 goes out first.
  for (size_t index = requests.size(); index > 0; --index) state.queue.push_back(index - 1);

  BlockVector<const std::string*> threads;
  for (const std::string& address : addresses) threads.push_back(&address);
  (void)scoped_detail::run_chunk_threads<int>(std::move(threads), 1, [&](BlockVector<const std::string*>&& mine) {
    for (const std::string* address : mine) run_worker_connection(state, *address);
    release_thread_cells();
    return 0;
  });

  std::vector<CellRef> tables;
  tables.reserve(requests.size());
  for (RequestSlot& slot : state.slots) {
    // A finished table wins over any error recorded on the way, so failed attempts and unreachable
    // workers go unreported as long as every request was completed somewhere.
    if (!slot.table) {
      if (context.cancelled()) return EngineError::cancelled();
      if (slot.first_error) return std::move(*slot.first_error);
      if (state.first_connect_error) return std::move(*state.first_connect_error);
      return EngineError::type();
    }
    tables.push_back(std::move(*slot.table));
  }
  return tables;
}

Result<CellRef> run_plan_on_worker(std::string_view address, const Plan& plan, QueryContext& context) {
  // Serialized before connecting, so a plan that cannot travel opens no connection.
  KernelResult<PlanBytes> bytes = serialize_plan(plan);
  if (!bytes.ok()) return EngineError(bytes.error());
  Result<Socket> socket = connect_worker(address);
  if (!socket) return std::move(socket).error();
  return exchange_worker_frames(socket->fd(), bytes.value(), &context, &context, record_worker_progress);
}

Result<DistributedOutcome> run_distributed_collect(const Plan& plan, const std::vector<std::string>& workers,
                                                   QueryContext& context) {
  auto whole_on_first = [&]() -> Result<DistributedOutcome> {
    Result<CellRef> table = run_plan_on_worker(workers.front(), plan, context);
    if (!table) return std::move(table).error();
    return DistributedOutcome(std::move(table).value());
  };
  if (workers.empty()) return DistributedOutcome(NotDistributable{});
  if (workers.size() == 1) return whole_on_first();
  std::optional<DistCut> cut = find_cut(plan);
  if (!cut) {
    // Tested here because run_plan_on_worker would report the failure as an error, whereas a plan
    // that cannot be sent should still be collected by the caller.
    if (!serialize_plan(plan).ok()) return DistributedOutcome(NotDistributable{});
    return whole_on_first();
  }

  const Plan::Group* group = cut->cut->get_if<Plan::Group>();
  // find_cut stops only at a Group or a Select, so when it is not a Group the Select can be read
  // without a test.
  const Plan& input = group != nullptr ? *group->input : *cut->cut->get_if<Plan::Select>()->input;
  const ExprList& aggregates = group != nullptr ? group->aggs : cut->cut->get_if<Plan::Select>()->exprs;
  ExprList merge_keys;
  if (group != nullptr) {
    for (const Expr& key : group->keys) {
      const Expr* inner = &key;
      if (const auto* alias = key.get_if<Expr::Alias>()) inner = alias->inner.get();
      // Keys must be plain columns, under at most one Alias, since the merge refers to them by
      // name alone.
      if (inner == nullptr || inner->get_if<Expr::Col>() == nullptr) return DistributedOutcome(NotDistributable{});
      // The parts carry the key under its output name: a key column a aliased to b is grouped by a
      // on the workers and by b in the merge.
      merge_keys.push_back(column(*find_output_name(key)));
    }
  }
  ExprList partials, merges, finishes;
  std::vector<uint64_t> variances;
  for (uint64_t position = 0; position < aggregates.size(); ++position) {
    std::optional<PartialAggregates> split = split_partial_aggregates(aggregates[position], position);
    if (!split) return DistributedOutcome(NotDistributable{});
    for (Expr& expr : split->partials) partials.push_back(std::move(expr));
    for (Expr& expr : split->merges) merges.push_back(std::move(expr));
    finishes.push_back(std::move(split->finish));
    // Each aggregate adds exactly one finish, so its position is also its place among the output
    // columns after the keys, as finish_variances expects.
    if (split->variance) variances.push_back(position);
  }

  std::vector<Plan> fragments;
  bool empty_source = false;
  if (std::optional<SplitSource> split = choose_split_scan(input)) {
    const uint64_t parts = PARTS_PER_WORKER * workers.size();
    // Divides rounding up, so that the parts together cover all rows.
    uint64_t chunk = split->rows / parts + (split->rows % parts != 0 ? 1 : 0);
    // Rounded up again to whole blocks, which can leave fewer fragments than parts. If a block had
    // 1024 lanes, 10000 rows on 2 workers would give 8 parts of 1250, raised to 2048: five
    // fragments, starting at 0, 2048, 4096, 6144 and 8192, the last with 1808 rows.
    chunk = (chunk + BLOCK_LANES - 1) / BLOCK_LANES * BLOCK_LANES;
    for (uint64_t part = 0; part < parts; ++part) {
      const uint64_t start = part * chunk;
      if (start >= split->rows) break;
      fragments.push_back(build_range_fragment(input, split->scan, start, std::min(chunk, split->rows - start)));
    }
    if (fragments.empty()) {
      // No rows: the partials of the empty range are computed here, so that the merge sees what a
      // local run would have aggregated.
      fragments.push_back(build_range_fragment(input, split->scan, 0, 0));
      empty_source = true;
    }
  } else if (const Plan* join = find_shuffle_join(input)) {
    // One partition per worker, unlike the range split, which makes several fragments for each.
    fragments = build_shuffle_fragments(input, join, workers.size());
  } else {
    return DistributedOutcome(NotDistributable{});
  }

  auto request_node = [&](Plan fragment) {
    if (group != nullptr) {
      // Keys and partials are cloned because this runs once for every fragment.
      return Plan(Plan::Group{box_plan(std::move(fragment)), clone_expr_list(group->keys), clone_expr_list(partials)});
    }
    return Plan(Plan::Select{box_plan(std::move(fragment)), clone_expr_list(partials)});
  };
  std::vector<CellRef> parts;
  if (empty_source) {
    Result<CellRef> local = collect_plan(request_node(std::move(fragments.front())));
    if (!local) return std::move(local).error();
    parts.push_back(std::move(local).value());
  } else {
    std::vector<std::vector<uint8_t>> requests;
    requests.reserve(fragments.size());
    for (Plan& fragment : fragments) {
      KernelResult<PlanBytes> bytes = serialize_plan(request_node(std::move(fragment)));
      if (!bytes.ok()) return EngineError(bytes.error());
      requests.push_back(std::move(bytes).value());
    }
    Result<std::vector<CellRef>> gathered = run_worker_threads(workers, requests, context);
    if (!gathered) return std::move(gathered).error();
    parts = std::move(gathered).value();
  }

  std::vector<LazyPlan> scans;
  // The parts are scanned but also kept, since finish_variances later reads means and variances
  // that the merge does not carry.
  for (const CellRef& part : parts) scans.push_back(scan_of_table(part));
  LazyPlan merged = build_concat_plan(std::move(scans));
  // A global aggregate merges as a group-by without keys: every part holds one row, so the union
  // has at least one and the merge exactly one.
  merged = build_group_by_plan(std::move(merged), clone_expr_list(merge_keys), std::move(merges));
  // Keys come first and finishes follow in aggregate order; finish_variances finds its columns by
  // this layout.
  ExprList outputs = std::move(merge_keys);
  for (Expr& finish : finishes) outputs.push_back(std::move(finish));
  merged = build_select_plan(std::move(merged), std::move(outputs));
  Result<CellRef> finished = collect_plan(std::move(merged));
  if (!finished) return std::move(finished).error();
  const size_t key_count = group != nullptr ? group->keys.size() : 0;
  // Done before the stack is replayed, since a Sort or Select above the cut may read a variance
  // column that until now holds only the count.
  Result<CellRef> with_variances = finish_variances(parts, std::move(finished).value(), key_count, variances);
  if (!with_variances) return std::move(with_variances).error();
  if (cut->stack.empty()) return DistributedOutcome(std::move(with_variances).value());
  // The stack points into `plan`, which therefore has to stay alive up to this step.
  Result<CellRef> table = collect_plan(apply_stack(scan_of_table(std::move(with_variances).value()), cut->stack));
  if (!table) return std::move(table).error();
  return DistributedOutcome(std::move(table).value());
}

}  // namespace tarvik
