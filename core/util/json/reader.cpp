/*
 * Pulls JSON values from a text it only borrows, handing back either a value or an Error. For
 * containers the caller calls begin, then asks for the next element or key until there is none,
 * then calls end, which consumes the closing bracket. The shared state is the byte position, a
 * stack of frames noting whether a container's first entry is still to come, and in text mode the
 * nesting depth left. Buffered mode rereads kept values without positions or depth counting. The
 * read_json overloads connect plain member types to these readers.
 */
#include "core/util/json/reader.hpp"

#include "core/util/json/messages.hpp"
#include "core/util/json/writer.hpp"

namespace vandrelle::json {

namespace {

// JSON allows only these four characters between tokens; other Unicode spaces are errors.
bool is_ws(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }
bool is_digit(int c) { return c >= '0' && c <= '9'; }

}  // namespace

Reader::Reader(std::string_view text, Mode mode) : text_(text), mode_(mode) {}

Error Reader::error_at(std::string_view text, std::size_t index, Error::Code code) const {
  if (mode_ == Mode::kBuffered) {
    return code == Error::Code::kEof ? Error::eof(text, 0, 0) : Error::syntax(text, 0, 0);
  }
  // Line and column are worked out by rescanning from the start, so successful reading pays
  // nothing for tracking them. Columns count bytes, not characters.
  std::size_t line = 1;
  std::size_t column = 0;
  for (std::size_t i = 0; i < index && i < text_.size(); ++i) {
    if (text_[i] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  return code == Error::Code::kEof ? Error::eof(text, line, column) : Error::syntax(text, line, column);
}

// Errors noticed at the byte just consumed point at it; errors noticed while looking at the
// next byte point one further, so both name the offending character's column.
Error Reader::error(std::string_view text, Error::Code code) const { return error_at(text, pos_, code); }

Error Reader::peek_error(std::string_view text, Error::Code code) const {
  // In `[1 2]` the reader stands before the `2` at offset 3, so the error names column 4. At the
  // end of the text the index is capped, and the error points at the last byte.
  return error_at(text, std::min(pos_ + 1, text_.size()), code);
}

Error Reader::fix(Error e) const {
  // Errors that already have a position pass through unchanged, so calling this at every level on
  // the way out does no harm.
  if (mode_ == Mode::kBuffered || e.positioned()) return e;
  // A throwaway error is built only to reuse the line and column calculation.
  const Error where = error_at("", pos_, Error::Code::kSyntax);
  e.fix_position(where.line(), where.column());
  return e;
}

int Reader::skip_ws() {
  while (pos_ < text_.size() && is_ws(text_[pos_])) ++pos_;
  // Returns the next byte without consuming it, or -1 at the end. The unsigned cast matters: as a
  // signed char, byte 0xFF would itself be -1 and look like the end of the text.
  return pos_ < text_.size() ? static_cast<unsigned char>(text_[pos_]) : -1;
}

Kind Reader::peek() {
  // Only the first byte is looked at, so `nope` is reported as null here and fails later, when it
  // is read.
  switch (skip_ws()) {
    case -1:
      return Kind::kEnd;
    case 'n':
      return Kind::kNull;
    case 't':
    case 'f':
      return Kind::kBool;
    case '"':
      return Kind::kString;
    case '[':
      return Kind::kArray;
    case '{':
      return Kind::kObject;
    case '-':
      return Kind::kNumber;
    default:
      return is_digit(text_[pos_]) ? Kind::kNumber : Kind::kOther;
  }
}

Result<Number> Reader::read_number() {
  const int c = skip_ws();
  if (c < 0) return std::unexpected(peek_error(msg::kEofWhileParsingValue, Error::Code::kEof));
  if (c == '-') {
    // The minus sign is consumed here and its presence passed on through the flag.
    ++pos_;
    return parse_number(false);
  }
  if (is_digit(c)) return parse_number(true);
  return std::unexpected(invalid_type("a number"));
}

Result<std::uint64_t> Reader::read_unsigned(std::uint64_t max, std::string_view type_name) {
  const int c = skip_ws();
  if (c < 0) return std::unexpected(peek_error(msg::kEofWhileParsingValue, Error::Code::kEof));
  // Tested before read_number so that the message names the wanted type, such as `u32`, and not
  // just "a number".
  if (c != '-' && !is_digit(c)) return std::unexpected(invalid_type(type_name));
  auto n = read_number();
  if (!n) return std::unexpected(std::move(n.error()));
  switch (n->type) {
    case Number::Type::kUnsigned:
      // With a maximum of 4294967295, the number 4294967296 parses well as an integer and is
      // refused here as an invalid value. Negative input is an invalid value too, while a float
      // falls through to an invalid type.
      if (n->u > max) return std::unexpected(fix(Error::invalid_value(n->describe(), type_name)));
      return n->u;
    case Number::Type::kSigned:
      return std::unexpected(fix(Error::invalid_value(n->describe(), type_name)));
    case Number::Type::kFloat:
      break;
  }
  return std::unexpected(fix(Error::invalid_type(n->describe(), type_name)));
}

Result<std::int64_t> Reader::read_signed(std::int64_t min, std::int64_t max, std::string_view type_name) {
  const int c = skip_ws();
  if (c < 0) return std::unexpected(peek_error(msg::kEofWhileParsingValue, Error::Code::kEof));
  if (c != '-' && !is_digit(c)) return std::unexpected(invalid_type(type_name));
  auto n = read_number();
  if (!n) return std::unexpected(std::move(n.error()));
  switch (n->type) {
    case Number::Type::kUnsigned:
      // The comparison is made in unsigned arithmetic, so `max` must not be negative. It also
      // guarantees that the cast below cannot overflow.
      if (n->u > static_cast<std::uint64_t>(max)) {
        return std::unexpected(fix(Error::invalid_value(n->describe(), type_name)));
      }
      return static_cast<std::int64_t>(n->u);
    case Number::Type::kSigned:
      if (n->i < min || n->i > max)
        return std::unexpected(fix(Error::invalid_value(n->describe(), type_name)));
      return n->i;
    case Number::Type::kFloat:
      break;
  }
  return std::unexpected(fix(Error::invalid_type(n->describe(), type_name)));
}

Result<double> Reader::read_f64() {
  const int c = skip_ws();
  if (c < 0) return std::unexpected(peek_error(msg::kEofWhileParsingValue, Error::Code::kEof));
  if (c != '-' && !is_digit(c)) return std::unexpected(invalid_type(msg::kExpectF64));
  auto n = read_number();
  if (!n) return std::unexpected(std::move(n.error()));
  switch (n->type) {
    case Number::Type::kUnsigned:
      // Integers are accepted where a float is wanted; beyond 2^53 the conversion may round.
      return static_cast<double>(n->u);
    case Number::Type::kSigned:
      return static_cast<double>(n->i);
    case Number::Type::kFloat:
      break;
  }
  return n->f;
}

Result<bool> Reader::read_bool() {
  const int c = skip_ws();
  if (c < 0) return std::unexpected(peek_error(msg::kEofWhileParsingValue, Error::Code::kEof));
  if (c == 't' || c == 'f') {
    ++pos_;
    // The first letter has decided which word must follow, so only the rest is compared.
    if (auto s = expect_ident(c == 't' ? "rue" : "alse"); !s) return std::unexpected(std::move(s.error()));
    return c == 't';
  }
  return std::unexpected(invalid_type(msg::kExpectBool));
}

Result<std::string> Reader::read_string() {
  const int c = skip_ws();
  if (c < 0) return std::unexpected(peek_error(msg::kEofWhileParsingValue, Error::Code::kEof));
  if (c != '"') return std::unexpected(invalid_type(msg::kExpectString));
  ++pos_;
  std::string out;
  if (auto s = parse_string_into(out); !s) return std::unexpected(std::move(s.error()));
  return out;
}

Status Reader::read_unit() {
  const int c = skip_ws();
  if (c < 0) return std::unexpected(peek_error(msg::kEofWhileParsingValue, Error::Code::kEof));
  if (c != 'n') return std::unexpected(invalid_type(msg::kExpectUnit));
  ++pos_;
  return expect_ident("ull");
}

Result<bool> Reader::take_null() {
  // The end of the text also answers false, leaving it to the next reader to report it. Once an
  // `n` is seen the word must be complete; `nul` is an error, not false.
  if (skip_ws() != 'n') return false;
  ++pos_;
  if (auto s = expect_ident("ull"); !s) return std::unexpected(std::move(s.error()));
  return true;
}

// Describes the value at the cursor for an "invalid type" error. Scalars are consumed first, so
// the error is positioned after them, and a malformed scalar reports its own syntax error instead.
// Arrays and objects are not entered, so there the position stays just before the bracket.
Error Reader::invalid_type(std::string_view expected) {
  std::string found;
  const int c = skip_ws();
  switch (c) {
    case 'n':
      ++pos_;
      if (auto s = expect_ident("ull"); !s) return s.error();
      found = kDescribeNull;
      break;
    case 't':
    case 'f':
      ++pos_;
      if (auto s = expect_ident(c == 't' ? "rue" : "alse"); !s) return s.error();
      found = describe_bool(c == 't');
      break;
    case '"': {
      ++pos_;
      std::string s;
      if (auto st = parse_string_into(s); !st) return st.error();
      found = describe_string(s);
      break;
    }
    case '[':
      found = kDescribeSequence;
      break;
    case '{':
      found = kDescribeMap;
      break;
    default: {
      // A byte that cannot start a value is a syntax error, not a type mismatch; text beginning
      // with a byte-order mark ends up here.
      if (c != '-' && !is_digit(c)) return peek_error(msg::kExpectedSomeValue);
      if (c == '-') ++pos_;
      auto n = parse_number(c != '-');
      if (!n) return n.error();
      found = n->describe();
    }
  }
  return fix(Error::invalid_type(found, expected));
}

// After the opening quote. Decodes escapes, checks that the result is UTF-8 and stops after the
// closing quote.
Status Reader::enter() {
  // Steps into an array or object. Buffered mode skips the depth count. On refusal the count is
  // restored, because no leave() follows a failed enter().
  if (mode_ == Mode::kText && --remaining_depth_ == 0) {
    ++remaining_depth_;
    return std::unexpected(peek_error(msg::kRecursionLimitExceeded));
  }
  ++pos_;
  frames_.push_back({});
  return {};
}

// Undoes one successful enter(). Without it the depth would keep shrinking, and a long run of
// sibling containers would hit the nesting limit.
void Reader::leave() {
  if (!frames_.empty()) frames_.pop_back();
  if (mode_ == Mode::kText) ++remaining_depth_;
}

Status Reader::begin_array(std::string_view expected) {
  const int c = skip_ws();
  if (c < 0) return std::unexpected(peek_error(msg::kEofWhileParsingValue, Error::Code::kEof));
  if (c != '[') return std::unexpected(invalid_type(expected));
  return enter();
}

Result<bool> Reader::next_element() {
  // Answers whether another element follows and leaves the cursor on it; a closing bracket is left
  // for end_array. May only be called between begin_array and end_array, since it uses the
  // innermost frame.
  int c = skip_ws();
  if (c == ']') return false;
  Frame& f = frames_.back();
  // A comma is a separator only after the first element. In `[,1]` it is not consumed here, so the
  // element reader meets it and reports "expected value".
  if (c == ',' && !f.first) {
    ++pos_;
    c = skip_ws();
  } else if (c >= 0) {
    if (!f.first) return std::unexpected(peek_error(msg::kExpectedListCommaOrEnd));
    f.first = false;
  } else {
    return std::unexpected(peek_error(msg::kEofWhileParsingList, Error::Code::kEof));
  }
  // Reached for `[1,]`: the comma was consumed and the bracket came straight after it.
  if (c == ']') return std::unexpected(peek_error(msg::kTrailingComma));
  if (c < 0) return std::unexpected(peek_error(msg::kEofWhileParsingValue, Error::Code::kEof));
  return true;
}

Status Reader::end_array() {
  leave();
  const int c = skip_ws();
  if (c == ']') {
    ++pos_;
    return {};
  }
  if (c == ',') {
    ++pos_;
    // The caller may stop before the array does. If it took one element of `[1,2]`, the rest is
    // "trailing characters"; for `[1,]` the message is "trailing comma".
    return std::unexpected(peek_error(skip_ws() == ']' ? msg::kTrailingComma : msg::kTrailingCharacters));
  }
  if (c >= 0) return std::unexpected(peek_error(msg::kTrailingCharacters));
  return std::unexpected(peek_error(msg::kEofWhileParsingList, Error::Code::kEof));
}

// Counts from the current element on and stops before the closing bracket, so end_array is still
// due afterwards. Elements already read are not included.
Result<std::size_t> Reader::count_remaining_elements() {
  std::size_t count = 0;
  for (;;) {
    auto more = next_element();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) return count;
    if (auto s = skip_value(); !s) return std::unexpected(std::move(s.error()));
    ++count;
  }
}

Status Reader::begin_object(std::string_view expected) {
  const int c = skip_ws();
  if (c < 0) return std::unexpected(peek_error(msg::kEofWhileParsingValue, Error::Code::kEof));
  if (c != '{') return std::unexpected(invalid_type(expected));
  return enter();
}

// On success the key has been consumed and colon() must be called before the value is read. An
// empty optional means the closing brace is next, left for end_object.
Result<std::optional<std::string>> Reader::next_key() {
  int c = skip_ws();
  if (c == '}') return std::nullopt;
  Frame& f = frames_.back();
  if (c == ',' && !f.first) {
    ++pos_;
    c = skip_ws();
  } else if (c >= 0) {
    if (!f.first) return std::unexpected(peek_error(msg::kExpectedObjectCommaOrEnd));
    f.first = false;
  } else {
    return std::unexpected(peek_error(msg::kEofWhileParsingObject, Error::Code::kEof));
  }
  if (c == '"') {
    ++pos_;
    std::string key;
    if (auto s = parse_string_into(key); !s) return std::unexpected(std::move(s.error()));
    return key;
  }
  if (c == '}') return std::unexpected(peek_error(msg::kTrailingComma));
  if (c >= 0) return std::unexpected(peek_error(msg::kKeyMustBeAString));
  return std::unexpected(peek_error(msg::kEofWhileParsingValue, Error::Code::kEof));
}

Status Reader::colon() {
  const int c = skip_ws();
  if (c == ':') {
    ++pos_;
    return {};
  }
  if (c >= 0) return std::unexpected(peek_error(msg::kExpectedColon));
  return std::unexpected(peek_error(msg::kEofWhileParsingObject, Error::Code::kEof));
}

Status Reader::end_object() {
  leave();
  const int c = skip_ws();
  if (c == '}') {
    ++pos_;
    return {};
  }
  // Unlike end_array this does not look past the comma, so the message is the same whether or not
  // another member follows.
  if (c == ',') return std::unexpected(peek_error(msg::kTrailingComma));
  if (c >= 0) return std::unexpected(peek_error(msg::kTrailingCharacters));
  return std::unexpected(peek_error(msg::kEofWhileParsingObject, Error::Code::kEof));
}

Status Reader::finish() {
  // White space after the value is fine, but `{"device_id":"d"} x` fails here. Reading a value
  // does not check this, so whoever wants the whole text to be one value has to call it last.
  if (skip_ws() >= 0) return std::unexpected(peek_error(msg::kTrailingCharacters));
  return {};
}

// Reads any value as a generic reader would: numbers are converted (so an overflowing float
// fails here), strings decoded and checked, nesting counted.
Status Reader::validate_any() {
  const int c = skip_ws();
  switch (c) {
    case -1:
      return std::unexpected(peek_error(msg::kEofWhileParsingValue, Error::Code::kEof));
    case 'n':
    case 't':
    case 'f': {
      ++pos_;
      return expect_ident(c == 'n' ? "ull" : c == 't' ? "rue" : "alse");
    }
    case '"': {
      ++pos_;
      std::string s;
      return parse_string_into(s);
    }
    case '[': {
      if (auto s = enter(); !s) return s;
      for (;;) {
        // An error returns at once without leave(), so frames and depth stay as they were at the
        // failure and the reader cannot be used to carry on.
        auto more = next_element();
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) break;
        if (auto s = validate_any(); !s) return s;
      }
      return end_array();
    }
    case '{': {
      if (auto s = enter(); !s) return s;
      for (;;) {
        auto key = next_key();
        if (!key) return std::unexpected(std::move(key.error()));
        if (!*key) break;
        if (auto s = colon(); !s) return s;
        if (auto s = validate_any(); !s) return s;
      }
      return end_object();
    }
    default:
      break;
  }
  if (c != '-' && !is_digit(c)) return std::unexpected(peek_error(msg::kExpectedSomeValue));
  auto n = read_number();
  if (!n) return std::unexpected(std::move(n.error()));
  return {};
}

Result<RawValue> Reader::read_raw() {
  // Leading space is skipped before the start is noted, because RawValue recognises the kind of
  // value by its first byte. Space inside the value is kept as written.
  skip_ws();
  const std::size_t start = pos_;
  if (auto s = validate_any(); !s) return std::unexpected(std::move(s.error()));
  return RawValue(std::string(text_.substr(start, pos_ - start)));
}

Result<std::size_t> Reader::read_variant(std::span<const std::string_view> names) {
  // Kept values follow different error wording and a different order of checks, hence the separate
  // path.
  if (mode_ == Mode::kBuffered) return read_variant_buffered(names);
  auto lookup = [&](const std::string& name) -> Result<std::size_t> {
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == name) return i;
    }
    return std::unexpected(fix(Error::unknown_variant(name, names)));
  };
  const int c = skip_ws();
  if (c == '"') {
    auto name = read_string();
    if (!name) return std::unexpected(std::move(name.error()));
    return lookup(*name);
  }
  if (c < 0) return std::unexpected(peek_error(msg::kEofWhileParsingValue, Error::Code::kEof));
  if (c != '{') return std::unexpected(peek_error(msg::kExpectedSomeValue));
  // {"variant": null}: the object form of a variant without data.
  if (auto s = enter(); !s) return std::unexpected(std::move(s.error()));
  const int k = skip_ws();
  // Checked before read_string so that `{5:null}` complains about a variant identifier and not
  // about a string. The frame is left first, as no closing brace will be read.
  if (k != '"') {
    leave();
    if (k < 0) return std::unexpected(peek_error(msg::kEofWhileParsingValue, Error::Code::kEof));
    return std::unexpected(invalid_type(msg::kExpectVariantIdentifier));
  }
  auto name = read_string();
  if (!name) return std::unexpected(std::move(name.error()));
  // An unknown name is reported before its value is looked at.
  auto index = lookup(*name);
  if (!index) return index;
  if (auto s = colon(); !s) return std::unexpected(std::move(s.error()));
  if (auto s = read_unit(); !s) return std::unexpected(std::move(s.error()));
  leave();
  const int e = skip_ws();
  if (e == '}') {
    ++pos_;
    return index;
  }
  // These two use the position of the last consumed byte, not the next one: for
  // `{"a":null,"b":null}` the column is 9, the end of `null`, and not the comma at 10.
  if (e >= 0) return std::unexpected(error(msg::kExpectedSomeValue));
  return std::unexpected(error(msg::kEofWhileParsingObject, Error::Code::kEof));
}

