/*
 * Splits a term's positions bytes into a run of width bytes and the packed data, then decodes one
 * block at a time into the decoder's buffer. Requests the decoded block cannot answer go through
 * seek_block, which brings the front of both views to the block holding the index and leaves that
 * block decoded. The anchor is the index at which the views begin, so the two views and the anchor
 * have to move together. The decoded block may lie ahead of the anchor after a read that crossed
 * blocks.
 */
#include "textrix/src/postings/position_reader.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "textrix/common/vint.hpp"

namespace textrix {

TextrixResult<PositionReader> PositionReader::open(OwnedBytes bytes, BitPacker4x packer) {
  std::span<const std::uint8_t> cursor = bytes.as_slice();
  const auto count = read_vint_u64(cursor);
  if (!count) return fail(TextrixError::corruption("positions block count cut short"));
  const std::uint64_t num_blocks = *count;
  const std::size_t pos = bytes.len() - cursor.size();
  // Each full block has one width byte, so a count above the bytes left cannot be real, and
  // refusing it keeps both slices in range. Whether the packed blocks fit is only checked later,
  // when widths are summed.
  if (num_blocks > bytes.len() - pos) {
    return fail(TextrixError::corruption(
        fmt::format("{} position blocks announced, {} bytes remain", num_blocks, bytes.len() - pos)));
  }
  PositionReader r;
  r.decoder_ = BlockDecoder(packer);
  r.full_widths_ = bytes.slice(pos, pos + num_blocks);
  r.full_data_ = bytes.slice(pos + num_blocks, bytes.len());
  r.widths_ = r.full_widths_;
  r.data_ = r.full_data_;
  return r;
}

TextrixResult<void> PositionReader::drop_blocks(std::uint64_t count) {
  if (count > widths_.len()) {
    return fail(TextrixError::invalid_argument("position read beyond the term's last position"));
  }
  std::uint64_t bytes = 0;
  // A block of 128 values of w bits takes 16 * w bytes, so widths 3 and 4 give 48 + 64 = 112. The
  // views advance only after both checks, so a failed call leaves them aligned.
  for (std::uint64_t i = 0; i < count; ++i) bytes += 16u * widths_[i];
  if (bytes > data_.len())
    return fail(TextrixError::corruption("position blocks run past the positions data"));
  widths_.advance(count);
  data_.advance(bytes);
  return {};
}

TextrixResult<void> PositionReader::load_block(std::size_t relative_block) {
  std::uint64_t offset = 0;
  // A relative_block equal to widths_.len() means the tail, which has no width byte and starts
  // after all the packed blocks.
  const std::size_t packed = std::min<std::size_t>(relative_block, widths_.len());
  for (std::size_t i = 0; i < packed; ++i) offset += 16u * widths_[i];
  if (offset > data_.len())
    return fail(TextrixError::corruption("position blocks run past the positions data"));
  const std::span<const std::uint8_t> bytes = data_.as_slice().subspan(offset);
  if (relative_block < widths_.len()) {
    auto n = decoder_.uncompress_block_unsorted(bytes, widths_[relative_block]);
    if (!n) return fail(n.error());
  } else {
    // The tail: VInts until the data ends or a block is full. Count them first (checking that
    // none runs past the end), then decode that many.
    std::size_t pos = 0, count = 0;
    std::uint32_t ignored = 0;
    while (pos < bytes.size() && count < POSTINGS_BLOCK_LEN) {
      if (!read_postings_vint(bytes, &pos, &ignored)) {
        return fail(TextrixError::corruption("position VInt runs past the positions data"));
      }
      ++count;
    }
    auto n = decoder_.uncompress_vint_unsorted(bytes, count, 0);
    if (!n) return fail(n.error());
  }
  block_offset_ = anchor_ + POSTINGS_BLOCK_LEN * relative_block;
  return {};
}

TextrixResult<void> PositionReader::seek_block(std::uint64_t offset) {
  if (offset < anchor_) {
    widths_ = full_widths_;
    data_ = full_data_;
    block_offset_ = kNoBlock;
    anchor_ = 0;
  }
  if (offset - block_offset_ < POSTINGS_BLOCK_LEN) {  // wrapping: also false when nothing is decoded
    // A read across blocks leaves the views at its first block and the decoder at its last.
    // Catching the views up here avoids decoding that block again.
    if (auto d = drop_blocks((block_offset_ - anchor_) / POSTINGS_BLOCK_LEN); !d) return d;
    anchor_ = block_offset_;
    return {};
  }
  // For offset 300 and anchor 0, skip is 2: the anchor becomes 256 and the value is at slot 44.
  const std::uint64_t skip = (offset - anchor_) / POSTINGS_BLOCK_LEN;
  if (auto d = drop_blocks(skip); !d) return d;
  anchor_ += skip * POSTINGS_BLOCK_LEN;
  return load_block(0);
}

TextrixResult<std::span<const std::uint32_t>> PositionReader::values_from_elsewhere(std::uint64_t offset) {
  if (auto r = seek_block(offset); !r) return fail(r.error());
  const std::size_t slot = offset - block_offset_;
  if (slot >= decoder_.output_len()) {
    return fail(TextrixError::invalid_argument("position read beyond the term's last position"));
  }
  return std::span<const std::uint32_t>(decoder_.full_output().data() + slot, decoder_.output_len() - slot);
}

TextrixResult<void> PositionReader::read(std::uint64_t offset, std::span<std::uint32_t> out) {
  if (auto r = seek_block(offset); !r) return r;
  std::size_t slot = offset - block_offset_;
  std::size_t relative = 0;
  while (!out.empty()) {
    const std::size_t available = decoder_.output_len() > slot ? decoder_.output_len() - slot : 0;
    if (out.size() <= available) {
      std::copy_n(decoder_.full_output().begin() + slot, out.size(), out.begin());
      return {};
    }
    // Only a full block can have a successor, so running short in a partial one means the term has
    // ended.
    if (decoder_.output_len() != POSTINGS_BLOCK_LEN) {
      return fail(TextrixError::invalid_argument("position read beyond the term's last position"));
    }
    // Reading 20 values from index 120 takes 8 here, then 12 from slot 0 of the next block.
    std::copy_n(decoder_.full_output().begin() + slot, available, out.begin());
    out = out.subspan(available);
    slot = 0;
    if (auto l = load_block(++relative); !l) return l;
  }
  return {};
}

}  // namespace textrix
