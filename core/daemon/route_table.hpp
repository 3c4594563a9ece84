// The daemon's route table: every API route of the features built into this program, each with
// its route states and token check, then the catch-all route that serves the web interface.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "core/http/api_route.hpp"
#include "core/http/router.hpp"
#include "core/settings/work_paths.hpp"
#include "core/settings_records/share_config.hpp"
#include "core/settings_records/shared_states.hpp"

namespace vandrelle::settings {
struct Config;
}
namespace vandrelle::ntfs_cache {
struct SharedCore;
}
namespace vandrelle::com::login {
class AccountStore;
}
namespace vandrelle::com::content {
class ContentService;
}
namespace vandrelle::peer {
class RemoteRegistry;
}

namespace vandrelle::daemon {

struct RouterInputs {
  std::shared_ptr<const settings::Config> settings;
  std::shared_ptr<ntfs_cache::SharedCore> core;
  std::shared_ptr<com::login::AccountStore> accounts;
  std::filesystem::path static_dir = settings::work_paths::kStaticFolder;
  // The five settings states kept in memory; empty pointers until the daemon opens them.
  settings_records::SettingsStates settings_states = {};
  // The WebDAV share settings in effect; the share route exists only when they are enabled.
  std::shared_ptr<const settings_records::ShareConfig> share_config = {};
  // Content indexing; its routes are left out while it is absent.
  std::shared_ptr<com::content::ContentService> content = {};
  // The remote servers, their tokens and pins, over `settings_states`; without it the login_remote
  // routes are left out and forwarded routes run here.
  std::shared_ptr<peer::RemoteRegistry> remotes = {};
};

// The API routes of the features this program carries.
std::vector<http::ApiRoute> builtin_api_routes(const RouterInputs& inputs);

// Builds the whole table: "api" with one child per path (route states, then the token check for
// token routes, then one child per method), then the catch-all GET route of the static files.
http::Route build_router(const RouterInputs& inputs, const std::vector<http::ApiRoute>& api_routes);

// True for request paths whose routes answer at once from memory or the page cache (GET /api/ver
// and the static files of the web interface), which the server runs on its network threads. A path
// with a percent escape is never light: it could decode to an API route that blocks. With the WebDAV
// share on (`share_base` its base path, else empty), its paths are never light either: they check a
// password hash and read and write files.
bool is_light_path(std::string_view path, std::string_view share_base = {});

// True for the paths of the routes that peers call: "/api/..._internal" and everything below
// "/api/sync/".
bool is_peer_path(std::string_view path);

// Whether a request (its method and path) reaches one of the peers' routes among `routes`: a route
// that exists, with its method, not merely a path of the peers' form (which would reach the web
// interface's files). The test holds its own copy of the patterns; thread-safe.
std::function<bool(http::Method, std::string_view path)> peer_route_test(
    const std::vector<http::ApiRoute>& routes);

}  // namespace vandrelle::daemon
