// The X11 capture on a real (virtual) X server with openbox: a fixture window painting a known
// pattern is active; the capture returns its pid, title and rectangle and a picture taken by the
// screenshot tool in which the pattern sits where the client area is; the pointer and the locate of
// a window id against the server. Runs inside `dbus-run-session -- xvfb-run`; skipped without a
// display. Pictures are kept in VANDRELLE_CAPTURE_ARTEFACTS.
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <png.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include "base/testing/window_manager.hpp"
#include "desktop/window_inspection/capture/active_capture.hpp"
#include "desktop/window_inspection/capture/background_capture.hpp"
#include "desktop/window_inspection/capture/pointer_context.hpp"
#include "desktop/window_inspection/capture/x11_window.hpp"

namespace vandrelle::desktop::capture {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

pid_t spawn(std::vector<std::string> args) {
  // The child either becomes the program or leaves through _exit(127); it must never return from
  // here, or a second copy of the test run would go on.
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The program's output is discarded, so it cannot mix with the test log or with stderr
    // captured by a test.
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    // execvp wants a null-terminated array of writable strings; the pointers refer into `args`,
    // which lives until the call.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  // Only the parent gets here. If fork failed this is -1, which stop() ignores.
  return pid;
}

void stop(pid_t pid) {
  // kill() treats 0 and negative numbers as groups of processes, so such a value must not reach
  // it. The waitpid after the signal reaps the child, so it has ended when this returns.
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
}

// Blocks until the shell command ends. The result is a wait status, so it is only compared with 0
// for success.
int run(const std::string& command) { return std::system(command.c_str()); }

// _NET_FRAME_EXTENTS of a window: left, right, top, bottom.
std::array<std::uint32_t, 4> frame_extents(std::uint32_t window) {
  // Stays all zero, meaning no frame, when the property is missing or has another length.
  std::array<std::uint32_t, 4> out{};
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  const char* name = "_NET_FRAME_EXTENTS";
  // The 1 asks only for an atom that already exists, and 18 is the length of the name, which is
  // sent without its terminator.
  auto* a = xcb_intern_atom_reply(c, xcb_intern_atom(c, 1, 18, name), nullptr);
  if (a) {
    auto* p =
        xcb_get_property_reply(c, xcb_get_property(c, 0, window, a->atom, XCB_ATOM_CARDINAL, 0, 4), nullptr);
    // Four 32-bit values make 16 bytes; a shorter reply is not copied, as it would leave a
    // half-filled result.
    if (p && xcb_get_property_value_length(p) == 16) std::memcpy(out.data(), xcb_get_property_value(p), 16);
    // xcb replies are allocated with malloc and belong to the caller; freeing a null reply does
    // nothing.
    std::free(p);
    std::free(a);
  }
  xcb_disconnect(c);
  return out;
}

void keep_artefact(const RgbaImage& image, const std::string& name) {
  const char* folder = std::getenv("VANDRELLE_CAPTURE_ARTEFACTS");
  // Without the variable no picture is kept and the tests run the same.
  if (!folder) return;
  fs::create_directories(folder);
  // libpng's simplified interface needs the structure zeroed and its version set before a call.
  png_image out{};
  out.version = PNG_IMAGE_VERSION;
  out.width = image.width;
  out.height = image.height;
  out.format = PNG_FORMAT_RGBA;
  // A row stride of 0 tells libpng that the rows follow each other without padding. A failed write
  // does not fail the test.
  png_image_write_to_file(&out, (fs::path(folder) / name).c_str(), 0, image.rgba.data(), 0, nullptr);
}

std::array<std::uint8_t, 3> pixel(const RgbaImage& image, std::uint32_t x, std::uint32_t y) {
  // Widened before multiplying, so a large picture cannot overflow 32 bits. In a picture 402 wide,
  // pixel 2,20 starts at (20 * 402 + 2) * 4 = 32168. The caller keeps x and y inside the picture.
  const std::size_t at = (static_cast<std::size_t>(y) * image.width + x) * 4;
  return {image.rgba[at], image.rgba[at + 1], image.rgba[at + 2]};
}

// One window manager serves the whole suite, while each test starts its own fixture window and
// TearDown ends it.
class CaptureX11Test : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Without a display no window manager is started and the pointer stays null; SetUp then skips
    // every test of the suite.
    if (!std::getenv("DISPLAY")) return;
    ::unsetenv("WAYLAND_DISPLAY");
    ::unsetenv("XDG_SESSION_TYPE");
    ::unsetenv("XDG_CURRENT_DESKTOP");
    // Started after the session variables are cleared, so that neither it nor the capture takes
    // the session for Wayland or for a particular desktop.
    window_manager_ = new base::testing::WindowManager();
  }
  static void TearDownTestSuite() { delete window_manager_; }
  void SetUp() override {
    // A skip here keeps the test body from running, but TearDown still runs and finds fixture_ at
    // -1, which stop() ignores.
    if (!std::getenv("DISPLAY") || !std::getenv("VANDRELLE_CAPTURE_FIXTURE"))
      GTEST_SKIP() << "needs the X server of xvfb-run and the fixture window";
  }
  void TearDown() override { stop(fixture_); }

  // Starts the fixture and waits until openbox made it the active window (a window started under
  // a sanitizer on a busy machine can take many seconds to map).
  std::optional<X11ActiveWindow> show(const std::string& title, int width, int height, bool with_pid = true) {
    // An EXPECT, because ASSERT returns without a value and cannot be used in a function that
    // returns one.
    EXPECT_TRUE(window_manager_->up()) << window_manager_->diagnosis();
    std::vector<std::string> args{std::getenv("VANDRELLE_CAPTURE_FIXTURE"), title, std::to_string(width),
                                  std::to_string(height)};
    if (!with_pid) args.push_back("nopid");
    // Stored before the wait, so TearDown stops the window even when it never becomes active.
    fixture_ = spawn(args);
    // 600 rounds of 50 ms allow at least 30 seconds.
    for (int i = 0; i < 600; ++i) {
      auto active = query_x11_active_window();
      // Another window, or none, may be active at first, so the title decides whether this is the
      // one just started.
      if (active && active->title == title) {
        std::this_thread::sleep_for(300ms);  // the first expose painted
        return active;
      }
      std::this_thread::sleep_for(50ms);
    }
    return std::nullopt;
  }

  static inline base::testing::WindowManager* window_manager_ = nullptr;
  // -1 means that no fixture is running.
  pid_t fixture_ = -1;
};

