// FileInfo: the 32-byte record the name index keeps for every file and folder of a drive, and
// the slot layout every drive follows.
//
// A drive's records live in one vector indexed by slot (DriveSlots). Reserved slots:
//   0  the root folder's parent path as one name (free when the root is "/"); is_dir 1
//   1-4 always free
//   5  the root folder itself (its own name, or the whole path when it has none)
//   6+ the entries below the root, numbered in walk order
// An entry's full path is the names along its parent chain up to slot 0, so paths are never
// stored. Records are addressed by (drive index, slot), never by pointer, so vectors may grow.
#pragma once

#include <cstdint>
#include <vector>

#include "name_arena/name_arena.hpp"

namespace vandrelle::ntfs_cache {

inline constexpr std::uint32_t kRootParentSlot = 0;
inline constexpr std::uint32_t kRootSlot = 5;
inline constexpr std::uint32_t kFirstEntrySlot = 6;
inline constexpr std::uint8_t kFreeSlotMark = 2;
inline constexpr std::uint32_t kMaxSlotNumber = 0xFFFFFFFFu;

struct FileInfo {
  // Files and links: byte size (a link: length of its target text). Folders: 0 from the walk,
  // then the total of everything below once the size pass has run.
  std::uint64_t size = 0;
  // 100-ns ticks since 1601-01-01 UTC (see ticks_from_unix); 0 when unknown.
  std::uint64_t modified = 0;
  name_arena::InternedName name;
  std::uint32_t parent = 0;                 // slot of the containing folder; 0 ends the chain
  std::uint8_t is_dir = 0;                  // 1 for a folder (a link to a folder is not one)
  std::uint8_t executable = kFreeSlotMark;  // 1 exec file, 0 otherwise, 2 free slot

  bool is_free() const { return executable == kFreeSlotMark; }
  bool is_live() const { return executable != kFreeSlotMark; }
};
static_assert(sizeof(FileInfo) == 32, "FileInfo must stay 32 bytes: the index holds millions");

using DriveSlots = std::vector<FileInfo>;

// Ticks of 1970-01-01 00:00 UTC counted from 1601-01-01.
inline constexpr std::uint64_t kUnixEpochTicks = 116444736000000000ull;

// Unix time (seconds, nanoseconds) to ticks; times before 1970 give exactly kUnixEpochTicks.
constexpr std::uint64_t ticks_from_unix(std::int64_t seconds, std::uint32_t nanos) {
  if (seconds < 0) return kUnixEpochTicks;
  return static_cast<std::uint64_t>(seconds) * 10000000ull + nanos / 100 + kUnixEpochTicks;
}

// True when a slot of a drive holds a live record (slots past the end count as free).
inline bool slot_is_live(const DriveSlots& slots, std::uint32_t slot) {
  return slot < slots.size() && slots[slot].is_live();
}

}  // namespace vandrelle::ntfs_cache
