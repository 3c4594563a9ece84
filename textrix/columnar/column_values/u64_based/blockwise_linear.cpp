/*
 * Compresses a u64 column in blocks of rows: a straight line is fitted to each block and just the
 * distance of each value from its line is stored, in the smallest width that fits the block. The
 * estimator first sees the values one by one to predict the size, and later writes the statistics,
 * the packed distances, one metadata entry per block and the metadata length. Opening reads that
 * length from the end, then walks the entries to work out where each block's bits begin, since
 * those positions are not stored.
 */
#include "textrix/columnar/column_values/u64_based/blockwise_linear.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "textrix/bitpacker/bit_run_writer.hpp"
#include "textrix/columnar/column_values/messages.hpp"
#include "textrix/common/vint.hpp"

namespace textrix::columnar {
namespace {

IoError invalid_data(std::string_view message) {
  return IoError::custom(IoErrorKind::InvalidData, std::string(message));
}

// The subtraction wraps in u64, so a line is useful only if it stays at or below the values.
// Values 10, 12, 15 against a line through 10, 12, 14 leave 0, 0, 1 and need 1 bit, while a value
// one below its line would leave 2^64 - 1 and need all 64.
std::uint32_t max_residual_bits(std::span<const std::uint64_t> values, const Line& line) {
  std::uint64_t largest = 0;
  for (std::uint32_t i = 0; i < values.size(); ++i) largest = std::max(largest, values[i] - line.eval(i));
  return num_bits(largest);
}

// f32 saturating conversion as the size estimate defines it: negative or NaN give 0, values
// beyond the u64 range the u64 maximum.
std::uint64_t saturating_u64(float x) {
  // Written as a negated comparison so that NaN, which compares false with everything, also ends
  // here.
  if (!(x > 0.0f)) return 0;
  // The constant is 2^64. Converting a float that large to u64 is undefined, so it has to be
  // caught before the cast.
  if (x >= 18446744073709551616.0f) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(x);
}

// Keeps at most one block of values and two running byte totals. finalize must run after the last
// collect and before estimate, or the rows of a partly filled last block are left out of the size.
class BlockwiseLinearEstimator final : public CodecEstimator {
 public:
  BlockwiseLinearEstimator() { buffer_.reserve(kBlockwiseBlockRows); }

  void collect(std::uint64_t value) override {
    buffer_.push_back(value);
    if (buffer_.size() == kBlockwiseBlockRows) estimate_block();
  }
  void finalize() override {
    if (!buffer_.empty()) estimate_block();
  }

  std::optional<std::uint64_t> estimate(const ColumnStats& stats) const override {
    // The 4 stands for the metadata length field at the end of the body.
    std::uint64_t e = 4 + column_stats_num_bytes(stats) + metadata_bytes_ + value_bytes_;
    if (stats.gcd >= 2) {
      // The blocks were sized on raw values; dividing by the gcd saves about log2(gcd) bits a
      // row. Computed in f32 on purpose: the estimate must pick the same codec as the files
      // that already exist.
      const float gain =
          std::floor(std::log2(static_cast<float>(stats.gcd))) * static_cast<float>(stats.num_rows) * 0.125f;
      // With a gcd of 8 and 1000 rows, 3 bits a row are saved, which makes 375 bytes.
      const std::uint64_t g = saturating_u64(gain);
      // The saving is only approximate and may exceed the total, so the result stops at 0 instead
      // of wrapping to a huge size.
      e = e > g ? e - g : 0;
    }
    return e;
  }

  void serialize(const ColumnStats& stats, ValueIter<std::uint64_t>& values,
                 std::vector<std::uint8_t>& out) const override;

 private:
  // Works on the values as collected, whereas serialize fits its lines to (value - min_value) /
  // gcd, so the sizes found here are estimates. The 1 added to the metadata is the width byte.
  void estimate_block() {
    const Line line = train_line(buffer_);
    const std::uint32_t w = max_residual_bits(buffer_, line);
    value_bytes_ += packed_len(buffer_.size(), w);
    metadata_bytes_ += vint_len(line.slope) + vint_len(line.intercept) + 1;
    buffer_.clear();
  }

