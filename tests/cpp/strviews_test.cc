/*
 * Checks the 16-byte string views, the buffers that hold them, the per-thread cache of dictionary
 * views, and the conversion of whole columns on the worker pool. Tests encode plain texts into
 * cells, often join those under a Directory, convert the column to StrViews and read it back. Long
 * views point into memory they do not own, so a buffer's keep list must hold the cells behind
 * them. WorkersFor sets the worker count for a scope, which lets one column be converted serially
 * and then in parallel and compared byte for byte. Cache tests run on new threads, because the
 * cached entries belong to a thread.
 */
#include "strviews.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "block_mask.h"
#include "builder.h"
#include "encode.h"
#include "encode_str.h"
#include "mask.h"
#include "pool.h"
#include "runtime.h"
#include "stop_message.h"
#include "str_lanes.h"
#include "strleaf.h"
#include "workers_scope.h"

namespace tarvik {
namespace {

using testing::mask_of;
using testing::build_column;
using testing::Lane;
using testing::TextLanes;
using testing::of_views;
using testing::views_of;
using testing::WorkersFor;

// A Directory over the given children; each child gains one reference.
CellRef directory_sharing(const std::vector<const Cell*>& children) {
  // A child may be listed many times and is retained once for each place. This lets the tests
  // below build columns of two million lanes from a few blocks.
  std::vector<Cell*> references;
  uint64_t lanes = 0;
  for (const Cell* child : children) {
    references.push_back(retain_cell(const_cast<Cell*>(child)));
    lanes += child->lanes;
  }
  return CellRef::adopt(make_directory(Kind::Str, references, lanes, false));
}

// --- Views --------------------------------------------------------------------------------------

TEST(StrView, InlineUpToTwelveBytes) {
  // A view is a 4-byte length and 12 more bytes. Up to twelve bytes of text live in the view
  // itself; from thirteen on it holds a prefix and a position.
  const std::string twelve = "twelve_bytes";
  const StrView inline_view = make_str_view(twelve);
  EXPECT_TRUE(inline_view.is_inline());
  EXPECT_EQ(std::memcmp(inline_view.bytes, twelve.data(), 12), 0);

  const StrView short_view = make_str_view("abc");
  EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(short_view.bytes), 3), "abc");
  for (size_t byte = 3; byte < 12; ++byte) EXPECT_EQ(short_view.bytes[byte], 0) << byte;

  const std::string thirteen = "thirteen_byte";
  const StrView long_view = make_str_view(thirteen);
  EXPECT_FALSE(long_view.is_inline());
  // A long view keeps the first four bytes and the address of the text. It copies nothing else, so
  // the source string must outlive the view.
  EXPECT_EQ(std::memcmp(long_view.bytes, "thir", 4), 0);
  EXPECT_EQ(long_view.position(), reinterpret_cast<uintptr_t>(thirteen.data()));

  // The empty string and a null row share the all-zero view; only validity tells them apart.
  StrViews buffer = alloc_str_views(2);
  buffer.push(make_str_view(""), 1);
  buffer.push_null();
  EXPECT_EQ(std::memcmp(&buffer.views[0], &buffer.views[1], sizeof(StrView)), 0);
  EXPECT_EQ(get_str_view(buffer, 0), std::optional<std::string_view>(""));
  EXPECT_EQ(get_str_view(buffer, 1), std::nullopt);
  EXPECT_EQ(stop_message([&] { get_str_view(buffer, 2); }), "index out of bounds: the len is 2 but the index is 2");
  // Index 0 is valid and index 2 is not, so the stop shows that a take checks the later indices
  // too.
  const uint32_t indices[] = {0, 2};
  EXPECT_EQ(stop_message([&] { take_str_views(buffer, indices); }),
            "index out of bounds: the len is 2 but the index is 2");
}

