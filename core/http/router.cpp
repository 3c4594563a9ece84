#include "core/http/router.hpp"

#include "core/http/error_reply.hpp"
#include "core/http/text_codec.hpp"

namespace vandrelle::http {

std::string_view to_string(StateLookupError error) {
  return error == StateLookupError::missing ? "missing" : "wrong type";
}

std::optional<std::string_view> RouteParams::get(std::string_view name) const {
  for (const auto& [key, value] : values_) {
    if (key == name) return std::string_view(value);
  }
  return std::nullopt;
}

Middleware route_state_mw(std::function<void(RequestStateMap&)> fill) {
  return [fill = std::move(fill)](RequestContext& context) {
    fill(context.states);
    return true;
  };
}

Route Route::at(std::string_view pattern) {
  Route route;
  while (!pattern.empty()) {
    const auto slash = pattern.find('/');
    const std::string_view piece = pattern.substr(0, slash);
    pattern = slash == std::string_view::npos ? std::string_view() : pattern.substr(slash + 1);
    if (piece.empty()) continue;
    if (piece.starts_with("{**") && piece.ends_with("}")) {
      route.pattern.push_back({Segment::Kind::rest, std::string(piece.substr(3, piece.size() - 4))});
    } else if (piece.starts_with("{") && piece.ends_with("}")) {
      route.pattern.push_back({Segment::Kind::param, std::string(piece.substr(1, piece.size() - 2))});
    } else {
      route.pattern.push_back({Segment::Kind::literal, std::string(piece)});
    }
  }
  return route;
}

Route Route::method_filter(Method method, Handler handler) {
  Route route;
  route.method = method;
  route.handler = std::move(handler);
  return route;
}

std::vector<std::string> split_path_segments(std::string_view path) {
  std::vector<std::string> segments;
  while (!path.empty()) {
    const auto slash = path.find('/');
    const std::string_view piece = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    if (!piece.empty()) segments.push_back(utf8_lossy(percent_decode(piece)));
  }
  return segments;
}

std::string routed_path(std::string_view target) {
  const std::string_view path = target.substr(0, target.find('?'));
  const bool plain = path.find('%') == std::string_view::npos && path.find("//") == std::string_view::npos &&
                     (path.size() <= 1 || path.back() != '/');
  if (plain) return std::string(path);
  std::string out;
  for (const std::string& segment : split_path_segments(path)) {
    out += '/';
    out += segment;
  }
  return out.empty() ? std::string("/") : out;
}

namespace {

struct Matcher {
  const std::vector<std::string>& segments;
  bool trailing_slash;
  Method method;
  DispatchResult& result;

  // Consumes the route's pattern from `pos`; returns the new position or nothing.
  std::optional<std::size_t> consume(const Route& route, std::size_t pos) {
    for (const auto& segment : route.pattern) {
      switch (segment.kind) {
        case Route::Segment::Kind::literal:
          if (pos >= segments.size() || segments[pos] != segment.text) return std::nullopt;
          ++pos;
          break;
        case Route::Segment::Kind::param:
          if (pos >= segments.size()) return std::nullopt;
          result.params.push(segment.text, segments[pos++]);
          break;
        case Route::Segment::Kind::rest: {
          std::string rest;
          for (std::size_t k = pos; k < segments.size(); ++k) {
            if (k > pos) rest.push_back('/');
            rest += segments[k];
          }
          if (trailing_slash && pos < segments.size()) rest.push_back('/');
          result.params.push(segment.text, std::move(rest));
          pos = segments.size();
          break;
        }
      }
    }
    return pos;
  }

  bool visit(const Route& route, std::size_t pos) {
    const std::size_t params_mark = result.params.size();
    const std::size_t chain_mark = result.chain.size();
    const auto undo = [&] {
      result.params.truncate(params_mark);
      result.chain.resize(chain_mark);
      return false;
    };
    const auto next = consume(route, pos);
    if (!next) return undo();
    if (!route.pattern.empty() && *next == segments.size()) result.path_matched = true;
    if (route.method && *route.method != method) return undo();
    for (const auto& step : route.middleware) result.chain.push_back(&step);
    for (const auto& child : route.children) {
      if (visit(child, *next)) return true;
    }
    if (route.handler && *next == segments.size()) {
      result.handler = &route.handler;
      return true;
    }
    return undo();
  }
};

constexpr std::string_view kForeignOriginText = "Pages of this origin may not call this server.";

// The CORS headers: the admitted origin named back (or "*" under a policy that admits every
// origin); none for a request without an origin, which no browser's page made cross-origin.
void apply_cors(const HttpRequest& request, HttpReply& reply, const OriginPolicy* policy) {
  if (!policy || policy->admits_any()) {
    reply.headers.set("access-control-allow-origin", "*");
  } else if (const auto origin = request.headers.get("origin")) {
    reply.headers.set("access-control-allow-origin", std::string(*origin));
  }
  // A "Vary" the handler set stays (the share's "*" for the Windows client's misses covers these).
  if (!reply.headers.get("vary"))
    reply.headers.set("vary", "origin, access-control-request-method, access-control-request-headers");
  if (request.method == Method::options) {
    reply.status = 204;
    reply.headers.set("access-control-allow-methods", "GET,POST,DELETE");
    reply.headers.set("access-control-allow-headers", "*");
  }
}

}  // namespace

DispatchResult find_route(const Route& root, Method method, std::string_view path) {
  DispatchResult result;
  const auto segments = split_path_segments(path);
  Matcher matcher{segments, path.size() > 1 && path.ends_with('/'), method, result};
  if (!matcher.visit(root, 0)) result.handler = nullptr;
  return result;
}

void serve_request(const Route& root, HttpRequest& request, HttpReply& reply) {
  const OriginPolicy* policy = root.origins.get();
  // A page of another site gets no answer at all, a preflight included: no route runs for it, and
  // the reply names no origin, so its browser keeps it from the page.
  if (const auto origin = request.headers.get("origin"); origin && policy && !policy->admits(*origin)) {
    reply.status = 403;
    reply.error_value =
        ServerErrorValue{403, std::string(error_status_text(403).name), std::string(kForeignOriginText)};
    reply.headers.set("vary", "origin, access-control-request-method, access-control-request-headers");
    if (request.method != Method::head) write_default_error_body(request, reply);
    return;
  }
  DispatchResult found = find_route(root, request.method, request.path());
  if (found.handler) {
    RequestContext context{request, reply, {}, std::move(found.params)};
    bool passed = true;
    for (const Middleware* step : found.chain) {
      if (!(*step)(context)) {
        passed = false;
        break;
      }
    }
    if (passed) (*found.handler)(context);
  } else {
    reply.status = found.path_matched ? 405 : 404;
  }
  if (reply.status == 0) reply.status = 200;
  apply_cors(request, reply, policy);
  const bool error_status = reply.status >= 400 && reply.status <= 599;
  if (error_status && (!reply.has_body() || reply.error_value) && request.method != Method::head) {
    write_default_error_body(request, reply);
  }
}

}  // namespace vandrelle::http
