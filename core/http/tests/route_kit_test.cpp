/*
 * Sends requests built in memory through serve_request to check two layers: reading a JSON body
 * into a record, with the refusal reply a route chooses, and turning a list of ApiRoute entries
 * into a route tree. The tree tests plug their own steps into ApiSteps for filling states,
 * checking the token and forwarding, and record what the handlers saw in local variables captured
 * by reference. An empty record therefore means that a step stopped the request before its
 * handler.
 */
#include <gtest/gtest.h>

#include "core/http/api_route.hpp"
#include "core/http/json_body.hpp"

namespace vandrelle::http {
namespace {

struct Point {
  int x = 0;
};

// x is required, so {"y":1} fails to read, while {"x":4} and the positional form [5] both fill it.
json::Status read_json(json::Reader& r, Point& out) {
  return json::read_record(r, "Point", {json::required("x", out.x)});
}

struct Served {
  std::uint16_t status;
  std::string content_type;
  std::string body;
};

Served serve(const Route& root, Method method, std::string target, std::string body = "",
             std::string type = "application/json", std::string accept = "application/json") {
  HttpRequest request;
  request.method = method;
  request.method_text = method == Method::get ? "GET" : "POST";
  request.target = std::move(target);
  request.body = std::move(body);
  // An empty type leaves the header out altogether, which is how the "no content type" row is
  // made.
  if (!type.empty()) request.headers.set("content-type", type);
  request.headers.set("accept", accept);
  HttpReply reply;
  serve_request(root, request, reply);
  // The header view and the body are copied into strings, because the reply they belong to ends
  // with this function.
  return {reply.status, std::string(reply.headers.get("content-type").value_or("")), reply.body()};
}

// Each refusal style, for a body that is not JSON, not the record, or sent as another media type.
TEST(JsonBodyTest, RefusalStylesAndTheRecord) {
  struct Case {
    const char* what;
    Refusal refusal;
    std::string body;
    std::string type;
    Served expect;
  };
  // No status is named here, and the rows using this refusal expect 400; the text style below
  // overrides it with 422.
  const Refusal as_json{RefusalStyle::json_error, "Invalid request body"};
  const Refusal as_text{RefusalStyle::error_text, "Invalid request", 422};
  // The media type is checked as well as the body: {"x":1} is a good record, yet it is refused as
  // text/plain or with no type. Content types are compared in full, so the status-only page must
  // come without the charset that the other replies carry.
  const Case cases[] = {
      {"record",
       kBadRequest,
       R"({"x":4})",
       "application/json",
       {200, "application/json; charset=utf-8", "4"}},
      {"positional record",
       kBadRequest,
       "[5]",
       "application/json",
       {200, "application/json; charset=utf-8", "5"}},
      {"status only",
       kBadRequest,
       "{",
       "application/json",
       {400, "application/json",
        R"({"error":{"code":400,"name":"Bad Request","brief":"The request could not be understood by the server due to malformed syntax."}})"}},
      {"json error",
       as_json,
       R"({"y":1})",
       "application/json",
       {400, "application/json; charset=utf-8", R"({"error":"Invalid request body"})"}},
      {"error text",
       as_text,
       R"({"x":1})",
       "text/plain",
       {422, "text/plain; charset=utf-8", "Invalid request"}},
      {"empty body is null",
       as_json,
       "",
       "application/json",
       {400, "application/json; charset=utf-8", R"({"error":"Invalid request body"})"}},
      {"no content type",
       as_json,
       R"({"x":1})",
       "",
       {400, "application/json; charset=utf-8", R"({"error":"Invalid request body"})"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Route root = Route::at("");
    root.child(Route::at("p").child(Route::method_filter(Method::post, [&](RequestContext& context) {
      // On failure read_json_body has already written the refusal into the reply, so the handler
      // adds nothing and must not overwrite it.
      const auto point = read_json_body<Point>(context, c.refusal);
      if (point) reply_json(context.reply, std::to_string(point->x));
    })));
    const Served got = serve(root, Method::post, "/p", c.body, c.type);
    EXPECT_EQ(got.status, c.expect.status);
    EXPECT_EQ(got.content_type, c.expect.content_type);
    EXPECT_EQ(got.body, c.expect.body);
  }
}

// Paths share one node per path; the token check guards token routes only; the states a route
// names reach its handler; the forwarding step runs only where a route asks for it.
TEST(ApiRouteTest, TreeAppliesStatesAccessAndForwarding) {
  constexpr StateKey<int> kNumber{"number"};
  std::vector<std::string> seen;
  const auto answer = [&](std::string text) {
    // text is copied because the parameter is gone once answer returns; seen is shared by
    // reference so that the handlers add to one list.
    return [&seen, text](RequestContext& context) {
      const auto number = context.states.get(kNumber);
      seen.push_back(text + (number ? ":" + std::to_string(**number) : ""));
      reply_json(context.reply, "{}");
    };
  };
  // The two item routes share a path node, and with it their states: only the GET entry asks for
  // core_data, yet the POST handler is expected to log "post item:7" too.
  const std::vector<ApiRoute> routes = {
      ApiRoute::get("open", answer("open")).open(),
      ApiRoute::get("item/{id}", answer("get item")).with(RouteState::core_data),
      ApiRoute::post("item/{id}", answer("post item")),
      ApiRoute::get("far", answer("far")).forwarded(),
  };
  ApiSteps steps;
  steps.fill_states = [](const std::vector<RouteState>& states, RequestStateMap& map) {
    for (RouteState s : states) {
      if (s == RouteState::core_data) map.put(kNumber, std::make_shared<int>(7));
    }
  };
  steps.token_check =
      require_login([](const HttpRequest& r) { return r.headers.get("authorization").has_value(); });
  // Returning true lets the request go on to the handler; returning false ends it with the reply
  // written here.
  steps.forward = [&](RequestContext& context) {
    if (!context.request.headers.get("x-proxy")) return true;
    seen.push_back("forwarded");
    reply_json(context.reply, "[]");
    return false;
  };
  Route root = Route::at("");
  root.child(build_api_tree(routes, steps));
  // Four routes make three nodes under "api", since GET and POST of item/{id} share one.
  ASSERT_EQ(root.children[0].children.size(), 3u);

  struct Case {
    Method method;
    std::string target;
    bool token;
    bool proxy;
    std::uint16_t status;
    std::string seen;
  };
  // The last row sends x-proxy to a route that is not marked forwarded, so its own handler must
  // still answer.
  const Case cases[] = {
      {Method::get, "/api/open", false, false, 200, "open"},
      {Method::get, "/api/item/3", false, false, 401, ""},
      {Method::get, "/api/item/3", true, false, 200, "get item:7"},
      {Method::post, "/api/item/3", true, false, 200, "post item:7"},
      {Method::get, "/api/far", true, true, 200, "forwarded"},
      {Method::get, "/api/far", true, false, 200, "far"},
      {Method::get, "/api/item/3", true, true, 200, "get item:7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    // The handlers keep writing to this one list, so entries of the previous case have to go
    // first.
    seen.clear();
    HttpRequest request;
    request.method = c.method;
    request.target = c.target;
    if (c.token) request.headers.set("authorization", "t");
    if (c.proxy) request.headers.set("x-proxy", "peer");
    HttpReply reply;
    serve_request(root, request, reply);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(seen.empty() ? "" : seen.front(), c.seen);
  }
}

// The query-string token reaches only the routes that take one (per method of a path); on every
// other route the parameter is gone before any check runs, whatever its spelling.
TEST(ApiRouteTest, QueryTokenOnlyWhereTheRouteTakesIt) {
  std::string handler_saw;
  const auto answer = [&](RequestContext& context) {
    // "-" stands for an absent parameter; the raw query follows, so a token left in either place
    // would show.
    handler_saw = context.request.query_param("Authorization").value_or("-") + " " +
                  std::string(context.request.query());
    reply_json(context.reply, "{}");
  };
  const std::vector<ApiRoute> routes = {
      ApiRoute::get("download", answer).query_token(),
      ApiRoute::post("download", answer),
      ApiRoute::get("get_config", answer),
  };
  ApiSteps steps;
  steps.fill_states = [](const std::vector<RouteState>&, RequestStateMap&) {};
  // This check accepts the token from the header or the query, so a 401 for a request carrying
  // "tok" in its query shows that the parameter was removed before the check ran.
  steps.token_check = require_login([](const HttpRequest& r) {
    return r.headers.get("authorization").has_value() || r.query_param("Authorization") == "tok";
  });
  Route root = Route::at("");
  root.child(build_api_tree(routes, steps));
  struct Case {
    Method method;
    std::string target;
    std::uint16_t status;
    std::string seen;
  };
  // "%61" decodes to "a", so the fourth row spells the same parameter name in another way. GET
  // download keeps the parameter, and its handler sees the query unchanged.
  const Case cases[] = {
      {Method::get, "/api/download?path=a&Authorization=tok", 200, "tok path=a&Authorization=tok"},
      {Method::post, "/api/download?Authorization=tok", 401, ""},
      {Method::get, "/api/get_config?Authorization=tok", 401, ""},
      {Method::get, "/api/get_config?Authoriz%61tion=tok&x=1", 401, ""},
      {Method::get, "/api/get_config?a=1&Authorization=tok&b=2", 401, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    handler_saw.clear();
    HttpRequest request;
    request.method = c.method;
    request.target = c.target;
    HttpReply reply;
    serve_request(root, request, reply);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(handler_saw, c.seen);
  }
  // With the header the header-only route runs and its handler sees the query without the token.
  HttpRequest request;
  // The method is left at its default, which the GET route must accept for the 200 below.
  request.target = "/api/get_config?a=1&Authorization=tok&b=2";
  request.headers.set("authorization", "t");
  HttpReply reply;
  serve_request(root, request, reply);
  EXPECT_EQ(reply.status, 200);
  // Taking out the middle parameter leaves one "&" between its neighbours.
  EXPECT_EQ(handler_saw, "- a=1&b=2");
}

}  // namespace
}  // namespace vandrelle::http
