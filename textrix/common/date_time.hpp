// `DateTime`: a signed 64-bit count of nanoseconds since 1970-01-01T00:00:00 UTC.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace textrix {

struct DateTime {
  std::int64_t timestamp_nanos = 0;

  // RFC 3339 in UTC: "YYYY-MM-DDTHH:MM:SS", then "." and 1-9 fraction digits (trailing zeros
  // dropped) only when the sub-second part is not zero, then "Z". The i64 range spans the years
  // 1677 to 2262, so the year always has four digits.
  std::string debug() const;

  // An instant given as whole seconds since the epoch (already shifted to UTC) plus nanoseconds
  // (0..999,999,999), computed in 128-bit arithmetic. `try_from_unix` answers nothing when the
  // result does not fit in 64 bits; `from_unix_clamped` clamps to the i64 range.
  static std::optional<DateTime> try_from_unix(std::int64_t seconds, std::uint32_t nanos);
  static DateTime from_unix_clamped(std::int64_t seconds, std::uint32_t nanos);

  friend bool operator==(const DateTime&, const DateTime&) = default;
  friend auto operator<=>(const DateTime&, const DateTime&) = default;
};

}  // namespace textrix
