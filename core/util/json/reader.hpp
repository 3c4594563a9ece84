// Strict pull reader of JSON text. It reads one value at a time at its position, never builds a
// tree, and reports every failure with the wording and the line/column rules of error.hpp:
// duplicate keys, integers of the wrong width, fractions where integers are wanted, lone
// surrogates, control characters in strings, nesting of 128 levels and text after the document
// all fail.
//
// Record code rarely calls the low-level members directly: it lists its fields for read_record()
// (record_reader.hpp) and lets Reader::read(T&) pick the value reader by type. The read_json
// overloads at the bottom cover bool, strings, all integer widths, double, std::optional (null is
// none), std::vector (a JSON array) and std::map<std::string, T> (a JSON object); a record adds
// its own
//   json::Status read_json(json::Reader&, MyRecord&);
// in its namespace and is then readable as a member of any other record. A member reader that
// rejects a well-formed value returns Error::custom(...) through r.fix() (or unpositioned, and
// the enclosing record positions it after its closing bracket).
//
// A Reader borrows the text; keep it alive while reading. Not thread-safe; one reader per text.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/util/json/error.hpp"
#include "core/util/json/raw_value.hpp"

namespace vandrelle::json {

// What the next value starts with (after white space).
enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject, kEnd, kOther };

// A JSON number as read: integers that fit stay integers (non-negative ones unsigned, negative
// ones signed); fractions, exponents, integers beyond 64 bits and "-0" become doubles.
struct Number {
  enum class Type { kUnsigned, kSigned, kFloat };
  Type type = Type::kUnsigned;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;

  // The found part of invalid-type and invalid-value messages: "integer `5`",
  // "floating point `1.5`".
  std::string describe() const;
};

class Reader {
 public:
  enum class Mode {
    kText,      // a document or a member of one: errors get positions, nesting is limited
    kBuffered,  // a kept RawValue: see RawValue::reader()
  };

  explicit Reader(std::string_view text, Mode mode = Mode::kText);

  // Reads one value of type T at the position (white space before it skipped), through the
  // read_json overload for T. On failure the reader's position is unspecified.
  template <class T>
  Status read(T& out);

  // --- Scalars. Each skips white space first; a value of another JSON type fails with
  // "invalid type: <found>, expected <what>" positioned after the found scalar.
  Result<bool> read_bool();
  Result<std::string> read_string();
  Result<std::uint64_t> read_unsigned(std::uint64_t max, std::string_view type_name);
  Result<std::int64_t> read_signed(std::int64_t min, std::int64_t max, std::string_view type_name);
  template <std::integral T>
  Result<T> read_int();
  Result<double> read_f64();
  Result<Number> read_number();
  // The JSON null ("unit"); any other value fails with expected part "unit".
  Status read_unit();
  // Option reading: consumes a null and answers true, or consumes nothing and answers false.
  Result<bool> take_null();
  // Reads a value and drops it, validating it as JSON (as done for unknown members).
  Status skip_value();
  // Reads a value whole (validated, nesting limited in text mode) and keeps its text.
  Result<RawValue> read_raw();
  // A fieldless enum: a string naming the variant, or an object {"name": null}. Answers the
  // index into `names`; another name fails with "unknown variant `x`, expected ...".
  Result<std::size_t> read_variant(std::span<const std::string_view> names);

  // --- Containers, for readers that do not fit read_record. Pair every successful begin with
  // an end. begin_* fails with "invalid type: <found>, expected <expected>" for another value.
  Status begin_array(std::string_view expected);
  // True while another element follows; the caller then reads exactly one value.
  Result<bool> next_element();
  // Closes the array: extra elements fail with "trailing characters" ("trailing comma").
  Status end_array();
  Status begin_object(std::string_view expected);
  // The next member's key (escapes decoded), or none at the closing brace. Call colon() before
  // reading the member's value.
  Result<std::optional<std::string>> next_key();
  Status colon();
  Status end_object();
  // Counts and skips the elements left in the array being read (buffered length errors).
  Result<std::size_t> count_remaining_elements();

  // Document end: only white space may follow, else "trailing characters".
  Status finish();

  // What comes next, after white space; consumes nothing but the white space.
  Kind peek();
  // The invalid-type error for whatever value comes next (scalars are consumed so that the
  // error stands after them), positioned.
  Error invalid_type(std::string_view expected);
  // Positions an unpositioned error at the current position (text mode only).
  Error fix(Error e) const;

