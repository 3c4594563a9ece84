#include "core/ntfs_cache/watcher_apply.hpp"

#include <algorithm>
#include <cstdio>

#include <fmt/format.h>
#include <sys/stat.h>

#include "base/log.hpp"
#include "core/ntfs_cache/drive_walk.hpp"
#include "core/ntfs_cache/full_path.hpp"
#include "core/ntfs_cache/index_batch.hpp"
#include "core/ntfs_cache/view_maintenance.hpp"
#include "core/util/path/path.hpp"

namespace vandrelle::ntfs_cache {
namespace {

std::string normalized(std::string_view p) { return path::normalize_path_owned(p); }

IndexOp make_op(IndexOpKind kind, std::uint64_t inode, std::uint32_t slot, std::uint32_t parent,
                std::string name, std::uint64_t size, std::uint64_t modified, std::uint8_t is_dir,
                std::uint8_t executable) {
  IndexOp op;
  op.inode = inode;
  op.slot = slot;
  op.parent = parent;
  op.name = std::move(name);
  op.size = size;
  op.modified = modified;
  op.is_dir = is_dir;
  op.executable = executable;
  op.kind = kind;
  return op;
}

PathStat path_stat_from(const struct stat& st) {
  PathStat out;
  out.inode = st.st_ino;
  const bool dir = S_ISDIR(st.st_mode);
  const bool link = S_ISLNK(st.st_mode);
  out.is_dir = dir ? 1 : 0;
  out.size = dir ? 0 : static_cast<std::uint64_t>(st.st_size);
  out.modified = ticks_from_unix(st.st_mtim.tv_sec, static_cast<std::uint32_t>(st.st_mtim.tv_nsec));
  out.executable = (!dir && !link && (st.st_mode & 0111) != 0) ? 1 : 0;
  out.links = st.st_nlink;
  return out;
}

std::optional<Resolved> resolve(const CoreData& core, std::uint8_t drive, std::string_view p) {
  if (drive >= core.unix_paths.size()) return std::nullopt;
  return core.unix_paths[drive].resolve(core.slots[drive], p);
}

std::optional<std::uint64_t> inode_of(const CoreData& core, std::uint8_t drive, std::uint32_t slot) {
  return is_live_slot(core, drive, slot);
}

bool record_live(const CoreData& core, std::uint8_t drive, std::uint32_t slot) {
  return drive < core.slots.size() && slot_is_live(core.slots[drive], slot);
}

void free_slot(CoreData& core, std::uint8_t drive, std::uint32_t slot) {
  if (slot > kRootSlot) core.free_slots[drive].push_back(slot);
}

// The slot for a new entry: the oldest freed one, else the next unused number.
std::uint32_t take_slot(CoreData& core, std::uint8_t drive) {
  if (drive >= core.next_id_vec.size()) throw std::logic_error("next_id_vec missing drive");
  auto& queue = core.free_slots[drive];
  std::uint32_t t = 0;
  if (!queue.empty()) {
    t = queue.front();
    queue.pop_front();
  } else {
    t = core.next_id_vec[drive];
    if (core.next_id_vec[drive] != kMaxSlotNumber) ++core.next_id_vec[drive];
  }
  DriveSlots& slots = core.slots[drive];
  if (t >= slots.size()) slots.resize(static_cast<std::size_t>(t) + 1, FileInfo{});
  return t;
}

std::string_view parent_component(std::string_view p, bool& has_parent) {
  has_parent = false;
  const std::string_view trimmed = path::trim_trailing_separators(p);
  const std::size_t slash = trimmed.find_last_of('/');
  if (slash == std::string_view::npos) return {};
  if (slash == 0) {
    if (trimmed.size() == 1) return {};  // "/" itself
    has_parent = true;
    return trimmed.substr(0, 1);
  }
  has_parent = true;
  return trimmed.substr(0, slash);
}

bool within_root(std::string_view root, std::string_view p) {
  if (p == root) return true;
  if (root.empty()) return p.starts_with('/');
  if (root == "/") return true;
  if (root.back() == '/') return p.starts_with(root);
  return path::is_at_or_below(p, root);
}

// Modify steps of apply_watcher_event.
using ExtraBatches = std::vector<std::pair<std::vector<IndexOp>, std::uint8_t>>;

// A file with hard links in the trees of two drives is one entry in each, but a change made
// through one name is reported only to the watcher of that name's folder. The other drives'
// entries of the same file take the change too, once a metadata read confirms it is the same
// file (inode numbers alone do not say so across devices).
void modify_links_on_other_drives(CoreData& core, std::uint8_t drive, const PathStat& st,
                                  ExtraBatches& extra) {
  for (std::size_t d = 0; d < core.slots.size(); ++d) {
    if (d == drive) continue;
    const auto other = inode_to_slot(core, d, st.inode);
    if (!other || !record_live(core, static_cast<std::uint8_t>(d), *other)) continue;
    const FileInfo& fi = core.slots[d][*other];
    if (fi.is_dir != 0 ||
        (fi.size == st.size && fi.modified == st.modified && fi.executable == st.executable))
      continue;
    const auto full = entry_full_path(core.slots, d, *other);
    const auto now = full ? stat_path_entry(*full) : std::nullopt;
    if (!now && full) core.recheck_paths.emplace_back(static_cast<std::uint8_t>(d), *full);
    if (!now || now->inode != st.inode || now->is_dir != 0) continue;
    apply_modify(core, static_cast<std::uint8_t>(d), *other, now->size, now->modified, now->executable);
    extra.emplace_back(std::vector<IndexOp>{index_op_of_record(IndexOpKind::kModify, st.inode, *other,
                                                               core.slots[d][*other])},
                       static_cast<std::uint8_t>(d));
  }
}

std::vector<IndexOp> apply_modify_event(CoreData& core, std::uint8_t drive, const std::string& path,
                                        const std::optional<PathStat>& given, ExtraBatches& extra) {
  const std::optional<PathStat> st = given ? given : stat_path_entry(path);
  if (!st) return {};
  const std::string p = normalized(path);
  const auto s = inode_to_slot(core, drive, st->inode);
  const auto r = resolve(core, drive, p);
  const bool same = s && r && r->slot == *s && r->kind == LinkKind::kPrimary;
  if (!same) {
    auto ops = upsert_path_entry(core, drive, p, *st);
    if (!ops.empty()) return ops;
  }
  const auto slot = inode_to_slot(core, drive, st->inode);
  if (!slot) {
    if (!path_within_drive_root(core, drive, p)) return {};
    return st->is_dir != 0 ? index_created_tree(core, drive, path) : upsert_path_entry(core, drive, p, *st);
  }
  if (!record_live(core, drive, *slot)) return {};
  const FileInfo& fi = core.slots[drive][*slot];
  // Even when this drive's entry already shows the change (it was read from a later state of the
  // disk), another drive's entry of the same file may not.
  if (fi.is_dir == 0) modify_links_on_other_drives(core, drive, *st, extra);
  const std::uint64_t size = fi.is_dir != 0 ? fi.size : st->size;
  if (size == fi.size && st->modified == fi.modified && st->executable == fi.executable) return {};
  apply_modify(core, drive, *slot, size, st->modified, st->executable);
  return {index_op_of_record(IndexOpKind::kModify, st->inode, *slot, core.slots[drive][*slot])};
}

// An entry is filed under its folder, so the folder must be in the index first. Its own event
// may still be on its way (events are applied after the disk moved on); without this the entry
// would be filed under the drive's root, with a wrong full path. Indexes the folder of `p` when it
// is on disk but not indexed (its records follow those already in `out`, in the order the changes
// were made: the folder may take a slot a record before it freed); false when the folder is
// neither indexed nor on disk (moved on or deleted): `p` then names no place an entry can be filed
// under.
bool ensure_parent_indexed(CoreData& core, std::uint8_t drive, const std::string& p,
                           std::vector<IndexOp>& out) {
  bool has_parent = false;
  const std::string parent_path = normalized(parent_component(p, has_parent));
  if (!has_parent || resolve(core, drive, parent_path) || !path_within_drive_root(core, drive, parent_path))
    return true;
  if (const auto parent_st = stat_path_entry(parent_path); parent_st && parent_st->is_dir != 0) {
    auto parent_ops = upsert_path_entry(core, drive, parent_path, *parent_st);
    out.insert(out.end(), std::make_move_iterator(parent_ops.begin()),
               std::make_move_iterator(parent_ops.end()));
  }
  return resolve(core, drive, parent_path).has_value();
}

// Moves the live entry (inode, slot) from `old_path`, one of its recorded paths, to `new_path`
// (both normalised), with the modified time `m` (its own when none), and appends the records.
// Everything below a folder moves with it.
void move_indexed_entry(CoreData& core, std::uint8_t drive, std::uint64_t inode, std::uint32_t slot,
                        const std::string& old_path, const std::string& new_path,
                        std::optional<std::uint64_t> m_given, std::vector<IndexOp>& ops) {
  // The entry is filed under the folder it moves into, which must be in the index first (see
  // upsert_path_entry). When that folder is not on disk any more either, the entry cannot be
  // placed: it leaves the index, and the folder's own move brings it back.
  if (!ensure_parent_indexed(core, drive, new_path, ops)) {
    auto gone = delete_indexed_path(core, drive, old_path);
    ops.insert(ops.end(), std::make_move_iterator(gone.begin()), std::make_move_iterator(gone.end()));
    core.recheck_paths.emplace_back(drive, new_path);
    return;
  }
  const std::string old_full = entry_full_path(core.slots, drive, slot).value_or(std::string());
  const FileInfo before = core.slots[drive][slot];
  const std::uint64_t m = m_given.value_or(before.modified);
  UnixPaths& resolver = core.unix_paths[drive];
  // The entries below a folder, from the path view's range for it (the views are exact once
  // the open batch is flushed), spare the resolver a pass over the whole drive.
  std::vector<std::uint32_t> below;
  if (before.is_dir != 0) {
    auto suspension = suspend_index_batch(core, true);
    for (const ViewEntry& e : collect_subtree_entries(core, drive, slot, true)) {
      if (e.drive == drive && e.slot != slot) below.push_back(e.slot);
    }
  }
  const RenameResult moved =
      resolver.rename(core.slots[drive], old_path, new_path, before.is_dir != 0, below);
  std::vector<std::uint32_t> listed;
  if (moved.was_primary) {
    // The resolver lists the folders whose registered paths it rewrote: a moved folder itself,
    // then the folders below it. A file has no registered folder path.
    if (before.is_dir != 0) listed.push_back(slot);
    if (old_full != new_path && !new_path.empty()) {
      save_subtree_entries(core, drive, slot);
      const std::uint32_t p = resolve_parent_slot(core, drive, new_path);
      std::string n = entry_name_from_path(new_path);
      apply_rename(core, drive, slot, p, n, m);
      ops.push_back(make_op(IndexOpKind::kRenameOld, inode, slot, before.parent,
                            std::string(name_arena::interned_name_bytes(before.name)), before.size, m,
                            before.is_dir, before.executable));
      ops.push_back(make_op(IndexOpKind::kRenameNew, inode, slot, p, std::move(n), before.size, m,
                            before.is_dir, before.executable));
    }
    if (new_path != old_path) resolver.refresh_entry(core.slots[drive], new_path, slot);
  }
  for (std::uint32_t a : moved.affected) {
    if (a != slot && record_live(core, drive, a) && core.slots[drive][a].is_dir != 0) listed.push_back(a);
  }
  for (std::uint32_t a : listed) {
    const auto node = inode_of(core, drive, a);
    if (!node || !record_live(core, drive, a)) continue;
    ops.push_back(index_op_of_record(IndexOpKind::kRenameNew, *node, a, core.slots[drive][a]));
  }
}

struct RenameResultOps {
  std::vector<IndexOp> ops;
  bool cross_drive_step = true;
};

// Rename steps of apply_watcher_event (the event's path is the old path).
RenameResultOps apply_rename_event(CoreData& core, std::uint8_t drive, const WatcherEvent& event,
                                   const std::optional<PathStat>& assoc_stat) {
  RenameResultOps result;
  auto& ops = result.ops;
  const bool has_new = event.associated_path && !event.associated_path->empty();
  if (!has_new) {
    result.cross_drive_step = false;
    const auto st = stat_path_entry(event.path);
    const std::string p = normalized(event.path);
    if (!st || !path_within_drive_root(core, drive, p)) {
      ops = delete_indexed_path(core, drive, event.path);
    } else if (!resolve(core, drive, p)) {
      ops = st->is_dir != 0 ? index_created_tree(core, drive, event.path)
                            : upsert_path_entry(core, drive, p, *st);
    }
    return result;
  }
  const std::string& new_raw = *event.associated_path;
  const std::string old_path = normalized(event.path);
  const std::string new_path = normalized(new_raw);
  const auto r = resolve(core, drive, old_path);
  const auto i = r ? inode_of(core, drive, r->slot) : std::nullopt;
  if (!i) {
    // The old path was never indexed (the entry moved before it could be). A folder brings its
    // contents along, and their own events named paths that no longer exist, so the whole tree
    // is indexed from the new place.
    if (path_within_drive_root(core, drive, new_path)) {
      const auto st = assoc_stat ? assoc_stat : stat_path_entry(new_raw);
      if (st && st->is_dir != 0) {
        ops = index_created_tree(core, drive, new_raw);
      } else {
        ops = index_created_path(core, drive, new_raw, st);
      }
    }
    return result;
  }
  const auto s = inode_to_slot(core, drive, *i);
  if (!s) return result;
  if (!path_within_drive_root(core, drive, new_path)) {
    ops = delete_indexed_path(core, drive, event.path);
    return result;
  }
  if (const auto n = resolve(core, drive, new_path)) {
    if (const auto other = inode_of(core, drive, n->slot); other && *other != *i) {
      ops = delete_indexed_path(core, drive, new_raw);
    } else if (other && n->slot == *s && new_path != old_path) {
      // The index already has the new name as one of the file's names (a listing of the disk,
      // which ran ahead of this move, saw it there): only the old name goes. Moving the old name
      // onto it would record one path twice.
      std::unordered_set<std::uint64_t> handled;
      delete_path_of_inode(core, drive, *i, old_path, {}, handled, ops);
      return result;
    }
  }
  if (!record_live(core, drive, *s)) {
    ops.clear();
    return result;
  }
  std::optional<std::uint64_t> m;
  if (assoc_stat) {
    m = assoc_stat->modified;
  } else if (const auto st = stat_path_entry(new_raw)) {
    m = st->modified;
  }
  move_indexed_entry(core, drive, *i, *s, old_path, new_path, m, ops);
  return result;
}

// Whether a path the index records for an inode certainly no longer names it. The disk runs
// ahead of the events being applied: a path that cannot be read may only have moved with a
// folder above it, whose rename is still on its way and will move the entry. So a missing path
// counts as stale only when the folder the index files it under is on disk as that very folder.
bool recorded_path_is_stale(const CoreData& core, std::uint8_t drive, const std::string& q,
                            std::uint64_t inode) {
  if (const auto st = stat_path_entry(q)) return st->inode != inode;
  bool has_parent = false;
  const std::string parent = normalized(parent_component(q, has_parent));
  if (!has_parent) return true;
  const auto r = resolve(core, drive, parent);
  const auto recorded = r ? inode_of(core, drive, r->slot) : std::nullopt;
  const auto on_disk = stat_path_entry(parent);
  return recorded && on_disk && on_disk->inode == *recorded;
}

// Queues for a check against the disk the entries other drives have of `inode`; with `unless`,
// only those whose record differs from it.
void recheck_other_drives(CoreData& core, std::uint8_t drive, std::uint64_t inode, const PathStat* unless) {
  for (std::size_t d = 0; d < core.slots.size(); ++d) {
    if (d == drive) continue;
    const auto other = inode_to_slot(core, d, inode);
    if (!other || !record_live(core, static_cast<std::uint8_t>(d), *other)) continue;
    const FileInfo& fi = core.slots[d][*other];
    if (unless != nullptr && fi.size == unless->size && fi.modified == unless->modified &&
        fi.executable == unless->executable)
      continue;
    if (auto full = entry_full_path(core.slots, d, *other))
      core.recheck_paths.emplace_back(static_cast<std::uint8_t>(d), std::move(*full));
  }
}

// After one name of a file with several names went away: a change made through that name (or
// reported under it before its folder moved elsewhere) reached the index under that name only,
// so the entry is brought up to date from the name that remains.
void refresh_from_primary_path(CoreData& core, std::uint8_t drive, std::uint64_t inode, std::uint32_t slot,
                               std::vector<IndexOp>& out) {
  if (!record_live(core, drive, slot) || core.slots[drive][slot].is_dir != 0) return;
  const auto full = entry_full_path(core.slots, drive, slot);
  const auto st = full ? stat_path_entry(*full) : std::nullopt;
  if (!st && full) core.recheck_paths.emplace_back(drive, *full);
  if (!st || st->inode != inode) return;
  const FileInfo& fi = core.slots[drive][slot];
  if (fi.size == st->size && fi.modified == st->modified && fi.executable == st->executable) return;
  apply_modify(core, drive, slot, st->size, st->modified, st->executable);
  out.push_back(index_op_of_record(IndexOpKind::kModify, inode, slot, core.slots[drive][slot]));
}

}  // namespace

PathStat path_stat_of_walk_entry(const ntfs_cache::dir_walker::WalkEntry& e) {
  const ntfs_cache::dir_walker::KeptStat& ks = *e.stat;
  PathStat st;
  st.inode = ks.ino;
  const bool dir = e.is_dir && !e.is_symlink;
  st.is_dir = dir ? 1 : 0;
  st.size = dir ? 0 : ks.size;
  st.modified = ks.has_mtime ? ticks_from_unix(ks.mtime_sec, ks.mtime_nsec) : 0;
  st.executable = (!e.is_dir && !e.is_symlink && (ks.mode & 0111) != 0) ? 1 : 0;
  st.links = ks.nlink;
  return st;
}

std::optional<PathStat> stat_path_entry(const std::string& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return std::nullopt;
  return path_stat_from(st);
}

std::uint32_t resolve_parent_slot(const CoreData& core, std::uint8_t drive, std::string_view p) {
  bool has_parent = false;
  const std::string_view parent = parent_component(p, has_parent);
  if (!has_parent) return kRootParentSlot;
  if (const auto r = resolve(core, drive, normalized(parent))) return r->slot;
  return kRootSlot;
}

std::string entry_name_from_path(std::string_view p) {
  const std::string_view trimmed = path::trim_trailing_separators(p);
  const std::size_t slash = trimmed.find_last_of('/');
  if (slash == std::string_view::npos || slash + 1 >= trimmed.size()) return to_text_lossy(p);
  return to_text_lossy(trimmed.substr(slash + 1));
}

bool path_within_drive_root(const CoreData& core, std::uint8_t drive, std::string_view p) {
  const auto it = core.drive_roots.find(drive);
  if (it == core.drive_roots.end()) return false;
  return within_root(normalized(it->second), p);
}

std::optional<std::uint8_t> drive_for_path(const CoreData& core, std::string_view p) {
  std::optional<std::uint8_t> best;
  std::size_t best_len = 0;
  for (const auto& [drive, root] : core.drive_roots) {
    const std::string r = normalized(root);
    if (!within_root(r, p)) continue;
    if (!best || r.size() > best_len) {
      best = drive;
      best_len = r.size();
    }
  }
  return best;
}

bool is_ignored_path(std::string_view p) {
  if (p.empty()) return false;
  const std::string n = normalized(p);
  const auto& folders = path::index_folder_paths();
  for (const std::string* f : {&folders.index, &folders.visual_index}) {
    if (path::is_at_or_below(n, *f)) return true;
  }
  // At or below a folder sync work folder, wherever the synchronised folder is.
  for (std::size_t at = n.find(kSyncWorkFolderName); at != std::string::npos;
       at = n.find(kSyncWorkFolderName, at + 1)) {
    const std::size_t end = at + kSyncWorkFolderName.size();
    if ((at == 0 || n[at - 1] == '/') && (end == n.size() || n[end] == '/')) return true;
  }
  return false;
}

std::optional<std::uint64_t> live_slot_inode(const std::vector<InodeIndex>& inode_indexes, std::uint8_t drive,
                                             std::uint32_t slot) {
  if (drive >= inode_indexes.size()) return std::nullopt;
  return inode_indexes[drive].inode_of(slot);
}

void sort_subtree_deepest_first(std::vector<SubtreeSlot>& records) {
  const auto before = [](const SubtreeSlot& a, const SubtreeSlot& b) {
    if (a.depth != b.depth) return a.depth > b.depth;
    return a.path.size() > b.path.size();
  };
  if (records.size() < 2) return;
  if (records.size() <= 20) {
    for (std::size_t i = 1; i < records.size(); ++i) {
      for (std::size_t j = i; j > 0 && before(records[j], records[j - 1]); --j)
        std::swap(records[j], records[j - 1]);
    }
    return;
  }
  std::sort(records.begin(), records.end(), before);
}

std::vector<IndexOp> upsert_path_entry(CoreData& core, std::uint8_t drive, const std::string& p,
                                       const PathStat& given) {
  std::vector<IndexOp> out;
  PathStat stat = given;
  if (drive >= core.slots.size()) return out;
  if (const auto r = resolve(core, drive, p)) {
    if (const auto other = inode_of(core, drive, r->slot); other && *other != stat.inode)
      out = delete_indexed_path(core, drive, p);
  }
  std::vector<std::string> kept;
  bool replaced = false;
  if (const auto s = inode_to_slot(core, drive, stat.inode)) {
    const std::vector<std::string> recorded = core.unix_paths[drive].slot_paths(core.slots[drive], *s);
    // Which recorded paths no longer name this file. A folder cannot be at two places, so every
    // other recorded path of a folder is stale (it moved, or its number was given to a new
    // folder); so is every path recorded for an entry of the other kind. A file read with one
    // name is at `p` alone unless another recorded path still names it on disk: a name being
    // removed resolves for a moment after the kernel lowered the count, so `p` may be a second
    // name on its way out while the first one stays. A file with several names asks the disk
    // for each path.
    const bool same_kind =
        record_live(core, drive, *s) && (core.slots[drive][*s].is_dir != 0) == (stat.is_dir != 0);
    const bool single_place = stat.is_dir != 0 || stat.links <= 1;
    const auto names_this_file = [&](const std::string& q) {
      const auto now = stat_path_entry(q);
      return now && now->inode == stat.inode && now->is_dir == 0;
    };
    bool stale = false;
    for (const std::string& q : recorded) {
      const bool gone = !same_kind || (single_place ? q != p && (stat.is_dir != 0 || !names_this_file(q))
                                                    : recorded_path_is_stale(core, drive, q, stat.inode));
      if (gone) {
        stale = true;
      } else {
        kept.push_back(q);
      }
    }
    if (!stale) {
      // A further name is filed under its folder like any other. A folder not in the index yet
      // may be one whose move is still on its way: recorded now, the name would come in a
      // second time when that move rewrites the names below the folder.
      bool has_parent = false;
      const std::string parent_path = normalized(parent_component(p, has_parent));
      if (has_parent && !resolve(core, drive, parent_path) &&
          path_within_drive_root(core, drive, parent_path)) {
        if (!ensure_parent_indexed(core, drive, p, out)) {
          core.recheck_paths.emplace_back(drive, p);  // indexed where the folder's move takes it
          return out;
        }
        // Indexing the folder may have taken the file's entry away with an old folder.
        auto again = upsert_path_entry(core, drive, p, stat);
        out.insert(out.end(), std::make_move_iterator(again.begin()), std::make_move_iterator(again.end()));
        return out;
      }
      core.unix_paths[drive].add_alias(core.slots[drive], p, *s);
      return out;
    }
    // A folder entry whose number now names a file, or a folder seen at a new path: everything
    // filed below it leaves with it, deepest first, so nothing is left filed under a freed slot.
    // The new folder starts empty. It is not moved there with what it held: the number may have
    // been given to a new folder (the old one removed, its removal not reported yet), and where
    // it did move, its move is still on its way with the changes made inside it since, which
    // name the old paths and would find nothing. That move (or the listing that reported the
    // folder) brings in what it holds now.
    if (record_live(core, drive, *s) && core.slots[drive][*s].is_dir != 0 && !recorded.empty()) {
      auto gone = delete_indexed_path(core, drive, recorded.front());
      out.insert(out.end(), std::make_move_iterator(gone.begin()), std::make_move_iterator(gone.end()));
    }
  }
  if (const auto s = inode_to_slot(core, drive, stat.inode)) {
    const std::vector<std::string> recorded = core.unix_paths[drive].slot_paths(core.slots[drive], *s);
    // The inode's recorded paths went stale: its entry is rebuilt at the path seen now. The new
    // entry may get another slot, so followers that mirror the index slot by slot (a mounting
    // instance) or keep a file's document (content) hear that the old one went.
    if (record_live(core, drive, *s))
      out.push_back(index_op_of_record(IndexOpKind::kDelete, stat.inode, *s, core.slots[drive][*s]));
    if (!recorded.empty()) core.unix_paths[drive].unlink(core.slots[drive], *s, recorded.front());
    core.inode_indexes[drive].remove(stat.inode, *s);
    apply_delete(core, drive, *s);
    free_slot(core, drive, *s);
    replaced = true;
    // The staleness was judged from the disk as it is now; the metadata handed in may be older
    // (read before other changes to the same file were applied).
    if (const auto now = stat_path_entry(p); now && now->inode == stat.inode) stat = *now;
  }
  if (!ensure_parent_indexed(core, drive, p, out)) {
    core.recheck_paths.emplace_back(drive, p);  // indexed where the folder's move takes it
    return out;
  }
  const std::uint32_t t = take_slot(core, drive);
  core.inode_indexes[drive].insert(stat.inode, t);
  const std::uint32_t parent = resolve_parent_slot(core, drive, p);
  std::string name = entry_name_from_path(p);
  apply_create(core, drive, t, parent, name, stat.size, stat.modified, stat.is_dir, stat.executable);
  core.unix_paths[drive].refresh_entry(core.slots[drive], p, t);
  out.push_back(make_op(IndexOpKind::kCreate, stat.inode, t, parent, std::move(name),
                        stat.is_dir != 0 ? 0 : stat.size, stat.modified, stat.is_dir, stat.executable));
  // A file that arrives here may have names other drives already index, with what it held when
  // they saw it: they are checked against the disk too.
  if (stat.is_dir == 0 && stat.links > 1) recheck_other_drives(core, drive, stat.inode, &stat);
  if (replaced) {
    if (const auto now = inode_to_slot(core, drive, stat.inode)) {
      for (const std::string& q : kept) {
        if (q == p) continue;
        // A name whose folder left the index meanwhile (with an old folder, above) would be kept
        // under a folder the index no longer has; the move of that folder brings it back.
        bool q_has_parent = false;
        const std::string q_parent = normalized(parent_component(q, q_has_parent));
        if (q_has_parent && !resolve(core, drive, q_parent)) continue;
        core.unix_paths[drive].add_alias(core.slots[drive], q, *now);
      }
    }
  }
  return out;
}

std::vector<IndexOp> index_created_path(CoreData& core, std::uint8_t drive, const std::string& p,
                                        const std::optional<PathStat>& stat) {
  const std::optional<PathStat> st = stat ? stat : stat_path_entry(p);
  if (!st) return {};
  return upsert_path_entry(core, drive, normalized(p), *st);
}

std::vector<IndexOp> index_created_tree(CoreData& core, std::uint8_t drive, const std::string& p) {
  struct stat root_st {};
  if (::lstat(p.c_str(), &root_st) != 0) return {};
  std::vector<IndexOp> out = upsert_path_entry(core, drive, normalized(p), path_stat_from(root_st));
  if (!S_ISDIR(root_st.st_mode)) return out;
  ntfs_cache::dir_walker::WalkOptions options;
  options.root = p;
  options.min_depth = 0;
  options.parallelism = ntfs_cache::dir_walker::Parallelism::default_pool(std::chrono::seconds(1));
  options.sort = false;
  options.skip_hidden = false;
  options.follow_links = false;
  options.read_metadata = true;
  options.keep_stat = true;
  options.callback = same_device_filter(root_st.st_dev);
  ntfs_cache::dir_walker::DirWalk walk = ntfs_cache::dir_walker::start_walk(std::move(options));
  std::string joined;
  while (const ntfs_cache::dir_walker::WalkItem* item = walk.next_ref()) {
    const auto* e = std::get_if<ntfs_cache::dir_walker::WalkEntry>(item);
    if (e == nullptr || !e->stat || e->meta == ntfs_cache::dir_walker::MetaState::kNone ||
        e->stat->dev != root_st.st_dev)
      continue;
    joined = to_text_lossy(e->path());
    auto ops = upsert_path_entry(core, drive, normalized(joined), path_stat_of_walk_entry(*e));
    out.insert(out.end(), std::make_move_iterator(ops.begin()), std::make_move_iterator(ops.end()));
  }
  return out;
}

std::vector<IndexOp> delete_indexed_path(CoreData& core, std::uint8_t drive, const std::string& raw) {
  std::vector<IndexOp> out;
  const std::string p = normalized(raw);
  const auto r = resolve(core, drive, p);
  if (!r) return out;
  const auto i = inode_of(core, drive, r->slot);
  if (!i) return out;
  const auto s = inode_to_slot(core, drive, *i);
  if (!s || !record_live(core, drive, *s)) return out;
  std::unordered_set<std::uint64_t> handled;
  if (core.slots[drive][*s].is_dir != 0) {
    std::vector<SubtreeSlot> list = core.unix_paths[drive].subtree_slots(core.slots[drive], p);
    if (!list.empty()) {
      sort_subtree_deepest_first(list);
      std::unordered_set<std::string> deleting;
      deleting.reserve(list.size());
      for (const auto& item : list) deleting.insert(item.path);
      IndexBatchGuard guard = core.pending_views ? IndexBatchGuard(core, IndexBatchGuard::Mode::kInactive)
                                                 : begin_index_batch(core, list.size());
      for (const auto& item : list) {
        if (const auto inode = inode_of(core, drive, item.slot))
          delete_path_of_inode(core, drive, *inode, item.path, deleting, handled, out);
      }
      guard.end();
      return out;
    }
  }
  delete_path_of_inode(core, drive, *i, p, {}, handled, out);
  return out;
}

void delete_path_of_inode(CoreData& core, std::uint8_t drive, std::uint64_t inode, const std::string& p,
                          const std::unordered_set<std::string>& deleting,
                          std::unordered_set<std::uint64_t>& handled, std::vector<IndexOp>& out) {
  if (handled.contains(inode)) return;
  const auto s = inode_to_slot(core, drive, inode);
  if (!s) return;
  const std::string full = entry_full_path(core.slots, drive, *s).value_or(std::string());
  if (!record_live(core, drive, *s)) return;
  const FileInfo before = core.slots[drive][*s];
  const LinkRemoval removal = core.unix_paths[drive].remove_link(core.slots[drive], p, *s, deleting);
  switch (removal.kind) {
    case LinkRemoval::Kind::kGone:
      core.inode_indexes[drive].remove(inode, *s);
      apply_delete(core, drive, *s);
      free_slot(core, drive, *s);
      handled.insert(inode);
      out.push_back(index_op_of_record(IndexOpKind::kDelete, inode, *s, before));
      // The file may live on under names in other drives' trees, and a change made through
      // this name reached only this drive.
      if (before.is_dir == 0) recheck_other_drives(core, drive, inode, nullptr);
      break;
    case LinkRemoval::Kind::kPromoted: {
      const std::string& q = removal.promoted_path;
      if (!full.empty() && full != q) {
        save_subtree_entries(core, drive, *s);
        const std::uint32_t parent = resolve_parent_slot(core, drive, q);
        std::string n = entry_name_from_path(q);
        apply_rename(core, drive, *s, parent, n, before.modified);
        core.unix_paths[drive].refresh_entry(core.slots[drive], q, *s);
        out.push_back(index_op_of_record(IndexOpKind::kRenameOld, inode, *s, before));
        out.push_back(make_op(IndexOpKind::kRenameNew, inode, *s, parent, std::move(n), before.size,
                              before.modified, before.is_dir, before.executable));
      } else {
        core.unix_paths[drive].refresh_entry(core.slots[drive], q, *s);
      }
      refresh_from_primary_path(core, drive, inode, *s, out);
      break;
    }
    case LinkRemoval::Kind::kKept:
      refresh_from_primary_path(core, drive, inode, *s, out);
      break;
  }
}

void apply_watcher_event(CoreData& core, std::uint8_t drive, const WatcherEvent& event,
                         const std::optional<PathStat>& path_stat,
                         const std::optional<PathStat>& associated_stat, WatcherBatchOutput& out,
                         const StatusLineSink& status_sink) {
  if (event.path_type == kPathTypeWatcher) {
    const std::string_view text = event.path;
    const bool warning = text.starts_with("w/");
    if (!warning && !text.starts_with("e/")) return;
    const auto root = core.drive_roots.find(drive);
    const std::string line =
        fmt::format("watcher {}: drive={} root=\"{}\" status=\"{}\"", warning ? "warning" : "error", drive,
                    root != core.drive_roots.end() ? root->second : std::string(), text);
    if (status_sink) {
      status_sink(line);
    } else {
      base::log(warning ? base::LogLevel::warning : base::LogLevel::error, "ntfs_cache::watcher", line);
    }
    return;
  }
  if (drive >= core.slots.size()) return;
  const bool ign = is_ignored_path(event.path);
  const bool has_assoc = event.associated_path && !event.associated_path->empty();
  std::vector<IndexOp> ops;
  bool cross_drive = false;
  std::vector<std::pair<std::vector<IndexOp>, std::uint8_t>> extra;
  bool moved_out = false;
  switch (event.effect_type) {
    case kEffectDestroy:
      if (!ign) {
        ops = delete_indexed_path(core, drive, event.path);
      } else if (resolve(core, drive, normalized(event.path))) {
        delete_indexed_path(core, drive, event.path);
      }
      break;
    case kEffectRename:
      if (ign && (!has_assoc || is_ignored_path(*event.associated_path))) {
        const bool path_known = resolve(core, drive, normalized(event.path)).has_value();
        const bool other = has_assoc && *event.associated_path != event.path;
        if (path_known) delete_indexed_path(core, drive, event.path);
        if (other && (path_known || resolve(core, drive, normalized(*event.associated_path)))) {
          delete_indexed_path(core, drive, *event.associated_path);
        }
        break;
      } else if (!ign && has_assoc && is_ignored_path(*event.associated_path)) {
        // A move into an ignored folder (folder sync moving a deleted file into its trash) is the
        // old path's deletion: the new one is never indexed, nor reported to the followers.
        ops = delete_indexed_path(core, drive, event.path);
        moved_out = true;
      } else {
        auto r = apply_rename_event(core, drive, event, associated_stat);
        ops = std::move(r.ops);
        cross_drive = r.cross_drive_step;
      }
      break;
    case kEffectCreate:
      if (!ign) {
        ops = index_created_path(core, drive, event.path, path_stat);
        // A new name of a file the index already has (a hard link, or an entry listed again when
        // its folder arrived) adds no entry, but the file may have changed since it was indexed:
        // a change made before the folder was watched is reported by nothing else.
        if (ops.empty() && path_stat && path_stat->is_dir == 0)
          ops = apply_modify_event(core, drive, event.path, path_stat, extra);
      }
      break;
    case kEffectModify:
      if (!ign) ops = apply_modify_event(core, drive, event.path, path_stat, extra);
      break;
    default:
      break;
  }
  if (cross_drive && has_assoc) {
    const auto d = drive_for_path(core, normalized(*event.associated_path));
    if (d && *d != drive) {
      auto more = index_created_tree(core, *d, *event.associated_path);
      if (!more.empty()) extra.emplace_back(std::move(more), *d);
    }
  }
  if (!ops.empty()) {
    if (!event.path.empty()) {
      out.changed_paths.push_back(event.path);
      if (event.effect_type == kEffectDestroy || (event.effect_type == kEffectRename && !has_assoc) ||
          moved_out)
        out.deleted_paths.push_back(event.path);
    }
    if (has_assoc && !moved_out) {
      out.changed_paths.push_back(*event.associated_path);
      if (event.effect_type == kEffectRename && !event.path.empty())
        out.renames.emplace_back(event.path, *event.associated_path);
    }
    out.op_batches.emplace_back(std::move(ops), drive);
  }
  for (auto& e : extra) out.op_batches.push_back(std::move(e));
}

}  // namespace vandrelle::ntfs_cache
