// InodeIndex: a drive's two-way map between slots and inode numbers.
//
// Per recorded entry it costs 4 bytes (slot -> inode, while every inode number fits 32 bits, as
// on ext4; 8 once one does not), one live bit and about 1.25 elements of 5 bytes of an
// open-addressing set of slot numbers found by inode (the inode itself is read back through the
// slot, never stored twice). The device number is not part of the key: each drive has its own.
//
// Not thread-safe by itself: the walk owns it while building a drive; afterwards it lives in
// CoreData behind the core state's reader-writer lock (lookups read, insert/remove write).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace vandrelle::ntfs_cache {

class InodeIndex {
 public:
  // Records that `slot` is the entry of `inode`, replacing any earlier mapping of either side:
  // a slot that previously carried the inode stops being live.
  void insert(std::uint64_t inode, std::uint32_t slot);
  // Removes the mapping only when `slot` is live and records exactly `inode`.
  bool remove(std::uint64_t inode, std::uint32_t slot);
  // The slot recorded for an inode.
  std::optional<std::uint32_t> slot_of(std::uint64_t inode) const;
  // The inode of a live slot.
  std::optional<std::uint64_t> inode_of(std::uint32_t slot) const;
  // Makes room for `count` live elements without rebuilding the set on the way.
  void reserve(std::size_t count);
  // Drops the growth slack of the per-slot arrays (called once when a walk is complete).
  void shrink();

  std::size_t live_count() const { return count_; }
  std::size_t memory_bytes() const;

 private:
  static constexpr std::uint32_t kEmpty = 0xFFFFFFFFu;
  static constexpr std::uint32_t kErased = 0xFFFFFFFEu;

  bool is_live(std::uint32_t slot) const {
    return slot / 64 < live_.size() && (live_[slot / 64] >> (slot % 64) & 1) != 0;
  }
  void set_live(std::uint32_t slot, bool on);
  // Position of the set element holding a live slot whose inode is `inode`, or npos.
  std::size_t find(std::uint64_t inode) const;
  void grow();
  // Rebuilds the set with `cap` elements (at least what it holds), dropping erased markers.
  void rebuild(std::size_t cap);
  std::uint64_t slot_inode(std::uint32_t slot) const {
    const std::uint64_t low = slot_inodes_low_[slot];
    return slot_inodes_high_.empty() ? low : low | static_cast<std::uint64_t>(slot_inodes_high_[slot]) << 32;
  }
  void set_slot_inode(std::uint32_t slot, std::uint64_t inode);

  // The inode of each slot, split in halves; the high halves exist only once an inode number
  // needs them (ext4's never do, other file systems' may).
  std::vector<std::uint32_t> slot_inodes_low_;
  std::vector<std::uint32_t> slot_inodes_high_;
  std::vector<std::uint64_t> live_;
  std::vector<std::uint32_t> table_;  // slot numbers, kEmpty or kErased
  // Per element: 0x80 | 7 bits of the inode's hash for a live element, else 0. Compared before
  // the slot's inode is read, so most probes cost no cache miss.
  std::vector<std::uint8_t> tags_;
  std::size_t count_ = 0;  // live elements in table_
  std::size_t used_ = 0;   // live + erased elements in table_
};

}  // namespace vandrelle::ntfs_cache
