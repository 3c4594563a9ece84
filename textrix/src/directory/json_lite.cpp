/*
 * Parses JSON by recursive descent into a tree of `Value`s and words the errors for values of the
 * wrong shape. One cursor, `pos_`, moves through the text: each parsing helper starts at the first
 * byte of its item and on success leaves the cursor just past it, while `document`, `array` and
 * `object` skip the whitespace around items. The first error ends the parse and is returned, not
 * thrown, with its position computed from `pos_`. Finished values store their own end position, so
 * `error_at` can still point into the text after the parser is gone.
 */
#include "textrix/src/directory/json_lite.hpp"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <tuple>

#include <fmt/format.h>

#include "base/json_escape.hpp"
#include "base/utf8.hpp"
#include "textrix/common/debug_text.hpp"

namespace textrix::json_lite {
namespace {

// Deep nesting only appears in hostile files; refusing it keeps recursion bounded.
constexpr int kMaxDepth = 128;

// Holds a view, so the text must outlive the parser. `pos_` is never reset, so one instance parses
// one document.
class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  std::expected<Value, Error> document() {
    skip_ws();
    auto v = value(0);
    if (!v) return v;
    skip_ws();
    if (pos_ != s_.size()) return std::unexpected(fail("trailing characters"));
    return v;
  }

 private:
  // Line and column (1-based, in bytes) of the last byte of s_[0, end).
  std::pair<std::size_t, std::size_t> locate(std::size_t end) const {
    std::size_t line = 1, col = 0;
    for (std::size_t i = 0; i < end; ++i) {
      if (s_[i] == '\n') {
        ++line;
        col = 0;
      } else {
        ++col;
      }
    }
    return {line, col};
  }

  // An error at the current byte (or at the end of the input).
  Error fail(std::string message, bool eof = false) const {
    // The `+ 1` includes the offending byte itself, so its own column is reported; at the end of
    // the text there is no such byte, and the last one is used.
    const auto [line, col] = locate(pos_ < s_.size() ? pos_ + 1 : s_.size());
    return {std::move(message), line, col, eof};
  }
  Error eof_error(std::string_view what) const {
    return fail(fmt::format("EOF while parsing {}", what), true);
  }

  // Call it only once the value is consumed: in `[1,22]` the 22 is recorded at column 5 and the
  // array at column 6, its closing bracket.
  void mark_end(Value& v) const { std::tie(v.end_line, v.end_column) = locate(pos_); }

  void skip_ws() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\n' || s_[pos_] == '\t' || s_[pos_] == '\r'))
      ++pos_;
  }

  bool literal(std::string_view word) {
    // Near the end `substr` returns fewer bytes, which simply compare unequal. The cursor moves
    // only on a match, so a failure is reported at the start of the word.
    if (s_.substr(pos_, word.size()) == word) {
      pos_ += word.size();
      return true;
    }
    return false;
  }

  std::expected<Value, Error> value(int depth) {
    if (pos_ >= s_.size()) return std::unexpected(eof_error("a value"));
    // Scalars count as a level too: 128 nested arrays around a number still parse, with the number
    // at depth 128, but one more array puts it at 129 and fails.
    if (depth > kMaxDepth) return std::unexpected(fail("recursion limit exceeded"));
    Value v;
    const char c = s_[pos_];
    if (c == 'n' || c == 't' || c == 'f') {
      const std::string_view word = c == 'n' ? "null" : c == 't' ? "true" : "false";
      if (!literal(word)) {
        // Tells text that was cut short from a wrong word: `tru` at the end of the input is an EOF
        // error, while `trx` and `tr]` are not.
        if (s_.size() - pos_ < word.size() && word.starts_with(s_.substr(pos_))) {
          pos_ = s_.size();
          return std::unexpected(eof_error("a value"));
        }
        return std::unexpected(fail("expected ident"));
      }
      v.type = c == 'n' ? Value::Type::Null : Value::Type::Bool;
      v.boolean = c == 't';
    } else if (c == '"') {
      auto s = string();
      if (!s) return std::unexpected(s.error());
      v.type = Value::Type::String;
      v.text = *std::move(s);
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      if (auto e = number(v)) return std::unexpected(*e);
    } else if (c == '[') {
      ++pos_;
      v.type = Value::Type::Array;
      if (auto e = array(v, depth)) return std::unexpected(*e);
    } else if (c == '{') {
      ++pos_;
      v.type = Value::Type::Object;
      if (auto e = object(v, depth)) return std::unexpected(*e);
    } else {
      return std::unexpected(fail("expected value"));
    }
    mark_end(v);
    return v;
  }

