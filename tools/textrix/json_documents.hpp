// JSON lines <-> engine documents for the textrix tool: one JSON object per line becomes a
// DefaultDocument of a schema (values fitted to their field types), and stored values print back
// as compact JSON.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "textrix/src/schema/default_document.hpp"
#include "textrix/src/schema/facet.hpp"
#include "textrix/src/schema/owned_value.hpp"
#include "textrix/src/schema/schema.hpp"

namespace textrix_tool {

using textrix::OwnedValue;

// A JSON value made to fit its field's type where JSON cannot say it (a u64 field receives JSON
// integers as i64, a float field may receive an integer).
inline std::expected<OwnedValue, std::string> fit_to_field(const textrix::FieldType& type, OwnedValue value) {
  using K = textrix::FieldTypeKind;
  // At most one of these pointers is set; both are null when the value is not an integer.
  const auto* i = value.get_if<std::int64_t>();
  const auto* u = value.get_if<std::uint64_t>();
  switch (type.kind()) {
    case K::U64:
      // 5 held as i64 becomes u64 5. For -5 this test fails and `u` is null, so the error below is
      // returned.
      if (i && *i >= 0) return OwnedValue(static_cast<std::uint64_t>(*i));
      if (u) return value;
      return std::unexpected("expected an unsigned integer");
    case K::I64:
      if (i) return value;
      return std::unexpected("expected an integer");
    case K::F64:
      // Integers beyond 2^53 may be rounded by the conversion to double. Values that are not
      // integers pass through unchanged.
      if (i) return OwnedValue(static_cast<double>(*i));
      if (u) return OwnedValue(static_cast<double>(*u));
      return value;
    case K::Str:
      // Tested before the general check, which would refuse a date too, but only with "expected a
      // string".
      if (value.kind() == OwnedValue::Kind::Date)
        return std::unexpected("dates are not text; use a date field");
      if (value.kind() != OwnedValue::Kind::Str) return std::unexpected("expected a string");
      return value;
    default:
      return value;
  }
}

// Builds one document, adding values in the order the object lists them. The first unknown field
// or unfit value fails the whole line, so no partial document is returned.
inline std::expected<textrix::DefaultDocument, std::string> document_of_line(const textrix::Schema& schema,
                                                                             std::string_view line) {
  auto parsed = OwnedValue::from_json_text(line);
  if (!parsed) return std::unexpected(parsed.error().text());
  // Points into `parsed`, which therefore has to outlive the loop.
  const auto* object = parsed->get_if<OwnedValue::ObjectType>();
  if (!object) return std::unexpected("a document must be a JSON object");
  textrix::DefaultDocument doc;
  for (const auto& [key, value] : *object) {
    const auto field = schema.find_exact(key);
    if (!field) return std::unexpected(fmt::format("unknown field `{}`", key));
    const auto& type = schema.get_field_entry(*field).type;
    std::vector<OwnedValue> values;
    const auto* array = value.get_if<OwnedValue::ArrayType>();
    // An array means several values of the field: "tags":["a","b"] adds two, and [] adds none. A
    // JSON object field is the exception and keeps its array as one value.
    if (array && type.kind() != textrix::FieldTypeKind::JsonObject) {
      values = *array;
    } else {
      values.push_back(value);
    }
    // `values` holds copies, so moving from them leaves the parsed object intact.
    for (auto& v : values) {
      auto fitted = fit_to_field(type, std::move(v));
      if (!fitted) return std::unexpected(fmt::format("field `{}`: {}", key, fitted.error()));
      if (auto r = doc.add_field_value(*field, *fitted); !r) return std::unexpected(r.error().display());
    }
  }
  return doc;
}

inline void append_json_string(std::string& out, std::string_view text) {
  out += '"';
  for (const char ch : text) {
    // Plain char may be signed; a UTF-8 byte such as 0xC3 would then be negative and be taken for
    // a control character below.
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += ch;
    } else if (c < 0x20) {
      out += fmt::format("\\u{:04x}", c);
    } else {
      out += ch;
    }
  }
  out += '"';
}

// Appends to `out` and calls itself for nested arrays and objects, so the depth of recursion
// follows the depth of the value.
inline void append_json(std::string& out, const OwnedValue& value) {
  using K = OwnedValue::Kind;
  // Each case dereferences `get_if` without a null test, because `kind()` has just named the type
  // held. A new case must ask for the matching type.
  switch (value.kind()) {
    case K::Null:
      out += "null";
      break;
    case K::Str:
      append_json_string(out, *value.get_if<std::string>());
      break;
    case K::U64:
      out += std::to_string(*value.get_if<std::uint64_t>());
      break;
    case K::I64:
      out += std::to_string(*value.get_if<std::int64_t>());
      break;
    case K::F64:
      out += fmt::format("{}", *value.get_if<double>());
      break;
    case K::Bool:
      out += *value.get_if<bool>() ? "true" : "false";
      break;
    case K::Date:
      // JSON has no date type, so a date prints as a quoted string.
      append_json_string(out, value.get_if<textrix::DateTime>()->debug());
      break;
    case K::Facet:
      append_json_string(out, value.get_if<textrix::Facet>()->to_string());
      break;
    case K::Array: {
      out += '[';
      const auto& items = *value.get_if<OwnedValue::ArrayType>();
      for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += ',';
        append_json(out, items[i]);
      }
      out += ']';
      break;
    }
    case K::Object: {
      out += '{';
      const auto& members = *value.get_if<OwnedValue::ObjectType>();
      // Members print in the order they are held, with a comma before each one but the first.
      for (std::size_t i = 0; i < members.size(); ++i) {
        if (i) out += ',';
        append_json_string(out, members[i].first);
        out += ':';
        append_json(out, members[i].second);
      }
      out += '}';
      break;
    }
    default:
      // A quoted placeholder, so the line remains valid JSON even when a value has no text form
      // here.
      out += "\"<unprintable>\"";
      break;  // bytes, IP addresses, pre-tokenized text
  }
}

}  // namespace textrix_tool
