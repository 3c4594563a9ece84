// The fanotify backend's map of the folders below its root: for each folder, keyed by the handle
// the kernel names it by, its parent and its name, so that a changed entry's path can be composed
// as the folders stood when the change happened.
//
// A tree of a million entries holds tens of thousands of folders, and the daemon keeps this map
// for as long as it runs, so it is laid out flat: an 8-byte record per folder (its parent's 32-bit
// id, where its handle and name lie), the handles and names back to back in one buffer, and an
// open-addressing table of ids to find a folder by handle. A removed folder, and the old name of
// a renamed one, leave holes that are squeezed out once they are as large as half of what is
// live; a folder whose parent was removed before it stays known but reaches no path (it lies
// outside the root, as far as the table knows).
//
// Private to the watcher library. Not thread-safe: the engine's thread alone uses it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vandrelle::watcher {

class FolderTable {
 public:
  // Forgets every folder; `root_handle` is the root's, which every path starts from.
  void reset(std::string_view root_handle);

  // Whether the folder with this handle is known (the root is).
  bool contains(std::string_view handle) const { return find(handle) != kNone; }
  // Whether the folder with this handle is filed as `name` in the folder `parent_handle`.
  bool filed_as(std::string_view handle, std::string_view parent_handle, std::string_view name) const;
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
  // Bytes the table has taken (records, handles and names, lookup table).
  std::size_t memory_bytes() const;

 private:
  static constexpr std::uint32_t kNone = UINT32_MAX;
  struct Folder {
    std::uint32_t parent = kNone;  // kNone: the root, a removed folder, or one whose parent went
    // Offset in bytes_ of [handle length, 1 byte][handle][name length, 2 bytes][name]; kNone
    // once removed.
    std::uint32_t at = kNone;
  };

  std::uint32_t find(std::string_view handle) const;
  std::string_view handle_of(const Folder& folder) const;
  std::string_view name_of(const Folder& folder) const;
  // Appends a folder's handle and name; their offset.
  std::uint32_t append(std::string_view handle, std::string_view name);
  static std::size_t hash(std::string_view handle);
  void insert_slot(std::uint32_t id);
  void grow_slots();
  // Drops the removed folders' records and handles and renumbers the rest.
  void compact();

  std::vector<Folder> folders_;  // id 0 is the root
  std::string bytes_;
  std::vector<std::uint32_t> slots_;  // ids by handle hash, kNone where free; a power of two long
  std::size_t dead_ = 0;              // removed folders still in folders_
  std::size_t dead_bytes_ = 0;        // of bytes_, no folder's
};

}  // namespace vandrelle::watcher
