// Test fixtures: integer cells built byte by byte in a chosen encoding and width (For, Delta, Rle,
// Plain), independent of the encoders' choices, for tests of the readers of those payloads.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "alloc.h"
#include "bitpack.h"
#include "blockpool.h"

namespace tarvik::testing {

template <class T>
void append_pod(BlockVector<uint8_t>& out, T value) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(&value);
  out.insert(out.end(), bytes, bytes + sizeof value);
}

inline CellRef cell_from(Kind kind, Encoding encoding, uint64_t lanes, const BlockVector<uint8_t>& payload,
                         std::optional<std::span<const uint8_t>> mask = std::nullopt) {
  return CellRef::adopt(make_cell_from_payload(kind, encoding, lanes, payload, mask));
}

// A For cell of the given header whose offsets are packed at `width`.
inline CellRef make_for(int64_t base, uint32_t width, const std::vector<uint64_t>& offsets,
                        std::optional<std::span<const uint8_t>> mask = std::nullopt) {
  BlockVector<uint8_t> payload;
  append_pod(payload, base);
  payload.push_back(static_cast<uint8_t>(width));
  payload.resize(16, 0);
  const BlockVector<uint8_t> packed = pack_bits(offsets, width);
  payload.insert(payload.end(), packed.begin(), packed.end());
  return cell_from(Kind::Int, Encoding::For, offsets.size(), payload, mask);
}

// A Delta cell of deltas.size() + 1 lanes whose deltas are packed at `width`.
inline CellRef make_delta(int64_t first, int64_t min_step, uint32_t width, const std::vector<uint64_t>& deltas) {
  BlockVector<uint8_t> payload;
  append_pod(payload, first);
  append_pod(payload, min_step);
  payload.push_back(static_cast<uint8_t>(width));
  payload.resize(24, 0);
  const BlockVector<uint8_t> packed = pack_bits(deltas, width);
  payload.insert(payload.end(), packed.begin(), packed.end());
  return cell_from(Kind::Int, Encoding::Delta, deltas.size() + 1, payload);
}

// An Rle cell of the (value, length) runs; its lane count is the sum of the lengths.
inline CellRef make_rle(const std::vector<std::pair<int64_t, uint64_t>>& runs,
                        std::optional<std::span<const uint8_t>> mask = std::nullopt) {
  BlockVector<uint8_t> payload;
  append_pod(payload, static_cast<uint32_t>(runs.size()));
  append_pod(payload, uint32_t{0});
  uint64_t lanes = 0;
  for (const auto& [value, length] : runs) {
    append_pod(payload, value);
    append_pod(payload, length);
    lanes += length;
  }
  return cell_from(Kind::Int, Encoding::Rle, lanes, payload, mask);
}

inline CellRef make_plain_ints(const std::vector<int64_t>& values,
                               std::optional<std::span<const uint8_t>> mask = std::nullopt) {
  BlockVector<uint8_t> payload;
  for (int64_t value : values) append_pod(payload, value);
  return cell_from(Kind::Int, Encoding::Plain, values.size(), payload, mask);
}

}  // namespace tarvik::testing
