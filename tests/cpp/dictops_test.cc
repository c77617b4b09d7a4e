// Per-dictionary results, the process-wide cache they live in, the cached comparisons and code
// lookups of dictionary-coded strings, and the row collectors over Sym8 and DictInt vectors.
#include "pipeline/dictops.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "block_mask.h"
#include "builder.h"
#include "column_fixtures.h"
#include "encode_str.h"
#include "flatten.h"
#include "kernels/cmp.h"
#include "plan/expr.h"
#include "runtime.h"
#include "stop_message.h"
#include "str_forms.h"
#include "str_lanes.h"
#include "strleaf.h"

namespace tarvik {
namespace {

using testing::bool_rows;
using testing::build_column;
using testing::TextLanes;

StrViews views_of_cell(const Cell* cell) {
  StrViews views;
  leaf_str_visit_fill_views(views, cell);
  return views;
}

// A dictionary cell and its views, held together.
struct ViewedDictionary {
  // Declared before views because members are initialised in declaration order, and views is
  // filled from this cell.
  CellRef cell;
  StrViews views;

  explicit ViewedDictionary(const TextLanes& entries) : cell(build_column(entries)), views(views_of_cell(cell.get())) {}
};

// Gives a std::vector copy, so that results in a BlockVector can be compared with std::vector
// literals.
template <class T>
std::vector<T> to_vector(const BlockVector<T>& values) {
  return {values.begin(), values.end()};
}

// Returns a reference into the result, so the caller must keep the result alive while reading it.
// A result of another variant is recorded as a test failure and answered with a static empty
// vector, which lets the test go on without a null pointer.
const BlockVector<int64_t>& dict_op_ints(const DictOpResultRef& result) {
  const auto* ints = std::get_if<DictInts>(&result->value);
  if (ints == nullptr) ADD_FAILURE() << "not an Ints result";
  static const BlockVector<int64_t> none;
  return ints != nullptr ? ints->values : none;
}

// The cache entries of one dictionary, in recency order.
std::vector<std::string> cache_keys_of(const Cell* dictionary) {
  std::vector<std::string> keys;
  for (const DictOpCacheEntryInfo& entry : dict_op_cache_entries()) {
    // Entries are matched by the address of the dictionary cell, so entries that other tests left
    // in the shared cache do not disturb the list.
    if (entry.dictionary == dictionary) keys.push_back(entry.key);
  }
  return keys;
}

// Wraps given bytes as a finished result. The cache tests use it in place of a real per-entry
// computation, since they look at when a result is computed and kept.
DictOpResultRef bytes_result(std::vector<uint8_t> bytes) {
  return std::make_shared<const DictOpResult>(DictOpResult{DictBytes{BlockVector<uint8_t>(bytes.begin(), bytes.end())}});
}

// --- Per-dictionary results ---------------------------------------------------------------------------

TEST(DictResults, EmptyDictionaryGivesEmptyResultsAndNoCode) {
  const ViewedDictionary empty(TextLanes{});
  // A code lookup answers with one number whatever the dictionary's size, and -1 stands for no
  // match. The other results have one element per entry and so are empty here.
  EXPECT_EQ(dict_op_ints(compute_dict_code(empty.views, "")), (BlockVector<int64_t>{-1}));
  EXPECT_TRUE(dict_op_ints(compute_dict_char_counts(empty.views)).empty());
  EXPECT_TRUE(dict_result_bytes(*compute_dict_contains(empty.views, "a")).empty());
  EXPECT_TRUE(dict_result_bytes(*compute_dict_cmp(empty.views, CmpOp::Lt, "a")).empty());
  EXPECT_TRUE(std::get<DictHashes>(compute_dict_key_hashes(empty.views)->value).values.empty());
  const DictOpResultRef packed_result = compute_dict_sym8_codes(empty.views);
  const auto& packed = std::get<DictPacked>(packed_result->value);
  ASSERT_TRUE(packed.words.has_value());  // an empty list, not none
  EXPECT_TRUE(packed.words->empty());
  const CompiledPattern pattern = compile_pattern("a").value();
  // Held in a variable because texts below refers into it.
  const DictOpResultRef extracted = compute_dict_extract(empty.views, pattern);
  const auto& texts = std::get<DictTexts>(extracted->value);
  EXPECT_TRUE(texts.spans.empty());
  EXPECT_EQ(texts.arena->size(), 0u);
}

TEST(DictResults, PerEntryAnswers) {
  // The text at position 5 is six bytes but five characters, as C3 A9 encodes one. The escape A9
  // ends at the l, which is not a hex digit.
  const ViewedDictionary dict(TextLanes{"x", "b", "", std::nullopt, "ab", "h\xC3\xA9llo", "b", std::nullopt, "x"});
  // The code: the first valid position; a null entry never matches, not even the empty text.
  EXPECT_EQ(dict_op_ints(compute_dict_code(dict.views, "b")), (BlockVector<int64_t>{1}));
  EXPECT_EQ(dict_op_ints(compute_dict_code(dict.views, "")), (BlockVector<int64_t>{2}));
  EXPECT_EQ(dict_op_ints(compute_dict_code(dict.views, "zz")), (BlockVector<int64_t>{-1}));
  // The null comes first here, so a lookup that ignored validity would answer 0 for the empty text
  // instead of -1.
  const ViewedDictionary nulls_only(TextLanes{std::nullopt, "a"});
  EXPECT_EQ(dict_op_ints(compute_dict_code(nulls_only.views, "")), (BlockVector<int64_t>{-1}));

  // Characters are counted, not bytes, so position 5 gives 5. Null entries give 0, the same as the
  // empty text at position 2.
  EXPECT_EQ(to_vector(dict_op_ints(compute_dict_char_counts(dict.views))), (std::vector<int64_t>{1, 1, 0, 0, 2, 5, 1, 0, 1}));
  EXPECT_EQ(to_vector(dict_result_bytes(*compute_dict_contains(dict.views, "b"))),
            (std::vector<uint8_t>{0, 1, 0, 0, 1, 0, 1, 0, 0}));
  // The empty needle is in every valid entry, never in a null one.
  EXPECT_EQ(to_vector(dict_result_bytes(*compute_dict_contains(dict.views, ""))),
            (std::vector<uint8_t>{1, 1, 1, 0, 1, 1, 1, 0, 1}));

  // Membership is answered for each position, so both copies of "x", at 0 and 8, are marked. The
  // null entries stay 0 although the set holds the empty text.
  DictTextSet set{"ab", "x", ""};
  EXPECT_EQ(to_vector(dict_result_bytes(*compute_dict_is_in(dict.cell.get(), set))),
            (std::vector<uint8_t>{1, 0, 1, 0, 1, 0, 0, 0, 1}));
  EXPECT_EQ(to_vector(dict_result_bytes(*compute_dict_is_in(dict.cell.get(), DictTextSet{}))),
            std::vector<uint8_t>(9, 0));
}

TEST(DictResults, ComparisonsOnEitherSide) {
  // b and ab against b by Lt: entry on the left 0, 1; constant on the left 0, 0.
  const ViewedDictionary dict(TextLanes{"b", "ab"});
  EXPECT_EQ(to_vector(dict_result_bytes(*compute_dict_cmp(dict.views, CmpOp::Lt, "b"))), (std::vector<uint8_t>{0, 1}));
  EXPECT_EQ(to_vector(dict_result_bytes(*compute_dict_cmp_left(dict.views, CmpOp::Lt, "b"))),
            (std::vector<uint8_t>{0, 0}));
  // The cell form equals the views form, operator by operator, null entries 0.
  const ViewedDictionary wider(TextLanes{"a", "ab", "b", "ba", std::nullopt, "", "abcdefghijklmnop"});
  // The codes 0 to 5 are cast to the six comparison operators, so each one is tried with each
  // constant.
  for (uint8_t code = 0; code < 6; ++code) {
    const auto op = static_cast<CmpOp>(code);
    // The constants cover the empty text, a single byte, and a 16-byte text that equals the last
    // entry.
    for (const std::string constant : {"", "b", "abcdefghijklmnop"}) {
      EXPECT_EQ(to_vector(dict_result_bytes(*compute_dict_cmp_of_cell(wider.cell.get(), op, constant))),
                to_vector(dict_result_bytes(*compute_dict_cmp(wider.views, op, constant))));
      const auto left = to_vector(dict_result_bytes(*compute_dict_cmp_left(wider.views, op, constant)));
      // Position 4 is the null entry. It answers 0 under each operator, so a caller needs the
      // validity to tell a null from a false comparison.
      EXPECT_EQ(left[4], 0);
      // The scalar comparison with the constant as its left operand serves as the reference for
      // entry 0, "a".
      EXPECT_EQ(left[0], compare_str_op(op, constant, "a") ? 1 : 0);
    }
  }
}

TEST(DictResults, Sym8PackingAndKeyHashes) {
  const ViewedDictionary short_entries(TextLanes{"abc", "", std::nullopt, "abcdefgh"});
  const DictOpResultRef packed_result = compute_dict_sym8_codes(short_entries.views);
  const auto& packed = std::get<DictPacked>(packed_result->value);
  ASSERT_TRUE(packed.words.has_value());
  // The bytes fill the word from the top: "abc" is 61 62 63 followed by five zero bytes. The empty
  // text and the null entry both give 0, so the words alone cannot tell them apart.
  EXPECT_EQ(to_vector(*packed.words),
            (std::vector<uint64_t>{0x6162630000000000, 0, 0, pack_short_str("abcdefgh").value()}));
  // One entry that does not pack, nine bytes long or with a zero byte inside, costs the whole
  // dictionary its word list, although "a" beside it would pack.
  for (const TextLanes& unpackable : {TextLanes{"a", "abcdefghi"}, TextLanes{"a", std::string("a\0b", 3)}}) {
    const ViewedDictionary dict(unpackable);
    EXPECT_FALSE(std::get<DictPacked>(compute_dict_sym8_codes(dict.views)->value).words.has_value());
  }
  const DictOpResultRef hashed = compute_dict_key_hashes(short_entries.views);
  const auto& hashes = std::get<DictHashes>(hashed->value).values;
  ASSERT_EQ(hashes.size(), 4u);
  EXPECT_EQ(hashes[1], 0x2545f4914f6cdd1du);  // the empty string
  // A null entry hashes like the empty string, so the hash does not separate the two and validity
  // has to be looked at as well.
  EXPECT_EQ(hashes[2], 0x2545f4914f6cdd1du);  // a null entry
  EXPECT_NE(hashes[0], hashes[3]);
  // The hash of a single text and the bulk result must agree, or equal keys hashed by the two ways
  // would not meet.
  EXPECT_EQ(hashes[0], dict_entry_key_hash("abc"));
}

TEST(DictResults, ExtractionSpans) {
  const ViewedDictionary dict(TextLanes{"id-12", std::nullopt, "none", "x-7 y-88", "id-3"});
  const CompiledPattern pattern = compile_pattern("-(\\d+)").value();
  const DictOpResultRef extracted = compute_dict_extract(dict.views, pattern);
  const auto& texts = std::get<DictTexts>(extracted->value);
  using Span = std::pair<uint32_t, uint32_t>;
  // Each span is an offset into the arena and a length. "id-12" puts "12" at 0, "x-7 y-88" adds
  // the "7" of its first match at 2, and "id-3" adds "3" at 3. Entries without a capture have the
  // span 0, 0.
  EXPECT_EQ(to_vector(texts.spans), (std::vector<Span>{{0, 2}, {0, 0}, {0, 0}, {2, 1}, {3, 1}}));
  // The null entry and "none", which has no match, are both marked invalid, so their zero spans
  // are not read as empty captures.
  EXPECT_EQ(to_vector(texts.validity), (std::vector<uint8_t>{1, 0, 0, 1, 1}));
  EXPECT_EQ(std::string(texts.arena->begin(), texts.arena->end()), "1273");
  // Five spans of 8 bytes, five validity bytes and four arena bytes make 49.
  EXPECT_EQ(compute_dict_extract(dict.views, pattern)->counted_bytes(), 5u * 8 + 5 + 4);
}

// --- The cache -----------------------------------------------------------------------------------------

TEST(DictOpCache, LimitIsASixteenthOfTheBudgetCappedAt512MiB) {
  // 1 GiB divided by 16 is 64 MiB, below the cap.
  EXPECT_EQ(dict_op_cache_limit(uint64_t{1} << 30), uint64_t{64} << 20);
  // A sixteenth of 16 GiB would be 1 GiB, so the cap of 512 MiB applies. The cap is first reached
  // at a budget of 8 GiB.
  EXPECT_EQ(dict_op_cache_limit(uint64_t{16} << 30), uint64_t{512} << 20);
  EXPECT_EQ(dict_op_cache_limit(uint64_t{64} << 30), uint64_t{512} << 20);
}

TEST(DictOpCache, ManyThreadsOneComputationOneResult) {
  const ViewedDictionary dict(TextLanes{"a", "b"});
  std::atomic<int> computed{0};
  std::atomic<int> arrived{0};
  // Sized before the threads start, so each thread writes its own element and the vector never
  // moves under them.
  std::vector<DictOpResultRef> results(16);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < results.size(); ++t) {
    threads.emplace_back([&, t] {
      // Each thread counts itself in and spins until all 16 have arrived, so that the fetches
      // start close together.
      ++arrived;
      while (arrived.load() < 16) std::this_thread::yield();
      results[t] = fetch_dict_op_result(dict.cell.get(), "many", [&] {
        ++computed;
        // The pause keeps the computation running while the other threads ask for the same entry,
        // so they meet an unfinished one and not a plain hit.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return bytes_result({1, 0});
      });
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(computed.load(), 1);
  // The pointers are compared, not the bytes: the threads share one result object.
  for (const DictOpResultRef& result : results) EXPECT_EQ(result.get(), results[0].get());
  EXPECT_EQ(cache_keys_of(dict.cell.get()), std::vector<std::string>{"many"});
}

TEST(DictOpCache, HitRenewsAndTrimEvictsTheLeastRecentlyUsed) {
  trim_dict_result_cache(0);  // start from a cache of nothing finished
  const ViewedDictionary a(TextLanes{"a"}), b(TextLanes{"b"}), c(TextLanes{"c"});
  const auto fetch = [](const ViewedDictionary& dict) {
    return fetch_dict_op_result(dict.cell.get(), "k", [] { return bytes_result(std::vector<uint8_t>(100, 1)); });
  };
  // The fetches leave the recency order a, b, c. The hit on a below changes it to b, c, a, which
  // makes b the first to go.
  fetch(a);
  fetch(b);
  fetch(c);
  int recomputed = 0;
  // This computation would give an empty result and raise the counter. Neither may happen, as the
  // entry is still cached under the same cell and key.
  fetch_dict_op_result(a.cell.get(), "k", [&] {
    ++recomputed;
    return bytes_result({});
  });
  EXPECT_EQ(recomputed, 0);  // a hit
  uint64_t total = 0;
  for (const DictOpCacheEntryInfo& entry : dict_op_cache_entries()) total += entry.bytes;
  // One byte under the present total forces an eviction, and dropping b alone frees far more than
  // that, so a and c must stay.
  trim_dict_result_cache(total - 1);
  EXPECT_TRUE(cache_keys_of(b.cell.get()).empty());
  EXPECT_EQ(cache_keys_of(a.cell.get()).size(), 1u);
  EXPECT_EQ(cache_keys_of(c.cell.get()).size(), 1u);
  // The result in hand outlives its eviction.
  const DictOpResultRef held = fetch(c);
  trim_dict_result_cache(0);
  EXPECT_TRUE(cache_keys_of(c.cell.get()).empty());
  EXPECT_EQ(dict_result_bytes(*held).size(), 100u);
}

TEST(DictOpCache, EntrySizesCountResultAndUnmappedPayload) {
  const ViewedDictionary dict(TextLanes{"abc", "defgh"});
  const DictOpResultRef result = bytes_result({1, 0});
  Cell* cell = dict.cell.get();
  // Without a result, the dictionary's own payload is what counts.
  EXPECT_EQ(dict_op_entry_bytes(cell, nullptr), cell->payload_len);
  // The two result bytes come on top of the payload. Once the payload is marked as mapped, below,
  // those two bytes are all that is counted.
  EXPECT_EQ(dict_op_entry_bytes(cell, result.get()), cell->payload_len + 2);
  cell->attrs |= PAYLOAD_MMAPPED;  // looked at, never acted on, before it is cleared again
  EXPECT_EQ(dict_op_entry_bytes(cell, result.get()), 2u);
  // The complement is computed as an int, hence the cast back to the width of attrs.
  cell->attrs &= static_cast<uint8_t>(~PAYLOAD_MMAPPED);
}

// Two flags under one mutex hold the computation open. The worker sets started and waits for
// release, while the main thread trims in between, so the trim is certain to meet an entry that is
// not ready.
TEST(DictOpCache, AnEntryBeingComputedSurvivesTheTrim) {
  const ViewedDictionary dict(TextLanes{"slow"});
  std::mutex mutex;
  std::condition_variable changed;
  bool started = false;
  bool release = false;
  std::thread computing([&] {
    fetch_dict_op_result(dict.cell.get(), "slow", [&] {
      std::unique_lock<std::mutex> lock(mutex);
      started = true;
      changed.notify_all();
      // Waiting gives up the mutex, which lets the main thread lock it, see started and later set
      // release.
      changed.wait(lock, [&] { return release; });
      return bytes_result({1});
    });
  });
  {
    std::unique_lock<std::mutex> lock(mutex);
    // The predicate is tested before sleeping, so it does no harm if the worker set started and
    // notified before this thread got here.
    changed.wait(lock, [&] { return started; });
  }
  trim_dict_result_cache(0);
  const BlockVector<DictOpCacheEntryInfo> entries = dict_op_cache_entries();
  EXPECT_EQ(cache_keys_of(dict.cell.get()), std::vector<std::string>{"slow"});
  for (const DictOpCacheEntryInfo& entry : entries) EXPECT_FALSE(entry.ready) << entry.key;  // finished ones went
  {
    // The flag is set under the mutex so that the worker cannot test it, miss the change and then
    // sleep through the notification.
    std::lock_guard<std::mutex> lock(mutex);
    release = true;
  }
  changed.notify_all();
  // Joined before the test returns, as the worker uses the mutex, the condition variable and the
  // dictionary on this stack.
  computing.join();
}

TEST(DictOpCache, AStoppedComputationLeavesTheSlotEmpty) {
  const ViewedDictionary dict(TextLanes{"x"});
  int calls = 0;
  // The return type is written out because the body returns no value, and a deduced type would be
  // void.
  const auto failing = [&]() -> DictOpResultRef {
    ++calls;
    stop_unreachable("broken");
  };
  EXPECT_EQ(stop_message([&] { fetch_dict_op_result(dict.cell.get(), "f", failing); }),
            "internal error: entered unreachable code: broken");
  // The same key is fetched again after the stop. It must run its own computation, neither waiting
  // for the failed one nor getting its outcome, so calls ends at 2.
  const DictOpResultRef result = fetch_dict_op_result(dict.cell.get(), "f", [&] {
    ++calls;
    return bytes_result({1});
  });
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(dict_result_bytes(*result).size(), 1u);
  // A reader expecting another variant stops.
  const DictOpResultRef ints = std::make_shared<const DictOpResult>(DictOpResult{DictInts{}});
  EXPECT_EQ(stop_message([&] { dict_result_bytes(*ints); }),
            "internal error: entered unreachable code: fingerprint discipline");
}

TEST(DictOpCache, KeysAndDictionariesMakeSeparateEntries) {
  // Equal contents, different cells.
  const ViewedDictionary first(TextLanes{"a", "b"}), second(TextLanes{"a", "b"});
  int computed = 0;
  const auto compute = [&] {
    ++computed;
    return bytes_result({0, 1});
  };
  fetch_dict_op_result(first.cell.get(), "same", compute);
  fetch_dict_op_result(second.cell.get(), "same", compute);
  fetch_dict_op_result(first.cell.get(), "other", compute);
  fetch_dict_op_result(first.cell.get(), "same", compute);
  // The computations are "same" on the first cell, "same" on the second and "other" on the first.
  // The fourth fetch is a hit.
  EXPECT_EQ(computed, 3);
  // The list runs from least to most recently used. The final hit on "same" moved it behind
  // "other", though it was computed earlier.
  EXPECT_EQ(cache_keys_of(first.cell.get()), (std::vector<std::string>{"other", "same"}));
  EXPECT_EQ(cache_keys_of(second.cell.get()), std::vector<std::string>{"same"});
}

TEST(DictOpCache, ComputationsMayFetchOtherKeysAndReenterTheirOwn) {
  const ViewedDictionary dict(TextLanes{"n"});
  // Another thread's fetch completes while this computation waits for it: nothing is computed
  // under the cache's lock.
  const DictOpResultRef outer = fetch_dict_op_result(dict.cell.get(), "outer", [&] {
    DictOpResultRef inner;
    // The inner fetch runs on a second thread, and the outer computation joins it before
    // returning. If the cache held its lock while computing, the two would wait for each other
    // forever.
    std::thread other([&] { inner = fetch_dict_op_result(dict.cell.get(), "inner", [] { return bytes_result({7}); }); });
    other.join();
    return bytes_result({dict_result_bytes(*inner)[0]});
  });
  EXPECT_EQ(dict_result_bytes(*outer)[0], 7);
  // The same entry asked for again on the computing thread is computed there, uncached.
  int computed = 0;
  const DictOpResultRef result = fetch_dict_op_result(dict.cell.get(), "self", [&] {
    ++computed;
    // The first run asks for its own entry. The nested computation raises the counter to 2 and
    // gives 2, and the outer one adds 1 to make 3. Waiting for the entry instead would never end,
    // as this thread is the one filling it.
    if (computed == 1) {
      const DictOpResultRef again = fetch_dict_op_result(dict.cell.get(), "self", [&] {
        ++computed;
        return bytes_result({2});
      });
      return bytes_result({static_cast<uint8_t>(dict_result_bytes(*again)[0] + 1)});
    }
    return bytes_result({0});
  });
  EXPECT_EQ(computed, 2);
  EXPECT_EQ(dict_result_bytes(*result)[0], 3);
}

// --- Cached comparisons and code lookups -------------------------------------------------------------

TEST(DictCachedCmp, KeysAndBytesOfBothForms) {
  // A key spells out the form, the operator and the constant. The two forms need different
  // prefixes because the same operator and constant give different bytes on each side.
  EXPECT_EQ(dict_cmp_key(CmpOp::Lt, "x"), "cmp:Lt:x");
  EXPECT_EQ(dict_cmp_left_key(CmpOp::Lt, "x"), "cmp-left:Lt:x");
  EXPECT_EQ(dict_cmp_key(CmpOp::Ge, ""), "cmp:Ge:");
  const ViewedDictionary dict(TextLanes{"a", "ab", "b", "ba", std::nullopt, "bb"});
  const DictOpResultRef right =
      fetch_dict_cmp_result(dict.cell.get(), dict_cmp_key(CmpOp::Lt, "b"), dict.views, CmpOp::Lt, "b");
  // Entries below "b" are "a" and "ab". The null entry at position 4 gives 0.
  EXPECT_EQ(to_vector(dict_result_bytes(*right)), (std::vector<uint8_t>{1, 1, 0, 0, 0, 0}));
  const DictOpResultRef left =
      fetch_dict_cmp_left_result(dict.cell.get(), dict_cmp_left_key(CmpOp::Lt, "b"), dict.views, CmpOp::Lt, "b");
  // With the constant on the left the question is whether "b" is below the entry, which holds for
  // "ba" and "bb".
  EXPECT_EQ(to_vector(dict_result_bytes(*left)), (std::vector<uint8_t>{0, 0, 0, 1, 0, 1}));
  EXPECT_EQ(cache_keys_of(dict.cell.get()), (std::vector<std::string>{"cmp:Lt:b", "cmp-left:Lt:b"}));
}

TEST(DictCachedCmp, CodeLookups) {
  const ViewedDictionary dict(TextLanes{"x", std::nullopt, "", "abcdefghijklmnop", "x", std::nullopt});
  const Vector views{ViewsLanes{dict.views}, {}, Kind::Str};
  EXPECT_EQ(fetch_dict_code_result(views, dict.cell.get(), "x"), 0u);
  // Position 1 is null and is passed over, so the empty text is found at 2. Likewise "x" is at 0
  // and its second copy at 4 is not reported.
  EXPECT_EQ(fetch_dict_code_result(views, dict.cell.get(), ""), 2u);
  EXPECT_EQ(fetch_dict_code_result(views, dict.cell.get(), "abcdefghijklmnop"), 3u);
  // This text differs from entry 3 in its last byte alone, so a match on length and leading bytes
  // would be wrong. The miss is cached too, as its key in the list below shows.
  EXPECT_EQ(fetch_dict_code_result(views, dict.cell.get(), "abcdefghijklmnoq"), std::nullopt);
  // Without a dictionary cell to file the result under, the lookup must still give the right code.
  EXPECT_EQ(fetch_dict_code_result(views, nullptr, "x"), 0u);
  EXPECT_EQ(cache_keys_of(dict.cell.get()),
            (std::vector<std::string>{"code:x", "code:", "code:abcdefghijklmnop", "code:abcdefghijklmnoq"}));
  // A text only at null entries has no code.
  const ViewedDictionary nulls(TextLanes{std::nullopt, "y"});
  const Vector null_views{ViewsLanes{nulls.views}, {}, Kind::Str};
  EXPECT_EQ(fetch_dict_code_result(null_views, nulls.cell.get(), ""), std::nullopt);
  // Other lane forms answer none.
  const Vector words{Sym8Lanes{BlockVector<uint64_t>{0}}, {}, Kind::Str};
  EXPECT_EQ(fetch_dict_code_result(words, nulls.cell.get(), ""), std::nullopt);
}

// Describes a cell as a Block by storing its address as an integer. No reference is taken, so the
// cell must outlive the block. The lane count is passed separately, so a block can cover fewer
// lanes than its cell.
Block cell_block(const CellRef& cell, uint64_t lanes) {
  Block block{};
  block.tag = BlockTag::Cell;
  block.value = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(cell.get()));
  block.lanes = lanes;
  return block;
}

TEST(DictCachedCmp, GlobalDictBlocksAgainstALiteral) {
  const CellRef dictionary = build_column(TextLanes{"a", "ab", "b", std::nullopt, "ba"});
  // Row 3 names the null entry and row 5 is masked out although its code 2 names "b". The two
  // kinds of null are thus tested in separate rows.
  const std::vector<uint32_t> codes = {0, 1, 2, 3, 4, 2, 0, 4};
  const std::vector<uint8_t> mask = testing::mask_of({true, true, true, true, true, false, true, true});
  const CellRef global = testing::global_dict_over(dictionary, codes, BlockMask(mask));
  const CellRef literal = build_column(TextLanes{"b"});
  const Block literal_block = cell_block(literal, 1);
  using Rows = std::vector<std::optional<bool>>;
  // The leaf's nulls stay null, and so does the row naming the null entry.
  const CellRef all = fetch_dict_cmp_result_for_column(CmpOp::Lt, false, cell_block(global, 8), literal_block);
  ASSERT_TRUE(all);
  // Codes 0 and 1 name "a" and "ab", which are below "b". Codes 2 and 4 name "b" and "ba", which
  // are not.
  EXPECT_EQ(bool_rows(all.get()), (Rows{true, true, false, std::nullopt, false, std::nullopt, true, false}));
  // From a later code position on.
  const CellRef tail = fetch_dict_cmp_result_for_column(CmpOp::Ge, false, cell_block(global, 3), literal_block, 5);
  ASSERT_TRUE(tail);
  EXPECT_EQ(bool_rows(tail.get()), (Rows{std::nullopt, false, true}));
  // Results are filed under the dictionary and not under the leaf that holds the codes, so other
  // leaves over the same dictionary can use them.
  EXPECT_EQ(cache_keys_of(dictionary.get()), (std::vector<std::string>{"cmp:Lt:b", "cmp:Ge:b"}));

  // Declined, Views and Dict leaves, a null literal and a column literal answer none.
  EXPECT_FALSE(fetch_dict_cmp_result_for_column(CmpOp::Lt, true, cell_block(global, 8), literal_block));
  const CellRef views = testing::str_fixture(testing::Fixture::Views, TextLanes{"a", "b"}, {});
  EXPECT_FALSE(fetch_dict_cmp_result_for_column(CmpOp::Lt, false, cell_block(views, 2), literal_block));
  const std::vector<std::string_view> distinct = {"a", "b"};
  const std::vector<uint8_t> dict_codes = {0, 1, 0};
  const CellRef dict = encode_str_dict(distinct, dict_codes, std::nullopt);
  ASSERT_TRUE(dict);
  // Checks the encoding first, so that the missing result below is an answer to a Dict leaf and
  // not to some other form the encoder might have chosen.
  ASSERT_EQ(dict->encoding, Encoding::Dict);
  EXPECT_FALSE(fetch_dict_cmp_result_for_column(CmpOp::Lt, false, cell_block(dict, 3), literal_block));
  const CellRef null_literal = build_column(TextLanes{std::nullopt});
  EXPECT_FALSE(fetch_dict_cmp_result_for_column(CmpOp::Lt, false, cell_block(global, 8), cell_block(null_literal, 1)));
  EXPECT_FALSE(fetch_dict_cmp_result_for_column(CmpOp::Lt, false, cell_block(global, 8), cell_block(global, 8)));
}

TEST(DictCachedCmp, WholeGlobalDictColumnsOfManyBlocks) {
  // Two blocks over one dictionary, compared by the comparison kernel with the literal on each side.
  const CellRef dictionary = build_column(TextLanes{"b", "ab", std::nullopt, "ba"});
  std::vector<uint32_t> codes;
  // The codes repeat as 0, 3, 2, 1, so both blocks contain each entry, the null one at code 2
  // included.
  for (uint32_t i = 0; i < 3000; ++i) codes.push_back(i * 7 % 4);
  // The blocks hold 2048 and 952 rows. Their unequal lengths would show a result that took its row
  // offsets from the wrong block.
  const CellRef first = testing::global_dict_over(dictionary, std::vector<uint32_t>(codes.begin(), codes.begin() + 2048));
  const CellRef second = testing::global_dict_over(dictionary, std::vector<uint32_t>(codes.begin() + 2048, codes.end()));
  // A copy of each reference is detached, so the directory gets a reference of its own while first
  // and second keep theirs.
  std::vector<Cell*> children = {CellRef(first).detach(), CellRef(second).detach()};
  const CellRef column = CellRef::adopt(make_directory(Kind::Str, children, codes.size(), false));
  const CellRef literal = build_column(TextLanes{"b"});
  const std::vector<std::optional<std::string>> entries = {"b", "ab", std::nullopt, "ba"};
  for (const bool literal_left : {false, true}) {
    const CellRef result = literal_left ? compare_vectors(CmpOp::Lt, literal.get(), column.get()).value()
                                        : compare_vectors(CmpOp::Lt, column.get(), literal.get()).value();
    std::vector<std::optional<bool>> expected;
    // The expectation is worked out row by row from the entry texts. With the column on the left
    // just "ab" is below "b", with the literal on the left "b" is below just "ba", and code 2 is
    // null both times.
    for (const uint32_t code : codes) {
      const auto& entry = entries[code];
      expected.push_back(entry ? std::optional<bool>(literal_left ? compare_str_op(CmpOp::Lt, "b", *entry)
                                                                  : compare_str_op(CmpOp::Lt, *entry, "b"))
                               : std::nullopt);
    }
    EXPECT_EQ(bool_rows(result.get()), expected) << literal_left;
  }
}

// --- Row collectors --------------------------------------------------------------------------------------

TEST(RowCollectors, CompareStrOpOrdersBytes) {
  // A text that is a prefix of another sorts before it.
  EXPECT_TRUE(compare_str_op(CmpOp::Lt, "ab", "abc"));
  EXPECT_FALSE(compare_str_op(CmpOp::Eq, "ab", "abc"));
  EXPECT_FALSE(compare_str_op(CmpOp::Ge, "ab", "abc"));
  EXPECT_TRUE(compare_str_op(CmpOp::Le, "", ""));
  EXPECT_TRUE(compare_str_op(CmpOp::Gt, "\xE9", "z"));  // unsigned bytes
}

// Packs each text into a word the vector owns. Each text must have a packed form, that is at most
// 8 bytes and no zero byte, as the value is taken without a check.
Vector sym8_vector(const std::vector<std::string>& texts) {
  BlockVector<uint64_t> words;
  for (const std::string& text : texts) words.push_back(pack_short_str(text).value());
  return Vector{Sym8Lanes{std::move(words)}, {}, Kind::Str};
}

TEST(RowCollectors, Sym8AgainstConstantsAndEachOther) {
  const std::vector<std::string> rows = {"abc", "", "ab", "b", "abcdefgh", "zz"};
  const std::vector<std::string> others = {"abd", "", "a", "b", "abcdefg", "z"};
  // The 9-byte constant has no packed form, so the collectors must use its text. Against the row
  // "abcdefgh" the first eight bytes are equal, and the constant still has to sort after it.
  const std::vector<std::string> constants = {"ab", "", "abcdefgh", "abcdefghi", "b"};
  // Owned words, a Sym8 cell and a Sym8For cell give the same bytes.
  BlockVector<uint64_t> words;
  for (const std::string& text : rows) words.push_back(pack_short_str(text).value());
  const std::vector<Vector> forms = {sym8_vector(rows),
                                     Vector{Sym8Lanes{encode_str_sym8(words, std::nullopt)}, {}, Kind::Str},
                                     Vector{Sym8Lanes{encode_str_sym8_for(words, std::nullopt)}, {}, Kind::Str}};
  for (const Vector& form : forms) {
    for (uint8_t code = 0; code < 6; ++code) {
      const auto op = static_cast<CmpOp>(code);
      for (const std::string& constant : constants) {
        const TextConstant text{constant, pack_short_str(constant)};
        // Starting at row 1 checks that the range is honoured in each form. Result i - 1 belongs
        // to row i, and there is one result fewer than there are rows.
        const auto left = collect_str_cmp_const_vector(op, text, form, 1, rows.size());
        const auto right = collect_str_cmp_vector_const(op, text, form, 1, rows.size());
        ASSERT_EQ(left.size(), rows.size() - 1);
        for (size_t i = 1; i < rows.size(); ++i) {
          EXPECT_EQ(left[i - 1], compare_str_op(op, constant, rows[i])) << constant << " " << rows[i];
          EXPECT_EQ(right[i - 1], compare_str_op(op, rows[i], constant)) << rows[i] << " " << constant;
        }
      }
      // The right side is made of owned words each time, so each of the three forms is also
      // compared with another form or with itself.
      const auto pairs = collect_sym8_cmp_vector_vector(op, form, sym8_vector(others), 0, rows.size());
      for (size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(pairs[i], compare_str_op(op, rows[i], others[i]));
    }
  }
  // ab against abc: 1 with the constant on the left under Lt, 0 on the right.
  const Vector abc = sym8_vector({"abc"});
  EXPECT_EQ(collect_str_cmp_const_vector(CmpOp::Lt, {"ab", pack_short_str("ab")}, abc, 0, 1)[0], 1);
  EXPECT_EQ(collect_str_cmp_vector_const(CmpOp::Lt, {"ab", pack_short_str("ab")}, abc, 0, 1)[0], 0);
  // An empty range gives an empty result, even when it begins at the end of the vector.
  EXPECT_TRUE(collect_str_cmp_vector_const(CmpOp::Lt, {"ab", pack_short_str("ab")}, abc, 1, 1).empty());
}

TEST(RowCollectors, MathOverDictionaryCodes) {
  const std::vector<uint8_t> codes = {0, 1, 2, 1};
  const CellRef cell = CellRef::adopt(make_plain_cell(Kind::Int, codes, codes.size()));
  // The lanes are byte codes into the dictionary -7, 0, 4, so the rows read -7, 0, 4, 0. The math
  // is expected on the dictionary values, not on the codes.
  const Vector vector{DictIntLanes{cell, BlockVector<int64_t>{-7, 0, 4}}, {}, Kind::Int};
  EXPECT_EQ(to_vector(collect_sign_over_byte_codes(vector, 0, 3)), (std::vector<int64_t>{-1, 0, 1}));
  const auto sqrt = collect_math_over_byte_codes(MathOp::Sqrt, vector, 0, 4);
  // Row 0 is -7, whose square root is not a number. Comparing NaN for equality would fail, hence
  // isnan.
  EXPECT_TRUE(std::isnan(sqrt[0]));
  EXPECT_EQ(sqrt[2], 2.0);
  // Integer inputs come back as doubles from this collector, whereas the sign collector above
  // keeps int64_t.
  EXPECT_EQ(to_vector(collect_math_over_byte_codes(MathOp::Floor, vector, 0, 3)), (std::vector<double>{-7.0, 0.0, 4.0}));
  EXPECT_EQ(to_vector(collect_math_over_byte_codes(MathOp::Sign, vector, 0, 3)), (std::vector<double>{-1.0, 0.0, 1.0}));
  // Ranges are half open: 1 to 2 is row 1 alone, whose value is 0 and whose exponential is 1.
  EXPECT_EQ(collect_math_over_byte_codes(MathOp::Exp, vector, 1, 2)[0], 1.0);
  EXPECT_EQ(collect_math_over_byte_codes(MathOp::Log, vector, 2, 3)[0], std::log(4.0));
  EXPECT_EQ(collect_math_over_byte_codes(MathOp::Log1p, vector, 1, 2)[0], 0.0);
  EXPECT_TRUE(collect_math_over_byte_codes(MathOp::Ceil, vector, 2, 2).empty());
  // A code past the dictionary stops.
  const std::vector<uint8_t> bad = {3};
  const CellRef bad_cell = CellRef::adopt(make_plain_cell(Kind::Int, bad, 1));
  const Vector past{DictIntLanes{bad_cell, BlockVector<int64_t>{1, 2, 3}}, {}, Kind::Int};
  EXPECT_NE(stop_message([&] { collect_sign_over_byte_codes(past, 0, 1); }), "<no stop>");
}

// --- Group key inputs ------------------------------------------------------------------------------

Vector dictionary_views_vector(const TextLanes& lanes) { return Vector{ViewsLanes{views_of_cell(build_column(lanes).get())}, std::nullopt, Kind::Str}; }

TEST(GroupKeyInput, TranslationOfTextKeys) {
  using Form = KeyInput::Form;
  // The scratch and the keep-alive list are shared by the translations of this test, and each
  // input is read before the next call uses them again.
  KeyScratch scratch;
  KeyKeepAlive keep;
  // Views that all pack (a null lane packs to 0) give words; one valid lane of 9 bytes, or with a
  // zero byte, keeps the views.
  const KeyInput packed = translate_dict_key_codes(dictionary_views_vector({"abc", std::nullopt, "abcdefgh"}), scratch, keep);
  // The form is asserted before get_if is dereferenced, since another form would give a null
  // pointer.
  ASSERT_EQ(packed.form(), Form::Sym8Lanes);
  const std::span<const uint64_t> words = packed.get_if<KeyInput::Sym8Lanes>()->symbols;
  EXPECT_EQ(std::vector<uint64_t>(words.begin(), words.end()),
            (std::vector<uint64_t>{0x6162630000000000, 0, 0x6162636465666768}));
  EXPECT_EQ(translate_dict_key_codes(dictionary_views_vector({"abc", "abcdefghi"}), scratch, keep).form(), Form::StrLanes);
  EXPECT_EQ(translate_dict_key_codes(dictionary_views_vector({std::string("a\0b", 3)}), scratch, keep).form(), Form::StrLanes);

  // Constants: a packing text is a word; 12 bytes stay inline in the view, 13 keep the shared text.
  const auto constant = [&](ConstValue value, Kind kind) {
    return translate_dict_key_codes(Vector{ConstLanes{4, std::move(value)}, std::nullopt, kind}, scratch, keep);
  };
  const KeyInput ab = constant(ConstValue::of_str("ab"), Kind::Str);
  ASSERT_EQ(ab.form(), Form::Sym8Const);
  EXPECT_EQ(ab.get_if<KeyInput::Sym8Const>()->symbol, 0x6162000000000000u);
  const KeyInput twelve = constant(ConstValue::of_str("abcdefghijkl"), Kind::Str);
  ASSERT_EQ(twelve.form(), Form::StrConst);
  EXPECT_TRUE(twelve.get_if<KeyInput::StrConst>()->view.is_inline());
  const size_t kept = keep.size();
  const KeyInput thirteen = constant(ConstValue::of_str("abcdefghijklm"), Kind::Str);
  ASSERT_EQ(thirteen.form(), Form::StrConst);
  EXPECT_FALSE(thirteen.get_if<KeyInput::StrConst>()->view.is_inline());
  EXPECT_EQ(*thirteen.get_if<KeyInput::StrConst>()->view.text(), "abcdefghijklm");
  EXPECT_EQ(keep.size(), kept + 1);
  // A null text constant takes the word form with valid 0, while a null integer below takes the
  // form of plain words. The kind decides the form even when there is no value.
  const KeyInput null_text = translate_dict_key_codes(null_const_vector(Kind::Str, 3), scratch, keep);
  ASSERT_EQ(null_text.form(), Form::Sym8Const);
  EXPECT_EQ(null_text.get_if<KeyInput::Sym8Const>()->valid, 0);
  const KeyInput null_int = translate_dict_key_codes(null_const_vector(Kind::Int, 3), scratch, keep);
  ASSERT_EQ(null_int.form(), Form::WordConst);
  EXPECT_EQ(null_int.get_if<KeyInput::WordConst>()->valid, 0);

  // The empty string's hash, and one text in two dictionaries hashes the same.
  BlockVector<uint64_t> hashes;
  hash_str_view_range(hashes, views_of_cell(build_column({"", "a"}).get()), 0, 2);
  EXPECT_EQ(hashes[0], 0x2545f4914f6cdd1du);

  // A global dictionary with an entry past 8 bytes: hashes for every entry, no packed words; a code
  // naming the null entry is a null key; the results are cached per dictionary.
  const CellRef dictionary = build_column({"a", "an entry past eight bytes", std::nullopt});
  // No mask is passed, so the null in row 2 can come just from the dictionary's null entry at code
  // 2. The expected validity is therefore 1, 1, 0, 1.
  const CellRef global = testing::global_dict_over(dictionary, {0, 1, 2, 1});
  Result<Vector> vector = leaf_into_vector(global.get());
  ASSERT_TRUE(vector);
  ASSERT_EQ(vector->form(), LaneForm::DictStr);
  const KeyInput coded = translate_dict_key_codes(*vector, scratch, keep);
  ASSERT_EQ(coded.form(), Form::StrDict);
  const auto& dict = *coded.get_if<KeyInput::StrDict>();
  EXPECT_FALSE(dict.sym8_table.has_value());
  ASSERT_EQ(dict.entry_terms.size(), 3u);
  // Entry terms are indexed by code and not by row: term 0 is the hash of "a".
  EXPECT_EQ(dict.entry_terms[0], hashes[1]);
  ASSERT_TRUE(dict.validity.has_value());
  EXPECT_EQ(std::vector<uint8_t>(dict.validity->begin(), dict.validity->end()), (std::vector<uint8_t>{1, 1, 0, 1}));
  // Both results are filed, the hashes first. The packing is cached although it found no word
  // list, so that answer need not be worked out again.
  EXPECT_EQ(cache_keys_of(dictionary.get()), (std::vector<std::string>{"keyhash", "sym8pack"}));
  // Short entries pack.
  const CellRef short_dictionary = build_column({"zz", "a"});
  Result<Vector> short_vector = leaf_into_vector(testing::global_dict_over(short_dictionary, {1, 0}).get());
  ASSERT_TRUE(short_vector);
  const KeyInput short_coded = translate_dict_key_codes(*short_vector, scratch, keep);
  const auto& short_dict = *short_coded.get_if<KeyInput::StrDict>();
  ASSERT_TRUE(short_dict.sym8_table.has_value());
  // The table follows the dictionary order, so slot 0 is "zz", 7a 7a and then zeros, even though
  // row 0 has code 1.
  EXPECT_EQ((*short_dict.sym8_table)[0], 0x7a7a000000000000u);
  // Here "a" is entry 1 where it was entry 0 before. The equal hash lets keys coded over different
  // dictionaries fall into the same group.
  EXPECT_EQ(short_dict.entry_terms[1], hashes[1]);
}

}  // namespace
}  // namespace tarvik
