// Decodes the entries of a run of blocks: per entry the length of the prefix shared with the
// previous key (`shared`), the new bytes (`suffix`) and the value. Keys are not rebuilt here;
// callers that need whole keys keep them (see `SSTableStream`).
//
// Keys section entry header: one byte (shared in the low 4 bits, suffix length in the high 4
// bits) when both are below 16, otherwise the byte 0x01 followed by both as table varints.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "textrix/common/io_error.hpp"
#include "textrix/ownedbytes/owned_bytes.hpp"
#include "textrix/sstable/block_reader.hpp"
#include "textrix/sstable/sstable_types.hpp"

namespace textrix {

// The error for block bytes that do not decode (entry headers, suffixes or values that run past
// the block): InvalidData "SSTable corruption".
IoError sstable_corruption();

// Owned by one caller; not thread-safe.
class DeltaReader {
 public:
  DeltaReader(OwnedBytes blocks, SSTableValueKind kind) : block_(std::move(blocks)), kind_(kind) {}

  // Moves to the next entry, loading the next block when the current one is done. True: the
  // accessors describe the entry. False: no entry is left. Errors: those of
  // `BlockReader::read_block`, and `sstable_corruption()` for entries that do not decode.
  std::expected<bool, IoError> advance();

  std::uint64_t shared() const { return shared_; }
  std::span<const std::uint8_t> suffix() const {
    return block_.content().subspan(suffix_start_, suffix_end_ - suffix_start_);
  }
  SSTableValue value() const { return kind_ == SSTableValueKind::kUnit ? SSTableValue{} : values_[entry_]; }
  // Index of the current entry inside its block (0 for the first key of a block).
  std::size_t entry_index() const { return entry_; }

 private:
  std::expected<void, IoError> load_values();

  BlockReader block_;
  SSTableValueKind kind_;
  bool in_block_ = false;
  std::size_t entry_ = 0;
  std::uint64_t shared_ = 0;
  std::size_t suffix_start_ = 0, suffix_end_ = 0;
  std::vector<SSTableValue> values_;  // decoded values of the current block
};

}  // namespace textrix