  std::optional<Error> array(Value& v, int depth) {
    skip_ws();
    if (pos_ >= s_.size()) return eof_error("a list");
    if (s_[pos_] == ']') {
      ++pos_;
      return std::nullopt;
    }
    for (;;) {
      skip_ws();
      // After a comma a value is required, so `[1,]` fails here with "expected value" at the
      // bracket.
      auto item = value(depth + 1);
      if (!item) return item.error();
      v.items.push_back(*std::move(item));
      skip_ws();
      if (pos_ >= s_.size()) return eof_error("a list");
      if (s_[pos_] == ']') {
        ++pos_;
        return std::nullopt;
      }
      if (s_[pos_] != ',') return fail("expected `,` or `]`");
      ++pos_;
    }
  }

  std::optional<Error> object(Value& v, int depth) {
    skip_ws();
    if (pos_ >= s_.size()) return eof_error("an object");
    if (s_[pos_] == '}') {
      ++pos_;
      return std::nullopt;
    }
    for (;;) {
      skip_ws();
      if (pos_ >= s_.size()) return eof_error("an object");
      if (s_[pos_] != '"') return fail("key must be a string");
      auto key = string();
      if (!key) return key.error();
      skip_ws();
      if (pos_ >= s_.size()) return eof_error("an object");
      if (s_[pos_] != ':') return fail("expected `:`");
      ++pos_;
      skip_ws();
      auto item = value(depth + 1);
      if (!item) return item.error();
      // Repeated keys are all kept, in the order of the text. Rejecting them is left to whoever
      // reads the tree, as the footer code does with its "duplicate field" errors.
      v.fields.emplace_back(*std::move(key), *std::move(item));
      skip_ws();
      if (pos_ >= s_.size()) return eof_error("an object");
      if (s_[pos_] == '}') {
        ++pos_;
        return std::nullopt;
      }
      if (s_[pos_] != ',') return fail("expected `,` or `}`");
      ++pos_;
    }
  }

  std::optional<Error> number(Value& v) {
    const std::size_t start = pos_;
    if (s_[pos_] == '-') ++pos_;
    if (pos_ >= s_.size()) return eof_error("a value");
    if (s_[pos_] < '0' || s_[pos_] > '9') return fail("invalid number");
    // A leading zero ends the integer part: `007` is read as 0, and the remaining `07` makes the
    // caller fail on an unexpected byte.
    if (s_[pos_] == '0') {
      ++pos_;
    } else {
      while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
    }
    bool integer = true;
    if (pos_ < s_.size() && s_[pos_] == '.') {
      integer = false;
      ++pos_;
      if (pos_ >= s_.size()) return eof_error("a value");
      if (s_[pos_] < '0' || s_[pos_] > '9') return fail("invalid number");
      while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      integer = false;
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (pos_ >= s_.size()) return eof_error("a value");
      if (s_[pos_] < '0' || s_[pos_] > '9') return fail("invalid number");
      while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
    }
    // Copied because strtod and strtoull need a terminating NUL, which a view into the text does
    // not provide.
    const std::string text(s_.substr(start, pos_ - start));
    v.type = Value::Type::Number;
    v.negative = text[0] == '-';
    v.real = std::strtod(text.c_str(), nullptr);
    // `1e999` becomes infinity and is refused; `1e-999` underflows to a finite value and passes.
    if (!std::isfinite(v.real)) return fail("number out of range");
    if (integer) {
      const char* digits = text.c_str() + (v.negative ? 1 : 0);
      // strtoull sets errno on overflow but never clears it, so an ERANGE left by an earlier call
      // would be mistaken for its own.
      errno = 0;
      const unsigned long long m = std::strtoull(digits, nullptr, 10);
      // Integers beyond 64 bits are kept as reals, as their exact value cannot matter here.
      if (errno != ERANGE && (!v.negative || m <= (1ULL << 63))) {
        // Integers from -2^63 to 2^64 - 1 get here. The sign is kept apart: -5 has `negative` set
        // and a magnitude of 5.
        v.is_integer = true;
        v.magnitude = m;
      }
    }
    return std::nullopt;
  }

