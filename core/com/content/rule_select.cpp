#include "core/com/content/rule_select.hpp"

#include <algorithm>
#include <mutex>

#include "core/ntfs_cache/full_path.hpp"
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

std::optional<ContentTarget> content_target_of_hit(const ntfs_cache::CoreData& core,
                                                   ntfs_cache::ViewEntry hit) {
  if (hit.drive >= core.drive_count() || hit.slot >= core.slots[hit.drive].size()) return std::nullopt;
  // Hits on drives mounted from peers are the peers' to index.
  if (hit.drive >= core.local_flags.size() || core.local_flags[hit.drive] != 1) return std::nullopt;
  const ntfs_cache::FileInfo& entry = core.slots[hit.drive][hit.slot];
  if (entry.is_free() || hit.drive >= core.inode_indexes.size()) return std::nullopt;
  const auto inode = core.inode_indexes[hit.drive].inode_of(hit.slot);
  if (!inode) return std::nullopt;
  return ContentTarget{*inode, hit.drive,
                       std::string(ntfs_cache::name_extension(name_arena::interned_name_bytes(entry.name),
                                                              /*is_dir=*/entry.is_dir != 0))};
}

Selection content_name_prefilter(const settings_records::RulesExtHandler& rules, CoreRef core) {
  const ProfileMap profiles = build_ext_handler_map(rules);
  const std::string fallback = default_profile_name(rules);
  Selection selection;
  for (const auto& rule : rules.rules) {
    const std::vector<ntfs_cache::ViewEntry> hits = rule_hits(rule, core, std::nullopt);
    std::vector<ContentTarget> kept;
    kept.reserve(hits.size());
    {
      std::shared_lock lock(*core.lock);
      for (const ntfs_cache::ViewEntry& hit : hits) {
        auto target = content_target_of_hit(*core.data, hit);
        // The one-byte keys of folders and of names without "." say there is no extension; no
        // profile entry can stand for them.
        if (!target || target->extension == std::string_view("\x00", 1) || target->extension == "\x01")
          continue;
        kept.push_back(std::move(*target));
      }
    }
    for (const ContentTarget& t : kept) {
      const FileKey key{t.drive, t.inode};
      if (selection.contains(key)) continue;
      auto handler = handler_for_file(rule, profiles, fallback, normalize_ext(t.extension));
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
