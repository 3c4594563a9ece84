/*
 * Drives whole requests through a small route table and checks the pieces around it: origin rules,
 * the per-request state map and the text decoders. Handlers append their name and path parameters
 * to a log owned by the test, so a case can compare the status and which handler ran, if one did.
 * Origins are judged before routing, then path and method choose a route, and the route's
 * middleware may still stop the request before its handler.
 */
#include "core/http/router.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "core/http/text_codec.hpp"

namespace vandrelle::http {
namespace {

// A small table in the shape of the API's: literal paths with method children, parameters, a rest
// parameter, a token-like middleware and the catch-all GET route.
Route make_table(std::vector<std::string>& log) {
  // The handlers keep a reference to log, so it must outlive the returned Route; name is copied
  // into each one.
  const auto handler = [&log](std::string name) {
    return [&log, name](RequestContext& context) {
      std::string entry = name;
      for (const char* key : {"query_id", "path"}) {
        if (auto value = context.params.get(key)) entry += std::string(" ") + key + "=" + std::string(*value);
      }
      log.push_back(entry);
    };
  };
  const auto token_check = [](RequestContext& context) {
    // A missing header gives an empty optional, which never equals "good", so absence and a wrong
    // value both end in 401. Returning false keeps the handler from running.
    if (context.request.headers.get("authorization") == std::optional<std::string_view>("good")) return true;
    context.reply.status = 401;
    return false;
  };
  Route api = Route::at("api");
  api.child(Route::at("login").child(Route::method_filter(Method::post, handler("login"))));
  // The check belongs to this path but runs only when the method matches as well: GET /api/search
  // without a token falls through to the catch-all instead of giving 401.
  api.child(
      Route::at("search").with(token_check).child(Route::method_filter(Method::post, handler("search"))));
  api.child(Route::at("visual_query_task/{query_id}")
                .with(token_check)
                .child(Route::method_filter(Method::get, handler("task_status")))
                .child(Route::method_filter(Method::del, handler("task_cancel"))));
  api.child(Route::at("download/{**path}")
                .with(token_check)
                .child(Route::method_filter(Method::get, handler("download"))));
  Route root = Route::at("");
  root.child(std::move(api));
  // This route matches any path but only for GET, which is why an unknown path sent with POST
  // gives 405 and not 404.
  root.child(Route::at("{**path}").child(Route::method_filter(Method::get, handler("static"))));
  return root;
}

struct DispatchCase {
  std::string method;
  std::string target;
  std::string token;
  int status;
  std::string handled;  // "" when no handler ran
};

TEST(RouterTest, DispatchTable) {
  // Doubled and trailing slashes are ignored for literal paths, but the rest parameter keeps a
  // trailing one, as in "docs/". Escapes in it are decoded, so "%2Fhome%2Fa.txt" arrives as
  // "/home/a.txt". HEAD is not answered by GET routes, and OPTIONS gets 204 with neither a token
  // nor a handler.
  const std::vector<DispatchCase> cases = {
      {"POST", "/api/login", "", 200, "login"},
      {"POST", "/api/search", "good", 200, "search"},
      {"POST", "/api//search/", "good", 200, "search"},
      {"POST", "/api/search", "", 401, ""},
      {"GET", "/api/search", "", 200, "static path=api/search"},
      {"DELETE", "/api/search", "good", 405, ""},
      {"POST", "/no/such/path", "", 405, ""},
      {"HEAD", "/index.html", "", 405, ""},
      {"OPTIONS", "/api/search", "", 204, ""},
      {"GET", "/api/visual_query_task/abc", "good", 200, "task_status query_id=abc"},
      {"DELETE", "/api/visual_query_task/abc", "good", 200, "task_cancel query_id=abc"},
      {"GET", "/api/download/docs/a.txt", "good", 200, "download path=docs/a.txt"},
      {"GET", "/api/download/docs%2Fa%20b.txt", "good", 200, "download path=docs/a b.txt"},
      {"GET", "/api/download/%2Fhome%2Fa.txt", "good", 200, "download path=/home/a.txt"},
      {"GET", "/api/download/docs/", "good", 200, "download path=docs/"},
      {"GET", "/api/download/", "good", 200, "download path="},
      {"GET", "/api/download/x?Authorization=1", "good", 200, "download path=x"},
      {"GET", "/", "", 200, "static path="},
  };
  for (const auto& c : cases) {
    // Declared before the table whose handlers refer to it, so it is destroyed after them.
    std::vector<std::string> log;
    const Route root = make_table(log);
    HttpRequest request;
    request.method_text = c.method;
    request.method = parse_method(c.method);
    request.target = c.target;
    if (!c.token.empty()) request.headers.add("Authorization", c.token);
    HttpReply reply;
    serve_request(root, request, reply);
    SCOPED_TRACE(c.method + " " + c.target);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(log.empty() ? "" : log.front(), c.handled);
    // This table has no origin policy, so even the 401 and 405 replies must carry "*".
    EXPECT_EQ(reply.headers.get("access-control-allow-origin"), std::optional<std::string_view>("*"));
  }
}

// The daemon's own pages (loopback names and this machine's addresses and name, on its ports) and
// the desktop program's boot page; nothing else, whatever it resolves to.
TEST(OriginPolicyTest, OnlyTheDaemonsOwnOriginsAreAdmitted) {
  const OriginPolicy policy = OriginPolicy::own({8080, 8443});
  // The zeroed buffer and the length one short keep the last byte zero, since gethostname need not
  // terminate a name it cuts off.
  char name[256] = {};
  ::gethostname(name, sizeof name - 1);
  // Scheme and port are not tied together: http on 8443 is admitted too. The host is compared
  // whole and without regard to case, so "localhost" as a prefix or a suffix of a longer name does
  // not count, and user names, a broken bracket or letters after the port are refused.
  struct Case {
    std::string origin;
    bool admitted;
  } cases[] = {
      {"http://127.0.0.1:8080", true},
      {"https://127.0.0.1:8443", true},
      {"http://localhost:8080", true},
      {"http://LOCALHOST:8443", true},
      {"http://[::1]:8080", true},
      {"http://127.0.0.2:8080", true},  // all of 127/8 is this machine
      {"vandrelle://localhost", true},
      {"http://" + std::string(name) + ":8080", true},
      {"http://" + std::string(name) + ".local:8443", true},
      {"http://127.0.0.1:9999", false},  // another program on this machine
      {"http://127.0.0.1", false},       // port 80
      {"https://localhost", false},      // port 443
      {"http://evil.example:8080", false},
      {"http://localhost.evil.example:8080", false},
      {"http://x.localhost:8080", false},
      {"http://8.8.8.8:8080", false},
      {"null", false},
      {"file://", false},
      {"vandrelle://localhost.evil", false},
      {"http://user@127.0.0.1:8080", false},
      {"http://[::1:8080", false},
      {"http://127.0.0.1:08080x", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(policy.admits(c.origin), c.admitted) << c.origin;
  EXPECT_TRUE(OriginPolicy::any().admits("http://evil.example"));

  // On the first start's ports the browser names no port at all.
  const OriginPolicy defaults = OriginPolicy::own({80, 443});
  for (const char* origin : {"http://127.0.0.1", "https://localhost", "http://127.0.0.1:80", "http://[::1]"})
    EXPECT_TRUE(defaults.admits(origin)) << origin;
  // An origin is only scheme, host and port, so even a lone "/" after the host is refused. 8080
  // fails here because this policy lists 80 and 443.
  for (const char* origin : {"http://127.0.0.1:8080", "http://127.0.0.1/", "http://127.0.0.1?x"})
    EXPECT_FALSE(defaults.admits(origin)) << origin;
}

// A foreign page's request (a preflight too) reaches no route and names no origin back; an admitted
// one gets its own origin named; a request without an origin gets none.
TEST(RouterTest, ForeignOriginsAreRefusedBeforeAnyRoute) {
  std::vector<std::string> log;
  Route root = make_table(log);
  // Setting a policy on the root replaces the "*" answer with a check of the request's Origin
  // header.
  root.origins = std::make_shared<const OriginPolicy>(OriginPolicy::own({8080}));
  const auto serve = [&](const std::string& method, const std::string& origin) {
    HttpRequest request;
    request.method_text = method;
    request.method = parse_method(method);
    request.target = "/api/login";
    if (!origin.empty()) request.headers.add("Origin", origin);
    HttpReply reply;
    serve_request(root, request, reply);
    return reply;
  };
  for (const std::string method : {"POST", "OPTIONS"}) {
    const HttpReply foreign = serve(method, "http://evil.example:8080");
    EXPECT_EQ(foreign.status, 403) << method;
    EXPECT_FALSE(foreign.headers.get("access-control-allow-origin")) << method;
    EXPECT_NE(foreign.body().find("Pages of this origin may not call this server."), std::string::npos);
  }
  // Must come before the admitted requests below, which do write to the log.
  EXPECT_TRUE(log.empty());
  const HttpReply own = serve("POST", "http://127.0.0.1:8080");
  EXPECT_EQ(own.status, 200);
  EXPECT_EQ(own.headers.get("access-control-allow-origin"),
            std::optional<std::string_view>("http://127.0.0.1:8080"));
  const HttpReply preflight = serve("OPTIONS", "http://localhost:8080");
  EXPECT_EQ(preflight.status, 204);
  EXPECT_EQ(preflight.headers.get("access-control-allow-methods"),
            std::optional<std::string_view>("GET,POST,DELETE"));
  const HttpReply plain = serve("POST", "");
  EXPECT_EQ(plain.status, 200);
  EXPECT_FALSE(plain.headers.get("access-control-allow-origin"));
  // The two entries are from the POSTs with an own origin and with none; the preflight was
  // answered without reaching the handler.
  EXPECT_EQ(log, (std::vector<std::string>{"login", "login"}));
}

TEST(RouterTest, StateMapLooksUpByKeyThenType) {
  RequestStateMap states;
  constexpr StateKey<std::string> kText{"text"};
  states.put("core_data_arc_rwlock", std::make_shared<int>(7));
  // The typed key carries name and type together, so get(kText) needs no template argument, yet
  // the entry can also be reached by its plain name with the type spelled out.
  states.put(kText, std::make_shared<std::string>("settings"));
  EXPECT_EQ(**states.get<int>("core_data_arc_rwlock"), 7);
  EXPECT_EQ(*states.get(kText).value(), "settings");
  EXPECT_EQ(*states.get<std::string>("text").value(), "settings");
  EXPECT_EQ(states.get<int>("data_transmit").error(), StateLookupError::missing);
  // The name is found first and its type compared after, so an int asked for as double is
  // wrong_type, while an unknown name is missing.
  EXPECT_EQ(states.get<double>("core_data_arc_rwlock").error(), StateLookupError::wrong_type);
  EXPECT_EQ(to_string(StateLookupError::wrong_type), "wrong type");
}

TEST(TextCodecTest, PercentAndFormDecoding) {
  // Only "%" with two hex digits is decoded; "%zz" and the cut-off "%4" stay as text.
  EXPECT_EQ(percent_decode("a%20b%2fc%zz%4"), "a b/c%zz%4");
  // The stray byte FF and the unfinished sequence E4 B8 each become one U+FFFD, hence two and not
  // three.
  EXPECT_EQ(utf8_lossy("ok\xFF\xE4\xB8"), "ok\xEF\xBF\xBD\xEF\xBF\xBD");
  // The path is split before it is decoded, so an escaped slash stays inside its segment.
  EXPECT_EQ(split_path_segments("//a%2Fb//%E4%B8%AD/"), (std::vector<std::string>{"a/b", "\xE4\xB8\xAD"}));
  for (const auto& [target, routed] :
       std::vector<std::pair<std::string, std::string>>{{"/api/search?q=1", "/api/search"},
                                                        {"/%61pi/search", "/api/search"},
                                                        {"//api//search/?x", "/api/search"},
                                                        {"/", "/"},
                                                        {"//", "/"},
                                                        {"/%E4%B8%AD", "/\xE4\xB8\xAD"}})
    EXPECT_EQ(routed_path(target), routed) << target;
  // The empty piece between "&&" is skipped, "x" gets an empty value, both path entries are kept,
  // and only the first "=" splits, so k holds "v=w". "+" becomes a space.
  const auto pairs = parse_form_urlencoded("path=%2Ftmp%2Fa+b&&x&path=second&k=v=w");
  ASSERT_EQ(pairs.size(), 4u);
  EXPECT_EQ(pairs[0], (std::pair<std::string, std::string>{"path", "/tmp/a b"}));
  EXPECT_EQ(pairs[1], (std::pair<std::string, std::string>{"x", ""}));
  EXPECT_EQ(pairs[3], (std::pair<std::string, std::string>{"k", "v=w"}));
  HttpRequest request;
  request.target = "/api/locate/?path=%2Ftmp%2Fa+b&path=other";
  // For a repeated name the first value wins. path() keeps the trailing slash that routed_path
  // drops.
  EXPECT_EQ(request.query_param("path"), std::optional<std::string>("/tmp/a b"));
  EXPECT_EQ(request.path(), "/api/locate/");
}

TEST(TextCodecTest, Base64UrlRoundTripAndRefusals) {
  // The lengths 0 to 6 cover all three remainders of division by 3, where the last group of
  // characters differs in size.
  for (const std::string text : {"", "f", "fo", "foo", "foob", "fooba", "foobar", "\xFF\xFE\xFD"}) {
    const auto encoded = base64url_encode(text);
    EXPECT_EQ(encoded.find('='), std::string::npos);
    EXPECT_EQ(base64url_decode(encoded), std::optional<std::string>(text)) << encoded;
  }
  // The bits of FB FF fall into groups 62, 63 and 60, giving "-", "_" and "8", so both characters
  // special to this alphabet appear.
  EXPECT_EQ(base64url_encode("\xFB\xFF"), "-_8");
  // "Z" holds only six bits, less than a byte. "Zh" has a nonzero bit left over after its byte,
  // where "Zg" is the one accepted spelling of "f". The others use padding, the "+" and "/" of
  // plain base64, or a space.
  for (const char* bad : {"Zg==", "Z", "Zh", "a+b/", "ab c"}) EXPECT_FALSE(base64url_decode(bad)) << bad;
}

}  // namespace
}  // namespace vandrelle::http