  std::expected<char32_t, Error> hex4() {
    // The cursor is never past the end, so this subtraction cannot wrap. Moving it to the end
    // makes the EOF error point at the last byte.
    if (s_.size() - pos_ < 4) {
      pos_ = s_.size();
      return std::unexpected(eof_error("a string"));
    }
    char32_t v = 0;
    for (int i = 0; i < 4; ++i, ++pos_) {
      const char h = s_[pos_];
      v <<= 4;
      if (h >= '0' && h <= '9')
        v |= static_cast<char32_t>(h - '0');
      else if (h >= 'a' && h <= 'f')
        v |= static_cast<char32_t>(h - 'a' + 10);
      else if (h >= 'A' && h <= 'F')
        v |= static_cast<char32_t>(h - 'A' + 10);
      else
        return std::unexpected(fail("invalid escape"));
    }
    return v;
  }

  std::expected<std::string, Error> string() {
    ++pos_;  // opening quote
    std::string out;
    for (;;) {
      if (pos_ >= s_.size()) return std::unexpected(eof_error("a string"));
      const char c = s_[pos_];
      if (c == '"') {
        ++pos_;
        return out;
      }
      // Without the cast, bytes from 0x80 up would be negative where char is signed, and non-ASCII
      // text would be rejected as control characters.
      if (static_cast<unsigned char>(c) < 0x20) {
        return std::unexpected(fail("control character (\\u0000-\\u001F) found while parsing a string"));
      }
      if (c != '\\') {
        out += c;
        ++pos_;
        continue;
      }
      ++pos_;
      if (pos_ >= s_.size()) return std::unexpected(eof_error("a string"));
      const char e = s_[pos_++];
      switch (e) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '/':
          out += '/';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          auto cp = hex4();
          if (!cp) return std::unexpected(cp.error());
          char32_t value = *cp;
          // A leading surrogate is only half a character and must be followed at once by an
          // escaped trailing one.
          if (value >= 0xD800 && value <= 0xDBFF) {
            if (s_.substr(pos_, 2) != "\\u")
              return std::unexpected(fail("lone leading surrogate in hex escape"));
            pos_ += 2;
            auto low = hex4();
            if (!low) return std::unexpected(low.error());
            if (*low < 0xDC00 || *low > 0xDFFF)
              return std::unexpected(fail("lone leading surrogate in hex escape"));
            value = 0x10000 + ((value - 0xD800) << 10) + (*low - 0xDC00);
          } else if (value >= 0xDC00 && value <= 0xDFFF) {
            return std::unexpected(fail("invalid unicode code point"));
          }
          vandrelle::base::append_utf8(out, value);
          break;
        }
        default:
          // Steps back onto the escape letter, which was already consumed, so that the error
          // points at it.
          --pos_;
          return std::unexpected(fail("invalid escape"));
      }
    }
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

std::string describe(const Value& v) {
  switch (v.type) {
    case Value::Type::Null:
      return "null";
    case Value::Type::Bool:
      return fmt::format("boolean `{}`", v.boolean ? "true" : "false");
    case Value::Type::Number:
      // An integer too large for `magnitude` has `is_integer` false and is therefore described as
      // floating point.
      if (v.is_integer)
        return fmt::format("integer `{}{}`", v.negative && v.magnitude != 0 ? "-" : "", v.magnitude);
      return fmt::format("floating point `{}`", v.real);
    case Value::Type::String:
      return fmt::format("string {}", debug_quote(v.text));
    case Value::Type::Array:
      return "sequence";
    case Value::Type::Object:
      return "map";
  }
  return {};
}

}  // namespace

std::string Error::display() const { return fmt::format("{} at line {} column {}", message, line, column); }

std::string Error::debug() const {
  return fmt::format("Error({}, line: {}, column: {})", debug_quote(message), line, column);
}

std::expected<Value, Error> parse(std::string_view text) { return Parser(text).document(); }

Error invalid_type(const Value& v, std::string_view expected) {
  return error_at(v, fmt::format("invalid type: {}, expected {}", describe(v), expected));
}

// The position is that of the value's last byte, and `eof` stays false even if the text ends
// there: the value was complete, only unsuitable.
Error error_at(const Value& v, std::string message) {
  return {std::move(message), v.end_line, v.end_column, false};
}

void append_quoted(std::string& out, std::string_view s) {
  vandrelle::base::append_quoted(out, s, vandrelle::base::QuoteStyle::json);
}

}  // namespace textrix::json_lite
