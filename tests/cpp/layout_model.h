// Test-only reference for the payload layouts: an independent, bounds-checked reader of integer
// cells and records, and a writer of cell images, so encoder tests can compare their cells with
// the layout rules and validator tests can build and mutate records.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <stdexcept>
#include <vector>

#include "alloc.h"
#include "decode.h"

namespace tarvik::testing {

// A read outside the bytes handed to the model.
struct ModelOutOfBounds : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The fields a reader uses, taken from a cell in memory or from a validated record.
struct LayoutView {
  Kind kind;
  Encoding encoding;
  uint8_t attrs;
  uint64_t lanes;
  std::span<const uint8_t> payload;
  uint64_t inline_words[4];
  std::vector<LayoutView> child;  // the Dict child, when there is one

  static LayoutView of(const Cell* cell) {
    LayoutView view{cell->kind, cell->encoding, cell->attrs, cell->lanes,
                    {cell->payload, static_cast<size_t>(cell->payload_len)}, {}, {}};
    std::memcpy(view.inline_words, cell->inline_words, sizeof view.inline_words);
    if (cell->encoding == Encoding::Dict) view.child.push_back(of(inline_child(cell)));
    return view;
  }
  static LayoutView of(const CellRecord& record) {
    LayoutView view{record.kind, record.encoding, record.attrs, record.lanes, record.payload, {}, {}};
    std::memcpy(view.inline_words, record.inline_words.data(), sizeof view.inline_words);
    return view;
  }
};

inline uint64_t model_load(std::span<const uint8_t> bytes, uint64_t offset, size_t width) {
  if (offset > bytes.size() || width > bytes.size() - offset) throw ModelOutOfBounds("read past payload");
  uint64_t value = 0;
  std::memcpy(&value, bytes.data() + offset, width);
  return value;
}

// Bit j of a packed stream, one bit at a time: deliberately unlike the word-wise decoders.
inline uint64_t model_packed(std::span<const uint8_t> bytes, uint64_t base, uint32_t width, uint64_t index) {
  uint64_t value = 0;
  for (uint32_t bit = 0; bit < width; ++bit) {
    const uint64_t position = index * width + bit;
    value |= uint64_t{model_load(bytes, base + position / 8, 1) >> (position % 8) & 1} << bit;
  }
  return value;
}

inline bool model_valid(const LayoutView& view, uint64_t lane) {
  if ((view.attrs & HAS_NULLS) == 0 || view.payload.size() < MASK_BYTES) return true;
  const uint64_t mask_start = view.payload.size() - MASK_BYTES;
  return (model_load(view.payload, mask_start + lane / 8, 1) >> (lane % 8) & 1) != 0;
}

// The lanes of an Int-like cell by the layout rules, wrapping where the rules wrap.
inline std::vector<int64_t> model_int_lanes(const LayoutView& view) {
  const uint64_t n = view.lanes;
  std::vector<uint64_t> out(n);
  const auto& p = view.payload;
  switch (view.encoding) {
    case Encoding::Plain:
      for (uint64_t i = 0; i < n; ++i) out[i] = model_load(p, 8 * i, 8);
      break;
    case Encoding::Constant:
      for (uint64_t i = 0; i < n; ++i) out[i] = view.inline_words[0];
      break;
    case Encoding::Sequence:
      for (uint64_t i = 0; i < n; ++i) out[i] = view.inline_words[0] + i * view.inline_words[1];
      break;
    case Encoding::For: {
      const uint64_t base = model_load(p, 0, 8);
      const auto width = static_cast<uint32_t>(model_load(p, 8, 1));
      for (uint64_t i = 0; i < n; ++i) out[i] = base + model_packed(p, 16, width, i);
      break;
    }
    case Encoding::Delta: {
      uint64_t value = model_load(p, 0, 8);
      const uint64_t min_step = model_load(p, 8, 8);
      const auto width = static_cast<uint32_t>(model_load(p, 16, 1));
      for (uint64_t i = 0; i < n; ++i) {
        if (i > 0) value += min_step + model_packed(p, 24, width, i - 1);
        out[i] = value;
      }
      break;
    }
    case Encoding::Dict: {
      const std::vector<int64_t> values = model_int_lanes(view.child.at(0));
      for (uint64_t i = 0; i < n; ++i) out[i] = static_cast<uint64_t>(values.at(model_load(p, i, 1)));
      break;
    }
    case Encoding::Rle: {
      const uint64_t runs = model_load(p, 0, 4);
      uint64_t lane = 0;
      for (uint64_t r = 0; r < runs; ++r) {
        const uint64_t value = model_load(p, 8 + 16 * r, 8);
        const uint64_t length = model_load(p, 16 + 16 * r, 8);
        for (uint64_t k = 0; k < length; ++k) {
          if (lane >= n) throw ModelOutOfBounds("runs past the lane count");
          out[lane++] = value;
        }
      }
      if (lane != n) throw ModelOutOfBounds("runs short of the lane count");
      break;
    }
    default:
      throw std::logic_error("not an integer encoding");
  }
  return std::vector<int64_t>(out.begin(), out.end());
}

// The cell image of a cell: the 64-byte header, the payload, zero padding to 8 bytes, and for a
// Dict its child's image after it.
inline void append_cell_image(const Cell* cell, std::vector<uint8_t>& out) {
  uint8_t header[64] = {};
  header[0] = static_cast<uint8_t>(cell->kind);
  header[1] = static_cast<uint8_t>(cell->encoding);
  header[2] = cell->attrs & 0x13;
  std::memcpy(header + 8, &cell->lanes, 8);
  std::memcpy(header + 16, &cell->payload_len, 8);
  std::memcpy(header + 24, cell->inline_words, 32);
  if (cell->encoding == Encoding::Dict || cell->encoding == Encoding::GlobalDict) std::memset(header + 24, 0, 8);
  out.insert(out.end(), header, header + 64);
  if (cell->payload_len != 0) out.insert(out.end(), cell->payload, cell->payload + cell->payload_len);
  out.resize((out.size() + 7) / 8 * 8, 0);
  if (cell->encoding == Encoding::Dict) append_cell_image(inline_child(cell), out);
}

// A record built field by field, for rules that no encoder would break.
struct RecordSpec {
  uint8_t kind = static_cast<uint8_t>(Kind::Int);
  uint8_t encoding = static_cast<uint8_t>(Encoding::Plain);
  uint8_t attrs = 0;
  uint64_t lanes = 1;
  std::vector<uint8_t> payload;
  std::optional<uint64_t> payload_len = std::nullopt;  // the payload's size unless given
  uint64_t inline_words[4] = {};
};

inline void append_record(const RecordSpec& spec, std::vector<uint8_t>& out) {
  uint8_t header[64] = {};
  header[0] = spec.kind;
  header[1] = spec.encoding;
  header[2] = spec.attrs;
  const uint64_t payload_len = spec.payload_len.value_or(spec.payload.size());
  std::memcpy(header + 8, &spec.lanes, 8);
  std::memcpy(header + 16, &payload_len, 8);
  std::memcpy(header + 24, spec.inline_words, 32);
  out.insert(out.end(), header, header + 64);
  out.insert(out.end(), spec.payload.begin(), spec.payload.end());
  out.resize((out.size() + 7) / 8 * 8, 0);
}

}  // namespace tarvik::testing
