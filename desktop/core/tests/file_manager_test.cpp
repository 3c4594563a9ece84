/*
 * Checks the recognition of file managers, the folder read from a title or from helper output,
 * opening items through a file manager, and running the helper process under a limit. Outside
 * programs are mostly replaced: scripts on PATH record their arguments, short sh scripts act as
 * the folder helper, and a callback takes the place of the Dolphin lookup. PATH, the session
 * variables and that callback are process-wide, so the tests that change them restore or clear
 * them before they end, and a new test here has to do the same.
 */
#include "desktop/core/context/file_manager.hpp"

#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "base/testing/temp_dir.hpp"

namespace vandrelle::desktop::context {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(FileManager, Recognition) {
  using K = FileManagerKind;
  // Executable, application name, expected kind. Either name alone is enough, and nemo-dolphin,
  // which contains two known names, has to come out as Dolphin.
  const std::tuple<std::optional<std::string>, std::optional<std::string>, K> cases[] = {
      {"nemo-desktop", std::nullopt, K::Nemo},
      {std::nullopt, "org.gnome.Nautilus", K::Nautilus},
      {"io.elementary.files", std::nullopt, K::PantheonFiles},
      {std::nullopt, std::nullopt, K::Unknown},
      {"nemo-dolphin", std::nullopt, K::Dolphin},
      {"Thunar", "", K::Thunar},
      {"gedit", "Text Editor", K::Unknown},
  };
  for (const auto& [exe, app, kind] : cases)
    EXPECT_EQ(detect_file_manager(exe, app), kind) << exe.value_or("-") << " " << app.value_or("-");
}

TEST(FileManager, DolphinTitles) {
  // The title picks the folder whose last component it names, here the second one. A title without
  // a folder, or one that matches none, falls back to the first in the list, and an empty list
  // gives nothing.
  const std::vector<std::string> both = {"/home/u/Downloads", "/home/u/Documents"};
  EXPECT_EQ(dolphin_title_folder("Documents \u2014 Dolphin", both), "/home/u/Documents");
  EXPECT_EQ(dolphin_title_folder("  Documents - Dolphin ", both), "/home/u/Documents");
  EXPECT_EQ(dolphin_title_folder("Dolphin", both), "/home/u/Downloads");
  EXPECT_EQ(dolphin_title_folder("Elsewhere \u2014 Dolphin", both), "/home/u/Downloads");
  EXPECT_EQ(dolphin_title_folder("Documents \u2014 Dolphin", {}), std::nullopt);
  EXPECT_EQ(normalize_folder_path("/a/b//"), "/a/b");
  EXPECT_EQ(normalize_folder_path("/"), "/");
  EXPECT_EQ(normalize_folder_path("//"), "");
  EXPECT_EQ(folder_from_helper_output(" file:///home/u/My%20Docs/\n"), "/home/u/My Docs/");
  // The byte ff cannot occur in UTF-8, and %2 in the next case lacks its second digit; either one
  // discards the whole output.
  EXPECT_EQ(folder_from_helper_output("file:///bad%ff"), std::nullopt);
  EXPECT_EQ(folder_from_helper_output("file:///bad%2"), std::nullopt);
}

// A folder on PATH with recording stand-ins of file managers: each writes its arguments, one a line.
class RecordingPath : public ::testing::Test {
 protected:
  void SetUp() override {
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    for (const char* name : {"thunar", "nemo"}) {
      const fs::path script = dir_.path() / name;
      // The quoted "$@" keeps an argument with spaces on one line, so the recorded file shows
      // where each argument ended.
      std::ofstream(script) << "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > \""
                            << (dir_.path() / name).string() << ".args\"\n";
      fs::permissions(script, fs::perms::owner_all);
    }
    ::setenv("PATH", (dir_.path().string() + ":" + old_path_).c_str(), 1);
  }
  void TearDown() override { ::setenv("PATH", old_path_.c_str(), 1); }
  std::string recorded(const char* name) {
    const fs::path file = dir_.path() / (std::string(name) + ".args");
    // The script may still be running when the call that started it has returned, so its file is
    // polled for up to 200 * 10 ms, two seconds. The shell creates the file before the loop writes
    // to it, hence the further 50 ms before reading.
    for (int i = 0; i < 200 && !fs::exists(file); ++i) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(50ms);
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  base::testing::TempDir dir_;
  std::string old_path_;
};

TEST_F(RecordingPath, ItemsReachTheFileManagerAsOneArgument) {
  ContextCapture session;
  session.target = FileManagerContextTarget{};
  session.session.source_app = "thunar";
  EXPECT_EQ(open_with_file_manager(session, "/tmp/a b.txt", ContextItemAction::SelectTarget).value(), true);
  EXPECT_EQ(recorded("thunar"), "--select\n/tmp/a b.txt\n");
  session.session.source_app = "nemo";
  // The ./ in front keeps a name that begins with a dash from being taken for an option.
  EXPECT_EQ(open_with_file_manager(session, "-x", ContextItemAction::NavigateToTarget).value(), true);
  EXPECT_EQ(recorded("nemo"), "./-x\n");

  // Not a file-manager session, an unknown one, and one whose program is missing: not handled.
  EXPECT_EQ(open_with_file_manager(ContextCapture{}, "/tmp", ContextItemAction::NavigateToTarget).value(),
            false);
  session.session.source_app = "gedit";
  EXPECT_EQ(open_with_file_manager(session, "/tmp", ContextItemAction::NavigateToTarget).value(), false);
  // This manager is recognised, but PATH is then narrowed to the folder that holds just thunar and
  // nemo, so its program cannot be found. open_with_file_manager reports that as not handled,
  // while the direct spawn below returns the error.
  session.session.source_app = "io.elementary.files";
  ::setenv("PATH", dir_.path().c_str(), 1);
  EXPECT_EQ(open_with_file_manager(session, "/tmp", ContextItemAction::SelectTarget).value(), false);
  auto started = spawn_file_manager_command("open_context_item(file)", "pantheon-files", {"/tmp"});
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message,
            "open_context_item(file) failed to start pantheon-files: No such file or directory");
}

TEST(FolderHelper, OutputsLimitsAndTheProcessGroup) {
  base::testing::TempDir dir;
  fs::create_directories(dir.path() / "My Docs");
  const auto sh = [](std::string script, std::chrono::milliseconds limit = 2000ms) {
    return run_folder_helper(HelperRun{{"sh", "-c", std::move(script)}, limit, nullptr});
  };
  const std::string uri = "file://" + (dir.path() / "My%20Docs").string() + "/";
  EXPECT_EQ(sh("echo '" + uri + "'").value(), (dir.path() / "My Docs").string());
  EXPECT_EQ(sh("echo " + dir.path().string() + "/").value(), dir.path().string());
  std::ofstream(dir.path() / "file.txt") << "x";
  // An existing path that is not a folder is refused with the same message as no output at all.
  EXPECT_EQ(sh("echo " + (dir.path() / "file.txt").string()).error().message,
            "Linux AT-SPI path is empty or invalid");
  EXPECT_EQ(sh("echo nothing found >&2; exit 1").error().message,
            "AT-SPI path helper exited with exit status: 1: nothing found");
  EXPECT_EQ(sh("true").error().message, "Linux AT-SPI path is empty or invalid");

  // A helper that hangs, with a child of its own: both end at the limit.
  const fs::path pid_file = dir.path() / "grandchild.pid";
  // The background sleep is a child of the helper's shell, and killing the shell alone would leave
  // it running for 30 seconds. The script writes that child's process id before it hangs, so the
  // child can be looked up afterwards.
  const auto hung = sh("sleep 30 & echo $! > " + pid_file.string() + "; sleep 30", 300ms);
  EXPECT_EQ(hung.error().message,
            "Linux shell helper timed out label=linux_atspi_current_path timeout_ms=300");
  std::ifstream in(pid_file);
  pid_t grandchild = 0;
  in >> grandchild;
  // With an id of 0 the loop below would find no /proc/0/stat and report the process gone without
  // having checked one.
  ASSERT_GT(grandchild, 0);
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) {
    // Reaped by init or a zombie until then; /proc tells it is no longer running.
    std::ifstream stat("/proc/" + std::to_string(grandchild) + "/stat");
    // The third field is the state; splitting on blanks works because the command name, (sleep),
    // contains none.
    std::string pid, comm, state;
    gone = !(stat >> pid >> comm >> state) || state == "Z";
    if (!gone) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(gone);

  // Set before the call, so the five-second sleep ends by cancellation and not by its limit.
  std::atomic<bool> cancel{true};
  EXPECT_EQ(run_folder_helper(HelperRun{{"sleep", "5"}, 5000ms, &cancel}).error().message,
            "Linux shell helper cancelled label=linux_atspi_current_path");
  EXPECT_EQ(run_folder_helper(HelperRun{{"/nonexistent/python"}, 100ms, nullptr}).error().message,
            "Failed to execute shell helper: No such file or directory");
  // As root (tests run so) PYTHON_BIN is not honoured.
  ::setenv("PYTHON_BIN", "/tmp/evil-python", 1);
  if (::geteuid() == 0) {
    EXPECT_EQ(helper_python(), "/usr/bin/python3");
  }
  ::unsetenv("PYTHON_BIN");
}

// A python3 first on PATH without the accessibility bindings (a virtual environment, pyenv) does not
// break the helper: the system's interpreter runs it.
TEST(FolderHelper, SystemInterpreterBeforeTheOneOnPath) {
  if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "no system python3";
  base::testing::TempDir dir;
  const fs::path fake = dir.path() / "python3";
  // Fails as an interpreter without the bindings would, so choosing it by mistake shows up in the
  // result.
  std::ofstream(fake) << "#!/bin/sh\necho \"ModuleNotFoundError: No module named 'gi'\" >&2\nexit 1\n";
  fs::permissions(fake, fs::perms::owner_all);
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (dir.path().string() + ":" + old_path).c_str(), 1);
  ::unsetenv("PYTHON_BIN");
  EXPECT_EQ(helper_python(), "/usr/bin/python3");
  auto ran = run_folder_helper(HelperRun{{helper_python(), "-c", "import gi; print('/')"}, 5000ms, nullptr});
  EXPECT_EQ(ran.value_or(ran.error().message), "/");
  ::setenv("PATH", old_path.c_str(), 1);
}

}  // namespace
}  // namespace vandrelle::desktop::context

