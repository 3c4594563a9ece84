#include "core/http/api_route.hpp"

#include <utility>

namespace vandrelle::http {

Route build_api_tree(const std::vector<ApiRoute>& routes, const ApiSteps& steps) {
  Route api = Route::at("api");
  // Index of the node of each path already placed. A path with several methods keeps one node, so
  // dispatch can tell "wrong method" from "no such path".
  std::vector<std::pair<std::string, std::size_t>> node_of_path;
  for (const ApiRoute& route : routes) {
    std::size_t node = api.children.size();
    for (const auto& [path, index] : node_of_path) {
      if (path == route.path) node = index;
    }
    if (node == api.children.size()) {
      Route path_route = Route::at(route.path);
      path_route.with(route_state_mw(
          [fill = steps.fill_states, states = route.states](RequestStateMap& map) { fill(states, map); }));
      if (route.access == Access::token && steps.token_check) path_route.with(steps.token_check);
      if (route.forwarding == Forwarding::x_proxy && steps.forward) path_route.with(steps.forward);
      api.child(std::move(path_route));
      node_of_path.emplace_back(route.path, node);
    }
    api.children[node].child(Route::method_filter(route.method, route.handler));
  }
  return api;
}

Middleware require_login(std::function<bool(const HttpRequest&)> admits) {
  return [admits = std::move(admits)](RequestContext& context) {
    if (admits(context.request)) return true;
    context.reply.status = 401;
    return false;
  };
}

}  // namespace vandrelle::http
