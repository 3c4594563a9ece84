/*
 * Loads the index of a sorted-string table and answers which block may hold a key or an ordinal,
 * and where that block lies. Loading settles on one of three forms, and each lookup branches on
 * it: one implied block, a sorted list in memory, or an FST paired with a location store. Key
 * lookup runs in two steps, from key to block number and from number to byte range. Nothing here
 * reads a block, so a hit only names the block to search.
 */
#include "textrix/sstable/sstable_index.hpp"

#include <algorithm>
#include <limits>

#include "textrix/sstable/delta_reader.hpp"

namespace textrix {
namespace {

// Decodes eight little-endian bytes without a bounds check; callers make sure that at + 8 does not
// pass the end of d.
std::uint64_t le64(std::span<const std::uint8_t> d, std::size_t at) {
  std::uint64_t v = 0;
  for (unsigned i = 0; i < 8; ++i) v |= std::uint64_t{d[at + i]} << (8 * i);
  return v;
}

// Version 2: the index is a nested table whose values are block locations.
std::expected<std::vector<std::pair<std::string, BlockLocation>>, IoError> load_block_list(OwnedBytes bytes) {
  std::vector<std::pair<std::string, BlockLocation>> blocks;
  DeltaReader reader(std::move(bytes), SSTableValueKind::kBlockMeta);
  std::string key;
  while (true) {
    auto has = reader.advance();
    if (!has) return std::unexpected(has.error());
    if (!*has) break;
    // Keys are delta-coded against the previous one, so an entry cannot share more bytes than that
    // key has. Without this test, resize would pad the key with zero bytes and accept corrupt
    // data.
    if (reader.shared() > key.size()) return std::unexpected(sstable_corruption());
    key.resize(reader.shared());
    const auto suffix = reader.suffix();
    key.append(reinterpret_cast<const char*>(suffix.data()), suffix.size());
    const SSTableValue v = reader.value();
    blocks.emplace_back(key, BlockLocation{v.start, v.end, v.first_ord});
  }
  return blocks;
}

}  // namespace

std::expected<SSTableIndex, IoError> SSTableIndex::load(std::uint32_t version, OwnedBytes bytes,
                                                        std::uint64_t index_start) {
  SSTableIndex index;
  index.index_start_ = index_start;
  if (version == 2) {
    auto blocks = load_block_list(bytes);
    // Whatever error the nested reader gave, callers see corruption.
    if (!blocks) return std::unexpected(sstable_corruption());
    index.kind_ = Kind::kBlockList;
    index.blocks_ = std::move(*blocks);
    return index;
  }
  const auto data = bytes.as_slice();
  if (data.size() < 8) return std::unexpected(sstable_corruption());
  const std::uint64_t fst_len = le64(data, data.size() - 8);
  if (fst_len == 0) {
    index.kind_ = Kind::kSingleBlock;
    return index;
  }
  const std::uint64_t body = data.size() - 8;
  // Testing fst_len first keeps the subtraction from wrapping. The 8 bytes are the metadata length
  // that follows the FST: with a body of 27, an fst_len of 20 leaves 7 and is rejected.
  if (fst_len > body || body - fst_len < 8) return std::unexpected(sstable_corruption());
  index.bytes_ = bytes;
  auto fst = fst::FstMap::open(data.subspan(0, fst_len), nullptr);  // bytes_ keeps them alive
  if (!fst) return std::unexpected(sstable_corruption());
  const std::uint64_t meta_len = le64(data, fst_len);
  const std::uint64_t meta_start = fst_len + 8;
  if (meta_len > body - meta_start) return std::unexpected(sstable_corruption());
  auto store = BlockLocationStore::open(data.subspan(meta_start, meta_len),
                                        data.subspan(meta_start + meta_len, body - meta_start - meta_len));
  if (!store) return std::unexpected(sstable_corruption());
  index.kind_ = Kind::kFstBlockIndex;
  index.fst_.emplace(std::move(*fst));
  index.store_.emplace(*store);
  return index;
}

std::expected<std::optional<std::uint64_t>, IoError> SSTableIndex::locate_key(std::string_view key) const {
  switch (kind_) {
    case Kind::kSingleBlock:
      // With a single block there are no keys to compare, so even a key above the whole table gets
      // block 0; only reading the block shows it is absent.
      return std::uint64_t{0};
    case Kind::kBlockList: {
      const auto it = std::lower_bound(blocks_.begin(), blocks_.end(), key,
                                       [](const auto& b, std::string_view k) { return b.first < k; });
      if (it == blocks_.end()) return std::nullopt;
      return static_cast<std::uint64_t>(it - blocks_.begin());
    }
    case Kind::kFstBlockIndex: {
      auto hit = fst_->lower_bound(key);
      if (!hit) return std::unexpected(sstable_corruption());
      if (!*hit) return std::nullopt;
      return (*hit)->second;
    }
  }
  return std::nullopt;
}

std::uint64_t SSTableIndex::locate_ordinal(std::uint64_t ord) const {
  switch (kind_) {
    case Kind::kSingleBlock:
      return 0;
    case Kind::kBlockList: {
      // This value is past any block number, so block_location turns it into nullopt.
      if (blocks_.empty()) return std::numeric_limits<std::uint64_t>::max();
      // Finds the first block that starts after ord, then steps back one. With first ordinals 0,
      // 100 and 250, ord 120 stops at index 2 and gives block 1. An ordinal past the last key
      // still gives the last block.
      const auto it = std::upper_bound(blocks_.begin(), blocks_.end(), ord,
                                       [](std::uint64_t o, const auto& b) { return o < b.second.first_ord; });
      return it == blocks_.begin() ? 0 : static_cast<std::uint64_t>(it - blocks_.begin() - 1);
    }
    case Kind::kFstBlockIndex:
      return store_->locate_ordinal(ord);
  }
  return 0;
}

std::optional<BlockLocation> SSTableIndex::block_location(std::uint64_t n) const {
  switch (kind_) {
    case Kind::kSingleBlock:
      if (n == 0) return BlockLocation{0, index_start_, 0};
      return std::nullopt;
    case Kind::kBlockList:
      if (n < blocks_.size()) return blocks_[n].second;
      return std::nullopt;
    case Kind::kFstBlockIndex:
      return store_->block_location(n);
  }
  return std::nullopt;
}

std::expected<std::optional<BlockLocation>, IoError> SSTableIndex::block_for_key(std::string_view key) const {
  auto n = locate_key(key);
  if (!n) return std::unexpected(n.error());
  if (!*n) return std::nullopt;
  return block_location(**n);
}

}  // namespace textrix
