#include "core/ntfs_cache/view_order.hpp"

#include <cstring>
#include <unordered_map>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_sort.h>

#include "core/ntfs_cache/full_path.hpp"

namespace vandrelle::ntfs_cache {
namespace {

int compare_bytes(std::string_view a, std::string_view b) {
  const std::size_t n = std::min(a.size(), b.size());
  if (n != 0) {
    if (const int c = std::memcmp(a.data(), b.data(), n); c != 0) return c < 0 ? -1 : 1;
  }
  return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}

template <typename T>
int compare_numbers(T a, T b) {
  return a < b ? -1 : a > b ? 1 : 0;
}

struct NumberItem {
  std::uint64_t key;
  std::uint32_t slot;
  std::uint8_t drive;
};

// The first eight bytes of a text as a big-endian number, zero-padded: numbers that differ order
// their texts as a byte compare does, so a sort reads the texts themselves (a cache miss each,
// scattered over the name arena) only when the first eight bytes tie.
std::uint64_t text_prefix(std::string_view s) {
  unsigned char b[8] = {};
  std::memcpy(b, s.data(), std::min<std::size_t>(s.size(), 8));
  std::uint64_t v = 0;
  for (unsigned char c : b) v = v << 8 | c;
  return v;
}

struct TextItem {
  TextItem(std::string_view k, std::uint32_t s, std::uint8_t d)
      : prefix(text_prefix(k)), key(k), slot(s), drive(d) {}
  std::uint64_t prefix;
  std::string_view key;
  std::uint32_t slot;
  std::uint8_t drive;
};

// One item per live slot >= 1 of every drive; drives are collected in parallel and joined in
// drive order. `make` turns (drive, slot, record) into an item.
template <typename Item, typename Make>
std::vector<Item> collect_items(std::span<const DriveSlots> drives, Make make) {
  std::vector<std::vector<Item>> per_drive(drives.size());
  tbb::parallel_for(std::size_t{0}, drives.size(), [&](std::size_t d) {
    auto local = make.for_drive();
    const DriveSlots& slots = drives[d];
    auto& out = per_drive[d];
    out.reserve(slots.size());
    for (std::size_t s = 1; s < slots.size(); ++s) {
      if (slots[s].is_live())
        out.push_back(local(static_cast<std::uint8_t>(d), static_cast<std::uint32_t>(s), slots[s]));
    }
  });
  std::size_t total = 0;
  for (const auto& v : per_drive) total += v.size();
  std::vector<Item> all;
  all.reserve(total);
  for (auto& v : per_drive) {
    all.insert(all.end(), v.begin(), v.end());
    v = {};
  }
  return all;
}

template <typename Item, typename Less>
IndexView sort_and_pack(std::vector<Item>& items, Less less) {
  tbb::parallel_sort(items.begin(), items.end(), less);
  std::vector<ViewEntry> entries(items.size());
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, items.size(), 1 << 15),
                    [&](const tbb::blocked_range<std::size_t>& r) {
                      for (std::size_t i = r.begin(); i != r.end(); ++i)
                        entries[i] = {items[i].drive, items[i].slot};
                    });
  items = {};
  return IndexView::from_sorted(entries);
}

IndexView build_number_view(std::span<const DriveSlots> drives, bool modified) {
  struct Make {
    bool modified;
    auto for_drive() const {
      return [m = modified](std::uint8_t d, std::uint32_t s, const FileInfo& fi) {
        return NumberItem{m ? fi.modified : fi.size, s, d};
      };
    }
  };
  auto items = collect_items<NumberItem>(drives, Make{modified});
  return sort_and_pack(items, [](const NumberItem& a, const NumberItem& b) {
    if (a.key != b.key) return a.key < b.key;
    if (a.drive != b.drive) return a.drive < b.drive;
    return a.slot < b.slot;
  });
}

bool text_less(const TextItem& a, const TextItem& b) {
  if (a.prefix != b.prefix) return a.prefix < b.prefix;
  if (const int c = compare_bytes(a.key, b.key); c != 0) return c < 0;
  if (a.drive != b.drive) return a.drive < b.drive;
  return a.slot < b.slot;
}

}  // namespace

std::optional<ViewKey> view_key_of(std::span<const DriveSlots> drives, ViewKind kind, std::uint8_t drive,
                                   std::uint32_t slot) {
  if (drive >= drives.size() || !slot_is_live(drives[drive], slot)) return std::nullopt;
  const FileInfo& fi = drives[drive][slot];
  ViewKey k{kind, 0, {}, drive, slot};
  switch (kind) {
    case ViewKind::kModified:
      k.number = fi.modified;
      break;
    case ViewKind::kSize:
      k.number = fi.size;
      break;
    case ViewKind::kName:
      k.text = std::string(name_arena::interned_name_bytes(fi.name));
      break;
    case ViewKind::kExt:
      k.text = std::string(name_extension(name_arena::interned_name_bytes(fi.name), fi.is_dir != 0));
      break;
    case ViewKind::kFullPath: {
      auto p = entry_full_path(drives, drive, slot);
      if (!p) return std::nullopt;
      k.text = std::move(*p);
      break;
    }
  }
  return k;
}

