#include "core/com/login/first_start_routes.hpp"

#include <chrono>

#include "base/log.hpp"
#include "core/com/login/login_routes.hpp"
#include "core/com/login/route_checks.hpp"
#include "core/http/error_reply.hpp"
#include "core/http/json_body.hpp"
#include "core/settings_records/password_rule.hpp"
#include "core/util/json/json.hpp"
#include "core/util/json/writer.hpp"

namespace vandrelle::com::login {

json::Status read_json(json::Reader& r, FirstStartPasswordReqJson& out) {
  return json::read_record(r, "FirstStartPasswordReqJson", {json::required("password", out.password)});
}

http::Handler first_start_status_handler(std::shared_ptr<const AccountStore> store) {
  return [store = std::move(store)](http::RequestContext& context) {
    json::Writer w;
    w.begin_object();
    w.member("password_set", !store->account().password.empty());
    w.end_object();
    http::reply_json(context.reply, w.str());
  };
}

http::Handler first_start_password_handler(std::shared_ptr<AccountStore> store) {
  return [store = std::move(store)](http::RequestContext& context) {
    const auto body = read_authorized_body<FirstStartPasswordReqJson>(context, *store);
    // The same rule as every other new password.
    if (!body || refuse_weak_password(context.reply, body->password)) return;
    // Decided under the store's lock: of two first passwords sent at once, only one is stored.
    bool first = false;
    std::string username;
    const auto saved = store->update([&](settings::Config& config) {
      first = config.password.empty();
      if (!first) return false;
      config.password = body->password;
      config.last_password_change = now_seconds();
      username = config.username;
      return true;
    });
    if (!first) {
      context.reply.status = 409;
      return;
    }
    if (!saved) return fail_store(context.reply, saved.error());
    base::log(base::LogLevel::info, "login", "The account's first password was set");
    json::Writer w;
    w.begin_object();
    w.member("username", username);
    w.end_object();
    http::reply_json(context.reply, w.str());
  };
}

}  // namespace vandrelle::com::login
