/*
 * Makes segment ids from random UUID bytes, reads them from text and prints them as lowercase hex.
 * Parsing strips the wrapping and picks the form by length; only then does one digit loop fill the
 * 16 bytes, which is why that loop can index the text without checking its end. Bytes keep the
 * text's order: the first two digits are the first byte.
 */
#include "textrix/src/segment/segment_id.hpp"

#include <uuid/uuid.h>

namespace textrix {
namespace {

constexpr char kHex[] = "0123456789abcdef";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads 32 hex digits, skipping a hyphen only where the hyphenated form puts one.
std::expected<SegmentId, std::string> parse_digits(std::string_view text, bool hyphenated) {
  std::array<std::uint8_t, 16> bytes{};
  std::size_t pos = 0;
  for (std::size_t i = 0; i < 32; ++i) {
    // `i` counts digits and `pos` characters, so the hyphens are expected at pos 8, 13, 18 and 23,
    // and `pos` ends at 36.
    if (hyphenated && (i == 8 || i == 12 || i == 16 || i == 20)) {
      if (text[pos] != '-') return std::unexpected("invalid group separator at " + std::to_string(pos + 1));
      ++pos;
    }
    const int v = hex_value(text[pos]);
    if (v < 0) {
      return std::unexpected(
          "invalid character: expected an optional prefix of `urn:uuid:` followed by "
          "[0-9a-fA-F-], found `" +
          std::string(1, text[pos]) + "` at " + std::to_string(pos + 1));
    }
    // The high digit comes first: for "a7" the byte becomes 10, then 10 << 4 | 7 = 167.
    bytes[i / 2] = static_cast<std::uint8_t>(bytes[i / 2] << 4 | v);
    ++pos;
  }
  return SegmentId(bytes);
}

}  // namespace

SegmentId SegmentId::generate() {
  uuid_t raw;
  // uuid_generate_random draws from the kernel's random source and sets the version (4) and
  // variant (10) bits itself.
  uuid_generate_random(raw);
  std::array<std::uint8_t, 16> bytes{};
  for (std::size_t i = 0; i < 16; ++i) bytes[i] = raw[i];
  return SegmentId(bytes);
}

TextrixResult<SegmentId> SegmentId::parse(std::string_view text) {
  // Prefix and braces go before the length is tested, so the length and positions in error texts
  // count from what is left.
  if (text.starts_with("urn:uuid:")) text.remove_prefix(9);
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') text = text.substr(1, 36);
  std::expected<SegmentId, std::string> parsed =
      text.size() == 32   ? parse_digits(text, false)
      : text.size() == 36 ? parse_digits(text, true)
                          : std::unexpected("invalid length: expected length 32 for simple format, found " +
                                            std::to_string(text.size()));
  if (!parsed) return fail(TextrixError::invalid_argument(std::move(parsed.error())));
  return *parsed;
}

std::string SegmentId::plain() const {
  std::string out;
  out.reserve(32);
  for (std::uint8_t b : bytes_) {
    // High half first, leading zeros kept: 0x0c gives "0c", so the result has 32 digits for every
    // id.
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

std::string SegmentId::hyphenated() const {
  const std::string p = plain();
  return p.substr(0, 8) + "-" + p.substr(8, 4) + "-" + p.substr(12, 4) + "-" + p.substr(16, 4) + "-" +
         p.substr(20);
}

}  // namespace textrix
