/*
 * Encodes typed values as index terms and decodes them for display, look-ups and range bounds. A
 * term is a field id plus bytes: one type code, then the value. 64-bit values are stored
 * big-endian, signed and floating ones through an order-keeping image, so comparing bytes compares
 * values. JSON terms nest this layout: the path, a zero byte, then an inner code and value. Such a
 * term is made in two steps, first the path by term_for_json_path, then the value by
 * json_term_with_inferred_value, which stops the process if the path is missing or a value is
 * already there.
 */
#include "textrix/src/schema/term.hpp"

#include <algorithm>
#include <bit>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "base/text_case.hpp"
#include "textrix/common/debug_text.hpp"
#include "textrix/common/json_path_writer.hpp"
#include "textrix/common/panic.hpp"
#include "textrix/src/schema/facet.hpp"
#include "textrix/src/schema/rfc3339.hpp"

namespace textrix {

namespace {

// Top bit of a 64-bit word. Flipping it moves negative numbers below positive ones in unsigned
// order.
constexpr std::uint64_t kSignBit = 0x8000000000000000ULL;

// Highest byte first, so 258 ends in the bytes 1, 2 and sorts after 255, which ends in 0, 255.
// Little-endian bytes would break the order of terms.
void put_u64_be(std::vector<std::uint8_t>& out, std::uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

// Reads eight bytes without looking at the length, so callers test the size first.
std::uint64_t get_u64_be(std::span<const std::uint8_t> b) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < 8; ++i) v = v << 8 | b[i];
  return v;
}

// `reserve` counts the value bytes only; the extra one is for the code.
std::vector<std::uint8_t> with_code(TermType type, std::size_t reserve) {
  std::vector<std::uint8_t> b;
  b.reserve(reserve + 1);
  b.push_back(static_cast<std::uint8_t>(type));
  return b;
}

bool is_type_code(std::uint8_t c) { return term_type_name(c).has_value(); }

// A view into the same bytes, not a copy. It does not test for UTF-8; callers that need valid text
// do that themselves.
std::string_view as_text(std::span<const std::uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// Shortest text that reads back to `v`, always with a fractional part or an exponent:
// 1.0, 0.1, 1e16, 1.5e-5.
std::string float_text(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  // Zero is settled here because the magnitude test below would send it to the exponent form, and
  // the sign of -0.0 is visible only through signbit.
  if (v == 0) return std::signbit(v) ? "-0.0" : "0.0";
  char buf[64];
  // Without a precision, to_chars gives the fewest digits that read back to the same value. The
  // code below only lays them out anew: 1.5e-05 gives the digits "15" and exponent -5.
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  const std::size_t e_at = sci.find('e');
  std::string digits;
  bool negative = false;
  for (char c : sci.substr(0, e_at)) {
    if (c == '-') negative = true;
    if (c >= '0' && c <= '9') digits.push_back(c);
  }
  int exp = 0;
  // from_chars does not accept a leading '+', so the one in "e+16" is stepped over; a '-' is left
  // for it to read.
  std::from_chars(sci.data() + e_at + 1 + (sci[e_at + 1] == '+'), sci.data() + sci.size(), exp);
  std::string out = negative ? "-" : "";
  const double mag = std::fabs(v);
  if (mag >= 1e16 || mag < 1e-4) {
    out += digits.substr(0, 1);
    if (digits.size() > 1) out.append(1, '.').append(digits, 1);
    return out + "e" + std::to_string(exp);
  }
  if (exp >= 0) {
    const auto int_len = static_cast<std::size_t>(exp) + 1;
    // 1200 has digits "12" and exponent 3, so int_len is 4 and two zeros are added: 1200.0. For
    // 12.5, digits "125" and int_len 2 take the next line and are split after "12".
    if (digits.size() <= int_len) return out + digits + std::string(int_len - digits.size(), '0') + ".0";
    return out + digits.substr(0, int_len) + "." + digits.substr(int_len);
  }
  // The exponent is negative here: 0.0015 has digits "15" and exponent -3, which gives two zeros
  // after the point.
  return out + "0." + std::string(static_cast<std::size_t>(-exp - 1), '0') + digits;
}

// RFC 5952: lower-case hex groups, the longest run of two or more zero groups (the first of
// equal runs) as "::", and an IPv4-mapped address as ::ffff: plus the dotted quad.
std::string ipv6_text(std::span<const std::uint8_t> o) {
  // Needs 16 bytes; each pair forms one group, high byte first.
  std::array<unsigned, 8> g{};
  for (std::size_t i = 0; i < 8; ++i) g[i] = static_cast<unsigned>(o[2 * i]) << 8 | o[2 * i + 1];
  if (g[0] == 0 && g[1] == 0 && g[2] == 0 && g[3] == 0 && g[4] == 0 && g[5] == 0xffff)
    return fmt::format("::ffff:{}.{}.{}.{}", o[12], o[13], o[14], o[15]);
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (g[static_cast<std::size_t>(i)] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[static_cast<std::size_t>(j)] == 0) ++j;
    // The strict comparison keeps the first of equally long runs.
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  // A single zero group is written as 0 and not shortened.
  if (best_len < 2) best = -1;
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      // The loop's own ++i takes the last step over the run. For the groups 1, 0, 0, 0, 0, 0, 0, 2
      // the run starts at 1 with length 6, so i goes to 6 and then 7, giving 1::2.
      i += best_len - 1;
      continue;
    }
    // No separator after "::", which already ends in a colon.
    if (!out.empty() && out.back() != ':') out += ':';
    out += fmt::format("{:x}", g[static_cast<std::size_t>(i)]);
  }
  return out;
}