  std::vector<std::uint64_t> buffer_;
  std::uint64_t value_bytes_ = 0;
  std::uint64_t metadata_bytes_ = 0;
};

void BlockwiseLinearEstimator::serialize(const ColumnStats& stats, ValueIter<std::uint64_t>& values,
                                         std::vector<std::uint8_t>& out) const {
  write_column_stats(stats, out);
  // Gathered apart from the packed bits, because an entry is known only once its block is fitted,
  // yet all entries must follow the last block.
  std::vector<std::uint8_t> metadata;
  const ExactDivider divider(stats.gcd);
  std::vector<std::uint64_t> block;
  block.reserve(kBlockwiseBlockRows);
  BitPacker packer;
  std::uint64_t remaining = stats.num_rows;
  while (remaining > 0) {
    block.clear();
    while (block.size() < kBlockwiseBlockRows) {
      auto v = values.next();
      if (!v) break;
      block.push_back(divider.divide(*v - stats.min_value));
    }
    // An iterator that ends early would leave an empty block; the statistics promised more.
    if (block.empty()) break;
    // The inner loop may take more values than the statistics promised; the minimum keeps the
    // counter from wrapping below 0.
    remaining -= std::min<std::uint64_t>(remaining, block.size());
    const Line line = train_line(block);
    // Positions count from 0 in each block, so a line's intercept belongs to the first row of its
    // own block.
    for (std::uint32_t i = 0; i < block.size(); ++i) block[i] = block[i] - line.eval(i);
    std::uint64_t largest = 0;
    for (std::uint64_t r : block) largest = std::max(largest, r);
    const auto w = static_cast<std::uint8_t>(num_bits(largest));
    // The packer is not flushed between blocks. A full block of 512 rows at width w fills exactly
    // 64 * w bytes, so the next one starts on a byte boundary anyway, and only the last block can
    // end inside a byte.
    for (std::uint64_t r : block) packer.write(r, w, out);
    append_vint(line.slope, metadata);
    append_vint(line.intercept, metadata);
    metadata.push_back(w);
  }
  packer.flush(out);
  out.insert(out.end(), metadata.begin(), metadata.end());
  const auto len = static_cast<std::uint32_t>(metadata.size());
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(len >> (8 * i)));
}

}  // namespace

std::unique_ptr<CodecEstimator> make_blockwise_linear_estimator() {
  return std::make_unique<BlockwiseLinearEstimator>();
}

// Each row is decoded and compared, because every block has its own line and so no single range of
// stored fields matches a range of values. Matching rows are added behind what out already holds.
void BlockwiseLinearReader::row_ids_in_range(std::uint64_t low, std::uint64_t high, std::uint32_t start,
                                             std::uint32_t end, std::vector<std::uint32_t>& out) const {
  if (low > high) return;
  end = std::min(end, stats_.num_rows);
  for (std::uint32_t row = start; row < end; ++row) {
    const std::uint64_t v = get_val(row);
    if (v >= low && v <= high) out.push_back(row);
  }
}

std::expected<BlockwiseLinearReader, IoError> open_blockwise_linear_reader(OwnedBytes bytes) {
  std::span<const std::uint8_t> cursor = bytes.as_slice();
  auto stats = read_column_stats(cursor);
  if (!stats) return std::unexpected(stats.error());
  if (cursor.size() < 4) return std::unexpected(invalid_data(messages::kCorruptBlockwiseFooter));
  const std::uint8_t* tail = cursor.data() + cursor.size() - 4;
  // Held in 64 bits so that adding 4 in the check below cannot wrap, even for the largest stored
  // length.
  const std::uint64_t metadata_len = std::uint64_t{tail[0]} | std::uint64_t{tail[1]} << 8 |
                                     std::uint64_t{tail[2]} << 16 | std::uint64_t{tail[3]} << 24;
  if (metadata_len + 4 > cursor.size()) {
    return std::unexpected(invalid_data(messages::kCorruptBlockwiseFooter));
  }
  const std::size_t data_offset = bytes.size() - cursor.size();
  // If 1000 bytes follow the statistics and the metadata takes 20, the packed data is the first
  // 976 bytes and the metadata the next 20.
  const std::size_t data_len = cursor.size() - 4 - metadata_len;
  std::span<const std::uint8_t> metadata = cursor.subspan(data_len, metadata_len);

  // Rounds up, so a partly filled last block gets an entry as well: 1000 rows make 2 blocks, and 0
  // rows make none.
  const std::uint64_t num_blocks =
      (std::uint64_t{stats->num_rows} + kBlockwiseBlockRows - 1) / kBlockwiseBlockRows;
  auto blocks = std::make_shared<std::vector<LinearBlock>>();
  // Every entry takes at least 3 bytes, so a huge row count cannot make us reserve much more
  // than the metadata could hold.
  blocks->reserve(std::min<std::uint64_t>(num_blocks, metadata_len / 3 + 1));
  std::uint64_t offset = 0;
  for (std::uint64_t k = 0; k < num_blocks; ++k) {
    auto slope = read_vint_u64(metadata);
    if (!slope) return std::unexpected(slope.error());
    auto intercept = read_vint_u64(metadata);
    if (!intercept) return std::unexpected(intercept.error());
    if (metadata.empty()) {
      return std::unexpected(
          IoError::custom(IoErrorKind::UnexpectedEof, std::string(messages::kFailedToFillWholeBuffer)));
    }
    const std::uint8_t width = metadata.front();
    metadata = metadata.subspan(1);
    if (!is_valid_bit_width(width)) return std::unexpected(invalid_data(messages::kInvalidBitWidth));
    // Widths that point past the data would make reads of this block leave the bytes.
    if (offset > data_len) return std::unexpected(invalid_data(messages::kCorruptBlockOffset));
    blocks->push_back(LinearBlock{Line{*slope, *intercept}, width, bit_mask(width), offset});
    // Offsets are a running sum of the widths: blocks of width 3 and then 5 start at bytes 0 and
    // 192, and a third would start at 512. A short last block moves the sum too far, but no block
    // follows it.
    offset += std::uint64_t{64} * width;
  }
  // The slice leaves out the statistics and the metadata, so the block offsets count from its
  // first byte.
  return BlockwiseLinearReader(std::move(blocks), bytes.slice(data_offset, data_offset + data_len), *stats);
}

}  // namespace textrix::columnar
