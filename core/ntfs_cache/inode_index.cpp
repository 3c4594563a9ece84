#include "core/ntfs_cache/inode_index.hpp"

#include <algorithm>
#include <stdexcept>

namespace vandrelle::ntfs_cache {
namespace {

constexpr std::size_t kNpos = static_cast<std::size_t>(-1);

std::uint64_t hash_inode(std::uint64_t inode) {
  // Fibonacci hashing; inode numbers are often dense, so the multiply spreads them.
  const std::uint64_t h = inode * 0x9E3779B97F4A7C15ull;
  return h ^ (h >> 29);
}

std::uint8_t tag_of(std::uint64_t h) { return static_cast<std::uint8_t>(0x80 | (h >> 57)); }

// Tables are sized to their contents rather than to a power of two (the index holds an element
// per file, so rounding up could double it); the hash picks a bucket by multiply-shift.
std::size_t home(std::uint64_t h, std::size_t cap) {
  return static_cast<std::size_t>((static_cast<unsigned __int128>(h) * cap) >> 64);
}
std::size_t step(std::size_t i, std::size_t cap) { return i + 1 == cap ? 0 : i + 1; }

}  // namespace

void InodeIndex::set_live(std::uint32_t slot, bool on) {
  const std::uint64_t bit = 1ull << (slot % 64);
  if (on) {
    live_[slot / 64] |= bit;
  } else {
    live_[slot / 64] &= ~bit;
  }
}

void InodeIndex::set_slot_inode(std::uint32_t slot, std::uint64_t inode) {
  const auto high = static_cast<std::uint32_t>(inode >> 32);
  if (high != 0 && slot_inodes_high_.empty()) slot_inodes_high_.assign(slot_inodes_low_.size(), 0);
  slot_inodes_low_[slot] = static_cast<std::uint32_t>(inode);
  if (!slot_inodes_high_.empty()) slot_inodes_high_[slot] = high;
}

std::size_t InodeIndex::find(std::uint64_t inode) const {
  if (table_.empty()) return kNpos;
  const std::size_t cap = table_.size();
  const std::uint64_t h = hash_inode(inode);
  const std::uint8_t tag = tag_of(h);
  for (std::size_t i = home(h, cap);; i = step(i, cap)) {
    const std::uint32_t s = table_[i];
    if (s == kEmpty) return kNpos;
    if (tags_[i] == tag && slot_inode(s) == inode) return i;
  }
}

void InodeIndex::reserve(std::size_t count) {
  // Sized to the count asked for, with a fifth spare: a reservation is made once for a known
  // number of entries (a whole drive), where doubling would cost a drive's worth of elements.
  if (count * 5 >= table_.size() * 4) rebuild(count * 5 / 4 + 64);
}

void InodeIndex::grow() {
  // Half full after a growth on insert, rebuilt again at four fifths (erased markers included).
  rebuild((count_ + 1) * 2);
}

void InodeIndex::rebuild(std::size_t cap) {
  std::vector<std::uint32_t> old = std::move(table_);
  cap = std::max<std::size_t>({1024, cap, (count_ + 1) * 5 / 4 + 1});
  table_.assign(cap, kEmpty);
  tags_.assign(cap, 0);
  for (std::uint32_t s : old) {
    if (s == kEmpty || s == kErased) continue;
    const std::uint64_t h = hash_inode(slot_inode(s));
    std::size_t i = home(h, cap);
    while (table_[i] != kEmpty) i = step(i, cap);
    table_[i] = s;
    tags_[i] = tag_of(h);
  }
  used_ = count_;
}

void InodeIndex::insert(std::uint64_t inode, std::uint32_t slot) {
  if (is_live(slot)) {
    if (slot_inode(slot) == inode) return;
    remove(slot_inode(slot), slot);
  }
  if (slot >= slot_inodes_low_.size()) {
    slot_inodes_low_.resize(static_cast<std::size_t>(slot) + 1, 0);
    if (!slot_inodes_high_.empty()) slot_inodes_high_.resize(slot_inodes_low_.size(), 0);
    live_.resize(slot / 64 + 1, 0);
  }
  if ((used_ + 1) * 5 > table_.size() * 4) grow();
  const std::size_t hit = find(inode);
  if (hit != kNpos) {
    set_live(table_[hit], false);
    table_[hit] = slot;
  } else {
    const std::size_t cap = table_.size();
    const std::uint64_t h = hash_inode(inode);
    std::size_t i = home(h, cap);
    while (table_[i] != kEmpty && table_[i] != kErased) i = step(i, cap);
    if (table_[i] == kEmpty) ++used_;
    table_[i] = slot;
    tags_[i] = tag_of(h);
    ++count_;
  }
  set_slot_inode(slot, inode);
  set_live(slot, true);
}

bool InodeIndex::remove(std::uint64_t inode, std::uint32_t slot) {
  if (!is_live(slot) || slot_inode(slot) != inode) return false;
  const std::size_t cap = table_.size();
  for (std::size_t i = home(hash_inode(inode), cap);; i = step(i, cap)) {
    if (table_[i] == kEmpty) break;
    if (table_[i] == slot) {
      table_[i] = kErased;
      tags_[i] = 0;
      --count_;
      set_live(slot, false);
      return true;
    }
  }
  // Invariant broken: a live slot without its element. Never produced by insert/remove.
  throw std::logic_error("live inode slot must have a reverse entry");
}

std::optional<std::uint32_t> InodeIndex::slot_of(std::uint64_t inode) const {
  const std::size_t i = find(inode);
  if (i == kNpos) return std::nullopt;
  return table_[i];
}

std::optional<std::uint64_t> InodeIndex::inode_of(std::uint32_t slot) const {
  if (!is_live(slot)) return std::nullopt;
  return slot_inode(slot);
}

void InodeIndex::shrink() {
  slot_inodes_low_.shrink_to_fit();
  slot_inodes_high_.shrink_to_fit();
  live_.shrink_to_fit();
}

std::size_t InodeIndex::memory_bytes() const {
  return slot_inodes_low_.capacity() * 4 + slot_inodes_high_.capacity() * 4 + live_.capacity() * 8 +
         table_.capacity() * 4 + tags_.capacity();
}

}  // namespace vandrelle::ntfs_cache
