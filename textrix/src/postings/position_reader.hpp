// `PositionReader`: reads a term's positions stream (per document, the position deltas) by its
// running index within the term. It moves forward cheaply, dropping passed blocks from the front
// of its views, and restarts from the term's first block when asked for an earlier index.
//
// Stream layout: VInt number of full blocks, one width byte per full block, the packed blocks
// (16 x width bytes each), then the VInt tail (at most 127 values).
//
// Errors (never a read past the term's bytes): a block count beyond the data (at open), packed
// bytes or VInts running past the end (DataCorruption), and reading beyond the last position
// (InvalidArgument: a caller's misuse, the output is then unspecified). One thread.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "textrix/common/textrix_error.hpp"
#include "textrix/ownedbytes/owned_bytes.hpp"
#include "textrix/src/postings/block_decoder.hpp"
#include "textrix/src/postings/doc_id.hpp"

namespace textrix {

class PositionReader {
 public:
  // `open_positions`: splits the term's positions bytes into widths and blocks (no copy).
  static TextrixResult<PositionReader> open(OwnedBytes bytes, BitPacker4x packer = BitPacker4x());

  // Fills `out` with the stored values from index `offset` within the term.
  TextrixResult<void> read(std::uint64_t offset, std::span<std::uint32_t> out);
  // The stored values from index `offset` to the end of the decoded block that holds it (at
  // least one value), without a copy: valid until the next call. Moves as `read` does. Errors:
  // as `read`; InvalidArgument for an offset past the last position.
  TextrixResult<std::span<const std::uint32_t>> values_from(std::uint64_t offset) {
    // Nearly every call of a phrase test lands in the block decoded last.
    const std::uint64_t slot = offset - block_offset_;  // wrapping: large when before the block
    if (slot < decoder_.output_len())
      return std::span<const std::uint32_t>(decoder_.full_output().data() + slot,
                                            decoder_.output_len() - slot);
    return values_from_elsewhere(offset);
  }

  // No term holds more positions than this (128 per full block, at most one per tail byte):
  // callers check a count taken from possibly corrupt postings against it before allocating.
  std::uint64_t max_positions() const { return 128 * full_widths_.len() + full_data_.len(); }

 private:
  PositionReader() = default;
  TextrixResult<std::span<const std::uint32_t>> values_from_elsewhere(std::uint64_t offset);
  TextrixResult<void> drop_blocks(std::uint64_t count);
  // Decodes the block holding `offset` (restarting or skipping forward as needed).
  TextrixResult<void> seek_block(std::uint64_t offset);
  TextrixResult<void> load_block(std::size_t relative_block);

  OwnedBytes widths_;  // current views: shrink from the front as the reader moves on
  OwnedBytes data_;
  OwnedBytes full_widths_;  // the whole term, to restart
  OwnedBytes full_data_;
  std::uint64_t block_offset_ = kNoBlock;  // index of the decoded block's first value
  std::uint64_t anchor_ = 0;               // index of the first block of `widths_`, a multiple of 128
  BlockDecoder decoder_;

  static constexpr std::uint64_t kNoBlock = 0x7fffffffffffffffULL;
};

}  // namespace textrix
