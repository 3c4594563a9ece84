#include "desktop/core/window_geometry_store.hpp"

#include <gtest/gtest.h>

#include "base/testing/temp_dir.hpp"

namespace vandrelle::desktop {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A window of the toolkit reduced to its state: the store asks and moves it as it would a GTK
// window. Time is virtual, so bursts and deadlines are exact.
class Screen {
 public:
  Clock::time_point now{std::chrono::hours(1)};
  std::vector<MonitorInfo> monitors = {MonitorInfo{"eDP-1", 1.0, 0, 0, 1280, 1024},
                                       MonitorInfo{"HDMI-1", 1.0, 1280, 0, 1600, 1000}};
  std::vector<std::pair<Clock::time_point, std::function<void()>>> tasks;

  void schedule(std::chrono::milliseconds delay, std::function<void()> task) {
    tasks.emplace_back(now + delay, std::move(task));
  }
  // Advances the clock, running what falls due on the way.
  void advance(std::chrono::milliseconds by) {
    const auto end = now + by;
    for (;;) {
      auto next =
          std::min_element(tasks.begin(), tasks.end(), [](auto& a, auto& b) { return a.first < b.first; });
      if (next == tasks.end() || next->first > end) break;
      now = next->first;
      auto task = std::move(next->second);
      tasks.erase(next);
      task();
    }
    now = end;
  }
};

class FakeWindow : public GeometryWindow {
 public:
  FakeWindow(Screen& screen, std::string label) : screen_(screen), label_(std::move(label)) {}
  std::string label() const override { return label_; }
  std::optional<bool> is_maximized() override { return maximized; }
  void maximize() override { maximized = true; }
  void unmaximize() override { maximized = false; }
  std::optional<bool> is_visible() override { return visible; }
  std::optional<bool> is_minimized() override { return false; }
  std::optional<bool> is_fullscreen() override { return fullscreen; }
  void set_fullscreen() override { fullscreen = true; }
  std::optional<std::pair<std::int32_t, std::int32_t>> outer_position() override {
    ++position_queries;
    return std::pair{x, y};
  }
  void move(std::int32_t nx, std::int32_t ny) override { x = nx, y = ny; }
  std::optional<std::pair<std::uint32_t, std::uint32_t>> physical_size() override { return std::pair{w, h}; }
  void resize(std::uint32_t nw, std::uint32_t nh) override { w = nw, h = nh; }
  std::vector<MonitorInfo> monitors() override { return screen_.monitors; }
  std::optional<MonitorInfo> current_monitor() override {
    for (const auto& m : screen_.monitors)
      if (x >= m.work_x && x < m.work_x + static_cast<std::int64_t>(m.work_width)) return m;
    return screen_.monitors.empty() ? std::nullopt : std::optional(screen_.monitors.front());
  }

  bool maximized = false, visible = true, fullscreen = false;
  std::int32_t x = 0, y = 0;
  std::uint32_t w = 100, h = 100;
  int position_queries = 0;

