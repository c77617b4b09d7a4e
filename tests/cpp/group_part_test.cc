// The partitioned group sinks for mostly distinct keys: the row-table partitioned sink and the
// vectorised partition strategy. Routing, narrow integer input buffers, text key stores (alignment,
// scatter, demotion), whole runs against the reference and the other sinks with one and several
// workers, and cancellation of the finish.
#include "pipeline/sinks/group_part.h"
#include "pipeline/sinks/group_vec_part.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "group_fixtures.h"
#include "pipeline/groupchoice.h"
#include "pipeline/source/table.h"
#include "stop_message.h"

namespace tarvik {
namespace {

using testing::GroupInput;
using testing::agg_expr;
using testing::agg_spec;
using testing::mixed_input;
using testing::rows_of;
using testing::sorted_texts;

// --- Routing -------------------------------------------------------------------------------------

TEST(GroupPartRouting, PartitionsByHashBits) {
  // The partition strategy reads bits 32 to 47, mod the partition count.
  const uint64_t hash = (uint64_t{0xabcd} << 48) | (uint64_t{200} << 32) | 0x1234;
  EXPECT_EQ(vec_part_partition_of(hash, 128), 72u);
  EXPECT_EQ(vec_part_partition_of(hash, 64), 8u);
  EXPECT_EQ(vec_part_partition_of(uint64_t{127} << 32, 128), 127u);
}

// The driver sends a group-by to the row-table partitioned sink only when every aggregate has a row
// state from Count to MinMaxFloat and some aggregate has no kernel of the partition strategy. Every
// aggregate with such a state has one, so no plan reaches the sink through the driver's choice: it
// runs through run_pipeline_group_part alone (the runs below). Pinned here over every aggregate and
// column kind, so that a new row state or a kernel dropped shows.
TEST(GroupPartRouting, EveryAggregateWithANumericRowStateHasAPartitionKernel) {
  uint64_t numeric_states = 0;
  for (uint8_t op = 0; op <= static_cast<uint8_t>(AggTag::Quantile); ++op) {
    for (const Kind input : {Kind::Bool, Kind::Int, Kind::Float, Kind::Str, Kind::Date, Kind::Timestamp, Kind::Time}) {
      const std::optional<RowSlot> slot = row_slot_for(op, 0.5, input);
      if (!slot || slot->kind < RowSlotKind::Count || slot->kind > RowSlotKind::MinMaxFloat) continue;
      ++numeric_states;
      EXPECT_TRUE(vec_agg_kernel_for(op, input, std::nullopt, false).has_value())
          << "aggregate " << int{op} << " over kind " << static_cast<int>(input);
    }
  }
  // Count over the seven kinds, Sum, Mean, Std and Var over Int and Float, Min and Max over Int,
  // Float and the three temporal kinds.
  EXPECT_EQ(numeric_states, 7u + 4 * 2 + 2 * 5);
}

// --- Int input buffers ---------------------------------------------------------------------------

TEST(GroupPartInputBuffer, WidensToTheNarrowestClassThatHoldsEveryValue) {
  struct Case {
    std::vector<int64_t> values;
    uint8_t width_class;
  };
  const std::vector<Case> cases = {
      {{1}, 0},
      {{1, 200}, 1},
      {{1, 200, 70000}, 2},
      {{-128}, 0},
      {{-128, 128}, 1},
      {{127, -32769}, 2},
      {{5, int64_t{1} << 40, -3}, 3},
      {{INT64_MIN, 7}, 3},
  };
  for (const Case& c : cases) {
    InputBuffer buffer;
    buffer.form = InputBuffer::Form::Int;
    for (int64_t value : c.values) buffer.push_int(value, 1);
    EXPECT_EQ(buffer.width_class, c.width_class) << c.values.back();
    ASSERT_EQ(buffer.rows(), c.values.size());
    for (size_t row = 0; row < c.values.size(); ++row) EXPECT_EQ(buffer.int_at(row), c.values[row]);
  }
}

// --- Text key stores -----------------------------------------------------------------------------

std::string view_string(const StrView& view) { return std::string(view.text().value_or(std::string_view())); }

// A Str column of `n` distinct strings long enough to live outside the views; above 2048 entries
// it is a Directory, whose cached views point into storage of their own.
CellRef str_dictionary_of(const std::string& prefix, size_t n) {
  std::vector<std::optional<std::string>> rows;
  for (size_t i = 0; i < n; ++i) rows.emplace_back(prefix + " entry of a dictionary " + std::to_string(i));
  return testing::str_column(rows);
}

struct TextKeyStores {
  GroupVecPartPlan plan;
  GroupVecPartState state;

