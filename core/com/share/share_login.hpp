// The share's own login: HTTP Basic credentials of the share users, checked against their stored
// password verifiers on every request (no login cache).
//
// Every refusal is the same reply (status 401, the Basic challenge for the realm "Vandrelle Share"
// and the DAV headers), and costs the same time: a name that no user has is checked against a
// fixed dummy verifier, so a client learns from neither the reply nor its delay whether the name
// exists. Each check computes an Argon2id hash over 64 MiB, so only a few run at once; the others
// wait for a slot. Thread-safe.
#pragma once

#include <memory>
#include <optional>
#include <string>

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

class ShareLogin {
 public:
  // `max_concurrent` bounds the hashes computed at once (each takes 64 MiB at the default cost).
  explicit ShareLogin(std::shared_ptr<const settings_records::ShareConfig> config,
                      unsigned max_concurrent = 4);
  ~ShareLogin();

  // The user name when the request's credentials name a share user and the password matches.
  std::optional<std::string> authenticate(const http::HttpRequest& request) const;

 private:
  struct Rep;
  std::unique_ptr<Rep> rep_;
};

// The hoop: OPTIONS passes without a login; otherwise a request that authenticates passes with
// the user name in the state kShareUserState, and every other one gets write_share_challenge.
http::Middleware share_basic_auth_mw(std::shared_ptr<const ShareLogin> login);

}  // namespace vandrelle::com::share
