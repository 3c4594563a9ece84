#include "core/com/login/login_routes.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>

#include "base/log.hpp"
#include "core/com/login/login_records.hpp"
#include "core/com/login/route_checks.hpp"
#include "core/http/api_route.hpp"
#include "core/http/error_reply.hpp"
#include "core/http/json_body.hpp"
#include "core/settings_records/password_rule.hpp"
#include "core/settings_records/share_password.hpp"

namespace vandrelle::com::login {

std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool refuse_weak_password(http::HttpReply& reply, std::string_view password) {
  const auto refusal = settings_records::password_rule_refusal(password);
  if (!refusal) return false;
  reply.status = 400;
  reply.error_value =
      http::ServerErrorValue{400, std::string(http::error_status_text(400).name), std::string(*refusal)};
  return true;
}

void fail_store(http::HttpReply& reply, const StoreError& error) {
  base::log(base::LogLevel::error, "login", "Failed to write config: " + error.message);
  if (error.no_space) return http::fail_no_space(reply);
  reply.status = 500;
}

namespace {

// Stores a change of the settings when `password` is the account password at the moment of the
// store. The check runs under the store's lock, so two concurrent changes cannot both pass with
// the same old password. Answers 200 with an empty body, 401, 507 when the disk is full, or 500;
// each failed write is logged.
void store_with_password(http::RequestContext& context, AccountStore& store, const std::string& password,
                         const std::function<void(settings::Config&)>& apply) {
  bool password_ok = true;
  const auto saved = store.update([&](settings::Config& config) {
    password_ok = account_password_matches(config.password, password);
    if (password_ok) apply(config);
    return password_ok;
  });
  if (!password_ok) {
    context.reply.status = 401;
    return;
  }
  if (!saved) return fail_store(context.reply, saved.error());
  context.reply.status = 200;
  context.reply.write("");
}

}  // namespace

namespace {
std::atomic<std::uint64_t> g_password_checks{0};
}  // namespace

std::uint64_t account_password_checks() { return g_password_checks.load(std::memory_order_relaxed); }

bool account_password_matches(std::string_view stored, std::string_view presented) {
  g_password_checks.fetch_add(1, std::memory_order_relaxed);
  // The account's stored form is the share users' one: an Argon2id string, or a clear legacy
  // value compared in constant time; an empty value matches nothing.
  return settings_records::verify_share_password(stored, presented);
}

std::optional<std::string> find_request_token(const http::HttpRequest& request) {
  if (const auto header = request.headers.get("authorization");
      header && !header->empty() && http::is_visible_ascii(*header)) {
    return std::string(*header);
  }
  return request.query_param("Authorization");
}

bool claims_admit(const http::JwtClaims& claims, const Account& account) {
  return claims.username == account.username && account.last_password_change < claims.iat;
}

bool check_request_token(const http::HttpRequest& request, const AccountStore& store) {
  const auto token = find_request_token(request);
  if (!token) return false;
  const auto claims = http::decode_login_token(*token, store.signing_secret(), http::make_token_validation());
  return claims && claims_admit(*claims, store.account());
}

http::Middleware jwt_auth_check_mw(std::shared_ptr<const AccountStore> store) {
  return http::require_login([store = std::move(store)](const http::HttpRequest& request) {
    return check_request_token(request, *store);
  });
}

http::Handler login_handler(std::shared_ptr<const AccountStore> store, std::string server_name,
                            std::shared_ptr<http::LoginThrottle> throttle) {
  return [store = std::move(store), server_name = std::move(server_name),
          throttle = std::move(throttle)](http::RequestContext& context) {
    const auto body = http::read_json_body<LoginReqJson>(context);
    if (!body) return;
    const std::string& address = context.request.remote_address;
    const auto now = http::LoginThrottle::Clock::now();
    // The check is taken before the hash, in one step, so a burst of simultaneous guesses cannot
    // all pass the throttle before the first of them fails. A held guesser gets the plain refusal,
    // without its password being looked at: the same reply as a wrong password, so the delay
    // cannot be told from a miss, and no hash is computed.
    auto attempt = throttle->admit(address, body->username, now);
    if (!attempt) {
      context.reply.status = 401;
      return;
    }
    const Account account = store->account();
    // Both comparisons always run, so the time taken does not tell which one failed.
    const bool user_ok = http::constant_time_equals(body->username, account.username);
    const bool password_ok = account_password_matches(account.password, body->password);
    if (!user_ok || !password_ok) {
      for (const std::string& line : attempt->failed(http::LoginThrottle::Clock::now()))
        base::log(base::LogLevel::warning, "login", line);
      context.reply.status = 401;
      return;
    }
    attempt->succeeded(http::LoginThrottle::Clock::now());
    // A token issued in the second of a password change would never pass (its "iat" must exceed the
    // change), so a login right after a change is dated one second later.
    const std::int64_t iat = std::max(now_seconds(), account.last_password_change + 1);
    LoginResJson reply{server_name, http::sign_login_token({body->username, iat}, store->signing_secret())};
    http::reply_json(context.reply, json::to_text(reply));
  };
}

http::Handler change_password_handler(std::shared_ptr<AccountStore> store) {
  return [store = std::move(store)](http::RequestContext& context) {
    const auto body = read_authorized_body<ChangePasswordReqJson>(context, *store);
    if (!body || refuse_weak_password(context.reply, body->new_password)) return;
    store_with_password(context, *store, body->old_password, [&](settings::Config& config) {
      config.password = body->new_password;
      config.last_password_change = now_seconds();
    });
  };
}

http::Handler get_config_handler(std::shared_ptr<const AccountStore> store) {
  return [store = std::move(store)](http::RequestContext& context) {
    if (!check_request_token(context.request, *store)) {
      context.reply.status = 401;
      return;
    }
    // The settings as last stored, not the record read at start: after a successful update_config
    // the page that reads them back must see what it saved (the other routes take the new values at
    // the next start).
    http::reply_json(context.reply, write_config_res_json(store->stored()));
  };
}

http::Handler update_config_handler(std::shared_ptr<AccountStore> store) {
  return [store = std::move(store)](http::RequestContext& context) {
    const auto body = read_authorized_body<UpdateConfigReqJson>(context, *store);
    if (!body) return;
    store_with_password(context, *store, body->current_password,
                        [&](settings::Config& config) { body->apply_to(config); });
  };
}

}  // namespace vandrelle::com::login