  TextKeyStores() {
    plan.key_slot_kinds = {1};
    plan.partition_count = 4;
    state = group_vec_part_sink_new_local(plan);
  }
  void push(const KeyInput& key, const std::vector<uint32_t>& rows_to) {
    std::vector<uint32_t> counts(plan.partition_count, 0);
    for (uint32_t p : rows_to) ++counts[p];
    align_text_stores(state.partitions, 0, key, state.keep_alive);
    scatter_key_column(state.partitions, 0, key, rows_to, counts);
  }
  VecKeyStore::Variant variant(uint64_t p) const { return state.partitions[p].key_stores[0].variant(); }
  std::vector<std::string> strings(uint64_t p) const {
    std::vector<std::string> out;
    const auto& store = std::get<VecKeyStore::Strings>(state.partitions[p].key_stores[0].data);
    for (size_t row = 0; row < store.views.size(); ++row) {
      out.push_back(store.valid.empty() || store.valid[row] ? view_string(store.views[row]) : "<null>");
    }
    return out;
  }
};

KeyInput dict_key(Cell* dictionary, const DictViewsHandle& views, const std::vector<uint32_t>& codes,
                  const std::vector<uint8_t>& valid) {
  return KeyInput{KeyInput::StrDict{std::span<const uint8_t>(valid), std::span<const StrView>(views->views.data(), views->views.size()),
                                    std::nullopt, codes, {}, dictionary}};
}

TEST(GroupVecPartStores, DictionaryCodesThenAnotherDictionaryDemoteEveryStore) {
  TextKeyStores stores;
  std::vector<std::string> want_p0;
  {
    CellRef a = str_dictionary_of("a", 3000);
    CellRef b = str_dictionary_of("b", 2500);
    const DictViewsHandle a_views = get_cached_str_views(a.get());
    const DictViewsHandle b_views = get_cached_str_views(b.get());
    const std::vector<uint32_t> a_codes = {2, 0, 2999, 7};
    const std::vector<uint8_t> a_valid = {1, 0, 1, 1};
    stores.push(dict_key(a.get(), a_views, a_codes, a_valid), {0, 0, 0, 3});
    for (uint64_t p = 0; p < 4; ++p) EXPECT_EQ(stores.variant(p), VecKeyStore::Variant::Codes);
    const auto& codes = std::get<VecKeyStore::Codes>(stores.state.partitions[0].key_stores[0].data);
    EXPECT_EQ(std::vector<uint32_t>(codes.codes.begin(), codes.codes.end()), (std::vector<uint32_t>{2, 0, 2999}));
    EXPECT_EQ(std::vector<uint8_t>(codes.valid.begin(), codes.valid.end()), (std::vector<uint8_t>{1, 0, 1}));

    // Another dictionary: every partition's store becomes views before the new rows go in.
    const std::vector<uint32_t> b_codes = {2400};
    const std::vector<uint8_t> b_valid = {1};
    // The sink's push keeps the owners of each batch's key views; so does the test for b's rows.
    for (const StrKeep& keep : b_views->keep) stores.state.keep_alive.push_back(keep);
    stores.state.keep_alive.emplace_back().holder.emplace<CellRef>(CellRef::share(b.get()));
    stores.push(dict_key(b.get(), b_views, b_codes, b_valid), {0});
    for (uint64_t p = 0; p < 4; ++p) EXPECT_EQ(stores.variant(p), VecKeyStore::Variant::Strings);
    want_p0 = {"a entry of a dictionary 2", "<null>", "a entry of a dictionary 2999", "b entry of a dictionary 2400"};
  }
  // The test's references and handles are gone; other dictionaries push the cached views out of the
  // thread's cache. The demoted views still read their strings (the sanitizer build checks it).
  for (int i = 0; i < 10; ++i) {
    CellRef other = str_dictionary_of("x" + std::to_string(i), 10);
    (void)get_cached_str_views(other.get());
  }
  EXPECT_EQ(stores.strings(0), want_p0);
  EXPECT_EQ(stores.strings(3), std::vector<std::string>{"a entry of a dictionary 7"});
}

TEST(GroupVecPartStores, SymbolsAndPlainViews) {
  // Symbols first: 8-byte-word stores, demoted by the first plain views.
  TextKeyStores symbols;
  const std::vector<uint64_t> words = {*pack_short_str("abc"), 0, *pack_short_str("abcdefgh")};
  const std::vector<uint8_t> valid = {1, 0, 1};
  symbols.push(KeyInput{KeyInput::Sym8Lanes{std::span<const uint8_t>(valid), words}}, {1, 1, 2});
  EXPECT_EQ(symbols.variant(0), VecKeyStore::Variant::Sym8);
  const std::string long_text = "a plain view of more than twelve bytes";
  const std::vector<StrView> views = {make_str_view(long_text)};
  symbols.push(KeyInput{KeyInput::StrLanes{std::nullopt, views}}, {1});
  EXPECT_EQ(symbols.variant(0), VecKeyStore::Variant::Strings);
  EXPECT_EQ(symbols.strings(1), (std::vector<std::string>{"abc", "<null>", long_text}));
  EXPECT_EQ(symbols.strings(2), std::vector<std::string>{"abcdefgh"});

  // Plain views first: views for good, whatever comes later.
  TextKeyStores plain;
  plain.push(KeyInput{KeyInput::StrLanes{std::nullopt, views}}, {0});
  plain.push(KeyInput{KeyInput::Sym8Lanes{std::nullopt, words}}, {0, 0, 0});
  CellRef dictionary = str_dictionary_of("d", 3);
  const DictViewsHandle entries = get_cached_str_views(dictionary.get());
  const std::vector<uint32_t> codes = {1};
  const std::vector<uint8_t> one = {1};
  plain.push(dict_key(dictionary.get(), entries, codes, one), {0});
  EXPECT_EQ(plain.variant(0), VecKeyStore::Variant::Strings);
  EXPECT_EQ(plain.strings(0), (std::vector<std::string>{long_text, "abc", "", "abcdefgh", "d entry of a dictionary 1"}));

  EXPECT_EQ(stop_message([&] {
              VecKeyStore words_store;
              demote_text_store(words_store, plain.state.keep_alive);
            }),
            "internal error: entered unreachable code: demote is only called on a coded text store");
}

// Every row of a store as its valid byte and its key, rendered the same whatever the store's kind
// (an empty validity list: every row valid).
std::vector<std::string> store_rows(const VecKeyStore& store) {
  std::vector<std::string> out;
  std::visit(
      [&out, rows = store.size()](const auto& typed) {
        using Store = std::decay_t<decltype(typed)>;
        if (!typed.valid.empty()) EXPECT_EQ(typed.valid.size(), rows);
        for (size_t row = 0; row < rows; ++row) {
          std::string key;
          if constexpr (std::is_same_v<Store, VecKeyStore::Words>) key = std::to_string(typed.values[row]);
          if constexpr (std::is_same_v<Store, VecKeyStore::Strings>) key = view_string(typed.views[row]);
          if constexpr (std::is_same_v<Store, VecKeyStore::Codes>) key = std::to_string(typed.codes[row]);
          if constexpr (std::is_same_v<Store, VecKeyStore::Sym8>) key = std::to_string(typed.symbols[row]);
          out.push_back(std::to_string(typed.valid.empty() ? 1 : typed.valid[row]) + ":" + key);
        }
      },
      store.data);
  return out;
}

// The scatter reads each key form in one loop of its own; it must store what appending the rows one
// at a time stores, null rows included, and a null row's code is never read.
TEST(GroupVecPartStores, FormLoopsStoreWhatRowAppendsStore) {
  const std::vector<uint32_t> rows_to = {2, 0, 1, 2, 2, 0};
  const std::vector<uint8_t> valid = {1, 0, 1, 1, 0, 1};
  const std::vector<uint8_t> narrow8 = {0, 9, 255, 3, 1, 7};
  const std::vector<uint16_t> narrow16 = {0, 9, 65535, 300, 1, 7};
  const std::vector<uint32_t> narrow32 = {0, 9, 70000, 300, 1, 4000000000u};
  CellRef dictionary = str_dictionary_of("e", 5);
  const DictViewsHandle entries = get_cached_str_views(dictionary.get());
  // Rows 1 and 4 are null: their codes lie past the four entries.
  const std::vector<uint32_t> codes = {3, 77, 0, 2, 99, 3};
  const std::vector<uint64_t> symbols = {*pack_short_str("ab"), *pack_short_str(""), *pack_short_str("abcdefgh"),
                                         *pack_short_str("q")};
  const KeyValidity validity = std::span<const uint8_t>(valid);
  const auto empty_stores = [](VecKeyStore::Variant variant) {
    BlockVector<VecPartition> partitions(3);
    for (VecPartition& partition : partitions) {
      VecKeyStore& store = partition.key_stores.emplace_back();
      if (variant == VecKeyStore::Variant::Strings) store.data.emplace<VecKeyStore::Strings>();
      if (variant == VecKeyStore::Variant::Sym8) store.data.emplace<VecKeyStore::Sym8>();
    }
    return partitions;
  };
  struct Case {
    const char* name;
    VecKeyStore::Variant variant;
    KeyInput key;
  };
  const std::vector<Case> cases = {
      {"offsets u8", VecKeyStore::Variant::Words, KeyInput{KeyInput::WordFor{-5, validity, std::span<const uint8_t>(narrow8)}}},
      {"offsets u16", VecKeyStore::Variant::Words, KeyInput{KeyInput::WordFor{1000, std::nullopt, std::span<const uint16_t>(narrow16)}}},
      {"offsets u32", VecKeyStore::Variant::Words, KeyInput{KeyInput::WordFor{INT64_MIN, validity, std::span<const uint32_t>(narrow32)}}},
      {"codes to views", VecKeyStore::Variant::Strings, dict_key(dictionary.get(), entries, codes, valid)},
      {"codes to views of symbols", VecKeyStore::Variant::Strings,
       KeyInput{KeyInput::StrDict{validity, std::nullopt, std::span<const uint64_t>(symbols), codes, {}, dictionary.get()}}},
      {"codes to symbols", VecKeyStore::Variant::Sym8,
       KeyInput{KeyInput::StrDict{validity, std::nullopt, std::span<const uint64_t>(symbols), codes, {}, dictionary.get()}}},
  };
  for (const Case& c : cases) {
    BlockVector<VecPartition> partitions = empty_stores(c.variant);
    std::vector<VecKeyStore> want(3);
    for (uint64_t p = 0; p < 3; ++p) want[p].data = partitions[p].key_stores[0].data;
    const std::vector<uint32_t> counts = {2, 1, 3};
    scatter_key_column(partitions, 0, c.key, rows_to, counts);
    for (size_t row = 0; row < rows_to.size(); ++row) append_store_key(c.key, row, want[rows_to[row]]);
    for (uint64_t p = 0; p < 3; ++p) EXPECT_EQ(store_rows(partitions[p].key_stores[0]), store_rows(want[p])) << c.name << " partition " << p;
  }

  // A valid row's code past the entries stops, as the row-by-row read does.
  const std::vector<uint8_t> all_valid(6, 1);
  for (const VecKeyStore::Variant variant : {VecKeyStore::Variant::Strings, VecKeyStore::Variant::Sym8}) {
    BlockVector<VecPartition> partitions = empty_stores(variant);
    const KeyInput key{KeyInput::StrDict{std::span<const uint8_t>(all_valid), std::nullopt, std::span<const uint64_t>(symbols),
                                         codes, {}, dictionary.get()}};
    const std::vector<uint32_t> counts = {2, 1, 3};
    VecKeyStore row_store;
    row_store.data = partitions[0].key_stores[0].data;
    const std::string want = stop_message([&] {
      for (size_t row = 0; row < rows_to.size(); ++row) append_store_key(key, row, row_store);
    });
    EXPECT_NE(want, "<no stop>");
    EXPECT_EQ(stop_message([&] { scatter_key_column(partitions, 0, key, rows_to, counts); }), want);
  }
}

// --- Whole runs ----------------------------------------------------------------------------------

struct PartRun {
  GroupInput input = mixed_input(3 * BLOCK_LANES + 700, 17, 1'000'000);
  OpCounters counters;
  GroupSinkLayout layout;
  std::vector<Kind> input_kinds;

