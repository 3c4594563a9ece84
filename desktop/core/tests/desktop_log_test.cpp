/*
 * Checks how log lines are built, where they are stored and which streams show them, then the
 * built-in boot page and window icon. The file tests work in a temporary folder and read back
 * contents and permission bits. Two of them change process-wide state while they run: one the
 * environment, the other descriptors 1 and 2, which it restores from duplicates.
 */
#include "desktop/core/desktop_log.hpp"

#include <cstdlib>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/atomic_file.hpp"
#include "base/testing/temp_dir.hpp"
#include "desktop/core/app_context.hpp"

namespace vandrelle::desktop {
namespace {

TEST(DesktopLogTest, LineFormatAndQuotedLists) {
  EXPECT_EQ(format_log_line(1700000000123, 42, "hello"), "[1700000000123 pid=42] hello\n");
  // The formatter adds its newline without looking at the text, so a message that already ends in
  // one is followed by an empty line.
  EXPECT_EQ(format_log_line(0, 1, "a\n"), "[0 pid=1] a\n\n");
  EXPECT_EQ(quoted_list({}), "[]");
  EXPECT_EQ(quoted_list({"a", "b\"c\\d"}), R"(["a", "b\"c\\d"])");
}

TEST(DesktopLogTest, AppendCreatesTheFolderChainPrivatelyAndRefusesLinks) {
  base::testing::TempDir dir;
  const auto path = dir / "x/y/VandrelleDesktop.log";
  ASSERT_TRUE(append_log_file(path, "one\n"));
  ASSERT_TRUE(append_log_file(path, "two\n"));
  EXPECT_EQ(*base::read_file(path), "one\ntwo\n");
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A link planted where the log goes is never followed.
  const auto target = dir / "victim";
  ASSERT_TRUE(append_log_file(target, "keep\n"));
  std::filesystem::create_symlink(target, dir / "planted.log");
  EXPECT_FALSE(append_log_file(dir / "planted.log", "evil\n"));
  EXPECT_EQ(*base::read_file(target), "keep\n");
  // A folder is not a log file.
  EXPECT_FALSE(append_log_file(dir.path(), "x\n"));
}

TEST(DesktopLogTest, CandidatesPutTheUsersOwnFolderBeforeTheProgramsAndNeverTheSharedTemp) {
  base::testing::TempDir dir;
  ::setenv("XDG_STATE_HOME", (dir / "state").c_str(), 1);
  ::setenv("VANDRELLE_DESKTOP_LOG", (dir / "chosen.log").c_str(), 1);
  const auto paths = desktop_log_paths();
  ASSERT_EQ(paths.size(), 3u);
  EXPECT_EQ(paths[0], dir / "chosen.log");
  EXPECT_EQ(paths[1], dir / "state/vandrelle/VandrelleDesktop.log");
  EXPECT_EQ(paths[2].filename(), "VandrelleDesktop.log");
  EXPECT_EQ(paths[2].parent_path(), std::filesystem::read_symlink("/proc/self/exe").parent_path());
  struct stat st;
  // Nothing here has written a log yet, so the folder exists because desktop_log_paths created it
  // while listing the candidates, with access for the owner alone.
  ASSERT_EQ(::stat((dir / "state/vandrelle").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ::unsetenv("VANDRELLE_DESKTOP_LOG");
  ::unsetenv("XDG_STATE_HOME");
}

// Both standard streams on one terminal (or one file, as `2>&1` makes it) show a line once; on two
// files each gets it.
TEST(DesktopLogTest, ALineReachesEachStreamFileOnce) {
  base::testing::TempDir dir;
  const auto count = [](const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  // Text still buffered in stdio would otherwise come out after the redirection and land in the
  // test's files.
  std::fflush(stdout);
  std::fflush(stderr);
  const int saved_out = ::dup(1), saved_err = ::dup(2);
  const auto one = dir / "one.log", out = dir / "out.log", err = dir / "err.log";
  // One open file behind both descriptors, so a writer that did not compare them would put the
  // line in it twice.
  const int shared = ::open(one.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::dup2(shared, 1);
  ::dup2(shared, 2);
  desktop_log("line to one file");
  const int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::dup2(out_fd, 1);
  ::dup2(err_fd, 2);
  desktop_log("line to two files");
  ::dup2(saved_out, 1);
  ::dup2(saved_err, 2);
  for (const int fd : {shared, out_fd, err_fd, saved_out, saved_err}) ::close(fd);
  // The bracket closes the log line's prefix and the newline ends the line, so a message printed
  // without its prefix or cut short is not counted.
  EXPECT_EQ(count(*base::read_file(one), "] line to one file\n"), 1u);
  EXPECT_EQ(count(*base::read_file(out), "] line to two files\n"), 1u);
  EXPECT_EQ(count(*base::read_file(err), "] line to two files\n"), 1u);
}

TEST(AppContextTest, BootPageAndIcon) {
  const auto page = boot_page_html();
  EXPECT_TRUE(page.starts_with("<!doctype html>"));
  for (const char* needle : {"<title>Vandrelle</title>", "id=\"boot-hint\"", "__VANDRELLE_PORT__", "/api/ver",
                             "window.location.replace", "setTimeout(poll, 300)", "setTimeout(poll, 250)"})
    EXPECT_NE(page.find(needle), std::string_view::npos) << needle;
  const auto icon = default_window_icon_rgba();
  ASSERT_EQ(icon.size(), 4096u);
  EXPECT_EQ(icon[3], 0);  // transparent corner
  // Alpha of the pixel in row 16, column 2: (16 * 32 + 2) * 4 + 3 is byte 2059 of 4096, at 32
  // pixels a row and four bytes a pixel.
  EXPECT_EQ(icon[(16 * 32 + 2) * 4 + 3], 0xff);
}

}  // namespace
}  // namespace vandrelle::desktop
