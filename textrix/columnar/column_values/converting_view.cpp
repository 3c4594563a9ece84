#include "textrix/columnar/column_values/converting_view.hpp"

#include <cmath>
#include <limits>

namespace textrix::columnar {
namespace {

constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();

// The integers of Int whose double lies in [low, high]: the first integer whose double is at
// least low and the last whose double is at most high, by bisection over the integer range.
// Integer to double conversion is monotone, so this is exact at every magnitude, also above
// 2^53 where many integers round to one double. Truncating the bounds instead would admit
// integers outside the range (a lower bound of 1.5 would let 1 in).
template <class Int>
std::optional<std::pair<Int, Int>> integer_bounds(double low, double high) {
  using Limits = std::numeric_limits<Int>;
  if (std::isnan(low) || std::isnan(high) || low > high) return std::nullopt;
  if (static_cast<double>(Limits::max()) < low || static_cast<double>(Limits::min()) > high) {
    return std::nullopt;
  }
  // First integer with double >= low.
  Int lo = Limits::min(), hi = Limits::max();
  while (lo < hi) {
    const Int mid =
        lo + static_cast<Int>((static_cast<std::uint64_t>(hi) - static_cast<std::uint64_t>(lo)) / 2);
    if (static_cast<double>(mid) >= low)
      hi = mid;
    else
      lo = mid + 1;
  }
  const Int first = lo;
  // Last integer with double <= high.
  lo = Limits::min(), hi = Limits::max();
  while (lo < hi) {
    const Int mid =
        hi - static_cast<Int>((static_cast<std::uint64_t>(hi) - static_cast<std::uint64_t>(lo)) / 2);
    if (static_cast<double>(mid) <= high)
      lo = mid;
    else
      hi = mid - 1;
  }
  const Int last = lo;
  if (first > last) return std::nullopt;
  return std::pair<Int, Int>{first, last};
}

}  // namespace

std::optional<std::pair<std::int64_t, std::int64_t>> I64ToF64Conversion::bounds(double low, double high) {
  return integer_bounds<std::int64_t>(low, high);
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> U64ToF64Conversion::bounds(double low, double high) {
  return integer_bounds<std::uint64_t>(low, high);
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> U64ToI64Conversion::bounds(std::int64_t low,
                                                                                  std::int64_t high) {
  if (low > high || high < 0) return std::nullopt;
  return std::pair{static_cast<std::uint64_t>(low < 0 ? 0 : low), static_cast<std::uint64_t>(high)};
}

std::optional<std::pair<std::int64_t, std::int64_t>> I64ToU64Conversion::bounds(std::uint64_t low,
                                                                                std::uint64_t high) {
  if (low > high || low > static_cast<std::uint64_t>(kI64Max)) return std::nullopt;
  const std::uint64_t hi = high > static_cast<std::uint64_t>(kI64Max) ? kI64Max : high;
  return std::pair{static_cast<std::int64_t>(low), static_cast<std::int64_t>(hi)};
}

ColumnValuesPtr<std::uint64_t> bool_as_u64(ColumnValuesPtr<bool> inner) {
  return std::make_shared<ConvertingView<bool, std::uint64_t, BoolAsU64Conversion>>(std::move(inner));
}
ColumnValuesPtr<std::uint64_t> i64_as_u64(ColumnValuesPtr<std::int64_t> inner) {
  return std::make_shared<ConvertingView<std::int64_t, std::uint64_t, StoredU64Conversion<I64Mapping>>>(
      std::move(inner));
}
ColumnValuesPtr<std::uint64_t> date_time_as_u64(ColumnValuesPtr<DateTime> inner) {
  return std::make_shared<ConvertingView<DateTime, std::uint64_t, StoredU64Conversion<DateTimeMapping>>>(
      std::move(inner));
}
ColumnValuesPtr<std::uint64_t> f64_as_u64(ColumnValuesPtr<double> inner) {
  return std::make_shared<ConvertingView<double, std::uint64_t, StoredU64Conversion<F64Mapping>>>(
      std::move(inner));
}
ColumnValuesPtr<std::uint64_t> u64_as_u64(ColumnValuesPtr<std::uint64_t> inner) {
  return std::make_shared<SharedColumnValues<std::uint64_t>>(std::move(inner));
}
ColumnValuesPtr<double> i64_to_f64(ColumnValuesPtr<std::int64_t> inner) {
  return std::make_shared<ConvertingView<std::int64_t, double, I64ToF64Conversion>>(std::move(inner));
}
ColumnValuesPtr<double> u64_to_f64(ColumnValuesPtr<std::uint64_t> inner) {
  return std::make_shared<ConvertingView<std::uint64_t, double, U64ToF64Conversion>>(std::move(inner));
}
ColumnValuesPtr<std::int64_t> u64_to_i64(ColumnValuesPtr<std::uint64_t> inner) {
  return std::make_shared<ConvertingView<std::uint64_t, std::int64_t, U64ToI64Conversion>>(std::move(inner));
}
ColumnValuesPtr<std::uint64_t> i64_to_u64(ColumnValuesPtr<std::int64_t> inner) {
  return std::make_shared<ConvertingView<std::int64_t, std::uint64_t, I64ToU64Conversion>>(std::move(inner));
}

}  // namespace textrix::columnar
