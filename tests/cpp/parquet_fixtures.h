// Writers of Parquet pieces for tests, the fuzz target and the page benchmark: a Thrift compact
// encoder, page headers, chunks of pages, a greedy Snappy block encoder and a minimal file
// around a FileMetaData.
#pragma once

#include <zstd.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvik::testing {

using ParquetBytes = std::vector<uint8_t>;

// Thrift compact encoding, written field by field; structures nest with begin/end.
class CompactWriter {
 public:
  CompactWriter& byte(uint8_t value) { out_.push_back(value); return *this; }
  CompactWriter& raw(std::string_view bytes) { out_.insert(out_.end(), bytes.begin(), bytes.end()); return *this; }
  CompactWriter& varint(uint64_t value) {
    while (value >= 0x80) {
      out_.push_back(static_cast<uint8_t>(value | 0x80));
      value >>= 7;
    }
    out_.push_back(static_cast<uint8_t>(value));
    return *this;
  }
  static uint64_t zigzag(int64_t value) { return (static_cast<uint64_t>(value) << 1) ^ static_cast<uint64_t>(value >> 63); }

  CompactWriter& field(int16_t id, uint8_t type) {
    const int delta = id - last_ids_.back();
    if (delta > 0 && delta <= 15) {
      byte(static_cast<uint8_t>(delta << 4 | type));
    } else {
      byte(type).varint(zigzag(id));
    }
    last_ids_.back() = id;
    return *this;
  }
  CompactWriter& i32(int16_t id, int64_t value) { return field(id, 5).varint(zigzag(value)); }
  CompactWriter& i64(int16_t id, int64_t value) { return field(id, 6).varint(zigzag(value)); }
  CompactWriter& boolean(int16_t id, bool value) { return field(id, value ? 1 : 2); }
  CompactWriter& binary(int16_t id, std::string_view bytes) { return field(id, 8).varint(bytes.size()).raw(bytes); }
  CompactWriter& begin(int16_t id) {
    field(id, 12);
    last_ids_.push_back(0);
    return *this;
  }
  // A list of structures; each element is then written with begin_element and end.
  CompactWriter& list(int16_t id, uint8_t element_type, uint64_t count) {
    field(id, 9);
    if (count < 15) return byte(static_cast<uint8_t>(count << 4 | element_type));
    return byte(static_cast<uint8_t>(0xF0 | element_type)).varint(count);
  }
  CompactWriter& begin_element() {
    last_ids_.push_back(0);
    return *this;
  }
  CompactWriter& end() {
    byte(0);
    if (last_ids_.size() > 1) last_ids_.pop_back();
    return *this;
  }
  const ParquetBytes& bytes() const { return out_; }

 private:
  ParquetBytes out_;
  std::vector<int16_t> last_ids_{0};
};

// One leaf of a flat schema.
struct LeafSpec {
  std::string name;
  int physical_type;
  int repetition = 0;
  int converted_type = -1;  // none
};

inline void write_schema(CompactWriter& writer, const std::vector<LeafSpec>& leaves) {
  writer.list(2, 12, leaves.size() + 1);
  writer.begin_element().binary(4, "schema").i32(5, static_cast<int64_t>(leaves.size())).end();
  for (const LeafSpec& leaf : leaves) {
    writer.begin_element().i32(1, leaf.physical_type).i32(3, leaf.repetition).binary(4, leaf.name);
    if (leaf.converted_type >= 0) writer.i32(6, leaf.converted_type);
    writer.end();
  }
}

// A column chunk whose pages start at `offset` and take `size` bytes.
struct ChunkSpec {
  int64_t offset;
  int64_t size;
  int codec = 0;
};

