#include "core/ntfs_cache/live/event_applier.hpp"

#include <algorithm>
#include <utility>

#include "core/ntfs_cache/full_path.hpp"
#include "core/util/path/path.hpp"

namespace vandrelle::ntfs_cache::live {

void WatcherEventApplier::apply(const WatcherEvent& event, const std::optional<PathStat>& path_meta,
                                const std::optional<PathStat>& target_meta, WatcherBatchOutput& out,
                                const StatusLineSink& status) {
  apply_watcher_event(core_, event.drive, event, path_meta, target_meta, out, status);
  if (event.path_type == kPathTypeWatcher) return;
  if ((event.effect_type == kEffectCreate || event.effect_type == kEffectModify) && !path_meta) {
    defer_unreadable(event);
  } else {
    if (!deferred_.empty()) follow_deferred(event, out, status);
    if (event.effect_type == kEffectRename && event.associated_path &&
        (!target_meta || !indexed(*event.associated_path))) {
      // The entry moved on again before this move was applied (also after its target was
      // read, so the tree could not be listed from there): it arrives where a later move of
      // it (or of a folder above it) takes it.
      WatcherEvent created = event;
      created.path = *event.associated_path;
      created.associated_path.reset();
      created.effect_type = kEffectCreate;
      defer_unreadable(created);
    }
  }
  recheck_entries(out, status);
}

void WatcherEventApplier::forget_drive(std::uint8_t drive) {
  std::erase_if(deferred_, [&](const Deferred& d) { return d.drive == drive; });
}

bool WatcherEventApplier::indexed(const std::string& path) const {
  const std::string p = path::normalize_path_owned(path);
  const auto drive = drive_for_path(core_, p);
  return drive && *drive < core_.drive_count() &&
         core_.unix_paths[*drive].resolve(core_.slots[*drive], p).has_value();
}

void WatcherEventApplier::defer_unreadable(const WatcherEvent& event) {
  // The daemon's own index folders are never indexed, so nothing there is worth keeping.
  if (event.path.empty() || is_ignored_path(event.path) || stat_path_entry(event.path)) return;
  // Bounded: a stream of changes to paths that vanish for good must not grow it without end.
  constexpr std::size_t kMaxDeferred = 1 << 16;
  if (deferred_.size() >= kMaxDeferred)
    deferred_.erase(deferred_.begin(), deferred_.begin() + kMaxDeferred / 2);
  std::optional<std::uint64_t> inode;
  if (event.effect_type == kEffectModify && event.drive < core_.drive_count()) {
    const auto r = core_.unix_paths[event.drive].resolve(core_.slots[event.drive],
                                                         path::normalize_path_owned(event.path));
    if (r) inode = is_live_slot(core_, event.drive, r->slot);
  }
  deferred_.push_back({event.drive, event.effect_type, event.path, inode});
}

void WatcherEventApplier::recheck_entries(WatcherBatchOutput& out, const StatusLineSink& status) {
  // Each pass may name further entries (a file's names in yet other drives); the bound only
  // guards against a cycle.
  for (int pass = 0; pass < 4 && !core_.recheck_paths.empty(); ++pass) {
    auto paths = std::exchange(core_.recheck_paths, {});
    for (auto& [drive, path] : paths) {
      WatcherEvent modified;
      modified.path = std::move(path);
      modified.effect_type = kEffectModify;
      modified.path_type = 1;
      modified.drive = drive;
      if (const auto st = stat_path_entry(modified.path)) {
        apply_watcher_event(core_, drive, modified, st, std::nullopt, out, status);
      } else {
        defer_unreadable(modified);  // checked again where a later move takes it
      }
    }
  }
  core_.recheck_paths.clear();
}

void WatcherEventApplier::follow_deferred(const WatcherEvent& event, WatcherBatchOutput& out,
                                          const StatusLineSink& status) {
  const bool moved =
      event.effect_type == kEffectRename && event.associated_path && !event.associated_path->empty();
  const bool gone = event.effect_type == kEffectDestroy || (event.effect_type == kEffectRename && !moved);
  if (!moved && !gone) return;
  std::vector<Deferred> again;
  std::erase_if(deferred_, [&](Deferred& d) {
    if (d.drive != event.drive || !path::is_at_or_below(d.path, event.path)) return false;
    if (moved) {
      d.path = *event.associated_path + d.path.substr(event.path.size());
      again.push_back(std::move(d));
    } else if (d.inode) {
      // The name is gone, but the file may live on under another name, which then still has
      // to show the change made through this one.
      if (const auto slot = inode_to_slot(core_, d.drive, *d.inode)) {
        if (auto full = entry_full_path(core_.slots, d.drive, *slot))
          core_.recheck_paths.emplace_back(d.drive, std::move(*full));
      }
    }
    return true;  // gone: the entry left with its path
  });
  // Folders before what they hold.
  std::stable_sort(again.begin(), again.end(), [](const Deferred& a, const Deferred& b) {
    return std::count(a.path.begin(), a.path.end(), '/') < std::count(b.path.begin(), b.path.end(), '/');
  });
  for (Deferred& d : again) {
    WatcherEvent retry;
    retry.path = std::move(d.path);
    retry.effect_type = d.effect;
    retry.path_type = 1;
    retry.drive = d.drive;
    const auto st = stat_path_entry(retry.path);
    if (!st) {
      deferred_.push_back(
          {retry.drive, retry.effect_type, std::move(retry.path), d.inode});  // moved on again later
      continue;
    }
    const std::uint8_t drive =
        drive_for_path(core_, path::normalize_path_owned(retry.path)).value_or(retry.drive);
    apply_watcher_event(core_, drive, retry, st, std::nullopt, out, status);
  }
  recheck_entries(out, status);
}

}  // namespace vandrelle::ntfs_cache::live
