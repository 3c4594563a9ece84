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
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/ntfs_cache/file_info.hpp"

namespace vandrelle::ntfs_cache {

enum class LinkKind : std::uint8_t { kPrimary, kAlias };

struct Resolved {
  std::uint32_t slot;
  LinkKind kind;
  bool operator==(const Resolved&) const = default;
};

// What removing one path of an entry left of it.
struct LinkRemoval {
  enum class Kind : std::uint8_t { kKept, kGone, kPromoted };
  Kind kind = Kind::kKept;
  std::string promoted_path;  // kPromoted: the alias path that became the primary one
  bool operator==(const LinkRemoval&) const = default;
};

struct RenameResult {
  bool was_primary = false;             // the old path was the entry's primary link
  std::vector<std::uint32_t> affected;  // entries below a renamed folder, ascending
};

struct SubtreeSlot {
  std::string path;
  std::uint32_t slot;
  std::uint32_t depth;  // number of "/" in the path
};

class UnixPaths {
 public:
  void set_root(std::string root_path, std::uint32_t root_slot);
  const std::string& root_path() const { return root_path_; }

  // Files `slot` under `path` as its primary path. It is filed under its FileInfo parent when
  // `parent_path` is given, equals the path's parent text, and the path's last component equals
  // the slot's FileInfo name; otherwise the path is stored as text.
  void link(const DriveSlots& slots, std::string_view path, std::uint32_t slot,
            std::optional<std::string_view> parent_path);
  // Files `slot` under its FileInfo parent by its FileInfo name: what `link` does when the
  // parent path is handed on and the name is already in normal form, without building the path.
  void link_child(const DriveSlots& slots, std::uint32_t slot) {
    if (slot_is_live(slots, slot) && !name_arena::interned_name_bytes(slots[slot].name).empty())
      file_child(slots, slot);
  }
  // Makes room for `more` further children without rebuilding the set on the way.
  void reserve_children(const DriveSlots& slots, std::size_t more);
  // Records `path` as an additional path of `slot` unless it already resolves to it.
  void add_alias(const DriveSlots& slots, std::string_view path, std::uint32_t slot);
  // The slot a path leads to and whether it is the slot's primary path.
  std::optional<Resolved> resolve(const DriveSlots& slots, std::string_view path) const;
  // The slot's recorded paths: the primary path first, then the additional ones.
  std::vector<std::string> slot_paths(const DriveSlots& slots, std::uint32_t slot) const;
  std::vector<std::string> entry_paths(const DriveSlots& slots, std::uint32_t slot) const {
    return slot_paths(slots, slot);
  }
  // The primary path of a slot built from its parent chain; none for a free slot, a chain that
  // ends without an anchor, or a chain that loops.
  std::optional<std::string> path_of(const DriveSlots& slots, std::uint32_t slot) const {
    return primary_path(slots, slot);
  }

  // Same as add_alias: a further hard link of the entry.
  void add_link(const DriveSlots& slots, std::string_view path, std::uint32_t slot) {
    add_alias(slots, path, slot);
  }
  // Files the slot's primary link at `path` after its FileInfo parent and name have been set:
  // under its parent when the path's parent text resolves to that parent as a primary link.
  void refresh_entry(const DriveSlots& slots, std::string_view path, std::uint32_t slot);
  // Removes one path of `slot`. Removing the primary path promotes the oldest alias whose path
  // is not in `removing` (the caller then moves the FileInfo there and refreshes it); with none
  // left the entry is Gone and the caller frees it. A path that does not lead to the slot: Kept.
  LinkRemoval remove_link(const DriveSlots& slots, std::string_view path, std::uint32_t slot,
                          const std::unordered_set<std::string>& removing = {});
  // Moves a link from `old_path` to `new_path`. For a primary link the caller then updates the
  // FileInfo and calls refresh_entry(new_path). A folder moved into itself is refused (false,
  // nothing changed). Entries below a folder keep resolving under the new path. `below`, when
  // not empty, lists every live entry below the folder (more is harmless): the affected entries
  // are then found among them rather than by a pass over the whole drive.
  RenameResult rename(const DriveSlots& slots, std::string_view old_path, std::string_view new_path,
                      bool is_dir, std::span<const std::uint32_t> below = {});
  // Takes `slot` (whose primary path is `path`) out of the resolver while the entries below it
  // stay resolvable by their full paths.
  void unlink(const DriveSlots& slots, std::uint32_t slot, std::string_view path);
  // Every link at or below `path` with its slot and depth, in no particular order.
  std::vector<SubtreeSlot> subtree_slots(const DriveSlots& slots, std::string_view path) const;

  std::size_t memory_bytes() const;

 private:
  std::optional<std::uint32_t> find_child(const DriveSlots& slots, std::uint32_t parent,
                                          std::string_view name) const;
  void file_child(const DriveSlots& slots, std::uint32_t slot);
  void rebuild_children(const DriveSlots& slots, std::size_t cap);
  std::optional<Resolved> walk(const DriveSlots& slots, std::uint32_t from, std::string_view rest) const;
  std::optional<std::string> primary_path(const DriveSlots& slots, std::uint32_t slot) const;
  std::size_t find_position(const DriveSlots& slots, std::uint32_t parent, std::string_view name,
                            std::uint32_t slot) const;
  void erase_position(const DriveSlots& slots, std::size_t pos);
  // Whether a live slot is filed under its FileInfo parent by its FileInfo name.
  bool filed(const DriveSlots& slots, std::uint32_t slot) const;
  // The records naming each slot as their parent, as offsets into one array.
  struct ChildLists {
    std::vector<std::uint32_t> begin;  // size slots + 1
    std::vector<std::uint32_t> kids;
    std::span<const std::uint32_t> of(std::uint32_t s) const {
      if (s + 1 >= begin.size()) return {};
      return {kids.data() + begin[s], kids.data() + begin[s + 1]};
    }
  };
  ChildLists child_lists(const DriveSlots& slots) const;
  void unlink_primary(const DriveSlots& slots, std::string_view path, std::uint32_t slot);
  std::vector<std::uint32_t> rename_descendants(const DriveSlots& slots, std::string_view old_path,
                                                std::string_view new_path, std::uint32_t slot,
                                                bool walk_from_slot, std::span<const std::uint32_t> below);
  void drop_alias(std::uint32_t slot, std::string_view path);
  void remove_alias_mapping(std::string_view path, std::uint32_t slot);

  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  static constexpr std::uint32_t kEmpty = 0xFFFFFFFFu;

  std::string root_path_;
  std::uint32_t root_slot_ = kRootSlot;
  bool has_root_ = false;
  std::vector<std::uint32_t> children_;   // flat set keyed by (FileInfo parent, FileInfo name)
  std::vector<std::uint8_t> child_tags_;  // per bucket: 0x80 | 7 hash bits, 0 when empty; spares
                                          // most probes a cache miss on the slot's record
  std::size_t child_count_ = 0;
  // Text-held links: primary paths not filed under their parent, and every alias path.
  std::unordered_map<std::string, Resolved, TextHash, std::equal_to<>> path_slots_;
  std::unordered_map<std::uint32_t, std::string> slot_paths_;  // text-held primary paths
  std::unordered_map<std::uint32_t, std::vector<std::string>> aliases_;
};

}  // namespace vandrelle::ntfs_cache
