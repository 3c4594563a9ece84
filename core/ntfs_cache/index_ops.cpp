#include "core/ntfs_cache/index_ops.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "core/ntfs_cache/full_path.hpp"
#include "core/ntfs_cache/index_batch.hpp"
#include "core/ntfs_cache/view_maintenance.hpp"

namespace vandrelle::ntfs_cache {
namespace {

// Removals and insertions always visit the views in this order.
constexpr ViewKind kOpOrder[] = {ViewKind::kModified, ViewKind::kSize, ViewKind::kName, ViewKind::kFullPath,
                                 ViewKind::kExt};

bool live(const CoreData& core, std::uint8_t drive, std::uint32_t slot) {
  return drive < core.slots.size() && slot_is_live(core.slots[drive], slot);
}

void remove_from_all(CoreData& core, std::uint8_t drive, std::uint32_t slot, std::string_view label) {
  for (ViewKind k : kOpOrder) remove_from_view(core, k, drive, slot, label);
}

void insert_into_all(CoreData& core, std::uint8_t drive, std::uint32_t slot) {
  for (ViewKind k : kOpOrder) insert_into_view(core, k, drive, slot);
}

// The entries whose full paths run through `slot` (its descendants), taken out of the FullPath
// view; the caller puts them back once the slot's path is final.
std::vector<ViewEntry> take_descendant_paths(CoreData& core, std::uint8_t drive, std::uint32_t slot) {
  std::vector<ViewEntry> below;
  if (!live(core, drive, slot)) return below;
  below = collect_subtree_entries(core, drive, slot, true);
  if (!below.empty()) below.erase(below.begin());
  remove_entries_from_path_view(core, below);
  return below;
}

void discard_saved(CoreData& core, std::uint8_t drive, std::uint32_t slot) {
  core.saved_subtrees.erase({drive, slot});
}

}  // namespace

std::uint64_t now_whole_second_ticks() {
  const auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  return ticks_from_unix(secs, 0);
}

void propagate_size_to_ancestors(CoreData& core, std::uint8_t drive, std::uint32_t start, std::int64_t change,
                                 std::string_view label) {
  if (drive >= core.slots.size() || change == 0) return;
  const std::string cascade = fmt::format("{}_CASCADE_SIZE_DELETE", label);
  std::uint32_t s = start;
  // A parent chain never loops in a consistent index; the bound only keeps a damaged one finite.
  for (std::size_t steps = 0;
       s != kRootParentSlot && live(core, drive, s) && steps <= core.slots[drive].size(); ++steps) {
    FileInfo& fi = core.slots[drive][s];
    std::uint64_t next_size = fi.size;
    if (change > 0) {
      const auto add = static_cast<std::uint64_t>(change);
      next_size = fi.size > UINT64_MAX - add ? UINT64_MAX : fi.size + add;
    } else {
      const std::uint64_t sub = change == INT64_MIN ? (1ull << 63) : static_cast<std::uint64_t>(-change);
      next_size = fi.size < sub ? 0 : fi.size - sub;
    }
    const std::uint32_t next = fi.parent;
    remove_from_view(core, ViewKind::kSize, drive, s, cascade);
    core.slots[drive][s].size = next_size;
    insert_into_view(core, ViewKind::kSize, drive, s);
    if (next == s) break;
    s = next;
  }
}

void set_parent_modified(CoreData& core, std::uint8_t drive, std::uint32_t parent, std::uint64_t modified,
                         std::string_view label) {
  if (parent == kRootParentSlot || drive >= core.slots.size()) return;
  remove_from_view(core, ViewKind::kModified, drive, parent, fmt::format("{}_PARENT_MODIFIED_DELETE", label));
  if (live(core, drive, parent)) core.slots[drive][parent].modified = modified;
  insert_into_view(core, ViewKind::kModified, drive, parent);
}

void apply_create(CoreData& core, std::uint8_t drive, std::uint32_t slot, std::uint32_t parent,
                  std::string_view name, std::uint64_t size, std::uint64_t modified, std::uint8_t is_dir,
                  std::uint8_t executable) {
  if (drive >= core.slots.size()) return;
  core.change_stamp = next_change_stamp();
  const bool was_live = live(core, drive, slot);
  const bool old_is_dir = was_live && core.slots[drive][slot].is_dir != 0;
  auto suspension = suspend_index_batch(core, is_dir != 0 || old_is_dir);
  std::vector<ViewEntry> below;
  if (suspension.mode() != IndexBatchGuard::Mode::kInactive) below = take_descendant_paths(core, drive, slot);

  if (was_live) {
    const FileInfo old = core.slots[drive][slot];
    remove_from_all(core, drive, slot, "CREATE_REPLACE");
    discard_saved(core, drive, slot);
    if (old.size != 0)
      propagate_size_to_ancestors(core, drive, old.parent,
                                  -static_cast<std::int64_t>(std::min<std::uint64_t>(old.size, INT64_MAX)),
                                  "CREATE_REPLACE");
    set_parent_modified(core, drive, old.parent, modified, "CREATE_REPLACE");
    core.slots[drive][slot].executable = kFreeSlotMark;
  }
  const name_arena::InternedName interned = name_arena::intern_name(name);
  DriveSlots& slots = core.slots[drive];
  if (slot >= slots.size()) {
    std::size_t len = std::max<std::size_t>(slots.size(), 2);
    while (len <= slot) len *= 2;
    slots.resize(len, FileInfo{});
  }
  slots[slot] = FileInfo{is_dir != 0 ? 0 : size, modified, interned, parent, is_dir, executable};
  insert_into_all(core, drive, slot);
  insert_entries_into_path_view(core, below);
  if (is_dir == 0)
    propagate_size_to_ancestors(
        core, drive, parent, static_cast<std::int64_t>(std::min<std::uint64_t>(size, INT64_MAX)), "CREATE");
  set_parent_modified(core, drive, parent, modified, "CREATE");
  suspension.end();
}

void apply_delete(CoreData& core, std::uint8_t drive, std::uint32_t slot) {
  if (!live(core, drive, slot)) return;
  core.change_stamp = next_change_stamp();
  const FileInfo old = core.slots[drive][slot];
  auto suspension = suspend_index_batch(core, old.is_dir != 0);
  if (old.is_dir != 0) take_descendant_paths(core, drive, slot);
  remove_from_all(core, drive, slot, "DELETE");
  discard_saved(core, drive, slot);
  if (old.size != 0)
    propagate_size_to_ancestors(core, drive, old.parent,
                                -static_cast<std::int64_t>(std::min<std::uint64_t>(old.size, INT64_MAX)),
                                "DELETE");
  set_parent_modified(core, drive, old.parent, now_whole_second_ticks(), "DELETE");
  core.slots[drive][slot].executable = kFreeSlotMark;
  suspension.end();
}

void apply_modify(CoreData& core, std::uint8_t drive, std::uint32_t slot, std::uint64_t size,
                  std::uint64_t modified, std::uint8_t executable) {
  if (!live(core, drive, slot)) return;
  core.change_stamp = next_change_stamp();
  FileInfo& fi = core.slots[drive][slot];
  const std::uint32_t parent = fi.parent;
  const auto change = static_cast<std::int64_t>(size - fi.size);
  if (change != 0 && fi.is_dir == 0) {
    remove_from_view(core, ViewKind::kSize, drive, slot, "MODIFY_SIZE_DELETE");
    core.slots[drive][slot].size = size;
    insert_into_view(core, ViewKind::kSize, drive, slot);
    propagate_size_to_ancestors(core, drive, parent, change, "MODIFY");
  }
  if (core.slots[drive][slot].modified != modified) {
    remove_from_view(core, ViewKind::kModified, drive, slot, "MODIFY_TIME_DELETE");
    core.slots[drive][slot].modified = modified;
    insert_into_view(core, ViewKind::kModified, drive, slot);
  }
  core.slots[drive][slot].executable = executable;
  set_parent_modified(core, drive, parent, modified, "MODIFY");
}

void apply_rename(CoreData& core, std::uint8_t drive, std::uint32_t slot, std::uint32_t parent,
                  std::string_view name, std::uint64_t modified) {
  if (!live(core, drive, slot)) return;
  core.change_stamp = next_change_stamp();
  const FileInfo old = core.slots[drive][slot];
  const bool folder = old.is_dir != 0;
  auto suspension = suspend_index_batch(core, folder);
  const bool name_changed = name_arena::interned_name_bytes(old.name) != name;
  const bool moved = parent != old.parent;
  const bool path_changes = name_changed || moved;

  std::vector<ViewEntry> path_entries;
  // A folder's entries below it move in one block; its own entry moves as a file's does.
  bool block_moved = false;
  if (path_changes && folder) {
    std::string new_full;
    if (const auto p = entry_full_path(core.slots, drive, parent))
      new_full = join_child_path(*p, name, path_separator(core.slots, drive, parent));
    if (!new_full.empty()) {
      remove_from_view(core, ViewKind::kFullPath, drive, slot, "RENAME");
      // Entries saved for this folder before its move (save_subtree_entries) are the same block
      // when their number says so; otherwise the general way places each of them.
      const auto saved = core.saved_subtrees.find({drive, slot});
      const std::size_t expected = saved == core.saved_subtrees.end() ? 0 : saved->second.size();
      block_moved = move_subtree_block(core, drive, slot, new_full, expected, [&] {
        if (name_changed) {
          remove_from_view(core, ViewKind::kName, drive, slot, "RENAME_NAME_DELETE");
          remove_from_view(core, ViewKind::kExt, drive, slot, "RENAME_EXT_DELETE");
          core.slots[drive][slot].name = name_arena::intern_name(name);
          insert_into_view(core, ViewKind::kName, drive, slot);
          insert_into_view(core, ViewKind::kExt, drive, slot);
        }
        if (moved) core.slots[drive][slot].parent = parent;
      });
      if (!block_moved) insert_into_view(core, ViewKind::kFullPath, drive, slot);
      if (block_moved && saved != core.saved_subtrees.end()) core.saved_subtrees.erase(saved);
    }
  }
  if (block_moved) {
    // Records and views of the entries below are placed; the sizes and times follow below.
  } else if (path_changes) {
    if (folder) {
      path_entries = collect_subtree_entries(core, drive, slot, true);
      if (const auto it = core.saved_subtrees.find({drive, slot}); it != core.saved_subtrees.end()) {
        path_entries.insert(path_entries.end(), it->second.begin(), it->second.end());
        core.saved_subtrees.erase(it);
      }
      std::sort(path_entries.begin(), path_entries.end(), [](ViewEntry a, ViewEntry b) {
        return a.drive != b.drive ? a.drive < b.drive : a.slot < b.slot;
      });
      path_entries.erase(std::unique(path_entries.begin(), path_entries.end()), path_entries.end());
      remove_entries_from_path_view(core, path_entries);
    } else {
      discard_saved(core, drive, slot);
      if (core.pending_views) {
        remove_from_view(core, ViewKind::kFullPath, drive, slot, "RENAME");
      } else {
        remove_entries_from_path_view(core, {{drive, slot}});
      }
    }
  }
  if (moved && old.size != 0) {
    const auto amount = static_cast<std::int64_t>(std::min<std::uint64_t>(old.size, INT64_MAX));
    propagate_size_to_ancestors(core, drive, old.parent, -amount, "RENAME_MOVE");
    propagate_size_to_ancestors(core, drive, parent, amount, "RENAME_MOVE");
  }
  if (name_changed && !block_moved) {
    remove_from_view(core, ViewKind::kName, drive, slot, "RENAME_NAME_DELETE");
    remove_from_view(core, ViewKind::kExt, drive, slot, "RENAME_EXT_DELETE");
    core.slots[drive][slot].name = name_arena::intern_name(name);
    insert_into_view(core, ViewKind::kName, drive, slot);
    insert_into_view(core, ViewKind::kExt, drive, slot);
  }
  if (moved && !block_moved) core.slots[drive][slot].parent = parent;
  if (block_moved) {
    insert_into_view(core, ViewKind::kFullPath, drive, slot);
  } else if (path_changes) {
    if (folder) {
      insert_entries_into_path_view(core, path_entries);
    } else {
      insert_into_view(core, ViewKind::kFullPath, drive, slot);
    }
  }
  remove_from_view(core, ViewKind::kModified, drive, slot, "RENAME_MODIFIED_DELETE");
  core.slots[drive][slot].modified = modified;
  insert_into_view(core, ViewKind::kModified, drive, slot);
  set_parent_modified(core, drive, old.parent, modified, "RENAME");
  if (moved) set_parent_modified(core, drive, parent, modified, "RENAME");
  suspension.end();
}

void save_subtree_entries(CoreData& core, std::uint8_t drive, std::uint32_t slot) {
  if (!live(core, drive, slot)) return;
  const bool folder = core.slots[drive][slot].is_dir != 0;
  auto suspension = suspend_index_batch(core, folder);
  auto list = collect_subtree_entries(core, drive, slot, folder);
  if (!list.empty()) core.saved_subtrees[{drive, slot}] = std::move(list);
  suspension.end();
}

IndexOp index_op_of_record(IndexOpKind kind, std::uint64_t inode, std::uint32_t slot, const FileInfo& fi) {
  IndexOp op;
  op.inode = inode;
  op.slot = slot;
  op.parent = fi.parent;
  op.name = std::string(name_arena::interned_name_bytes(fi.name));
  op.size = fi.size;
  op.modified = fi.modified;
  op.is_dir = fi.is_dir;
  op.executable = fi.executable;
  op.kind = kind;
  return op;
}

void apply_index_op(CoreData& core, std::uint8_t drive, const IndexOp& op) {
  switch (op.kind) {
    case IndexOpKind::kCreate:
      apply_create(core, drive, op.slot, op.parent, op.name, op.size, op.modified, op.is_dir, op.executable);
      break;
    case IndexOpKind::kDelete:
      apply_delete(core, drive, op.slot);
      break;
    case IndexOpKind::kModify:
      apply_modify(core, drive, op.slot, op.size, op.modified, op.executable);
      break;
    case IndexOpKind::kRenameOld:
      save_subtree_entries(core, drive, op.slot);
      break;
    case IndexOpKind::kRenameNew:
      apply_rename(core, drive, op.slot, op.parent, op.name, op.modified);
      break;
    default:
      break;
  }
}

}  // namespace vandrelle::ntfs_cache
