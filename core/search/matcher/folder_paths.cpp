#include "core/search/matcher/folder_paths.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "core/ntfs_cache/full_path.hpp"

namespace vandrelle::search::matcher {
namespace {

using ntfs_cache::DriveSlots;

constexpr std::uint32_t kNoFolder = 0xFFFFFFFFu;
constexpr std::size_t kSlotGrain = 16384;

// Whether the chain above `slot` reaches the root's parent without a free or missing slot or a
// cycle: the condition under which build_full_path gives a path at all.
bool chain_resolves(const DriveSlots& slots, std::uint32_t slot) {
  std::size_t steps = 0;
  for (std::uint32_t cur = slot; cur != 0; cur = slots[cur].parent)
    if (cur >= slots.size() || slots[cur].is_free() || ++steps > slots.size()) return false;
  return true;
}

// The separator of a chain: that of its first non-empty name, which is where its path starts.
char separator_of_path(const DriveSlots& slots, std::uint32_t slot) {
  std::string_view first;
  for (std::uint32_t cur = slot; cur != 0; cur = slots[cur].parent) {
    const std::string_view name = name_arena::interned_name_bytes(slots[cur].name);
    if (!name.empty()) first = name;
  }
  if (slots[0].is_live()) {
    const std::string_view root_parent = name_arena::interned_name_bytes(slots[0].name);
    if (!root_parent.empty()) first = root_parent;
  }
  return ntfs_cache::separator_for(first);
}

}  // namespace

struct FolderPaths::Drive {
  std::vector<std::uint32_t> folder_of_slot;  // slot -> folder number, kNoFolder for the rest
  struct Folder {
    std::string_view path;
    bool broken = false;  // the chain does not resolve (the path is then empty)
    char separator = '/';
  };
  std::vector<Folder> folders;
  std::vector<std::string> texts;  // one per range of slots; the folders' paths point into them
};

FolderPaths::FolderPaths(const ntfs_cache::CoreData& core) : core_(core) {
  for (const DriveSlots& slots : core.slots) {
    auto drive = std::make_unique<Drive>();
    const std::size_t n = slots.size();
    drive->folder_of_slot.assign(n, kNoFolder);
    const std::size_t ranges = (n + kSlotGrain - 1) / kSlotGrain;
    // First the folders of each range are counted, so each range knows its first folder number.
    std::vector<std::uint32_t> first(ranges + 1, 0);
    tbb::parallel_for(std::size_t{0}, ranges, [&](std::size_t r) {
      std::uint32_t count = 0;
      for (std::size_t s = r * kSlotGrain; s < std::min(n, (r + 1) * kSlotGrain); ++s)
        count += slots[s].is_dir && slots[s].is_live() ? 1 : 0;
      first[r + 1] = count;
    });
    for (std::size_t r = 0; r < ranges; ++r) first[r + 1] += first[r];
    drive->folders.resize(first[ranges]);
    drive->texts.resize(ranges);
    tbb::parallel_for(std::size_t{0}, ranges, [&](std::size_t r) {
      std::vector<std::string_view> parts;
      std::string path;
      std::string& text = drive->texts[r];
      std::vector<std::pair<std::size_t, std::size_t>> spans;  // in `text`, which still grows
      std::uint32_t k = first[r];
      for (std::size_t s = r * kSlotGrain; s < std::min(n, (r + 1) * kSlotGrain); ++s) {
        if (!slots[s].is_dir || !slots[s].is_live()) continue;
        const auto slot = static_cast<std::uint32_t>(s);
        Drive::Folder& folder = drive->folders[k];
        folder.broken = !chain_resolves(slots, slot);
        if (!folder.broken) {
          ntfs_cache::build_full_path(core.slots, &slots - core.slots.data(), slot, parts, path);
          folder.separator = separator_of_path(slots, slot);
        } else {
          path.clear();
        }
        spans.emplace_back(text.size(), path.size());
        text += path;
        drive->folder_of_slot[s] = k++;
      }
      for (std::size_t i = 0; i < spans.size(); ++i)
        drive->folders[first[r] + i].path = std::string_view(text).substr(spans[i].first, spans[i].second);
    });
    drives_.push_back(std::move(drive));
  }
}

FolderPaths::~FolderPaths() = default;

std::string_view FolderPaths::full_path(std::uint8_t drive, std::uint32_t slot,
                                        std::vector<std::string_view>& parts, std::string& out) const {
  auto composed = [&]() -> std::string_view {
    ntfs_cache::build_full_path(core_.slots, drive, slot, parts, out);
    return out;
  };
  if (drive >= drives_.size()) return composed();
  const Drive& d = *drives_[drive];
  const DriveSlots& slots = core_.slots[drive];
  if (slot >= slots.size() || slots[slot].is_free()) return composed();
  if (d.folder_of_slot[slot] != kNoFolder) return d.folders[d.folder_of_slot[slot]].path;
  const std::uint32_t parent = slots[slot].parent;
  if (parent == 0 || parent >= slots.size() || d.folder_of_slot[parent] == kNoFolder) return composed();
  // A file below a folder: the folder's path and the file's name, joined as build_full_path joins
  // them (the name's leading separators dropped, no separator doubled).
  const Drive::Folder& folder = d.folders[d.folder_of_slot[parent]];
  if (folder.broken) return {};
  std::string_view name = name_arena::interned_name_bytes(slots[slot].name);
  if (name.empty()) return folder.path;
  if (folder.path.empty()) return name;
  while (!name.empty() && name.front() == folder.separator) name.remove_prefix(1);
  if (name.empty()) return folder.path;
  out.assign(folder.path);
  if (out.back() != folder.separator) out.push_back(folder.separator);
  out.append(name);
  return out;
}

}  // namespace vandrelle::search::matcher
