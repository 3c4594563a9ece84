/*
 * Gathers one last key and location per finished block, then writes them as an FST followed by the
 * location store. A key stays whole until the next block's first key arrives to shorten it, so the
 * final block's key is never shortened.
 */
#include "textrix/sstable/sstable_index_builder.hpp"

#include <algorithm>

#include "textrix/common/panic.hpp"
#include "textrix/fst/fst_builder.hpp"
#include "textrix/sstable/block_location_store.hpp"

namespace textrix {

void sstable_shorten_block_key(std::string& left, std::string_view right) {
  const std::size_t p = static_cast<std::size_t>(
      std::mismatch(left.begin(), left.end(), right.begin(), right.end()).first - left.begin());
  if (p == left.size()) return;
  // The byte at p itself is skipped because raising it could reach right: "abcde" before "abd" has
  // p = 2, so 'd' at 3 becomes 'e' and the key is cut to "abce".
  for (std::size_t j = p + 1; j < left.size(); ++j) {
    if (static_cast<std::uint8_t>(left[j]) != 0xFF) {
      left[j] = static_cast<char>(static_cast<std::uint8_t>(left[j]) + 1);
      left.resize(j + 1);
      return;
    }
  }
}

void SSTableIndexBuilder::check_key_order(std::string_view first_key) {
  if (blocks_.empty()) return;
  std::string& left = blocks_.back().last_key;
  if (!(std::string_view(left) < first_key)) panic("assertion failed: &left[..] < right");
  sstable_shorten_block_key(left, first_key);
}

void SSTableIndexBuilder::push_block(std::string_view last_key, const BlockLocation& location) {
  blocks_.push_back({std::string(last_key), location});
}

std::uint64_t SSTableIndexBuilder::serialize(std::vector<std::uint8_t>& out) const {
  // The length 0 returned here is what makes SSTableIndex::load choose the single-block form.
  if (blocks_.size() < 2) return 0;
  fst::FstBuilder builder;
  for (std::size_t n = 0; n < blocks_.size(); ++n) {
    // Shortened keys stay strictly increasing, so the builder cannot refuse them.
    if (!builder.insert(blocks_[n].last_key, n)) panic("sstable index keys out of order");
  }
  const std::vector<std::uint8_t> fst = builder.finish();
  out.insert(out.end(), fst.begin(), fst.end());
  BlockLocationStoreWriter store;
  for (const Block& b : blocks_) store.add_checkpoint(b.location);
  store.serialize(out);
  return fst.size();
}

}  // namespace textrix
