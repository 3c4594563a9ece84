// `BitSet`: a mutable set of document ids below `max_value`, stored as 64-bit words.
// Value v lives in bit (v mod 64) of word v / 64. Bits at or above `max_value` are always clear,
// and `len()` always equals the number of set bits. Owned by one thread at a time.
// The serialized, read-in-place form is `ReadOnlyBitSet` (textrix/ownedbytes/read_only_bit_set.hpp):
// 4 bytes of max_value (u32 LE) then the words, each 8 bytes little-endian.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace textrix {

class BitSet {
 public:
  // All clear; no words when max_value is 0.
  static BitSet empty_up_to(std::uint32_t max_value);
  // Every value below max_value present.
  static BitSet full_up_to(std::uint32_t max_value);

  std::uint64_t len() const { return len_; }
  std::uint32_t max_value() const { return max_value_; }
  std::size_t num_words() const { return words_.size(); }
  std::span<const std::uint64_t> words() const { return words_; }

  // Precondition for the three below: v < max_value (checked; a violation stops the program).
  void insert(std::uint32_t v);
  void remove(std::uint32_t v);
  bool contains(std::uint32_t v) const;

  // Word-wise AND with the word area of a serialized set (little-endian 64-bit words, a multiple of
  // 8 bytes); words beyond the shorter of the two are left as they are. `len` is recounted over the
  // words that took part.
  void and_assign_words(std::span<const std::uint8_t> word_area);

  // The index of the first non-zero word at or after `bucket`, or nothing. `bucket` may equal
  // num_words() (then nothing) but must not exceed it.
  std::optional<std::uint32_t> first_nonzero_word(std::uint32_t bucket) const;

  // The serialized form: max_value as u32 LE, then every word as u64 LE.
  std::vector<std::uint8_t> serialize() const;

 private:
  std::vector<std::uint64_t> words_;
  std::uint64_t len_ = 0;
  std::uint32_t max_value_ = 0;
};

}  // namespace textrix