// Appends nothing for empty bytes or an unknown code. Where a value has the wrong length or is not
// valid UTF-8, the type prefix stays and the value is left out.
void display_value_into(std::span<const std::uint8_t> bytes, std::string& out) {
  if (bytes.empty()) return;
  const auto name = term_type_name(bytes[0]);
  if (!name) return;
  const auto type = static_cast<TermType>(bytes[0]);
  if (type == TermType::Custom)
    panic("internal error: entered unreachable code: the term does not support custom field types");
  out += "type=";
  out += *name;
  out += ", ";
  const auto v = bytes.subspan(1);
  switch (type) {
    case TermType::Str:
      if (is_valid_utf8(as_text(v))) out += debug_quote(as_text(v));
      break;
    case TermType::U64:
      if (v.size() == 8) out += std::to_string(get_u64_be(v));
      break;
    case TermType::I64:
      if (v.size() == 8) out += std::to_string(u64_image_to_i64(get_u64_be(v)));
      break;
    case TermType::F64:
      if (v.size() == 8) out += float_text(u64_image_to_f64(get_u64_be(v)));
      break;
    case TermType::Bool:
      if (v.size() == 8) out += get_u64_be(v) != 0 ? "true" : "false";
      break;
    case TermType::Date:
      if (v.size() == 8) out += DateTime{u64_image_to_i64(get_u64_be(v))}.debug();
      break;
    case TermType::Facet:
      if (is_valid_utf8(as_text(v)))
        out += "Facet(" + Facet::from_encoded(std::string(as_text(v))).to_string() + ")";
      break;
    case TermType::Bytes: {
      out += '[';
      for (std::size_t i = 0; i < v.size(); ++i) out += (i ? ", " : "") + std::to_string(v[i]);
      out += ']';
      break;
    }
    case TermType::IpAddr:
      if (v.size() == 16) out += ipv6_text(v);
      break;
    case TermType::Json: {
      // The first zero byte ends the path; later ones belong to the value.
      const auto end = std::find(v.begin(), v.end(), std::uint8_t{0});
      if (end == v.end()) break;
      std::string path(as_text(v.subspan(0, static_cast<std::size_t>(end - v.begin()))));
      if (!is_valid_utf8(path)) break;
      // Shows segment separators as dots, so a key that itself contains a dot looks like two
      // segments. This text is for display and not for parsing back.
      for (char& c : path)
        if (c == kJsonPathSegmentSep) c = '.';
      out += "path=" + path + ", ";
      // What follows the zero byte has the code-and-value layout again. A term with a path and no
      // value passes empty bytes, which adds nothing.
      display_value_into(v.subspan(static_cast<std::size_t>(end - v.begin()) + 1), out);
      break;
    }
    case TermType::Custom:
      break;
  }
}

// Strict integer parsing: an optional sign (only '+' for unsigned) and decimal digits only.
template <class T>
std::optional<T> parse_integer(std::string_view s) {
  // from_chars takes no '+', so it is removed here; without the check after it, "+-5" would pass
  // as -5.
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s[0] == '-') return std::nullopt;  // one sign at most
  }
  if (s.empty() || (s[0] == '-' && s.size() == 1)) return std::nullopt;
  T v{};
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Refuses overflow and trailing characters such as "12a". For an unsigned T, from_chars also
  // fails on a '-'.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// The usual decimal float syntax: sign, digits with an optional point (at least one digit),
