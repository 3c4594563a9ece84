// The screenshot-tool capture without a display: the PNG text chunks that place a screenshot on the
// desktop, fitting a screenshot to its window, running and stopping a program, which files may be
// deleted, and the private folder that is gone on every path.
#include "desktop/window_inspection/capture/screenshot_tool.hpp"

#include <cstdlib>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/testing/temp_dir.hpp"

namespace vandrelle::desktop::capture {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A temporary folder of this test alone, made the TMPDIR of the code under test.
class ScreenshotToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    temp_.emplace("capture-test-");
    dir_ = temp_->path();
    old_tmpdir_ = std::getenv("TMPDIR") ? std::optional<std::string>(std::getenv("TMPDIR")) : std::nullopt;
    ::setenv("TMPDIR", dir_.c_str(), 1);
    ::unsetenv("XDG_CURRENT_DESKTOP");
  }
  void TearDown() override {
    if (old_tmpdir_)
      ::setenv("TMPDIR", old_tmpdir_->c_str(), 1);
    else
      ::unsetenv("TMPDIR");
    temp_.reset();
  }
  // Bytes of a chunk with a wrong checksum (it is not checked).
  static std::string chunk(std::string_view type, std::string_view data) {
    std::string out;
    const auto n = static_cast<std::uint32_t>(data.size());
    out += static_cast<char>(n >> 24);
    out += static_cast<char>(n >> 16);
    out += static_cast<char>(n >> 8);
    out += static_cast<char>(n);
    out += type;
    out += data;
    out += "BAD!";
    return out;
  }
  fs::path png(std::string_view name, const std::string& chunks) {
    const fs::path p = dir_ / name;
    std::ofstream(p, std::ios::binary) << std::string("\x89PNG\r\n\x1a\n", 8)
                                       << chunk("IHDR", std::string(13, '\0')) << chunks << chunk("IEND", "");
    return p;
  }
  static std::string text(std::string_view key, std::string_view value) {
    return chunk("tEXt", std::string(key) + std::string(1, '\0') + std::string(value));
  }
  // Files left in the test's folder.
  std::size_t entries() const {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()));
  }
  std::optional<vandrelle::base::testing::TempDir> temp_;
  fs::path dir_;
  std::optional<std::string> old_tmpdir_;
};

TEST_F(ScreenshotToolTest, LogicalOriginComesFromBothTextChunks) {
  using Origin = std::optional<std::pair<std::int32_t, std::int32_t>>;
  EXPECT_EQ(read_png_logical_origin(png("a.png", text("logicalX", "100.5") + text("logicalY", "-20"))),
            (Origin{{101, -20}}));
  EXPECT_EQ(read_png_logical_origin(png("b.png", text("logicalX", "100"))), Origin{});
  // A later value replaces an earlier one; a value that does not parse forgets it.
  EXPECT_EQ(read_png_logical_origin(png("c.png", text("logicalX", "1") + text("logicalX", "junk") +
                                                     text("logicalY", "5") + text("logicalX", "7"))),
            (Origin{{7, 5}}));
  EXPECT_EQ(read_png_logical_origin(
                png("d.png", text("logicalX", "1") + text("logicalX", "junk") + text("logicalY", "5"))),
            Origin{});
  EXPECT_EQ(read_png_logical_origin(png("e.png", text("logicalX", "nan") + text("logicalY", "9e99"))),
            (Origin{{0, 2147483647}}));
  // Not a PNG, too short, a chunk running past the end.
  std::ofstream(dir_ / "f.png") << "not a png file at all, long enough";
  EXPECT_EQ(read_png_logical_origin(dir_ / "f.png"), Origin{});
  EXPECT_EQ(read_png_logical_origin(dir_ / "missing.png"), Origin{});
  std::ofstream(dir_ / "g.png", std::ios::binary)
      << std::string("\x89PNG\r\n\x1a\n", 8) << "\0\0\x10\0tEXtlogicalX";
  EXPECT_EQ(read_png_logical_origin(dir_ / "g.png"), Origin{});
}

RgbaImage image(std::uint32_t w, std::uint32_t h, std::uint8_t alpha) {
  return RgbaImage{w, h, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 4, alpha)};
}

