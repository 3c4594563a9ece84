// The lexical layer of the reader: literals, numbers, strings with their escapes, and skipping
// whole values. Split from reader.cpp to keep each file readable; both implement Reader.
#include <charconv>
#include <cmath>

#include "base/utf8.hpp"
#include "core/util/json/messages.hpp"
#include "core/util/json/reader.hpp"
#include "core/util/json/string_scan.hpp"

namespace vandrelle::json {

namespace {

bool is_digit(int c) { return c >= '0' && c <= '9'; }

// Answers -1 for a byte that is no hex digit, so a caller must test the sign before it uses the
// result.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decides whether an out-of-range decimal text overflowed (true) or underflowed (false) by the
// decimal magnitude of its first significant digit.
bool decimal_overflows(std::string_view text) {
  if (!text.empty() && text.front() == '-') text.remove_prefix(1);
  // The place of the first significant digit relative to the decimal point: "123.4" gives 3, "0.5"
  // gives 0 and "0.001" gives -2. Zeros before that digit count only once the point has been
  // passed.
  long long magnitude = 0;
  bool seen_point = false;
  bool seen_significant = false;
  std::size_t i = 0;
  for (; i < text.size() && text[i] != 'e' && text[i] != 'E'; ++i) {
    const char c = text[i];
    if (c == '.') {
      seen_point = true;
      continue;
    }
    if (!seen_significant) {
      if (c == '0') {
        if (seen_point) --magnitude;
        continue;
      }
      seen_significant = true;
    }
    if (!seen_point) ++magnitude;
  }
  long long exp = 0;
  if (i < text.size()) {
    std::string_view e = text.substr(i + 1);
    bool neg = false;
    if (!e.empty() && (e.front() == '+' || e.front() == '-')) {
      neg = e.front() == '-';
      e.remove_prefix(1);
    }
    for (char c : e) {
      // The cap keeps an exponent of any length from overflowing the sum; it is applied before the
      // sign, so it bounds both directions.
      exp = std::min<long long>(exp * 10 + (c - '0'), 1'000'000'000);
    }
    if (neg) exp = -exp;
  }
  // "1e400" gives 1 + 400, an overflow; "0.001e-400" gives -2 - 400, an underflow. The answer
  // means something only for text already found to be outside the range of a double.
  return magnitude + exp > 0;
}

}  // namespace

std::string Number::describe() const {
  switch (type) {
    case Type::kUnsigned:
      return describe_unsigned(u);
    case Type::kSigned:
      return describe_signed(i);
    case Type::kFloat:
      break;
  }
  return describe_float(f);
}

// The caller has consumed the first letter and passes the rest, such as "ull" for null. A
// mismatching byte is consumed before the error is made, so the error stands after it.
Status Reader::expect_ident(std::string_view rest) {
  for (char expected : rest) {
    if (pos_ >= text_.size()) return std::unexpected(error(msg::kEofWhileParsingValue, Error::Code::kEof));
    if (text_[pos_++] != expected) return std::unexpected(error(msg::kExpectedSomeIdent));
  }
  return {};
}

// Called with the position at the first digit (after a '-' for negative numbers).
Result<Number> Reader::parse_number(bool positive) {
  // A negative number starts one byte back, at its '-', so that the slice converted further down
  // carries the sign.
  const std::size_t start = positive ? pos_ : pos_ - 1;
  if (pos_ >= text_.size()) return std::unexpected(error(msg::kEofWhileParsingValue, Error::Code::kEof));
  const char first = text_[pos_++];
  std::uint64_t significand = 0;
  bool is_float = false;
  if (first == '0') {
    // No digit may follow a leading zero: "0" and "0.5" pass, "01" fails. The offending digit is
    // left unconsumed, hence peek_error.
    if (pos_ < text_.size() && is_digit(text_[pos_])) return std::unexpected(peek_error(msg::kInvalidNumber));
  } else if (first >= '1' && first <= '9') {
    significand = static_cast<std::uint64_t>(first - '0');
    while (pos_ < text_.size() && is_digit(text_[pos_])) {
      const auto digit = static_cast<std::uint64_t>(text_[pos_] - '0');
      // Past 64 bits the integer is kept as a double, like any number that is not exact.
      if (!is_float && significand > (UINT64_MAX - digit) / 10) is_float = true;
      // The test above asks, without overflowing, whether significand * 10 + digit still fits.
      // With 1844674407370955161 so far, a next digit 5 gives exactly UINT64_MAX, while a 6 turns
      // the number into a float. From then on the significand is stale and the value comes from
      // the text slice instead.
      if (!is_float) significand = significand * 10 + digit;
      ++pos_;
    }
  } else {
    return std::unexpected(error(msg::kInvalidNumber));
  }
  if (pos_ < text_.size() && text_[pos_] == '.') {
    ++pos_;
    bool any = false;
    while (pos_ < text_.size() && is_digit(text_[pos_])) {
      ++pos_;
      any = true;
    }
    // A point needs at least one digit after it: "1.x" is an invalid number, while "1." at the end
    // of the text is reported as end of input.
    if (!any) {
      if (pos_ < text_.size()) return std::unexpected(peek_error(msg::kInvalidNumber));
      return std::unexpected(peek_error(msg::kEofWhileParsingValue, Error::Code::kEof));
    }
    is_float = true;
  }
  if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    ++pos_;
    if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (pos_ >= text_.size()) return std::unexpected(error(msg::kEofWhileParsingValue, Error::Code::kEof));
    if (!is_digit(text_[pos_++])) return std::unexpected(error(msg::kInvalidNumber));
    while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
    is_float = true;
  }
  Number n;
  if (!is_float) {
    if (positive) {
      n.type = Number::Type::kUnsigned;
      n.u = significand;
      return n;
    }
    // "-0" has no signed-integer form distinct from 0, so it stays a float, as do negatives
    // below the signed 64-bit range.
    if (significand != 0 && significand <= 9223372036854775808ULL) {
      n.type = Number::Type::kSigned;
      // That one magnitude has no positive int64 counterpart to negate, so INT64_MIN is given
      // directly.
      n.i = significand == 9223372036854775808ULL ? INT64_MIN : -static_cast<std::int64_t>(significand);
      return n;
    }
  }
  n.type = Number::Type::kFloat;
  const std::string_view slice = text_.substr(start, pos_ - start);
  double value = 0;
  auto res = std::from_chars(slice.data(), slice.data() + slice.size(), value);
  // The scan above has already checked the syntax, so range is the only failure tested here.
  // from_chars leaves the value untouched in that case and does not tell too large from too small,
  // which is why the text is examined again.
  if (res.ec == std::errc::result_out_of_range) {
    if (decimal_overflows(slice)) return std::unexpected(error(msg::kNumberOutOfRange));
    // Underflow is no error: the number becomes zero and keeps its sign, so "-1e-400" reads as
    // -0.0.
    value = positive ? 0.0 : -0.0;
  }
  n.f = value;
  return n;
}

// Expects the position just past the opening quote and leaves it past the closing one. Text is
// appended to the output, never cleared first: plain runs are copied whole, and each escape adds
// its decoded character between them.
Status Reader::parse_string_into(std::string& out) {
  for (;;) {
    const std::size_t start = pos_;
    pos_ = detail::first_special(text_, pos_);
    out.append(text_.substr(start, pos_ - start));
    if (pos_ == text_.size()) return std::unexpected(error(msg::kEofWhileParsingString, Error::Code::kEof));
    const char b = text_[pos_++];
    if (b == '"') {
      // Checked once over the joined text rather than per run, so a bad byte sequence is reported
      // only after the closing quote has been consumed.
      if (!base::is_valid_utf8(out)) return std::unexpected(error(msg::kInvalidUnicodeCodePoint));
      return {};
    }
    if (b != '\\') return std::unexpected(error(msg::kControlCharacterWhileParsingString));
    if (auto s = parse_escape(out); !s) return s;
  }
}

Status Reader::parse_escape(std::string& out) {
  if (pos_ >= text_.size()) return std::unexpected(error(msg::kEofWhileParsingString, Error::Code::kEof));
  switch (text_[pos_++]) {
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
    case 'u':
      return parse_unicode_escape(out);
    default:
      return std::unexpected(error(msg::kInvalidEscape));
  }
  return {};
}

// Expects the position just past the 'u' and not beyond the end of the text, since the subtraction
// below is unsigned. If fewer than four bytes are left, the position moves to the end before the
// error is made.
Result<std::uint16_t> Reader::decode_hex_escape() {
  if (text_.size() - pos_ < 4) {
    pos_ = text_.size();
    return std::unexpected(error(msg::kEofWhileParsingString, Error::Code::kEof));
  }
  int value = 0;
  bool ok = true;
  for (int k = 0; k < 4; ++k) {
    const int h = hex_value(text_[pos_ + k]);
    // A bad digit does not stop the loop: all four bytes are consumed first, so the error stands
    // after the whole group.
    if (h < 0) ok = false;
    value = value * 16 + (h < 0 ? 0 : h);
  }
  pos_ += 4;
  if (!ok) return std::unexpected(error(msg::kInvalidEscape));
  return static_cast<std::uint16_t>(value);
}

// A text string holds Unicode scalar values only: a surrogate must come as a leading one
// followed at once by an escaped trailing one.
Status Reader::parse_unicode_escape(std::string& out) {
  auto n = decode_hex_escape();
  if (!n) return std::unexpected(std::move(n.error()));
  if (*n >= 0xDC00 && *n <= 0xDFFF) return std::unexpected(error(msg::kLoneLeadingSurrogateInHexEscape));
  // Anything outside the surrogate ranges is a complete character by itself.
  if (*n < 0xD800 || *n > 0xDBFF) {
    base::append_utf8(out, *n);
    return {};
  }
  for (const char want : {'\\', 'u'}) {
    if (pos_ >= text_.size()) return std::unexpected(error(msg::kEofWhileParsingString, Error::Code::kEof));
    if (text_[pos_++] != want) return std::unexpected(error(msg::kUnexpectedEndOfHexEscape));
  }
  auto n2 = decode_hex_escape();
  if (!n2) return std::unexpected(std::move(n2.error()));
  if (*n2 < 0xDC00 || *n2 > 0xDFFF) return std::unexpected(error(msg::kLoneLeadingSurrogateInHexEscape));
  base::append_utf8(out, ((static_cast<std::uint32_t>(*n - 0xD800) << 10) | (*n2 - 0xDC00u)) + 0x10000u);
  return {};
}

// Skipped strings are only checked for their syntax; their text is never used.
Status Reader::ignore_string() {
  for (;;) {
    while (pos_ < text_.size()) {
      // Unsigned, because where char is signed the bytes of multi-byte characters would be
      // negative and pass for control characters.
      const auto b = static_cast<unsigned char>(text_[pos_]);
      if (b == '"' || b == '\\' || b < 0x20) break;
      ++pos_;
    }
    if (pos_ == text_.size()) return std::unexpected(error(msg::kEofWhileParsingString, Error::Code::kEof));
    const char b = text_[pos_];
    if (b == '"') {
      ++pos_;
      return {};
    }
    if (b != '\\') return std::unexpected(error(msg::kControlCharacterWhileParsingString));
    ++pos_;
    if (pos_ >= text_.size()) return std::unexpected(error(msg::kEofWhileParsingString, Error::Code::kEof));
    switch (text_[pos_++]) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        break;
      case 'u':
        // Only the four hex digits are checked; the decoded unit is dropped and pairing of
        // surrogates is not looked at.
        if (auto h = decode_hex_escape(); !h) return std::unexpected(std::move(h.error()));
        break;
      default:
        return std::unexpected(error(msg::kInvalidEscape));
    }
  }
}