// Every inline length, read from inside a longer buffer so that the bytes around the string are
// not zero: the view and a stored Views lane hold the length, the string and zeros past it.
TEST(StrView, EveryInlineLengthIsZeroPadded) {
  const std::string around = "#ABCDEFGHIJKLMNOP#";
  std::vector<std::string_view> texts;
  // The slice starts after the "#", so nonzero bytes stand on both sides. For length 5 the text is
  // "ABCDE" with an "F" right behind it, and a copy of a fixed twelve bytes would bring that "F"
  // into the view.
  for (size_t length = 0; length <= STR_VIEW_INLINE_MAX; ++length) texts.push_back(std::string_view(around).substr(1, length));
  const CellRef stored = encode_str_views(texts, std::nullopt);
  ASSERT_EQ(stored->encoding, Encoding::Views);
  for (size_t length = 0; length < texts.size(); ++length) {
    // Builds the expected bytes by hand: the length in the first four, the text from byte 4, zeros
    // after it. Length 5 leaves bytes 9 to 15 zero. The same image must appear in memory and in
    // the stored payload.
    uint8_t expected[VIEW_BYTES] = {};
    const auto length32 = static_cast<uint32_t>(length);
    std::memcpy(expected, &length32, sizeof length32);
    std::memcpy(expected + 4, texts[length].data(), length);
    const StrView view = make_str_view(texts[length]);
    EXPECT_EQ(std::memcmp(&view, expected, VIEW_BYTES), 0) << length;
    EXPECT_EQ(std::memcmp(stored->payload + length * VIEW_BYTES, expected, VIEW_BYTES), 0) << length;
  }
}

// --- Lifetimes ----------------------------------------------------------------------------------

TEST(StrViewsLifetime, ViewsOutliveTheirColumn) {
  // Thirteen bytes is the shortest text that is not inline. A shorter one would be copied into the
  // view and survive without its column, so the test would show nothing.
  const std::vector<std::string> texts(5000, "thirteen_byte");
  CellRef constant = encode_str_constant(views_of(texts), std::nullopt);
  StrViews views = build_str_views_parallel(constant.get());
  // The 5000 rows share one cell, so one keep entry is enough to hold their text.
  ASSERT_EQ(views.keep.size(), 1u);
  EXPECT_EQ(std::get<CellRef>(views.keep[0].holder).get(), constant.get());
  // Drops the test's own reference; from here the keep list is what holds the bytes the views
  // point to.
  constant.reset();
  EXPECT_EQ(of_views(views), TextLanes(5000, "thirteen_byte"));

  // A take copies the keep list, even with no index, and outlives its source.
  const uint32_t indices[] = {4999, 0};
  StrViews taken = take_str_views(views, indices);
  const StrViews none = take_str_views(views, {});
  EXPECT_EQ(none.rows(), 0u);
  EXPECT_EQ(none.keep.size(), 1u);
  // Releases the source buffer and its keep list, so the next read works only if the take holds
  // the cell by itself.
  views = StrViews();
  EXPECT_EQ(of_views(taken), TextLanes(2, "thirteen_byte"));
}

TEST(StrViewsLifetime, MappedRangeGoesWithTheLastHolder) {
  const std::vector<std::string> texts = {"short", "a string long enough for the area", "x"};
  const CellRef source = encode_str_views(views_of(texts), std::nullopt);
  constexpr size_t PAGE = 4096;
  void* mapped = mmap(nullptr, PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mapped, MAP_FAILED);
  auto* base = static_cast<uint8_t*>(mapped);
  // The encoder's payload is copied into the mapping as it stands, so the cell built over the
  // mapping reads like a stored block.
  std::memcpy(base, source->payload, source->payload_len);
  register_mapping(base, PAGE);
  CellRef cell = CellRef::adopt(wrap_mapped_payload(Kind::Str, Encoding::Views, 3, base, source->payload_len));
  // The wrapped cell gets only payload bytes, and a Views block also keeps the size of its
  // long-string area in this word. It must be carried over for the long text to be read.
  cell->inline_words[0] = source->inline_words[0];
  release_mapping(base);  // the creator lets go; the cell holds the range now

  // The optional lets the test destroy the views in mid-scope and look at the mapping's entry
  // before and after.
  std::optional<StrViews> views = build_str_views_parallel(cell.get());
  cell.reset();
  // The cell is gone but the entry remains, so the views must be holding the range.
  EXPECT_TRUE(mapping_entry(base).has_value());
  EXPECT_EQ(of_views(*views), (TextLanes{"short", "a string long enough for the area", "x"}));
  views.reset();
  EXPECT_FALSE(mapping_entry(base).has_value());
}

