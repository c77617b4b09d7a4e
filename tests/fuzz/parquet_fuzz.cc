// Fuzz target of the Parquet reader. The first input byte chooses what the rest is:
//   0  a whole file: its footer is read, then the pages of every column chunk it names, each
//      chunk's pages decoded into its column;
//   1  a built-in file (required, optional and dictionary-coded columns over Snappy, zstd and V2
//      pages) with input bytes written over it at input-chosen places, then read as in 0;
//   2  a column chunk, walked with the codec of the next byte;
//   3  a Snappy body, against an expected size taken from the next two bytes.
// Every chunk of 0 and 1 is also read the ways a lazy column of a scan reads it: its values for a
// vector, rows gathered from its pages or from the file, and dictionary predicates, with rows and
// literals drawn from the input.
// The outcome (the error text, or "ok") guides the plain driver; the sanitizers report any read
// outside the input or the page buffers. Its seeds are the built-in file whole (mode 0) and
// unchanged (mode 1).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "../cpp/parquet_fixtures.h"
#include "fuzz_common.h"
#include "parquet_sample.h"
#include "io/parquet_chunk.h"
#include "io/parquet_codec.h"
#include "io/parquet_meta.h"
#include "io/parquet_pages.h"
#include "io/parquet_read.h"
#include "io/parquet_predicates.h"
#include "io/parquet_values.h"

std::string fuzz_last_outcome;

