#include "core/com/remote_disk/mount_drives.hpp"

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "core/com/search/search_cache.hpp"

namespace vandrelle::com::remote_disk {

namespace {

template <class T>
void erase_at(std::vector<T>& list, std::size_t index) {
  if (index < list.size()) list.erase(list.begin() + static_cast<std::ptrdiff_t>(index));
}

// Removes drive `d` from every per-drive list and renumbers what is keyed by drive index.
void erase_drive(ntfs_cache::CoreData& core, std::size_t d) {
  erase_at(core.slots, d);
  erase_at(core.server_names, d);
  erase_at(core.local_flags, d);
  erase_at(core.inode_indexes, d);
  erase_at(core.next_id_vec, d);
  erase_at(core.free_slots, d);
  erase_at(core.unix_paths, d);
  std::map<std::uint8_t, std::string> roots;
  for (auto& [drive, root] : core.drive_roots) {
    if (drive == d) continue;
    roots.emplace(static_cast<std::uint8_t>(drive > d ? drive - 1 : drive), std::move(root));
  }
  core.drive_roots = std::move(roots);
  core.root_drives.clear();
  for (const auto& [drive, root] : core.drive_roots) core.root_drives[root] = drive;
  std::map<std::pair<std::uint8_t, std::uint32_t>, std::vector<ntfs_cache::ViewEntry>> saved;
  for (auto& [key, entries] : core.saved_subtrees) {
    if (key.first == d) continue;
    saved.emplace(std::pair{static_cast<std::uint8_t>(key.first > d ? key.first - 1 : key.first), key.second},
                  std::move(entries));
  }
  core.saved_subtrees = std::move(saved);
  std::erase_if(core.recheck_paths, [d](const auto& p) { return p.first == d; });
  for (auto& p : core.recheck_paths)
    if (p.first > d) --p.first;
}

std::size_t drives_of(const ntfs_cache::CoreData& core, const std::string& name) {
  std::size_t n = 0;
  for (std::size_t d = 0; d < core.drive_count(); ++d)
    if (core.local_flags[d] == 0 && core.server_names[d] == name) ++n;
  return n;
}

}  // namespace

void invalidate_search_caches(const std::function<void()>& clear_content_cache) {
  for (std::string_view scope : {"search", "quick_launcher"})
    if (auto* cache = search::cache_for(scope)) cache->clear_results();
  if (clear_content_cache) clear_content_cache();
  search::bump_mount_generation();
}

bool remove_remote_drives(ntfs_cache::CoreData& core, const std::vector<std::string>& names) {
  bool removed = false;
  for (std::size_t d = core.drive_count(); d-- > 0;) {
    if (core.local_flags[d] != 0) continue;
    if (std::find(names.begin(), names.end(), core.server_names[d]) == names.end()) continue;
    erase_drive(core, d);
    removed = true;
  }
  if (removed) core.change_stamp = ntfs_cache::next_change_stamp();
  return removed;
}

void append_remote_drives(ntfs_cache::CoreData& core, std::vector<ntfs_cache::DriveSlots>&& drives,
                          const std::string& server_name) {
  for (auto& slots : drives) {
    // Mounted drives are index rows only: no inode index, path resolver or watcher is filled for
    // them, but every per-drive list keeps one element per drive so drive indexes stay aligned.
    const auto next = static_cast<std::uint32_t>(slots.size());
    core.slots.push_back(std::move(slots));
    core.server_names.push_back(server_name);
    core.local_flags.push_back(0);
    core.inode_indexes.emplace_back();
    core.next_id_vec.push_back(next);
    core.free_slots.emplace_back();
    core.unix_paths.emplace_back();
  }
  core.change_stamp = ntfs_cache::next_change_stamp();
}

void rebuild_index_views(ntfs_cache::CoreData& core) { core.build_views(); }

std::string drive_limit_error(const ntfs_cache::CoreData& core, const std::string& server_name,
                              std::size_t offered) {
  const std::size_t others = core.drive_count() - drives_of(core, server_name);
  if (others + offered <= kMaxDrives) return {};
  return fmt::format("Cannot mount {} drives alongside {}: maximum is {}", offered, others, kMaxDrives);
}

ApplyOutcome apply_mount_results(ntfs_cache::CoreData& core, std::vector<RemoteMountResult> results,
                                 const std::function<void()>& clear_content_cache) {
  ApplyOutcome out;
  for (auto& result : results) {
    const std::string& name = result.entry.name;
    if (std::string message = drive_limit_error(core, name, result.drives.size()); !message.empty()) {
      records::MountStatus row;
      row.name = name;
      row.status = "failed";
      row.last_error = message;
      out.refused.push_back(std::move(row));
      out.refusals.emplace_back(name, std::move(message));
      continue;
    }
    if (out.applied.empty()) invalidate_search_caches(clear_content_cache);
    remove_remote_drives(core, {name});
    append_remote_drives(core, std::move(result.drives), name);
    result.drives.clear();
    out.applied.push_back(std::move(result));
  }
  if (!out.applied.empty()) rebuild_index_views(core);
  return out;
}

void drop_remote_drives(ntfs_cache::SharedCore& shared, const std::vector<std::string>& names,
                        const std::function<void()>& clear_content_cache) {
  if (names.empty()) return;
  std::unique_lock lock(shared.lock);
  invalidate_search_caches(clear_content_cache);
  if (shared.data && remove_remote_drives(*shared.data, names)) rebuild_index_views(*shared.data);
}

}  // namespace vandrelle::com::remote_disk
