// FieldType: the type of a schema field with its options record. The type fixes the kind of
// value the field holds, the type code its terms carry, and which index structures a segment
// writer builds for it (postings with a record option, field norms, a fast column, stored
// values). The variant order is fixed: it is the discriminant, the order of the JSON tags and the
// index of the term type code.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace textrix {

enum class FieldTypeKind : std::uint8_t {
  Str,
  U64,
  TieBreaker,
  I64,
  F64,
  Bool,
  Date,
  Facet,
  Bytes,
  JsonObject,
  IpAddr,
  Custom,
};

// What the postings of an indexed text or JSON field record; JSON "basic", "freq", "position".
enum class RecordOption : std::uint8_t { Basic = 0, WithFreqs = 1, WithFreqsAndPositions = 2 };

// Resolution of date values in the fast column; JSON "seconds" .. "nanoseconds".
enum class DatePrecision : std::uint8_t { Seconds = 0, Milliseconds = 1, Microseconds = 2, Nanoseconds = 3 };

inline constexpr std::string_view kDefaultTokenizerName = "default";
inline constexpr std::string_view kRawTokenizerName = "raw";

// u64, i64, f64 and bool fields. `coerce` is carried only.
struct NumericOptions {
  bool indexed = false;
  bool fieldnorms = false;
  bool fast = false;
  bool stored = false;
  bool coerce = false;
  friend bool operator==(const NumericOptions&, const NumericOptions&) = default;
};

struct DateOptions {
  bool indexed = false;
  bool fieldnorms = false;
  bool fast = false;
  bool stored = false;
  DatePrecision precision = DatePrecision::Seconds;
  friend bool operator==(const DateOptions&, const DateOptions&) = default;
};

struct FacetOptions {
  bool stored = false;
  friend bool operator==(const FacetOptions&, const FacetOptions&) = default;
};

struct BytesOptions {
  bool indexed = false;
  bool fieldnorms = false;
  bool fast = false;
  bool stored = false;
  friend bool operator==(const BytesOptions&, const BytesOptions&) = default;
};

// Declared in this order on purpose: the debug and JSON forms follow it.
struct IpAddrOptions {
  bool fast = false;
  bool stored = false;
  bool indexed = false;
  bool fieldnorms = false;
  friend bool operator==(const IpAddrOptions&, const IpAddrOptions&) = default;
};

struct TextFieldIndexing {
  RecordOption record = RecordOption::Basic;
  bool fieldnorms = true;
  std::string tokenizer = std::string(kDefaultTokenizerName);

  TextFieldIndexing& set_tokenizer_name(std::string name) {
    tokenizer = std::move(name);
    return *this;
  }
  friend bool operator==(const TextFieldIndexing&, const TextFieldIndexing&) = default;
};

// The analyzer that normalizes a text fast field; absent: the field is not fast. "raw" needs no
// registered analyzer.
struct FastFieldTextOptions {
  std::optional<std::string> tokenizer;
  friend bool operator==(const FastFieldTextOptions&, const FastFieldTextOptions&) = default;
};

struct TextOptions {
  std::optional<TextFieldIndexing> indexing;
  bool stored = false;
  FastFieldTextOptions fast;
  bool coerce = false;

  TextOptions& set_indexing_options(TextFieldIndexing options) {
    indexing = std::move(options);
    return *this;
  }
  friend bool operator==(const TextOptions&, const TextOptions&) = default;
};

struct JsonObjectOptions {
  bool stored = false;
  std::optional<TextFieldIndexing> indexing;
  FastFieldTextOptions fast;
  bool expand_dots_enabled = false;
  friend bool operator==(const JsonObjectOptions&, const JsonObjectOptions&) = default;
};

// A field whose values the engine only carries. `params_json` is compact JSON text; empty
// stands for null.
struct CustomOptions {
  std::string type_name;
  std::string params_json;
  friend bool operator==(const CustomOptions&, const CustomOptions&) = default;
};

class FieldType {
 public:
  static FieldType text(TextOptions o) { return FieldType(FieldTypeKind::Str, std::move(o)); }
  static FieldType u64(NumericOptions o) { return FieldType(FieldTypeKind::U64, o); }
  static FieldType tie_breaker() { return FieldType(FieldTypeKind::TieBreaker, std::monostate{}); }
  static FieldType i64(NumericOptions o) { return FieldType(FieldTypeKind::I64, o); }
  static FieldType f64(NumericOptions o) { return FieldType(FieldTypeKind::F64, o); }
  static FieldType boolean(NumericOptions o) { return FieldType(FieldTypeKind::Bool, o); }
  static FieldType date(DateOptions o) { return FieldType(FieldTypeKind::Date, o); }
  static FieldType facet(FacetOptions o) { return FieldType(FieldTypeKind::Facet, o); }
  static FieldType bytes(BytesOptions o) { return FieldType(FieldTypeKind::Bytes, o); }
  static FieldType json_object(JsonObjectOptions o) {
    return FieldType(FieldTypeKind::JsonObject, std::move(o));
  }
  static FieldType ip_addr(IpAddrOptions o) { return FieldType(FieldTypeKind::IpAddr, o); }
  static FieldType custom(CustomOptions o) { return FieldType(FieldTypeKind::Custom, std::move(o)); }

  FieldTypeKind kind() const { return kind_; }
  // The JSON tag ("text", "u64", ...) and the debug name ("Str", "U64", ...).
  std::string_view tag() const;
  std::string_view debug_name() const;
  // The byte that terms of this field carry after the field id ('s', 'u', 'i', ...).
  char value_type_code() const;

  bool is_indexed() const;
  // None when the field is not indexed.
  std::optional<RecordOption> record_option() const;
  bool has_fieldnorms() const;
  bool is_fast() const;
  bool is_stored() const;
  // The analyzer named by a text or JSON field's indexing options, if any.
  std::optional<std::string_view> indexing_tokenizer() const;

  // The options record, or nullptr when the field is of another kind. numeric_options serves
  // u64, i64, f64 and bool.
  const TextOptions* text_options() const { return std::get_if<TextOptions>(&options_); }
  const NumericOptions* numeric_options() const { return std::get_if<NumericOptions>(&options_); }
  const DateOptions* date_options() const { return std::get_if<DateOptions>(&options_); }
  const FacetOptions* facet_options() const { return std::get_if<FacetOptions>(&options_); }
  const BytesOptions* bytes_options() const { return std::get_if<BytesOptions>(&options_); }
  const JsonObjectOptions* json_object_options() const { return std::get_if<JsonObjectOptions>(&options_); }
  const IpAddrOptions* ip_addr_options() const { return std::get_if<IpAddrOptions>(&options_); }
  const CustomOptions* custom_options() const { return std::get_if<CustomOptions>(&options_); }

  friend bool operator==(const FieldType&, const FieldType&) = default;

 private:
  using Options = std::variant<std::monostate, TextOptions, NumericOptions, DateOptions, FacetOptions,
                               BytesOptions, JsonObjectOptions, IpAddrOptions, CustomOptions>;
  FieldType(FieldTypeKind kind, Options options) : kind_(kind), options_(std::move(options)) {}

  FieldTypeKind kind_;
  Options options_;
};

std::string_view record_option_name(RecordOption r);    // "basic", "freq", "position"
std::string_view date_precision_name(DatePrecision p);  // "seconds", ...

}  // namespace textrix
