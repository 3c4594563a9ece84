// The daemon's route table: every API route of the features built into this program, each with
// its route states and token check, then the catch-all route that serves the web interface.
#pragma once

#include <filesystem>
#include <memory>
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
};

// The API routes of the features this program carries.
std::vector<http::ApiRoute> builtin_api_routes(const RouterInputs& inputs);

// Builds the whole table: "api" with one child per path (route states, then the token check for
// token routes, then one child per method), then the catch-all GET route of the static files.
http::Route build_router(const RouterInputs& inputs, const std::vector<http::ApiRoute>& api_routes);

}  // namespace vandrelle::daemon