// optional exponent; or inf, infinity, nan in any case. No hex, no white space.
std::optional<double> parse_float(std::string_view s) {
  // The syntax is checked by hand first because strtod alone would also take hex, leading white
  // space and a valid prefix of longer text.
  std::string_view body = s;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) body.remove_prefix(1);
  if (vandrelle::base::ascii_iequals(body, "inf") || vandrelle::base::ascii_iequals(body, "infinity"))
    return s[0] == '-' ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  if (vandrelle::base::ascii_iequals(body, "nan")) return std::numeric_limits<double>::quiet_NaN();
  std::size_t i = 0, mantissa_digits = 0;
  while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i]))) ++i, ++mantissa_digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i]))) ++i, ++mantissa_digits;
  }
  // "5." and ".5" pass, a lone "." does not.
  if (mantissa_digits == 0) return std::nullopt;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    const std::size_t start = i;
    while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i]))) ++i;
    if (i == start) return std::nullopt;
  }
  if (i != body.size()) return std::nullopt;
  // strtod needs a terminating zero, which a string_view does not promise.
  const std::string copy(s);
  return std::strtod(copy.c_str(), nullptr);
}

}  // namespace

// The codes are stored in term bytes, so changing one makes existing terms unreadable. A TermType
// without a case here is rejected by term_type_code, which stops the process.
std::optional<std::string_view> term_type_name(std::uint8_t code) {
  switch (code) {
    case 's':
      return "Str";
    case 'u':
      return "U64";
    case 'i':
      return "I64";
    case 'f':
      return "F64";
    case 'o':
      return "Bool";
    case 'd':
      return "Date";
    case 'h':
      return "Facet";
    case 'b':
      return "Bytes";
    case 'j':
      return "Json";
    case 'p':
      return "IpAddr";
    case 'c':
      return "Custom";
    default:
      return std::nullopt;
  }
}

// Maps signed order onto unsigned order: -1 becomes 0x7FFFFFFFFFFFFFFF and 0 becomes
// 0x8000000000000000. The same flip undoes it.
std::uint64_t i64_to_u64_image(std::int64_t v) { return static_cast<std::uint64_t>(v) ^ kSignBit; }
std::int64_t u64_image_to_i64(std::uint64_t v) { return static_cast<std::int64_t>(v ^ kSignBit); }
std::uint64_t f64_to_u64_image(double v) {
  const auto bits = std::bit_cast<std::uint64_t>(v);
  return (bits & kSignBit) == 0 ? bits ^ kSignBit : ~bits;
}
double u64_image_to_f64(std::uint64_t v) {
  // A set top bit in the image marks a value that was not negative, the reverse of the test on the
  // way in.
  return std::bit_cast<double>((v & kSignBit) != 0 ? v ^ kSignBit : ~v);
}

Term Term::from_u64(Field f, std::uint64_t v) {
  auto b = with_code(TermType::U64, 8);
  put_u64_be(b, v);
  return Term(f, std::move(b));
}
Term Term::from_i64(Field f, std::int64_t v) {
  auto b = with_code(TermType::I64, 8);
  put_u64_be(b, i64_to_u64_image(v));
  return Term(f, std::move(b));
}
Term Term::from_f64(Field f, double v) {
  auto b = with_code(TermType::F64, 8);
  put_u64_be(b, f64_to_u64_image(v));
  return Term(f, std::move(b));
}
// Takes eight bytes like the numbers, so the display code can read it the same way.
Term Term::from_bool(Field f, bool v) {
  auto b = with_code(TermType::Bool, 8);
  put_u64_be(b, v ? 1 : 0);
  return Term(f, std::move(b));
}
// Keeps full nanoseconds; any rounding has to happen before the call.
Term Term::from_date(Field f, DateTime v) {
  auto b = with_code(TermType::Date, 8);
  put_u64_be(b, i64_to_u64_image(v.timestamp_nanos));
  return Term(f, std::move(b));
}
Term Term::from_text(Field f, std::string_view text) {
  auto b = with_code(TermType::Str, text.size());
  b.insert(b.end(), text.begin(), text.end());
  return Term(f, std::move(b));
}
// `encoded` must already be in the facet's stored form, because display_value_into hands these
// bytes to Facet::from_encoded.
Term Term::from_facet(Field f, std::string_view encoded) {
  auto b = with_code(TermType::Facet, encoded.size());
  b.insert(b.end(), encoded.begin(), encoded.end());
  return Term(f, std::move(b));
}
Term Term::from_bytes(Field f, std::span<const std::uint8_t> bytes) {
  auto b = with_code(TermType::Bytes, bytes.size());
  b.insert(b.end(), bytes.begin(), bytes.end());
  return Term(f, std::move(b));
}
Term Term::from_ip(Field f, const Ipv6Octets& octets) {
  auto b = with_code(TermType::IpAddr, 16);
  b.insert(b.end(), octets.begin(), octets.end());
  return Term(f, std::move(b));
}

