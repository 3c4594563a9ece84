// The state behind `ColumnarWriter`, shared by its recording and its serialising halves (private
// to this module).
#pragma once

#include <array>
#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "textrix/columnar/writer/column_serializer.hpp"
#include "textrix/columnar/writer/column_writer.hpp"
#include "textrix/columnar/writer/columnar_writer.hpp"
#include "textrix/stacker/arena_hash_map.hpp"
#include "textrix/stacker/memory_arena.hpp"
#include "textrix/stacker/shared_arena_hash_map.hpp"

namespace textrix::columnar {

// Registries, in the order of their kinds.
enum RegistryKind : std::size_t { kNumerical = 0, kDateTime, kBool, kIpAddr, kBytes, kStr, kNumRegistries };

struct ColumnarWriter::Rep {
  std::array<ArenaHashMap, kNumRegistries> registries;
  MemoryArena arena;  // every operation log and dictionary key
  std::vector<SharedArenaHashMap> dictionaries;
  std::set<std::string, std::less<>> tie_breakers;

  // Reused by every column of a serialisation (and by sort orders).
  ColumnScratch scratch;
  std::vector<std::uint8_t> ops;
  std::vector<std::uint8_t> remapped;
  std::vector<std::uint8_t> column_bytes;
  std::vector<std::string_view> terms;
  std::vector<std::uint32_t> term_to_ord;

  // Fills `terms` (byte order) and `term_to_ord` for one dictionary; the views point into the
  // arena and stay valid while the writer lives.
  void sorted_terms(std::uint32_t dictionary_id);
};

// The registry key of a column name: its first 65,535 bytes.
inline std::span<const std::uint8_t> column_key(std::string_view name) {
  if (name.size() > kMaxColumnKeyBytes) name = name.substr(0, kMaxColumnKeyBytes);
  return {reinterpret_cast<const std::uint8_t*>(name.data()), name.size()};
}

}  // namespace textrix::columnar