// A stored short view is taken as it stands, so whatever a file holds past a string's length must
// not reach the in-memory view, which is zero-padded (word-wise key tests and hashes rely on it).
TEST(StrViewsFill, StoredShortViewsComeOutZeroPadded) {
  std::vector<std::string> texts;
  // Text number i has i copies of the letter 'a' + i, so lanes differ in both length and content.
  // The long text added after them is left out of the loops that stop one lane early.
  for (size_t length = 0; length <= STR_VIEW_INLINE_MAX; ++length) texts.push_back(std::string(length, char('a' + length)));
  texts.push_back("a string in the long-string area");
  CellRef cell = encode_str_views(views_of(texts), std::nullopt);
  for (size_t lane = 0; lane + 1 < texts.size(); ++lane) {
    // Overwrites the unused tail of each stored 16-byte view. A text of length 5 has bytes 9 to 15
    // spoiled, one of length 12 has none. The filled views must still equal those made from the
    // plain text.
    for (size_t byte = 4 + texts[lane].size(); byte < 16; ++byte) cell->payload[16 * lane + byte] = 0xA5;
  }
  StrViews views;
  leaf_str_visit_fill_views(views, cell.get());
  ASSERT_EQ(views.rows(), texts.size());
  for (size_t lane = 0; lane + 1 < texts.size(); ++lane) {
    const StrView expected = make_str_view(texts[lane]);
    EXPECT_EQ(std::memcmp(&views.views[lane], &expected, sizeof expected), 0) << lane;
  }
  EXPECT_EQ(of_views(views), TextLanes(texts.begin(), texts.end()));
}

// --- The per-thread dictionary view cache -------------------------------------------------------

// Runs a scenario on a fresh thread, whose cache starts empty; a stop there fails the test.
template <class Scenario>
void on_new_thread(Scenario scenario) {
  std::thread thread([&] {
    // An exception that leaves a thread's function ends the whole process, so a stop is caught
    // here and reported as a test failure.
    try {
      scenario();
    } catch (const InternalError& error) {
      ADD_FAILURE() << "stopped: " << error.what();
    }
  });
  // Joining before the return keeps the captured locals alive for the thread. It also means that
  // the thread's cache has been torn down when the caller goes on.
  thread.join();
}

// Each dictionary is a separate cell with its own first entry ("d0", "d1" and so on), so both the
// key and the text tell which one was read.
std::vector<CellRef> small_dictionaries(int count) {
  std::vector<CellRef> dictionaries;
  for (int index = 0; index < count; ++index) {
    char name[16];
    std::snprintf(name, sizeof name, "d%d", index);
    dictionaries.push_back(build_column({name, std::nullopt, "x"}));
  }
  return dictionaries;
}

std::vector<const Cell*> dictionaries_at(const std::vector<CellRef>& dictionaries, std::initializer_list<int> indices) {
  std::vector<const Cell*> keys;
  for (int index : indices) keys.push_back(dictionaries[index].get());
  return keys;
}

// The keys come in order of use, the next one to be evicted first and the most recently used last,
// so tests compare order as well as content.
std::vector<const Cell*> cached_keys() {
  const BlockVector<const Cell*> keys = dict_view_cache_keys();
  return {keys.begin(), keys.end()};
}

TEST(DictViewCache, EvictsTheLeastRecentlyUsed) {
  const std::vector<CellRef> dictionaries = small_dictionaries(9);  // A .. I
  on_new_thread([&] {
    // Eight dictionaries fill the cache. The ninth pushes out index 0, the oldest, and goes to the
    // end.
    for (int index = 0; index < 8; ++index) get_cached_str_views(dictionaries[index].get());
    get_cached_str_views(dictionaries[8].get());
    EXPECT_EQ(cached_keys(), dictionaries_at(dictionaries, {1, 2, 3, 4, 5, 6, 7, 8}));
  });
  on_new_thread([&] {
    for (int index = 0; index < 8; ++index) get_cached_str_views(dictionaries[index].get());
    // The hits move index 0 to the recent end, so the ninth dictionary evicts index 1 instead and
    // leaves 2 to 7, then 0, then 8.
    const DictViewsHandle first = get_cached_str_views(dictionaries[0].get());
    const DictViewsHandle again = get_cached_str_views(dictionaries[0].get());
    EXPECT_EQ(first.get(), again.get());  // a hit shares the cached buffer
    get_cached_str_views(dictionaries[8].get());
    EXPECT_EQ(cached_keys(), dictionaries_at(dictionaries, {2, 3, 4, 5, 6, 7, 0, 8}));
    EXPECT_EQ(of_views(*first), (TextLanes{"d0", std::nullopt, "x"}));
  });
}

