// RFC 3339 date-time text to an instant. Accepts "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)"
// with 't' or a space allowed for 'T' and 'z' for 'Z'; the fraction keeps up to nine digits
// (further digits are ignored). A leap second (60) is accepted and counts as the next second.
#pragma once

#include <optional>
#include <string_view>

namespace textrix {

// Nanoseconds since 1970-01-01T00:00:00Z, in 128 bits so that any year 0000-9999 with any
// offset fits; nothing when the text is not an RFC 3339 date-time.
std::optional<__int128> parse_rfc3339_nanos(std::string_view text);

}  // namespace textrix
