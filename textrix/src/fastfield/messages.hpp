// The fixed texts of the fast-field writer and readers, compared byte for byte by the tests.
#pragma once

#include <string_view>

namespace textrix::fastfield::messages {

// Construction of the writer: a fast tokenizer that the registry does not know.
inline constexpr std::string_view kTextTokenizerNotFound = "Tokenizer `{}` not found";
inline constexpr std::string_view kJsonTokenizerNotFound = "Tokenizer {} not found";
// A custom value reaching the writer through a fast field (custom fields are never fast).
inline constexpr std::string_view kCustomNotSupported =
    "the fast field writer does not support custom field types";
// Kinds a JSON field cannot carry into its columns.
inline constexpr std::string_view kJsonFacet =
    "not implemented: Facet support in dynamic fields is not yet implemented";
inline constexpr std::string_view kJsonBytes =
    "not implemented: Bytes support in dynamic fields is not yet implemented";
inline constexpr std::string_view kJsonIp =
    "not implemented: IP address support in dynamic fields is not yet implemented";
inline constexpr std::string_view kJsonPreTokenized =
    "not implemented: Pre-tokenized string support in dynamic fields is not yet implemented";
inline constexpr std::string_view kJsonCustom =
    "not implemented: the JSON field does not support custom field types";

// Readers.
inline constexpr std::string_view kNotFastField = "Field {} is not configured as fast field";
inline constexpr std::string_view kU64FieldMissing =
    "Field `{}` is missing or is not configured as a fast field.";
inline constexpr std::string_view kFastFieldMissing = "Fast field not available: '{}'";

}  // namespace textrix::fastfield::messages
