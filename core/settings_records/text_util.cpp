/*
 * Strips Unicode white space from UTF-8 text and makes random hexadecimal strings. The trimming
 * walks the text through decode_utf8, one code point or malformed byte at a time, and the blank
 * test is built on it, so both agree on what counts as space. Trimming returns a view into the
 * caller's text, which must outlive the result.
 */
#include "core/settings_records/text_util.hpp"

#include <sodium.h>

namespace vandrelle::settings_records::detail {

namespace {

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

// Requires `i` to be inside `s`; the first byte is read without a check.
std::size_t decode_utf8(std::string_view s, std::size_t i, char32_t& cp) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  std::size_t len = 0;
  char32_t v = 0;
  // The lead bytes C0 and C1 could only begin overlong forms of ASCII, so they are refused here
  // and the later overlong test need not cover two-byte sequences.
  if ((b0 & 0xE0) == 0xC0 && b0 >= 0xC2) {
    len = 2;
    v = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3;
    v = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0 && b0 <= 0xF4) {
    len = 4;
    v = b0 & 0x07;
  } else {
    cp = 0xFFFD;
    return 1;
  }
  // A sequence cut off by the end of the text counts as one malformed byte, so the caller advances
  // by one and looks at the remaining bytes separately.
  if (i + len > s.size()) {
    cp = 0xFFFD;
    return 1;
  }
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      cp = 0xFFFD;
      return 1;
    }
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    v = (v << 6) | (b & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are malformed.
  if ((len == 3 && v < 0x800) || (len == 4 && (v < 0x10000 || v > 0x10FFFF)) ||
      (v >= 0xD800 && v <= 0xDFFF)) {
    cp = 0xFFFD;
    return 1;
  }
  cp = v;
  return len;
}

std::string_view trim(std::string_view s) {
  std::size_t first = s.size();
  std::size_t last_end = 0;
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    const std::size_t n = decode_utf8(s, i, cp);
    if (!is_unicode_space(cp)) {
      // `first` equal to the size means that no visible character has been found yet. U+FFFD is
      // not a space, which is why malformed bytes count as visible.
      if (first == s.size()) first = i;
      last_end = i + n;
    }
    i += n;
  }
  if (first == s.size()) return {};
  return s.substr(first, last_end - first);
}

bool is_blank(std::string_view s) { return trim(s).empty(); }

std::string random_hex(std::size_t bytes) {
  // libsodium has to be initialised before use; the static makes that happen once, even when
  // several threads make their first call together.
  static const bool ready = sodium_init() >= 0;
  (void)ready;
  std::string raw(bytes, '\0');
  randombytes_buf(raw.data(), raw.size());
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes * 2);
  for (const char c : raw) {
    const auto b = static_cast<unsigned char>(c);
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0F]);
  }
  return out;
}

}  // namespace vandrelle::settings_records::detail