namespace vandrelle::desktop::context {
namespace {

TEST(ShellHelper, RoutesWithoutTheAccessibilityHelper) {
  ::setenv("XDG_SESSION_TYPE", "x11", 1);
  ::unsetenv("XDG_CURRENT_DESKTOP");
  ::unsetenv("KDE_FULL_SESSION");
  EXPECT_EQ(run_shell_helper(ShellHelperRequest{}).error().message,
            "No supported Linux file manager fast-path was detected");

  base::testing::TempDir dir;
  // The callback holds dir by reference and stays installed after this call, so it has to be
  // cleared before dir goes out of scope.
  set_dolphin_lookup([&](std::chrono::milliseconds budget) -> std::expected<std::string, DesktopError> {
    EXPECT_LE(budget.count(), 2000);
    return dir.path().string() + "/";
  });
  ShellHelperRequest dolphin;
  dolphin.window = ActiveWindowInfo{"Dolphin", "/usr/bin/dolphin"};
  auto found = run_shell_helper(dolphin);
  ASSERT_TRUE(found) << found.error().message;
  EXPECT_EQ(found->path, dir.path().string());
  EXPECT_EQ(found->file_manager, FileManagerKind::Dolphin);
  EXPECT_EQ(found->source_app, "Dolphin");

  // A hint other than dolphin never takes the Dolphin route, even with Dolphin in front.
  dolphin.hint = "nautilus";
  EXPECT_EQ(run_shell_helper(dolphin).error().message,
            "No supported Linux file manager fast-path was detected");

  // On Wayland under KDE Dolphin is guessed.
  ::setenv("XDG_SESSION_TYPE", "wayland", 1);
  ::setenv("XDG_CURRENT_DESKTOP", "ubuntu:KDE", 1);
  // XDG_CURRENT_DESKTOP is a colon-separated list, and KDE as one of its entries is enough. The
  // request itself names no window.
  EXPECT_TRUE(run_shell_helper(ShellHelperRequest{}));
  ::setenv("XDG_CURRENT_DESKTOP", "ubuntu:GNOME", 1);
  EXPECT_FALSE(run_shell_helper(ShellHelperRequest{}));

  // A cancelled token stops before anything runs.
  std::atomic<bool> cancelled{true};
  ShellHelperRequest stopped;
  // The deadline is still five seconds away, so the error comes from the flag and not from running
  // out of time.
  stopped.token = CaptureToken{&cancelled, std::chrono::steady_clock::now() + 5s};
  EXPECT_EQ(run_shell_helper(stopped).error().message, "Linux context capture was cancelled.");
  set_dolphin_lookup(nullptr);
  ::unsetenv("XDG_SESSION_TYPE");
  ::unsetenv("XDG_CURRENT_DESKTOP");
}

}  // namespace
}  // namespace vandrelle::desktop::context
