// `IndexingContext`: what a segment writer gathers per term while documents are added.
//
//  - term index: an `ArenaHashMap` (with its own arena) from term key to a fixed-size recorder
//    record (see recorder.hpp);
//  - postings arena: the arena that holds the recorders' byte lists;
//  - path ids: each JSON path seen in the segment, with the u32 id it was given in order of first
//    appearance (JSON term keys carry the 4-byte id instead of the path).
//
// Term keys: bytes 0-3 the field id (u32 big-endian), then the value bytes (token text, or the
// value's byte encoding); for JSON fields bytes 4-7 the path id (big-endian), one type code byte,
// then the value bytes. Owned by one segment writer on one thread; no locks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "textrix/stacker/arena_hash_map.hpp"
#include "textrix/stacker/memory_arena.hpp"

namespace textrix {

class IndexingContext {
 public:
  // `table_capacity`: the term index's initial slot count (rounded down to a power of two; > 0).
  explicit IndexingContext(std::size_t table_capacity = 4) : term_index(table_capacity) {}

  ArenaHashMap term_index;
  MemoryArena postings_arena;

  // The id of a JSON path, assigning the next one when the path is new.
  std::uint32_t path_id(std::string_view path);
  // Every known path indexed by its id.
  std::vector<std::string> paths_by_id() const;
  std::size_t num_paths() const { return path_to_unordered_id_.size(); }

  // Term index table + both arenas' pages.
  std::size_t mem_usage() const {
    return term_index.mem_usage() + term_index.arena().mem_usage() + postings_arena.mem_usage();
  }
  // Term index table + the bytes written in both arenas: what counts against the writer's budget.
  std::size_t used_bytes() const {
    return term_index.mem_usage() + term_index.arena().used_bytes() + postings_arena.used_bytes();
  }

 private:
  std::unordered_map<std::string, std::uint32_t> path_to_unordered_id_;
};

}  // namespace textrix
