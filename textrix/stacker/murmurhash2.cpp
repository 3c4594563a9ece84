/*
 * Hashes a key by mixing it into a 32-bit state four bytes at a time, then the leftover bytes,
 * then a final scramble.
 */
#include "textrix/stacker/murmurhash2.hpp"

namespace textrix {

std::uint32_t murmurhash2(std::span<const std::uint8_t> key, std::uint32_t seed) {
  constexpr std::uint32_t m = 0x5BD1E995u;
  constexpr int r = 24;
  const std::size_t len = key.size();
  // The length enters the state because zero bytes vanish in the tail value: {0x61} and {0x61,
  // 0x00} both give 0x61.
  std::uint32_t h = seed ^ static_cast<std::uint32_t>(len);
  const std::uint8_t* p = key.data();
  std::size_t left = len;
  while (left >= 4) {
    // Built from single bytes, so the result depends on neither alignment nor the machine's byte
    // order.
    std::uint32_t k = static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
                      (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
    k *= m;
    k ^= k >> r;
    k *= m;
    h *= m;
    h ^= k;
    p += 4;
    left -= 4;
  }
  // The 1..3 trailing bytes are folded in as one little-endian value.
  if (left > 0) {
    std::uint32_t tail = 0;
    for (std::size_t i = 0; i < left; ++i) tail |= static_cast<std::uint32_t>(p[i]) << (8 * i);
    h ^= tail;
    h *= m;
  }
  h ^= h >> 13;
  h *= m;
  h ^= h >> 15;
  return h;
}

}  // namespace textrix
