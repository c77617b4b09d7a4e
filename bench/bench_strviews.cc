// String-view conversion of a whole Str column: rows per second of build_str_views_parallel on a
// column of 2048 blocks (4,194,304 rows, Views and Sym8 blocks alternating), on the calling thread
// alone (one worker) and on the pool (every available core). Then Sym8For leaves: each fused walker
// against decode-then-consume, owned strings against views per leaf, and the table writer's
// dictionary and code passes over 10M short strings.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "alloc.h"
#include "bitpack.h"
#include "builder.h"
#include "decode.h"
#include "encode.h"
#include "encode_str.h"
#include "io/native_dict.h"
#include "pool.h"
#include "runtime.h"
#include "strleaf.h"
#include "strviews.h"

namespace {

using namespace tarvik;

CellRef make_column() {
  std::mt19937_64 random(7);
  std::vector<std::string> long_texts(BLOCK_LANES), short_texts(BLOCK_LANES);
  for (size_t lane = 0; lane < BLOCK_LANES; ++lane) {
    long_texts[lane] = "value " + std::to_string(random() % 1'000'000) + " of a longer string";
    short_texts[lane] = std::to_string(random() % 10'000'000);
  }
  const std::vector<std::string_view> long_views(long_texts.begin(), long_texts.end());
  const std::vector<std::string_view> short_views(short_texts.begin(), short_texts.end());
  // Two distinct blocks shared by every child: the conversion reads each child as if it were new.
  CellRef views_block = encode_str_views(long_views, std::nullopt);
  CellRef sym8_block = encode_str_sym8_from_views(short_views, std::nullopt);
  std::vector<Cell*> children;
  for (size_t child = 0; child < 2048; ++child) {
    children.push_back(retain_cell(child % 2 == 0 ? views_block.get() : sym8_block.get()));
  }
  return CellRef::adopt(make_directory(Kind::Str, children, children.size() * BLOCK_LANES, false));
}

void convert(benchmark::State& state, uint64_t workers) {
  static const CellRef column = make_column();
  set_workers(workers);
  for (auto _ : state) {
    StrViews views = build_str_views_parallel(column.get());
    benchmark::DoNotOptimize(views.views.data());
  }
  set_workers(0);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * column->lanes));
  state.SetLabel("rows");
}

void serial_conversion(benchmark::State& state) { convert(state, 1); }
void parallel_conversion(benchmark::State& state) { convert(state, 0); }

BENCHMARK(serial_conversion)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(parallel_conversion)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

// --- Sym8For leaves read fused -------------------------------------------------------------------
//
// Each fused walker (owned strings, view arena, recoding) against decode-then-consume on the same
// 2048-lane leaf: the offsets unpacked into a vector first, then the same consumer run over it.
// Both run in every iteration, interleaved, so that a noisy machine slows both alike; "ratio" is the
// median over iterations of two-pass time / fused time (above 1: the fused walk is faster). Leaves
// of 6 to 8 random letters (argument 0) and of one shared 4-letter prefix (argument 1), 10% nulls;
// "width" is the leaf's packed width.

namespace {

constexpr size_t LEAF_REPEATS = 500;

struct Sym8ForBenchLeaf {
  CellRef cell;
  Sym8ForFrame frame;
  bool has_nulls;
  BlockVector<uint8_t> mask;
};

Sym8ForBenchLeaf make_sym8for_leaf(bool shared_prefix) {
  std::mt19937_64 random(shared_prefix ? 3 : 5);
  std::vector<uint64_t> words(BLOCK_LANES);
  std::vector<uint8_t> mask(MASK_BYTES, 0);
  for (size_t lane = 0; lane < BLOCK_LANES; ++lane) {
    std::string text = shared_prefix ? "pref" : "";
    const size_t letters = shared_prefix ? 4 : 6 + random() % 3;
    for (size_t k = 0; k < letters; ++k) text.push_back(static_cast<char>('a' + random() % 26));
    words[lane] = pack_short_str(text).value();
    if (random() % 10 != 0) mask[lane / 8] |= static_cast<uint8_t>(1u << (lane % 8));
  }
  Sym8ForBenchLeaf leaf{encode_str_sym8_for(words, std::span<const uint8_t>(mask)), {}, true, {}};
  leaf.frame = read_sym8for_frame(leaf.cell.get());
  leaf.mask.assign(mask.begin(), mask.end());
  return leaf;
}

template <class Run>
double timed(Run&& run, size_t repeats) {
  const auto start = std::chrono::steady_clock::now();
  for (size_t repeat = 0; repeat < repeats; ++repeat) run();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Times `repeats` runs of `fused` and of `reference` alternately per iteration; reports the median
// ratio reference / fused and `lanes` items per run.
template <class Fused, class Reference>
void time_against(benchmark::State& state, size_t repeats, uint64_t lanes, Fused&& fused, Reference&& reference,
                  const char* label) {
  std::vector<double> ratios;
  for (auto _ : state) {
    const double fused_seconds = timed(fused, repeats);
    const double reference_seconds = timed(reference, repeats);
    ratios.push_back(reference_seconds / fused_seconds);
    state.SetIterationTime(fused_seconds);
  }
  std::sort(ratios.begin(), ratios.end());
  state.counters["ratio"] = ratios[ratios.size() / 2];
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * repeats * lanes));
  state.SetLabel(label);
}

