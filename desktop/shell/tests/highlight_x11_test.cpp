// The X11 highlight on a real (virtual) X server: the frame's pixels are orange where the frame is,
// a newer highlight removes the older frame, and a frame across two RandR monitors takes each
// monitor's thickness. Runs inside `xvfb-run`; skipped without a display.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <unistd.h>

#include "desktop/shell/highlight.hpp"

namespace vandrelle::desktop {
namespace {

using namespace std::chrono_literals;

std::string run(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    ::pclose(pipe);
  }
  return out;
}

class HighlightX11Test : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs the X server of xvfb-run";
    ::unsetenv("XDG_CURRENT_DESKTOP");
    shot_ = "/tmp/vandrelle-highlight-" + std::to_string(::getpid()) + ".png";
  }
  void TearDown() override { std::remove(shot_.c_str()); }
  // The colour of the pixels in one screenshot, as "r,g,b". ImageMagick by its own path: a machine may
  // put a stand-in of another origin ahead of it on PATH.
  std::vector<std::string> pixels(std::initializer_list<std::pair<int, int>> points) {
    run("/usr/bin/import -window root " + shot_);
    std::vector<std::string> out;
    for (const auto& [x, y] : points)
      out.push_back(run("/usr/bin/convert " + shot_ + " -format '%[fx:int(255*p{" + std::to_string(x) + "," +
                        std::to_string(y) + "}.r)],%[fx:int(255*p{" + std::to_string(x) + "," +
                        std::to_string(y) + "}.g)],%[fx:int(255*p{" + std::to_string(x) + "," +
                        std::to_string(y) + "}.b)]' info:"));
    return out;
  }
  std::string shot_;
};

constexpr const char* kOrange = "255,122,0";

// Building a frame may take longer than the caller's 2 s wait on a machine running many tests at once;
// the caller then hears a time-out while the frame still appears. Only that answer is asked again.
std::expected<void, DesktopError> highlight_patiently(const ScreenRect& rect) {
  auto shown = highlight_via_window_bridge(rect);
  for (int attempt = 1;
       attempt < 4 && !shown && shown.error().message == "Timed out while showing the XWayland highlight.";
       ++attempt)
    shown = highlight_via_window_bridge(rect);
  return shown;
}

TEST_F(HighlightX11Test, DrawsAnOrangeFrameAndANewerOneReplacesIt) {
  ASSERT_EQ(highlight_via_window_bridge({100, 100, 1, 50}).error().message,
            "This region has no screen position.");
  auto shown = highlight_patiently({100, 100, 300, 200});
  ASSERT_TRUE(shown) << shown.error().message;
  auto p = pixels({{101, 101}, {250, 150}, {398, 299}});
  EXPECT_EQ(p[0], kOrange);
  EXPECT_NE(p[1], kOrange);  // the inside stays clear
  EXPECT_EQ(p[2], kOrange);
  shown = highlight_patiently({600, 400, 200, 100});
  ASSERT_TRUE(shown) << shown.error().message;
  std::this_thread::sleep_for(200ms);
  p = pixels({{101, 101}, {601, 401}});
  EXPECT_NE(p[0], kOrange) << "the older frame must be gone";
  EXPECT_EQ(p[1], kOrange);
  std::this_thread::sleep_for(2500ms);
  EXPECT_NE(pixels({{601, 401}})[0], kOrange) << "the frame ends after about 2 s";
  EXPECT_EQ(highlight_via_window_bridge({5000, 5000, 10, 10}).error().message,
            "The requested region does not intersect an available monitor.");
}

TEST_F(HighlightX11Test, SplitsTheFrameAcrossMonitorsWithTheirThickness) {
  // 800 px on 200 mm is scale 1.06 (3 px); 800 px on 100 mm is scale 2.12 (6 px).
  run("xrandr --setmonitor left 800/200x1000/250+0+0 none 2>&1");
  run("xrandr --setmonitor right 800/100x1000/125+800+0 none 2>&1");
  if (run("xrandr --listmonitors").find("right") == std::string::npos) {
    run("xrandr --delmonitor left 2>&1");
    GTEST_SKIP()
        << "this X server does not take RandR monitors (the split is also covered by the geometry test)";
  }
  const auto shown = highlight_patiently({700, 100, 200, 100});
  ASSERT_TRUE(shown) << shown.error().message;
  const auto p = pixels({{750, 101}, {750, 104}, {850, 104}, {850, 107}, {701, 150}, {898, 150}});
  run("xrandr --delmonitor left 2>&1; xrandr --delmonitor right 2>&1");
  EXPECT_EQ(p[0], kOrange);
  EXPECT_NE(p[1], kOrange) << "3 px on the first monitor";
  EXPECT_EQ(p[2], kOrange) << "6 px on the second monitor";
  EXPECT_NE(p[3], kOrange);
  EXPECT_EQ(p[4], kOrange) << "left edge";
  EXPECT_EQ(p[5], kOrange) << "right edge";
}

}  // namespace
}  // namespace vandrelle::desktop
