// Text as a double-quoted literal, the one escaper of the JSON writers, the log lines and the
// debug forms of engine values. They differ only in which bytes they escape and how (QuoteStyle).
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace vandrelle::base {

enum class QuoteStyle {
  // A JSON string: '"' and '\' escaped, \b \f \n \r \t short, the other bytes below 0x20 as \u00xx;
  // every other byte as it is (text that is not UTF-8 included: the caller chose what it writes).
  json,
  // A value in a log line: '"', '\', \n, \r and \t escaped; every other byte as it is.
  log,
  // The debug form: '"', '\', \t \r \n and \0 short; the other control characters (below 0x20, DEL
  // and U+0080 to U+009F) as \u{hex}; each byte that is not part of valid UTF-8 as \xNN.
  debug,
};

// Appends `text` quoted in `style` to `out`.
void append_quoted(std::string& out, std::string_view text, QuoteStyle style = QuoteStyle::json);

// `text` quoted in `style`.
std::string quoted_text(std::string_view text, QuoteStyle style = QuoteStyle::json);

// The first byte at or after `from` that a JSON string cannot carry as it is ('"', '\' or a byte
// below 0x20), or text.size(). Reads eight bytes at a time: the long strings (chunks of a file in
// Base64) hold none. The JSON reader looks for the end of a string with it too.
inline std::size_t first_json_special(std::string_view text, std::size_t from = 0) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
  const auto zero_byte = [](std::uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  std::size_t i = from;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t v;
    std::memcpy(&v, text.data() + i, 8);
    // A byte below 0x20 borrows in v - 0x20..; quote and backslash are zero after the xor.
    if ((zero_byte(v ^ (kOnes * '"')) | zero_byte(v ^ (kOnes * '\\')) | ((v - kOnes * 0x20) & ~v & kHigh)) !=
        0)
      break;
  }
  for (; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b == '"' || b == '\\' || b < 0x20) return i;
  }
  return text.size();
}

}  // namespace vandrelle::base
