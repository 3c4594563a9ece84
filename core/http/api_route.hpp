// One API route as the route table lists it, and the "api" subtree built from such a list.
//
// A route names its method, its path under "/api/", its handler, the shared states it receives
// besides the settings record, whether it needs the login token and whether a request may be
// forwarded to a registered remote server. The daemon supplies what fills the states, the token
// check and the forwarding step (ApiSteps); the route list itself says nothing about how they work.
//
// Routes are written as a method, a path and a handler, with each departure from the common case
// named where it is set:
//   ApiRoute::post("search", h).with(RouteState::core_data)
//   ApiRoute::get("ver", version_handler).open()
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/http/router.hpp"
#include "core/http/state_key.hpp"

namespace vandrelle::http {

enum class Access : std::uint8_t {
  token,  // the login-token check runs first; a request without a valid token gets 401
  open,   // public: no token check
};

// Where the login token may come from. A token in the query string ends up in logs, browser history
// and "Referer" headers, so only routes that the page opens as plain links (a download, a thumbnail,
// a preview, the update package) take it there; every other route takes the header only.
enum class TokenSource : std::uint8_t {
  header,           // "Authorization" header only; a query parameter "Authorization" is ignored
  header_or_query,  // the header, else the query parameter "Authorization"
};

enum class Forwarding : std::uint8_t {
  local,    // always handled here
  x_proxy,  // a request naming a remote server in "x-proxy" is forwarded (after the token check)
};

struct ApiRoute {
  static ApiRoute get(std::string path, Handler handler) {
    return make(Method::get, std::move(path), std::move(handler));
  }
  static ApiRoute post(std::string path, Handler handler) {
    return make(Method::post, std::move(path), std::move(handler));
  }
  static ApiRoute del(std::string path, Handler handler) {
    return make(Method::del, std::move(path), std::move(handler));
  }
  static ApiRoute make(Method method, std::string path, Handler handler) {
    ApiRoute route;
    route.method = method;
    route.path = std::move(path);
    route.handler = std::move(handler);
    return route;
  }

  // The route also receives `state`.
  ApiRoute& with(RouteState state) {
    states.push_back(state);
    return *this;
  }
  // A public route: no token check.
  ApiRoute& open() {
    access = Access::open;
    return *this;
  }
  // A link the page hands out opens this route: the token may also come as the query parameter
  // "Authorization" (GET routes only; see TokenSource).
  ApiRoute& query_token() {
    token_source = TokenSource::header_or_query;
    return *this;
  }
  // A request naming a remote server in "x-proxy" is forwarded there.
  ApiRoute& forwarded() {
    forwarding = Forwarding::x_proxy;
    return *this;
  }

  Method method = Method::get;
  std::string path;  // "search", "visual_query_task/{query_id}"
  Handler handler;
  std::vector<RouteState> states;  // besides the settings record, which every route receives
  Access access = Access::token;
  TokenSource token_source = TokenSource::header;
  Forwarding forwarding = Forwarding::local;
};

// The steps the table places around each handler.
struct ApiSteps {
  // Puts the settings record and the route's `states` into a request's state map.
  std::function<void(const std::vector<RouteState>&, RequestStateMap&)> fill_states;
  // The login-token check of Access::token routes.
  Middleware token_check;
  // The forwarding step of Forwarding::x_proxy routes; none passes every request on (remote
  // servers are not built yet).
  Middleware forward;
};

// The "api" route: one child per distinct path in order of first appearance, each with the step
// that hides a query-string token from requests whose route does not take one, then the route
// states, then the token check unless the path's first route is open, then the forwarding step when
// it asks for one, then one method child per route of that path. Routes of one path share the
// states, access and forwarding of the first route of the path; the token source is per method.
// Hiding the parameter (rather than teaching each check about it) covers the handler-side token
// checks too: no code behind a header-only route can see a query token.
Route build_api_tree(const std::vector<ApiRoute>& routes, const ApiSteps& steps);

// Removes every query parameter whose decoded name is `name` from the request target (the rest of
// the target stays byte for byte). Answers whether one was removed.
bool drop_query_param(HttpRequest& request, std::string_view name);

// A middleware step that passes a request when `admits` holds and otherwise answers 401 with no
// body of its own (the server adds its default error body).
Middleware require_login(std::function<bool(const HttpRequest&)> admits);

}  // namespace vandrelle::http
