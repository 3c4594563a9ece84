/*
 * Encodes code points to UTF-8 and checks bytes against the strict form. Validation alternates two
 * steps: skip a run of ASCII, then check one multi-byte sequence, until the end or the first bad
 * byte.
 */
#include "base/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace vandrelle::base {

bool append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    // U+00E9, for example, becomes 0xC0 | 3 = 0xC3, then 0x80 | 0x29 = 0xA9.
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    // Refused before anything is appended, so `out` is unchanged on failure.
    if (cp >= 0xD800 && cp <= 0xDFFF) return false;
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp <= 0x10FFFF) {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    return false;
  }
  return true;
}

// `at` must be less than bytes.size(), as the lead byte is read unchecked; 0 means no valid
// sequence starts there.
std::size_t valid_utf8_sequence_length(std::string_view bytes, std::size_t at) {
  const auto c = static_cast<unsigned char>(bytes[at]);
  if (c < 0x80) return 1;
  // The lead byte fixes the length; 0xC0, 0xC1 and 0xF5 and above can only start overlong or
  // out-of-range forms, so they are refused here rather than after decoding.
  std::size_t len = 0;
  std::uint32_t cp = 0;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (bytes.size() - at < len) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto cc = static_cast<unsigned char>(bytes[at + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (cc & 0x3F);
  }
  // E0 80 AF decodes to 0x2F, below 0x800, so it is overlong; F4 90 80 80 gives 0x110000, past the
  // last code point.
  if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))) return 0;
  if (cp >= 0xD800 && cp <= 0xDFFF) return 0;
  return len;
}

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    // Runs of ASCII (all of a Base64 text, most of any JSON) are passed eight bytes at a time.
    if (const std::size_t ascii = first_non_ascii(bytes.substr(i)); ascii > 0) {
      i += ascii;
      continue;
    }
    const std::size_t len = valid_utf8_sequence_length(bytes, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::size_t first_non_ascii(std::string_view s) {
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, s.data() + i, 8);
    // The mask tests the top bit of all eight bytes; the loop below then finds which one, so byte
    // order does not matter.
    if (word & 0x8080808080808080ull) break;
  }
  for (; i < s.size(); ++i) {
    if (static_cast<unsigned char>(s[i]) >= 0x80) return i;
  }
  return s.size();
}

// Judges by the lead byte alone and validates nothing: 0xC0 gives 2, and a stray continuation byte
// gives 1, so the result is never 0.
std::size_t utf8_sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 1;
}

}  // namespace vandrelle::base
