#include "core/ntfs_cache/view_maintenance.hpp"

#include <algorithm>
#include <unordered_set>

#include <fmt/format.h>

#include "base/log.hpp"
#include "core/ntfs_cache/full_path.hpp"
#include "core/ntfs_cache/index_batch.hpp"
#include "core/ntfs_cache/view_order.hpp"

namespace vandrelle::ntfs_cache {
namespace {

// Removes the run of adjacent copies of `entry` around `pos`.
void remove_run(IndexView& view, std::size_t pos, ViewEntry entry) {
  std::size_t first = pos;
  while (first > 0 && view.at(first - 1) == entry) --first;
  std::size_t last = pos + 1;
  while (last < view.size() && view.at(last) == entry) ++last;
  std::vector<std::uint64_t> positions;
  positions.reserve(last - first);
  for (std::size_t p = first; p < last; ++p) positions.push_back(p);
  view.remove_positions(positions);
}

// One pass keeping every pair not in `drop`, in order; the number removed.
// One pass keeping every entry not in `drop`, in order; the number removed. One bit per slot of
// each drive named, so the pass over the view (a million entries and more) tests a bit rather
// than hashing every entry.
std::size_t filter_view(IndexView& view, const std::vector<ViewEntry>& drop) {
  std::vector<std::vector<bool>> bits;
  for (const ViewEntry& e : drop) {
    if (e.drive >= bits.size()) bits.resize(e.drive + 1u);
    auto& b = bits[e.drive];
    if (e.slot >= b.size()) b.resize(e.slot + 1u + b.size() / 2);
    b[e.slot] = true;
  }
  std::vector<std::uint64_t> positions;
  for (std::size_t p = 0; p < view.size(); ++p) {
    const ViewEntry e = view.at(p);
    if (e.drive < bits.size() && e.slot < bits[e.drive].size() && bits[e.drive][e.slot])
      positions.push_back(p);
  }
  view.remove_positions(positions);
  return positions.size();
}

void linear_fallback(IndexView& view, ViewKind kind, ViewEntry entry, std::string_view label) {
  const std::size_t removed = filter_view(view, std::vector<ViewEntry>{entry});
  if (removed == 0 || !base::log_enabled(base::LogLevel::debug)) return;
  base::log(base::LogLevel::debug, "index",
            fmt::format("[bs:{}] DELETE: Linear fallback removed {} item(s) for ({}, {}). Op: {}",
                        view_kind_name(kind), removed, entry.drive, entry.slot, label));
  if (removed > 1) {
    base::log(base::LogLevel::warning, "index",
              fmt::format("[bs:{}] DELETE WARNING: Found and removed {} duplicate entries for ({}, {})!",
                          view_kind_name(kind), removed, entry.drive, entry.slot));
  }
}

// First position whose full path does not order before `text` (strict = false), or the first
// whose full path orders after it (strict = true), comparing full paths alone. Entries whose
// path is empty order last, as in the view's own comparison.
std::size_t path_bound(const CoreData& core, const IndexView& view, std::string_view text, bool strict) {
  std::vector<std::string_view> parts;
  std::string path;
  std::size_t lo = 0, hi = view.size();
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    const ViewEntry e = view.at(mid);
    build_full_path(core.slots, e.drive, e.slot, parts, path);
    bool before = false;
    if (!path.empty()) {
      const int c = std::string_view(path).compare(text);
      before = strict ? c <= 0 : c < 0;
    }
    if (before) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

// The least text above every text that begins with `prefix` (which ends with a separator): the
// separator raised by one. Any byte may follow a prefix in a name, so no fixed suffix bounds them.
std::string past_prefix(std::string prefix) {
  prefix.back() = static_cast<char>(prefix.back() + 1);
  return prefix;
}

}  // namespace

std::string_view view_kind_name(ViewKind kind) {
  switch (kind) {
    case ViewKind::kModified:
      return "Modified";
    case ViewKind::kFullPath:
      return "FullPath";
    case ViewKind::kName:
      return "Name";
    case ViewKind::kSize:
      return "Size";
    case ViewKind::kExt:
      return "Ext";
  }
  return "?";
}

void insert_into_view(CoreData& core, ViewKind kind, std::uint8_t drive, std::uint32_t slot) {
  if (drive >= core.slots.size() || !slot_is_live(core.slots[drive], slot)) return;
  const auto key = view_key_of(core.slots, kind, drive, slot);
  if (!key) return;
  if (record_batched_view_change(core, kind, drive, slot, true)) return;
  IndexView& view = core.view(kind);
  const std::size_t pos = view_search(core.slots, view, *key);
  if (pos < view.size() && view.at(pos) == ViewEntry{drive, slot}) return;
  view.insert_at(pos, {drive, slot});
}

void remove_from_view(CoreData& core, ViewKind kind, std::uint8_t drive, std::uint32_t slot,
                      std::string_view label) {
  if (record_batched_view_change(core, kind, drive, slot, false)) return;
  const ViewEntry entry{drive, slot};
  if (drive >= core.slots.size() || !slot_is_live(core.slots[drive], slot)) {
    if (kind == ViewKind::kModified && base::log_enabled(base::LogLevel::debug)) {
      base::log(base::LogLevel::debug, "index",
                fmt::format("[bs:{}] DELETE: File not found in object_vec for ({}, {}). Op: {}",
                            view_kind_name(kind), drive, slot, label));
    }
    return;
  }
  const auto key = view_key_of(core.slots, kind, drive, slot);
  if (!key) return;  // FullPath with an empty path
  IndexView& view = core.view(kind);
  const std::size_t pos = view_search(core.slots, view, *key);
  if (pos < view.size() && view.at(pos) == entry) {
    remove_run(view, pos, entry);
    return;
  }
  if (base::log_enabled(base::LogLevel::debug)) {
    base::log(base::LogLevel::debug, "index",
              fmt::format("[bs:{}] DELETE: Binary search failed for ({}, {}). Op: {}", view_kind_name(kind),
                          drive, slot, label));
  }
  linear_fallback(view, kind, entry, label);
}

void insert_entries_into_path_view(CoreData& core, const std::vector<ViewEntry>& entries) {
  std::vector<ViewKey> keys;
  keys.reserve(entries.size());
  for (const ViewEntry& e : entries) {
    if (auto k = view_key_of(core.slots, ViewKind::kFullPath, e.drive, e.slot)) keys.push_back(std::move(*k));
  }
  if (keys.empty()) return;
  IndexView& view = core.view(ViewKind::kFullPath);
  const auto place_one = [&](const ViewKey& k) {
    const std::size_t pos = view_search(core.slots, view, k);
    if (pos < view.size() && view.at(pos) == ViewEntry{k.drive, k.slot}) return;
    view.insert_at(pos, {k.drive, k.slot});
  };
  if (keys.size() == 1) {
    place_one(keys.front());
    return;
  }
  std::sort(keys.begin(), keys.end(), [](const ViewKey& a, const ViewKey& b) {
    if (const int c = a.text.compare(b.text); c != 0) return c < 0;
    if (a.drive != b.drive) return a.drive < b.drive;
    return a.slot < b.slot;
  });
  if (keys.size() < 8) {
    for (const ViewKey& k : keys) place_one(k);
    return;
  }
  std::vector<PositionedEntry> batch;
  batch.reserve(keys.size());
  std::size_t lower = 0;
  for (const ViewKey& k : keys) {
    lower = view_search(core.slots, view, k, lower);
    if (lower < view.size() && view.at(lower) == ViewEntry{k.drive, k.slot}) continue;  // already there
    batch.push_back({lower, {k.drive, k.slot}});
  }
  view.store_entries(batch);
}

void remove_entries_from_path_view(CoreData& core, const std::vector<ViewEntry>& entries) {
  if (entries.empty()) return;
  IndexView& view = core.view(ViewKind::kFullPath);
  if (entries.size() == 1) {
    const ViewEntry e = entries.front();
    const auto key = view_key_of(core.slots, ViewKind::kFullPath, e.drive, e.slot);
    if (!key) return;
    const std::size_t pos = view_search(core.slots, view, *key);
    if (pos < view.size() && view.at(pos) == e) remove_run(view, pos, e);
    return;
  }
  filter_view(view, entries);
}

bool move_subtree_block(CoreData& core, std::uint8_t drive, std::uint32_t slot,
                        std::string_view new_full_path, std::size_t saved,
                        const std::function<void()>& change) {
  if (core.pending_views) return false;
  const auto old_full = entry_full_path(core.slots, drive, slot);
  if (!old_full || old_full->empty() || new_full_path.empty()) return false;
  // The drive's own separator: a drive-designator root joins with "\\".
  const char sep = path_separator(core.slots, drive, slot);
  const auto prefix_of = [sep](std::string_view full) {
    std::string prefix(full);
    while (!prefix.empty() && prefix.back() == sep) prefix.pop_back();
    prefix.push_back(sep);
    return prefix;
  };
  const std::string old_prefix = prefix_of(*old_full);
  const std::string new_prefix = prefix_of(new_full_path);
  if (new_prefix.starts_with(old_prefix) || old_prefix.starts_with(new_prefix)) return false;
  IndexView& view = core.view(ViewKind::kFullPath);
  const std::size_t first = path_bound(core, view, old_prefix, false);
  const std::size_t last = path_bound(core, view, past_prefix(old_prefix), false);
  // Only this drive's entries may stand in the block: another drive's entries with the same
  // paths would stay behind.
  if (saved != 0 && saved != last - first + 1) return false;
  for (std::size_t p = first; p < last; ++p) {
    if (view.at(p).drive != drive) return false;
  }
  // Where the new path sorts, asked while every record still holds the order the view has.
  const std::size_t to = path_bound(core, view, new_prefix, false);
  if (to > first && to < last) return false;
  change();
  if (first < last && to != first && to != last) view.move_range(first, last, to);
  return true;
}

std::vector<ViewEntry> collect_subtree_entries(const CoreData& core, std::uint8_t drive, std::uint32_t slot,
                                               bool with_descendants) {
  std::vector<ViewEntry> out;
  auto path = entry_full_path(core.slots, drive, slot);
  if (!path) return out;
  out.push_back({drive, slot});
  if (!with_descendants) return out;
  const char sep = path_separator(core.slots, drive, slot);
  std::string prefix = *path;
  while (!prefix.empty() && prefix.back() == sep) prefix.pop_back();
  prefix.push_back(sep);
  const IndexView& view = core.view(ViewKind::kFullPath);
  const std::size_t first = path_bound(core, view, prefix, false);
  const std::size_t last = path_bound(core, view, past_prefix(prefix), false);
  std::vector<std::string_view> parts;
  std::string text;
  for (std::size_t p = first; p < last; ++p) {
    const ViewEntry e = view.at(p);
    if (e.drive != drive || (e.drive == drive && e.slot == slot)) continue;
    build_full_path(core.slots, e.drive, e.slot, parts, text);
    if (text.starts_with(prefix)) out.push_back(e);
  }
  return out;
}

}  // namespace vandrelle::ntfs_cache