TEST(DictViewCache, HoldsItsDictionariesUntilEvictionOrThreadEnd) {
  const std::vector<CellRef> dictionaries = small_dictionaries(9);
  const auto count = [&](int index) { return dictionaries[index]->refcount.load(); };
  on_new_thread([&] {
    // The returned handle dies at the end of the statement, so a count of 2 is the test's vector
    // plus the cache itself.
    get_cached_str_views(dictionaries[0].get());
    EXPECT_EQ(count(0), 2u);
    // Indices 1 to 8 are eight more entries, just enough to push out index 0.
    for (int index = 1; index < 9; ++index) get_cached_str_views(dictionaries[index].get());
    EXPECT_EQ(count(0), 1u);  // evicted
    EXPECT_EQ(count(8), 2u);
  });
  EXPECT_EQ(count(8), 1u);  // the thread's end emptied its cache
}

// A dictionary large enough to be converted on the pool, whose conversion itself reads a global
// dictionary on the converting thread: the thread that builds the views runs a share of the work
// and helps with queued jobs meanwhile, and any of them may read a GlobalDict column through the
// same per-thread cache.
TEST(DictViewCache, BuildingOnThePoolLeavesTheCacheUsable) {
  WorkersFor workers(4);
  const TextLanes small = {"x", std::nullopt, "a long dictionary string"};
  const CellRef inner = build_column(small);
  std::vector<uint32_t> block_codes(BLOCK_LANES);
  // Codes repeat 0, 1, 2 over the 2048 lanes. The last lane, 2047, gets code 1 and is null, since
  // 2047 = 3 * 682 + 1.
  for (uint32_t lane = 0; lane < BLOCK_LANES; ++lane) block_codes[lane] = lane % 3;
  CellRef block = encode_str_global_dict(block_codes, std::nullopt, 3);
  // The copy made by CellRef(inner) is detached and handed to the block as its child, so inner
  // stays valid here and can be looked up in the cache later.
  set_inline_child(block.get(), CellRef(inner).detach());
  // One block listed 1024 times gives 1024 * 2048 = 2097152 lanes, just enough for the parallel
  // road; the next checks make sure that it is taken.
  const CellRef large = directory_sharing(std::vector<const Cell*>(1024, block.get()));
  ASSERT_EQ(large->lanes, STR_VIEWS_PARALLEL_MIN_LANES);
  ASSERT_GE(str_views_parallel_tasks(large.get()), 2u);

  // The codes reach the first lanes, the very last one and one in a later block. 2097151 falls on
  // lane 2047 of its block, so on entry 1, the null; 4101 falls on lane 5, so on entry 2.
  const std::vector<uint32_t> codes = {0, 1, 2, 2097151, 4096 + 5};
  CellRef column = encode_str_global_dict(codes, std::nullopt, large->lanes);
  set_inline_child(column.get(), CellRef(large).detach());
  on_new_thread([&] {
    OwnedStrings values;
    BlockVector<uint8_t> mask;
    EXPECT_TRUE(leaf_into_str(Leaf::of_cell(column.get()), codes.size(), values, mask));
    TextLanes read;
    for (size_t lane = 0; lane < codes.size(); ++lane) {
      read.push_back(is_valid(mask, lane) ? Lane(std::string(values[lane])) : std::nullopt);
    }
    // Entry e of the large dictionary is small[e % 2048 % 3].
    EXPECT_EQ(read, (TextLanes{"x", std::nullopt, "a long dictionary string", std::nullopt, "a long dictionary string"}));
    const std::vector<const Cell*> keys = cached_keys();
    // The large dictionary is the most recent key although inner was read during its conversion,
    // so it must enter or be renewed after that work. Finding inner as well shows that this thread
    // converted a share itself.
    EXPECT_EQ(keys.back(), large.get());
    EXPECT_NE(std::find(keys.begin(), keys.end(), inner.get()), keys.end());
  });
}

