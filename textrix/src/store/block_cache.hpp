// `BlockCache`: the decompressed blocks of one or more store readers, keyed by the reader's store
// and the block's byte start, evicting the least recently used block when full. A pieced block's
// pieces may be kept one by one under the block's key and their number (a long text read near its
// matches keeps the pieces it read, not its whole block). Full means more blocks than its block
// capacity or more decompressed bytes than its byte capacity; a block larger than an eighth of the
// byte capacity is not kept, so that one multi-megabyte block cannot push out the many small ones a
// page of results reads. Blocks are shared, never copied: a document slice cut from a block keeps
// it alive after eviction. Thread-safe: every look-up and insertion runs under one mutex, which is
// never held while a block is read or decompressed.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include "textrix/ownedbytes/owned_bytes.hpp"

namespace textrix {

struct BlockKey {
  std::uint64_t store = 0;  // from `BlockCache::new_store`, one per reader sharing the cache
  std::uint64_t byte_start = 0;
  std::uint64_t piece = 0;  // 0: the whole block; k + 1: piece k of a pieced block, decoded alone
  bool operator==(const BlockKey&) const = default;
};

class BlockCache {
 public:
  // Precondition: capacity_blocks > 0 (a reader without a cache has no BlockCache).
  explicit BlockCache(std::size_t capacity_blocks, std::size_t capacity_bytes = SIZE_MAX)
      : capacity_(capacity_blocks), capacity_bytes_(capacity_bytes) {}

  // A store of its own among those that share this cache.
  std::uint64_t new_store() { return next_store_.fetch_add(1, std::memory_order_relaxed); }

  // The block stored under `key`, made the most recently used; nothing on a miss.
  std::optional<OwnedBytes> get(BlockKey key);
  // Stores `block` as the most recently used, replacing an entry with the same key; the least
  // recently used entries go first until it fits. A block too large to keep only drops an entry
  // with its key.
  void put(BlockKey key, OwnedBytes block);

  // Whether `key`'s block is held, without making it the most recently used.
  bool contains(BlockKey key) const;
  std::size_t len() const;
  // The decompressed bytes held.
  std::size_t bytes() const;
  std::size_t capacity() const { return capacity_; }
  std::size_t capacity_bytes() const { return capacity_bytes_; }

 private:
  struct KeyHash {
    std::size_t operator()(const BlockKey& k) const noexcept {
      return std::hash<std::uint64_t>{}(k.byte_start ^ (k.store * 0x9E3779B97F4A7C15ull) ^
                                        (k.piece * 0xC2B2AE3D27D4EB4Full));
    }
  };
  using Entry = std::pair<BlockKey, OwnedBytes>;

  const std::size_t capacity_;
  const std::size_t capacity_bytes_;
  std::atomic<std::uint64_t> next_store_{0};
  mutable std::mutex mu_;
  std::list<Entry> lru_;  // GUARDED_BY(mu_); most recently used first
  std::unordered_map<BlockKey, std::list<Entry>::iterator, KeyHash> index_;  // GUARDED_BY(mu_)
  std::size_t bytes_ = 0;                                                    // GUARDED_BY(mu_)
};

}  // namespace textrix
