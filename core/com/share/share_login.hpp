// The share's own login: HTTP Basic credentials of the share users, checked against their stored
// password verifiers.
//
// Every refusal is the same reply (status 401, the Basic challenge for the realm "Vandrelle Share"
// and the DAV headers): a name that no user has is checked against a fixed dummy verifier, so a
// client learns from neither the reply nor its delay whether the name exists. Each check computes an
// Argon2id hash over 64 MiB, so only a few run at once; the others wait for a slot.
//
// Basic clients send their credentials with every request, and a WebDAV session is many requests
// (a folder copy is one per file). So credentials that verified are remembered for a few minutes
// in memory, under a keyed hash of the name and password (BLAKE2b with a key drawn at start, never
// stored), and a request with the very same credentials passes on that hash alone: one Argon2id
// check per session instead of one per request. Nothing of the password itself is kept, and the
// share settings a process serves never change while it runs, so a remembered verification cannot
// outlive a password change.
//
// Every full check is taken from a login throttle (http/login_throttle.hpp) before its hash, keyed
// by the source address, the source it belongs to and the user name: a held login is refused
// without any check, and the throttle's lines are logged (the address or source, the name and the
// count; never a password). The throttle's hold is asked before the remembered credentials, so a
// held guesser cannot test guesses against them. Thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/http/login_throttle.hpp"
#include "core/http/router.hpp"
#include "core/settings_records/share_config.hpp"

namespace vandrelle::com::share {

inline constexpr std::string_view kShareRealm = "Vandrelle Share";
inline constexpr std::string_view kDavClasses = "1,2";
inline constexpr std::string_view kDavAllow =
    "OPTIONS,GET,HEAD,PUT,DELETE,PROPFIND,PROPPATCH,MKCOL,COPY,MOVE,LOCK,UNLOCK";
// The per-request state that carries the logged-in user name from the hoop to the handler.
inline constexpr std::string_view kShareUserState = "share_user";

struct BasicCredentials {
  std::string username;
  std::string password;

  bool operator==(const BasicCredentials&) const = default;
};

// The "Authorization" header read as Basic credentials: scheme "basic" in any case, standard
// Base64 with its padding, valid UTF-8, user and password split at the first ":" (no ":": all of
// it is the user name and the password is empty). Anything else, or an empty user name: none.
std::optional<BasicCredentials> check_basic_credentials(const http::HttpRequest& request);

// The headers "DAV", "MS-Author-Via" and "Allow", in this order.
void add_dav_headers(http::HttpReply& reply);
// The uniform 401: challenge, DAV headers, "Content-Length" "0", empty body.
void write_share_challenge(http::HttpReply& reply);

struct ShareLoginLimits {
  // Hashes computed at once (each takes 64 MiB at the default cost).
  unsigned max_concurrent = 4;
  // How long a verified login is remembered, and how many are.
  std::chrono::seconds remembered_for{5 * 60};
  std::size_t max_remembered = 1024;
  http::ThrottleLimits throttle = {};
};

class ShareLogin {
 public:
  explicit ShareLogin(std::shared_ptr<const settings_records::ShareConfig> config,
                      ShareLoginLimits limits = {});
  ~ShareLogin();

  // The user name when the request's credentials name a share user and the password matches.
  std::optional<std::string> authenticate(const http::HttpRequest& request) const;

  // How many Argon2id checks have run since the start (for tests of the cache and the throttle).
  std::uint64_t hashes_computed() const;

 private:
  struct Rep;
  std::unique_ptr<Rep> rep_;
};

// The hoop: OPTIONS passes without a login; otherwise a request that authenticates passes with
// the user name in the state kShareUserState, and every other one gets write_share_challenge.
http::Middleware share_basic_auth_mw(std::shared_ptr<const ShareLogin> login);

}  // namespace vandrelle::com::share
