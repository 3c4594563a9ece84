/*
 * Walks UTF-8 text one sequence at a time through decode_at, which trimming, decoding and counting
 * share, so they agree that an invalid byte is one unit of its own.
 */
#include "core/com/bookmarks/text_util.hpp"

#include <cstring>

#include "base/utf8.hpp"
#include "core/http/text_codec.hpp"

namespace vandrelle::com::bookmarks {

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

namespace {

// Decodes the code point at `i` (valid UTF-8 assumed there); 0xFFFFFFFF for an invalid byte.
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
  // An invalid byte still reports a length of 1, so the callers' loops move forward.
  len = base::valid_utf8_sequence_length(s, i);
  if (len == 0) {
    len = 1;
    return 0xFFFFFFFF;
  }
  const auto b = static_cast<unsigned char>(s[i]);
  if (len == 1) return b;
  // The mask keeps the payload bits of the lead byte. For E4 B8 AD, 0xFF >> 4 leaves 0x4, and
  // adding six bits twice gives 0x138 and then 0x4E2D.
  char32_t c = b & (0xFF >> (len + 1));
  for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return c;
}

}  // namespace

std::string_view trim_unicode(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t len = 0;
    if (!is_unicode_space(decode_at(text, start, len))) break;
    start += len;
  }
  std::size_t end = text.size();
  while (end > start) {
    // Step back to the start of the last sequence.
    std::size_t s = end - 1;
    while (s > start && (static_cast<unsigned char>(text[s]) & 0xC0) == 0x80 && end - s < 4) --s;
    std::size_t len = 0;
    const char32_t c = decode_at(text, s, len);
    // A sequence that does not reach exactly to `end` means stray bytes follow it. For "a" and a
    // lone 0x80, s lands on the "a", 0 + 1 is not 2, and trimming stops.
    if (s + len != end || !is_unicode_space(c)) break;
    end = s;
  }
  return text.substr(start, end - start);
}

std::string path_text(const std::filesystem::path& path) { return http::utf8_lossy(path.native()); }

std::u32string decode_utf8(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len = 0;
    const char32_t c = decode_at(text, i, len);
    out.push_back(c == 0xFFFFFFFF ? U'\uFFFD' : c);
    i += len;
  }
  return out;
}

std::size_t count_chars(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len = 0;
    decode_at(text, i, len);
    i += len;
    ++n;
  }
  return n;
}

std::string system_error_text(int err) { return std::strerror(err); }

}  // namespace vandrelle::com::bookmarks