  Mode mode() const { return mode_; }
  bool buffered() const { return mode_ == Mode::kBuffered; }
  // Bytes consumed so far.
  std::size_t offset() const { return pos_; }

 private:
  struct Frame {
    bool first = true;
  };

  Error error_at(std::string_view text, std::size_t index, Error::Code code) const;
  Error error(std::string_view text, Error::Code code = Error::Code::kSyntax) const;
  Error peek_error(std::string_view text, Error::Code code = Error::Code::kSyntax) const;
  int skip_ws();  // next byte after white space, -1 at the end
  Status expect_ident(std::string_view rest);
  Result<Number> parse_number(bool positive);
  Status parse_string_into(std::string& out);
  Status parse_escape(std::string& out);
  Status parse_unicode_escape(std::string& out);
  Result<std::uint16_t> decode_hex_escape();
  Status ignore_string();
  Status ignore_number();
  Status validate_any();
  Status enter();
  void leave();
  Result<std::size_t> read_variant_buffered(std::span<const std::string_view> names);

  std::string_view text_;
  std::size_t pos_ = 0;
  Mode mode_;
  int remaining_depth_ = 128;
  std::vector<Frame> frames_;
};

// The type name in messages: "u8" ... "u64", "i8" ... "i64".
template <std::integral T>
constexpr std::string_view integer_type_name() {
  constexpr bool s = std::is_signed_v<T>;
  switch (sizeof(T)) {
    case 1:
      return s ? "i8" : "u8";
    case 2:
      return s ? "i16" : "u16";
    case 4:
      return s ? "i32" : "u32";
    default:
      return s ? "i64" : "u64";
  }
}

template <std::integral T>
Result<T> Reader::read_int() {
  if constexpr (std::is_signed_v<T>) {
    auto v =
        read_signed(std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), integer_type_name<T>());
    if (!v) return std::unexpected(std::move(v.error()));
    return static_cast<T>(*v);
  } else {
    auto v = read_unsigned(std::numeric_limits<T>::max(), integer_type_name<T>());
    if (!v) return std::unexpected(std::move(v.error()));
    return static_cast<T>(*v);
  }
}

// --- Value readers by type.
Status read_json(Reader& r, bool& out);
Status read_json(Reader& r, std::string& out);
Status read_json(Reader& r, double& out);
Status read_json(Reader& r, RawValue& out);

template <std::integral T>
requires(!std::same_as<T, bool>) Status read_json(Reader& r, T& out) {
  auto v = r.read_int<T>();
  if (!v) return std::unexpected(std::move(v.error()));
  out = *v;
  return {};
}

// null gives none; anything else is read as T.
template <class T>
Status read_json(Reader& r, std::optional<T>& out) {
  auto is_null = r.take_null();
  if (!is_null) return std::unexpected(std::move(is_null.error()));
  if (*is_null) {
    out.reset();
    return {};
  }
  T value{};
  if (auto s = r.read(value); !s) return s;
  out = std::move(value);
  return {};
}

// A JSON array of T ("a sequence" in type errors), elements kept in order.
template <class T>
Status read_json(Reader& r, std::vector<T>& out) {
  if (auto s = r.begin_array("a sequence"); !s) return s;
  out.clear();
  for (;;) {
    auto more = r.next_element();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    T value{};
    if (auto s = r.read(value); !s) return s;
    out.push_back(std::move(value));
  }
  return r.end_array();
}

// A JSON object read as a table from key to T ("a map" in type errors); of two members with the
// same key the later one stays.
template <class T>
Status read_json(Reader& r, std::map<std::string, T>& out) {
  if (auto s = r.begin_object("a map"); !s) return s;
  out.clear();
  for (;;) {
    auto key = r.next_key();
    if (!key) return std::unexpected(std::move(key.error()));
    if (!*key) break;
    if (auto s = r.colon(); !s) return s;
    T value{};
    if (auto s = r.read(value); !s) return s;
    out.insert_or_assign(std::move(**key), std::move(value));
  }
  return r.end_object();
}

template <class T>
Status Reader::read(T& out) {
  return read_json(*this, out);
}

// Reads a whole document: one value of type T and nothing but white space after it.
template <class T>
Result<T> parse(std::string_view text) {
  Reader r(text);
  T value{};
  if (auto s = r.read(value); !s) return std::unexpected(std::move(s.error()));
  if (auto s = r.finish(); !s) return std::unexpected(std::move(s.error()));
  return value;
}

}  // namespace vandrelle::json
