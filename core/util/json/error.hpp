// The error of every JSON reading: a message in the wording that record readers across the
// system share, plus the line and column at which the reader stood when it noticed the failure.
//
// Messages come in two kinds. Syntax errors ("expected value", "EOF while parsing a string") are
// positioned the moment they are raised. Data errors ("missing field `mode`", "invalid type: null,
// expected a string") are raised without a position (line 0) by whatever notices them and get the
// position of the innermost value reader that returns them, so a missing field is reported after
// the closing brace of its record and an out-of-range number right after the number.
#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace vandrelle::json {

class Error {
 public:
  enum class Code {
    kSyntax,  // the text is not JSON (or not one value)
    kEof,     // the text ended inside a value
    kData,    // well-formed JSON of the wrong shape for the record
  };

  // Syntax and end-of-text errors; `text` is one of the messages of messages.hpp.
  static Error syntax(std::string_view text, std::size_t line, std::size_t column);
  static Error eof(std::string_view text, std::size_t line, std::size_t column);

  // Data errors, unpositioned. `unexpected` is what was found in the wording of
  // describe_*() below ("integer `5`", "null", "map"); `expected` what the reader wanted
  // ("u16", "a string", "struct Config").
  static Error custom(std::string text);
  static Error invalid_type(std::string_view unexpected, std::string_view expected);
  static Error invalid_value(std::string_view unexpected, std::string_view expected);
  static Error invalid_length(std::size_t length, std::string_view expected);
  static Error missing_field(std::string_view field);
  static Error duplicate_field(std::string_view field);
  // "unknown variant `x`, expected `a` or `b`" (one, two or "one of" many names).
  static Error unknown_variant(std::string_view variant, std::span<const std::string_view> expected);
  static Error unknown_field(std::string_view field, std::span<const std::string_view> expected);

  Code code() const { return code_; }
  // The bare message, without the position.
  const std::string& text() const { return text_; }
  // 1-based line and column; 0 when the error has not been positioned (a data error read from a
  // buffered value, or one not yet returned through a reader).
  std::size_t line() const { return line_; }
  std::size_t column() const { return column_; }
  bool positioned() const { return line_ != 0; }
  // Gives an unpositioned error its position; a positioned one keeps its own.
  void fix_position(std::size_t line, std::size_t column);

  // The full message: "missing field `mode` at line 1 column 2", or the bare text when the error
  // carries no position.
  std::string message() const;

  bool operator==(const Error&) const = default;

 private:
  Error(Code code, std::string text, std::size_t line, std::size_t column)
      : code_(code), text_(std::move(text)), line_(line), column_(column) {}

  Code code_;
  std::string text_;
  std::size_t line_ = 0;
  std::size_t column_ = 0;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

// The found part of invalid-type and invalid-value messages, as every record reader writes it.
std::string describe_unsigned(unsigned long long v);  // integer `5`
std::string describe_signed(long long v);             // integer `-5`
std::string describe_float(double v);                 // floating point `1.0`
std::string describe_bool(bool v);                    // boolean `true`
std::string describe_string(std::string_view s);      // string "a\"b"
inline constexpr std::string_view kDescribeNull = "null";
inline constexpr std::string_view kDescribeSequence = "sequence";
inline constexpr std::string_view kDescribeMap = "map";

}  // namespace vandrelle::json
