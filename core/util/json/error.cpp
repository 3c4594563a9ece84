/*
 * Builds the errors of JSON reading and the phrases that describe an offending value. The
 * data-error factories all go through custom, which leaves the position at 0:0 until fix_position
 * supplies one. The describe functions produce the "unexpected" half of the invalid type and
 * invalid value messages, so a reader first describes what it found and then passes that text to a
 * factory.
 */
#include "core/util/json/error.hpp"

#include <fmt/format.h>

#include "core/util/json/writer.hpp"

namespace vandrelle::json {

Error Error::syntax(std::string_view text, std::size_t line, std::size_t column) {
  return Error(Code::kSyntax, std::string(text), line, column);
}

Error Error::eof(std::string_view text, std::size_t line, std::size_t column) {
  return Error(Code::kEof, std::string(text), line, column);
}

Error Error::custom(std::string text) { return Error(Code::kData, std::move(text), 0, 0); }

Error Error::invalid_type(std::string_view unexpected, std::string_view expected) {
  return custom(fmt::format("invalid type: {}, expected {}", unexpected, expected));
}

Error Error::invalid_value(std::string_view unexpected, std::string_view expected) {
  return custom(fmt::format("invalid value: {}, expected {}", unexpected, expected));
}

Error Error::invalid_length(std::size_t length, std::string_view expected) {
  return custom(fmt::format("invalid length {}, expected {}", length, expected));
}

Error Error::missing_field(std::string_view field) {
  return custom(fmt::format("missing field `{}`", field));
}

Error Error::duplicate_field(std::string_view field) {
  return custom(fmt::format("duplicate field `{}`", field));
}

namespace {

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string one_of(std::span<const std::string_view> names) {
  // The callers deal with an empty list themselves, because here it would yield "one of " with
  // nothing after it.
  if (names.size() == 1) return fmt::format("`{}`", names[0]);
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i != 0) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

}  // namespace

Error Error::unknown_variant(std::string_view variant, std::span<const std::string_view> expected) {
  // An empty list gets its own sentence, since "expected" would have no names to follow it.
  if (expected.empty()) return custom(fmt::format("unknown variant `{}`, there are no variants", variant));
  return custom(fmt::format("unknown variant `{}`, expected {}", variant, one_of(expected)));
}

Error Error::unknown_field(std::string_view field, std::span<const std::string_view> expected) {
  if (expected.empty()) return custom(fmt::format("unknown field `{}`, there are no fields", field));
  return custom(fmt::format("unknown field `{}`, expected {}", field, one_of(expected)));
}

void Error::fix_position(std::size_t line, std::size_t column) {
  // Lines count from 1, so 0 can stand for "not set". The first position wins: when an error
  // travels out through several nested readers, the innermost one's position survives.
  if (line_ != 0) return;
  line_ = line;
  column_ = column;
}

std::string Error::message() const {
  if (line_ == 0) return text_;
  return fmt::format("{} at line {} column {}", text_, line_, column_);
}

std::string describe_unsigned(unsigned long long v) { return fmt::format("integer `{}`", v); }
std::string describe_signed(long long v) { return fmt::format("integer `{}`", v); }
// The number goes through the JSON writer's formatting, so a whole float keeps its fraction and
// 4.0 is shown as `4.0`, not as an integer.
std::string describe_float(double v) { return fmt::format("floating point `{}`", format_f64(v)); }
std::string describe_bool(bool v) { return v ? "boolean `true`" : "boolean `false`"; }

// The string in double quotes with the escapes a debugging print uses: \t \r \n \\ \" \0 and
// \u{..} for other control characters. Input is valid UTF-8 (the reader checked it).
std::string describe_string(std::string_view s) {
  std::string out = "string \"";
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '\t':
        out += "\\t";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '"':
        out += "\\\"";
        continue;
      case 0:
        out += "\\0";
        continue;
      default:
        break;
    }
    if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\u{{{:x}}}", c);
    } else if (c == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(s[i + 1]) <= 0x9f) {
      // C1 control characters are not printable either.
      out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(s[i + 1]));
      ++i;
    } else {
      // Bytes of other multi-byte characters are copied one by one and so come out unchanged.
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

}  // namespace vandrelle::json
