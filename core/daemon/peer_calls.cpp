#include "core/daemon/peer_calls.hpp"

#include <chrono>

#include "core/com/content_search/peer_reply.hpp"
#include "core/peer/peer_client.hpp"
#include "core/peer/remote_login.hpp"

namespace vandrelle::daemon {

namespace {

// A peer that has not answered a whole search (or hashed a batch) in this time contributes nothing.
constexpr std::chrono::milliseconds kPeerSearchLimit{30'000};
// The reply reader refuses anything larger anyway; the client stops reading just past it.
constexpr std::size_t kPeerReplyMaxBytes = com::content_search::kPeerReplyTraversalWords * 8 + (1u << 20);

}  // namespace

com::content_search::PeerExchange content_peer_exchange(std::shared_ptr<peer::RemoteRegistry> registry) {
  return [registry = std::move(registry)](const com::content_search::ContentSearchTarget& target)
             -> std::optional<std::vector<std::uint8_t>> {
    auto request =
        peer::request_to_peer(*registry, target.server_name, "POST", "/api/content_search_data_internal");
    if (!request) return std::nullopt;
    request->headers.emplace_back("content-type", "application/json");
    // The peer writes this name into its rows: the name under which this instance knows it.
    request->headers.emplace_back("server_name", target.server_name);
    request->body = com::content_search::peer_request_body(target.request);
    request->total_limit = kPeerSearchLimit;
    request->connect_limit = kPeerSearchLimit;
    request->idle_limit = std::chrono::seconds(0);
    auto reply = peer::exchange_preferring_http3(std::move(*request), kPeerReplyMaxBytes);
    if (!reply) return std::vector<std::uint8_t>{};
    if (reply->status == 401) registry->token_refused(target.server_name);
    return std::vector<std::uint8_t>(reply->body.begin(), reply->body.end());
  };
}

com::duplicate::HashExchange duplicate_hash_exchange(std::shared_ptr<peer::RemoteRegistry> registry) {
  return [registry = std::move(registry)](const std::string& server, std::vector<std::uint8_t> body)
             -> std::expected<std::vector<std::uint8_t>, com::duplicate::PeerHashError> {
    using Error = com::duplicate::PeerHashError;
    auto request = peer::request_to_peer(*registry, server, "POST", "/api/duplicate_hash_internal");
    if (!request) return std::unexpected(Error{Error::Kind::exchange, "not logged in"});
    request->headers.emplace_back("content-type", "application/octet-stream");
    request->body = std::string(body.begin(), body.end());
    request->total_limit = kPeerSearchLimit;
    request->connect_limit = kPeerSearchLimit;
    request->idle_limit = std::chrono::seconds(0);
    auto reply = peer::exchange_preferring_http3(std::move(*request),
                                                 com::duplicate::kHashTraversalWords * 8 + (1u << 20));
    if (!reply) return std::unexpected(Error{Error::Kind::exchange, std::move(reply.error().message)});
    if (reply->status == 401) registry->token_refused(server);
    if (reply->status < 200 || reply->status > 299)
      return std::unexpected(Error{Error::Kind::exchange, "status " + std::to_string(reply->status)});
    return std::vector<std::uint8_t>(reply->body.begin(), reply->body.end());
  };
}

com::content_search::PeerNames logged_in_peer_names(std::shared_ptr<peer::RemoteRegistry> registry) {
  return [registry = std::move(registry)] {
    std::vector<std::string> names;
    for (const auto& [name, token] : registry->tokens()) names.push_back(name);
    return names;
  };
}

}  // namespace vandrelle::daemon
