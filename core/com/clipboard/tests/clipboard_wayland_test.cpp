// The clipboard helper mode under a headless compositor (started here as an unprivileged user,
// since the compositor refuses to run as root): the helper reports ready, offers the three types
// with their bytes, and ends when a newer offer replaces its own. Read back with our own probe.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Returns the command's standard output, or an empty string when the shell could not be started;
// the exit status is dropped.
std::string run(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    ::pclose(pipe);
  }
  return out;
}

// Gives each test its own compositor in a temporary folder and points this process's environment
// at it, so the helpers and probes started later inherit the connection.
class ClipboardWaylandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (run("command -v sway setpriv").empty()) GTEST_SKIP() << "needs sway and setpriv";
    const passwd* nobody = ::getpwnam("nobody");
    if (nobody == nullptr) GTEST_SKIP() << "needs the user nobody";
    temp_.emplace("vandrelle-wl-");
    dir_ = temp_->path();
    // The compositor's user passes through to its runtime folder and reads its configuration.
    ::chmod(dir_.c_str(), 0711);
    // The compositor's socket appears in this folder. It is handed to the user nobody with mode
    // 0700, because the compositor runs as that user and must be able to write there.
    runtime_ = dir_ / "run";
    fs::create_directories(runtime_);
    ::chown(runtime_.c_str(), nobody->pw_uid, nobody->pw_gid);
    ::chmod(runtime_.c_str(), 0700);
    // The temporary stream closes at the end of this statement, so the configuration is complete
    // on disk before the fork.
    std::ofstream(dir_ / "sway.conf") << "output HEADLESS-1 resolution 640x480\n";
    compositor_ = ::fork();
    if (compositor_ == 0) {
      // The compositor's own output is discarded to keep it out of the test's log.
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::dup2(null, 2);
      // The compositor is started through "env -i", which empties the environment, so the runtime
      // folder has to be passed as an explicit assignment.
      const std::string runtime = "XDG_RUNTIME_DIR=" + runtime_.string();
      const std::string conf = (dir_ / "sway.conf").string();
      ::execlp("setpriv", "setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "env", "-i",
               runtime.c_str(), "WLR_BACKENDS=headless", "WLR_RENDERER=pixman", "WLR_LIBINPUT_NO_DEVICES=1",
               "HOME=/tmp", "sway", "-c", conf.c_str(), nullptr);
      ::_exit(127);
    }
    std::string socket;
    // Waits up to 200 × 50 ms, 10 seconds, for the socket to appear. The is_socket check matters
    // because a lock file whose name also begins with "wayland-" lies beside it.
    for (int i = 0; i < 200 && socket.empty(); ++i) {
      for (const auto& entry : fs::directory_iterator(runtime_))
        if (entry.is_socket() && entry.path().filename().string().starts_with("wayland-"))
          socket = entry.path().filename();
      if (socket.empty()) std::this_thread::sleep_for(50ms);
    }
    ASSERT_FALSE(socket.empty()) << "the compositor did not start";
    ::setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
    ::setenv("WAYLAND_DISPLAY", socket.c_str(), 1);
  }
  // Helpers go first, then the compositor they are connected to, and the folder last, once nothing
  // runs in it. This also runs after a skipped or failed SetUp.
  void TearDown() override {
    for (pid_t pid : helpers_) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    // The pid is still -1 when SetUp skipped before the fork, and kill with -1 would signal every
    // process this user may signal.
    if (compositor_ > 0) {
      ::kill(compositor_, SIGTERM);
      ::waitpid(compositor_, nullptr, 0);
    }
    ::unsetenv("WAYLAND_DISPLAY");
    ::unsetenv("XDG_RUNTIME_DIR");
    temp_.reset();
  }
  // Starts the helper; answers its pid and its first output line.
  std::pair<pid_t, std::string> helper(std::vector<std::string> args) {
    int out[2];
    EXPECT_EQ(::pipe(out), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(out[1], 1);
      // execv takes pointers to non-const characters, hence the casts. The added pointers lead
      // into args, which stays alive in the child until the exec replaces it, and the list must
      // end with a null pointer.
      std::vector<char*> argv{const_cast<char*>(VANDRELLE_BINARY),
                              const_cast<char*>("--vandrelle-clipboard-helper")};
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(VANDRELLE_BINARY, argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    // Reads byte by byte up to the first newline and no further. The parent has closed its copy of
    // the write end, so a helper that dies without printing gives end of file and an empty line
    // instead of a wait without end.
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    helpers_.push_back(pid);
    return {pid, line};
  }
  std::string probe(const std::string& args) { return run(std::string(WL_PROBE) + " " + args); }

  // Optional because the folder is made only after SetUp's checks for the needed programs and
  // user.
  std::optional<vandrelle::base::testing::TempDir> temp_;
  fs::path dir_, runtime_;
  pid_t compositor_ = -1;
  std::vector<pid_t> helpers_;
};

TEST_F(ClipboardWaylandTest, HelperOffersTheFilesUntilReplaced) {
  std::ofstream(dir_ / "a.txt") << "a";
  std::ofstream(dir_ / "b c.txt") << "b";
  const std::string a = (dir_ / "a.txt").string(), b = (dir_ / "b c.txt").string();
  const auto [first, ready] = helper({"1", a, b});
  ASSERT_EQ(ready, "VANDRELLE_CLIPBOARD_READY");
  // The order of the types is checked too, not just their presence.
  EXPECT_EQ(probe("types"), "text/uri-list\nx-special/gnome-copied-files\napplication/x-kde-cutselection\n");
  const std::string ua = "file://" + a, ub = "file://" + (dir_ / "b%20c.txt").string();
  EXPECT_EQ(probe("get text/uri-list"), ua + "\r\n" + ub + "\r\n");
  // Unlike the URI list, where every line ends in CRLF, this text has no newline after the last
  // URI.
  EXPECT_EQ(probe("get x-special/gnome-copied-files"), "copy\n" + ua + "\n" + ub);
  EXPECT_EQ(probe("get application/x-kde-cutselection"), "0");

  // A newer offer (a cut) replaces the first, whose helper then ends.
  const auto [second, ready2] = helper({"+2", a});
  ASSERT_EQ(ready2, "VANDRELLE_CLIPBOARD_READY");
  // If the helper is still running after 100 × 50 ms, waitpid has not written a status and -1
  // remains, which WIFEXITED does not take for a normal exit, so the check below fails.
  int status = -1;
  for (int i = 0; i < 100 && ::waitpid(first, &status, WNOHANG) == 0; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(probe("get x-special/gnome-copied-files"), "cut\n" + ua);
  EXPECT_EQ(probe("get application/x-kde-cutselection"), "1");

  // Errors come as the status line, before any clipboard work, and the exit status is 2.
  const auto [missing, error] = helper({"1", (dir_ / "gone.txt").string()});
  // This line takes the place of the ready line, so the same first-line read in helper() picks it
  // up.
  EXPECT_EQ(error, "VANDRELLE_CLIPBOARD_ERROR: File does not exist: " + (dir_ / "gone.txt").string());
  ::waitpid(missing, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 2);
  // An operation without any path is an error of its own.
  const auto [none, no_files] = helper({"2"});
  EXPECT_EQ(no_files, "VANDRELLE_CLIPBOARD_ERROR: No files provided");
}

}  // namespace
