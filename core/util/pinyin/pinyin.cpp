/*
 * Converts UTF-8 text in one forward pass: ASCII runs are copied whole, and each other code point
 * is decoded and looked up through a page table. Both public converters share one template and
 * differ only in how much of a reading they append.
 */
#include "core/util/pinyin/pinyin.hpp"

#include <cstdint>

namespace vandrelle::pinyin {
namespace {

#include "pinyin_table.inc"

// Decodes one UTF-8 sequence at `p` (valid input assumed; a stray byte decodes as itself so the
// walk always advances) and returns its length.
std::size_t decode(const unsigned char* p, std::size_t left, char32_t& cp) {
  const unsigned char b = p[0];
  std::size_t len = 1;
  // Longest form first, since a four-byte lead also passes the lower thresholds; `left` keeps the
  // reads inside the text.
  if (b >= 0xF0 && left >= 4) {
    cp = (b & 0x07u) << 18 | (p[1] & 0x3Fu) << 12 | (p[2] & 0x3Fu) << 6 | (p[3] & 0x3Fu);
    len = 4;
  } else if (b >= 0xE0 && left >= 3) {
    // 中 is E4 B8 AD: 0x4000 | 0xE00 | 0x2D gives 0x4E2D.
    cp = (b & 0x0Fu) << 12 | (p[1] & 0x3Fu) << 6 | (p[2] & 0x3Fu);
    len = 3;
  } else if (b >= 0xC0 && left >= 2) {
    cp = (b & 0x1Fu) << 6 | (p[1] & 0x3Fu);
    len = 2;
  } else {
    cp = b;
  }
  return len;
}

template <bool kInitials>
std::string convert(std::string_view text) {
  std::string out;
  // Only a first guess: three bytes of 中 become five letters, so the string may still grow.
  out.reserve(text.size());
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    std::size_t run = i;
    while (run < n && p[run] < 0x80) ++run;
    out.append(text.data() + i, run - i);  // ASCII run in one block
    i = run;
    // decode reads p[0] unconditionally, so text ending in ASCII must stop here.
    if (i >= n) break;
    char32_t cp = 0;
    const std::size_t len = decode(p + i, n - i, cp);
    const std::string_view r = reading_of(cp);
    if (r.empty()) {
      out.append(text.data() + i, len);
    } else if (kInitials) {
      out.push_back(r.front());
    } else {
      out.append(r);
    }
    i += len;
  }
  return out;
}

}  // namespace

std::string_view reading_of(char32_t cp) {
  const std::uint32_t page = cp >> 8;
  // Bounds the kPageIndex lookup; 0x4E2D has page 0x4E and slot 0x2D.
  if (page >= kPageCount) return {};
  return kReadings[kPages[kPageIndex[page]][cp & 0xFF]];
}

std::string to_pinyin(std::string_view text) { return convert<false>(text); }
std::string to_pinyin_initials(std::string_view text) { return convert<true>(text); }

}  // namespace vandrelle::pinyin
