// The daemon's route table: every API route of the features built into this program, each with
// its route states and token check, then the catch-all route that serves the web interface.
#pragma once

#include <filesystem>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/http/router.hpp"

namespace vandrelle::settings {
struct Config;
}
namespace vandrelle::index {
struct CoreData;
}
namespace vandrelle::login {
class AccountStore;
}

namespace vandrelle::daemon {

// The name index behind its process-wide reader-writer lock: searches read, watcher batches write.
struct SharedCore {
  mutable std::shared_mutex lock;
  std::unique_ptr<index::CoreData> data;  // GUARDED_BY(lock)
};

// One API route: path under "/api/", method, handler, which shared states it receives, whether it
// is public (no token check).
struct ApiRoute {
  http::Method method;
  std::string path;  // "search", "visual_query_task/{query_id}"
  http::Handler handler;
  bool needs_core = false;
  bool is_public = false;
};

struct RouterInputs {
  std::shared_ptr<const settings::Config> settings;
  std::shared_ptr<SharedCore> core;
  std::shared_ptr<login::AccountStore> accounts;
  std::filesystem::path static_dir = "static";
};

// The API routes of the features this program carries.
std::vector<ApiRoute> builtin_api_routes(const RouterInputs& inputs);

// Builds the whole table: "api" with one child per path (route states, then the token check for
// non-public routes, then one child per method), then the catch-all GET route of the static files.
http::Route build_router(const RouterInputs& inputs, const std::vector<ApiRoute>& api_routes);

}  // namespace vandrelle::daemon
