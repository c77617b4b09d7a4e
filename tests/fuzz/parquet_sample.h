// The built-in Parquet file of the Parquet fuzz targets, made with the test fixtures' writer.
#pragma once

#include <vector>

#include "../cpp/parquet_fixtures.h"

namespace tarvik {

// A small file of three chunks: required, dictionary-coded and optional columns over Snappy and
// zstd pages, one of them a V2 page.
inline testing::ParquetBytes parquet_sample_file() {
  using Bytes = testing::ParquetBytes;
  Bytes body;
  std::vector<testing::ChunkSpec> chunks;
  const auto add_chunk = [&](const Bytes& chunk, int codec) {
    chunks.push_back({static_cast<int64_t>(body.size() + 4), static_cast<int64_t>(chunk.size()), codec});
    body.insert(body.end(), chunk.begin(), chunk.end());
  };
  Bytes values;
  for (int index = 0; index < 64; ++index)
    for (int shift = 0; shift < 64; shift += 8) values.push_back(static_cast<uint8_t>((int64_t{index} * 977) >> shift));
  Bytes plain;
  testing::append_page(plain, {.type = 0, .uncompressed_size = static_cast<int64_t>(values.size()), .num_values = 64},
                       testing::snappy_compress(values));
  add_chunk(plain, 1);
  Bytes dictionary;
  const Bytes entries = {3, 0, 0, 0, 'a', 'b', 'c', 1, 0, 0, 0, 'z'};
  testing::append_page(dictionary, {.type = 2, .uncompressed_size = 12, .num_values = 2}, testing::zstd_compress(entries));
  // Index width 1: a bit-packed group of 8 indices, then an RLE run of 56 times index 1.
  const Bytes codes = {1, 0x03, 0xA5, 0x70, 0x01};
  testing::append_page(dictionary, {.type = 0, .uncompressed_size = 5, .num_values = 64, .encoding = 8},
                       testing::zstd_compress(codes));
  add_chunk(dictionary, 6);
  // Levels: 16 present, then a bit-packed stretch with nulls, then 40 present.
  Bytes v2 = {0x20, 0x01, 0x03, 0x6B, 0x50, 0x01};
  const size_t present = 16 + 5 + 40;
  const Bytes v2_values = testing::snappy_compress(Bytes(values.begin(), values.begin() + 8 * present));
  v2.insert(v2.end(), v2_values.begin(), v2_values.end());
  Bytes optional;
  testing::append_page(optional, {.type = 3, .uncompressed_size = static_cast<int64_t>(6 + 8 * present),
                                  .num_values = 64, .level_length = 6}, v2);
  add_chunk(optional, 1);
  const Bytes metadata = testing::file_metadata({{"n", 2, 0}, {"s", 6, 0}, {"o", 2, 1, 9}}, chunks, 64);
  return testing::parquet_file(body, metadata);
}

}  // namespace tarvik
