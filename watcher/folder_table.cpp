#include "watcher/folder_table.hpp"

#include <functional>

namespace vandrelle::watcher {

namespace {

// A folder chain longer than this is a loop left by moves read out of order; it reaches no path.
constexpr int kMaxDepth = 4096;
constexpr std::size_t kFirstSlots = 64;
// Below this much waste the table is not squeezed: a few removals cost nothing worth a pass.
constexpr std::size_t kMinWaste = 64 * 1024;

}  // namespace

void FolderTable::reset(std::string_view root_handle) {
  // Fresh buffers: a table that held a large tree gives its memory back.
  folders_ = {};
  bytes_ = {};
  slots_.assign(kFirstSlots, kNone);
  slots_.shrink_to_fit();
  dead_ = 0;
  dead_bytes_ = 0;
  folders_.push_back(Folder{kNone, append(root_handle, {})});
  insert_slot(0);
}

std::size_t FolderTable::hash(std::string_view handle) { return std::hash<std::string_view>{}(handle); }

std::uint32_t FolderTable::append(std::string_view handle, std::string_view name) {
  const auto at = static_cast<std::uint32_t>(bytes_.size());
  bytes_.push_back(static_cast<char>(handle.size()));  // at most 4 + MAX_HANDLE_SZ bytes
  bytes_.append(handle);
  bytes_.push_back(static_cast<char>(name.size() & 0xff));  // a name is at most NAME_MAX bytes
  bytes_.push_back(static_cast<char>(name.size() >> 8));
  bytes_.append(name);
  return at;
}

std::string_view FolderTable::handle_of(const Folder& folder) const {
  const auto length = static_cast<unsigned char>(bytes_[folder.at]);
  return std::string_view(bytes_).substr(folder.at + 1, length);
}

std::string_view FolderTable::name_of(const Folder& folder) const {
  const std::size_t at = folder.at + 1 + static_cast<unsigned char>(bytes_[folder.at]);
  const std::size_t length = static_cast<unsigned char>(bytes_[at]) |
                             (static_cast<std::size_t>(static_cast<unsigned char>(bytes_[at + 1])) << 8);
  return std::string_view(bytes_).substr(at + 2, length);
}

std::uint32_t FolderTable::find(std::string_view handle) const {
  if (slots_.empty()) return kNone;
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t at = hash(handle) & mask;; at = (at + 1) & mask) {
    const std::uint32_t id = slots_[at];
    if (id == kNone) return kNone;
    if (handle_of(folders_[id]) == handle) return id;
  }
}

void FolderTable::insert_slot(std::uint32_t id) {
  const std::size_t mask = slots_.size() - 1;
  std::size_t at = hash(handle_of(folders_[id])) & mask;
  while (slots_[at] != kNone) at = (at + 1) & mask;
  slots_[at] = id;
}

void FolderTable::grow_slots() {
  slots_.assign(slots_.size() * 2, kNone);
  for (std::uint32_t id = 0; id < folders_.size(); ++id) {
    if (folders_[id].at != kNone) insert_slot(id);
  }
}

void FolderTable::file(std::string_view handle, std::string_view parent_handle, std::string_view name) {
  if (slots_.empty()) return;  // never reset: there is no root to hang it from
  const std::uint32_t parent = find(parent_handle);
  std::uint32_t id = find(handle);
  if (id == 0) return;  // the root is where paths start, never below anything
  if (id == kNone) {
    // Kept under three quarters full, so a probe for a handle that is absent ends soon.
    if ((size() + 1) * 4 > slots_.size() * 3) grow_slots();
    id = static_cast<std::uint32_t>(folders_.size());
    folders_.push_back(Folder{parent, append(handle, name)});
    insert_slot(id);
    return;
  }
  Folder& folder = folders_[id];
  folder.parent = parent;
  if (name_of(folder) == name) return;
  // Renamed: the record moves to the end with its new name; the slot still finds it by id.
  const std::size_t old_bytes = 3 + handle.size() + name_of(folder).size();
  folder.at = append(handle, name);
  dead_bytes_ += old_bytes;
  if (dead_bytes_ >= kMinWaste && dead_bytes_ * 2 >= bytes_.size() - dead_bytes_) compact();
}

