/*
 * Lower-cases UTF-8 text one code point at a time and classifies characters for the tokenizer,
 * using ICU's data for what lies outside ASCII.
 */
#include "textrix/src/tokenizer/lowercase.hpp"

#include <algorithm>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "base/text_case.hpp"
#include "base/utf8.hpp"

namespace textrix {

namespace {}  // namespace

void lowercase_text_into(std::string_view text, std::string& buffer) {
  buffer.clear();
  buffer.reserve(std::max<std::size_t>(50, text.size()));
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto n = static_cast<std::int32_t>(text.size());
  std::int32_t i = 0;
  while (i < n) {
    const std::int32_t start = i;
    UChar32 c = 0;
    U8_NEXT(s, i, n, c);
    if (c < 0) {
      // U8_NEXT has moved i past the malformed bytes, so start to i is exactly what must be
      // copied.
      buffer.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
      continue;
    }
    // The one character whose full lower-case mapping is longer than its simple mapping.
    if (c == 0x0130) {
      // u_tolower returns a single code point, so the two-character result, "i" plus U+0307, is
      // written out here.
      buffer.append("i\xCC\x87");
      continue;
    }
    vandrelle::base::append_utf8(buffer, static_cast<char32_t>(u_tolower(c)));
  }
}

void lowercase_token(Token& token, std::string& buffer) {
  const bool ascii = vandrelle::base::is_ascii(token.text);
  if (ascii) {
    for (char& c : token.text) c = vandrelle::base::ascii_lower(c);
    return;
  }
  // The output needs its own string: it is cleared first, which would wipe the input if both were
  // the same.
  lowercase_text_into(token.text, buffer);
  token.text.swap(buffer);
}

bool is_alphanumeric(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  const auto uc = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(uc, UCHAR_ALPHABETIC)) return true;
  // Catches numbers that are not Alphabetic, such as "٣" or "½".
  const auto type = u_charType(uc);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

}  // namespace textrix