TEST_F(ScreenshotToolTest, FittingFindsTheOpaqueBoxTheScaleAndTheImpliedPosition) {
  const ScreenRect window{100, 50, 1280, 720};
  // No origin: unchanged.
  auto plain = fit_screenshot_to_window(image(20, 10, 255), window, std::nullopt);
  EXPECT_EQ(plain.image.width, 20u);
  EXPECT_EQ(plain.image_bounds, window);
  EXPECT_FALSE(plain.corrected_client);
  // Fully opaque at scale 2, placed where the window is: kept, logical size halved.
  auto scaled = fit_screenshot_to_window(image(2560, 1440, 255), window, std::pair{100, 50});
  EXPECT_EQ(scaled.image_bounds, (ScreenRect{100, 50, 1280, 720}));
  EXPECT_EQ(scaled.corrected_client, window);
  // No opaque pixel: unchanged, at the origin with the window's size.
  auto clear = fit_screenshot_to_window(image(30, 30, 249), window, std::pair{7, 8});
  EXPECT_EQ(clear.image.width, 30u);
  EXPECT_EQ(clear.image_bounds, (ScreenRect{7, 8, 1280, 720}));
  EXPECT_FALSE(clear.corrected_client);
  // A window reported at (0, 0) whose screenshot implies (400, 300): corrected.
  auto moved =
      fit_screenshot_to_window(image(800, 600, 255), ScreenRect{0, 0, 800, 600}, std::pair{400, 300});
  EXPECT_EQ(moved.corrected_client, (ScreenRect{400, 300, 800, 600}));
}

TEST_F(ScreenshotToolTest, FittingCropsToOpaquePixelsAndSnapsTheScale) {
  // A transparent shadow of 5 pixels around an opaque 126 × 100 body: m = 1.26 snaps to 1.25.
  RgbaImage shot = image(136, 110, 0);
  for (std::uint32_t r = 5; r < 105; ++r)
    for (std::uint32_t c = 5; c < 131; ++c) shot.rgba[(r * 136 + c) * 4 + 3] = 255;
  auto fitted = fit_screenshot_to_window(shot, ScreenRect{0, 0, 100, 80}, std::pair{0, 0});
  EXPECT_EQ(fitted.image.width, 126u);
  EXPECT_EQ(fitted.image.height, 100u);
  EXPECT_EQ(fitted.image_bounds, (ScreenRect{0, 0, 101, 80}));  // 126 / 1.25 = 100.8
  // 129 / 100 = 1.29 stays unsnapped: logical width 100.
  auto unsnapped = fit_screenshot_to_window(image(129, 100, 255), ScreenRect{0, 0, 100, 80}, std::pair{0, 0});
  EXPECT_EQ(unsnapped.image_bounds.width, 100);
  // Scale out of range (0.3): unchanged.
  auto tiny = fit_screenshot_to_window(image(30, 30, 255), ScreenRect{0, 0, 100, 80}, std::pair{0, 0});
  EXPECT_FALSE(tiny.corrected_client);
  EXPECT_EQ(tiny.image_bounds, (ScreenRect{0, 0, 100, 80}));
}

TEST_F(ScreenshotToolTest, ProgramsRunUntilTheirEndTheDeadlineOrCancellation) {
  const auto soon = std::chrono::steady_clock::now() + 10s;
  EXPECT_TRUE(run_screenshot_tool("sh", {"-c", "exit 0"}, soon, nullptr));
  EXPECT_FALSE(run_screenshot_tool("sh", {"-c", "exit 3"}, soon, nullptr));
  // Kept off the accessibility bus, whichever toolkit the program is built with.
  EXPECT_TRUE(run_screenshot_tool("sh", {"-c", "test \"$NO_AT_BRIDGE$GTK_A11Y\" = 1none"}, soon, nullptr));
  EXPECT_FALSE(run_screenshot_tool("vandrelle-no-such-program", {}, soon, nullptr));
  // A program still running at the deadline is killed and reaped.
  const fs::path marker = dir_ / "pid";
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(run_screenshot_tool("sh", {"-c", "echo $$ > " + marker.string() + "; exec sleep 30"},
                                   std::chrono::steady_clock::now() + 300ms, nullptr));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  std::ifstream in(marker);
  pid_t child = 0;
  in >> child;
  ASSERT_GT(child, 0);
  EXPECT_NE(::kill(child, 0), 0) << "the killed program must not be left running";
  // A set flag stops it before it starts.
  std::atomic<bool> cancel{true};
  EXPECT_FALSE(run_screenshot_tool("sh", {"-c", "touch " + (dir_ / "ran").string()}, soon, &cancel));
  EXPECT_FALSE(fs::exists(dir_ / "ran"));
  EXPECT_FALSE(run_screenshot_tool("sh", {"-c", "exit 0"}, std::chrono::steady_clock::now() - 1s, nullptr));
}

