/*
 * Brings one drive's index back in line with a list of paths and stats taken from the disk. A
 * snapshot is read first and then handed to the comparison, which touches only the index and makes
 * no walk of its own. Inside one index batch it puts the root's slot right, deletes what no longer
 * matches, then adds or updates the rest; this order matters because later passes resolve paths
 * through the root and through parents handled earlier. Records collect in one vector in the order
 * in which the changes were applied.
 */
#include "core/ntfs_cache/reconcile.hpp"

#include <unordered_map>

#include <sys/stat.h>

#include "core/ntfs_cache/drive_walk.hpp"
#include "core/ntfs_cache/full_path.hpp"
#include "core/ntfs_cache/index_batch.hpp"
#include "core/util/path/path.hpp"

namespace vandrelle::ntfs_cache {
namespace {

void append(std::vector<IndexOp>& out, std::vector<IndexOp>&& more) {
  out.insert(out.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
}

// A drive whose root entry went away (the root was deleted and made again) gets slot 5 back.
void restore_root(CoreData& core, std::uint8_t drive, const std::string& root, const PathStat& st,
                  std::vector<IndexOp>& out) {
  // When the root is live, with the same inode and path, nothing is touched, so a drive that
  // already matches yields no record here.
  InodeIndex& inodes = core.inode_indexes[drive];
  const auto current = inodes.inode_of(kRootSlot);
  const bool live = slot_is_live(core.slots[drive], kRootSlot);
  if (live && current == st.inode && core.unix_paths[drive].root_path() == root) return;
  // The old inode must give up the root slot before the new one is mapped to it, or two inodes
  // would lead to one slot.
  if (current) inodes.remove(*current, kRootSlot);
  if (const auto elsewhere = inodes.slot_of(st.inode); elsewhere && *elsewhere != kRootSlot) {
    out = delete_indexed_path(core, drive, root);  // cannot happen on a sane disk; keep the map one-to-one
  }
  inodes.insert(st.inode, kRootSlot);
  // A live root keeps the name it has; a freed one takes its name from the path.
  std::string name = live ? std::string(name_arena::interned_name_bytes(core.slots[drive][kRootSlot].name))
                          : entry_name_from_path(root);
  // Only a freed root is created again and recorded. If the root is live and just its inode
  // changed, the mapping is replaced without a record.
  if (!live) {
    apply_create(core, drive, kRootSlot, kRootParentSlot, name, 0, st.modified, 1, 0);
    out.push_back(
        index_op_of_record(IndexOpKind::kCreate, st.inode, kRootSlot, core.slots[drive][kRootSlot]));
  }
  core.unix_paths[drive].set_root(root, kRootSlot);
}

}  // namespace

// Uses lstat, so a root that is itself a symbolic link gives no snapshot, just like a missing one.
std::optional<DriveSnapshot> read_drive_snapshot(const std::string& root) {
  struct stat root_st {};
  if (::lstat(root.c_str(), &root_st) != 0 || !S_ISDIR(root_st.st_mode)) return std::nullopt;
  DriveSnapshot snap;
  snap.root = path::normalize_path_owned(to_text_lossy(root));
  ntfs_cache::dir_walker::WalkOptions options;
  options.root = root;
  options.parallelism = ntfs_cache::dir_walker::Parallelism::on(build_scan_pool());
  options.callback = same_device_filter(root_st.st_dev);
  ntfs_cache::dir_walker::DirWalk walk = ntfs_cache::dir_walker::start_walk(std::move(options));
  while (const ntfs_cache::dir_walker::WalkItem* item = walk.next_ref()) {
    const auto* e = std::get_if<ntfs_cache::dir_walker::WalkEntry>(item);
    // Items that are not entries, entries without a stat and entries on another device are left
    // out, so the comparison later treats their paths as absent from the disk.
    if (e == nullptr || !e->stat || e->meta == ntfs_cache::dir_walker::MetaState::kNone ||
        e->stat->dev != root_st.st_dev)
      continue;
    // The root takes snap.root word for word, because reconcile_drive finds the root by comparing
    // paths with that string.
    std::string p = e->depth == 0 ? snap.root : path::normalize_path_owned(to_text_lossy(e->path()));
    snap.entries.emplace_back(std::move(p), path_stat_of_walk_entry(*e));
  }
  return snap;
}

// An empty snapshot changes nothing: it must not read as an empty disk, and the root's stat is
// taken from its first entry.
std::vector<IndexOp> reconcile_drive(CoreData& core, std::uint8_t drive, const DriveSnapshot& snapshot) {
  std::vector<IndexOp> out;
  if (drive >= core.slots.size() || snapshot.entries.empty()) return out;
  auto batch = begin_index_batch(core, SIZE_MAX);
  restore_root(core, drive, snapshot.root, snapshot.entries.front().second, out);

  // The keys are views into the snapshot's strings, so the snapshot must stay unchanged while the
  // map is in use.
  std::unordered_map<std::string_view, const PathStat*> on_disk;
  on_disk.reserve(snapshot.entries.size());
  for (const auto& [p, st] : snapshot.entries) on_disk.emplace(p, &st);

  // Paths that no longer hold their file go first, deepest first, while every parent chain
  // still leads where the views were sorted by.
  std::vector<SubtreeSlot> registered =
      core.unix_paths[drive].subtree_slots(core.slots[drive], snapshot.root);
  sort_subtree_deepest_first(registered);
  for (const SubtreeSlot& item : registered) {
    if (item.path == snapshot.root) continue;
    // The list was gathered before any deletion, so a slot may have been freed since; such slots
    // are skipped.
    const auto inode = is_live_slot(core, drive, item.slot);
    if (!inode) continue;
    const auto it = on_disk.find(item.path);
    // A path counts as unchanged only if inode and kind both agree. If inode 7 was replaced by
    // inode 9 under the same name, the old entry is deleted here and the new one added by the next
    // pass.
    const bool same_file = it != on_disk.end() && it->second->inode == *inode &&
                           it->second->is_dir == core.slots[drive][item.slot].is_dir;
    if (!same_file) append(out, delete_indexed_path(core, drive, item.path));
  }
  registered = {};

  // Starts at 1 because restore_root dealt with the root. Folders come before their contents, so a
  // parent is indexed by the time its children are added.
  for (std::size_t k = 1; k < snapshot.entries.size(); ++k) {
    const auto& [p, st] = snapshot.entries[k];
    const auto r = core.unix_paths[drive].resolve(core.slots[drive], p);
    const auto inode = r ? is_live_slot(core, drive, r->slot) : std::nullopt;
    if (!inode || *inode != st.inode) {
      append(out, upsert_path_entry(core, drive, p, st));
      continue;
    }
    const FileInfo& fi = core.slots[drive][r->slot];
    // Folder times follow their children's events in the index; only files are compared.
    if (fi.is_dir != 0 ||
        (fi.size == st.size && fi.modified == st.modified && fi.executable == st.executable))
      continue;
    apply_modify(core, drive, r->slot, st.size, st.modified, st.executable);
    // The record is built after the change, so it carries the slot's new values.
    out.push_back(index_op_of_record(IndexOpKind::kModify, st.inode, r->slot, core.slots[drive][r->slot]));
  }
  batch.end();
  return out;
}

}  // namespace vandrelle::ntfs_cache
