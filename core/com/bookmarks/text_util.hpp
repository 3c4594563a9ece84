// Small text helpers shared by the bookmark module's files. Pure; thread-safe.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/text_case.hpp"

namespace vandrelle::com::bookmarks {

// True for the Unicode White_Space code points.
bool is_unicode_space(char32_t c);
// `text` without Unicode White_Space at both ends (invalid UTF-8 bytes are never spaces).
std::string_view trim_unicode(std::string_view text);
// A path as UTF-8 text, invalid sequences replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path);
// Code points of valid UTF-8 text (invalid bytes become U+FFFD, one per byte).
std::u32string decode_utf8(std::string_view text);
std::size_t count_chars(std::string_view text);
// ASCII lower case only.
using base::ascii_lower;
// "No such file or directory" style text of an errno value.
std::string system_error_text(int err);

}  // namespace vandrelle::com::bookmarks
