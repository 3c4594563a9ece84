// The WebDAV share: its settings routes and its route under the base path.
//
//   GET  /api/share_config   get_share_config_handler     token
//   POST /api/share_config   update_share_config_handler  token, and the account password again
//   every method under the share base path (default "/share"): share_route, Basic login of the
//   share users (share_login.hpp), then the WebDAV handler (dav_handler.hpp)
//
// The serving side takes the share settings once, at start: a saved change is answered
// "restart_required" and applies after the daemon restarts. The settings routes read the file
// afresh on every call; the update replaces it atomically (owner-only), one update at a time. A
// new password of a share user keeps the password rule (settings_records/password_rule.hpp), and no
// shared folder may lie in the daemon's working folder (the serving side refuses such a folder as
// well, should the file say otherwise). Refusals of the settings routes are {"error": text}.
// Everything here is thread-safe.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/com/share/share_login.hpp"
#include "core/http/router.hpp"
#include "core/platform/work_folder.hpp"
#include "core/settings_records/share_config.hpp"
#include "core/util/json/json.hpp"

namespace vandrelle::com::share {

// The refusal of a shared folder in the daemon's working folder.
inline constexpr std::string_view kShareRootInWorkFolder =
    "A shared folder may not lie in the program's working folder, which holds its settings and keys";

// The body of POST /api/share_config.
struct ShareConfigUpdateRequest {
  std::string current_password;
  bool enabled = false;
  std::optional<std::string> base_path;                         // absent: the saved base path stays
  std::vector<settings_records::ShareUserUpdateRequest> users;  // absent: no users
};
json::Status read_json(json::Reader& r, ShareConfigUpdateRequest& out);

struct ShareRouteInputs {
  // The working folder that holds "config".
  std::filesystem::path root;
  // The login-token check (the one the login hoop runs), run again by the handlers.
  std::function<bool(const http::HttpRequest&)> check_token;
  // True when the entered password (trimmed) is the account password.
  std::function<bool(std::string_view password)> verify_password;
  // The cost of the password hashes the update stores (tests lower it).
  settings_records::PasswordHashCost hash_cost = {};
  // The folder no share may lie in (the daemon's working folder).
  platform::WorkFolder work_folder = {};
};

http::Handler get_share_config_handler(ShareRouteInputs inputs);
http::Handler update_share_config_handler(ShareRouteInputs inputs);

// The route of the shares: the base path's segments with "{**path}" below (the base path itself
// matches too), every method, the Basic login hoop, then the WebDAV handler. `base_path` is the
// normalised base path; nothing in `work_folder` is served.
http::Route share_route(std::shared_ptr<const settings_records::ShareConfig> config, std::string base_path,
                        platform::WorkFolder work_folder, ShareLoginLimits limits = {});

// The share settings in effect for this process (settings_records::share_config_lazy) as a shared
// handle, and their normalised base path; both made at first use and never changed.
std::shared_ptr<const settings_records::ShareConfig> share_config_in_effect();
const std::string& share_base_path_lazy();

// True when the request path (still encoded) is the base path or lies below it: the requests whose
// bodies the transport streams to the share.
bool is_share_path(std::string_view raw_path, std::string_view base_path);

}  // namespace vandrelle::com::share
