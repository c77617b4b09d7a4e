// The vectorised group table's build/probe pass in its three modes, per row, over a stream of keys
// with 1, 10^3, 10^6 and 10^7 distinct keys, sorted (equal keys adjacent) or in random order. Each
// chunk of 2048 rows goes through the sink's steps: dictionary adoption, row hashes unless the
// codes are adopted, then the probe that finds or creates every row's group.
//   hashed: one Int key as word lanes; reference std::unordered_map<int64_t, uint32_t> giving the
//           same first-seen ids. "vs_ref" = map time / table time (at least 3 wanted at 10^6).
//   dense:  one Int key 0..n-1 with the bounds known, held as 32-bit frame-of-reference codes
//           (base 0), the form of a frame-of-reference key vector and of the rows the sink's dense
//           slices buffer; reference a plain loop that indexes an array of ids by the same codes.
//           "vs_ref" = table time / loop time (at most 1.5 wanted).
//           The same keys as 64-bit word lanes: "lanes_vs_ref" = that table time / the same loop
//           over the 32-bit codes, "vs_word_loop" = that table time / the loop over the 64-bit words.
//   code:   one Str key as dictionary codes (only while the code space fits, up to 65,535 entries);
//           reference the same array loop over the codes.
// Times are thread CPU time; the counters are medians over the iterations.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <ctime>
#include <numeric>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "builder.h"
#include "exec/vectable.h"

