// The fanotify backend's map of the folders below its root: for each folder, keyed by the handle
// the kernel names it by, its parent and its name, so that a changed entry's path can be composed
// as the folders stood when the change happened.
//
// A tree of a million entries holds tens of thousands of folders, and the daemon keeps this map
// for as long as it runs, so it is laid out flat: a 16-byte record per folder (its name interned
// in the process's name store, which the index fills with the same names anyway, its parent's
// 32-bit id, where its handle's bytes lie), the handles back to back in one buffer, and an
// open-addressing table of ids to find a folder by handle. Removed folders leave holes that are
// squeezed out once they are as many as half the live ones; a folder whose parent was removed
// before it stays known but reaches no path (it lies outside the root, as far as the map knows).
//
// Private to the watcher library. Not thread-safe: the engine's thread alone uses it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "name_arena/name_arena.hpp"

namespace vandrelle::watcher {

class FolderTable {
 public:
  // Forgets every folder; `root_handle` is the root's, which every path starts from.
  void reset(std::string_view root_handle);

  // Whether the folder with this handle is known (the root is).
  bool contains(std::string_view handle) const { return find(handle) != kNone; }
  // Files the folder with this handle as `name` in the folder `parent_handle`, or moves it there
  // when it is known. A parent that is not known leaves the folder reaching no path.
  void file(std::string_view handle, std::string_view parent_handle, std::string_view name);
  // Forgets the folder; the folders filed below it reach no path from now on.
  void erase(std::string_view handle);

  // `root_text` joined with the names from the root down to the folder; absent when the folder
  // is unknown or its chain of parents does not reach the root.
  std::optional<std::string> compose(std::string_view handle, std::string_view root_text) const;

  // Folders known, the root included.
  std::size_t size() const { return folders_.size() - dead_; }
  // Bytes the table has taken (records, handles, lookup table), beside the names.
  std::size_t memory_bytes() const;

 private:
  static constexpr std::uint32_t kNone = UINT32_MAX;
  struct Folder {
    name_arena::InternedName name;
    std::uint32_t parent = kNone;  // kNone: the root, a removed folder, or one whose parent went
    std::uint32_t handle = kNone;  // offset of [length][bytes] in handles_; kNone once removed
  };

  std::uint32_t find(std::string_view handle) const;
  std::string_view handle_of(const Folder& folder) const;
  static std::size_t hash(std::string_view handle);
  void insert_slot(std::uint32_t id);
  void grow_slots();
  // Drops the removed folders' records and handles and renumbers the rest.
  void compact();

  std::vector<Folder> folders_;  // id 0 is the root
  std::string handles_;
  std::vector<std::uint32_t> slots_;  // ids by handle hash, kNone where free; a power of two long
  std::size_t dead_ = 0;              // removed folders still in folders_
};

}  // namespace vandrelle::watcher