bool FolderTable::filed_as(std::string_view handle, std::string_view parent_handle,
                           std::string_view name) const {
  const std::uint32_t id = find(handle);
  if (id == kNone || id == 0) return false;
  const Folder& folder = folders_[id];
  return folder.parent != kNone && folder.parent == find(parent_handle) && name_of(folder) == name;
}

void FolderTable::erase(std::string_view handle) {
  const std::uint32_t id = find(handle);
  if (id == kNone || id == 0) return;
  // Take the id out of its probe run and move each later member of the run that would no longer
  // be found back into the hole, so no marker of removal is left behind.
  const std::size_t mask = slots_.size() - 1;
  std::size_t hole = hash(handle) & mask;
  while (slots_[hole] != id) hole = (hole + 1) & mask;
  slots_[hole] = kNone;
  for (std::size_t at = (hole + 1) & mask; slots_[at] != kNone; at = (at + 1) & mask) {
    const std::size_t home = hash(handle_of(folders_[slots_[at]])) & mask;
    // Movable when its home does not lie in the stretch (hole, at], counting around the end.
    if (((at - home) & mask) >= ((at - hole) & mask)) {
      slots_[hole] = slots_[at];
      slots_[at] = kNone;
      hole = at;
    }
  }
  dead_bytes_ += 3 + handle.size() + name_of(folders_[id]).size();
  folders_[id] = Folder{};
  ++dead_;
  if ((dead_ >= 1024 && dead_ * 2 >= size()) ||
      (dead_bytes_ >= kMinWaste && dead_bytes_ * 2 >= bytes_.size() - dead_bytes_))
    compact();
}

void FolderTable::compact() {
  std::vector<std::uint32_t> renumbered(folders_.size(), kNone);
  std::vector<Folder> folders;
  folders.reserve(size());
  std::string bytes;
  bytes.reserve(bytes_.size() - dead_bytes_);
  bytes.swap(bytes_);
  for (std::uint32_t id = 0; id < folders_.size(); ++id) {
    Folder folder = folders_[id];
    if (folder.at == kNone) continue;
    renumbered[id] = static_cast<std::uint32_t>(folders.size());
    const std::size_t handle_length = static_cast<unsigned char>(bytes[folder.at]);
    const std::size_t name_at = folder.at + 1 + handle_length;
    const std::size_t name_length =
        static_cast<unsigned char>(bytes[name_at]) |
        (static_cast<std::size_t>(static_cast<unsigned char>(bytes[name_at + 1])) << 8);
    const auto at = static_cast<std::uint32_t>(bytes_.size());
    bytes_.append(bytes, folder.at, 3 + handle_length + name_length);
    folder.at = at;
    folders.push_back(folder);
  }
  for (Folder& folder : folders) {
    if (folder.parent != kNone) folder.parent = renumbered[folder.parent];
  }
  folders_ = std::move(folders);
  dead_ = 0;
  dead_bytes_ = 0;
  std::size_t slots = kFirstSlots;
  while (size() * 4 > slots * 3) slots *= 2;
  slots_.assign(slots, kNone);
  for (std::uint32_t id = 0; id < folders_.size(); ++id) insert_slot(id);
}

std::optional<std::string> FolderTable::compose(std::string_view handle, std::string_view root_text) const {
  std::uint32_t id = find(handle);
  if (id == kNone) return std::nullopt;
  std::vector<std::string_view> names;
  for (int depth = 0; id != 0; ++depth) {
    const Folder& folder = folders_[id];
    if (folder.parent == kNone || depth == kMaxDepth) return std::nullopt;
    names.push_back(name_of(folder));
    id = folder.parent;
  }
  std::string out(root_text);
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    if (out.empty() || out.back() != '/') out += '/';
    out += *it;
  }
  return out;
}

std::size_t FolderTable::memory_bytes() const {
  return folders_.capacity() * sizeof(Folder) + bytes_.capacity() + slots_.capacity() * sizeof(std::uint32_t);
}

}  // namespace vandrelle::watcher
