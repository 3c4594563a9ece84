// The compact store of block locations in a version 3 table index.
//
// Blocks are grouped by 128 into store blocks. Each store block keeps a 36-byte header (the
// location of its first block, a slope for offsets and one for ordinals, two bit widths and its
// block count) and bit-packs, for every other block, only the deviation of its start and first
// ordinal from the straight line the slopes predict, plus one deviation for the end of its last
// block. Layout of a header (little-endian): u64 packed_offset, u64 ref_start, u64 ref_first_ord,
// u32 start_slope, u32 ord_slope, u8 ord_width, u8 start_width, u16 count_minus_one.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "textrix/sstable/sstable_types.hpp"

namespace textrix {

inline constexpr std::size_t kStoreBlockLen = 128;
inline constexpr std::size_t kStoreBlockMetaBytes = 36;

// Writer side. Not thread-safe.
class BlockLocationStoreWriter {
 public:
  // Adds the next block's location; a store block is written each time 128 are pending.
  void add_checkpoint(const BlockLocation& location);
  // Writes the pending store block, then appends u64 LE metadata length, the metadata and the
  // packed data to `out`.
  void serialize(std::vector<std::uint8_t>& out);

 private:
  void flush_store_block();
  std::vector<std::uint8_t> meta_;
  std::vector<std::uint8_t> packed_;
  std::vector<BlockLocation> pending_;
};

// Reader side over the metadata and packed bytes (which the owner keeps alive). Immutable.
class BlockLocationStore {
 public:
  // Checks every store block header against the packed data (widths of at most 56 bits, runs
  // inside the data, store blocks of 128 blocks except the last), so that later lookups can
  // never read outside. Nullopt when the bytes are inconsistent.
  static std::optional<BlockLocationStore> open(std::span<const std::uint8_t> meta,
                                                std::span<const std::uint8_t> packed);

  // Number of blocks described.
  std::uint64_t num_blocks() const { return num_blocks_; }
  // The location of block `n`, or nullopt past the last block.
  std::optional<BlockLocation> block_location(std::uint64_t n) const;
  // The number of the last block whose first ordinal is not above `ord` (0 when none is).
  std::uint64_t locate_ordinal(std::uint64_t ord) const;

 private:
  struct Meta;
  Meta meta_at(std::uint64_t store_block) const;
  std::span<const std::uint8_t> meta_;
  std::span<const std::uint8_t> packed_;
  std::uint64_t num_blocks_ = 0;
};

// Fits a line v ~ slope * i through pairs (i >= 1) and returns (slope, width), where width is
// the bit width that holds every deviation v - slope * i shifted by 2^(width - 1). Exposed for
// tests.
std::pair<std::uint32_t, std::uint8_t> block_store_fit_line(
    std::span<const std::pair<std::uint64_t, std::uint64_t>> pairs);

}  // namespace textrix
