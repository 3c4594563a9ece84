// `Linear` (codec 1): one line through the whole column plus, per row, the non-negative distance
// of the value above it. Body: VInt slope, VInt intercept, u8 width w, then the bit-packed
// residuals value(r) - eval(r) of every row in width w. Values are stored as they are (no
// min/gcd normalisation), though the statistics are still written. Only columns of at least 512
// values get an estimate.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <vector>

#include "textrix/columnar/column_values/u64_based/codec_estimator.hpp"
#include "textrix/columnar/column_values/u64_based/column_stats.hpp"
#include "textrix/columnar/column_values/u64_based/field_read.hpp"
#include "textrix/columnar/column_values/u64_based/line.hpp"
#include "textrix/common/io_error.hpp"
#include "textrix/ownedbytes/owned_bytes.hpp"

namespace textrix::columnar {

// Number of values the line is trained on (and the least a column needs to be stored linear).
inline constexpr std::size_t kLineTrainingRows = 512;

std::unique_ptr<CodecEstimator> make_linear_estimator();

// An opened linear column. Immutable; thread-safe. Rows at or beyond num_vals() read an
// unspecified value, never outside the data.
class LinearReader {
 public:
  LinearReader(OwnedBytes data, const ColumnStats& stats, const Line& line, std::uint32_t width)
      : data_(std::move(data)), stats_(stats), line_(line), width_(width), mask_(bit_mask(width)) {}

  std::uint64_t get_val(std::uint32_t row) const {
    return line_.eval(row) + read_field(data_.as_slice(), row, width_, mask_);
  }
  // Appends the rows of [start, min(end, num_vals)) whose value lies in [low, high].
  void row_ids_in_range(std::uint64_t low, std::uint64_t high, std::uint32_t start, std::uint32_t end,
                        std::vector<std::uint32_t>& out) const;

  std::uint64_t min_value() const { return stats_.min_value; }
  std::uint64_t max_value() const { return stats_.max_value; }
  std::uint32_t num_vals() const { return stats_.num_rows; }
  const Line& line() const { return line_; }
  std::uint32_t bit_width() const { return width_; }

 private:
  OwnedBytes data_;  // the residual stream
  ColumnStats stats_;
  Line line_;
  std::uint32_t width_;
  std::uint64_t mask_;
};

// Opens the bytes after the codec byte. Errors (InvalidData unless noted): statistics and VInt
// errors; no width byte: UnexpectedEof "failed to fill whole buffer"; a width other than 0..56
// or 64: corrupt data.
std::expected<LinearReader, IoError> open_linear_reader(OwnedBytes bytes);

}  // namespace textrix::columnar
