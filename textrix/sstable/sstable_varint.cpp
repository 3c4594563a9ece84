/*
 * Encodes and decodes the table's variable-length integers, low seven bits first.
 */
#include "textrix/sstable/sstable_varint.hpp"

namespace textrix {

void sstable_write_varint(std::uint64_t value, std::vector<std::uint8_t>& out) {
  while (value >= 0x80) {
    // The cast drops all but the low eight bits: 300 gives 0xAC, then 0x02.
    out.push_back(static_cast<std::uint8_t>(value | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(value));
}

std::size_t sstable_write_varint_to_slice(std::uint64_t value, std::span<std::uint8_t> buf) {
  std::size_t n = 0;
  while (true) {
    // No 64-bit value needs more than 10 bytes, so a result larger than buf.size() means it did
    // not fit.
    if (n == buf.size()) return 10;
    if (value < 0x80) {
      buf[n++] = static_cast<std::uint8_t>(value);
      return n;
    }
    buf[n++] = static_cast<std::uint8_t>(value | 0x80);
    value >>= 7;
  }
}

std::optional<std::uint64_t> sstable_read_varint(std::span<const std::uint8_t> data, std::size_t& pos) {
  std::uint64_t value = 0;
  for (unsigned i = 0; i < 10; ++i) {
    if (pos >= data.size()) return std::nullopt;
    const std::uint8_t b = data[pos++];
    value |= std::uint64_t{b & 0x7Fu} << (7 * i);
    if ((b & 0x80) == 0) return value;
  }
  return std::nullopt;
}

}  // namespace textrix
