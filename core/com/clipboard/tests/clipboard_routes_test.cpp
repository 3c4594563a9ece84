#include "core/com/clipboard/clipboard_routes.hpp"

#include <gtest/gtest.h>

namespace vandrelle::com::clipboard {
namespace {

TEST(ClipboardPayload, FormatsForCopyAndCut) {
  struct Case {
    std::uint32_t operation;
    std::string_view gnome, kde;
  };
  const Case cases[] = {
      {2, "cut\nfile:///tmp/a.txt\nfile:///tmp/b%20c.txt\n", "1"},
      {1, "copy\nfile:///tmp/a.txt\nfile:///tmp/b%20c.txt\n", "0"},
      {0, "copy\nfile:///tmp/a.txt\nfile:///tmp/b%20c.txt\n", "0"},
      {7, "copy\nfile:///tmp/a.txt\nfile:///tmp/b%20c.txt\n", "0"},
  };
  for (const Case& c : cases) {
    auto payload = build_clipboard_payload({"/tmp/a.txt", "/tmp/b c.txt"}, c.operation);
    ASSERT_TRUE(payload) << payload.error().message;
    EXPECT_EQ(payload->gnome_text, c.gnome) << c.operation;
    EXPECT_EQ(payload->kde_marker, c.kde) << c.operation;
    EXPECT_EQ(payload->uris, (std::vector<std::string>{"file:///tmp/a.txt", "file:///tmp/b%20c.txt"}));
  }
  auto relative = build_clipboard_payload({"a/b.txt"}, 1);
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error().cause, ClipboardFailure::bad_path);
  EXPECT_TRUE(relative.error().message.starts_with("Failed to convert path to URI: "))
      << relative.error().message;
  auto nul = build_clipboard_payload({std::string("/tmp/a\0b", 8)}, 1);
  ASSERT_FALSE(nul);
}

struct Sent {
  std::uint16_t status;
  std::string body;
};

Sent send(const http::Handler& handler, std::string body, std::string_view type = "application/json",
          std::string_view from = "127.0.0.1", bool proxied = false) {
  http::HttpRequest request;
  request.method = http::Method::post;
  request.body = std::move(body);
  request.remote_address = std::string(from);
  if (!type.empty()) request.headers.set("content-type", std::string(type));
  if (proxied) request.headers.set("x-proxy", "other");
  http::HttpReply reply;
  http::RequestContext context{request, reply, {}, {}};
  handler(context);
  return {reply.status, reply.body()};
}

TEST(ClipboardRoute, RefusalsBeforeTheToolkit) {
  const auto handler = clipboard_handler();
  const std::string ok = R"({"files":["/tmp/a.txt"],"operation":1})";
  struct Case {
    Sent sent;
    std::uint16_t status;
    std::string_view body;
  };
  const Case cases[] = {
      {send(handler, ok, "text/plain"), 400,
       R"({"success":false,"message":"Invalid clipboard request: the request did not have a valid Content-Type header"})"},
      {send(handler, R"({"files":[],"operation":1})"), 400,
       R"({"success":false,"message":"Failed to add files to clipboard: No files provided"})"},
      {send(handler, ok, "application/json", "192.168.1.20"), 403,
       R"({"success":false,"message":"The clipboard can only be used from this computer"})"},
      {send(handler, ok, "application/json", "127.0.0.1", true), 403,
       R"({"success":false,"message":"The clipboard can only be used from this computer"})"},
      // No dispatcher has been started in this process.
      {send(handler, ok), 500,
       R"({"success":false,"message":"Failed to add files to clipboard: GTK main thread unavailable: NotInitialized"})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.sent.status, c.status) << c.sent.body;
    EXPECT_EQ(c.sent.body, c.body);
  }
  for (const char* bad : {"", R"({"files":["/a"]})", R"(["/a", 1])", R"({"files":"/a","operation":1})"}) {
    const Sent sent = send(handler, bad);
    EXPECT_EQ(sent.status, 400) << bad;
    EXPECT_NE(sent.body.find("Invalid clipboard request: "), std::string::npos) << sent.body;
  }
  // The array form [files, operation] is a request too (it fails later, at the toolkit).
  EXPECT_EQ(send(handler, R"([["/a"], 2])").status, 500);

  const Sent image = send(clipboard_image_handler(), "", "");
  EXPECT_EQ(image.status, 503);
  EXPECT_EQ(
      image.body,
      R"({"success":false,"message":"GTK main thread unavailable: NotInitialized","file_name":"","mime":"","data_base64":""})");
}

}  // namespace
}  // namespace vandrelle::com::clipboard
