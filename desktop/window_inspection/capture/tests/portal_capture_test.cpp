// The screenshot-portal capture against a stand-in portal of ours on the test session bus: version
// and target checks before any request, the answer's code and URI, the request closed when no
// answer comes in time, and the portal's file deleted once read.
#include "desktop/window_inspection/capture/portal_capture.hpp"

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <png.h>
#include <unistd.h>

#include "base/testing/temp_dir.hpp"
#include "desktop/window_inspection/capture/tests/portal_standin.hpp"

namespace vandrelle::desktop::capture {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Answer;
using testing::ScreenshotPortal;

// Shared setup for these tests: dir_ is the folder that each test hands to its ScreenshotPortal,
// which writes its pictures there.
class PortalCaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip raised in SetUp also keeps the test body from running, so no portal is started where
    // there is no bus for it to connect to.
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "needs a test session bus";
    temp_.emplace("portal-capture-");
    dir_ = temp_->path();
    ::unsetenv("WAYLAND_DISPLAY");
    ::unsetenv("XDG_SESSION_TYPE");
  }
  // Optional because the folder is made in SetUp, after the bus check, rather than when the
  // fixture is constructed.
  std::optional<vandrelle::base::testing::TempDir> temp_;
  fs::path dir_;
};

TEST_F(PortalCaptureTest, TakesTheActiveWindowAndDeletesTheFileOnceRead) {
  ScreenshotPortal portal(dir_);
  // The width and height equal those of the portal's 6 × 4 picture, so the image and the window
  // agree without scaling.
  const ScreenRect window{100, 200, 6, 4};
  auto shot = capture_via_screenshot_portal(window, 5s);
  ASSERT_TRUE(shot) << shot.error().message;
  EXPECT_EQ(shot->image.width, 6u);
  // Byte 1 is the green channel of the first RGBA pixel.
  EXPECT_EQ(shot->image.rgba[1], 0xff);
  EXPECT_EQ(shot->image_bounds, window);
  EXPECT_FALSE(fs::exists(portal.written))
      << "the portal's file is deleted, even outside the temporary folder";

  // The second request gets a new file name from the portal's counter, so the check below looks at
  // the garbage file and not at the one already deleted.
  portal.answer = Answer::kGarbageFile;
  EXPECT_TRUE(capture_via_screenshot_portal(window, 5s)
                  .error()
                  .message.starts_with("Invalid screenshot portal image: "));
  EXPECT_FALSE(fs::exists(portal.written)) << "deleted on the failure path too";
}

TEST_F(PortalCaptureTest, RefusalsAndBadAnswersGiveTheirTexts) {
  ScreenshotPortal portal(dir_);
  const ScreenRect window{0, 0, 6, 4};
  // The targets still include 8 here, so only the version can cause this refusal.
  portal.version = 2;
  EXPECT_EQ(capture_via_screenshot_portal(window, 5s).error().message,
            "Screenshot portal version 2 has no active-window target");
  portal.version = 3;
  // 7 is 1 | 2 | 4: several targets are offered, but the bit 8 that the capture needs is missing.
  portal.targets = 7;
  EXPECT_EQ(capture_via_screenshot_portal(window, 5s).error().message,
            "Screenshot portal does not support the active-window target.");
  EXPECT_EQ(portal.requests, 0) << "no request is sent before the checks pass";
  portal.targets = 8;
  struct Case {
    Answer answer;
    std::string text;
  };
  const Case cases[] = {
      {Answer::kCode1, "Screenshot portal rejected the request with code 1."},
      {Answer::kNoUri, "Screenshot portal response omitted the image URI."},
      {Answer::kWebUri, "Screenshot portal returned a non-file URI: https://example.org/a.png"},
      {Answer::kWrongPath, "Screenshot portal returned an unexpected request path."},
  };
  // One portal serves all four cases, as it reads `answer` anew for each request.
  for (const auto& c : cases) {
    portal.answer = c.answer;
    EXPECT_EQ(capture_via_screenshot_portal(window, 5s).error().message, c.text);
  }
}

TEST_F(PortalCaptureTest, AnUnansweredRequestEndsWithTheBudgetAndIsClosed) {
  ScreenshotPortal portal(dir_);
  portal.answer = Answer::kNever;
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(capture_via_screenshot_portal({0, 0, 6, 4}, 400ms).error().message,
            "Screenshot portal response timed out.");
  // The bound is far above the 400 ms budget, so a slow machine passes while a wait that ignores
  // the budget fails.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 8s);
  // `closed` is set on the portal's thread and may lag behind the capture's return, so it is
  // polled for about a second.
  for (int i = 0; i < 100 && !portal.closed; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(portal.closed) << "the request is closed";
}

}  // namespace
}  // namespace vandrelle::desktop::capture
