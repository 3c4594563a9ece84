// Reactivation: the same-window check, the KDE test, and the KWin script run under node against a
// workspace of our own, so that what it would activate is seen, not read off its text.
#include "desktop/context_dialog/linux/reactivation.hpp"

#include <cstdio>
#include <fstream>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/testing/temp_dir.hpp"
#include "core/util/json/writer.hpp"

namespace vandrelle::desktop::context_dialog {
namespace {

namespace fs = std::filesystem;

std::string run(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    ::pclose(pipe);
  }
  return out;
}

TEST(ReactivationTest, SameDialogAndKdeDesktop) {
  struct Same {
    bool node;
    const char* captured;
    const char* current;
    bool ok;
  };
  for (const Same c :
       {Same{true, "Save File", "Save File", true}, Same{true, "report.odt", "report.odt — Editor", true},
        Same{true, "report.odt — Editor", "report.odt", true}, Same{true, "abc", "abc-def", false},
        Same{true, "Save File", "Save File 2", false}, Same{true, "Save", "Autosave", false},
        Same{false, "Save File", "Save File", false}, Same{true, "", "Anything", true},
        Same{false, "", "Anything", false}})
    EXPECT_EQ(check_same_dialog(c.node, c.captured, c.current).has_value(), c.ok)
        << c.captured << " / " << c.current;
  EXPECT_EQ(check_same_dialog(false, "a", "a").error().message, kDialogClosedOrChanged);

  EXPECT_TRUE(is_kde_desktop("KDE", false));
  EXPECT_TRUE(is_kde_desktop("ubuntu:Plasma", false));
  EXPECT_FALSE(is_kde_desktop("GNOME", false));
  EXPECT_TRUE(is_kde_desktop("GNOME", true));
  EXPECT_FALSE(is_kde_desktop(std::nullopt, false));

  EXPECT_EQ(vandrelle::json::quote("a\"b\\c\n\x01\t"), "\"a\\\"b\\\\c\\n\\u0001\\t\"");
}

TEST(ReactivationTest, TheScriptActivatesOnlyTheOneCapturedWindow) {
  if (::access("/usr/bin/node", X_OK) != 0) GTEST_SKIP() << "needs node";
  base::testing::TempDir dir;
  const std::string tricky = "Save \"x\\y\"\n\"); workspace.activeWindow = windows[3]; (\"";
  const std::string windows = R"([{"name":"dialog","pid":42,"caption":"Save File","windowId":11},)"
                              R"({"name":"longer","pid":42,"caption":"Save File — notes","windowId":12},)"
                              R"({"name":"other-process","pid":7,"caption":"Save File","windowId":13},)"
                              R"({"name":"evil","pid":9,"caption":"x","windowId":14},)"
                              R"({"name":"tricky","pid":42,"caption":)" +
                              vandrelle::json::quote(tricky) + R"(,"windowId":15}])";
  std::ofstream(dir.path() / "windows.json") << windows;
  std::ofstream(dir.path() / "run.js")
      << "const fs = require('fs');\n"
         "const windows = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));\n"
         "const workspace = { windowList: () => windows, activeWindow: null };\n"
         "new Function('workspace', 'windows', fs.readFileSync(process.argv[3], 'utf8'))(workspace, "
         "windows);\n"
         "process.stdout.write(workspace.activeWindow ? workspace.activeWindow.name : 'none');\n";
  const auto activated = [&](std::uint32_t pid, const std::string& title, std::optional<std::uint64_t> id) {
    auto text = kwin_activation_script(pid, title, id);
    if (!text) return text.error().message;
    auto file = KWinScriptFile::create(dir.path(), *text);
    if (!file) return file.error().message;
    struct stat st {};
    EXPECT_EQ(::lstat(file->path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(file->plugin_name().starts_with("vandrelle-dialog-"));
    return run("node " + (dir.path() / "run.js").string() + " " + (dir.path() / "windows.json").string() +
               " " + file->path().string() + " 2>&1");
  };
  EXPECT_EQ(activated(42, "Save File", std::nullopt), "dialog") << "exact caption of that process only";
  EXPECT_EQ(activated(42, tricky, std::nullopt), "tricky") << "a caption with quotes stays a caption";
  EXPECT_EQ(activated(42, "Save", std::nullopt), "none") << "no caption contains-or-contained matching";
  EXPECT_EQ(activated(0, "x", 14), "evil") << "a window id names its window";
  EXPECT_EQ(activated(42, "x", 14), "none") << "a window id of another process";
  EXPECT_EQ(activated(0, "Save File", std::nullopt), std::string(kNoWindowToActivate));
  EXPECT_EQ(activated(42, "", std::nullopt), std::string(kNoWindowToActivate));

  // No script file stays behind.
  for (const auto& entry : fs::directory_iterator(dir.path()))
    EXPECT_FALSE(entry.path().filename().string().starts_with("vandrelle-dialog-")) << entry.path();
}

}  // namespace
}  // namespace vandrelle::desktop::context_dialog
