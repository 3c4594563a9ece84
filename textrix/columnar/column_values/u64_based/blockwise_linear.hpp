// `BlockwiseLinear` (codec 2): the normalised values (value - min_value) / gcd cut into blocks of
// 512 rows, each stored as its own line plus bit-packed non-negative residuals in the block's
// own width. Body:
//   block data     one bit-packed stream, block after block, flushed once at the end
//   block metadata per block: VInt slope, VInt intercept, u8 width
//   u32 LE         byte length of the block metadata
// A full block holds 512 * w bits, a multiple of 64, so block k starts at byte
// 64 * (w_0 + ... + w_(k-1)) of the data.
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

inline constexpr std::uint32_t kBlockwiseBlockRows = 512;

std::unique_ptr<CodecEstimator> make_blockwise_linear_estimator();

struct LinearBlock {
  Line line;
  std::uint32_t width = 0;
  std::uint64_t mask = 0;
  std::uint64_t data_start_offset = 0;  // byte offset of the block's residuals; <= data length
};

// An opened blockwise-linear column. Immutable; thread-safe. Rows at or beyond num_vals() read
// an unspecified value, never outside the data or the block array.
class BlockwiseLinearReader {
 public:
  BlockwiseLinearReader(std::shared_ptr<const std::vector<LinearBlock>> blocks, OwnedBytes data,
                        const ColumnStats& stats)
      : blocks_(std::move(blocks)), data_(std::move(data)), stats_(stats) {}

  std::uint64_t get_val(std::uint32_t row) const {
    const std::uint32_t block_id = row / kBlockwiseBlockRows;
    const std::uint32_t in_block = row % kBlockwiseBlockRows;
    if (block_id >= blocks_->size()) return stats_.min_value;  // past num_rows: contract breach
    const LinearBlock& block = (*blocks_)[block_id];
    // The opener guarantees data_start_offset <= size, so the subspan is always valid.
    const auto residuals = data_.as_slice().subspan(block.data_start_offset);
    const std::uint64_t normalised =
        block.line.eval(in_block) + read_field(residuals, in_block, block.width, block.mask);
    return normalised * stats_.gcd + stats_.min_value;
  }
  // Appends the rows of [start, min(end, num_vals)) whose value lies in [low, high].
  void row_ids_in_range(std::uint64_t low, std::uint64_t high, std::uint32_t start, std::uint32_t end,
                        std::vector<std::uint32_t>& out) const;

  std::uint64_t min_value() const { return stats_.min_value; }
  std::uint64_t max_value() const { return stats_.max_value; }
  std::uint32_t num_vals() const { return stats_.num_rows; }
  const std::vector<LinearBlock>& blocks() const { return *blocks_; }

 private:
  std::shared_ptr<const std::vector<LinearBlock>> blocks_;
  OwnedBytes data_;  // the block data, without metadata and length
  ColumnStats stats_;
};

// Opens the bytes after the codec byte. Errors: statistics and VInt errors; fewer than 4 bytes
// after the statistics, a metadata length that exceeds the block, an invalid width or a block
// that starts beyond the data: InvalidData; a missing width byte: UnexpectedEof
// "failed to fill whole buffer".
std::expected<BlockwiseLinearReader, IoError> open_blockwise_linear_reader(OwnedBytes bytes);

}  // namespace textrix::columnar
