// The row-wise group table against std::unordered_map: find-or-insert and then lookup of a stream
// of keys, with 10^2, 10^5 and 10^7 distinct keys, for 8-byte integer keys (Word form) and 20-byte
// string keys (Text form, compared behind their views). The stream holds every key in random order,
// then again in another, until it has at least 2^20 rows; each row also bumps a Count slot (the
// map's value), and each case checks that both end with the same groups and counts. The
// time (thread CPU time) is per row; the counter "vs_map" is the median over iterations of (row table time) / (map
// time) in the same iteration: below 0.5 means at least twice as fast.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <ctime>
#include <cstring>
#include <numeric>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "exec/group.h"
#include "exec/rowtable.h"
#include "plan/expr.h"
#include "strviews.h"

namespace {

using namespace tarvik;

constexpr uint64_t MIN_ROWS = uint64_t{1} << 20;
constexpr uint64_t STR_KEY_BYTES = 20;

// The calling thread's CPU time in seconds: on a shared, oversubscribed machine the wall clock
// mostly measures the other processes.
double thread_seconds() {
  timespec now;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Every key index once in random order, again in a new random order, and so on up to at least
// MIN_ROWS rows. (Repeating one order would hand both structures their rows and nodes in allocation
// order on every repeat, which no grouped input does.)
std::vector<uint32_t> key_stream(uint64_t groups, uint64_t seed) {
  std::vector<uint32_t> once(groups);
  std::iota(once.begin(), once.end(), 0);
  std::mt19937_64 rng(groups * 2 + seed);
  std::vector<uint32_t> stream;
  while (stream.size() < MIN_ROWS || stream.empty()) {
    std::shuffle(once.begin(), once.end(), rng);
    stream.insert(stream.end(), once.begin(), once.end());
  }
  return stream;
}

AccRowLayout count_layout(KeyForm form, Kind kind) {
  AggSpec count;
  count.op = static_cast<uint8_t>(AggTag::Count);
  const std::vector<std::pair<KeyForm, Kind>> keys = {{form, kind}};
  const std::vector<AggSpec> aggs = {count};
  const std::vector<Kind> kinds = {kind};
  return *build_acc_row_layout(keys, aggs, kinds);
}

constexpr size_t CHUNK_ROWS = 4096;

// One pass of the stream through the table as the hash group sink runs it: per chunk of rows, the
// key bytes and hashes first, then every row's group found or inserted in one batch call (which
// grows the index first and fetches index slots and rows ahead), and last the count of each row's
// group bumped through the handles.
template <class KeyOf>
void table_pass(RowTable& table, const std::vector<uint32_t>& stream, KeyOf&& key_of) {
  const uint64_t width = table.key_width;
  std::vector<uint8_t> key_bytes(CHUNK_ROWS * width);
  std::vector<uint64_t> hashes(CHUNK_ROWS, 0);
  std::vector<uint64_t> handles(CHUNK_ROWS);
  for (size_t chunk = 0; chunk < stream.size(); chunk += CHUNK_ROWS) {
    const size_t rows = std::min(CHUNK_ROWS, stream.size() - chunk);
    for (size_t row = 0; row < rows; ++row) hashes[row] = key_of(stream[chunk + row], key_bytes.data() + row * width);
    rowtable_find_or_insert_batch(table, std::span(hashes).first(rows), std::span(key_bytes).first(rows * width),
                                  handles);
    for (size_t row = 0; row < rows; ++row) rowtable_update_count(table, handles[row], 0);
  }
}

template <class Map, class MapKeyOf>
void map_pass(Map& map, const std::vector<uint32_t>& stream, MapKeyOf&& key_of) {
  for (uint32_t key : stream) map[key_of(key)] += 1;
}

// Whether the table and the map hold the same groups with the same counts after the filling
// stream `first` and `passes` passes in all: rows come in order of first appearance, and the
// first `groups` keys of a stream are each key once.
template <class Map, class KeyOf, class MapKeyOf>
bool same_groups(const RowTable& table, const Map& map, const std::vector<uint32_t>& first, uint64_t groups,
                 int64_t passes, KeyOf& key_of, MapKeyOf& map_key_of) {
  if (table.row_count != groups || map.size() != groups) return false;
  std::vector<uint8_t> key(table.key_width);
  RowCursor cursor = rowtable_rows(table);
  for (uint64_t row = 0; row < groups; ++row) {
    const auto entry = rowtable_next_row(cursor);
    const uint64_t hash = key_of(first[row], key.data());
    const uint8_t* bytes = entry->second.data();
    if (load_field<uint64_t>(bytes) != hash || std::memcmp(bytes + 8, key.data(), key.size()) != 0) return false;
    const auto repeats = static_cast<int64_t>(first.size() / groups);
    const auto count = load_field<int64_t>(bytes + table.slots[0].offset);
    if (count != repeats * passes || map.at(map_key_of(first[row])) != count) return false;
  }
  return true;
}

// Times one table pass against one map pass over the same keys in the same order: with `lookup`
// 0 the inserting pass, with 1 a second pass (a new order of the same keys) over the filled
// structures. Both start unreserved, and both end checked to hold the same groups and counts.
template <class Map, class MakeTable, class KeyOf, class MapKeyOf>
void compare(benchmark::State& state, MakeTable&& make_table, KeyOf&& key_of, MapKeyOf&& map_key_of) {
  const uint64_t groups = static_cast<uint64_t>(state.range(0));
  const bool lookup = state.range(1) != 0;
  const std::vector<uint32_t> first = key_stream(groups, 0);
  const std::vector<uint32_t> second = key_stream(groups, 1);
  const std::vector<uint32_t>& stream = lookup ? second : first;
  std::vector<double> ratios;
  bool checked = false;
  for (auto _ : state) {
    RowTable table = make_table();
    Map map;
    if (lookup) {
      table_pass(table, first, key_of);
      map_pass(map, first, map_key_of);
    }
    const double start = thread_seconds();
    table_pass(table, stream, key_of);
    const double middle = thread_seconds();
    map_pass(map, stream, map_key_of);
    const double end = thread_seconds();
    benchmark::DoNotOptimize(table.row_count);
    benchmark::DoNotOptimize(map.size());
    if (!checked) {
      if (!same_groups(table, map, first, groups, lookup ? 2 : 1, key_of, map_key_of)) {
        state.SkipWithError("the table and the map disagree");
        return;
      }
      checked = true;
    }
    state.SetIterationTime((middle - start));
    ratios.push_back((middle - start) / (end - middle));
    state.counters["ns_per_row"] = (middle - start) * 1e9 / static_cast<double>(stream.size());
    state.counters["map_ns_per_row"] = (end - middle) * 1e9 / static_cast<double>(stream.size());
  }
  std::nth_element(ratios.begin(), ratios.begin() + static_cast<ptrdiff_t>(ratios.size() / 2), ratios.end());
  state.counters["vs_map"] = ratios[ratios.size() / 2];
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
}

// Keys k * a large odd constant: distinct, spread over the whole word.
int64_t int_key(uint32_t key) { return static_cast<int64_t>(uint64_t{key} * 0x9E3779B97F4A7C15u); }

void BM_IntKeys(benchmark::State& state) {
  const AccRowLayout layout = count_layout(KeyForm::Word, Kind::Int);
  auto key_of = [](uint32_t key, uint8_t* bytes) {
    const int64_t value = int_key(key);
    std::memcpy(bytes, &value, 8);
    bytes[8] = 1;
    KeyHasher hasher;
    hasher.absorb_word(1);
    hasher.absorb_word(static_cast<uint64_t>(value));
    return hasher.finish_hash();
  };
  auto map_key_of = [](uint32_t key) { return int_key(key); };
  compare<std::unordered_map<int64_t, int64_t>>(
      state, [&] { return rowtable_with_capacity(layout, 0); }, key_of, map_key_of);
}

void BM_StrKeys(benchmark::State& state) {
  const AccRowLayout layout = count_layout(KeyForm::Text, Kind::Str);
  const uint64_t groups = static_cast<uint64_t>(state.range(0));
  // The strings, 20 bytes each, back to back: a shared prefix, then the key's digits.
  std::string arena(groups * STR_KEY_BYTES, 'k');
  for (uint64_t key = 0; key < groups; ++key) {
    const std::string digits = std::to_string(key * 7919);
    std::memcpy(arena.data() + key * STR_KEY_BYTES + STR_KEY_BYTES - digits.size(), digits.data(), digits.size());
  }
  std::vector<std::string> owned(groups);
  for (uint64_t key = 0; key < groups; ++key) owned[key].assign(arena, key * STR_KEY_BYTES, STR_KEY_BYTES);
  auto key_of = [&](uint32_t key, uint8_t* bytes) {
    const std::string_view text(arena.data() + uint64_t{key} * STR_KEY_BYTES, STR_KEY_BYTES);
    const StrView view = make_str_view(text);
    std::memcpy(bytes, &view, 16);
    bytes[16] = 1;
    KeyHasher hasher;
    hasher.absorb_word(1);
    hasher.absorb_bytes(text);
    return hasher.finish_hash();
  };
  auto map_key_of = [&](uint32_t key) -> const std::string& { return owned[key]; };
  compare<std::unordered_map<std::string, int64_t>>(
      state, [&] { return rowtable_with_capacity(layout, 0); }, key_of, map_key_of);
}

void group_counts(benchmark::internal::Benchmark* bench) {
  for (int64_t groups : {100, 100'000, 10'000'000}) {
    for (int64_t lookup : {0, 1}) bench->Args({groups, lookup});
  }
  bench->ArgNames({"groups", "lookup"})->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_IntKeys)->Apply(group_counts);
BENCHMARK(BM_StrKeys)->Apply(group_counts);

}  // namespace