// --- Whole columns, serial and parallel ----------------------------------------------------------

TEST(StrViewsParallel, TaskCountAndRuns) {
  const std::vector<std::string> texts(BLOCK_LANES, "abc");
  const CellRef full = encode_str_constant(views_of(texts), std::nullopt);
  const std::vector<std::string> shorter_texts(BLOCK_LANES - 1, "abc");
  const CellRef shorter = encode_str_constant(views_of(shorter_texts), std::nullopt);

  // 1023 full blocks and one that is a lane short give 2097151 lanes, one below the limit.
  // Replacing the last child then reaches it exactly.
  std::vector<const Cell*> children(1023, full.get());
  children.push_back(shorter.get());
  const CellRef below = directory_sharing(children);
  children.back() = full.get();
  const CellRef at = directory_sharing(children);
  children.push_back(full.get());
  const CellRef wider = directory_sharing(children);
  EXPECT_EQ(below->lanes, STR_VIEWS_PARALLEL_MIN_LANES - 1);
  {
    WorkersFor workers(8);
    // A result of 0 means that no tasks are planned: the column is too short, or, as checked
    // below, there is just one worker.
    EXPECT_EQ(str_views_parallel_tasks(below.get()), 0u);
    EXPECT_EQ(str_views_parallel_tasks(at.get()), 8u);
    EXPECT_EQ(str_views_parallel_tasks(full.get()), 0u);
  }
  {
    WorkersFor workers(1);
    EXPECT_EQ(str_views_parallel_tasks(at.get()), 0u);
  }
  // 1025 children over 8 tasks are 128 each with one left over, which goes to the first run: 129 +
  // 7 * 128 = 1025. The runs must join without gaps, since each task fills its own stretch of the
  // result.
  const BlockVector<StrViewsRun> runs = plan_str_views_runs(1025, 8);
  ASSERT_EQ(runs.size(), 8u);
  EXPECT_EQ(runs[0].start, 0u);
  EXPECT_EQ(runs[0].end, 129u);
  for (size_t task = 1; task < 8; ++task) {
    EXPECT_EQ(runs[task].start, runs[task - 1].end);
    EXPECT_EQ(runs[task].end - runs[task].start, 128u);
  }
  EXPECT_EQ(runs.back().end, 1025u);
}

// Random leaf cells of every Str encoding, with and without nulls.
std::vector<CellRef> random_leaves(std::mt19937_64& random, const CellRef& dictionary) {
  const auto text = [&](size_t max_length) {
    std::string out(random() % (max_length + 1), ' ');
    for (char& c : out) c = static_cast<char>('a' + random() % 26);
    return out;
  };
  const auto random_mask = [&](bool with_nulls) -> BlockMask {
    if (!with_nulls) return std::nullopt;
    // The returned span points into this one vector, which the next call with nulls overwrites.
    // Each mask is therefore passed straight to an encoder and not kept. Random bytes make about
    // half of the lanes null.
    static thread_local std::vector<uint8_t> mask;
    mask.assign(MASK_BYTES, 0);
    for (auto& byte : mask) byte = static_cast<uint8_t>(random());
    return std::span<const uint8_t>(mask);
  };
  std::vector<CellRef> leaves;
  for (int round = 0; round < 4; ++round) {
    // Rounds 1 and 3 have nulls, 0 and 2 have none. Each round adds six leaves, one of them from
    // encode_str_views, which StoredViewsParallel relies on when it expects four.
    const bool nulls = round % 2 == 1;
    std::vector<std::string> short_texts, long_texts, few;
    for (size_t lane = 0; lane < BLOCK_LANES; ++lane) {
      // Eight bytes is the most a packed word holds, so the short texts suit the Sym8 encoder. The
      // long ones, up to 30 bytes, mix inline and long views in one block.
      short_texts.push_back(text(8));
      long_texts.push_back(text(30));
      few.push_back("repeated value " + std::to_string(random() % 40));
    }
    leaves.push_back(encode_str_sym8_from_views(views_of(short_texts), random_mask(nulls)));
    leaves.push_back(encode_str_views(views_of(long_texts), random_mask(nulls)));
    leaves.push_back(encode_str_dict_hashed(views_of(few), random_mask(nulls)));
    leaves.push_back(encode_str_constant(views_of(std::vector<std::string>(BLOCK_LANES, text(20))), random_mask(nulls)));
    BlockVector<uint64_t> words;
    // The words lie less than 100000 apart, so their offsets from a common base need at most 17
    // bits.
    for (size_t lane = 0; lane < BLOCK_LANES; ++lane) words.push_back(0x6161616100000000ULL + random() % 100000);
    leaves.push_back(encode_str_sym8_for(words, random_mask(nulls)));
    std::vector<uint32_t> codes;
    // Codes stay below the dictionary's lane count, so each one names an existing entry; some may
    // name a null entry.
    for (size_t lane = 0; lane < BLOCK_LANES; ++lane) codes.push_back(static_cast<uint32_t>(random() % dictionary->lanes));
    CellRef global = encode_str_global_dict(codes, random_mask(nulls), dictionary->lanes);
    set_inline_child(global.get(), CellRef(dictionary).detach());
    leaves.push_back(std::move(global));
  }
  for (const CellRef& leaf : leaves) EXPECT_TRUE(leaf) << "an encoder declined a fixture block";
  return leaves;
}

