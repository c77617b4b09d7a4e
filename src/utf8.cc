/*
 * Decodes, checks, counts and writes UTF-8 held in byte strings. The rules for a well-formed
 * character live in decode_utf8_char alone; validation, end trimming and lossy repair step through
 * text with it and read its answer of 0 as malformed. The ASCII test, the start of validation and
 * the character count work on several bytes at once instead.
 */
#include "utf8.h"

#include <cstring>

namespace tarvik {

// Needs pos < text.size(). Answers the character's byte length, or 0 with code_point left
// unwritten. E2 82 AC: the lead gives 2, then (2 << 6) | 0x02 = 0x82, then (0x82 << 6) | 0x2C =
// 0x20AC, length 3.
size_t decode_utf8_char(std::string_view text, size_t pos, char32_t& code_point) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(pos);
  if (lead < 0x80) {
    code_point = lead;
    return 1;
  }
  size_t length;
  char32_t value;
  char32_t minimum;  // the smallest value that needs this many bytes
  if ((lead & 0xE0) == 0xC0) {
    length = 2, value = lead & 0x1F, minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, value = lead & 0x0F, minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, value = lead & 0x07, minimum = 0x10000;
  } else {
    return 0;
  }
  // Must come before the loop, which reads up to length - 1 bytes past the lead.
  if (text.size() - pos < length) return 0;
  for (size_t i = 1; i < length; ++i) {
    if ((byte(pos + i) & 0xC0) != 0x80) return 0;
    value = (value << 6) | (byte(pos + i) & 0x3F);
  }
  // Refuses overlong forms (C0 80 yields 0, below 0x80), surrogates, and values past the last code
  // point (F4 90 80 80 yields 0x110000).
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
  code_point = value;
  return length;
}

namespace {

constexpr uint64_t HIGH_BITS = 0x8080808080808080ULL;

// Copied, since `at` may be unaligned; byte order does not matter to a mask that is the same in
// every byte.
uint64_t load_word(const char* at) noexcept {
  uint64_t word;
  std::memcpy(&word, at, sizeof word);
  return word;
}

}  // namespace

bool is_ascii(std::string_view text) noexcept {
  uint64_t high = 0;
  size_t pos = 0;
  for (; pos + 8 <= text.size(); pos += 8) high |= load_word(text.data() + pos);
  // Tail bytes land in the low byte, whose top bit HIGH_BITS also tests.
  for (; pos < text.size(); ++pos) high |= static_cast<uint8_t>(text[pos]);
  return (high & HIGH_BITS) == 0;
}

bool is_valid_utf8(std::string_view text) {
  size_t pos = 0;
  while (pos + 8 <= text.size() && (load_word(text.data() + pos) & HIGH_BITS) == 0) pos += 8;
  // The skipped words were pure ASCII, so pos stands on a character boundary here.
  while (pos < text.size()) {
    char32_t code_point;
    const size_t length = decode_utf8_char(text, pos, code_point);
    if (length == 0) return false;
    pos += length;
  }
  return true;
}

void append_utf8(std::string& sink, char32_t code_point) {
  if (code_point < 0x80) {
    sink.push_back(static_cast<char>(code_point));
  } else if (code_point < 0x800) {
    sink.push_back(static_cast<char>(0xC0 | (code_point >> 6)));
    sink.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else if (code_point < 0x10000) {
    sink.push_back(static_cast<char>(0xE0 | (code_point >> 12)));
    sink.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    sink.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else {
    sink.push_back(static_cast<char>(0xF0 | (code_point >> 18)));
    sink.push_back(static_cast<char>(0x80 | ((code_point >> 12) & 0x3F)));
    sink.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    sink.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  }
}

bool is_white_space(char32_t code_point) {
  return (code_point >= 0x09 && code_point <= 0x0D) || code_point == 0x20 || code_point == 0x85 ||
         code_point == 0xA0 || code_point == 0x1680 || (code_point >= 0x2000 && code_point <= 0x200A) ||
         code_point == 0x2028 || code_point == 0x2029 || code_point == 0x202F || code_point == 0x205F ||
         code_point == 0x3000;
}

std::string_view trim_white_space_end(std::string_view text) {
  while (!text.empty()) {
    // The last character starts at the last byte that is not a continuation byte.
    size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    char32_t code_point = 0;
    // A malformed end answers 0 or a length short of the remaining bytes, so it stops the trimming
    // and is kept.
    if (decode_utf8_char(text, start, code_point) != text.size() - start || !is_white_space(code_point)) break;
    text.remove_suffix(text.size() - start);
  }
  return text;
}

// Every byte that is not a continuation counts as one character, without validation: 5 bytes of
// which 3 are continuations give 2.
uint64_t utf8_char_count(std::string_view text) noexcept {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const size_t length = text.size();
  size_t pos = 0;
  uint64_t continuations = 0;
  if (length >= 32) {
    for (; pos + 8 <= length; pos += 8) {
      uint64_t word;
      std::memcpy(&word, bytes + pos, sizeof word);
      continuations += static_cast<uint64_t>(std::popcount(utf8_continuation_bits(word)));
    }
  }
  for (; pos + 4 <= length; pos += 4) {
    uint32_t word;
    std::memcpy(&word, bytes + pos, sizeof word);
    continuations += static_cast<uint64_t>(std::popcount(utf8_continuation_bits(word)));
  }
  for (; pos < length; ++pos) continuations += (bytes[pos] & 0xC0) == 0x80;
  return length - continuations;
}

std::string lossy_utf8(std::string_view text) {
  std::string out;
  for (size_t at = 0; at < text.size();) {
    char32_t code_point;
    const size_t length = decode_utf8_char(text, at, code_point);
    if (length == 0) {
      append_utf8(out, U'\uFFFD');
      // Only one byte is passed over, so a valid character right after it survives; a cut-off E2
      // 82 becomes two replacement characters.
      ++at;
    } else {
      out.append(text.substr(at, length));
      at += length;
    }
  }
  return out;
}

}  // namespace tarvik
