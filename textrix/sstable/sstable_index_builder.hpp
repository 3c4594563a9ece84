// Collects the blocks of a table being written and serialises its version 3 index.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "textrix/sstable/sstable_types.hpp"

namespace textrix {

// Shortens `left`, the last key of a block, against `right`, the first key of the next block,
// to a key that stays above every key of its block and below every key of the next one:
// after the common prefix p, the first byte at positions p+1.. that is not 0xFF is increased and
// the key cut after it. `left` is unchanged when it is the common prefix itself or when every
// such byte is 0xFF. Requires left < right.
void sstable_shorten_block_key(std::string& left, std::string_view right);

// Not thread-safe; owned by one `SSTableWriter`.
class SSTableIndexBuilder {
 public:
  // Called with the first key of each new block: checks that the previous block's last key is
  // smaller (a programming error "assertion failed: &left[..] < right" otherwise) and shortens
  // it. Nothing when there is no block yet.
  void check_key_order(std::string_view first_key);

  // Appends a written block.
  void push_block(std::string_view last_key, const BlockLocation& location);

  // Appends the version 3 index bytes, without the trailing FST length, to `out` and returns
  // that FST length (0, and nothing appended, for fewer than two blocks).
  std::uint64_t serialize(std::vector<std::uint8_t>& out) const;

  std::size_t num_blocks() const { return blocks_.size(); }

 private:
  struct Block {
    std::string last_key;
    BlockLocation location;
  };
  std::vector<Block> blocks_;
};

}  // namespace textrix