TEST_F(ScreenshotToolTest, OnlyFilesInsideTheTemporaryFolderAreDeleted) {
  const fs::path inside = dir_ / "shot.png";
  std::ofstream(inside) << "x";
  remove_temporary_screenshot(inside);
  EXPECT_FALSE(fs::exists(inside));
  // A sibling whose name only begins like the folder, a path climbing out, and the folder itself.
  const fs::path sibling = dir_.string() + "-other";
  fs::create_directories(sibling);
  std::ofstream(sibling / "shot.png") << "x";
  remove_temporary_screenshot(sibling / "shot.png");
  EXPECT_TRUE(fs::exists(sibling / "shot.png"));
  remove_temporary_screenshot(dir_ / ".." / (dir_.filename().string() + "-other") / "shot.png");
  EXPECT_TRUE(fs::exists(sibling / "shot.png"));
  remove_temporary_screenshot(dir_);
  EXPECT_TRUE(fs::exists(dir_));
  fs::remove_all(sibling);
}

TEST_F(ScreenshotToolTest, ToolCaptureUsesAPrivateFolderThatIsGoneOnEveryPath) {
  // Stand-in screenshot programs on PATH: one that checks its folder is private and writes a PNG
  // by copying a fixture, one that fails.
  const fs::path bin = dir_ / "bin";
  fs::create_directories(bin);
  const fs::path fixture = dir_ / "fixture.png";
  {
    // A 4 × 3 opaque red PNG.
    std::vector<std::uint8_t> red(4 * 3 * 4, 0);
    for (std::size_t i = 0; i < red.size(); i += 4) red[i] = red[i + 3] = 0xff;
    png_image out{};
    out.version = PNG_IMAGE_VERSION;
    out.width = 4;
    out.height = 3;
    out.format = PNG_FORMAT_RGBA;
    ASSERT_TRUE(png_image_write_to_file(&out, fixture.c_str(), 0, red.data(), 0, nullptr));
  }
  auto tool = [&](const std::string& body) {
    const fs::path p = bin / "gnome-screenshot";
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(p, fs::perms::owner_all);
  };
  const std::string old_path = std::getenv("PATH");
  ::setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);
  const auto later = std::chrono::steady_clock::now() + 10s;
  const ScreenRect window{10, 20, 4, 3};

  tool("d=$(dirname \"$3\"); [ \"$(stat -c %a \"$d\")\" = 700 ] || exit 9; cp " + fixture.string() +
       " \"$3\"");
  auto shot = capture_with_screenshot_tool(window, later, nullptr);
  ASSERT_TRUE(shot) << shot.error().message;
  EXPECT_EQ(shot->image.width, 4u);
  EXPECT_EQ(shot->image.rgba[0], 0xff);
  EXPECT_EQ(shot->image_bounds, window);
  EXPECT_EQ(entries(), 2u) << "only bin and the fixture remain";

  tool("exit 1");
  EXPECT_EQ(capture_with_screenshot_tool(window, later, nullptr).error().message,
            "The desktop denied or could not provide the one-time window screenshot.");
  tool("exit 0");  // success without a file
  EXPECT_EQ(capture_with_screenshot_tool(window, later, nullptr).error().message,
            "The desktop denied or could not provide the one-time window screenshot.");
  tool("echo garbage > \"$3\"");
  EXPECT_TRUE(capture_with_screenshot_tool(window, later, nullptr)
                  .error()
                  .message.starts_with("Invalid window screenshot: "));
  tool("touch " + (dir_ / "ran").string());
  EXPECT_FALSE(capture_with_screenshot_tool(window, std::chrono::steady_clock::now() - 1s, nullptr));
  EXPECT_FALSE(fs::exists(dir_ / "ran")) << "past the deadline no program starts";
  EXPECT_EQ(entries(), 2u);
  ::setenv("PATH", old_path.c_str(), 1);
}

TEST_F(ScreenshotToolTest, KdeTriesSpectacleFirst) {
  ::setenv("XDG_CURRENT_DESKTOP", "KDE", 1);
  auto kde = screenshot_programs("/f.png");
  ASSERT_EQ(kde.size(), 2u);
  EXPECT_EQ(kde[0].first, "spectacle");
  EXPECT_EQ(kde[1].second, (std::vector<std::string>{"-w", "-f", "/f.png"}));
  ::setenv("XDG_CURRENT_DESKTOP", "ubuntu:GNOME", 1);
  EXPECT_EQ(screenshot_programs("/f.png").size(), 1u);
  ::unsetenv("XDG_CURRENT_DESKTOP");
}

}  // namespace
}  // namespace vandrelle::desktop::capture