int compare_view_entry(std::span<const DriveSlots> drives, ViewEntry entry, const ViewKey& probe) {
  if (entry.drive >= drives.size() || !slot_is_live(drives[entry.drive], entry.slot)) return 1;
  const FileInfo& fi = drives[entry.drive][entry.slot];
  int c = 0;
  switch (probe.kind) {
    case ViewKind::kModified:
      c = compare_numbers(fi.modified, probe.number);
      break;
    case ViewKind::kSize:
      c = compare_numbers(fi.size, probe.number);
      break;
    case ViewKind::kName:
      c = compare_bytes(name_arena::interned_name_bytes(fi.name), probe.text);
      break;
    case ViewKind::kExt:
      c = compare_bytes(name_extension(name_arena::interned_name_bytes(fi.name), fi.is_dir != 0), probe.text);
      break;
    case ViewKind::kFullPath: {
      thread_local std::vector<std::string_view> parts;
      thread_local std::string path;
      build_full_path(drives, entry.drive, entry.slot, parts, path);
      if (path.empty()) return 1;
      c = compare_bytes(path, probe.text);
      break;
    }
  }
  if (c != 0) return c;
  if (entry.drive != probe.drive) return entry.drive < probe.drive ? -1 : 1;
  return compare_numbers(entry.slot, probe.slot);
}

std::size_t view_search(std::span<const DriveSlots> drives, const IndexView& view, const ViewKey& probe,
                        std::size_t from) {
  std::size_t lo = from;
  std::size_t hi = view.size();
  if (from > 0) {
    // A caller that passes where the previous key of a sorted run landed usually finds the next
    // one close by (the entries of a moved folder all land together): probe at growing steps
    // first, so each costs a few comparisons rather than a search over the whole view. Each
    // FullPath comparison composes a path, which is what makes this worth it.
    std::size_t step = 1;
    while (lo < hi) {
      const std::size_t at = lo + std::min(step, hi - lo) - 1;
      const int c = compare_view_entry(drives, view.at(at), probe);
      if (c == 0) return at;
      if (c > 0) {
        hi = at;
        break;
      }
      lo = at + 1;
      step *= 2;
    }
  }
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    const int c = compare_view_entry(drives, view.at(mid), probe);
    if (c == 0) return mid;
    if (c < 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

IndexView build_mtime_view(std::span<const DriveSlots> drives) { return build_number_view(drives, true); }
IndexView build_size_view(std::span<const DriveSlots> drives) { return build_number_view(drives, false); }

IndexView build_name_view(std::span<const DriveSlots> drives) {
  struct Make {
    auto for_drive() const {
      return [](std::uint8_t d, std::uint32_t s, const FileInfo& fi) {
        return TextItem{name_arena::interned_name_bytes(fi.name), s, d};
      };
    }
  };
  auto items = collect_items<TextItem>(drives, Make{});
  return sort_and_pack(items, text_less);
}

IndexView build_ext_view(std::span<const DriveSlots> drives) {
  struct Make {
    auto for_drive() const {
      // A per-drive cache in front of the process-wide extension set, so the parallel collection
      // does not queue on its mutex once per entry. Keyed by the raw (not yet lowered) suffix.
      return [cache = std::unordered_map<std::string_view, std::string_view>()](
                 std::uint8_t d, std::uint32_t s, const FileInfo& fi) mutable {
        const std::string_view name = name_arena::interned_name_bytes(fi.name);
        if (fi.is_dir) return TextItem{name_extension(name, true), s, d};
        const std::size_t dot = name.rfind('.');
        if (dot == std::string_view::npos) return TextItem{name_extension(name, false), s, d};
        const std::string_view raw = name.substr(dot + 1);
        auto it = cache.find(raw);
        if (it == cache.end()) it = cache.emplace(raw, name_extension(name, false)).first;
        return TextItem{it->second, s, d};
      };
    }
  };
  auto items = collect_items<TextItem>(drives, Make{});
  return sort_and_pack(items, text_less);
}

IndexView build_view(std::span<const DriveSlots> drives, ViewKind kind) {
  switch (kind) {
    case ViewKind::kModified:
      return build_mtime_view(drives);
    case ViewKind::kFullPath:
      return build_full_path_view(drives);
    case ViewKind::kName:
      return build_name_view(drives);
    case ViewKind::kSize:
      return build_size_view(drives);
    case ViewKind::kExt:
      return build_ext_view(drives);
  }
  return {};
}

}  // namespace vandrelle::ntfs_cache
