// The KWin script runner against a stand-in KWin on a test session bus (dbus-run-session): the
// embedded scripts run under node and call Capture back; only the owner of org.kde.KWin is heard;
// a refused load runs and unloads nothing; the script file is gone on every path.
#include "desktop/window_inspection/capture/kwin_script.hpp"

#include <array>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/wait.h>
#include <unistd.h>

#include "base/testing/temp_dir.hpp"
#include "base/testing/wait.hpp"
#include "desktop/window_inspection/capture/active_capture.hpp"
#include "desktop/window_inspection/capture/pointer_context.hpp"
#include "desktop/window_inspection/capture/tests/portal_standin.hpp"

namespace vandrelle::desktop::capture {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// The stand-in runs each script under a fresh node, which a loaded machine can start later than
// the runner's 350 ms wait; a call that is to succeed gets a few tries, one that is to fail one.
template <class F>
auto with_tries(F&& call) {
  // Makes five calls at most and stops at the first success. After five failures the last result
  // is returned as it is, so an error it carries can still be printed by the test.
  auto result = call();
  for (int i = 1; i < 5 && !result; ++i) result = call();
  return result;
}
// For scripts that are expected to answer. Tests that expect silence call run_kwin_pointer_script
// directly, since retries would only repeat the wait.
std::optional<std::string> run_script(std::string_view script,
                                      std::optional<std::string_view> target = std::nullopt) {
  return with_tries([&] { return run_kwin_pointer_script(script, target); });
}

// Filling puts the destination in as a quoted, escaped string literal but the target as raw JSON,
// which is an object literal in the script. Text that arrives inside a target must not be searched
// for placeholders again.
TEST(KwinScriptText, PlaceholdersAreReplacedInTheScriptsOwnTextOnly) {
  EXPECT_EQ(fill_kwin_script("a(VANDRELLE_DESTINATION, VANDRELLE_DESTINATION)", ":1.5"),
            R"(a(":1.5", ":1.5"))");
  EXPECT_EQ(fill_kwin_script("d=VANDRELLE_DESTINATION", "we\"ird\\name"), R"(d="we\"ird\\name")");
  // A title carrying both placeholders' letters reaches the script as it is.
  const std::string target = kwin_locate_target(7, "VANDRELLE_DESTINATION VANDRELLE_TARGET", std::nullopt);
  EXPECT_EQ(target, R"({"process_id":7,"title":"VANDRELLE_DESTINATION VANDRELLE_TARGET","window_id":null})");
  // The target's title still spells out both placeholders afterwards, while the script's own d=
  // has become ":1.9". Replacing one placeholder after the other over the whole text would corrupt
  // the title.
  EXPECT_EQ(fill_kwin_script("t=VANDRELLE_TARGET;d=VANDRELLE_DESTINATION", ":1.9", target),
            "t=" + target + R"(;d=":1.9")");
  EXPECT_EQ(kwin_locate_target(1, "a\nb", "{x}"), R"({"process_id":1,"title":"a\nb","window_id":"{x}"})");
  // Without a target the target placeholder stays.
  EXPECT_EQ(fill_kwin_script("VANDRELLE_TARGET", ":1.1"), "VANDRELLE_TARGET");
}

class KwinStandIn : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip returns from this function only, leaving temp_ empty and standin_ at -1; TearDown
    // still runs and copes with both.
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS") || !std::getenv("VANDRELLE_KWIN_STANDIN"))
      GTEST_SKIP() << "needs a test session bus (dbus-run-session) and the KWin stand-in";
    temp_.emplace("kwin-test-");
    dir_ = temp_->path();
    fs::create_directories(dir_ / "tmp");
    ::setenv("TMPDIR", (dir_ / "tmp").c_str(), 1);
  }
  void TearDown() override {
    // The check matters because kill with -1 would signal every process the user may signal. The
    // child is also waited for before its folder is removed, as it writes its log there.
    if (standin_ > 0) {
      ::kill(standin_, SIGTERM);
      ::waitpid(standin_, nullptr, 0);
    }
    ::unsetenv("TMPDIR");
    temp_.reset();
  }
  void start(const json& workspace, std::vector<std::string> options = {}) {
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // child exists.
    std::ofstream(dir_ / "workspace.json") << workspace.dump();
    standin_ = ::fork();
    if (standin_ == 0) {
      std::vector<std::string> args{std::getenv("VANDRELLE_KWIN_STANDIN"), (dir_ / "workspace.json").string(),
                                    (dir_ / "events.log").string()};
      args.insert(args.end(), options.begin(), options.end());
      // The pointers refer to the strings in args, which therefore must not grow from here on.
      // execv needs the closing null.
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::setenv("TMPDIR", dir_.c_str(), 1);  // the stand-in's node files stay out of the runner's folder
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ASSERT_TRUE(vandrelle::base::testing::eventually(
        "the stand-in to take org.kde.KWin", [&] { return events().find("ready") != std::string::npos; }, 5s,
        25ms));
  }
  std::string events() const {
    std::ifstream in(dir_ / "events.log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Only this process has its TMPDIR here; the child was given dir_ itself, so a leftover file
  // comes from the runner's side.
  bool runner_folder_empty() const { return fs::is_empty(dir_ / "tmp"); }

  // The client area has fractions so that rounding shows: 10.4 becomes 10 and 40.6 becomes 41. The
  // frame has other numbers, which lets a test tell which of the two rectangles was used.
  static json window(int pid, const std::string& caption, const std::string& id, bool minimized = false) {
    return {{"pid", pid},
            {"caption", caption},
            {"internalId", id},
            {"minimized", minimized},
            {"clientGeometry", {{"x", 10.4}, {"y", 40.6}, {"width", 800}, {"height", 600}}},
            {"frameGeometry", {{"x", 8}, {"y", 10}, {"width", 804}, {"height", 632}}}};
  }

  std::optional<vandrelle::base::testing::TempDir> temp_;
  fs::path dir_;
  pid_t standin_ = -1;
};

TEST_F(KwinStandIn, PointerScriptReportsTheCursorAndTheActiveWindow) {
  start({{"activeWindow", window(4242, "Notes — \"draft\"", "{5a1c}")},
         {"cursorPos", {{"x", 100.5}, {"y", 200.2}}}});
  const auto answer = run_script(kPointerScript);
  ASSERT_TRUE(answer) << events();
  const json j = json::parse(*answer);
  // Objects keep their keys sorted, so the order in which the script wrote them does not matter.
  // Comparing the dumped text also tells 101 from 101.0, which a comparison of json values would
  // treat as equal. The cursor's 100.5 rounds up to 101 and 200.2 down to 200.
  EXPECT_EQ(j.dump(), json({{"version", 1},
                            {"x", 101},
                            {"y", 200},
                            {"pid", 4242},
                            {"title", "Notes — \"draft\""},
                            {"window_id", "{5a1c}"},
                            {"bounds", {{"x", 10}, {"y", 41}, {"width", 800}, {"height", 600}}}})
                          .dump());
  const std::string log = events();
  EXPECT_NE(log.find("load vandrelle-pointer-"), std::string::npos);
  EXPECT_NE(log.find("unload vandrelle-pointer-"), std::string::npos);
  EXPECT_TRUE(runner_folder_empty()) << "the script file is removed";
}

TEST_F(KwinStandIn, NoActiveWindowGivesNothingAfterTheWait) {
  // With a null active window the script has nothing to report, so the runner has to give up by
  // itself.
  start({{"activeWindow", nullptr}, {"cursorPos", {{"x", 1}, {"y", 2}}}});
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(run_kwin_pointer_script(kPointerScript));
  // The limit is far above the runner's own 350 ms wait, so it catches a hang without failing on a
  // slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  // A script that stayed silent must still be unloaded and its file removed.
  EXPECT_NE(events().find("unload "), std::string::npos);
  EXPECT_TRUE(runner_folder_empty());
}

TEST_F(KwinStandIn, ARefusedLoadIsNeitherRunNorUnloaded) {
  start({{"activeWindow", window(1, "a", "1")}, {"cursorPos", {{"x", 1}, {"y", 2}}}},
        {"--load-result", "-1"});
  EXPECT_FALSE(run_kwin_pointer_script(kPointerScript));
  const std::string log = events();
  // This line proves that the load request arrived, so the missing run and unload below are the
  // runner's choice and not a lost call.
  EXPECT_NE(log.find("id=-1"), std::string::npos);
  EXPECT_EQ(log.find("run "), std::string::npos);
  EXPECT_EQ(log.find("unload "), std::string::npos);
  EXPECT_TRUE(runner_folder_empty());
}

TEST_F(KwinStandIn, CaptureIsHeardOnlyFromTheOwnerOfKwin) {
  start({{"activeWindow", window(4242, "Owner", "7")}, {"cursorPos", {{"x", 1}, {"y", 2}}}},
        {"--forge-first"});
  const auto answer = run_script(kPointerScript);
  ASSERT_TRUE(answer);
  EXPECT_EQ(json::parse(*answer).value("title", ""), "Owner") << "the forged text must not stand";
  EXPECT_NE(events().find("forged call refused: GDBus.Error:org.freedesktop.DBus.Error.AccessDenied"),
            std::string::npos)
      << events();
}

TEST_F(KwinStandIn, AForgedCaptureAloneGivesNothing) {
  // Only the second connection calls, so the runner must end its wait empty-handed rather than
  // accept that text.
  start({{"activeWindow", window(4242, "Owner", "7")}, {"cursorPos", {{"x", 1}, {"y", 2}}}},
        {"--forge-only"});
  EXPECT_FALSE(run_kwin_pointer_script(kPointerScript));
}

TEST_F(KwinStandIn, LocateScriptFindsExactlyOneVisibleWindow) {
  // Two windows share process and caption, one caption contains a placeholder's name and a
  // non-ASCII letter, and one window is minimised.
  start({{"windows",
          {window(10, "Same", "a"), window(10, "Same", "b"), window(11, "VANDRELLE_DESTINATION — ü", "c"),
           window(12, "Small", "d", /*minimized=*/true)}}});
  // Keeps two outcomes apart: an empty object is the script's answer that no single window
  // matched, while a null json means that no answer came at all. A timeout therefore cannot pass
  // as "not found".
  auto locate = [&](std::uint64_t pid, const std::string& title, std::optional<std::string> id) {
    const std::string target = kwin_locate_target(pid, title, id);
    auto text = run_script(kLocateScript, target);
    return text ? json::parse(*text) : json();
  };
  EXPECT_EQ(locate(10, "Same", std::nullopt), json::object()) << "two windows of one caption";
  // With an id the caption is not compared: "ignored" matches no window, yet window b is found and
  // its real caption returned.
  const json by_id = locate(10, "ignored", "b");
  EXPECT_EQ(by_id.value("title", ""), "Same");
  // bounds is the frame with its decorations and client_bounds the rounded client area.
  EXPECT_EQ(by_id["bounds"], json({{"x", 8}, {"y", 10}, {"width", 804}, {"height", 632}}));
  EXPECT_EQ(by_id["client_bounds"], json({{"x", 10}, {"y", 41}, {"width", 800}, {"height", 600}}));
  EXPECT_EQ(locate(11, "VANDRELLE_DESTINATION — ü", std::nullopt).value("title", ""),
            "VANDRELLE_DESTINATION — ü");
  EXPECT_EQ(locate(12, "Small", std::nullopt), json::object()) << "minimised";
  EXPECT_TRUE(runner_folder_empty());
}

// On Wayland without the GNOME bridge the pointer and the locate go through KWin's scripts.
TEST_F(KwinStandIn, WaylandPointerAndLocateFallThroughToKwin) {
  ::setenv("WAYLAND_DISPLAY", "", 1);
  ::setenv("XDG_CURRENT_DESKTOP", "KDE", 1);
  // activeWindow and cursorPos feed the pointer script, windows the locate script, so the editor
  // has to appear in both places.
  start({{"activeWindow", window(4242, "Editor", "{e1}")},
         {"cursorPos", {{"x", 300}, {"y", 400}}},
         {"windows", {window(4242, "Editor", "{e1}"), window(7, "Twin", "a"), window(7, "Twin", "b")}}});
  const auto context = with_tries([] { return capture_pointer_context(); });
  ASSERT_TRUE(context);
  // The rectangle in the context is the client area, 10.4 and 40.6 rounded, not the frame.
  EXPECT_EQ(*context, (PointerContext{"Editor", "{e1}", 300, 400, 4242, ScreenRect{10, 41, 800, 600}}));

  // The final true marks the bounds as a client area, which decides what the window is compared
  // with when it is found again.
  const CapturedWindow editor{"Editor", "{e1}", 4242, ScreenRect{10, 41, 800, 600}, true};
  const auto located = with_tries([&] { return locate_window(editor); });
  ASSERT_TRUE(located) << located.error().message;
  // Locating returns the frame even though the captured bounds were the client area.
  EXPECT_EQ(located->bounds, (ScreenRect{8, 10, 804, 632}));
  const auto relocated = with_tries([&] { return relocate_snapshot_rect(editor, {20, 50, 5, 5}); });
  ASSERT_TRUE(relocated) << relocated.error().message;
  // The client area is still at 10, 41, so the rectangle stays put. Measuring the move against the
  // frame at 8, 10 would wrongly give 18, 19.
  EXPECT_EQ(*relocated, (ScreenRect{20, 50, 5, 5}));
  // Two windows of one caption: the script answers that neither can be told apart. A script run cut
  // short by a loaded machine answers that no coordinates came; only that is tried again.
  const CapturedWindow twin{"Twin", std::nullopt, 7, {}, false};
  // with_tries does not fit here, because it would repeat the failure this test is after. The loop
  // goes on only for the message that no coordinates came and stops at a success or another error.
  auto ambiguous = locate_window(twin);
  for (int i = 1; i < 5 && !ambiguous &&
                  ambiguous.error().message ==
                      "Current window coordinates unavailable; update or enable the desktop bridge";
       ++i)
    ambiguous = locate_window(twin);
  ASSERT_FALSE(ambiguous);
  EXPECT_EQ(ambiguous.error().message, "The original window is no longer available");
  ::unsetenv("WAYLAND_DISPLAY");
  ::unsetenv("XDG_CURRENT_DESKTOP");
}

// The capture of the active window on a Wayland desktop, back end by back end.
class WaylandCapture : public KwinStandIn {
 protected:
  void SetUp() override {
    KwinStandIn::SetUp();
    // The skip in the base returns only from the base's SetUp. Without this check dir_ would be
    // empty and the tools below would be written to a bin folder under the working directory.
    if (IsSkipped()) return;
    ::setenv("WAYLAND_DISPLAY", "", 1);
    ::unsetenv("DISPLAY");  // no X server: the last resort finds nothing
    ::setenv("XDG_CURRENT_DESKTOP", "KDE", 1);
    // A screenshot tool that always fails, so no real one is run.
    fs::create_directories(dir_ / "bin");
    for (const char* tool : {"gnome-screenshot", "spectacle"}) {
      std::ofstream(dir_ / "bin" / tool) << "#!/bin/sh\nexit 1\n";
      // The files need the execute permission, or the search along PATH would pass over them and
      // reach a real tool.
      fs::permissions(dir_ / "bin" / tool, fs::perms::owner_all);
    }
    old_path_ = std::getenv("PATH");
    ::setenv("PATH", ((dir_ / "bin").string() + ":" + old_path_).c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("WAYLAND_DISPLAY");
    ::unsetenv("XDG_CURRENT_DESKTOP");
    // TearDown runs after a skip too; old_path_ is then still empty and PATH was never changed.
    if (!old_path_.empty()) ::setenv("PATH", old_path_.c_str(), 1);
    KwinStandIn::TearDown();
  }
  static json info() {
    return {{"info_pid", 4242}, {"info_caption", "Editor"}, {"info_x", 100},
            {"info_y", 50},     {"info_width", 5},          {"info_height", 3}};
  }
  std::string old_path_;
};

TEST_F(WaylandCapture, KwinDeliversPackedStraightAlphaPixels) {
  // A row holds 5 × 4 = 20 bytes of pixels, and the stride of 24 adds the padding.
  start(info(), {"--screenshot", "5", "3", "24", "18"});  // 4 bytes of padding per row, premultiplied
  ::testing::internal::CaptureStderr();
  auto capture = capture_active_window(nullptr, std::chrono::steady_clock::now() + 20s, std::nullopt);
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(capture) << log;
  EXPECT_EQ(capture->backend, "kwin-wayland");
  // Process, title and bounds come from getWindowInfo, while the window id comes from the
  // screenshot's own reply.
  EXPECT_EQ(capture->pid, 4242u);
  EXPECT_EQ(capture->title, "Editor");
  EXPECT_EQ(capture->window_id, "{shot-1}");
  EXPECT_FALSE(capture->client_area);
  EXPECT_EQ(capture->bounds, (ScreenRect{100, 50, 5, 3}));
  EXPECT_EQ(capture->image_bounds, capture->bounds);
  ASSERT_TRUE(capture->image);
  const RgbaImage& image = *capture->image;
  // That is 60 bytes; keeping the padding would give 24 × 3 = 72.
  ASSERT_EQ(image.rgba.size(), 5u * 3 * 4) << "rows packed without their padding";
  using Px = std::array<std::uint8_t, 4>;
  auto px = [&](int x, int y) {
    const auto* p = image.rgba.data() + (y * 5 + x) * 4;
    return Px{p[0], p[1], p[2], p[3]};
  };
  EXPECT_EQ(px(0, 0), (Px{255, 0, 0, 255}));
  EXPECT_EQ(px(4, 1), (Px{0, 0, 255, 255}));
  // The last row arrives as 128, 0, 0, 128; dividing by the alpha gives 128 × 255 / 128 = 255.
  EXPECT_EQ(px(0, 2), (Px{255, 0, 0, 128})) << "premultiplied pixels are un-premultiplied";
  EXPECT_NE(log.find("[CTX-INSPECT] capture platform=linux backend=kwin-wayland pid=4242 title=\"Editor\" "
                     "bounds=ScreenRect { x: 100, y: 50, width: 5, height: 3 }"),
            std::string::npos)
      << log;
}

TEST_F(WaylandCapture, BadKwinReplyFallsThroughAndIsLogged) {
  // The stride of 20 is exact here, so the format number alone makes the reply unusable.
  start(info(), {"--screenshot", "5", "3", "20", "4"});
  ::testing::internal::CaptureStderr();
  // No pointer context is passed and DISPLAY is unset, so none of the later back ends can produce
  // a window either.
  EXPECT_FALSE(capture_active_window(nullptr, std::chrono::steady_clock::now() + 20s, std::nullopt));
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("backend=kwin-wayland unavailable error=KWin returned unsupported QImage format 4"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("backend=atspi-screenshot unavailable error="), std::string::npos) << log;
}

TEST_F(WaylandCapture, WithoutKwinOrBridgeThePortalTakesThePointersWindow) {
  start(info());  // no screenshot interface
  ::setenv("XDG_CURRENT_DESKTOP", "ubuntu:GNOME", 1);
  testing::ScreenshotPortal portal(dir_);
  // The window is taken from this context, and its size of 6 × 4 is what the picture must be cut
  // to.
  const PointerContext pointer{"Notes", "w9", 10, 20, 777, ScreenRect{100, 200, 6, 4}};
  ::testing::internal::CaptureStderr();
  auto capture = capture_active_window(nullptr, std::chrono::steady_clock::now() + 20s, pointer);
  std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(capture) << log;
  EXPECT_EQ(capture->backend, "atspi-screenshot");
  EXPECT_EQ(capture->pid, 777u);
  EXPECT_EQ(capture->bounds, (ScreenRect{100, 200, 6, 4}));
  EXPECT_TRUE(capture->client_area);
  ASSERT_TRUE(capture->image);
  EXPECT_EQ(capture->image->width, 6u);
  EXPECT_NE(log.find("backend=kwin-wayland unavailable error=Could not read the KWin screenshot version: "),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("backend=gnome-bridge unavailable error="), std::string::npos) << log;
  EXPECT_NE(log.find("The Vandrelle GNOME Shell window bridge is not installed"), std::string::npos) << log;
  EXPECT_NE(log.find("backend=atspi-screenshot pid=777 title=\"Notes\""), std::string::npos) << log;

  // Portal and tool both failing: the window is still returned, with the tool's text as its image.
  portal.version = 2;
  ::testing::internal::CaptureStderr();
  capture = capture_active_window(nullptr, std::chrono::steady_clock::now() + 20s, pointer);
  log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(capture);
  // The capture and its image fail separately: callers get a window with its bounds and must check
  // image before they use the pixels.
  EXPECT_EQ(capture->image.error().message,
            "The desktop denied or could not provide the one-time window screenshot.");
  EXPECT_NE(
      log.find("backend=portal-v3 unavailable error=Screenshot portal version 2 has no active-window target"),
      std::string::npos)
      << log;

  // An implausible pointer window: the lookup fails and the X server, absent here, finds nothing.
  ::testing::internal::CaptureStderr();
  // A width of 1 is enough to have the window refused, although its height is ordinary. No capture
  // comes back at all here, unlike the case above.
  EXPECT_FALSE(
      capture_active_window(nullptr, std::chrono::steady_clock::now() + 20s,
                            PointerContext{"Thin", std::nullopt, 0, 0, 5, ScreenRect{0, 0, 1, 600}}));
  log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(
      log.find(
          "backend=atspi-screenshot unavailable error=The desktop did not expose a valid active window."),
      std::string::npos)
      << log;
}

TEST_F(WaylandCapture, CancellationStopsTheKwinWaitWithinASlice) {
  start(info(), {"--screenshot", "5", "3", "20", "17", "--slow-screenshot"});
  std::atomic<bool> cancel{false};
  std::thread later([&] {
    std::this_thread::sleep_for(200ms);
    cancel = true;
  });
  ::testing::internal::CaptureStderr();
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(capture_active_window(&cancel, std::chrono::steady_clock::now() + 20s, std::nullopt));
  const auto took = std::chrono::steady_clock::now() - started;
  // The thread refers to cancel, and destroying an unjoined thread ends the program, so no
  // assertion that returns early may stand before this line.
  later.join();
  const std::string log = ::testing::internal::GetCapturedStderr();
  // The limit lies below the 3 s sleep, so a capture that sat out the answer would fail, while
  // about 2.3 s are left after the cancel for a loaded machine.
  EXPECT_LT(took, 2500ms) << "the slow KWin answer is not waited for";
  EXPECT_NE(log.find("backend=kwin-wayland unavailable error=The KWin capture was cancelled."),
            std::string::npos)
      << log;
}

// Needs no bus, since the message depends on the desktop's name and on the files under
// XDG_DATA_HOME.
TEST(WindowBridgeMessage, NamesWhatIsMissing) {
  ::setenv("XDG_CURRENT_DESKTOP", "KDE", 1);
  EXPECT_EQ(window_bridge_unavailable_message(),
            "Current window coordinates unavailable; update or enable the desktop bridge");
  ::setenv("XDG_CURRENT_DESKTOP", "ubuntu:GNOME", 1);
  // An empty data folder stands for a user without the extension and keeps the real user's folder
  // out of the test.
  const vandrelle::base::testing::TempDir temp("bridge-data-");
  const fs::path& data = temp.path();
  ::setenv("XDG_DATA_HOME", data.c_str(), 1);
  EXPECT_TRUE(window_bridge_unavailable_message().starts_with(
      "The Vandrelle GNOME Shell window bridge is not installed"));
  fs::create_directories(data / "gnome-shell/extensions/vandrelle-dialog@quellmark");
  // An empty file is enough to change the message from "not installed" to "not loaded yet".
  std::ofstream(data / "gnome-shell/extensions/vandrelle-dialog@quellmark/extension.js") << "";
  EXPECT_TRUE(window_bridge_unavailable_message().starts_with(
      "GNOME has not loaded the Vandrelle window bridge yet."));
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("XDG_CURRENT_DESKTOP");
}

}  // namespace
}  // namespace vandrelle::desktop::capture
