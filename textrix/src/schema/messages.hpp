// The texts of the schema module that callers and users see, in one place.
#pragma once

#include <string_view>

namespace textrix::schema_messages {

inline constexpr std::string_view kInvalidFieldName = "assertion failed: is_valid_field_name(&field_name)";
// Schema.cpp passes the texts with braces through fmt::runtime, so a placeholder added here
// without an argument at the call still compiles and then throws when the message is built.
inline constexpr std::string_view kFieldAlreadyExists = "Field already exists in schema {}";
inline constexpr std::string_view kNoSchema = "no schema passed";
inline constexpr std::string_view kManualMappingWithSort =
    "IndexSettings::manual_doc_id_mapping cannot be combined with sort_by_field";
inline constexpr std::string_view kSortFieldNotFound = "Field to sort index {} not found in schema";
inline constexpr std::string_view kSortFieldTieBreaker =
    "Field {} is a tie-breaker field and cannot be used to sort an index";
// Also given for custom fields, whether they are fast or not.
inline constexpr std::string_view kSortFieldNotFast =
    "Field {} is no fast field. Field needs to be a single value fast field to be used to sort an index";
// The trailing blank is part of the text.
inline constexpr std::string_view kSortFieldUnsupported =
    "Unsupported field type in sort_by_field: {}. Supported field types: {} ";
// Fills the second placeholder of kSortFieldUnsupported. It is plain text, so a change to the
// kinds that `check_index_sort_settings` accepts has to be repeated here by hand.
inline constexpr std::string_view kSortSupportedTypes = "[I64, U64, F64, Date, Str, Bytes]";
inline constexpr std::string_view kFastWireFormat =
    "data did not match any variant of untagged enum WireFormat";
inline constexpr std::string_view kSchemaExpectation = "struct Schema";
inline constexpr std::string_view kFieldEntryExpectation = "struct FieldEntry";

}  // namespace textrix::schema_messages
