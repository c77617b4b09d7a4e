// Fuzz target of the native readers: the input bytes steer either a manifest (encoded from a
// generated one, then cut and overwritten in places) through parse_manifest, or a column file of
// generated records (kind, encoding, attributes, lane count, a payload near the length its layout
// needs, random payload bytes, a Dict child, a GlobalDict dictionary) through decode_column_records.
// A column the reader accepts is then read whole by the flat readers, which trust the layouts the
// record validator let through: any read outside a payload is a fault the sanitizers report.
#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "builder.h"
#include "fuzz_common.h"
#include "decode.h"
#include "flatten.h"
#include "io/native.h"

namespace tarvik {
namespace {

using Bytes = std::vector<uint8_t>;

void put_le(Bytes& out, uint64_t value, int width) {
  for (int byte = 0; byte < width; ++byte) out.push_back(static_cast<uint8_t>(value >> (8 * byte)));
}

constexpr uint8_t KINDS[] = {0, 1, 2, 3, 16, 17, 18, 4, 5};

uint64_t packed(uint64_t count, uint64_t width) { return (count * width + 7) / 8; }

// The payload length an encoding's layout gives for `lanes` lanes and the chosen parameters.
uint64_t nominal_payload(Encoding encoding, uint64_t lanes, uint64_t width, uint64_t child_lanes, uint64_t runs,
                         uint64_t area) {
  switch (encoding) {
    case Encoding::Plain:
    case Encoding::Sym8: return 8 * lanes;
    case Encoding::BoolBits: return 256;
    case Encoding::For:
    case Encoding::Sym8For: return 16 + packed(lanes, width);
    case Encoding::Delta: return 24 + packed(lanes - 1, width);
    case Encoding::Dict: return (child_lanes <= 256 ? 1 : 2) * lanes;
    case Encoding::Rle: return 8 + 16 * runs;
    case Encoding::Views: return 16 * lanes + area;
    case Encoding::GlobalDict: return width * lanes;
    default: return 0;
  }
}

// One generated record (and a Dict's child after it) appended to the file.
// A Dict's child comes with the lane count its codes were made for, and now and then with the
// encoding its kind's dictionaries use.
struct ChildPlan {
  uint64_t lanes;
  bool usual_encoding;
};

void append_record(FuzzInput& input, Bytes& file, uint8_t kind, std::optional<ChildPlan> child = std::nullopt) {
  uint8_t encoding = static_cast<uint8_t>(input.below(14));
  if (child && encoding == 6) encoding = 0;
  if (child && child->usual_encoding) encoding = kind == 3 ? 8 : 0;  // Sym8 strings, Plain integers
  uint8_t attrs = static_cast<uint8_t>(input.chance(64) ? input.byte() : input.byte() & 0x13);
  const uint64_t lanes =
      child ? child->lanes : input.chance(8) ? input.word() : 1 + input.below(input.chance(128) ? 8 : 2048);
  const uint64_t width = encoding == 11 ? (input.chance(240) ? uint64_t{1} << input.below(3) : input.byte())
                                        : input.below(66);
  const uint64_t child_lanes = 1 + input.below(300);
  const uint64_t runs = input.below(6);
  const uint64_t area = input.below(64);
  uint64_t length = nominal_payload(static_cast<Encoding>(encoding), lanes == 0 ? 1 : std::min<uint64_t>(lanes, 4096),
                                    width, child_lanes, runs, area);
  if ((attrs & HAS_NULLS) != 0) length += 256;
  if (input.chance(24)) length += input.below(17) - 8;
  length = std::min<uint64_t>(length, 1 << 16);

  const size_t start = file.size();
  file.insert(file.end(), {kind, encoding, attrs, 0, 0, 0, 0, 0});
  put_le(file, lanes, 8);
  put_le(file, length, 8);
  const uint64_t inline0 = encoding == 9 ? area : input.chance(128) ? input.below(40) : input.word();
  put_le(file, inline0, 8);
  put_le(file, encoding == 11 ? width : input.word(), 8);
  put_le(file, input.word(), 8);
  put_le(file, input.word(), 8);
  put_le(file, 0, 8);
  for (uint64_t i = 0; i < length; ++i) file.push_back(input.byte());
  // Rle run lengths that add up now and then, so the readers behind the validator get to run.
  if (encoding == 7 && length >= 8 + 16 * runs && runs > 0 && input.chance(128)) {
    std::memcpy(file.data() + start + 64, &runs, 4);
    uint64_t left = lanes;
    for (uint64_t run = 0; run < runs; ++run) {
      const uint64_t run_lanes = run + 1 == runs ? left : input.below(left + 1);
      left -= run_lanes;
      std::memcpy(file.data() + start + 64 + 16 + 16 * run, &run_lanes, 8);
    }
  }
  const uint64_t mask_bytes = (attrs & HAS_NULLS) != 0 ? 256 : 0;
  const bool whole = lanes <= BLOCK_LANES && length == nominal_payload(static_cast<Encoding>(encoding), lanes, width,
                                                                       child_lanes, runs, area) + mask_bytes;
  // Views inside their area and Dict codes below the child's lanes now and then, so that the
  // readers behind the validator get to run over them.
  if (encoding == 9 && whole && input.chance(160)) {
    for (uint64_t lane = 0; lane < lanes; ++lane) {
      uint8_t* view = file.data() + start + 64 + 16 * lane;
      const uint32_t string_length = input.chance(128) || area <= 12 ? static_cast<uint32_t>(input.below(13))
                                                                   : static_cast<uint32_t>(13 + input.below(area - 12));
      std::memcpy(view, &string_length, 4);
      if (string_length > 12) {
        const uint64_t offset = input.below(area - string_length + 1);
        std::memcpy(view + 8, &offset, 8);
      }
    }
  }
  if (encoding == 6 && whole && input.chance(160)) {
    const uint64_t code_width = child_lanes <= 256 ? 1 : 2;
    for (uint64_t lane = 0; lane < lanes; ++lane) {
      const uint16_t code = static_cast<uint16_t>(input.below(child_lanes));
      std::memcpy(file.data() + start + 64 + code_width * lane, &code, code_width);
    }
  }
  while (file.size() % 8 != 0) file.push_back(0);
  if (encoding == 6 && !child) {
    append_record(input, file, input.chance(240) ? kind : input.byte(), ChildPlan{child_lanes, input.chance(200)});
  }
}

// The column read whole, lane by lane, as its kind's flat values.
std::string fuzz_column_file(FuzzInput& input) {
  const uint8_t kind = KINDS[input.below(sizeof KINDS)];
  Bytes file = {'v', 'x', '3', 'c', 'o', 'l', 0, 0, 2, 0, 0, 0, 0, 0, 0, 0};
  std::vector<BlockRef> blocks;
  const uint64_t records = 1 + input.below(3);
  uint64_t rows = 0;
  for (uint64_t i = 0; i < records; ++i) {
    const uint64_t offset = file.size();
    append_record(input, file, input.chance(248) ? kind : input.byte());
    const uint64_t lanes = *reinterpret_cast<const uint64_t*>(file.data() + offset + 8);
    blocks.push_back(BlockRef{input.chance(4) ? input.word() : offset, input.chance(4) ? input.word() : lanes});
    rows += blocks.back().lanes;
  }
  if (input.chance(16)) file.resize(input.below(file.size() + 1));

  // The bytes in a registered mapping, as a mapped column file's are.
  const size_t length = std::max<size_t>(file.size(), 1);
  void* address = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (address == MAP_FAILED) return "no mapping";
  std::string outcome = "refused before decoding";
  std::memcpy(address, file.data(), file.size());
  register_mapping(address, length);
  {
    CellRef dictionary;
    if (input.chance(160)) {
      StrBuilder builder = new_str_builder();
      const uint64_t values = input.chance(200) ? input.below(300) : 1 + input.below(70'000);
      for (uint64_t value = 0; value < values; ++value) builder.push(std::to_string(value));
      dictionary = build_str_vector(std::move(builder));
    }
    const ColumnFileView view{static_cast<const uint8_t*>(address), file.size(), static_cast<Kind>(kind)};
    if (check_column_file_header({view.bytes, static_cast<size_t>(view.length)}).ok() && is_valid_kind(kind) &&
        kind != static_cast<uint8_t>(Kind::Table)) {
      Result<CellRef> column = decode_column_records(view, blocks, static_cast<Kind>(kind), rows, dictionary.get());
      if (column) {
        read_whole(column->get());
        outcome = "accepted " + std::string(encoding_name(column.value()->encoding));
      } else {
        outcome = outcome_of(column.error());
      }
    }
  }
  release_mapping(address);
  return outcome;
}

std::string fuzz_manifest(FuzzInput& input) {
  Manifest manifest;
  manifest.row_count = input.below(5000);
  const uint64_t columns = input.below(4);
  for (uint64_t i = 0; i < columns; ++i) {
    ManifestColumn column{std::string(input.below(3), static_cast<char>('a' + input.below(3))),
                          static_cast<Kind>(KINDS[input.below(sizeof KINDS)]), "c000.vx3", {}, {}};
    const uint64_t blocks = input.below(4);
    for (uint64_t b = 0; b < blocks; ++b) column.blocks.push_back(BlockRef{input.word(), input.below(3000)});
    const uint64_t entries = input.below(3);
    for (uint64_t e = 0; e < entries; ++e) {
      column.entries.push_back(ColumnEntry{input.byte(), {{input.word(), input.word()}}});
    }
    manifest.columns.push_back(std::move(column));
  }
  std::vector<uint8_t> bytes = encode_manifest(manifest);
  const uint64_t edits = input.below(4);
  for (uint64_t i = 0; i < edits && !bytes.empty(); ++i) bytes[input.below(bytes.size())] = input.byte();
  if (input.chance(64)) bytes.resize(input.below(bytes.size() + 1));
  std::optional<std::vector<std::string>> wanted;
  if (input.chance(64)) wanted = std::vector<std::string>{"a", "bb"};
  Result<Manifest> parsed = parse_manifest(bytes, wanted);
  return parsed ? "manifest accepted" : outcome_of(parsed.error());
}

}  // namespace
}  // namespace tarvik

// The plain driver keeps inputs that reach an outcome it has not seen.
std::string fuzz_last_outcome;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tarvik::FuzzInput input(data, size);
  const uint8_t mode = input.byte();
  fuzz_last_outcome = mode % 4 == 0 ? tarvik::fuzz_manifest(input) : tarvik::fuzz_column_file(input);
  return 0;
}
