/*
 * Writes text between double quotes: append_quoted() adds the quotes and picks the function that
 * escapes the body, and quoted_text() does the same into a new string. The JSON form copies whole
 * runs between special bytes, the log form goes byte by byte, and the debug form steps by UTF-8
 * sequence.
 */
#include "base/json_escape.hpp"

#include <cstdint>
#include <iterator>

#include <fmt/format.h>

#include "base/utf8.hpp"

namespace vandrelle::base {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// `start` marks the first byte not yet written. For a"b the hit at 1 writes a, moves start to 2
// and adds the escape; the tail b follows after the loop.
void append_json(std::string& out, std::string_view s) {
  std::size_t start = 0;
  for (std::size_t i = first_json_special(s); i < s.size(); i = first_json_special(s, i + 1)) {
    const auto c = static_cast<unsigned char>(s[i]);
    out.append(s, start, i - start);
    start = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xf];
    }
  }
  // Writes everything when nothing was special, and nothing when the last byte was.
  out.append(s, start, s.size() - start);
}

// The short escape of a byte both the log and the debug forms write so, or none.
const char* common_escape(char c) {
  switch (c) {
    case '"':
      return "\\\"";
    case '\\':
      return "\\\\";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    default:
      return nullptr;
  }
}

void append_log(std::string& out, std::string_view s) {
  for (const char c : s) {
    if (const char* escape = common_escape(c)) {
      out += escape;
    } else {
      out += c;
    }
  }
}

void append_debug(std::string& out, std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = valid_utf8_sequence_length(s, i);
    if (n == 0) {
      // Only one byte is skipped, so a valid sequence starting right after it is still recognized.
      fmt::format_to(std::back_inserter(out), "\\x{:02x}", static_cast<unsigned char>(s[i]));
      ++i;
      continue;
    }
    const auto lead = static_cast<unsigned char>(s[i]);
    // Only one- and two-byte sequences hold control characters (C0, DEL, C1).
    const char32_t cp = n == 1   ? lead
                        : n == 2 ? ((lead & 0x1Fu) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3Fu)
                                 : 0xFFFF;
    if (const char* escape = n == 1 ? common_escape(s[i]) : nullptr) {
      out += escape;
    } else if (cp == 0) {
      out += "\\0";
    } else if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp < 0xA0)) {
      fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
    } else {
      out.append(s, i, n);
    }
    i += n;
  }
}

}  // namespace

void append_quoted(std::string& out, std::string_view text, QuoteStyle style) {
  out += '"';
  switch (style) {
    case QuoteStyle::json:
      append_json(out, text);
      break;
    case QuoteStyle::log:
      append_log(out, text);
      break;
    case QuoteStyle::debug:
      append_debug(out, text);
      break;
  }
  out += '"';
}

std::string quoted_text(std::string_view text, QuoteStyle style) {
  std::string out;
  // Room for the text and both quotes; escapes may still make it grow.
  out.reserve(text.size() + 2);
  append_quoted(out, text, style);
  return out;
}

}  // namespace vandrelle::base
