#include "textrix/common/debug_text.hpp"

#include <cstdint>
#include <cstring>

#include <fmt/format.h>

#include "base/json_escape.hpp"

namespace textrix {
namespace {

// Length of the valid UTF-8 sequence starting at s[i], or 0 when the bytes there are not one.
std::size_t utf8_sequence_len(std::string_view s, std::size_t i, char32_t* cp) {
  const auto b0 = static_cast<std::uint8_t>(s[i]);
  if (b0 < 0x80) {
    *cp = b0;
    return 1;
  }
  std::size_t len;
  char32_t value;
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, value = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, value = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, value = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<std::uint8_t>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    value = (value << 6) | (b & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
  if (value < min || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
  *cp = value;
  return len;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  // Stored texts are mostly ASCII, and a text read for its snippet is checked on every read, so
  // the check costs a good part of the read: runs of ASCII are passed over 64 bytes at a time
  // (eight words or-ed together, kept in registers), then 8, then byte by byte; a sequence of
  // another character is judged by its first two bytes' ranges (RFC 3629), which leave out the
  // overlong forms, the surrogates and what lies past U+10FFFF, as utf8_sequence_len does.
  constexpr std::uint64_t kHigh = 0x8080808080808080u;
  const auto* const p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
  const auto word = [p](std::size_t at) {
    std::uint64_t w;
    std::memcpy(&w, p + at, sizeof w);
    return w;
  };
  const auto tail = [](unsigned char b) { return (b & 0xC0) == 0x80; };
  for (std::size_t i = 0; i < size;) {
    while (i + 64 <= size && ((word(i) | word(i + 8) | word(i + 16) | word(i + 24) | word(i + 32) |
                               word(i + 40) | word(i + 48) | word(i + 56)) &
                              kHigh) == 0)
      i += 64;
    while (i + 8 <= size && (word(i) & kHigh) == 0) i += 8;
    while (i < size && p[i] < 0x80) ++i;
    if (i >= size) break;
    // Within a run of other characters, sequence after sequence without going back to the words.
    while (i < size && p[i] >= 0x80) {
      const unsigned char b0 = p[i];
      if (b0 >= 0xC2 && b0 <= 0xDF) {
        if (i + 1 >= size || !tail(p[i + 1])) return false;
        i += 2;
      } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        if (i + 2 >= size) return false;
        const unsigned char b1 = p[i + 1];
        const unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80, hi = b0 == 0xED ? 0x9F : 0xBF;
        if (b1 < lo || b1 > hi || !tail(p[i + 2])) return false;
        i += 3;
      } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        if (i + 3 >= size) return false;
        const unsigned char b1 = p[i + 1];
        const unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80, hi = b0 == 0xF4 ? 0x8F : 0xBF;
        if (b1 < lo || b1 > hi || !tail(p[i + 2]) || !tail(p[i + 3])) return false;
        i += 4;
      } else {
        return false;
      }
    }
  }
  return true;
}

std::string utf8_lossy(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp;
    const std::size_t n = utf8_sequence_len(text, i, &cp);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string debug_quote(std::string_view text) {
  return vandrelle::base::quoted_text(text, vandrelle::base::QuoteStyle::debug);
}

std::string path_plain(const std::filesystem::path& path) { return utf8_lossy(path.native()); }

std::string path_debug(const std::filesystem::path& path) { return debug_quote(path.native()); }

}  // namespace textrix
