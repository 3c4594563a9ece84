#include "core/com/content/rule_select.hpp"

#include <algorithm>
#include <mutex>

#include "core/search/matcher/index_search.hpp"
#include "core/search/query.hpp"
#include "core/settings_records/text_util.hpp"
#include "name_arena/name_arena.hpp"

namespace vandrelle::com::content {

namespace {

using settings_records::detail::ascii_lower;
using settings_records::detail::trim;

std::string normalize_ext(std::string_view ext) {
  ext = trim(ext);
  while (!ext.empty() && ext.front() == '.') ext.remove_prefix(1);
  return ascii_lower(ext);
}

// The rule's hits, in the order its own sort asks for.
std::vector<ntfs_cache::ViewEntry> rule_hits(const settings_records::StoredRule& rule, CoreRef core,
                                             std::optional<std::span<const ntfs_cache::ViewEntry>> only) {
  const vandrelle::search::SearchQuery query = vandrelle::search::decode_search_query(rule.request);
  auto hits = vandrelle::search::matcher::search_name_index(query, *core.data, *core.lock, only);
  if (!hits) return {};
  if (!rule.request.sort_asc) std::reverse(hits->begin(), hits->end());
  return std::move(*hits);
}

}  // namespace

ProfileMap build_ext_handler_map(const settings_records::RulesExtHandler& rules) {
  ProfileMap profiles;
  for (const auto& profile : rules.ext_handler_profiles) {
    ExtMap map;
    for (const auto& entry : profile.ext_handler_map) {
      std::string ext = normalize_ext(entry.ext);
      if (ext.empty() || entry.handler.empty()) continue;
      map[std::move(ext)] = entry.handler;
    }
    profiles[profile.name] = std::move(map);
  }
  return profiles;
}

std::string default_profile_name(const settings_records::RulesExtHandler& rules) {
  return rules.ext_handler_profiles.empty() ? std::string("Default")
                                            : rules.ext_handler_profiles.front().name;
}

std::optional<std::string> handler_for_file(const settings_records::StoredRule& rule,
                                            const ProfileMap& profiles, std::string_view default_profile,
                                            std::string_view ext_lower) {
  std::string profile(default_profile);
  if (rule.request.handler_profile) {
    std::string named(trim(*rule.request.handler_profile));
    if (profiles.contains(named)) profile = std::move(named);
  }
  auto it = profiles.find(profile);
  if (it == profiles.end() || it->second.empty()) return std::nullopt;
  auto found = it->second.find(std::string(ext_lower));
  if (found == it->second.end()) return std::nullopt;
  return found->second;
}

std::string file_ext_lower(std::string_view path) {
  const auto dot = path.rfind('.');
  return normalize_ext(dot == std::string_view::npos ? path : path.substr(dot + 1));
}

Selection content_name_prefilter(const settings_records::RulesExtHandler& rules, CoreRef core) {
  const ProfileMap profiles = build_ext_handler_map(rules);
  const std::string fallback = default_profile_name(rules);
  Selection selection;
  struct Kept {
    std::uint64_t inode;
    std::uint8_t drive;
    std::string ext;
  };
  for (const auto& rule : rules.rules) {
    const std::vector<ntfs_cache::ViewEntry> hits = rule_hits(rule, core, std::nullopt);
    std::vector<Kept> kept;
    kept.reserve(hits.size());
    {
      std::shared_lock lock(*core.lock);
      const ntfs_cache::CoreData& data = *core.data;
      for (const ntfs_cache::ViewEntry& hit : hits) {
        if (hit.drive >= data.drive_count() || data.local_flags[hit.drive] != 1) continue;
        const auto& slots = data.slots[hit.drive];
        if (hit.slot >= slots.size() || !slots[hit.slot].is_live() || slots[hit.slot].is_dir) continue;
        const auto inode = data.inode_indexes[hit.drive].inode_of(hit.slot);
        if (!inode) continue;
        // The name index's extension: the text after the last '.' of the name; a name without
        // one has none that any map can hold.
        const std::string_view name = name_arena::interned_name_bytes(slots[hit.slot].name);
        const auto dot = name.rfind('.');
        if (dot == std::string_view::npos) continue;
        kept.push_back({*inode, hit.drive, ascii_lower(name.substr(dot + 1))});
      }
    }
    for (const Kept& k : kept) {
      const FileKey key{k.drive, k.inode};
      if (selection.contains(key)) continue;
      auto handler = handler_for_file(rule, profiles, fallback, normalize_ext(k.ext));
      if (handler) selection.emplace(key, std::move(*handler));
    }
  }
  return selection;
}

RulesSnapshot snapshot_rules(const settings_records::RulesExtHandler& rules) {
  return {rules.rules, std::make_shared<const ProfileMap>(build_ext_handler_map(rules)),
          default_profile_name(rules)};
}

std::optional<std::string> match_content_rule(const RulesSnapshot& rules, std::string_view ext_lower,
                                              CoreRef core, std::uint8_t drive, std::uint32_t slot) {
  const ntfs_cache::ViewEntry only[] = {{drive, slot}};
  for (const auto& rule : rules.rules) {
    auto handler = handler_for_file(rule, *rules.profiles, rules.default_profile, ext_lower);
    if (!handler) continue;
    if (!rule_hits(rule, core, std::span<const ntfs_cache::ViewEntry>(only)).empty()) return handler;
  }
  return std::nullopt;
}

std::vector<std::optional<std::string>> match_content_rules(const RulesSnapshot& rules,
                                                            std::span<const LiveCandidate> candidates,
                                                            CoreRef core, std::uint8_t drive) {
  std::vector<std::optional<std::string>> out(candidates.size());
  std::vector<bool> settled(candidates.size(), false);
  for (const auto& rule : rules.rules) {
    // The candidates this rule would give a handler, keyed by slot (a slot may appear twice).
    std::unordered_map<std::uint32_t, std::vector<std::pair<std::size_t, std::string>>> wanted;
    std::vector<ntfs_cache::ViewEntry> entries;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      if (settled[i]) continue;
      auto handler = handler_for_file(rule, *rules.profiles, rules.default_profile, candidates[i].ext_lower);
      if (!handler) continue;
      auto& list = wanted[candidates[i].slot];
      if (list.empty()) entries.push_back({drive, candidates[i].slot});
      list.emplace_back(i, std::move(*handler));
    }
    if (entries.empty()) continue;
    for (const ntfs_cache::ViewEntry& hit :
         rule_hits(rule, core, std::span<const ntfs_cache::ViewEntry>(entries))) {
      auto it = wanted.find(hit.slot);
      if (it == wanted.end()) continue;
      for (auto& [i, handler] : it->second) {
        if (settled[i]) continue;
        settled[i] = true;
        out[i] = handler;
      }
    }
  }
  return out;
}

}  // namespace vandrelle::com::content
