#include "core/com/visual_search/selection.hpp"

#include <algorithm>
#include <map>
#include <mutex>

#include "core/ntfs_cache/full_path.hpp"
#include "core/search/matcher/index_search.hpp"
#include "core/search/query.hpp"
#include "core/settings_records/text_util.hpp"
#include "core/util/path/path.hpp"

namespace vandrelle::com::visual_search {

namespace {

using settings_records::detail::trim;

std::string_view final_component(std::string_view path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The text after the last "." of the final component; none for "..", no dot, or a leading dot only.
std::optional<std::string_view> raw_extension(std::string_view path) {
  const std::string_view name = final_component(path);
  if (name == "..") return std::nullopt;
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    const std::size_t n = settings_records::detail::decode_utf8(s, i, cp);
    if (n <= 1 && static_cast<unsigned char>(s[i]) >= 0x80) return false;  // a malformed byte
    i += n;
  }
  return true;
}

// A rule's hits (optionally only among `only`), in its own sort order; none when the search fails.
std::optional<std::vector<ntfs_cache::ViewEntry>> rule_hits(
    const settings_records::StoredRule& rule, CoreRef core,
    std::optional<std::span<const ntfs_cache::ViewEntry>> only) {
  const search::SearchQuery query = search::decode_search_query(rule.request);
  auto hits = search::matcher::search_name_index(query, *core.data, *core.lock, only);
  if (!hits) return std::nullopt;
  if (!rule.request.sort_asc) std::reverse(hits->begin(), hits->end());
  return std::move(*hits);
}

// The entry's checks shared by both paths; the full path and extension on success.
struct EntryFacts {
  std::string path;
  std::string ext;
  std::uint64_t inode = 0;
  std::uint64_t modified = 0;
  std::uint8_t kind = kMediaNone;
};
std::optional<EntryFacts> entry_facts(const ntfs_cache::CoreData& data, std::uint8_t drive,
                                      std::uint32_t slot, std::vector<std::string_view>& parts) {
  if (drive >= data.drive_count() || drive >= data.local_flags.size() || data.local_flags[drive] != 1)
    return std::nullopt;
  const auto& slots = data.slots[drive];
  if (slot >= slots.size() || slots[slot].is_free() || slots[slot].is_dir) return std::nullopt;
  EntryFacts f;
  ntfs_cache::build_full_path(data.slots, drive, slot, parts, f.path);
  f.ext = normalized_extension(f.path);
  f.kind = media_kind_for_path(f.path);
  if (f.kind == kMediaNone) return std::nullopt;
  const auto inode = ntfs_cache::is_live_slot(data, drive, slot);
  if (!inode) return std::nullopt;
  f.inode = *inode;
  f.modified = slots[slot].modified;
  return f;
}

}  // namespace

std::string normalized_extension(std::string_view path) {
  const auto ext = raw_extension(path);
  if (!ext || !valid_utf8(*ext)) return {};
  std::string_view e = trim(*ext);
  while (!e.empty() && e.front() == '.') e.remove_prefix(1);
  return path::file_ext_lower(e);
}

std::uint8_t media_kind_for_path(std::string_view path) {
  const auto ext = raw_extension(path);
  if (!ext || !valid_utf8(*ext)) return kMediaNone;
  const std::string lower = settings_records::detail::ascii_lower(*ext);
  for (const char* e : {"jpg", "jpeg", "png", "bmp", "gif", "tif", "tiff", "webp"})
    if (lower == e) return kMediaImage;
  for (const char* e : {"mp4", "m4v", "mov", "mkv", "avi", "wmv", "flv", "webm", "ts", "mts", "m2ts"})
    if (lower == e) return kMediaVideo;
  return kMediaNone;
}

ProfileExtMaps visual_profile_ext_maps(const std::vector<settings_records::ExtHandlerProfile>& profiles) {
  ProfileExtMaps maps;
  for (const auto& profile : profiles) {
    std::unordered_map<std::string, std::string> map;
    for (const ExtHandler& e : profile.ext_handler_map) {
      if (e.handler != kVisionHandler) continue;
      std::string_view ext = trim(e.ext);
      while (!ext.empty() && ext.front() == '.') ext.remove_prefix(1);
      std::string key = path::file_ext_lower(ext);
      if (!key.empty()) map[std::move(key)] = e.handler;
    }
    maps[profile.name] = std::move(map);
  }
  return maps;
}

std::string default_profile_name(const std::vector<settings_records::ExtHandlerProfile>& profiles) {
  return profiles.empty() ? std::string("Default") : profiles.front().name;
}

std::optional<std::string> handler_for_extension(const settings_records::StoredRule& rule,
                                                 const ProfileExtMaps& maps, std::string_view default_profile,
                                                 std::string_view ext) {
  const std::unordered_map<std::string, std::string>* applying = nullptr;
  if (rule.request.handler_profile && !maps.empty()) {
    auto it = maps.find(std::string(trim(*rule.request.handler_profile)));
    if (it != maps.end()) applying = &it->second;
  }
  if (!applying) {
    auto it = maps.find(std::string(default_profile));
    if (it == maps.end()) return std::nullopt;
    applying = &it->second;
  }
  auto found = applying->find(std::string(ext));
  if (found == applying->end()) return std::nullopt;
  return found->second;
}

VisualSelection select_visual_index_files(CoreRef core, const VisualRules& rules) {
  VisualSelection out;
  if (rules.rules.empty() || rules.ext_handler_profiles.empty()) return out;
  const ProfileExtMaps maps = visual_profile_ext_maps(rules.ext_handler_profiles);
  const std::string fallback = default_profile_name(rules.ext_handler_profiles);
  std::vector<std::pair<std::uint8_t, std::uint32_t>> order;
  std::map<std::pair<std::uint8_t, std::uint32_t>, std::vector<std::size_t>> matched_by;
  for (std::size_t r = 0; r < rules.rules.size(); ++r) {
    auto hits = rule_hits(rules.rules[r], core, std::nullopt);
    if (!hits) {
      out.complete = false;
      continue;
    }
    for (const ntfs_cache::ViewEntry& hit : *hits) {
      auto [it, fresh] = matched_by.try_emplace({hit.drive, hit.slot});
      if (fresh) order.push_back({hit.drive, hit.slot});
      it->second.push_back(r);
    }
  }
  std::shared_lock lock(*core.lock);
  const ntfs_cache::CoreData& data = *core.data;
  std::vector<std::string_view> parts;
  for (const auto& [drive, slot] : order) {
    auto facts = entry_facts(data, drive, slot, parts);
    if (!facts) continue;
    bool admitted = false;
    for (std::size_t r : matched_by[{drive, slot}]) {
      const auto h = handler_for_extension(rules.rules[r], maps, fallback, facts->ext);
      if (h && *h == kVisionHandler) {
        admitted = true;
        break;
      }
    }
    if (!admitted) continue;
    out.candidates.push_back(
        {std::move(facts->path), facts->inode, facts->modified, slot, facts->kind, drive});
  }
  return out;
}

VisualSelection collect_visual_candidates(CoreRef core, std::uint8_t drive, std::uint32_t slot,
                                          const VisualRules& rules) {
  VisualSelection out;
  if (rules.rules.empty() || rules.ext_handler_profiles.empty()) return out;
  std::optional<EntryFacts> facts;
  {
    std::shared_lock lock(*core.lock);
    std::vector<std::string_view> parts;
    facts = entry_facts(*core.data, drive, slot, parts);
  }
  if (!facts) return out;
  const ProfileExtMaps maps = visual_profile_ext_maps(rules.ext_handler_profiles);
  const std::string fallback = default_profile_name(rules.ext_handler_profiles);
  const ntfs_cache::ViewEntry only[] = {{drive, slot}};
  for (const auto& rule : rules.rules) {
    const auto h = handler_for_extension(rule, maps, fallback, facts->ext);
    if (!h || *h != kVisionHandler) continue;
    auto hits = rule_hits(rule, core, std::span<const ntfs_cache::ViewEntry>(only));
    if (!hits) {
      out.complete = false;
      continue;
    }
    if (!hits->empty()) {
      out.candidates.push_back(
          {std::move(facts->path), facts->inode, facts->modified, slot, facts->kind, drive});
      return out;
    }
  }
  return out;
}

}  // namespace vandrelle::com::visual_search
