/*
 * Steps through framed blocks, exposing each content as a view into the held bytes.
 */
#include "textrix/sstable/block_reader.hpp"

#include <cstring>

namespace textrix {

std::expected<bool, IoError> BlockReader::read_block() {
  // Reset first, so that a false or failed read leaves no content from the block before.
  offset = 0;
  content_ = {};
  if (rest_.is_empty()) return false;
  if (rest_.len() < 4) {
    return std::unexpected(IoError::custom(IoErrorKind::UnexpectedEof, "failed to read block_len"));
  }
  const std::uint32_t block_len = *rest_.read_u32();
  if (block_len < 2) return false;
  if (rest_.len() < block_len) {
    return std::unexpected(IoError::custom(IoErrorKind::UnexpectedEof, "failed to read block content"));
  }
  const std::uint8_t flag = rest_[0];
  if (flag == 1) {
    return std::unexpected(
        IoError::custom(IoErrorKind::Unsupported, "zstd-compression feature is not enabled"));
  }
  // block_len counts the flag byte: a block_len of 4 means 3 content bytes.
  content_ = rest_.as_slice().subspan(1, block_len - 1);
  rest_.advance(block_len);
  return true;
}

}  // namespace textrix
