/*
 * Keeps a set of integers as 64-bit words together with a running count of its members, so the
 * length is read without a scan. Changes to a single bit move the count by one, while the
 * word-wise AND recounts from scratch. That AND takes the raw bytes that `serialize` writes after
 * its four-byte header.
 */
#include "textrix/common/bit_set.hpp"

#include <bit>
#include <cstring>

#include "textrix/common/panic.hpp"

namespace textrix {
namespace {

// Rounds up: 0 gives no words, 64 gives 1 and 65 gives 2. The cast comes before the addition so
// that, with a 64-bit std::size_t, a max_value near the 32-bit limit does not wrap.
std::size_t num_words_for(std::uint32_t max_value) { return (static_cast<std::size_t>(max_value) + 63) / 64; }

}  // namespace

BitSet BitSet::empty_up_to(std::uint32_t max_value) {
  BitSet s;
  s.max_value_ = max_value;
  s.words_.assign(num_words_for(max_value), 0);
  return s;
}

BitSet BitSet::full_up_to(std::uint32_t max_value) {
  BitSet s;
  s.max_value_ = max_value;
  s.len_ = max_value;
  s.words_.assign(num_words_for(max_value), ~std::uint64_t{0});
  // Bits at or above max_value must stay clear, or popcounts and iteration would see ghosts.
  if (const std::uint32_t tail = max_value % 64; tail != 0) s.words_.back() = (std::uint64_t{1} << tail) - 1;
  return s;
}

void BitSet::insert(std::uint32_t v) {
  if (v >= max_value_) panic("BitSet::insert: value out of range");
  std::uint64_t& w = words_[v / 64];
  const std::uint64_t bit = std::uint64_t{1} << (v % 64);
  // The count moves only when the bit was clear, so inserting a duplicate leaves it right.
  if (!(w & bit)) ++len_;
  w |= bit;
}

void BitSet::remove(std::uint32_t v) {
  if (v >= max_value_) panic("BitSet::remove: value out of range");
  std::uint64_t& w = words_[v / 64];
  const std::uint64_t bit = std::uint64_t{1} << (v % 64);
  if (w & bit) --len_;
  w &= ~bit;
}

bool BitSet::contains(std::uint32_t v) const {
  if (v >= max_value_) panic("BitSet::contains: value out of range");
  return (words_[v / 64] >> (v % 64)) & 1;
}

void BitSet::and_assign_words(std::span<const std::uint8_t> word_area) {
  const std::size_t other_words = word_area.size() / 8;
  const std::size_t n = other_words < words_.size() ? other_words : words_.size();
  for (std::size_t i = 0; i < n; ++i) {
    std::uint64_t w;
    // memcpy reads the word at any alignment; the area need not start on an 8-byte boundary.
    std::memcpy(&w, word_area.data() + i * 8, 8);
    if constexpr (std::endian::native == std::endian::big) w = std::byteswap(w);
    words_[i] &= w;
  }
  // Recount over every word, not only the ANDed ones: words past the other set's end keep their
  // bits, and `len` must keep matching the set bits.
  std::uint64_t count = 0;
  for (std::uint64_t w : words_) count += static_cast<std::uint64_t>(std::popcount(w));
  len_ = count;
}

std::optional<std::uint32_t> BitSet::first_nonzero_word(std::uint32_t bucket) const {
  if (bucket > words_.size()) panic("BitSet::first_nonzero_word: bucket beyond the word count");
  for (std::size_t i = bucket; i < words_.size(); ++i) {
    if (words_[i] != 0) return static_cast<std::uint32_t>(i);
  }
  return std::nullopt;
}

std::vector<std::uint8_t> BitSet::serialize() const {
  std::vector<std::uint8_t> out(4 + words_.size() * 8);
  // Shifting out the low byte first gives little-endian order on any host: a max_value of 300 is
  // written as 2C 01 00 00.
  for (int k = 0; k < 4; ++k) out[k] = static_cast<std::uint8_t>(max_value_ >> (8 * k));
  for (std::size_t i = 0; i < words_.size(); ++i) {
    for (int k = 0; k < 8; ++k) out[4 + i * 8 + k] = static_cast<std::uint8_t>(words_[i] >> (8 * k));
  }
  return out;
}

}  // namespace textrix