// A FileMetaData with the leaves and one row group of the given chunks.
inline ParquetBytes file_metadata(const std::vector<LeafSpec>& leaves, const std::vector<ChunkSpec>& chunks,
                                  int64_t rows) {
  CompactWriter writer;
  writer.i32(1, 1);
  write_schema(writer, leaves);
  writer.i64(3, rows);
  writer.list(4, 12, 1).begin_element().list(1, 12, chunks.size());
  for (const ChunkSpec& chunk : chunks) {
    writer.begin_element().begin(3).i32(4, chunk.codec).i64(7, chunk.size).i64(9, chunk.offset).end().end();
  }
  writer.i64(3, rows).end();
  writer.end();
  return writer.bytes();
}

// The footer statistics of one chunk: a null count and exact minimum and maximum bytes, each optional.
struct ChunkStatsSpec {
  std::optional<int64_t> null_count;
  std::optional<std::string> min_value;
  std::optional<std::string> max_value;
};

// One row group of a footer-only file: its row count and, per leaf, statistics or none.
struct GroupSpec {
  int64_t rows = 0;
  std::vector<std::optional<ChunkStatsSpec>> chunks;
};

// A FileMetaData with the leaves and one row group per spec, whose chunks point at no pages: only
// footer readers may read such a file.
inline ParquetBytes grouped_file_metadata(const std::vector<LeafSpec>& leaves, const std::vector<GroupSpec>& groups) {
  CompactWriter writer;
  writer.i32(1, 1);
  write_schema(writer, leaves);
  int64_t rows = 0;
  for (const GroupSpec& group : groups) rows += group.rows;
  writer.i64(3, rows);
  writer.list(4, 12, groups.size());
  for (const GroupSpec& group : groups) {
    writer.begin_element().list(1, 12, group.chunks.size());
    for (const std::optional<ChunkStatsSpec>& stats : group.chunks) {
      writer.begin_element().begin(3).i32(4, 0).i64(7, 0).i64(9, 4);
      if (stats) {
        writer.begin(12);
        if (stats->null_count) writer.i64(3, *stats->null_count);
        if (stats->max_value) writer.binary(5, *stats->max_value);
        if (stats->min_value) writer.binary(6, *stats->min_value);
        writer.end();
      }
      writer.end().end();
    }
    writer.i64(3, group.rows).end();
  }
  writer.end();
  return writer.bytes();
}

// The 8 little-endian bytes of a statistics value.
template <class T>
std::string stat_bytes(T value) {
  std::string bytes(sizeof(T), '\0');
  std::memcpy(bytes.data(), &value, sizeof(T));
  return bytes;
}

// "PAR1", the body, the metadata, its length and "PAR1".
inline ParquetBytes parquet_file(const ParquetBytes& body, const ParquetBytes& metadata) {
  ParquetBytes file{'P', 'A', 'R', '1'};
  file.insert(file.end(), body.begin(), body.end());
  file.insert(file.end(), metadata.begin(), metadata.end());
  for (int shift = 0; shift < 32; shift += 8) file.push_back(static_cast<uint8_t>(metadata.size() >> shift));
  for (char letter : std::string_view("PAR1")) file.push_back(static_cast<uint8_t>(letter));
  return file;
}

struct PageSpec {
  int type = 0;  // 0 data, 1 index, 2 dictionary, 3 data V2
  int64_t uncompressed_size = 0;
  int64_t num_values = 0;
  int encoding = 0;
  int64_t level_length = 0;  // V2
  int is_compressed = -1;    // V2: -1 leaves the member out
  bool with_subheader = true;
};

inline ParquetBytes page_header(const PageSpec& page, int64_t compressed_size) {
  CompactWriter writer;
  writer.i32(1, page.type).i32(2, page.uncompressed_size).i32(3, compressed_size);
  if (page.with_subheader) {
    switch (page.type) {
      case 0: writer.begin(5).i32(1, page.num_values).i32(2, page.encoding).i32(3, 3).i32(4, 3).end(); break;
      case 2: writer.begin(7).i32(1, page.num_values).i32(2, page.encoding).end(); break;
      case 3:
        writer.begin(8).i32(1, page.num_values).i32(2, 0).i32(3, page.num_values).i32(4, page.encoding);
        writer.i32(5, page.level_length).i32(6, 0);
        if (page.is_compressed >= 0) writer.boolean(7, page.is_compressed == 1);
        writer.end();
        break;
      default: break;
    }
  }
  writer.end();
  return writer.bytes();
}

