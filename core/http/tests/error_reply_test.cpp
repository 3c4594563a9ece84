#include "core/http/error_reply.hpp"

#include <string>

#include <gtest/gtest.h>

#include "core/http/router.hpp"

namespace vandrelle::http {
namespace {

TEST(ErrorReplyTest, JsonErrorBodies) {
  struct Case {
    std::string message;
    std::string body;
  };
  const Case cases[] = {
      {"Invalid request", R"({"error":"Invalid request"})"},
      {"", R"({"error":""})"},
      {"say \"hi\"\\\n\x01/", R"({"error":"say \"hi\"\\\n\u0001/"})"},
      {"\xE6\x96\x87\xE4\xBB\xB6.txt", "{\"error\":\"\xE6\x96\x87\xE4\xBB\xB6.txt\"}"},
  };
  for (const auto& c : cases) {
    HttpReply reply;
    render_json_error(reply, 500, c.message);
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(reply.body(), c.body);
    EXPECT_EQ(reply.headers.get("content-type"),
              std::optional<std::string_view>("application/json; charset=utf-8"));
  }
  HttpReply unauthorized;
  render_unauthorized(unauthorized);
  EXPECT_EQ(unauthorized.status, 401);
  EXPECT_EQ(unauthorized.body(), R"({"error":"Unauthorized access"})");
}

struct DefaultBodyCase {
  const char* accept;  // nullptr: no header
  std::uint16_t status;
  std::string content_type;
  std::string body_start;
};

TEST(ErrorReplyTest, DefaultBodyFollowsAcceptHeader) {
  const DefaultBodyCase cases[] = {
      {"application/json", 401, "application/json",
       R"({"error":{"code":401,"name":"Unauthorized","brief":"The request requires user authentication."}})"},
      {nullptr, 401, "text/html", "<!DOCTYPE html>\n<html>\n<head>\n"},
      {"*/*", 401, "text/html", "<!DOCTYPE html>"},
      {"text/html, application/json", 404, "text/html", "<!DOCTYPE html>"},
      {"application/json,text/html", 404, "application/json", R"({"error":{"code":404,)"},
      {"foo, application/json", 404, "text/html", "<!DOCTYPE html>"},
      {"application/xhtml+xml", 404, "text/html", "<!DOCTYPE html>"},
      {"text/plain", 405, "text/plain",
       "code: 405\n\nname: Method Not Allowed\n\nbrief: The request method is not supported for the "
       "requested "
       "resource."},
      {"application/xml", 405, "application/xml",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Data><code>405</code><name>Method Not Allowed</name>"},
      {"application/json", 499, "application/json",
       R"({"error":{"code":500,"name":"Internal Server Error",)"},
      {"application/json; charset=utf-8", 431, "application/json; charset=utf-8",
       R"({"error":{"code":431,"name":"Request Header Fields Too Large","brief":"The server is unwilling to process the request because either  an)"},
      {"text/html\x80", 404, "text/html", "<!DOCTYPE html>"},
  };
  for (const auto& c : cases) {
    HttpRequest request;
    if (c.accept) request.headers.add("Accept", c.accept);
    HttpReply reply;
    reply.status = c.status;
    write_default_error_body(request, reply);
    SCOPED_TRACE(c.accept ? c.accept : "(none)");
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.headers.get("content-type"), std::optional<std::string_view>(c.content_type));
    EXPECT_EQ(reply.body().substr(0, c.body_start.size()), c.body_start);
  }
}

TEST(ErrorReplyTest, HtmlPageShape) {
  HttpRequest request;
  HttpReply reply;
  reply.status = 404;
  write_default_error_body(request, reply);
  const std::string& page = reply.body();
  EXPECT_NE(page.find("    <title>404: Not Found</title>\n"), std::string::npos);
  EXPECT_NE(
      page.find(
          "    <div><h1>404: Not Found</h1><h3>The requested resource could not be found.</h3><hr><footer>"),
      std::string::npos);
  EXPECT_TRUE(page.ends_with("</body>\n</html>"));
}

// The dispatcher adds the default body only where no handler wrote one, and never to HEAD.
TEST(ErrorReplyTest, ServerAppliesDefaultBodyOnlyWithoutOwnBody) {
  Route root = Route::at("");
  root.child(Route::at("empty").child(Route::method_filter(Method::post, [](RequestContext& c) {
    c.reply.status = 400;
    c.reply.headers.set("content-type", "text/html; charset=utf-8");
    c.reply.write("");
  })));
  root.child(Route::at("bare").child(
      Route::method_filter(Method::post, [](RequestContext& c) { c.reply.status = 400; })));
  const auto run = [&](const char* method, const char* target) {
    HttpRequest request;
    request.method_text = method;
    request.method = parse_method(method);
    request.target = target;
    request.headers.add("Accept", "application/json");
    HttpReply reply;
    serve_request(root, request, reply);
    return reply;
  };
  const HttpReply own = run("POST", "/empty");
  EXPECT_EQ(own.status, 400);
  EXPECT_EQ(own.body(), "");
  EXPECT_EQ(own.headers.get("content-type"), std::optional<std::string_view>("text/html; charset=utf-8"));
  EXPECT_EQ(run("POST", "/bare").body().substr(0, 22), R"({"error":{"code":400,")");
  const HttpReply head = run("HEAD", "/bare");
  EXPECT_EQ(head.status, 405);
  EXPECT_FALSE(head.has_body());
}

}  // namespace
}  // namespace vandrelle::http