Result<std::size_t> Reader::read_variant_buffered(std::span<const std::string_view> names) {
  auto lookup = [&](const std::string& name) -> Result<std::size_t> {
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == name) return i;
    }
    return std::unexpected(Error::unknown_variant(name, names));
  };
  const int c = skip_ws();
  if (c == '"') {
    auto name = read_string();
    if (!name) return std::unexpected(std::move(name.error()));
    return lookup(*name);
  }
  if (c != '{') return std::unexpected(invalid_type(msg::kExpectStringOrMap));
  // Prepared once because it serves both an object without members and one with more than one.
  const Error not_single = Error::invalid_value(kDescribeMap, msg::kExpectMapWithSingleKey);
  if (auto s = enter(); !s) return std::unexpected(std::move(s.error()));
  auto key = next_key();
  if (!key) return std::unexpected(std::move(key.error()));
  if (!*key) return std::unexpected(not_single);
  if (auto s = colon(); !s) return std::unexpected(std::move(s.error()));
  // The value is only kept for now, so a second member is reported before an unknown name, and an
  // unknown name before a value that is not null.
  auto value = read_raw();
  if (!value) return std::unexpected(std::move(value.error()));
  auto second = next_key();
  if (!second) return std::unexpected(std::move(second.error()));
  if (*second) return std::unexpected(not_single);
  leave();
  // next_key has already skipped the white space, so the cursor stands exactly on the brace.
  ++pos_;  // the closing brace, seen by next_key
  auto index = lookup(**key);
  if (!index) return index;
  // This reader borrows the text of `value`, which lives until the function returns.
  Reader unit(value->text(), Mode::kBuffered);
  if (auto s = unit.read_unit(); !s) return std::unexpected(std::move(s.error()));
  return index;
}

