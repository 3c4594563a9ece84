#include "textrix/src/store/block_cache.hpp"

#include <utility>

namespace textrix {

std::optional<OwnedBytes> BlockCache::get(std::uint64_t byte_start) {
  std::lock_guard lock(mu_);
  const auto it = index_.find(byte_start);
  if (it == index_.end()) return std::nullopt;
  lru_.splice(lru_.begin(), lru_, it->second);
  return it->second->second;
}

void BlockCache::put(std::uint64_t byte_start, OwnedBytes block) {
  // The block that leaves is freed after the lock is let go: freeing a multi-megabyte block
  // returns its pages to the system, which no other reader's look-up should wait for.
  OwnedBytes leaving;
  std::lock_guard lock(mu_);
  if (const auto it = index_.find(byte_start); it != index_.end()) {
    // Two threads may decompress the same block; the later copy wins.
    leaving = std::exchange(it->second->second, std::move(block));
    lru_.splice(lru_.begin(), lru_, it->second);
    return;
  }
  if (lru_.size() >= capacity_) {
    index_.erase(lru_.back().first);
    leaving = std::move(lru_.back().second);
    lru_.pop_back();
  }
  lru_.emplace_front(byte_start, std::move(block));
  index_.emplace(byte_start, lru_.begin());
}

bool BlockCache::contains(std::uint64_t byte_start) const {
  std::lock_guard lock(mu_);
  return index_.contains(byte_start);
}

std::size_t BlockCache::len() const {
  std::lock_guard lock(mu_);
  return lru_.size();
}

}  // namespace textrix
