// Text helpers shared by the debug and display forms of engine values.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace textrix {

// `text` as a double-quoted literal: '"' and '\' are escaped, \t \r \n \0 use their short escapes,
// other control characters print as \u{hex}; bytes that are not valid UTF-8 print as \xNN.
std::string debug_quote(std::string_view text);

// The plain form of a path: its bytes as text, invalid UTF-8 sequences replaced by U+FFFD.
std::string path_plain(const std::filesystem::path& path);

// The debug form of a path: `debug_quote` of its bytes.
std::string path_debug(const std::filesystem::path& path);

// `text` with every invalid UTF-8 sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view text);

// Whether `text` is valid UTF-8.
bool is_valid_utf8(std::string_view text);

}  // namespace textrix
