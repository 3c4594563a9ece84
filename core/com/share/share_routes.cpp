/*
 * Serves the share settings as JSON, one handler reading them and one updating them, and builds
 * the WebDAV route itself. Both handlers work on the saved file: an update checks the caller, then
 * under a lock loads the file, builds a whole new user list from the body and writes it back. The
 * route works from the record held for the life of the process instead, so a saved change needs
 * the restart that the update's reply announces. The base path is normalised by share_base_path on
 * every way in and out.
 */
#include "core/com/share/share_routes.hpp"

#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "core/com/share/dav_handler.hpp"
#include "core/com/share/share_login.hpp"
#include "core/com/share/share_paths.hpp"
#include "core/http/error_reply.hpp"
#include "core/http/json_body.hpp"
#include "core/http/text_codec.hpp"
#include "core/settings_records/messages.hpp"
#include "core/settings_records/password_rule.hpp"
#include "core/settings_records/settings_bundle.hpp"
#include "core/util/json/record_reader.hpp"

namespace vandrelle::com::share {

namespace {

using settings_records::ShareConfig;
using settings_records::ShareItem;
using settings_records::ShareUser;
namespace msg = settings_records::msg;

constexpr http::Refusal kInvalidRequest{http::RefusalStyle::json_error, "Invalid request"};

// Unicode white space at both ends, as the settings page's other password and name fields.
std::string trimmed(std::string_view text) {
  return std::string(settings_records::normalize_entered_password(text));
}

// The saved file, or the default record when it cannot be read.
ShareConfig saved_config(const std::filesystem::path& root) {
  auto loaded = settings_records::load_share_config(root);
  return loaded ? std::move(*loaded) : settings_records::default_share_config();
}

void write_read_reply(http::HttpReply& reply, const ShareConfig& config) {
  json::Writer w;
  w.begin_object();
  w.member("enabled", config.enabled);
  w.member("base_path", settings_records::share_base_path(config.base_path));
  w.key("users");
  w.begin_array();
  for (const ShareUser& user : config.users) {
    w.begin_object();
    w.member("username", user.username);
    // Tells only whether a verifier is stored; the verifier itself is not sent.
    w.member("password_set", !user.password.empty());
    settings_records::write_share_items(w, user.shares);
    w.end_object();
  }
  w.end_array();
  w.end_object();
  http::reply_json(reply, std::move(w).take());
}

// A share name has to match one URL segment, which cannot hold a "/". ".." is refused anywhere in
// the name, so "a..b" fails too.
bool invalid_share_name(std::string_view name) {
  return name.empty() || name.find('/') != std::string_view::npos ||
         name.find('\\') != std::string_view::npos || name.find("..") != std::string_view::npos;
}

// Steps 5 and 6 of the update: the new users, or the refusal's message.
std::expected<std::vector<ShareUser>, std::string_view> build_users(const ShareConfigUpdateRequest& body,
                                                                    const ShareConfig& saved,
                                                                    const ShareRouteInputs& inputs) {
  std::unordered_map<std::string, std::string> stored;
  for (const ShareUser& user : saved.users) stored[user.username] = user.password;  // the later one counts
  std::unordered_set<std::string> seen_users;
  // Starts empty and is filled from the body alone, so a saved user the body leaves out is removed
  // by the update. Any refusal returns before something is saved.
  std::vector<ShareUser> users;
  for (const auto& entry : body.users) {
    ShareUser user;
    user.username = trimmed(entry.username);
    if (user.username.empty()) return std::unexpected(msg::kUsernameRequired);
    // Compared after trimming, so "ann" and " ann " in one body are duplicates.
    if (!seen_users.insert(user.username).second) return std::unexpected(msg::kDuplicateUsername);
    const std::string password = trimmed(entry.password);
    if (!password.empty()) {
      if (const auto refusal = settings_records::password_rule_refusal(password))
        return std::unexpected(*refusal);
      auto hashed = settings_records::hash_share_password(password, inputs.hash_cost);
      // The prefix "Serialize failed: " is what the update handler looks for to answer 500 instead
      // of 400, so the two texts must change together.
      if (!hashed) return std::unexpected(std::string_view("Serialize failed: could not hash the password"));
      user.password = std::move(*hashed);
    } else if (auto it = stored.find(user.username); it != stored.end() && !it->second.empty()) {
      user.password = it->second;  // a clear value of an older file is hashed when the file is saved
    } else {
      // Reached with a blank password when the name is not in the saved file or has no verifier
      // there. A renamed user therefore counts as new and needs a password.
      return std::unexpected(std::string_view("Password is required for new user"));
    }
    // Made anew for each user: two users may have shares of the same name, one user may not.
    std::unordered_set<std::string> seen_shares;
    for (const ShareItem& item : entry.shares) {
      ShareItem share{trimmed(item.name), trimmed(item.root), item.read_only};
      if (invalid_share_name(share.name)) return std::unexpected(msg::kInvalidShareName);
      if (share.root.empty()) return std::unexpected(msg::kShareRootRequired);
      // LocalView::open would refuse such a root with EACCES, so it is turned down here, before it
      // can be saved.
      if (inputs.work_folder.holds(share.root)) return std::unexpected(kShareRootInWorkFolder);
      if (!seen_shares.insert(share.name).second) return std::unexpected(msg::kDuplicateShareName);
      user.shares.push_back(std::move(share));
    }
    users.push_back(std::move(user));
  }
  return users;
}

}  // namespace

json::Status read_json(json::Reader& r, ShareConfigUpdateRequest& out) {
  return json::read_record(
      r, "ShareConfigUpdateRequest",
      {json::required("current_password", out.current_password), json::required("enabled", out.enabled),
       json::optional("base_path", out.base_path), json::defaulted("users", out.users)});
}

// Reading takes the token alone; the update asks for the current password as well.
http::Handler get_share_config_handler(ShareRouteInputs inputs) {
  return [inputs = std::move(inputs)](http::RequestContext& context) {
    if (!inputs.check_token(context.request)) return http::render_unauthorized(context.reply);
    write_read_reply(context.reply, saved_config(inputs.root));
  };
}

http::Handler update_share_config_handler(ShareRouteInputs inputs) {
  // One update at a time: each reads the file, keeps its stored passwords and writes it back, so
  // two at once could otherwise drop each other's users.
  auto lock = std::make_shared<std::mutex>();
  // Copies of this handler share the one mutex through the pointer. Each call of
  // update_share_config_handler makes its own, so two handlers made for the same root would not
  // exclude each other.
  return [inputs = std::move(inputs), lock](http::RequestContext& context) {
    auto body = http::read_json_body<ShareConfigUpdateRequest>(context, kInvalidRequest);
    if (!body) return;
    const std::string current = trimmed(body->current_password);
    // Comes ahead of the token check, so a blank password gets 400 whatever the token is.
    if (current.empty()) return http::render_bad_request(context.reply, "Current password is required");
    // The password is verified only once the token has passed, and both failures get the same
    // reply.
    if (!inputs.check_token(context.request) || !inputs.verify_password(current))
      return http::render_unauthorized(context.reply);
    // Taken after the checks, so refused callers do not wait for it, and before the file is read,
    // so that the read and the save belong together. It stays held while passwords are hashed.
    std::lock_guard guard(*lock);
    const ShareConfig saved = saved_config(inputs.root);
    auto users = build_users(*body, saved, inputs);
    if (!users) {
      if (users.error().starts_with("Serialize failed: "))
        return http::render_json_error(context.reply, 500, users.error());
      return http::render_bad_request(context.reply, users.error());
    }
    ShareConfig next;
    next.enabled = body->enabled;
    // A body without a base path keeps the saved one.
    next.base_path = settings_records::share_base_path(body->base_path ? *body->base_path : saved.base_path);
    next.users = std::move(*users);
    auto saved_now = settings_records::save_share_config(std::move(next), inputs.root, inputs.hash_cost);
    if (!saved_now) {
      // Saving can fail in hashing too, since it hashes clear passwords carried over from an older
      // file; the message says which step failed.
      const bool hashing = saved_now.error().code() == settings_records::Error::Code::kHash;
      return http::render_store_failure(
          context.reply, saved_now.error().is_no_space(), 500,
          std::string(hashing ? "Serialize failed: " : "Failed to write config: ") +
              saved_now.error().message());
    }
    http::reply_json(context.reply, R"({"success":true,"restart_required":true})");
  };
}

http::Route share_route(std::shared_ptr<const ShareConfig> config, std::string base_path,
                        platform::WorkFolder work_folder, ShareLoginLimits limits) {
  // `config` is copied here because share_dav_handler takes it by move further down.
  auto login = std::make_shared<const ShareLogin>(config, limits);
  // Drops the leading "/" of the base path, so "/dav" becomes "dav/{**path}". The path must not be
  // empty, or substr(1) throws. This line has to come before `base_path` is moved into the
  // handler.
  http::Route route = http::Route::at(base_path.substr(1) + "/{**path}");
  // The login runs ahead of the handler and leaves the user name in the request state
  // kShareUserState.
  route.with(share_basic_auth_mw(std::move(login)));
  route.handler = share_dav_handler(std::move(config), std::move(base_path), std::move(work_folder));
  return route;
}

std::shared_ptr<const ShareConfig> share_config_in_effect() {
  // The record lives for the whole process; the handle only borrows it.
  static const std::shared_ptr<const ShareConfig> shared(&settings_records::share_config_lazy(),
                                                         [](const ShareConfig*) {});
  return shared;
}

const std::string& share_base_path_lazy() {
  static const std::string base = settings_records::share_base_path(share_config_in_effect()->base_path);
  return base;
}

bool is_share_path(std::string_view raw_path, std::string_view base_path) {
  // Only the base path's segments are compared: a path below it with a refused segment still
  // belongs to the share route (which answers 400), and its body must not reach an API route.
  std::size_t pos = 0;
  // Gives the next non-empty segment and moves `at` past it, or an empty view at the end of the
  // text.
  const auto next = [](std::string_view text, std::size_t& at) {
    while (at < text.size() && text[at] == '/') ++at;
    const std::size_t end = std::min(text.find('/', at), text.size());
    const std::string_view piece = text.substr(at, end - at);
    at = end;
    return piece;
  };
  std::size_t base_pos = 0;
  // Whole segments are compared: for the base "/dav", "//d%61v/x" matches and "/davx" does not. A
  // request path that runs out first yields an empty piece, which differs from `want`, so the
  // answer is false. A base without segments matches every path.
  for (std::string_view want = next(base_path, base_pos); !want.empty(); want = next(base_path, base_pos)) {
    if (http::percent_decode(next(raw_path, pos)) != want) return false;
  }
  return true;
}

}  // namespace vandrelle::com::share
