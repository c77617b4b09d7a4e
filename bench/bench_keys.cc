// Key values of whole columns: rows per second of column_key_values on columns of 1,048,576 rows
// in each encoding (Int; Str as Views, Dict, GlobalDict, Sym8 and Sym8For, with short and long
// strings), each against flattening the same column in the same run (flatten_vector_ints, or
// string views for Str). Then Views of distinct long strings, which intern every row, against a
// plain std::unordered_map interning loop over the same strings. The counter "vs_ref" is the median
// over iterations of (key values time) / (reference time): below 2 means within 2x.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "alloc.h"
#include "builder.h"
#include "decode.h"
#include "encode_str.h"
#include "exec/keys.h"
#include "exec/vm.h"
#include "flatten.h"
#include "strviews.h"
#include "vs_ref.h"

namespace {

using namespace tarvik;
using tarvik::bench::compare;

// With 2,048 lanes a block, 512 blocks make the 1,048,576 rows. ROWS is an exact multiple of
// BLOCK_LANES, so the loops that build a column block by block need no shorter last block.
constexpr uint64_t BLOCKS = 512;
constexpr uint64_t ROWS = BLOCKS * BLOCK_LANES;

// The thread's VM is reset on every call, before its key-id dictionary is taken into use, and that
// reset counts towards the subject's time. The caller passes the same `out` each time, so the list
// outlives a single call.
void key_values_of(const Cell* column, KeyValueList& out) {
  reset_thread_vm();
  KeyIdDictUse use(thread_vm().key_ids);
  column_key_values(column, *use, out);
  benchmark::DoNotOptimize(out.data());
}

// The string views of every leaf, one after the other: the flattening of a Str column.
void views_of(const Cell* column) {
  StrViews views = alloc_str_views(column->lanes);
  for (const Cell* child : directory_children(column)) leaf_str_visit_fill_views(views, child);
  benchmark::DoNotOptimize(views.views.data());
}

// The strings are drawn at random and may repeat, so `distinct` is the length of the list and an
// upper bound on its different values. A short text has 1 to 8 digits, which lets it pack into one
// 64-bit word; a long one has 25 to 32 bytes. A fixed seed gives the same list on every run.
std::vector<std::string> texts(uint64_t distinct, bool long_texts, uint64_t seed) {
  std::mt19937_64 random(seed);
  std::vector<std::string> out;
  for (uint64_t n = 0; n < distinct; ++n) {
    out.push_back(long_texts ? "customer name " + std::to_string(random() % 100'000'000) + " of region"
                             : std::to_string(random() % 100'000'000));
  }
  return out;
}

enum class StrForm { Views, Dict, GlobalDict, Sym8, Sym8For };

CellRef str_column(StrForm form, bool long_texts) {
  // A block of 2,048 lanes drawn from 200 strings repeats each about ten times; drawn from 1,000,
  // about twice.
  const uint64_t distinct = form == StrForm::Dict ? 200 : 1000;
  const std::vector<std::string> values = texts(distinct, long_texts, 11);
  CellRef dictionary;
  // Entries are pushed in the order of `values`, so the index picked for a lane serves directly as
  // its code in the dictionary.
  if (form == StrForm::GlobalDict) {
    StrBuilder builder = new_str_builder();
    for (const std::string& value : values) push_str(builder, value.data(), value.size());
    dictionary = build_str_vector(std::move(builder));
  }
  std::mt19937_64 random(3);
  std::vector<Cell*> children;
  for (uint64_t block = 0; block < BLOCKS; ++block) {
    std::vector<std::string_view> lanes;
    std::vector<uint32_t> codes;
    std::vector<uint64_t> words;
    for (uint64_t lane = 0; lane < BLOCK_LANES; ++lane) {
      const uint64_t pick = random() % distinct;
      lanes.push_back(values[pick]);
      codes.push_back(static_cast<uint32_t>(pick));
      // The result is dereferenced unchecked, which relies on short texts having at most eight
      // bytes. With long texts `words` stays empty, so the Sym8 forms must be asked for with short
      // ones only.
      if (!long_texts) words.push_back(*pack_short_str(values[pick]));
    }
    CellRef cell;
    switch (form) {
      case StrForm::Views: cell = encode_str_views(lanes, std::nullopt); break;
      case StrForm::Dict: cell = encode_str_dict_hashed(lanes, std::nullopt); break;
      case StrForm::GlobalDict:
        cell = encode_str_global_dict(codes, std::nullopt, dictionary->lanes);
        // All blocks share one dictionary cell. Each takes a reference of its own, because the
        // local one is dropped on return.
        set_inline_child(cell.get(), retain_cell(dictionary.get()));
        break;
      case StrForm::Sym8: cell = encode_str_sym8(words, std::nullopt); break;
      case StrForm::Sym8For: cell = encode_str_sym8_for(words, std::nullopt); break;
    }
    children.push_back(cell.detach());
  }
  return CellRef::adopt(make_directory(Kind::Str, children, ROWS, false));
}

// The column is built before compare runs, so encoding it is not part of either measured time.
void str_keys(benchmark::State& state, StrForm form, bool long_texts) {
  const CellRef column = str_column(form, long_texts);
  KeyValueList out;
  compare(state, ROWS, [&] { key_values_of(column.get(), out); }, [&] { views_of(column.get()); });
}

void int_keys(benchmark::State& state) {
  std::mt19937_64 random(5);
  IntBuilder builder = new_int_builder(Kind::Int);
  for (uint64_t row = 0; row < ROWS; ++row) push_int(builder, static_cast<int64_t>(random() % 1'000'000));
  const CellRef column = build_int_vector(std::move(builder));
  KeyValueList out;
  compare(
      state, ROWS, [&] { key_values_of(column.get(), out); },
      [&] {
        FlatInts flat = flatten_vector_ints(column.get());
        benchmark::DoNotOptimize(flat.values.data());
      });
}

// Every row a new long string: each one is hashed and interned.
void distinct_long_views(benchmark::State& state) {
  // The products stay below 8.4 billion, far from wrapping in 64 bits, so no two rows share a
  // text. The vector must be full before views are taken, since its growth could move the strings.
  std::vector<std::string> values;
  for (uint64_t row = 0; row < ROWS; ++row) values.push_back("distinct long string " + std::to_string(row * 7919));
  std::vector<Cell*> children;
  for (uint64_t block = 0; block < BLOCKS; ++block) {
    const std::vector<std::string_view> lanes(values.begin() + static_cast<ptrdiff_t>(block * BLOCK_LANES),
                                              values.begin() + static_cast<ptrdiff_t>((block + 1) * BLOCK_LANES));
    children.push_back(encode_str_views(lanes, std::nullopt).detach());
  }
  const CellRef column = CellRef::adopt(make_directory(Kind::Str, children, ROWS, false));
  const std::vector<std::string_view> views(values.begin(), values.end());
  KeyValueList out;
  compare(
      state, ROWS, [&] { key_values_of(column.get(), out); },
      [&] {
        // The map starts empty on every call, so each run interns all rows again.
        std::unordered_map<std::string, uint64_t> ids;
        // The size is read before the insertion, so the first string gets id 0, the second 1.
        for (std::string_view text : views) ids.try_emplace(std::string(text), ids.size());
        benchmark::DoNotOptimize(ids.size());
      });
}

// Manual time makes the library report the time handed to it for an iteration, not that of the
// whole loop, in which both roads run.
BENCHMARK(int_keys)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(str_keys, views_short, StrForm::Views, false)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(str_keys, views_long, StrForm::Views, true)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(str_keys, dict_short, StrForm::Dict, false)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(str_keys, dict_long, StrForm::Dict, true)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(str_keys, global_dict_short, StrForm::GlobalDict, false)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(str_keys, global_dict_long, StrForm::GlobalDict, true)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(str_keys, sym8, StrForm::Sym8, false)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(str_keys, sym8for, StrForm::Sym8For, false)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(distinct_long_views)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