// Compares raw view bytes, addresses included. That works because both buffers come from the same
// column and their long views must point into the same cells. Keep entries must agree in order
// too.
void expect_same_views(const StrViews& serial, const StrViews& parallel) {
  ASSERT_EQ(serial.rows(), parallel.rows());
  EXPECT_EQ(std::memcmp(serial.views.data(), parallel.views.data(), serial.rows() * sizeof(StrView)), 0);
  EXPECT_EQ(serial.validity, parallel.validity);
  ASSERT_EQ(serial.keep.size(), parallel.keep.size());
  for (size_t entry = 0; entry < serial.keep.size(); ++entry) {
    // The tag is checked first because std::get throws when the holder has another alternative.
    ASSERT_EQ(serial.keep[entry].tag(), StrKeep::Tag::Cell);
    ASSERT_EQ(parallel.keep[entry].tag(), StrKeep::Tag::Cell);
    EXPECT_EQ(std::get<CellRef>(serial.keep[entry].holder).get(), std::get<CellRef>(parallel.keep[entry].holder).get());
  }
}

TEST(StrViewsParallel, SameViewsAsTheSerialConversion) {
  std::mt19937_64 random(20261216);
  TextLanes entries;
  for (int entry = 0; entry < 500; ++entry) {
    // Entry 3 is null, so GlobalDict lanes can be null through the dictionary as well as through
    // their own mask.
    entries.push_back(entry == 3 ? std::nullopt : Lane("entry number " + std::to_string(entry)));
  }
  const CellRef dictionary = build_column(entries);
  for (int trial = 0; trial < 2; ++trial) {
    const std::vector<CellRef> leaves = random_leaves(random, dictionary);
    std::vector<const Cell*> children;
    // 1024 full blocks already reach the parallel limit. The extra child of 1 to 300 rows makes
    // the last run end in a partial block.
    for (size_t child = 0; child < 1024; ++child) children.push_back(leaves[random() % leaves.size()].get());
    const std::vector<std::string> tail(1 + random() % 300, "the last, shorter child");
    const CellRef last = encode_str_views(views_of(tail), std::nullopt);
    children.push_back(last.get());
    const CellRef column = directory_sharing(children);

    // Declared outside the two scopes, so that each worker setting ends before the next begins
    // while both results remain for the comparison.
    StrViews serial, parallel;
    {
      WorkersFor workers(1);
      serial = build_str_views_parallel(column.get());
    }
    {
      WorkersFor workers(8);
      // Without this check a fall back to the serial road would compare serial with serial and
      // pass.
      ASSERT_EQ(str_views_parallel_tasks(column.get()), 8u);
      parallel = build_str_views_parallel(column.get());
    }
    EXPECT_EQ(parallel.rows(), column->lanes);
    expect_same_views(serial, parallel);
  }
}

