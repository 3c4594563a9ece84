// UnixPaths: a drive's path resolver, turning a normalised absolute path into the drive's slot
// without storing a path per entry.
//
// An entry whose path is its parent folder's path joined with its own FileInfo name is filed
// under (parent slot, name) in one flat set of slot numbers (4 bytes an entry plus headroom);
// resolution walks from the root component by component. Only what cannot be expressed that way
// is kept as text: the root path, primary paths whose parent is not filed (or whose name is not
// in normal form), and the additional paths of an entry reached more than once (hard links, a
// folder reached twice).
//
// Every operation reads the drive's FileInfo vector for names and parents; callers pass it.
// Not thread-safe by itself: it lives in CoreData behind the core state's lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/ntfs_cache/file_info.hpp"

namespace vandrelle::index {

enum class LinkKind : std::uint8_t { kPrimary, kAlias };

struct Resolved {
  std::uint32_t slot;
  LinkKind kind;
};

class UnixPaths {
 public:
  void set_root(std::string root_path, std::uint32_t root_slot);
  const std::string& root_path() const { return root_path_; }

  // Files `slot` under `path` as its primary path. It is filed under its FileInfo parent when
  // `parent_path` is given, equals the path's parent text, and the path's last component equals
  // the slot's FileInfo name; otherwise the path is stored as text.
  void link(const DriveSlots& slots, std::string_view path, std::uint32_t slot, std::optional<std::string_view> parent_path);
  // Files `slot` under its FileInfo parent by its FileInfo name: what `link` does when the
  // parent path is handed on and the name is already in normal form, without building the path.
  void link_child(const DriveSlots& slots, std::uint32_t slot) {
    if (slot_is_live(slots, slot) && !interned_name_bytes(slots[slot].name).empty()) file_child(slots, slot);
  }
  // Makes room for `more` further children without rebuilding the set on the way.
  void reserve_children(const DriveSlots& slots, std::size_t more);
  // Records `path` as an additional path of `slot` unless it already resolves to it.
  void add_alias(const DriveSlots& slots, std::string_view path, std::uint32_t slot);
  // The slot a path leads to and whether it is the slot's primary path.
  std::optional<Resolved> resolve(const DriveSlots& slots, std::string_view path) const;
  // The slot's recorded paths: the primary path first, then the additional ones.
  std::vector<std::string> slot_paths(const DriveSlots& slots, std::uint32_t slot) const;

  std::size_t memory_bytes() const;

 private:
  std::optional<std::uint32_t> find_child(const DriveSlots& slots, std::uint32_t parent, std::string_view name) const;
  void file_child(const DriveSlots& slots, std::uint32_t slot);
  void rebuild_children(const DriveSlots& slots, std::size_t cap);
  std::optional<Resolved> walk(const DriveSlots& slots, std::uint32_t from, std::string_view rest) const;
  std::optional<std::string> primary_path(const DriveSlots& slots, std::uint32_t slot) const;

  static constexpr std::uint32_t kEmpty = 0xFFFFFFFFu;

  std::string root_path_;
  std::uint32_t root_slot_ = kRootSlot;
  bool has_root_ = false;
  std::vector<std::uint32_t> children_;  // flat set keyed by (FileInfo parent, FileInfo name)
  std::vector<std::uint8_t> child_tags_;  // per bucket: 0x80 | 7 hash bits, 0 when empty; spares
                                          // most probes a cache miss on the slot's record
  std::size_t child_count_ = 0;
  std::unordered_map<std::string, Resolved> path_slots_;           // text-held links
  std::unordered_map<std::uint32_t, std::string> slot_paths_;      // text-held primary paths
  std::unordered_map<std::uint32_t, std::vector<std::string>> aliases_;
};

}  // namespace vandrelle::index
