// Letter case of text, in two kinds that are different jobs and so have different names:
//
// - ascii_lower: the words of protocols and files that are defined in ASCII (header names, media
//   types, schemes and host names, option words, "true"/"on"). Only 'A'..'Z' change; every other
//   byte, UTF-8 included, stays as it is.
// - unicode_lower: text people read and search (file names, bookmark titles, search terms): the
//   full Unicode lower-case mapping of the root locale, so the result does not depend on the
//   user's language setting. Bytes that are not UTF-8 become U+FFFD.
//
// Both agree on ASCII text.
#pragma once

#include <string>
#include <string_view>

namespace vandrelle::base {

constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
std::string ascii_lower(std::string_view text);
// True when `a` and `b` are equal but for the case of ASCII letters.
bool ascii_iequals(std::string_view a, std::string_view b);
// True when `text` holds `part` but for the case of ASCII letters.
bool ascii_icontains(std::string_view text, std::string_view part);

std::string unicode_lower(std::string_view text);

}  // namespace vandrelle::base
