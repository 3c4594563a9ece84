// Which instances a content search asks, and in whose drive numbering.
//
// Every drive of the name index belongs to this instance (local flag 1) or to the peer whose name
// it carries. A peer numbers its own drives 0, 1, 2, ...: the k-th drive held here from a peer
// (by global index) is its drive k. A request is translated per instance: its drive scopes keep
// only that instance's drives, renumbered; an instance left with an empty scope is not asked.
//
// The exchange with a peer (the HTTP client, the login token) is handed in as `PeerExchange`, so
// this part needs no network. Thread-safe; nothing here keeps state between calls.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/com/content_search/content_search_route.hpp"
#include "core/com/search/search_routes.hpp"
#include "core/ntfs_cache/core_data.hpp"
#include "core/records/space_map_records.hpp"

namespace vandrelle::com::content_search {

// Per global drive index, that drive's index in its owner's numbering; none for another owner's.
using DriveTranslation = std::array<std::optional<std::uint8_t>, 256>;

// One instance a content search asks.
struct ContentSearchTarget {
  records::ContentSearchReqJson request;  // its drive scopes in the instance's own numbering
  std::string server_name;                // this instance's configured name, or the peer's owner name
  bool is_local = false;
  bool operator==(const ContentSearchTarget&) const = default;
};

// The scope in an owner's numbering: listed drives the table holds are renumbered, the others
// dropped; ascending without repeats; `local_only` false. An absent scope stays absent.
std::optional<records::DriveScopeJson> remap_drive_indices(
    const std::optional<records::DriveScopeJson>& scope, const DriveTranslation& table);

// The request for one owner, or none when its scope or its name condition's scope keeps no drive
// of that owner. An absent scope asks every owner.
std::optional<records::ContentSearchReqJson> scope_request_for_target(
    const records::ContentSearchReqJson& request, const DriveTranslation& table);

// The instances a (checked) request asks: this one first when it is asked (named
// `local_server_name`), then each peer owning a drive here, by name. At most 256 drives of an
// owner are numbered. The caller holds the read side of the name index's lock.
std::vector<ContentSearchTarget> build_content_search_targets(const records::ContentSearchReqJson& request,
                                                              const ntfs_cache::CoreData& core,
                                                              std::string_view local_server_name);

// The body a peer receives: the translated request as compact JSON, all sixteen members in their
// order, absent ones null.
std::string peer_request_body(const records::ContentSearchReqJson& request);

// One peer exchange: the peer's whole reply body, whatever its status (a refusal then fails to
// decode), empty when the request failed; none when the peer is not to be asked (not logged in),
// which leaves it out without a message.
using PeerExchange = std::function<std::optional<std::vector<std::uint8_t>>(const ContentSearchTarget&)>;

// The logged-in peers among `logged_in` that lend no drive to this index and do not carry the name
// of any drive here (this instance's own included), in the order given, without repeats and
// without `local_server_name`.
std::vector<std::string> unmounted_peer_names(const ntfs_cache::CoreData& core,
                                              const std::vector<std::string>& logged_in,
                                              std::string_view local_server_name = {});

// The `peers` hook of ContentSearchDeps: the peer targets of the request asked at the same time
// through `exchange`, the replies decoded at the same time (gather_instance_replies), one list per
// peer that was asked, in target order, snippets made safe (sanitize_peer_snippet). `core` must
// outlive the hook. With `logged_in`, a request without a drive scope also asks every logged-in
// peer that lends no drive here (its whole index, in its own numbering), after the owners of
// mounted drives, by name.
PeerContentSearch peer_content_search(search::CoreHandle core, PeerExchange exchange,
                                      PeerNames logged_in = {});

}  // namespace vandrelle::com::content_search
