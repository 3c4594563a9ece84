/*
 * Encodes and decodes VInts by peeling off or putting back 7 bits per byte, lowest group first,
 * until the byte with the high bit set. The 64-bit writer fills a fixed stack buffer that the
 * append functions copy out in one insert. The 64-bit and 128-bit readers scan to the stop byte
 * and empty the cursor on failure, whereas the 32-bit readers look at five bytes at most and leave
 * it alone.
 */
#include "textrix/common/vint.hpp"

namespace textrix {
namespace {

IoError vint_eof() {
  return IoError::custom(IoErrorKind::InvalidData, "Reach end of buffer while reading VInt");
}

IoError vint32_corrupt() {
  return IoError::custom(IoErrorKind::InvalidData, "Corrupted data. Invalid VInt 32");
}

}  // namespace

// For 300 the loop stores 300 & 0x7F = 0x2C and leaves 2, which then becomes 0x82. At most nine
// passes run for 64 bits, so the final byte still fits in the ten of the buffer.
std::size_t write_vint(std::uint64_t value, VIntBuffer& out) {
  std::size_t n = 0;
  while (value >= 0x80) {
    out[n++] = static_cast<std::uint8_t>(value & 0x7F);
    value >>= 7;
  }
  // Runs for 0 as well, so an encoding has at least one byte.
  out[n++] = static_cast<std::uint8_t>(value | 0x80);
  return n;
}

namespace {
template <class Bytes>
void append_vint_to(std::uint64_t value, Bytes& out) {
  VIntBuffer buf;
  const std::size_t n = write_vint(value, buf);
  out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
}
}  // namespace

void append_vint(std::uint64_t value, std::vector<std::uint8_t>& out) { append_vint_to(value, out); }
void append_vint(std::uint64_t value, ByteBuffer& out) { append_vint_to(value, out); }

// Eighteen passes can strip 126 bits, leaving 2 for the nineteenth and last byte of the buffer.
void write_vint_u128(unsigned __int128 value, std::vector<std::uint8_t>& out) {
  std::array<std::uint8_t, kMaxVIntLen128> buf;
  std::size_t n = 0;
  while (value >= 0x80) {
    buf[n++] = static_cast<std::uint8_t>(value & 0x7F);
    value >>= 7;
  }
  buf[n++] = static_cast<std::uint8_t>(value | 0x80);
  out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
}

// Must shift exactly as write_vint does, or lengths computed ahead would not match the bytes
// written.
std::size_t vint_len(std::uint64_t value) {
  std::size_t n = 1;
  while (value >= 0x80) {
    value >>= 7;
    ++n;
  }
  return n;
}

std::expected<std::uint64_t, IoError> read_vint_u64(std::span<const std::uint8_t>& cursor) {
  std::uint64_t result = 0;
  unsigned shift = 0;
  for (std::size_t i = 0; i < cursor.size(); ++i) {
    const std::uint8_t b = cursor[i];
    // A well-formed value never needs a shift of 64 or more; dropping such groups keeps a corrupt
    // over-long encoding from being undefined behaviour.
    if (shift < 64) result |= static_cast<std::uint64_t>(b & 0x7F) << shift;
    shift += 7;
    if (b & 0x80) {
      cursor = cursor.subspan(i + 1);
      return result;
    }
  }
  // The input is used up even on failure, so a caller that wants to retry must keep its own copy
  // of the span.
  cursor = cursor.subspan(cursor.size());
  return std::unexpected(vint_eof());
}

std::expected<unsigned __int128, IoError> read_vint_u128(std::span<const std::uint8_t>& cursor) {
  unsigned __int128 result = 0;
  unsigned shift = 0;
  for (std::size_t i = 0; i < cursor.size(); ++i) {
    const std::uint8_t b = cursor[i];
    if (shift < 128) result |= static_cast<unsigned __int128>(b & 0x7F) << shift;
    shift += 7;
    if (b & 0x80) {
      cursor = cursor.subspan(i + 1);
      return result;
    }
  }
  cursor = cursor.subspan(cursor.size());
  return std::unexpected(vint_eof());
}

std::expected<std::pair<std::uint32_t, std::size_t>, IoError> read_vint_u32_at(
    std::span<const std::uint8_t> bytes) {
  // The cap also keeps the shift below at 28 or less, within the width of 32 bits.
  const std::size_t limit = bytes.size() < kMaxVIntLen32 ? bytes.size() : kMaxVIntLen32;
  for (std::size_t i = 0; i < limit; ++i) {
    // Looks for the stop byte first, so nothing is assembled from an unterminated value.
    if (!(bytes[i] & 0x80)) continue;
    std::uint32_t value = 0;
    for (std::size_t k = 0; k <= i; ++k) {
      // The fifth byte is shifted by 28 as a whole: only its low 4 bits survive in 32 bits.
      value |= static_cast<std::uint32_t>(bytes[k] & 0x7F) << (7 * k);
    }
    return std::pair{value, i + 1};
  }
  return std::unexpected(vint32_corrupt());
}

std::expected<std::uint32_t, IoError> read_vint_u32(std::span<const std::uint8_t>& cursor) {
  auto r = read_vint_u32_at(cursor);
  if (!r) return std::unexpected(r.error());
  cursor = cursor.subspan(r->second);
  return r->first;
}

}  // namespace textrix
