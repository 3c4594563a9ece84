// Term: one field plus one typed value, the unit the inverted index stores and term queries look
// up. `bytes` holds the value type code and the value's order-preserving encoding; the key of a
// term in its field's dictionary is `bytes` without the code. Two terms of the same field and
// type compare as unsigned bytes exactly as their values compare.
//
// Encodings after the code: Str the UTF-8 text; U64 8 bytes big-endian; I64 and Date (signed
// nanoseconds) 8 bytes big-endian of the value with the top bit flipped; F64 8 bytes big-endian
// of the order-preserving image of the IEEE bits; Bool 8 bytes 0 or 1; Facet the encoded facet;
// Bytes as they are; IpAddr the 16 address octets; Json the path (segments joined by 0x01), 0x00,
// then a complete typed value (code and encoding).
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "textrix/common/date_time.hpp"
#include "textrix/common/textrix_error.hpp"
#include "textrix/src/schema/schema.hpp"

namespace textrix {

enum class TermType : char {
  Str = 's',
  U64 = 'u',
  I64 = 'i',
  F64 = 'f',
  Bool = 'o',
  Date = 'd',
  Facet = 'h',
  Bytes = 'b',
  Json = 'j',
  IpAddr = 'p',
  Custom = 'c',
};

// "Str", "U64", ...; nothing for a byte that is not a type code.
std::optional<std::string_view> term_type_name(std::uint8_t code);

using Ipv6Octets = std::array<std::uint8_t, 16>;

// The 8-byte images, shared with the fast-field columns.
std::uint64_t i64_to_u64_image(std::int64_t v);
std::int64_t u64_image_to_i64(std::uint64_t v);
std::uint64_t f64_to_u64_image(double v);
double u64_image_to_f64(std::uint64_t v);

class Term {
 public:
  static Term from_u64(Field field, std::uint64_t v);
  static Term from_i64(Field field, std::int64_t v);
  static Term from_f64(Field field, double v);
  static Term from_bool(Field field, bool v);
  static Term from_date(Field field, DateTime v);
  static Term from_text(Field field, std::string_view text);
  static Term from_facet(Field field, std::string_view encoded_facet);
  static Term from_bytes(Field field, std::span<const std::uint8_t> bytes);
  static Term from_ip(Field field, const Ipv6Octets& octets);
  // Any byte sequence; the operations below check the type code when they read it.
  static Term from_raw(Field field, std::vector<std::uint8_t> bytes) { return Term(field, std::move(bytes)); }

  Field field() const { return field_; }
  std::span<const std::uint8_t> bytes() const { return bytes_; }
  // The dictionary key: everything after the type code.
  std::span<const std::uint8_t> value_bytes() const {
    return std::span(bytes_).subspan(bytes_.empty() ? 0 : 1);
  }
  void append_bytes(std::span<const std::uint8_t> more) {
    bytes_.insert(bytes_.end(), more.begin(), more.end());
  }

  friend bool operator==(const Term&, const Term&) = default;
  friend std::strong_ordering operator<=>(const Term& a, const Term& b);

 private:
  Term(Field field, std::vector<std::uint8_t> bytes) : field_(field), bytes_(std::move(bytes)) {}
  Field field_;
  std::vector<std::uint8_t> bytes_;
};

// The type code of a term. A term without bytes, or whose first byte is not a type code, is a
// programming error that stops the process ("The term has an invalid type code").
TermType term_type_code(const Term& term);

// The path of a Json term (up to its 0x00, separators kept, invalid UTF-8 replaced); nothing for
// other terms or when no 0x00 follows the code.
std::optional<std::string> term_json_path(const Term& term);

// The field name for messages; a Json term with a complete path adds "." and the path.
std::string field_name_of_term(const Schema& schema, const Term& term);

// A copy of the value payload: for Json terms the bytes after the path and the value's code.
std::vector<std::uint8_t> term_value_bytes(const Term& term);

// The unsigned 8-byte image of a u, i, d or f term of exactly 9 bytes; InvalidArgument
// "Expected term with u64, i64, f64 or date, but got " + display_term(term) otherwise.
std::expected<std::uint64_t, TextrixError> term_as_fast_value(const Term& term);

template <class T>
struct Bound {
  enum class Kind { Included, Excluded, Unbounded };
  Kind kind = Kind::Unbounded;
  T value{};
  friend bool operator==(const Bound&, const Bound&) = default;
};

Bound<std::vector<std::uint8_t>> term_bound_to_key_bound(const Bound<Term>& bound);
// InvalidArgument "Expected ip address" unless the term is a p term of exactly 17 bytes.
std::expected<Bound<Ipv6Octets>, TextrixError> term_bound_to_ip_bound(const Bound<Term>& bound);

// The path-only Json term of a dotted path text: segments split as split_dotted_path does, pushed
// with the given expand-dots flag, then 0x00.
Term term_for_json_path(Field field, std::string_view dotted_path, bool expand_dots);

// Completes a path-only Json term with the value the query text stands for: an RFC 3339 date
// (truncated to whole seconds when asked), else a number (i for integers that fit i64, u above,
// f for fractions; integral floats become integers when they fit), else "true"/"false"; nothing
// otherwise. A term that is not path-only Json is a programming error.
std::optional<Term> json_term_with_inferred_value(const Term& path_term, std::string_view text,
                                                  bool truncate_dates);

// "Term(field=N, type=T, value)" and its value part "type=T, value"; never fails on malformed
// bytes (writes what it can).
std::string display_term(const Term& term);
std::string display_term_value(std::span<const std::uint8_t> bytes_with_code);

}  // namespace textrix
