// The JSON form of a schema: the value of the "schema" member of an index's meta file. An array
// with one object per field in id order: "name", then "type" and "options" (no "options" for a
// tie_breaker field). Written with two-space indentation and one key per line; read with keys
// in any order, unknown keys ignored, defaults filled in, and every other deviation refused.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "textrix/src/schema/schema.hpp"

namespace textrix {

// A refusal of the JSON reader: a missing, repeated or mistyped key, an unknown name, or text
// that is not JSON. `message` is the whole text shown to the user.
struct SchemaJsonError {
  std::string message;
};

// Parses `json_text` (a JSON array) into a schema. Ids are array positions. A name given to two
// fields is refused (the builder's contract forbids it).
std::expected<Schema, SchemaJsonError> read_schema_json(std::string_view json_text);

// The indented JSON text of `schema`, without a trailing line feed. Embedding it in a larger
// indented document: `indent` spaces are put before every line but the first.
std::string write_schema_json(const Schema& schema, int indent = 0);

// One field type's "type" and "options" inside an object of their own, for tools and tests.
std::string write_field_type_json(const FieldType& type);
std::expected<FieldType, SchemaJsonError> read_field_type_json(std::string_view json_text);

}  // namespace textrix
