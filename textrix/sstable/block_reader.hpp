// Reads framed blocks one after the other from the bytes of a blocks part (or any run of
// blocks cut out of it). Framing: u32 LE block_len (content length + 1), a flag byte (0 stored
// as is; 1 compressed, which this build refuses), then the content. A block_len below 2 where a
// block should start means there are no more blocks (the end marker is a block_len of 0).
#pragma once

#include <cstddef>
#include <expected>
#include <span>

#include "textrix/common/io_error.hpp"
#include "textrix/ownedbytes/owned_bytes.hpp"

namespace textrix {

// Owned by one caller; not thread-safe. The content of the current block aliases `data` (no copy).
class BlockReader {
 public:
  explicit BlockReader(OwnedBytes data) : rest_(std::move(data)) {}

  // Loads the next block. True: `content()` holds it. False: no block is left. Errors:
  // UnexpectedEof "failed to read block_len" / "failed to read block content" for truncated
  // bytes, Unsupported "zstd-compression feature is not enabled" for a compressed block.
  std::expected<bool, IoError> read_block();

  std::span<const std::uint8_t> content() const { return content_; }
  // Read position inside the content, managed by the entry decoder.
  std::size_t offset = 0;

 private:
  OwnedBytes rest_;  // bytes not yet read
  std::span<const std::uint8_t> content_;
};

}  // namespace textrix