Reader RawValue::reader() const& { return Reader(text_, Reader::Mode::kBuffered); }

// Keys are quoted and escaped, but the values are pasted in as they are, so each must hold one
// complete JSON value. Members `a` with 1 and `b` with [] give {"a":1,"b":[]}, and no members give
// {}.
RawValue RawValue::make_object(std::span<const std::pair<std::string, RawValue>> members) {
  std::string text = "{";
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (i != 0) text += ',';
    append_quoted(text, members[i].first);
    text += ':';
    text += members[i].second.text();
  }
  text += '}';
  return RawValue(std::move(text));
}

// As in the overloads below, `out` is assigned only after a successful read, so on failure the
// member keeps its earlier value.
Status read_json(Reader& r, bool& out) {
  auto v = r.read_bool();
  if (!v) return std::unexpected(std::move(v.error()));
  out = *v;
  return {};
}

Status read_json(Reader& r, std::string& out) {
  auto v = r.read_string();
  if (!v) return std::unexpected(std::move(v.error()));
  out = std::move(*v);
  return {};
}

Status read_json(Reader& r, double& out) {
  auto v = r.read_f64();
  if (!v) return std::unexpected(std::move(v.error()));
  out = *v;
  return {};
}

// Takes a value of any kind, null included, so the choice of shape can be put off.
Status read_json(Reader& r, RawValue& out) {
  auto v = r.read_raw();
  if (!v) return std::unexpected(std::move(v.error()));
  out = std::move(*v);
  return {};
}

}  // namespace vandrelle::json
