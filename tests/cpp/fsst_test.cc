/*
 * Pins down a string compressor that replaces byte runs of one to eight bytes with one-byte codes
 * and writes 255 before a byte that no symbol covers. Training ranks symbols, lookup takes the
 * longest one that fits, and the blob joins a string count, a table length, the table, running end
 * offsets and the codes. Some tests compare exact bytes, which fixes the layout as well as the
 * behaviour. Others round trip awkward and random strings, or damage a known blob to reach the
 * loader's format errors.
 */
#include "fsst.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "str_lanes.h"

namespace tarvik {
namespace {

using Bytes = std::vector<uint8_t>;
using testing::views_of;

Bytes copied_bytes(const BlockVector<uint8_t>& v) { return Bytes(v.begin(), v.end()); }

Bytes codes_of(const FsstTable& table, std::string_view text) {
  BlockVector<uint8_t> out;
  compress_fsst_string(table, text, out);
  return copied_bytes(out);
}

std::vector<std::string> symbols_of(const FsstTable& table) {
  std::vector<std::string> out;
  // Symbols are listed in code order, so comparing the result checks the ranking as well as the
  // set.
  for (uint32_t code = 0; code < table.count(); ++code) out.emplace_back(table.symbol(code));
  return out;
}

// Codes follow the argument order, repeats included, and the tests below count on this: the n-th
// text, from 0, gets code n.
FsstTable fsst_table_of(std::initializer_list<std::string_view> texts) {
  std::vector<FsstSymbol> symbols;
  for (std::string_view text : texts) symbols.push_back(make_fsst_symbol(text));
  return build_fsst_table(symbols);
}

TEST(Fsst, TrainingOnAbabKeepsTheWholeStringAsOneSymbol) {
  // Pass 1 ranks ab, a, b, ba; pass 2 keeps ab and abab; passes 3 and 4 keep only abab.
  const std::vector<std::string_view> sample{"abab"};
  const FsstTable table = train_fsst_table(sample);
  EXPECT_EQ(symbols_of(table), std::vector<std::string>{"abab"});
  EXPECT_EQ(codes_of(table, "abab"), (Bytes{0}));
  // The only symbol is longer than this text, so both bytes are escaped and two bytes grow to
  // four.
  EXPECT_EQ(codes_of(table, "ab"), (Bytes{255, 'a', 255, 'b'}));
}

TEST(Fsst, GoldenBlobOfTwoStrings) {
  // Training on {abab, ab}: pass 1 ab(6) a(3) b(3) ba(2); pass 2 ab(6) abab(4); passes 3 and 4
  // abab(4) ab(2). So abab is code 0 and ab code 1.
  const std::vector<std::string_view> strings{"abab", "ab"};
  const std::optional<BlockVector<uint8_t>> blob = compress_fsst_strings(strings);
  ASSERT_TRUE(blob);
  // Integers are four bytes, lowest byte first. T is 9: one count byte, then 1 + 4 bytes for abab
  // and 1 + 2 for ab. The ends are running totals of code bytes, so string 0 is codes [0, 1) and
  // string 1 is codes [1, 2).
  const Bytes expected{2, 0, 0, 0,                                    // N
                       9, 0, 0, 0,                                    // T
                       2, 4, 'a', 'b', 'a', 'b', 2, 'a', 'b',         // table
                       1, 0, 0, 0, 2, 0, 0, 0,                        // ends
                       0, 1};                                         // codes
  EXPECT_EQ(copied_bytes(*blob), expected);
}

TEST(Fsst, NoStringsAndOnlyEmptyStringsGiveTheEmptyTable) {
  const std::optional<BlockVector<uint8_t>> none = compress_fsst_strings({});
  ASSERT_TRUE(none);
  // N is 0 and T is 1, because even an empty table has its count byte; no ends or codes follow.
  EXPECT_EQ(copied_bytes(*none), (Bytes{0, 0, 0, 0, 1, 0, 0, 0, 0}));

  const std::vector<std::string_view> empties{"", "", ""};
  const std::optional<FsstEncoded> encoded = encode_fsst_strings(empties);
  ASSERT_TRUE(encoded);
  EXPECT_EQ(encoded->table.count(), 0u);
  EXPECT_TRUE(encoded->codes.empty());
  // An empty string still gets an end offset, equal to the one before it, so the number of ends
  // matches the number of strings.
  EXPECT_EQ(std::vector<uint32_t>(encoded->ends.begin(), encoded->ends.end()), (std::vector<uint32_t>{0, 0, 0}));
  // With no symbol every byte is escaped: k bytes take 2k code bytes.
  EXPECT_EQ(codes_of(encoded->table, "xyz"), (Bytes{255, 'x', 255, 'y', 255, 'z'}));
}

TEST(Fsst, AllByteValuesLeaveTheRarestOut) {
  // Every byte once: equal counts, so the highest byte is the one left out of 255 symbols, and
  // single-byte strings never form pairs, so the passes keep that order.
  std::vector<std::string> strings;
  // The counter is an int because a uint8_t would wrap at 255 and the loop would not end.
  for (int byte = 0; byte < 256; ++byte) strings.emplace_back(1, static_cast<char>(byte));
  const FsstTable table = train_fsst_table(views_of(strings));
  ASSERT_EQ(table.count(), 255u);
  for (uint32_t code = 0; code < 255; ++code) EXPECT_EQ(table.symbol(code), std::string(1, static_cast<char>(code)));
  EXPECT_FALSE(table.single_byte_code(255));
  // The view needs its explicit length, since the zero byte would otherwise end the literal. 0xff
  // has no symbol and becomes 255 255, while 0x00 is simply code 0.
  EXPECT_EQ(codes_of(table, std::string_view("\xff\x00", 2)), (Bytes{255, 255, 0}));
}

TEST(Fsst, LookupTakesTheLongestFittingSymbol) {
  const FsstTable table = fsst_table_of({"ab", "abc", "a", "abcd", "a"});
  struct Case {
    std::string rest;
    std::optional<std::pair<int, int>> match;
  };
  const Case cases[] = {
      {"abcde", std::pair(3, 4)},  // the 4-byte symbol first
      {"abc", std::pair(1, 3)},    // abcd does not fit
      {"abx", std::pair(0, 2)},
      {"ax", std::pair(4, 1)},     // the later one-byte symbol of a replaces the earlier
      {"a", std::pair(4, 1)},
      {"b", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto* data = reinterpret_cast<const uint8_t*>(c.rest.data());
    const std::optional<FsstMatch> match = find_fsst_symbol(table, {data, c.rest.size()});
    // Stopping here on a mismatch keeps the next line from reading an empty c.match.
    ASSERT_EQ(match.has_value(), c.match.has_value()) << c.rest;
    if (match) { EXPECT_EQ((std::pair<int, int>(match->code, match->length)), *c.match) << c.rest; }
  }
}

TEST(Fsst, DecompressStopsAtATrailingEscapeAndAtAnUnknownCode) {
  const FsstTable table = fsst_table_of({"xy", "z"});
  const auto decode = [&](Bytes codes) {
    BlockVector<uint8_t> out;
    out.push_back('>');  // appends after what is there
    decompress_fsst(table, codes, out);
    return std::string(out.begin(), out.end());
  };
  // Code 0 gives xy, 1 gives z, 255 0 gives a raw zero byte, and the last 0 gives xy again. With
  // the leading mark that is seven bytes, and the length is spelled out because of the zero byte
  // inside.
  EXPECT_EQ(decode({0, 1, 255, 0, 0}), std::string(">xyz\0xy", 7));
  EXPECT_EQ(decode({0, 255}), ">xy");
  // Decoding ends at the unknown code, so the valid code 0 after it adds nothing.
  EXPECT_EQ(decode({1, 2, 0}), ">z");  // code 2 equals the symbol count
  EXPECT_EQ(decode({}), ">");
}

TEST(Fsst, ParseRejectsMalformedTablesAndRoundTrips) {
  // A table is a count byte, then each symbol as a length byte and its bytes. The length 9 entry
  // does carry nine bytes, so its length alone is what gets it rejected.
  const Bytes rejected[] = {
      {},                                   // empty
      {1},                                  // a count and nothing after it
      {1, 0},                               // length 0
      {1, 9, 1, 2, 3, 4, 5, 6, 7, 8, 9},    // length 9
      {2, 2, 'a', 'b', 3, 'c', 'd'},        // runs past the end
  };
  for (const Bytes& bytes : rejected) EXPECT_FALSE(parse_fsst_table(bytes)) << bytes.size();

  size_t consumed = 0;
  const std::optional<FsstTable> empty = parse_fsst_table(Bytes{0}, &consumed);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->count(), 0u);
  EXPECT_EQ(consumed, 1u);

  // Three symbols of 1, 8 and 2 bytes make 1 + 2 + 9 + 3 = 15 bytes. Values 0 and 255 inside a
  // symbol are plain data, not an end mark or an escape.
  const Bytes serialized{3, 1, 'q', 8, 1, 2, 3, 4, 5, 6, 7, 0, 2, 0, 255};
  Bytes with_trailer = serialized;
  with_trailer.insert(with_trailer.end(), {7, 7, 7});
  const std::optional<FsstTable> table = parse_fsst_table(with_trailer, &consumed);
  ASSERT_TRUE(table);
  // The parser must stop after the third symbol and report 15, not the 18 bytes it was given.
  EXPECT_EQ(consumed, serialized.size());
  EXPECT_EQ(copied_bytes(serialize_fsst_table(*table)), serialized);
}

TEST(Fsst, SamplePositionsFollowTheStride) {
  struct Case {
    size_t n;
    size_t step;
    size_t last;
  };
  // The step is n / 8192 rounded down, but at least 1. For 10000 it is 1, so the rows past 8191
  // are not sampled; for 20000 it is 2 and the last position is 8191 * 2 = 16382.
  const Case cases[] = {{5, 1, 4}, {8192, 1, 8191}, {10000, 1, 8191}, {16384, 2, 16382}, {20000, 2, 16382}};
  for (const Case& c : cases) {
    std::vector<char> backing(c.n);
    std::vector<std::string_view> strings;
    // Each view is empty but points at its own byte of the backing, so pointer subtraction later
    // tells which string was sampled.
    for (size_t i = 0; i < c.n; ++i) strings.emplace_back(backing.data() + i, 0);
    const BlockVector<std::string_view> sample = sample_fsst_strings(strings);
    ASSERT_EQ(sample.size(), std::min<size_t>(c.n, 8192)) << c.n;
    for (size_t k = 0; k < sample.size(); ++k) {
      ASSERT_EQ(static_cast<size_t>(sample[k].data() - backing.data()), k * c.step) << c.n;
    }
    EXPECT_EQ(static_cast<size_t>(sample.back().data() - backing.data()), c.last);
  }
}

// Round trips through the blob and its validating loader, and checks the blob's arithmetic.
void expect_fsst_round_trip(const std::vector<std::string>& strings) {
  const std::vector<std::string_view> views = views_of(strings);
  const std::optional<BlockVector<uint8_t>> blob = compress_fsst_strings(views);
  ASSERT_TRUE(blob);
  // The strings are encoded a second time as separate parts, so the size check below also needs
  // training to give an equally large table both times.
  const std::optional<FsstEncoded> encoded = encode_fsst_strings(views);
  ASSERT_TRUE(encoded);
  ASSERT_EQ(encoded->ends.size(), strings.size());
  // back() on an empty vector is undefined, hence the guard.
  if (!strings.empty()) { EXPECT_EQ(encoded->ends.back(), encoded->codes.size()); }
  // The 8 covers the N and T fields, and each string adds one four-byte end offset.
  EXPECT_EQ(blob->size(), 8 + serialize_fsst_table(encoded->table).size() + 4 * strings.size() + encoded->codes.size());
  Result<FsstStrings> decoded = decode_fsst_blob(*blob);
  ASSERT_TRUE(decoded.ok()) << decoded.error().to_string();
  ASSERT_EQ(decoded->size(), strings.size());
  for (size_t i = 0; i < strings.size(); ++i) ASSERT_EQ(decoded->string(i), strings[i]) << i;
}

TEST(Fsst, RoundTripsAdversarialAndRandomStrings) {
  expect_fsst_round_trip({});
  expect_fsst_round_trip({"", "", ""});
  // Symbols hold at most eight bytes, so the run of nine needs more than one code or escape.
  expect_fsst_round_trip({std::string(1000, 'a'), "", "a", std::string(9, 'a')});
  expect_fsst_round_trip({"abcdefgh", "abcdefghabcdefgh", "abcdefgh", "abcdefg", "bcdefgha"});
  expect_fsst_round_trip({std::string("\0\0\0\xff\xff", 5), std::string("\xff", 1), std::string(1, '\0'), ""});
  std::vector<std::string> every_byte;
  for (int byte = 0; byte < 256; ++byte) every_byte.push_back(std::string(3, static_cast<char>(byte)) + "tail");
  expect_fsst_round_trip(every_byte);

  // The fixed seed gives the same strings on every run, so a failure can be repeated.
  std::mt19937_64 rng(7);
  const std::vector<std::string> words{"http://", "www.", "example", ".com/", "index", "?q=", "&page=", "html"};
  for (int round = 0; round < 3; ++round) {
    // The rounds use 3000, 8000 and 13000 strings; the last is more than the 8192 that sampling
    // keeps.
    std::vector<std::string> strings(3000 + 5000 * round);
    for (std::string& text : strings) {
      // Zero pieces is possible, so empty strings are mixed in.
      const size_t pieces = rng() % 6;
      for (size_t p = 0; p < pieces; ++p) {
        if (rng() % 4 == 0) {
          text.push_back(static_cast<char>(rng()));  // any byte, 0x00 and 0xff included
        } else {
          text += words[rng() % words.size()];
        }
      }
    }
    expect_fsst_round_trip(strings);
  }
}

TEST(Fsst, HostileBlobsAreFormatErrors) {
  // A valid blob of {"abab", "ab"} (see the golden test) to damage.
  const Bytes good{2, 0, 0, 0, 9, 0, 0, 0, 2, 4, 'a', 'b', 'a', 'b', 2, 'a', 'b', 1, 0, 0, 0, 2, 0, 0, 0, 0, 1};
  ASSERT_TRUE(decode_fsst_blob(good).ok());
  // Edits a copy at byte positions of the good blob, then cuts it to size. N is at 0, T at 4, the
  // symbol count at 8, the first symbol's length at 9, the two ends at 17 and 21, and the codes at
  // 25.
  const auto with = [&](std::initializer_list<std::pair<size_t, uint8_t>> changes, size_t size) {
    Bytes blob = good;
    for (auto [at, value] : changes) blob[at] = value;
    blob.resize(size);
    return blob;
  };
  struct Case {
    const char* name;
    Bytes blob;
    const char* message;
  };
  // In the huge count case N becomes 0x40000002. Four times that is 2^32 + 8, which in 32 bits
  // wraps to 8, exactly the size of the real ends, so the bound has to be worked out in wider
  // arithmetic to be caught.
  const Case cases[] = {
      {"short header", Bytes{1, 0, 0, 0, 1, 0, 0}, "FSST blob shorter than its header"},
      {"table past end", with({{4, 200}}, good.size()), "FSST table length runs past the blob"},
      {"table length huge", with({{7, 0xff}}, good.size()), "FSST table length runs past the blob"},
      {"bad symbol length", with({{9, 9}}, good.size()), "FSST symbol table is malformed"},
      {"table shorter than T", with({{4, 10}}, good.size()), "FSST table length disagrees with its symbols"},
      {"count huge", with({{3, 0x40}}, good.size()), "FSST end offsets run past the blob"},
      {"ends decrease", with({{17, 2}, {21, 1}}, good.size()), "FSST end offsets decrease"},
      {"codes truncated", with({}, good.size() - 1), "FSST codes length disagrees with the last end offset"},
      {"end past codes", with({{21, 3}}, good.size()), "FSST codes length disagrees with the last end offset"},
      {"empty with codes", Bytes{0, 0, 0, 0, 1, 0, 0, 0, 0, 5}, "FSST codes length disagrees with the last end offset"},
  };
  for (const Case& c : cases) {
    Result<FsstStrings> result = decode_fsst_blob(c.blob);
    ASSERT_FALSE(result.ok()) << c.name;
    EXPECT_EQ(result.error().variant(), EngineError::Variant::Format) << c.name;
    EXPECT_EQ(result.error().to_string(), std::string("format error: ") + c.message) << c.name;
  }
}

}  // namespace
}  // namespace tarvik
