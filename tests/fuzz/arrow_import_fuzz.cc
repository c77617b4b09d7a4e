// Fuzz target of the Arrow import: the input bytes steer the building of an ArrowSchema tree and one
// ArrowArray batch (formats, names, counts, offsets, lengths, bitmaps, string offsets, UTF-8 bytes,
// dictionary indices), whose buffers are always as long as their offsets and lengths claim, since the
// interface carries no sizes. The import must refuse or accept them without a fault; an accepted batch
// is exported again and re-imported, and the second import must give the same values.
//
// Built with libFuzzer it is an ordinary LLVMFuzzerTestOneInput; with any other compiler the driver
// in fuzz_driver.cc feeds it random and mutated inputs for a bounded time.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <iterator>
#include <type_traits>
#include <variant>
#include <deque>
#include <string>
#include <vector>

#include "arrow.h"
#include "flatten.h"
#include "fuzz_common.h"
#include "kernels/table.h"

namespace tarvik::py {
namespace {

// The bytes of the input, read front to back; an exhausted input reads as zeros.
class FuzzInput {
 public:
  FuzzInput(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
  uint64_t below(uint64_t bound) { return bound == 0 ? 0 : word() % bound; }
  uint64_t word() {
    uint64_t value = 0;
    for (int i = 0; i < 8; ++i) value = (value << 8) | byte();
    return value;
  }
  bool chance(unsigned in_256) { return byte() < in_256; }
  // A small count most of the time, now and then a hostile one.
  int64_t count(uint64_t usual_bound) {
    static constexpr int64_t HOSTILE[] = {-1, -2, INT64_MIN, INT64_MAX, int64_t{1} << 40, int64_t{1} << 57,
                                          (int64_t{1} << 57) - 2, int64_t{1} << 62};
    if (chance(4)) return HOSTILE[below(std::size(HOSTILE))];
    return static_cast<int64_t>(below(usual_bound + 1));
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

constexpr uint64_t BUFFER_CLAIM_MAX = 1 << 16;  // larger claims get NULL buffers
// Pointer lists are padded with NULL entries to this length, so that a small wrong count reads NULL
// entries rather than past the list (counts and lists always agree in a real producer's memory).
constexpr size_t LIST_PADDING = 6;

template <class T>
void pad(std::vector<T*>& list) {
  while (list.size() < LIST_PADDING) list.push_back(nullptr);
}

void release_schema(ArrowSchema* schema) { schema->release = nullptr; }
void release_array(ArrowArray* array) { array->release = nullptr; }

// Owns every structure, buffer and string of one input.
struct Arena {
  std::deque<ArrowSchema> schemas;
  std::deque<ArrowArray> arrays;
  std::deque<std::string> texts;
  std::deque<std::vector<uint8_t>> buffers;
  std::deque<std::vector<const void*>> buffer_lists;
  std::deque<std::vector<ArrowSchema*>> schema_lists;
  std::deque<std::vector<ArrowArray*>> array_lists;

  const uint8_t* bytes(FuzzInput& input, uint64_t size) {
    if (size > BUFFER_CLAIM_MAX) return nullptr;
    std::vector<uint8_t>& buffer = buffers.emplace_back(size == 0 ? 1 : size);
    for (uint64_t i = 0; i < size; ++i) buffer[i] = input.byte();
    return buffer.data();
  }
  const uint8_t* copy(const void* data, uint64_t size) {
    std::vector<uint8_t>& buffer = buffers.emplace_back(size == 0 ? 1 : size);
    if (size != 0) std::memcpy(buffer.data(), data, size);
    return buffer.data();
  }
  const char* text(std::string value) { return texts.emplace_back(std::move(value)).c_str(); }
};

struct ColumnPlan {
  std::string format;
  bool dictionary = false;
  std::string values_format;
};

ColumnPlan plan_column(FuzzInput& input) {
  static const char* const FORMATS[] = {"l", "g", "b", "u", "U", "tdD", "tsn:", "ttn", "tsn:UTC", "i", "+s"};
  static const char* const INDEX_FORMATS[] = {"c", "C", "s", "S", "i", "I", "l", "L", "f"};
  ColumnPlan plan;
  if (input.chance(48)) {
    plan.dictionary = true;
    plan.format = INDEX_FORMATS[input.below(std::size(INDEX_FORMATS))];
    plan.values_format = input.chance(230) ? (input.chance(128) ? "u" : "U") : "g";
  } else {
    plan.format = FORMATS[input.below(std::size(FORMATS))];
  }
  return plan;
}

std::string fuzz_name(FuzzInput& input) {
  std::string name;
  const uint64_t length = input.below(6);
  for (uint64_t i = 0; i < length; ++i) {
    const uint8_t byte = input.byte();
    name.push_back(static_cast<char>(byte == 0 ? 'a' : byte));
  }
  return name;
}

ArrowSchema* make_schema(Arena& arena, FuzzInput& input, const std::vector<ColumnPlan>& plans) {
  ArrowSchema& top = arena.schemas.emplace_back();
  top.format = input.chance(8) ? arena.text("+m") : arena.text("+s");
  top.release = release_schema;
  std::vector<ArrowSchema*>& children = arena.schema_lists.emplace_back();
  for (const ColumnPlan& plan : plans) {
    ArrowSchema& child = arena.schemas.emplace_back();
    child.format = input.chance(2) ? nullptr : arena.text(plan.format);
    child.name = input.chance(16) ? nullptr : arena.text(fuzz_name(input));
    child.flags = 2;
    child.release = release_schema;
    if (plan.dictionary) {
      ArrowSchema& values = arena.schemas.emplace_back();
      values.format = arena.text(plan.values_format);
      values.release = release_schema;
      child.dictionary = &values;
    }
    children.push_back(input.chance(2) ? nullptr : &child);
  }
  top.n_children = input.chance(3) ? input.count(4) : static_cast<int64_t>(children.size());
  pad(children);
  top.children = input.chance(3) ? nullptr : children.data();
  return &top;
}

// An element width of the format's values buffer; 0 for strings and bits.
unsigned value_width(std::string_view format) {
  if (format == "l" || format == "g" || format == "tsn:" || format == "ttn" || format == "L") return 8;
  if (format == "tdD" || format == "i" || format == "I" || format == "f") return 4;
  if (format == "s" || format == "S") return 2;
  if (format == "c" || format == "C") return 1;
  return 0;
}

uint64_t bitmap_bytes(uint64_t bits) { return (bits + 7) / 8; }

// A string array: offsets either ordered (mostly) or raw, data sized to the largest offset.
void fill_strings(Arena& arena, FuzzInput& input, ArrowArray& array, bool large, uint64_t end) {
  std::vector<int64_t> offsets(end + 1);
  int64_t at = static_cast<int64_t>(input.below(4));
  for (uint64_t i = 0; i <= end; ++i) {
    if (input.chance(3)) {
      offsets[i] = input.count(64);
    } else {
      offsets[i] = at;
      at += static_cast<int64_t>(input.below(6));
    }
  }
  int64_t largest = 0;
  for (const int64_t offset : offsets) largest = std::max(largest, offset);
  std::vector<uint8_t> packed;
  for (const int64_t offset : offsets) {
    if (large) {
      packed.insert(packed.end(), reinterpret_cast<const uint8_t*>(&offset), reinterpret_cast<const uint8_t*>(&offset) + 8);
    } else {
      const auto narrow = static_cast<int32_t>(offset);
      packed.insert(packed.end(), reinterpret_cast<const uint8_t*>(&narrow), reinterpret_cast<const uint8_t*>(&narrow) + 4);
    }
  }
  // 32-bit offsets read back narrowed: size the data to what the reader will see.
  if (!large) {
    largest = 0;
    for (const int64_t offset : offsets) largest = std::max<int64_t>(largest, static_cast<int32_t>(offset));
  }
  std::vector<const void*>& buffers = arena.buffer_lists.back();
  buffers.push_back(arena.copy(packed.data(), packed.size()));
  if (input.chance(8) || static_cast<uint64_t>(largest) > BUFFER_CLAIM_MAX) {
    buffers.push_back(nullptr);
    return;
  }
  std::vector<uint8_t> data(static_cast<size_t>(largest));
  static const char* const PIECES[] = {"a", "\xc3\xa9", "\xe6\x97\xa5", "\xf0\x9f\x98\x80", "\xff", "\xc3", "\0", "z"};
  for (size_t i = 0; i < data.size();) {
    const char* piece = PIECES[input.below(std::size(PIECES))];
    const size_t length = piece[0] == '\0' ? 1 : std::strlen(piece);
    for (size_t k = 0; k < length && i < data.size(); ++k) data[i++] = static_cast<uint8_t>(piece[k]);
  }
  buffers.push_back(arena.copy(data.data(), data.size()));
}

ArrowArray* make_array(Arena& arena, FuzzInput& input, const ColumnPlan* plan, int64_t parent_length, int depth);

void fill_child(Arena& arena, FuzzInput& input, ArrowArray& array, const ColumnPlan& plan, int depth) {
  const bool claims_fit = array.offset >= 0 && array.length >= 0 &&
                          static_cast<uint64_t>(array.offset) + static_cast<uint64_t>(array.length) < BUFFER_CLAIM_MAX;
  const uint64_t end = claims_fit ? static_cast<uint64_t>(array.offset + array.length) : 0;
  std::vector<const void*>& buffers = arena.buffer_lists.emplace_back();
  buffers.push_back(claims_fit && input.chance(160) ? arena.bytes(input, bitmap_bytes(end)) : nullptr);
  const std::string_view format = plan.format;
  if (plan.dictionary && depth == 0) {
    const unsigned width = value_width(format) == 0 ? 4 : value_width(format);
    buffers.push_back(claims_fit ? arena.bytes(input, end * width) : nullptr);
    if (!input.chance(4)) {
      ColumnPlan values{plan.values_format == "U" ? "U" : "u", false, {}};
      array.dictionary = make_array(arena, input, &values, -1, depth + 1);
    }
  } else if (format == "u" || format == "U") {
    if (claims_fit) {
      fill_strings(arena, input, array, format == "U", end);
    } else {
      buffers.push_back(nullptr);
      buffers.push_back(nullptr);
    }
  } else if (format == "b") {
    buffers.push_back(claims_fit && !input.chance(4) ? arena.bytes(input, bitmap_bytes(end)) : nullptr);
  } else {
    const unsigned width = value_width(format) == 0 ? 8 : value_width(format);
    buffers.push_back(claims_fit && !input.chance(4) ? arena.bytes(input, end * width) : nullptr);
  }
  if (input.chance(4)) buffers.push_back(nullptr);  // one buffer too many
  array.n_buffers = input.chance(4) ? static_cast<int64_t>(input.below(4)) : static_cast<int64_t>(buffers.size());
  pad(buffers);
  array.buffers = input.chance(2) ? nullptr : buffers.data();
}

ArrowArray* make_array(Arena& arena, FuzzInput& input, const ColumnPlan* plan, int64_t parent_length, int depth) {
  ArrowArray& array = arena.arrays.emplace_back();
  array.release = release_array;
  array.length = parent_length >= 0 && !input.chance(8) ? parent_length : input.count(24);
  array.offset = input.chance(160) ? 0 : input.count(12);
  fill_child(arena, input, array, *plan, depth);
  return &array;
}

ArrowArray* make_batch(Arena& arena, FuzzInput& input, const std::vector<ColumnPlan>& plans) {
  ArrowArray& top = arena.arrays.emplace_back();
  top.release = release_array;
  top.length = input.count(24);
  top.offset = input.chance(8) ? input.count(4) : 0;
  std::vector<const void*>& buffers = arena.buffer_lists.emplace_back();
  const bool fits = top.length >= 0 && static_cast<uint64_t>(top.length) < BUFFER_CLAIM_MAX;
  buffers.push_back(fits && input.chance(64) ? arena.bytes(input, bitmap_bytes(static_cast<uint64_t>(top.length))) : nullptr);
  top.n_buffers = input.chance(4) ? 0 : 1;
  pad(buffers);
  top.buffers = input.chance(2) ? nullptr : buffers.data();
  std::vector<ArrowArray*>& children = arena.array_lists.emplace_back();
  for (const ColumnPlan& plan : plans) {
    children.push_back(input.chance(2) ? nullptr : make_array(arena, input, &plan, top.length, 0));
  }
  top.n_children = input.chance(3) ? input.count(4) : static_cast<int64_t>(children.size());
  pad(children);
  top.children = input.chance(2) ? nullptr : children.data();
  return &top;
}

[[noreturn]] void mismatch(const char* what) {
  std::fprintf(stderr, "arrow round trip mismatch: %s\n", what);
  std::abort();
}

// Two flattened columns hold the same rows: equal validity, and equal values (as bits) where valid.
template <class Flat>
bool same_rows(const Flat& left, const Flat& right, uint64_t rows) {
  for (uint64_t i = 0; i < rows; ++i) {
    if (left.validity[i] != right.validity[i]) return false;
    if (left.validity[i] == 0) continue;
    if constexpr (std::is_same_v<Flat, FlatFloats>) {
      if (std::memcmp(&left.values[i], &right.values[i], sizeof(double)) != 0) return false;
    } else {
      if (left.values[i] != right.values[i]) return false;
    }
  }
  return true;
}

bool same_column(const Cell* left, const Cell* right) {
  if (left->kind != right->kind || left->lanes != right->lanes) return false;
  const uint64_t rows = left->lanes;
  switch (left->kind) {
    case Kind::Bool: return same_rows(flatten_vector_bools(left), flatten_vector_bools(right), rows);
    case Kind::Float: return same_rows(flatten_vector_floats(left), flatten_vector_floats(right), rows);
    case Kind::Str: return same_rows(flatten_vector_strs(left), flatten_vector_strs(right), rows);
    default: return same_rows(flatten_vector_ints(left), flatten_vector_ints(right), rows);
  }
}

// Exports the frame, imports the export and compares the two frames column by column.
void check_round_trip(const Frame& frame) {
  ArrowResult<ArrowArrayStream*> exported = export_table_stream(frame.table.get());
  if (!exported) mismatch("export refused an imported frame");
  ArrowArrayStream* stream = *exported;
  ArrowSchema schema{};
  if (stream->get_schema(stream, &schema) != 0) mismatch("get_schema failed");
  ArrowResult<std::vector<ArrowImportColumn>> columns = parse_arrow_schema(&schema);
  schema.release(&schema);
  if (!columns) mismatch("exported schema refused");
  ArrowArray batch{};
  if (stream->get_next(stream, &batch) != 0 || batch.release == nullptr) mismatch("no exported batch");
  std::vector<ImportedValues> accumulators = new_import_accumulators(*columns);
  ImportBudget budget(uint64_t{1} << 30);
  ArrowResult<void> imported = import_arrow_batch(*columns, &batch, accumulators, budget);
  batch.release(&batch);
  ArrowArray end{};
  if (stream->get_next(stream, &end) != 0 || end.release != nullptr) mismatch("more than one batch");
  stream->release(stream);
  delete stream;
  if (!imported) mismatch("exported batch refused");
  tarvik::Result<tarvik::Frame> again = assemble_arrow_frame(*columns, std::move(accumulators));
  if (!again) mismatch("exported frame refused");
  const size_t count = table_column_count(frame.table.get());
  if (table_column_count(again->table.get()) != count) mismatch("column count");
  const std::vector<CellRef> left = table_columns_range(frame.table.get(), 0, count);
  const std::vector<CellRef> right = table_columns_range(again->table.get(), 0, count);
  for (size_t index = 0; index < count; ++index) {
    if (!same_column(left[index].get(), right[index].get())) mismatch("values");
  }
}

}  // namespace
}  // namespace tarvik::py

// What the last input led to: the refusal's text up to its first digit, or the accepted shape. The
// plain driver keeps inputs that reach an outcome it has not seen.
std::string fuzz_last_outcome;

namespace {

void note_refusal(const tarvik::py::ArrowError& error) {
  const std::string& text = error.text;
  fuzz_last_outcome = text.substr(0, text.find_first_of("0123456789"));
}

}  // namespace

// Seeds: inputs of fixed pseudo-random bytes, each steering one to three columns of some formats
// through a batch or two.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::vector<std::pair<std::string, std::vector<uint8_t>>> seeds;
  uint64_t state = 0x9E3779B97F4A7C15u;
  for (int seed = 0; seed < 8; ++seed) {
    std::vector<uint8_t> bytes(1024);
    for (uint8_t& byte : bytes) {
      state = state * 6364136223846793005u + 1442695040888963407u;
      byte = static_cast<uint8_t>(state >> 56);
    }
    bytes[7] = static_cast<uint8_t>(1 + seed % 3);  // the column count's last byte
    seeds.emplace_back("random-" + std::to_string(seed), std::move(bytes));
  }
  tarvik::write_fuzz_seeds(seeds);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarvik::py;
  FuzzInput input(data, size);
  Arena arena;
  std::vector<ColumnPlan> plans(input.below(4));
  for (ColumnPlan& plan : plans) plan = plan_column(input);
  ArrowSchema* schema = make_schema(arena, input, plans);
  ArrowResult<std::vector<ArrowImportColumn>> columns = parse_arrow_schema(schema);
  if (!columns) {
    note_refusal(columns.error());
    return 0;
  }
  std::vector<ImportedValues> accumulators = new_import_accumulators(*columns);
  ImportBudget budget(uint64_t{64} << 20);
  const int batches = 1 + static_cast<int>(input.below(2));
  for (int i = 0; i < batches; ++i) {
    ArrowArray* batch = make_batch(arena, input, plans);
    if (ArrowResult<void> imported = import_arrow_batch(*columns, batch, accumulators, budget); !imported) {
      note_refusal(imported.error());
      return 0;
    }
  }
  tarvik::Result<tarvik::Frame> frame = assemble_arrow_frame(*columns, std::move(accumulators));
  if (!frame) {
    fuzz_last_outcome = "assembly refused";
    return 0;
  }
  check_round_trip(*frame);
  fuzz_last_outcome = "accepted " + std::to_string(columns->size()) + " columns";
  for (const ArrowImportColumn& column : *columns) fuzz_last_outcome += " " + std::to_string(int(column.type.tag));
  return 0;
}