TEST_F(CaptureX11Test, CapturesTheActiveWindowWithItsPatternWhereTheClientAreaIs) {
  // The dash and the quotes check that a title outside ASCII comes through unchanged.
  const std::string title = "Capture fixture — pattern \"one\"";
  auto active = show(title, 400, 300);
  ASSERT_TRUE(active) << "the fixture never became the active window";
  EXPECT_EQ(active->pid, static_cast<std::uint64_t>(fixture_));

  // The null pointer means that there is no cancellation flag; only the deadline can end the
  // capture early.
  auto capture = capture_x11_active_window(std::chrono::steady_clock::now() + 20s, nullptr);
  ASSERT_TRUE(capture);
  EXPECT_EQ(capture->backend, "x11");
  EXPECT_EQ(capture->pid, static_cast<std::uint64_t>(fixture_));
  EXPECT_EQ(capture->title, title);
  EXPECT_EQ(capture->window_id, active->window_id);
  EXPECT_TRUE(capture->client_area);
  // `bounds` is the client area, without the frame; image_bounds, checked further down, includes
  // it.
  EXPECT_EQ(capture->bounds.width, 400);
  EXPECT_EQ(capture->bounds.height, 300);
  // Looking the window up again by its id must give the same rectangle as the capture did.
  EXPECT_EQ(locate_x11_window(*capture->window_id).value(), capture->bounds);
  ASSERT_TRUE(capture->image) << capture->image.error().message;
  keep_artefact(*capture->image, "x11-active-window.png");

  // The tool's picture holds the frame: the pattern starts at the frame's left and top extents.
  const auto extents = frame_extents(*parse_x11_window_id(*capture->window_id));
  const RgbaImage& image = *capture->image;
  // The picture shows the framed window, and says so.
  EXPECT_EQ(capture->image_bounds, (ScreenRect{capture->bounds.x - static_cast<std::int32_t>(extents[0]),
                                               capture->bounds.y - static_cast<std::int32_t>(extents[2]),
                                               static_cast<std::int32_t>(400 + extents[0] + extents[1]),
                                               static_cast<std::int32_t>(300 + extents[2] + extents[3])}));
  EXPECT_EQ(image.width, static_cast<std::uint32_t>(capture->image_bounds.width));
  EXPECT_EQ(image.height, static_cast<std::uint32_t>(capture->image_bounds.height));
  // These stop the test before pixel() could read outside the picture: the furthest read is left +
  // 397, top + 297.
  ASSERT_GE(image.width, 400 + extents[0]);
  ASSERT_GE(image.height, 300 + extents[2]);
  const std::uint32_t left = extents[0];
  const std::uint32_t top = extents[2];
  using Rgb = std::array<std::uint8_t, 3>;
  // The pattern is red on the left and blue on the right. The outer probes lie 2 or 3 pixels
  // inside the corners, the inner ones 3 pixels either side of x = 200, so a picture shifted by
  // more than a few pixels fails.
  EXPECT_EQ(pixel(image, left + 2, top + 2), (Rgb{255, 0, 0}));
  EXPECT_EQ(pixel(image, left + 197, top + 150), (Rgb{255, 0, 0}));
  EXPECT_EQ(pixel(image, left + 203, top + 150), (Rgb{0, 0, 255}));
  EXPECT_EQ(pixel(image, left + 397, top + 297), (Rgb{0, 0, 255}));
}

