// Byte-level text codecs of the HTTP layer: percent escapes, lossy UTF-8, form-urlencoded queries and
// unpadded base64url. All functions are pure and thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vandrelle::http {

// Replaces every maximal invalid UTF-8 subsequence with U+FFFD, as the WHATWG decoder does.
std::string utf8_lossy(std::string_view bytes);

// Decodes "%XX" escapes (hex digits in either case); any other "%" stays as it is. With
// `plus_as_space`, "+" becomes a space (form data). The result is raw bytes, not yet UTF-8 checked.
std::string percent_decode(std::string_view text, bool plus_as_space = false);

// application/x-www-form-urlencoded: pairs split at "&" (empty pairs skipped), name and value split
// at the first "=", "+" a space, escapes decoded, invalid UTF-8 replaced. Order is kept.
std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view query);

// base64url without padding (RFC 4648 section 5). Decoding refuses padding, characters outside the
// alphabet and a length of 1 modulo 4, and non-zero trailing bits.
std::string base64url_encode(std::string_view bytes);
std::optional<std::string> base64url_decode(std::string_view text);

}  // namespace vandrelle::http
