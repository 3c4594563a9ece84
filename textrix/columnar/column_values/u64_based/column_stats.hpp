// `ColumnStats`: the statistics that open every u64 values block, and the collector that gathers
// them in the same pass that feeds the codec estimators.
//
// Serialised form (engine VInts, in this order): min_value, gcd, (max_value - min_value) / gcd,
// num_rows. Invariants, guaranteed by the collector and relied on by every codec:
//   min_value <= v <= max_value for every value v, and (v - min_value) is a multiple of gcd,
// so every normalised value (v - min_value) / gcd lies in 0 ..= amplitude.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "textrix/common/io_error.hpp"

namespace textrix::columnar {

struct ColumnStats {
  std::uint64_t gcd = 1;  // never 0
  std::uint64_t min_value = 0;
  std::uint64_t max_value = 0;
  std::uint32_t num_rows = 0;

  // (max_value - min_value) / gcd: the largest normalised value.
  std::uint64_t amplitude() const { return (max_value - min_value) / gcd; }

  friend bool operator==(const ColumnStats&, const ColumnStats&) = default;
};

// Width rule of every bit-packed field: 0 for 0, else the significant bits of `largest`; widths
// 57..63 are raised to 64 so that a field always fits one unaligned 8-byte load.
std::uint32_t num_bits(std::uint64_t largest);

// True for the widths a reader accepts (0..56 and 64).
inline bool is_valid_bit_width(std::uint64_t width) { return width <= 56 || width == 64; }

// Mask of the low `width` bits (all bits for 64). Precondition: is_valid_bit_width(width).
inline std::uint64_t bit_mask(std::uint32_t width) {
  return width >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << width) - 1;
}

// Serialised size of the statistics: the four VInt lengths.
std::uint64_t column_stats_num_bytes(const ColumnStats& stats);

// Appends the four VInts. Cannot fail.
void write_column_stats(const ColumnStats& stats, std::vector<std::uint8_t>& out);

// Reads the statistics from the front of `cursor` and advances it.
// Errors (InvalidData): "GCD of 0 is forbidden" as soon as a gcd of 0 is read;
// "Reach end of buffer while reading VInt" when the bytes end inside a VInt.
std::expected<ColumnStats, IoError> read_column_stats(std::span<const std::uint8_t>& cursor);

// Exact division by a runtime constant without a hardware divide per value (multiply by a
// 128-bit reciprocal, then correct). Used for the gcd test of the collector and for normalising.
class ExactDivider {
 public:
  explicit ExactDivider(std::uint64_t divisor);
  std::uint64_t divide(std::uint64_t n) const;
  std::uint64_t divisor() const { return divisor_; }

 private:
  std::uint64_t divisor_;
  std::uint64_t magic_;  // floor(2^64 / divisor), 0 for divisor 1
};

// Single-pass statistics. `collect` every value in row order, then `finalize`.
// Owned by one thread; cheap to copy.
class ColumnStatsCollector {
 public:
  void collect(std::uint64_t value);
  ColumnStats finalize() const;

 private:
  std::optional<std::uint64_t> min_;
  std::uint64_t max_ = 0;
  std::optional<std::uint64_t> first_;
  std::optional<ExactDivider> gcd_;  // absent until a value differs from the first one
  std::uint32_t num_rows_ = 0;
};

}  // namespace textrix::columnar