// Field id first, then raw bytes. Within a field the type code leads, so terms of one type lie
// together, and numbers follow their numeric order.
std::strong_ordering operator<=>(const Term& a, const Term& b) {
  if (auto c = a.field_ <=> b.field_; c != 0) return c;
  return std::lexicographical_compare_three_way(a.bytes_.begin(), a.bytes_.end(), b.bytes_.begin(),
                                                b.bytes_.end());
}

// Empty bytes or an unknown code stop the process, so functions that begin with this call need a
// well-formed term.
TermType term_type_code(const Term& term) {
  const auto b = term.bytes();
  if (b.empty()) panic("index out of bounds: the len is 0 but the index is 0");
  if (!is_type_code(b[0])) panic("The term has an invalid type code");
  return static_cast<TermType>(b[0]);
}

// Empty for other types and for a JSON term without the closing zero byte. Separators stay as
// stored, unlike in the display text.
std::optional<std::string> term_json_path(const Term& term) {
  if (term_type_code(term) != TermType::Json) return std::nullopt;
  const auto v = term.value_bytes();
  const auto end = std::find(v.begin(), v.end(), std::uint8_t{0});
  if (end == v.end()) return std::nullopt;
  return utf8_lossy(as_text(v.subspan(0, static_cast<std::size_t>(end - v.begin()))));
}

std::string field_name_of_term(const Schema& schema, const Term& term) {
  std::string name = schema.get_field_name(term.field());
  if (auto path = term_json_path(term)) name += "." + *path;
  return name;
}

// Strips the type code, and for JSON terms also the path, the zero byte and the inner code,
// leaving the bare value.
std::vector<std::uint8_t> term_value_bytes(const Term& term) {
  const auto v = term.value_bytes();
  if (term_type_code(term) != TermType::Json) return {v.begin(), v.end()};
  const auto end = std::find(v.begin(), v.end(), std::uint8_t{0});
  if (end == v.end()) return {v.begin(), v.end()};
  // A path-only term ends right after its zero byte. There is no code to skip then, and the result
  // is empty.
  const auto value_start = end + 1 + (end + 1 != v.end() ? 1 : 0);  // skip 0x00 and the value's code
  return {value_start, v.end()};
}

// Returns the stored image, not the decoded number: an i64 term of -1 gives 0x7FFFFFFFFFFFFFFF.
// Bool terms are refused although they have the same length, and so are numbers inside JSON terms.
std::expected<std::uint64_t, TextrixError> term_as_fast_value(const Term& term) {
  const TermType t = term_type_code(term);
  if ((t == TermType::U64 || t == TermType::I64 || t == TermType::Date || t == TermType::F64) &&
      term.bytes().size() == 9)
    return get_u64_be(term.value_bytes());
  return std::unexpected(TextrixError::invalid_argument("Expected term with u64, i64, f64 or date, but got " +
                                                        display_term(term)));
}

// The type code is left out of the key, but for JSON terms the path and inner code remain part of
// it.
Bound<std::vector<std::uint8_t>> term_bound_to_key_bound(const Bound<Term>& bound) {
  using K = Bound<std::vector<std::uint8_t>>::Kind;
  if (bound.kind == Bound<Term>::Kind::Unbounded) return {};
  if (bound.value.bytes().empty()) panic("index out of bounds: the len is 0 but the index is 0");
  const auto v = bound.value.value_bytes();
  return {bound.kind == Bound<Term>::Kind::Included ? K::Included : K::Excluded, {v.begin(), v.end()}};
}

std::expected<Bound<Ipv6Octets>, TextrixError> term_bound_to_ip_bound(const Bound<Term>& bound) {
  using K = Bound<Ipv6Octets>::Kind;
  if (bound.kind == Bound<Term>::Kind::Unbounded) return Bound<Ipv6Octets>{};
  const auto b = bound.value.bytes();
  // One code byte plus 16 octets. The exact size is also what keeps the copy below inside the
  // array.
  if (b.size() != 17 || b[0] != static_cast<std::uint8_t>(TermType::IpAddr))
    return std::unexpected(TextrixError::invalid_argument("Expected ip address"));
  Bound<Ipv6Octets> out{bound.kind == Bound<Term>::Kind::Included ? K::Included : K::Excluded, {}};
  std::copy(b.begin() + 1, b.end(), out.value.begin());
  return out;
}

