// `BlockCache`: the decompressed blocks a store reader keeps, keyed by the block's byte start,
// evicting the least recently used block when full. Blocks are shared, never copied: a document
// slice cut from a block keeps it alive after eviction. Thread-safe: every look-up and insertion
// runs under one mutex, which is never held while a block is read or decompressed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include "textrix/ownedbytes/owned_bytes.hpp"

namespace textrix {

class BlockCache {
 public:
  // Precondition: capacity_blocks > 0 (a reader without a cache has no BlockCache).
  explicit BlockCache(std::size_t capacity_blocks) : capacity_(capacity_blocks) {}

  // The block stored under `byte_start`, made the most recently used; nothing on a miss.
  std::optional<OwnedBytes> get(std::uint64_t byte_start);
  // Stores `block` as the most recently used, replacing an entry with the same key; when full,
  // the least recently used entry goes first.
  void put(std::uint64_t byte_start, OwnedBytes block);

  // Whether `byte_start`'s block is held, without making it the most recently used.
  bool contains(std::uint64_t byte_start) const;
  std::size_t len() const;
  std::size_t capacity() const { return capacity_; }

 private:
  using Entry = std::pair<std::uint64_t, OwnedBytes>;

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::list<Entry> lru_;  // GUARDED_BY(mu_); most recently used first
  std::unordered_map<std::uint64_t, std::list<Entry>::iterator> index_;  // GUARDED_BY(mu_)
};

}  // namespace textrix
