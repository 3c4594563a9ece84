#include "desktop/context_chain/context_chain.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "desktop/context_chain/dialog_location.hpp"
#include "desktop/core/context/file_manager.hpp"

namespace vandrelle::desktop::context_chain {
namespace {

using namespace std::chrono_literals;

ChainCapture dialog_capture(std::string folder) {
  ChainCapture c;
  c.context.session.mode = ContextSessionMode::dialog_search;
  c.context.session.title = std::string(kDialogSessionTitle);
  c.context.session.open_paths = {std::move(folder)};
  c.context.session.switch_supported = true;
  c.context.target = FileDialogContextTarget{7};
  return c;
}

class ContextChainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_context_sessions();
    clear_window_inspection();
  }
  void TearDown() override {
    reset_context_sessions();
    clear_window_inspection();
  }
};

// The published session is the one the window takes, the store holds, and the inspection of the
// captured window answers for; a press without a window still gets a session whose controls say why.
TEST_F(ContextChainTest, PublishedSessionIsStoredPendingAndInspected) {
  const ContextSession session = publish_chain_capture(dialog_capture("/tmp/x"));
  ASSERT_FALSE(session.session_id.empty());
  EXPECT_EQ(session.mode, ContextSessionMode::dialog_search);

  auto pending = take_pending_context_session("contextsearch", std::nullopt);
  ASSERT_TRUE(pending.has_value()) << pending.error().message;
  ASSERT_TRUE(pending->has_value());
  EXPECT_EQ(**pending, session);

  auto stored = get_context_session(session.session_id);
  ASSERT_TRUE(stored.has_value()) << stored.error().message;
  EXPECT_EQ(stored->open_paths, std::vector<std::string>{"/tmp/x"});

  auto controls = wait_context_inspection(session.session_id, InspectionKind::controls, 2s);
  ASSERT_TRUE(controls.has_value()) << controls.error().message;
  EXPECT_EQ(controls->status, InspectionStatus::unavailable);
  EXPECT_EQ(controls->message, std::optional<std::string>("No active window was found."));
}

// A later press replaces both halves: the earlier session and its inspection are gone, so the page
// of an old session cannot act on the new window.
TEST_F(ContextChainTest, LaterPressReplacesSessionAndInspection) {
  const ContextSession first = publish_chain_capture(dialog_capture("/tmp/a"));
  const ContextSession second = publish_chain_capture(dialog_capture("/tmp/b"));
  ASSERT_NE(first.session_id, second.session_id);
  EXPECT_FALSE(get_context_session(first.session_id).has_value());
  EXPECT_FALSE(wait_context_inspection(first.session_id, InspectionKind::controls, 500ms).has_value());
  auto pending = take_pending_context_session("contextsearch", std::nullopt);
  ASSERT_TRUE(pending.has_value() && pending->has_value());
  EXPECT_EQ((*pending)->session_id, second.session_id);
}