// After an optional '-'. Range is not checked: a skipped number is never converted.
Status Reader::ignore_number() {
  // At the end of the text the zero byte matches neither digit branch and so ends in the
  // invalid-number error.
  const char first = pos_ < text_.size() ? text_[pos_++] : '\0';
  if (first == '0') {
    if (pos_ < text_.size() && is_digit(text_[pos_])) return std::unexpected(peek_error(msg::kInvalidNumber));
  } else if (first >= '1' && first <= '9') {
    while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
  } else {
    return std::unexpected(error(msg::kInvalidNumber));
  }
  if (pos_ < text_.size() && text_[pos_] == '.') {
    ++pos_;
    bool any = false;
    while (pos_ < text_.size() && is_digit(text_[pos_])) {
      ++pos_;
      any = true;
    }
    if (!any) return std::unexpected(peek_error(msg::kInvalidNumber));
  }
  if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    ++pos_;
    if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    const char d = pos_ < text_.size() ? text_[pos_++] : '\0';
    if (!is_digit(d)) return std::unexpected(error(msg::kInvalidNumber));
    while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
  }
  return {};
}

// Iterative, with an explicit stack of open brackets, so skipping a deeply nested value of an
// unknown member needs no recursion and is not subject to the nesting limit.
Status Reader::skip_value() {
  // Holds one '[' or '{' for each container still open around the value about to be read; it is
  // empty while the outermost value is read.
  std::string stack;
  for (;;) {
    int c = skip_ws();
    if (c < 0) return std::unexpected(peek_error(msg::kEofWhileParsingValue, Error::Code::kEof));
    char opened = 0;
    switch (c) {
      case 'n':
        ++pos_;
        if (auto s = expect_ident("ull"); !s) return s;
        break;
      case 't':
        ++pos_;
        if (auto s = expect_ident("rue"); !s) return s;
        break;
      case 'f':
        ++pos_;
        if (auto s = expect_ident("alse"); !s) return s;
        break;
      case '"':
        ++pos_;
        if (auto s = ignore_string(); !s) return s;
        break;
      case '[':
      case '{':
        ++pos_;
        opened = static_cast<char>(c);
        break;
      default:
        if (c == '-') {
          ++pos_;
        } else if (!is_digit(c)) {
          return std::unexpected(peek_error(msg::kExpectedSomeValue));
        }
        if (auto s = ignore_number(); !s) return s;
    }
    // True once a complete value stands before the position, false right after an opening bracket.
    // This is what rejects "[,1]" while letting "[]" close.
    bool accept_comma;
    char frame;
    if (opened != 0) {
      accept_comma = false;
      frame = opened;
    } else if (!stack.empty()) {
      accept_comma = true;
      frame = stack.back();
      stack.pop_back();
    } else {
      // A scalar outside any container is the whole value; nothing behind it is consumed.
      return {};
    }
    // Close as many containers as end here; stop at the next element or member.
    for (;;) {
      c = skip_ws();
      if (c == ',' && accept_comma) {
        ++pos_;
        break;
      }
      const bool closes = (c == ']' && frame == '[') || (c == '}' && frame == '{');
      if (!closes) {
        if (c < 0) {
          return std::unexpected(peek_error(
              frame == '[' ? msg::kEofWhileParsingList : msg::kEofWhileParsingObject, Error::Code::kEof));
        }
        if (accept_comma) {
          return std::unexpected(
              peek_error(frame == '[' ? msg::kExpectedListCommaOrEnd : msg::kExpectedObjectCommaOrEnd));
        }
        // The first element or member of a container just opened: its byte stays unconsumed for
        // the code below or the next round. A wrong bracket also comes this way, and "[}" then
        // fails as no value.
        break;
      }
      ++pos_;
      if (stack.empty()) return {};
      frame = stack.back();
      stack.pop_back();
      // The container just closed is itself a finished value of its parent, so a comma or another
      // closing bracket may follow. In "[1,[]]" both brackets at the end are consumed by this
      // loop.
      accept_comma = true;
    }
    // Key and colon are consumed here, so the outer loop only ever meets values. After a comma a
    // key is required, which makes {"a":1,} fail at the brace.
    if (frame == '{') {
      c = skip_ws();
      if (c < 0) return std::unexpected(peek_error(msg::kEofWhileParsingObject, Error::Code::kEof));
      if (c != '"') return std::unexpected(peek_error(msg::kKeyMustBeAString));
      ++pos_;
      if (auto s = ignore_string(); !s) return s;
      c = skip_ws();
      if (c < 0) return std::unexpected(peek_error(msg::kEofWhileParsingObject, Error::Code::kEof));
      if (c != ':') return std::unexpected(peek_error(msg::kExpectedColon));
      ++pos_;
    }
    // Puts back the container whose next value is now due; the outer loop takes it off again when
    // a scalar ends, the inner one when a nested container closes.
    stack.push_back(frame);
  }
}

}  // namespace vandrelle::json
