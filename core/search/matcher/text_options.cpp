/*
 * Rewrites text before it is matched and tests a name's extension, avoiding a copy where nothing
 * changes. The helpers report whether they changed anything and write their output only if they
 * did, which lets the public functions return either the caller's own view or one of the buffer. A
 * returned view is thus valid only as long as the text or buffer behind it.
 */
#include "core/search/matcher/text_options.hpp"

#include <algorithm>

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include "base/text_case.hpp"
#include "base/utf8.hpp"

namespace vandrelle::search::matcher {
namespace {

bool is_mark(UChar32 c) { return (U_GET_GC_MASK(c) & U_GC_M_MASK) != 0; }
bool is_punctuation(UChar32 c) { return (U_GET_GC_MASK(c) & U_GC_P_MASK) != 0; }
bool is_white_space(UChar32 c) { return u_hasBinaryProperty(c, UCHAR_WHITE_SPACE); }

// Drops every code point for which `drop` holds; false (and `out` untouched) when none would go.
template <typename Drop>
bool remove_code_points(std::string_view in, std::string& out, Drop drop) {
  // The first pass only looks for something to drop, so text with nothing to remove costs no
  // allocation. U8_NEXT yields a negative value for ill-formed bytes, and both passes keep those
  // bytes as they are.
  const auto* s = reinterpret_cast<const std::uint8_t*>(in.data());
  const auto len = static_cast<int32_t>(in.size());
  bool any = false;
  for (int32_t i = 0; i < len && !any;) {
    UChar32 c;
    U8_NEXT(s, i, len, c);
    any = c >= 0 && drop(c);
  }
  if (!any) return false;
  std::string result;
  result.reserve(in.size());
  for (int32_t i = 0; i < len;) {
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(s, i, len, c);
    if (c >= 0 && drop(c)) continue;
    result.append(in.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
  }
  out = std::move(result);
  return true;
}

bool strip_diacritics(std::string_view in, std::string& out) {
  if (base::is_ascii(in)) return false;
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
  if (U_FAILURE(status)) return false;
  icu::UnicodeString decomposed = nfd->normalize(icu::UnicodeString::fromUTF8(in), status);
  if (U_FAILURE(status)) return false;
  std::string utf8;
  decomposed.toUTF8String(utf8);
  std::string stripped;
  // Decomposition can change the text without leaving a mark to drop, as with Hangul syllables;
  // the decomposed form is then the result.
  if (!remove_code_points(utf8, stripped, is_mark)) stripped = std::move(utf8);
  if (stripped == in) return false;
  out = std::move(stripped);
  return true;
}

}  // namespace

std::string_view normalize_for_match(std::string_view text, const WildcardOptions& options,
                                     std::string& buffer) {
  std::string_view current = text;
  // current may already view buffer, so each option writes here first and buffer is replaced only
  // once reading is done. That replacement ends the old view, which is why current is set again
  // each time.
  std::string step;
  if (options.match_diacritics && strip_diacritics(current, step)) {
    buffer = std::move(step);
    current = buffer;
  }
  if (options.ignore_punctuation && remove_code_points(current, step, is_punctuation)) {
    buffer = std::move(step);
    current = buffer;
  }
  if (options.ignore_whitespace && remove_code_points(current, step, is_white_space)) {
    buffer = std::move(step);
    current = buffer;
  }
  return current;
}

std::string_view fold_diacritics(std::string_view text, std::string& buffer) {
  std::string folded;
  if (!strip_diacritics(text, folded)) return text;
  buffer = std::move(folded);
  return buffer;
}

bool extension_in_set(std::string_view name, const std::unordered_set<std::string>& set) {
  std::string_view ext;
  auto dot = name.rfind('.');
  if (dot != std::string_view::npos && dot != 0 && name != "..") ext = name.substr(dot + 1);
  // Only capitals and non-ASCII bytes need the Unicode lowering: PDF becomes pdf, while pdf is
  // looked up as it is.
  bool fold = std::any_of(ext.begin(), ext.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u >= 0x80 || (u >= 'A' && u <= 'Z');
  });
  if (!fold) return set.contains(std::string(ext));
  return set.contains(base::unicode_lower(ext));
}

}  // namespace vandrelle::search::matcher
