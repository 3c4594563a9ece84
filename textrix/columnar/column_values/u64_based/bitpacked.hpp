// `Bitpacked` (codec 0): every value stored as (value - min_value) / gcd in the fixed width
// num_bits(amplitude). Body: the bit-packed stream of the normalised values, ceil(rows * w / 8)
// bytes, nothing else (the width is derived from the statistics by writer and reader alike).
//
// The reader comes in fourteen forms: a constant width for 1..8, 16, 20, 24, 32 and 64 so that
// the per-row read uses constant shifts and masks, and a generic form (width held in a field)
// for every other width, 0 included.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "textrix/columnar/column_values/u64_based/codec_estimator.hpp"
#include "textrix/columnar/column_values/u64_based/column_stats.hpp"
#include "textrix/columnar/column_values/u64_based/field_read.hpp"
#include "textrix/ownedbytes/owned_bytes.hpp"

namespace textrix::columnar {

std::unique_ptr<CodecEstimator> make_bitpacked_estimator();

// Rows of [start, end) whose stored value lies in [low, high]; replaces `out`. Shared by all
// forms: the range is turned into a range of stored fields once, then the fields are scanned
// without decoding. A stream shorter than the window (a corrupt file) is scanned row by row
// instead of being handed to the fast scan.
void bitpacked_row_ids_in_range(std::span<const std::uint8_t> data, const ColumnStats& stats,
                                std::uint32_t width, std::uint64_t low, std::uint64_t high,
                                std::uint32_t start, std::uint32_t end, std::vector<std::uint32_t>& out);

// The generic form's marker.
inline constexpr int kGenericWidth = -1;

// Whether width `w` has a constant form.
constexpr bool has_fixed_bitpacked_form(std::uint32_t w) {
  return (w >= 1 && w <= 8) || w == 16 || w == 20 || w == 24 || w == 32 || w == 64;
}

// A bit-packed column opened with width W (or kGenericWidth). Immutable; thread-safe.
// Rows at or beyond num_vals() read an unspecified value, never outside the data.
template <int W>
class BitpackedReader {
 public:
  BitpackedReader(OwnedBytes data, const ColumnStats& stats)
      : data_(std::move(data)),
        stats_(stats),
        num_bits_(num_bits(stats.amplitude())),
        mask_(bit_mask(num_bits_)) {}

  std::uint64_t unpack(std::uint32_t row) const {
    if constexpr (W == kGenericWidth) {
      return read_field(data_.as_slice(), row, num_bits_, mask_);
    } else {
      return read_field(data_.as_slice(), row, W, bit_mask(W));
    }
  }
  std::uint64_t get_val(std::uint32_t row) const { return stats_.min_value + stats_.gcd * unpack(row); }

  // output[i] = value of row start + i (rows taken as u32): fields first, then one pass of
  // min + gcd * field, skipped for columns stored with min 0 and gcd 1.
  void get_range(std::uint64_t start, std::span<std::uint64_t> output) const {
    const std::size_t n = output.size();
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
      output[i] = unpack(static_cast<std::uint32_t>(start + i));
      output[i + 1] = unpack(static_cast<std::uint32_t>(start + i + 1));
      output[i + 2] = unpack(static_cast<std::uint32_t>(start + i + 2));
      output[i + 3] = unpack(static_cast<std::uint32_t>(start + i + 3));
    }
    for (; i < n; ++i) output[i] = unpack(static_cast<std::uint32_t>(start + i));
    if (stats_.min_value == 0 && stats_.gcd == 1) return;
    for (auto& v : output) v = stats_.min_value + stats_.gcd * v;
  }

  void row_ids_in_range(std::uint64_t low, std::uint64_t high, std::uint32_t start, std::uint32_t end,
                        std::vector<std::uint32_t>& out) const {
    bitpacked_row_ids_in_range(data_.as_slice(), stats_, num_bits_, low, high, start, end, out);
  }

  std::uint64_t min_value() const { return stats_.min_value; }
  std::uint64_t max_value() const { return stats_.max_value; }
  std::uint32_t num_vals() const { return stats_.num_rows; }
  const ColumnStats& stats() const { return stats_; }
  std::uint32_t bit_width() const { return num_bits_; }

 private:
  OwnedBytes data_;
  ColumnStats stats_;
  std::uint32_t num_bits_;
  std::uint64_t mask_;
};

}  // namespace textrix::columnar
