/*
 * Stores a column as one straight line plus bit-packed distances above it, and reads it back. The
 * estimator fits the line to the first 512 values, then tracks how far every value strays from it.
 * Finalising moves the line onto the lowest deviation, so that estimating and serialising work
 * from the same line and width. The opener parses the header in the order it was written and hands
 * the remaining bytes to the reader as residuals.
 */
#include "textrix/columnar/column_values/u64_based/linear.hpp"

#include <algorithm>
#include <string>

#include "textrix/bitpacker/bit_run_writer.hpp"
#include "textrix/columnar/column_values/messages.hpp"
#include "textrix/common/panic.hpp"
#include "textrix/common/vint.hpp"

namespace textrix::columnar {
namespace {

// Deviations are measured around this midpoint so that values on both sides of the trained line
// compare as unsigned numbers.
constexpr std::uint64_t kMidpoint = (std::uint64_t{1} << 63) - 1;

class LinearEstimator final : public CodecEstimator {
 public:
  LinearEstimator() { buffer_.reserve(kLineTrainingRows); }

  void collect(std::uint64_t value) override {
    if (have_line_) {
      update_deviation(value);
      return;
    }
    buffer_.push_back(value);
    if (buffer_.size() < kLineTrainingRows) return;
    line_ = train_line(buffer_);
    have_line_ = true;
    // Replays the buffered rows, for which row_ is still 0; without this the first 512 values
    // would be missing from the range that sets the width.
    for (std::uint64_t v : buffer_) update_deviation(v);
    std::vector<std::uint64_t>().swap(buffer_);
  }

  // Must run once, after the last value: a second call would shift the intercept again. If a row
  // evaluates to 100 but holds 97, its deviation is kMidpoint - 3; when that is the smallest, the
  // intercept drops by 3 and the row's residual becomes 0.
  void finalize() override {
    // Lowering the intercept to the smallest deviation makes every residual non-negative.
    if (have_line_) line_.intercept = line_.intercept + smallest_ - kMidpoint;
  }

  std::optional<std::uint64_t> estimate(const ColumnStats& stats) const override {
    if (!have_line_) return std::nullopt;
    return column_stats_num_bytes(stats) + vint_len(line_.slope) + vint_len(line_.intercept) + 1 +
           packed_len(stats.num_rows, width());
  }

  void serialize(const ColumnStats& stats, ValueIter<std::uint64_t>& values,
                 std::vector<std::uint8_t>& out) const override {
    if (!have_line_) panic("linear codec serialised without a trained line");
    write_column_stats(stats, out);
    append_vint(line_.slope, out);
    append_vint(line_.intercept, out);
    const auto w = static_cast<std::uint8_t>(width());
    out.push_back(w);
    BitPacker packer;
    std::uint32_t row = 0;
    while (auto v = values.next()) packer.write(*v - line_.eval(row++), w, out);
    packer.flush(out);
  }

 private:
  // Deviations from kMidpoint - 3 to kMidpoint + 9 span 12, so each residual takes 4 bits.
  // Shifting the intercept leaves this span unchanged.
  std::uint32_t width() const { return num_bits(largest_ - smallest_); }

  void update_deviation(std::uint64_t value) {
    const std::uint64_t dev = value + kMidpoint - line_.eval(row_);
    smallest_ = std::min(smallest_, dev);
    largest_ = std::max(largest_, dev);
    ++row_;
  }

  std::vector<std::uint64_t> buffer_;
  Line line_;
  bool have_line_ = false;
  std::uint64_t smallest_ = ~std::uint64_t{0};
  std::uint64_t largest_ = 0;
  // Row of the next deviation, not the number of values collected: it stays 0 while the training
  // buffer fills.
  std::uint32_t row_ = 0;
};

}  // namespace

std::unique_ptr<CodecEstimator> make_linear_estimator() { return std::make_unique<LinearEstimator>(); }

void LinearReader::row_ids_in_range(std::uint64_t low, std::uint64_t high, std::uint32_t start,
                                    std::uint32_t end, std::vector<std::uint32_t>& out) const {
  if (low > high) return;
  end = std::min(end, stats_.num_rows);
  for (std::uint32_t row = start; row < end; ++row) {
    const std::uint64_t v = get_val(row);
    if (v >= low && v <= high) out.push_back(row);
  }
}

std::expected<LinearReader, IoError> open_linear_reader(OwnedBytes bytes) {
  std::span<const std::uint8_t> cursor = bytes.as_slice();
  auto stats = read_column_stats(cursor);
  if (!stats) return std::unexpected(stats.error());
  Line line;
  auto slope = read_vint_u64(cursor);
  if (!slope) return std::unexpected(slope.error());
  auto intercept = read_vint_u64(cursor);
  if (!intercept) return std::unexpected(intercept.error());
  line = Line{*slope, *intercept};
  if (cursor.empty()) {
    return std::unexpected(
        IoError::custom(IoErrorKind::UnexpectedEof, std::string(messages::kFailedToFillWholeBuffer)));
  }
  const std::uint8_t width = cursor.front();
  cursor = cursor.subspan(1);
  // Checked before the reader is built, since its constructor passes the width to bit_mask, which
  // requires a valid one.
  if (!is_valid_bit_width(width)) {
    return std::unexpected(
        IoError::custom(IoErrorKind::InvalidData, std::string(messages::kInvalidBitWidth)));
  }
  // The cursor has moved past the header, so the difference is the header's length: with 1000
  // bytes in and 985 left, the residuals start at 15.
  const std::size_t offset = bytes.size() - cursor.size();
  return LinearReader(bytes.slice(offset, bytes.size()), *stats, line, width);
}

}  // namespace textrix::columnar
