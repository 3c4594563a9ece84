// Standard base64 (RFC 4648 section 4: "A"-"Z", "a"-"z", "0"-"9", "+", "/", "=" padding, no line
// breaks). The one codec of the tree for this alphabet; the URL-safe form lives in core/http.
// Pure functions, safe on any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vandrelle::base {

std::string base64_encode(std::string_view bytes);

// Only the canonical form decodes: length a multiple of four, "=" only as the last one or two
// characters, and zero bits below the last byte (so one byte string has exactly one text). Any
// other text (white space, URL-safe characters, missing padding) gives none.
std::optional<std::string> base64_decode_canonical(std::string_view text);

}  // namespace vandrelle::base
