/*
 * Runs the payload builder and the route handlers directly, with no server between them and the
 * test. Requests are built by hand, passed to a handler through a context, and the reply's status
 * and JSON body are read back. The toolkit dispatcher must not have been started in this process,
 * because several expected replies are the NotInitialized failure that a request reaches once its
 * earlier checks have passed. The status test works on the process environment instead, so it
 * clears the display variables first and puts them back at the end.
 */
#include "core/com/clipboard/clipboard_routes.hpp"

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace vandrelle::com::clipboard {
namespace {

TEST(ClipboardPayload, FormatsForCopyAndCut) {
  struct Case {
    std::uint32_t operation;
    std::string_view gnome, kde;
  };
  // Only operation 2 gives a cut with the marker "1"; 1, 0 and the unknown 7 all give a copy with
  // "0". The GNOME text ends with a newline after the last URI.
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
  // A path that isn't absolute fails the whole payload. Only the start of the message is compared,
  // the part before the path-specific cause.
  auto relative = build_clipboard_payload({"a/b.txt"}, 1);
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error().cause, ClipboardFailure::bad_path);
  EXPECT_TRUE(relative.error().message.starts_with("Failed to convert path to URI: "))
      << relative.error().message;
  // The explicit length 8 keeps the NUL and the "b" after it in the string. Built from the literal
  // alone, the string would end at the NUL and be the acceptable path "/tmp/a".
  auto nul = build_clipboard_payload({std::string("/tmp/a\0b", 8)}, 1);
  ASSERT_FALSE(nul);
}

// Holds what a handler left in the reply, as the reply itself ends with the call that made it.
struct Sent {
  std::uint16_t status;
  std::string body;
};

// The defaults make a local, unforwarded JSON request, so each refusal case needs to change just
// the one argument it is about. An empty type leaves the Content-Type header out altogether rather
// than sending it empty.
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
    // The requests are sent while the array is being filled, so every reply is already there when
    // the loop starts comparing.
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
  // In turn: no body at all, an object without its operation, an array whose first item is a
  // string instead of a list, and an object whose files value is a string. Each must be refused as
  // a malformed request with 400, not get as far as the toolkit's 500.
  for (const char* bad : {"", R"({"files":["/a"]})", R"(["/a", 1])", R"({"files":"/a","operation":1})"}) {
    const Sent sent = send(handler, bad);
    EXPECT_EQ(sent.status, 400) << bad;
    EXPECT_NE(sent.body.find("Invalid clipboard request: "), std::string::npos) << sent.body;
  }
  // The array form [files, operation] is a request too (it fails later, at the toolkit).
  EXPECT_EQ(send(handler, R"([["/a"], 2])").status, 500);

  // The image route is asked with neither a body nor a content type and still gets as far as the
  // toolkit. It reports the missing dispatcher with 503, where the copy route above answers 500,
  // and its file fields are present but empty.
  const Sent image = send(clipboard_image_handler(), "", "");
  EXPECT_EQ(image.status, 503);
  EXPECT_EQ(
      image.body,
      R"({"success":false,"message":"GTK main thread unavailable: NotInitialized","file_name":"","mime":"","data_base64":""})");
}

// The page's question before it offers the clipboard buttons: a display of the daemon's own or
// the person's Wayland session makes the desktop reachable, and only for a request of this
// computer; a forwarded or remote request is told apart from a missing display.
TEST(ClipboardStatus, AvailableOnlyWithADisplayAndForThisComputer) {
  // These variables are cleared for the test, or the display of whoever runs it would decide the
  // "no display" rows.
  const char* kept[] = {"DISPLAY", "WAYLAND_DISPLAY", "VANDRELLE_REAL_ENV_WAYLAND_DISPLAY",
                        "XDG_SESSION_TYPE", "VANDRELLE_REAL_ENV_XDG_SESSION_TYPE"};
  // The optional keeps a variable that was unset apart from one that was set to an empty string.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  for (const char* name : kept) {
    const char* value = std::getenv(name);
    // The value is copied before the variable is removed, since the pointer from getenv may not
    // stay valid after the environment changes.
    saved.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    ::unsetenv(name);
  }
  // The status is 200 for every row, also when the clipboard is unavailable; the answer is in the
  // body alone.
  const auto ask = [](std::string_view from, bool proxied) {
    http::HttpRequest request;
    request.method = http::Method::get;
    request.remote_address = std::string(from);
    if (proxied) request.headers.set("x-proxy", "other");
    http::HttpReply reply;
    http::RequestContext context{request, reply, {}, {}};
    clipboard_status_handler()(context);
    EXPECT_EQ(reply.status, 200);
    return reply.body();
  };
  struct Case {
    std::string_view label, variable, value, from;
    bool proxied;
    std::string_view body;
  };
  // An empty DISPLAY counts as none, and a session type helps only when it names Wayland. The last
  // two rows set a working display, so "not_local" there shows that the origin of the request is
  // what refuses it.
  const Case cases[] = {
      {"no display", "", "", "127.0.0.1", false, R"({"available":false,"reason":"no_display"})"},
      {"an empty display", "DISPLAY", "", "127.0.0.1", false, R"({"available":false,"reason":"no_display"})"},
      {"X11", "DISPLAY", ":7", "127.0.0.1", false, R"({"available":true,"reason":""})"},
      {"X11 over IPv6 loopback", "DISPLAY", ":7", "::1", false, R"({"available":true,"reason":""})"},
      {"the person's Wayland", "VANDRELLE_REAL_ENV_WAYLAND_DISPLAY", "wayland-1", "127.0.0.1", false,
       R"({"available":true,"reason":""})"},
      {"a Wayland session type", "XDG_SESSION_TYPE", "wayland", "127.0.0.1", false,
       R"({"available":true,"reason":""})"},
      {"an X11 session type alone", "XDG_SESSION_TYPE", "x11", "127.0.0.1", false,
       R"({"available":false,"reason":"no_display"})"},
      {"another computer", "DISPLAY", ":7", "192.168.1.20", false,
       R"({"available":false,"reason":"not_local"})"},
      {"forwarded", "DISPLAY", ":7", "127.0.0.1", true, R"({"available":false,"reason":"not_local"})"},
  };
  for (const Case& c : cases) {
    // The views are copied into strings because setenv needs NUL-terminated text. Each row removes
    // its variable afterwards, so the next one starts without any display.
    if (!c.variable.empty()) ::setenv(std::string(c.variable).c_str(), std::string(c.value).c_str(), 1);
    EXPECT_EQ(ask(c.from, c.proxied), c.body) << c.label;
    if (!c.variable.empty()) ::unsetenv(std::string(c.variable).c_str());
  }
  // Variables that were unset before need nothing here, as the rows have already removed what they
  // set. The checks above are EXPECTs, so a failing row doesn't keep the test from getting here.
  for (const auto& [name, value] : saved)
    if (value) ::setenv(name.c_str(), value->c_str(), 1);
}

}  // namespace
}  // namespace vandrelle::com::clipboard
