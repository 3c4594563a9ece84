#include "textrix/src/store/block_cache.hpp"

#include <utility>
#include <vector>

namespace textrix {

std::optional<OwnedBytes> BlockCache::get(BlockKey key) {
  std::lock_guard lock(mu_);
  const auto it = index_.find(key);
  if (it == index_.end()) return std::nullopt;
  lru_.splice(lru_.begin(), lru_, it->second);
  return it->second->second;
}

void BlockCache::put(BlockKey key, OwnedBytes block) {
  // The blocks that leave are freed after the lock is let go: freeing a multi-megabyte block
  // returns its pages to the system, which no other reader's look-up should wait for.
  std::vector<OwnedBytes> leaving;
  std::lock_guard lock(mu_);
  if (const auto it = index_.find(key); it != index_.end()) {
    // Two threads may decompress the same block; the later copy replaces the earlier.
    bytes_ -= it->second->second.len();
    leaving.push_back(std::move(it->second->second));
    lru_.erase(it->second);
    index_.erase(it);
  }
  const std::size_t len = block.len();
  if (len > capacity_bytes_ / 8) {
    leaving.push_back(std::move(block));
    return;
  }
  while (!lru_.empty() && (lru_.size() >= capacity_ || bytes_ + len > capacity_bytes_)) {
    index_.erase(lru_.back().first);
    bytes_ -= lru_.back().second.len();
    leaving.push_back(std::move(lru_.back().second));
    lru_.pop_back();
  }
  lru_.emplace_front(key, std::move(block));
  index_.emplace(key, lru_.begin());
  bytes_ += len;
}

bool BlockCache::contains(BlockKey key) const {
  std::lock_guard lock(mu_);
  return index_.contains(key);
}

std::size_t BlockCache::len() const {
  std::lock_guard lock(mu_);
  return lru_.size();
}

std::size_t BlockCache::bytes() const {
  std::lock_guard lock(mu_);
  return bytes_;
}

}  // namespace textrix
