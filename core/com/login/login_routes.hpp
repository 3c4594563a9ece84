// The login, the token check and the account settings routes of the local API.
//
//   POST /api/login            login_handler            public
//   POST /api/change_password  change_password_handler  token
//   GET  /api/get_config       get_config_handler       token
//   POST /api/update_config    update_config_handler    token
//
// Every refusal sets its status and writes no body of its own, so the server adds its default
// error body; a new password that breaks the password rule (settings_records/password_rule.hpp)
// carries the error value with the rule's sentence, and a store that failed for want of room
// answers 507 with http::kNoSpaceLeftText. All handlers are thread-safe and keep no state besides
// the AccountStore and the login throttle.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/com/login/account_store.hpp"
#include "core/http/login_throttle.hpp"
#include "core/http/login_token.hpp"
#include "core/http/router.hpp"

namespace vandrelle::com::login {

// True when `presented` is the account password whose stored form is `stored` (an Argon2id
// string, or a clear value of an older file, compared in constant time). An empty stored value
// means no password is set and matches nothing, so such an account cannot log in.
bool account_password_matches(std::string_view stored, std::string_view presented);
// How many presented passwords account_password_matches has checked since the start (each an
// Argon2id hash for a hashed account); for tests of the login throttle.
std::uint64_t account_password_checks();

// The token of a request: the whole "Authorization" header when it is present, not empty and made
// of TAB and visible ASCII only (no "Bearer " is removed); else the first query parameter
// "Authorization"; else none. A readable header decides alone.
std::optional<std::string> find_request_token(const http::HttpRequest& request);

// The claims pass while the user name matches byte for byte and the last password change lies
// strictly before the token's issue time.
bool claims_admit(const http::JwtClaims& claims, const Account& account);

// Token lookup and token test against the account as it stands now.
bool check_request_token(const http::HttpRequest& request, const AccountStore& store);

// Passes the request on when check_request_token holds; otherwise sets 401 and stops the chain.
http::Middleware jwt_auth_check_mw(std::shared_ptr<const AccountStore> store);

// `server_name` is answered in the login reply ("server_name" of the settings read at start).
// Every password check is taken from `throttle` first (by the request's remote address, its source
// and the user name); a held login is answered 401 like a wrong password, without a check, and the
// throttle's lines are logged.
http::Handler login_handler(
    std::shared_ptr<const AccountStore> store, std::string server_name,
    std::shared_ptr<http::LoginThrottle> throttle = std::make_shared<http::LoginThrottle>());
// Refuses a new password that breaks the password rule with 400; stores the accepted one as its
// hash (AccountStore::update).
http::Handler change_password_handler(std::shared_ptr<AccountStore> store);
// Answers from the settings record in the route state, which stays as read at start.
http::Handler get_config_handler(std::shared_ptr<const AccountStore> store);
http::Handler update_config_handler(std::shared_ptr<AccountStore> store);

}  // namespace vandrelle::com::login
