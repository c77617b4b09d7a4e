// CSV records: the byte layer under every CSV read. It maps a file, cuts the bytes into lines (one
// line is one record), splits a record into raw fields by a one-byte delimiter with the quote
// rules, and turns a raw field into text. Inference, the typed parse, the whole-file read and the
// pipeline source all stand on it, so they all agree on where records and fields are.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace tarvik {

inline constexpr std::string_view CSV_EMPTY_FILE = "empty file";
inline constexpr std::string_view CSV_UNTERMINATED_QUOTE = "unterminated quoted field";
inline constexpr std::string_view CSV_AFTER_CLOSING_QUOTE = "unexpected characters after closing quote";
inline constexpr std::string_view CSV_NOT_UTF8 = "field is not valid utf-8";
inline constexpr std::string_view CSV_FIELD_TOO_LONG = "field too long";
inline constexpr std::string_view CSV_FIELD_COUNT = "expected {} fields, found {}";
inline constexpr std::string_view CSV_NOT_REGULAR_FILE = "not a regular file";

// The longest field a record may hold: string blocks keep 32-bit offsets.
inline constexpr uint64_t CSV_MAX_FIELD_BYTES = 0x7fff'ffff;

// A whole file mapped read-only and private, unmapped when the value is dropped. Lines and fields
// are views into it; nothing read from a CSV file keeps pointing into it after the read (a file
// truncated by another process while mapped ends the process with SIGBUS, as for any mapping).
class CsvMapping {
 public:
  CsvMapping() = default;
  CsvMapping(const uint8_t* address, uint64_t length) : address_(address), length_(length) {}
  CsvMapping(CsvMapping&& other) noexcept : address_(other.address_), length_(other.length_) {
    other.address_ = nullptr;
    other.length_ = 0;
  }
  CsvMapping& operator=(CsvMapping&& other) noexcept;
  CsvMapping(const CsvMapping&) = delete;
  CsvMapping& operator=(const CsvMapping&) = delete;
  ~CsvMapping();

  std::string_view bytes() const noexcept { return {reinterpret_cast<const char*>(address_), length_}; }
  const uint8_t* address() const noexcept { return address_; }
  uint64_t length() const noexcept { return length_; }

 private:
  const uint8_t* address_ = nullptr;
  uint64_t length_ = 0;
};

// Maps the file at `path`. The file is opened without blocking and must be a regular file (a FIFO,
// a device or a directory is the io error "not a regular file"); a zero-byte file is the csv error
// "empty file" at line 0; a path holding a NUL byte is an io error before any system call.
Result<CsvMapping> map_csv_file(std::string_view path);

// Successive lines of `data` from `start`: a line feed ends a line and one carriage return right
// before it (or before the end of the data) is dropped. A final empty line is not a line unless
// `keep_final_empty` is set, which a chunk that does not end the file asks for.
class CsvLines {
 public:
  CsvLines(std::string_view data, uint64_t start, bool keep_final_empty = false)
      : data_(data), position_(start), keep_final_empty_(keep_final_empty) {}

  std::optional<std::string_view> next();
  // Steps over up to `most` whole lines at once, counting their line feeds word by word instead of
  // finding them one at a time, and answers how many it stepped over (0 when the next line is long
  // or near the end of the data, whose final-line rules next() applies).
  uint64_t skip(uint64_t most);
  // Where the next line starts.
  uint64_t position() const noexcept { return position_; }

 private:
  std::string_view data_;
  uint64_t position_;
  bool keep_final_empty_;
};

// The line feeds among `length` bytes.
uint64_t count_line_feeds(const char* bytes, uint64_t length) noexcept;
// Where the `n`-th line feed (counting from 1) of [from, end) is; the range holds at least `n`.
const char* nth_line_feed(const char* from, const char* end, uint64_t n) noexcept;

// Bit i of each mask is set where byte i of a piece of at most 64 bytes is the separator, a line
// feed, a double quote, a carriage return or a byte of 0x80 and above (outside ASCII); no bit at or
// past the piece's size.
struct CsvByteMasks {
  uint64_t separators;
  uint64_t line_feeds;
  uint64_t quotes;
  uint64_t carriage_returns;
  uint64_t high;
};
CsvByteMasks csv_byte_masks(const char* bytes, size_t size, char separator) noexcept;

// One raw field of a record. A quoted field's content excludes the enclosing quotes and still holds
// each doubled double quote as two bytes.
struct CsvField {
  bool quoted = false;
  bool doubled_quotes = false;
  std::string_view content;

  bool empty() const noexcept { return content.empty(); }
};

// What a reader reuses from record to record: the field list and the buffer of collapsed quotes.
struct CsvScratch {
  std::vector<CsvField> fields;
  std::string text;
};

// Splits one record into `fields` (emptied first, so its storage serves every record of a read);
// at least one field on success, else the csv error at `line`.
Result<void> split_csv_record(std::string_view record, uint8_t delimiter, uint64_t line, std::vector<CsvField>& fields);

// The field's text: its content, or for doubled double quotes a copy collapsed into `owned`. Text
// that is not UTF-8 is the csv error "field is not valid utf-8" at `line`.
Result<std::string_view> csv_field_text(const CsvField& field, uint64_t line, std::string& owned);

// "expected {} fields, found {}" at `line`.
EngineError csv_field_count_error(uint64_t expected, uint64_t found, uint64_t line);

// The value a message quotes: its escaped, quoted form, cut after 256 bytes (at a character
// boundary) and then followed by "…" and the value's length in bytes.
std::string quote_csv_value(std::string_view text);

}  // namespace tarvik
