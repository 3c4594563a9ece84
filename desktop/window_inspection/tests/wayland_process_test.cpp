// Window inspection in a Wayland session: the fixture is a native client of a headless compositor,
// its accessible extents are window coordinates, and the window's place on screen comes from the
// compositor's own tree (as the window locate would give it).
#include <array>
#include <chrono>
#include <cstdio>
#include <deque>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "desktop/window_inspection/scopes.hpp"

namespace vandrelle::desktop::atspi {
namespace {

using namespace std::chrono_literals;

std::string run(const char* command) {
  std::string out;
  FILE* p = ::popen(command, "r");
  if (p == nullptr) return out;
  std::array<char, 4096> buf{};
  std::size_t n = 0;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  ::pclose(p);
  return out;
}

// The window named `title` in the compositor's tree: its frame and its client rectangle.
std::optional<DesktopGeometry> compositor_geometry(const std::string& title) {
  auto tree = nlohmann::json::parse(run("swaymsg -t get_tree"), nullptr, false);
  std::deque<const nlohmann::json*> todo{&tree};
  while (!todo.empty()) {
    const auto& n = *todo.front();
    todo.pop_front();
    if (n.is_object() && n.value("name", nlohmann::json()).is_string() && n["name"] == title &&
        n.contains("pid")) {
      auto r = n["rect"];
      auto w = n["window_rect"];
      auto i32 = [](const nlohmann::json& v) { return v.get<std::int32_t>(); };
      DesktopGeometry g;
      g.title = title;
      g.bounds = {i32(r["x"]), i32(r["y"]), i32(r["width"]), i32(r["height"])};
      g.client_bounds = {i32(r["x"]) + i32(w["x"]), i32(r["y"]) + i32(w["y"]), i32(w["width"]),
                         i32(w["height"])};
      return g;
    }
    for (const char* key : {"nodes", "floating_nodes"}) {
      if (n.is_object() && n.contains(key)) {
        for (const auto& c : n[key]) todo.push_back(&c);
      }
    }
  }
  return std::nullopt;
}

TEST(Wayland, WindowCoordinatesAndTheCompositorsGeometryGiveScreenRectangles) {
  if (std::getenv("WAYLAND_DISPLAY") == nullptr) GTEST_SKIP() << "needs the headless compositor session";
  pid_t fixture = ::fork();
  if (fixture == 0) {
    ::execl(FIXTURE_BINARY, FIXTURE_BINARY, "--rows", "5", nullptr);
    ::_exit(127);
  }
  const std::string title = "Report \u2014 Editor";
  // The compositor lists a new window before it has placed it (first at y 0, then below its title
  // bar): wait until two readings agree.
  std::optional<DesktopGeometry> geometry, previous;
  for (int i = 0; i < 100; ++i) {
    std::this_thread::sleep_for(100ms);
    previous = geometry;
    geometry = compositor_geometry(title);
    if (geometry && previous && geometry->client_bounds == previous->client_bounds) break;
  }
  ASSERT_TRUE(geometry) << "the compositor never showed the fixture";
  EXPECT_TRUE(wayland_session_active());

  CapturedWindow window{"Report", std::nullopt, static_cast<std::uint64_t>(fixture), geometry->client_bounds,
                        true};
  std::expected<ScopeWindowContext, DesktopError> ctx =
      desktop_failure(DesktopError::Kind::failed, std::string("not run"));
  for (int i = 0; i < 8 && !ctx; ++i) ctx = build_scope_window_context(window);
  ASSERT_TRUE(ctx) << ctx.error().message;
  EXPECT_TRUE(ctx->wayland);

  // The window's own extents are window coordinates: at its own origin.
  auto extents = scope_request<ScreenRect>(
      [&](Loop& loop) { return read_window_extents(loop, *ctx->connection, ctx->window); });
  ASSERT_TRUE(extents) << extents.error().message;
  EXPECT_EQ(extents->x, 0);
  EXPECT_EQ(extents->y, 0);

  auto calibrated = calibrate_window_origin(
      *ctx, [&](const CapturedWindow&) -> std::expected<DesktopGeometry, DesktopError> {
        return *compositor_geometry(title);
      });
  ASSERT_TRUE(calibrated) << calibrated.error().message;
  EXPECT_EQ(ctx->origin, (WindowOrigin{geometry->client_bounds.x, geometry->client_bounds.y}));

  // The Save button in screen coordinates lies inside the window's client rectangle, and the
  // pointer at its centre finds it (the point is sent relative to the window).
  std::deque<AccessibleRef> todo{ctx->window};
  std::optional<std::pair<AccessibleRef, ContextElement>> button;
  for (int seen = 0; !todo.empty() && seen < 60 && !button; ++seen) {
    auto ref = todo.front();
    todo.pop_front();
    auto n = scope_request<ScopeNode>(
        [&](Loop& loop) { return read_scope_node(loop, *ctx->connection, ctx->origin, ref, false); });
    if (!n) continue;
    if (n->scope_role == "button" && n->element.name == "Save") button = std::pair{ref, n->element};
    todo.insert(todo.end(), n->children.begin(), n->children.end());
  }
  ASSERT_TRUE(button && button->second.bounds);
  auto b = *button->second.bounds;
  const auto& c = geometry->client_bounds;
  EXPECT_GE(b.x, c.x);
  EXPECT_GE(b.y, c.y);
  EXPECT_LE(b.x + b.width, c.x + c.width);
  auto at = find_pointer_element(*ctx, b.x + b.width / 2, b.y + b.height / 2);
  ASSERT_TRUE(at) << at.error().message;
  EXPECT_EQ(*at, button->first);

  ::kill(fixture, SIGKILL);
  ::waitpid(fixture, nullptr, 0);
}

}  // namespace
}  // namespace vandrelle::desktop::atspi
