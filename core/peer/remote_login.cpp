/*
 * Performs logins to remote servers and keeps them alive from a background thread. Each login is a
 * POST whose reply becomes a token record, checked against the pin held in the registry. The
 * keeper reads servers, tokens and back-off from the registry, calls login and liveness through
 * KeeperOps, and writes the outcomes back, which steer its next pass. Other peer calls start from
 * request_to_peer, which needs a token stored by an earlier login.
 */
#include "core/peer/remote_login.hpp"

#include <atomic>
#include <thread>

#include <fmt/format.h>

#include "base/log.hpp"
#include "core/http/error_reply.hpp"
#include "core/http/request_paths.hpp"
#include "core/peer/messages.hpp"
#include "core/peer/peer_client.hpp"
#include "core/util/json/record_reader.hpp"

namespace vandrelle::peer {

namespace {

// The peer's login reply: "server_name", "access_token" and "platform", in any order, or the
// three values as an array in that order.
struct LoginReply {
  std::string server_name;
  std::string access_token;
  settings_records::Platform platform = settings_records::Platform::kUnknown;
};

// All three fields are required, so a 2xx reply lacking one fails to parse and counts as a refused
// login.
json::Status read_json(json::Reader& r, LoginReply& out) {
  return json::read_record(
      r, "LoginResJson",
      {json::required("server_name", out.server_name), json::required("access_token", out.access_token),
       json::custom<settings_records::read_platform>("platform", json::Presence::kRequired, out.platform)});
}

// One attempt with one HTTP version. The error kind matters to the keeper: a bad status or an
// unreadable body is `refused`, which means the server did answer and must wait out its back-off.
std::expected<RemoteServerToken, PeerError> login_attempt(RemoteRegistry& registry,
                                                          const RemoteServerStruct& server,
                                                          HttpVersion version) {
  PeerRequest request;
  request.method = "POST";
  request.url = join_url(server.base_url, "/api/login");
  request.headers = {{"Content-Type", "application/json"}};
  request.body = settings_records::serialize_remote_login_body(server.username, server.password);
  request.version = version;
  request.total_limit = kLoginLimit;
  request.connect_limit = kLoginLimit;
  request.idle_limit = std::chrono::seconds(0);
  request.fresh_client = true;
  // Empty at the first login, when there is nothing to compare with yet; the digest from the reply
  // is then recorded below.
  request.pin = {server.name, registry.pin(server.name)};
  // Accepts a reply body of at most 1 MiB (1 << 20 bytes).
  auto reply = exchange(std::move(request), 1u << 20);
  if (!reply) return std::unexpected(std::move(reply.error()));
  if (reply->status < 200 || reply->status > 299) {
    return std::unexpected(
        PeerError{PeerError::Kind::refused,
                  fmt::format(msg::kRemoteLoginFailed, reply->status,
                              http::error_status_text(static_cast<std::uint16_t>(reply->status)).name)});
  }
  auto parsed = json::parse<LoginReply>(reply->body);
  if (!parsed)
    return std::unexpected(
        PeerError{PeerError::Kind::refused, std::string(msg::kErrorDecodingBody) + parsed.error().message()});
  // Comes after the status and body checks, so a failed login never creates a pin. It also catches
  // a different certificate recorded by another login while this one was under way. A reply
  // without a digest skips the step.
  if (reply->certificate_digest && !registry.record_pin(server.name, *reply->certificate_digest))
    return std::unexpected(
        PeerError{PeerError::Kind::certificate, fmt::format(msg::kCertificateMismatch, server.name)});
  return RemoteServerToken{server.base_url, server.protocol, std::move(parsed->access_token),
                           parsed->platform};
}

}  // namespace

std::expected<RemoteServerToken, PeerError> remote_login(RemoteRegistry& registry,
                                                         const RemoteServerStruct& server) {
  // Checked before any attempt, since the request body carries the password.
  if (is_plain_http_url(server.base_url) && !is_loopback_url(server.base_url))
    return std::unexpected(
        PeerError{PeerError::Kind::setup, fmt::format(msg::kPlainHttpRemote, server.base_url)});
  if (server.protocol != 3) return login_attempt(registry, server, HttpVersion::ordinary);
  // Each attempt has its own 3-second limit, so a server set to protocol 3 can take about 6
  // seconds to fail. Any failure of the first attempt leads to the second, a refusal included.
  auto first = login_attempt(registry, server, HttpVersion::http3);
  if (first) return first;
  base::log(base::LogLevel::warning, "peer",
            fmt::format(msg::kHttp3Fallback, server.name, server.base_url, first.error().message));
  auto second = login_attempt(registry, server, HttpVersion::ordinary);
  if (!second)
    return std::unexpected(
        PeerError{second.error().kind,
                  fmt::format(msg::kRemoteLoginFailedBoth, first.error().message, second.error().message)});
  // Liveness tests and peer requests choose their HTTP version from the token, so they stay off
  // HTTP/3 after a fallback. The server entry still says 3, and the next login tries HTTP/3 again.
  second->protocol = 2;
  return second;
}

std::expected<std::pair<std::string, RemoteServerToken>, PeerError> login_to_remote_server(
    RemoteRegistry& registry, const RemoteServerStruct& server) {
  auto token = remote_login(registry, server);
  if (!token) return std::unexpected(std::move(token.error()));
  // Stored under the registered name, not the one the peer reports. Back-off and the logged_in
  // hook are left to the caller.
  registry.put_token(server.name, *token);
  return std::pair{server.name, std::move(*token)};
}

// Sends no token, so it tells whether the server answers, not whether the token is still accepted.
// The exchange is started and judged by its status alone; the body is not read here.
bool remote_alive(RemoteRegistry& registry, const std::string& name, const RemoteServerToken& token) {
  PeerRequest request;
  request.url = join_url(token.base_url, "/api/ver");
  request.version = token.protocol == 3 ? HttpVersion::http3 : HttpVersion::ordinary;
  request.total_limit = kLoginLimit;
  request.connect_limit = kLoginLimit;
  request.idle_limit = std::chrono::seconds(0);
  request.pin = {name, registry.pin(name)};
  auto started = PeerExchange::start(std::move(request));
  return started && (*started)->status() >= 200 && (*started)->status() <= 299;
}

std::optional<PeerRequest> request_to_peer(const RemoteRegistry& registry, const std::string& name,
                                           std::string method, std::string_view path) {
  // A copy, so the request built from it stays whole if the token is dropped meanwhile.
  const std::optional<RemoteServerToken> token = registry.token(name);
  if (!token) return std::nullopt;
  PeerRequest request;
  request.method = std::move(method);
  request.url = join_url(token->base_url, path);
  request.headers.emplace_back("authorization", token->token);
  request.version = token->protocol == 3 ? HttpVersion::http3 : HttpVersion::ordinary;
  request.pin = {name, registry.pin(name)};
  return request;
}

// Both functions hold a reference to `registry`, which must outlive the returned ops.
KeeperOps real_keeper_ops(RemoteRegistry& registry) {
  KeeperOps ops;
  ops.login = [&registry](const RemoteServerStruct& server) { return remote_login(registry, server); };
  ops.alive = [&registry](const std::string& name, const RemoteServerToken& token) {
    return remote_alive(registry, name, token);
  };
  return ops;
}

namespace {

// A login now; its outcome goes into the tables.
void log_in_now(RemoteRegistry& registry, const KeeperOps& ops, const RemoteServerStruct& server) {
  auto logged_in = ops.login(server);
  if (!logged_in) {
    // Only a transport failure marks the server unreachable and so open to early probing.
    // Refusals, certificate and setup errors wait out the back-off.
    registry.note_login_failure(server.name, logged_in.error().kind == PeerError::Kind::transport,
                                std::move(logged_in.error().message));
    return;
  }
  // The token goes in before the hook runs, so the hook can already make requests to this server.
  registry.put_token(server.name, std::move(*logged_in));
  registry.note_login_success(server.name);
  if (registry.hooks().logged_in) registry.hooks().logged_in(server.name);
}

}  // namespace

void keeper_pass(RemoteRegistry& registry, const KeeperOps& ops) {
  // A copy, so no table is locked during the network calls below. They run one after another, and
  // a slow server delays those behind it.
  const std::vector<RemoteServerStruct> servers = registry.servers();
  if (servers.empty()) return;
  const std::uint64_t now = registry.now();
  for (const RemoteServerStruct& server : servers) {
    if (http::trim_unicode(server.name).empty()) continue;
    const std::optional<RemoteServerToken> token = registry.token(server.name);
    const BackoffEntry entry = registry.backoff(server.name);
    if (!token) {
      if (now < entry.next_attempt_at) {
        // The probe carries no token: only the address and the protocol of the login are used.
        const RemoteServerToken probe{server.base_url, server.protocol, "", {}};
        // Probes only servers marked unreachable. If a login failed at 100 with an 8-second wait,
        // a pass at 103 skips a server that refused, but logs in to an unreachable one as soon as
        // the probe succeeds.
        if (!entry.unreachable || !ops.alive(server.name, probe)) continue;
      }
      log_in_now(registry, ops, server);
      continue;
    }
    // A clock set back would make the subtraction wrap, so it counts as 0 and the test is put off.
    // With last_ok_at 1000, a pass at 1000 skips the server and one at 1001 tests it. A last_ok_at
    // of 0, as after a login that noted no success, makes the test due at once.
    const std::uint64_t since = now < entry.last_ok_at ? 0 : now - entry.last_ok_at;
    if (since < kLivenessEverySecs) continue;
    if (ops.alive(server.name, *token)) {
      registry.note_alive(server.name);
    } else {
      // Dropped before the new login, so that a failure leaves the server listed as logged out
      // with its error. The back-off is not consulted for this attempt.
      registry.drop_token(server.name);
      log_in_now(registry, ops, server);
    }
  }
}

void spawn_remote_logins(std::shared_ptr<RemoteRegistry> registry) {
  static std::atomic_flag started = ATOMIC_FLAG_INIT;
  // test_and_set returns the earlier value: false for the first caller, true for later ones, whose
  // registry is then ignored.
  if (started.test_and_set()) return;
  // The thread owns a share of the registry, which keeps the reference inside `ops` valid for as
  // long as the loop runs.
  std::thread([registry = std::move(registry)] {
    const KeeperOps ops = real_keeper_ops(*registry);
    for (;;) {
      keeper_pass(*registry, ops);
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
  }).detach();
}

}  // namespace vandrelle::peer
