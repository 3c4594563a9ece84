#include "core/ntfs_cache/full_path.hpp"

#include <mutex>
#include <unordered_set>

#include <fmt/format.h>
#include <sys/stat.h>

#include "base/text_case.hpp"

namespace vandrelle::ntfs_cache {
namespace {

// Collects the names of a chain, entry first; false when the chain does not resolve.
template <typename Parts>
bool collect_chain(std::span<const DriveSlots> drives, std::size_t drive, std::uint32_t slot, Parts& parts) {
  if (drive >= drives.size()) return false;
  const DriveSlots& slots = drives[drive];
  if (slot >= slots.size()) return false;
  std::uint32_t cur = slot;
  std::size_t steps = 0;
  while (cur != 0) {
    // A parent cycle can only come from a broken vector; treat it like a free slot on the chain.
    if (cur >= slots.size() || slots[cur].is_free() || ++steps > slots.size()) return false;
    parts.push_back(name_arena::interned_name_bytes(slots[cur].name));
    cur = slots[cur].parent;
  }
  if (!slots.empty() && slots[0].is_live()) {
    const std::string_view root_parent = name_arena::interned_name_bytes(slots[0].name);
    if (!root_parent.empty()) parts.push_back(root_parent);
  }
  return true;
}

}  // namespace

char separator_for(std::string_view first) { return first.size() > 1 && first.back() == ':' ? '\\' : '/'; }

char path_separator(std::span<const DriveSlots> drives, std::size_t drive, std::uint32_t slot) {
  std::vector<std::string_view> parts;
  if (!collect_chain(drives, drive, slot, parts)) return '/';
  for (auto it = parts.rbegin(); it != parts.rend(); ++it)
    if (!it->empty()) return separator_for(*it);
  return '/';
}

std::string join_child_path(std::string_view parent, std::string_view name, char sep) {
  std::string out(parent);
  while (!name.empty() && name.front() == sep) name.remove_prefix(1);
  if (name.empty()) return out;
  if (out.empty() || out.back() != sep) out.push_back(sep);
  out.append(name);
  return out;
}

void build_full_path(std::span<const DriveSlots> drives, std::size_t drive, std::uint32_t slot,
                     std::vector<std::string_view>& parts, std::string& out) {
  parts.clear();
  out.clear();
  if (!collect_chain(drives, drive, slot, parts)) {
    parts.clear();
    return;
  }
  char sep = '/';
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
    if (!it->empty()) {
      sep = separator_for(*it);
      break;
    }
  }
  bool first = true;
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
    std::string_view name = *it;
    if (name.empty()) continue;
    if (first) {
      out.append(name);
      first = false;
      continue;
    }
    while (!name.empty() && name.front() == sep) name.remove_prefix(1);
    if (name.empty()) continue;
    if (out.empty() || out.back() != sep) out.push_back(sep);
    out.append(name);
  }
}

std::uint64_t full_path_len(std::span<const DriveSlots> drives, std::size_t drive, std::uint32_t slot) {
  // Chains of up to 32 names stay on the stack.
  struct Parts {
    std::string_view inline_parts[32];
    std::size_t n = 0;
    std::vector<std::string_view> spill;
    void push_back(std::string_view v) {
      if (n < 32) {
        inline_parts[n++] = v;
      } else {
        spill.push_back(v);
      }
    }
    std::size_t size() const { return n + spill.size(); }
    std::string_view at(std::size_t i) const { return i < 32 ? inline_parts[i] : spill[i - 32]; }
  } parts;
  if (!collect_chain(drives, drive, slot, parts)) return 0;
  const std::size_t count = parts.size();
  char sep = '/';
  for (std::size_t k = count; k-- > 0;) {
    if (!parts.at(k).empty()) {
      sep = separator_for(parts.at(k));
      break;
    }
  }
  std::uint64_t len = 0;
  bool first = true;
  bool ends_with_sep = false;
  for (std::size_t k = count; k-- > 0;) {
    std::string_view name = parts.at(k);
    if (name.empty()) continue;
    if (first) {
      len = name.size();
      ends_with_sep = name.back() == sep;
      first = false;
      continue;
    }
    while (!name.empty() && name.front() == sep) name.remove_prefix(1);
    if (name.empty()) continue;
    len += name.size() + (ends_with_sep ? 0 : 1);
    ends_with_sep = name.back() == sep;
  }
  return len;
}

std::optional<std::string> entry_full_path(std::span<const DriveSlots> drives, std::size_t drive,
                                           std::uint32_t slot) {
  std::vector<std::string_view> parts;
  parts.reserve(16);
  std::string out;
  build_full_path(drives, drive, slot, parts, out);
  if (out.empty()) return std::nullopt;
  return out;
}

void aggregate_directory_sizes(DriveSlots& slots) {
  const std::size_t n = slots.size();
  for (auto& fi : slots) {
    if (fi.is_live() && fi.is_dir) fi.size = 0;
  }
  std::vector<std::uint32_t> pending(n, 0);
  auto counts_for = [&](std::size_t i) -> std::optional<std::uint32_t> {
    const FileInfo& fi = slots[i];
    const std::uint32_t p = fi.parent;
    if (fi.is_free() || p == 0 || p == i || p >= n || slots[p].is_free() || !slots[p].is_dir)
      return std::nullopt;
    return p;
  };
  for (std::size_t i = 0; i < n && i <= 0xFFFFFFFFull; ++i) {
    if (const auto p = counts_for(i); p && pending[*p] != 0xFFFFFFFFu) ++pending[*p];
  }
  std::vector<std::uint32_t> stack;
  for (std::size_t i = 0; i < n; ++i) {
    if (slots[i].is_live() && pending[i] == 0) stack.push_back(static_cast<std::uint32_t>(i));
  }
  while (!stack.empty()) {
    const std::uint32_t t = stack.back();
    const auto p = counts_for(t);
    if (!p) {
      stack.pop_back();
      continue;
    }
    slots[*p].size += slots[t].size;
    if (pending[*p] != 0 && --pending[*p] == 0) {
      stack.back() = *p;  // the parent is complete: pass its total upward next
    } else {
      stack.pop_back();
    }
  }
}

std::string_view name_extension(std::string_view name, bool is_dir) {
  static std::mutex mu;
  static std::unordered_set<std::string>* keys = new std::unordered_set<std::string>();  // never freed
  if (is_dir) return std::string_view("\x00", 1);
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return std::string_view("\x01", 1);
  std::string key = base::ascii_lower(name.substr(dot + 1));
  std::lock_guard lock(mu);
  return *keys->insert(std::move(key)).first;
}

std::vector<std::string> collect_local_roots(std::span<const std::string> drive_list) {
  std::vector<std::string> out;
  for (const auto& root : drive_list) {
    struct stat st;
    if (::stat(root.c_str(), &st) == 0) out.push_back(root);
  }
  return out;
}

std::optional<std::string> cap_local_roots(std::vector<std::string>& roots) {
  constexpr std::size_t kMaxDrives = 256;
  if (roots.size() <= kMaxDrives) return std::nullopt;
  std::string line =
      fmt::format("Only the first {} of {} local roots can be indexed", kMaxDrives, roots.size());
  roots.resize(kMaxDrives);
  return line;
}

}  // namespace vandrelle::ntfs_cache
