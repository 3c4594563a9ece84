#include "core/com/content_search/fan_out.hpp"

#include <algorithm>
#include <future>
#include <map>
#include <shared_mutex>

#include "core/com/content_search/peer_reply.hpp"
#include "core/com/content_search/snippets.hpp"
#include "core/util/json/json.hpp"

namespace vandrelle::com::content_search {

namespace {

constexpr std::size_t kMaxDrives = 256;

// (global index, owner index) pairs of every owner, this instance under the empty key.
struct Owners {
  std::vector<std::pair<std::uint8_t, std::uint8_t>> local;
  std::map<std::string, std::vector<std::pair<std::uint8_t, std::uint8_t>>> peers;
};

Owners owners_of(const ntfs_cache::CoreData& core) {
  Owners owners;
  const std::size_t drives = std::min(core.drive_count(), kMaxDrives);
  for (std::size_t d = 0; d < drives; ++d) {
    const auto global = static_cast<std::uint8_t>(d);
    if (d < core.local_flags.size() && core.local_flags[d] == 1) {
      owners.local.emplace_back(global, global);
      continue;
    }
    const std::string owner = d < core.server_names.size() ? core.server_names[d] : std::string();
    auto& pairs = owners.peers[owner];
    // A count of 256 would not fit a drive index; such drives stay out of every scope.
    if (pairs.size() < kMaxDrives) pairs.emplace_back(global, static_cast<std::uint8_t>(pairs.size()));
  }
  return owners;
}

DriveTranslation table_of(const std::vector<std::pair<std::uint8_t, std::uint8_t>>& pairs) {
  DriveTranslation table;
  for (const auto& [global, owned] : pairs) table[global] = owned;
  return table;
}

}  // namespace

std::optional<records::DriveScopeJson> remap_drive_indices(
    const std::optional<records::DriveScopeJson>& scope, const DriveTranslation& table) {
  if (!scope) return std::nullopt;
  records::DriveScopeJson out;
  for (const std::uint8_t d : scope->drive_indices)
    if (table[d]) out.drive_indices.push_back(*table[d]);
  std::sort(out.drive_indices.begin(), out.drive_indices.end());
  out.drive_indices.erase(std::unique(out.drive_indices.begin(), out.drive_indices.end()),
                          out.drive_indices.end());
  out.local_only = false;
  return out;
}

std::optional<records::ContentSearchReqJson> scope_request_for_target(
    const records::ContentSearchReqJson& request, const DriveTranslation& table) {
  records::ContentSearchReqJson out = request;
  out.drive_scope = remap_drive_indices(request.drive_scope, table);
  if (out.drive_scope && out.drive_scope->drive_indices.empty()) return std::nullopt;
  if (out.file_search_condition) {
    out.file_search_condition->drive_scope =
        remap_drive_indices(request.file_search_condition->drive_scope, table);
    const auto& condition = out.file_search_condition->drive_scope;
    if (condition && condition->drive_indices.empty()) return std::nullopt;
  }
  return out;
}

std::vector<ContentSearchTarget> build_content_search_targets(const records::ContentSearchReqJson& request,
                                                              const ntfs_cache::CoreData& core,
                                                              std::string_view local_server_name) {
  const Owners owners = owners_of(core);
  std::vector<ContentSearchTarget> targets;
  if (auto local = scope_request_for_target(request, table_of(owners.local)))
    targets.push_back({std::move(*local), std::string(local_server_name), true});
  for (const auto& [name, pairs] : owners.peers)
    if (auto peer = scope_request_for_target(request, table_of(pairs)))
      targets.push_back({std::move(*peer), name, false});
  return targets;
}

std::string peer_request_body(const records::ContentSearchReqJson& request) { return json::to_text(request); }

std::vector<std::string> unmounted_peer_names(const ntfs_cache::CoreData& core,
                                              const std::vector<std::string>& logged_in,
                                              std::string_view local_server_name) {
  const Owners owners = owners_of(core);
  std::vector<std::string> names;
  for (const std::string& name : logged_in) {
    // The name of this instance's own drives is never a peer to ask (a peer registered under it
    // would be asked for this instance's rows again).
    const bool own =
        std::find(core.server_names.begin(), core.server_names.end(), name) != core.server_names.end();
    if (name.empty() || name == local_server_name || own || owners.peers.contains(name)) continue;
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  }
  return names;
}

PeerContentSearch peer_content_search(search::CoreHandle core, PeerExchange exchange, PeerNames logged_in) {
  return [core = std::move(core), exchange = std::move(exchange),
          logged_in = std::move(logged_in)](const records::ContentSearchReqJson& request) {
    std::vector<ContentSearchTarget> targets;
    std::vector<std::string> unmounted;
    const std::vector<std::string> names = logged_in ? logged_in() : std::vector<std::string>();
    if (core.lock && core.data) {
      std::shared_lock lock(*core.lock);
      if (*core.data) {
        targets = build_content_search_targets(request, **core.data, {});
        unmounted = unmounted_peer_names(**core.data, names);
      }
    }
    std::erase_if(targets, [](const ContentSearchTarget& t) { return t.is_local; });
    // A peer lending no drive has nothing to translate: only an unscoped search reaches it, and
    // it then searches all of its own drives.
    std::sort(unmounted.begin(), unmounted.end());
    for (const std::string& name : unmounted)
      if (auto whole = scope_request_for_target(request, DriveTranslation{}))
        targets.push_back({std::move(*whole), name, false});
    // Every peer at once: the search waits for the slowest, which its client's time-out bounds.
    std::vector<std::future<std::optional<std::vector<std::uint8_t>>>> asked;
    asked.reserve(targets.size());
    for (const ContentSearchTarget& target : targets)
      asked.push_back(std::async(std::launch::async, [&exchange, &target] {
        try {
          return exchange(target);
        } catch (const std::exception&) {
          return std::optional<std::vector<std::uint8_t>>(std::vector<std::uint8_t>{});
        }
      }));
    std::vector<InstanceReply> replies;
    for (auto& answer : asked) {
      auto body = answer.get();
      if (body) replies.push_back({std::move(*body), false});
    }
    std::vector<GatheredRows> lists = gather_instance_replies(replies);
    // The page shows snippets as HTML: what a peer sends is text but for our own hit tags.
    for (GatheredRows& list : lists)
      for (records::ContentSearchItemJson& row : list.rows)
        if (row.snippet) row.snippet = sanitize_peer_snippet(*row.snippet);
    return lists;
  };
}

}  // namespace vandrelle::com::content_search
