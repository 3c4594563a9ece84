#include "core/http/api_route.hpp"

#include <algorithm>
#include <utility>

#include "core/http/text_codec.hpp"

namespace vandrelle::http {

Route build_api_tree(const std::vector<ApiRoute>& routes, const ApiSteps& steps) {
  Route api = Route::at("api");
  // Index of the node of each path already placed. A path with several methods keeps one node, so
  // dispatch can tell "wrong method" from "no such path".
  std::vector<std::pair<std::string, std::size_t>> node_of_path;
  // The methods of each node that take a query-string token.
  std::vector<std::vector<Method>> query_token_methods;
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
      query_token_methods.emplace_back();
    }
    if (route.token_source == TokenSource::header_or_query) query_token_methods[node].push_back(route.method);
    api.children[node].child(Route::method_filter(route.method, route.handler));
  }
  for (std::size_t node = 0; node < api.children.size(); ++node) {
    auto& steps_of_node = api.children[node].middleware;
    steps_of_node.insert(
        steps_of_node.begin(), [methods = query_token_methods[node]](RequestContext& context) {
          const Method method = context.request.method == Method::head ? Method::get : context.request.method;
          if (std::find(methods.begin(), methods.end(), method) == methods.end()) {
            drop_query_param(context.request, "Authorization");
          }
          return true;
        });
  }
  return api;
}

bool drop_query_param(HttpRequest& request, std::string_view name) {
  const std::size_t question = request.target.find('?');
  if (question == std::string::npos) return false;
  const std::string_view query = std::string_view(request.target).substr(question + 1);
  std::string kept;
  bool dropped = false;
  std::size_t start = 0;
  while (start <= query.size()) {
    std::size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    const std::string_view piece = query.substr(start, end - start);
    // The name is judged as the token lookup reads it (percent escapes and "+" decoded), so an
    // escaped spelling of the name cannot slip through.
    const auto pairs = parse_form_urlencoded(piece);
    if (!pairs.empty() && pairs.front().first == name) {
      dropped = true;
    } else {
      if (!kept.empty()) kept.push_back('&');
      kept.append(piece);
    }
    start = end + 1;
  }
  if (!dropped) return false;
  request.target.resize(question);
  if (!kept.empty()) request.target += "?" + kept;
  return true;
}

Middleware require_login(std::function<bool(const HttpRequest&)> admits) {
  return [admits = std::move(admits)](RequestContext& context) {
    if (admits(context.request)) return true;
    context.reply.status = 401;
    return false;
  };
}

}  // namespace vandrelle::http
