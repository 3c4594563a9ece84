/*
 * Picks the cheapest test that fits the input: a byte search, an ASCII comparison at each
 * position, or a search over lower-cased copies of both strings.
 */
#include "core/search/matcher/contains_text.hpp"

#include <cstring>
#include <string>

#include "base/text_case.hpp"
#include "base/utf8.hpp"

namespace vandrelle::search::matcher {
namespace {}  // namespace

bool contains_text(std::string_view text, std::string_view pattern, bool case_sensitive) {
  // Must come before the check of the text, so that an empty pattern is found even in an empty
  // text.
  if (pattern.empty()) return true;
  if (text.empty()) return false;
  if (pattern.size() == 1) {
    const char p = pattern[0];
    const bool letter = (p >= 'A' && p <= 'Z') || (p >= 'a' && p <= 'z');
    if (case_sensitive || !letter) return std::memchr(text.data(), p, text.size()) != nullptr;
    const char small = base::ascii_lower(p);
    for (char c : text) {
      // Setting this bit turns "K" (0x4B) into "k" (0x6B). Bytes of multi-byte characters keep
      // their high bit and so never equal an ASCII letter.
      if (static_cast<char>(c | 0x20) == small) return true;
    }
    return false;
  }
  if (case_sensitive) return text.find(pattern) != std::string_view::npos;
  if (base::is_ascii(text) && base::is_ascii(pattern)) {
    std::string folded(pattern);
    for (char& c : folded) c = base::ascii_lower(c);
    if (folded.size() > text.size()) return false;
    for (std::size_t at = 0; at + folded.size() <= text.size(); ++at) {
      std::size_t k = 0;
      while (k < folded.size() && base::ascii_lower(text[at + k]) == folded[k]) ++k;
      if (k == folded.size()) return true;
    }
    return false;
  }
  return base::unicode_lower(text).find(base::unicode_lower(pattern)) != std::string::npos;
}

}  // namespace vandrelle::search::matcher
