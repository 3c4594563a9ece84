// `SharedArenaHashMap`: an open-addressing hash map from byte keys to fixed-size value records, with
// keys and values stored in a `MemoryArena` that is passed to every call (so several maps, or a map
// and the lists its values point to, can share one arena).
//
// Record at a slot's address: u16 little-endian key length k, the k key bytes, then the value
// record (sizeof(V) bytes, the caller's plain struct). The value of a key lives at slot address +
// 2 + k. Records never move; values are rewritten in place.
//
// The table holds 8-byte slots {record addr, full 32-bit MurmurHash2 of the key}, its length a
// power of two, and is kept at most half full: before every `mutate_or_create` the table doubles
// (to at least 8) when its length is at most twice the number of keys. Probing is linear from
// (hash + 1) & mask; a stored hash that differs skips the slot without reading the arena.
//
// Keys are at most 65,535 bytes. A longer key is refused (nothing stored, `false` returned)
// rather than cut to a shared prefix: two distinct long values must never become one term that
// matches both. Callers log what they drop.
//
// Thread rule: none inside; one indexing thread owns the map and its arena.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "textrix/stacker/addr.hpp"
#include "textrix/stacker/huge_pages.hpp"
#include "textrix/stacker/memory_arena.hpp"
#include "textrix/stacker/murmurhash2.hpp"

namespace textrix {

class SharedArenaHashMap {
 public:
  static constexpr std::size_t kMaxKeyLen = 65535;
  static constexpr std::size_t kDefaultTableLen = 4;

  // A 4-slot table, every slot empty.
  SharedArenaHashMap() : SharedArenaHashMap(kDefaultTableLen) {}
  // A table whose length is the largest power of two not above `capacity` (5 gives 4, 8 gives 8).
  // Fatal: "assertion failed: n > 0" for a capacity of 0.
  explicit SharedArenaHashMap(std::size_t capacity);

  // Runs `updater(std::optional<V>)` with the key's current value, or nothing when the key is new,
  // and stores the value it returns. For a new key the updater runs before the record is
  // allocated, so it may itself allocate from `arena`. Returns false, and stores nothing, only for
  // a key longer than kMaxKeyLen.
  template <class V, class F>
  bool mutate_or_create(MemoryArena& arena, std::span<const std::uint8_t> key, F&& updater) {
    static_assert(std::is_trivially_copyable_v<V>);
    if (key.size() > kMaxKeyLen) return false;
    grow_if_half_full();
    const std::uint32_t hash = murmurhash2(key);
    const Probe probe = find_slot(arena, key, hash);
    if (probe.found) {
      const V updated = updater(std::optional<V>(arena.read<V>(probe.value_addr)));
      arena.write(probe.value_addr, updated);
      return true;
    }
    const V created = updater(std::optional<V>());
    arena.write(insert_record(arena, probe.slot, key, hash, sizeof(V)), created);
    return true;
  }

  // The address of the key's value record, or nothing when the key is absent (or too long).
  std::optional<Addr> find(const MemoryArena& arena, std::span<const std::uint8_t> key) const;

  // Calls fn(key bytes, value Addr) for every occupied slot in table order (slot 0 upward), which
  // follows the hashes, not insertion order.
  template <class F>
  void for_each(const MemoryArena& arena, F&& fn) const {
    for (const Slot& slot : table_) {
      if (slot.addr == Addr::kNullValue) continue;
      const Addr addr{slot.addr};
      const std::uint8_t* record = arena.data(addr);
      const std::size_t key_len = static_cast<std::size_t>(record[0]) | (std::size_t{record[1]} << 8);
      fn(std::span<const std::uint8_t>(record + 2, key_len),
         addr.offset(static_cast<std::uint32_t>(2 + key_len)));
    }
  }

  template <class V>
  static V read_value(const MemoryArena& arena, Addr value_addr) {
    return arena.read<V>(value_addr);
  }

  // Gives the table's slots back (records in the arena are untouched). Afterwards the map is
  // empty with no slots: only a new map may be used.
  void release_table() {
    std::vector<Slot, ZeroedBlockAllocator<Slot>>().swap(table_);
    mask_ = 0;
    len_ = 0;
  }

  std::size_t len() const { return len_; }
  bool is_empty() const { return len_ == 0; }
  std::size_t table_len() const { return table_.size(); }
  // Table length x 8 bytes; the records are counted with their arena.
  std::size_t mem_usage() const { return table_.size() * sizeof(Slot); }

 private:
  struct Slot {
    std::uint32_t addr = Addr::kNullValue;  // key record, or null for an empty slot
    std::uint32_t hash = 0;                 // full hash of the key; 0 in empty slots
  };
  struct Probe {
    std::size_t slot = 0;  // the key's slot, or the empty slot where it would go
    Addr value_addr;       // set when found
    bool found = false;
  };

  void grow_if_half_full() {
    if (table_.size() <= 2 * len_) resize();
  }
  void resize();
  Probe find_slot(const MemoryArena& arena, std::span<const std::uint8_t> key, std::uint32_t hash) const;
  // Allocates and writes the key record, fills `slot`, and returns the value record's address.
  Addr insert_record(MemoryArena& arena, std::size_t slot, std::span<const std::uint8_t> key,
                     std::uint32_t hash, std::size_t value_size);

  // Probed at random for every token: a large table sits in huge pages.
  std::vector<Slot, ZeroedBlockAllocator<Slot>> table_;
  std::size_t mask_ = 0;  // table length - 1
  std::size_t len_ = 0;   // occupied slots
};

}  // namespace textrix