// Appends a page: its header, then the body as stored.
inline void append_page(ParquetBytes& chunk, const PageSpec& page, const ParquetBytes& stored) {
  const ParquetBytes header = page_header(page, static_cast<int64_t>(stored.size()));
  chunk.insert(chunk.end(), header.begin(), header.end());
  chunk.insert(chunk.end(), stored.begin(), stored.end());
}

// A raw Snappy block: greedy matches of at least 4 bytes found through a hash of 4-byte windows,
// copies with two-byte offsets, literals in between.
inline ParquetBytes snappy_compress(const ParquetBytes& input) {
  ParquetBytes out;
  uint64_t length = input.size();
  while (length >= 0x80) {
    out.push_back(static_cast<uint8_t>(length | 0x80));
    length >>= 7;
  }
  out.push_back(static_cast<uint8_t>(length));
  const auto emit_literal = [&](size_t from, size_t to) {
    while (from < to) {
      const size_t count = std::min<size_t>(to - from, 1u << 16);
      if (count <= 60) {
        out.push_back(static_cast<uint8_t>((count - 1) << 2));
      } else {
        out.push_back(61 << 2);
        out.push_back(static_cast<uint8_t>(count - 1));
        out.push_back(static_cast<uint8_t>((count - 1) >> 8));
      }
      out.insert(out.end(), input.begin() + static_cast<long>(from), input.begin() + static_cast<long>(from + count));
      from += count;
    }
  };
  std::vector<int64_t> table(1 << 14, -1);
  const auto hash = [&](size_t at) {
    uint32_t word;
    std::memcpy(&word, input.data() + at, 4);
    return (word * 0x1E35A7BDu) >> 18;
  };
  size_t literal_start = 0;
  size_t at = 0;
  while (at + 4 <= input.size()) {
    const uint32_t slot = hash(at);
    const int64_t candidate = table[slot];
    table[slot] = static_cast<int64_t>(at);
    if (candidate < 0 || at - static_cast<size_t>(candidate) > 65535 ||
        std::memcmp(input.data() + candidate, input.data() + at, 4) != 0) {
      ++at;
      continue;
    }
    emit_literal(literal_start, at);
    size_t match = 4;
    while (at + match < input.size() && input[candidate + match] == input[at + match]) ++match;
    const size_t offset = at - static_cast<size_t>(candidate);
    for (size_t left = match; left > 0;) {
      const size_t piece = std::min<size_t>(left, 64);
      out.push_back(static_cast<uint8_t>((piece - 1) << 2 | 2));
      out.push_back(static_cast<uint8_t>(offset));
      out.push_back(static_cast<uint8_t>(offset >> 8));
      left -= piece;
    }
    at += match;
    literal_start = at;
  }
  emit_literal(literal_start, input.size());
  return out;
}

inline ParquetBytes zstd_compress(const ParquetBytes& input, int level = 1) {
  ParquetBytes out(ZSTD_compressBound(input.size()));
  out.resize(ZSTD_compress(out.data(), out.size(), input.data(), input.size(), level));
  return out;
}

// A single frame that does not declare its content size, as a streaming writer leaves it.
inline ParquetBytes zstd_compress_unsized(const ParquetBytes& input) {
  ZSTD_CCtx* context = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(context, ZSTD_c_contentSizeFlag, 0);
  ParquetBytes out(ZSTD_compressBound(input.size()));
  out.resize(ZSTD_compress2(context, out.data(), out.size(), input.data(), input.size()));
  ZSTD_freeCCtx(context);
  return out;
}

}  // namespace tarvik::testing
