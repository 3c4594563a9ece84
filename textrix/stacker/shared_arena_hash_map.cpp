/*
 * Implements the table side of the map: sizing, probing and writing new key records. `find_slot`
 * serves both lookups and inserts, returning either the key's value address or the empty slot
 * where the key belongs, which `insert_record` then fills. Slots hold only an arena address and a
 * hash, so growing the table never touches the arena.
 */
#include "textrix/stacker/shared_arena_hash_map.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#include "textrix/common/panic.hpp"

namespace textrix {

SharedArenaHashMap::SharedArenaHashMap(std::size_t capacity) {
  if (capacity == 0) panic("assertion failed: n > 0");
  const std::size_t len = std::bit_floor(capacity);
  table_.assign(len, Slot{});
  // A power-of-two length makes `& mask_` equal to a modulo: capacity 1000 gives 512 slots and
  // mask 511.
  mask_ = len - 1;
}

void SharedArenaHashMap::resize() {
  const std::size_t new_len = std::max<std::size_t>(table_.size() * 2, 8);
  std::vector<Slot, ZeroedBlockAllocator<Slot>> old = std::move(table_);
  table_.assign(new_len, Slot{});
  mask_ = new_len - 1;
  // Reinsert by the stored hash; key records stay where they are in the arena.
  for (const Slot& slot : old) {
    if (slot.addr == Addr::kNullValue) continue;
    // Must start at the same slot as `find_slot`; otherwise a lookup could meet an empty slot
    // first and report a stored key as absent.
    std::size_t i = (static_cast<std::size_t>(slot.hash) + 1) & mask_;
    while (table_[i].addr != Addr::kNullValue) i = (i + 1) & mask_;
    table_[i] = slot;
  }
}

SharedArenaHashMap::Probe SharedArenaHashMap::find_slot(const MemoryArena& arena,
                                                        std::span<const std::uint8_t> key,
                                                        std::uint32_t hash) const {
  // The table is never more than half full, so the walk always reaches an empty slot.
  std::size_t i = (static_cast<std::size_t>(hash) + 1) & mask_;
  for (;; i = (i + 1) & mask_) {
    const Slot& slot = table_[i];
    if (slot.addr == Addr::kNullValue) return Probe{i, Addr::null(), false};
    if (slot.hash != hash) continue;
    const Addr addr{slot.addr};
    const std::uint8_t* record = arena.data(addr);
    const std::size_t key_len = static_cast<std::size_t>(record[0]) | (std::size_t{record[1]} << 8);
    // Equal hashes do not prove equal keys, so length and bytes decide. The `empty` test keeps a
    // null data pointer away from `memcmp`.
    if (key_len == key.size() && (key.empty() || std::memcmp(record + 2, key.data(), key_len) == 0)) {
      return Probe{i, addr.offset(static_cast<std::uint32_t>(2 + key_len)), true};
    }
  }
}

std::optional<Addr> SharedArenaHashMap::find(const MemoryArena& arena,
                                             std::span<const std::uint8_t> key) const {
  if (key.size() > kMaxKeyLen) return std::nullopt;
  const Probe probe = find_slot(arena, key, murmurhash2(key));
  if (!probe.found) return std::nullopt;
  return probe.value_addr;
}

// `slot` must be the empty slot `find_slot` returned for this key, with no resize since. Key and
// value are allocated in one piece, so a 3-byte key puts the value 5 bytes in; the caller still
// has to write the value there.
Addr SharedArenaHashMap::insert_record(MemoryArena& arena, std::size_t slot,
                                       std::span<const std::uint8_t> key, std::uint32_t hash,
                                       std::size_t value_size) {
  const Addr addr = arena.allocate_space(2 + key.size() + value_size);
  std::uint8_t* record = arena.data(addr);
  record[0] = static_cast<std::uint8_t>(key.size() & 0xFF);
  record[1] = static_cast<std::uint8_t>(key.size() >> 8);
  if (!key.empty()) std::memcpy(record + 2, key.data(), key.size());
  table_[slot] = Slot{addr.value, hash};
  ++len_;
  return addr.offset(static_cast<std::uint32_t>(2 + key.size()));
}

}  // namespace textrix
