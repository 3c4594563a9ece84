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
  // Stored texts are mostly ASCII: 32 such bytes are passed over at once (a text read for its
  // snippet is checked on every read, so the check costs a good part of the read), and the bytes
  // of a run holding any other byte are judged one by one.
  constexpr std::uint64_t kHigh = 0x8080808080808080u;
  const std::size_t size = text.size();
  for (std::size_t i = 0; i < size;) {
    if (i + 32 <= size) {
      std::uint64_t words[4];
      std::memcpy(words, text.data() + i, sizeof words);
      if (((words[0] | words[1] | words[2] | words[3]) & kHigh) == 0) {
        i += 32;
        continue;
      }
    }
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    char32_t cp;
    const std::size_t n = utf8_sequence_len(text, i, &cp);
    if (n == 0) return false;
    i += n;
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
