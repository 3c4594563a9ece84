// The steps the account routes share: the token check before a body is used, the password rule
// for a new password, and the reply to a store that failed.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/com/login/account_store.hpp"
#include "core/com/login/login_routes.hpp"
#include "core/http/json_body.hpp"

namespace vandrelle::com::login {

// The request's JSON body once its token passes; none when the body cannot be read (the body
// reader has set the refusal) or the token does not pass (401).
template <class T>
std::optional<T> read_authorized_body(http::RequestContext& context, const AccountStore& store) {
  auto body = http::read_json_body<T>(context);
  if (!body) return std::nullopt;
  if (!check_request_token(context.request, store)) {
    context.reply.status = 401;
    return std::nullopt;
  }
  return body;
}

// True, with 400 and the rule's sentence as the reply's error value (the route writes no body of
// its own), when `password` breaks the password rule.
bool refuse_weak_password(http::HttpReply& reply, std::string_view password);

// Logs a failed store of the settings and answers 507 when the disk is full, else 500.
void fail_store(http::HttpReply& reply, const StoreError& error);

// Seconds since the epoch, the unit of the account's last password change.
std::int64_t now_seconds();

}  // namespace vandrelle::com::login
