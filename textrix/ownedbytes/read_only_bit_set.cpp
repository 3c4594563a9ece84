/*
 * Reads serialized bit sets directly from shared bytes. open() strips the leading max_value and
 * keeps the rest as the word area, on which lookups, counting and intersection work. AliveBitSet
 * wraps such a set and stores its population count at construction.
 */
#include "textrix/ownedbytes/read_only_bit_set.hpp"

#include <bit>
#include <cstring>

#include "textrix/common/panic.hpp"

namespace textrix {

std::expected<ReadOnlyBitSet, IoError> ReadOnlyBitSet::open(OwnedBytes bytes) {
  auto max_value = bytes.read_u32();
  // Replaces the UnexpectedEof that read_u32() reports with InvalidData.
  if (!max_value) return std::unexpected(IoError::custom(IoErrorKind::InvalidData, "mid > len"));
  // read_u32() has already advanced past the header, so this length covers the words alone.
  if (bytes.len() % 8 != 0) {
    return std::unexpected(
        IoError::custom(IoErrorKind::InvalidData, "bit set word area length is not a multiple of 8"));
  }
  return ReadOnlyBitSet(*max_value, std::move(bytes));
}

// Dereferences the result of open() unchecked, so it depends on serialize() producing a header
// followed by whole words.
ReadOnlyBitSet ReadOnlyBitSet::from_bit_set(const BitSet& set) { return *open(OwnedBytes(set.serialize())); }

bool ReadOnlyBitSet::contains(std::uint32_t v) const {
  // For v = 13 this is byte 1, and the test below reads bit 5.
  const std::size_t byte = v / 8;
  // A word area shorter than max_value needs is corrupt; answering false keeps the read in bounds.
  if (byte >= words_.len()) return false;
  return (words_[byte] >> (v % 8)) & 1;
}

std::uint64_t ReadOnlyBitSet::count_ones() const {
  std::uint64_t n = 0;
  const std::uint8_t* p = words_.data();
  for (std::size_t i = 0; i + 8 <= words_.len(); i += 8) {
    std::uint64_t w;
    // memcpy avoids an unaligned load, as the words start 4 bytes into the serialized data.
    std::memcpy(&w, p + i, 8);  // the popcount does not depend on byte order
    n += static_cast<std::uint64_t>(std::popcount(w));
  }
  return n;
}

ReadOnlyBitSet ReadOnlyBitSet::intersect(const ReadOnlyBitSet& a, const ReadOnlyBitSet& b) {
  if (a.max_value_ != b.max_value_ || a.words_.len() != b.words_.len()) {
    panic("ReadOnlyBitSet::intersect: sets of different sizes");
  }
  std::vector<std::uint8_t> out(a.words_.len());
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = a.words_[i] & b.words_[i];
  return ReadOnlyBitSet(a.max_value_, OwnedBytes(std::move(out)));
}

std::expected<AliveBitSet, IoError> AliveBitSet::open(OwnedBytes bytes) {
  auto bits = ReadOnlyBitSet::open(std::move(bytes));
  if (!bits) return std::unexpected(bits.error());
  return AliveBitSet(*std::move(bits));
}

AliveBitSet AliveBitSet::from_bit_set(const BitSet& set) {
  return AliveBitSet(ReadOnlyBitSet::from_bit_set(set));
}

}  // namespace textrix
