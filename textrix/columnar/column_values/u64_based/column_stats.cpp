#include "textrix/columnar/column_values/u64_based/column_stats.hpp"

#include <bit>
#include <numeric>
#include <string>

#include "textrix/columnar/column_values/messages.hpp"
#include "textrix/common/vint.hpp"

namespace textrix::columnar {

std::uint32_t num_bits(std::uint64_t largest) {
  const auto bits = static_cast<std::uint32_t>(std::bit_width(largest));
  return bits > 56 ? 64 : bits;
}

std::uint64_t column_stats_num_bytes(const ColumnStats& stats) {
  return vint_len(stats.min_value) + vint_len(stats.gcd) + vint_len(stats.amplitude()) +
         vint_len(stats.num_rows);
}

void write_column_stats(const ColumnStats& stats, std::vector<std::uint8_t>& out) {
  append_vint(stats.min_value, out);
  append_vint(stats.gcd, out);
  append_vint(stats.amplitude(), out);
  append_vint(stats.num_rows, out);
}

std::expected<ColumnStats, IoError> read_column_stats(std::span<const std::uint8_t>& cursor) {
  ColumnStats stats;
  auto min_value = read_vint_u64(cursor);
  if (!min_value) return std::unexpected(min_value.error());
  auto gcd = read_vint_u64(cursor);
  if (!gcd) return std::unexpected(gcd.error());
  // Tested before the amplitude so that a zero gcd is reported even when the rest is cut off.
  if (*gcd == 0) {
    return std::unexpected(IoError::custom(IoErrorKind::InvalidData, std::string(messages::kGcdOfZero)));
  }
  auto amplitude = read_vint_u64(cursor);
  if (!amplitude) return std::unexpected(amplitude.error());
  auto num_rows = read_vint_u64(cursor);
  if (!num_rows) return std::unexpected(num_rows.error());
  stats.min_value = *min_value;
  stats.gcd = *gcd;
  stats.max_value = *min_value + *amplitude * *gcd;  // wrapping by design
  stats.num_rows = static_cast<std::uint32_t>(*num_rows);
  return stats;
}

ExactDivider::ExactDivider(std::uint64_t divisor)
    : divisor_(divisor),
      magic_(divisor <= 1 ? 0
                          : static_cast<std::uint64_t>((static_cast<unsigned __int128>(1) << 64) / divisor)) {
}

std::uint64_t ExactDivider::divide(std::uint64_t n) const {
  if (magic_ == 0) return n;  // divisor 1 (a divisor of 0 is never built: gcd is never 0)
  // q is floor(n / d) or one below it, because magic_ underestimates 2^64 / d by less than 1.
  auto q = static_cast<std::uint64_t>((static_cast<unsigned __int128>(n) * magic_) >> 64);
  if (n - q * divisor_ >= divisor_) ++q;
  return q;
}

void ColumnStatsCollector::collect(std::uint64_t value) {
  if (!min_) {
    min_ = value;
    max_ = value;
  } else {
    min_ = std::min(*min_, value);
    max_ = std::max(max_, value);
  }
  ++num_rows_;
  if (!first_) {
    first_ = value;
    return;
  }
  const std::uint64_t diff = value > *first_ ? value - *first_ : *first_ - value;
  if (diff == 0) return;
  if (!gcd_) {
    gcd_.emplace(diff);
    return;
  }
  const std::uint64_t gcd = gcd_->divisor();
  if (gcd == 1) return;
  // The common case: the difference is already a multiple, one multiplication and no division.
  if (diff == gcd * gcd_->divide(diff)) return;
  gcd_.emplace(std::gcd(diff, gcd));
}

ColumnStats ColumnStatsCollector::finalize() const {
  ColumnStats stats;
  stats.gcd = gcd_ ? gcd_->divisor() : 1;
  stats.min_value = min_.value_or(0);
  stats.max_value = min_ ? max_ : 0;
  stats.num_rows = num_rows_;
  return stats;
}

}  // namespace textrix::columnar
