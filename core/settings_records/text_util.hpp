// Small text helpers shared by the record families' tidy rules. Private to this module.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/text_case.hpp"

namespace vandrelle::settings_records::detail {

// Trims Unicode white space (U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000) from both ends. Malformed UTF-8 bytes are kept.
std::string_view trim(std::string_view s);
bool is_blank(std::string_view s);

// ASCII letters lower-cased; other bytes as they are.
using base::ascii_lower;

// 2 * `bytes` lower-case hexadecimal digits from the system's random source.
std::string random_hex(std::size_t bytes);

// Decodes the code point at `i` into `cp` and answers its length in bytes; a malformed byte is
// answered as U+FFFD of length 1.
std::size_t decode_utf8(std::string_view s, std::size_t i, char32_t& cp);

}  // namespace vandrelle::settings_records::detail
