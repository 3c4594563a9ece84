#include "core/ntfs_cache/index_batch.hpp"

#include <algorithm>
#include <stdexcept>

#include "core/ntfs_cache/view_order.hpp"

namespace vandrelle::ntfs_cache {
namespace {

constexpr ViewKind kFlushOrder[] = {ViewKind::kModified, ViewKind::kFullPath, ViewKind::kName,
                                    ViewKind::kSize, ViewKind::kExt};

std::uint64_t pending_key(std::uint8_t drive, std::uint32_t slot) {
  return static_cast<std::uint64_t>(drive) << 32 | slot;
}

int compare_keys(const ViewKey& a, const ViewKey& b) {
  int c = 0;
  if (a.kind == ViewKind::kModified || a.kind == ViewKind::kSize) {
    c = a.number < b.number ? -1 : a.number > b.number ? 1 : 0;
  } else {
    c = a.text.compare(b.text);
    c = c < 0 ? -1 : c > 0 ? 1 : 0;
  }
  if (c != 0) return c;
  if (a.drive != b.drive) return a.drive < b.drive ? -1 : 1;
  return a.slot < b.slot ? -1 : a.slot > b.slot ? 1 : 0;
}

void flush_all(CoreData& core) {
  for (ViewKind k : kFlushOrder) flush_pending_view(core, k);
  core.pending_views.reset();
}

void open_batch(CoreData& core) { core.pending_views.emplace(); }

}  // namespace

void IndexBatchGuard::end() {
  if (core_ == nullptr) return;
  CoreData& core = *core_;
  core_ = nullptr;
  if (mode_ == Mode::kInactive) return;
  flush_all(core);
  if (mode_ == Mode::kCloseAndReopen) open_batch(core);
}

IndexBatchGuard begin_index_batch(CoreData& core, std::size_t n) {
  if (core.pending_views) throw std::logic_error("nested index batch");
  if (n > 7) open_batch(core);
  return {core, IndexBatchGuard::Mode::kClose};
}

IndexBatchGuard suspend_index_batch(CoreData& core, bool enabled) {
  if (!enabled) return {core, IndexBatchGuard::Mode::kInactive};
  const bool was_open = core.pending_views.has_value();
  flush_all(core);
  return {core, was_open ? IndexBatchGuard::Mode::kCloseAndReopen : IndexBatchGuard::Mode::kClose};
}

bool record_batched_view_change(CoreData& core, ViewKind kind, std::uint8_t drive, std::uint32_t slot,
                                bool insert) {
  if (!core.pending_views) return false;
  PendingTable& table = (*core.pending_views)[static_cast<int>(kind)];
  const std::uint64_t key = pending_key(drive, slot);
  if (const auto it = table.find(key); it != table.end()) {
    it->second.insert = insert;
    return true;
  }
  PendingViewChange rec;
  rec.insert = insert;
  rec.key = view_key_of(core.slots, kind, drive, slot);
  if (rec.key) {
    const IndexView& view = core.view(kind);
    // Lower-bound search over the unchanged view; entries already touched by this batch are
    // read through the keys they had when first touched (see PendingViewChange::key).
    std::size_t lo = 0, hi = view.size();
    while (lo < hi) {
      const std::size_t mid = lo + (hi - lo) / 2;
      const ViewEntry e = view.at(mid);
      const auto touched = table.find(pending_key(e.drive, e.slot));
      const int c = touched != table.end() && touched->second.found
                        ? compare_keys(*touched->second.key, *rec.key)
                        : compare_view_entry(core.slots, e, *rec.key);
      if (c == 0) {
        lo = mid;
        rec.found = true;
        break;
      }
      if (c < 0) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    rec.position = lo;
  }
  table.emplace(key, std::move(rec));
  return true;
}

void flush_pending_view(CoreData& core, ViewKind kind) {
  if (!core.pending_views) return;
  PendingTable table = std::move((*core.pending_views)[static_cast<int>(kind)]);
  (*core.pending_views)[static_cast<int>(kind)] = PendingTable{};
  if (table.empty()) return;
  IndexView& view = core.view(kind);

  std::vector<std::uint64_t> removals;
  std::vector<ViewKey> candidates;
  for (const auto& [key, rec] : table) {
    if (rec.found) removals.push_back(rec.position);
    if (!rec.insert) continue;
    const auto drive = static_cast<std::uint8_t>(key >> 32);
    const auto slot = static_cast<std::uint32_t>(key);
    if (auto probe = view_key_of(core.slots, kind, drive, slot)) candidates.push_back(std::move(*probe));
  }
  std::sort(removals.begin(), removals.end());
  removals.erase(std::unique(removals.begin(), removals.end()), removals.end());
  view.remove_positions(removals);
  std::sort(candidates.begin(), candidates.end(),
            [](const ViewKey& a, const ViewKey& b) { return compare_keys(a, b) < 0; });

  if (candidates.size() < 8) {
    for (const auto& c : candidates) view.insert_at(view_search(core.slots, view, c), {c.drive, c.slot});
    return;
  }
  std::vector<PositionedEntry> batch;
  batch.reserve(candidates.size());
  std::size_t lower = 0;
  for (const auto& c : candidates) {
    lower = view_search(core.slots, view, c, lower);
    batch.push_back({lower, {c.drive, c.slot}});
  }
  view.store_entries(batch);
}

}  // namespace vandrelle::ntfs_cache