namespace tarvik {
namespace {

using Bytes = testing::ParquetBytes;

// The kind of a message: a message made from a template with holes (names, numbers) counts as
// its template, so that the driver's outcomes count paths through the reader rather than
// spellings of one error.
std::string message_kind(const std::string& text) {
  static constexpr std::string_view PREFIX = "format error: ";
  static constexpr std::string_view TEMPLATES[] = {
      MSG_NO_REPETITION, MSG_REPEATED_FIELD, MSG_NO_TYPE,      MSG_PHYSICAL_TYPE, MSG_UNKNOWN_FIELD_TYPE,
      MSG_CODEC_UNSUPPORTED, MSG_PAGE_SIZE,  MSG_DICT_ENCODING, MSG_PAGE_TYPE,     MSG_LEVEL_ENCODING,
      MSG_VALUE_ENCODING,    MSG_PAGE_VALUES, MSG_INDEX_WIDTH};
  if (text.rfind(PREFIX, 0) != 0) return text;
  const std::string_view message = std::string_view(text).substr(PREFIX.size());
  for (std::string_view pattern : TEMPLATES) {
    const std::string_view head = pattern.substr(0, pattern.find("{}"));
    const std::string_view tail = pattern.substr(pattern.rfind("{}") + 2);
    if (message.size() >= head.size() + tail.size() && message.starts_with(head) && message.ends_with(tail))
      return std::string(pattern);
  }
  return std::string(message);
}

template <class T>
std::string outcome(const Result<T>& result) {
  return result.ok() ? std::string("ok") : message_kind(result.error().to_string());
}

// A small generator seeded from the input, for rows and literals.
struct Draws {
  uint64_t state;
  uint64_t next() {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return state >> 17;
  }
};

// The lazy column's reads of one chunk whose pages were walked: all values, gathers of random
// ascending rows from the pages and from the file, and random dictionary predicates.
std::string read_lazily(std::span<const uint8_t> file, const RowGroupMeta& group, size_t position,
                        const ParquetColumn& column, const ChunkPages& pages, Draws& draws) {
  Result<void> counted = check_page_counts(pages, group.num_rows);
  if (!counted) return outcome(counted);
  Result<ChunkValues> values = decode_chunk_values(column, pages.dictionary, pages.pages);
  if (!values) return outcome(values);
  std::vector<uint32_t> rows;
  const uint64_t row_count = static_cast<uint64_t>(group.num_rows);
  if (row_count > 0) {
    for (uint64_t row = draws.next() % row_count; row < row_count && rows.size() < 16; row += 1 + draws.next() % 700)
      rows.push_back(static_cast<uint32_t>(row));
  }
  std::vector<PageAt> listed;
  uint64_t first = 0;
  for (const DataPage& page : pages.pages) {
    listed.push_back(PageAt{&page, first});
    first += static_cast<uint64_t>(page.num_values);
  }
  std::optional<ParquetDict> dictionary;
  if (pages.dictionary && column.kind != Kind::Str && column.kind != Kind::Bool) {
    Result<ParquetDict> decoded = decode_dictionary_page(pages.dictionary->bytes(), column);
    if (decoded) dictionary = std::move(decoded).value();
  }
  Result<std::optional<ChunkValues>> gathered = gather_numeric_rows(listed, column, dictionary ? &*dictionary : nullptr, rows);
  if (!gathered) return outcome(gathered);
  Result<ChunkValues> sparse = decode_chunk_rows(file, group.chunks[position], column, group.num_rows, rows);
  if (!sparse) return outcome(sparse);
  const int64_t literal = static_cast<int64_t>(draws.next() % 64) - 8;
  const std::vector<EncodedComparison> comparisons = {
      EncodedComparison{static_cast<uint8_t>(draws.next() % 6),
                        column.kind == Kind::Float ? ConstValue::of_float(static_cast<double>(literal) / 4)
                                                   : ConstValue::of_int(literal)}};
  std::optional<Result<BlockVector<uint8_t>>> answer = eval_dict_predicates(pages, column, comparisons);
  if (answer && !*answer) return outcome(*answer);
  return "ok";
}

// Reads every chunk the footer names (at most 64 of them), touching every decompressed byte.
std::string read_file(std::span<const uint8_t> file) {
  Result<ParquetFileMeta> meta = read_parquet_footer(file);
  if (!meta) return outcome(meta);
  std::string last = "ok";
  Draws draws{file.size() * 31 + (file.empty() ? 0 : file[file.size() / 2])};
  size_t chunks_read = 0;
  size_t chunks_ok = 0;
  for (size_t group = 0; group < meta->row_groups.size() && chunks_read < 64; ++group) {
    for (size_t column = 0; column < meta->columns.size() && chunks_read < 64; ++column, ++chunks_read) {
      Result<ChunkPages> pages = read_chunk_pages(file, meta->row_groups, group, column);
      if (!pages) {
        last = outcome(pages);
        continue;
      }
      volatile uint8_t sink = 0;
      for (const DataPage& page : pages->pages)
        for (uint8_t byte : page.bytes->bytes()) sink = sink ^ byte;
      if (pages->dictionary)
        for (uint8_t byte : pages->dictionary->bytes()) sink = sink ^ byte;
      // Then the values: levels, pages and dictionaries decoded into the chunk's column.
      Result<CellRef> decoded = decode_chunk_column(*pages, meta->columns[column], meta->row_groups[group].num_rows);
      const std::string lazy = read_lazily(file, meta->row_groups[group], column, meta->columns[column], *pages, draws);
      if (!decoded) {
        last = outcome(decoded);
        continue;
      }
      if (lazy != "ok") {
        last = "lazy: " + lazy;
        continue;
      }
      ++chunks_ok;
    }
  }
  return last + ", " + std::to_string(std::min<size_t>(chunks_ok, 4)) + " chunks read";
}

}  // namespace
}  // namespace tarvik

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  using namespace tarvik;
  const Bytes sample = parquet_sample_file();
  Bytes whole = {0};
  whole.insert(whole.end(), sample.begin(), sample.end());
  write_fuzz_seeds({{"sample-whole", {whole.begin(), whole.end()}}, {"sample-unchanged", {1}}});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarvik;
  if (size == 0) return 0;
  const std::span<const uint8_t> rest(data + 1, size - 1);
  switch (data[0] % 4) {
    case 0: fuzz_last_outcome = "file: " + read_file(rest); break;
    case 1: {
      static const Bytes sample = parquet_sample_file();
      Bytes file = sample;
      // Pairs of (position byte, value byte): position scaled over the file.
      for (size_t at = 0; at + 1 < rest.size(); at += 2) file[rest[at] * file.size() / 256] = rest[at + 1];
      fuzz_last_outcome = "sample: " + read_file(file);
      break;
    }
    case 2: {
      if (rest.empty()) return 0;
      static constexpr int32_t CODECS[] = {0, 1, 6, 2};
      fuzz_last_outcome = "chunk: " + outcome(collect_chunk_pages(rest.subspan(1), CODECS[rest[0] % 4]));
      break;
    }
    default: {
      if (rest.size() < 2) return 0;
      const uint64_t expected = rest[0] | uint64_t{rest[1]} << 8;
      fuzz_last_outcome = "snappy: " + outcome(snappy_decompress(rest.subspan(2), expected));
      break;
    }
  }
  return 0;
}
