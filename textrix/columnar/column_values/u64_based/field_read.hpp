// The bit-packed field read shared by every reader of this module, kept inline because it is the
// hot path of every per-row read.
//
// Field i of width w starts at stream bit i*w, stream bit k being bit k mod 8 of byte k div 8.
// The common case is one unaligned little-endian 8-byte load; only the fields that start in the
// last seven bytes take the tail copy. A field that starts at or beyond the end of the data (a
// row past num_rows, or a truncated stream in a corrupt file) reads as 0: nothing outside the
// data is ever touched.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <span>

namespace textrix::columnar {

inline std::uint64_t load_le64(const std::uint8_t* p) {
  std::uint64_t word;
  std::memcpy(&word, p, sizeof word);
  if constexpr (std::endian::native == std::endian::big) word = std::byteswap(word);
  return word;
}

// Tail of the stream: the bytes from `offset` to the end as if zero bytes followed them.
inline std::uint64_t load_le64_tail(std::span<const std::uint8_t> data, std::uint64_t offset) {
  if (offset >= data.size()) return 0;
  std::uint8_t buffer[8] = {};
  std::memcpy(buffer, data.data() + offset, data.size() - offset);
  return load_le64(buffer);
}

// Field `index` of width `width` (0..56 or 64) with `mask` = the low `width` bits.
inline std::uint64_t read_field(std::span<const std::uint8_t> data, std::uint64_t index, std::uint64_t width,
                                std::uint64_t mask) {
  const std::uint64_t bit = index * width;
  const std::uint64_t offset = bit >> 3;
  const unsigned shift = static_cast<unsigned>(bit & 7);
  if (offset + 8 <= data.size()) return (load_le64(data.data() + offset) >> shift) & mask;
  if (width == 0) return 0;
  return (load_le64_tail(data, offset) >> shift) & mask;
}

// Bytes of a stream of `count` fields of width `width`: ceil(count * width / 8).
inline std::uint64_t packed_len(std::uint64_t count, std::uint64_t width) { return (count * width + 7) / 8; }

}  // namespace textrix::columnar
