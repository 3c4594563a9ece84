#include "core/ntfs_cache/unix_paths.hpp"

#include <algorithm>
#include <cstring>

namespace vandrelle::index {
namespace {

std::uint64_t child_hash(std::uint32_t parent, std::string_view name) {
  return NameArena::name_hash(name) ^ (parent * 0x9E3779B97F4A7C15ull);
}

std::uint8_t tag_of(std::uint64_t h) { return static_cast<std::uint8_t>(0x80 | (h >> 57)); }

// The set is sized to its contents (one element per entry of the drive), not to a power of two;
// the hash picks a bucket by multiply-shift.
std::size_t home(std::uint64_t h, std::size_t cap) {
  return static_cast<std::size_t>((static_cast<unsigned __int128>(h) * cap) >> 64);
}
std::size_t step(std::size_t i, std::size_t cap) { return i + 1 == cap ? 0 : i + 1; }

// The text before the last "/" ("/" when that is the first byte), or none.
std::optional<std::string_view> parent_text(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  if (slash == 0) return path.substr(0, 1);
  return path.substr(0, slash);
}

std::string_view last_name(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

void UnixPaths::set_root(std::string root_path, std::uint32_t root_slot) {
  root_path_ = std::move(root_path);
  root_slot_ = root_slot;
  has_root_ = true;
}

std::optional<std::uint32_t> UnixPaths::find_child(const DriveSlots& slots, std::uint32_t parent, std::string_view name) const {
  if (children_.empty() || name.empty()) return std::nullopt;
  const std::size_t cap = children_.size();
  const std::uint64_t h = child_hash(parent, name);
  const std::uint8_t tag = tag_of(h);
  for (std::size_t i = home(h, cap);; i = step(i, cap)) {
    if (child_tags_[i] == 0) return std::nullopt;
    if (child_tags_[i] != tag) continue;
    const std::uint32_t s = children_[i];
    if (s < slots.size() && slots[s].parent == parent && interned_name_bytes(slots[s].name) == name) return s;
  }
}

void UnixPaths::file_child(const DriveSlots& slots, std::uint32_t slot) {
  // Half full after a rebuild, rebuilt again at four fifths.
  if ((child_count_ + 1) * 5 > children_.size() * 4) rebuild_children(slots, std::max<std::size_t>(1024, (child_count_ + 1) * 2));
  const FileInfo& fi = slots[slot];
  const std::string_view name = interned_name_bytes(fi.name);
  const std::size_t cap = children_.size();
  const std::uint64_t h = child_hash(fi.parent, name);
  const std::uint8_t tag = tag_of(h);
  for (std::size_t i = home(h, cap);; i = step(i, cap)) {
    if (child_tags_[i] == 0) {
      children_[i] = slot;
      child_tags_[i] = tag;
      ++child_count_;
      return;
    }
    if (child_tags_[i] != tag) continue;
    // One slot per (parent, name): a newer link of the same name replaces the older.
    const std::uint32_t s = children_[i];
    if (slots[s].parent == fi.parent && interned_name_bytes(slots[s].name) == name) {
      children_[i] = slot;
      return;
    }
  }
}

void UnixPaths::rebuild_children(const DriveSlots& slots, std::size_t cap) {
  std::vector<std::uint32_t> old = std::move(children_);
  std::vector<std::uint8_t> old_tags = std::move(child_tags_);
  children_.assign(cap, kEmpty);
  child_tags_.assign(cap, 0);
  for (std::size_t k = 0; k < old.size(); ++k) {
    if (old_tags[k] == 0) continue;
    const std::uint32_t s = old[k];
    const std::uint64_t h = child_hash(slots[s].parent, interned_name_bytes(slots[s].name));
    std::size_t i = home(h, cap);
    while (child_tags_[i] != 0) i = step(i, cap);
    children_[i] = s;
    child_tags_[i] = tag_of(h);
  }
}

void UnixPaths::reserve_children(const DriveSlots& slots, std::size_t more) {
  const std::size_t want = child_count_ + more;
  if (want * 5 >= children_.size() * 4) rebuild_children(slots, want * 5 / 4 + 64);
}

void UnixPaths::link(const DriveSlots& slots, std::string_view path, std::uint32_t slot, std::optional<std::string_view> parent_path) {
  if (!slot_is_live(slots, slot)) return;
  const auto parent = parent_text(path);
  const std::string_view name = last_name(path);
  if (parent && parent_path && *parent == *parent_path && !name.empty() && name == interned_name_bytes(slots[slot].name)) {
    file_child(slots, slot);
    return;
  }
  path_slots_[std::string(path)] = {slot, LinkKind::kPrimary};
  slot_paths_[slot] = std::string(path);
}

void UnixPaths::add_alias(const DriveSlots& slots, std::string_view path, std::uint32_t slot) {
  if (const auto r = resolve(slots, path); r && r->slot == slot) return;
  path_slots_[std::string(path)] = {slot, LinkKind::kAlias};
  aliases_[slot].emplace_back(path);
}

std::optional<Resolved> UnixPaths::walk(const DriveSlots& slots, std::uint32_t from, std::string_view rest) const {
  std::uint32_t cur = from;
  for (;;) {
    const std::size_t slash = rest.find('/');
    const std::string_view comp = rest.substr(0, slash);
    const auto child = find_child(slots, cur, comp);
    if (!child) return std::nullopt;
    if (slash == std::string_view::npos) return Resolved{*child, LinkKind::kPrimary};
    cur = *child;
    rest.remove_prefix(slash + 1);
  }
}

std::optional<Resolved> UnixPaths::resolve(const DriveSlots& slots, std::string_view path) const {
  if (const auto it = path_slots_.find(std::string(path)); it != path_slots_.end()) return it->second;
  if (has_root_) {
    if (path == root_path_) return Resolved{root_slot_, LinkKind::kPrimary};
    if (path.starts_with(root_path_)) {
      std::string_view rest = path.substr(root_path_.size());
      const bool ok = root_path_ == "/" || rest.starts_with('/');
      if (ok) {
        if (root_path_ != "/") rest.remove_prefix(1);
        if (auto r = walk(slots, root_slot_, rest)) return r;
      }
    }
  }
  // Below a text-held primary path: the longest such prefix decides.
  for (std::size_t pos = path.rfind('/'); pos != std::string_view::npos && pos > 0; pos = path.rfind('/', pos - 1)) {
    const auto it = path_slots_.find(std::string(path.substr(0, pos)));
    if (it != path_slots_.end() && it->second.kind == LinkKind::kPrimary) return walk(slots, it->second.slot, path.substr(pos + 1));
  }
  return std::nullopt;
}

std::optional<std::string> UnixPaths::primary_path(const DriveSlots& slots, std::uint32_t slot) const {
  std::vector<std::string_view> names;
  std::uint32_t cur = slot;
  std::string base;
  for (;;) {
    if (has_root_ && cur == root_slot_) {
      base = root_path_;
      break;
    }
    if (const auto it = slot_paths_.find(cur); it != slot_paths_.end()) {
      base = it->second;
      break;
    }
    if (!slot_is_live(slots, cur) || cur == 0 || names.size() > slots.size()) return std::nullopt;
    names.push_back(interned_name_bytes(slots[cur].name));
    cur = slots[cur].parent;
  }
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    if (base.empty() || base.back() != '/') base.push_back('/');
    base.append(*it);
  }
  return base;
}

std::vector<std::string> UnixPaths::slot_paths(const DriveSlots& slots, std::uint32_t slot) const {
  std::vector<std::string> out;
  if (auto p = primary_path(slots, slot)) out.push_back(std::move(*p));
  if (const auto it = aliases_.find(slot); it != aliases_.end()) out.insert(out.end(), it->second.begin(), it->second.end());
  return out;
}

std::size_t UnixPaths::memory_bytes() const {
  std::size_t text = 0;
  for (const auto& [k, v] : path_slots_) text += k.capacity() + 64;
  for (const auto& [k, v] : slot_paths_) text += v.capacity() + 48;
  for (const auto& [k, v] : aliases_) text += 48 + v.capacity() * sizeof(std::string);
  return children_.capacity() * 4 + child_tags_.capacity() + text + root_path_.capacity();
}

}  // namespace vandrelle::index
