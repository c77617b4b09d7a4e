/*
 * Turns a table directory, a manifest plus column files, into cells, and writes the manifest.
 * Readers start at read_manifest, which maps the file and lets parse_manifest walk it with a
 * ManifestCursor; the block lists found there say where each column's records lie. Whole columns
 * are loaded through load_cached_column, while gather_native_rows decodes just the records that
 * hold the requested rows. Record bytes pass check_record_header and validate_cell_record before a
 * cell is built over them, and attach_global_dict checks codes before it links a dictionary.
 * Statistics take a separate path that answers nullopt in place of an error.
 */
#include "io/native.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_set>

#include "column_cache.h"
#include "decode.h"
#include "io/object_fetch.h"
#include "kernels/table.h"
#include "kernels/take.h"
#include "utf8.h"

namespace tarvik {

namespace {

// The texts of manifest and record rejections, each shown after "format error: ".
constexpr const char* MSG_MANIFEST_TRUNCATED = "manifest truncated";
constexpr const char* MSG_BAD_MANIFEST_MAGIC = "bad manifest magic";
constexpr const char* MSG_UNSUPPORTED_VERSION = "unsupported format version";
// This text and the next begin with a space because read_text puts the caller's label in front, as
// in "column name length 900 exceeds manifest size".
constexpr const char* MSG_TEXT_TOO_LONG = " length {} exceeds manifest size";
constexpr const char* MSG_NOT_TEXT = " is not valid text";
// Ends in a space: the code is appended as a decimal number, not filled into a placeholder.
constexpr const char* MSG_UNKNOWN_KIND = "unknown kind code ";
constexpr const char* MSG_TABLE_KIND = "table kind is not a column kind";
constexpr const char* MSG_FILE_ESCAPES = "column file name escapes the table directory";
constexpr const char* MSG_ROWS_DISAGREE = "column {} rows disagree with the table";
constexpr const char* MSG_DUPLICATE = "duplicate column name ";
constexpr const char* MSG_TRAILING = "trailing bytes after manifest";
constexpr const char* MSG_BAD_COLUMN_MAGIC = "bad column magic";
constexpr const char* MSG_MISALIGNED = "misaligned record offset";
constexpr const char* MSG_HEADER_PAST_END = "record header past end of file";
constexpr const char* MSG_DIRECTORY = "directory encoding is not a record encoding";
constexpr const char* MSG_UNKNOWN_ENCODING = "unknown encoding code ";
constexpr const char* MSG_STRAY_ATTRS = "stray attr bits ";
constexpr const char* MSG_LANES = "record lane count {} out of range";
constexpr const char* MSG_MASK_SHORT = "null-carrying record too short for a mask trailer";
constexpr const char* MSG_KIND_MISMATCH = "record kind {} does not match column kind {}";
constexpr const char* MSG_DICT_CHILD_DICT = "dict child is itself a dict";
constexpr const char* MSG_PAYLOAD_PAST_END = "record payload past end of file";
constexpr const char* MSG_SYM8FOR_SHORT = "Sym8For payload shorter than its fixed header";
constexpr const char* MSG_SYM8FOR_WIDTH = "Sym8For bit width out of range";
constexpr const char* MSG_SYM8FOR_SIZE = "Sym8For payload size disagrees with its lane count";
constexpr const char* MSG_NO_DICTIONARY = "code block without its dictionary";
constexpr const char* MSG_GLOBAL_WIDTH = "global dict code width {} is not 1, 2 or 4";
constexpr const char* MSG_GLOBAL_WIDTH_EXCEEDS = "global dict code width {} exceeds what {} values need";
// The places are filled in the order bytes held, bytes expected, lanes, width; the call in
// attach_global_dict has to keep that order.
constexpr const char* MSG_GLOBAL_PAYLOAD =
    "global dict record holds {} payload bytes, {} expected for {} lanes at width {}";
constexpr const char* MSG_NO_RECORDS = "no records for a non-empty column";
constexpr const char* MSG_RECORD_LANES_MANIFEST = "record lane count disagrees with manifest";
constexpr const char* MSG_RECORD_ROWS = "record rows do not sum to the column row count";
constexpr const char* MSG_COLUMN_GONE = "column {} is gone from the table";
constexpr const char* MSG_KIND_CHANGED = "column {} changed kind since the plan was built";
constexpr const char* MSG_ROW_PAST_END = "row {} is past the end of column {}";

// Reservation caps: a count read from a manifest never reserves more than this ahead of the bytes
// that prove it, nor more than the bytes left could hold.
constexpr uint64_t RESERVE_COLUMNS = 4096;
// At 16 bytes a pair this limits the reservation for one list to 16 MiB, even when the count field
// claims four billion pairs.
constexpr uint64_t RESERVE_PAIRS = 1'048'576;
constexpr uint64_t RESERVE_ENTRIES = 256;

// The smallest encoded sizes, which bound how many items the bytes left can hold.
constexpr uint64_t MIN_COLUMN_BYTES = 4 + 1 + 4 + 4;
// Two 64-bit words: a block's offset and lane count, or an entry range's offset and length.
constexpr uint64_t PAIR_BYTES = 16;
// A tag, two reserved words and a pair count, 22 bytes in all, so 100 bytes left can hold at most
// 4 entries.
constexpr uint64_t MIN_ENTRY_BYTES = 2 + 8 + 8 + 4;

// Most lanes of a stored Constant, Sequence or Rle record, which may stand for a whole column.
constexpr uint64_t MAX_WHOLE_COLUMN_RECORD_LANES = uint64_t{1} << 48;


EngineError format_error(std::string message) { return EngineError::format(std::move(message)); }

// The next multiple of 8, or the value itself when it is one: 13 gives 16 and 16 stays 16. Records
// start at such offsets, so this leads from the end of one payload to where a following record
// begins.
uint64_t round_up8(uint64_t value) { return (value + 7) / 8 * 8; }

// --- Manifest encoding --------------------------------------------------------------------------

void put_u16(std::vector<uint8_t>& out, uint16_t value) {
  // Least significant byte first, whatever the byte order of the host: 0x1234 goes out as 34 12.
  for (int byte = 0; byte < 2; ++byte) out.push_back(static_cast<uint8_t>(value >> (8 * byte)));
}
void put_u32(std::vector<uint8_t>& out, uint32_t value) {
  for (int byte = 0; byte < 4; ++byte) out.push_back(static_cast<uint8_t>(value >> (8 * byte)));
}
void put_u64(std::vector<uint8_t>& out, uint64_t value) {
  for (int byte = 0; byte < 8; ++byte) out.push_back(static_cast<uint8_t>(value >> (8 * byte)));
}
void put_text(std::vector<uint8_t>& out, std::string_view text) {
  put_u32(out, static_cast<uint32_t>(text.size()));
  out.insert(out.end(), text.begin(), text.end());
}
void put_pairs(std::vector<uint8_t>& out, const std::vector<std::pair<uint64_t, uint64_t>>& pairs) {
  // The count goes ahead of the pairs, as the parser expects when it calls read_u32 and then
  // read_pairs.
  put_u32(out, static_cast<uint32_t>(pairs.size()));
  for (const auto& [first, second] : pairs) {
    put_u64(out, first);
    put_u64(out, second);
  }
}

// --- Manifest parsing ---------------------------------------------------------------------------

}  // namespace

// The other cursor reads below end up here, so this is the one bounds check they share. The count
// is compared before the position moves, so a failed read leaves the cursor in place. The span
// points into the parsed bytes and is valid only as long as they are.
Result<std::span<const uint8_t>> ManifestCursor::read_bytes(uint64_t count) {
  if (left() < count) return format_error(truncated_message_);
  std::span<const uint8_t> out = bytes_.subspan(at_, static_cast<size_t>(count));
  at_ += count;
  return out;
}

Result<uint8_t> ManifestCursor::read_u8() {
  Result<std::span<const uint8_t>> bytes = read_bytes(1);
  if (!bytes) return std::move(bytes).error();
  return (*bytes)[0];
}

Result<uint32_t> ManifestCursor::read_u32() {
  Result<std::span<const uint8_t>> bytes = read_bytes(4);
  if (!bytes) return std::move(bytes).error();
  return load_field<uint32_t>(bytes->data());
}

Result<uint64_t> ManifestCursor::read_u64() {
  Result<std::span<const uint8_t>> bytes = read_bytes(8);
  if (!bytes) return std::move(bytes).error();
  return load_field<uint64_t>(bytes->data());
}

Result<std::string> ManifestCursor::read_text(const char* label) {
  Result<uint32_t> length = read_u32();
  if (!length) return std::move(length).error();
  // Compared with the whole input, not with what is left, which separates two errors: in 200 bytes
  // with 50 left, a length of 300 is reported as too long, while 60 passes here and fails in
  // read_bytes as a truncation.
  if (*length > bytes_.size()) {
    return format_error(std::string(label) + fill_message(MSG_TEXT_TOO_LONG, {std::to_string(*length)}));
  }
  Result<std::span<const uint8_t>> bytes = read_bytes(*length);
  if (!bytes) return std::move(bytes).error();
  std::string text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  if (!is_valid_utf8(text)) return format_error(std::string(label) + MSG_NOT_TEXT);
  return text;
}

// With `keep` false the list is stepped over in one bounds-checked read and an empty list comes
// back, which a caller cannot tell from a stored count of zero.
Result<std::vector<std::pair<uint64_t, uint64_t>>> ManifestCursor::read_pairs(uint64_t count, bool keep) {
  std::vector<std::pair<uint64_t, uint64_t>> pairs;
  if (!keep) {
    Result<std::span<const uint8_t>> skipped = read_bytes(PAIR_BYTES * count);
    if (!skipped) return std::move(skipped).error();
    return pairs;
  }
  // The smallest of three bounds: the stated count, the cap, and the pairs the remaining bytes
  // could hold. With 160 bytes left, a count of a million reserves room for 10.
  pairs.reserve(static_cast<size_t>(std::min({count, RESERVE_PAIRS, left() / PAIR_BYTES})));
  for (uint64_t i = 0; i < count; ++i) {
    Result<uint64_t> first = read_u64();
    if (!first) return std::move(first).error();
    Result<uint64_t> second = read_u64();
    if (!second) return std::move(second).error();
    pairs.emplace_back(*first, *second);
  }
  return pairs;
}

namespace {


// The kind byte of a manifest column or a record: any column kind; Table and unknown codes fail.
std::optional<EngineError> check_kind_byte(uint8_t byte) {
  // Tested ahead of the general check so that a table kind gets its own message.
  if (byte == static_cast<uint8_t>(Kind::Table)) return format_error(MSG_TABLE_KIND);
  if (!is_valid_kind(byte)) return format_error(MSG_UNKNOWN_KIND + std::to_string(byte));
  return std::nullopt;
}

// Parses one column in file order: name, kind, file name, block list and, in version 2, the
// entries. An unwanted column has to be walked too, because the next column starts where this one
// ends and no stored size tells where that is.
Result<ManifestColumn> parse_manifest_column(ManifestCursor& cursor, uint16_t version, uint64_t row_count,
                                             const std::optional<std::unordered_set<std::string>>& wanted) {
  ManifestColumn column;
  Result<std::string> name = cursor.read_text("column name");
  if (!name) return std::move(name).error();
  column.name = std::move(name).value();

  Result<std::span<const uint8_t>> kind = cursor.read_bytes(1);
  if (!kind) return std::move(kind).error();
  // Has to pass before the cast below, so that `column.kind` holds only values that name a column
  // kind.
  if (std::optional<EngineError> error = check_kind_byte((*kind)[0])) return std::move(*error);
  column.kind = static_cast<Kind>((*kind)[0]);

  Result<std::string> file = cursor.read_text("column file name");
  if (!file) return std::move(file).error();
  // The name is later joined to the table directory, so it may neither hold a slash nor "..", not
  // even inside a longer name such as "a..b".
  if (file->find('/') != std::string::npos || file->find("..") != std::string::npos) {
    return format_error(MSG_FILE_ESCAPES);
  }
  column.file = std::move(file).value();

  // No wanted set means that all columns are kept; an empty set keeps none. A column that is not
  // kept still appears in the manifest with its name, kind and file, but its block list stays
  // empty.
  const bool keep = !wanted || wanted->contains(column.name);
  Result<uint32_t> block_count = cursor.read_u32();
  if (!block_count) return std::move(block_count).error();
  Result<std::vector<std::pair<uint64_t, uint64_t>>> blocks = cursor.read_pairs(*block_count, keep);
  if (!blocks) return std::move(blocks).error();
  if (keep) {
    uint64_t lanes = 0;
    column.blocks.reserve(blocks->size());
    for (const auto& [offset, block_lanes] : *blocks) {
      column.blocks.push_back(BlockRef{offset, block_lanes});
      // Holds the sum at the maximum on overflow. A wrapped sum could come out small and happen to
      // equal the row count.
      if (__builtin_add_overflow(lanes, block_lanes, &lanes)) lanes = UINT64_MAX;
    }
    // Checked for kept columns only, as the others have no lane counts to add up.
    // gather_column_rows relies on this when it takes the end of the last block for the column's
    // row count.
    if (lanes != row_count) return format_error(fill_message(MSG_ROWS_DISAGREE, {column.name}));
  }

  // Version 1 columns end after the block list, so they have no entries and thus neither
  // dictionary nor statistics.
  if (version == 2) {
    Result<uint32_t> entry_count = cursor.read_u32();
    if (!entry_count) return std::move(entry_count).error();
    column.entries.reserve(static_cast<size_t>(std::min<uint64_t>({*entry_count, RESERVE_ENTRIES,
                                                                   cursor.left() / MIN_ENTRY_BYTES})));
    for (uint64_t i = 0; i < *entry_count; ++i) {
      Result<std::span<const uint8_t>> tag = cursor.read_bytes(2);
      if (!tag) return std::move(tag).error();
      // Two reserved words follow the tag. They are read to move the cursor and their values are
      // ignored.
      for (int reserved = 0; reserved < 2; ++reserved) {
        Result<uint64_t> word = cursor.read_u64();
        if (!word) return std::move(word).error();
      }
      Result<uint32_t> pair_count = cursor.read_u32();
      if (!pair_count) return std::move(pair_count).error();
      Result<std::vector<std::pair<uint64_t, uint64_t>>> pairs = cursor.read_pairs(*pair_count, keep);
      if (!pairs) return std::move(pairs).error();
      // For an unwanted column the tag is recorded with an empty pair list, so finding an entry by
      // tag does not prove that its ranges were kept.
      column.entries.push_back(ColumnEntry{load_field<uint16_t>(tag->data()), std::move(pairs).value()});
    }
  }
  return column;
}

// --- Records ------------------------------------------------------------------------------------

uint64_t max_record_lanes(Encoding encoding) {
  // Constant, Sequence and Rle may describe a whole column in one record; the other encodings are
  // held to one block. The bound also keeps products such as lanes times bit width in the callers
  // small.
  switch (encoding) {
    case Encoding::Constant:
    case Encoding::Sequence:
    case Encoding::Rle:
      return MAX_WHOLE_COLUMN_RECORD_LANES;
    default:
      return BLOCK_LANES;
  }
}

// The header and payload-extent checks of one record, in the order the format fixes, so that the
// first broken rule names itself. Returns where the record's payload ends (unpadded).
Result<uint64_t> check_record_header(const ColumnFileView& view, uint64_t offset, bool top_level) {
  // `offset` comes straight from the manifest or from the end of a dict record, so nothing is
  // known about it yet.
  if (offset % 8 != 0) return format_error(MSG_MISALIGNED);
  // The first comparison has to come first: with an offset beyond the end, the unsigned
  // subtraction would wrap to a huge value and pass.
  if (offset > view.length || view.length - offset < CELL_RECORD_HEADER_BYTES) {
    return format_error(MSG_HEADER_PAST_END);
  }
  const uint8_t* header = view.bytes + offset;
  if (std::optional<EngineError> error = check_kind_byte(header[0])) return std::move(*error);
  const uint8_t encoding_byte = header[1];
  // A directory is built in memory by decode_column_records from several records, and is never
  // itself read as one.
  if (encoding_byte == static_cast<uint8_t>(Encoding::Directory)) return format_error(MSG_DIRECTORY);
  if (!is_valid_encoding(encoding_byte)) return format_error(MSG_UNKNOWN_ENCODING + std::to_string(encoding_byte));
  const uint8_t attrs = header[2];
  // Only the bits of 0x13 may be set. An attrs byte of 0x05 leaves 0x04 after the mask, and the
  // message ends in "0x04".
  if ((attrs & 0xEC) != 0) {
    char hex[8];
    std::snprintf(hex, sizeof hex, "%#04x", static_cast<unsigned>(attrs & 0xEC));
    return format_error(std::string(MSG_STRAY_ATTRS) + hex);
  }
  const auto encoding = static_cast<Encoding>(encoding_byte);
  const uint64_t lanes = load_field<uint64_t>(header + 8);
  // Zero lanes are refused, so an empty column has to be stored as an empty block list, not as an
  // empty record.
  if (lanes == 0 || lanes > max_record_lanes(encoding)) return format_error(fill_message(MSG_LANES, {std::to_string(lanes)}));
  const uint64_t payload_len = load_field<uint64_t>(header + 16);
  const bool has_nulls = (attrs & HAS_NULLS) != 0;
  // The null mask is counted in the payload length, so a record with nulls cannot be shorter than
  // the mask alone.
  if (has_nulls && payload_len < MASK_BYTES) return format_error(MSG_MASK_SHORT);
  const auto kind = static_cast<Kind>(header[0]);
  // view.kind is the column's kind in the manifest. A dict child is held to the same kind as its
  // parent, since both are checked against this view.
  if (kind != view.kind) {
    return format_error(fill_message(MSG_KIND_MISMATCH, {std::string(kind_name(kind)), std::string(kind_name(view.kind))}));
  }
  // Limits nesting to one level: read_column_record looks for one child behind a dict and no
  // further.
  if (!top_level && encoding == Encoding::Dict) return format_error(MSG_DICT_CHILD_DICT);
  // Subtracting on the left avoids adding an unchecked 64-bit length to the offset, which could
  // wrap. The header check above guarantees that the left side does not go below zero.
  if (view.length - offset - CELL_RECORD_HEADER_BYTES < payload_len) return format_error(MSG_PAYLOAD_PAST_END);
  if (encoding == Encoding::Sym8For) {
    const uint64_t fixed = FRAME_HEADER_BYTES + (has_nulls ? MASK_BYTES : 0);
    // Comes before the width is read, because the width byte lies inside the fixed header, at
    // payload offset 8.
    if (payload_len < fixed) return format_error(MSG_SYM8FOR_SHORT);
    const uint64_t width = header[CELL_RECORD_HEADER_BYTES + 8];
    if (width >= 64) return format_error(MSG_SYM8FOR_WIDTH);
    // The packed bits are rounded up to whole bytes: 1001 lanes of 5 bits are 5005 bits, so 626
    // bytes follow the fixed part. The size has to match exactly; a longer payload fails too.
    if (payload_len != fixed + (lanes * width + 7) / 8) return format_error(MSG_SYM8FOR_SIZE);
  }
  return offset + CELL_RECORD_HEADER_BYTES + payload_len;
}

// A cell over a validated record's payload, in place inside the view's mapping.
CellRef cell_of_record(const CellRecord& record) {
  // An empty payload has nothing to point at, so a plain cell is allocated; otherwise the cell
  // refers to the record's own bytes and no payload is copied.
  Cell* cell = record.payload.empty()
                   ? alloc_cell(record.kind, record.encoding, record.lanes)
                   : wrap_mapped_payload(record.kind, record.encoding, record.lanes, record.payload.data(),
                                         record.payload.size());
  // Or-ed in, not assigned, so that attribute bits set when the cell was made stay set.
  cell->attrs |= record.attrs;
  std::copy(record.inline_words.begin(), record.inline_words.end(), cell->inline_words);
  return CellRef::adopt(cell);
}

// The reverse view of cell_of_record, used to hand a finished cell to a validator that takes
// records. The payload is borrowed, so the record must not outlive the cell.
CellRecord record_of_cell(const Cell* cell) {
  CellRecord record;
  record.kind = cell->kind;
  record.encoding = cell->encoding;
  record.attrs = cell->attrs;
  record.lanes = cell->lanes;
  std::copy(cell->inline_words, cell->inline_words + 4, record.inline_words.begin());
  record.payload = {cell->payload, static_cast<size_t>(cell->payload_len)};
  return record;
}

// Tells whether the directory over these cells has to carry the null flag; one child with nulls is
// enough.
bool any_child_has_nulls(std::span<Cell* const> cells) {
  return std::any_of(cells.begin(), cells.end(), [](const Cell* cell) { return (cell->attrs & HAS_NULLS) != 0; });
}

// Loads one column of a manifest through the column cache.
Result<CellRef> load_manifest_column(std::string_view directory, const ManifestColumn& column, uint64_t row_count) {
  return load_cached_column(join_table_path(directory, column.file), column.blocks, column.kind, row_count,
                            dict_entry_of(column));
}

Result<CellRef> table_of(std::vector<std::string_view> names, std::vector<CellRef> cells) {
  return table_from_columns(names, std::move(cells));
}

}  // namespace

// Adds one slash without looking at the end of `directory`, so "t/" gives a doubled slash;
// column_file_path strips trailing ones first.
std::string join_table_path(std::string_view directory, std::string_view file) {
  std::string path(directory);
  path += '/';
  path += file;
  return path;
}

// Walks backwards, so the last dictionary entry wins whichever of the two tags it has. With
// DictValues followed by DictFsst, the DictFsst entry is used. No such entry means the column has
// no dictionary.
std::optional<DictEntryRef> dict_entry_of(const ManifestColumn& column) {
  for (auto entry = column.entries.rbegin(); entry != column.entries.rend(); ++entry) {
    if (entry->tag == static_cast<uint16_t>(EntryTag::DictValues) ||
        entry->tag == static_cast<uint16_t>(EntryTag::DictFsst)) {
      return DictEntryRef{static_cast<EntryTag>(entry->tag), entry->pairs};
    }
  }
  return std::nullopt;
}

// Writes the fields in the order parse_manifest reads them; a change to one has to be made in the
// other. The entry count is written even when it is zero, as the version 2 layout needs it.
std::vector<uint8_t> encode_manifest(const Manifest& manifest) {
  std::vector<uint8_t> out(std::begin(MANIFEST_MAGIC), std::end(MANIFEST_MAGIC));
  put_u16(out, NATIVE_FORMAT_VERSION);
  put_u32(out, static_cast<uint32_t>(manifest.columns.size()));
  put_u64(out, manifest.row_count);
  for (const ManifestColumn& column : manifest.columns) {
    put_text(out, column.name);
    out.push_back(static_cast<uint8_t>(column.kind));
    put_text(out, column.file);
    put_u32(out, static_cast<uint32_t>(column.blocks.size()));
    for (const BlockRef& block : column.blocks) {
      put_u64(out, block.offset);
      put_u64(out, block.lanes);
    }
    put_u32(out, static_cast<uint32_t>(column.entries.size()));
    for (const ColumnEntry& entry : column.entries) {
      put_u16(out, entry.tag);
      // The two reserved words, which the parser skips.
      put_u64(out, 0);
      put_u64(out, 0);
      put_pairs(out, entry.pairs);
    }
  }
  return out;
}

// Writes to a temporary name in the same directory and renames it over the manifest, so that a
// reader opening the final name finds either the old manifest or the new one, not a half-written
// file. The rename happens only after all bytes were written without error.
Result<void> write_manifest_file(std::string_view directory, const Manifest& manifest, bool sync) {
  const std::string tmp_path = join_table_path(directory, MANIFEST_TMP_FILE_NAME);
  const std::string final_path = join_table_path(directory, MANIFEST_FILE_NAME);
  const int fd = ::open(tmp_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return EngineError::io(IoError::last_os_error());
  const std::vector<uint8_t> bytes = encode_manifest(manifest);
  Result<void> written = sync ? write_whole_file(fd, bytes) : write_all_bytes(fd, bytes);
  if (written.ok() && ::rename(tmp_path.c_str(), final_path.c_str()) != 0) {
    written = EngineError::io(IoError::last_os_error());
  }
  ::close(fd);
  if (!written || !sync) return written;
  // The rename changes the directory, not the file, so it takes an fsync of the directory to make
  // it durable. The new manifest is already in place by then, and the outcome of this step does
  // not change the result.
  const int dir_fd = ::open(std::string(directory).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd >= 0) {
    ::fsync(dir_fd);
    ::close(dir_fd);
  }
  return {};
}

// Checks the fixed start, then reads the columns one after another until the stated count is
// reached. `wanted` limits what is kept for each column, not which columns are listed; an unwanted
// column with a malformed name or kind still fails the parse.
Result<Manifest> parse_manifest(std::span<const uint8_t> bytes, const std::optional<std::vector<std::string>>& wanted) {
  if (bytes.size() < 8) return format_error(MSG_MANIFEST_TRUNCATED);
  if (std::memcmp(bytes.data(), MANIFEST_MAGIC, 8) != 0) return format_error(MSG_BAD_MANIFEST_MAGIC);
  // Kept apart from the magic check, so that a short file with a foreign start is reported by its
  // magic.
  if (bytes.size() < 10) return format_error(MSG_MANIFEST_TRUNCATED);
  const uint16_t version = load_field<uint16_t>(bytes.data() + 8);
  if (version != 1 && version != 2) return format_error(MSG_UNSUPPORTED_VERSION);

  // The cursor sees only the bytes behind magic and version, so the size that read_text compares
  // lengths with is 10 less than the file's.
  ManifestCursor cursor(bytes.subspan(10), MSG_MANIFEST_TRUNCATED);
  Result<uint32_t> column_count = cursor.read_u32();
  if (!column_count) return std::move(column_count).error();
  Result<uint64_t> row_count = cursor.read_u64();
  if (!row_count) return std::move(row_count).error();

  std::optional<std::unordered_set<std::string>> wanted_set;
  if (wanted) wanted_set.emplace(wanted->begin(), wanted->end());
  Manifest manifest;
  manifest.row_count = *row_count;
  // A column takes at least 13 bytes, so with 130 bytes left no more than 10 are reserved,
  // whatever the count says.
  manifest.columns.reserve(
      static_cast<size_t>(std::min<uint64_t>({*column_count, RESERVE_COLUMNS, cursor.left() / MIN_COLUMN_BYTES})));
  std::unordered_set<std::string> seen;
  for (uint64_t i = 0; i < *column_count; ++i) {
    Result<ManifestColumn> column = parse_manifest_column(cursor, version, *row_count, wanted_set);
    if (!column) return std::move(column).error();
    // Covers unwanted columns too. Lookups by name can therefore stop at the first match.
    if (!seen.insert(column->name).second) return format_error(MSG_DUPLICATE + column->name);
    manifest.columns.push_back(std::move(column).value());
  }
  // A count that is too small leaves bytes over and is caught here; one that is too large ends in
  // a truncation error above.
  if (cursor.left() != 0) return format_error(MSG_TRAILING);
  return manifest;
}

// The length is tested first, so memcmp and the version read stay inside the bytes. A file too
// short for its header is reported as a bad magic.
Result<void> check_column_file_header(std::span<const uint8_t> bytes) {
  if (bytes.size() < COLUMN_FILE_HEADER_BYTES || std::memcmp(bytes.data(), COLUMN_MAGIC, 8) != 0) {
    return format_error(MSG_BAD_COLUMN_MAGIC);
  }
  const uint16_t version = load_field<uint16_t>(bytes.data() + 8);
  if (version != 1 && version != 2) return format_error(MSG_UNSUPPORTED_VERSION);
  return {};
}

// Reads the record at `offset` and, for a dict, the child record that follows it. The cell that
// comes back points into the view's bytes; `next` is the aligned offset behind everything
// consumed. With `top_level` false a dict is refused.
Result<RecordRead> read_column_record(const ColumnFileView& view, uint64_t offset, bool top_level) {
  Result<uint64_t> payload_end = check_record_header(view, offset, top_level);
  if (!payload_end) return std::move(payload_end).error();
  // Padding is not part of the payload: one that ends at 100 puts the next record at 104. This may
  // lie past the end of the file, which matters only when a child is expected there.
  uint64_t next = round_up8(*payload_end);
  // The header check above has shown that this byte is inside the view.
  const bool is_dict = view.bytes[offset + 1] == static_cast<uint8_t>(Encoding::Dict);
  if (is_dict) {
    // The child's own header rules first, with their own messages; the validator below then
    // checks the codes against it.
    Result<uint64_t> child_end = check_record_header(view, next, false);
    if (!child_end) return std::move(child_end).error();
    next = round_up8(*child_end);
  }
  // The layout rules of every encoding: nothing behind this line reads outside the payloads. The
  // lane count was bounded above by the format's limit; the manifest's row count bounds it again.
  const uint64_t lanes = load_field<uint64_t>(view.bytes + offset + 8);
  Result<ValidatedRecord> validated =
      validate_cell_record({view.bytes + offset, static_cast<size_t>(view.length - offset)}, lanes);
  if (!validated) return std::move(validated).error();
  CellRef cell = cell_of_record(validated->cell);
  // detach gives up the child's reference and the parent takes it over, so the child is freed with
  // its parent and not here.
  if (validated->dict_child) set_inline_child(cell.get(), cell_of_record(*validated->dict_child).detach());
  return RecordRead{std::move(cell), next};
}

// Links a record of codes to the column's shared dictionary after checking width, payload size and
// every code. Other encodings pass through unchanged, so the caller can run it on each record, and
// a null dictionary is an error only where codes need one.
Result<void> attach_global_dict(Cell* cell, const Cell* dictionary) {
  if (cell->encoding != Encoding::GlobalDict) return {};
  if (dictionary == nullptr) return format_error(MSG_NO_DICTIONARY);
  // Only the low byte of the word is the width; the cast drops the rest.
  const uint64_t width = static_cast<uint8_t>(cell->inline_words[1]);
  if (width != 1 && width != 2 && width != 4) return format_error(fill_message(MSG_GLOBAL_WIDTH, {std::to_string(width)}));
  const uint64_t values = dictionary->lanes;
  // The narrowest width that can number all entries: 256 values fit in 1 byte, 257 need 2, and
  // 65,537 need 4. A wider code is refused, while a narrower one passes: with 300 values, width 1
  // is accepted and 4 is not.
  const uint64_t needed = values <= 256 ? 1 : values <= 65'536 ? 2 : 4;
  if (width > needed) {
    return format_error(fill_message(MSG_GLOBAL_WIDTH_EXCEEDS, {std::to_string(width), std::to_string(values)}));
  }
  // For example, 1000 lanes at width 2 need 2000 bytes, plus the mask when the record has nulls.
  const uint64_t expected = cell->lanes * width + ((cell->attrs & HAS_NULLS) != 0 ? MASK_BYTES : 0);
  if (cell->payload_len != expected) {
    return format_error(fill_message(MSG_GLOBAL_PAYLOAD, {std::to_string(cell->payload_len), std::to_string(expected),
                                                  std::to_string(cell->lanes), std::to_string(width)}));
  }
  // Every code must name an entry: the string readers index the dictionary without a check.
  Result<void> codes = validate_global_dict_codes(record_of_cell(cell), values);
  if (!codes) return codes;
  // Each cell holds its own reference, so one dictionary can serve many records and the caller
  // keeps the reference it has. The const_cast is there for the reference count.
  set_inline_child(cell, retain_cell(const_cast<Cell*>(dictionary)));
  return {};
}

// Decodes the listed records in list order and joins them into one column. `row_count` has to be
// the sum over `blocks`, which need not be the whole column: gather_column_rows passes a selection
// with its own sum.
Result<CellRef> decode_column_records(const ColumnFileView& view, std::span<const BlockRef> blocks, Kind kind,
                                      uint64_t row_count, const Cell* dictionary) {
  if (blocks.empty()) {
    // No records are right only for zero rows, which become an empty Plain cell of the column's
    // kind.
    if (row_count != 0) return format_error(MSG_NO_RECORDS);
    return CellRef::adopt(alloc_cell(kind, Encoding::Plain, 0));
  }
  std::vector<CellRef> cells;
  cells.reserve(blocks.size());
  uint64_t total = 0;
  for (const BlockRef& block : blocks) {
    Result<RecordRead> read = read_column_record(view, block.offset, true);
    if (!read) return std::move(read).error();
    // The record and the manifest each state a lane count. They have to agree, since row positions
    // are computed from the manifest's counts alone.
    if (read->cell->lanes != block.lanes) return format_error(MSG_RECORD_LANES_MANIFEST);
    // Directory children hold at most one block: a longer Constant or Sequence is a whole column.
    if (blocks.size() > 1 && block.lanes > BLOCK_LANES) {
      return format_error(fill_message(MSG_LANES, {std::to_string(block.lanes)}));
    }
    Result<void> attached = attach_global_dict(read->cell.get(), dictionary);
    if (!attached) return std::move(attached).error();
    total += block.lanes;  // each at most 2^48, so the sum cannot wrap before a mismatch shows
    cells.push_back(std::move(read->cell));
  }
  if (total != row_count) return format_error(MSG_RECORD_ROWS);
  // A single record is returned as it is, without a directory around it; this is also the one case
  // where a record may exceed a block.
  if (cells.size() == 1) return std::move(cells[0]);
  std::vector<Cell*> children;
  children.reserve(cells.size());
  // Ownership moves from the references to the raw pointers, and from there to the directory made
  // below.
  for (CellRef& cell : cells) children.push_back(cell.detach());
  const bool has_nulls = any_child_has_nulls(children);
  return CellRef::adopt(make_directory(kind, children, row_count, has_nulls));
}

Result<Manifest> read_manifest(std::string_view directory, const std::optional<std::vector<std::string>>& wanted) {
  Result<MappedFile> mapped = map_object_file(join_table_path(directory, MANIFEST_FILE_NAME));
  if (!mapped) return std::move(mapped).error();
  Result<Manifest> manifest = parse_manifest({mapped->address, static_cast<size_t>(mapped->length)}, wanted);
  // The manifest can be unmapped before it is returned, on failure as well, because its names and
  // lists are its own copies and do not point into the mapping.
  unmap_file(*mapped);
  return manifest;
}

// Loads all columns in manifest order. Without a wanted list the parse keeps every block list,
// which loading needs.
Result<NativeTable> read_native_table(std::string_view directory) {
  Result<Manifest> manifest = read_manifest(directory);
  if (!manifest) return std::move(manifest).error();
  NativeTable out;
  std::vector<CellRef> cells;
  for (const ManifestColumn& column : manifest->columns) {
    Result<CellRef> cell = load_manifest_column(directory, column, manifest->row_count);
    if (!cell) return std::move(cell).error();
    cells.push_back(std::move(cell).value());
    out.names.push_back(column.name);
  }
  // The views into out.names are taken only after the last push_back, since growing the vector
  // would leave earlier views dangling.
  Result<CellRef> table = table_of({out.names.begin(), out.names.end()}, std::move(cells));
  if (!table) return std::move(table).error();
  out.table = std::move(table).value();
  return out;
}

// Returns the columns in the order of `wanted`, not of the manifest. The names go into the parse
// so that block lists are kept for these columns alone.
Result<CellRef> read_native_columns(std::string_view directory, std::span<const WantedColumn> wanted) {
  std::vector<std::string> names;
  for (const WantedColumn& column : wanted) names.push_back(column.name);
  Result<Manifest> manifest = read_manifest(directory, names);
  if (!manifest) return std::move(manifest).error();
  std::vector<CellRef> cells;
  for (const WantedColumn& want : wanted) {
    auto found = std::find_if(manifest->columns.begin(), manifest->columns.end(),
                              [&](const ManifestColumn& column) { return column.name == want.name; });
    // The manifest is read anew here, so the table may differ from the one the caller planned
    // with; a missing column or another kind is an error, not a conversion.
    if (found == manifest->columns.end()) return format_error(fill_message(MSG_COLUMN_GONE, {want.name}));
    if (found->kind != want.kind) return format_error(fill_message(MSG_KIND_CHANGED, {want.name}));
    Result<CellRef> cell = load_manifest_column(directory, *found, manifest->row_count);
    if (!cell) return std::move(cell).error();
    cells.push_back(std::move(cell).value());
  }
  return table_of({names.begin(), names.end()}, std::move(cells));
}

namespace {

// Counts selected records over the whole process. It is only a tally and guards no other data, so
// relaxed ordering is enough.
std::atomic<uint64_t> gathered_records{0};

// The rows of one manifest column at the given row numbers, in request order.
Result<CellRef> gather_column_rows(std::string_view directory, const ManifestColumn& column, const WantedColumn& want,
                                   std::span<const uint64_t> rows) {
  // starts[k] is the first row of block k; starts.back() the column's row count.
  std::vector<uint64_t> starts(column.blocks.size() + 1, 0);
  // Blocks of 100, 50 and 200 lanes give starts of 0, 100, 150 and 350.
  for (size_t block = 0; block < column.blocks.size(); ++block) {
    starts[block + 1] = starts[block] + column.blocks[block].lanes;
  }
  for (const uint64_t row : rows) {
    // All rows are checked before any file is opened. The searches below rely on it: a row at or
    // past the end would yield a block index one too high.
    if (row >= starts.back()) {
      return format_error(fill_message(MSG_ROW_PAST_END, {std::to_string(row), want.name}));
    }
  }
  if (rows.empty()) return CellRef::adopt(alloc_cell(column.kind, Encoding::Plain, 0));

  std::vector<uint64_t> block_of_row(rows.size());
  for (size_t position = 0; position < rows.size(); ++position) {
    // The first start greater than the row, less one, is the block that holds it. With starts 0,
    // 100, 150, 350, row 100 finds 150 at index 2 and so lies in block 1. A block of zero lanes is
    // passed over.
    block_of_row[position] =
        static_cast<uint64_t>(std::upper_bound(starts.begin(), starts.end(), rows[position]) - starts.begin()) - 1;
  }
  // Sorted and without duplicates, so each block is decoded once however many rows fall into it.
  // For rows 160, 5, 160 the blocks are 2, 0, 2 and the selection is 0, 2.
  std::vector<uint64_t> selected = block_of_row;
  std::sort(selected.begin(), selected.end());
  selected.erase(std::unique(selected.begin(), selected.end()), selected.end());
  std::vector<BlockRef> selected_refs;
  selected_refs.reserve(selected.size());
  uint64_t selected_rows = 0;
  for (const uint64_t block : selected) {
    selected_refs.push_back(column.blocks[block]);
    selected_rows += column.blocks[block].lanes;
  }

  const std::string path = join_table_path(directory, column.file);
  Result<PathMapping> mapping = mapping_for_path(path);
  if (!mapping) return std::move(mapping).error();
  const ColumnFileView view{mapping->base, mapping->length, column.kind};
  // The steps that can fail run inside a lambda, so that each of their early returns still reaches
  // the release_mapping call behind it.
  Result<CellRef> assembled = [&]() -> Result<CellRef> {
    Result<void> header = check_column_file_header({view.bytes, static_cast<size_t>(view.length)});
    if (!header) return std::move(header).error();
    Result<CellRef> dictionary = load_dictionary_column(path, view, dict_entry_of(column));
    if (!dictionary) return std::move(dictionary).error();
    // Counted before decoding, so records of a failed decode are included; the dictionary is not.
    gathered_records.fetch_add(selected_refs.size(), std::memory_order_relaxed);
    return decode_column_records(view, selected_refs, column.kind, selected_rows, dictionary->get());
  }();
  release_mapping(mapping->base);
  if (!assembled) return std::move(assembled).error();

  // A row's position in the assembled column: its offset in its block plus the lanes of the
  // selected blocks before that block.
  std::vector<uint64_t> selected_offsets(selected.size(), 0);
  // A running sum over the selected blocks only: blocks 0 and 2 of 100 and 200 lanes start at 0
  // and 100 in the assembled column.
  for (size_t rank = 1; rank < selected.size(); ++rank) {
    selected_offsets[rank] = selected_offsets[rank - 1] + selected_refs[rank - 1].lanes;
  }
  std::vector<uint64_t> positions(rows.size());
  for (size_t position = 0; position < rows.size(); ++position) {
    const uint64_t block = block_of_row[position];
    const size_t rank = static_cast<size_t>(std::lower_bound(selected.begin(), selected.end(), block) - selected.begin());
    // Row 160 is 10 into block 2, which starts at 100 in the assembled column, so its position is
    // 160 - 150 + 100 = 110.
    positions[position] = rows[position] - starts[block] + selected_offsets[rank];
  }
  // The positions are in request order with repeats kept, which restores the order that sorting
  // the blocks set aside.
  KernelResult<CellRef> taken = take_rows(assembled->get(), positions);
  if (!taken) return EngineError(taken.error());
  return std::move(taken).value();
}

}  // namespace

uint64_t gathered_record_count() noexcept { return gathered_records.load(std::memory_order_relaxed); }

// Reads the manifest once and then gathers each column on its own, so every column gets the same
// row numbers. The cells come back in the order of `columns`; the first failure drops those
// already gathered.
Result<std::vector<CellRef>> gather_native_rows(std::string_view directory, std::span<const WantedColumn> columns,
                                                std::span<const uint64_t> rows) {
  std::vector<std::string> names;
  for (const WantedColumn& column : columns) names.push_back(column.name);
  Result<Manifest> manifest = read_manifest(directory, names);
  if (!manifest) return std::move(manifest).error();
  std::vector<CellRef> out;
  out.reserve(columns.size());
  for (const WantedColumn& want : columns) {
    const ManifestColumn* found = find_manifest_column(*manifest, want.name);
    if (found == nullptr) return format_error(fill_message(MSG_COLUMN_GONE, {want.name}));
    if (found->kind != want.kind) return format_error(fill_message(MSG_KIND_CHANGED, {want.name}));
    Result<CellRef> gathered = gather_column_rows(directory, *found, want, rows);
    if (!gathered) return std::move(gathered).error();
    out.push_back(std::move(gathered).value());
  }
  return out;
}

// Returns a pointer into `manifest`, valid while its column list is unchanged, or null when the
// name is not there.
const ManifestColumn* find_manifest_column(const Manifest& manifest, std::string_view name) {
  for (const ManifestColumn& column : manifest.columns) {
    if (column.name == name) return &column;
  }
  return nullptr;
}

// Searches from the back, so a later entry overrides an earlier one with the same tag. The pointer
// refers into `column`.
const ColumnEntry* last_entry_with_tag(const ManifestColumn& column, EntryTag tag) {
  for (auto entry = column.entries.rbegin(); entry != column.entries.rend(); ++entry) {
    if (entry->tag == static_cast<uint16_t>(tag)) return &*entry;
  }
  return nullptr;
}

// Strips trailing slashes first: "t//" and "c" give "t/c", and a directory of "/" gives "/c".
std::string column_file_path(std::string_view directory, std::string_view file) {
  while (!directory.empty() && directory.back() == '/') directory.remove_suffix(1);
  return join_table_path(directory, file);
}

// Joins the ranges in the order given, not by offset: (100, 8) and (40, 4) give 12 bytes, those
// from offset 100 first. Either all ranges are read in full or the answer is nullopt.
std::optional<std::vector<uint8_t>> read_entry_ranges(int fd, uint64_t file_size,
                                                      std::span<const std::pair<uint64_t, uint64_t>> ranges,
                                                      uint64_t max_bytes) {
  uint64_t total = 0;
  for (const auto& [offset, length] : ranges) {
    uint64_t end = 0;
    // The ranges come from the manifest, so both sums are checked for overflow. This pass covers
    // all ranges before the buffer is allocated, which keeps the allocation within `max_bytes`.
    if (__builtin_add_overflow(offset, length, &end) || end > file_size) return std::nullopt;
    if (__builtin_add_overflow(total, length, &total) || total > max_bytes) return std::nullopt;
  }
  std::vector<uint8_t> out(static_cast<size_t>(total));
  uint8_t* at = out.data();
  for (const auto& [offset, length] : ranges) {
    if (length == 0) continue;
    uint64_t done = 0;
    while (done < length) {
      // pread may return fewer bytes than asked, so the loop goes on from `done`. It leaves the
      // descriptor's own offset alone.
      const ssize_t got = ::pread(fd, at + done, static_cast<size_t>(length - done), static_cast<off_t>(offset + done));
      if (got < 0 && errno == EINTR) continue;
      // Zero means end of file, which can happen when the file has shrunk since its size was
      // taken.
      if (got <= 0) return std::nullopt;
      done += static_cast<uint64_t>(got);
    }
    at += length;
  }
  return out;
}

// Every failure, from a missing column to a failed read, answers nullopt, so a caller plans
// without the statistic. The manifest has to be parsed with `name` among its wanted columns;
// otherwise the entry has no ranges and the answer is an empty vector.
std::optional<std::vector<uint8_t>> read_column_statistic(std::string_view directory, const Manifest& manifest,
                                                          std::string_view name, EntryTag tag, uint64_t max_bytes,
                                                          bool first_range_only) {
  const ManifestColumn* column = find_manifest_column(manifest, name);
  if (column == nullptr) return std::nullopt;
  const ColumnEntry* entry = last_entry_with_tag(*column, tag);
  if (entry == nullptr) return std::nullopt;
  // Statistics are read while plans are made: an http:// table's column file is never fetched here.
  const std::optional<std::string> local = object_cache_name(column_file_path(directory, column->file));
  if (!local) return std::nullopt;
  const int fd = ::open(local->c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::optional<std::vector<uint8_t>> bytes;
  struct stat status;
  if (::fstat(fd, &status) == 0) {
    std::span<const std::pair<uint64_t, uint64_t>> ranges = entry->pairs;
    // The minimum keeps this valid for an entry without ranges, where first(1) would reach past
    // the end.
    if (first_range_only) ranges = ranges.first(std::min<size_t>(ranges.size(), 1));
    bytes = read_entry_ranges(fd, static_cast<uint64_t>(status.st_size), ranges, max_bytes);
  }
  ::close(fd);
  return bytes;
}

// Parses the manifest with these names as the wanted ones, so that the ranges the other overload
// reads are kept. Only a manifest that cannot be read is an error here.
Result<std::vector<uint8_t>> read_distinct_flags(std::string_view directory, const std::vector<std::string>& names) {
  Result<Manifest> manifest = read_manifest(directory, names);
  if (!manifest) return std::move(manifest).error();
  return read_distinct_flags(directory, *manifest, names);
}

// Gives one answer per name, in the order of `names`, so the caller can match the two lists by
// index.
std::vector<uint8_t> read_distinct_flags(std::string_view directory, const Manifest& manifest,
                                         const std::vector<std::string>& names) {
  std::vector<uint8_t> out;
  for (const std::string& name : names) {
    const std::optional<std::vector<uint8_t>> flag =
        read_column_statistic(directory, manifest, name, EntryTag::DistinctFlag, DISTINCT_FLAG_BYTES, true);
    // A missing or empty statistic and one with another form byte all count as unknown; the
    // emptiness test has to come before the first byte is read.
    if (!flag || flag->empty() || (*flag)[0] != DISTINCT_FLAG_FORM) {
      out.push_back(DISTINCT_UNKNOWN);
    } else {
      // The second byte carries the answer, and only the value 1 means yes.
      out.push_back(flag->size() >= 2 && (*flag)[1] == 1 ? DISTINCT_YES : DISTINCT_NO);
    }
  }
  return out;
}

// The same load as read_native_table, with the separate list of names dropped.
Result<CellRef> read_native(std::string_view directory) {
  Result<NativeTable> table = read_native_table(directory);
  if (!table) return std::move(table).error();
  return std::move(table->table);
}

}  // namespace tarvik
