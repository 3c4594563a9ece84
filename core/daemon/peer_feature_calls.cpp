#include "core/daemon/peer_feature_calls.hpp"

#include <algorithm>
#include <optional>
#include <shared_mutex>
#include <utility>

#include <boost/beast/http/status.hpp>
#include <fmt/format.h>

#include "core/http/state_key.hpp"
#include "core/ntfs_cache/core_data.hpp"
#include "core/peer/messages.hpp"
#include "core/peer/peer_client.hpp"
#include "core/peer/registry.hpp"

namespace vandrelle::daemon {

namespace {

using Clock = std::chrono::steady_clock;

// A peer's reply is held in memory whole; one larger than this is refused rather than read on.
constexpr std::size_t kMaxReplyBytes = 64u << 20;

std::string status_text(int status) {
  const auto reason = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
  return std::to_string(status) + " " + std::string(reason.data(), reason.size());
}

// A peer's token never goes out in the clear beyond this machine: plain HTTP only to loopback.
bool clear_text_elsewhere(std::string_view url) {
  return peer::is_plain_http_url(url) && !peer::is_loopback_url(url);
}

peer::PeerRequest post_to(const peer::RemoteRegistry& registry, const std::string& name,
                          const settings_records::RemoteServerToken& login, std::string url, std::string body,
                          std::chrono::milliseconds limit) {
  peer::PeerRequest request;
  request.method = "POST";
  request.url = std::move(url);
  request.headers.emplace_back("Content-Type", "application/json");
  request.headers.emplace_back("Authorization", login.token);
  request.body = std::move(body);
  request.version = login.protocol == 3 ? peer::HttpVersion::http3 : peer::HttpVersion::ordinary;
  request.total_limit = limit;
  request.connect_limit = limit;
  request.idle_limit = std::chrono::seconds(0);
  request.pin = {name, registry.pin(name)};
  return request;
}

}  // namespace

std::vector<std::string> mounted_peer_names(const ntfs_cache::CoreData& core) {
  std::vector<std::string> names;
  const std::size_t drives = std::min(core.local_flags.size(), core.server_names.size());
  for (std::size_t d = 0; d < drives; ++d)
    if (core.local_flags[d] == 0) names.push_back(core.server_names[d]);
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

com::bookmarks::PeerTargets bookmark_peer_targets(std::shared_ptr<peer::RemoteRegistry> registry) {
  return [registry = std::move(registry)](const http::RequestStateMap& states) {
    std::vector<com::bookmarks::ServerTarget> targets;
    auto shared = states.get(http::kCoreDataState);
    if (!shared || !*shared) return targets;
    std::vector<std::string> names;
    {
      std::shared_lock lock((*shared)->lock);
      if ((*shared)->data) names = mounted_peer_names(*(*shared)->data);
    }
    for (std::string& name : names) {
      std::optional<settings_records::RemoteServerToken> login = registry->token(name);
      if (login) targets.push_back({std::move(name), std::move(login), false});
    }
    return targets;
  };
}

com::bookmarks::PeerCall bookmark_peer_call(std::shared_ptr<peer::RemoteRegistry> registry,
                                            std::chrono::milliseconds limit) {
  return [registry = std::move(registry), limit](
             const com::bookmarks::ServerTarget& target, std::string_view path,
             std::string body) -> std::expected<std::string, records::BookmarkServerError> {
    const auto failure = [&](std::string code, std::string message) {
      return std::unexpected(records::BookmarkServerError{target.name, std::move(code), std::move(message)});
    };
    if (!target.login) return failure("unreachable", "not logged in");
    if (clear_text_elsewhere(target.login->base_url))
      return failure("unreachable", fmt::format(peer::msg::kPlainHttpRemote, target.login->base_url));
    peer::PeerRequest request = post_to(*registry, target.name, *target.login,
                                        target.login->base_url + std::string(path), std::move(body), limit);
    request.headers.emplace_back("server_name", target.name);
    const Clock::time_point began = Clock::now();
    // Past the limit the client gives up on its own; whatever the error says then, it is a timeout.
    const auto transport = [&](std::string message) {
      if (Clock::now() - began >= limit - std::chrono::milliseconds(50))
        return failure("timeout", fmt::format("no response within {} ms", limit.count()));
      return failure("unreachable", std::move(message));
    };
    auto started = peer::start_preferring_http3(std::move(request));
    if (!started) return transport(std::move(started.error().message));
    peer::PeerExchange& exchange = **started;
    if (exchange.status() < 200 || exchange.status() > 299)
      return failure("http_status", status_text(exchange.status()));
    std::string reply;
    for (;;) {
      auto piece = exchange.next_chunk();
      if (!piece) return transport(std::move(piece.error().message));
      if (!*piece) break;
      if (reply.size() + (*piece)->size() > kMaxReplyBytes)
        return failure("invalid_response", fmt::format("reply larger than {} bytes", kMaxReplyBytes));
      reply += **piece;
    }
    return reply;
  };
}

com::icon::PeerIconPost icon_peer_post(std::shared_ptr<peer::RemoteRegistry> registry) {
  return [registry = std::move(registry)](
             const std::string& server, const settings_records::RemoteServerToken& login,
             const std::string& url, const std::string& body, std::chrono::milliseconds limit) {
    using State = com::icon::PeerPostResult::State;
    com::icon::PeerPostResult result;
    if (clear_text_elsewhere(url)) return result;  // unsent
    auto started = peer::start_preferring_http3(post_to(*registry, server, login, url, body, limit));
    if (!started) return result;  // unsent
    peer::PeerExchange& exchange = **started;
    result.status = static_cast<unsigned>(exchange.status());
    for (;;) {
      auto piece = exchange.next_chunk();
      if (!piece) {
        result.state = State::kBodyFailed;
        return result;
      }
      if (!*piece) break;
      if (result.body.size() + (*piece)->size() > kMaxReplyBytes) {
        result.state = State::kBodyFailed;
        return result;
      }
      result.body += **piece;
    }
    result.state = State::kComplete;
    return result;
  };
}

}  // namespace vandrelle::daemon