TEST_F(CaptureX11Test, RejectsAWindowWithoutPidAndStopsAtTheDeadlineOrCancellation) {
  // show() finds this window although it has no pid, so the refusal comes from the capture and not
  // from the query for the active window.
  ASSERT_TRUE(show("No pid here", 200, 100, /*with_pid=*/false));
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(capture_x11_active_window(std::chrono::steady_clock::now() + 20s, nullptr));
  // gtest allows one stderr capture at a time, so this one must be collected before the next
  // begins.
  const std::string rejected = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(
      rejected.find("[CTX-INSPECT] capture platform=linux backend=x11 rejected pid=0 title=\"No pid here\" "
                    "bounds=ScreenRect { x: "),
      std::string::npos)
      << rejected;

  ::testing::internal::CaptureStderr();
  // The deadline has passed before the call. This window would be refused for its pid as well, so
  // the log is what shows that the deadline was noticed.
  EXPECT_FALSE(capture_x11_active_window(std::chrono::steady_clock::now() - 1ms, nullptr));
  EXPECT_NE(
      ::testing::internal::GetCapturedStderr().find(
          "[CTX-INSPECT] capture platform=linux deadline error=The Linux window capture exceeded its 20 "
          "second deadline."),
      std::string::npos);
  // Set before the call, so the capture is cancelled from the start, with its deadline still 20
  // seconds away.
  std::atomic<bool> cancel{true};
  EXPECT_FALSE(capture_x11_active_window(std::chrono::steady_clock::now() + 20s, &cancel));
}

// The window manager moves and resizes windows some time after being asked, so this reads the
// rectangle every 50 ms until two readings agree, for about 2 seconds at most. A failed reading
// ends the loop and is returned as the error.
auto settled_location(const std::string& window_id) {
  auto last = locate_x11_window(window_id);
  for (int i = 0; i < 40 && last; ++i) {
    std::this_thread::sleep_for(50ms);
    auto now = locate_x11_window(window_id);
    if (now && *now == *last) break;
    last = std::move(now);
  }
  return last;
}

TEST_F(CaptureX11Test, PointerAndLocateReadTheServer) {
  auto active = show("Locate me", 300, 200);
  ASSERT_TRUE(active);
  // Puts the pointer at a known place; the numbers come back in root window coordinates.
  ASSERT_EQ(run("xdotool mousemove 123 456"), 0);
  auto pointer = query_x11_pointer();
  ASSERT_TRUE(pointer);
  EXPECT_EQ(pointer->x, 123);
  EXPECT_EQ(pointer->y, 456);

  // The pointer context describes the active window, not the one under the pointer.
  const auto context = capture_pointer_context();
  ASSERT_TRUE(context);
  // The last field is empty: on X11 the pointer context carries no bounds.
  EXPECT_EQ(*context, (PointerContext{"Locate me", active->window_id, 123, 456, active->pid, std::nullopt}));

  const auto before = settled_location(active->window_id);
  ASSERT_TRUE(before) << before.error().message;
  EXPECT_EQ(before->width, 300);
  EXPECT_EQ(before->height, 200);
  // A snapshot rectangle follows the window; a resized window refuses it.
  const CapturedWindow captured{"Locate me", active->window_id, active->pid, *before, true};
  // Asks for a move of about 9 right and 6 up; where the client area really lands also depends on
  // the frame.
  ASSERT_EQ(run("xdotool windowmove --sync " + active->window_id + " " + std::to_string(before->x + 10 - 1) +
                " " + std::to_string(before->y - 5 - 1)),
            0);
  const auto moved = settled_location(active->window_id);
  ASSERT_TRUE(moved);
  // The shift is measured from the server, so the check does not depend on how the frame changes
  // the requested position.
  const ScreenRect shift{moved->x - before->x, moved->y - before->y, 0, 0};
  // The rectangle moves by the same shift as the window and keeps its size.
  EXPECT_EQ(relocate_snapshot_rect(captured, {before->x + 20, before->y + 30, 40, 10}).value(),
            (ScreenRect{before->x + 20 + shift.x, before->y + 30 + shift.y, 40, 10}));
  EXPECT_EQ(window_frame_bounds(captured).value(), *moved);
  // One pixel more in width is enough for the old OCR rectangles to be refused.
  ASSERT_EQ(run("xdotool windowsize --sync " + active->window_id + " 301 200"), 0);
  EXPECT_EQ(relocate_snapshot_rect(captured, {0, 0, 4, 4}).error().message,
            "The window was resized; press Alt+Q again to refresh OCR before locating text");
  // Translated to the root through openbox's frame: the same place xdotool reports.
  ASSERT_EQ(run("xdotool windowunmap --sync " + active->window_id), 0);
  // The unmapped window still exists, so it gets its own message; the id below names no window,
  // and the server answers with error 3, BadWindow.
  EXPECT_EQ(locate_x11_window(active->window_id).error().message, "The original window is not on screen");
  EXPECT_TRUE(locate_x11_window("4000000000")
                  .error()
                  .message.starts_with("X11 GetWindowAttributes failed: error code 3"));
}

