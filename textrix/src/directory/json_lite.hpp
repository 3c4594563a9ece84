// A small strict JSON reader for the two tiny documents this layer reads (file footers and the
// managed-file list). It builds a tree, remembers where each value ended (for messages), limits
// nesting depth, and reports errors with a message and a 1-based line and column.
// Internal to textrix/src/directory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace textrix::json_lite {

struct Value {
  enum class Type { Null, Bool, Number, String, Array, Object };
  Type type = Type::Null;
  bool boolean = false;
  // Numbers: integers keep their exact value; others keep the double.
  bool is_integer = false;
  bool negative = false;
  std::uint64_t magnitude = 0;  // |value| of an integer
  double real = 0;
  std::string text;                                   // String
  std::vector<Value> items;                           // Array
  std::vector<std::pair<std::string, Value>> fields;  // Object, in document order
  std::size_t end_line = 0, end_column = 0;           // where the value ended
};

struct Error {
  std::string message;
  std::size_t line = 0, column = 0;
  bool eof = false;  // the input ended too early

  // "<message> at line L column C"
  std::string display() const;
  // Error("<message>", line: L, column: C)
  std::string debug() const;
};

// Parses exactly one JSON value; whitespace around it is allowed, anything else after it is an
// error ("trailing characters").
std::expected<Value, Error> parse(std::string_view text);

// "invalid type: <what `v` is>, expected <expected>" positioned at the end of `v`.
Error invalid_type(const Value& v, std::string_view expected);
// An error positioned at the end of `v`.
Error error_at(const Value& v, std::string message);

// Appends `s` as a JSON string literal ('"', '\\' and control characters escaped).
void append_quoted(std::string& out, std::string_view s);

}  // namespace textrix::json_lite
