#include "core/search/matcher/contains_text.hpp"

#include <cstring>
#include <string>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "base/utf8.hpp"

namespace vandrelle::search::matcher {
namespace {

char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string unicode_lower(std::string_view s) {
  icu::UnicodeString u =
      icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  // The root locale gives the default mapping; ICU applies the Final_Sigma context itself.
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

}  // namespace

bool contains_text(std::string_view text, std::string_view pattern, bool case_sensitive) {
  if (pattern.empty()) return true;
  if (text.empty()) return false;
  if (pattern.size() == 1) {
    const char p = pattern[0];
    const bool letter = (p >= 'A' && p <= 'Z') || (p >= 'a' && p <= 'z');
    if (case_sensitive || !letter) return std::memchr(text.data(), p, text.size()) != nullptr;
    const char small = lower_ascii(p);
    for (char c : text) {
      if (static_cast<char>(c | 0x20) == small) return true;
    }
    return false;
  }
  if (case_sensitive) return text.find(pattern) != std::string_view::npos;
  if (base::is_ascii(text) && base::is_ascii(pattern)) {
    std::string folded(pattern);
    for (char& c : folded) c = lower_ascii(c);
    if (folded.size() > text.size()) return false;
    for (std::size_t at = 0; at + folded.size() <= text.size(); ++at) {
      std::size_t k = 0;
      while (k < folded.size() && lower_ascii(text[at + k]) == folded[k]) ++k;
      if (k == folded.size()) return true;
    }
    return false;
  }
  return unicode_lower(text).find(unicode_lower(pattern)) != std::string::npos;
}

}  // namespace vandrelle::search::matcher
