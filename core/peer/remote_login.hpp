// Logging in to remote servers: one login (`remote_login`), a login that fills the token table
// (`login_to_remote_server`) and the keeper that keeps every registered server logged in.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "core/peer/peer_client.hpp"
#include "core/peer/registry.hpp"

namespace vandrelle::peer {

// Each login attempt and each liveness test, from connecting to the last byte of the reply.
inline constexpr std::chrono::milliseconds kLoginLimit{3000};

// Logs in to `server` (POST {base_url}/api/login) and answers the token record, or why not.
// Changes no table, except that the first successful login over HTTPS records the peer's
// certificate in the registry's pins; every login is checked against the pin in force. Plain HTTP
// is refused unless the address is a loopback one (the body carries the password).
std::expected<RemoteServerToken, PeerError> remote_login(RemoteRegistry& registry,
                                                         const RemoteServerStruct& server);

// remote_login, then the record into the token table under the server's name.
std::expected<std::pair<std::string, RemoteServerToken>, PeerError> login_to_remote_server(
    RemoteRegistry& registry, const RemoteServerStruct& server);

// GET {base_url}/api/ver within the login limit: true for a status in 200..299.
bool remote_alive(RemoteRegistry& registry, const std::string& name, const RemoteServerToken& token);

// A request of this instance's own to the logged-in server `name` (a feature's peer call): the
// URL is the server's address without trailing "/" followed by `path`, the token goes in
// "authorization", and the server's pinned certificate is required. None while `name` is not
// logged in. The caller adds its headers and body and sends it with exchange() or PeerExchange.
std::optional<PeerRequest> request_to_peer(const RemoteRegistry& registry, const std::string& name,
                                           std::string method, std::string_view path);

// What the keeper does to a server; the daemon uses the real ones, tests their own.
struct KeeperOps {
  std::function<std::expected<RemoteServerToken, PeerError>(const RemoteServerStruct&)> login;
  std::function<bool(const std::string& name, const RemoteServerToken&)> alive;
};
KeeperOps real_keeper_ops(RemoteRegistry& registry);

// One pass of the keeper over every registered server, with the registry's clock read once:
// - a server without a token is logged in once its back-off has run out, or at once when the last
//   login did not reach it and it answers GET "/api/ver" again (so a restarted peer is logged in
//   again within a pass of its first answer, not after up to a minute of back-off);
// - a server with a token is tested at every pass (the states shown follow a peer that went away
//   within a pass or two); a failed test drops the token and tries a login at once, which either
//   logs in again (the failure was passing) or records why the server is not reached.
void keeper_pass(RemoteRegistry& registry, const KeeperOps& ops);

// Seconds between two liveness tests of a logged-in server.
inline constexpr std::uint64_t kLivenessEverySecs = 1;

// Starts the keeper on a thread of its own (a pass, then a second's sleep, for the life of the
// process). Only the first call of the process starts it.
void spawn_remote_logins(std::shared_ptr<RemoteRegistry> registry);

}  // namespace vandrelle::peer
