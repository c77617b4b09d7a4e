// The one unseeded 64-bit hasher of every hash table that stores engine keys (group-by and join
// keys, as-of and window partition keys, dictionary merging, string interning, distinct sets).
// A table that grows recomputes each entry's hash from its stored key with the same rule of its
// key shape, so the shapes' absorb sequences below are part of every table's correctness.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tarvik {

static_assert(std::endian::native == std::endian::little, "key words are read little-endian");

inline constexpr uint64_t KEY_HASH_MUL = 0x9e3779b97f4a7c15;
inline constexpr uint64_t KEY_HASH_FINISH_MUL = 0xff51afd7ed558ccd;
// The state after absorbing the empty string into a fresh hasher: only the closing word.
inline constexpr uint64_t KEY_HASH_EMPTY_STR = 0xe2e598cc75cca11f;
// The word that closes every string, so that "" and no string at all differ.
inline constexpr uint64_t KEY_HASH_STR_END = 0xff;

// One absorb step: h = rotl((h xor w) * KEY_HASH_MUL, 23), the product wrapping.
constexpr uint64_t key_hash_step(uint64_t state, uint64_t word) {
  return std::rotl((state ^ word) * KEY_HASH_MUL, 23);
}

// The finishing step. Its last xor-shift leaves the top 31 bits as they were after the multiply,
// so tables may pick partitions and control bytes from either value.
constexpr uint64_t key_hash_finish(uint64_t state) {
  const uint64_t mixed = (state ^ (state >> 33)) * KEY_HASH_FINISH_MUL;
  return mixed ^ (mixed >> 33);
}

class KeyHasher {
 public:
  constexpr KeyHasher() = default;
  // Continues from a state reached earlier.
  constexpr explicit KeyHasher(uint64_t state) : state_(state) {}

  constexpr void absorb_word(uint64_t word) { state_ = key_hash_step(state_, word); }
  // The bytes in little-endian words of 8, the last one zero-padded at its high end; no length.
  void absorb_bytes(std::string_view bytes);
  // A string's bytes, then KEY_HASH_STR_END.
  void absorb_str(std::string_view bytes) {
    absorb_bytes(bytes);
    absorb_word(KEY_HASH_STR_END);
  }
  constexpr uint64_t state() const { return state_; }
  constexpr uint64_t finish_hash() const { return key_hash_finish(state_); }

 private:
  uint64_t state_ = 0;
};

// The key of one column of one row: a payload word, then a tag word. Equal exactly when both
// words are equal.
struct KeyValue {
  uint64_t payload;
  uint64_t tag;

  bool operator==(const KeyValue&) const = default;
};
static_assert(sizeof(KeyValue) == 16);

// The key of one row over all key columns. The common one- and two-column keys are held inline;
// any other count (none, or three and more) is a list. Two row keys are equal when they are the
// same variant holding equal values in the same order.
class RowKey {
 public:
  enum class Tag : uint64_t { One = 0, Two = 1, Many = 2 };

  static RowKey one(KeyValue value) { return RowKey(std::in_place_index<0>, value); }
  static RowKey two(KeyValue first, KeyValue second) {
    return RowKey(std::in_place_index<1>, std::array<KeyValue, 2>{first, second});
  }
  static RowKey many(std::vector<KeyValue> values) { return RowKey(std::in_place_index<2>, std::move(values)); }

  Tag tag() const { return static_cast<Tag>(storage_.index()); }
  std::span<const KeyValue> values() const;

  bool operator==(const RowKey&) const = default;

 private:
  using Storage = std::variant<KeyValue, std::array<KeyValue, 2>, std::vector<KeyValue>>;
  // Builds the alternative in place: no variant is moved, which is cheaper and spares GCC a false
  // "maybe uninitialised" report on the inactive alternatives of a moved variant.
  template <size_t Index, class Value>
  RowKey(std::in_place_index_t<Index> index, Value&& value) : storage_(index, std::forward<Value>(value)) {}

  Storage storage_;
};

// The finished hash of each stored key shape.
// A byte string, owned or borrowed: its bytes and the closing word.
uint64_t hash_key(std::string_view bytes);
// One 64-bit word per key column: the count, then the words.
uint64_t hash_key(std::span<const uint64_t> words);
// One KeyValue per key column: the count, then each payload and tag word.
uint64_t hash_key(std::span<const KeyValue> values);
// The tag, then the payload and tag words; Many puts its count before them.
uint64_t hash_key(const RowKey& key);

// The hasher object of the engine's hash containers; transparent, so a string table can be
// probed with a string_view.
struct KeyHash {
  using is_transparent = void;

  size_t operator()(std::string_view bytes) const { return hash_key(bytes); }
  size_t operator()(std::span<const uint64_t> words) const { return hash_key(words); }
  size_t operator()(std::span<const KeyValue> values) const { return hash_key(values); }
  size_t operator()(const RowKey& key) const { return hash_key(key); }
};

}  // namespace tarvik
