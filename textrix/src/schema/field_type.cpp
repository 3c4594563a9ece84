/*
 * Answers what a field type is called and which index structures it asks for, by switching on the
 * kind and reading the matching options record. Names and type codes come from tables indexed by
 * the enumerator's value. The queries keep no state and may be called in any order, but they rely
 * on kind and options agreeing, which the factories in the header ensure by setting both together.
 */
#include "textrix/src/schema/field_type.hpp"

#include <array>

namespace textrix {

namespace {

// This table and the two below are indexed by the value of FieldTypeKind, so a new kind needs its
// entry at the same position in each. Date is 6, which selects "date", "Date" and 'd'. A missing
// last entry would still compile and read as an empty name or a zero byte.
constexpr std::array<std::string_view, 12> kTags = {"text",  "u64",         "tie_breaker", "i64",
                                                    "f64",   "bool",        "date",        "facet",
                                                    "bytes", "json_object", "ip_addr",     "custom"};
constexpr std::array<std::string_view, 12> kDebugNames = {"Str",   "U64",        "TieBreaker", "I64",
                                                          "F64",   "Bool",       "Date",       "Facet",
                                                          "Bytes", "JsonObject", "IpAddr",     "Custom"};
// tie_breaker shares 'i' with i64: its column and terms are those of a signed number.
constexpr std::array<char, 12> kCodes = {'s', 'u', 'i', 'i', 'f', 'o', 'd', 'h', 'b', 'j', 'p', 'c'};

}  // namespace

std::string_view FieldType::tag() const { return kTags[static_cast<std::size_t>(kind_)]; }
std::string_view FieldType::debug_name() const { return kDebugNames[static_cast<std::size_t>(kind_)]; }
char FieldType::value_type_code() const { return kCodes[static_cast<std::size_t>(kind_)]; }

// The options pointer is dereferenced without a null check, because each case asks only for the
// record its kind was built with. A kind moved to the wrong case would dereference null.
bool FieldType::is_indexed() const {
  switch (kind_) {
    case FieldTypeKind::Str:
      return text_options()->indexing.has_value();
    case FieldTypeKind::JsonObject:
      return json_object_options()->indexing.has_value();
    case FieldTypeKind::U64:
    case FieldTypeKind::I64:
    case FieldTypeKind::F64:
    case FieldTypeKind::Bool:
      return numeric_options()->indexed;
    case FieldTypeKind::Date:
      return date_options()->indexed;
    case FieldTypeKind::Bytes:
      return bytes_options()->indexed;
    case FieldTypeKind::IpAddr:
      return ip_addr_options()->indexed;
    case FieldTypeKind::Facet:
      return true;
    case FieldTypeKind::TieBreaker:
    case FieldTypeKind::Custom:
      return false;
  }
  return false;
}

std::optional<RecordOption> FieldType::record_option() const {
  switch (kind_) {
    case FieldTypeKind::Str:
      if (const auto& ix = text_options()->indexing) return ix->record;
      return std::nullopt;
    case FieldTypeKind::JsonObject:
      if (const auto& ix = json_object_options()->indexing) return ix->record;
      return std::nullopt;
    case FieldTypeKind::TieBreaker:
    case FieldTypeKind::Custom:
      return std::nullopt;
    // The remaining kinds have no record option of their own: they report Basic when indexed, so a
    // facet always does, and nothing otherwise.
    default:
      return is_indexed() ? std::optional(RecordOption::Basic) : std::nullopt;
  }
}

bool FieldType::has_fieldnorms() const {
  switch (kind_) {
    case FieldTypeKind::Str: {
      const auto& ix = text_options()->indexing;
      return ix && ix->fieldnorms;
    }
    case FieldTypeKind::U64:
    case FieldTypeKind::I64:
    case FieldTypeKind::F64:
    case FieldTypeKind::Bool:
      // The norms flag counts only together with indexing: fieldnorms set on a field that is not
      // indexed still gives false.
      return numeric_options()->indexed && numeric_options()->fieldnorms;
    case FieldTypeKind::Date:
      return date_options()->indexed && date_options()->fieldnorms;
    case FieldTypeKind::Bytes:
      return bytes_options()->indexed && bytes_options()->fieldnorms;
    case FieldTypeKind::IpAddr:
      return ip_addr_options()->indexed && ip_addr_options()->fieldnorms;
    // JSON fields end up here too, so they report no norms even though their indexing options
    // carry a fieldnorms flag that defaults to true.
    default:
      return false;
  }
}

bool FieldType::is_fast() const {
  switch (kind_) {
    case FieldTypeKind::Str:
      // Text has no separate fast flag; the presence of a tokenizer name is what makes it fast.
      return text_options()->fast.tokenizer.has_value();
    case FieldTypeKind::JsonObject:
      return json_object_options()->fast.tokenizer.has_value();
    case FieldTypeKind::U64:
    case FieldTypeKind::I64:
    case FieldTypeKind::F64:
    case FieldTypeKind::Bool:
      return numeric_options()->fast;
    case FieldTypeKind::Date:
      return date_options()->fast;
    case FieldTypeKind::Bytes:
      return bytes_options()->fast;
    case FieldTypeKind::IpAddr:
      return ip_addr_options()->fast;
    // These two kinds have no fast option to consult. A tie breaker is fast yet neither indexed
    // nor stored.
    case FieldTypeKind::Facet:
    case FieldTypeKind::TieBreaker:
      return true;
    case FieldTypeKind::Custom:
      return false;
  }
  return false;
}

bool FieldType::is_stored() const {
  switch (kind_) {
    case FieldTypeKind::Str:
      return text_options()->stored;
    case FieldTypeKind::JsonObject:
      return json_object_options()->stored;
    case FieldTypeKind::U64:
    case FieldTypeKind::I64:
    case FieldTypeKind::F64:
    case FieldTypeKind::Bool:
      return numeric_options()->stored;
    case FieldTypeKind::Date:
      return date_options()->stored;
    case FieldTypeKind::Bytes:
      return bytes_options()->stored;
    case FieldTypeKind::IpAddr:
      return ip_addr_options()->stored;
    case FieldTypeKind::Facet:
      return facet_options()->stored;
    case FieldTypeKind::TieBreaker:
    case FieldTypeKind::Custom:
      return false;
  }
  return false;
}

std::optional<std::string_view> FieldType::indexing_tokenizer() const {
  // The variant holds one record at a time, so at most one of the two lookups below sets this
  // pointer, and it stays null for other kinds.
  const std::optional<TextFieldIndexing>* ix = nullptr;
  if (const auto* t = text_options()) ix = &t->indexing;
  if (const auto* j = json_object_options()) ix = &j->indexing;
  if (ix == nullptr || !ix->has_value()) return std::nullopt;
  // The view borrows the string inside this object's options, so it must not outlive the object or
  // an assignment to it.
  return std::string_view((*ix)->tokenizer);
}

std::string_view record_option_name(RecordOption r) {
  static constexpr std::array<std::string_view, 3> kNames = {"basic", "freq", "position"};
  return kNames[static_cast<std::size_t>(r)];
}

std::string_view date_precision_name(DatePrecision p) {
  static constexpr std::array<std::string_view, 4> kNames = {"seconds", "milliseconds", "microseconds",
                                                             "nanoseconds"};
  return kNames[static_cast<std::size_t>(p)];
}

}  // namespace textrix