// One leaf, LEAF_REPEATS times per iteration for each side.
template <class Fused, class TwoPass>
void compare(benchmark::State& state, const Sym8ForBenchLeaf& leaf, Fused&& fused, TwoPass&& two_pass,
             const char* label) {
  state.counters["width"] = leaf.frame.width;
  time_against(state, LEAF_REPEATS, BLOCK_LANES, fused, two_pass, label);
}

// The same consumer step over values unpacked into a vector first.
template <class Step>
void two_pass_walk(const Sym8ForFrame& frame, Step& step) {
  const BlockVector<uint64_t> offsets = unpack_bits_into_ints(frame.packed, frame.width, BLOCK_LANES);
  for (const uint64_t offset : offsets) step(offset);
}

// One leaf walked for a visit target, fused through `walker` or in two passes.
template <class Target>
void walk_leaf(const Sym8ForBenchLeaf& leaf, Target& target, bool fused,
               void (*walker)(std::span<const uint8_t>, uint32_t, uint64_t, Sym8VisitStep<Target>&)) {
  Sym8LaneEnv<Target> env{leaf.has_nulls, leaf.mask, target};
  uint64_t lane = 0;
  Sym8VisitStep<Target> step{env, lane, leaf.frame.base};
  if (fused) {
    walker(leaf.frame.packed, leaf.frame.width, BLOCK_LANES, step);
  } else {
    two_pass_walk(leaf.frame, step);
  }
}

void sym8for_owned_strings(benchmark::State& state) {
  const Sym8ForBenchLeaf leaf = make_sym8for_leaf(state.range(0) != 0);
  OwnedStrings values;
  const auto run = [&](bool fused) {
    values.clear();
    uint64_t appended = 0;
    Sym8OwnedStep step{values, appended, leaf.frame.base};
    if (fused) {
      unpack_sym8for_into_str(leaf.frame.packed, leaf.frame.width, BLOCK_LANES, step);
    } else {
      two_pass_walk(leaf.frame, step);
    }
    benchmark::DoNotOptimize(values.data());
  };
  compare(state, leaf, [&] { run(true); }, [&] { run(false); }, "lanes; ratio = two-pass / fused");
}

void sym8for_views(benchmark::State& state) {
  const Sym8ForBenchLeaf leaf = make_sym8for_leaf(state.range(0) != 0);
  BlockVector<uint8_t> arena;
  BlockVector<StrSpan> spans;
  const auto run = [&](bool fused) {
    arena.clear();
    spans.clear();
    spans.reserve(BLOCK_LANES);
    SpanArena target{arena, spans};
    walk_leaf(leaf, target, fused, &unpack_sym8for_into_views);
    benchmark::DoNotOptimize(arena.data());
  };
  compare(state, leaf, [&] { run(true); }, [&] { run(false); }, "lanes; ratio = two-pass / fused");
}

void sym8for_mapped(benchmark::State& state) {
  const Sym8ForBenchLeaf leaf = make_sym8for_leaf(state.range(0) != 0);
  const StrMapFn copy{nullptr, [](const void*, std::string_view bytes) { return BlockString(bytes); }};
  const auto run = [&](bool fused) {
    StrBuilder builder = new_str_builder();
    StrMapTarget target{builder, copy};
    walk_leaf(leaf, target, fused, &unpack_sym8for_mapped);
    CellRef built = std::move(builder).build();
    benchmark::DoNotOptimize(built.get());
  };
  compare(state, leaf, [&] { run(true); }, [&] { run(false); }, "lanes; ratio = two-pass / fused");
}

// Owned strings against views, each through its leaf visitor; ratio = views time / owned time.
void sym8for_owned_against_views(benchmark::State& state) {
  const Sym8ForBenchLeaf leaf = make_sym8for_leaf(state.range(0) != 0);
  const Leaf cell_leaf = Leaf::of_cell(leaf.cell.get());
  OwnedStrings values;
  BlockVector<uint8_t> mask;
  BlockVector<uint8_t> scratch;
  compare(
      state, leaf,
      [&] {
        leaf_into_str(cell_leaf, BLOCK_LANES, values, mask);
        benchmark::DoNotOptimize(values.data());
      },
      [&] {
        StrViews views = alloc_str_views(BLOCK_LANES);
        leaf_str_visit_into_views(views, cell_leaf, BLOCK_LANES, scratch);
        benchmark::DoNotOptimize(views.views.data());
      },
      "lanes of leaf_into_str; ratio = views / owned");
}

