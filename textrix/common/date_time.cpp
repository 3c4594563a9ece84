/*
 * Turns a signed nanosecond count into UTC calendar text and builds such counts from seconds plus
 * nanoseconds. Printing splits the count into days, second of day and fraction, then converts the
 * days to a date. Both constructors share one 128-bit computation and differ only in how they
 * treat a result out of range.
 */
#include "textrix/common/date_time.hpp"

#include <limits>

#include <fmt/format.h>

namespace textrix {
namespace {

struct CivilDate {
  std::int64_t year;
  unsigned month, day;
};

// Days since 1970-01-01 to a proleptic Gregorian date (the usual era-based conversion).
CivilDate civil_from_days(std::int64_t z) {
  // Moves the origin to 0000-03-01, so that a leap day ends the counted year. Day 0 becomes
  // 719468, which is day 135080 of era 4 and comes out as 1970-01-01.
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  // January and February close the March-based year, so they belong to the next calendar year.
  return {m <= 2 ? y + 1 : y, m, d};
}

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

__int128 to_nanos(std::int64_t seconds, std::uint32_t nanos) {
  return static_cast<__int128>(seconds) * kNanosPerSecond + nanos;
}

}  // namespace

std::string DateTime::debug() const {
  // Floor division so that instants before the epoch land on the right second.
  std::int64_t secs = timestamp_nanos / kNanosPerSecond;
  std::int64_t frac = timestamp_nanos % kNanosPerSecond;
  // A count of -1 first divides to second 0, remainder -1; the correction makes it second -1 with
  // 999,999,999 ns.
  if (frac < 0) {
    frac += kNanosPerSecond;
    --secs;
  }
  std::int64_t days = secs / 86400;
  std::int64_t sod = secs % 86400;
  if (sod < 0) {
    sod += 86400;
    --days;
  }
  const CivilDate date = civil_from_days(days);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", date.year, date.month, date.day,
                                sod / 3600, (sod / 60) % 60, sod % 60);
  if (frac != 0) {
    // Leading zeros keep the place value: 5,000,000 ns becomes "005000000" and then ".005".
    std::string digits = fmt::format("{:09}", frac);
    while (digits.back() == '0') digits.pop_back();
    out += '.';
    out += digits;
  }
  out += 'Z';
  return out;
}

std::optional<DateTime> DateTime::try_from_unix(std::int64_t seconds, std::uint32_t nanos) {
  const __int128 n = to_nanos(seconds, nanos);
  if (n < std::numeric_limits<std::int64_t>::min() || n > std::numeric_limits<std::int64_t>::max()) {
    return std::nullopt;
  }
  return DateTime{static_cast<std::int64_t>(n)};
}

DateTime DateTime::from_unix_clamped(std::int64_t seconds, std::uint32_t nanos) {
  const __int128 n = to_nanos(seconds, nanos);
  if (n < std::numeric_limits<std::int64_t>::min()) return {std::numeric_limits<std::int64_t>::min()};
  if (n > std::numeric_limits<std::int64_t>::max()) return {std::numeric_limits<std::int64_t>::max()};
  return DateTime{static_cast<std::int64_t>(n)};
}

}  // namespace textrix
