// The route tree of the local HTTP API and its dispatcher.
//
// A route is a node with an optional path pattern, an optional method filter, middleware steps, an
// optional handler and ordered children. Dispatch walks the tree depth first in insertion order with
// backtracking; the first route that leads to a handler with the whole path consumed wins. Patterns
// use literal segments, "{name}" for one segment and "{**name}" for the rest of the path (also none).
//
// The tree is built once at start-up and shared read-only by every connection, so dispatch takes no
// lock. Handlers and middleware run on the blocking workers of the server, one request at a time per
// RequestContext.
#pragma once

#include <any>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/http/http_message.hpp"
#include "core/http/origin_policy.hpp"
#include "core/http/state_key.hpp"

namespace vandrelle::http {

enum class StateLookupError { missing, wrong_type };
// "missing" or "wrong type".
std::string_view to_string(StateLookupError error);

// Per-request map from text keys to shared values, filled by `route_state_mw`. Values are shared
// handles: putting one in copies the handle, never the data behind it. Handlers use the typed keys
// of state_key.hpp; the text forms serve keys that have no constant yet.
class RequestStateMap {
 public:
  template <class T>
  void put(StateKey<T> key, std::shared_ptr<T> value) {
    put(std::string(key.name), std::move(value));
  }
  template <class T>
  std::expected<std::shared_ptr<T>, StateLookupError> get(StateKey<T> key) const {
    return get<T>(key.name);
  }

  template <class T>
  void put(std::string key, std::shared_ptr<T> value) {
    entries_.insert_or_assign(std::move(key), std::any(std::move(value)));
  }

  template <class T>
  std::expected<std::shared_ptr<T>, StateLookupError> get(std::string_view key) const {
    const auto it = entries_.find(std::string(key));
    if (it == entries_.end()) return std::unexpected(StateLookupError::missing);
    if (const auto* value = std::any_cast<std::shared_ptr<T>>(&it->second)) return *value;
    return std::unexpected(StateLookupError::wrong_type);
  }

 private:
  std::unordered_map<std::string, std::any> entries_;
};

// Path parameters of the matched route, by name: "{query_id}" holds one decoded segment, "{**path}"
// the remaining decoded segments joined with "/" (with a final "/" when the request path had one).
class RouteParams {
 public:
  std::optional<std::string_view> get(std::string_view name) const;
  void push(std::string name, std::string value) { values_.emplace_back(std::move(name), std::move(value)); }
  void truncate(std::size_t size) { values_.resize(size); }
  std::size_t size() const { return values_.size(); }

 private:
  std::vector<std::pair<std::string, std::string>> values_;
};

struct RequestContext {
  HttpRequest& request;
  HttpReply& reply;
  RequestStateMap states;
  RouteParams params;
};

using Handler = std::function<void(RequestContext&)>;
// A middleware step: true passes the request on; false stops the chain and the reply as written so
// far is sent.
using Middleware = std::function<bool(RequestContext&)>;

// The route state middleware: puts a route's shared states into the request's map (replacing
// entries with the same keys) and passes the request on; it never stops the chain.
Middleware route_state_mw(std::function<void(RequestStateMap&)> fill);

struct Route {
  // Builds a route from a pattern such as "sync/records/pull" or "{**path}"; "" for none.
  static Route at(std::string_view pattern);
  static Route method_filter(Method method, Handler handler);

  Route& with(Middleware step) {
    middleware.push_back(std::move(step));
    return *this;
  }
  Route& child(Route route) {
    children.push_back(std::move(route));
    return *this;
  }

  struct Segment {
    enum class Kind : std::uint8_t { literal, param, rest } kind;
    std::string text;  // the literal, or the parameter's name
  };
  std::vector<Segment> pattern;
  std::optional<Method> method;
  std::vector<Middleware> middleware;
  Handler handler;
  std::vector<Route> children;
  // Read on the root only: which pages' origins serve_request admits (none set: every origin).
  std::shared_ptr<const OriginPolicy> origins;
};

// Cuts a request path into decoded segments: split at "/", empty pieces dropped, each piece
// percent-decoded on its own with invalid UTF-8 replaced by U+FFFD.
std::vector<std::string> split_path_segments(std::string_view path);

// The path of a request target (its query cut off) spelled as the router reads it: segments
// decoded and joined by single slashes, so "/%61pi//search" gives "/api/search". Whatever picks a
// worker pool or a body limit by path asks this, so another spelling of a route is that route.
// Costs nothing for a target already spelled plainly (no "%", no empty segment).
std::string routed_path(std::string_view target);

struct DispatchResult {
  const Handler* handler = nullptr;      // null when no route accepted the request
  std::vector<const Middleware*> chain;  // middleware from the root down
  RouteParams params;
  bool path_matched = false;  // some pattern took the whole path
};

DispatchResult find_route(const Route& root, Method method, std::string_view path);

// Runs one request through the whole service: a request whose "Origin" the root's policy refuses is
// answered 403 at once; otherwise route search, the middleware chain and the handler, 405/404 when
// nothing accepts it, 200 when nothing set a status, the CORS headers (204 for a preflight); and
// last the default error body for an error status without a body of its own.
void serve_request(const Route& root, HttpRequest& request, HttpReply& reply);

}  // namespace vandrelle::http