// A join's gather source fills a column of Views blocks in place on the pool from 32 blocks on:
// the views, validity and keep entries of the serial conversion, blocks with and without nulls
// alike; a column with another child, or too few rows, takes the serial road and gives the same.
TEST(StoredViewsParallel, SameViewsAsTheSerialConversion) {
  std::mt19937_64 random(20261228);
  const CellRef dictionary = build_column(TextLanes{"a", "b"});
  const std::vector<CellRef> leaves = random_leaves(random, dictionary);
  std::vector<const Cell*> stored;
  for (const CellRef& leaf : leaves) {
    // Picks the blocks that can be filled in place. With one such leaf per round there are four,
    // two of them with nulls.
    if (leaf->encoding == Encoding::Views) stored.push_back(leaf.get());
  }
  ASSERT_EQ(stored.size(), 4u);
  const std::vector<std::string> tail(1 + random() % 300, "the last, shorter child of stored views");
  const CellRef last = encode_str_views(views_of(tail), std::nullopt);
  const auto column_of = [&](size_t blocks, const Cell* other) {
    std::vector<const Cell*> children;
    for (size_t child = 0; child < blocks; ++child) children.push_back(stored[random() % stored.size()]);
    // The foreign child goes in the middle, so a check of the first or last child alone would not
    // notice it.
    if (other != nullptr) children[blocks / 2] = other;
    children.push_back(last.get());
    return directory_sharing(children);
  };
  const CellRef wide = column_of(40, nullptr);
  // One full block under the limit. The tail adds at most 300 rows, less than the 2048 missing, so
  // the column stays too short.
  const CellRef narrow = column_of(STORED_VIEWS_FILL_MIN_LANES / BLOCK_LANES - 1, nullptr);
  const CellRef mixed = column_of(40, leaves.front().get());
  ASSERT_GE(wide->lanes, STORED_VIEWS_FILL_MIN_LANES);
  ASSERT_LT(narrow->lanes, STORED_VIEWS_FILL_MIN_LANES);
  for (const CellRef& column : {wide, narrow, mixed}) {
    StrViews serial, parallel;
    {
      WorkersFor workers(1);
      serial = build_str_views_parallel(column.get());
    }
    {
      WorkersFor workers(8);
      parallel = build_stored_views_parallel(column.get());
    }
    EXPECT_EQ(parallel.rows(), column->lanes);
    expect_same_views(serial, parallel);
  }
}

// A Views block whose long-string area passes its payload stops in the filling task, and the
// caller sees the serial conversion's stop.
TEST(StoredViewsParallel, AStopInATaskReachesTheCaller) {
  const std::vector<std::string> texts(BLOCK_LANES, "a string too long for its view");
  // The texts are 30 bytes long, so all of them lie in the long-string area, whose size is what
  // the damaged block gets wrong.
  const CellRef good = encode_str_views(views_of(texts), std::nullopt);
  CellRef bad = encode_str_views(views_of(texts), std::nullopt);
  bad->inline_words[0] += 1;  // the area claims a byte more than the payload holds
  std::vector<const Cell*> children(40, good.get());
  children[33] = bad.get();
  const CellRef column = directory_sharing(children);
  std::string serial;
  {
    WorkersFor workers(1);
    // The serial road's message is taken as the expected one, so the test pins that both roads
    // report the same stop and not how it is worded.
    serial = stop_message([&] { build_str_views_parallel(column.get()); });
  }
  ASSERT_FALSE(serial.empty());
  WorkersFor workers(4);
  EXPECT_EQ(stop_message([&] { build_stored_views_parallel(column.get()); }), serial);
}

TEST(StrViewsParallel, AStopInATaskReachesTheCaller) {
  WorkersFor workers(4);
  const std::vector<std::string> texts(BLOCK_LANES, "abc");
  const CellRef full = encode_str_constant(views_of(texts), std::nullopt);
  // A Plain cell of kind Str can be built, but the string visitor does not handle it, which gives
  // a sure stop in a conversion.
  const CellRef plain = CellRef::adopt(make_cell_from_payload(Kind::Str, Encoding::Plain, 8, BlockVector<uint8_t>(64)));
  std::vector<const Cell*> children(1024, full.get());
  // Added after 1024 full blocks, so the column is over the limit and the stop is raised in a
  // parallel run. The exact text must reach the calling thread.
  children.push_back(plain.get());
  const CellRef column = directory_sharing(children);
  EXPECT_EQ(stop_message([&] { build_str_views_parallel(column.get()); }), "not implemented: leaf_str_visit for Plain");
}

}  // namespace
}  // namespace tarvik
