// Test fixture: Sym8For cells packed by hand at any width (the encoder never writes 64, nor a
// frame whose sums wrap), and the string a word holds, read byte by byte as a reference.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "alloc.h"
#include "bitpack.h"
#include "block_mask.h"

namespace tarvik::testing {

// The string a word holds, read byte by byte from the most significant end.
inline std::string reference_string(uint64_t word) {
  std::string out;
  for (int byte = 0; byte < 8; ++byte) out.push_back(static_cast<char>(word >> (56 - 8 * byte)));
  while (!out.empty() && out.back() == '\0') out.pop_back();
  return out;
}

// A Sym8For cell of the base, width and offsets; `valid` empty gives a cell without a mask.
inline CellRef hand_packed(uint64_t base, uint32_t width, const std::vector<uint64_t>& offsets,
                           const std::vector<bool>& valid) {
  std::vector<uint8_t> payload(16, 0);
  std::memcpy(payload.data(), &base, 8);
  payload[8] = static_cast<uint8_t>(width);
  const BlockVector<uint8_t> packed = pack_bits(offsets, width);
  payload.insert(payload.end(), packed.begin(), packed.end());
  const std::vector<uint8_t> mask = mask_of(valid);
  std::optional<std::span<const uint8_t>> trailer;
  if (!valid.empty()) trailer = std::span<const uint8_t>(mask);
  return CellRef::adopt(make_cell_from_payload(Kind::Str, Encoding::Sym8For, offsets.size(), payload, trailer));
}

}  // namespace tarvik::testing