namespace {

using namespace tarvik;

constexpr uint64_t MIN_ROWS = uint64_t{1} << 21;
constexpr uint64_t CHUNK_ROWS = BLOCK_LANES;

enum Mode : int64_t { Hashed = 0, Dense = 1, Codes = 2 };

double thread_seconds() {
  timespec now;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Every key index at least once, repeated up to MIN_ROWS rows; sorted or shuffled.
std::vector<uint32_t> key_stream(uint64_t groups, bool sorted) {
  std::vector<uint32_t> once(groups);
  std::iota(once.begin(), once.end(), 0);
  std::vector<uint32_t> stream;
  while (stream.size() < MIN_ROWS || stream.empty()) stream.insert(stream.end(), once.begin(), once.end());
  if (sorted) {
    std::sort(stream.begin(), stream.end());
  } else {
    std::mt19937_64 rng(groups);
    std::shuffle(stream.begin(), stream.end(), rng);
  }
  return stream;
}

int64_t spread_key(uint32_t key) { return static_cast<int64_t>(uint64_t{key} * 0x9E3779B97F4A7C15u); }

// A Str dictionary of n distinct entries, with the per-entry terms its key inputs carry.
struct Dictionary {
  CellRef cell;
  std::vector<uint64_t> terms;

  explicit Dictionary(uint64_t entries) {
    StrBuilder builder = new_str_builder();
    for (uint64_t i = 0; i < entries; ++i) {
      const std::string text = "key-" + std::to_string(i);
      builder.push(text);
      terms.push_back(key_word(text) ^ KEY_WORD_MIX);
    }
    cell = std::move(builder).build();
  }
};

// One pass of the stream through a fresh table, chunk by chunk, as the sink runs it.
// A dense table reads its keys as frame-of-reference codes unless `lanes` is set.
uint64_t table_pass(Mode mode, uint64_t groups, const std::vector<uint64_t>& words, const std::vector<uint32_t>& codes,
                    const Dictionary* dictionary, bool lanes = false) {
  const std::vector<Kind> int_key = {Kind::Int};
  const std::vector<Kind> str_key = {Kind::Str};
  VecTable table = mode == Dense   ? vectable_new_for_keys(int_key, DenseBounds{0, static_cast<int64_t>(groups) - 1})
                   : mode == Codes ? vectable_new_for_keys(str_key, std::nullopt)
                                   : vectable_new_for_keys(int_key, std::nullopt);
  BlockVector<uint64_t> hashes;
  const BlockVector<uint64_t> zeros(CHUNK_ROWS, 0);
  BlockVector<uint32_t> ids;
  uint64_t checksum = 0;
  const uint64_t rows_total = mode == Hashed ? words.size() : codes.size();
  for (uint64_t start = 0; start < rows_total; start += CHUNK_ROWS) {
    const uint64_t rows = std::min(CHUNK_ROWS, rows_total - start);
    KeyInput key;
    if (mode == Codes) {
      key.data = KeyInput::StrDict{std::nullopt, std::nullopt, std::nullopt,
                                   std::span<const uint32_t>(codes.data() + start, rows),
                                   std::span<const uint64_t>(dictionary->terms.data(), dictionary->terms.size()),
                                   dictionary->cell.get()};
    } else if (mode == Dense && !lanes) {
      key.data = KeyInput::WordFor{0, std::nullopt, std::span<const uint32_t>(codes.data() + start, rows)};
    } else {
      key.data = KeyInput::WordLanes{std::nullopt, std::span<const uint64_t>(words.data() + start, rows)};
    }
    const std::span<const KeyInput> keys(&key, 1);
    // Dense and code mode do not read the hashes; the sink passes its array of zeros.
    if (vectable_adopt_key_dicts(table, keys) || table.dense) {
      vectable_probe_chunk(table, keys, std::span<const uint64_t>(zeros.data(), rows), ids);
    } else {
      vectable_hash_rows(keys, rows, hashes);
      vectable_probe_chunk(table, keys, std::span<const uint64_t>(hashes.data(), hashes.size()), ids);
    }
    checksum += ids[rows - 1];
  }
  if (mode == Codes && !table.codes) std::abort();  // the pass must have run in code mode
  return checksum + table.group_count();
}

// The references: first-seen ids through a std::unordered_map, or a plain array indexed by key.
uint64_t map_pass(const std::vector<uint64_t>& words) {
  std::unordered_map<int64_t, uint32_t> map;
  std::vector<uint32_t> ids(CHUNK_ROWS);
  uint64_t checksum = 0;
  for (uint64_t start = 0; start < words.size(); start += CHUNK_ROWS) {
    const uint64_t rows = std::min(CHUNK_ROWS, words.size() - start);
    for (uint64_t row = 0; row < rows; ++row) {
      const auto [entry, fresh] = map.try_emplace(static_cast<int64_t>(words[start + row]), static_cast<uint32_t>(map.size()));
      ids[row] = entry->second;
    }
    checksum += ids[rows - 1];
  }
  return checksum + map.size();
}

template <class Key>
uint64_t array_pass(uint64_t groups, const std::vector<Key>& keys) {
  std::vector<uint32_t> slots(groups, 0);
  std::vector<uint32_t> ids(CHUNK_ROWS);
  uint32_t count = 0;
  uint64_t checksum = 0;
  for (uint64_t start = 0; start < keys.size(); start += CHUNK_ROWS) {
    const uint64_t rows = std::min<uint64_t>(CHUNK_ROWS, keys.size() - start);
    for (uint64_t row = 0; row < rows; ++row) {
      uint32_t& slot = slots[keys[start + row]];
      if (slot == 0) slot = ++count;
      ids[row] = slot - 1;
    }
    checksum += ids[rows - 1];
  }
  return checksum + count;
}

double median(std::vector<double> values) {
  std::nth_element(values.begin(), values.begin() + static_cast<ptrdiff_t>(values.size() / 2), values.end());
  return values[values.size() / 2];
}

void BM_VecTable(benchmark::State& state) {
  const Mode mode = static_cast<Mode>(state.range(0));
  const uint64_t groups = static_cast<uint64_t>(state.range(1));
  const bool sorted = state.range(2) != 0;
  const std::vector<uint32_t> stream = key_stream(groups, sorted);
  std::vector<uint64_t> words(stream.size());
  for (size_t i = 0; i < stream.size(); ++i) words[i] = mode == Hashed ? static_cast<uint64_t>(spread_key(stream[i])) : stream[i];
  const std::optional<Dictionary> dictionary = mode == Codes ? std::optional<Dictionary>(Dictionary(groups)) : std::nullopt;
  std::vector<double> table_ns;
  std::vector<double> ratios;
  std::vector<double> word_loop_ratios;
  std::vector<double> lanes_ratios;
  for (auto _ : state) {
    const double start = thread_seconds();
    benchmark::DoNotOptimize(table_pass(mode, groups, words, stream, dictionary ? &*dictionary : nullptr));
    const double middle = thread_seconds();
    if (mode == Hashed) {
      benchmark::DoNotOptimize(map_pass(words));
    } else {
      benchmark::DoNotOptimize(array_pass(groups, stream));
    }
    const double end = thread_seconds();
    state.SetIterationTime(middle - start);
    table_ns.push_back((middle - start) * 1e9 / static_cast<double>(stream.size()));
    ratios.push_back(mode == Hashed ? (end - middle) / (middle - start) : (middle - start) / (end - middle));
    if (mode == Dense) {
      const double lanes_start = thread_seconds();
      benchmark::DoNotOptimize(table_pass(mode, groups, words, stream, nullptr, true));
      const double lanes_end = thread_seconds();
      benchmark::DoNotOptimize(array_pass(groups, words));
      const double word_loop_end = thread_seconds();
      lanes_ratios.push_back((lanes_end - lanes_start) / (end - middle));
      word_loop_ratios.push_back((lanes_end - lanes_start) / (word_loop_end - lanes_end));
    }
  }
  if (!word_loop_ratios.empty()) {
    state.counters["lanes_vs_ref"] = median(lanes_ratios);
    state.counters["vs_word_loop"] = median(word_loop_ratios);
  }
  state.counters["ns_per_row"] = median(table_ns);
  state.counters["vs_ref"] = median(ratios);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
}

void cases(benchmark::internal::Benchmark* bench) {
  for (int64_t mode : {Hashed, Dense, Codes}) {
    for (int64_t groups : {1, 1'000, 1'000'000, 10'000'000}) {
      // Dense keys must span less than 8,388,608 values; the code space holds at most 65,536 codes.
      if (mode == Dense && groups >= int64_t{VEC_DENSE_SPAN_LIMIT}) continue;
      if (mode == Codes && groups >= int64_t{VEC_CODE_SPACE_LIMIT}) continue;
      for (int64_t sorted : {1, 0}) bench->Args({mode, groups, sorted});
    }
  }
  bench->ArgNames({"mode", "groups", "sorted"})->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_VecTable)->Apply(cases);

}  // namespace
