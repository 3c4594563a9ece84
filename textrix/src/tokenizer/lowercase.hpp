// The Unicode lower-casing shared by the "default" analyzer and the content analyzer.
#pragma once

#include <string>
#include <string_view>

#include "textrix/src/schema/token.hpp"

namespace textrix {

// Clears `buffer`, makes room for at least 50 bytes, then appends the lower-case mapping of
// every character of `text`, each character on its own (no context: a capital sigma always
// becomes the small sigma). Invalid UTF-8 bytes are copied unchanged.
void lowercase_text_into(std::string_view text, std::string& buffer);

// Lower-cases `token.text`: all-ASCII text in place (A-Z only); other text through `buffer`,
// which is then exchanged with the token's text (the old text becomes the next buffer).
// Offsets and positions are unchanged.
void lowercase_token(Token& token, std::string& buffer);

// Whether the character is a letter or a digit for the simple tokenizer: an ASCII letter or
// digit, or a non-ASCII character with the Unicode Alphabetic or Numeric property.
bool is_alphanumeric(char32_t c);

}  // namespace textrix