// Builds a term with a path and no value yet. The path a.b\.c is split into the segments "a" and
// "b.c", and the final zero byte marks the end of the path.
Term term_for_json_path(Field field, std::string_view dotted_path, bool expand_dots) {
  JsonPathWriter writer;
  writer.set_expand_dots(expand_dots);
  for (const auto& segment : split_dotted_path(dotted_path)) writer.push(segment);
  auto b = with_code(TermType::Json, writer.as_str().size() + 1);
  b.insert(b.end(), writer.as_str().begin(), writer.as_str().end());
  b.push_back(0);
  return Term::from_raw(field, std::move(b));
}

std::optional<Term> json_term_with_inferred_value(const Term& path_term, std::string_view text,
                                                  bool truncate_dates) {
  const auto b = path_term.bytes();
  // Starts behind the type code; empty bytes are searched from begin() so that the iterator never
  // passes the end.
  const auto zero = std::find(b.begin() + (b.empty() ? 0 : 1), b.end(), std::uint8_t{0});
  if (b.empty() || b[0] != static_cast<std::uint8_t>(TermType::Json) || zero == b.end())
    panic("expecting a Term with a json type and json path");
  if (zero + 1 != b.end()) panic("JSON value bytes should be empty");

  // Works on a copy, so one path term can serve for several values.
  Term out = path_term;
  auto append = [&](TermType type, std::uint64_t image) {
    std::vector<std::uint8_t> v{static_cast<std::uint8_t>(type)};
    put_u64_be(v, image);
    out.append_bytes(v);
    return out;
  };
  // The order of attempts decides the type: date, i64, u64, float, then bool. Parsed nanoseconds
  // are tested against the 64-bit range because a date outside it cannot be stored.
  if (auto nanos = parse_rfc3339_nanos(text); nanos && *nanos >= std::numeric_limits<std::int64_t>::min() &&
                                              *nanos <= std::numeric_limits<std::int64_t>::max()) {
    auto n = static_cast<std::int64_t>(*nanos);
    // Drops the part below a second: 1'234'567'890 becomes 1'000'000'000.
    if (truncate_dates) n = n / 1'000'000'000 * 1'000'000'000;
    return append(TermType::Date, i64_to_u64_image(n));
  }
  if (auto i = parse_integer<std::int64_t>(text)) return append(TermType::I64, i64_to_u64_image(*i));
  // 9223372036854775808 overflows the signed parse and is taken here. 18446744073709551616
  // overflows both and goes on to the float branch.
  if (auto u = parse_integer<std::uint64_t>(text)) {
    // Signed values that fit take the signed form, so that 5 and +5 give the same term.
    if (*u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return append(TermType::I64, i64_to_u64_image(static_cast<std::int64_t>(*u)));
    return append(TermType::U64, *u);
  }
  if (auto f = parse_float(text)) {
    const double v = *f;
    constexpr double kTwo63 = 9223372036854775808.0;
    constexpr double kTwo64 = 18446744073709551616.0;
    // Infinity and NaN must not reach the integer casts below, where converting them would be
    // undefined.
    const bool integral = std::isfinite(v) && std::trunc(v) == v;
    // Whole floats become integers, so "1.0" and "1" give the same term.
    if (integral && std::fabs(v) <= kTwo63) {
      // 2^63 itself does not fit into an i64, so it is clamped to the maximum instead of being
      // cast.
      const std::int64_t i =
          v >= kTwo63 ? std::numeric_limits<std::int64_t>::max() : static_cast<std::int64_t>(v);
      return append(TermType::I64, i64_to_u64_image(i));
    }
    if (integral && v > kTwo63 && v <= kTwo64) {
      const std::uint64_t u =
          v >= kTwo64 ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(v);
      return append(TermType::U64, u);
    }
    // Left for fractions, whole numbers outside both integer ranges, infinities and NaN.
    return append(TermType::F64, f64_to_u64_image(v));
  }
  if (text == "true") return append(TermType::Bool, 1);
  if (text == "false") return append(TermType::Bool, 0);
  // Plain text yields no term; the spellings of the booleans are matched exactly, so "True" ends
  // here too.
  return std::nullopt;
}

std::string display_term_value(std::span<const std::uint8_t> bytes) {
  std::string out;
  display_value_into(bytes, out);
  return out;
}

std::string display_term(const Term& term) {
  // Called for its check alone: without it, a term with empty bytes or an unknown code would be
  // shown with a blank value.
  term_type_code(term);
  return "Term(field=" + std::to_string(term.field().id) + ", " + display_term_value(term.bytes()) + ")";
}

}  // namespace textrix
