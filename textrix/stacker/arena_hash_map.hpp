// `ArenaHashMap`: a `SharedArenaHashMap` together with the `MemoryArena` that holds its records (the
// term index of a segment). Same contracts as `SharedArenaHashMap`; see there.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <utility>

#include "textrix/stacker/memory_arena.hpp"
#include "textrix/stacker/shared_arena_hash_map.hpp"

namespace textrix {

class ArenaHashMap {
 public:
  // A 4-slot table and a one-page arena.
  ArenaHashMap() : ArenaHashMap(SharedArenaHashMap::kDefaultTableLen) {}
  // Table length: the largest power of two not above `capacity`. Fatal for 0.
  explicit ArenaHashMap(std::size_t capacity, ArenaLimits limits = {}) : arena_(limits), map_(capacity) {}

  template <class V, class F>
  bool mutate_or_create(std::span<const std::uint8_t> key, F&& updater) {
    return map_.mutate_or_create<V>(arena_, key, std::forward<F>(updater));
  }
  std::optional<Addr> find(std::span<const std::uint8_t> key) const { return map_.find(arena_, key); }
  template <class F>
  void for_each(F&& fn) const {
    map_.for_each(arena_, std::forward<F>(fn));
  }
  template <class V>
  V read_value(Addr value_addr) const {
    return arena_.read<V>(value_addr);
  }

  std::size_t len() const { return map_.len(); }
  bool is_empty() const { return map_.is_empty(); }
  std::size_t table_len() const { return map_.table_len(); }
  // Table bytes only (8 per slot); `arena().mem_usage()` gives the records' pages.
  std::size_t mem_usage() const { return map_.mem_usage(); }

  // Gives the table's slots back; the records stay readable in the arena. Only the records may be
  // read afterwards: every other call is undefined.
  void release_table() { map_.release_table(); }

  MemoryArena& arena() { return arena_; }
  const MemoryArena& arena() const { return arena_; }

 private:
  MemoryArena arena_;
  SharedArenaHashMap map_;
};

}  // namespace textrix
