// Text ops on in-flight vectors: str_contains (a plain substring test), str_extract (a pattern of
// the engine's dialect, its whole match or its one group) and str_len (characters) on views,
// 8-byte words, text dictionaries and constants. A dictionary is worked on once per entry; a
// shared dictionary's per-entry answers are kept process-wide in the dictionary-operation cache
// under "contains:{text}", "extract:{pattern}" and "len".
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "pipeline/vector.h"
#include "regex.h"

namespace tarvik {

// Each op's result over n lanes, or none to send the op to the whole-column fallback (an operand
// that is not text, or whose dictionary is not held as views). A row coded to a null dictionary
// entry is null.
std::optional<Vector> eval_str_contains_on_vector(std::string_view needle, const Vector& x, uint64_t n);
std::optional<Vector> eval_str_len_on_vector(const Vector& x, uint64_t n);
// `arena_limit` bounds the matched bytes one shared dictionary may keep in the cache; past it the
// matches are taken per batch from the dictionary's own bytes.
std::optional<Vector> eval_str_extract_on_vector(const CompiledPattern& pattern, const Vector& x, uint64_t n,
                                                 uint64_t arena_limit = DICT_TEXTS_ARENA_LIMIT);

// The cache keys of the three ops over a shared dictionary.
std::string str_contains_key(std::string_view needle);
std::string str_extract_key(const CompiledPattern& pattern);
inline constexpr std::string_view STR_LEN_KEY = "len";

// The characters of a text: its byte length when it is all ASCII, else its bytes outside 0x80 to
// 0xBF.
uint64_t text_char_count(std::string_view text) noexcept;

// The match of each row of [first, end) within the row's own bytes; none for a null row or no match.
BlockVector<std::optional<std::string_view>> extract_regex_str_views(const StrViews& views,
                                                                     const CompiledPattern& pattern,
                                                                     CaptureSlot& slot, uint64_t first,
                                                                     uint64_t end);
// table[code] for each code; a code past the table stops.
BlockVector<int64_t> gather_ints_by_codes(std::span<const uint32_t> codes, std::span<const int64_t> table);

}  // namespace tarvik