BENCHMARK(sym8for_owned_strings)->Arg(0)->Arg(1)->UseManualTime()->Iterations(15)->Unit(benchmark::kMicrosecond);
BENCHMARK(sym8for_views)->Arg(0)->Arg(1)->UseManualTime()->Iterations(15)->Unit(benchmark::kMicrosecond);
BENCHMARK(sym8for_mapped)->Arg(0)->Arg(1)->UseManualTime()->Iterations(15)->Unit(benchmark::kMicrosecond);
BENCHMARK(sym8for_owned_against_views)->Arg(0)->Arg(1)->UseManualTime()->Iterations(15)->Unit(benchmark::kMicrosecond);

}  // namespace

// --- The table writer's passes over Sym8For leaves -----------------------------------------------
//
// The dictionary pass and the code pass over a column of 10,000,000 short strings (4,883 leaves of
// 2048 lanes, each one of 16 distinct leaves drawn from 50,000 strings of 6 to 8 letters, 10%
// nulls), through the fused walkers against the generic two-pass walk (offsets unpacked into a vector,
// then the same step per lane). The dictionary pass starts from an empty dictionary each time; the
// code pass codes against the full one and cuts its records into one buffer. "ratio" as above.

namespace {

constexpr size_t PASS_LANES = 10'000'000;

struct PassColumn {
  std::vector<Sym8ForBenchLeaf> leaves;
  std::vector<const Sym8ForBenchLeaf*> order;  // the column's leaves in row order
};

const PassColumn& pass_column() {
  static const PassColumn column = [] {
    std::mt19937_64 random(11);
    std::vector<uint64_t> vocabulary(50'000);
    for (uint64_t& word : vocabulary) {
      std::string text;
      const size_t letters = 6 + random() % 3;
      for (size_t k = 0; k < letters; ++k) text.push_back(static_cast<char>('a' + random() % 26));
      word = pack_short_str(text).value();
    }
    PassColumn out;
    for (size_t leaf = 0; leaf < 16; ++leaf) {
      std::vector<uint64_t> words(BLOCK_LANES);
      std::vector<uint8_t> mask(MASK_BYTES, 0);
      for (size_t lane = 0; lane < BLOCK_LANES; ++lane) {
        words[lane] = vocabulary[random() % vocabulary.size()];
        if (random() % 10 != 0) mask[lane / 8] |= static_cast<uint8_t>(1u << (lane % 8));
      }
      Sym8ForBenchLeaf made{encode_str_sym8_for(words, std::span<const uint8_t>(mask)), {}, true, {}};
      made.frame = read_sym8for_frame(made.cell.get());
      made.mask.assign(mask.begin(), mask.end());
      out.leaves.push_back(std::move(made));
    }
    for (size_t lanes = 0; lanes < PASS_LANES; lanes += BLOCK_LANES) out.order.push_back(&out.leaves[random() % 16]);
    return out;
  }();
  return column;
}

// The whole column once per iteration for each side.
template <class Fused, class Generic>
void compare_passes(benchmark::State& state, Fused&& fused, Generic&& generic) {
  time_against(state, 1, pass_column().order.size() * BLOCK_LANES, fused, generic, "lanes; ratio = generic / fused");
}

void writer_dictionary_pass(benchmark::State& state) {
  const PassColumn& column = pass_column();
  const auto run = [&](bool fused) {
    DictBuilder dictionary;
    InternNativeTarget target{dictionary};
    for (const Sym8ForBenchLeaf* leaf : column.order) walk_leaf(*leaf, target, fused, &unpack_sym8for_intern_native);
    benchmark::DoNotOptimize(dictionary.values.size());
  };
  compare_passes(state, [&] { run(true); }, [&] { run(false); });
}

void writer_code_pass(benchmark::State& state) {
  const PassColumn& column = pass_column();
  DictBuilder dictionary;
  InternNativeTarget intern{dictionary};
  for (const Sym8ForBenchLeaf& leaf : column.leaves) walk_leaf(leaf, intern, true, &unpack_sym8for_intern_native);
  BlockVector<uint8_t> buffer;
  const auto run = [&](bool fused) {
    buffer.clear();
    DictBufferTarget output{dictionary.values.size(), {}, buffer};
    CodeBlock block;
    NativeCodeTarget target{dictionary.values, dictionary.index, block, output};
    for (const Sym8ForBenchLeaf* leaf : column.order) walk_leaf(*leaf, target, fused, &unpack_sym8for_native_codes);
    flush_dict_code_block(output, block);
    benchmark::DoNotOptimize(buffer.data());
  };
  compare_passes(state, [&] { run(true); }, [&] { run(false); });
}

BENCHMARK(writer_dictionary_pass)->UseManualTime()->Iterations(7)->Unit(benchmark::kMillisecond);
BENCHMARK(writer_code_pass)->UseManualTime()->Iterations(7)->Unit(benchmark::kMillisecond);

}  // namespace
