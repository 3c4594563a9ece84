// Serialized bit sets read in place: `ReadOnlyBitSet` and `AliveBitSet` (the documents of a
// segment that are not deleted). Layout: max_value as u32 LE, then 64-bit LE words; value v is bit
// (v mod 8) of byte v / 8 of the word area. Immutable; shareable across threads.
#pragma once

#include <cstdint>
#include <expected>

#include "textrix/common/bit_set.hpp"
#include "textrix/common/io_error.hpp"
#include "textrix/ownedbytes/owned_bytes.hpp"

namespace textrix {

class ReadOnlyBitSet {
 public:
  // Errors (InvalidData): fewer than 4 bytes ("mid > len"); a word area whose length is not a
  // multiple of 8.
  static std::expected<ReadOnlyBitSet, IoError> open(OwnedBytes bytes);

  // Serializes a mutable set.
  static ReadOnlyBitSet from_bit_set(const BitSet& set);

  // Precondition: v < max_value(). Values beyond the word area answer false.
  bool contains(std::uint32_t v) const;
  std::uint32_t max_value() const { return max_value_; }
  std::size_t num_bytes() const { return words_.len(); }
  const OwnedBytes& word_area() const { return words_; }
  // Number of set bits (a population count over the words).
  std::uint64_t count_ones() const;

  // The word-wise AND over a fresh buffer. Sets with different max_value or word-area length are
  // a programming error and stop the program.
  static ReadOnlyBitSet intersect(const ReadOnlyBitSet& a, const ReadOnlyBitSet& b);

 private:
  ReadOnlyBitSet(std::uint32_t max_value, OwnedBytes words)
      : max_value_(max_value), words_(std::move(words)) {}
  std::uint32_t max_value_ = 0;
  OwnedBytes words_;
};

// `set` AND= `other`, word by word over the words both have; `set.len()` stays exact.
inline void and_assign(BitSet& set, const ReadOnlyBitSet& other) {
  set.and_assign_words(other.word_area().as_slice());
}

class AliveBitSet {
 public:
  // Opens the set and counts the alive documents once. Errors as ReadOnlyBitSet::open.
  static std::expected<AliveBitSet, IoError> open(OwnedBytes bytes);
  static AliveBitSet from_bit_set(const BitSet& set);

  bool is_alive(std::uint32_t doc) const { return bits_.contains(doc); }
  bool is_deleted(std::uint32_t doc) const { return !is_alive(doc); }
  std::uint64_t alive_count() const { return alive_count_; }
  const ReadOnlyBitSet& bit_set() const { return bits_; }

 private:
  explicit AliveBitSet(ReadOnlyBitSet bits) : bits_(std::move(bits)), alive_count_(bits_.count_ones()) {}
  ReadOnlyBitSet bits_;
  std::uint64_t alive_count_;
};

}  // namespace textrix