  PartRun(const std::vector<std::string>& keys, const std::vector<Expr>& aggs) {
    std::vector<Program> programs;
    for (KeySpec& key : testing::key_specs(input, keys)) programs.push_back(std::move(key.program));
    std::vector<AggSpec> specs;
    for (const Expr& expr : aggs) specs.push_back(agg_spec(input, expr));
    Result<GroupSinkLayout> built = build_group_sink_layout(std::move(programs), std::move(specs), input.kinds(), counters);
    EXPECT_TRUE(built.ok());
    layout = std::move(built).value();
    input_kinds = probe_agg_input_kinds(layout, input.kinds()).value();
  }

  std::unique_ptr<TableSource> source() {
    KernelResult<CellRef> table = table_from_columns({input.names.begin(), input.names.end()}, input.columns);
    Result<std::unique_ptr<TableSource>> built = build_table_source({std::move(table).value()}, input.names);
    EXPECT_TRUE(built.ok());
    return std::move(built).value();
  }

  GroupVecPartPlan vec_plan(uint64_t partitions) {
    std::vector<std::optional<Kind>> seconds(layout.aggs.size());
    const std::optional<std::vector<VecAggChoice>> chosen =
        choose_vec_agg_kernels(layout.aggs, input_kinds, seconds, false);
    EXPECT_TRUE(chosen.has_value());
    std::vector<AggKernel> kernels;
    for (const VecAggChoice& choice : *chosen) kernels.push_back({static_cast<uint8_t>(choice.kernel), choice.parameter});
    return make_group_vec_part_plan(layout.key_inputs, layout.aggs, layout.key_kinds, input_kinds, std::move(kernels),
                                    partitions, counters);
  }

