// The context capture over the real file dialog worker, with the accessibility-side operations and
// the shell helper played by the test: which session each finding gives, what a failure says, and
// that a cancelled capture stops waiting at once.
#include "desktop/context_dialog/context_capture.hpp"

#include <filesystem>
#include <memory>
#include <thread>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "base/testing/temp_dir.hpp"

namespace vandrelle::desktop::context_dialog {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace fs = std::filesystem;

enum class Dialog { found, none, fails, hangs };

DialogOperations dialog_ops(Dialog dialog) {
  DialogOperations ops;
  ops.capture_file_dialog = [dialog](Deadline) -> Awaited<std::optional<FoundFileDialog>> {
    if (dialog == Dialog::hangs) {
      asio::steady_timer timer(co_await asio::this_coro::executor, 1h);
      co_await timer.async_wait(asio::use_awaitable);
    }
    if (dialog == Dialog::fails)
      co_return dialog_failure(DialogFailure::unsupported,
                               "The file picker Accessibility tree is too large.");
    if (dialog == Dialog::none) co_return std::optional<FoundFileDialog>();
    co_return FoundFileDialog{{":1.9\n/win", "Save File", 77}, {{"/tmp/x"}, {"w"}}};
  };
  return ops;
}

struct CaptureSetup {
  Dialog dialog = Dialog::none;
  std::optional<ActiveWindowInfo> window;
  std::optional<std::string> fm_app;  // the captured file-manager window's application id
  std::expected<ShellFolder, DialogError> helper = dialog_failure(DialogFailure::not_found, "no folder");
  std::optional<std::string> fm_folder = std::nullopt;  // the folder the window's capture told
};

struct Captured {
  ContextCapture capture;
  int helper_runs = 0;
};

Captured capture_counted(const CaptureSetup& setup,
                         const std::optional<CaptureControl>& control = std::nullopt) {
  set_dialog_operations(dialog_ops(setup.dialog));
  CaptureServices s;
  s.active_window = [w = setup.window] { return w; };
  if (setup.fm_app)
    s.capture_original_file_manager = [app = *setup.fm_app,
                                       folder = setup.fm_folder](Deadline) -> Awaited<FileManagerCapture> {
      co_return FileManagerCapture{FileManagerTarget{":1.4\n/w", "y", 4, std::nullopt, app}, folder};
    };
  auto runs = std::make_shared<int>(0);
  s.run_shell_helper = [helper = setup.helper, runs](auto&&...) {
    ++*runs;
    return helper;
  };
  set_capture_services(s);
  Captured out{capture_linux_context(control), 0};
  out.helper_runs = *runs;
  set_capture_services({});
  set_dialog_operations({});
  return out;
}

ContextCapture capture(const CaptureSetup& setup,
                       const std::optional<CaptureControl>& control = std::nullopt) {
  return capture_counted(setup, control).capture;
}

TEST(ContextCaptureTest, EachFindingGivesItsSession) {
  const ActiveWindowInfo editor{"Save As — gedit", "/usr/bin/gedit", "  gedit "};
  auto dialog = capture({Dialog::found, editor, std::nullopt});
  EXPECT_EQ(dialog.session.mode, ContextSessionMode::dialog_search);
  EXPECT_EQ(dialog.session.title, "Dialog Search");
  EXPECT_EQ(dialog.session.open_paths, std::vector<std::string>{"/tmp/x"});
  EXPECT_FALSE(dialog.session.message) << "the capture's warnings are not the session's";
  EXPECT_EQ(dialog.session.source_app, "gedit");
  EXPECT_TRUE(dialog.session.switch_supported);
  ASSERT_TRUE(std::holds_alternative<FileDialogContextTarget>(dialog.target));
  EXPECT_GT(std::get<FileDialogContextTarget>(dialog.target).capture_id, 0u);

  // A file manager's folder; a captured Dolphin window decides the kind over the helper's.
  const ActiveWindowInfo files{"y", "/usr/bin/dolphin", ""};
  auto search =
      capture({Dialog::none, files, "dolphin", ShellFolder{"/tmp/y", "Dolphin", FileManagerKind::nautilus}});
  EXPECT_EQ(search.session.mode, ContextSessionMode::search);
  EXPECT_EQ(search.session.scope_path, "/tmp/y");
  EXPECT_EQ(search.session.source_app, "Dolphin");
  ASSERT_TRUE(std::holds_alternative<FileManagerContextTarget>(search.target));
  const auto& fm = std::get<FileManagerContextTarget>(search.target);
  EXPECT_EQ(fm.kind, FileManagerKind::dolphin);
  ASSERT_TRUE(fm.window);
  EXPECT_EQ(fm.window->application_id, "dolphin");

  // The folder the file manager told of its window needs no helper; one that does not exist (any
  // more) is asked of the helper as before.
  const base::testing::TempDir temp("vandrelle-capture-");
  const fs::path shown = temp.path();
  const CaptureSetup told{Dialog::none, files, "dolphin",
                          ShellFolder{"/tmp/y", "Dolphin", FileManagerKind::nautilus}, shown.string() + "/"};
  auto direct = capture_counted(told);
  EXPECT_EQ(direct.helper_runs, 0);
  EXPECT_EQ(direct.capture.session.scope_path, shown.string()) << "without its closing slash";
  EXPECT_FALSE(direct.capture.session.source_app) << "the window has no application name";
  ASSERT_TRUE(std::holds_alternative<FileManagerContextTarget>(direct.capture.target));
  EXPECT_EQ(std::get<FileManagerContextTarget>(direct.capture.target).kind, FileManagerKind::dolphin);
  CaptureSetup stale = told;
  stale.fm_folder = (shown / "vandrelle-no-such-folder").string();
  auto asked = capture_counted(stale);
  EXPECT_EQ(asked.helper_runs, 1);
  EXPECT_EQ(asked.capture.session.scope_path, "/tmp/y");

  // A file dialog wins over the file-manager window read beside it.
  auto dialog_first = capture_counted({Dialog::found, files, "dolphin", told.helper, shown.string()});
  EXPECT_EQ(dialog_first.capture.session.mode, ContextSessionMode::dialog_search);
  EXPECT_EQ(dialog_first.helper_runs, 0);

  // Nothing usable: the worker's own failure wins over the fixed text; else the title decides.
  struct Case {
    Dialog dialog;
    std::optional<ActiveWindowInfo> window;
    std::string message;
    std::optional<std::string> source_app;
  };
  const Case cases[] = {
      {Dialog::fails, editor, "The file picker Accessibility tree is too large.", "gedit"},
      {Dialog::none, ActiveWindowInfo{"SAVE the world", "/opt/x/game", ""}, std::string(kUnsupportedDialog),
       "game"},
      {Dialog::none, ActiveWindowInfo{"选择文件", "/opt/x/\xFF", ""}, std::string(kUnsupportedDialog),
       std::nullopt},
      {Dialog::none, ActiveWindowInfo{"Terminal", "/usr/bin/xterm", "XTerm"},
       std::string(kUnsupportedFileManager), "XTerm"},
      {Dialog::none, std::nullopt, std::string(kUnsupportedFileManager), std::nullopt},
  };
  for (const Case& c : cases) {
    auto out = capture({c.dialog, c.window, std::nullopt});
    EXPECT_EQ(out.session.mode, ContextSessionMode::unsupported) << c.message;
    EXPECT_EQ(out.session.message, c.message);
    EXPECT_EQ(out.session.source_app, c.source_app) << c.message;
    EXPECT_TRUE(std::holds_alternative<std::monostate>(out.target));
  }
}

TEST(ContextCaptureTest, ControlStopsTheCapture) {
  CaptureControl cancelled;
  cancelled.cancel->store(true);
  EXPECT_EQ(capture({Dialog::found, std::nullopt, std::nullopt}, cancelled).session.message,
            kCaptureCancelled);
  CaptureControl late;
  late.deadline = Clock::now() - 1ms;
  EXPECT_EQ(capture({Dialog::found, std::nullopt, std::nullopt}, late).session.message, kCaptureLate);

  // A second key press while the worker still looks for the dialog stops the wait at once.
  CaptureControl pressed_again;
  std::thread([cancel = pressed_again.cancel] {
    std::this_thread::sleep_for(200ms);
    cancel->store(true);
  }).detach();
  const auto begun = Clock::now();
  set_dialog_operations(dialog_ops(Dialog::hangs));
  auto out = capture_linux_context(pressed_again);
  set_dialog_operations({});
  EXPECT_EQ(out.session.message, kCaptureCancelled);
  EXPECT_LT(Clock::now() - begun, 5s) << "not the dialog request's 6 s";

  // The file-manager capture gets 2 s, or what is left of the control's deadline.
  const auto now = Clock::now();
  EXPECT_EQ(file_manager_capture_limit(std::nullopt, now), kFileManagerCaptureLimit);
  CaptureControl soon;
  soon.deadline = now + 1500ms;
  EXPECT_EQ(file_manager_capture_limit(soon, now), 1500ms);
  soon.deadline = now - 1s;
  EXPECT_EQ(file_manager_capture_limit(soon, now), Clock::duration::zero());
}

}  // namespace
}  // namespace vandrelle::desktop::context_dialog
