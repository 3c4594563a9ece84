// OwnedValue: an owned value tree, the form in which stored documents come back from the store
// and in which code builds values. Variants in declared order (the index is `kind()`).
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "textrix/common/date_time.hpp"
#include "textrix/common/textrix_error.hpp"
#include "textrix/src/schema/facet.hpp"
#include "textrix/src/schema/pre_tokenized_string.hpp"
#include "textrix/src/schema/term.hpp"

namespace textrix {

// The opaque payload of a value of a custom field; the engine carries it only.
struct CustomValue {
  std::vector<std::uint8_t> payload;
  friend bool operator==(const CustomValue&, const CustomValue&) = default;
};

class OwnedValue {
 public:
  enum class Kind : std::uint8_t {
    Null,
    Str,
    PreTokStr,
    U64,
    I64,
    F64,
    Bool,
    Date,
    Facet,
    Bytes,
    Array,
    Object,
    IpAddr,
    Custom,
  };
  using ArrayType = std::vector<OwnedValue>;
  using ObjectType = std::vector<std::pair<std::string, OwnedValue>>;
  // Alternatives in Kind order.
  using Variant = std::variant<std::monostate, std::string, PreTokenizedString, std::uint64_t, std::int64_t,
                               double, bool, DateTime, Facet, std::vector<std::uint8_t>, ArrayType,
                               ObjectType, Ipv6Octets, CustomValue>;

  OwnedValue() = default;
  template <class T>
  requires std::is_constructible_v<Variant, T&&> &&
      (!std::is_same_v<std::decay_t<T>, OwnedValue>)OwnedValue(T&& v)
      : value_(std::forward<T>(v)) {}  // NOLINT: implicit on purpose, values read naturally
  OwnedValue(const char* text) : value_(std::string(text)) {}

  Kind kind() const { return static_cast<Kind>(value_.index()); }
  const Variant& variant() const { return value_; }
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&value_);
  }

  // The value of a parsed JSON text: null, bool; integers that fit i64 as I64, larger ones as
  // U64, other numbers as F64; strings that begin with a digit and are RFC 3339 date-times whose
  // instant fits i64 nanoseconds as Date, other strings as Str; arrays and objects in order.
  // Fails with an invalid argument whose text is "invalid JSON at byte N".
  static TextrixResult<OwnedValue> from_json_text(std::string_view json_text);

  friend bool operator==(const OwnedValue&, const OwnedValue&) = default;

 private:
  Variant value_;
};

}  // namespace textrix
