// The block index of a sorted-string table: which block may hold a key, which block holds an
// ordinal, and where block n lies, without reading the blocks.
//
// Version 3 index bytes: an FST from each block's (shortened) last key to its block number, u64
// LE metadata length, the `BlockLocationStore` metadata and packed data, and finally u64 LE FST
// length. A table of fewer than two blocks writes only the FST length 0 and is read as a single
// block covering the whole blocks part. Version 2 (read only) keeps a nested table of block
// metadata entries instead.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "textrix/common/io_error.hpp"
#include "textrix/fst/fst_map.hpp"
#include "textrix/ownedbytes/owned_bytes.hpp"
#include "textrix/sstable/block_location_store.hpp"
#include "textrix/sstable/sstable_types.hpp"

namespace textrix {

// Immutable once loaded; safe to share between threads.
class SSTableIndex {
 public:
  enum class Kind { kBlockList, kFstBlockIndex, kSingleBlock };

  // Loads the index bytes of a table of `version` (2 or 3) whose blocks part ends at
  // `index_start`. Errors: `sstable_corruption()` when the bytes do not decode (invalid FST,
  // truncated metadata, inconsistent store, undecodable version 2 entries).
  static std::expected<SSTableIndex, IoError> load(std::uint32_t version, OwnedBytes index_bytes,
                                                   std::uint64_t index_start);

  Kind kind() const { return kind_; }

  // The number of the first block whose index key is not below `key`; nullopt when `key` is
  // above all of them. Errors: `sstable_corruption()` for FST nodes that do not decode.
  std::expected<std::optional<std::uint64_t>, IoError> locate_key(std::string_view key) const;
  // The number of the last block whose first ordinal is not above `ord` (the largest u64 for an
  // empty version 2 list).
  std::uint64_t locate_ordinal(std::uint64_t ord) const;
  // The location of block `n`, or nullopt past the last block.
  std::optional<BlockLocation> block_location(std::uint64_t n) const;
  // `block_location(locate_key(key))`.
  std::expected<std::optional<BlockLocation>, IoError> block_for_key(std::string_view key) const;

 private:
  SSTableIndex() = default;
  Kind kind_ = Kind::kSingleBlock;
  OwnedBytes bytes_;                                           // keeps the FST and store alive
  std::vector<std::pair<std::string, BlockLocation>> blocks_;  // version 2
  std::optional<fst::FstMap> fst_;                             // version 3
  std::optional<BlockLocationStore> store_;                    // version 3
  std::uint64_t index_start_ = 0;                              // single block
};

}  // namespace textrix