 private:
  Screen& screen_;
  std::string label_;
};

struct Fixture {
  base::testing::TempDir dir;
  Screen screen;
  std::shared_ptr<WindowGeometryStore> store = make();
  std::shared_ptr<WindowGeometryStore> make() {
    GeometryStoreOptions o;
    o.schedule = [this](std::chrono::milliseconds d, std::function<void()> t) {
      screen.schedule(d, std::move(t));
    };
    o.now = [this] { return screen.now; };
    return WindowGeometryStore::create(dir.path() / "window-geometry.json", o);
  }
};

TEST(WindowGeometryStoreTest, MainWindowFirstStartThenComesBackWhereItWas) {
  Fixture f;
  auto main = std::make_shared<FakeWindow>(f.screen, "main");
  f.store->apply_window_geometry(*main);
  // Nothing saved: 1600 x 900 centred in the first work area, then maximised.
  EXPECT_EQ(std::tuple(main->w, main->h, main->x, main->y), std::tuple(1256u, 900u, 12, 62));
  EXPECT_TRUE(main->maximized);
  f.store->track_window_geometry(main);

  // The user un-maximises and drags it to the second monitor: ten moves 50 ms apart, one save.
  main->maximized = false;
  main->w = 800, main->h = 600;
  for (int i = 0; i < 10; ++i) {
    main->x = 1400 + i, main->y = 100;
    f.store->on_moved_or_resized(main);
    f.screen.advance(50ms);
  }
  EXPECT_EQ(main->position_queries, 0);
  f.screen.advance(150ms);
  EXPECT_EQ(main->position_queries, 1);
  auto saved = parse_window_geometry(f.store->path());
  ASSERT_TRUE(saved && saved->main && saved->main->normal);
  EXPECT_EQ(*saved->main->normal,
            (SavedRect{SavedMonitor{"HDMI-1", 1280, 0, 1600, 1000, 1.0}, 129, 100, 800, 600}));
  EXPECT_EQ(saved->main->maximized, false);

  // A new run puts it back there, un-maximised.
  Fixture g;
  g.screen.monitors = f.screen.monitors;
  std::filesystem::copy_file(f.store->path(), g.store->path());
  g.store->load();
  auto again = std::make_shared<FakeWindow>(g.screen, "main");
  g.store->apply_window_geometry(*again);
  EXPECT_EQ(std::tuple(again->w, again->h, again->x, again->y, again->maximized),
            std::tuple(800u, 600u, 1409, 100, false));
}

TEST(WindowGeometryStoreTest, PlacementEchoIsNotSavedButALaterResizeIs) {
  Fixture f;
  auto ctx = std::make_shared<FakeWindow>(f.screen, "contextsearch");
  ctx->x = 5, ctx->y = 5;
  f.store->prepare_context_window(ctx);
  EXPECT_EQ(std::tuple(ctx->w, ctx->h), std::tuple(1240u, 820u));
  // The toolkit reports a slightly different size for the placement's own resize.
  ctx->w += 2, ctx->h -= 2;
  f.store->on_moved_or_resized(ctx);
  f.screen.advance(300ms);
  EXPECT_FALSE(std::filesystem::exists(f.store->path()));
  // The same report after the 2 s window is the user's.
  f.screen.advance(3s);
  f.store->on_moved_or_resized(ctx);
  f.screen.advance(300ms);
  auto saved = parse_window_geometry(f.store->path());
  ASSERT_TRUE(saved && saved->context_search);
  EXPECT_EQ(saved->context_search->full, (SavedSize{1242, 818}));
  EXPECT_EQ(saved->context_search->mode, "full");
}

TEST(WindowGeometryStoreTest, HiddenFullscreenAndOriginWindows) {
  Fixture f;
  auto main = std::make_shared<FakeWindow>(f.screen, "main");
  f.store->track_window_geometry(main);
  main->visible = false;
  f.store->record_window_geometry_now(*main);
  EXPECT_FALSE(std::filesystem::exists(f.store->path()));
  main->visible = true;
  main->fullscreen = true;
  f.store->on_moved_or_resized(main);
  f.screen.advance(300ms);
  EXPECT_FALSE(std::filesystem::exists(f.store->path()));
  // At (0, 0) the position counts as unknown: saved without x and y.
  main->fullscreen = false;
  main->x = 0, main->y = 0, main->w = 640, main->h = 480;
  f.store->on_moved_or_resized(main);
  f.screen.advance(300ms);
  auto saved = parse_window_geometry(f.store->path());
  ASSERT_TRUE(saved && saved->main && saved->main->normal);
  EXPECT_FALSE(saved->main->normal->x);
  EXPECT_EQ(saved->main->normal->width, 640);
}

TEST(WindowGeometryStoreTest, LayoutCommandsAndDisplayChange) {
  Fixture f;
  auto ctx = std::make_shared<FakeWindow>(f.screen, "contextsearch");
  // No file and unusable legacy sizes: only the mode is written.
  ASSERT_TRUE(
      f.store->save_window_geometry(ctx, false, LegacyContextSizes{LegacySize{0, 0}, LegacySize{0, 0}}));
  auto saved = parse_window_geometry(f.store->path());
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->context_search, (ContextWindowGeometry{"compact", {}, {}, {}}));
  EXPECT_EQ(std::tuple(ctx->w, ctx->h), std::tuple(560u, 720u));
  EXPECT_TRUE(f.store->is_tracked("contextsearch"));

  // The switch keeps the top-left corner where the user had it.
  ctx->x = 100, ctx->y = 50;
  f.screen.advance(3s);
  f.store->save_context_layout_mode(*ctx, true);
  EXPECT_EQ(std::tuple(ctx->w, ctx->h, ctx->x, ctx->y), std::tuple(1240u, 820u, 100, 50));
  saved = parse_window_geometry(f.store->path());
  EXPECT_EQ(saved->context_search->mode, "full");
  EXPECT_EQ(saved->context_search->compact, (SavedSize{560, 720}));
  EXPECT_TRUE(f.store->saved_context_window_size() == std::nullopt);

  // A context search re-fits only after the monitors changed.
  ctx->x = 3000;
  f.store->place_context_search_window(*ctx);
  EXPECT_EQ(ctx->x, 3000);
  f.screen.monitors.pop_back();
  f.store->place_context_search_window(*ctx);
  EXPECT_LT(ctx->x, 1280);

  // A display change under a fullscreen window puts it back into fullscreen after 1.5 s.
  ctx->fullscreen = true;
  f.store->on_moved_or_resized(ctx);  // remembers fullscreen
  ctx->fullscreen = false;
  f.screen.monitors.push_back(MonitorInfo{"HDMI-1", 1.0, 1280, 0, 1600, 1000});
  const auto before = std::tuple(ctx->x, ctx->y);
  f.store->on_moved_or_resized(ctx);
  EXPECT_EQ(std::tuple(ctx->x, ctx->y), before);  // not re-fitted
  f.screen.advance(1600ms);
  EXPECT_TRUE(ctx->fullscreen);

  // With an existing file the legacy sizes are ignored.
  ASSERT_TRUE(f.store->save_window_geometry(ctx, true, LegacyContextSizes{LegacySize{700, 700}, {}}));
  EXPECT_EQ(parse_window_geometry(f.store->path())->context_search->compact, (SavedSize{560, 720}));
}

}  // namespace
}  // namespace vandrelle::desktop
