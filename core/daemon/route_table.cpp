#include "core/daemon/route_table.hpp"

#include "core/com/login/login_routes.hpp"
#include "core/daemon/system_routes.hpp"
#include "core/http/static_files.hpp"
#include "core/ntfs_cache/core_data.hpp"
#include "core/settings/config.hpp"

namespace vandrelle::daemon {

std::vector<ApiRoute> builtin_api_routes(const RouterInputs& inputs) {
  using http::Method;
  std::vector<ApiRoute> routes = {
      {Method::post, "login", login::login_handler(inputs.accounts, inputs.settings->server_name), false, true},
      {Method::post, "change_password", login::change_password_handler(inputs.accounts)},
      {Method::post, "update_config", login::update_config_handler(inputs.accounts)},
      {Method::get, "get_config", login::get_config_handler(inputs.accounts)},
      {Method::get, "agreement", agreement_handler, false, true},
      {Method::get, "ver", version_handler, false, true},
      {Method::get, "relaunch", relaunch_handler},
      {Method::get, "macos/permissions", status_handler},
      {Method::post, "internal/shutdown", shutdown_handler},
  };
  return routes;
}

http::Route build_router(const RouterInputs& inputs, const std::vector<ApiRoute>& api_routes) {
  http::Route api = http::Route::at("api");
  // Routes of one path share one node; the order of first appearance is kept.
  std::vector<std::pair<std::string, std::size_t>> node_of_path;
  for (const ApiRoute& route : api_routes) {
    std::size_t node = api.children.size();
    for (const auto& [path, index] : node_of_path) {
      if (path == route.path) node = index;
    }
    if (node == api.children.size()) {
      http::Route path_route = http::Route::at(route.path);
      path_route.with(http::route_state_mw([settings = inputs.settings, core = inputs.core,
                                            needs_core = route.needs_core](http::RequestStateMap& map) {
        map.put(http::RequestStateMap::type_key<settings::Config>(), settings);
        if (needs_core) map.put("core_data_arc_rwlock", core);
      }));
      if (!route.is_public) path_route.with(login::jwt_auth_check_mw(inputs.accounts));
      api.child(std::move(path_route));
      node_of_path.emplace_back(route.path, node);
    }
    api.children[node].child(http::Route::method_filter(route.method, route.handler));
  }
  http::Route root = http::Route::at("");
  root.child(std::move(api));
  root.child(http::Route::at("{**path}").child(
      http::Route::method_filter(http::Method::get, http::precompressed_static_handler(inputs.static_dir))));
  return root;
}

}  // namespace vandrelle::daemon