  template <class Run>
  std::vector<std::string> rows(Run run) {
    StepContext step;
    step.op_counters = &counters;
    QueryContext context;
    std::unique_ptr<TableSource> table = source();
    Result<std::vector<CellRef>> columns = run(*table, step, context);
    EXPECT_TRUE(columns.ok());
    std::vector<std::string> texts;
    if (columns.ok()) {
      for (const testing::GroupRow& row : rows_of(*columns)) texts.push_back(testing::row_text(row));
    }
    return texts;
  }
};

std::vector<Expr> numeric_aggregates() {
  std::vector<Expr> aggs;
  for (const auto& [tag, column] : std::vector<std::pair<AggTag, std::string>>{
           {AggTag::Sum, "i"}, {AggTag::Sum, "f"}, {AggTag::Mean, "i"}, {AggTag::Count, "s"}, {AggTag::Count, "t"},
           {AggTag::Min, "f"}, {AggTag::Max, "d"}, {AggTag::Max, "i"}, {AggTag::Std, "f"}, {AggTag::Var, "i"}}) {
    aggs.push_back(agg_expr(tag, column));
  }
  return aggs;
}

TEST(GroupPartRun, MatchesTheReferenceInTheSameOrderForOneAndEightWorkers) {
  for (const std::vector<std::string>& keys : {std::vector<std::string>{"i"}, {"t", "i"}, {"s", "d"}}) {
    PartRun run(keys, numeric_aggregates());
    const GroupPartLayout layout{&run.layout, run.input_kinds};
    const auto part = [&](uint64_t workers) {
      return run.rows([&](Source& source, StepContext& step, QueryContext& context) {
        return run_pipeline_group_part(source, step, context, workers, layout);
      });
    };
    const std::vector<std::string> one = part(1);
    EXPECT_GT(one.size(), keys[0] == "s" ? 20u : 1000u);
    EXPECT_EQ(part(8), one) << keys[0];
    std::vector<std::string> want =
        sorted_texts(testing::reference_group_by(run.input, testing::group_spec(run.input, keys, std::move(run.layout.aggs))));
    std::vector<std::string> got = one;
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, want) << keys[0];
  }
}

TEST(GroupPartRun, PartitionStrategyMatchesTheTableStrategy) {
  for (const std::vector<std::string>& keys : {std::vector<std::string>{"i"}, {"t", "i"}, {"s"}, {"d", "f"}}) {
    PartRun run(keys, numeric_aggregates());
    // The table strategy on one worker folds every group's rows in input order, as the partition
    // strategy does: equal bits.
    const GroupVecPlan table_plan = make_group_vec_plan(run.layout.key_inputs, run.layout.aggs, run.layout.key_kinds,
                                                        run.vec_plan(64).kernels, std::nullopt, run.counters);
    std::vector<std::string> want = run.rows([&](Source& source, StepContext& step, QueryContext& context) {
      return run_pipeline_group_dense(source, step, context, 1, table_plan);
    });
    std::sort(want.begin(), want.end());
    // One partition takes every row: its finish probes the rows in many slices.
    for (const auto& split : {std::pair<uint64_t, uint64_t>{64, 1}, {128, 8}, {64, 3}, {1, 1}}) {
      const uint64_t partitions = split.first;
      const uint64_t workers = split.second;
      const GroupVecPartPlan plan = run.vec_plan(partitions);
      std::vector<std::string> got = run.rows([&](Source& source, StepContext& step, QueryContext& context) {
        return run_pipeline_group_vec(source, step, context, workers, plan);
      });
      std::sort(got.begin(), got.end());
      EXPECT_EQ(got, want) << keys[0] << " " << partitions << " " << workers;
    }
  }
}

TEST(GroupPartRun, EmptyInputAndCancelledFinish) {
  PartRun run({"i", "t"}, numeric_aggregates());
  const GroupPartLayout layout{&run.layout, run.input_kinds};
  const GroupVecPartPlan plan = run.vec_plan(64);
  QueryContext context;
  // No rows: empty columns of the output kinds.
  for (uint64_t workers : {1, 8}) {
    BlockVector<GroupPartState> part_states;
    part_states.push_back(group_part_sink_new_local(layout));
    Result<std::vector<CellRef>> part = group_part_sink_finish(layout, std::move(part_states), context, workers);
    BlockVector<GroupVecPartState> vec_states;
    vec_states.push_back(group_vec_part_sink_new_local(plan));
    Result<std::vector<CellRef>> vec = group_vec_part_sink_finish(plan, std::move(vec_states), context, workers);
    for (const Result<std::vector<CellRef>>* columns : {&part, &vec}) {
      ASSERT_TRUE(columns->ok());
      ASSERT_EQ((*columns)->size(), 2 + numeric_aggregates().size());
      EXPECT_EQ((**columns)[1]->kind, Kind::Str);
      EXPECT_EQ((**columns)[2]->kind, Kind::Int);
      for (const CellRef& column : **columns) EXPECT_EQ(column->lanes, 0u);
    }
  }
  // Rows pushed, then the query cancelled: the finish returns "query cancelled" once its tasks end.
  context.cancel.store(1);
  for (uint64_t workers : {1, 8}) {
    const auto batch = [&] {
      Batch batch;
      batch.rows = run.input.columns[0]->lanes;
      for (const CellRef& column : run.input.columns) batch.columns.emplace_back(ColumnRef::of_cell(column));
      return batch;
    };
    BlockVector<GroupPartState> part_states;
    part_states.push_back(group_part_sink_new_local(layout));
    ASSERT_TRUE(group_part_sink_push(layout, part_states[0], batch()).ok());
    for (uint64_t p = 0; p < GROUP_PARTITIONS; ++p) {
      for (uint64_t hash : part_states[0].partitions[p].hashes) EXPECT_EQ(hash >> 58, p);
    }
    Result<std::vector<CellRef>> part = group_part_sink_finish(layout, std::move(part_states), context, workers);
    BlockVector<GroupVecPartState> vec_states;
    vec_states.push_back(group_vec_part_sink_new_local(plan));
    ASSERT_TRUE(group_vec_part_sink_push(plan, vec_states[0], batch()).ok());
    Result<std::vector<CellRef>> vec = group_vec_part_sink_finish(plan, std::move(vec_states), context, workers);
    for (const Result<std::vector<CellRef>>* columns : {&part, &vec}) {
      ASSERT_FALSE(columns->ok());
      EXPECT_EQ(columns->error().to_string(), "query cancelled");
    }
  }
}

}  // namespace
}  // namespace tarvik