TEST_F(CaptureX11Test, BackgroundCaptureCarriesThePointerSnapshot) {
  auto active = show("Background", 320, 240);
  ASSERT_TRUE(active);
  // A position set by this test, so finding 700 in both snapshots shows that they carry the
  // pointer.
  ASSERT_EQ(run("xdotool mousemove 700 500"), 0);
  ::testing::internal::CaptureStderr();
  // The window is told as soon as it is known, before its pixels, with the pointer snapshot.
  std::vector<WindowCapture> known;
  // The callback copies each window it is told of, which keeps the early state for comparison with
  // the final capture.
  auto capture = capture_context_in_background(std::chrono::steady_clock::now() + 20s, nullptr,
                                               [&](const WindowCapture& w) { known.push_back(w); });
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(capture) << log;
  ASSERT_TRUE(capture->pointer);
  EXPECT_EQ(capture->pointer->x, 700);
  EXPECT_EQ(capture->pointer->pid, capture->pid);
  EXPECT_EQ(capture->window_id, active->window_id);
  // Told exactly once, and about the same window that the finished capture describes.
  ASSERT_EQ(known.size(), 1u);
  EXPECT_EQ(window_identity_of(known.front()), window_identity_of(*capture));
  EXPECT_FALSE(known.front().image.has_value()) << "told before the pixels";
  ASSERT_TRUE(known.front().pointer);
  EXPECT_EQ(known.front().pointer->x, 700);
  EXPECT_NE(log.find("[CTX-INSPECT] background capture elapsed_ms="), std::string::npos);
  EXPECT_NE(log.find(" available=true"), std::string::npos) << log;
  stop(fixture_);
  // Cleared because the process is already reaped; TearDown would otherwise signal and wait for a
  // pid that may since belong to another process.
  fixture_ = -1;
  ::testing::internal::CaptureStderr();
  // Gives the window manager up to about 2 seconds to drop the closed window as the active one, so
  // that the next capture finds nothing.
  for (int i = 0; i < 100 && query_x11_active_window(); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(capture_context_in_background(std::chrono::steady_clock::now() + 20s, nullptr));
  EXPECT_NE(::testing::internal::GetCapturedStderr().find(" available=false"), std::string::npos);
}

TEST(X11WindowId, ParsesUnsignedDecimalsOnly) {
  struct Case {
    const char* text;
    std::optional<std::uint32_t> id;
  };
  // A leading plus is accepted; a minus, a space, trailing letters and a sign without digits are
  // not. 4294967295 is the largest 32-bit id, and one more is refused instead of wrapping to 0.
  const Case cases[] = {{"123", 123},       {"+123", 123}, {"4294967295", 4294967295u},
                        {"4294967296", {}}, {"12a", {}},   {"-1", {}},
                        {"+", {}},          {"-", {}},     {"", {}},
                        {" 1", {}}};
  for (const auto& c : cases) EXPECT_EQ(parse_x11_window_id(c.text), c.id) << c.text;
  // An absent id and one that cannot be parsed give the same message. This test does not use the
  // fixture class, so it also runs without a display.
  EXPECT_EQ(locate_x11_window(std::nullopt).error().message, "The original X11 window id is unavailable");
  EXPECT_EQ(locate_x11_window("12a").error().message, "The original X11 window id is unavailable");
}

}  // namespace
}  // namespace vandrelle::desktop::capture
