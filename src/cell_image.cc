/*
 * Appends cells to a caller's byte buffer as records. write_vector_blocks makes sure the inner
 * blocks are full, re-encodes each block and hands it to write_cell_image, which appends the
 * record and recurses into a Dict's child. cell_record_length works out the same layout without
 * writing, so a change to one has to be made in the other.
 */
#include "cell_image.h"

#include <algorithm>
#include <cstring>

#include "decode.h"
#include "encode_block.h"
#include "error.h"
#include "flatten.h"

namespace tarvik {

namespace {

template <class T>
void append_le(BlockVector<uint8_t>& buffer, T value) {
  uint8_t bytes[sizeof(T)];
  std::memcpy(bytes, &value, sizeof bytes);
  buffer.insert(buffer.end(), bytes, bytes + sizeof bytes);
}

// Rounds up by integer division: 13 becomes 20 / 8 * 8 = 16, while 0 and 16 stay as they are.
uint64_t padded_to_8(uint64_t bytes) { return (bytes + 7) / 8 * 8; }

bool holds_child_address(Encoding encoding) {
  return encoding == Encoding::Dict || encoding == Encoding::GlobalDict;
}

}  // namespace

void write_cell_image(const Cell* cell, BlockVector<uint8_t>& buffer) {
  const Encoding encoding = encoding_from_byte(static_cast<uint8_t>(cell->encoding));
  const Kind kind = kind_from_byte(static_cast<uint8_t>(cell->kind));
  // A Directory's payload is child addresses: its children are written instead.
  TARVIK_ASSERT(encoding != Encoding::Directory);
  TARVIK_ASSERT(cell->payload != nullptr || cell->payload_len == 0);

  // Grows geometrically: a column image gains one record per block, and reserving each record's
  // exact size would copy the whole image once per record.
  const size_t needed = buffer.size() + CELL_RECORD_HEADER_BYTES + padded_to_8(cell->payload_len);
  if (needed > buffer.capacity()) buffer.reserve(std::max(needed, 2 * buffer.capacity()));
  buffer.push_back(static_cast<uint8_t>(kind));
  buffer.push_back(static_cast<uint8_t>(encoding));
  buffer.push_back(cell->attrs & CELL_IMAGE_ATTRS);
  buffer.push_back(0);
  // The fixed fields add up to the 64-byte header: 4 single bytes, these 4 zero bytes, 8 each for
  // lanes and payload length, 32 for the inline words and 8 closing zero bytes.
  append_le<uint32_t>(buffer, 0);
  append_le<uint64_t>(buffer, cell->lanes);
  append_le<uint64_t>(buffer, cell->payload_len);
  append_le<uint64_t>(buffer, holds_child_address(encoding) ? 0 : cell->inline_words[0]);
  for (size_t word = 1; word < 4; ++word) append_le<uint64_t>(buffer, cell->inline_words[word]);
  append_le<uint64_t>(buffer, 0);
  if (cell->payload_len != 0) buffer.insert(buffer.end(), cell->payload, cell->payload + cell->payload_len);
  buffer.resize(padded_to_8(buffer.size()), 0);

  // A GlobalDict's dictionary is not written with it, so whoever reads the record has to supply
  // one.
  if (encoding == Encoding::Dict) {
    const Cell* child = inline_child(cell);
    if (child == nullptr) stop("dict child");
    write_cell_image(child, buffer);
  }
}

uint64_t cell_record_length(const Cell* cell) {
  uint64_t length = CELL_RECORD_HEADER_BYTES + padded_to_8(cell->payload_len);
  if (cell->encoding == Encoding::Dict) {
    const Cell* child = inline_child(cell);
    if (child == nullptr) stop("dict child");
    length += cell_record_length(child);
  }
  return length;
}

BlockVector<BlockOffset> write_vector_blocks(const Cell* column, BlockVector<uint8_t>& buffer, uint64_t base) {
  encoding_from_byte(static_cast<uint8_t>(column->encoding));
  // Owns the rechunked column that `column` may point at, so it has to outlive the writing of the
  // last block.
  CellRef rebuilt;
  if (column->encoding == Encoding::Directory) {
    const std::span<Cell* const> children = directory_children(column);
    bool short_inner_block = false;
    // The last child may be short; writing the bound as index + 1 keeps it from wrapping when
    // there are no children.
    for (size_t index = 0; index + 1 < children.size(); ++index) {
      short_inner_block |= children[index]->lanes != BLOCK_LANES;
    }
    if (short_inner_block) {
      const Cell* const inputs[] = {column};
      rebuilt = rechunk_vector(kind_from_byte(static_cast<uint8_t>(column->kind)), inputs);
      column = rebuilt.get();
    }
  }

  const uint64_t start = buffer.size();
  BlockVector<BlockOffset> offsets;
  const auto write_block = [&](const Cell* block) {
    const CellRef encoded = encode_block(block);
    const Cell* cell = encoded ? encoded.get() : block;
    // Taken before the record is appended: with base 64 and a first record of 80 bytes, the second
    // block gets offset 64 + 80 = 144.
    offsets.push_back(BlockOffset{base + (buffer.size() - start), cell->lanes});
    write_cell_image(cell, buffer);
  };
  if (column->encoding == Encoding::Directory) {
    for (const Cell* child : directory_children(column)) write_block(child);
  } else if (column->lanes >= 1) {
    write_block(column);
  }
  return offsets;
}

}  // namespace tarvik