// The window's pixels come after the session when the screenshot takes longer than the rest of
// the capture: they join that session's inspection and its recognised text is read from them; pixels
// that came in time are recorded at once; a later press's session never gets an earlier window's.
TEST_F(ContextChainTest, WindowPixelsJoinTheSessionPublishedBeforeThem) {
  std::vector<std::string> recognised;  // the sessions whose text recognition started
  InspectionServices services;
  services.start_ocr = [&](OcrSnapshot shot) -> std::expected<void, DesktopError> {
    recognised.push_back(shot.session_id);
    store_ocr_result(shot.session_id, std::vector<ContextText>{});
    return {};
  };
  set_inspection_services(services);
  capture::WindowCapture window;
  window.title = "Files";
  window.pid = 4242;
  window.bounds = {10, 10, 40, 30};
  capture::WindowCapture with_pixels = window;
  with_pixels.image = capture::RgbaImage{2, 2, std::vector<std::uint8_t>(16, 200)};
  with_pixels.image_bounds = window.bounds;
  const auto press = [&](std::shared_ptr<WindowHandoff> pixels) {
    ChainCapture c = dialog_capture("/tmp/x");
    c.window = window;
    c.pixels = std::move(pixels);
    return publish_chain_capture(std::move(c));
  };

  auto late = std::make_shared<WindowHandoff>(WindowHandoff::Clock::now());
  late->tell_known(window);
  const ContextSession first = press(late);
  late->tell_finished(with_pixels);
  auto text = wait_context_inspection(first.session_id, InspectionKind::ocr, 5s);
  ASSERT_TRUE(text.has_value()) << text.error().message;
  EXPECT_EQ(text->status, InspectionStatus::ready) << text->message.value_or("");

  auto in_time = std::make_shared<WindowHandoff>(WindowHandoff::Clock::now());
  in_time->tell_finished(with_pixels);
  const ContextSession second = press(in_time);
  EXPECT_TRUE(wait_context_inspection(second.session_id, InspectionKind::ocr, 5s).has_value());

  auto superseded = std::make_shared<WindowHandoff>(WindowHandoff::Clock::now());
  superseded->tell_known(window);
  (void)press(superseded);
  const ContextSession newest = press(nullptr);
  superseded->tell_finished(with_pixels);
  EXPECT_EQ(wait_context_inspection(newest.session_id, InspectionKind::ocr, 5s).error().message,
            "The captured OCR snapshot is unavailable.")
      << "the newest press has no pixels of its own";
  EXPECT_EQ(recognised, (std::vector<std::string>{first.session_id, second.session_id}));
  set_inspection_services({});
}

}  // namespace
}  // namespace vandrelle::desktop::context_chain

namespace vandrelle::desktop::context_chain {
namespace {

// The path bar read back from the checked button: only a bar that names the folder's components
// from the last one up counts as arrival, not any button named like the last component.
TEST(PathBarTest, ShowsOnlyTheWholeFolder) {
  struct Case {
    const char* what;
    std::vector<std::string> buttons;
    std::size_t checked;
    const char* folder;
    bool shows;
  };
  const Case cases[] = {
      {"root, then every component", {"", "tmp", "x"}, 2, "/tmp/x", true},
      {"root button named /", {"/", "tmp", "x"}, 2, "/tmp/x", true},
      {"the bar begins at the home folder", {"alice", "x"}, 1, "/home/alice/x", true},
      {"later buttons of a deeper visit", {"", "tmp", "x", "y"}, 2, "/tmp/x", true},
      {"same last name, other parent", {"", "tmp", "elsewhere", "x"}, 3, "/tmp/x", false},
      {"same last name, one more level", {"", "srv", "tmp", "x"}, 3, "/tmp/x", false},
      {"checked button not the folder", {"", "tmp", "x"}, 1, "/tmp/x", false},
      {"the root folder", {""}, 0, "/", true},
      {"the root folder, another button checked", {"", "tmp"}, 1, "/", false},
      {"no buttons", {}, 0, "/tmp/x", false},
  };
  for (const Case& c : cases) EXPECT_EQ(path_bar_shows(c.buttons, c.checked, c.folder), c.shows) << c.what;
}

}  // namespace
}  // namespace vandrelle::desktop::context_chain

namespace vandrelle::desktop::context_chain {
namespace {

// The installed chain asks Dolphin's own window objects for a Dolphin window's folder: the helper's
// Dolphin route answers with that lookup's outcome, never with the text for a missing lookup.
TEST(ContextChainInstall, DolphinFolderIsAskedOfDolphin) {
  InspectionServices inspection;
  install_context_chain(inspection);
  context::ShellHelperRequest request;
  request.window = context::ActiveWindowInfo{"dolphin", "/usr/bin/dolphin"};
  auto found = context::run_shell_helper(request);
  ASSERT_FALSE(found.has_value());  // no Dolphin runs here
  EXPECT_NE(found.error().message, "Dolphin window lookup is not available");
  context::set_dolphin_lookup(nullptr);
}

}  // namespace
}  // namespace vandrelle::desktop::context_chain
