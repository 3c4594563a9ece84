// The fixed texts of the columnar writer, in one place so that tests compare them byte for byte.
#pragma once

#include <string_view>

namespace textrix::columnar::messages {

// Caller errors that stop the writer.
inline constexpr std::string_view kSortOnlyForBytesAndStr =
    "sort_values_within_row is only allowed for Bytes and Str columns";
inline constexpr std::string_view kTypeNotAccepted =
    "assertion failed: self.compatible_numerical_types.is_type_accepted(numerical_type)";
// "Input type forbidden. This column has been forced to type {}, received {}"
inline constexpr std::string_view kInputTypeForbidden =
    "Input type forbidden. This column has been forced to type {}, received {}";
// A value for a document below the column's last document: it would land on the wrong document.
inline constexpr std::string_view kDocumentOutOfOrder =
    "Column value for document {} recorded after document {}: documents must be recorded in ascending order";
// An old-to-new document table without an entry for a document of a log.
inline constexpr std::string_view kDocIdBeyondMapping =
    "Document {} has no entry in the old-to-new table of {} entries";

// A corrupt operation log (it never leaves the process, so this is a bug, never bad input).
inline constexpr std::string_view kInvalidOpMetadata = "Invalid op metadata byte";
inline constexpr std::string_view kCorruptOpLog = "Corrupted column operation log";
// A numerical column holding a float value although its type is an integer type.
inline constexpr std::string_view kFloatInIntegerColumn =
    "internal error: an F64 value reached an integer column";

// Errors returned as values.
// A text or bytes value longer than a dictionary key can hold; refused instead of being cut
// into the same term as every other value with the same first 65,535 bytes.
inline constexpr std::string_view kTermTooLong =
    "Fast field value of {} bytes in column {} exceeds the 65535-byte limit of a dictionary term";
// A column left out of the file because its name holds the byte 0x00 (logged as a warning).
inline constexpr std::string_view kColumnNameWithNul =
    "Column {} left out of the fast fields: its name contains a 0x00 byte";

}  // namespace textrix::columnar::messages
